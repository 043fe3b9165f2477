// Bus connections: look-ups, synchronous calls, published objects.
//
// Calls of the platform's objects run in the calling process (ubus-objects).
// A published object is listed in the registry directory as a file named
// after it, holding the abstract socket name of its connection; a call
// connects there, sends one request and waits for one reply:
//   request: u32 length, then "object\0method\0<JSON arguments>"
//   reply:   u32 status, u32 length, then the JSON reply (length 0: none)
// Both ends are processes of this host, so the words are in host order.
//
// A published object's methods are served to root, and to other callers only
// as far as an access list in /usr/share/acl.d grants them: a JSON file
// owned by root and writable by nobody else, such as
//   {"user": "nobody", "access": {"vemra": {"methods": ["echo"]},
//                                 "network.*": {"methods": ["*"]}}}
// ("group" names the caller's primary group instead of "user").
#include <libubus.h>
#include <libubox/blobmsg_json.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "ubus-objects.h"

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kMaxPath = 200;
// How long a published object waits for the rest of a request.
constexpr int kRequestReadMs = 1000;
constexpr const char* kAclDir = "/usr/share/acl.d";
constexpr off_t kMaxAclFile = 64 * 1024;

// The C++ half of a connection, reached through ctx->priv because ubus_context itself comes from
// calloc and no constructor runs for it. Paths only grows, so that an id handed out keeps its
// meaning until ubus_free; Objects holds the callers' pointers and owns none of them.
struct Connection {
    std::vector<std::string> Paths;         // object id - 1 -> path
    std::vector<ubus_object*> Objects;      // published here
    std::string SocketName;                 // abstract, without the leading NUL
};

Connection* __Conn(ubus_context* ctx) { return static_cast<Connection*>(ctx->priv); }

std::string __RegistryDir() { return std::string(ubus_objects::kRunDir) + "/objects"; }

// Object paths: letters, digits, '.', '_' and '-', not starting with '.'.
bool __ValidPath(const char* path) {
    // The path becomes a file name in the registry directory, so a slash would lead out of it.
    // Names starting with a dot are left to the temporary files of ubus_add_object; this also
    // rules out . and .. as paths.
    if (path == nullptr || path[0] == '\0' || path[0] == '.' || strlen(path) > kMaxPath) return false;
    for (const char* c = path; *c != '\0'; c++) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                  *c == '_' || *c == '-';
        if (!ok) return false;
    }
    return true;
}

socklen_t __Address(const std::string& name, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = std::min(name.size(), sizeof addr->sun_path - 2);
    memcpy(addr->sun_path + 1, name.data(), n);
    // The exact length matters, since the bytes within it all belong to an abstract name: a
    // 26-character name gives 2 + 1 + 26 = 29 on Linux. Passing sizeof *addr would name another
    // socket.
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Waits until fd is ready for `events` or the deadline (-1: none) passes.
int __Wait(int fd, short events, int64_t deadline) {
    // The deadline is a point in time, so a wait resumed after a signal or a 60-second slice does
    // not start over. With 150000 ms left it polls for up to 60000, 60000 and 30000 ms.
    for (;;) {
        int ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - ubus_objects::NowMs();
            if (left <= 0) return UBUS_STATUS_TIMEOUT;
            ms = (int)std::min<int64_t>(left, 60000);
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, ms);
        // A hang-up or error also counts as ready; the send or recv that follows reports it.
        if (r > 0) return UBUS_STATUS_OK;
        if (r < 0 && errno != EINTR) return UBUS_STATUS_UNKNOWN_ERROR;
    }
}

