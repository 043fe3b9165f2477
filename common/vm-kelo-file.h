// Recording file records.
//
// Bus traffic is stored and passed between programs as a sequence of
// self-delimiting binary records. Every record starts with a 14-byte head,
// little-endian throughout:
//
//   offset 0  1 byte   Start-Of-Buffer marker 0xA5
//   offset 1  1 byte   type, a byte whose high and low nibbles are equal
//   offset 2  2 bytes  length of the whole record, head included
//   offset 4  2 bytes  the same length again
//   offset 6  8 bytes  time stamp, signed milliseconds since 1970-01-01 UTC
//
// Types: 0x44 header set (head only, starts a set of packets), 0x66 packet
// (destination, source, protocol, command, payload length, reserved, then
// the payload: four decoded data bytes per frame), 0x77 channel (the bus
// line of the packet records that follow), 0x88 raw data (its body belongs
// to the recorder; here only its head is decoded).
//
// `VmKeloRecordReadStream` finds records in a byte stream of any chunking:
// a record is delivered once the head of the next one (or the end of the
// data) confirms its length, and damaged stretches are skipped one byte at a
// time until a plausible head turns up again.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vm-error.h"

enum : uint8_t {
    KELO_RECORD_TYPE_HEADER_SET = 0x44,
    KELO_RECORD_TYPE_PACKET = 0x66,
    KELO_RECORD_TYPE_CHANNEL = 0x77,
    KELO_RECORD_TYPE_RAW_DATA = 0x88,
};

enum : size_t {
    KELO_RECORD_HEAD_LENGTH = 14,
    KELO_RECORD_HEADER_SET_LENGTH = 14,
    KELO_RECORD_PACKET_HEAD_LENGTH = 26,  // the packet record without its payload
    KELO_RECORD_CHANNEL_LENGTH = 16,
    KELO_RECORD_MAX_LENGTH = 65535,
};

// One record, decoded. Fields a type does not carry are 0. `Payload` points
// into the decoded bytes (never copied) and is valid as long as they are.
struct VmKeloRecord {
    uint8_t Type;
    int64_t Timestamp;
    uint16_t Destination;
    uint16_t Source;
    uint16_t Protocol;
    uint16_t Command;
    uint16_t PayloadLength;
    uint16_t Reserved;
    const uint8_t* Payload;
    uint16_t Channel;
};

// Writes one record of type 0x44, 0x66 or 0x77 into `output`; `outLength`
// (may be null) receives the record length, or 0 on an error.
// Errors (App): "Unsupported record type", "Buffer too small" (capacity below
// the record length), "Payload too long" (a packet record longer than the
// 16-bit length fields can hold). A payload length above 0 needs a payload.
[[nodiscard]] VmError* Vm_KeloRecord_Encode(const VmKeloRecord* record, uint8_t* output, size_t capacity,
                                            size_t* outLength);

// Checks and decodes the record at the start of `bytes`. Errors (App), in the
// order checked: "Buffer too small", "Missing Start-Of-Buffer marker", "Type
// is invalid", "Length1 and Length2 mismatch", "Incomplete Buffer", then for
// packet records "Buffer too small" (below 26 bytes) or "Incomplete Buffer"
// (payload beyond the length), for channel records "Buffer too small". On an
// error `Payload` is null and the fields not yet read are 0. A record longer
// than its type needs decodes; the extra bytes are ignored.
[[nodiscard]] VmError* Vm_KeloRecord_Decode(const uint8_t* bytes, size_t count, VmKeloRecord* outRecord);

struct VmKeloRecordReadStream;

// Called once per record found (its result is ignored and freed), and once
// with (null, 0) at the end of the data (its result is returned by EndData).
typedef VmError* (*VmKeloRecordReadStreamCallback)(VmKeloRecordReadStream* stream, const uint8_t* record,
                                                   size_t length);

// Caller-owned (about 64 KiB, no heap memory). Set `Callback` and `UserData`
// after initialisation. At most 32 KiB of unparsed bytes are kept between
// pushes, so a damaged stretch longer than that loses its oldest bytes.
struct VmKeloRecordReadStream {
    uint8_t Buffer[65536];
    uint32_t BufferLength;
    VmKeloRecordReadStreamCallback Callback;
    void* UserData;
};

void Vm_KeloRecordReadStream_Initialize(VmKeloRecordReadStream* stream);
// Appends the bytes and delivers every record whose length the data so far
// confirms. A count of 0 or less does nothing.
[[nodiscard]] VmError* Vm_KeloRecordReadStream_PushData(VmKeloRecordReadStream* stream, const uint8_t* bytes,
                                                        ssize_t count);
// Pushes the whole file in 4096-byte chunks under a shared flock. Errors:
// "Unable to open file", "Unable to lock file", "Unable to allocate buffer",
// "Unable to read file"; records delivered before a read error stay delivered.
[[nodiscard]] VmError* Vm_KeloRecordReadStream_PushDataFromFile(VmKeloRecordReadStream* stream,
                                                                const char* path);
// Delivers a last record that ends exactly at the end of the data, then calls
// the callback with (null, 0) and returns its result. A trailing partial
// record is never delivered.
[[nodiscard]] VmError* Vm_KeloRecordReadStream_EndData(VmKeloRecordReadStream* stream);
