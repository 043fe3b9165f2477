/*
 * Does the backend's periodic work from two timer ticks: it starts worker jobs as shell commands,
 * retries discovery sockets, picks the status LED pattern and sends power data to the display
 * controller. Backend_Housekeeping_HandleTick unloads the uci packages, so that later lookups see
 * current settings, and then runs these parts in turn; Backend_Housekeeping_HandleLedTick moves
 * the LED player on. Power requests arrive separately over MQTT: Backend_Lpc_HandleMessage stores
 * them in hk->Power, where the next Backend_Lpc_BuildPowerData reads them. The shared state hangs
 * on context->Housekeeping, made by Start and freed by Stop.
 */
#include "backend-housekeeping.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <uci.h>
#include <unistd.h>

#include <new>

#include "backend-hmi.h"
#include "backend-kelotcp.h"
#include "backend.h"
#include "vm-lpc.h"
#include "vm-notification.h"
#include "vm-uci.h"

extern char** environ;

namespace {

// Appended to the job commands. The & lets the shell exit at once, so the wait in
// Backend_Housekeeping_RunShell is short, and the redirections part the worker from the backend's
// own input and output.
constexpr const char* kBackground = "  < /dev/null > /dev/null 2> /dev/null &";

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

constexpr uint32_t kLed2Blinking[] = {2, 0x3E8F, 0, 0x3E8F, 14};
constexpr uint32_t kLed2On[] = {2, 0x3E8F, 14};
constexpr uint32_t kLed1Blinking[] = {1, 0x3E8F, 0, 0x3E8F, 14};
constexpr uint32_t kLed1On[] = {1, 0x3E8F, 14};

constexpr uint32_t kSilentTicks = 80;  // 40 s without bus traffic
constexpr int kGoodConnectivity = 80;
constexpr int kLpcCounterModulo = 24;
constexpr uint64_t kPowerDataMethod = 24;

void __PrintAndFree(VmError* error) {
    if (error == nullptr) return;
    Vm_Error_PrintError(error);
    Vm_Error_FreeError(&error);
}

int64_t __WallSeconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

int64_t __MonotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

uci_ptr __Section(const char* section) {
    uci_ptr ptr{};
    ptr.package = "vemra";
    ptr.section = section;
    return ptr;
}

BackendHousekeeping* __Of(BackendContext* context) { return context->Housekeeping; }

// ---- LEDs ----

void __ChooseLeds(BackendContext* context, BackendHousekeeping* hk) {
    uci_ptr vpn = __Section("vpn");
    bool vpnEnabled = false;
    bool hasVpnOption = Vm_Uci_LookupBooleanOption(context->Uci, &vpn, "enabled", &vpnEnabled);
    if (!hasVpnOption && !hk->VpnOptionMissing) {
        // Counted as VPN off; reported once until the option is back.
        __PrintAndFree(VM_ERROR_APP("Unable to lookup VPN enabled option"));
    }
    hk->VpnOptionMissing = !hasVpnOption;

    BackendLedInputs inputs{};
    inputs.BusSeen = context->ValidFrameCount != 0;
    inputs.SilenceCount = context->SilenceCount;
    uci_ptr wan = __Section("wan");
    Vm_Uci_LookupIntOption(context->UciState, &wan, "connectivity", &inputs.Connectivity);
    inputs.VpnEnabled = vpnEnabled;
    uci_ptr vpnState = __Section("vpn");
    inputs.VpnConnected = Vm_Uci_LookupStringOption(context->UciState, &vpnState, "connected");
    size_t count = 0;
    const uint32_t* pattern = Backend_Housekeeping_ChooseLedPattern(&inputs, &count);
    Vm_Led_SetPattern(&hk->Led, pattern, count);
}

// ---- power data ----

// Reads the two settings after start and after a reload signal. A missing
// "powerOriginNeedsNetwork" counts as false: the power data goes on.
void __LoadPowerSettings(BackendContext* context, BackendHousekeeping* hk) {
    if (context->PowerSettingsLoaded) return;
    BackendPowerState* power = &hk->Power;
    uci_ptr modbus = __Section("modbus");
    int timeout = 600;
    if (!Vm_Uci_LookupIntOption(context->Uci, &modbus, "passiveModeTimeout", &timeout)) timeout = 600;
    power->PassiveModeTimeout = timeout;
    bool wasNeeded = power->NeedsNetwork;
    uci_ptr hmi = __Section("hmi");
    bool needed = false;
    if (!Vm_Uci_LookupBooleanOption(context->Uci, &hmi, "powerOriginNeedsNetwork", &needed)) {
        needed = false;
        __PrintAndFree(VM_ERROR_APP("Unable to get Modbus configuration"));
    }
    power->NeedsNetwork = needed;
    // Remembered across runs, because a time-out notification pushed under the old setting may
    // still be up and __SendLpcData has to take it down.
    if (wasNeeded && !needed) hk->NeedsNetworkSwitchedOff = true;
    context->PowerSettingsLoaded = 1;
}

VmError* __SendLpcData(BackendContext* context, BackendHousekeeping* hk, int64_t now) {
    __LoadPowerSettings(context, hk);
    BackendPowerData data{};
    VM_TRY(Vm_CborBuffer_Reset(&hk->PowerParams));
    VM_TRY(Backend_Lpc_BuildPowerData(&hk->Power, now, &hk->PowerParams, &data));
    const uint8_t* params = nullptr;
    uint32_t length = 0;
    VM_TRY(Vm_CborBuffer_GetBytes(&hk->PowerParams, &params, &length));
    // The error is kept rather than returned here, so that a request that cannot be queued does
    // not hold up the notification below.
    VmError* queued = Backend_Hmi_EnqueueRequest(context, kPowerDataMethod, params, length);

    VmError* notified = nullptr;
    // While the network is needed, each time-out run pushes the notification. It is popped when
    // the kind recorded before this run was 0, as with the first passive data after a time-out, or
    // when the setting was switched off.
    if (hk->Power.NeedsNetwork && data.Timeout) {
        notified = Vm_Notification_PushNotification("LPC", 0, "Timeout", nullptr);
    } else if (data.PreviousSentMode == 0 || hk->NeedsNetworkSwitchedOff) {
        notified = Vm_Notification_PopNotification("LPC", 0);
        // Stays set after a failed pop, so the next run tries again.
        if (notified == nullptr) hk->NeedsNetworkSwitchedOff = false;
    }
    if (queued != nullptr) {
        __PrintAndFree(notified);
        return VM_ERROR_TRACE(queued);
    }
    return VM_ERROR_TRACE(notified);
}

VmError* __HandleLpcMqttRequest(VmMqttContext*, const mosquitto_message* message, void* userData) {
    auto* hk = (BackendHousekeeping*)userData;
    return VM_ERROR_TRACE(Backend_Lpc_HandleMessage(&hk->Power, (const uint8_t*)message->payload,
                                                    message->payloadlen > 0 ? (size_t)message->payloadlen : 0,
                                                    __MonotonicSeconds()));
}


}  // namespace

