// Housekeeping on a clock the test holds: job slots and their command lines,
// the status LED choice and the power-control state.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "backend-housekeeping.h"

namespace {

// ---- job slots ----

TEST(HousekeepingSlots, DeviceFractionShiftsTheSlotBoundary) {
    // Fraction 0.5: the 900 s job runs when (now - 450) crosses a multiple of 900.
    int64_t last = 9000;  // started at 9000, i.e. within the period 8550..9449
    EXPECT_FALSE(Backend_Housekeeping_SlotDue(&last, 9449, 900, 900, 0.5f));
    EXPECT_TRUE(Backend_Housekeeping_SlotDue(&last, 9450, 900, 900, 0.5f));
    EXPECT_EQ(last, 9450);
    EXPECT_FALSE(Backend_Housekeeping_SlotDue(&last, 10349, 900, 900, 0.5f));
    EXPECT_TRUE(Backend_Housekeeping_SlotDue(&last, 10351, 900, 900, 0.5f));

    // The 2 s job has no spread: due every 2 s whatever the fraction.
    int64_t lan = 0;
    std::vector<int64_t> due;
    for (int64_t now = 1000; now < 1008; now++)
        if (Backend_Housekeeping_SlotDue(&lan, now, 2, 0, 0.5f)) due.push_back(now);
    EXPECT_EQ(due, (std::vector<int64_t>{1000, 1002, 1004, 1006}));
}

TEST(HousekeepingSlots, ClockSetBackRepeatsOnlyAfterMoreThanOnePeriod) {
    int64_t last = 90000;
    EXPECT_FALSE(Backend_Housekeeping_SlotDue(&last, 90000 - 600, 900, 900, 0.0f));
    EXPECT_EQ(last, 90000);
    EXPECT_TRUE(Backend_Housekeeping_SlotDue(&last, 90000 - 2400, 900, 900, 0.0f));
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

TEST(HousekeepingJobs, FirstTickThenSlotBoundariesWithExactCommandLines) {
    for (bool display : {false, true}) {
        SCOPED_TRACE(display);
        Recorder r;
        BackendJobSlots slots{};
        slots.Run = Record;
        slots.RunUserData = &r;
        const int64_t start = 1800000000 + 10;  // a multiple of 900, 300 and 2, plus 10 s
        Backend_Housekeeping_InitializeSlots(&slots, start);

        Backend_Housekeeping_RunJobs(&slots, start, 0.0f, display);
        std::vector<std::string> first = {Job("--updateVpnPortalState"), Job("--updateLanLeds"),
                                          Job(display ? "--queryAllAutoUpdates"
                                                      : "--queryAllAutoUpdates --performAutoUpdates")};
        EXPECT_EQ(r.Commands, first);

        r.Commands.clear();
        Backend_Housekeeping_RunJobs(&slots, start + 1, 0.0f, display);  // the LAN job's period is not over
        EXPECT_TRUE(r.Commands.empty());
        Backend_Housekeeping_RunJobs(&slots, start + 290, 0.0f, display);  // the 300 s boundary
        std::vector<std::string> at300;
        if (display) at300.push_back(Job("--hmiSendState"));
        at300.push_back(Job("--updateLanLeds"));
        EXPECT_EQ(r.Commands, at300);

        r.Commands.clear();
        Backend_Housekeeping_RunJobs(&slots, start + 890, 0.0f, display);  // the 900 s boundary
        EXPECT_EQ(r.Commands.front(), Job("--checkAndRecoverWan --checkAndRecoverVpn"));
    }
}

// A job that cannot be started stops no other and is tried again at the next tick.
TEST(HousekeepingJobs, FailedStartIsRetriedAndStopsNoOtherJob) {
    Recorder r;
    r.Failing = "--updateVpnPortalState";
    BackendJobSlots slots{};
    slots.Run = Record;
    slots.RunUserData = &r;
    const int64_t now = 1800005000;
    Backend_Housekeeping_InitializeSlots(&slots, now);
    Backend_Housekeeping_RunJobs(&slots, now, 0.25f, false);
    EXPECT_EQ(r.Commands.size(), 3u);
    r.Commands.clear();
    r.Failing.clear();
    Backend_Housekeeping_RunJobs(&slots, now, 0.25f, false);
    EXPECT_EQ(r.Commands, (std::vector<std::string>{Job("--updateVpnPortalState")}));
}

// ---- status LEDs ----

TEST(HousekeepingLeds, FirstMatchingRowChoosesThePattern) {
    const std::vector<uint32_t> led2Blink = {2, 0x3E8F, 0, 0x3E8F, 14}, led2On = {2, 0x3E8F, 14},
                                led1Blink = {1, 0x3E8F, 0, 0x3E8F, 14}, led1On = {1, 0x3E8F, 14};
    struct Row {
        BackendLedInputs Inputs;
        const std::vector<uint32_t>* Pattern;
    } rows[] = {
        {{false, 0, 100, false, nullptr}, &led2Blink},  // nothing received since start
        {{true, 80, 100, false, nullptr}, &led2Blink},  // 40 s without traffic
        {{true, 79, 79, true, nullptr}, &led2On},       // poor connectivity
        {{true, 0, 80, true, nullptr}, &led1Blink},     // VPN enabled, state missing
        {{true, 0, 80, true, "0"}, &led1Blink},
        {{true, 0, 80, true, "1"}, &led1On},
        {{true, 0, 100, false, nullptr}, &led1On},
    };
    for (const Row& row : rows) {
        size_t count = 0;
        const uint32_t* items = Backend_Housekeeping_ChooseLedPattern(&row.Inputs, &count);
        EXPECT_EQ(std::vector<uint32_t>(items, items + count), *row.Pattern)
            << row.Inputs.BusSeen << " " << row.Inputs.SilenceCount << " " << row.Inputs.Connectivity;
    }
}

// ---- power control ----

using Bytes = std::vector<uint8_t>;

// A CBOR array of the items, each written as signed or as unsigned.
template <typename T>
Bytes Array(const std::vector<T>& items) {
    VmCborBuffer b{};
    EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_Initialize(&b)), nullptr);
    EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_WriteArrayHead(&b, (int32_t)items.size())), nullptr);
    for (T v : items) {
        VmErrorPtr e(std::is_signed_v<T> ? Vm_CborBuffer_WriteInteger(&b, (int64_t)v)
                                         : Vm_CborBuffer_WriteUInteger(&b, (uint64_t)v));
        EXPECT_EQ(e, nullptr);
    }
    Bytes out((uint8_t*)b.Bytes, (uint8_t*)b.Bytes + b.WriteIndex);
    VmError* e = nullptr;
    Vm_CborBuffer_Finalize(&b, &e);
    return out;
}
Bytes Cbor(const std::vector<int64_t>& items) { return Array(items); }
Bytes Unsigned(const std::vector<uint64_t>& items) { return Array(items); }

