// The value transfer: one job of the web API carried out at the cache daemon.
//
// The web API makes a job directory "/tmp/vemra-async-job-XXXXXX" with the
// request file (job id, status, result and pid paths, channel, device-entry
// list), writes the pid file and starts us with the request's path. We hand
// the entries to the cache daemon as a transfer job, wait for its answer and
// write the final entries to the result file; the pid file is removed in
// every case, so that the web API sees the job finished.
//
// A job the daemon never answers would keep us running for good: after
// kTransferDeadlineMs the job fails. A failed job (deadline, the daemon gone
// or refusing, or a job that could not be sent: no broker, no bus
// specification, entries refused) leaves the result file holding the empty
// CBOR map, which the web API reads as "no result", and the run ends with an
// error. Only a request whose job paths could not be read and checked leaves
// the files alone.
//
// We run as root: the job's files are reached only through the job
// directory, opened without following a link and taken only when it is the
// caller's own and closed to everyone else, as the web API makes it. The
// result is written beside the file and renamed over it, so that a job
// killed or a write cut short (a full /tmp) leaves the earlier result whole,
// never a part of the new one, and a link in its place is replaced, never
// followed.
#include <errno.h>
#include <fcntl.h>
#include <libubox/uloop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "vm-guards.h"
#include "vm-kelo-cache-client.h"
#include "vm-kelo-cache.h"
#include "vm-kelo-spec.h"
#include "vm-sds-utils.h"
#include "worker-transfer-kelo-values.h"
#include "worker.h"

