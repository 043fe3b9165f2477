/*
 * Encodes and decodes single binary records, and picks records out of a byte stream that may
 * arrive in pieces or be damaged. Pushed bytes are appended to the stream's buffer and parsed at
 * once; a record goes to the callback when what follows it confirms its length, and the
 * unconfirmed rest moves to the front for the next push. EndData has to come last, since the final
 * record has nothing behind it to confirm it. The callback gets raw bytes, which it can pass to
 * Vm_KeloRecord_Decode.
 */
#include "vm-kelo-file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "vm-file-utils.h"

namespace {

constexpr uint8_t kStartOfBuffer = 0xA5;
constexpr size_t kCandidateHeadLength = 6;
constexpr size_t kKeepAfterDamage = 32768;
constexpr size_t kFileChunk = 4096;

// Built from single bytes, so neither the host's byte order nor the alignment of p matters: 0x1A
// 0x00 gives 26.
uint16_t __Get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void __Put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

int64_t __Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return (int64_t)v;
}

void __Put64(uint8_t* p, int64_t value) {
    uint64_t v = (uint64_t)value;
    for (int i = 0; i < 8; i++, v >>= 8) p[i] = (uint8_t)v;
}

bool __IsValidType(uint8_t type) { return (type >> 4) == (type & 0x0F); }

// The length of the record a position plausibly starts, 0 when it starts
// none. `available` must be at least kCandidateHeadLength.
size_t __CandidateLength(const uint8_t* p) {
    // A stored length of 0 also reads as no record, so __Parse moves on by one byte instead of
    // staying at the same position forever.
    if (p[0] != kStartOfBuffer || !__IsValidType(p[1])) return 0;
    uint16_t length1 = __Get16(p + 2);
    return length1 == __Get16(p + 4) ? length1 : 0;
}

// Whether the last `available` (fewer than kCandidateHeadLength) bytes of
// the data can be the start of a record head: an append cut off there.
bool __IsHeadStart(const uint8_t* p, size_t available) {
    // Tests just the fields that have arrived, so an empty rest passes. With 5 bytes the second
    // length is half there, and its low byte must equal that of the first, p[2].
    if (available >= 1 && p[0] != kStartOfBuffer) return false;
    if (available >= 2 && !__IsValidType(p[1])) return false;
    if (available >= 4 && __Get16(p + 2) < KELO_RECORD_HEAD_LENGTH) return false;
    if (available >= 5 && p[4] != p[2]) return false;
    return true;
}

// The record pointer leads into the stream's buffer and holds until the callback returns, because
// __Parse moves the bytes afterwards. The callback must not push into this stream: __Parse works
// with an end it read beforehand.
void __DeliverRecord(VmKeloRecordReadStream* stream, const uint8_t* record, size_t length) {
    VmError* ignored = stream->Callback != nullptr ? stream->Callback(stream, record, length) : nullptr;
    Vm_Error_FreeError(&ignored);
}

