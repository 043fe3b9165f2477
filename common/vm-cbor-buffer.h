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

[[nodiscard]] VmError* Vm_CborBuffer_WriteCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t major, uint8_t minor);
[[nodiscard]] VmError* Vm_CborBuffer_PeekCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t* outMajor, uint8_t* outMinor);
[[nodiscard]] VmError* Vm_CborBuffer_ReadCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t* outMajor, uint8_t* outMinor);
// The low n bytes (0 to 8) of value, big-endian: "Invalid length" (n < 0),
// "Unable to write CBOR uints larger than 64 bits" (n > 8).
[[nodiscard]] VmError* Vm_CborBuffer_WriteCborUInteger(VmCborBuffer* buffer, uint64_t value, int n);
// n big-endian bytes: "Invalid length", "Unable to read CBOR uints larger than 64 bits".
[[nodiscard]] VmError* Vm_CborBuffer_PeekCborUInteger(VmCborBuffer* buffer, int n, uint64_t* outValue);
[[nodiscard]] VmError* Vm_CborBuffer_ReadCborUInteger(VmCborBuffer* buffer, int n, uint64_t* outValue);
// The shortest head for value.
[[nodiscard]] VmError* Vm_CborBuffer_WriteCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t major, uint64_t value);
// A whole head, not consumed; minor 28 to 31: "Unexpected minor value".
[[nodiscard]] VmError* Vm_CborBuffer_PeekCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t* outMajor, uint64_t* outValue,
                                                                 uint32_t* outHeadLength);
[[nodiscard]] VmError* Vm_CborBuffer_ReadCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t* outMajor, uint64_t* outValue);

// ---- items -------------------------------------------------------------------

[[nodiscard]] VmError* Vm_CborBuffer_WriteUInteger(VmCborBuffer* buffer, uint64_t value);
// Major 0 only: "Unexpected major type '%d'" (outValue 0).
[[nodiscard]] VmError* Vm_CborBuffer_ReadUInteger(VmCborBuffer* buffer, uint64_t* outValue);
[[nodiscard]] VmError* Vm_CborBuffer_WriteInteger(VmCborBuffer* buffer, int64_t value);
// Major 0 as is, major 1 complemented; no range check.
[[nodiscard]] VmError* Vm_CborBuffer_ReadInteger(VmCborBuffer* buffer, int64_t* outValue);

[[nodiscard]] VmError* Vm_CborBuffer_WriteBytes(VmCborBuffer* buffer, const void* bytes, size_t n);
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

[[nodiscard]] VmError* Vm_CborBuffer_WriteString(VmCborBuffer* buffer, const char* text, size_t n);
[[nodiscard]] VmError* Vm_CborBuffer_WriteCString(VmCborBuffer* buffer, const char* text);
// As ReadBytes, for a text string (no terminator written).
[[nodiscard]] VmError* Vm_CborBuffer_ReadString(VmCborBuffer* buffer, char* destination, size_t capacity, size_t* outLength);
// A text string of at most size - 1 bytes, NUL-terminated on success.
[[nodiscard]] VmError* Vm_CborBuffer_ReadCString(VmCborBuffer* buffer, char* destination, size_t size);
// As ReadSdsBytes, for a text string: "Unable to resize string".
[[nodiscard]] VmError* Vm_CborBuffer_ReadSdsString(VmCborBuffer* buffer, sds* slot);

// count -1 writes the indefinite head 0x9F; below -1: "Invalid array count %d".
[[nodiscard]] VmError* Vm_CborBuffer_WriteArrayHead(VmCborBuffer* buffer, int32_t count);
// outCount -1 for an indefinite head. Another major: "Unexpected major type '%d'";
// a count above INT32_MAX: "Array count %llu out of range" (both consume nothing).
[[nodiscard]] VmError* Vm_CborBuffer_ReadArrayHead(VmCborBuffer* buffer, int32_t* outCount);
// As ReadArrayHead for a map; the count is of key/value pairs ("Map count %llu out of range").
[[nodiscard]] VmError* Vm_CborBuffer_ReadMapHead(VmCborBuffer* buffer, int32_t* outCount);
[[nodiscard]] VmError* Vm_CborBuffer_WriteIndefiniteLengthEndMarker(VmCborBuffer* buffer);
// Consumes a break (0xFF) and sets the flag; leaves anything else unread.
[[nodiscard]] VmError* Vm_CborBuffer_ReadIfIndefiniteLengthEndMarker(VmCborBuffer* buffer, bool* outIsEnd);

[[nodiscard]] VmError* Vm_CborBuffer_WriteBoolean(VmCborBuffer* buffer, bool value);
// Consumes one byte: "Unexpected major type", "Unexpected minor type".
[[nodiscard]] VmError* Vm_CborBuffer_ReadBoolean(VmCborBuffer* buffer, bool* outValue);
[[nodiscard]] VmError* Vm_CborBuffer_WriteNull(VmCborBuffer* buffer);
// Consumes a null (0xF6) and sets the flag; leaves anything else unread.
[[nodiscard]] VmError* Vm_CborBuffer_ReadIfNull(VmCborBuffer* buffer, bool* outIsNull);

// Skips one complete item. Tags and indefinite strings: "Unsupported major
// type"; deeper than VM_CBOR_MAX_SKIP_DEPTH: "Items nested too deeply".
[[nodiscard]] VmError* Vm_CborBuffer_Skip(VmCborBuffer* buffer);
