/*
 * Starts the work that is due by time: vemra-worker commands run through the shell, and the tick
 * hooks of discovery, LEDs and power control. On each housekeeping tick a job's last run is
 * compared with the wall clock in fixed slots, shifted per device by its fraction. The push button
 * has its own 20 ms timer, which feeds a small state machine and starts a worker after a release.
 * All of this runs on the event loop, so workers go to the background and only the shell is waited
 * for.
 */
#include "backend-timers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libubox/uloop.h>

#include <new>

#include "backend-kelotcp.h"
#include "backend-leds.h"
#include "backend-lpc.h"
#include "backend.h"
#include "vm-uci.h"

extern char** environ;

struct BackendTimers {
    BackendContext* Context;
    BackendJobSlots Jobs;
    // Starts at 0, so the first tick with a set clock finds it due.
    int64_t DiscoverySlot;  // re-adds a missing discovery socket
    // the push button, on variants that have one
    BackendButton Button;
    uloop_timeout ButtonTimer;
    bool ButtonPollFailing;  // a lasting read failure is reported once, when it starts
};

namespace {

// The shell puts the worker in the background and exits, so waiting for the shell does not hold up
// the event loop. Its exit status therefore tells nothing about how the worker fared.
constexpr const char* kBackground = "  < /dev/null > /dev/null 2> /dev/null &";
constexpr const char* kButtonPin = "/sys/class/gpio/gpio37/value";
constexpr int kButtonTickMs = 20;

// Period and Spread are seconds. A Spread equal to Period scatters devices over the whole period;
// 0 gives them all the same slots.
struct JobRow {
    int64_t Period;
    int64_t Spread;
    const char* Options;
    const char* Failure;
};

// By BackendJob. The updates job installs by itself only without the display
// controller, whose own update the user starts.
constexpr JobRow kJobs[BACKEND_JOB_COUNT] = {
    {900, 900, "--checkAndRecoverWan --checkAndRecoverVpn", "Unable to call worker for recovering WAN and VPN"},
    {300, 300, "--hmiSendState", "Unable to call worker for sending state to hmi"},
    {86400, 86400, "--updateVpnPortalState", "Unable to call worker for updating VPN portal state"},
    {2, 0, "--updateLanLeds", "Unable to call worker for updating LAN LEDs"},
    {604800, 604800, "--queryAllAutoUpdates", "Unable to call worker for querying updates"},
};

int64_t __WallSeconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

}  // namespace

// Returns 0 or an error number. Without the glibc call the descriptors open at this moment are
// listed one by one, so call it just before the spawn: one opened later is not covered.
int Backend_AddCloseFromThree(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return errno;
    int fdOfDir = dirfd(dir), result = 0;
    while (struct dirent* entry = readdir(dir)) {
        // The entries for the directory and its parent give 0 and drop out with the standard
        // descriptors. The listing's own descriptor is skipped because closedir ends it before the
        // spawn.
        int fd = atoi(entry->d_name);
        if (fd >= 3 && fd != fdOfDir && result == 0) result = posix_spawn_file_actions_addclose(actions, fd);
    }
    closedir(dir);
    return result;
#endif
}

// ---- job slots ----

bool Backend_Timers_SlotDue(int64_t* last, int64_t now, int64_t period, int64_t spread, float fraction) {
    // With period and spread 900 and fraction 0.5 the offset is 450, so slots begin at 450, 1350
    // and 2250. After a run at 1000, 1349 is not due and 1350 is.
    int64_t offset = (int)((float)spread * fraction + 0.5f);
    int64_t n = (now - offset) / period;
    int64_t m = (*last - offset) / period;
    // A clock set back by one slot does not run the job twice. Further back counts as due, or the
    // job would wait until the clock had caught up with the old time.
    if (n > m || n < m - 1) {
        *last = now;
        return true;
    }
    return false;
}

void Backend_Timers_InitializeSlots(BackendJobSlots* slots, int64_t now) {
    for (int64_t& last : slots->Last) last = 0;
    // A last run of 0 makes the other jobs due on the first tick with a set clock; these two wait
    // for their next slot.
    slots->Last[BACKEND_JOB_WAN_VPN_CHECK] = now;
    slots->Last[BACKEND_JOB_HMI_STATE] = now;
}

