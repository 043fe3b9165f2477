// Power-control forwarding: `LpcRequest` messages on "vemra/lpc/request"
// ([mode, value, counter], see vm-lpc.h) set the power state, which goes to
// the display controller once a second as method 24; its time-outs run on
// the monotonic clock, so setting the wall clock neither expires nor
// extends them. With the setting "powerOriginNeedsNetwork" a time-out
// raises the "LPC" "Timeout" notification.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vm-cbor-buffer.h"
#include "vm-error.h"

struct BackendContext;

enum : uint8_t { BACKEND_POWER_NONE = 0, BACKEND_POWER_ACTIVE = 1, BACKEND_POWER_PASSIVE = 2 };

// Times are monotonic seconds.
struct BackendPowerState {
    uint8_t Mode;
    int32_t Target;
    int32_t Limitation;
    int64_t LimitationTimeout;
    uint8_t Counter;  // 0..23
    int64_t LastUpdate;
    int32_t UpdateInterval;      // 1800
    int32_t PassiveModeTimeout;  // "passiveModeTimeout" of section "modbus", 600 when missing
    bool NeedsNetwork;           // "powerOriginNeedsNetwork" of section "hmi"
    uint8_t SentMode;     // kind of data last sent: 0 time-out, 1 target, 3 limited target
    uint8_t CurrentMode;
};

void Backend_Lpc_InitializeState(BackendPowerState* state);
// Applies one "vemra/lpc/request" payload at `now`. A payload that is not
// an array of three integers sets mode none with value 0 and counter 0 and
// returns its error ("bad mqtt lpc array size" for another item count).
[[nodiscard]] VmError* Backend_Lpc_HandleMessage(BackendPowerState* state, const uint8_t* payload, size_t length,
                                                 int64_t now);

struct BackendPowerData {
    bool Timeout;          // this run sent time-out data
    uint8_t PreviousSentMode;
};

// Advances the state for one run at `now` and writes the request params of
// method 24 ([0, counter], [2, counter, target], [1, counter, target] or
// [3, counter, min(limitation, target)]) into `params`.
[[nodiscard]] VmError* Backend_Lpc_BuildPowerData(BackendPowerState* state, int64_t now, VmCborBuffer* params,
                                                  BackendPowerData* outData);

// Sets up the power state and subscribes "vemra/lpc/request" (QoS 1).
[[nodiscard]] VmError* Backend_Lpc_Start(BackendContext* context);
void Backend_Lpc_Stop(BackendContext* context);
// The housekeeping tick's part: with the display controller, sends the power
// data once a second and keeps the notification.
void Backend_Lpc_HandleTimer(BackendContext* context);
