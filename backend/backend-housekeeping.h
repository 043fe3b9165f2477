// The backend's housekeeping: the periodic task-runner jobs, the status LED
// pattern and, on devices with a display controller, the power-control state
// sent to the controller once a second.
//
// Jobs run on slots: a job with period P and spread S is due when the time,
// shifted by offset = round(S x device fraction), crosses into another
// multiple of P since its last start, or has stepped back by more than one
// period. Each job is independent: one that cannot be started is reported
// and tried again at the next tick; it stops no other job, the LEDs or the
// power data. Jobs are shell command lines that put the task runner in the
// background, run with SIGPIPE at its default; the backend never waits for
// the jobs themselves.
//
// Power control: `LpcRequest` messages on "vemra/lpc/request" ([mode, value,
// counter], see vm-lpc.h) set the state; its time-outs run on the monotonic
// clock, so setting the wall clock neither expires nor extends them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vm-cbor-buffer.h"
#include "vm-error.h"
#include "vm-led.h"

struct BackendContext;

// ---- job slots -----------------------------------------------------------------

// Whether a job whose last start was `*last` is due at `now` (seconds); when
// due, `*last` becomes `now`.
bool Backend_Housekeeping_SlotDue(int64_t* last, int64_t now, int64_t period, int64_t spread, float fraction);

enum BackendJob : int {
    BACKEND_JOB_WAN_VPN_CHECK,
    BACKEND_JOB_HMI_STATE,  // with the display controller only
    BACKEND_JOB_VPN_PORTAL_STATE,
    BACKEND_JOB_LAN_LEDS,
    BACKEND_JOB_UPDATES,
    BACKEND_JOB_COUNT,
};

// Runs one shell command line; a negative result is a failure to start it.
typedef int (*BackendCommandRunner)(const char* command, void* userData);

struct BackendJobSlots {
    int64_t Last[BACKEND_JOB_COUNT];
    BackendCommandRunner Run;  // null: /bin/sh with SIGPIPE at its default
    void* RunUserData;
};

// The WAN/VPN check and the display-state job first run at their next slot
// boundary after `now`, the others at the first tick.
void Backend_Housekeeping_InitializeSlots(BackendJobSlots* slots, int64_t now);
// Starts every due job at wall-clock `now`; each failure is printed and the
// job is tried again at the next call.
void Backend_Housekeeping_RunJobs(BackendJobSlots* slots, int64_t now, float fraction, bool hasDisplayController);
// /bin/sh -c command, waited for, with SIGPIPE at its default in the shell
// and what it starts; the shell's exit status or -1.
int Backend_Housekeeping_RunShell(const char* command, void* userData);

// ---- status LEDs -----------------------------------------------------------------

struct BackendLedInputs {
    bool BusSeen;           // a valid packet or datagram since start
    uint32_t SilenceCount;  // 500 ms ticks without bus traffic
    int Connectivity;       // "connectivity" of state section "wan", 0 when missing
    bool VpnEnabled;
    const char* VpnConnected;  // state "connected" of section "vpn", may be null
};

// The pattern for the state (static storage); five or three items.
const uint32_t* Backend_Housekeeping_ChooseLedPattern(const BackendLedInputs* inputs, size_t* outCount);

// ---- power control ---------------------------------------------------------------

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

// ---- the backend's hooks -----------------------------------------------------------

// Everything above for one backend, owned by the context.
struct BackendHousekeeping {
    BackendJobSlots Jobs;
    int64_t PowerSlot;
    int64_t DiscoverySlot;  // re-adds a missing discovery socket
    VmLedContext Led;
    BackendPowerState Power;
    VmCborBuffer PowerParams;
    bool NeedsNetworkSwitchedOff;
    bool VpnOptionMissing;  // reported when it started
};

// Sets up the LED player on the context's outputs, the job slots, the power
// state and its subscription; the timers stay the backend's.
[[nodiscard]] VmError* Backend_Housekeeping_Start(BackendContext* context);
void Backend_Housekeeping_Stop(BackendContext* context);
// The 500 ms housekeeping tick and the 20 ms LED tick; both do nothing in
// test mode.
void Backend_Housekeeping_HandleTick(BackendContext* context);
void Backend_Housekeeping_HandleLedTick(BackendContext* context);
