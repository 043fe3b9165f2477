// The platform's own bus objects.
#include "ubus-objects.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <libubus.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

namespace ubus_objects {

// Milliseconds on the monotonic clock, so 5 s and 250000000 ns give 5250. Lock deadlines are
// measured on this clock, so a caller has to derive its deadline from NowMs and not from the wall
// clock or BootMs.
int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// In seconds. It applies when create gets no usable time-out and when a stored session has no
// integer "timeout".
constexpr int kDefaultSessionTimeout = 300;
// 1 MiB, enforced on both reading and writing, so that a session which was stored can also be
// loaded again.
constexpr size_t kMaxFileSize = 1 << 20;
constexpr const char* kStateFile = "/var/run/ubus/state.json";
constexpr const char* kInterfacePrefix = "network.interface.";

// Drops one reference rather than freeing outright: an object handed on with json_object_get
// outlives the JsonPtr it came from.
struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Session expiry runs on the boot clock, which every process shares and
// which keeps running while the system sleeps.
int64_t BootMs() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads to end of file instead of asking for the size first, because files under /proc report a
// size of 0. The limit is tested after each chunk of up to 4096 bytes. On a false return, out may
// hold part of the text and must not be used.
bool ReadSmallFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        out->append(buf, (size_t)r);
        if (out->size() > kMaxFileSize) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

// The whole text as one JSON object, or null.
JsonPtr ParseObject(const std::string& text) {
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) return nullptr;
    JsonPtr obj(json_tokener_parse_ex(tok, text.data(), (int)text.size()));
    // The parser stops at the end of the first complete value, so text left over after it shows up
    // as a parse end short of the size. Truncated text yields a null object and fails the type
    // test below.
    bool whole = json_tokener_get_parse_end(tok) == text.size();
    json_tokener_free(tok);
    if (!whole || !json_object_is_type(obj.get(), json_type_object)) return nullptr;
    return obj;
}

// A missing, oversized or malformed state file gives null, which Member accepts, so callers carry
// on as if the file had no entries.
JsonPtr ReadState() {
    std::string text;
    if (!ReadSmallFile(kStateFile, &text)) return nullptr;
    return ParseObject(text);
}

// Returns a borrowed pointer that lives as long as obj does. A null obj, a missing key and a value
// of another type all give null, which lets calls be nested without checks in between.
json_object* Member(json_object* obj, const char* key, json_type type) {
    json_object* m = nullptr;
    if (obj == nullptr || !json_object_object_get_ex(obj, key, &m) || !json_object_is_type(m, type)) return nullptr;
    return m;
}

const char* StringMember(json_object* obj, const char* key) {
    json_object* m = Member(obj, key, json_type_string);
    return m != nullptr ? json_object_get_string(m) : nullptr;
}

// Takes over the caller's reference to value, and an older value under the same key is released.
// To add something that another object still owns, take a reference with json_object_get first.
void Add(json_object* obj, const char* key, json_object* value) { json_object_object_add(obj, key, value); }

// ---- sessions --------------------------------------------------------------

std::string SessionDir() { return std::string(kRunDir) + "/session"; }

// Exactly 32 lower-case hex digits, the form SessionCreate produces. Ids become file names, so
// this test has to come before a path is built: it rules out slashes and dots. It also makes
// SweepExpired pass over ".lock" and the temporary files.
bool ValidSessionId(const char* id) {
    if (id == nullptr || strlen(id) != 32) return false;
    for (const char* c = id; *c != '\0'; c++)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
    return true;
}

