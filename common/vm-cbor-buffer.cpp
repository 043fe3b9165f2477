// In a build for size the writers are defined here (the header).
#define VM_CBOR_BUFFER_DEFINES_WRITERS
#include "vm-cbor-buffer.h"

#include <string.h>

namespace {

// The sds length of Bytes serves as the buffer's capacity, not as the amount of data in it.
// Vm_CborBuffer_Write raises it in whole multiples of this step.
constexpr uint32_t kGrowStep = 4096;
// In a head, this minor means that no count follows and that the items run until a break byte.
constexpr uint8_t kMinorIndefinite = 31;
// Splits into major 7 and minor 31, so it looks like an indefinite-length head to code that tests
// the minor alone.
constexpr uint8_t kBreak = 0xFF;
constexpr uint8_t kFalse = 0xF4;
constexpr uint8_t kTrue = 0xF5;
constexpr uint8_t kNull = 0xF6;

// Marks errors that mean the bytes end too early, so a caller can tell incomplete input from
// malformed input.
const char kPartialCategory[] = "CborBufferPartial";

// Relies on ReadIndex never passing WriteIndex; the subtraction is unsigned and would otherwise
// give a huge count.
uint32_t Unread(const VmCborBuffer* buffer) { return buffer->WriteIndex - buffer->ReadIndex; }

// The unsigned view keeps bytes of 0x80 and above from being sign-extended when they are shifted
// into a value. The pointer goes stale once a write moves Bytes.
const uint8_t* ReadPointer(const VmCborBuffer* buffer) {
    return reinterpret_cast<const uint8_t*>(buffer->Bytes) + buffer->ReadIndex;
}

VmError* PartialError(const char* file, int line, const char* func, const char* what) {
    return Vm_Error_CreateError(file, line, func, kPartialCategory, sdsnew(what));
}
// A macro, so that file, line and function are those of the failed check and not of the helper.
#define VM_CBOR_PARTIAL(what) PartialError(__FILE__, __LINE__, __func__, (what))

VmError* CheckUnread(const VmCborBuffer* buffer, uint64_t n) {
    if (n > Unread(buffer))
        return VM_CBOR_PARTIAL("Reading out of bounds of CBOR buffer");
    return nullptr;
}

// One decoded head: the top three bits of the first byte, its low five bits, the argument, and the
// number of bytes the head itself takes (1, 2, 3, 5 or 9).
struct Head {
    uint8_t Major;
    uint8_t Minor;
    uint64_t Value;
    uint32_t Length;
};

// Decodes the head at the read position without consuming it.
VmError* PeekHead(VmCborBuffer* buffer, Head* head) {
    VM_TRY(Vm_CborBuffer_PeekCborMajorTypeAndMinorType(buffer, &head->Major, &head->Minor));
    head->Length = 1;
    // Small arguments are held in the first byte itself, so the head ends here.
    if (head->Minor < 24) {
        head->Value = head->Minor;
        return nullptr;
    }
    // This also rejects the indefinite marker, so callers that accept it must test for it before
    // calling.
    if (head->Minor > 27)
        return VM_ERROR_APP("Unexpected minor value");
    // Minors 24 to 27 announce 1, 2, 4 or 8 argument bytes, highest first. For 0x19 0x01 0x00 the
    // minor is 25, n is 2, the value becomes 256 and the length 3.
    int n = 1 << (head->Minor - 24);
    VM_TRY(CheckUnread(buffer, 1 + (uint64_t)n));
    uint64_t v = 0;
    for (int i = 1; i <= n; i++)
        v = v << 8 | ReadPointer(buffer)[i];
    head->Value = v;
    head->Length = 1 + (uint32_t)n;
    return nullptr;
}

// Does no bounds check of its own: the caller must already have established that n bytes are
// unread.
void ConsumeChecked(VmCborBuffer* buffer, uint32_t n) { buffer->ReadIndex += n; }

// Reads a string head of the given major and checks the length against the
// caller's capacity (or, when exact, for equality) and then against the bytes
// present. A wrong major or length leaves the head consumed; missing bytes
// consume nothing.
VmError* ReadStringHead(VmCborBuffer* buffer, uint8_t major, uint64_t capacity, bool exact, uint32_t* outLength,
                        size_t* outReportedLength) {
    Head h = {};
    VM_TRY(PeekHead(buffer, &h));
    // Set before the checks below, so a caller whose buffer is too small still learns the length
    // it needs.
    if (outReportedLength)
        *outReportedLength = h.Value > SIZE_MAX ? SIZE_MAX : (size_t)h.Value;
    if (h.Major != major) {
        ConsumeChecked(buffer, h.Length);
        return VM_ERROR_APP("Unexpected major type '%d'", h.Major);
    }
    if (exact && h.Value != capacity) {
        ConsumeChecked(buffer, h.Length);
        return VM_ERROR_APP("Unable to read exactly %lld bytes (got %lld)", (long long)capacity, (long long)h.Value);
    }
    // The 32-bit limit keeps the narrowing to outLength exact and the sum in the next check from
    // wrapping.
    if (h.Value > capacity || h.Value > UINT32_MAX) {
        ConsumeChecked(buffer, h.Length);
        return VM_ERROR_APP("Provided buffer is too small for %lld bytes", (long long)h.Value);
    }
    // Head and payload are checked together before either is consumed, so the same read can be
    // repeated once more bytes have been written. On success the whole payload is known to be
    // present.
    VM_TRY(CheckUnread(buffer, h.Length + h.Value));
    ConsumeChecked(buffer, h.Length);
    *outLength = (uint32_t)h.Value;
    return nullptr;
}

VmError* ReadIntoCaller(VmCborBuffer* buffer, uint8_t major, void* destination, size_t capacity, bool exact,
                        size_t* outLength) {
    uint32_t n = 0;
    VM_TRY(ReadStringHead(buffer, major, capacity, exact, &n, outLength));
    if (n > 0)
        memcpy(destination, ReadPointer(buffer), n);
    ConsumeChecked(buffer, n);
    return nullptr;
}

// Replaces the contents of *slot, creating the string if it is null. The string may move, so *slot
// is rewritten, and it becomes null when memory runs out.
VmError* ReadIntoSds(VmCborBuffer* buffer, uint8_t major, sds* slot, const char* resizeMessage) {
    uint32_t n = 0;
    VM_TRY(ReadStringHead(buffer, major, UINT32_MAX, false, &n, nullptr));
    sds s = *slot ? *slot : sdsempty();
    // sdsMakeRoomFor counts from the current length, while the new text starts at offset zero.
    // With 10 bytes held and 25 coming it asks for 15 more; with 4 coming it asks for none.
    sds grown = s ? sdsMakeRoomFor(s, n > sdslen(s) ? n - sdslen(s) : 0) : nullptr;
    if (!grown) {
        // A failed growth leaves the old string allocated, so it is released here before the slot
        // is cleared.
        sdsfree(s);
        *slot = nullptr;
        return VM_ERROR_APP("%s", resizeMessage);
    }
    memcpy(grown, ReadPointer(buffer), n);
    sdssetlen(grown, n);
    grown[n] = '\0';
    *slot = grown;
    ConsumeChecked(buffer, n);
    return nullptr;
}

// An array or map head: nothing is consumed unless it is returned.
VmError* ReadContainerHead(VmCborBuffer* buffer, uint8_t major, const char* what, int32_t* outCount) {
    uint8_t m = 0, minor = 0;
    VM_TRY(Vm_CborBuffer_PeekCborMajorTypeAndMinorType(buffer, &m, &minor));
    if (m != major)
        return VM_ERROR_APP("Unexpected major type '%d'", m);
    // Must come before PeekHead, which refuses this minor. A count of -1 tells the caller to read
    // items until the break byte.
    if (minor == kMinorIndefinite) {
        ConsumeChecked(buffer, 1);
        if (outCount)
            *outCount = -1;
        return nullptr;
    }
    Head h = {};
    VM_TRY(PeekHead(buffer, &h));
    // Besides fitting the result type, this limit keeps the doubling for maps below from
    // overflowing.
    if (h.Value > INT32_MAX)
        return VM_ERROR_APP("%s count %llu out of range", what, (unsigned long long)h.Value);
    // Every item takes at least one byte, so a larger count cannot be complete.
    uint64_t perItem = major == VM_CBOR_MAJOR_MAP ? 2 : 1;
    // A map entry is a key and a value, hence two bytes at least. A map of 3 entries with 5 bytes
    // after the head fails here, since 6 is more than 5.
    if (h.Value * perItem > Unread(buffer) - h.Length)
        return VM_CBOR_PARTIAL("Reading out of bounds of CBOR buffer");
    ConsumeChecked(buffer, h.Length);
    if (outCount)
        *outCount = (int32_t)h.Value;
    return nullptr;
}

// Steps over one item, recursing into arrays and maps. ReadIndex advances along the way and is not
// put back on failure; Vm_CborBuffer_Skip does that. The depth limit bounds the stack that nested
// input can use.
VmError* SkipItem(VmCborBuffer* buffer, int depth) {
    if (depth > VM_CBOR_MAX_SKIP_DEPTH)
        return VM_ERROR_APP("Items nested too deeply");
    uint8_t major = 0, minor = 0;
    VM_TRY(Vm_CborBuffer_PeekCborMajorTypeAndMinorType(buffer, &major, &minor));
    if (minor == kMinorIndefinite) {
        // Indefinite-length strings end up here, and so does a break byte where an item was
        // expected.
        if (major != VM_CBOR_MAJOR_ARRAY && major != VM_CBOR_MAJOR_MAP)
            return VM_ERROR_APP("Unsupported major type");
        ConsumeChecked(buffer, 1);
        for (;;) {
            bool isEnd;
            VM_TRY(Vm_CborBuffer_ReadIfIndefiniteLengthEndMarker(buffer, &isEnd));
            if (isEnd)
                return nullptr;
            VM_TRY(SkipItem(buffer, depth + 1));
            // The end marker is looked for only before a key. A break in place of a value reaches
            // SkipItem and is refused, so a map with an odd number of items fails.
            if (major == VM_CBOR_MAJOR_MAP)
                VM_TRY(SkipItem(buffer, depth + 1));
        }
    }
    Head h = {};
    VM_TRY(PeekHead(buffer, &h));
    switch (h.Major) {
    // These items consist of their head alone. Floats are covered as well, because their 2, 4 or 8
    // bytes were counted as the head's argument.
    case VM_CBOR_MAJOR_UINT:
    case VM_CBOR_MAJOR_NINT:
    case VM_CBOR_MAJOR_SIMPLE:
        ConsumeChecked(buffer, h.Length);
        return nullptr;
    case VM_CBOR_MAJOR_BYTES:
    case VM_CBOR_MAJOR_TEXT:
        // Comparing with what is left, instead of adding to the length, avoids wrapping on a
        // 64-bit length and makes the cast below exact.
        if (h.Value > Unread(buffer) - h.Length)
            return VM_CBOR_PARTIAL("Reading out of bounds of CBOR buffer");
        ConsumeChecked(buffer, h.Length + (uint32_t)h.Value);
        return nullptr;
    case VM_CBOR_MAJOR_ARRAY:
    case VM_CBOR_MAJOR_MAP: {
        // Every item takes at least one byte.
        if (h.Value > Unread(buffer) - h.Length)
            return VM_CBOR_PARTIAL("Reading out of bounds of CBOR buffer");
        ConsumeChecked(buffer, h.Length);
        // The value is bounded by the 32-bit unread count by now, so doubling it cannot overflow.
        uint64_t items = h.Major == VM_CBOR_MAJOR_MAP ? h.Value * 2 : h.Value;
        for (uint64_t i = 0; i < items; i++)
            VM_TRY(SkipItem(buffer, depth + 1));
        return nullptr;
    }
    // Tags, major 6, are refused.
    default:
        return VM_ERROR_APP("Unsupported major type");
    }
}

}  // namespace

