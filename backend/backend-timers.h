// The backend's housekeeping tick and the push button.
//
// Every 500 ms the housekeeping tick starts the task runner's periodic jobs,
// makes a missing discovery socket again, chooses the status LED pattern
// (backend-leds) and, on devices with a display controller, sends the
// power-control state (backend-lpc).
//
// Jobs run on slots: a job with period P and spread S is due when the time,
// shifted by offset = round(S x device fraction), crosses into another
// multiple of P since its last start, or has stepped back by more than one
// period. Each job is independent: one that cannot be started is reported
// and tried again at the next tick; it stops no other job, the LEDs or the
// power data. Jobs are shell command lines that put the task runner in the
// background, run with SIGPIPE at its default and only the standard
// descriptors; the backend never waits for the jobs themselves.
//
// On variants with a push button its value file is polled every 20 ms; by
// how long it was held its release toggles Wi-Fi or resets to defaults.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vm-error.h"

struct BackendContext;

// ---- job slots -----------------------------------------------------------------

// Whether a job whose last start was `*last` is due at `now` (seconds); when
// due, `*last` becomes `now`.
bool Backend_Timers_SlotDue(int64_t* last, int64_t now, int64_t period, int64_t spread, float fraction);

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
void Backend_Timers_InitializeSlots(BackendJobSlots* slots, int64_t now);
// Starts every due job at wall-clock `now`; each failure is printed and the
// job is tried again at the next call.
void Backend_Timers_RunJobs(BackendJobSlots* slots, int64_t now, float fraction, bool hasDisplayController);
// /bin/sh -c command, waited for, with SIGPIPE at its default in the shell
// and what it starts, and only the standard descriptors; the shell's exit
// status or -1.
int Backend_Timers_RunShell(const char* command, void* userData);
// Starts "vemra-worker <options>" in the background with its standard
// streams on /dev/null; `failure` is the error when it cannot be started.
[[nodiscard]] VmError* Backend_Timers_StartWorker(const char* options, const char* failure);

// ---- the push button ------------------------------------------------------

enum class BackendButtonAction { None, ToggleWifi, ResetToDefaults };

// Button state: `Pressed` with the monotonic time of the last change and the
// phase reached while held (1 beyond 200 ms, 2 beyond 5 s, 3 beyond 15 s).
struct BackendButton {
    bool Pressed;
    int64_t ChangedMs;
    int Phase;
};

// One poll of the button's value file ("0\n" pressed, "1\n" released) at
// `nowMs` of a monotonic clock; on release hands out what the phase asks
// for. A read error leaves the state as it was.
[[nodiscard]] VmError* Backend_Button_Poll(BackendButton* button, const char* path, int64_t nowMs,
                                           BackendButtonAction* outAction);

// ---- the backend's hooks -----------------------------------------------------------

// Sets up the job slots and, on variants with a button, polls
// "/sys/class/gpio/gpio37/value" every 20 ms (not in test mode) and runs the
// task-runner job of each action. The housekeeping timer stays the backend's.
[[nodiscard]] VmError* Backend_Timers_Start(BackendContext* context);
void Backend_Timers_Stop(BackendContext* context);
// The 500 ms housekeeping tick: reads the settings afresh at the next look-up,
// then (not in test mode) jobs, discovery, LEDs and power data.
void Backend_Timers_HandleTick(BackendContext* context);
