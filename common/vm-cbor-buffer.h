// CBOR buffer: the one encoder and decoder of CBOR items in the system.
//
// A subset of RFC 8949: unsigned and negative integers up to 64 bits with
// shortest heads, byte and text strings, definite and indefinite arrays, maps
// (read only), false, true, null and the break marker; no tags, no floats.
//
// `Bytes` is the storage: its stored length is the capacity, which only grows,
// in steps of 4096 zeroed bytes. Writes append at `WriteIndex`; reads start at
// `ReadIndex` (0 <= ReadIndex <= WriteIndex). The bytes between are unread.
//
// Reading a byte stream: append what arrives with Vm_CborBuffer_Write,
// remember ReadIndex, decode one message. An error of the category
// Vm_CborBuffer_GetPartialErrorCategory() means the bytes ran out: set
// ReadIndex back and wait for more; any other error is a malformed message.
// Then Vm_CborBuffer_Compact (or Reset when all was read) keeps storage bounded.
//
// What a failure consumes:
// - running out of bytes ("CborBufferPartial") never consumes anything; a head
//   is decoded on a copy of the read position before it is consumed;
// - a type error of an integer, string or boolean leaves its head consumed;
// - array and map heads, ReadIfNull and ReadIfIndefiniteLengthEndMarker
//   consume nothing unless they match;
// - Skip consumes nothing when it fails.
//
// Input from outside is held to what is present: a definite array or map
// count above INT32_MAX is an error, and one larger than the bytes left could
// hold is the partial error; a string longer than the bytes left is the
// partial error before any storage grows; Skip descends at most
// VM_CBOR_MAX_SKIP_DEPTH levels.
//
// Errors are of category "App" unless stated; results go to out-parameters,
// each of which may be null when the caller does not want it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sds.h"
#include "vm-error.h"

struct VmCborBuffer {
    sds Bytes;
    uint32_t WriteIndex;
    uint32_t ReadIndex;
};

enum : uint8_t {
    VM_CBOR_MAJOR_UINT = 0,
    VM_CBOR_MAJOR_NINT = 1,
    VM_CBOR_MAJOR_BYTES = 2,
    VM_CBOR_MAJOR_TEXT = 3,
    VM_CBOR_MAJOR_ARRAY = 4,
    VM_CBOR_MAJOR_MAP = 5,
    VM_CBOR_MAJOR_TAG = 6,
    VM_CBOR_MAJOR_SIMPLE = 7,
};

constexpr int VM_CBOR_MAX_SKIP_DEPTH = 32;

// The writers of items and heads marked VM_CBOR_WRITER are inline (below):
// they are called item by item, most often from a program into the shared
// common library (the device's layout), and while the storage has room
// (always, once a reused buffer has grown to its messages' size) an item is
// put in place without a call; otherwise the library's out-of-line writer
// grows the storage ("Unable to reallocate CBOR buffer"). A build for size
// (-Os, the device's release) keeps them the library's functions instead,
// one copy on the flash.
#if defined(__OPTIMIZE_SIZE__)
#define VM_CBOR_WRITER
#else
#define VM_CBOR_WRITER inline
#endif

// ---- buffer management -------------------------------------------------------

// "Unable to allocate bytes for CBOR buffer".
[[nodiscard]] VmError* Vm_CborBuffer_Initialize(VmCborBuffer* buffer);
// Frees the storage and zeroes the fields; adds nothing to errorSlot.
void Vm_CborBuffer_Finalize(VmCborBuffer* buffer, VmError** errorSlot);
// Both indexes to 0; the storage is kept. Never fails.
VmError* Vm_CborBuffer_Reset(VmCborBuffer* buffer);
// The unread bytes and their count. Never fails.
VmError* Vm_CborBuffer_GetBytes(VmCborBuffer* buffer, const uint8_t** outPointer, uint32_t* outLength);
// Appends n bytes, growing the storage by 4096-byte steps:
// "Unable to reallocate CBOR buffer".
[[nodiscard]] VmError* Vm_CborBuffer_Write(VmCborBuffer* buffer, const void* bytes, size_t n);
// Copies the next n unread bytes without consuming them (destination may be
// null: only the check). Too few: "Reading out of bounds of CBOR buffer", partial.
[[nodiscard]] VmError* Vm_CborBuffer_Peek(VmCborBuffer* buffer, void* destination, size_t n);
// Too few: "Consuming out of bounds of CBOR buffer", partial.
[[nodiscard]] VmError* Vm_CborBuffer_Consume(VmCborBuffer* buffer, size_t n);
[[nodiscard]] VmError* Vm_CborBuffer_Read(VmCborBuffer* buffer, void* destination, size_t n);
// Moves the unread bytes to the start; outDropped receives the old ReadIndex. Never fails.
VmError* Vm_CborBuffer_Compact(VmCborBuffer* buffer, uint32_t* outDropped);
// The static category "CborBufferPartial".
const char* Vm_CborBuffer_GetPartialErrorCategory(void);

