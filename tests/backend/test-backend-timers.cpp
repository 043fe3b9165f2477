// The housekeeping's job slots and their command lines, and the push button's
// phases by hold time, on clocks the test holds.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend-timers.h"

namespace {

// ---- job slots ----

TEST(TimerSlots, DeviceFractionShiftsTheSlotBoundary) {
    // Fraction 0.5: the 900 s job runs when (now - 450) crosses a multiple of 900.
    int64_t last = 9000;  // started at 9000, i.e. within the period 8550..9449
    EXPECT_FALSE(Backend_Timers_SlotDue(&last, 9449, 900, 900, 0.5f));
    EXPECT_TRUE(Backend_Timers_SlotDue(&last, 9450, 900, 900, 0.5f));
    EXPECT_EQ(last, 9450);
    EXPECT_FALSE(Backend_Timers_SlotDue(&last, 10349, 900, 900, 0.5f));
    EXPECT_TRUE(Backend_Timers_SlotDue(&last, 10351, 900, 900, 0.5f));

    // The 2 s job has no spread: due every 2 s whatever the fraction.
    int64_t lan = 0;
    std::vector<int64_t> due;
    for (int64_t now = 1000; now < 1008; now++)
        if (Backend_Timers_SlotDue(&lan, now, 2, 0, 0.5f)) due.push_back(now);
    EXPECT_EQ(due, (std::vector<int64_t>{1000, 1002, 1004, 1006}));
}

TEST(TimerSlots, ClockSetBackRepeatsOnlyAfterMoreThanOnePeriod) {
    int64_t last = 90000;
    EXPECT_FALSE(Backend_Timers_SlotDue(&last, 90000 - 600, 900, 900, 0.0f));
    EXPECT_EQ(last, 90000);
    EXPECT_TRUE(Backend_Timers_SlotDue(&last, 90000 - 2400, 900, 900, 0.0f));
    EXPECT_EQ(last, 90000 - 2400);
}

struct Recorder {
    std::vector<std::string> Commands;
    std::string Failing;  // commands containing this fail to start
};

int Record(const char* command, void* userData) {
    auto* r = (Recorder*)userData;
    r->Commands.push_back(command);
    return !r->Failing.empty() && std::string(command).find(r->Failing) != std::string::npos ? -1 : 0;
}

std::string Job(const std::string& options) { return "vemra-worker " + options + "  < /dev/null > /dev/null 2> /dev/null &"; }

TEST(TimerJobs, FirstTickThenSlotBoundariesWithExactCommandLines) {
    for (bool display : {false, true}) {
        SCOPED_TRACE(display);
        Recorder r;
        BackendJobSlots slots{};
        slots.Run = Record;
        slots.RunUserData = &r;
        const int64_t start = 1800000000 + 10;  // a multiple of 900, 300 and 2, plus 10 s
        Backend_Timers_InitializeSlots(&slots, start);

        Backend_Timers_RunJobs(&slots, start, 0.0f, display);
        std::vector<std::string> first = {Job("--updateVpnPortalState"), Job("--updateLanLeds"),
                                          Job(display ? "--queryAllAutoUpdates"
                                                      : "--queryAllAutoUpdates --performAutoUpdates")};
        EXPECT_EQ(r.Commands, first);

        r.Commands.clear();
        Backend_Timers_RunJobs(&slots, start + 1, 0.0f, display);  // the LAN job's period is not over
        EXPECT_TRUE(r.Commands.empty());
        Backend_Timers_RunJobs(&slots, start + 290, 0.0f, display);  // the 300 s boundary
        std::vector<std::string> at300;
        if (display) at300.push_back(Job("--hmiSendState"));
        at300.push_back(Job("--updateLanLeds"));
        EXPECT_EQ(r.Commands, at300);

        r.Commands.clear();
        Backend_Timers_RunJobs(&slots, start + 890, 0.0f, display);  // the 900 s boundary
        EXPECT_EQ(r.Commands.front(), Job("--checkAndRecoverWan --checkAndRecoverVpn"));
    }
}

// A job that cannot be started stops no other and is tried again at the next tick.
TEST(TimerJobs, FailedStartIsRetriedAndStopsNoOtherJob) {
    Recorder r;
    r.Failing = "--updateVpnPortalState";
    BackendJobSlots slots{};
    slots.Run = Record;
    slots.RunUserData = &r;
    const int64_t now = 1800005000;
    Backend_Timers_InitializeSlots(&slots, now);
    Backend_Timers_RunJobs(&slots, now, 0.25f, false);
    EXPECT_EQ(r.Commands.size(), 3u);
    r.Commands.clear();
    r.Failing.clear();
    Backend_Timers_RunJobs(&slots, now, 0.25f, false);
    EXPECT_EQ(r.Commands, (std::vector<std::string>{Job("--updateVpnPortalState")}));
}

// ---- the push button ----

class Button : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/button-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { unlink(path_.c_str()); }

    void SetPin(const char* text) {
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
        for (int64_t t = startMs; t < startMs + heldMs; t += 20) EXPECT_EQ(Poll(t), BackendButtonAction::None);
        SetPin("1\n");
        return Poll(startMs + heldMs);
    }

    std::string path_;
    BackendButton button_{};
};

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
        start += c.HeldMs + 1000;
    }
}

TEST_F(Button, ReadErrorsKeepTheStateAndAReleaseWithoutPressDoesNothing) {
    SetPin("1\n");
    EXPECT_EQ(Poll(0), BackendButtonAction::None);
    SetPin("0\n");
    Poll(100);
    Poll(3000);
    for (const char* bad : {"0", "0\n\n", "2\n", "0x"}) {
        SetPin(bad);
        Poll(3050, true);
    }
    EXPECT_TRUE(button_.Pressed);
    SetPin("1\n");
    EXPECT_EQ(Poll(3100), BackendButtonAction::ToggleWifi);
    unlink(path_.c_str());
    Poll(3200, true);
}

}  // namespace