// Adds actions that close the descriptors from 3 up in the child; returns 0 or an error number, as
// posix_spawn does. Without the glibc call it lists the descriptors open now, so it belongs right
// before the spawn: one opened later is not in the list.
int Backend_AddCloseFromThree(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return errno;
    int fdOfDir = dirfd(dir), result = 0;
    while (struct dirent* entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        // atoi gives 0 for "." and "..", which fd >= 3 leaves out. The directory's own descriptor
        // is skipped because closedir ends it before the spawn. After the first error nothing more
        // is added.
        if (fd >= 3 && fd != fdOfDir && result == 0) result = posix_spawn_file_actions_addclose(actions, fd);
    }
    closedir(dir);
    return result;
#endif
}

// ---- job slots ----

bool Backend_Housekeeping_SlotDue(int64_t* last, int64_t now, int64_t period, int64_t spread, float fraction) {
    // With period and spread 900 and fraction 0.5 the offset is 450. A last start at 10000 lies in
    // slot 9550 / 900 = 10; at 10349 the slot is still 10, at 10350 it is 11 and the job is due.
    int64_t offset = (int)((float)spread * fraction + 0.5f);
    int64_t n = (now - offset) / period;
    int64_t m = (*last - offset) / period;
    // A clock that steps back into the slot just before does not start the job again: with m = 11,
    // n = 10 waits and n = 9 is due. Without the second test, a clock set back by a year would
    // stop the job for that year.
    if (n > m || n < m - 1) {
        *last = now;
        return true;
    }
    return false;
}

