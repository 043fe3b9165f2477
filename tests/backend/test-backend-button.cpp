// The push button: phases by hold time on a monotonic clock the test holds.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "backend-hmi.h"

namespace {

// A temporary file takes the place of the pin's value file, and the time is handed to each poll as
// a number, so holds of many seconds are tested without waiting.
class Button : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/button-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        // Only the unique path is needed; SetPin opens the file anew for each change.
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { unlink(path_.c_str()); }

    void SetPin(const char* text) {
        // Mode "w" truncates first, so the file holds exactly the given text and nothing of an
        // earlier one.
        FILE* f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }

    BackendButtonAction Poll(int64_t nowMs, bool expectError = false) {
        BackendButtonAction action = BackendButtonAction::None;
        VmErrorPtr error(Backend_Button_Poll(&button_, path_.c_str(), nowMs, &action));
        EXPECT_EQ(error != nullptr, expectError);
        return action;
    }

    // Pressed at `startMs`, polled every 20 ms while held, released after `heldMs`.
    BackendButtonAction Press(int64_t startMs, int64_t heldMs) {
        SetPin("0\n");
        // No action may show while the button is held; it comes from the poll that sees the
        // release. A 100 ms hold is polled at 0, 20, 40, 60 and 80 ms, then released at 100.
        for (int64_t t = startMs; t < startMs + heldMs; t += 20) EXPECT_EQ(Poll(t), BackendButtonAction::None);
        SetPin("1\n");
        return Poll(startMs + heldMs);
    }

    std::string path_;
    BackendButton button_{};
};

// The 10000 ms case lies between the two holds that act and must trigger neither.
TEST_F(Button, HoldTimeChoosesTheAction) {
    struct Case {
        int64_t HeldMs;
        BackendButtonAction Action;
    } cases[] = {
        {100, BackendButtonAction::None},
        {3000, BackendButtonAction::ToggleWifi},
        {10000, BackendButtonAction::None},
        {20000, BackendButtonAction::ResetToDefaults},
    };
    int64_t start = -5000;  // the clock's origin means nothing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.HeldMs);
        EXPECT_EQ(Press(start, c.HeldMs), c.Action);
        EXPECT_EQ(button_.Phase, 0);
        // The same button serves all cases, one second apart. The first runs from -5000 to -4900
        // and the second starts at -3900, so both end before time zero.
        start += c.HeldMs + 1000;
    }
}

// The press at 100 and the release at 3100 make a 3000 ms hold. Toggling Wi-Fi at the end shows
// that the failed reads at 3050 neither ended the press nor restarted its timing.
TEST_F(Button, ReadErrorsKeepTheStateAndAReleaseWithoutPressDoesNothing) {
    SetPin("1\n");
    EXPECT_EQ(Poll(0), BackendButtonAction::None);
    SetPin("0\n");
    Poll(100);
    Poll(3000);
    // A missing newline, an extra one, another digit and a wrong second character must each be
    // reported as an error.
    for (const char* bad : {"0", "0\n\n", "2\n", "0x"}) {
        SetPin(bad);
        Poll(3050, true);
    }
    EXPECT_TRUE(button_.Pressed);
    SetPin("1\n");
    EXPECT_EQ(Poll(3100), BackendButtonAction::ToggleWifi);
    // A missing file must be an error too; the unlink in TearDown then finds nothing, and its
    // result is ignored.
    unlink(path_.c_str());
    Poll(3200, true);
}

}  // namespace