// ---- heads -------------------------------------------------------------------

[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t major, uint8_t minor);
[[nodiscard]] VmError* Vm_CborBuffer_PeekCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t* outMajor, uint8_t* outMinor);
[[nodiscard]] VmError* Vm_CborBuffer_ReadCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t* outMajor, uint8_t* outMinor);
// The low n bytes (0 to 8) of value, big-endian: "Invalid length" (n < 0),
// "Unable to write CBOR uints larger than 64 bits" (n > 8).
[[nodiscard]] VmError* Vm_CborBuffer_WriteCborUInteger(VmCborBuffer* buffer, uint64_t value, int n);
// n big-endian bytes: "Invalid length", "Unable to read CBOR uints larger than 64 bits".
[[nodiscard]] VmError* Vm_CborBuffer_PeekCborUInteger(VmCborBuffer* buffer, int n, uint64_t* outValue);
[[nodiscard]] VmError* Vm_CborBuffer_ReadCborUInteger(VmCborBuffer* buffer, int n, uint64_t* outValue);
// The shortest head for value.
[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t major, uint64_t value);
// A whole head, not consumed; minor 28 to 31: "Unexpected minor value".
[[nodiscard]] VmError* Vm_CborBuffer_PeekCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t* outMajor, uint64_t* outValue,
                                                                 uint32_t* outHeadLength);
[[nodiscard]] VmError* Vm_CborBuffer_ReadCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t* outMajor, uint64_t* outValue);

// ---- items -------------------------------------------------------------------

