// The upload service from the command line: one SMS poll, the connection
// tests, the remote values configuration, its CSV import and export, and one
// upload pass. Each action loads the bus description and the upload
// settings first and fails before any transfer when either cannot be read;
// a changed configuration asks the upload-service daemon to re-read it.
#include <stdio.h>
#include <time.h>

#include "vm-guards.h"
#include "vm-kelo-spec.h"
#include "vm-quenta.h"
#include "worker.h"

namespace {

// The bus description and the upload-service context of one action.
struct QuentaRun {
    VmKeloSpec Spec{};
    bool SpecLoaded = false;
    VmQuentaContext Quenta{};
    bool Loaded = false;

    QuentaRun() = default;
    QuentaRun(const QuentaRun&) = delete;
    QuentaRun& operator=(const QuentaRun&) = delete;
    ~QuentaRun() {
        if (Loaded) VmErrorPtr(Vm_Quenta_FinalizeContext(&Quenta));
        if (SpecLoaded) VmErrorPtr(Vm_KeloSpec_Finalize(&Spec));
    }
};

VmError* __InitializeQuentaContext(WorkerContext* context, QuentaRun* run) {
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(context, &vault));
    VM_TRY(Vm_KeloSpec_Initialize(&run->Spec));
    run->SpecLoaded = true;
    VM_TRY(Vm_Quenta_InitializeContext(&run->Quenta, context->Uci, &run->Spec, vault));
    run->Loaded = true;
    return nullptr;
}

// Takes new values; a change is stored and the daemon reloads at the end of the run.
VmError* __SetQuentaValuesConfig(WorkerContext* context, QuentaRun* run, VmQuentaValue* values, int32_t count) {
    bool changed = false;
    VM_TRY(Vm_Quenta_SetValuesConfig(&run->Quenta, values, count, &changed));
    if (!changed) return nullptr;
    VM_TRY(Vm_Quenta_StoreConfigToUci(&run->Quenta, context->Uci, nullptr));
    Worker_SetPending(context, WORKER_ACTION_RELOAD_KELO_DATA_DAEMON);
    return nullptr;
}

// The upload lock that the daemon takes too, held while alive.
struct UploadLock {
    int Fd = -1;
    bool Held = false;
    ~UploadLock() {
        if (Held) Vm_Quenta_UnlockUpload(&Fd);
    }
};

VmError* __TakeUploadLock(UploadLock* lock) {
    VM_TRY(Vm_Quenta_TryLockUpload(&lock->Fd, &lock->Held));
    if (!lock->Held) return VM_ERROR_APP("Another upload or SMS poll is running");
    return nullptr;
}

// With -j the outcome of a connection test is one line of JSON and the run
// goes on; without it an error ends the run.
VmError* __ReportConnectionTest(WorkerContext* context, VmError* error) {
    if (!context->JsonOutput) return VM_ERROR_TRACE(error);
    VmError* printError = Vm_Error_PrintErrorAsJson(error);
    Vm_Error_FreeError(&error);
    return VM_ERROR_TRACE(printError);
}

}  // namespace

VmError* __CheckQuentaSms(WorkerContext* context, const char*) {
    QuentaRun run;
    VmError* error = __InitializeQuentaContext(context, &run);
    UploadLock lock;
    if (error == nullptr) error = __TakeUploadLock(&lock);
    bool changed = false;
    if (error == nullptr) error = Vm_Quenta_CheckSms(&run.Quenta, &changed);
    // Messages handled before a failing one are gone from the router: their changes are kept.
    if (changed) {
        VmError* storeError = Vm_Quenta_StoreConfigToUci(&run.Quenta, context->Uci, nullptr);
        Vm_Error_MoveOrFreeError(&error, &storeError);
        Worker_SetPending(context, WORKER_ACTION_RELOAD_KELO_DATA_DAEMON);
    }
    if (error != nullptr) Vm_Error_SysLogError(error);
    return VM_ERROR_TRACE(error);
}

VmError* __TestQuentaFtpConnection(WorkerContext* context, const char*) {
    QuentaRun run;
    VM_TRY(__InitializeQuentaContext(context, &run));
    return __ReportConnectionTest(context, Vm_Quenta_TestFtpConnection(&run.Quenta));
}

VmError* __TestQuentaSmsRouterConnection(WorkerContext* context, const char*) {
    QuentaRun run;
    VM_TRY(__InitializeQuentaContext(context, &run));
    return __ReportConnectionTest(context, Vm_Quenta_TestSmsRouterConnection(&run.Quenta));
}

VmError* __FetchQuentaValuesConfig(WorkerContext* context, const char*) {
    QuentaRun run;
    VM_TRY(__InitializeQuentaContext(context, &run));
    VmQuentaValue* values = nullptr;
    int32_t count = 0;
    bool found = false;
    VM_TRY(Vm_Quenta_FetchValuesConfig(&run.Quenta, &values, &count, &found));
    if (!found) return nullptr;
    return VM_ERROR_TRACE(__SetQuentaValuesConfig(context, &run, values, count));
}

VmError* __UploadQuentaValuesConfig(WorkerContext* context, const char*) {
    QuentaRun run;
    VM_TRY(__InitializeQuentaContext(context, &run));
    VM_TRY(Vm_Quenta_UploadValuesConfig(&run.Quenta, run.Quenta.Values, run.Quenta.ValueCount, (int64_t)time(nullptr)));
    bool changed = false;
    VM_TRY(Vm_Quenta_StoreStateToUci(&run.Quenta, context->Uci, &changed));
    if (changed) Worker_SetPending(context, WORKER_ACTION_RELOAD_KELO_DATA_DAEMON);
    return nullptr;
}

VmError* __ImportQuentaValuesConfig(WorkerContext* context, const char* argument) {
    QuentaRun run;
    VM_TRY(__InitializeQuentaContext(context, &run));
    SdsGuard text;
    VM_TRY(__ReadFileOrFromStdin(context, argument, &text.Text));
    VM_LOG_DEBUG("Values configuration: %s", text.Text);
    VmQuentaValue* values = nullptr;
    int32_t count = 0;
    VM_TRY(Vm_Quenta_ParseValuesConfigCsv(&run.Quenta, text.Text, &values, &count));
    return VM_ERROR_TRACE(__SetQuentaValuesConfig(context, &run, values, count));
}

VmError* __ExportQuentaValuesConfig(WorkerContext* context, const char* argument) {
    QuentaRun run;
    VM_TRY(__InitializeQuentaContext(context, &run));
    SdsGuard csv;
    VM_TRY(Vm_Quenta_FormatValuesConfigCsv(&run.Quenta, run.Quenta.Values, run.Quenta.ValueCount, &csv.Text));
    return VM_ERROR_TRACE(__WriteFileOrToStdout(context, argument, csv.Text, sdslen(csv.Text)));
}

VmError* __UploadQuentaData(WorkerContext* context, const char*) {
    QuentaRun run;
    VM_TRY(__InitializeQuentaContext(context, &run));
    int64_t current = 0, next = 0;
    VM_TRY(Vm_Quenta_CalcCurrentAndNextUploadTime(&run.Quenta, (int64_t)time(nullptr), &current, &next));
    UploadLock lock;
    VM_TRY(__TakeUploadLock(&lock));
    bool needsReload = false, stateChanged = false;
    VM_TRY(Vm_Quenta_PerformUpload(&run.Quenta, context->Uci, current, &needsReload, &stateChanged));
    if (needsReload || stateChanged) Worker_SetPending(context, WORKER_ACTION_RELOAD_KELO_DATA_DAEMON);
    return nullptr;
}