// The store's lock, waited for until the caller's deadline.
class StoreLock {
public:
    // Closing the descriptor releases the flock. SessionInvoke holds the lock as a local, so each
    // return path there lets go of it.
    ~StoreLock() {
        if (fd_ >= 0) close(fd_);
    }
    // The deadline is a NowMs time, and a negative one means wait without limit. One attempt is
    // made even if the deadline has already passed, so a free lock is still obtained.
    int Acquire(int64_t deadline) {
        // The result is ignored because the directory usually exists; a real failure surfaces in
        // the next mkdir.
        mkdir(kRunDir, 0755);
        // Session ids are credentials: only the owner may list or read them.
        if (mkdir(SessionDir().c_str(), 0700) != 0 && errno != EEXIST) return UBUS_STATUS_SYSTEM_ERROR;
        fd_ = open((SessionDir() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return UBUS_STATUS_SYSTEM_ERROR;
        for (;;) {
            // flock has no time-out of its own, so the lock is polled without blocking, with a 2
            // ms pause between attempts.
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return UBUS_STATUS_OK;
            if (errno != EWOULDBLOCK && errno != EINTR) return UBUS_STATUS_SYSTEM_ERROR;
            if (deadline >= 0 && NowMs() >= deadline) return UBUS_STATUS_TIMEOUT;
            usleep(2000);
        }
    }

private:
    int fd_ = -1;
};

// The live session, or null (an expired one is removed).
JsonPtr LoadSession(const char* id) {
    std::string path = SessionDir() + "/" + id, text;
    if (!ReadSmallFile(path, &text)) return nullptr;
    JsonPtr session = ParseObject(text);
    json_object* expires = Member(session.get(), "expires", json_type_int);
    // Session is null here if the file did not parse, and Member then yields null, so damaged
    // files are removed along with expired ones. Call this with the store lock held, since it may
    // delete the file.
    if (expires == nullptr || json_object_get_int64(expires) <= BootMs()) {
        unlink(path.c_str());
        return nullptr;
    }
    return session;
}

// Writes the session with its expiry moved to now + its time-out.
bool StoreSession(const char* id, json_object* session) {
    json_object* timeout = Member(session, "timeout", json_type_int);
    int64_t seconds = timeout != nullptr ? json_object_get_int64(timeout) : kDefaultSessionTimeout;
    // Absolute boot-clock milliseconds: with a time-out of 300 at boot time 10000, the session
    // expires at 310000. It must be set before the object is turned into text below, or the old
    // expiry would be saved.
    Add(session, "expires", json_object_new_int64(BootMs() + seconds * 1000));
    const char* text = json_object_to_json_string_ext(session, JSON_C_TO_STRING_PLAIN);
    // ReadSmallFile would refuse a larger file and the session would be lost, so the write is
    // refused and the previous file stays.
    if (strlen(text) > kMaxFileSize) return false;
    // The text goes to a temporary file in the same directory, which rename then puts in place in
    // one step. A failed write therefore leaves the old session intact. The temporary name is
    // fixed per id, so writers must hold the store lock.
    std::string path = SessionDir() + "/" + id, tmp = SessionDir() + "/." + id;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t len = strlen(text), done = 0;
    // write may accept less than was asked, so the loop continues from the first unwritten byte.
    while (done < len) {
        ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    bool ok = close(fd) == 0 && done == len && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// Loads each session just for the side effect: LoadSession deletes the expired ones, and the
// returned object is dropped at once. It runs on each create, which keeps abandoned sessions from
// piling up.
void SweepExpired() {
    DIR* dir = opendir(SessionDir().c_str());
    if (dir == nullptr) return;
    while (dirent* d = readdir(dir)) {
        if (ValidSessionId(d->d_name)) LoadSession(d->d_name);
    }
    closedir(dir);
}

// Runs under the lock taken by SessionInvoke. The caller owns the object placed in reply.
int SessionCreate(json_object* args, json_object** reply) {
    json_object* t = Member(args, "timeout", json_type_int);
    int64_t timeout = t != nullptr ? json_object_get_int64(t) : 0;
    // Zero, negative and too large values fall back to 300 seconds. The upper bound also keeps the
    // later multiplication by 1000 well inside 64 bits.
    if (timeout <= 0 || timeout > 0x7fffffff) timeout = kDefaultSessionTimeout;
    unsigned char random[16];
    if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) return UBUS_STATUS_UNKNOWN_ERROR;
    char id[33];
    // Each call writes two digits and a terminator, which the next call overwrites. The last one
    // starts at offset 30 and ends at id[32], filling the 33 bytes exactly.
    for (int i = 0; i < 16; i++) snprintf(id + 2 * i, 3, "%02x", random[i]);
    SweepExpired();
    JsonPtr session(json_object_new_object());
    Add(session.get(), "timeout", json_object_new_int64(timeout));
    Add(session.get(), "values", json_object_new_object());
    if (!StoreSession(id, session.get())) return UBUS_STATUS_SYSTEM_ERROR;
    json_object* out = json_object_new_object();
    Add(out, "ubus_rpc_session", json_object_new_string(id));
    Add(out, "timeout", json_object_new_int64(timeout));
    // The reply gives the seconds left, which for a new session equals the time-out; the stored
    // "expires" is an absolute time in milliseconds.
    Add(out, "expires", json_object_new_int64(timeout));
    Add(out, "acls", json_object_new_object());
    Add(out, "data", json_object_new_object());
    *reply = out;
    return UBUS_STATUS_OK;
}

// Bad methods and missing arguments are rejected before the lock is taken, so such calls do not
// wait. After that, load, change and store happen under one lock, so that concurrent callers
// cannot overwrite each other's values.
int SessionInvoke(const char* method, json_object* args, json_object** reply, int64_t deadline) {
    bool create = strcmp(method, "create") == 0, get = strcmp(method, "get") == 0,
         set = strcmp(method, "set") == 0, unset = strcmp(method, "unset") == 0,
         destroy = strcmp(method, "destroy") == 0;
    if (!(create || get || set || unset || destroy)) return UBUS_STATUS_METHOD_NOT_FOUND;
    const char* id = StringMember(args, "ubus_rpc_session");
    json_object* values = Member(args, "values", json_type_object);
    json_object* keys = Member(args, "keys", json_type_array);
    if (!create && id == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;
    if (set && values == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;

    StoreLock lock;
    int status = lock.Acquire(deadline);
    if (status != UBUS_STATUS_OK) return status;
    if (create) return SessionCreate(args, reply);
    // A malformed id gets the same answer as an unknown one, and is stopped before it can become
    // part of a path.
    if (!ValidSessionId(id)) return UBUS_STATUS_NOT_FOUND;
    JsonPtr session = LoadSession(id);
    json_object* stored = Member(session.get(), "values", json_type_object);
    if (stored == nullptr) return UBUS_STATUS_NOT_FOUND;
    // Has to return before the StoreSession call at the end, which would write the file back.
    if (destroy) return unlink((SessionDir() + "/" + id).c_str()) == 0 ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND;

    // Null for an element that is not a string; the callers skip such elements.
    auto keyAt = [&](size_t i) -> const char* {
        json_object* k = json_object_array_get_idx(keys, i);
        return json_object_is_type(k, json_type_string) ? json_object_get_string(k) : nullptr;
    };
    size_t nkeys = keys != nullptr ? json_object_array_length(keys) : 0;
    if (get) {
        json_object* out = json_object_new_object();
        json_object_object_foreach(stored, key, value) {
            // Without "keys" each value is returned, while an empty array selects none.
            bool wanted = keys == nullptr;
            for (size_t i = 0; i < nkeys && !wanted; i++) wanted = keyAt(i) != nullptr && strcmp(keyAt(i), key) == 0;
            // The value still belongs to the session, so the reply takes its own reference and
            // stays valid once the session is released.
            if (wanted) Add(out, key, json_object_get(value));
        }
        *reply = json_object_new_object();
        Add(*reply, "values", out);
    } else if (set) {
        json_object_object_foreach(values, key, value) Add(stored, key, json_object_get(value));
    } else if (keys == nullptr) {
        // Without "keys" unset clears all values. Replacing the object releases the one stored
        // points to, so stored must not be used after this.
        Add(session.get(), "values", json_object_new_object());
    } else {
        for (size_t i = 0; i < nkeys; i++)
            if (keyAt(i) != nullptr) json_object_object_del(stored, keyAt(i));
    }
    // Every use keeps the session alive for another time-out.
    if (!StoreSession(id, session.get())) {
        // Only get has built a reply by now. For set and unset this is the null that Invoke put
        // there, which json_object_put accepts.
        json_object_put(*reply);
        *reply = nullptr;
        return UBUS_STATUS_SYSTEM_ERROR;
    }
    return UBUS_STATUS_OK;
}

// ---- network interfaces ----------------------------------------------------

// The device of the IPv4 default route and its gateway ("" when none).
std::string DefaultRoute(std::string* gateway) {
    std::string text, device;
    if (!ReadSmallFile("/proc/net/route", &text)) return device;
    // The first line holds the column titles. From here on pos is the newline before the next row.
    size_t pos = text.find('\n');
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1);
        std::string line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        char iface[IFNAMSIZ + 1] = {0};
        // The non-zero start values of dest and mask do not look like a default route, whose
        // destination and mask are both 0.
        unsigned dest = 1, gw = 0, flags = 0, mask = 1;
        int refcnt, use, metric;
        if (sscanf(line.c_str(), "%16s %x %x %x %d %d %d %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
                   &mask) != 8)
            continue;
        // The first matching row wins; metrics are not compared.
        if (dest != 0 || mask != 0 || !(flags & 1 /* up */) || !device.empty()) continue;
        device = iface;
        if (gateway != nullptr) {
            char buf[INET_ADDRSTRLEN];
            in_addr a{gw};
            *gateway = inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
        }
    }
    return device;
}

std::vector<std::string> NameServers() {
    std::vector<std::string> out;
    std::string text;
    if (!ReadSmallFile("/etc/resolv.conf", &text)) return out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        char addr[64];
        // The leading blank in the format allows indentation. Comment lines and other options do
        // not match and are skipped.
        if (sscanf(line.c_str(), " nameserver %63s", addr) == 1) out.emplace_back(addr);
    }
    return out;
}

int PrefixLength(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    const unsigned char* bytes;
    size_t n;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        n = 4;
    } else {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        n = 16;
    }
    int bits = 0;
    for (size_t i = 0; i < n; i++) bits += __builtin_popcount(bytes[i]);
    return bits;
}

// The interface's device name: the state file's "device", else the host's
// loopback for "loopback" and the default route's device for "wan".
std::string InterfaceDevice(const std::string& name, json_object* entry) {
    if (const char* d = StringMember(entry, "device")) return d;
    if (name == "loopback") return "lo";
    if (name == "wan") return DefaultRoute(nullptr);
    return "";
}

// Builds the status from the live system for a non-empty device name. The caller owns the result,
// which in turn owns the arrays made here.
json_object* HostStatus(const std::string& device) {
    json_object* v4 = json_object_new_array();
    json_object* v6 = json_object_new_array();
    bool exists = false, up = false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_name == nullptr || device != a->ifa_name) continue;
            // getifaddrs lists an interface once per address, and entries may have no address or
            // one of another family. Existence and flags are therefore taken before those entries
            // are skipped.
            exists = true;
            up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
            if (a->ifa_addr == nullptr) continue;
            int family = a->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            char buf[INET6_ADDRSTRLEN];
            const void* addr = family == AF_INET
                                   ? (const void*)&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr
                                   : (const void*)&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (inet_ntop(family, addr, buf, sizeof buf) == nullptr) continue;
            json_object* entry = json_object_new_object();
            Add(entry, "address", json_object_new_string(buf));
            Add(entry, "mask", json_object_new_int(PrefixLength(a->ifa_netmask)));
            json_object_array_add(family == AF_INET ? v4 : v6, entry);
        }
        freeifaddrs(list);
    }
    std::string gateway;
    // DefaultRoute returns "" when there is no default route, so an empty device must be ruled out
    // before comparing. Route and name servers are reported just for the device that carries the
    // default route.
    bool isDefault = !device.empty() && DefaultRoute(&gateway) == device;
    json_object* routes = json_object_new_array();
    json_object* dns = json_object_new_array();
    if (isDefault) {
        json_object* route = json_object_new_object();
        Add(route, "target", json_object_new_string("0.0.0.0"));
        Add(route, "mask", json_object_new_int(0));
        Add(route, "nexthop", json_object_new_string(gateway.c_str()));
        Add(route, "source", json_object_new_string("0.0.0.0/0"));
        json_object_array_add(routes, route);
        for (const auto& s : NameServers()) json_object_array_add(dns, json_object_new_string(s.c_str()));
    }
    json_object* status = json_object_new_object();
    Add(status, "up", json_object_new_boolean(up));
    Add(status, "pending", json_object_new_boolean(false));
    Add(status, "available", json_object_new_boolean(exists));
    Add(status, "autostart", json_object_new_boolean(true));
    Add(status, "dynamic", json_object_new_boolean(false));
    // Derived from the device name alone; the actual configuration is not consulted.
    Add(status, "proto", json_object_new_string(device == "lo" ? "static" : "dhcp"));
    if (exists) {
        Add(status, "device", json_object_new_string(device.c_str()));
        Add(status, "l3_device", json_object_new_string(device.c_str()));
    }
    Add(status, "ipv4-address", v4);
    Add(status, "ipv6-address", v6);
    Add(status, "route", routes);
    Add(status, "dns-server", dns);
    Add(status, "dns-search", json_object_new_array());
    Add(status, "data", json_object_new_object());
    return status;
}