const char* Vm_CborBuffer_GetPartialErrorCategory(void) { return kPartialCategory; }

// Overwrites the struct without freeing anything, so it must not be called on a buffer that still
// owns bytes.
VmError* Vm_CborBuffer_Initialize(VmCborBuffer* buffer) {
    *buffer = {};
    buffer->Bytes = sdsempty();
    if (!buffer->Bytes)
        return VM_ERROR_APP("Unable to allocate bytes for CBOR buffer");
    return nullptr;
}

// Clearing the struct after the free makes a second call harmless, and a buffer whose
// initialization failed can be passed too.
void Vm_CborBuffer_Finalize(VmCborBuffer* buffer, VmError** errorSlot) {
    if (buffer->Bytes)
        sdsfree(buffer->Bytes);
    *buffer = {};
}

// Discards unread data but keeps the allocation, so later writes reuse the capacity.
VmError* Vm_CborBuffer_Reset(VmCborBuffer* buffer) {
    buffer->WriteIndex = buffer->ReadIndex = 0;
    return nullptr;
}

// Lends out the unread bytes without consuming them. The pointer holds only until a write grows
// the buffer or Vm_CborBuffer_Compact shifts its contents.
VmError* Vm_CborBuffer_GetBytes(VmCborBuffer* buffer, const uint8_t** outPointer, uint32_t* outLength) {
    if (outPointer)
        *outPointer = ReadPointer(buffer);
    if (outLength)
        *outLength = Unread(buffer);
    return nullptr;
}

