// The device-entry list of a transfer job, checked as the cache protocol
// reads it (kept apart so that it is fuzzed on its own).
#include "vm-cbor-buffer.h"
#include "vm-guards.h"
#include "webapi-kcd.h"

namespace {

// The reader reports an indefinite-length array as a negative count. Refusing it here lets the
// callers use the count directly as a loop bound or compare it with a fixed length.
VmError* __ReadDefiniteArrayHead(VmCborBuffer* buffer, int32_t* pCount) {
    VM_TRY(Vm_CborBuffer_ReadArrayHead(buffer, pCount));
    if (*pCount < 0) return VM_ERROR_APP("Unexpected indefinite array");
    return nullptr;
}

VmError* __SkipBooleans(VmCborBuffer* buffer, int count) {
    for (int i = 0; i < count; ++i) {
        bool value = false;
        VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &value));
    }
    return nullptr;
}

VmError* __SkipInteger(VmCborBuffer* buffer) {
    int64_t value = 0;
    VM_TRY(Vm_CborBuffer_ReadInteger(buffer, &value));
    return nullptr;
}

VmError* __SkipUInteger(VmCborBuffer* buffer) {
    uint64_t value = 0;
    VM_TRY(Vm_CborBuffer_ReadUInteger(buffer, &value));
    return nullptr;
}

// Items 2 to 14 of a value entry: flags with their values and times.
VmError* __CheckValueEntry(VmCborBuffer* buffer) {
    int32_t ValueEntryLength = 0;
    VM_TRY(__ReadDefiniteArrayHead(buffer, &ValueEntryLength));
    // The reads below use up exactly 15 items: 2 nulls, 5 flags and integers up to SubIndex, 2 x 3
    // for the two value groups, and 2 times. A read added or dropped must change this number too,
    // or the next entry starts at the wrong item.
    VM_ASSERT(ValueEntryLength == 15);
    for (int i = 0; i < 2; ++i) {
        bool IsNull = false;
        VM_TRY(Vm_CborBuffer_ReadIfNull(buffer, &IsNull));
        VM_ASSERT(IsNull);
    }
    VM_TRY(__SkipBooleans(buffer, 1));  // HasKnownValueId
    VM_TRY(__SkipInteger(buffer));      // ValueId
    VM_TRY(__SkipBooleans(buffer, 1));  // HasKnownValueIdHash
    VM_TRY(__SkipInteger(buffer));      // ValueIdHash
    VM_TRY(__SkipInteger(buffer));      // SubIndex
    for (int i = 0; i < 2; ++i) {       // cached, then changed value
        VM_TRY(__SkipBooleans(buffer, 1));
        VM_TRY(__SkipInteger(buffer));
        VM_TRY(__SkipUInteger(buffer));
    }
    VM_TRY(__SkipInteger(buffer));  // SyncInterval
    VM_TRY(__SkipInteger(buffer));  // ExpireTimeout
    return nullptr;
}

VmError* __CheckDeviceEntry(VmCborBuffer* buffer, uint64_t* pValueCount) {
    int32_t DeviceEntryLength = 0;
    VM_TRY(__ReadDefiniteArrayHead(buffer, &DeviceEntryLength));
    // The reads below take 1+2+1+2+1+2 items and the value array is the last one, which makes 10.
    VM_ASSERT(DeviceEntryLength == 10);
    VM_TRY(__SkipInteger(buffer));      // Address
    VM_TRY(__SkipBooleans(buffer, 2));  // SupportsGetChangeset, HasKnownChangeset
    VM_TRY(__SkipInteger(buffer));      // Changeset
    VM_TRY(__SkipBooleans(buffer, 2));  // SupportsGetCaps1, HasKnownCaps1
    VM_TRY(__SkipInteger(buffer));      // Caps1
    VM_TRY(__SkipBooleans(buffer, 2));  // SupportsBvtKnown, SupportsBvt
    int32_t count = 0;
    VM_TRY(__ReadDefiniteArrayHead(buffer, &count));
    // A device with an empty value array passes here; only the sum over the whole list must be
    // above zero, which the caller checks.
    for (int32_t i = 0; i < count; ++i) VM_TRY(__CheckValueEntry(buffer));
    *pValueCount += (uint64_t)count;
    return nullptr;
}

}  // namespace

VmError* __ValidateKcdTransferJobRequest(const void* bytes, size_t length) {
    // A null pointer is accepted for empty input, which is then left to the array head read.
    VM_ASSERT(bytes != NULL || length == 0);
    CborBufferGuard buffer;
    VM_TRY(buffer.Init());
    VM_TRY(Vm_CborBuffer_Write(&buffer.B, bytes, length));
    int32_t count = 0;
    VM_TRY(__ReadDefiniteArrayHead(&buffer.B, &count));
    uint64_t TotalValueEntryCount = 0;
    for (int32_t i = 0; i < count; ++i) VM_TRY(__CheckDeviceEntry(&buffer.B, &TotalValueEntryCount));
    VM_ASSERT(TotalValueEntryCount > 0);
    // What the list did not use: 41 bytes written and 40 read leave 1, which is refused.
    // __EncodeJobRequest appends these bytes unparsed as one array item, so a surplus byte would
    // end up behind the finished request.
    uint32_t UnreadByteCount = buffer.B.WriteIndex - buffer.B.ReadIndex;
    VM_ASSERT(UnreadByteCount == 0);
    return nullptr;
}