int InterfaceInvoke(const std::string& name, const char* method, json_object** reply) {
    JsonPtr state = ReadState();
    json_object* entry = Member(state.get(), (kInterfacePrefix + name).c_str(), json_type_object);
    std::string device = InterfaceDevice(name, entry);
    // An entry without a device is still a known interface, and its status then comes wholly from
    // the state file. With neither, as for "lan" with no entry, the interface does not exist.
    if (entry == nullptr && device.empty()) return UBUS_STATUS_NOT_FOUND;
    if (strcmp(method, "status") != 0) return UBUS_STATUS_METHOD_NOT_FOUND;
    json_object* status = device.empty() ? json_object_new_object() : HostStatus(device);
    // Members under "status" in the state file replace the host's values of the same name. They
    // are deep-copied because state is released on return; a member that cannot be copied leaves
    // the host's value in place.
    if (json_object* given = Member(entry, "status", json_type_object)) {
        json_object_object_foreach(given, key, value) {
            json_object* copy = nullptr;
            if (json_object_deep_copy(value, &copy, nullptr) == 0) Add(status, key, copy);
        }
    }
    *reply = status;
    return UBUS_STATUS_OK;
}

int IwinfoInvoke(const char* method, json_object* args, json_object** reply) {
    if (strcmp(method, "info") != 0 && strcmp(method, "assoclist") != 0 && strcmp(method, "scan") != 0)
        return UBUS_STATUS_METHOD_NOT_FOUND;
    const char* device = StringMember(args, "device");
    if (device == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;
    JsonPtr state = ReadState();
    // The answer is looked up as iwinfo, then method, then device in the state file. A gap at any
    // level comes through the nested Member calls as null.
    json_object* answer = Member(Member(Member(state.get(), "iwinfo", json_type_object), method, json_type_object),
                                 device, json_type_object);
    if (answer == nullptr) return UBUS_STATUS_NOT_FOUND;
    // The copy is needed because answer belongs to state. json_object_deep_copy requires the
    // target to be null beforehand, which Invoke sees to.
    return json_object_deep_copy(answer, reply, nullptr) == 0 ? UBUS_STATUS_OK : UBUS_STATUS_NO_MEMORY;
}

// Accepts the prefix plus one non-empty part without dots: "network.interface.wan" gives "wan",
// while "network.interface." and "network.interface.wan.x" fail. Use name only after a true
// result, since the last of these sets it too.
bool IsInterfacePath(const std::string& path, std::string* name) {
    size_t n = strlen(kInterfacePrefix);
    if (path.size() <= n || path.compare(0, n, kInterfacePrefix) != 0) return false;
    *name = path.substr(n);
    return name->find('.') == std::string::npos;
}

}  // namespace

