/*
 * Keeps the power state that MQTT requests set and sends it to the display controller as one
 * request per second. The message handler decodes a payload into the shared BackendPowerState and
 * sends nothing itself. The timer hook builds the params from that state, which is where time-outs
 * are decided and the counter moves on, then queues them and raises or clears the notification.
 * Both sides use monotonic seconds, so their times can be compared.
 */
#include "backend-lpc.h"

#include <time.h>
#include <uci.h>

#include <new>

#include "backend-timers.h"
#include "backend-uart-rpc.h"
#include "backend.h"
#include "vm-lpc.h"
#include "vm-notification.h"
#include "vm-uci.h"

// Owned by context->Lpc from Backend_Lpc_Start to Backend_Lpc_Stop. The MQTT subscription points
// to it too, so it must outlive message dispatch.
struct BackendLpc {
    BackendPowerState Power;
    VmCborBuffer PowerParams;
    int64_t PowerSlot;
    // Set when a settings load turns NeedsNetwork from true to false, and kept until a pop of the
    // notification succeeds.
    bool NeedsNetworkSwitchedOff;
};

namespace {

constexpr int kLpcCounterModulo = 24;
constexpr uint64_t kPowerDataMethod = 24;

int64_t __MonotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Reads the two settings after start and after a reload signal. A missing
// "powerOriginNeedsNetwork" counts as false: the power data goes on.
void __LoadPowerSettings(BackendContext* context, BackendLpc* lpc) {
    if (context->PowerSettingsLoaded) return;
    BackendPowerState* power = &lpc->Power;
    uci_ptr modbus = Backend_SettingsSection("modbus");
    int timeout = 600;
    if (!Vm_Uci_LookupIntOption(context->Uci, &modbus, "passiveModeTimeout", &timeout)) timeout = 600;
    power->PassiveModeTimeout = timeout;
    bool wasNeeded = power->NeedsNetwork;
    uci_ptr hmi = Backend_SettingsSection("hmi");
    bool needed = false;
    if (!Vm_Uci_LookupBooleanOption(context->Uci, &hmi, "powerOriginNeedsNetwork", &needed)) {
        needed = false;
        Backend_PrintAndFreeError(VM_ERROR_APP("Unable to get Modbus configuration"));
    }
    power->NeedsNetwork = needed;
    if (wasNeeded && !needed) lpc->NeedsNetworkSwitchedOff = true;
    // Set even when a lookup failed: the defaults then hold, and a missing option is reported once
    // per load, not every second.
    context->PowerSettingsLoaded = 1;
}

VmError* __SendLpcData(BackendContext* context, BackendLpc* lpc, int64_t now) {
    // The settings come first because the time-out test uses PassiveModeTimeout.
    __LoadPowerSettings(context, lpc);
    BackendPowerData data{};
    VM_TRY(Vm_CborBuffer_Reset(&lpc->PowerParams));
    VM_TRY(Backend_Lpc_BuildPowerData(&lpc->Power, now, &lpc->PowerParams, &data));
    const uint8_t* params = nullptr;
    uint32_t length = 0;
    VM_TRY(Vm_CborBuffer_GetBytes(&lpc->PowerParams, &params, &length));
    VmError* queued = Backend_UartRpc_EnqueueRequest(context, kPowerDataMethod, params, length);

    VmError* notified = nullptr;
    // Pushed on each run while the time-out lasts. The pop follows when the kind sent before was
    // time-out data, so the first run with fresh data clears the notification; as SentMode starts
    // at 0, the first run after start pops too unless it pushes.
    if (lpc->Power.NeedsNetwork && data.Timeout) {
        notified = Vm_Notification_PushNotification("LPC", 0, "Timeout", nullptr);
    } else if (data.PreviousSentMode == 0 || lpc->NeedsNetworkSwitchedOff) {
        notified = Vm_Notification_PopNotification("LPC", 0);
        if (notified == nullptr) lpc->NeedsNetworkSwitchedOff = false;
    }
    // The notification step runs even after a failed enqueue. Just one error can be returned, so
    // the other is printed here.
    if (queued != nullptr) {
        Backend_PrintAndFreeError(notified);
        return VM_ERROR_TRACE(queued);
    }
    return VM_ERROR_TRACE(notified);
}

VmError* __HandleLpcMqttRequest(VmMqttContext*, const mosquitto_message* message, void* userData) {
    auto* lpc = (BackendLpc*)userData;
    return VM_ERROR_TRACE(Backend_Lpc_HandleMessage(&lpc->Power, (const uint8_t*)message->payload,
                                                    message->payloadlen > 0 ? (size_t)message->payloadlen : 0,
                                                    __MonotonicSeconds()));
}

}  // namespace

