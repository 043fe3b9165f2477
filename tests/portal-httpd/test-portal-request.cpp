// The responder's request reading, its answers and the address form clients
// are matched by, over socket pairs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "portal-httpd.h"
#include "vm-guards.h"

namespace {

struct SocketPair {
    int Client = -1;  // the test's end
    int Server = -1;  // the responder's end
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Client = fds[0];
        Server = fds[1];
    }
    ~SocketPair() {
        if (Client >= 0) close(Client);
        close(Server);
    }
    void Send(const std::string& bytes) const {
        ASSERT_EQ(write(Client, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    void CloseClient() {
        close(Client);
        Client = -1;
    }
};

std::string Message(VmError* error) {
    sds text = nullptr;
    Vm_Error_FormatError(error, &text);
    std::string out = text != nullptr ? text : "";
    sdsfree(text);
    Vm_Error_FreeError(&error);
    return out;
}

double Seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(PortalRequest, ReadsUpToTheEndOfHeadersAcrossBufferSteps) {
    // Ends inside the first buffer, right after it, split over two reads, and
    // a request of 6000 bytes whose end lies after byte 4096.
    const std::string filler(6000 - 30, 'x');
    const struct {
        std::string First, Second;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nX: " + std::string(4096 - 23, 'y') + "\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", "\n"},
        {"GET / HTTP/1.1\r\nHost: a\r", "\n\r\n"},
        {"GET / HTTP/1.1\r\nX: " + filler + "\r\n\r\n", ""},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "abc"},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        pair.Send(c.First);
        std::thread later([&] {
            if (!c.Second.empty()) {
                usleep(20000);
                pair.Send(c.Second);
            }
        });
        SdsGuard incoming;
        VmError* error = __ReadIncoming(pair.Server, 5000, &incoming.Text);
        later.join();
        ASSERT_EQ(error, nullptr) << Message(error);
        std::string got(incoming.Text, sdslen(incoming.Text));
        EXPECT_EQ(got.substr(0, c.First.size()), c.First);
        EXPECT_NE(got.find("\r\n\r\n"), std::string::npos);
    }
}

TEST(PortalRequest, GivesUpOnClientsThatNeverEndTheirHeaders) {
    {  // closes after the request line: no answer
        SocketPair pair;
        pair.Send("GET / HTTP/1.1\r\n");
        pair.CloseClient();
        SdsGuard incoming;
        EXPECT_NE(Message(__ReadIncoming(pair.Server, 5000, &incoming.Text)).find("Unable to find end of headers"),
                  std::string::npos);
        EXPECT_EQ(incoming.Text, nullptr);
    }
    {  // a header stream without end is cut at the cap, not at memory's end
        SocketPair pair;
        size_t sent = 0;
        std::thread endless([&] {
            const std::string line = "X-Header: " + std::string(100, 'z') + "\r\n";
            for (;;) {
                ssize_t n = send(pair.Client, line.data(), line.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += (size_t)n;
            }
        });
        SdsGuard incoming;
        std::string message = Message(__ReadIncoming(pair.Server, 20000, &incoming.Text));
        shutdown(pair.Server, SHUT_RDWR);
        endless.join();
        EXPECT_NE(message.find("Request headers too long"), std::string::npos) << message;
        EXPECT_GE(sent, kPortalMaxRequestBytes);
    }
    {  // silent: cut off at the time-out
        SocketPair pair;
        SdsGuard incoming;
        double start = Seconds();
        std::string message = Message(__ReadIncoming(pair.Server, 300, &incoming.Text));
        EXPECT_NE(message.find("Client sent no complete request in time"), std::string::npos) << message;
        EXPECT_GE(Seconds() - start, 0.29);
    }
    {  // a byte now and then does not stretch the time-out
        SocketPair pair;
        bool stop = false;
        std::thread drip([&] {
            while (!__atomic_load_n(&stop, __ATOMIC_SEQ_CST) && send(pair.Client, "x", 1, MSG_NOSIGNAL) == 1)
                usleep(20000);
        });
        SdsGuard incoming;
        double start = Seconds();
        std::string message = Message(__ReadIncoming(pair.Server, 400, &incoming.Text));
        double took = Seconds() - start;
        __atomic_store_n(&stop, true, __ATOMIC_SEQ_CST);
        drip.join();
        EXPECT_NE(message.find("Client sent no complete request in time"), std::string::npos) << message;
        EXPECT_LT(took, 5.0);
    }
}

TEST(PortalRequest, WritingToAClientThatHasGoneIsAnErrorNotASignal) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    SocketPair pair;
    pair.CloseClient();
    const std::string answer(100000, 'a');
    std::string message = Message(__WriteAll(pair.Server, answer.data(), answer.size(), 5000));
    EXPECT_NE(message.find("Unable to write to client socket"), std::string::npos) << message;
}

TEST(PortalRequest, WritingToAClientThatTakesNothingEndsAtTheTimeOut) {
    SocketPair pair;
    const std::string answer(4 << 20, 'a');
    std::string message = Message(__WriteAll(pair.Server, answer.data(), answer.size(), 300));
    EXPECT_NE(message.find("Client took no answer in time"), std::string::npos) << message;
}

TEST(PortalRequest, AnswersByPhaseAndAge) {
    PortalContext context;
    context.RedirectTemplate = sdsnew("<p>log in</p>\n");
    context.SuccessTemplate = sdsnew("<p>welcome</p>");
    const std::string redirect =
        "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nContent-Length: 14\r\n"
        "Location: https://192.168.240.1/uam/page1.html\r\n\r\n<p>log in</p>\n";
    const std::string success = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 14\r\n\r\n<p>welcome</p>";
    const double now = 1.8e9;
    const struct {
        int Phase;
        double Age;
        const std::string* Answer;  // null: none
    } cases[] = {
        {2, 0, &success},  {2, 29.9, &success}, {2, 30.0, &redirect}, {2, 3600, &redirect},
        {2, now, &redirect},  // time stamp 0
        {1, 0, &redirect}, {1, 3600, &redirect}, {0, 0, nullptr},   {0, 3600, nullptr},
    };
    for (const auto& c : cases) {
        SdsGuard outgoing;
        VmError* error = __ComposeOutgoing(&context, c.Phase, now - c.Age, now, &outgoing.Text);
        if (c.Answer == nullptr) {
            EXPECT_NE(Message(error).find("Unable to compose content"), std::string::npos);
            EXPECT_EQ(outgoing.Text, nullptr);
            continue;
        }
        ASSERT_EQ(error, nullptr) << Message(error);
        EXPECT_EQ(std::string(outgoing.Text, sdslen(outgoing.Text)), *c.Answer) << c.Phase << " " << c.Age;
    }
    __FreePortal(&context);
}

TEST(PortalRequest, AddressesHaveOneTextForm) {
    const struct {
        const char* Text;
        const char* Canonical;  // null: no address
    } cases[] = {
        {"192.168.240.10", "192.168.240.10"},
        {"::ffff:192.168.240.10", "192.168.240.10"},
        {"::FFFF:c0a8:f00a", "192.168.240.10"},
        {"FE80::0001", "fe80::1"},
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"010.0.0.2", nullptr},
        {"192.168.240.10:8080", nullptr},
        {"192.168.240.10 ", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        char out[64];
        bool ok = __CanonicalAddress(c.Text, out, sizeof out);
        EXPECT_EQ(ok, c.Canonical != nullptr) << (c.Text ? c.Text : "(null)");
        EXPECT_STREQ(out, c.Canonical != nullptr ? c.Canonical : "");
    }
}

}  // namespace
