// The hardware variant from the firmware information file. Each case is a
// process of its own, so each starts with an empty cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vm-hardware.h"

namespace {

// The message without the backtrace lines.
std::string MessageOf(const VmErrorPtr& e) {
    // The error must not be null. When the message has no backtrace, find gives npos and substr
    // keeps the whole text.
    std::string m = e->Message;
    return m.substr(0, m.find("\n\nBacktrace"));
}

const char kPath[] = "/usr/share/vemra/firmware-info.json";

// The stream closes on return, so the text is in the file before the next call or the fork reads
// it.
void WriteInfo(const std::string& text) {
    std::ofstream out(kPath, std::ios::trunc);
    out << text;
}

TEST(VmHardware, Variants) {
    struct Case {
        const char* json;
        int variant;
        bool feature0, feature1;
    } cases[] = {
        {R"({"hardwareId":"GX7"})", 0, false, true}, {R"({"hardwareId":"TR9"})", 1, false, true},
        {R"({"hardwareId":"HQ4"})", 2, true, false}, {R"({"hardwareId":"ZN6"})", 3, true, false},
        {R"({"version":"1.0"})", 4, false, false},   {R"({"hardwareId":7})", 4, false, false},
    };
    for (const Case& c : cases) {
        // One child per case: the cache lives as long as the process.
        WriteInfo(c.json);
        // The parent makes no hardware call in this test, so each child inherits an empty cache
        // and reads the file just written.
        pid_t pid = fork();
        if (pid == 0) {
            int variant = -1, mask = -1;
            // One slot runs through all the calls and is checked last: an unknown feature number
            // such as 2 or -1 must give false without an error. For HQ4 the variant is 2 and the
            // mask 1 << 2 = 4, so ~mask holds every bit but that one and must not match.
            VmError* error = nullptr;
            bool ok = Vm_Hardware_GetHardwareVariant(&variant) == nullptr &&
                      Vm_Hardware_GetHardwareVariantMask(&mask) == nullptr && variant == c.variant &&
                      mask == 1 << c.variant && Vm_Hardware_SupportsFeature(0, &error) == c.feature0 &&
                      Vm_Hardware_SupportsFeature(1, &error) == c.feature1 &&
                      !Vm_Hardware_SupportsFeature(2, &error) && !Vm_Hardware_SupportsFeature(-1, &error) &&
                      Vm_Hardware_MatchesHardwareVariantMask(mask, &error) &&
                      !Vm_Hardware_MatchesHardwareVariantMask(~mask, &error) && error == nullptr;
            // A failed expectation in the child would not reach the parent, so the exit status
            // carries the result. _exit also skips the exit handlers inherited from the test
            // runner.
            _exit(ok ? 0 : 1);
        }
        // Starting at -1 makes the case fail if no child could be waited for.
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0) << c.json;
    }
}

TEST(VmHardware, CacheIsFilledOnceAndKept) {
    WriteInfo(R"({"hardwareId":"HQ4"})");
    int variant = -1;
    ASSERT_EQ(VmErrorPtr(Vm_Hardware_GetHardwareVariant(&variant)), nullptr);
    WriteInfo(R"({"hardwareId":"GX7"})");
    ASSERT_EQ(VmErrorPtr(Vm_Hardware_GetHardwareVariant(&variant)), nullptr);
    EXPECT_EQ(variant, 2);
}

TEST(VmHardware, FailuresRepeatUntilTheFileIsGood) {
    int variant = -1;
    // The information file must not exist yet when this test starts. The failed call leaves the
    // output at -1.
    VmErrorPtr missing(Vm_Hardware_GetHardwareVariant(&variant));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(MessageOf(missing), "Unable to parse firmware JSON file");
    EXPECT_EQ(variant, -1);

    WriteInfo(R"({"hardwareId":"XX1"})");
    // The second round shows that the failure is reported again, not turned into a cached variant.
    for (int i = 0; i < 2; i++) {
        VmErrorPtr unknown(Vm_Hardware_GetHardwareVariantMask(nullptr));
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(MessageOf(unknown), "Unknown HardwareId");
    }
    // The slot's earlier error wins; the result is false.
    VmError* slot = nullptr;
    EXPECT_FALSE(Vm_Hardware_SupportsFeature(1, &slot));
    ASSERT_NE(slot, nullptr);
    VmError* first = slot;
    // 31 is 1+2+4+8+16, the bits of variants 0 to 4, so a known variant would match and false can
    // only come from the failure.
    EXPECT_FALSE(Vm_Hardware_MatchesHardwareVariantMask(31, &slot));
    EXPECT_EQ(slot, first);
    Vm_Error_FreeError(&slot);

    // The same process now succeeds, which it could not if a failure had filled the cache.
    WriteInfo(R"({"hardwareId":"TR9"})");
    ASSERT_EQ(VmErrorPtr(Vm_Hardware_GetHardwareVariant(&variant)), nullptr);
    EXPECT_EQ(variant, 1);
}

}  // namespace