// One pass over the buffer; `atEnd` allows a record that ends exactly at the
// end of the data, or that is followed only by the start of a head. Drops what it consumed and trims what a damaged stretch
// left behind.
void __Parse(VmKeloRecordReadStream* stream, bool atEnd) {
    const size_t end = stream->BufferLength;
    const uint8_t* buffer = stream->Buffer;
    size_t position = 0;
    // position is where the search stands, consumed the end of the last delivered record. Skipped
    // bytes do not advance consumed, so they stay buffered and are searched again with the next
    // push.
    size_t consumed = 0;
    while (end - position >= kCandidateHeadLength) {
        size_t length = __CandidateLength(buffer + position);
        if (length == 0) {
            position++;
            continue;
        }
        size_t next = position + length;
        // Two header sets of 14 bytes pushed together: the first has next = 14 with 14 bytes
        // behind it, enough to see the second head, and is delivered. The second has next = 28,
        // the end of the data, and waits for more bytes or for EndData.
        if (next <= end && end - next >= kCandidateHeadLength) {
            if (__CandidateLength(buffer + next) != 0) {
                __DeliverRecord(stream, buffer + position, length);
                position = consumed = next;
            } else {
                // One byte on, not a whole length: the length itself may be the damaged part, and
                // a real head may lie inside the stretch it claims.
                position++;
            }
            continue;
        }
        if (!atEnd) {
            // Waiting would let the trim below cut this head and the records
            // behind it: a length this far off is damage, not a record.
            if (end - position > kKeepAfterDamage) {
                position++;
                continue;
            }
            break;
        }
        if (next == end || (next < end && __IsHeadStart(buffer + next, end - next))) {
            __DeliverRecord(stream, buffer + position, length);
            position = consumed = next;
        } else {
            position++;
        }
    }

    size_t remaining = end - consumed;
    if (remaining >= kKeepAfterDamage) {
        // Drops the oldest bytes. A head the loop stopped to wait for survives, since it starts at
        // most 32768 bytes before the end.
        consumed = end - kKeepAfterDamage;
        remaining = kKeepAfterDamage;
    }
    if (consumed > 0 && remaining > 0) memmove(stream->Buffer, stream->Buffer + consumed, remaining);
    stream->BufferLength = (uint32_t)remaining;
}

}  // namespace

VmError* Vm_KeloRecord_Encode(const VmKeloRecord* record, uint8_t* output, size_t capacity, size_t* outLength) {
    if (outLength != nullptr) *outLength = 0;
    VM_ASSERT(record != nullptr);
    size_t length;
    switch (record->Type) {
        case KELO_RECORD_TYPE_HEADER_SET: length = KELO_RECORD_HEADER_SET_LENGTH; break;
        case KELO_RECORD_TYPE_CHANNEL: length = KELO_RECORD_CHANNEL_LENGTH; break;
        case KELO_RECORD_TYPE_PACKET:
            length = KELO_RECORD_PACKET_HEAD_LENGTH + (size_t)record->PayloadLength;
            // Both lengths are stored in 16 bits: 26 + 65509 = 65535 is the longest packet record,
            // although PayloadLength could hold up to 65535.
            if (length > KELO_RECORD_MAX_LENGTH)
                return VM_ERROR_APP("Payload too long");
            VM_ASSERT(record->PayloadLength == 0 || record->Payload != nullptr);
            break;
        default: return VM_ERROR_APP("Unsupported record type");
    }
    if (capacity < length) return VM_ERROR_APP("Buffer too small");
    VM_ASSERT(output != nullptr);

    output[0] = kStartOfBuffer;
    output[1] = record->Type;
    __Put16(output + 2, (uint16_t)length);
    __Put16(output + 4, (uint16_t)length);
    __Put64(output + 6, record->Timestamp);
    if (record->Type == KELO_RECORD_TYPE_PACKET) {
        __Put16(output + 14, record->Destination);
        __Put16(output + 16, record->Source);
        __Put16(output + 18, record->Protocol);
        __Put16(output + 20, record->Command);
        __Put16(output + 22, record->PayloadLength);
        __Put16(output + 24, record->Reserved);
        if (record->PayloadLength > 0) memcpy(output + 26, record->Payload, record->PayloadLength);
    } else if (record->Type == KELO_RECORD_TYPE_CHANNEL) {
        __Put16(output + 14, record->Channel);
    }
    if (outLength != nullptr) *outLength = length;
    return nullptr;
}

