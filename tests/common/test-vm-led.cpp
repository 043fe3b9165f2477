// The LED pattern player on a clock the test holds: every advance names its
// wall-clock time, and the output files show each write.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing-helpers.h"
#include "vm-led.h"

namespace {

using testing_helpers::TempDir;

constexpr uint32_t kBlink1[] = {1, 0x3E8F, 0, 0x3E8F, 14};
constexpr uint32_t kAlternate[] = {1, 0x1F4F, 2, 0x1F4F, 14};
constexpr int64_t kStart = 1700000000;

std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void Write(const std::string& path, const char* text) { std::ofstream(path) << text; }

class Led : public ::testing::Test {
protected:
    void SetUp() override {
        out1_ = dir_ / "out1";
        out2_ = dir_ / "out2";
        Write(out1_, "-\n");
        Write(out2_, "-\n");
        Vm_Led_Initialize(&led_);
        led_.OutputPath1 = out1_.c_str();
        led_.OutputPath2 = out2_.c_str();
        led_.LastSecond = kStart;
        led_.LastTick = 0;
    }

    // Advances to tick `n` after the start; the error's presence is returned.
    bool AdvanceToTick(int64_t n) {
        int64_t second = n >= 0 ? n / 50 : -((-n + 49) / 50);
        VmErrorPtr error(Vm_Led_AdvanceTo(&led_, kStart + second, (n - second * 50) * 20000000 + 123));
        return error != nullptr;
    }

    // Ticks 1..count one by one; returns, per output, the ticks that wrote it
    // with what they wrote ("1:0" = tick 1 wrote "0").
    std::vector<std::string> Play(int64_t count, std::vector<std::string>* writes2 = nullptr) {
        std::vector<std::string> writes;
        for (int64_t n = 1; n <= count; n++) {
            Write(out1_, "-\n");
            Write(out2_, "-\n");
            EXPECT_FALSE(AdvanceToTick(n));
            std::string v1 = Read(out1_), v2 = Read(out2_);
            if (v1 != "-\n") writes.push_back(std::to_string(n) + ":" + v1.substr(0, 1));
            if (writes2 != nullptr && v2 != "-\n") writes2->push_back(std::to_string(n) + ":" + v2.substr(0, 1));
        }
        return writes;
    }

    TempDir dir_;
    std::string out1_, out2_;
    VmLedContext led_{};
};

// Hold budgets: on at the 1st tick, off at the 50th, on at the 101st, off at
// the 150th; each period is exactly 100 ticks and output 2 stays off.
TEST_F(Led, BlinkPeriodIsExactlyTwoSeconds) {
    Vm_Led_SetPattern(&led_, kBlink1, 5);
    std::vector<std::string> writes2;
    EXPECT_EQ(Play(250, &writes2),
              (std::vector<std::string>{"1:0", "50:1", "101:0", "150:1", "201:0", "250:1"}));
    for (const std::string& w : writes2) EXPECT_EQ(w.substr(w.find(':')), ":1") << w;
}

TEST_F(Led, SamePatternKeepsRunningAnotherStartsAtTheNextTick) {
    Vm_Led_SetPattern(&led_, kBlink1, 5);
    EXPECT_EQ(Play(30), (std::vector<std::string>{"1:0"}));
    Vm_Led_SetPattern(&led_, kBlink1, 5);
    EXPECT_EQ(led_.HoldLeft, 1000u - 30 * 20);

    Vm_Led_SetPattern(&led_, kAlternate, 5);
    Write(out1_, "-\n");
    Write(out2_, "-\n");
    EXPECT_FALSE(AdvanceToTick(31));
    EXPECT_EQ(Read(out1_), "0\n");
    EXPECT_EQ(Read(out2_), "1\n");
}

TEST_F(Led, StallReplaysAtMost199TicksAndClockStepBackReplaysNone) {
    static constexpr uint32_t kLongHold[] = {1, (100000u << 4) | 0xF, 14};
    Vm_Led_SetPattern(&led_, kLongHold, 3);
    EXPECT_FALSE(AdvanceToTick(1));
    EXPECT_EQ(led_.HoldLeft, 100000u - 20);
    EXPECT_FALSE(AdvanceToTick(10 * 50));  // blocked for 10 s
    EXPECT_EQ(led_.HoldLeft, 100000u - 20 - 199 * 20);
    EXPECT_FALSE(AdvanceToTick(10 * 50 - 30 * 50));  // clock set back 30 s
    EXPECT_EQ(led_.HoldLeft, 100000u - 20 - 199 * 20);
    EXPECT_FALSE(AdvanceToTick(10 * 50 - 30 * 50 + 7));  // and on from there
    EXPECT_EQ(led_.HoldLeft, 100000u - 20 - 206 * 20);
}

TEST_F(Led, OneFileForBothOutputsEndsWithOutput2) {
    led_.OutputPath2 = led_.OutputPath1;
    Vm_Led_SetPattern(&led_, kAlternate, 5);
    EXPECT_FALSE(AdvanceToTick(1));  // state 1: output 1 on, output 2 off
    EXPECT_EQ(Read(out1_), "1\n");
    EXPECT_FALSE(AdvanceToTick(26));  // state 2: output 2 on
    EXPECT_EQ(Read(out1_), "0\n");
}

TEST_F(Led, PatternsWithoutHoldsOrItemsDoNotHang) {
    static constexpr uint32_t kNoHold[] = {3, 14};
    Vm_Led_SetPattern(&led_, kNoHold, 2);
    EXPECT_FALSE(AdvanceToTick(1 + 3 * 50));
    EXPECT_EQ(Read(out1_), "0\n");
    EXPECT_EQ(Read(out2_), "0\n");

    Vm_Led_SetPattern(&led_, nullptr, 0);  // empty: both off
    EXPECT_FALSE(AdvanceToTick(2 + 3 * 50));
    EXPECT_EQ(Read(out1_), "1\n");
    EXPECT_EQ(Read(out2_), "1\n");
}

// A failed write is not taken as done: the following ticks write both
// outputs again although the state did not change.
TEST_F(Led, FailedWriteIsRetriedAtTheNextTick) {
    std::string missing = dir_ / "not-yet";
    led_.OutputPath1 = missing.c_str();
    Vm_Led_SetPattern(&led_, kBlink1, 5);
    EXPECT_TRUE(AdvanceToTick(1));
    EXPECT_EQ(Read(out2_), "-\n");  // output 2 is not written after output 1 failed
    EXPECT_FALSE(AdvanceToTick(2));  // still failing: reported once
    Write(missing, "-\n");
    EXPECT_FALSE(AdvanceToTick(3));
    EXPECT_EQ(Read(missing), "0\n");
    EXPECT_EQ(Read(out2_), "1\n");
    Write(missing, "-\n");
    EXPECT_FALSE(AdvanceToTick(4));  // written once: nothing more until the state changes
    EXPECT_EQ(Read(missing), "-\n");
}

}  // namespace
