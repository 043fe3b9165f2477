// The value transfer's job request (see worker-transfer-kelo-values.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sds.h"
#include "vm-error.h"
#include "vm-kelo-cache.h"

// A job request file: [job id, status path, result path, pid path, channel,
// device-entry list]. Owned strings and entries.
struct WorkerTransferRequest {
    sds JobId;
    sds StatusPath;
    sds ResultPath;
    sds PidPath;
    int64_t Channel;  // read, not used
    VmKeloCacheDeviceEntry* Entries;
    uint32_t EntryCount;
};

// Decodes the request read from `requestPath` ("Unexpected array length",
// "Unexpected bytes after the job request", the CBOR reader's errors) and
// checks that the request lies in a job directory "/tmp/vemra-async-job-"
// and letters and digits ("Request file is not inside a job directory") and
// that the three paths name files directly inside it ("Job file '%s' is
// not inside the job directory"). On an error the request may hold parts;
// free it in every case.
[[nodiscard]] VmError* Worker_ParseTransferRequest(const void* bytes, size_t length, const char* requestPath,
                                                   WorkerTransferRequest* outRequest);
void Worker_FreeTransferRequest(WorkerTransferRequest* request);
