// Incremental COBS (Consistent Overhead Byte Stuffing) coding.
//
// Frames are delimited by zero bytes. Between two zero bytes a frame's data
// is split at its own zero bytes into runs; each run travels as a code byte
// (run length + 1) followed by the run. A run of 254 non-zero bytes is sent
// with code 255 and owes no zero byte; the zero implied after the last run of
// a frame is not sent.
//
// A stream holds at most one group (code byte and up to 254 data bytes) and
// never allocates, so it can sit between a serial port and a message parser
// or turn messages into a byte queue. Bytes may be fed in any chunking; the
// output goes to a callback. One stream either decodes or encodes until it is
// reset (a finished frame resets it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vm-error.h"

// Receives output: bytes and their count, or (null, 0) for a frame end.
// An error stops the feeding call, which traces and returns it.
typedef VmError* (*VmCobsStreamCallback)(const uint8_t* bytes, size_t count, void* userData);

struct VmCobsStream {
    int Mode;               // 0 idle, 1 decoding, 2 encoding
    uint8_t Group[255];     // code byte, then the group's data bytes
    size_t Index;           // bytes held in Group, code byte included
    bool NoZeroPending;     // decoding: the previous group owes no zero byte
};

[[nodiscard]] VmError* Vm_CobsStream_Initialize(VmCobsStream* Stream);
// Back to idle; a partial group is dropped.
[[nodiscard]] VmError* Vm_CobsStream_Reset(VmCobsStream* Stream);

// Feeds encoded bytes. The callback receives the decoded data in pieces (a
// piece is one group's data, preceded by the zero byte the previous group
// owed) and (null, 0) at every zero byte; the bytes of an unfinished group
// are dropped at a zero byte. On a callback error the rest of the input is
// not processed. Fails on a stream that is encoding.
[[nodiscard]] VmError* Vm_CobsStream_Decode(VmCobsStream* Stream, const uint8_t* Buffer, size_t Count,
                                            VmCobsStreamCallback callback, void* userData);

// Feeds plain bytes; (null, 0) ends the frame: the last group and one zero
// byte are sent and the stream resets. To frame a message, end a frame,
// encode the message and end the frame again: 0x00, data, 0x00. Fails on a
// stream that is decoding.
[[nodiscard]] VmError* Vm_CobsStream_Encode(VmCobsStream* Stream, const uint8_t* Buffer, size_t Count,
                                            VmCobsStreamCallback callback, void* userData);