int __WriteAll(int fd, const char* data, size_t len, int64_t deadline) {
    while (len > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t w = send(fd, data, len, MSG_NOSIGNAL);
        if (w > 0) {
            data += w;
            len -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int status = __Wait(fd, POLLOUT, deadline);
            if (status != UBUS_STATUS_OK) return status;
            continue;
        }
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    return UBUS_STATUS_OK;
}

int __ReadAll(int fd, void* buf, size_t len, int64_t deadline) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t r = recv(fd, p, len, 0);
        if (r > 0) {
            p += r;
            len -= (size_t)r;
            continue;
        }
        if (r == 0) return UBUS_STATUS_CONNECTION_FAILED;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int status = __Wait(fd, POLLIN, deadline);
            if (status != UBUS_STATUS_OK) return status;
            continue;
        }
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    return UBUS_STATUS_OK;
}

int __Dispatch(ubus_context* ctx, const std::string& object, const std::string& method, const char* args,
               std::string* answer);

// An access-list object pattern: the path itself, or a prefix ending in '*'.
bool __PatternMatches(const char* pattern, const std::string& path) {
    size_t n = strlen(pattern);
    // The star counts only at the end: "network.*" compares 8 characters and matches
    // "network.interface.wan" but not "network", while "*" alone compares none and matches each
    // path.
    if (n > 0 && pattern[n - 1] == '*') return path.compare(0, n - 1, pattern, n - 1) == 0;
    return path == pattern;
}

// The access list in `fd`, when it grants the caller the method.
bool __AclFileGrants(int fd, uid_t uid, gid_t gid, const std::string& object, const std::string& method) {
    struct stat st;
    // The checks use the open descriptor, so they hold for the very file that is read below, even
    // if its name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > kMaxAclFile)
        return false;
    std::string text((size_t)st.st_size, '\0');
    if (read(fd, text.data(), text.size()) != (ssize_t)text.size()) return false;
    json_object* acl = json_tokener_parse(text.c_str());
    bool granted = false;
    json_object *who, *access;
    bool caller = false;
    // A "user" string settles the caller by itself: when it names someone else, a "group" in the
    // same file is not looked at.
    if (json_object_object_get_ex(acl, "user", &who) && json_object_is_type(who, json_type_string)) {
        passwd* pw = getpwnam(json_object_get_string(who));
        caller = pw != nullptr && pw->pw_uid == uid;
    } else if (json_object_object_get_ex(acl, "group", &who) && json_object_is_type(who, json_type_string)) {
        group* gr = getgrnam(json_object_get_string(who));
        caller = gr != nullptr && gr->gr_gid == gid;
    }
    if (caller && json_object_object_get_ex(acl, "access", &access) && json_object_is_type(access, json_type_object)) {
        json_object_object_foreach(access, pattern, entry) {
            json_object* methods;
            if (!__PatternMatches(pattern, object) || !json_object_object_get_ex(entry, "methods", &methods) ||
                !json_object_is_type(methods, json_type_array))
                continue;
            for (size_t i = 0; i < json_object_array_length(methods) && !granted; i++) {
                const char* m = json_object_get_string(json_object_array_get_idx(methods, i));
                granted = m != nullptr && (strcmp(m, "*") == 0 || method == m);
            }
        }
    }
    json_object_put(acl);
    return granted;
}

