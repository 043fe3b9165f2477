// The system bus: sessions shared by processes, the platform's objects,
// published objects and time-outs.
#include <grp.h>
#include <gtest/gtest.h>
#include <libubox/blobmsg_json.h>
#include <libubus.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "vm-json.h"
#include "vm-ubus.h"

#include "command-output.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cuts the backtrace off an error message so that the rest can be compared exactly. A message
// without one is returned whole.
std::string MessageOf(const VmErrorPtr& e) {
    std::string m = e->Message;
    return m.substr(0, m.find("\n\nBacktrace"));
}

// Runs the ubus tool; returns standard output and error, status in *status.
std::string RunTool(const std::string& args, int* status = nullptr) {
    // The arguments pass through the shell, which is why the JSON in the calls is wrapped in
    // single quotes.
    return CommandOutput(std::string(VM_BINARY_DIR) + "/platform/ubus/ubus " + args, status);
}

// Owns one reply and releases it when the test leaves its scope, also through a failed assertion.
// Two copies would release the same object twice, so it is passed by pointer.
struct JsonPtr {
    json_object* o = nullptr;
    ~JsonPtr() { json_object_put(o); }
};

// Gives each test its own bus connection and wraps the steps of a call. The helpers return the bus
// status and do not assert it, because many tests expect a failure.
class Bus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(ctx = ubus_connect(nullptr), nullptr); }
    void TearDown() override { ubus_free(ctx); }

    // Calls the method with JSON text; *reply gets the answer.
    int Call(const char* path, const char* method, const char* args, JsonPtr* reply = nullptr, int timeout = 5000) {
        // Looks up the object, converts the JSON text to a message and invokes the method, waiting
        // at most timeout milliseconds. A failed lookup is returned just like a failed call, so
        // UBUS_STATUS_NOT_FOUND may come from either step.
        uint32_t id = 0;
        int status = ubus_lookup_id(ctx, path, &id);
        if (status != UBUS_STATUS_OK) return status;
        blob_buf b{};
        blob_buf_init(&b, 0);
        EXPECT_TRUE(blobmsg_add_json_from_string(&b, args)) << args;
        status = ubus_invoke(
            ctx, id, method, b.head,
            [](ubus_request* req, int, blob_attr* msg) {
                // The formatted text is allocated for the caller and freed below; the parsed
                // object is independent of it.
                char* text = blobmsg_format_json(msg, true);
                // This is the reply argument given to ubus_invoke, null when the caller wants no
                // data. If the method sends none, the callback does not run and *reply stays
                // empty.
                auto* out = static_cast<JsonPtr*>(req->priv);
                if (out != nullptr) out->o = json_tokener_parse(text);
                free(text);
            },
            reply, timeout);
        blob_buf_free(&b);
        return status;
    }

    // The time-out is in seconds, unlike the milliseconds of Call. Returns an empty string when
    // the answer has no id.
    std::string CreateSession(int timeout) {
        JsonPtr reply;
        std::string args = "{\"timeout\": " + std::to_string(timeout) + "}";
        EXPECT_EQ(Call("session", "create", args.c_str(), &reply), UBUS_STATUS_OK);
        const char* id = Vm_Json_GetJsonPropertyIfString(reply.o, "ubus_rpc_session");
        // The id points into the reply, so it is copied into the returned string before the reply
        // is released.
        return id != nullptr ? id : "";
    }

    // Reads one value and returns the status of the call. It also counts as a use of the session,
    // which is what the expiry test relies on. *user becomes empty when the value is absent.
    int GetUser(const std::string& id, std::string* user) {
        JsonPtr reply;
        std::string args = "{\"ubus_rpc_session\": \"" + id + "\", \"keys\": [\"vemraUsername\"]}";
        int status = Call("session", "get", args.c_str(), &reply);
        json_object* values = Vm_Json_GetJsonPropertyIfType(reply.o, "values", json_type_object);
        const char* name = Vm_Json_GetJsonPropertyIfString(values, "vemraUsername");
        *user = name != nullptr ? name : "";
        return status;
    }

    ubus_context* ctx = nullptr;
};

