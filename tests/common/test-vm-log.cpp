// What the programs send to syslog: runs in private namespaces with its own
// /dev/log, a datagram socket the test reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vm-error.h"

namespace {

// Binds /dev/log; Next() returns the next message sent there ("" after 5 s).
struct SyslogSink {
    SyslogSink() {
        unlink("/dev/log");
        Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
        EXPECT_EQ(bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~SyslogSink() {
        closelog();
        close(Fd);
    }
    std::string Next() {
        pollfd p{Fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return "";
        char buffer[8192];
        ssize_t n = recv(Fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, (size_t)n) : "";
    }
    bool Empty() {
        pollfd p{Fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    int Fd = -1;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VmSyslog, ErrorsAndSyslogLinesReachSyslogWithTheirPriority) {
    SyslogSink sink;
    Vm_Log_SetLogLevel(0);
    testing::internal::CaptureStdout();

    // An error block: one message at LOG_ERR (user facility), '%' kept as it is.
    VmErrorPtr error(VM_ERROR_APP("disk %s at 100%%", "full"));
    Vm_Error_SysLogError(error.get());
    std::string block = sink.Next();
    EXPECT_EQ(block.rfind("<11>", 0), 0u) << block;
    EXPECT_TRUE(Has(block, "[ERR] vm-error.cpp:")) << block;
    EXPECT_TRUE(Has(block, "======== ERROR ========\nFile: ")) << block;
    EXPECT_TRUE(Has(block, "Category: App\nMessage: disk full at 100%\n\nBacktrace:\n#0: ")) << block;

    // The syslog macros, whatever the log level; the text is never a format.
    VM_SYSLOG_NOTICE("%s", "notice %s %n");
    std::string notice = sink.Next();
    EXPECT_EQ(notice.rfind("<13>", 0), 0u) << notice;
    EXPECT_TRUE(Has(notice, "[NOTICE] test-vm-log.cpp:")) << notice;
    EXPECT_TRUE(Has(notice, "  notice %s %n")) << notice;
    VM_SYSLOG_ERR("err %d", 7);
    EXPECT_EQ(sink.Next().rfind("<11>", 0), 0u);
    VM_SYSLOG_DEBUG("debug");
    std::string debug = sink.Next();
    EXPECT_EQ(debug.rfind("<15>", 0), 0u) << debug;
    EXPECT_TRUE(Has(debug, "[DEBUG] test-vm-log.cpp:")) << debug;

    // Standard-output logging and printed errors stay off syslog.
    Vm_Log_SetLogLevel(9);
    VM_LOG_INFO("info only");
    Vm_Error_PrintError(error.get());
    EXPECT_TRUE(sink.Empty());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Has(out, "info only")) << out;
    EXPECT_TRUE(Has(out, "Message: disk full at 100%")) << out;
    Vm_Log_SetLogLevel(0);
}

}  // namespace
