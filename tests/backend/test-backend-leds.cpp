// The status LED choice from the bus, network and VPN state.
#include <gtest/gtest.h>

#include <vector>

#include "backend-leds.h"

namespace {

TEST(StatusLeds, FirstMatchingRowChoosesThePattern) {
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
        const uint32_t* items = Backend_Leds_ChooseLedPattern(&row.Inputs, &count);
        EXPECT_EQ(std::vector<uint32_t>(items, items + count), *row.Pattern)
            << row.Inputs.BusSeen << " " << row.Inputs.SilenceCount << " " << row.Inputs.Connectivity;
    }
}

}  // namespace