[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteUInteger(VmCborBuffer* buffer, uint64_t value);
// Major 0 only: "Unexpected major type '%d'" (outValue 0).
[[nodiscard]] VmError* Vm_CborBuffer_ReadUInteger(VmCborBuffer* buffer, uint64_t* outValue);
[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteInteger(VmCborBuffer* buffer, int64_t value);
// Major 0 as is, major 1 complemented; no range check.
[[nodiscard]] VmError* Vm_CborBuffer_ReadInteger(VmCborBuffer* buffer, int64_t* outValue);

[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteBytes(VmCborBuffer* buffer, const void* bytes, size_t n);
// A byte string into destination: "Unexpected major type '%d'"; longer than
// capacity: "Provided buffer is too small for %lld bytes". outLength receives
// the head's length in both cases (saturated to SIZE_MAX).
[[nodiscard]] VmError* Vm_CborBuffer_ReadBytes(VmCborBuffer* buffer, void* destination, size_t capacity, size_t* outLength);
// A byte string of exactly n bytes: "Unable to read exactly %d bytes (got %d)";
// null buffer or destination: "Buffer != NULL", "Bytes != NULL" (Assert).
[[nodiscard]] VmError* Vm_CborBuffer_ReadBytesExact(VmCborBuffer* buffer, void* destination, size_t n);
// A byte string into an sds: the string in *slot is reused (its length becomes
// the item's), else a new one is made. "Unable to resize bytes" frees and clears the slot.
[[nodiscard]] VmError* Vm_CborBuffer_ReadSdsBytes(VmCborBuffer* buffer, sds* slot);

[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteString(VmCborBuffer* buffer, const char* text, size_t n);
[[nodiscard]] VmError* Vm_CborBuffer_WriteCString(VmCborBuffer* buffer, const char* text);
// As ReadBytes, for a text string (no terminator written).
[[nodiscard]] VmError* Vm_CborBuffer_ReadString(VmCborBuffer* buffer, char* destination, size_t capacity, size_t* outLength);
// A text string of at most size - 1 bytes, NUL-terminated on success.
[[nodiscard]] VmError* Vm_CborBuffer_ReadCString(VmCborBuffer* buffer, char* destination, size_t size);
// As ReadSdsBytes, for a text string: "Unable to resize string".
[[nodiscard]] VmError* Vm_CborBuffer_ReadSdsString(VmCborBuffer* buffer, sds* slot);

// count -1 writes the indefinite head 0x9F; below -1: "Invalid array count %d".
[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteArrayHead(VmCborBuffer* buffer, int32_t count);
// outCount -1 for an indefinite head. Another major: "Unexpected major type '%d'";
// a count above INT32_MAX: "Array count %llu out of range" (both consume nothing).
[[nodiscard]] VmError* Vm_CborBuffer_ReadArrayHead(VmCborBuffer* buffer, int32_t* outCount);
// As ReadArrayHead for a map; the count is of key/value pairs ("Map count %llu out of range").
[[nodiscard]] VmError* Vm_CborBuffer_ReadMapHead(VmCborBuffer* buffer, int32_t* outCount);
[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteIndefiniteLengthEndMarker(VmCborBuffer* buffer);
// Consumes a break (0xFF) and sets the flag; leaves anything else unread.
[[nodiscard]] VmError* Vm_CborBuffer_ReadIfIndefiniteLengthEndMarker(VmCborBuffer* buffer, bool* outIsEnd);

[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteBoolean(VmCborBuffer* buffer, bool value);
// Consumes one byte: "Unexpected major type", "Unexpected minor type".
[[nodiscard]] VmError* Vm_CborBuffer_ReadBoolean(VmCborBuffer* buffer, bool* outValue);
[[nodiscard]] VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteNull(VmCborBuffer* buffer);
// Consumes a null (0xF6) and sets the flag; leaves anything else unread.
[[nodiscard]] VmError* Vm_CborBuffer_ReadIfNull(VmCborBuffer* buffer, bool* outIsNull);

// Skips one complete item. Tags and indefinite strings: "Unsupported major
// type"; deeper than VM_CBOR_MAX_SKIP_DEPTH: "Items nested too deeply".
[[nodiscard]] VmError* Vm_CborBuffer_Skip(VmCborBuffer* buffer);

// ---- the writers' fast path --------------------------------------------------

// Where n more bytes go when the storage already holds them, else null.
inline uint8_t* __CborBufferRoom(VmCborBuffer* buffer, size_t n) {
    const sds s = buffer->Bytes;
    // A buffer holding a message has grown to a multiple of 4096 bytes below
    // 64 KiB, whose length sits in a 16-bit header: that case is read first.
    size_t capacity = ((unsigned char)s[-1] & SDS_TYPE_MASK) == SDS_TYPE_16 ? SDS_HDR(16, s)->len : sdslen(s);
    uint32_t at = buffer->WriteIndex;
    if (__builtin_expect(capacity < n || capacity - n < at || n > UINT32_MAX - at, 0))
        return nullptr;
    return reinterpret_cast<uint8_t*>(s) + at;
}

// The shortest head of major with value at p (9 bytes of room); its length.
inline uint32_t __CborBufferPutHead(uint8_t* p, uint8_t major, uint64_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VM_CBOR_BIG_ENDIAN_(bits, v) __builtin_bswap##bits(v)
#else
#define VM_CBOR_BIG_ENDIAN_(bits, v) (v)
#endif
    uint8_t initial = (uint8_t)(major << 5);
    if (value < 24) {
        p[0] = (uint8_t)(initial | value);
        return 1;
    }
    if (value <= 0xFF) {
        p[0] = initial | 24;
        p[1] = (uint8_t)value;
        return 2;
    }
    if (value <= 0xFFFF) {
        p[0] = initial | 25;
        uint16_t be = VM_CBOR_BIG_ENDIAN_(16, (uint16_t)value);
        __builtin_memcpy(p + 1, &be, 2);
        return 3;
    }
    if (value <= 0xFFFFFFFFu) {
        p[0] = initial | 26;
        uint32_t be = VM_CBOR_BIG_ENDIAN_(32, (uint32_t)value);
        __builtin_memcpy(p + 1, &be, 4);
        return 5;
    }
    p[0] = initial | 27;
    uint64_t be = VM_CBOR_BIG_ENDIAN_(64, value);
    __builtin_memcpy(p + 1, &be, 8);
    return 9;
#undef VM_CBOR_BIG_ENDIAN_
}

// The slow paths, through Vm_CborBuffer_Write, which grows the storage.
VmError* __CborBufferWriteHeadGrowing(VmCborBuffer* buffer, uint8_t major, uint64_t value);
VmError* __CborBufferWriteByteGrowing(VmCborBuffer* buffer, uint8_t b);
VmError* __CborBufferWriteStringGrowing(VmCborBuffer* buffer, uint8_t major, const void* bytes, size_t n);
VmError* __CborBufferInvalidArrayCount(int32_t count);

// A head of major with value, the shortest one.
inline VmError* __CborBufferWriteHead(VmCborBuffer* buffer, uint8_t major, uint64_t value) {
    if (uint8_t* p = __CborBufferRoom(buffer, 9)) {
        buffer->WriteIndex += __CborBufferPutHead(p, major, value);
        return nullptr;
    }
    return __CborBufferWriteHeadGrowing(buffer, major, value);
}

inline VmError* __CborBufferWriteByte(VmCborBuffer* buffer, uint8_t b) {
    if (uint8_t* p = __CborBufferRoom(buffer, 1)) {
        *p = b;
        buffer->WriteIndex++;
        return nullptr;
    }
    return __CborBufferWriteByteGrowing(buffer, b);
}

// A string item of major: head and bytes.
inline VmError* __CborBufferWriteString(VmCborBuffer* buffer, uint8_t major, const void* bytes, size_t n) {
    if (n <= SIZE_MAX - 9) {
        if (uint8_t* p = __CborBufferRoom(buffer, 9 + n)) {
            uint32_t head = __CborBufferPutHead(p, major, n);
            if (n > 0)
                __builtin_memcpy(p + head, bytes, n);
            buffer->WriteIndex += head + (uint32_t)n;
            return nullptr;
        }
    }
    return __CborBufferWriteStringGrowing(buffer, major, bytes, n);
}

// The writers: inline here, or (a build for size) defined once by the library.
#if !defined(__OPTIMIZE_SIZE__) || defined(VM_CBOR_BUFFER_DEFINES_WRITERS)
VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t major, uint8_t minor) {
    return __CborBufferWriteByte(buffer, (uint8_t)(major << 5 | minor));
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t major, uint64_t value) {
    return __CborBufferWriteHead(buffer, major, value);
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteUInteger(VmCborBuffer* buffer, uint64_t value) {
    return __CborBufferWriteHead(buffer, VM_CBOR_MAJOR_UINT, value);
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteInteger(VmCborBuffer* buffer, int64_t value) {
    return value >= 0 ? __CborBufferWriteHead(buffer, VM_CBOR_MAJOR_UINT, (uint64_t)value)
                      : __CborBufferWriteHead(buffer, VM_CBOR_MAJOR_NINT, ~(uint64_t)value);
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteBytes(VmCborBuffer* buffer, const void* bytes, size_t n) {
    return __CborBufferWriteString(buffer, VM_CBOR_MAJOR_BYTES, bytes, n);
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteString(VmCborBuffer* buffer, const char* text, size_t n) {
    return __CborBufferWriteString(buffer, VM_CBOR_MAJOR_TEXT, text, n);
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteArrayHead(VmCborBuffer* buffer, int32_t count) {
    if (count >= 0)
        return __CborBufferWriteHead(buffer, VM_CBOR_MAJOR_ARRAY, (uint64_t)count);
    if (count == -1)
        return __CborBufferWriteByte(buffer, VM_CBOR_MAJOR_ARRAY << 5 | 31);
    return __CborBufferInvalidArrayCount(count);
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteIndefiniteLengthEndMarker(VmCborBuffer* buffer) {
    return __CborBufferWriteByte(buffer, 0xFF);
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteBoolean(VmCborBuffer* buffer, bool value) {
    return __CborBufferWriteByte(buffer, value ? 0xF5 : 0xF4);
}

VM_CBOR_WRITER VmError* Vm_CborBuffer_WriteNull(VmCborBuffer* buffer) { return __CborBufferWriteByte(buffer, 0xF6); }
#endif
