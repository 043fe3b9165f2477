// Bus-value transfer jobs: the browser writes values to bus devices and
// reads them back through the cache daemon without waiting inside one
// request. "kcdTransfer" makes a job directory and starts the task runner's
// value transfer in it; the other methods follow, collect, stop and remove
// the job.
//
// A job directory is "/tmp/vemra-async-job-" and six letters and digits
// (the job id), made private (mode 0700) by mkdtemp. It holds "request" (the
// job request, a CBOR array of the job id, the status, result and pid file
// paths, the channel and the device-entry list as sent), "status" and
// "result" (first one byte 0xA0, an empty CBOR map; the task runner writes
// the final entries into "result") and "pid" (the task runner's process id
// and "\n", written by the task runner's own process before it runs and
// removed when it ends). Only a directory of the web API's own user that no
// one else may enter is taken as a job, and nothing in it is opened through
// a symbolic link. A job counts as running only while the process of its
// pid file is the task runner working on this job's request.
//
// Handlers have the form of `WebapiMethodHandler` (webapi.h).
#pragma once

#include <stddef.h>

#include "webapi.h"

VmError* __ProcessKcdTransferRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessKcdGetJobStatusRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessKcdGetJobResultRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessKcdCancelJobRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessKcdDiscardJobRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);

// Checks that the bytes are exactly one device-entry list of the cache
// protocol with at least one value entry, keeping nothing: "Assertion
// failed: DeviceEntryLength == 10", "... ValueEntryLength == 15", "...
// IsNull" (the two leading items of a value entry), "...
// TotalValueEntryCount > 0", "... UnreadByteCount == 0" (bytes after the
// list), "Unexpected indefinite array"; errors of the CBOR reader as they are.
VmError* __ValidateKcdTransferJobRequest(const void* Bytes, size_t Length);

// Whether the process `Pid` is the task runner working on `RequestPath`: its
// command line ends with "--transferKeloValues" and that path.
bool __IsTransferJobProcess(int Pid, const char* RequestPath);