namespace {

constexpr const char* kJobDirectoryPrefix = "/tmp/vemra-async-job-";
constexpr uint32_t kTransferDeadlineMs = 180000;
constexpr uint8_t kNoResult = 0xA0;  // an empty CBOR map

struct TransferContext {
    WorkerContext* Worker;
    VmKeloSpec Spec;
    bool IsSpecLoaded;
    VmKeloCacheClient Client;
    bool IsClientInitialized;
    uloop_timeout Timer;
    uint32_t StartedMs;  // monotonic, for the deadline
    WorkerTransferRequest Request;
    int JobDirectory;         // open while the job paths are checked, else -1
    bool AreJobPathsChecked;  // the request was read and its paths checked
    bool IsDone;
    VmError* Error;  // how the job ended
};

TransferContext* g_transfer = nullptr;  // the timer's way back

// The job id of a directory: letters and digits only.
bool __IsJobDirectory(const char* path, size_t length) {
    size_t prefix = strlen(kJobDirectoryPrefix);
    if (length <= prefix || strncmp(path, kJobDirectoryPrefix, prefix) != 0) return false;
    for (size_t i = prefix; i < length; ++i) {
        char c = path[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// A file directly inside `directory` (given with its length): neither a
// path further down nor "." or "..".
bool __IsFileInDirectory(const char* path, const char* directory, size_t length) {
    if (strncmp(path, directory, length) != 0 || path[length] != '/') return false;
    const char* name = path + length + 1;
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The name of a job file inside the job directory (checked to be there).
const char* __JobFileName(const char* path) { return strrchr(path, '/') + 1; }

// The job directory of the request, held open: a directory of the caller
// (not reached through a link) that no other user may enter or change.
VmError* __OpenJobDirectory(TransferContext* t, const char* requestPath) {
    SdsGuard path(sdsnewlen(requestPath, (size_t)(strrchr(requestPath, '/') - requestPath)));
    if (path.Text == nullptr) return VM_ERROR_APP("Unable to allocate job directory path");
    WorkerCallerRights rights(t->Worker);
    FdGuard directory(open(path.Text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.Fd < 0) return VM_ERROR_POSIX("Unable to open job directory");
    struct stat info;
    if (fstat(directory.Fd, &info) != 0) return VM_ERROR_POSIX("Unable to open job directory");
    if (info.st_uid != t->Worker->Caller.Uid || (info.st_mode & 077) != 0)
        return VM_ERROR_APP("Job directory '%s' is not the caller's own private directory", path.Text);
    t->JobDirectory = directory.Release();
    return nullptr;
}

VmError* __ParseFile(TransferContext* t, const char* requestPath) {
    SdsGuard bytes;
    {
        WorkerCallerRights rights(t->Worker);
        VM_TRY(Vm_SdsUtils_ReadWholeFile(requestPath, &bytes.Text));
    }
    VM_TRY(Worker_ParseTransferRequest(bytes.Text, sdslen(bytes.Text), requestPath, &t->Request));
    VM_TRY(__OpenJobDirectory(t, requestPath));
    t->AreJobPathsChecked = true;
    return nullptr;
}

// Writes the whole result under a name of its own beside the result file
// and renames it over that file, with the caller's rights.
VmError* __WriteResult(TransferContext* t, const void* bytes, size_t length) {
    const char* name = __JobFileName(t->Request.ResultPath);
    SdsGuard temporary(sdscatprintf(sdsempty(), "%s.new", name));
    if (temporary.Text == nullptr) return VM_ERROR_APP("Unable to allocate result file name");
    WorkerCallerRights rights(t->Worker);
    unlinkat(t->JobDirectory, temporary.Text, 0);  // what a killed run left
    VmError* error = nullptr;
    {
        FdGuard file(openat(t->JobDirectory, temporary.Text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
        if (file.Fd < 0) return VM_ERROR_POSIX("Unable to create result file");
        const char* at = (const char*)bytes;
        while (error == nullptr && length > 0) {
            ssize_t written = write(file.Fd, at, length);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error = VM_ERROR_POSIX("Unable to write result file");
                break;
            }
            at += written;
            length -= (size_t)written;
        }
        if (error == nullptr && fsync(file.Fd) != 0) error = VM_ERROR_POSIX("Unable to write result file");
    }
    if (error == nullptr && renameat(t->JobDirectory, temporary.Text, t->JobDirectory, name) != 0)
        error = VM_ERROR_POSIX("Unable to replace result file");
    if (error != nullptr) unlinkat(t->JobDirectory, temporary.Text, 0);
    return error;
}

// Ends the run with `error` (null: success); the first ending counts.
void __EndJob(TransferContext* t, VmError* error) {
    if (t->IsDone) {
        Vm_Error_FreeError(&error);
        return;
    }
    t->IsDone = true;
    t->Error = error;
    uloop_end();
}

// Fails the job: the result becomes "no result" (a complete CBOR item, so
// that a reader never sees half of a list).
void __FailJob(TransferContext* t, VmError* error) {
    if (t->IsDone) {
        Vm_Error_FreeError(&error);
        return;
    }
    if (t->AreJobPathsChecked) {
        VmError* writeError = __WriteResult(t, &kNoResult, 1);
        Vm_Error_MoveOrFreeError(&error, &writeError);
    }
    __EndJob(t, error);
}

VmError* __ClientOnDeviceEntryUpdatedCallback(VmKeloCacheClient*, VmKeloCacheDeviceEntry*, uint32_t flags, void*) {
    VM_LOG_DEBUG("%s 0x%08X", "__ClientOnDeviceEntryUpdatedCallback", flags);
    return nullptr;
}

VmError* __ClientOnValueEntryUpdatedCallback(VmKeloCacheClient*, VmKeloCacheDeviceEntry*, VmKeloCacheValueEntry*,
                                             uint32_t flags, void*) {
    VM_LOG_DEBUG("%s 0x%08X", "__ClientOnValueEntryUpdatedCallback", flags);
    return nullptr;
}

VmError* __ClientOnCompletedCallback(VmKeloCacheClient*, int64_t status, VmKeloCacheDeviceEntry* entries,
                                     uint32_t count, void* userData) {
    VM_LOG_DEBUG("__ClientOnCompletedCallback");
    auto* t = (TransferContext*)userData;
    if (status != 0 || entries == nullptr) {
        __FailJob(t, VM_ERROR_APP("Transfer job failed (%lld)", (long long)status));
        return nullptr;
    }
    CborBufferGuard buffer;
    VmError* error = buffer.Init();
    if (error == nullptr) error = Vm_KeloCache_CborEncodeDeviceEntries(entries, count, &buffer.B);
    if (error == nullptr) error = __WriteResult(t, buffer.B.Bytes, buffer.B.WriteIndex);
    // The loop ends either way; a failed write leaves the earlier content.
    __EndJob(t, error);
    return nullptr;
}

void __HandleTimer(uloop_timeout* timer) {
    TransferContext* t = g_transfer;
    if ((int32_t)(__GetMonotonicTimestamp() - t->StartedMs) >= (int32_t)kTransferDeadlineMs) {
        __FailJob(t, VM_ERROR_APP("Transfer job did not complete within %u seconds", kTransferDeadlineMs / 1000));
        return;
    }
    uint32_t wakeup = 500;
    VmError* error = Vm_KeloCacheClient_HandleTimer(&t->Client, __GetTimeOfDayTimestamp(), &wakeup);
    if (error != nullptr) {
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
        wakeup = 500;
    }
    uloop_timeout_set(timer, (int)(wakeup > 500 ? 500 : wakeup));
}

VmError* __CreateContext(TransferContext* t) {
    uint32_t now = __GetTimeOfDayTimestamp();
    if (uloop_init() != 0) return VM_ERROR_POSIX("Unable to initialize event loop");
    VM_TRY(Vm_KeloSpec_Initialize(&t->Spec));
    t->IsSpecLoaded = true;

    long seconds = (long)time(nullptr);
    SdsGuard clientId(sdscatprintf(sdsempty(), "vemra-worker-transfer-%d-%ld", (int)getpid(), seconds));
    if (clientId.Text == nullptr) return VM_ERROR_APP("Unable to create client ID");
    SdsGuard topic(sdscatprintf(sdsempty(), "worker/notify/%d/%ld", (int)getpid(), seconds));
    if (topic.Text == nullptr) return VM_ERROR_APP("Unable to create topic");

    VmKeloCacheClientHooks hooks{};
    hooks.UserData = t;
    hooks.OnDeviceEntryUpdated = __ClientOnDeviceEntryUpdatedCallback;
    hooks.OnValueEntryUpdated = __ClientOnValueEntryUpdatedCallback;
    t->IsClientInitialized = true;  // finalising is safe after a failed start
    VM_TRY(Vm_KeloCacheClient_InitializeContext(&t->Client, now, &t->Spec, clientId.Text, topic.Text, 1, &hooks));
    return nullptr;
}

void __FreeContext(TransferContext* t, VmError** error) {
    uloop_timeout_cancel(&t->Timer);
    if (t->IsClientInitialized) Vm_KeloCacheClient_FinalizeContext(&t->Client, error);
    if (t->IsSpecLoaded) {
        VmError* specError = Vm_KeloSpec_Finalize(&t->Spec);
        Vm_Error_MoveOrFreeError(error, &specError);
    }
    if (t->AreJobPathsChecked) {
        WorkerCallerRights rights(t->Worker);
        if (unlinkat(t->JobDirectory, __JobFileName(t->Request.PidPath), 0) != 0 && errno != ENOENT) {
            VmError* removeError = VM_ERROR_POSIX("Unable to remove pid file");
            Vm_Error_MoveOrFreeError(error, &removeError);
        }
    }
    if (t->JobDirectory >= 0) close(t->JobDirectory);
    Worker_FreeTransferRequest(&t->Request);
    uloop_done();
    free(t);
}

VmError* __RunTransfer(TransferContext* t, const char* requestPath) {
    VM_LOG_DEBUG("Parsing file...");
    VM_TRY(__ParseFile(t, requestPath));
    VM_LOG_DEBUG("Initializing timers...");
    t->Timer.cb = __HandleTimer;
    __HandleTimer(&t->Timer);
    VM_LOG_DEBUG("Transfering device entries...");
    VM_TRY(Vm_KeloCacheClient_TransferDeviceEntries(&t->Client, t->Request.Entries, t->Request.EntryCount,
                                                    __ClientOnCompletedCallback, t));
    VM_LOG_DEBUG("Starting run loop");
    uloop_cancelled = false;
    uloop_run();
    VmError* error = t->Error;
    t->Error = nullptr;
    if (!t->IsDone) error = VM_ERROR_APP("Transfer ended without an answer");
    return error;
}

}  // namespace

VmError* Worker_ParseTransferRequest(const void* bytes, size_t length, const char* requestPath,
                                     WorkerTransferRequest* request) {
    CborBufferGuard buffer;
    VM_TRY(buffer.Init());
    VM_TRY(Vm_CborBuffer_Write(&buffer.B, bytes, length));
    int32_t count = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(&buffer.B, &count));
    if (count != 6) return VM_ERROR_APP("Unexpected array length");
    for (sds* slot : {&request->JobId, &request->StatusPath, &request->ResultPath, &request->PidPath})
        VM_TRY(Vm_CborBuffer_ReadSdsString(&buffer.B, slot));
    VM_TRY(Vm_CborBuffer_ReadInteger(&buffer.B, &request->Channel));
    VM_TRY(Vm_KeloCache_CborDecodeDeviceEntries(&buffer.B, &request->Entries, &request->EntryCount));
    if (buffer.B.ReadIndex != buffer.B.WriteIndex) return VM_ERROR_APP("Unexpected bytes after the job request");

    // We write and remove these files as root: they must be the job's own,
    // beside the request.
    const char* slash = strrchr(requestPath, '/');
    size_t directoryLength = slash == nullptr ? 0 : (size_t)(slash - requestPath);
    if (slash == nullptr || !__IsJobDirectory(requestPath, directoryLength))
        return VM_ERROR_APP("Request file is not inside a job directory");
    for (const char* path : {request->StatusPath, request->ResultPath, request->PidPath})
        if (!__IsFileInDirectory(path, requestPath, directoryLength))
            return VM_ERROR_APP("Job file '%s' is not inside the job directory", path);
    return nullptr;
}

void Worker_FreeTransferRequest(WorkerTransferRequest* request) {
    VmErrorPtr(Vm_KeloCache_FreeDeviceEntries(&request->Entries, &request->EntryCount));
    for (sds* slot : {&request->JobId, &request->StatusPath, &request->ResultPath, &request->PidPath}) {
        sdsfree(*slot);
        *slot = nullptr;
    }
}

VmError* Worker_TransferKeloValues(WorkerContext* context, const char* requestPath) {
    VM_ASSERT(requestPath != NULL);
    VM_LOG_DEBUG("Creating context...");
    auto* t = (TransferContext*)calloc(1, sizeof(TransferContext));
    if (t == nullptr) return VM_ERROR_APP("Unable to alloc context");
    t->Worker = context;
    t->JobDirectory = -1;
    t->StartedMs = __GetMonotonicTimestamp();
    g_transfer = t;
    VmError* error = __CreateContext(t);
    if (error == nullptr) {
        error = __RunTransfer(t, requestPath);
    } else {
        // No job was sent (no broker, no specification); the request still
        // names the result to fail and the pid file to remove.
        VmError* parseError = __ParseFile(t, requestPath);
        Vm_Error_FreeError(&parseError);
    }
    if (error != nullptr && !t->IsDone) {
        __FailJob(t, error);
        error = t->Error;
        t->Error = nullptr;
    }
    VM_LOG_DEBUG("Freeing context...");
    __FreeContext(t, &error);
    g_transfer = nullptr;
    return error;
}

VmError* __TransferKeloValues(WorkerContext* context, const char* argument) {
    return VM_ERROR_TRACE(Worker_TransferKeloValues(context, argument));
}
