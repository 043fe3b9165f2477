/*
 * Converts between plain bytes and COBS groups a byte at a time, gathering a group in
 * Stream->Group and passing it to the callback once complete. Both directions share Group and
 * Index, so Mode keeps them apart: the first byte fed sets it and a frame end clears it.
 * Initialize or Reset must come before the first feed, because both coders read Mode and Index as
 * they find them.
 */
#include "vm-cobs-stream.h"

namespace {

constexpr int __MODE_IDLE = 0;
constexpr int __MODE_DECODE = 1;
constexpr int __MODE_ENCODE = 2;

void __Reset(VmCobsStream* Stream) {
    Stream->Mode = __MODE_IDLE;
    Stream->Index = 0;
    Stream->NoZeroPending = true;
}

// Index counts the code byte too, so it already equals the code: three data bytes give Index 4 and
// code 4. Index 0 means no group is open.
VmError* __EncodeGroup(VmCobsStream* Stream, VmCobsStreamCallback callback, void* userData) {
    if (Stream->Index == 0) return nullptr;
    size_t count = Stream->Index;
    Stream->Group[0] = (uint8_t)count;
    // Cleared before the callback runs, so a group whose callback fails is dropped, not sent
    // again.
    Stream->Index = 0;
    VM_TRY(callback(Stream->Group, count, userData));
    return nullptr;
}

}  // namespace

VmError* Vm_CobsStream_Initialize(VmCobsStream* Stream) {
    VM_ASSERT(Stream != NULL);
    VM_TRY(Vm_CobsStream_Reset(Stream));
    return nullptr;
}

VmError* Vm_CobsStream_Reset(VmCobsStream* Stream) {
    VM_ASSERT(Stream != NULL);
    __Reset(Stream);
    return nullptr;
}

VmError* Vm_CobsStream_Decode(VmCobsStream* Stream, const uint8_t* Buffer, size_t Count,
                              VmCobsStreamCallback callback, void* userData) {
    VM_ASSERT(Stream != NULL);
    VM_ASSERT(Stream->Mode != __MODE_ENCODE);
    if (Count > 0) VM_ASSERT(Buffer != NULL);
    VM_ASSERT(callback != NULL);
    for (size_t i = 0; i < Count; ++i) {
        if (Stream->Mode != __MODE_DECODE) {
            Stream->Mode = __MODE_DECODE;
            Stream->Index = 0;
            Stream->NoZeroPending = true;
        }
        uint8_t byte = Buffer[i];
        if (byte == 0) {
            VmError* error = callback(nullptr, 0, userData);
            // Reset comes before the error check, so a failing callback still leaves the stream
            // ready for the next frame.
            __Reset(Stream);
            if (error != nullptr) return VM_ERROR_TRACE(error);
            continue;
        }
        Stream->Group[Stream->Index++] = byte;
        uint8_t code = Stream->Group[0];
        // Code 1 completes a group at once without data; code 3 waits for two more bytes.
        if (Stream->Index < code) continue;
        VmError* error = nullptr;
        // The code byte's slot is reused for the owed zero, so zero and data leave in one piece:
        // 02 11 02 22 yields 11, then 00 22.
        if (!Stream->NoZeroPending) {
            Stream->Group[0] = 0;
            error = callback(Stream->Group, Stream->Index, userData);
        } else if (Stream->Index > 1) {
            error = callback(Stream->Group + 1, Stream->Index - 1, userData);
        }
        Stream->NoZeroPending = code == 255;
        Stream->Index = 0;
        if (error != nullptr) return VM_ERROR_TRACE(error);
    }
    return nullptr;
}

VmError* Vm_CobsStream_Encode(VmCobsStream* Stream, const uint8_t* Buffer, size_t Count,
                              VmCobsStreamCallback callback, void* userData) {
    VM_ASSERT(Stream != NULL);
    VM_ASSERT(Stream->Mode != __MODE_DECODE);
    if (Count > 0) VM_ASSERT(Buffer != NULL);
    VM_ASSERT(callback != NULL);
    if (Buffer == nullptr) {
        VM_TRY(__EncodeGroup(Stream, callback, userData));
        static const uint8_t zero = 0;
        VmError* error = callback(&zero, 1, userData);
        __Reset(Stream);
        if (error != nullptr) return VM_ERROR_TRACE(error);
        return nullptr;
    }
    if (Count > 0 && Stream->Mode != __MODE_ENCODE) {
        Stream->Mode = __MODE_ENCODE;
        Stream->Index = 0;
    }
    for (size_t i = 0; i < Count; ++i) {
        // Opening a group only when a byte arrives means a frame that ends right after a full
        // 254-byte run gets no extra 01 group.
        if (Stream->Index == 0) Stream->Index = 1;
        uint8_t byte = Buffer[i];
        if (byte != 0) {
            Stream->Group[Stream->Index++] = byte;
            if (Stream->Index == 255) VM_TRY(__EncodeGroup(Stream, callback, userData));
        } else {
            VM_TRY(__EncodeGroup(Stream, callback, userData));
            // The next group opens even if nothing follows, which preserves a trailing zero: 11 00
            // and a frame end give 02 11, 01, 00.
            Stream->Index = 1;
        }
    }
    return nullptr;
}
