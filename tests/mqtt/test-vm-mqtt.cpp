// Runs under tools/nsrun with a private broker on 127.0.0.1:1883, which the
// tests stop and start again.
#include "vm-mqtt.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Exercises the MQTT context API end to end: contexts in this process talk to each other through a
// real broker. A test usually subscribes one context with Record, publishes from another, and
// turns the shared uloop with RunUntil until the Received log shows what it waits for. Messages
// and the loss of a connection are noticed only while that loop runs, whereas Broker::Stop and
// Broker::Start block without turning it. The outage tests depend on that difference to decide
// what a context knows at each step. The environment declared here is handed on to the spawned
// broker and will client.
extern char** environ;

// The library calls that publish and reconnect, counted (the program is
// linked with --wrap for both).
namespace {
// Both counters cover the whole process, whichever context makes the call, so a test zeroes them
// right before the one call it measures and reads them before the loop turns again.
int gPublishCalls = 0;
int gReconnectCalls = 0;
}  // namespace

extern "C" {
// The linker binds this name to the library's own function and sends the program's calls of the
// plain name to the wrapper. C linkage is needed because the linker matches unmangled names.
int __real_mosquitto_publish(struct mosquitto* m, int* mid, const char* topic, int length, const void* payload,
                             int qos, bool retain);
int __real_mosquitto_reconnect(struct mosquitto* m);

int __wrap_mosquitto_publish(struct mosquitto* m, int* mid, const char* topic, int length, const void* payload,
                             int qos, bool retain) {
    // Counted before the call goes on, so refused publishes count too; the retry checks depend on
    // that.
    gPublishCalls++;
    return __real_mosquitto_publish(m, mid, topic, length, payload, qos, retain);
}
int __wrap_mosquitto_reconnect(struct mosquitto* m) {
    gReconnectCalls++;
    return __real_mosquitto_reconnect(m);
}
}

namespace {

// Reads to the end of the stream without asking for a size, which suits /proc files, as those
// report a size of zero. A file that can't be opened gives an empty string, so a process that
// vanishes during Broker::Find does no harm.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A completed TCP connect counts as an answer; no MQTT packet is exchanged. Each call uses a new
// socket.
bool BrokerAnswers() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1883);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Tests the condition up to 3000 times with 10 ms between, so it gives up after about 30 s. It
// sleeps without turning uloop, which lets Broker::Stop use it even inside a message callback.
bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000; i++) {
        if (cond())
            return true;
        usleep(10000);
    }
    return false;
}

// The namespace's broker: stopped and started again under the same configuration.
struct Broker {
    // -1 means that no process is known; Stop then searches for one.
    pid_t Pid = -1;
    // Stays false for a broker found in /proc, which may not be a child of this process and so
    // can't be waited for. Start sets it.
    bool IsOurChild = false;
    // The path after -c on the broker's command line. Find fills it in and Stop leaves it alone,
    // so that Start can use it once the process is gone.
    std::string Conf;