VmError* Vm_CborBuffer_Write(VmCborBuffer* buffer, const void* bytes, size_t n) {
    // Both indexes are 32 bits wide, so the end of the data has to stay within that range.
    // Subtracting on the right keeps the test itself from overflowing.
    if (n > UINT32_MAX - buffer->WriteIndex)
        return VM_ERROR_APP("Unable to reallocate CBOR buffer");
    uint64_t end = (uint64_t)buffer->WriteIndex + n;
    size_t capacity = sdslen(buffer->Bytes);
    if (capacity < end) {
        // Rounds the shortage up to whole steps: with a capacity of 4096 and an end of 4097, one
        // step is added, giving 8192.
        uint64_t steps = (end - capacity + kGrowStep - 1) / kGrowStep;
        uint64_t grown = capacity + steps * kGrowStep;
        // sdsgrowzero also raises the sds length, which is what records the new capacity. If it
        // fails, the buffer keeps its old bytes and indexes.
        sds s = grown <= SIZE_MAX ? sdsgrowzero(buffer->Bytes, (size_t)grown) : nullptr;
        if (!s)
            return VM_ERROR_APP("Unable to reallocate CBOR buffer");
        buffer->Bytes = s;
    }
    if (n > 0)
        memcpy(buffer->Bytes + buffer->WriteIndex, bytes, n);
    buffer->WriteIndex = (uint32_t)end;
    return nullptr;
}