// Returns the shell's exit code, or -1 when it could not be started or was ended by a signal. The
// callers here take only negative results as failure.
int Backend_Timers_RunShell(const char* command, void*) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE gets its default action back for the
    // job.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // The job gets only its standard descriptors: not the broker connection,
    // the serial lines or the sockets of the backend.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attributes);
        return -1;
    }
    int closing = Backend_AddCloseFromThree(&actions);
    const char* argv[] = {"sh", "-c", command, nullptr};
    pid_t pid;
    // Without a complete close list nothing is spawned, since the job would inherit open
    // descriptors.
    int spawned = closing != 0 ? closing
                               : posix_spawn(&pid, "/bin/sh", &actions, &attributes, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

VmError* Backend_Timers_StartWorker(const char* options, const char* failure) {
    SdsPtr command(sdscatprintf(sdsempty(), "vemra-worker %s%s", options, kBackground));
    if (command == nullptr || Backend_Timers_RunShell(command.get(), nullptr) < 0)
        return VM_ERROR_APP("%s", failure);
    return nullptr;
}

void Backend_Timers_RunJobs(BackendJobSlots* slots, int64_t now, float fraction, bool hasDisplayController) {
    for (int job = 0; job < BACKEND_JOB_COUNT; job++) {
        if (job == BACKEND_JOB_HMI_STATE && !hasDisplayController) continue;
        const JobRow& row = kJobs[job];
        int64_t previous = slots->Last[job];
        if (!Backend_Timers_SlotDue(&slots->Last[job], now, row.Period, row.Spread, fraction)) continue;
        const char* install = job == BACKEND_JOB_UPDATES && !hasDisplayController ? " --performAutoUpdates" : "";
        sds command = sdscatprintf(sdsempty(), "vemra-worker %s%s%s", row.Options, install, kBackground);
        int result = (slots->Run != nullptr ? slots->Run : Backend_Timers_RunShell)(command, slots->RunUserData);
        sdsfree(command);
        if (result < 0) {
            // SlotDue has already marked the slot as run. Putting the old time back makes the job
            // due again on the next tick.
            slots->Last[job] = previous;
            Backend_PrintAndFreeError(VM_ERROR_APP("%s", row.Failure));
        }
    }
}

// ---- the push button ----

VmError* Backend_Button_Poll(BackendButton* button, const char* path, int64_t nowMs, BackendButtonAction* outAction) {
    *outAction = BackendButtonAction::None;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_APP("Unable to open button GPIO value");
    // Expected are one digit and a newline; the spare bytes let longer content show up as a wrong
    // length.
    char text[4];
    ssize_t n = read(fd, text, sizeof(text));
    close(fd);
    if (n != 2) return VM_ERROR_APP("Unexpected length read from GPIO button: %d", (int)n);
    if (text[1] != '\n') return VM_ERROR_APP("Missing newline");
    if (text[0] != '0' && text[0] != '1') return VM_ERROR_APP("Unexpected button state '%c'", text[0]);
    // The input reads 0 while the button is down. A failed read returns before this point, so a
    // press in progress keeps its start time and phase.
    bool pressed = text[0] == '0';
    if (pressed && !button->Pressed) {
        button->Pressed = true;
        button->ChangedMs = nowMs;
        button->Phase = 0;
    } else if (pressed) {
        int64_t held = nowMs - button->ChangedMs;
        int phase = held > 15000 ? 3 : held > 5000 ? 2 : held > 200 ? 1 : 0;
        if (phase != button->Phase) VM_LOG_DEBUG("Change to phase %d", phase);
        button->Phase = phase;
    } else if (button->Pressed) {
        button->Pressed = false;
        button->ChangedMs = nowMs;
        VM_LOG_DEBUG("Button state changed to %d at %lld, phase %d", 1, (long long)nowMs, button->Phase);
        // The action comes at release, from the phase of the last poll that saw the button down.
        // Held 3 s it is phase 1 and toggles WiFi, 8 s is phase 2 and does nothing, 16 s is phase
        // 3 and resets to defaults. Up to 200 ms stays phase 0 and is ignored.
        switch (button->Phase) {
            case 1: *outAction = BackendButtonAction::ToggleWifi; break;
            case 2: break;
            case 3: *outAction = BackendButtonAction::ResetToDefaults; break;
            default: VM_LOG_DEBUG("Unknown button phase %d", button->Phase); break;
        }
        button->Phase = 0;
    }
    return nullptr;
}

namespace {

void __HandleButton(uloop_timeout* timer) {
    // uloop passes just the timer, so its owner is found from the member's offset.
    auto* timers = (BackendTimers*)((char*)timer - offsetof(BackendTimers, ButtonTimer));
    // A uloop timeout fires once. Setting the next one first keeps the polling alive through the
    // early returns below.
    uloop_timeout_set(timer, kButtonTickMs);
    if (timers->Context->TestMode) return;
    BackendButtonAction action = BackendButtonAction::None;
    VmError* error = Backend_Button_Poll(&timers->Button, kButtonPin, Backend_MonotonicMs(), &action);
    if (error != nullptr) {
        // Only the first failure in a row goes on to be printed; repeats are freed here, or the
        // log could get 50 lines a second.
        if (timers->ButtonPollFailing) {
            Vm_Error_FreeError(&error);
            return;
        }
        timers->ButtonPollFailing = true;
    } else if (timers->ButtonPollFailing) {
        timers->ButtonPollFailing = false;
        VM_SYSLOG_NOTICE("Button GPIO value readable again");
    }
    if (error == nullptr && action == BackendButtonAction::ToggleWifi)
        error = Backend_Timers_StartWorker("--toggleWifi", "Unable to toogle WiFi");
    else if (error == nullptr && action == BackendButtonAction::ResetToDefaults)
        error = Backend_Timers_StartWorker("--resetToDefaults", "Unable to reset to defaults");
    Backend_PrintAndFreeError(error);
}

}  // namespace

// ---- the backend's hooks ----

VmError* Backend_Timers_Start(BackendContext* context) {
    VM_ASSERT(context != nullptr && context->Timers == nullptr);
    auto* timers = new (std::nothrow) BackendTimers{};
    if (timers == nullptr) return VM_ERROR_APP("Unable to alloc housekeeping");
    context->Timers = timers;
    timers->Context = context;
    // Must be the clock that Backend_Timers_HandleTick passes, because the slot times are compared
    // with it.
    Backend_Timers_InitializeSlots(&timers->Jobs, __WallSeconds());
    timers->ButtonTimer.cb = __HandleButton;
    if (context->HasButton) uloop_timeout_set(&timers->ButtonTimer, kButtonTickMs);
    return nullptr;
}

void Backend_Timers_Stop(BackendContext* context) {
    BackendTimers* timers = context->Timers;
    if (timers == nullptr) return;
    // uloop keeps a pointer to the timer inside this object, so the cancel has to come before the
    // delete.
    uloop_timeout_cancel(&timers->ButtonTimer);
    delete timers;
    context->Timers = nullptr;
}

void Backend_Timers_HandleTick(BackendContext* context) {
    BackendTimers* timers = context->Timers;
    // Dropping the loaded package first lets later lookups read the current settings; this happens
    // in test mode too.
    Backend_PrintAndFreeError(Vm_Uci_UnloadPackage(context->Uci, "vemra"));
    Backend_PrintAndFreeError(Vm_Uci_UnloadPackage(context->UciState, "vemra"));
    if (context->TestMode || timers == nullptr) return;

    int64_t wall = __WallSeconds();
    Backend_Timers_RunJobs(&timers->Jobs, wall, context->DeviceFraction, context->HasDisplayController);
    if (Backend_Timers_SlotDue(&timers->DiscoverySlot, wall, 1800, 1800, context->DeviceFraction))
        Backend_Discovery_ReAdd(context);
    Backend_Leds_HandleTimer(context);
    Backend_Lpc_HandleTimer(context);
}
