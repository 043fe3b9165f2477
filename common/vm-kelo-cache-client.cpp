// Cache client and the cache protocol's message heads.
#include "vm-kelo-cache-client.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

uint32_t __GetTimeOfDayTimestamp(void) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

uint32_t __GetMonotonicTimestamp(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

VmError* Vm_Kcd_WriteMessageHead(VmCborBuffer* buffer, uint32_t methodId) {
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, 4));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, methodId));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, KCD_V1_PROTOCOL_VERSION));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, 1));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, KCD_V1_CREATOR_VERSION));
    return nullptr;
}

VmError* Vm_Kcd_ReadMessageHead(VmCborBuffer* buffer, KcdV1Message* outMessage) {
    *outMessage = KcdV1Message{};
    int32_t count = 0;
    uint64_t value = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(buffer, &count));
    if (count != 4) return VM_ERROR_APP("Unexpected length");
    VM_TRY(Vm_CborBuffer_ReadUInteger(buffer, &value));
    if (value > UINT32_MAX) return VM_ERROR_APP("Unexpected magic 0x%llX", (unsigned long long)value);
    outMessage->MethodId = (uint32_t)value;
    VM_TRY(Vm_CborBuffer_ReadUInteger(buffer, &value));
    if (value != KCD_V1_PROTOCOL_VERSION) return VM_ERROR_APP("Unexpected version");
    outMessage->ProtocolVersion = (uint32_t)value;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(buffer, &count));
    if (count != 1) return VM_ERROR_APP("Unexpected creator version info length");
    VM_TRY(Vm_CborBuffer_ReadUInteger(buffer, &value));
    outMessage->CreatorVersion = (uint32_t)value;
    return nullptr;
}

VmError* Vm_Kcd_WriteRequestHead(VmCborBuffer* buffer, uint32_t methodId, const char* clientId,
                                 const char* notifyTopic) {
    VM_TRY(Vm_Kcd_WriteMessageHead(buffer, methodId));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, 3));
    VM_TRY(Vm_CborBuffer_WriteCString(buffer, clientId));
    VM_TRY(Vm_CborBuffer_WriteCString(buffer, notifyTopic));
    return nullptr;
}