VmError* __CborBufferWriteHeadGrowing(VmCborBuffer* buffer, uint8_t major, uint64_t value) {
    uint8_t head[9];
    // The head is encoded while the arguments are evaluated, before the write starts; the call's
    // result is the number of bytes to write. Nine bytes hold the largest head, one byte plus an
    // 8-byte argument.
    VM_TRY(Vm_CborBuffer_Write(buffer, head, __CborBufferPutHead(head, major, value)));
    return nullptr;
}

VmError* __CborBufferWriteByteGrowing(VmCborBuffer* buffer, uint8_t b) {
    VM_TRY(Vm_CborBuffer_Write(buffer, &b, 1));
    return nullptr;
}

VmError* __CborBufferWriteStringGrowing(VmCborBuffer* buffer, uint8_t major, const void* bytes, size_t n) {
    VM_TRY(__CborBufferWriteHead(buffer, major, n));
    VM_TRY(Vm_CborBuffer_Write(buffer, bytes, n));
    return nullptr;
}

VmError* __CborBufferInvalidArrayCount(int32_t count) { return VM_ERROR_APP("Invalid array count %d", count); }

VmError* Vm_CborBuffer_Peek(VmCborBuffer* buffer, void* destination, size_t n) {
    VM_TRY(CheckUnread(buffer, n));
    // A null destination turns the call into a plain check that n bytes are available.
    if (destination && n > 0)
        memcpy(destination, ReadPointer(buffer), n);
    return nullptr;
}