void Backend_Housekeeping_InitializeSlots(BackendJobSlots* slots, int64_t now) {
    for (int64_t& last : slots->Last) last = 0;
    slots->Last[BACKEND_JOB_WAN_VPN_CHECK] = now;
    slots->Last[BACKEND_JOB_HMI_STATE] = now;
}

int Backend_Housekeeping_RunShell(const char* command, void*) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    sigset_t defaults;
    sigemptyset(&defaults);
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
    // An error from building the actions takes the place of the spawn's own, so a child that would
    // inherit further descriptors is not started.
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

void Backend_Housekeeping_RunJobs(BackendJobSlots* slots, int64_t now, float fraction, bool hasDisplayController) {
    for (int job = 0; job < BACKEND_JOB_COUNT; job++) {
        if (job == BACKEND_JOB_HMI_STATE && !hasDisplayController) continue;
        const JobRow& row = kJobs[job];
        // Backend_Housekeeping_SlotDue writes now into the slot, so the old value is saved and put
        // back when the command cannot be started; the job is then still due at the next call.
        int64_t previous = slots->Last[job];
        if (!Backend_Housekeeping_SlotDue(&slots->Last[job], now, row.Period, row.Spread, fraction)) continue;
        const char* install = job == BACKEND_JOB_UPDATES && !hasDisplayController ? " --performAutoUpdates" : "";
        sds command = sdscatprintf(sdsempty(), "vemra-worker %s%s%s", row.Options, install, kBackground);
        int result = (slots->Run != nullptr ? slots->Run : Backend_Housekeeping_RunShell)(command, slots->RunUserData);
        sdsfree(command);
        // Only a negative result is a failed start; a shell that exits with, say, 1 counts as
        // started and the job waits for its next slot.
        if (result < 0) {
            slots->Last[job] = previous;
            __PrintAndFree(VM_ERROR_APP("%s", row.Failure));
        }
    }
}

// ---- status LEDs ----

const uint32_t* Backend_Housekeeping_ChooseLedPattern(const BackendLedInputs* inputs, size_t* outCount) {
    auto pick = [outCount](const auto& pattern) {
        *outCount = sizeof(pattern) / sizeof(pattern[0]);
        return pattern;
    };
    // The first test that applies decides, so a silent bus hides a bad connection, and a bad
    // connection hides a VPN that is down.
    if (!inputs->BusSeen || inputs->SilenceCount >= kSilentTicks) return pick(kLed2Blinking);
    if (inputs->Connectivity < kGoodConnectivity) return pick(kLed2On);
    if (inputs->VpnEnabled && (inputs->VpnConnected == nullptr || strcmp(inputs->VpnConnected, "0") == 0))
        return pick(kLed1Blinking);
    return pick(kLed1On);
}

// ---- power control ----

void Backend_Lpc_InitializeState(BackendPowerState* state) {
    *state = BackendPowerState{};
    state->UpdateInterval = 1800;
    state->PassiveModeTimeout = 600;
}

