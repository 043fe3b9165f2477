// vemra-kelo-data-daemon: feeds the bus packets of line 1 to the upload
// service and, on a 500 ms tick, logs its rows, runs its upload passes and
// polls the SMS router.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "vm-daemon.h"
#include "vm-kelo-file.h"
#include "vm-kelo-spec.h"
#include "vm-mqtt.h"
#include "vm-quenta.h"
#include "vm-uci.h"
#include "vm-vault.h"

namespace {

// The timer is armed again only after a tick has run, so the real period is this plus the time the
// tick took.
constexpr int kTickMs = 500;

// Written in the signal handler and read by the tick; a volatile sig_atomic_t is a type that a
// handler may write.
volatile sig_atomic_t g_reloadRequested = 0;
volatile sig_atomic_t g_reloadSignal = 0;

// Created zeroed, so that __Finalize can tell from null pointers and false flags how far a failed
// start-up got.
struct KeloDataDaemonContext {
    uci_context* UciContext;
    uci_context* StateUciContext;
    VmKeloSpec Spec;
    bool SpecInitialized;
    VmMqttContext Mqtt;
    bool MqttInitialized;
    VmVaultContext Vault;
    VmQuentaContext Quenta;
    int64_t LastSmsCheck;
    int64_t LastLog;
    // False until the first enabled tick with valid upload times, which records the current one
    // without uploading.
    bool HasUploadTime;
    int64_t UploadTime;
    bool UploadTimeMissing;  // "No upload time defined" was reported
    uloop_timeout Timer;
};

void __HandleReloadSignal(int signalNumber) {
    // The number is stored before the flag, so a tick that sees the flag finds the number in
    // place.
    g_reloadSignal = signalNumber;
    g_reloadRequested = 1;
}


// Re-reads the settings; the aggregates start again. Failing leaves the
// service off until the next successful reload.
void __Reload(KeloDataDaemonContext* context, int64_t now) {
    Vm_Quenta_FinalizeContext(&context->Quenta);
    VmError* error = Vm_Quenta_InitializeContext(&context->Quenta, context->UciContext, &context->Spec, &context->Vault);
    // After a successful reload the running log slot counts as done; the first row is due in the
    // next slot.
    context->LastLog = error == nullptr ? now : 0;
    Vm_Error_PrintErrorIfDebug(error);
    Vm_Error_FreeError(&error);
}

VmError* __HandlePacket(VmMqttContext*, const mosquitto_message* message, void* userData) {
    KeloDataDaemonContext* context = (KeloDataDaemonContext*)userData;
    VmKeloRecord record{};
    VM_TRY(Vm_KeloRecord_Decode((const uint8_t*)message->payload, (size_t)message->payloadlen, &record));
    // Other records are no error: they are dropped before the spec lookup.
    if (record.Type != KELO_RECORD_TYPE_PACKET || record.Protocol != 0x10) return nullptr;
    VmKeloSpecPacket* packet = nullptr;
    VM_TRY(Vm_KeloSpec_GetPacketSpecification(&context->Spec, 0, record.Destination, record.Source, record.Command,
                                              &packet));
    VM_TRY(Vm_Quenta_HandlePacket(&context->Quenta, &record, packet));
    return nullptr;
}

// slot(t) = t / length: a new slot, or the clock set back by more than one.
bool __SlotPassed(int64_t last, int64_t now, int64_t length) {
    // With length 60, last 119 and now 120 give slots 1 and 2: passed, though only a second went
    // by. From slot 10 back to 9 is tolerated, back to 8 counts as passed. The length must not be
    // zero.
    int64_t lastSlot = last / length, nowSlot = now / length;
    return lastSlot < nowSlot || nowSlot < lastSlot - 1;
}

VmError* __RunUploadPass(KeloDataDaemonContext* context, int64_t current, int64_t now) {
    int lockFd = -1;
    bool locked = false;
    // The attempt may come back without the lock. UploadTime then stays as it was, so the next
    // tick sees the same difference and tries again.
    VM_TRY(Vm_Quenta_TryLockUpload(&lockFd, &locked));
    if (!locked) {
        VM_LOG_DEBUG("Upload pass waits for another upload to end");
        return nullptr;  // taken over on a later tick
    }
    // Set before the upload, so a failing pass is not repeated every tick but waits for the next
    // change of the upload time.
    context->UploadTime = current;
    bool needsReload = false;
    VmError* error = Vm_Quenta_PerformUpload(&context->Quenta, context->UciContext, current, &needsReload, nullptr);
    // Released before the result is looked at, so the failing path gives the lock back too.
    Vm_Quenta_UnlockUpload(&lockFd);
    if (error == nullptr && needsReload) __Reload(context, now);
    return VM_ERROR_TRACE(error);
}

VmError* __PollSms(KeloDataDaemonContext* context, int64_t now) {
    int lockFd = -1;
    bool locked = false;
    VM_TRY(Vm_Quenta_TryLockUpload(&lockFd, &locked));
    if (!locked) return nullptr;  // polled on a later tick
    // Set only once the lock is held, but before the check: a busy lock is retried on the next
    // tick, a failed check in the next minute.
    context->LastSmsCheck = now;
    bool changed = false;
    VmError* error = Vm_Quenta_CheckSms(&context->Quenta, &changed);
    // Messages run before a failing one are deleted already: keep their changes.
    VmError* storeError = changed ? Vm_Quenta_StoreConfigToUci(&context->Quenta, context->UciContext, nullptr) : nullptr;
    // Held until the changed settings are stored, so no other holder of the lock runs between
    // check and store.
    Vm_Quenta_UnlockUpload(&lockFd);
    // The reload builds the service again from the configuration, so it must follow a successful
    // store; otherwise the changes still in memory would be lost.
    if (storeError == nullptr && changed) __Reload(context, now);
    if (error == nullptr) return VM_ERROR_TRACE(storeError);
    // Only one error can be returned: the store error is printed here and the error of the check
    // goes to the caller.
    if (storeError != nullptr) {
        Vm_Error_PrintError(storeError);
        Vm_Error_FreeError(&storeError);
    }
    return VM_ERROR_TRACE(error);
}

VmError* __Tick(KeloDataDaemonContext* context) {
    int64_t now = (int64_t)time(nullptr);
    // Drops the parsed packages so that later reads take the files' present content; this must
    // come before the reload below.
    VM_TRY(Vm_Uci_UnloadPackage(context->UciContext, "vemra"));
    VM_TRY(Vm_Uci_UnloadPackage(context->StateUciContext, "vemra"));
    if (g_reloadRequested) {
        // Cleared before the reload, so a signal arriving while it runs causes another one on the
        // next tick.
        g_reloadRequested = 0;
        VM_LOG_DEBUG("Signal %d handled...", (int)g_reloadSignal);
        __Reload(context, now);
    }
    VmQuentaContext* quenta = &context->Quenta;
    // Tested after the reload, which may have switched the service on or off.
    if (!quenta->Enabled) return nullptr;

    int64_t current = 0, next = 0;
    VmError* error = Vm_Quenta_CalcCurrentAndNextUploadTime(quenta, now, &current, &next);
    if (error != nullptr) {
        // Reported once until upload times are back.
        if (context->UploadTimeMissing) Vm_Error_FreeError(&error);
        context->UploadTimeMissing = true;
        return error;
    }
    context->UploadTimeMissing = false;

    // An interval below 1 turns logging off and keeps a zero divisor out of __SlotPassed.
    if (quenta->Interval < 1) {
        context->LastLog = now;
    } else if (__SlotPassed(context->LastLog, now, quenta->Interval)) {
        // Advanced first, so a failed row is not tried again in the same slot. The failure ends
        // this tick; upload and SMS checks follow on the next one.
        context->LastLog = now;
        VM_TRY(Vm_Quenta_LogDataToFile(quenta, now, current));
    }

    if (!context->HasUploadTime) {
        context->HasUploadTime = true;
        context->UploadTime = current;
    } else if (current != context->UploadTime) {
        VM_TRY(__RunUploadPass(context, current, now));
    }

    if (__SlotPassed(context->LastSmsCheck, now, 60)) VM_TRY(__PollSms(context, now));
    return nullptr;
}

void __HandleTimer(uloop_timeout* timer) {
    // The loop passes only the timer, which is embedded in the context; subtracting its offset
    // gives the context's address.
    KeloDataDaemonContext* context =
        (KeloDataDaemonContext*)((char*)timer - offsetof(KeloDataDaemonContext, Timer));
    VmError* error = __Tick(context);
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
    // A uloop timeout fires once, so it is armed again here, after a failed tick as well.
    uloop_timeout_set(timer, kTickMs);
}

VmError* __StartUp(KeloDataDaemonContext* context) {
    VM_LOG_DEBUG("Creating context");
    if (uloop_init() != 0) return VM_ERROR_POSIX("Unable to initialize event loop");
    VM_TRY(Vm_Uci_CreateConfigContext(&context->UciContext));
    VM_TRY(Vm_Uci_CreateStateContext(&context->StateUciContext));
    VM_TRY(Vm_Vault_Initialize(&context->Vault));

    context->MqttInitialized = true;  // finalised even when the connection fails
    VM_TRY(Vm_Mqtt_InitializeContext(&context->Mqtt));

    VM_LOG_DEBUG("Initializing Kelo spec");
    VM_TRY(Vm_KeloSpec_Initialize(&context->Spec));
    context->SpecInitialized = true;

    VM_LOG_DEBUG("Initialize packet subscription");
    // Subscribed after the spec is set up, because the handler looks packets up in it.
    VM_TRY(Vm_Mqtt_Subscribe(&context->Mqtt, "kelo/1/rx/packet", 0, __HandlePacket, context));

    VM_LOG_DEBUG("Initialize QUENTA");
    VM_TRY(Vm_Quenta_InitializeContext(&context->Quenta, context->UciContext, &context->Spec, &context->Vault));
    // Passwords of an older configuration move into encrypted options.
    VmError* error = Vm_Quenta_StoreSecretsToUci(&context->Quenta, context->UciContext, nullptr);
    // Not fatal: the error is printed and start-up goes on.
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
    // The running slots count as done, so the first row and the first SMS poll wait for the next
    // slot.
    context->LastLog = context->LastSmsCheck = (int64_t)time(nullptr);

    VM_LOG_DEBUG("Initialize timers");
    context->Timer.cb = __HandleTimer;
    uloop_timeout_set(&context->Timer, kTickMs);
    return nullptr;
}

// Also runs after a failed start-up. The service goes first because it was given pointers to the
// spec and the vault.
void __Finalize(KeloDataDaemonContext* context) {
    Vm_Quenta_FinalizeContext(&context->Quenta);
    if (context->SpecInitialized) {
        VmError* error = Vm_KeloSpec_Finalize(&context->Spec);
        Vm_Error_FreeError(&error);
    }
    if (context->MqttInitialized) Vm_Mqtt_FinalizeContext(&context->Mqtt);
    if (context->StateUciContext != nullptr) uci_free_context(context->StateUciContext);
    if (context->UciContext != nullptr) uci_free_context(context->UciContext);
    uloop_done();
}

}  // namespace

