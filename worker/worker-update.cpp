// Firmware and bus-description updates from the command line: query and
// download, install, the uploaded release (stored from a stream, installed
// or discarded), the automatic forms for the periodic job, the combined
// update file and the display controller's installation after its restart.
// Every action works on an update context of the run's component, released
// before it returns; what installs a release also renews the cache id.
// Every action holds the device's update lock: when another update runs,
// the action fails at once (the automatic forms log it and do nothing, so
// that the periodic job asks again at its next turn; they keep the lock
// until the run ends, so that the job's query and install are one update).
#include <fcntl.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vm-file-utils.h"
#include "vm-guards.h"
#include "vm-hardware.h"
#include "vm-hmi.h"
#include "vm-update-lock.h"
#include "vm-update.h"
#include "worker.h"

namespace {

// The update context of one action.
struct UpdateRun {
    VmUpdateContext Update{};
    bool Ready = false;

    UpdateRun() = default;
    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;
    ~UpdateRun() {
        if (!Ready) return;
        VM_LOG_DEBUG("Finalize context...");
        Vm_Update_Finalize(&Update);
    }
};

VmError* __InitializeUpdate(WorkerContext* context, UpdateRun* run) {
    VM_LOG_DEBUG("Initialize context...");
    VM_TRY(Vm_Update_Initialize(&run->Update, context->Uci, context->UpdateComponent));
    run->Ready = true;
    return nullptr;
}

// Checks a set of files for what it tells; the check's own error only logs.
void __CheckFiles(VmUpdateContext* update, const char* info, const char* image, const char* hmi, const char* assets,
                  VmUpdateCheckResult* result) {
    VmError* error = Vm_Update_CheckFirmwareInfoAndImageFiles(update, info, image, hmi, assets, result);
    Vm_Error_PrintErrorIfDebug(error);
    Vm_Error_FreeError(&error);
}

VmError* __RequireHmi() {
    VmError* error = nullptr;
    bool supported = Vm_Hardware_SupportsFeature(0, &error);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    if (!supported) return VM_ERROR_APP("Unsupported method on this hardware. No HMI support");
    return nullptr;
}

// An error of an automatic form: seen at debug level only.
void __DropAutomaticError(VmError* error) {
    if (error == nullptr) return;
    Vm_Error_PrintErrorIfDebug(error);
    Vm_Error_FreeError(&error);
}

// The lock of an automatic form, kept until the run ends: the periodic
// job's query and install are one update, which no other may come between
// (it would put the install off until the job's next turn). False when the
// form does nothing this time (another update runs, which is logged).
bool __LockAutomaticForTheRun() {
    VmError* error = Vm_UpdateLock_Acquire();
    if (error == nullptr) return true;
    if (Vm_UpdateLock_IsBusyError(error))
        VM_SYSLOG_NOTICE("%s: the automatic update waits for its next turn", VM_UPDATE_LOCK_BUSY_MESSAGE);
    __DropAutomaticError(error);
    return false;
}

VmError* __RemoveExistingFile(const char* path) {
    if (path == nullptr) return nullptr;
    bool exists = false;
    VM_TRY(Vm_FileUtils_ExistsFile(path, &exists));
    if (exists) VM_TRY(Vm_FileUtils_RemoveFile(path));
    return nullptr;
}

// The outcome of storing a stream as one line of JSON.
void __PrintStreamResult(const VmError* error, const VmUpdateCheckResult& result) {
    JsonPtr line(json_object_new_object());
    if (line == nullptr) return;
    if (error != nullptr) {
        // The message without the backtrace that tracing appended.
        const char* end = strstr(error->Message, "\n\nBacktrace:");
        size_t length = end != nullptr ? (size_t)(end - error->Message) : strlen(error->Message);
        json_object_object_add(line.get(), "error", json_object_new_string_len(error->Message, (int)length));
    } else if (result.JsonExists && result.JsonIsValid && result.ImageExists && result.ImageIsValid &&
               result.InfoJson != nullptr) {
        json_object_object_add(line.get(), "result", json_object_get(result.InfoJson));
    } else {
        json_object_object_add(line.get(), "result", nullptr);
    }
    __PrintLine(json_object_to_json_string_ext(line.get(), JSON_C_TO_STRING_PLAIN));
}

// Renews the component's cache id; a change is committed.
VmError* __UpdateCacheId(WorkerContext* context) {
    UpdateRun run;
    VM_TRY(__InitializeUpdate(context, &run));
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(context, &vault));
    VM_LOG_DEBUG("Update cache ID...");
    int changes = 0;
    VM_TRY(Vm_Update_UpdateCacheId(&run.Update, context->Uci, vault, &changes));
    if (changes > 0) VM_TRY(__CommitUciPackage(context->Uci, "vemra"));
    return nullptr;
}