VmError* Vm_CborBuffer_Consume(VmCborBuffer* buffer, size_t n) {
    if (n > Unread(buffer))
        return VM_CBOR_PARTIAL("Consuming out of bounds of CBOR buffer");
    ConsumeChecked(buffer, (uint32_t)n);
    return nullptr;
}

VmError* Vm_CborBuffer_Read(VmCborBuffer* buffer, void* destination, size_t n) {
    VM_TRY(Vm_CborBuffer_Peek(buffer, destination, n));
    // The peek has shown that n is no larger than the 32-bit unread count, so the cast loses
    // nothing.
    ConsumeChecked(buffer, (uint32_t)n);
    return nullptr;
}

// Moves the unread bytes to the front so that consumed space can be written again. With ReadIndex
// 100 and WriteIndex 130, 30 bytes move to offset 0, the indexes become 0 and 30, and 100 is
// reported, by which a caller can correct offsets it has kept.
VmError* Vm_CborBuffer_Compact(VmCborBuffer* buffer, uint32_t* outDropped) {
    uint32_t dropped = buffer->ReadIndex;
    if (dropped != 0) {
        // The source and target ranges can overlap, which memcpy does not allow.
        memmove(buffer->Bytes, buffer->Bytes + dropped, Unread(buffer));
        buffer->WriteIndex -= dropped;
        buffer->ReadIndex = 0;
    }
    if (outDropped)
        *outDropped = dropped;
    return nullptr;
}

VmError* Vm_CborBuffer_PeekCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t* outMajor, uint8_t* outMinor) {
    uint8_t b = 0;
    VM_TRY(Vm_CborBuffer_Peek(buffer, &b, 1));
    // For example, 0x82 gives major 4 and minor 2, an array of two items.
    if (outMajor)
        *outMajor = b >> 5;
    if (outMinor)
        *outMinor = b & 0x1F;
    return nullptr;
}

// Consumes the first byte only; argument bytes that belong to the head remain to be read.
VmError* Vm_CborBuffer_ReadCborMajorTypeAndMinorType(VmCborBuffer* buffer, uint8_t* outMajor, uint8_t* outMinor) {
    VM_TRY(Vm_CborBuffer_PeekCborMajorTypeAndMinorType(buffer, outMajor, outMinor));
    ConsumeChecked(buffer, 1);
    return nullptr;
}

// Writes the low n bytes of value, highest first and without a head: 0x1234 with n = 2 becomes
// 0x12 0x34. The caller chooses n wide enough for the value.
VmError* Vm_CborBuffer_WriteCborUInteger(VmCborBuffer* buffer, uint64_t value, int n) {
    if (n < 0)
        return VM_ERROR_APP("Invalid length");
    if (n > 8)
        return VM_ERROR_APP("Unable to write CBOR uints larger than 64 bits");
    uint8_t bytes[8];
    for (int i = n - 1; i >= 0; i--, value >>= 8)
        bytes[i] = (uint8_t)value;
    VM_TRY(Vm_CborBuffer_Write(buffer, bytes, (size_t)n));
    return nullptr;
}

VmError* Vm_CborBuffer_PeekCborUInteger(VmCborBuffer* buffer, int n, uint64_t* outValue) {
    if (n < 0)
        return VM_ERROR_APP("Invalid length");
    if (n > 8)
        return VM_ERROR_APP("Unable to read CBOR uints larger than 64 bits");
    VM_TRY(CheckUnread(buffer, (uint64_t)n));
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | ReadPointer(buffer)[i];
    if (outValue)
        *outValue = v;
    return nullptr;
}

VmError* Vm_CborBuffer_ReadCborUInteger(VmCborBuffer* buffer, int n, uint64_t* outValue) {
    VM_TRY(Vm_CborBuffer_PeekCborUInteger(buffer, n, outValue));
    ConsumeChecked(buffer, (uint32_t)n);
    return nullptr;
}