    // Looks through /proc for a running mosquitto and takes its pid and configuration path. If
    // several match, the last one read wins; if none does, the fields keep their values.
    void Find() {
        DIR* d = opendir("/proc");
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            std::string dir = std::string("/proc/") + e->d_name;
            std::string stat = ReadFile(dir + "/stat");
            // The stat line reads like "42 (mosquitto) S ...": the name in brackets, then the
            // state. State Z is a process that has ended but has not been reaped, which must not
            // be taken for the broker.
            if (stat.find("(mosquitto) ") == std::string::npos || stat.find(") Z") != std::string::npos)
                continue;
            Pid = atoi(e->d_name);
            std::string cmdline = ReadFile(dir + "/cmdline");
            std::vector<std::string> args;
            // The arguments are separated by NUL bytes. For "mosquitto\0-c\0/x.conf\0" the starts
            // are 0, 10 and 13; the next one, 21, is the size and ends the walk.
            for (size_t p = 0; p < cmdline.size(); p = cmdline.find('\0', p) + 1)
                args.push_back(cmdline.c_str() + p);
            // Stopping one short of the end guarantees that a -c has an argument after it.
            for (size_t i = 0; i + 1 < args.size(); i++)
                if (args[i] == "-c")
                    Conf = args[i + 1];
        }
        if (d)
            closedir(d);
    }
    // Ends the broker and returns once its port refuses connections. The assertions leave only
    // this function, so a failure here marks the test as failed but the caller carries on.
    void Stop() {
        if (Pid < 0)
            Find();
        ASSERT_GT(Pid, 0);
        ASSERT_EQ(kill(Pid, SIGTERM), 0);
        // The port is watched instead of the process because this works for a broker that is not
        // our child as well.
        ASSERT_TRUE(WaitFor([] { return !BrokerAnswers(); }));
        if (IsOurChild)
            waitpid(Pid, nullptr, 0);
        // Forgets the pid, so a later Stop can't signal a process that has since been given the
        // same number.
        Pid = -1;
    }
    // Needs a configuration path, so Find must have run before, directly or through Stop. Returns
    // once the broker accepts connections, so the caller may connect at once.
    void Start() {
        ASSERT_FALSE(Conf.empty());
        const char* argv[] = {"mosquitto", "-c", Conf.c_str(), nullptr};
        ASSERT_EQ(posix_spawnp(&Pid, "mosquitto", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        IsOurChild = true;
        ASSERT_TRUE(WaitFor(BrokerAnswers));
    }
};

// Several Sub entries can write to one log, which is how the tests see the order of calls across
// subscriptions.
struct Received {
    std::vector<std::string> Log;  // "tag topic payload"
};

// Handed to the library as the user data of a subscription, so it has to live as long as messages
// can arrive for it. Then is a plain function pointer: a lambda given to it can't capture
// anything.
struct Sub {
    Received* Into;
    std::string Tag;
    VmError* (*Then)(VmMqttContext*) = nullptr;
};

// Logs the message before it runs Then, so a callback that fails or stops the broker has still
// left its line. The result of Then becomes the callback's own result.
VmError* Record(VmMqttContext* context, const mosquitto_message* m, void* userData) {
    auto* s = static_cast<Sub*>(userData);
    // The payload is taken by length because it may contain NUL bytes. An empty one leaves a
    // trailing space, as in "older e/y ".
    s->Into->Log.push_back(s->Tag + " " + m->topic + " " +
                           std::string(static_cast<const char*>(m->payload), (size_t)m->payloadlen));
    return s->Then ? s->Then(context) : nullptr;
}

// Keeps the text up to the first newline, or all of it if there is none, so tests can compare the
// message without what follows it.
std::string FirstLine(const VmError* e) {
    std::string m(e->Message);
    return m.substr(0, m.find('\n'));
}

struct MqttFixture : ::testing::Test {
    Broker broker;

    void SetUp() override {
        // Process 1 is nsrun only inside the private namespace. Elsewhere Broker::Find could pick
        // up, and Stop could end, a broker that belongs to the machine.
        if (ReadFile("/proc/1/cmdline").find("nsrun") == std::string::npos)
            GTEST_SKIP() << "needs tools/nsrun: the test stops and starts the broker";
        ASSERT_EQ(uloop_init(), 0);
    }
    void TearDown() override { uloop_done(); }

    void Init(VmMqttContext* c) {
        VmErrorPtr e(Vm_Mqtt_InitializeContext(c));
        // The streamed text is evaluated only when the assertion fails, so the null pointer of a
        // success is never followed.
        ASSERT_EQ(e, nullptr) << e->Message;
    }
    void Subscribe(VmMqttContext* c, const char* pattern, Sub* sub) {
        VmErrorPtr e(Vm_Mqtt_Subscribe(c, pattern, 1, Record, sub));
        ASSERT_EQ(e, nullptr) << e->Message;
    }
    void Publish(VmMqttContext* c, const char* topic, const std::string& payload) {
        // Pointer and size are passed separately so that payloads with NUL bytes go out whole.
        VmErrorPtr e(Vm_Mqtt_Publish(c, topic, payload.data(), (int)payload.size(), 1, false, nullptr));
        ASSERT_EQ(e, nullptr) << e->Message;
    }

    // Runs the loop until cond holds (checked every 10 ms, tick called every
    // 100 ms); false after 30 s.
    bool RunUntil(std::function<bool()> cond, std::function<void()> tick = nullptr) {
        struct Poll {
            // Must stay the first member: the callback gets a pointer to the timer and casts it to
            // the enclosing Poll.
            uloop_timeout t;
            std::function<bool()>* cond;
            std::function<void()>* tick;
            // Checks left: 3000 at 10 ms each make the 30 s.
            int left;
            bool ok;
        } poll = {{.cb = [](uloop_timeout* t) {
                      auto* p = reinterpret_cast<Poll*>(t);
                      if ((*p->cond)()) {
                          p->ok = true;
                          uloop_end();
                      } else if (--p->left <= 0) {
                          uloop_end();
                      } else {
                          // The first failed check brings left to 2999, so tick runs at once, then
                          // again at 2989, 2979 and so on. A publication made in tick therefore
                          // repeats until the condition holds.
                          if (*p->tick && p->left % 10 == 9)
                              (*p->tick)();
                          uloop_timeout_set(t, 10);
                      }
                  }},
                  &cond, &tick, 3000, false};
        // uloop_end from an earlier run leaves this flag set, and the loop would stop at once if
        // it were not cleared.
        uloop_cancelled = false;
        uloop_timeout_set(&poll.t, 0);
        uloop_run();
        // The timer lives in this stack frame. If something else ended the loop it could still be
        // queued, and would then point into a dead frame.
        uloop_timeout_cancel(&poll.t);
        return poll.ok;
    }
};

TEST_F(MqttFixture, MatchingSubscriptionsRunNewestFirst) {
    VmMqttContext a, b;
    Received got;
    Sub older{&got, "older"}, newer{&got, "newer"};
    Init(&a);
    Init(&b);
    Subscribe(&a, "a/+/c", &older);
    Subscribe(&a, "a/#", &newer);
    // The subscription reaches the broker before the publications below.
    Received readyLog;
    Sub ready{&readyLog, "ready"};
    Subscribe(&a, "ready", &ready);
    // Topic "ready" is subscribed last on the same connection, so once its message comes back the
    // two earlier subscriptions are in force as well. It is published repeatedly because a copy
    // sent before the subscription took effect is not delivered.
    ASSERT_TRUE(RunUntil([&] { return !readyLog.Log.empty(); }, [&] { Publish(&b, "ready", ""); }));

    Publish(&b, "a/b/c", "one");
    Publish(&b, "x/y", "not subscribed");
    Publish(&b, "a/z", std::string("t\0o", 3));
    // Three lines are due: two for a/b/c, which both patterns match, and one for a/z. The x/y
    // message was sent before a/z, so a wrong delivery would show up among them.
    ASSERT_TRUE(RunUntil([&] { return got.Log.size() >= 3; }));
    // The length 13 is "newer a/z " with 10 characters plus the 3 payload bytes; without it the
    // string would end at the NUL.
    std::vector<std::string> want = {"newer a/b/c one", "older a/b/c one", std::string("newer a/z t\0o", 13)};
    EXPECT_EQ(got.Log, want);
    Vm_Mqtt_FinalizeContext(&a);
    Vm_Mqtt_FinalizeContext(&b);
}

TEST_F(MqttFixture, AnErrorStopsDispatchAndIsPrinted) {
    VmMqttContext a, b;
    Received got;
    Sub older{&got, "older"};
    // Subscribed after the older entry, so it runs first for e/x and its error decides whether the
    // older one is called at all.
    Sub failing{&got, "failing", [](VmMqttContext*) { return VM_ERROR_APP("callback refused the message"); }};
    Init(&a);
    Init(&b);
    Subscribe(&a, "e/#", &older);
    Subscribe(&a, "e/x", &failing);
    testing::internal::CaptureStdout();
    // Topic e/y matches only e/#. Its arrival proves that e/x, sent just before, has been dealt
    // with and that dispatch still works after an error.
    ASSERT_TRUE(RunUntil([&] { return !got.Log.empty() && got.Log.back() == "older e/y "; },
                         [&] { Publish(&b, "e/x", ""), Publish(&b, "e/y", ""); }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("callback refused the message"), std::string::npos) << out;
    for (const auto& line : got.Log)
        EXPECT_NE(line, "older e/x ");  // never after the failing newer one
    EXPECT_NE(std::find(got.Log.begin(), got.Log.end(), "failing e/x "), got.Log.end());
    Vm_Mqtt_FinalizeContext(&a);
    Vm_Mqtt_FinalizeContext(&b);
}

// Starts the will client; returns once it is connected.
pid_t StartWillClient(const char* topic, const char* mode) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    // Closes the child's copy of the read end, which it has no use for.
    posix_spawn_file_actions_addclose(&fa, p[0]);
    const char* argv[] = {VM_WILL_CLIENT, topic, mode, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, VM_WILL_CLIENT, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end: otherwise the read below would block for good, instead
    // of seeing the end of the pipe, if the child died before printing.
    close(p[1]);
    char line[8] = {};
    // Six bytes are "ready\n". The array is zeroed and longer than that, so the text is
    // terminated.
    EXPECT_EQ(read(p[0], line, 6), 6);
    EXPECT_STREQ(line, "ready\n");
    close(p[0]);
    return pid;
}

TEST_F(MqttFixture, WillIsPublishedWhenTheClientDiesNotWhenItEnds) {
    VmMqttContext a;
    Received got;
    Sub wills{&got, "will"};
    Init(&a);
    Subscribe(&a, "will/#", &wills);

    int status = -1;
    // This client ends before the next one starts, so a will wrongly sent for it would be in the
    // log ahead of the expected one and fail the comparison below.
    waitpid(StartWillClient("will/clean", "end"), &status, 0);
    EXPECT_EQ(status, 0);
    pid_t killed = StartWillClient("will/killed", "wait");
    // SIGKILL leaves the client no chance to finalise its context, so the broker sees the
    // connection drop without a disconnect.
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);

    ASSERT_TRUE(RunUntil([&] { return !got.Log.empty(); }));
    EXPECT_EQ(got.Log, std::vector<std::string>{"will will/killed gone"});
    Vm_Mqtt_FinalizeContext(&a);
}

TEST_F(MqttFixture, InitialisingWithoutABrokerFails) {
    broker.Stop();
    VmMqttContext c;
    VmErrorPtr e(Vm_Mqtt_InitializeContext(&c));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Category, Vm_Error_GetMosquittoErrorCategory());
    EXPECT_EQ(FirstLine(e.get()), "Unable to connect to MQTT broker (" + std::to_string(MOSQ_ERR_ERRNO) + ")");
    EXPECT_EQ(c.Socket, -1);
    // A context whose initialisation failed is finalised like any other.
    Vm_Mqtt_FinalizeContext(&c);
}