VmError* __QueryUpdate(WorkerContext* context, bool autoDownloadOnly) {
    UpdateRun run;
    VM_TRY(__InitializeUpdate(context, &run));
    VmUpdateContext* update = &run.Update;
    if (!autoDownloadOnly || update->AutoDownload) {
        VM_LOG_DEBUG("Query and download image...");
        VM_TRY(Vm_Update_QueryInfoAndDownloadImageIfUpdate(update, false));
    }
    VM_LOG_DEBUG("Check info and image...");
    VmUpdateCheckResult result{};
    __CheckFiles(update, update->DownloadedInfoFilename, update->DownloadedImageFilename,
                 update->DownloadedHmiFilename, update->DownloadedAssetsFilename, &result);
    Vm_Update_FreeCheckResult(&result);
    return nullptr;
}

VmError* __QueryAllUpdates(WorkerContext* context, bool autoDownloadOnly) {
    if (!__LockAutomaticForTheRun()) return nullptr;
    for (int component : {0, 1}) {
        context->UpdateComponent = component;
        __DropAutomaticError(__QueryUpdate(context, autoDownloadOnly));
    }
    return nullptr;
}

VmError* __PerformUpdate(WorkerContext* context, bool automatic, bool* canApply) {
    {
        UpdateRun run;
        VM_TRY(__InitializeUpdate(context, &run));
        if (!automatic || run.Update.AutoUpdate) {
            VM_LOG_DEBUG("Query, download and apply image...");
            VM_TRY(Vm_Update_PerformAutoUpdate(&run.Update, context->UpdateForceIfUptodate, context->UpdateSkipRestart,
                                               canApply));
        }
    }
    VM_TRY(__UpdateCacheId(context));
    return nullptr;
}

VmError* __ApplyUploadedUpdate(WorkerContext* context) {
    {
        UpdateRun run;
        VM_TRY(__InitializeUpdate(context, &run));
        VmUpdateContext* update = &run.Update;
        VM_LOG_DEBUG("Apply image...");
        VM_TRY(Vm_Update_ApplyImage(update, update->UploadedInfoFilename, update->UploadedImageFilename,
                                    update->UploadedHmiFilename, update->UploadedAssetsFilename,
                                    context->UpdateForceUnsigned, context->UpdateForceIfUptodate,
                                    context->UpdateSkipRestart, nullptr));
    }
    VM_TRY(__UpdateCacheId(context));
    return nullptr;
}

VmError* __DiscardUploadedUpdate(WorkerContext* context) {
    UpdateRun run;
    VM_TRY(__InitializeUpdate(context, &run));
    VM_LOG_DEBUG("Discard image...");
    VM_TRY(Vm_Update_DiscardUploadedImage(&run.Update));
    return nullptr;
}

}  // namespace

VmError* __LockUpdates(VmUpdateLockGuard* lock) {
    VmError* error = lock->Acquire();
    if (error == nullptr) return nullptr;
    if (Vm_UpdateLock_IsBusyError(error)) VM_SYSLOG_NOTICE("%s", VM_UPDATE_LOCK_BUSY_MESSAGE);
    return VM_ERROR_TRACE(error);
}

// ---- the actions of the loop ------------------------------------------------------

VmError* __QueryUpdateAction(WorkerContext* context, const char*) {
    VmUpdateLockGuard lock;
    VM_TRY(__LockUpdates(&lock));
    return VM_ERROR_TRACE(__QueryUpdate(context, false));
}

VmError* __PerformUpdateAction(WorkerContext* context, const char*) {
    VmUpdateLockGuard lock;
    VM_TRY(__LockUpdates(&lock));
    return VM_ERROR_TRACE(__PerformUpdate(context, false, nullptr));
}

VmError* __ProcessUpdateStream(WorkerContext* context, const char* argument) {
    VmUpdateLockGuard lock;
    UpdateRun run;
    VmUpdateCheckResult result{};
    VmError* error = __LockUpdates(&lock);
    if (error == nullptr) error = __InitializeUpdate(context, &run);
    if (error == nullptr) {
        FdGuard file;
        int fd = 0;
        if (strcmp(argument, "-") != 0) {
            WorkerCallerRights rights(context);
            file.Fd = open(argument, O_RDONLY | O_CLOEXEC);
            if (file.Fd < 0) error = VM_ERROR_POSIX("Unable to open update stream file");
            fd = file.Fd;
        }
        if (error == nullptr) error = Vm_Update_ProcessUploadStream(&run.Update, fd);
    }
    if (run.Ready) {
        VmUpdateContext* update = &run.Update;
        __CheckFiles(update, update->UploadedInfoFilename, update->UploadedImageFilename, update->UploadedHmiFilename,
                     update->UploadedAssetsFilename, &result);
    }
    if (context->JsonOutput) __PrintStreamResult(error, result);
    Vm_Update_FreeCheckResult(&result);
    return VM_ERROR_TRACE(error);
}