TEST_F(Bus, SessionsAreSharedBetweenProcesses) {
    // Another process creates the session; this one writes into it; a third reads.
    int status = -1;
    // The tool's process has ended by the time the next call is made, so the session has to live
    // outside the process that created it.
    std::string created = RunTool("call session create '{\"timeout\": 3600}'", &status);
    ASSERT_EQ(status, 0) << created;
    JsonPtr reply;
    reply.o = json_tokener_parse(created.c_str());
    const char* idText = Vm_Json_GetJsonPropertyIfString(reply.o, "ubus_rpc_session");
    ASSERT_NE(idText, nullptr) << created;
    std::string id = idText;
    int timeout = 0;
    EXPECT_TRUE(Vm_Json_GetJsonPropertyIfInt(reply.o, "timeout", &timeout));
    EXPECT_EQ(timeout, 3600);

    std::string set = "{\"ubus_rpc_session\": \"" + id + "\", \"values\": {\"vemraUsername\": \"admin\", \"n\": 2}}";
    JsonPtr none;
    ASSERT_EQ(Call("session", "set", set.c_str(), &none), UBUS_STATUS_OK);
    EXPECT_EQ(none.o, nullptr);  // set answers without data
    // With keys only the named values come back. The comparison is exact: compact JSON and one
    // newline.
    EXPECT_EQ(RunTool("call session get '{\"ubus_rpc_session\": \"" + id + "\", \"keys\": [\"vemraUsername\"]}'"),
              "{\"values\":{\"vemraUsername\":\"admin\"}}\n");
    // Without keys all values come back, in the order in which they were set and with the number
    // still a number.
    EXPECT_EQ(RunTool("call session get '{\"ubus_rpc_session\": \"" + id + "\"}'"),
              "{\"values\":{\"vemraUsername\":\"admin\",\"n\":2}}\n");

    // unset, then destroy from another process: gone for everyone.
    EXPECT_EQ(Call("session", "unset", ("{\"ubus_rpc_session\": \"" + id + "\", \"keys\": [\"n\"]}").c_str()),
              UBUS_STATUS_OK);
    EXPECT_EQ(RunTool("call session get '{\"ubus_rpc_session\": \"" + id + "\"}'"),
              "{\"values\":{\"vemraUsername\":\"admin\"}}\n");
    RunTool("call session destroy '{\"ubus_rpc_session\": \"" + id + "\"}'", &status);
    EXPECT_EQ(status, 0);
    std::string user;
    EXPECT_EQ(GetUser(id, &user), UBUS_STATUS_NOT_FOUND);
    RunTool("call session destroy '{\"ubus_rpc_session\": \"" + id + "\"}'", &status);
    // The tool exits with the bus status itself, so destroying a session twice shows as not found.
    EXPECT_EQ(status, UBUS_STATUS_NOT_FOUND);
}

