/*
 * Checks how records are encoded to bytes and decoded again, and how a read stream cuts them out
 * of byte chunks or a file. The small builders make their input with the encoder itself, so the
 * first test compares that encoder with bytes written out by hand and the later tests can rely on
 * it. Stream tests push bytes into a Collector, which keeps what the stream's callback delivers. A
 * record is delivered once the head of another follows it or the data ends, so a test has to call
 * End before it compares. The file tests add a temporary file and the locks other processes may
 * hold on it.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing-helpers.h"
#include "vm-kelo-file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives the text up to the first blank line, so tests compare the headline and not the details
// behind it. Without a blank line find returns npos and the whole text stays; a null error gives
// an empty string.
std::string Message(const VmErrorPtr& e) {
    if (!e) return "";
    std::string m = e->Message;
    return m.substr(0, m.find("\n\n"));
}

Bytes Encode(const VmKeloRecord& r) {
    // Larger than the longest possible record of 65535 bytes, so the buffer is never the reason
    // for a refusal here.
    Bytes out(70000);
    size_t n = 1;
    VmErrorPtr e(Vm_KeloRecord_Encode(&r, out.data(), out.size(), &n));
    EXPECT_EQ(e, nullptr) << Message(e);
    // A refused record sets the count to 0, so the caller gets an empty result besides the failed
    // expectation.
    out.resize(n);
    return out;
}

// The record only borrows the payload, which is enough because Encode finishes before this
// returns. The length is cut to 16 bits, so payloads here must stay below 65536 bytes.
Bytes PacketRecord(int64_t t, uint16_t dst, uint16_t src, uint16_t cmd, const Bytes& payload) {
    VmKeloRecord r{};
    r.Type = KELO_RECORD_TYPE_PACKET;
    r.Timestamp = t;
    r.Destination = dst;
    r.Source = src;
    r.Protocol = 0x10;
    r.Command = cmd;
    r.PayloadLength = (uint16_t)payload.size();
    r.Payload = payload.data();
    return Encode(r);
}

Bytes ChannelRecord(int64_t t, uint16_t channel) {
    VmKeloRecord r{};
    r.Type = KELO_RECORD_TYPE_CHANNEL;
    r.Timestamp = t;
    r.Channel = channel;
    return Encode(r);
}

// The shortest record: just the 14 bytes of marker, type, two lengths and timestamp that the other
// types begin with as well.
Bytes HeaderSetRecord(int64_t t) {
    VmKeloRecord r{};
    r.Type = KELO_RECORD_TYPE_HEADER_SET;
    r.Timestamp = t;
    return Encode(r);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Collects what a stream delivers; the end marker is recorded as an empty record.
struct Collector {
    VmKeloRecordReadStream stream;
    std::vector<Bytes> records;
    int ends = 0;
    // Returned by the end callback as it is and then owned by whoever called EndData, so it can be
    // used for one end only.
    VmError* endResult = nullptr;

    Collector() {
        Vm_KeloRecordReadStream_Initialize(&stream);
        stream.Callback = &Collector::OnRecord;
        // The stream finds its collector through this address, so a Collector must not be copied
        // or moved once built.
        stream.UserData = this;
    }
    static VmError* OnRecord(VmKeloRecordReadStream* s, const uint8_t* record, size_t length) {
        auto* self = (Collector*)s->UserData;
        // A null record marks the end of the data. It is counted apart from the records, and its
        // result is the one that EndData passes on.
        if (record == nullptr) {
            EXPECT_EQ(length, 0u);
            self->ends++;
            return self->endResult;
        }
        // Copies the bytes, since the pointer leads into memory of the stream that later pushes
        // use again.
        self->records.emplace_back(record, record + length);
        // Errors of record callbacks are dropped by the stream (and must not leak).
        return VM_ERROR_APP("ignored");
    }
    // Feeds the bytes in pieces of the given size, the last one shorter: 14 bytes with chunk 6
    // arrive as 6, 6 and 2. The chunk must not be 0, or the loop would not advance.
    void Push(const Bytes& b, size_t chunk) {
        for (size_t i = 0; i < b.size(); i += chunk) {
            size_t n = std::min(chunk, b.size() - i);
            VmErrorPtr e(Vm_KeloRecordReadStream_PushData(&stream, b.data() + i, (ssize_t)n));
            ASSERT_EQ(e, nullptr);
        }
    }
    void End() {
        VmErrorPtr e(Vm_KeloRecordReadStream_EndData(&stream));
        ASSERT_EQ(e, nullptr);
    }
};

TEST(VmKeloRecord, EncodesAPacketRecordByteExact) {
    Bytes rec = PacketRecord(0x0102030405060708LL, 0x0010, 0x7E11, 0x0100, {1, 2, 3, 4, 0x85, 0x86, 0x87, 0xFF});
    // Numbers are stored low byte first. The length 34 stands there twice and is the 26 bytes of
    // head and packet fields plus 8 of payload. Payload bytes with the top bit set go through
    // unchanged.
    Bytes want = {0xA5, 0x66, 34,   0,    34,   0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x10, 0x00, 0x11,
                  0x7E, 0x10, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 1,    2,    3,    4,    0x85, 0x86, 0x87, 0xFF};
    EXPECT_EQ(rec, want);
    EXPECT_EQ(HeaderSetRecord(-1), (Bytes{0xA5, 0x44, 14, 0, 14, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // A channel adds two bytes to the common 14: 1000 is 0x03E8 and becomes E8 03, channel 0x0102
    // becomes 02 01.
    EXPECT_EQ(ChannelRecord(1000, 0x0102), (Bytes{0xA5, 0x77, 16, 0, 16, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x02, 0x01}));
}

// The capacities 13, 15 and 33 are each one byte short of what the record needs. 65510 is the
// first payload too long: with 26 bytes before it the total is 65536, one more than 16 bits hold.
TEST(VmKeloRecord, EncodeRefusals) {
    uint8_t out[64];
    static const uint8_t payload[65535] = {};
    struct Case {
        uint8_t type;
        uint16_t payloadLength;
        size_t capacity;
        const char* message;
    } cases[] = {
        {KELO_RECORD_TYPE_RAW_DATA, 0, sizeof(out), "Unsupported record type"},
        {0x55, 0, sizeof(out), "Unsupported record type"},
        {0x12, 0, sizeof(out), "Unsupported record type"},
        {KELO_RECORD_TYPE_HEADER_SET, 0, 13, "Buffer too small"},
        {KELO_RECORD_TYPE_CHANNEL, 0, 15, "Buffer too small"},
        {KELO_RECORD_TYPE_PACKET, 8, 33, "Buffer too small"},
        // 26 + payload must fit the 16-bit length fields.
        {KELO_RECORD_TYPE_PACKET, 65510, 70000, "Payload too long"},
        {KELO_RECORD_TYPE_PACKET, 65535, 70000, "Payload too long"},
    };
    for (const Case& c : cases) {
        VmKeloRecord r{};
        r.Type = c.type;
        r.PayloadLength = c.payloadLength;
        r.Payload = payload;
        // A value no refusal would produce, so the 0 expected below proves that the count was
        // written.
        size_t written = 99;
        Bytes big(c.capacity);
        VmErrorPtr e(Vm_KeloRecord_Encode(&r, c.capacity <= sizeof(out) ? out : big.data(), c.capacity, &written));
        EXPECT_EQ(Message(e), c.message) << std::hex << (int)c.type;
        EXPECT_EQ(written, 0u);
    }
    // The longest payload that fits: 65509 + 26 = 65535. The two checks look at the low byte of
    // the first length and the high byte of the second.
    Bytes longest = PacketRecord(0, 1, 2, 3, Bytes(65509, 0x42));
    ASSERT_EQ(longest.size(), 65535u);
    EXPECT_EQ(longest[2], 0xFF);
    EXPECT_EQ(longest[5], 0xFF);
}

TEST(VmKeloRecord, DecodesEveryTypeItEncodes) {
    Bytes payload = {9, 8, 7, 6};
    Bytes rec = PacketRecord(1700000000123LL, 0x0010, 0x7E11, 0x0100, payload);
    VmKeloRecord r;
    VmErrorPtr e(Vm_KeloRecord_Decode(rec.data(), rec.size(), &r));
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(r.Type, 0x66);
    EXPECT_EQ(r.Timestamp, 1700000000123LL);
    EXPECT_EQ(r.Destination, 0x0010);
    EXPECT_EQ(r.Source, 0x7E11);
    EXPECT_EQ(r.Protocol, 0x10);
    EXPECT_EQ(r.Command, 0x0100);
    EXPECT_EQ(r.PayloadLength, 4);
    EXPECT_EQ(r.Payload, rec.data() + 26);  // points into the input, not a copy

    // The record variable is used again on purpose: it still holds the packet, so the null payload
    // below shows that Decode clears what the new type does not have.
    Bytes ch = ChannelRecord(-5, 255);
    e.reset(Vm_KeloRecord_Decode(ch.data(), ch.size(), &r));
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(r.Type, 0x77);
    EXPECT_EQ(r.Timestamp, -5);
    EXPECT_EQ(r.Channel, 255);
    EXPECT_EQ(r.Payload, nullptr);

    // Raw-data records and unknown equal-nibble types decode with their head only;
    // extra bytes beyond what a type needs are ignored.
    Bytes raw = {0xA5, 0x88, 22, 0, 22, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    e.reset(Vm_KeloRecord_Decode(raw.data(), raw.size(), &r));
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(r.Type, 0x88);
    EXPECT_EQ(r.Timestamp, 1);
    EXPECT_EQ(r.Destination, 0);
    Bytes longer = Concat({ch, {0xEE, 0xEE}});
    // Both copies of the length have to change together, from 16 to 18, or the record would be
    // refused for a mismatch.
    longer[2] = longer[4] = 18;
    e.reset(Vm_KeloRecord_Decode(longer.data(), longer.size(), &r));
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(r.Channel, 255);
}

TEST(VmKeloRecord, DecodeRefusals) {
    Bytes good = PacketRecord(77, 1, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8});
    // Edits a copy of the good 34-byte packet and then cuts it to the given size. Edits come
    // before the cut, so their positions refer to the full packet.
    auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits, size_t count) {
        Bytes b = good;
        for (auto [at, v] : edits) b[at] = v;
        b.resize(count);
        return b;
    };
    // Type and timestamp show how far decoding got before it refused: the type is kept even if it
    // is invalid, the timestamp only once the two lengths agree. Lengths 25 and 33 sit just below
    // the limits of 26 for the packet fields and 34 with the payload.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
        uint8_t type;
        int64_t timestamp;
    } cases[] = {
        {"short head", with({}, 13), "Buffer too small", 0, 0},
        {"no marker", with({{0, 0xA4}}, 34), "Missing Start-Of-Buffer marker", 0, 0},
        {"bad type", with({{1, 0x67}}, 34), "Type is invalid", 0x67, 0},
        {"length copies differ", with({{4, 35}}, 34), "Length1 and Length2 mismatch", 0x66, 0},
        {"truncated", with({}, 33), "Incomplete Buffer", 0x66, 77},
        {"packet shorter than its fields", with({{2, 25}, {4, 25}}, 34), "Buffer too small", 0x66, 77},
        {"payload past the length", with({{2, 33}, {4, 33}}, 34), "Incomplete Buffer", 0x66, 77},
        {"channel shorter than its field",
         Bytes{0xA5, 0x77, 15, 0, 15, 0, 77, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "Buffer too small", 0x77, 77},
    };
    for (const Case& c : cases) {
        VmKeloRecord r;
        // Fills the record with rubbish first, so the zero and null fields checked below must have
        // been cleared by the refused call.
        memset(&r, 0xCC, sizeof(r));
        VmErrorPtr e(Vm_KeloRecord_Decode(c.bytes.data(), c.bytes.size(), &r));
        EXPECT_EQ(Message(e), c.message) << c.name;
        EXPECT_EQ(e ? e->Category : nullptr, Vm_Error_GetAppErrorCategory()) << c.name;
        EXPECT_EQ(r.Payload, nullptr) << c.name;
        EXPECT_EQ(r.Type, c.type) << c.name;
        EXPECT_EQ(r.Timestamp, c.timestamp) << c.name;
        EXPECT_EQ(r.Channel, 0) << c.name;
    }
}

TEST(VmKeloRecordReadStream, LastRecordArrivesOnlyAtTheEnd) {
    Collector c;
    Bytes rec = PacketRecord(5, 0x10, 0x20, 0x100, {1, 2, 3, 4});
    // A complete record is not enough by itself: nothing behind it confirms its length yet, so it
    // waits in the buffer until the end.
    c.Push(rec, rec.size());
    EXPECT_TRUE(c.records.empty());
    c.End();
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0], rec);
    EXPECT_EQ(c.ends, 1);
    EXPECT_EQ(c.stream.BufferLength, 0u);
}

// The same records come out whatever the chunking, with junk, a lying length
// and a trailing partial record mixed in.
TEST(VmKeloRecordReadStream, SameRecordsWhateverTheChunking) {
    Bytes a = HeaderSetRecord(1000);
    Bytes b = ChannelRecord(1000, 1);
    Bytes c1 = PacketRecord(1000, 0x10, 0x7E11, 0x100, {0xA5, 0x66, 0xA5, 0x66});  // marker bytes in the payload
    Bytes d = PacketRecord(2000, 0x10, 0x7E12, 0x200, Bytes(508, 0x55));
    // A head whose length points past the next head: skipped, the next record survives.
    Bytes liar = {0xA5, 0x44, 20, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes junk = {0x00, 0xA5, 0xA5, 0x11, 0xFF, 0xA5, 0x66, 0x01};
    // A record is confirmed by the head behind it: the one right before junk
    // (the second `a`) is lost, those behind the junk are not.
    Bytes input = Concat({junk, a, b, c1, liar, d, a, junk, b, {0xA5, 0x66, 40, 0, 40, 0, 1, 2}});
    std::vector<Bytes> want = {a, b, c1, d, b};

    // The small sizes split heads and lengths at different places, while 4096 takes the whole
    // input of 662 bytes in one push.
    for (size_t chunk : {1, 2, 3, 5, 6, 7, 13, 64, 4096}) {
        Collector col;
        col.Push(input, chunk);
        col.End();
        EXPECT_EQ(col.records, want) << "chunk " << chunk;
        EXPECT_EQ(col.ends, 1);
    }
}

// An append cut off inside the next record's head keeps the record before
// it; bytes that cannot start a head are damage and confirm nothing.
TEST(VmKeloRecordReadStream, ARecordFollowedByACutOffHeadIsKept) {
    Bytes a = ChannelRecord(1000, 1);
    Bytes b = PacketRecord(2000, 0x10, 0x20, 0x100, {1, 2, 3, 4});
    // The cuts run through marker, type and both lengths, the first six bytes, and leave out the
    // last of them.
    for (size_t cut = 1; cut < 6; cut++) {
        SCOPED_TRACE(cut);
        Collector c;
        c.Push(Concat({a, b, Bytes(b.begin(), b.begin() + (long)cut)}), 3);
        c.End();
        EXPECT_EQ(c.records, (std::vector<Bytes>{a, b}));
    }
    // In turn: no marker, a type with unequal halves, a length below the 14 bytes of a head, and a
    // second length that already differs in its first byte. None of them can grow into a head, so
    // the second record stays unconfirmed.
    const Bytes notAHead[] = {{0x00}, {0xA5, 0x12}, {0xA5, 0x66, 5, 0}, {0xA5, 0x66, 30, 0, 31}};
    for (const Bytes& tail : notAHead) {
        Collector c;
        c.Push(Concat({a, b, tail}), 3);
        c.End();
        EXPECT_EQ(c.records, (std::vector<Bytes>{a})) << tail.size();
    }
}

TEST(VmKeloRecordReadStream, EndCallbackResultIsReturned) {
    Collector c;
    c.endResult = VM_ERROR_APP("stop");
    // The end callback runs even though no data was ever pushed.
    VmErrorPtr e(Vm_KeloRecordReadStream_EndData(&c.stream));
    EXPECT_EQ(Message(e), "stop");
    EXPECT_EQ(c.ends, 1);
    // Nothing pushed, a negative count and a zero count change nothing.
    e.reset(Vm_KeloRecordReadStream_PushData(&c.stream, nullptr, -1));
    EXPECT_EQ(e, nullptr);
    e.reset(Vm_KeloRecordReadStream_PushData(&c.stream, nullptr, 0));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(c.stream.BufferLength, 0u);
}

// A damaged head that claims a length far beyond what the stream keeps must not
// make the stream hold, then trim away, the good records behind it.
TEST(VmKeloRecordReadStream, FarReachingDamagedHeadLosesNoRecords) {
    // The length bytes 00 90 read as 0x9000, above the 32768 bytes the stream keeps, so waiting
    // for the claimed end would push good records out.
    Bytes input = {0xA5, 0x44, 0x00, 0x90, 0x00, 0x90};  // claims 36864 bytes
    std::vector<Bytes> want;
    for (int i = 0; i < 3000; i++) {
        // The counter serves as timestamp and command, so no two records are alike and a lost or
        // doubled one is noticed.
        want.push_back(PacketRecord(i, 0x10, 0x20, (uint16_t)i, {1, 2, 3, 4, 5, 6, 7, 8}));
        input.insert(input.end(), want.back().begin(), want.back().end());
    }
    for (size_t chunk : {4096, 100000}) {
        Collector c;
        c.Push(input, chunk);
        c.End();
        EXPECT_EQ(c.records.size(), want.size()) << "chunk " << chunk;
        // Compared as a plain condition, so a failure prints one line and not thousands of byte
        // lists.
        EXPECT_TRUE(c.records == want) << "chunk " << chunk;
    }
}

TEST(VmKeloRecordReadStream, KeepsAtMost32KiBOfJunk) {
    Collector c;
    Bytes junk(100000, 0x11);
    c.Push(junk, 4096);
    EXPECT_LE(c.stream.BufferLength, 32768u);
    Bytes rec = ChannelRecord(1, 2);
    // The first copy is confirmed by the second, and the second by the end, although the buffer is
    // still full of junk when they arrive.
    c.Push(Concat({rec, rec}), 7);
    c.End();
    EXPECT_EQ(c.records, (std::vector<Bytes>{rec, rec}));
}

class VmKeloRecordFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp writes the final name into this array, so it has to be writable and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vm-kelo-file-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    void Write(const Bytes& b) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
        fclose(f);
    }
    std::string path;
};

TEST_F(VmKeloRecordFile, ReadsAFileLargerThanTheBuffer) {
    std::vector<Bytes> want;
    Bytes all;
    for (int i = 0; i < 2000; i++) {
        want.push_back(i % 50 == 0 ? HeaderSetRecord(i) : PacketRecord(i, 0x10, 0x20, 0x100, Bytes(40, (uint8_t)i)));
        all.insert(all.end(), want.back().begin(), want.back().end());
    }
    // 40 heads of 14 bytes and 1960 packets of 66 make 129920 bytes, so the file takes several
    // reads and records lie across their borders.
    ASSERT_GT(all.size(), 65536u);
    Write(all);
    Collector c;
    VmErrorPtr e(Vm_KeloRecordReadStream_PushDataFromFile(&c.stream, path.c_str()));
    ASSERT_EQ(e, nullptr);
    c.End();
    EXPECT_EQ(c.records.size(), want.size());
    EXPECT_TRUE(c.records == want);
}

// A recording file being appended by another process (exclusive lock) is
// read only once the append is whole: no record is lost or cut.
TEST_F(VmKeloRecordFile, WaitsForAnotherProcessAppending) {
    Bytes first = PacketRecord(1, 0x10, 0x20, 0x100, Bytes(40, 1));
    Bytes second = PacketRecord(2, 0x10, 0x20, 0x100, Bytes(40, 2));
    Collector c;
    testing_helpers::ExpectWaitsForHolder(
        path,
        [&] {
            VmErrorPtr e(Vm_KeloRecordReadStream_PushDataFromFile(&c.stream, path.c_str()));
            EXPECT_EQ(e, nullptr);
        },
        std::string(first.begin(), first.end()), std::string(second.begin(), second.end()));
    c.End();
    // Both records in order: a reader that did not wait would have stopped after the first or cut
    // the second.
    EXPECT_EQ(c.records, (std::vector<Bytes>{first, second}));
}

// A local user may lock a recording file that he can read (the current
// packets): the reader gives up after the bound, with an error.
TEST_F(VmKeloRecordFile, GivesUpOnALockThatAnotherUserHolds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Write(PacketRecord(1, 0x10, 0x20, 0x100, Bytes(40, 1)));
    // mkstemp creates the file for its owner alone; the other user must be able to open it before
    // he can lock it.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ForeignLockHolder holder(path, 65534);
    ASSERT_TRUE(holder.Holds);
    Collector c;
    VmErrorPtr e(Vm_KeloRecordReadStream_PushDataFromFile(&c.stream, path.c_str()));
    // rfind at position 0 tests for a prefix, because the rest of the message depends on the file.
    EXPECT_EQ(Message(e).rfind("Unable to lock file", 0), 0u) << Message(e);
    c.End();
    EXPECT_TRUE(c.records.empty());
}

TEST_F(VmKeloRecordFile, MissingFileIsAnError) {
    Collector c;
    VmErrorPtr e(Vm_KeloRecordReadStream_PushDataFromFile(&c.stream, "/nonexistent/current_packets.kelo"));
    EXPECT_EQ(Message(e).rfind("Unable to open file", 0), 0u) << Message(e);
    // A directory can be opened for reading, but reading from it fails, which leads to the second
    // error message.
    e.reset(Vm_KeloRecordReadStream_PushDataFromFile(&c.stream, "/tmp"));
    EXPECT_EQ(Message(e).rfind("Unable to read file", 0), 0u) << Message(e);
}

}  // namespace