class Power : public ::testing::Test {
protected:
    void SetUp() override {
        Backend_Lpc_InitializeState(&state_);
        ASSERT_EQ(VmErrorPtr(Vm_CborBuffer_Initialize(&params_)), nullptr);
    }
    void TearDown() override {
        VmError* e = nullptr;
        Vm_CborBuffer_Finalize(&params_, &e);
    }
    void Message(const std::vector<int64_t>& items, int64_t now, bool fails = false) {
        Bytes b = Cbor(items);
        VmErrorPtr error(Backend_Lpc_HandleMessage(&state_, b.data(), b.size(), now));
        EXPECT_EQ(error != nullptr, fails);
    }
    Bytes Run(int64_t now, BackendPowerData* data = nullptr) {
        BackendPowerData ignored;
        EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_Reset(&params_)), nullptr);
        EXPECT_EQ(VmErrorPtr(Backend_Lpc_BuildPowerData(&state_, now, &params_, data ? data : &ignored)), nullptr);
        return Bytes((uint8_t*)params_.Bytes, (uint8_t*)params_.Bytes + params_.WriteIndex);
    }
    BackendPowerState state_;
    VmCborBuffer params_{};
};

TEST_F(Power, CounterAdvancesWhenTheKindOfDataChanges) {
    const int64_t t = 100000;
    BackendPowerData data;
    EXPECT_EQ(Run(t, &data), Unsigned({0, 0}));  // nothing received yet
    EXPECT_TRUE(data.Timeout);
    Message({1, 8000, 6}, t);
    EXPECT_EQ(Run(t + 1, &data), Unsigned({1, 7, 8000}));
    EXPECT_FALSE(data.Timeout);
    EXPECT_EQ(data.PreviousSentMode, 0);
    Message({3, 5000, 7}, t + 2);  // no limitation time-out in the future yet
    EXPECT_EQ(Run(t + 3), Unsigned({1, 7, 8000}));
    Message({4, 60, 8}, t + 4);
    EXPECT_EQ(Run(t + 5), Unsigned({3, 9, 5000}));
    EXPECT_EQ(Run(t + 4 + 61), Unsigned({1, 10, 8000}));
}

TEST_F(Power, PassiveAndActiveTimeOuts) {
    const int64_t t = 5000;
    Message({1, 1500, 3}, t);
    EXPECT_EQ(Run(t + 600), Unsigned({1, 4, 1500}));
    BackendPowerData data;
    EXPECT_EQ(Run(t + 601, &data), Unsigned({0, 5}));
    EXPECT_TRUE(data.Timeout);
    EXPECT_EQ(Run(t + 602, &data), Unsigned({0, 5}));  // the counter moves once per change of kind
    EXPECT_EQ(data.PreviousSentMode, 0);

    Message({2, 3000, 11}, t + 700);
    EXPECT_EQ(Run(t + 700 + 1800), Unsigned({2, 11, 3000}));
    // Active data leaves the sent kind at the time-out it was: no change of kind, no new counter.
    EXPECT_EQ(Run(t + 700 + 1801), Unsigned({0, 11}));
}

TEST_F(Power, MalformedMessagesSwitchToNone) {
    const int64_t t = 7000;
    Message({2, -250, 4}, t);
    // Negative targets travel as the unsigned form of their 64-bit value.
    EXPECT_EQ(Run(t + 1), Unsigned({2, 4, (uint64_t)(int64_t)-250}));
    for (const Bytes& bad : {Cbor({1, 100}), Cbor({1, 100, 2, 3}), Bytes{0xA0}, Bytes{0x83, 0x01}, Bytes{}}) {
        Message({2, 3000, 9}, t + 2);
        VmErrorPtr error(Backend_Lpc_HandleMessage(&state_, bad.data(), bad.size(), t + 3));
        EXPECT_NE(error, nullptr);
        EXPECT_EQ(state_.Mode, BACKEND_POWER_NONE);
        EXPECT_EQ(state_.Counter, 0);
    }
    // An unknown mode only updates counter and time; a huge time-out saturates.
    Message({1, 100, 2}, t + 10);
    Message({9, 1, 3}, t + 11);
    EXPECT_EQ(state_.Mode, BACKEND_POWER_PASSIVE);
    Message({4, INT64_MAX, 4}, t + 12);
    EXPECT_EQ(state_.LimitationTimeout, INT64_MAX);
}

}  // namespace
