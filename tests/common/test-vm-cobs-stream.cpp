/*
 * Checks a streaming COBS encoder and decoder against a whole-buffer reference encoder and against
 * frames written out by hand. Encode and Decode feed a fresh stream in chunks of a chosen size,
 * and Record, passed as the callback, gathers the output in a Recorder. An encode call without
 * bytes ends the frame; made once before and once after the data, it gives a wire form with a zero
 * at both ends, the shape ReferenceEncode also builds. The later tests rely on the stream holding
 * its direction in mid-frame, until a frame end or a reset.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vm-cobs-stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What a callback received: every call as one piece; a frame end as "END".
struct Recorder {
    // A frame end is stored as an empty piece, which stays distinct from data because Record
    // expects at least one byte in a data call.
    std::vector<Bytes> pieces;
    Bytes all;       // every byte delivered, frame ends left out
    int frameEnds = 0;
    // Zero-based index of the call to refuse; -1 matches none, since calls counts up from 0.
    int failOnCall = -1;
    int calls = 0;
};

VmError* Record(const uint8_t* bytes, size_t count, void* userData) {
    auto* r = (Recorder*)userData;
    // The refused call is counted but leaves nothing in pieces or all.
    if (r->calls++ == r->failOnCall) return VM_ERROR_APP("sink full");
    if (bytes == nullptr) {
        EXPECT_EQ(count, 0u);
        r->frameEnds++;
        r->pieces.push_back(Bytes{});
        return nullptr;
    }
    EXPECT_GT(count, 0u) << "no call without bytes";
    r->pieces.emplace_back(bytes, bytes + count);
    r->all.insert(r->all.end(), bytes, bytes + count);
    return nullptr;
}

// Plain whole-buffer COBS, written from the textbook form, as the reference.
Bytes ReferenceEncode(const Bytes& data) {
    if (data.empty()) return {0, 0};  // a frame end on an idle stream is a lone zero
    Bytes out{0};
    // The length of a group is known only at its end, so a placeholder is pushed and codeAt
    // remembers where to write the code. For 11 00 22 the codes at 1 and 3 both become 02, giving
    // 00 02 11 02 22 00.
    size_t codeAt = out.size();
    out.push_back(0);
    uint8_t code = 1;
    for (uint8_t b : data) {
        if (b == 0) {
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
            continue;
        }
        out.push_back(b);
        // The code is one more than the bytes in its group, so it reaches 255 after 254 bytes.
        // Such a group closes without standing for a zero.
        if (++code == 255) {
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
        }
    }
    // A group that holds nothing after a full one is not sent.
    bool lastIsEmptyAfterFull = code == 1 && codeAt >= 256 && out[codeAt - 255] == 255 &&
                                (data.empty() || data.back() != 0);
    // After 254 non-zero bytes codeAt is 256 and out[1] is 255, so the placeholder goes. If a zero
    // follows them, the last group stays as 01: without it the decoder would drop the zero owed by
    // the group before. The test for 256 keeps the index from going below the first code.
    if (lastIsEmptyAfterFull)
        out.pop_back();
    else
        out[codeAt] = code;
    out.push_back(0);
    return out;
}

// Feeds `data` in chunks of `chunk` bytes (0: all at once) through an encoder
// framed by two frame ends.
Bytes Encode(const Bytes& data, size_t chunk) {
    VmCobsStream s;
    Recorder r;
    VmErrorPtr e(Vm_CobsStream_Initialize(&s));
    EXPECT_EQ(e, nullptr);
    // A frame end on the idle stream puts out the leading zero that ReferenceEncode also starts
    // with.
    e.reset(Vm_CobsStream_Encode(&s, nullptr, 0, Record, &r));
    EXPECT_EQ(e, nullptr);
    // One more than the size covers everything in one step and keeps the loop's step above zero.
    if (chunk == 0) chunk = data.size() + 1;
    for (size_t i = 0; i < data.size(); i += chunk) {
        e.reset(Vm_CobsStream_Encode(&s, data.data() + i, std::min(chunk, data.size() - i), Record, &r));
        EXPECT_EQ(e, nullptr);
    }
    e.reset(Vm_CobsStream_Encode(&s, nullptr, 0, Record, &r));
    EXPECT_EQ(e, nullptr);
    // Only the joined bytes are returned, so the tests do not depend on how the encoder splits its
    // output.
    return r.all;
}

// Frame ends come from the zeros in the wire bytes, so no closing call is needed. The whole
// Recorder is returned because some tests check the split into pieces.
Recorder Decode(const Bytes& wire, size_t chunk) {
    VmCobsStream s;
    Recorder r;
    VmErrorPtr e(Vm_CobsStream_Initialize(&s));
    if (chunk == 0) chunk = wire.size() + 1;
    for (size_t i = 0; i < wire.size(); i += chunk) {
        e.reset(Vm_CobsStream_Decode(&s, wire.data() + i, std::min(chunk, wire.size() - i), Record, &r));
        EXPECT_EQ(e, nullptr);
    }
    return r;
}

std::string FirstLine(const VmError* e) {
    // A missing error becomes readable text, so a comparison fails with a message instead of
    // reading through null.
    std::string m = e ? e->Message : "(no error)";
    return m.substr(0, m.find('\n'));
}

TEST(VmCobsStream, ExampleFrameBothWays) {
    Bytes wire = Encode({0x11, 0x00, 0x22}, 0);
    EXPECT_EQ(wire, (Bytes{0x00, 0x02, 0x11, 0x02, 0x22, 0x00}));
    // Code 02 delivers 11, but its zero is held back until another group follows. The zero after
    // 22 is dropped, because the frame ends there.
    Recorder r = Decode(wire, 0);
    // The leading zero is an empty frame; the owed zero leads the second piece.
    EXPECT_EQ(r.pieces, (std::vector<Bytes>{{}, {0x11}, {0x00, 0x22}, {}}));
    EXPECT_EQ(r.frameEnds, 2);
}

TEST(VmCobsStream, GroupBoundaries) {
    // A group holds at most 254 data bytes, so these runs lie just below, at and just above the
    // limit.
    Bytes run254(254, 0xA5), run255(255, 0x5A), run253(253, 0x33);
    auto cat = [](Bytes a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); return a; };
    struct Case {
        const char* name;
        Bytes plain;
        Bytes wireHead;  // the expected start of the wire form after the leading 00
        Bytes wireTail;  // and its end
    } cases[] = {
        {"254 non-zero: code 255, no 01 before the end", run254, {0xFF, 0xA5}, cat(Bytes(2, 0xA5), {0xA5, 0x00})},
        {"255 non-zero", run255, {0xFF, 0x5A}, {0x5A, 0x02, 0x5A, 0x00}},
        {"253 non-zero", run253, {0xFE, 0x33}, {0x33, 0x00}},
        {"254 then a zero", cat(run254, {0x00}), {0xFF}, {0xA5, 0x01, 0x01, 0x00}},
        {"254 then a zero and a byte", cat(run254, {0x00, 0x77}), {0xFF}, {0xA5, 0x01, 0x02, 0x77, 0x00}},
        {"ends with a zero", {0x11, 0x00}, {0x02, 0x11}, {0x01, 0x00}},
        {"one zero", {0x00}, {0x01, 0x01}, {0x00}},
        {"empty", {}, {}, {0x00}},
        {"zeros only", {0, 0, 0}, {0x01, 0x01, 0x01, 0x01}, {0x00}},
        {"508 non-zero: two full groups", cat(run254, run254), {0xFF, 0xA5}, {0xA5, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire = Encode(c.plain, 0);
        EXPECT_EQ(wire, ReferenceEncode(c.plain));
        // This must stop the test, since the iterators below would leave the vector if the wire
        // form were too short.
        ASSERT_GE(wire.size(), 1 + c.wireHead.size() + c.wireTail.size());
        EXPECT_EQ(wire[0], 0x00);
        EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 1 + c.wireHead.size()), c.wireHead);
        EXPECT_EQ(Bytes(wire.end() - c.wireTail.size(), wire.end()), c.wireTail);
        for (uint8_t b : Bytes(wire.begin() + 1, wire.end() - 1)) ASSERT_NE(b, 0) << "no zero inside a frame";
        if (c.plain.size() == 508) {
            EXPECT_EQ(wire.size(), 512u) << "FF, 254 bytes, FF, 254 bytes, between zeros";
        }
        Recorder r = Decode(wire, 0);
        EXPECT_EQ(r.all, c.plain);
        EXPECT_EQ(r.frameEnds, 2);
    }
}

TEST(VmCobsStream, RoundTripsInEveryChunking) {
    // The fixed seed gives the same buffers in every run, so a failure can be repeated.
    std::mt19937 rng(20261217);
    std::vector<Bytes> buffers;
    for (size_t n : {1, 2, 253, 254, 255, 256, 508, 509, 700}) {
        for (int zeroEvery : {0, 3, 254, 255}) {  // 0: no zeros at all
            Bytes b(n);
            for (size_t i = 0; i < n; ++i) {
                // The value lies between 1 and 255, so zeros come only from the next line, about
                // one in zeroEvery bytes.
                b[i] = (uint8_t)(rng() % 255 + 1);
                if (zeroEvery != 0 && rng() % zeroEvery == 0) b[i] = 0;
            }
            buffers.push_back(b);
        }
    }
    // Zeros right at and after the 254-byte group boundary.
    for (size_t at : {253, 254, 255}) {
        Bytes b(600, 0x42);
        b[at] = 0;
        buffers.push_back(b);
        // Two zeros in a row make an empty group, here right beside the full-group limit.
        b[at + 1] = 0;
        buffers.push_back(b);
    }
    for (const Bytes& plain : buffers) {
        SCOPED_TRACE("length " + std::to_string(plain.size()));
        // The decoder is fed the reference form, so an encoder error cannot hide a matching
        // decoder error.
        Bytes wire = ReferenceEncode(plain);
        // Chunk sizes run from 1 to 40 one by one, then 77, 114 and so on, up to one more than the
        // data.
        for (size_t chunk = 1; chunk <= plain.size() + 1; chunk += (chunk < 40 ? 1 : 37)) {
            ASSERT_EQ(Encode(plain, chunk), wire) << "chunk " << chunk;
            Recorder r = Decode(wire, chunk);
            ASSERT_EQ(r.all, plain) << "chunk " << chunk;
            ASSERT_EQ(r.frameEnds, 2);
        }
    }
}

TEST(VmCobsStream, TruncatedGroupIsDroppedAtTheZero) {
    // 03 22 is cut short by the frame end; the next frame starts afresh.
    Recorder r = Decode({0x02, 0x11, 0x03, 0x22, 0x00, 0x02, 0x33, 0x00}, 0);
    // Code 03 promises two bytes and only 22 arrives, so neither it nor the zero owed after 11 is
    // delivered, yet the frame end is still reported.
    EXPECT_EQ(r.pieces, (std::vector<Bytes>{{0x11}, {}, {0x33}, {}}));
}

TEST(VmCobsStream, ModeAndArgumentChecks) {
    VmCobsStream s;
    Recorder r;
    VmErrorPtr e(Vm_CobsStream_Initialize(nullptr));
    EXPECT_EQ(FirstLine(e.get()), "Assertion failed: Stream != NULL");
    e.reset(Vm_CobsStream_Initialize(&s));
    const uint8_t one = 1;
    e.reset(Vm_CobsStream_Encode(&s, &one, 1, Record, &r));
    ASSERT_EQ(e, nullptr);
    e.reset(Vm_CobsStream_Decode(&s, &one, 1, Record, &r));
    EXPECT_EQ(FirstLine(e.get()), "Assertion failed: Stream->Mode != __MODE_ENCODE");
    e.reset(Vm_CobsStream_Encode(&s, nullptr, 0, Record, &r));  // ends the frame: idle again
    ASSERT_EQ(e, nullptr);
    // The single byte 01 is the code of an empty group, so the frame stays open and the stream
    // stays in decode mode for the next check.
    e.reset(Vm_CobsStream_Decode(&s, &one, 1, Record, &r));
    ASSERT_EQ(e, nullptr);
    e.reset(Vm_CobsStream_Encode(&s, &one, 1, Record, &r));
    EXPECT_EQ(FirstLine(e.get()), "Assertion failed: Stream->Mode != __MODE_DECODE");
    e.reset(Vm_CobsStream_Decode(&s, nullptr, 3, Record, &r));
    EXPECT_EQ(FirstLine(e.get()), "Assertion failed: Buffer != NULL");
    // Without the reset the open decode would trip the mode check first. Null with a count of 0
    // ends a frame; null with any other count is refused.
    e.reset(Vm_CobsStream_Reset(&s));
    e.reset(Vm_CobsStream_Encode(&s, nullptr, 3, Record, &r));
    EXPECT_EQ(FirstLine(e.get()), "Assertion failed: Buffer != NULL");
}

TEST(VmCobsStream, CallbackErrorStopsTheFeed) {
    VmCobsStream s;
    Recorder r;
    r.failOnCall = 0;
    VmErrorPtr e(Vm_CobsStream_Initialize(&s));
    const Bytes wire = {0x02, 0x11, 0x02, 0x22, 0x00};
    e.reset(Vm_CobsStream_Decode(&s, wire.data(), wire.size(), Record, &r));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(FirstLine(e.get()), "sink full");
    EXPECT_GE(e->TraceDepth, 2);
    EXPECT_EQ(r.calls, 1) << "the bytes after the failing group are not processed";

    // Encoding: the error of a group emitted by a full run comes back too.
    e.reset(Vm_CobsStream_Reset(&s));
    Recorder w;
    w.failOnCall = 0;
    // 300 bytes exceed the 254 of one group, so a group goes out during the feed, with no frame
    // end needed.
    Bytes run(300, 0x42);
    e.reset(Vm_CobsStream_Encode(&s, run.data(), run.size(), Record, &w));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(FirstLine(e.get()), "sink full");
    EXPECT_GE(e->TraceDepth, 3) << "traced through the group emitter and the encoder";
}

}  // namespace
