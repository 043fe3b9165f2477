// Fuzz target: the device-entry list of a transfer job as the web API checks
// it before it starts the task runner.
//
// What the check accepts, the cache protocol's own reader must read whole,
// with at least one value entry; the check itself keeps nothing.
#include <stdint.h>
#include <stdlib.h>

#include "vm-guards.h"
#include "vm-kelo-cache.h"
#include "webapi-kcd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VmError* error = __ValidateKcdTransferJobRequest(data, size);
    if (error != nullptr) {
        Vm_Error_FreeError(&error);
        return 0;
    }
    CborBufferGuard buffer;
    if (buffer.Init() != nullptr || Vm_CborBuffer_Write(&buffer.B, data, size) != nullptr) abort();
    VmKeloCacheDeviceEntry* entries = nullptr;
    uint32_t count = 0;
    error = Vm_KeloCache_CborDecodeDeviceEntries(&buffer.B, &entries, &count);
    if (error != nullptr || buffer.B.ReadIndex != buffer.B.WriteIndex) abort();
    uint64_t values = 0;
    for (uint32_t i = 0; i < count; ++i) values += entries[i].ValueEntryCount;
    if (values == 0) abort();
    if (Vm_KeloCache_FreeDeviceEntries(&entries, &count) != nullptr) abort();
    return 0;
}
