// Bus-value transfer jobs: start, status, result, cancel, discard.
#include "webapi-kcd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vm-cbor-buffer.h"
#include "vm-guards.h"
#include "vm-sds-utils.h"
#include "webapi-spawn.h"
#include "webapi-validator.h"

namespace {

// Must stay equal to the start of the mkdtemp template in __ProcessKcdTransferRpcRequest, which
// finds the job id by skipping this many characters (21).
constexpr const char* kJobPrefix = "/tmp/vemra-async-job-";
// The number of X characters that mkdtemp replaces; __CheckJobId uses it as both the shortest and
// the longest length.
constexpr size_t kJobIdLength = 6;
constexpr uint8_t kEmptyMap = 0xA0;

// One job: its directory, held open so that every file is reached inside it.
struct Job {
    // Files are opened and unlinked relative to this descriptor, so they stay in the directory
    // that __OpenJob checked even if the path is later given to another one.
    FdGuard Dir;
    SdsPtr Path;
    // Serves twice: as the last argument of the task runner and as the text that
    // __IsTransferJobProcess compares to recognise it.
    SdsPtr RequestPath;
};

// The job directory of an id (checked by the caller); only a directory of
// our own user that nobody else may enter, not reached through a link.
VmError* __OpenJob(const char* jobId, Job* job) {
    job->Path.reset(sdscatprintf(sdsempty(), "%s%s", kJobPrefix, jobId));
    job->RequestPath.reset(sdscatprintf(sdsempty(), "%s/request", job->Path.get()));
    if (!job->Path || !job->RequestPath) return VM_ERROR_APP("Unable to allocate job path");
    // O_NOFOLLOW refuses a link as the last path component and O_DIRECTORY anything that is not a
    // directory. This matters because other users can create names in /tmp too.
    job->Dir.Fd = open(job->Path.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (job->Dir.Fd < 0) return VM_ERROR_POSIX("Unable to open job directory");
    struct stat info;
    // Asks the open descriptor, not the path, so the owner and mode belong to the very directory
    // used afterwards.
    if (fstat(job->Dir.Fd, &info) != 0) return VM_ERROR_POSIX("Unable to open job directory");
    // The mask covers the group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
    // is refused. No system call has failed at this point, so errno is set by hand for the POSIX
    // error.
    if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        errno = EPERM;
        return VM_ERROR_POSIX("Unable to open job directory");
    }
    return nullptr;
}

VmError* __ReadJobFile(const Job& job, const char* name, sds* pBytes) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
    FdGuard file(openat(job.Dir.Fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.Fd < 0) return VM_ERROR_POSIX("Unable to open job file '%s'", name);
    VM_TRY(Vm_SdsUtils_ReadWholeFd(file.Fd, pBytes));
    return nullptr;
}

VmError* __WriteJobFile(const Job& job, const char* name, const void* bytes, size_t length) {
    // O_EXCL makes an existing name an error, so a job file is created once and not overwritten
    // through this function.
    FdGuard file(openat(job.Dir.Fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Fd < 0) return VM_ERROR_POSIX("Unable to create job file '%s'", name);
    const char* at = (const char*)bytes;
    // write may take only part of the bytes, so the loop moves on by what was taken. An
    // interrupted call is repeated, while a result of 0 counts as failure and so cannot keep the
    // loop turning. With length 0 the file is created empty.
    while (length > 0) {
        ssize_t written = write(file.Fd, at, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return VM_ERROR_POSIX("Unable to write job file '%s'", name);
        at += written;
        length -= (size_t)written;
    }
    return nullptr;
}

// The result is ignored on purpose of the callers' needs: a name that does not exist is as good as
// removed.
void __RemoveJobFile(const Job& job, const char* name) { unlinkat(job.Dir.Fd, name, 0); }

// The process id of the pid file: false when the file cannot be read.
VmError* __ReadJobPid(const Job& job, bool* pFound, pid_t* pPid) {
    SdsGuard text;
    // A read error becomes "not found" and is freed here, since a job without a pid file is an
    // ordinary state. Unusable content, in contrast, is returned as an error below.
    VmError* error = __ReadJobFile(job, "pid", &text.Text);
    *pFound = error == nullptr;
    Vm_Error_FreeError(&error);
    if (!*pFound) return nullptr;
    // Parsing stops at the newline, so "1234\n" gives 1234; empty or non-numeric text gives 0 and
    // fails the range check.
    long long value = strtoll(text.Text, nullptr, 10);
    // Zero and negative numbers must not get through, because kill would take them as process
    // groups or as every process it may signal.
    if (value < 1 || value > INT32_MAX) return VM_ERROR_APP("Invalid PID");
    *pPid = (pid_t)value;
    return nullptr;
}

// Whether the job's task runner still runs; a pid file that names nothing
// running (any more) is removed.
VmError* __IsJobRunning(const Job& job, bool* pRunning) {
    bool found = false;
    pid_t pid = 0;
    VM_TRY(__ReadJobPid(job, &found, &pid));
    *pRunning = found && __IsTransferJobProcess(pid, job.RequestPath.get());
    if (!*pRunning) __RemoveJobFile(job, "pid");
    return nullptr;
}

// The length check rejects the empty id that the pattern alone would accept. The pattern admits
// neither '/' nor '.', so an id appended to kJobPrefix cannot lead to another directory. The
// messages are parameters because the status method tells the two checks apart.
void __CheckJobId(WebapiValidator* v, json_object* params, const char* lengthMessage, const char* patternMessage) {
    __SelectParameter(v, params, "jobId");
    __ValidateRequired(v, "Parameter 'jobId' is missing");
    __ValidateNotNull(v, false, "Parameter 'jobId' must be a string");
    __ValidateType(v, json_type_string, "Parameter 'jobId' must be a string");
    __ValidateStringLength(v, kJobIdLength, kJobIdLength, lengthMessage);
    __ValidateBasicRegex(v, "^[0-9A-Za-z]*$", patternMessage);
}

// The job of the params' "jobId", checked with the usual messages.
VmError* __OpenJobOfParams(json_object* params, Job* job) {
    {
        WebapiValidatorGuard check;
        const char* message = "Parameter 'jobId' must be 6 characters long";
        __CheckJobId(&check.V, params, message, message);
        VM_TRY(__GetValidationError(&check.V));
    }
    // Reached only with a checked id, as __OpenJob puts it into the path as it is.
    VM_TRY(__OpenJob(__GetStringMember(params, "jobId"), job));
    return nullptr;
}

VmError* __Base64Member(json_object* result, const char* name, sds bytes) {
    SdsGuard text;
    // The file bytes are binary CBOR, which a JSON string cannot carry directly; an untouched file
    // with the single byte 0xA0 becomes "oA==". The JSON string copies the text, so the guard may
    // free it on return.
    VM_TRY(Vm_SdsUtils_Base64Encode(bytes, sdslen(bytes), &text.Text));
    json_object_object_add(result, name, json_object_new_string_len(text.Text, (int)sdslen(text.Text)));
    return nullptr;
}

// Handlers keep the object in the JsonPtr until they release it into *pResult, so an error on the
// way frees it and leaves *pResult alone.
VmError* __NewResult(JsonPtr* result) {
    result->reset(json_object_new_object());
    if (!*result) return VM_ERROR_APP("Unable to allocate result object");
    return nullptr;
}

// The job request: [job id, status path, result path, pid path, channel, entries].
VmError* __EncodeJobRequest(const Job& job, const char* jobId, int64_t channel, const sds entries,
                            CborBufferGuard* request) {
    VM_TRY(request->Init());
    // Six items: the id, three paths, the channel and the entries. The order of the names in the
    // loop is the order of the paths in the request.
    VM_TRY(Vm_CborBuffer_WriteArrayHead(&request->B, 6));
    VM_TRY(Vm_CborBuffer_WriteCString(&request->B, jobId));
    for (const char* name : {"status", "result", "pid"}) {
        SdsPtr path(sdscatprintf(sdsempty(), "%s/%s", job.Path.get(), name));
        if (!path) return VM_ERROR_APP("Unable to allocate job path");
        VM_TRY(Vm_CborBuffer_WriteCString(&request->B, path.get()));
    }
    VM_TRY(Vm_CborBuffer_WriteInteger(&request->B, channel));
    // The entries are already one encoded CBOR item, so they are appended raw as the sixth. This
    // holds because __ValidateKcdTransferJobRequest has accepted them as exactly one list.
    VM_TRY(Vm_CborBuffer_Write(&request->B, entries, sdslen(entries)));
    return nullptr;
}

// Sends SIGKILL to the job's task runner when the process still is that.
VmError* __KillJobProcess(const Job& job, pid_t pid) {
    // Stays -1 where the system call is not defined, and is also -1 when the call fails; the
    // signal then goes by process id through kill.
    int handle = -1;
#ifdef SYS_pidfd_open
    // Held by a descriptor, the process cannot be replaced by another one
    // of the same id between the check and the signal.
    handle = (int)syscall(SYS_pidfd_open, pid, 0);
#endif
    FdGuard pidfd(handle);
    // This must come after the descriptor is opened. A process that has ended or is something else
    // gets no signal, and the cancel still succeeds.
    if (!__IsTransferJobProcess(pid, job.RequestPath.get())) return nullptr;
    int sent;
#ifdef SYS_pidfd_send_signal
    if (pidfd.Fd >= 0)
        sent = (int)syscall(SYS_pidfd_send_signal, pidfd.Fd, SIGKILL, nullptr, 0);
    else
#endif
        sent = kill(pid, SIGKILL);
    // ESRCH means that the process ended between the check and the signal, which is the wanted
    // outcome.
    if (sent != 0 && errno != ESRCH) return VM_ERROR_POSIX("Unable to kill job process");
    // Our own child (a job started in this run) is reaped at once.
    waitpid(pid, nullptr, WNOHANG);
    return nullptr;
}

}  // namespace

bool __IsTransferJobProcess(int pid, const char* requestPath) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    FdGuard file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.Fd < 0) return false;
    char line[4096];
    // At most 4095 bytes are examined. A longer command line is cut, and when the cut falls inside
    // an argument the missing final NUL gives false.
    ssize_t length = read(file.Fd, line, sizeof(line) - 1);
    if (length <= 0) return false;  // gone, or a zombie
    // The arguments, NUL-terminated one after another: the last two count.
    if (line[length - 1] != '\0') return false;
    const char* last = nullptr;
    const char* before = nullptr;
    // The final NUL checked above keeps strlen inside the bytes read. For "vemra-worker",
    // "--transferKeloValues", "<path>" the loop ends with the option in `before` and the path in
    // `last`; with a single argument `before` stays null.
    for (const char* arg = line; arg < line + length; arg += strlen(arg) + 1) {
        before = last;
        last = arg;
    }
    return before != nullptr && strcmp(before, "--transferKeloValues") == 0 && strcmp(last, requestPath) == 0;
}