VmError* Backend_Lpc_HandleMessage(BackendPowerState* state, const uint8_t* payload, size_t length, int64_t now) {
    VmCborBuffer buffer{};
    uint64_t mode = 0, counter = 0;
    int64_t value = 0;
    VmError* error = Vm_CborBuffer_Initialize(&buffer);
    if (error == nullptr) error = Vm_CborBuffer_Write(&buffer, payload, length);
    int32_t count = 0;
    if (error == nullptr) error = Vm_CborBuffer_ReadArrayHead(&buffer, &count);
    if (error == nullptr && count != 3) error = VM_ERROR_APP("bad mqtt lpc array size");
    if (error == nullptr) error = Vm_CborBuffer_ReadUInteger(&buffer, &mode);
    if (error == nullptr) error = Vm_CborBuffer_ReadInteger(&buffer, &value);
    if (error == nullptr) error = Vm_CborBuffer_ReadUInteger(&buffer, &counter);
    Vm_CborBuffer_Finalize(&buffer, &error);
    // Needed for a half-read message too: if the third item fails, the mode and value already read
    // must not be applied.
    if (error != nullptr) mode = value = counter = 0;

    // These are message numbers, not BACKEND_POWER_ values: message mode 1 gives PASSIVE, which is
    // 2, and message mode 2 gives ACTIVE, which is 1.
    switch (mode) {
        case 0:
            state->Mode = BACKEND_POWER_NONE;
            state->Target = 0;
            break;
        case 1:
            state->Mode = BACKEND_POWER_PASSIVE;
            state->Target = (int32_t)value;
            break;
        case 2:
            state->Mode = BACKEND_POWER_ACTIVE;
            state->Target = (int32_t)value;
            break;
        case 3:
            state->Mode = BACKEND_POWER_PASSIVE;
            state->Limitation = (int32_t)value;
            break;
        case 4:
            // value is in seconds from now: at 1000, a value of 60 gives 1060. A sum beyond
            // int64_t is held at the nearest end, so a huge value does not wrap into the past.
            if (__builtin_add_overflow(now, value, &state->LimitationTimeout))
                state->LimitationTimeout = value > 0 ? INT64_MAX : INT64_MIN;
            break;
        default: VM_LOG_DEBUG("unhandled lpc mode %lld", (long long)mode); break;
    }
    state->Counter = (uint8_t)counter;
    // Unknown modes and bad payloads count as updates too; after a bad one, mode none still makes
    // the next data a time-out.
    state->LastUpdate = now;
    return error == nullptr ? nullptr : VM_ERROR_TRACE(error);
}

VmError* Backend_Lpc_BuildPowerData(BackendPowerState* state, int64_t now, VmCborBuffer* params,
                                    BackendPowerData* outData) {
    int64_t deltaT = now - state->LastUpdate;
    // The limits are exclusive: in passive mode with 600 s, an update 600 s ago still counts and
    // one 601 s ago is too old. Mode none is a time-out at once, which covers the time before the
    // first message.
    bool timeout = deltaT > state->UpdateInterval || state->Mode == BACKEND_POWER_NONE ||
                   (state->Mode == BACKEND_POWER_PASSIVE && deltaT > state->PassiveModeTimeout);
    *outData = BackendPowerData{timeout, state->SentMode};
    VM_LOG_DEBUG("%s: now =%llu, updated=%llu, deltaT=%llu, update interval = %d", __func__, (unsigned long long)now,
                 (unsigned long long)state->LastUpdate, (unsigned long long)deltaT, (int)state->UpdateInterval);
    VM_LOG_DEBUG("prevMode = %d, currMode = %d, powerTarget = %d, powerTimout=%lld, powerLimitation = %d",
                 (int)state->SentMode, (int)state->CurrentMode, (int)state->Target,
                 (long long)state->LimitationTimeout, (int)state->Limitation);
    // The counter moves when the kind differs from the one sent before: from 1 to 3 at counter 23
    // it becomes 0, while a repeat of 3 keeps it. outData has taken SentMode already, so the
    // caller sees the old kind.
    auto advance = [state](uint8_t kind) {
        if (state->SentMode != kind) {
            state->SentMode = kind;
            state->Counter = (uint8_t)((state->Counter + 1) % kLpcCounterModulo);
        }
        state->CurrentMode = kind;
    };
    if (timeout) {
        VM_LOG_DEBUG("has timeout");
        advance(0);
        VM_TRY(Vm_CborBuffer_WriteArrayHead(params, 2));
        VM_TRY(Vm_CborBuffer_WriteUInteger(params, 0));
        VM_TRY(Vm_CborBuffer_WriteUInteger(params, state->Counter));
        return nullptr;
    }
    uint8_t kind;
    int32_t power = state->Target;
    const char* which;
    if (state->Mode == BACKEND_POWER_ACTIVE) {
        which = "no timeout, is active mode";
        kind = 2;
    } else if (state->LimitationTimeout < now) {
        which = "no timeout, is passive mode, no power limitation";
        kind = 1;
        advance(kind);
    } else {
        which = "no timeout, is passive mode, has power limitation";
        kind = 3;
        // The limit can only lower the power: with target 5000, a limit of 3000 sends 3000 and one
        // of 7000 sends 5000.
        if (state->Limitation < power) power = state->Limitation;
        advance(kind);
    }
    VM_LOG_DEBUG("%s", which);
    VM_TRY(Vm_CborBuffer_WriteArrayHead(params, 3));
    VM_TRY(Vm_CborBuffer_WriteUInteger(params, kind));
    VM_TRY(Vm_CborBuffer_WriteUInteger(params, state->Counter));
    VM_TRY(Vm_CborBuffer_WriteUInteger(params, (uint64_t)(int64_t)power));
    return nullptr;
}