VmError* Vm_CborBuffer_PeekCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t* outMajor, uint64_t* outValue,
                                                    uint32_t* outHeadLength) {
    Head h = {};
    VM_TRY(PeekHead(buffer, &h));
    if (h.Minor == kMinorIndefinite)
        return VM_ERROR_APP("Unexpected minor value");
    if (outMajor)
        *outMajor = h.Major;
    if (outValue)
        *outValue = h.Value;
    if (outHeadLength)
        *outHeadLength = h.Length;
    return nullptr;
}

// For strings, arrays and maps this consumes just the head, leaving the read position at the
// payload or first item.
VmError* Vm_CborBuffer_ReadCborMajorTypeAndUInteger(VmCborBuffer* buffer, uint8_t* outMajor, uint64_t* outValue) {
    uint32_t length = 0;
    VM_TRY(Vm_CborBuffer_PeekCborMajorTypeAndUInteger(buffer, outMajor, outValue, &length));
    ConsumeChecked(buffer, length);
    return nullptr;
}

VmError* Vm_CborBuffer_ReadUInteger(VmCborBuffer* buffer, uint64_t* outValue) {
    uint8_t major = 0;
    uint64_t v = 0;
    VM_TRY(Vm_CborBuffer_ReadCborMajorTypeAndUInteger(buffer, &major, &v));
    // The head is already consumed when the major is found to be wrong, so the same item cannot be
    // read again as another type.
    if (major != VM_CBOR_MAJOR_UINT) {
        if (outValue)
            *outValue = 0;
        return VM_ERROR_APP("Unexpected major type '%d'", major);
    }
    if (outValue)
        *outValue = v;
    return nullptr;
}

VmError* Vm_CborBuffer_ReadInteger(VmCborBuffer* buffer, int64_t* outValue) {
    uint8_t major = 0;
    uint64_t v = 0;
    VM_TRY(Vm_CborBuffer_ReadCborMajorTypeAndUInteger(buffer, &major, &v));
    if (major != VM_CBOR_MAJOR_UINT && major != VM_CBOR_MAJOR_NINT)
        return VM_ERROR_APP("Unexpected major type '%d'", major);
    if (outValue)
        *outValue = (int64_t)(major == VM_CBOR_MAJOR_NINT ? ~v : v);
    return nullptr;
}

// Accepts any length up to capacity. outLength may be null; otherwise it also receives the length
// of a string that was too large.
VmError* Vm_CborBuffer_ReadBytes(VmCborBuffer* buffer, void* destination, size_t capacity, size_t* outLength) {
    VM_TRY(ReadIntoCaller(buffer, VM_CBOR_MAJOR_BYTES, destination, capacity, false, outLength));
    return nullptr;
}

VmError* Vm_CborBuffer_ReadBytesExact(VmCborBuffer* buffer, void* destination, size_t n) {
    if (!buffer)
        return VM_ERROR_CREATE(Vm_Error_GetAssertErrorCategory(), "Assertion failed: Buffer != NULL");
    if (!destination)
        return VM_ERROR_CREATE(Vm_Error_GetAssertErrorCategory(), "Assertion failed: Bytes != NULL");
    VM_TRY(ReadIntoCaller(buffer, VM_CBOR_MAJOR_BYTES, destination, n, true, nullptr));
    return nullptr;
}

VmError* Vm_CborBuffer_ReadSdsBytes(VmCborBuffer* buffer, sds* slot) {
    VM_TRY(ReadIntoSds(buffer, VM_CBOR_MAJOR_BYTES, slot, "Unable to resize bytes"));
    return nullptr;
}

VmError* Vm_CborBuffer_WriteCString(VmCborBuffer* buffer, const char* text) {
    VM_TRY(Vm_CborBuffer_WriteString(buffer, text, strlen(text)));
    return nullptr;
}

