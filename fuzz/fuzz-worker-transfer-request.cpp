// The value transfer's job request file, as the task runner reads it: any
// bytes, decoded and checked against a job directory, then freed.
#include <stddef.h>
#include <stdint.h>

#include "vm-error.h"
#include "worker-transfer-kelo-values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WorkerTransferRequest request{};
    VmError* error = Worker_ParseTransferRequest(data, size, "/tmp/vemra-async-job-AbC123/request", &request);
    Vm_Error_FreeError(&error);
    Worker_FreeTransferRequest(&request);
    return 0;
}
