// The status LEDs of the backend: the pattern chosen from the bus, the WAN
// connectivity and the VPN state at every housekeeping tick, played by the
// LED player (vm-led) on the backend's 20 ms timer on the two outputs of
// the hardware variant.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vm-error.h"

struct BackendContext;

struct BackendLedInputs {
    bool BusSeen;           // a valid packet or datagram since start
    uint32_t SilenceCount;  // 500 ms ticks without bus traffic
    int Connectivity;       // "connectivity" of state section "wan", 0 when missing
    bool VpnEnabled;
    const char* VpnConnected;  // state "connected" of section "vpn", may be null
};

// The pattern for the state (static storage); five or three items.
const uint32_t* Backend_Leds_ChooseLedPattern(const BackendLedInputs* inputs, size_t* outCount);

// Sets up the player on the context's two LED outputs.
[[nodiscard]] VmError* Backend_Leds_Start(BackendContext* context);
void Backend_Leds_Stop(BackendContext* context);
// The choice of the housekeeping tick: reads "enabled" of section "vpn" and
// the state tree's "connectivity" of "wan" and "connected" of "vpn".
void Backend_Leds_HandleTimer(BackendContext* context);
// The 20 ms tick of the player; nothing in test mode.
void Backend_Leds_HandleTick(BackendContext* context);