// ---- the backend's hooks ----

VmError* Backend_Housekeeping_Start(BackendContext* context) {
    auto* hk = new (std::nothrow) BackendHousekeeping{};
    if (hk == nullptr) return VM_ERROR_APP("Unable to alloc housekeeping");
    // Set before the steps that can fail, so that Backend_Housekeeping_Stop can free what exists
    // after an error.
    context->Housekeeping = hk;
    hk->Led.OutputPath1 = context->LedOutputs[0];
    hk->Led.OutputPath2 = context->LedOutputs[1];
    Vm_Led_Initialize(&hk->Led);
    Backend_Housekeeping_InitializeSlots(&hk->Jobs, __WallSeconds());
    Backend_Lpc_InitializeState(&hk->Power);
    VM_TRY(Vm_CborBuffer_Initialize(&hk->PowerParams));
    // The subscription holds hk as a plain pointer, so no message may be dispatched to it once
    // Stop has deleted hk.
    VM_TRY(Vm_Mqtt_Subscribe(&context->Mqtt, VM_LPC_REQUEST_TOPIC, 1, __HandleLpcMqttRequest, hk));
    return nullptr;
}

void Backend_Housekeeping_Stop(BackendContext* context) {
    BackendHousekeeping* hk = __Of(context);
    if (hk == nullptr) return;
    VmError* error = nullptr;
    Vm_CborBuffer_Finalize(&hk->PowerParams, &error);
    __PrintAndFree(error);
    delete hk;
    context->Housekeeping = nullptr;
}

void Backend_Housekeeping_HandleTick(BackendContext* context) {
    BackendHousekeeping* hk = __Of(context);
    // Comes before the test mode check, so the packages are unloaded in test mode as well.
    __PrintAndFree(Vm_Uci_UnloadPackage(context->Uci, "vemra"));
    __PrintAndFree(Vm_Uci_UnloadPackage(context->UciState, "vemra"));
    if (context->TestMode || hk == nullptr) return;

    int64_t wall = __WallSeconds();
    Backend_Housekeeping_RunJobs(&hk->Jobs, wall, context->DeviceFraction, context->HasDisplayController);
    if (Backend_Housekeeping_SlotDue(&hk->DiscoverySlot, wall, 1800, 1800, context->DeviceFraction))
        Backend_Discovery_ReAdd(context);
    __ChooseLeds(context, hk);
    if (context->HasDisplayController) {
        int64_t now = __MonotonicSeconds();
        // Of the two ticks in a second, this slot lets one through. It runs on monotonic time
        // because now is also compared with LastUpdate, which is taken from that clock.
        if (Backend_Housekeeping_SlotDue(&hk->PowerSlot, now, 1, 1, context->DeviceFraction))
            __PrintAndFree(__SendLpcData(context, hk, now));
    }
}

void Backend_Housekeeping_HandleLedTick(BackendContext* context) {
    BackendHousekeeping* hk = __Of(context);
    if (context->TestMode || hk == nullptr || hk->Led.Items == nullptr) return;
    __PrintAndFree(Vm_Led_HandleTimerEvent(&hk->Led));
}