int main(int argc, char** argv) {
    VmDaemonOptions options;
    Vm_Daemon_ParseOptions(argc, argv, &options);
    if (options.UnknownOption != 0) {
        VmError* error = VM_ERROR_APP("Unknown option %c", options.UnknownOption);
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
        return 1;
    }
    bool background = options.Background;
    int verbosity = options.Verbosity;
    // Forking comes before the event loop and the connection exist, so they belong to the child
    // alone. The parent returns 0 without waiting for the child's start-up.
    if (background) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid > 0) return 0;
        setsid();
    }
    Vm_Log_SetLogLevel(4 + verbosity);

    KeloDataDaemonContext* context = nullptr;
    // Installed before start-up: a reload signal arriving meanwhile only sets the flag, and the
    // first tick acts on it.
    VmError* error = Vm_Daemon_InstallSignalHandlers(__HandleReloadSignal);
    if (error == nullptr) {
        context = new (std::nothrow) KeloDataDaemonContext{};
        if (context == nullptr) error = VM_ERROR_APP("Unable to alloc context");
    }
    if (error == nullptr) error = VM_ERROR_TRACE(__StartUp(context));
    if (error != nullptr) {
        // A background process may have no terminal to print to, so its error goes to the system
        // log.
        if (background) Vm_Error_SysLogError(error);
        else Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
        if (context != nullptr) __Finalize(context);
        delete context;
        return 1;
    }
    VM_LOG_DEBUG("Starting run loop");
    uloop_run();
    __Finalize(context);
    delete context;
    return 0;
}
