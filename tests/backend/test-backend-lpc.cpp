// The power-control state on a clock the test holds: messages, the data sent
// to the controller and its counter.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "backend-lpc.h"

namespace {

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