// Whether the caller may call the method of a published object.
bool __MayCall(uid_t uid, gid_t gid, const std::string& object, const std::string& method) {
    if (uid == 0) return true;
    DIR* dir = opendir(kAclDir);
    if (dir == nullptr) return false;
    bool granted = false;
    // Files can only grant: the first one that does ends the search, and one that does not leaves
    // the decision to the rest.
    while (dirent* d = readdir(dir)) {
        size_t n = strlen(d->d_name);
        if (n < 6 || strcmp(d->d_name + n - 5, ".json") != 0) continue;
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of that name from
        // blocking the open, after which __AclFileGrants rejects it as no regular file.
        int fd = openat(dirfd(dir), d->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        granted = __AclFileGrants(fd, uid, gid, object, method);
        close(fd);
        if (granted) break;
    }
    closedir(dir);
    return granted;
}

// Connects to a published object's connection; -1 when nobody listens.
int __ConnectPeer(const std::string& socketName) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    socklen_t len = __Address(socketName, &addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EAGAIN && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// The registry entry of a published object: its connection's socket name.
bool __ReadRegistry(const std::string& path, std::string* socketName) {
    int fd = open((__RegistryDir() + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    ssize_t r = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (r <= 0) return false;
    buf[r] = '\0';
    char* nl = strchr(buf, '\n');
    if (nl != nullptr) *nl = '\0';
    *socketName = buf;
    return !socketName->empty();
}

bool __PeerAlive(const std::string& path) {
    std::string name;
    if (!__ReadRegistry(path, &name)) return false;
    // A process that died can leave its file behind, so the entry alone proves nothing; a
    // connection does. The serving side sees this probe as a call that ends before its length word
    // and drops it.
    int fd = __ConnectPeer(name);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int __InvokePeer(ubus_context* ctx, const std::string& path, const char* method, const char* args,
                 json_object** reply, int64_t deadline) {
    std::string socketName;
    if (!__ReadRegistry(path, &socketName)) return UBUS_STATUS_NOT_FOUND;
    // Going through the socket would wait for a reply that only this thread can produce. The
    // access rules still apply, with the process's own effective ids, so root passes and others
    // need a list.
    if (socketName == __Conn(ctx)->SocketName) {
        // Our own object: its loop is the caller, so it runs right here.
        if (!__MayCall(geteuid(), getegid(), path, method)) return UBUS_STATUS_PERMISSION_DENIED;
        std::string answer;
        int status = __Dispatch(ctx, path, method, args, &answer);
        if (!answer.empty()) *reply = json_tokener_parse(answer.c_str());
        return status;
    }
    int fd = __ConnectPeer(socketName);
    if (fd < 0) return UBUS_STATUS_NOT_FOUND;
    // For path demo, method echo and arguments {} this gives demo\0echo\0{}, 4 + 1 + 4 + 1 + 2 =
    // 12 bytes; the arguments need no final NUL, as the length word covers them.
    std::string request = path;
    request.push_back('\0');
    request.append(method).push_back('\0');
    request.append(args);
    uint32_t len = (uint32_t)request.size();
    int status = __WriteAll(fd, reinterpret_cast<const char*>(&len), sizeof len, deadline);
    if (status == UBUS_STATUS_OK) status = __WriteAll(fd, request.data(), request.size(), deadline);
    uint32_t head[2] = {0, 0};
    if (status == UBUS_STATUS_OK) status = __ReadAll(fd, head, sizeof head, deadline);
    // The words come from another process: the size is bounded before it is allocated, and the
    // status must be one of the enum before it is returned as such.
    if (status == UBUS_STATUS_OK && (head[1] > kMaxMessage || head[0] >= __UBUS_STATUS_LAST))
        status = UBUS_STATUS_UNKNOWN_ERROR;
    std::string data(status == UBUS_STATUS_OK ? head[1] : 0, '\0');
    if (status == UBUS_STATUS_OK) status = __ReadAll(fd, data.data(), data.size(), deadline);
    close(fd);
    if (status != UBUS_STATUS_OK) return status;
    if (!data.empty()) {
        *reply = json_tokener_parse(data.c_str());
        // Replies are tables; anything else, or text that does not parse, is released here so that
        // the caller gets the error without a reply.
        if (!json_object_is_type(*reply, json_type_object)) {
            json_object_put(*reply);
            *reply = nullptr;
            return UBUS_STATUS_PARSE_ERROR;
        }
    }
    return (int)head[0];
}

// Runs a method of an object published on this connection.
int __Dispatch(ubus_context* ctx, const std::string& object, const std::string& method, const char* args,
               std::string* answer) {
    for (ubus_object* obj : __Conn(ctx)->Objects) {
        if (object != obj->name) continue;
        const ubus_method* methods = obj->methods;
        int n = obj->n_methods;
        // An object's own table wins; the one of its type serves only when methods is null.
        if (methods == nullptr && obj->type != nullptr) {
            methods = obj->type->methods;
            n = obj->type->n_methods;
        }
        for (int i = 0; i < n; i++) {
            if (methods[i].name == nullptr || method != methods[i].name || methods[i].handler == nullptr) continue;
            blob_buf b{};
            int status = UBUS_STATUS_INVALID_ARGUMENT;
            if (blob_buf_init(&b, 0) == 0 && blobmsg_add_json_from_string(&b, args)) {
                // priv carries the answer string that ubus_send_reply fills, so req is of use only
                // until the handler returns.
                ubus_request_data req{obj->id, 0, answer};
                status = methods[i].handler(ctx, obj, &req, method.c_str(), b.head);
            }
            blob_buf_free(&b);
            // Neither obj nor the object list is touched after the handler, which may therefore
            // add or remove objects. A handler's -1 goes out as UBUS_STATUS_UNKNOWN_ERROR, since
            // the calling side takes only codes of the enum.
            return status < 0 || status >= __UBUS_STATUS_LAST ? UBUS_STATUS_UNKNOWN_ERROR : status;
        }
        return UBUS_STATUS_METHOD_NOT_FOUND;
    }
    return UBUS_STATUS_NOT_FOUND;
}

// One request on an accepted connection: read, dispatch, answer.
void __ServeRequest(ubus_context* ctx, int fd) {
    // The event loop stands still while a request is served, so a caller that stalls may hold it
    // for about 1000 ms here.
    int64_t deadline = ubus_objects::NowMs() + kRequestReadMs;
    uint32_t len = 0;
    if (__ReadAll(fd, &len, sizeof len, deadline) != UBUS_STATUS_OK || len > kMaxMessage) return;
    std::string request(len, '\0');
    if (__ReadAll(fd, request.data(), len, deadline) != UBUS_STATUS_OK) return;
    // For demo\0echo\0{} a is 4 and b is 9, so the arguments start at 10. Without both separators
    // the connection is closed with no reply.
    size_t a = request.find('\0');
    size_t b = a == std::string::npos ? a : request.find('\0', a + 1);
    if (b == std::string::npos) return;
    std::string answer;
    std::string object = request.substr(0, a), method = request.substr(a + 1, b - a - 1);
    ucred peer{};
    socklen_t peerLen = sizeof peer;
    // Stays the answer when the credentials cannot be read or no list grants the call, also for an
    // object or method that does not exist.
    int status = UBUS_STATUS_PERMISSION_DENIED;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) == 0 && __MayCall(peer.uid, peer.gid, object, method))
        status = __Dispatch(ctx, object, method, request.c_str() + b + 1, &answer);
    uint32_t head[2] = {(uint32_t)status, (uint32_t)answer.size()};
    // The handler may have used up the first deadline, so the answer gets one of its own.
    deadline = ubus_objects::NowMs() + kRequestReadMs;
    if (__WriteAll(fd, reinterpret_cast<const char*>(head), sizeof head, deadline) == UBUS_STATUS_OK)
        __WriteAll(fd, answer.data(), answer.size(), deadline);
}

void __OnCall(uloop_fd* u, unsigned int) {
    // Holds only while sock is the first member of ubus_context.
    ubus_context* ctx = reinterpret_cast<ubus_context*>(u);
    for (;;) {
        int fd = accept4(u->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        __ServeRequest(ctx, fd);
        close(fd);
    }
}

void __Unregister(ubus_context* ctx, ubus_object* obj) {
    std::string socketName;
    std::string path = __RegistryDir() + "/" + obj->name;
    // Only our own entry: a later owner of the name keeps its one.
    if (__ReadRegistry(obj->name, &socketName) && socketName == __Conn(ctx)->SocketName) unlink(path.c_str());
}

}  // namespace

ubus_context* ubus_connect(const char*) {
    ubus_context* ctx = static_cast<ubus_context*>(calloc(1, sizeof(ubus_context)));
    if (ctx == nullptr) return nullptr;
    Connection* conn = new (std::nothrow) Connection();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (conn == nullptr || fd < 0) {
        delete conn;
        if (fd >= 0) close(fd);
        free(ctx);
        return nullptr;
    }
    // The counter separates the connections of one process. When getentropy fails, the last part
    // is 00000000 and the name rests on process id and counter.
    static unsigned counter = 0;
    unsigned char random[4] = {0};
    if (getentropy(random, sizeof random) != 0) memset(random, 0, sizeof random);
    char name[80];
    snprintf(name, sizeof name, "vemra-ubus/%d/%u/%02x%02x%02x%02x", (int)getpid(), counter++, random[0], random[1],
             random[2], random[3]);
    conn->SocketName = name;
    sockaddr_un addr;
    socklen_t len = __Address(conn->SocketName, &addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
        close(fd);
        delete conn;
        free(ctx);
        return nullptr;
    }
    ctx->sock.fd = fd;
    ctx->sock.cb = __OnCall;
    ctx->local_id = (uint32_t)getpid();
    ctx->priv = conn;
    return ctx;
}

void ubus_free(ubus_context* ctx) {
    if (ctx == nullptr) return;
    Connection* conn = __Conn(ctx);
    // The order matters: __Unregister compares with SocketName, which goes with conn, and the
    // watch has to leave the loop before ctx is freed, as epoll holds a pointer into it.
    for (ubus_object* obj : conn->Objects) __Unregister(ctx, obj);
    if (ctx->sock.registered) uloop_fd_delete(&ctx->sock);
    close(ctx->sock.fd);
    delete conn;
    free(ctx);
}

void ubus_add_uloop(ubus_context* ctx) {
    if (ctx != nullptr) uloop_fd_add(&ctx->sock, ULOOP_READ);
}

int ubus_lookup_id(ubus_context* ctx, const char* path, uint32_t* id) {
    if (ctx == nullptr || id == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;
    if (!__ValidPath(path)) return UBUS_STATUS_NOT_FOUND;
    std::string p = path;
    // Runs before the table is searched, so a published path that got an id earlier is still
    // refused once its owner is gone.
    int status = ubus_objects::IsBuiltin(p) ? ubus_objects::Lookup(p)
                 : __PeerAlive(p)            ? UBUS_STATUS_OK
                                             : UBUS_STATUS_NOT_FOUND;
    if (status != UBUS_STATUS_OK) return status;
    std::vector<std::string>& paths = __Conn(ctx)->Paths;
    // Ids are positions plus one, private to this connection: looking up session, iwinfo and
    // session again on a new connection gives 1, 2 and 1.
    for (size_t i = 0; i < paths.size(); i++) {
        if (paths[i] == p) {
            *id = (uint32_t)(i + 1);
            return UBUS_STATUS_OK;
        }
    }
    paths.push_back(p);
    *id = (uint32_t)paths.size();
    return UBUS_STATUS_OK;
}

int ubus_invoke(ubus_context* ctx, uint32_t obj, const char* method, blob_attr* msg, ubus_data_handler_t cb,
                void* priv, int timeout) {
    if (ctx == nullptr || method == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;
    const std::vector<std::string>& paths = __Conn(ctx)->Paths;
    // 0 is never handed out. The id that ubus_add_object sets has its top bit on and does not work
    // here; even an own object is looked up first.
    if (obj == 0 || obj > paths.size()) return UBUS_STATUS_NOT_FOUND;
    const std::string& path = paths[obj - 1];
    // A point in time rather than a span, so that sending the request and receiving the reply
    // share one limit; zero or less means none.
    int64_t deadline = timeout > 0 ? ubus_objects::NowMs() + timeout : -1;

    char* argsText = msg != nullptr ? blobmsg_format_json(msg, true) : strdup("{}");
    if (argsText == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;
    json_object* reply = nullptr;
    int status;
    if (ubus_objects::IsBuiltin(path)) {
        json_object* args = json_tokener_parse(argsText);
        status = ubus_objects::Invoke(path, method, args, &reply, deadline);
        json_object_put(args);
    } else {
        status = __InvokePeer(ctx, path, method, argsText, &reply, deadline);
    }
    free(argsText);
    // The reply is handed on whatever the status is, so a callback can run for a failed call.
    // b.head lives only until the callback returns.
    if (reply != nullptr && cb != nullptr) {
        blob_buf b{};
        if (blob_buf_init(&b, 0) == 0 && blobmsg_add_object(&b, reply)) {
            ubus_request req{obj, priv};
            cb(&req, UBUS_MSG_DATA, b.head);
        } else if (status == UBUS_STATUS_OK) {
            status = UBUS_STATUS_NO_MEMORY;
        }
        blob_buf_free(&b);
    }
    json_object_put(reply);
    return status;
}

int ubus_add_object(ubus_context* ctx, ubus_object* obj) {
    if (ctx == nullptr || obj == nullptr || !__ValidPath(obj->name)) return UBUS_STATUS_INVALID_ARGUMENT;
    std::string name = obj->name;
    // __PeerAlive also finds this connection's own objects, so adding a name twice is refused,
    // while the entry of a dead process is replaced by the rename below.
    if (ubus_objects::IsBuiltin(name) || __PeerAlive(name)) return UBUS_STATUS_INVALID_ARGUMENT;
    mkdir(ubus_objects::kRunDir, 0755);
    std::string dir = __RegistryDir();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return UBUS_STATUS_SYSTEM_ERROR;
    // Written under a dotted name and renamed when complete, so that __ReadRegistry meets either
    // the old entry or the whole new one.
    std::string tmp = dir + "/." + name, path = dir + "/" + name;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return UBUS_STATUS_SYSTEM_ERROR;
    std::string line = __Conn(ctx)->SocketName + "\n" + (obj->type != nullptr && obj->type->name ? obj->type->name : "") + "\n";
    bool ok = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    ok = close(fd) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return UBUS_STATUS_SYSTEM_ERROR;
    }
    // Stores the pointer, so the object and its name must live until ubus_remove_object or
    // ubus_free.
    __Conn(ctx)->Objects.push_back(obj);
    // The top bit keeps these apart from look-up ids: the first object gets 0x80000001.
    obj->id = (uint32_t)__Conn(ctx)->Objects.size() | 0x80000000u;
    return UBUS_STATUS_OK;
}

int ubus_remove_object(ubus_context* ctx, ubus_object* obj) {
    if (ctx == nullptr || obj == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;
    std::vector<ubus_object*>& objects = __Conn(ctx)->Objects;
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if (*it != obj) continue;
        __Unregister(ctx, obj);
        objects.erase(it);
        return UBUS_STATUS_OK;
    }
    return UBUS_STATUS_NOT_FOUND;
}

int ubus_send_reply(ubus_context*, ubus_request_data* req, blob_attr* msg) {
    if (req == nullptr || req->priv == nullptr || msg == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;
    // Formatted with the outer braces, as the calling side accepts only an object. A damaged
    // message leaves an earlier answer in place.
    char* text = blobmsg_format_json(msg, true);
    if (text == nullptr) return UBUS_STATUS_INVALID_ARGUMENT;
    *static_cast<std::string*>(req->priv) = text;
    free(text);
    return UBUS_STATUS_OK;
}

const char* ubus_strerror(int error) {
    // Indexed by ubus_msg_status: 14 codes, 14 texts in the same order. A new code needs its text
    // here, or the check below lets an index past the end through.
    static const char* const texts[] = {
        "Success",           "Invalid command",      "Invalid argument",       "Method not found",
        "Not found",         "No response",          "Permission denied",      "Request timed out",
        "Operation not supported", "Unknown error",  "Connection failed",      "Out of memory",
        "Parsing message data failed", "System error",
    };
    if (error < 0 || error >= __UBUS_STATUS_LAST) return "Unknown error";
    return texts[error];
}