TEST_F(Bus, SessionIdsAndArguments) {
    std::string a = CreateSession(60), b = CreateSession(60);
    EXPECT_EQ(a.size(), 32u);
    // No character outside the lower-case hexadecimal digits: together with the size this makes 32
    // such digits.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    // The store is readable by its owner only.
    struct stat st;
    ASSERT_EQ(stat("/var/run/ubus/session", &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(("/var/run/ubus/session/" + a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Kept in a variable because the table below stores only a pointer to its text.
    std::string setWithoutValues = "{\"ubus_rpc_session\": \"" + a + "\"}";
    struct Case {
        const char* method;
        const char* args;
        int status;
    } cases[] = {
        {"get", "{}", UBUS_STATUS_INVALID_ARGUMENT},
        {"get", "{\"ubus_rpc_session\": 5}", UBUS_STATUS_INVALID_ARGUMENT},
        {"set", setWithoutValues.c_str(), UBUS_STATUS_INVALID_ARGUMENT},
        {"get", "{\"ubus_rpc_session\": \"../../../etc/passwd\"}", UBUS_STATUS_NOT_FOUND},
        {"get", "{\"ubus_rpc_session\": \".lock\"}", UBUS_STATUS_NOT_FOUND},
        {"get", "{\"ubus_rpc_session\": \"0123456789ABCDEF0123456789ABCDEF\"}", UBUS_STATUS_NOT_FOUND},
        {"get", "{\"ubus_rpc_session\": \"00000000000000000000000000000000\"}", UBUS_STATUS_NOT_FOUND},
        {"frobnicate", "{}", UBUS_STATUS_METHOD_NOT_FOUND},
    };
    // The cases separate two kinds of failure. A missing id, an id that is a number or a set
    // without values is an invalid argument. A string that names no session is not found, whether
    // it is a path, the lock file's name, upper-case digits or a well-formed id nobody created.
    for (const Case& c : cases) EXPECT_EQ(Call("session", c.method, c.args), c.status) << c.method << c.args;
}

TEST_F(Bus, SessionsExpireUnlessUsed) {
    // A session of a 3 s time-out, used every 250 ms, lives well past 3 s.
    // A use counts only when it came surely within the time-out of the one
    // before (from the start of that call to the end of this one): a
    // machine that stalled longer than that starts over with a new session.
    constexpr auto kTimeout = std::chrono::seconds(3);
    std::string id, user;
    bool kept = false;
    for (int attempt = 0; attempt < 5 && !kept; attempt++) {
        // previous is the start of the last use that counted and created the start of the session;
        // both are taken before the call, so the real moments can only be later.
        auto previous = Clock::now(), created = previous;
        id = CreateSession(3);
        kept = true;
        // Four seconds are longer than the 3 s time-out, so a session still there at the end must
        // have been renewed by its uses.
        while (Clock::now() - created < std::chrono::seconds(4)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            auto start = Clock::now();
            int status = GetUser(id, &user);
            // Checked before the status, since a late answer proves nothing. With the last use
            // begun at 1.00 s, an answer complete at 1.30 s is surely in time, but one complete at
            // 4.10 s may rightly be not found.
            if (Clock::now() - previous >= kTimeout) {
                kept = false;  // stalled: no answer is sure
                break;
            }
            ASSERT_EQ(status, UBUS_STATUS_OK);
            // The start is kept, not the end: the renewal happened somewhere in between, and
            // counting from the start never overstates the time left.
            previous = start;
        }
    }
    ASSERT_TRUE(kept) << "the machine stalled for seconds in every attempt";
    // Then unused for longer than its time-out, it is gone, however slow the
    // machine (a stall only makes the pause longer).
    std::this_thread::sleep_for(kTimeout + std::chrono::seconds(1));
    EXPECT_EQ(GetUser(id, &user), UBUS_STATUS_NOT_FOUND);
    // Expired sessions are swept from the store.
    CreateSession(60);
    // The lookup above could report not found with the file still there; this checks that the file
    // itself is gone after a new session was created.
    EXPECT_NE(access(("/var/run/ubus/session/" + id).c_str(), F_OK), 0);
}

TEST_F(Bus, SessionCallWaitsForTheStoreOnlyUntilItsTimeout) {
    std::string id = CreateSession(60);
    // Opened without O_CREAT: the file exists because a session has just been created.
    int fd = open("/var/run/ubus/session/.lock", O_RDWR);
    ASSERT_GE(fd, 0);
    // An flock lock belongs to the open file, not to the process, so the call below has to wait
    // for it although it is made from this same process.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    auto start = Clock::now();
    std::string args = "{\"ubus_rpc_session\": \"" + id + "\"}";
    EXPECT_EQ(Call("session", "get", args.c_str(), nullptr, 300), UBUS_STATUS_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The 10 ms below the time-out leave room for timer rounding.
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 10000);  // not held up by the lock, which is never let go
    // Closing the only descriptor releases the lock, so the same call then succeeds within the
    // same time-out.
    close(fd);
    EXPECT_EQ(Call("session", "get", args.c_str(), nullptr, 300), UBUS_STATUS_OK);
}

TEST_F(Bus, UnknownObjectsAndMethods) {
    uint32_t id = 0;
    // Besides unknown names, the list has an empty path, one that climbs out of a directory and an
    // interface prefix with no name after it.
    for (const char* path : {"nosuch", "network.interface.nosuch", "", "../session", "network.interface."})
        EXPECT_EQ(ubus_lookup_id(ctx, path, &id), UBUS_STATUS_NOT_FOUND) << path;
    EXPECT_EQ(Call("network.interface.loopback", "frobnicate", "{}"), UBUS_STATUS_METHOD_NOT_FOUND);
    EXPECT_EQ(Call("iwinfo", "frobnicate", "{\"device\": \"ra0\"}"), UBUS_STATUS_METHOD_NOT_FOUND);
    // An id that no lookup returned is refused by the call itself.
    EXPECT_EQ(ubus_invoke(ctx, 4242, "status", nullptr, nullptr, nullptr, 100), UBUS_STATUS_NOT_FOUND);
    int status = -1;
    EXPECT_EQ(RunTool("call nosuch status", &status), "Command failed: Not found\n");
    EXPECT_EQ(status, UBUS_STATUS_NOT_FOUND);
}

TEST_F(Bus, InterfacesFromTheHostAndTheStateFile) {
    JsonPtr lo;
    ASSERT_EQ(Call("network.interface.loopback", "status", "{}", &lo), UBUS_STATUS_OK);
    bool up = false;
    EXPECT_TRUE(Vm_Json_GetJsonPropertyIfBool(lo.o, "up", &up));
    EXPECT_TRUE(up);
    EXPECT_STREQ(Vm_Json_GetJsonPropertyIfString(lo.o, "device"), "lo");
    json_object* v4 = json_object_array_get_idx(Vm_Json_GetJsonPropertyIfType(lo.o, "ipv4-address", json_type_array), 0);
    EXPECT_STREQ(Vm_Json_GetJsonPropertyIfString(v4, "address"), "127.0.0.1");
    int mask = 0;
    EXPECT_TRUE(Vm_Json_GetJsonPropertyIfInt(v4, "mask", &mask));
    EXPECT_EQ(mask, 8);

    // What the host lacks comes from the state file: "wan" on lo with a
    // route added, a radio interface without a device, the radio itself.
    mkdir("/var/run/ubus", 0755);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next call reads it.
    std::ofstream("/var/run/ubus/state.json") << R"({
        "network.interface.wan": {"device": "lo", "status": {"proto": "dhcp",
            "route": [{"target": "0.0.0.0", "mask": 0, "nexthop": "10.0.0.1"}]}},
        "network.interface.wwan": {"status": {"up": false}},
        "iwinfo": {"info": {"ra0": {"ssid": "vemra-1234", "channel": 6}},
                   "scan": {"ra0": {"results": []}}}})";
    JsonPtr wan;
    ASSERT_EQ(Call("network.interface.wan", "status", "{}", &wan), UBUS_STATUS_OK);
    // The device and the protocol come back in one answer, so the status part of the file is
    // merged with the rest.
    EXPECT_STREQ(Vm_Json_GetJsonPropertyIfString(wan.o, "device"), "lo");
    EXPECT_STREQ(Vm_Json_GetJsonPropertyIfString(wan.o, "proto"), "dhcp");
    json_object* route = json_object_array_get_idx(Vm_Json_GetJsonPropertyIfType(wan.o, "route", json_type_array), 0);
    EXPECT_STREQ(Vm_Json_GetJsonPropertyIfString(route, "nexthop"), "10.0.0.1");
    // Without a device there is nothing to add from the host, and the answer is exactly the status
    // written in the file.
    EXPECT_EQ(RunTool("call network.interface.wwan status"), "{\"up\":false}\n");
    // The answer is the entry of the named device alone, without the "info" and "ra0" levels
    // around it.
    EXPECT_EQ(RunTool("call iwinfo info '{\"device\": \"ra0\"}'"), "{\"ssid\":\"vemra-1234\",\"channel\":6}\n");
    EXPECT_EQ(Call("iwinfo", "scan", "{\"device\": \"ra0\"}"), UBUS_STATUS_OK);
    // The file has an iwinfo part but no assoclist in it, so a known method without data gives not
    // found, not an unknown method.
    EXPECT_EQ(Call("iwinfo", "assoclist", "{\"device\": \"ra0\"}"), UBUS_STATUS_NOT_FOUND);
    // The device argument is required, and leaving it out is reported differently from naming one
    // without data.
    EXPECT_EQ(Call("iwinfo", "info", "{}"), UBUS_STATUS_INVALID_ARGUMENT);

    // The example state file answers every call the programs make.
    std::ifstream example(std::string(VM_SOURCE_DIR) + "/platform/ubus/state.example.json");
    // Replaces the file written above, so the calls below are answered from the example and not
    // from the earlier entries.
    std::ofstream("/var/run/ubus/state.json", std::ios::trunc) << example.rdbuf();
    for (const char* call : {"network.interface.wwan status", "network.interface.wlan status",
                             "iwinfo info '{\"device\": \"ra0\"}'", "iwinfo info '{\"device\": \"apcli0\"}'",
                             "iwinfo assoclist '{\"device\": \"ra0\"}'", "iwinfo scan '{\"device\": \"ra0\"}'"}) {
        int status = -1;
        std::string out = RunTool(std::string("call ") + call, &status);
        EXPECT_EQ(status, 0) << call << ": " << out;
        // A reply begins with a brace, while the tool's error text does not.
        EXPECT_EQ(out.front(), '{') << call;
    }

    // A damaged state file reads as an empty one.
    std::ofstream("/var/run/ubus/state.json", std::ios::trunc) << R"({"network.interface.wwan": )";
    // The interface is looked for in the damaged text, which begins with its name, and still is
    // not found: nothing is taken from the readable part.
    EXPECT_EQ(Call("network.interface.wwan", "status", "{}"), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(Call("iwinfo", "info", "{\"device\": \"ra0\"}"), UBUS_STATUS_NOT_FOUND);
}

// A child process that publishes object "vemra" with methods "echo" (answers
// its arguments) and "slow" (answers after 20 s) and serves them in its loop.
pid_t StartPublisher() {
    // The pipe carries one byte from the child, sent once the object is published, so the parent
    // can call it as soon as this function returns. The result is the child's pid, or -1; the
    // caller has to kill and reap the child.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    // A failed fork comes here too. Its -1 is returned because, with the write end closed, the
    // read finds the end of the pipe at once and r is 0.
    if (pid != 0) {
        // Has to be closed before the read, or a child that died early would leave the parent
        // waiting on its own write end.
        close(ready[1]);
        char c = 0;
        ssize_t r = read(ready[0], &c, 1);
        close(ready[0]);
        return r == 1 && c == '+' ? pid : -1;
    }
    close(ready[0]);
    uloop_init();
    // The child opens its own connection and leaves the one it inherited from the fixture alone.
    ubus_context* ctx = ubus_connect(nullptr);
    static const ubus_method methods[] = {
        UBUS_METHOD_NOARG("echo",
                          [](ubus_context* c, ubus_object*, ubus_request_data* req, const char*, blob_attr* msg) {
                              // Sends the arguments back unchanged, so the test can compare what
                              // went through both conversions.
                              ubus_send_reply(c, req, msg);
                              return 0;
                          }),
        UBUS_METHOD_NOARG("slow",
                          [](ubus_context*, ubus_object*, ubus_request_data*, const char*, blob_attr*) {
                              // Blocks the child's only thread, so it serves nothing else during
                              // these 20 s. Tests that call this method must not expect another
                              // answer from the same publisher soon after.
                              sleep(20);
                              return 0;
                          }),
    };
    static ubus_object_type type = UBUS_OBJECT_TYPE("luci-rpc-session", methods);
    // The last number is the count of entries in methods and has to follow any change to that
    // array.
    static ubus_object object = {"vemra", 0, nullptr, &type, methods, 2};
    ubus_add_uloop(ctx);
    // Reported only after the object was added to a connection that the loop serves, so a '+'
    // means that calls can reach it.
    char c = ubus_add_object(ctx, &object) == UBUS_STATUS_OK ? '+' : '-';
    // _exit is used throughout the child so that it doesn't run the exit handlers of the test
    // program it was forked from.
    if (write(ready[1], &c, 1) != 1) _exit(1);
    uloop_run();
    _exit(0);
}

TEST_F(Bus, PublishedObjectsAnswerFromTheirProcess) {
    pid_t pid = StartPublisher();
    ASSERT_GT(pid, 0);
    JsonPtr reply;
    EXPECT_EQ(Call("vemra", "echo", "{\"a\": [1, \"x\"]}", &reply), UBUS_STATUS_OK);
    // Numbers, strings and nesting come back as they were sent.
    EXPECT_STREQ(json_object_to_json_string_ext(reply.o, JSON_C_TO_STRING_PLAIN), "{\"a\":[1,\"x\"]}");
    EXPECT_EQ(Call("vemra", "nosuch", "{}"), UBUS_STATUS_METHOD_NOT_FOUND);

    // The name is taken while its owner lives.
    static ubus_object_type type = {"luci-rpc-session", 0, nullptr, 0};
    // Has no methods, as the test is only about who may hold the name.
    ubus_object twin = {"vemra", 0, nullptr, &type, nullptr, 0};
    EXPECT_EQ(ubus_add_object(ctx, &twin), UBUS_STATUS_INVALID_ARGUMENT);
    ubus_object builtin = {"session", 0, nullptr, &type, nullptr, 0};
    // The built-in session object keeps its name even though no publishing process holds it.
    EXPECT_EQ(ubus_add_object(ctx, &builtin), UBUS_STATUS_INVALID_ARGUMENT);

    // A call that takes longer than its time-out ends at the time-out.
    auto start = Clock::now();
    EXPECT_EQ(Call("vemra", "slow", "{}", nullptr, 300), UBUS_STATUS_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 10000);  // long before the method's answer

    // The owner gone, the object is gone; the name is free again.
    kill(pid, SIGKILL);
    // Waits until the process has really ended, otherwise the lookup could still find its owner
    // alive.
    waitpid(pid, nullptr, 0);
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, "vemra", &id), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(ubus_add_object(ctx, &twin), UBUS_STATUS_OK);
    // The object is found but has no methods, which is a different status from a missing object.
    EXPECT_EQ(Call("vemra", "anything", "{}"), UBUS_STATUS_METHOD_NOT_FOUND);
    EXPECT_EQ(ubus_remove_object(ctx, &twin), UBUS_STATUS_OK);
    // Removing the object also removes its entry from the directory of published objects.
    EXPECT_NE(access("/var/run/ubus/objects/vemra", F_OK), 0);
}

// The status of a call of the published object "vemra" made by user nobody.
int CallAsNobody(const char* method) {
    // The change of user can't be undone, so it is made in a child and the status comes back as
    // the exit code.
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Exit codes 100 and 101 mark failures of the set-up, so they don't pass for one
        // of the bus statuses the tests expect.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // Connects after the change, so the bus sees the caller as nobody from the start.
        ubus_context* c = ubus_connect(nullptr);
        uint32_t id = 0;
        int status = c == nullptr ? 101 : ubus_lookup_id(c, "vemra", &id);
        if (status == UBUS_STATUS_OK) status = ubus_invoke(c, id, method, nullptr, nullptr, nullptr, 5000);
        _exit(status);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which matches no bus status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Bus, PublishedObjectsServeOthersThanRootOnlyByAccessList) {
    pid_t pid = StartPublisher();
    ASSERT_GT(pid, 0);
    // Root gets through while no list has been written by this test, which shows that the object
    // works before others are refused.
    EXPECT_EQ(Call("vemra", "echo", "{}"), UBUS_STATUS_OK);
    EXPECT_EQ(CallAsNobody("echo"), UBUS_STATUS_PERMISSION_DENIED);

    mkdir("/usr/share/acl.d", 0755);
    // The mode is set after writing because the process's umask would cut it at creation: with a
    // umask of 022, a mode of 0666 would end up as 0644 and the case of the writable file would
    // test nothing.
    auto writeAcl = [](const char* name, const char* text, mode_t mode) {
        std::string path = std::string("/usr/share/acl.d/") + name;
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    };
    // Lists that do not apply: another user, another object, a file others
    // may write, a damaged file.
    writeAcl("other.json", R"({"user": "root", "access": {"vemra": {"methods": ["*"]}}})", 0644);
    // The name "vemra.x" does not cover "vemra": without a star the whole name has to match.
    writeAcl("object.json", R"({"user": "nobody", "access": {"vemra.x": {"methods": ["*"]}}})", 0644);
    writeAcl("open.json", R"({"user": "nobody", "access": {"vemra": {"methods": ["*"]}}})", 0666);
    writeAcl("broken.json", R"({"user": "nobody", "access": )", 0644);
    EXPECT_EQ(CallAsNobody("echo"), UBUS_STATUS_PERMISSION_DENIED);

    // The star matches the rest of the name, so "vem*" covers "vemra". The methods are listed one
    // by one here, and "slow" is not among them.
    writeAcl("vemra.json", R"({"user": "nobody", "access": {"vem*": {"methods": ["echo"]}}})", 0644);
    EXPECT_EQ(CallAsNobody("echo"), UBUS_STATUS_OK);
    // Refused before the method runs, so the publisher does not go to sleep and can serve the
    // calls below.
    EXPECT_EQ(CallAsNobody("slow"), UBUS_STATUS_PERMISSION_DENIED);
    // Applies through the caller's group, and adds to the list above instead of replacing it.
    writeAcl("group.json", R"({"group": "nogroup", "access": {"vemra": {"methods": ["*"]}}})", 0644);
    // An unknown method tells how far the call got: it passed the access check and failed only at
    // the object. Calling "slow" to show the same would take 20 s.
    EXPECT_EQ(CallAsNobody("nosuch"), UBUS_STATUS_METHOD_NOT_FOUND);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(Bus, InvokeHelper) {
    // A reply with data, one without, and the two bus failures.
    json_object* params = json_tokener_parse("{\"timeout\": 60}");
    json_object* reply = nullptr;
    ASSERT_EQ(VmErrorPtr(Vm_Ubus_InvokeMethodWithJson(ctx, "session", "create", params, &reply)), nullptr);
    // The helper leaves params to the caller, who releases it; the second params below serves
    // three calls in a row.
    json_object_put(params);
    const char* id = Vm_Json_GetJsonPropertyIfString(reply, "ubus_rpc_session");
    ASSERT_NE(id, nullptr);
    // The id points into the reply and has to be copied before the reply is freed.
    std::string session = id;
    Vm_Json_FreeObject(&reply);

    params = json_tokener_parse(("{\"ubus_rpc_session\": \"" + session + "\", \"values\": {\"k\": \"v\"}}").c_str());
    ASSERT_EQ(VmErrorPtr(Vm_Ubus_InvokeMethodWithJson(ctx, "session", "set", params, &reply)), nullptr);
    // A method that answers without data succeeds and leaves the reply null, so callers must check
    // it even when there is no error.
    EXPECT_EQ(reply, nullptr);

    VmErrorPtr lookup(Vm_Ubus_InvokeMethodWithJson(ctx, "nosuch", "set", params, &reply));
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(lookup->Category, Vm_Error_GetUbusErrorCategory());
    // The prefix tells which step failed, the lookup here and the call itself below; the text
    // after the colon is the bus's description of the status.
    EXPECT_EQ(MessageOf(lookup), "Unable to lookup ubus section: Not found");
    VmErrorPtr method(Vm_Ubus_InvokeMethodWithJson(ctx, "session", "nosuch", params, &reply));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(MessageOf(method), "Unable to invoke ubus method: Method not found");
    EXPECT_EQ(reply, nullptr);
    json_object_put(params);

    json_object* array = json_object_new_array();
    // The members of a message need names, which an array does not have, so the conversion fails
    // and no call is made.
    VmErrorPtr convert(Vm_Ubus_InvokeMethodWithJson(ctx, "session", "create", array, &reply));
    json_object_put(array);
    ASSERT_NE(convert, nullptr);
    EXPECT_EQ(MessageOf(convert), "Unable to convert params to blob");

    // Builds the error directly from a status, so the text of a time-out is checked without
    // waiting for one.
    VmErrorPtr timeout(Vm_Error_CreateUbusError("f.cpp", 1, UBUS_STATUS_TIMEOUT, sdsnew("Call")));
    EXPECT_EQ(timeout->Category, Vm_Error_GetUbusErrorCategory());
    EXPECT_EQ(MessageOf(timeout), "Call: Request timed out");

    blob_buf* buf = nullptr;
    ASSERT_EQ(VmErrorPtr(Vm_Ubus_CreateMessageBuffer(&buf)), nullptr);
    ASSERT_NE(buf, nullptr);
    Vm_Ubus_FreeMessageBuffer(&buf);
    EXPECT_EQ(buf, nullptr);
    // Freeing sets the pointer to null, and a second free of the null pointer is allowed.
    Vm_Ubus_FreeMessageBuffer(&buf);
}

TEST(Blob, FormatsOnlyWholeObjects) {
    blob_buf b{};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    // The text belongs to the caller and is released with free. A buffer with nothing added
    // formats as an empty object.
    char* empty = blobmsg_format_json(b.head, true);
    EXPECT_STREQ(empty, "{}");
    free(empty);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"a": "x/y", "b": {"c": [true, 1.5]}})"));
    // Adding to a filled buffer merges: a gets the new value but keeps its place before b.
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"a": 2})"));  // replaces a
    // Text that is not one complete object is refused, and the comparison below shows that the
    // earlier members stay as they were.
    EXPECT_FALSE(blobmsg_add_json_from_string(&b, "[1]"));
    EXPECT_FALSE(blobmsg_add_json_from_string(&b, "{"));
    char* list = blobmsg_format_json(b.head, true);
    // With false the outer braces are left out, which gives the bare list of members.
    char* members = blobmsg_format_json(b.head, false);
    EXPECT_STREQ(list, R"({"a":2,"b":{"c":[true,1.5]}})");
    EXPECT_STREQ(members, R"("a":2,"b":{"c":[true,1.5]})");
    free(list);
    free(members);

    // A message is its length word and exactly that much JSON object text.
    for (const char* text : {"[1,2]", "{\"a\":1} x", "{\"a\":", "\"s\""}) {
        // Lays a message out by hand, the header first and the text right after it, so that text
        // which the add function refuses can be put in.
        std::string raw(sizeof(blob_attr), '\0');
        raw += text;
        blob_attr* attr = reinterpret_cast<blob_attr*>(raw.data());
        // Counts the text alone, without the header: 5 for "[1,2]". For the object followed by "
        // x" it is 9, so the two extra characters are part of the message and make it invalid.
        attr->id_len = (uint32_t)strlen(text);
        EXPECT_EQ(blobmsg_format_json(attr, true), nullptr) << text;
    }
    blob_buf_free(&b);
    // The second call checks that freeing a buffer that is already freed does no harm.
    blob_buf_free(&b);
}

}  // namespace