VmError* __ApplyUploadedUpdateAction(WorkerContext* context, const char*) {
    VmUpdateLockGuard lock;
    VM_TRY(__LockUpdates(&lock));
    return VM_ERROR_TRACE(__ApplyUploadedUpdate(context));
}

VmError* __DiscardUploadedUpdateAction(WorkerContext* context, const char*) {
    VmUpdateLockGuard lock;
    VM_TRY(__LockUpdates(&lock));
    return VM_ERROR_TRACE(__DiscardUploadedUpdate(context));
}

VmError* __QueryAllUpdatesAction(WorkerContext* context, const char*) {
    return VM_ERROR_TRACE(__QueryAllUpdates(context, false));
}

VmError* __QueryAllAutoUpdatesAction(WorkerContext* context, const char*) {
    return VM_ERROR_TRACE(__QueryAllUpdates(context, true));
}

VmError* __PerformAutoUpdates(WorkerContext* context, const char*) {
    if (!__LockAutomaticForTheRun()) return nullptr;
    context->UpdateComponent = 0;
    bool canApply = false;
    __DropAutomaticError(__PerformUpdate(context, true, &canApply));
    // The firmware is being installed: the device restarts with it.
    if (canApply) return nullptr;
    context->UpdateComponent = 1;
    __DropAutomaticError(__PerformUpdate(context, true, nullptr));
    return nullptr;
}

VmError* __PerformCombiUpdate(WorkerContext* context, const char* argument) {
    VM_TRY(__RequireHmi());
    VmUpdateLockGuard lock;
    VM_TRY(__LockUpdates(&lock));
    UpdateRun run;
    VM_TRY(__InitializeUpdate(context, &run));
    VmUpdateContext* update = &run.Update;
    {
        FdGuard file;
        {
            WorkerCallerRights rights(context);
            file.Fd = open(argument, O_RDONLY | O_CLOEXEC);
        }
        if (file.Fd < 0) return VM_ERROR_POSIX("Could not open combi update file");
        VM_TRY(Vm_Update_ProcessUploadStream(update, file.Fd));
    }
    {
        WorkerCallerRights rights(context);
        VM_TRY(Vm_FileUtils_RemoveFile(argument));
    }
    VM_TRY(Vm_Update_ApplyImage(update, update->UploadedInfoFilename, update->UploadedImageFilename,
                                update->UploadedHmiFilename, update->UploadedAssetsFilename, false, false, true,
                                nullptr));
    for (const char* path : {update->UploadedInfoFilename, update->UploadedImageFilename, update->UploadedHmiFilename,
                             update->UploadedAssetsFilename})
        VM_TRY(__RemoveExistingFile(path));
    return nullptr;
}

VmError* __ApplyUploadedHmiUpdate(WorkerContext* context, const char* argument) {
    VM_TRY(__RequireHmi());
    // Taken before anything: another update's release is not this one's to
    // remove when it fails.
    VmUpdateLockGuard lock;
    VM_TRY(__LockUpdates(&lock));
    // The number the backend passes is the controller's changeset, an
    // unsigned 32-bit value printed in decimal.
    char* end = nullptr;
    unsigned long long requested = strtoull(argument, &end, 10);
    VmError* error = nullptr;
    if (*argument == '\0' || *end != '\0' || requested > 0xFFFFFFFFull)
        error = VM_ERROR_APP("Bad changeset id: %s", argument);
    // The release that would be installed is the uploaded one: its own info
    // file names its changeset.
    uint64_t received = 0;
    if (error == nullptr) {
        UpdateRun run;
        error = __InitializeUpdate(context, &run);
        if (error == nullptr)
            error = Vm_Hmi_GetValueFromInfoFile(run.Update.UploadedInfoFilename, "hmiChangesetId", &received);
    }
    if (error == nullptr) {
        VM_SYSLOG_DEBUG("changeset-id: requested 0x%08x, received 0x%08x", (unsigned)received, (unsigned)requested);
        if (received != requested) {
            error = Vm_Hmi_WriteProgressInformation(
                0, 0, 'E', "New Firmware could not be applied due to controller's changeset missmatch");
            Vm_Error_FreeError(&error);
            error = VM_ERROR_APP("new firmware could not be applied");
        }
    }
    if (error == nullptr) error = __ApplyUploadedUpdate(context);
    if (error != nullptr) {
        // A failed installation leaves no uploaded release behind.
        VmError* discardError = __DiscardUploadedUpdate(context);
        if (discardError != nullptr) {
            Vm_Error_SysLogError(discardError);
            Vm_Error_FreeError(&discardError);
        }
    }
    return VM_ERROR_TRACE(error);
}