VmError* Vm_KeloRecord_Decode(const uint8_t* bytes, size_t count, VmKeloRecord* outRecord) {
    VM_ASSERT(outRecord != nullptr);
    *outRecord = VmKeloRecord{};
    if (count < KELO_RECORD_HEAD_LENGTH) return VM_ERROR_APP("Buffer too small");
    VM_ASSERT(bytes != nullptr);
    if (bytes[0] != kStartOfBuffer) return VM_ERROR_APP("Missing Start-Of-Buffer marker");
    outRecord->Type = bytes[1];
    if (!__IsValidType(bytes[1])) return VM_ERROR_APP("Type is invalid");
    uint16_t length = __Get16(bytes + 2);
    if (length != __Get16(bytes + 4)) return VM_ERROR_APP("Length1 and Length2 mismatch");
    // Stored before the completeness check, so a caller holding just the 14-byte head still gets
    // type and time stamp along with the error.
    outRecord->Timestamp = __Get64(bytes + 6);
    if (count < length) return VM_ERROR_APP("Incomplete Buffer");

    if (outRecord->Type == KELO_RECORD_TYPE_PACKET) {
        if (length < KELO_RECORD_PACKET_HEAD_LENGTH) return VM_ERROR_APP("Buffer too small");
        outRecord->Destination = __Get16(bytes + 14);
        outRecord->Source = __Get16(bytes + 16);
        outRecord->Protocol = __Get16(bytes + 18);
        outRecord->Command = __Get16(bytes + 20);
        outRecord->PayloadLength = __Get16(bytes + 22);
        outRecord->Reserved = __Get16(bytes + 24);
        if (KELO_RECORD_PACKET_HEAD_LENGTH + (size_t)outRecord->PayloadLength > length)
            return VM_ERROR_APP("Incomplete Buffer");
        outRecord->Payload = bytes + KELO_RECORD_PACKET_HEAD_LENGTH;
    } else if (outRecord->Type == KELO_RECORD_TYPE_CHANNEL) {
        if (length < KELO_RECORD_CHANNEL_LENGTH) return VM_ERROR_APP("Buffer too small");
        outRecord->Channel = __Get16(bytes + 14);
    }
    return nullptr;
}

void Vm_KeloRecordReadStream_Initialize(VmKeloRecordReadStream* stream) {
    stream->BufferLength = 0;
    stream->Callback = nullptr;
    stream->UserData = nullptr;
}

VmError* Vm_KeloRecordReadStream_PushData(VmKeloRecordReadStream* stream, const uint8_t* bytes, ssize_t count) {
    VM_ASSERT(stream != nullptr);
    if (count <= 0) return nullptr;
    VM_ASSERT(bytes != nullptr);
    size_t left = (size_t)count;
    while (left > 0) {
        // room is at least 32768, half the buffer, because __Parse leaves no more than the other
        // half behind. The loop therefore advances even for a count larger than the buffer.
        size_t room = sizeof(stream->Buffer) - stream->BufferLength;
        size_t take = left < room ? left : room;
        memcpy(stream->Buffer + stream->BufferLength, bytes, take);
        stream->BufferLength += (uint32_t)take;
        bytes += take;
        left -= take;
        __Parse(stream, false);
    }
    return nullptr;
}

VmError* Vm_KeloRecordReadStream_PushDataFromFile(VmKeloRecordReadStream* stream, const char* path) {
    VM_ASSERT(stream != nullptr);
    VM_ASSERT(path != nullptr);
    // The last record of the file stays buffered until more data or EndData confirms it, and
    // several files pushed in a row read as one stream.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_POSIX("Unable to open file");
    VmError* error = nullptr;
    uint8_t* chunk = nullptr;
    if (Vm_FileUtils_LockFile(fd, LOCK_SH) != 0) {
        error = VM_ERROR_POSIX("Unable to lock file");
    } else if ((chunk = (uint8_t*)malloc(kFileChunk)) == nullptr) {
        error = VM_ERROR_APP("Unable to allocate buffer");
    } else {
        for (;;) {
            ssize_t n = read(fd, chunk, kFileChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = VM_ERROR_POSIX("Unable to read file");
                break;
            }
            if (n == 0) break;
            error = VM_ERROR_TRACE(Vm_KeloRecordReadStream_PushData(stream, chunk, n));
            if (error != nullptr) break;
        }
    }
    free(chunk);
    close(fd);
    return error;
}

VmError* Vm_KeloRecordReadStream_EndData(VmKeloRecordReadStream* stream) {
    VM_ASSERT(stream != nullptr);
    // The parse comes first, so that the last record reaches the callback before the (null, 0)
    // call that marks the end.
    __Parse(stream, true);
    if (stream->Callback == nullptr) return nullptr;
    return VM_ERROR_TRACE(stream->Callback(stream, nullptr, 0));
}