// Judges the form of the path alone. An interface path can pass here and still get
// UBUS_STATUS_NOT_FOUND from Lookup.
bool IsBuiltin(const std::string& path) {
    std::string name;
    return path == "session" || path == "iwinfo" || IsInterfacePath(path, &name);
}

int Lookup(const std::string& path) {
    std::string name;
    if (path == "session" || path == "iwinfo") return UBUS_STATUS_OK;
    if (!IsInterfacePath(path, &name)) return UBUS_STATUS_NOT_FOUND;
    JsonPtr state = ReadState();
    json_object* entry = Member(state.get(), path.c_str(), json_type_object);
    // Must agree with the existence test in InterfaceInvoke, so that a path found here can also be
    // invoked. The entry case is settled first, which is why InterfaceDevice gets null.
    return entry != nullptr || !InterfaceDevice(name, nullptr).empty() ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND;
}

// On success the caller owns a non-null reply and must release it. Reply may also stay null on
// success, as after session set, unset and destroy. The deadline matters just for sessions, the
// one object here that waits for a lock.
int Invoke(const std::string& path, const char* method, json_object* args, json_object** reply, int64_t deadline) {
    *reply = nullptr;
    std::string name;
    if (path == "session") return SessionInvoke(method, args, reply, deadline);
    if (path == "iwinfo") return IwinfoInvoke(method, args, reply);
    if (IsInterfacePath(path, &name)) return InterfaceInvoke(name, method, reply);
    return UBUS_STATUS_NOT_FOUND;
}

}  // namespace ubus_objects