VmError* Vm_CborBuffer_ReadString(VmCborBuffer* buffer, char* destination, size_t capacity, size_t* outLength) {
    VM_TRY(ReadIntoCaller(buffer, VM_CBOR_MAJOR_TEXT, destination, capacity, false, outLength));
    return nullptr;
}

VmError* Vm_CborBuffer_ReadCString(VmCborBuffer* buffer, char* destination, size_t size) {
    size_t length = 0;
    // One byte is held back for the terminator, so a size of 8 takes texts of up to 7 bytes.
    VM_TRY(ReadIntoCaller(buffer, VM_CBOR_MAJOR_TEXT, destination, size > 0 ? size - 1 : 0, false, &length));
    if (size == 0)  // only an empty text fits, and no terminator
        return VM_ERROR_APP("Provided buffer is too small for %lld bytes", 1LL);
    destination[length] = '\0';
    return nullptr;
}

VmError* Vm_CborBuffer_ReadSdsString(VmCborBuffer* buffer, sds* slot) {
    VM_TRY(ReadIntoSds(buffer, VM_CBOR_MAJOR_TEXT, slot, "Unable to resize string"));
    return nullptr;
}

VmError* Vm_CborBuffer_ReadArrayHead(VmCborBuffer* buffer, int32_t* outCount) {
    VM_TRY(ReadContainerHead(buffer, VM_CBOR_MAJOR_ARRAY, "Array", outCount));
    return nullptr;
}

// The count is in entries, so the caller reads twice as many items; -1 stands for an indefinite
// length.
VmError* Vm_CborBuffer_ReadMapHead(VmCborBuffer* buffer, int32_t* outCount) {
    VM_TRY(ReadContainerHead(buffer, VM_CBOR_MAJOR_MAP, "Map", outCount));
    return nullptr;
}

namespace {

// Consumes the byte only on a match, so the caller can go on to read the item normally. An empty
// buffer is a partial error and not a mismatch, and the flag is then already false.
VmError* ReadIfByte(VmCborBuffer* buffer, uint8_t expected, bool* outMatched) {
    if (outMatched)
        *outMatched = false;
    uint8_t b = 0;
    VM_TRY(Vm_CborBuffer_Peek(buffer, &b, 1));
    if (b == expected) {
        ConsumeChecked(buffer, 1);
        if (outMatched)
            *outMatched = true;
    }
    return nullptr;
}

}  // namespace

VmError* Vm_CborBuffer_ReadIfIndefiniteLengthEndMarker(VmCborBuffer* buffer, bool* outIsEnd) {
    VM_TRY(ReadIfByte(buffer, kBreak, outIsEnd));
    return nullptr;
}

VmError* Vm_CborBuffer_ReadBoolean(VmCborBuffer* buffer, bool* outValue) {
    uint8_t major = 0, minor = 0;
    // The byte is consumed before it is checked, so a wrong type leaves the read position after
    // it.
    VM_TRY(Vm_CborBuffer_ReadCborMajorTypeAndMinorType(buffer, &major, &minor));
    if (major != VM_CBOR_MAJOR_SIMPLE)
        return VM_ERROR_APP("Unexpected major type");
    // The major is known by now, so comparing the low five bits is enough: 20 for false and 21 for
    // true.
    if (minor != (kFalse & 0x1F) && minor != (kTrue & 0x1F))
        return VM_ERROR_APP("Unexpected minor type");
    if (outValue)
        *outValue = minor == (kTrue & 0x1F);
    return nullptr;
}

VmError* Vm_CborBuffer_ReadIfNull(VmCborBuffer* buffer, bool* outIsNull) {
    VM_TRY(ReadIfByte(buffer, kNull, outIsNull));
    return nullptr;
}

VmError* Vm_CborBuffer_Skip(VmCborBuffer* buffer) {
    uint32_t start = buffer->ReadIndex;
    VmError* error = SkipItem(buffer, 0);
    if (error) {
        // Undoes the partial progress of SkipItem, so a skip that ran out of bytes can be repeated
        // from the start of the item when more have arrived.
        buffer->ReadIndex = start;
        return VM_ERROR_TRACE(error);
    }
    return nullptr;
}