// From the zeroed mode and SentMode, time-out data goes out until a request arrives, without
// moving the counter.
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
    // Values read before the failure must not be applied. Zeros select mode none below, so a bad
    // payload leads to time-out data instead of leaving the old target in force.
    if (error != nullptr) mode = value = counter = 0;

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
            // Target stays as it is, because Backend_Lpc_BuildPowerData compares the two on each
            // run. The limitation counts only until LimitationTimeout, which mode 4 sets.
            state->Limitation = (int32_t)value;
            break;
        case 4:
            // The value is a duration: at now = 100, a value of 60 keeps the limitation through
            // second 160. A sum that overflows is held at the end of the range.
            if (__builtin_add_overflow(now, value, &state->LimitationTimeout))
                state->LimitationTimeout = value > 0 ? INT64_MAX : INT64_MIN;
            break;
        default: VM_LOG_DEBUG("unhandled lpc mode %lld", (long long)mode); break;
    }
    // Reached for bad payloads and unhandled modes too, so they also restart the age that the
    // time-outs measure.
    state->Counter = (uint8_t)counter;
    state->LastUpdate = now;
    return error == nullptr ? nullptr : VM_ERROR_TRACE(error);
}

VmError* Backend_Lpc_BuildPowerData(BackendPowerState* state, int64_t now, VmCborBuffer* params,
                                    BackendPowerData* outData) {
    int64_t deltaT = now - state->LastUpdate;
    // With the defaults a passive request times out at an age of 601 s, an active one at 1801 s. A
    // PassiveModeTimeout above UpdateInterval has no effect.
    bool timeout = deltaT > state->UpdateInterval || state->Mode == BACKEND_POWER_NONE ||
                   (state->Mode == BACKEND_POWER_PASSIVE && deltaT > state->PassiveModeTimeout);
    *outData = BackendPowerData{timeout, state->SentMode};
    VM_LOG_DEBUG("%s: now =%llu, updated=%llu, deltaT=%llu, update interval = %d", __func__, (unsigned long long)now,
                 (unsigned long long)state->LastUpdate, (unsigned long long)deltaT, (int)state->UpdateInterval);
    VM_LOG_DEBUG("prevMode = %d, currMode = %d, powerTarget = %d, powerTimout=%lld, powerLimitation = %d",
                 (int)state->SentMode, (int)state->CurrentMode, (int)state->Target,
                 (long long)state->LimitationTimeout, (int)state->Limitation);
    // The counter moves only when the kind changes: after kind 1 with counter 23, the first kind 3
    // carries 0 and its repeats carry 0 as well. outData is filled before this, so it holds the
    // kind of the run before.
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
    // Active data does not pass through advance, so SentMode and the counter stay as they are.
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
        // The lower value wins: target 5000 with limitation 3000 sends 3000, while target 2000
        // sends 2000, still as kind 3.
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

VmError* Backend_Lpc_Start(BackendContext* context) {
    VM_ASSERT(context != nullptr && context->Lpc == nullptr);
    auto* lpc = new (std::nothrow) BackendLpc{};
    if (lpc == nullptr) return VM_ERROR_APP("Unable to alloc housekeeping");
    // Stored before the steps that can fail, so that Backend_Lpc_Stop can free it after a failed
    // start.
    context->Lpc = lpc;
    Backend_Lpc_InitializeState(&lpc->Power);
    VM_TRY(Vm_CborBuffer_Initialize(&lpc->PowerParams));
    VM_TRY(Vm_Mqtt_Subscribe(&context->Mqtt, VM_LPC_REQUEST_TOPIC, 1, __HandleLpcMqttRequest, lpc));
    return nullptr;
}

void Backend_Lpc_Stop(BackendContext* context) {
    BackendLpc* lpc = context->Lpc;
    if (lpc == nullptr) return;
    VmError* error = nullptr;
    Vm_CborBuffer_Finalize(&lpc->PowerParams, &error);
    Backend_PrintAndFreeError(error);
    delete lpc;
    context->Lpc = nullptr;
}

void Backend_Lpc_HandleTimer(BackendContext* context) {
    BackendLpc* lpc = context->Lpc;
    if (context->TestMode || lpc == nullptr || !context->HasDisplayController) return;
    int64_t now = __MonotonicSeconds();
    // With a period of 1 the slot is due once the second has changed, however often the tick
    // comes.
    if (Backend_Timers_SlotDue(&lpc->PowerSlot, now, 1, 1, context->DeviceFraction))
        Backend_PrintAndFreeError(__SendLpcData(context, lpc, now));
}