TEST_F(MqttFixture, PublishWhileDownThenReconnectAndResubscribeAfterRestart) {
    VmMqttContext a, b;
    Received got;
    Sub one{&got, "one"}, two{&got, "two"};
    Init(&a);
    Init(&b);
    Subscribe(&a, "r/1", &one);
    Subscribe(&a, "r/2", &two);

    broker.Find();
    broker.Stop();
    // The loop has to run for the contexts to notice the loss. Only then does the publish below
    // start from a closed socket.
    ASSERT_TRUE(RunUntil([&] { return a.Socket < 0 && b.Socket < 0; }));
    gPublishCalls = gReconnectCalls = 0;
    VmErrorPtr e(Vm_Mqtt_Publish(&b, "r/1", "x", 1, 1, false, nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Category, Vm_Error_GetMosquittoErrorCategory());
    EXPECT_EQ(FirstLine(e.get()), "Unable to publish message (" + std::to_string(MOSQ_ERR_NO_CONN) + ")");
    // Three attempts with a reconnect between each two, which makes two reconnects. The loop does
    // not turn in between, so no timer adds to the counts.
    EXPECT_EQ(gPublishCalls, 3);
    EXPECT_EQ(gReconnectCalls, 2);
    EXPECT_EQ(b.Socket, -1);

    broker.Start();
    // The publisher reconnects inside its publish, the subscriber on a timer tick.
    Publish(&b, "r/0", "first");
    // Checked before the loop runs again, so only the publish itself can have reconnected.
    EXPECT_GE(b.Socket, 0);
    ASSERT_TRUE(RunUntil([&] { return a.Socket >= 0; }));
    auto has = [&](const char* line) { return std::find(got.Log.begin(), got.Log.end(), line) != got.Log.end(); };
    // Both lines can arrive only if both subscriptions were renewed on the new connection. The log
    // is searched, not compared as a whole, since the repeated publications may leave duplicates.
    ASSERT_TRUE(RunUntil([&] { return has("one r/1 again") && has("two r/2 again"); }, [&] {
        Publish(&b, "r/1", "again");
        Publish(&b, "r/2", "again");
    }));
    // A QoS 1 message refused while the broker was down may still leave the
    // library's queue after the reconnect (at least once allows that), so its
    // arrival is neither required nor ruled out here.
    Vm_Mqtt_FinalizeContext(&a);
    Vm_Mqtt_FinalizeContext(&b);
}

// The local port of a connection: a reconnect makes a new one.
int LocalPort(int fd) {
    // Returns -1 for a closed descriptor or a failed query, so the result also shows whether there
    // is a connection at all.
    sockaddr_in sa = {};
    socklen_t len = sizeof sa;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
        return -1;
    return ntohs(sa.sin_port);
}

// A publish the library refuses for its arguments fails at once: no retry,
// no reconnect, and the messages the broker holds for this client are still
// delivered.
TEST_F(MqttFixture, ArgumentErrorsReturnAtOnceAndLoseNothing) {
    VmMqttContext a, b;
    Received got;
    Sub sub{&got, "n"};
    Init(&a);
    Init(&b);
    Subscribe(&a, "n/#", &sub);
    ASSERT_TRUE(RunUntil([&] { return !got.Log.empty(); }, [&] { Publish(&b, "n/ready", ""); }));
    got.Log.clear();
    constexpr int kMessages = 100;
    for (int i = 0; i < kMessages; i++)
        Publish(&b, "n/x", std::to_string(i));
    // Wait until the broker is passing them on to the subscriber.
    pollfd p{a.Socket, POLLIN, 0};
    // Polling only looks at the socket and reads nothing. The loop is not turned either, so
    // messages are waiting on this connection when the bad publishes are made, and a reconnect
    // would put them at risk.
    ASSERT_EQ(poll(&p, 1, 10000), 1);

    int port = LocalPort(a.Socket);
    struct Case {
        const char* topic;
        int rc;
    } cases[] = {{"bad/#", MOSQ_ERR_INVAL}, {"bad/+/x", MOSQ_ERR_INVAL}, {"bad/\xff\xfe", MOSQ_ERR_MALFORMED_UTF8}};
    for (const Case& c : cases) {
        gPublishCalls = gReconnectCalls = 0;
        VmErrorPtr e(Vm_Mqtt_Publish(&a, c.topic, "x", 1, 1, false, nullptr));
        ASSERT_NE(e, nullptr) << c.topic;
        EXPECT_EQ(FirstLine(e.get()), "Unable to publish message (" + std::to_string(c.rc) + ")");
        EXPECT_EQ(gPublishCalls, 1) << c.topic;
        EXPECT_EQ(gReconnectCalls, 0) << c.topic;
    }
    // The same local port means that the connection was never replaced.
    EXPECT_EQ(LocalPort(a.Socket), port);
    EXPECT_TRUE(RunUntil([&] { return got.Log.size() >= kMessages; })) << got.Log.size() << " of " << kMessages;
    Vm_Mqtt_FinalizeContext(&a);
    Vm_Mqtt_FinalizeContext(&b);
}

// What the callback does and sees, kept for the test to check afterwards. The ports start at -2
// because LocalPort can return -1, so a callback that never ran can be told apart.
struct InCallback {
    Received got;
    Sub sub{&got, "in"};
    Broker* broker = nullptr;
    int portBefore = -2, portAfter = -2;
    bool watchedAfter = false;
};
// The way for the callback, which can't capture, to reach the test's state. It points to a local
// of the test and is valid only while that test runs.
InCallback* gInCallback;

// The connection is lost while a callback runs: the callback's publish does
// not reconnect under the library's read; the context reconnects once the
// read has returned and the broker is back.
TEST_F(MqttFixture, AConnectionLostInsideACallbackIsReconnectedAfterTheRead) {
    VmMqttContext a, b;
    InCallback state;
    gInCallback = &state;
    state.broker = &broker;
    state.sub.Then = [](VmMqttContext* c) -> VmError* {
        InCallback* s = gInCallback;
        s->portBefore = LocalPort(c->Socket);
        // Blocks until the broker is gone, so the connection dies while the library's read is
        // still on the stack below this callback.
        s->broker->Stop();
        VmErrorPtr e(Vm_Mqtt_Publish(c, "cb/lost", "x", 1, 0, false, nullptr));
        s->portAfter = LocalPort(c->Socket);
        // The socket must stay watched, or the loop would not learn of the loss once the read has
        // returned.
        s->watchedAfter = c->SocketWatch.registered;
        return nullptr;
    };
    Sub after{&state.got, "after"};
    Init(&a);
    Init(&b);
    Subscribe(&a, "cb/in", &state.sub);
    Subscribe(&a, "cb/after", &after);
    broker.Find();
    // Record logs before it runs Then, but both finish before the loop can check this condition,
    // so the recorded ports are complete here.
    ASSERT_TRUE(RunUntil([&] { return !state.got.Log.empty(); }, [&] { Publish(&b, "cb/in", ""); }));
    EXPECT_GT(state.portBefore, 0);
    EXPECT_EQ(state.portAfter, state.portBefore);  // not reconnected under the read
    EXPECT_TRUE(state.watchedAfter);
    ASSERT_TRUE(RunUntil([&] { return a.Socket < 0; }));

    broker.Start();
    // These publishes make b reconnect and may fail on the way, so their errors are dropped. The
    // Publish helper would fail the test instead.
    ASSERT_TRUE(RunUntil([&] { return a.Socket >= 0 && b.Socket >= 0; }, [&] {
        VmErrorPtr ignored(Vm_Mqtt_Publish(&b, "cb/none", "", 0, 0, false, nullptr));
    }));
    EXPECT_FALSE(a.IsReconnectPending);
    EXPECT_NE(LocalPort(a.Socket), state.portBefore);
    ASSERT_TRUE(RunUntil([&] { return state.got.Log.back() == "after cb/after ok"; },
                         [&] { Publish(&b, "cb/after", "ok"); }));
    Vm_Mqtt_FinalizeContext(&a);
    Vm_Mqtt_FinalizeContext(&b);
}

}  // namespace