VmError* __ProcessKcdTransferRpcRequest(WebapiRequest*, const char*, json_object* params, json_object** pResult) {
    {
        WebapiValidatorGuard check;
        // The channel is optional: an explicit null is refused, while a missing member becomes 0
        // below.
        if (__SelectParameter(&check.V, params, "channel"))
            __ValidateNotNull(&check.V, false, "Parameter 'channel' must be an integer");
        __ValidateType(&check.V, json_type_int, "Parameter 'channel' must be an integer");
        __SelectParameter(&check.V, params, "jobData");
        __ValidateRequired(&check.V, "Parameter 'jobData' is missing");
        __ValidateNotNull(&check.V, false, "Parameter 'jobData' must be a string");
        __ValidateType(&check.V, json_type_string, "Parameter 'jobData' must be a string");
        __ValidateBasicRegex(&check.V, "^[0-9A-Za-z+/=]*$", "Parameter 'jobData' must be Base64 encoded");
        VM_TRY(__GetValidationError(&check.V));
    }
    json_object* channelMember = nullptr;
    int64_t channel = json_object_object_get_ex(params, "channel", &channelMember)
                          ? json_object_get_int64(channelMember)
                          : 0;
    SdsGuard entries;
    VM_TRY(Vm_SdsUtils_Base64Decode(__GetStringMember(params, "jobData"), &entries.Text));
    // Decoding and checking come before mkdtemp, so a refused request leaves no directory behind.
    VM_TRY(__ValidateKcdTransferJobRequest(entries.Text, sdslen(entries.Text)));

    // A writable array, because mkdtemp replaces the X characters in place.
    char directory[] = "/tmp/vemra-async-job-XXXXXX";
    if (mkdtemp(directory) == nullptr) return VM_ERROR_POSIX("Unable to generate unique job directory");
    // Points into `directory`: for "/tmp/vemra-async-job-aB3xY9" it is "aB3xY9". It needs no
    // freeing and is valid until the function returns.
    const char* jobId = directory + strlen(kJobPrefix);
    Job job;
    VM_TRY(__OpenJob(jobId, &job));
    CborBufferGuard request;
    VM_TRY(__EncodeJobRequest(job, jobId, channel, entries.Text, &request));
    // The three files must exist before the task runner is spawned, since it is given nothing but
    // the path of the request.
    VM_TRY(__WriteJobFile(job, "request", request.B.Bytes, request.B.WriteIndex));
    VM_TRY(__WriteJobFile(job, "status", &kEmptyMap, 1));
    VM_TRY(__WriteJobFile(job, "result", &kEmptyMap, 1));
    // The last two arguments are what __IsTransferJobProcess looks for. Changing them, or adding
    // one behind them, without changing that check would make running jobs look ended.
    const char* argv[] = {"vemra-worker", "--transferKeloValues", job.RequestPath.get(), nullptr};
    if (VmError* error = __SpawnDetached(argv, job.Dir.Fd, "pid", nullptr)) {
        // The pid file named a process that never became the task runner.
        __RemoveJobFile(job, "pid");
        return VM_ERROR_TRACE(error);
    }

    JsonPtr result;
    VM_TRY(__NewResult(&result));
    json_object_object_add(result.get(), "jobId", json_object_new_string(jobId));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessKcdGetJobStatusRpcRequest(WebapiRequest*, const char*, json_object* params,
                                            json_object** pResult) {
    {
        WebapiValidatorGuard check;
        // Called directly, not through __OpenJobOfParams, because here the length and pattern
        // errors have different texts.
        __CheckJobId(&check.V, params, "Parameter 'jobId' must be 6 characters long (1)",
                     "Parameter 'jobId' must be 6 characters long (2)");
        VM_TRY(__GetValidationError(&check.V));
    }
    Job job;
    VM_TRY(__OpenJob(__GetStringMember(params, "jobId"), &job));
    bool running = false;
    // Asked before the status is read. If the job ends in between, the answer pairs "running" with
    // a newer status and the next poll corrects it; the other order could report an ended job with
    // an outdated status.
    VM_TRY(__IsJobRunning(job, &running));
    SdsGuard status;
    VM_TRY(__ReadJobFile(job, "status", &status.Text));
    JsonPtr result;
    VM_TRY(__NewResult(&result));
    json_object_object_add(result.get(), "isRunning", json_object_new_boolean(running));
    VM_TRY(__Base64Member(result.get(), "status", status.Text));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessKcdGetJobResultRpcRequest(WebapiRequest*, const char*, json_object* params,
                                            json_object** pResult) {
    Job job;
    VM_TRY(__OpenJobOfParams(params, &job));
    bool running = false;
    VM_TRY(__IsJobRunning(job, &running));
    // Until the task runner replaces it, the result file holds the empty map, which a caller could
    // take for a finished transfer. A job cancelled early may still return that map.
    if (running) return VM_ERROR_APP("Job is still running");
    SdsGuard bytes;
    VM_TRY(__ReadJobFile(job, "result", &bytes.Text));
    JsonPtr result;
    VM_TRY(__NewResult(&result));
    VM_TRY(__Base64Member(result.get(), "result", bytes.Text));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessKcdCancelJobRpcRequest(WebapiRequest*, const char*, json_object* params, json_object** pResult) {
    Job job;
    VM_TRY(__OpenJobOfParams(params, &job));
    bool found = false;
    pid_t pid = 0;
    VM_TRY(__ReadJobPid(job, &found, &pid));
    if (found) {
        // The pid file goes only after this succeeds, so a failed kill can be tried again. Without
        // a pid file there is nothing to stop and the answer is the same empty object.
        VM_TRY(__KillJobProcess(job, pid));
        __RemoveJobFile(job, "pid");
    }
    JsonPtr result;
    VM_TRY(__NewResult(&result));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessKcdDiscardJobRpcRequest(WebapiRequest*, const char*, json_object* params, json_object** pResult) {
    Job job;
    VM_TRY(__OpenJobOfParams(params, &job));
    bool running = false;
    VM_TRY(__IsJobRunning(job, &running));
    if (running) return VM_ERROR_APP("Job is still running");
    // "result.new": the task runner writes its result under this name and
    // renames it; one killed meanwhile leaves it.
    for (const char* name : {"pid", "result", "status", "request", "result.new"}) __RemoveJobFile(job, name);
    // Closed only after the files are unlinked, as that goes through this descriptor. Release
    // takes it from the guard, which would otherwise close the number a second time.
    close(job.Dir.Release());
    // rmdir removes only an empty directory, so a file with a name not listed above makes the
    // discard fail and stays in place.
    if (rmdir(job.Path.get()) != 0) return VM_ERROR_POSIX("Unable to delete job directory");
    JsonPtr result;
    VM_TRY(__NewResult(&result));
    *pResult = result.release();
    return nullptr;
}
