/*
 * Checks the Kelo receiver and its request engine against bytes built by a separate encoder in
 * these tests, so a mistake in the library's own encoding cannot hide itself. The receiver tests
 * feed whole, chunked, damaged and random streams and compare the resulting events, mostly as
 * short text lines. The engine tests use a simulated clock: a fixture records outgoing bytes and
 * completions with times relative to a start, and a shared table pairs request functions with
 * their expected bytes, replies and schedules. An engine holds one action at a time, so an action
 * must end or the context be initialised again before another start succeeds. The last tests count
 * heap allocations.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <functional>
#include <memory>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "alloc-count.h"
#include "vm-kelo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The smart pointer owns the returned error and frees it at the end of the block. The message is
// read only when the check fails, which is just when the pointer is not null. A failure does not
// leave the function, so this form also fits helpers that return a value.
#define EXPECT_OK(expr)                                                   \
    do {                                                                  \
        VmErrorPtr okError_(expr);                                        \
        EXPECT_EQ(okError_, nullptr) << okError_->Message;                \
    } while (0)
// A failed assertion returns from the enclosing function, so this form needs a function that
// returns void.
#define ASSERT_OK(expr)                                                   \
    do {                                                                  \
        VmErrorPtr okError_(expr);                                        \
        ASSERT_EQ(okError_, nullptr) << okError_->Message;                \
    } while (0)

// The message without the backtrace lines.
std::string Text(const VmError* error) {
    const std::string message(error->Message);
    return message.substr(0, message.find('\n'));
}

// ---- an encoder of our own, written from the wire format ---------------------

// The 7-bit complement of the byte sum.
uint8_t Checksum(const uint8_t* bytes, size_t count) {
    // For 10 00 20 00 20 00 05 00 the sum is 0x55 and its complement within seven bits is 0x2A.
    // The mask keeps bit 7 clear, so a checksum can never look like the sync byte 0xAA.
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return (uint8_t)(~sum & 0x7F);
}

// Low byte first, so 0x0400 goes out as 00 04. Bit 7 is not stripped: an address of 0x00AA would
// put a sync byte inside the header.
void PutLe16(Bytes& out, uint16_t v) {
    out.push_back(v & 0xFF);
    out.push_back(v >> 8);
}

// Appends data bytes with bit 7 cleared and the septet that carries it.
void PutSeptetData(Bytes& out, const uint8_t* data, size_t count) {
    // Bit i of the septet is the high bit of data[i]. The count must not exceed 7, or the septet
    // would need bit 7 itself. The frame 80 01 02 03 becomes 00 01 02 03 followed by 01.
    uint8_t septet = 0;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(data[i] & 0x7F);
        if (data[i] & 0x80) septet |= (uint8_t)(1 << i);
    }
    out.push_back(septet);
}

// Lays out 16 bytes: sync at 0, destination at 1, source at 3, protocol 0x20 at 5, command at 6,
// six payload bytes from 8, their septet at 14 and the checksum of bytes 1 to 14 at 15. Tests that
// damage a datagram by index rely on these offsets.
Bytes Datagram(uint16_t dst, uint16_t src, uint16_t command, int16_t valueId, uint32_t value) {
    Bytes d{0xAA};
    PutLe16(d, dst);
    PutLe16(d, src);
    d.push_back(0x20);
    PutLe16(d, command);
    // Value id and value are little-endian. For id -2 and value 0x80FF7F01 the raw bytes are FE FF
    // 01 7F FF 80, which go out as 7E 7F 01 7F 7F 00 with septet 0x33.
    const uint8_t raw[6] = {(uint8_t)(valueId & 0xFF), (uint8_t)((uint16_t)valueId >> 8),
                            (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                            (uint8_t)(value >> 24)};
    PutSeptetData(d, raw, 6);
    d.push_back(Checksum(d.data() + 1, 14));
    return d;
}

using Frame = std::array<uint8_t, 4>;

// The header takes 10 bytes, with the frame count at 8 and its checksum at 9. Each frame adds 6
// bytes with a checksum of its own, so one frame can be accepted and the next rejected. The count
// has to stay at or below 127 to keep bit 7 clear.
Bytes Packet(uint16_t dst, uint16_t src, uint16_t command, const std::vector<Frame>& frames) {
    Bytes p{0xAA};
    PutLe16(p, dst);
    PutLe16(p, src);
    p.push_back(0x10);
    PutLe16(p, command);
    p.push_back((uint8_t)frames.size());
    p.push_back(Checksum(p.data() + 1, 8));
    for (const Frame& f : frames) {
        const size_t start = p.size();
        PutSeptetData(p, f.data(), 4);
        p.push_back(Checksum(p.data() + start, 5));
    }
    return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Neighbouring frames differ, so a lost, repeated or swapped frame shows in the event text. Frame
// 1 is 01 81 FE 07. The second byte has bit 7 set in each frame, so the septet is always put to
// use.
std::vector<Frame> Frames(size_t count) {
    std::vector<Frame> frames;
    for (size_t i = 0; i < count; ++i)
        frames.push_back({(uint8_t)i, (uint8_t)(0x80 | i), (uint8_t)(0xFF - i), (uint8_t)(i * 7)});
    return frames;
}

// ---- events as text ------------------------------------------------------------

std::string Describe(const VmKeloEvent* e) {
    // The text of a frame event reads through FrameData, which points into the receive buffer, so
    // such an event must be described while the buffer still holds that frame.
    char text[96];
    switch (e->Type) {
        case VM_KELO_EVENT_TIMER_TICK: return "T";
        case VM_KELO_EVENT_ACTION_TIMEOUT: return "X";
        case VM_KELO_EVENT_PACKET_HEADER:
            snprintf(text, sizeof text, "H %04x<%04x c%04x n%u", e->Destination, e->Source, e->Command,
                     e->FrameCount);
            return text;
        case VM_KELO_EVENT_PACKET_FRAME:
            snprintf(text, sizeof text, "F%u %02x%02x%02x%02x", e->FrameIndex, e->FrameData[0], e->FrameData[1],
                     e->FrameData[2], e->FrameData[3]);
            return text;
        case VM_KELO_EVENT_PACKET_END:
            snprintf(text, sizeof text, "E %04x<%04x c%04x n%u", e->Destination, e->Source, e->Command,
                     e->FrameCount);
            return text;
        case VM_KELO_EVENT_DATAGRAM:
            snprintf(text, sizeof text, "D %04x<%04x c%04x id%d v%08x", e->Destination, e->Source, e->Command,
                     e->ValueId, e->Value);
            return text;
    }
    return "?";
}

// Ticks are left out, so the list holds line traffic only and does not depend on how often the
// timer is called. userData must point to a vector of strings.
VmError* Record(VmKeloContext*, const VmKeloEvent* e, void* userData) {
    if (e->Type != VM_KELO_EVENT_TIMER_TICK) static_cast<std::vector<std::string>*>(userData)->push_back(Describe(e));
    return nullptr;
}

// Feeds the stream in chunks of `chunk` bytes (0: whole) and returns the events.
std::vector<std::string> Receive(const Bytes& stream, size_t chunk) {
    // A fresh context for each call lets one stream be replayed with other chunk sizes and the
    // lists compared directly.
    VmKeloContext kelo;
    Vm_Kelo_InitializeContext(&kelo, nullptr, 0);
    std::vector<std::string> events;
    EXPECT_OK(Vm_Kelo_SetEventHandler(&kelo, Record, &events));
    if (chunk == 0) chunk = stream.size();
    for (size_t i = 0; i < stream.size(); i += chunk)
        EXPECT_OK(Vm_Kelo_HandleRxData(&kelo, 0, stream.data() + i, std::min(chunk, stream.size() - i)));
    return events;
}

// ---- the receiver ---------------------------------------------------------------

TEST(KeloWire, OwnEncoderAgreesWithTheDocumentedChecksums) {
    // These fixed results pin the helper before other tests build streams with it. A sum of zero
    // gives 0x7F, not 0.
    const uint8_t example[] = {0x10, 0x00, 0x20, 0x00, 0x20, 0x00, 0x05, 0x00};
    EXPECT_EQ(Checksum(example, 8), 0x2A);
    const uint8_t zeros[8] = {};
    EXPECT_EQ(Checksum(zeros, 8), 0x7F);
}

TEST(KeloReceiver, DecodesPacketsAndDatagramsBetweenJunk) {
    const Bytes stream = Cat({
        {0x00, 0x7F, 0x55, 0x80, 0xFF},
        Packet(0x0010, 0x0021, 0x0400, {{0x01, 0x80, 0xFF, 0x7F}, {0x00, 0x00, 0x00, 0x00}}),
        {0x01, 0x02},
        Datagram(0x0020, 0x0015, 0x0100, -2, 0x80FF7F01),
        Packet(0x0001, 0x0002, 0x0003, {}),
        Datagram(0x7F7F, 0x0000, 0x0500, -32768, 0xFFFFFFFF),
    });
    const std::vector<std::string> expected = {
        "H 0010<0021 c0400 n2", "F0 0180ff7f", "F1 00000000", "E 0010<0021 c0400 n2",
        "D 0020<0015 c0100 id-2 v80ff7f01",
        "H 0001<0002 c0003 n0", "E 0001<0002 c0003 n0",
        "D 7f7f<0000 c0500 id-32768 vffffffff",
    };
    EXPECT_EQ(Receive(stream, 0), expected);
}

TEST(KeloReceiver, ChunkingDoesNotChangeTheEvents) {
    std::mt19937 random(7);
    const Bytes cut = Datagram(1, 2, 3, 4, 5);
    Bytes stream;
    for (int i = 0; i < 60; ++i) {
        // Frame counts run from 0 to 4, and the cut datagram is 0 to 14 bytes long, always short
        // of the 16 it needs.
        const Bytes parts[] = {
            Packet(0x0010 + i, 0x0021, 0x0400 + i, Frames(i % 5)),
            Datagram(0x0020, 0x0015 + i, 0x0100, (int16_t)(i * 1000 - 30000), 0x9E3779B9u * i),
            {0x80, (uint8_t)i, 0xFE},
            // Cut short: a sync byte in the next part restarts reception.
            Bytes(cut.begin(), cut.begin() + (i % 15)),
        };
        // Round 0 takes parts 0, 1, 2 and round 3 takes parts 3, 0, 1, so the parts meet different
        // neighbours where rounds join.
        stream = Cat({stream, parts[i % 4], parts[(i + 1) % 4], parts[(i + 2) % 4]});
    }
    // 127 is the largest count that fits a byte with bit 7 clear. This packet is 10 + 127 * 6 =
    // 772 bytes long.
    stream = Cat({stream, Packet(1, 2, 3, Frames(127))});
    const std::vector<std::string> whole = Receive(stream, 0);
    // Equal lists would prove little if they were nearly empty, so the reference run must hold
    // enough events first.
    ASSERT_GT(whole.size(), 300u);
    EXPECT_EQ(whole.back(), "E 0001<0002 c0003 n127");
    // Chunks of 16 match a datagram's length, 17 drifts against it, and 771 is one byte short of
    // the last packet, so that packet cannot arrive in one piece.
    for (size_t chunk : {1, 2, 5, 16, 17, 771}) EXPECT_EQ(Receive(stream, chunk), whole) << "chunk " << chunk;

    // Random cuts.
    VmKeloContext kelo;
    Vm_Kelo_InitializeContext(&kelo, nullptr, 0);
    std::vector<std::string> events;
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, Record, &events));
    for (size_t i = 0; i < stream.size();) {
        // A draw of 0 gives an empty chunk, which the receiver has to accept without any change to
        // the events.
        const size_t n = std::min<size_t>(random() % 40, stream.size() - i);
        ASSERT_OK(Vm_Kelo_HandleRxData(&kelo, 0, stream.data() + i, n));
        i += n;
    }
    EXPECT_EQ(events, whole);
}

TEST(KeloReceiver, CorruptInputIsDroppedUntilTheNextSyncByte) {
    const Bytes good = Datagram(0x0020, 0x0015, 0x0100, 7, 9);
    const std::string goodEvent = "D 0020<0015 c0100 id7 v00000009";
    Bytes badHeader = Packet(1, 2, 3, Frames(1));
    badHeader[9] ^= 0x01;
    Bytes badFrame = Packet(1, 2, 3, Frames(3));
    badFrame[10 + 6 + 5] ^= 0x01;  // second frame's checksum
    Bytes badDatagram = good;
    // Flipping 0x40 rather than the top bit keeps the byte below 0x80, so it is the checksum
    // comparison that has to reject it.
    badDatagram[15] ^= 0x40;
    Bytes highBitInside = good;
    // This byte was the high half of value id 7, so it becomes 0x80: out of place in the payload,
    // yet not a sync byte.
    highBitInside[9] |= 0x80;
    Bytes unknownProtocol = good;
    unknownProtocol[5] = 0x30;
    // The checksum is made right again, so the protocol byte alone is the reason to drop it.
    unknownProtocol[15] = Checksum(unknownProtocol.data() + 1, 14);
    const Bytes packet = Packet(1, 2, 3, Frames(2));

    // Events reported before the damage stay in the list: with the second of three frames bad, the
    // header and F0 are already out and no end follows. In the restart case the first 13 bytes are
    // a header and three bytes of a frame, so the header event appears twice.
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> events;
    } cases[] = {
        {"bad header checksum", Cat({badHeader, good}), {goodEvent}},
        {"bad frame checksum ends the packet",
         Cat({badFrame, {0x01, 0x02, 0x03, 0x04, 0x00, 0x76}, good}),
         {"H 0001<0002 c0003 n3", "F0 0080ff00", goodEvent}},
        {"sync byte inside a packet restarts", Cat({Bytes(packet.begin(), packet.begin() + 13), packet}),
         {"H 0001<0002 c0003 n2", "H 0001<0002 c0003 n2", "F0 0080ff00", "F1 0181fe07", "E 0001<0002 c0003 n2"}},
        {"truncated datagram", Cat({Bytes(good.begin(), good.begin() + 15), good}), {goodEvent}},
        {"truncated header", Cat({Bytes(packet.begin(), packet.begin() + 9), good}), {goodEvent}},
        {"bad datagram checksum", Cat({badDatagram, good}), {goodEvent}},
        {"byte with bit 7 inside a datagram", Cat({highBitInside, good}), {goodEvent}},
        {"unknown protocol", Cat({unknownProtocol, good}), {goodEvent}},
        {"bytes after a datagram without sync", Cat({good, {0x10, 0x00, 0x20, 0x00, 0x20}, good}),
         {goodEvent, goodEvent}},
        {"frames beyond the packet's count are ignored", Cat({Packet(1, 2, 3, {}), Bytes(6, 0x00), good}),
         {"H 0001<0002 c0003 n0", "E 0001<0002 c0003 n0", goodEvent}},
        {"lone sync bytes", Cat({{0xAA, 0xAA, 0xAA}, good, {0xAA}}), {goodEvent}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Receive(c.stream, 0), c.events) << c.name;
        // One byte per call means that the state of reception has to survive a return from the
        // receiver at each position.
        EXPECT_EQ(Receive(c.stream, 1), c.events) << c.name << " (byte by byte)";
    }
}

// Random line noise with valid, damaged and cut frames in it never breaks
// the grammar of the events: a header, its frames in order, then its end.
TEST(KeloReceiver, RandomInputKeepsTheEventGrammar) {
    // Follows the events as a small state machine. A header may arrive while a packet is open,
    // because a sync byte abandons the old packet, so that is not a failure. A frame or an end
    // needs an open packet with the same header fields.
    struct Grammar {
        bool inPacket = false;
        VmKeloEvent header{};
        uint32_t nextFrame = 0;
        uint64_t packets = 0, datagrams = 0;

        static bool SameHeader(const VmKeloEvent& a, const VmKeloEvent& b) {
            return a.Destination == b.Destination && a.Source == b.Source && a.Command == b.Command &&
                   a.FrameCount == b.FrameCount && a.Protocol == 0x10 && b.Protocol == 0x10;
        }
        static VmError* Check(VmKeloContext*, const VmKeloEvent* e, void* ud) {
            auto* g = static_cast<Grammar*>(ud);
            switch (e->Type) {
                case VM_KELO_EVENT_PACKET_HEADER:
                    EXPECT_EQ(e->FrameIndex, 0xFF);
                    EXPECT_LE(e->FrameCount, 127);
                    g->inPacket = true;
                    g->header = *e;
                    g->nextFrame = 0;
                    break;
                case VM_KELO_EVENT_PACKET_FRAME:
                    EXPECT_TRUE(g->inPacket && SameHeader(g->header, *e));
                    EXPECT_EQ(e->FrameIndex, g->nextFrame);
                    EXPECT_LT(e->FrameIndex, e->FrameCount);
                    EXPECT_EQ(e->FrameDataLength, 4u);
                    g->nextFrame++;
                    break;
                case VM_KELO_EVENT_PACKET_END:
                    EXPECT_TRUE(g->inPacket && SameHeader(g->header, *e));
                    EXPECT_EQ(g->nextFrame, e->FrameCount);
                    g->inPacket = false;
                    g->packets++;
                    break;
                case VM_KELO_EVENT_DATAGRAM:
                    EXPECT_EQ(e->Protocol, 0x20);
                    // A datagram closes an open packet too, so a frame or an end that follows it
                    // without a new header fails the checks above.
                    g->inPacket = false;
                    g->datagrams++;
                    break;
                default:
                    // Ticks would land here as well, since this test never calls the timer.
                    ADD_FAILURE() << "unexpected event " << e->Type;
            }
            return nullptr;
        }
    };
    std::mt19937 random(99);
    // About half of the noise bytes come from this list. Its sync and protocol bytes take the
    // noise deeper into the receiver than evenly random bytes would usually get.
    const uint8_t likely[] = {0xAA, 0x10, 0x20, 0x00, 0x7F, 0x80};
    uint64_t packets = 0, datagrams = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        while (stream.size() < 2000) {
            Bytes unit;
            // The mask clears bit 7 of both bytes, which gives headers the wire can carry. Case 0
            // below does without it, so its header bytes may have bit 7 set or even equal the sync
            // byte.
            const uint16_t dst = random() & 0x7F7F, src = random() & 0x7F7F, command = random() & 0x7F7F;
            switch (random() % 4) {
                case 0: unit = Datagram(random(), random(), random(), (int16_t)random(), random()); break;
                case 1: unit = Packet(dst, src, command, Frames(random() % 6)); break;
                case 2: unit = Datagram(dst, src, command, (int16_t)random(), random()); break;
                default:
                    for (unsigned n = random() % 20; n > 0; --n)
                        unit.push_back(random() % 2 ? likely[random() % 6] : (uint8_t)random());
            }
            // Noise may be zero bytes long, and the modulo needs a non-empty unit. About one unit
            // in four gets a single flipped bit.
            if (!unit.empty() && random() % 4 == 0) unit[random() % unit.size()] ^= (uint8_t)(1u << (random() % 8));
            // The new size is always below the old one and may be zero.
            if (!unit.empty() && random() % 6 == 0) unit.resize(random() % unit.size());
            stream = Cat({stream, unit});
        }
        VmKeloContext kelo;
        Vm_Kelo_InitializeContext(&kelo, nullptr, 0);
        Grammar grammar;
        ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, Grammar::Check, &grammar));
        for (size_t i = 0; i < stream.size();) {
            const size_t n = std::min<size_t>(random() % 50, stream.size() - i);
            ASSERT_OK(Vm_Kelo_HandleRxData(&kelo, 0, stream.data() + i, n));
            // Checked after each chunk, because a stray index need not show in the events. The
            // upper bound 16 is the length of a whole datagram.
            ASSERT_GE(kelo.RxIndex, -1);
            ASSERT_LE(kelo.RxIndex, 16);
            i += n;
        }
        packets += grammar.packets;
        datagrams += grammar.datagrams;
    }
    // A stream that yields no events keeps the grammar trivially, so enough complete units must
    // have come through.
    EXPECT_GT(packets, 1000u);
    EXPECT_GT(datagrams, 1000u);
}

TEST(KeloReceiver, EventsCarryTheirFieldsAndZeroTheRest) {
    VmKeloContext kelo;
    Vm_Kelo_InitializeContext(&kelo, nullptr, 0);
    std::vector<VmKeloEvent> events;
    std::vector<Frame> data;
    // Without captures the lambda converts to the plain function pointer that the handler needs,
    // so both vectors travel through one pair.
    auto keep = [](VmKeloContext* c, const VmKeloEvent* e, void* ud) -> VmError* {
        auto* self = static_cast<std::pair<std::vector<VmKeloEvent>*, std::vector<Frame>*>*>(ud);
        self->first->push_back(*e);
        if (e->Type == VM_KELO_EVENT_PACKET_FRAME) {
            // The kept event holds only a pointer into the context's receive buffer, which later
            // input may overwrite, so the four bytes are copied during the call.
            EXPECT_GE(e->FrameData, c->RxBuffer);
            EXPECT_LE(e->FrameData + 4, c->RxBuffer + sizeof c->RxBuffer);
            self->second->push_back({e->FrameData[0], e->FrameData[1], e->FrameData[2], e->FrameData[3]});
        }
        return nullptr;
    };
    std::pair<std::vector<VmKeloEvent>*, std::vector<Frame>*> sink(&events, &data);
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, keep, &sink));
    const Bytes stream = Cat({Packet(0x0102, 0x0304, 0x0506, {{0x80, 1, 2, 3}}), Datagram(1, 2, 3, -4, 5)});
    ASSERT_OK(Vm_Kelo_HandleRxData(&kelo, 4242, stream.data(), stream.size()));
    uint32_t wakeup = 0;
    ASSERT_OK(Vm_Kelo_HandleTimer(&kelo, 4300, &wakeup));
    ASSERT_EQ(events.size(), 5u);

    auto packetEvent = [](uint32_t type, uint8_t index, uint32_t length) {
        VmKeloEvent e{};
        e.Type = type;
        e.Time = 4242;
        e.Destination = 0x0102;
        e.Source = 0x0304;
        e.Protocol = 0x10;
        e.Command = 0x0506;
        e.FrameCount = 1;
        e.FrameIndex = index;
        e.FrameDataLength = length;
        return e;
    };
    VmKeloEvent datagram{};
    datagram.Type = VM_KELO_EVENT_DATAGRAM;
    datagram.Time = 4242;
    datagram.Destination = 1;
    datagram.Source = 2;
    datagram.Protocol = 0x20;
    datagram.Command = 3;
    datagram.ValueId = -4;
    datagram.Value = 5;
    // Type stays zero here, so the comparison also ties the tick's type to the value 0.
    VmKeloEvent tick{};
    tick.Time = 4300;
    // The frame index is 0xFF in the header event but 0 in the end event.
    const VmKeloEvent expected[] = {
        packetEvent(VM_KELO_EVENT_PACKET_HEADER, 0xFF, 0),
        packetEvent(VM_KELO_EVENT_PACKET_FRAME, 0, 4),
        packetEvent(VM_KELO_EVENT_PACKET_END, 0, 0),
        datagram,
        tick,
    };
    // FrameData is compared through `data`.
    auto fields = [](const VmKeloEvent& e) {
        return std::make_tuple(e.Type, e.Time, e.Destination, e.Source, e.Protocol, e.Command, e.FrameCount,
                               e.FrameIndex, e.FrameDataLength, e.ValueId, e.Value);
    };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(fields(events[i]), fields(expected[i])) << i << ": " << Describe(&events[i]);
        EXPECT_EQ(events[i].FrameData != nullptr, i == 1) << i;
    }
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], (Frame{0x80, 1, 2, 3}));
}

// ---- the engine with a line and a clock --------------------------------------------

constexpr uint16_t kPeer = 0x0015;
// Requests below carry this as their source and replies as their destination. No test sets it on
// the context, so it has to equal the address the engine uses for itself.
constexpr uint16_t kSelf = 0x0020;

class KeloEngine : public ::testing::Test {
protected:
    struct Sent {
        uint32_t time;
        Bytes bytes;
    };
    struct Completion {
        uint32_t time;
        std::string event;
    };

    VmKeloContext kelo{};
    std::vector<Sent> sent;
    std::vector<Completion> completions;
    std::vector<std::string> events;
    uint32_t start = 1000;
    // Called from the done callback after it is recorded.
    std::function<VmError*(VmKeloContext*, const VmKeloEvent*)> onDone;
    // Makes one send fail. SendHook hands the error to the engine and clears the field, so the
    // next send succeeds; TearDown frees an error that was never picked up.
    VmError* sendError = nullptr;

    void SetUp() override { Init(start); }
    void TearDown() override { Vm_Error_FreeError(&sendError); }

    // Also drops an action that is still running, so the next start is not refused. The recorded
    // sends, completions and events are kept, and a test that calls this again has to clear them
    // itself.
    void Init(uint32_t now) {
        start = now;
        const VmKeloHooks hooks{this, SendHook};
        Vm_Kelo_InitializeContext(&kelo, &hooks, now);
    }

    static VmError* SendHook(VmKeloContext* c, const uint8_t* data, size_t length, void* userData) {
        auto* self = static_cast<KeloEngine*>(userData);
        // Unsigned subtraction gives the right distance even when the clock has wrapped past 2^32
        // since the start. Recording comes before the error is returned, so a failed transmission
        // is in the list too.
        self->sent.push_back({c->Now - self->start, Bytes(data, data + length)});
        VmError* error = self->sendError;
        self->sendError = nullptr;
        return error;
    }

    static VmError* Done(VmKeloContext* c, const VmKeloEvent* e, void* userData) {
        auto* self = static_cast<KeloEngine*>(userData);
        // The slot must already be free when the callback runs, or the callback could not start
        // the next action.
        EXPECT_FALSE(c->IsActionActive);
        EXPECT_EQ(c->ActionMatch, nullptr);
        self->completions.push_back({e->Time - self->start, Describe(e)});
        return self->onDone ? self->onDone(c, e) : nullptr;
    }

    void Feed(const Bytes& bytes, uint32_t at) {
        ASSERT_OK(Vm_Kelo_HandleRxData(&kelo, start + at, bytes.data(), bytes.size()));
    }

    // Runs the timer as an event loop would, sleeping for each wake-up,
    // until `until` ms after the start; returns the wake-ups.
    std::vector<uint32_t> RunTimer(uint32_t until) {
        std::vector<uint32_t> wakeups;
        // Resumes at the engine's current time, so a test may mix Feed and RunTimer without the
        // clock running backwards.
        uint32_t at = kelo.Now - start;
        while (at <= until) {
            uint32_t wakeup = 0;
            VmErrorPtr error(Vm_Kelo_HandleTimer(&kelo, start + at, &wakeup));
            EXPECT_EQ(error, nullptr) << error->Message;
            EXPECT_LE(wakeup, 500u);
            wakeups.push_back(wakeup);
            // A wake-up of 0 moves the clock by 1 ms, or the loop would never end. With wake-ups
            // of 500 from time 0 and a limit of 700, the timer runs at 0 and 500 and the clock
            // stays at 500.
            at += wakeup == 0 ? 1 : wakeup;
        }
        return wakeups;
    }

    std::vector<uint32_t> SendTimes() const {
        std::vector<uint32_t> times;
        for (const Sent& s : sent) times.push_back(s.time);
        return times;
    }
};

using Starter = std::function<VmError*(VmKeloContext*, int32_t tries, int32_t timeout, int32_t increment,
                                       VmKeloEventFunc done, void* userData)>;

// One row for each request function, behind a common signature. Passing -1 for tries, time-out and
// increment selects the action's own defaults, and sendTimes and timeoutAt have to follow those
// defaults.
struct ActionCase {
    const char* name;
    Starter start;
    Bytes request;  // empty: nothing sent
    Bytes reply;
    std::string replyEvent;
    std::vector<uint32_t> sendTimes;  // with the defaults
    uint32_t timeoutAt;
};

std::vector<ActionCase> ActionCases() {
    const int16_t id = -300;  // both bytes have bit 7 set
    const uint32_t value = 0x8000FF01;
    const uint32_t hash = 0x1A2B3C4D;
    // The wait grows by 500 each time: 500, 1000 and 1500 ms. The sends therefore fall at 0, 500
    // and 1500 and the time-out at 3000.
    const std::vector<uint32_t> threeTries = {0, 500, 1500};
    return {
        {"get value by id",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             // The lambdas capture by value, since the rows outlive the locals of this function.
             // Sub-index 5 ends up in the low byte of the command.
             return Vm_Kelo_GetValueById(c, kPeer, id, 5, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x0305, id, 0), Datagram(kSelf, kPeer, 0x0105, id, 42),
         "D 0020<0015 c0105 id-300 v0000002a", threeTries, 3000},
        {"set value by id",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             return Vm_Kelo_SetValueById(c, kPeer, id, 5, value, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x0205, id, value), Datagram(kSelf, kPeer, 0x0105, id, value),
         "D 0020<0015 c0105 id-300 v8000ff01", threeTries, 3000},
        {"get value id by id hash",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             return Vm_Kelo_GetValueIdByIdHash(c, kPeer, hash, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x1100, 0, hash), Datagram(kSelf, kPeer, 0x1101, 77, hash),
         "D 0020<0015 c1101 id77 v1a2b3c4d", threeTries, 3000},
        {"get caps1",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             return Vm_Kelo_GetCaps1(c, kPeer, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x1300, 0, 0), Datagram(kSelf, kPeer, 0x1301, 0, 0x0F),
         "D 0020<0015 c1301 id0 v0000000f", threeTries, 3000},
        {"begin bulk value transaction",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             return Vm_Kelo_BeginBulkValueTransaction(c, kPeer, 0xCAFEBABE, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x1400, 0, 0xCAFEBABE), Datagram(kSelf, kPeer, 0x1401, 0, 0),
         "D 0020<0015 c1401 id0 v00000000", threeTries, 3000},
        {"commit bulk value transaction",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             return Vm_Kelo_CommitBulkValueTransaction(c, kPeer, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x1402, 0, 0), Datagram(kSelf, kPeer, 0x1403, 0, 0),
         "D 0020<0015 c1403 id0 v00000000", threeTries, 3000},
        {"set bulk value by id",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             return Vm_Kelo_SetBulkValueById(c, kPeer, id, 5, value, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x1505, id, value), Datagram(kSelf, kPeer, 0x1605, id, 1),
         "D 0020<0015 c1605 id-300 v00000001", threeTries, 3000},
        {"set value if valid by id",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             return Vm_Kelo_SetValueIfValidById(c, kPeer, id, 5, value, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x1A05, id, value), Datagram(kSelf, kPeer, 0x1B05, id, 0),
         "D 0020<0015 c1b05 id-300 v00000000", threeTries, 3000},
        {"release bus",
         [=](VmKeloContext* c, int32_t t, int32_t o, int32_t i, VmKeloEventFunc d, void* u) {
             // The defaults are two tries of 1500 ms without growth. Traffic between two other
             // addresses serves as the reply, and the packet's header completes the action before
             // its frame arrives.
             return Vm_Kelo_ReleaseBus(c, kPeer, t, o, i, d, u);
         },
         Datagram(kPeer, kSelf, 0x0600, 0, 0), Packet(0x0031, 0x0032, 0x0400, Frames(1)),
         "H 0031<0032 c0400 n1", {0, 1500}, 3000},
        {"wait for free bus",
         [=](VmKeloContext* c, int32_t, int32_t o, int32_t, VmKeloEventFunc d, void* u) {
             // Nothing is sent and only a time-out is taken, so tries and increment are dropped.
             // The default is a single wait of 20000 ms.
             return Vm_Kelo_WaitForFreeBus(c, o, d, u);
         },
         {}, Datagram(0x7F7F, 0x0011, 0x0500, 0, 0), "D 7f7f<0011 c0500 id0 v00000000", {}, 20000},
    };
}

TEST_F(KeloEngine, EveryActionSendsItsRequestRepeatsAndTimesOut) {
    // The second and third starts cross 2^31 and 2^32 on the clock.
    for (uint32_t origin : {1000u, 0x7FFFFF00u, 0xFFFFFF00u}) {
        // Both crossings come 256 ms after the start, before the first deadline of each row, so
        // that deadline is set on one side and reached on the other.
        for (const ActionCase& action : ActionCases()) {
            SCOPED_TRACE(std::string(action.name) + " from " + std::to_string(origin));
            Init(origin);
            sent.clear();
            completions.clear();
            ASSERT_OK(action.start(&kelo, -1, -1, -1, Done, this));
            EXPECT_TRUE(kelo.IsActionActive);
            // Runs on for 5 s after the time-out to catch a late repeat or a second completion.
            RunTimer(action.timeoutAt + 5000);
            EXPECT_EQ(SendTimes(), action.sendTimes);
            for (const Sent& s : sent) EXPECT_EQ(s.bytes, action.request);
            ASSERT_EQ(completions.size(), 1u);
            EXPECT_EQ(completions[0].time, action.timeoutAt);
            EXPECT_EQ(completions[0].event, "X");
            EXPECT_FALSE(kelo.IsActionActive);
        }
    }
}

TEST_F(KeloEngine, EveryActionCompletesOnItsReply) {
    for (const ActionCase& action : ActionCases()) {
        SCOPED_TRACE(action.name);
        Init(5000);
        sent.clear();
        completions.clear();
        ASSERT_OK(action.start(&kelo, -1, -1, -1, Done, this));
        // Rows with three tries have sent their repeat at 500 by now, so the reply has to stop a
        // schedule that is already under way.
        RunTimer(700);
        Feed(action.reply, 720);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].time, 720u);
        EXPECT_EQ(completions[0].event, action.replyEvent);
        const size_t sends = sent.size();
        RunTimer(25000);
        EXPECT_EQ(sent.size(), sends) << "no repeat after the reply";
        EXPECT_EQ(completions.size(), 1u);
    }
}

TEST_F(KeloEngine, GivenTriesTimeoutAndIncrementShapeTheSchedule) {
    // The first wait lasts `timeout` and each further one `increment` more. For 2/100/50 the waits
    // are 100 and 150, so the sends fall at 0 and 100 and the time-out at 250. With a time-out of
    // 0 the repeat goes out on the first timer call, still at 0, and the second wait is 40.
    struct Case {
        int32_t tries, timeout, increment;
        std::vector<uint32_t> sendTimes;
        uint32_t timeoutAt;
    } cases[] = {
        {1, 100, 0, {0}, 100},
        {2, 100, 50, {0, 100}, 250},
        {4, 200, 0, {0, 200, 400, 600}, 800},
        {0, 300, 0, {0}, 300},  // no tries left still waits once
        {2, 0, 40, {0, 0}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tries) + "/" + std::to_string(c.timeout) + "/" + std::to_string(c.increment));
        Init(0xFFFFFFC0);
        sent.clear();
        completions.clear();
        ASSERT_OK(Vm_Kelo_GetCaps1(&kelo, kPeer, c.tries, c.timeout, c.increment, Done, this));
        RunTimer(2000);
        EXPECT_EQ(SendTimes(), c.sendTimes);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].time, c.timeoutAt);
    }
    // Timeouts near the clock's signed range: a grown timeout stays ahead.
    Init(0);
    sent.clear();
    completions.clear();
    ASSERT_OK(Vm_Kelo_GetCaps1(&kelo, kPeer, 3, 0x7FFFFFF0, 0x7FFFFFF0, Done, this));
    // Growing the time-out would give 0xFFFFFFE0, too large for a signed distance, and such a
    // deadline would look already past. The second wait must still be running 0x7FFFFFF0 ms after
    // the second send. The repeat is expected at 0xFFFFFFEF, which is 0x7FFFFFFF ms after that
    // send, the largest signed distance.
    for (uint32_t at : {0x7FFFFFF0u, 0x7FFFFFF0u + 1000, 0xFFFFFFE0u, 0xFFFFFFEFu}) {
        ASSERT_OK(Vm_Kelo_HandleTimer(&kelo, at, nullptr));
    }
    EXPECT_EQ(SendTimes(), (std::vector<uint32_t>{0, 0x7FFFFFF0, 0xFFFFFFEF}));
    EXPECT_TRUE(completions.empty());

    // The wait action's one try uses its timeout argument.
    Init(0);
    completions.clear();
    ASSERT_OK(Vm_Kelo_WaitForFreeBus(&kelo, 1234, Done, this));
    RunTimer(5000);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].time, 1234u);
}

TEST_F(KeloEngine, WakeupFollowsTheDeadlineAndNeverExceeds500) {
    uint32_t wakeup = 0;
    ASSERT_OK(Vm_Kelo_HandleTimer(&kelo, start, &wakeup));
    EXPECT_EQ(wakeup, 500u);
    ASSERT_OK(Vm_Kelo_ReleaseBus(&kelo, kPeer, -1, -1, -1, Done, this));
    // This action waits 1500 ms twice. At 1380 the deadline is 120 ms off; at 1500 the repeat goes
    // out and the next deadline, at 3000, is again beyond the cap.
    const std::pair<uint32_t, uint32_t> steps[] = {{0, 500}, {1380, 120}, {1499, 1}, {1500, 500}, {2990, 10}};
    for (auto [at, expected] : steps) {
        ASSERT_OK(Vm_Kelo_HandleTimer(&kelo, start + at, &wakeup));
        EXPECT_EQ(wakeup, expected) << "at " << at;
    }
    ASSERT_OK(Vm_Kelo_HandleTimer(&kelo, start + 3000, nullptr));
    EXPECT_EQ(completions.size(), 1u);
    ASSERT_OK(Vm_Kelo_HandleTimer(&kelo, start + 3001, &wakeup));
    EXPECT_EQ(wakeup, 500u);
}

TEST_F(KeloEngine, RequestCommandsCarryTheSubIndex) {
    // 127 is the largest sub-index that leaves bit 7 of the command clear: 0x0300 + 0x7F is
    // 0x037F.
    const std::pair<int8_t, uint16_t> cases[] = {{0, 0x0300}, {5, 0x0305}, {127, 0x037F}};
    for (auto [subIndex, command] : cases) {
        Init(0);
        sent.clear();
        ASSERT_OK(Vm_Kelo_GetValueById(&kelo, kPeer, 9, subIndex, -1, -1, -1, Done, this));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, Datagram(kPeer, kSelf, command, 9, 0)) << (int)subIndex;
    }
}

// Only payload bytes have their high bits carried aside: a datagram whose
// addresses or command would put bit 7 on the wire (a negative sub-index
// widened into the command, an address such as 0x00AA) is refused before
// anything is sent, and no action starts.
TEST_F(KeloEngine, DatagramsWithBit7InTheHeaderAreRefusedBeforeSending) {
    struct Case {
        const char* name;
        std::function<VmError*(VmKeloContext*)> start;
    } cases[] = {
        {"sub-index -1", [](VmKeloContext* c) { return Vm_Kelo_GetValueById(c, kPeer, 9, -1, -1, -1, -1, nullptr, nullptr); }},
        {"sub-index -128",
         [](VmKeloContext* c) { return Vm_Kelo_SetValueById(c, kPeer, 9, -128, 1, -1, -1, -1, nullptr, nullptr); }},
        {"peer 0x00AA", [](VmKeloContext* c) { return Vm_Kelo_GetCaps1(c, 0x00AA, -1, -1, -1, nullptr, nullptr); }},
        {"peer 0x8000", [](VmKeloContext* c) { return Vm_Kelo_ReleaseBus(c, 0x8000, -1, -1, -1, nullptr, nullptr); }},
        {"destination", [](VmKeloContext* c) { return Vm_Kelo_SendDatagram(c, 0x00AA, kSelf, 0x0300, 1, 2); }},
        {"source", [](VmKeloContext* c) { return Vm_Kelo_SendDatagram(c, kPeer, 0x8015, 0x0300, 1, 2); }},
        {"command", [](VmKeloContext* c) { return Vm_Kelo_SendDatagram(c, kPeer, kSelf, 0x0380, 1, 2); }},
    };
    for (const Case& c : cases) {
        Init(0);
        sent.clear();
        VmErrorPtr error(c.start(&kelo));
        ASSERT_NE(error, nullptr) << c.name;
        // This is the category of a failed assertion, not the application category that a refused
        // second action gets.
        EXPECT_EQ(error->Category, Vm_Error_GetAssertErrorCategory()) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name;
        EXPECT_FALSE(kelo.IsActionActive) << c.name;
        // The engine is free for the next action.
        ASSERT_OK(Vm_Kelo_GetValueById(&kelo, kPeer, 9, 0, -1, -1, -1, Done, this));
        EXPECT_EQ(sent.size(), 1u) << c.name;
    }
}

TEST_F(KeloEngine, ReadCompletesOnlyOnTheMatchingReply) {
    const int16_t id = 0x0123;
    // A reply has to agree in both addresses, value id, command and sub-index. Command 0x4307
    // completes the read as well, so a done callback has to look at the command to tell an answer
    // from a refusal.
    struct Case {
        const char* name;
        Bytes reply;
        bool completes;
    } cases[] = {
        {"answer", Datagram(kSelf, kPeer, 0x0107, id, 1), true},
        {"refusal", Datagram(kSelf, kPeer, 0x4307, id, 0), true},
        {"other source", Datagram(kSelf, 0x0016, 0x0107, id, 1), false},
        {"other destination", Datagram(0x0021, kPeer, 0x0107, id, 1), false},
        {"other value id", Datagram(kSelf, kPeer, 0x0107, id + 1, 1), false},
        {"other sub-index", Datagram(kSelf, kPeer, 0x0106, id, 1), false},
        {"other command", Datagram(kSelf, kPeer, 0x1307, id, 1), false},
        {"own request echoed", Datagram(kPeer, kSelf, 0x0307, id, 0), false},
        {"packet", Packet(kSelf, kPeer, 0x0107, {}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Init(0);
        completions.clear();
        ASSERT_OK(Vm_Kelo_GetValueById(&kelo, kPeer, id, 7, -1, -1, -1, Done, this));
        // A reply that does not match must leave the schedule alone, hence the time-out at exactly
        // 3000 below.
        Feed(c.reply, 10);
        RunTimer(4000);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].event == "X", !c.completes) << completions[0].event;
        EXPECT_EQ(completions[0].time, c.completes ? 10u : 3000u);
    }
}

TEST_F(KeloEngine, HashLookupMatchesOnTheValueWhateverTheValueId) {
    const uint32_t hash = 0x01020304;
    // The value id is what the caller is asking for, so the match rests on the hash in the value
    // field. Three reply commands are accepted, while 0x4300 is not, even with the right hash.
    struct Case {
        Bytes reply;
        bool completes;
    } cases[] = {
        {Datagram(kSelf, kPeer, 0x0100, 1234, hash), true},
        {Datagram(kSelf, kPeer, 0x1101, -5, hash), true},
        {Datagram(kSelf, kPeer, 0x5100, 0, hash), true},
        {Datagram(kSelf, kPeer, 0x1101, 1234, hash + 1), false},
        {Datagram(kSelf, kPeer, 0x4300, 1234, hash), false},
    };
    for (const Case& c : cases) {
        Init(0);
        completions.clear();
        ASSERT_OK(Vm_Kelo_GetValueIdByIdHash(&kelo, kPeer, hash, 1, 100, 0, Done, this));
        Feed(c.reply, 10);
        RunTimer(200);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].event != "X", c.completes) << completions[0].event;
    }
}

TEST_F(KeloEngine, DoneCallbackMayStartTheNextAction) {
    // After a reply: the next request goes out at once, on its own schedule.
    onDone = [this](VmKeloContext* c, const VmKeloEvent* e) -> VmError* {
        onDone = nullptr;
        return Vm_Kelo_GetCaps1(c, kPeer, 2, 100, 0, Done, this);
    };
    ASSERT_OK(Vm_Kelo_GetValueById(&kelo, kPeer, 1, 0, -1, -1, -1, Done, this));
    Feed(Datagram(kSelf, kPeer, 0x0100, 1, 5), 40);
    EXPECT_TRUE(kelo.IsActionActive);
    RunTimer(1000);
    // The read is answered at 40, so the next request goes out at 40 and again 100 ms later. Its
    // second wait ends at 240.
    EXPECT_EQ(SendTimes(), (std::vector<uint32_t>{0, 40, 140}));
    EXPECT_EQ(sent[1].bytes, Datagram(kPeer, kSelf, 0x1300, 0, 0));
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].time, 240u);

    // After a time-out, from inside the timer.
    Init(0);
    sent.clear();
    completions.clear();
    onDone = [this](VmKeloContext* c, const VmKeloEvent* e) -> VmError* {
        onDone = nullptr;
        return Vm_Kelo_ReleaseBus(c, kPeer, 1, 50, 0, Done, this);
    };
    ASSERT_OK(Vm_Kelo_GetCaps1(&kelo, kPeer, 1, 100, 0, Done, this));
    uint32_t wakeup = 0;
    // The time-out at 100 starts a bus release with one try of 50 ms, due at 150. The wake-up has
    // to be worked out after the callback, or it would miss the new deadline.
    ASSERT_OK(Vm_Kelo_HandleTimer(&kelo, 100, &wakeup));
    EXPECT_EQ(wakeup, 50u) << "the new action's deadline";
    EXPECT_EQ(SendTimes(), (std::vector<uint32_t>{0, 100}));
    RunTimer(1000);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].time, 150u);
}

TEST_F(KeloEngine, ASecondActionIsRefusedAndTheFirstRunsOn) {
    ASSERT_OK(Vm_Kelo_GetValueById(&kelo, kPeer, 3, 0, -1, -1, -1, Done, this));
    // Lets the repeat at 500 go out, so the first action is under way when the others are refused.
    // Its two sends are the only ones expected below.
    RunTimer(600);
    auto slot = [](const VmKeloContext& c) {
        // make_tuple copies the fields, so this is a snapshot. It includes request arguments such
        // as the peer address and value: had a refused start stored its own, the repeats and the
        // matching of the running action would change.
        return std::make_tuple(c.IsActionActive, c.ActionTries, c.ActionTimeout, c.ActionTimeoutIncrement,
                               c.ActionSend, c.ActionMatch, c.ActionDone, c.ActionUserData, c.ActionDeadline,
                               c.PeerAddress, c.ValueId, c.ValueIdHash, c.SubIndex, c.Value,
                               c.BulkTransactionValue);
    };
    const auto before = slot(kelo);
    for (const ActionCase& action : ActionCases()) {
        VmErrorPtr error(action.start(&kelo, -1, -1, -1, Done, this));
        ASSERT_NE(error, nullptr) << action.name;
        EXPECT_EQ(Text(error.get()), "Unable to start more than one action");
        EXPECT_EQ(error->Category, Vm_Error_GetAppErrorCategory());
    }
    VmErrorPtr error(Vm_Kelo_StartAction(&kelo, 1, 1, 1, nullptr, nullptr, Done, this));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(error.get()), "Unable to start more than one action");
    EXPECT_EQ(slot(kelo), before) << "the running action is untouched";
    EXPECT_EQ(sent.size(), 2u);
    Feed(Datagram(kSelf, kPeer, 0x0100, 3, 77), 800);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].event, "D 0020<0015 c0100 id3 v0000004d");
}

VmError* SendMagic(VmKeloContext* c) { return Vm_Kelo_SendDatagram(c, 0x0042, 0x0043, 0x7777, -1, 0x7F7F7F7F); }

VmError* MatchMagic(VmKeloContext* c, const VmKeloEvent* e, void*) {
    // The type is checked first, because a packet event can carry the same command. Returning null
    // without completing keeps the action waiting.
    if (e->Type == VM_KELO_EVENT_DATAGRAM && e->Command == 0x7778) return Vm_Kelo_CompleteAction(c, e);
    return nullptr;
}

TEST_F(KeloEngine, StartActionRunsCallerCallbacks) {
    // Two tries of 100 ms put the sends at 0 and 100, and the answer at 160 comes before the
    // time-out at 200.
    ASSERT_OK(Vm_Kelo_StartAction(&kelo, 2, 100, 0, SendMagic, MatchMagic, Done, this));
    RunTimer(150);
    EXPECT_EQ(SendTimes(), (std::vector<uint32_t>{0, 100}));
    EXPECT_EQ(sent[0].bytes, Datagram(0x0042, 0x0043, 0x7777, -1, 0x7F7F7F7F));
    Feed(Datagram(1, 2, 0x7778, 0, 0), 160);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].event, "D 0001<0002 c7778 id0 v00000000");

    // Negative arguments select three tries of 500 ms growing by 500 ms.
    Init(0);
    sent.clear();
    completions.clear();
    ASSERT_OK(Vm_Kelo_StartAction(&kelo, -1, -1, -1, SendMagic, MatchMagic, Done, this));
    RunTimer(4000);
    EXPECT_EQ(SendTimes(), (std::vector<uint32_t>{0, 500, 1500}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].time, 3000u);
}

TEST_F(KeloEngine, CallbackErrorsStopProcessingAndArePassedUp) {
    // The handler fails on the first datagram: the second one of the chunk is
    // not looked at, and the action never sees the failing event.
    struct Handler {
        int calls = 0;
        static VmError* Fail(VmKeloContext*, const VmKeloEvent* e, void* ud) {
            if (e->Type != VM_KELO_EVENT_DATAGRAM) return nullptr;
            return ++static_cast<Handler*>(ud)->calls == 1 ? VM_ERROR_APP("handler refused") : nullptr;
        }
    } handler;
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, Handler::Fail, &handler));
    ASSERT_OK(Vm_Kelo_GetCaps1(&kelo, kPeer, -1, -1, -1, Done, this));
    const Bytes reply = Datagram(kSelf, kPeer, 0x1301, 0, 0);
    const Bytes twice = Cat({reply, reply});
    VmErrorPtr error(Vm_Kelo_HandleRxData(&kelo, start + 5, twice.data(), twice.size()));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(error.get()), "handler refused");
    EXPECT_EQ(handler.calls, 1);
    EXPECT_TRUE(completions.empty());
    // The failed event is not replayed. The action is still waiting, and this fresh reply
    // completes it.
    Feed(reply, 6);
    EXPECT_EQ(completions.size(), 1u);

    // The done callback's error comes out of the receiver and of the timer.
    onDone = [](VmKeloContext*, const VmKeloEvent*) { return VM_ERROR_APP("done failed"); };
    ASSERT_OK(Vm_Kelo_GetCaps1(&kelo, kPeer, 1, 100, 0, Done, this));
    error.reset(Vm_Kelo_HandleRxData(&kelo, start + 10, reply.data(), reply.size()));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(error.get()), "done failed");
    ASSERT_OK(Vm_Kelo_GetCaps1(&kelo, kPeer, 1, 100, 0, Done, this));
    uint32_t wakeup = 12345;
    // The last receive set the clock to 10, so the deadline is at 110 and this call at 200 runs
    // into the time-out.
    error.reset(Vm_Kelo_HandleTimer(&kelo, start + 200, &wakeup));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(error.get()), "done failed");
    EXPECT_EQ(wakeup, 12345u) << "left untouched on an error";
}

TEST_F(KeloEngine, SendErrorOfTheFirstTransmissionLeavesTheActionRunning) {
    sendError = VM_ERROR_APP("line down");
    VmErrorPtr error(Vm_Kelo_GetCaps1(&kelo, kPeer, -1, -1, -1, Done, this));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(error.get()), "line down");
    // A caller that gets this error must still reckon with the done callback: the slot is taken, a
    // second start is refused and the repeat at 500 goes out.
    EXPECT_TRUE(kelo.IsActionActive);
    error.reset(Vm_Kelo_GetCaps1(&kelo, kPeer, -1, -1, -1, Done, this));
    EXPECT_NE(error, nullptr);
    RunTimer(600);
    EXPECT_EQ(SendTimes(), (std::vector<uint32_t>{0, 500}));
}

TEST_F(KeloEngine, WithoutSendHookNothingIsSentButActionsRun) {
    Vm_Kelo_InitializeContext(&kelo, nullptr, start);
    ASSERT_OK(Vm_Kelo_SendDatagram(&kelo, 1, 2, 3, 4, 5));
    ASSERT_OK(Vm_Kelo_GetValueById(&kelo, kPeer, 1, 0, -1, -1, -1, Done, this));
    Feed(Datagram(kSelf, kPeer, 0x0100, 1, 5), 10);
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_TRUE(sent.empty());
}

TEST_F(KeloEngine, SentDatagramsRoundTripThroughTheReceiver) {
    // The pairs put bit 7 in none, all or some of the payload bytes, so each septet bit is seen
    // both clear and set.
    const std::pair<int16_t, uint32_t> cases[] = {
        {0, 0}, {-1, 0xFFFFFFFF}, {0x0080, 0x80808080}, {-32768, 0x7F7F7F7F}, {0x1234, 0xDEADBEEF}};
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, Record, &events));
    for (auto [id, value] : cases) {
        sent.clear();
        events.clear();
        ASSERT_OK(Vm_Kelo_SendDatagram(&kelo, 0x0102, 0x7F00, 0x0A0B, id, value));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, Datagram(0x0102, 0x7F00, 0x0A0B, id, value));
        Feed(sent[0].bytes, 0);
        ASSERT_EQ(events.size(), 1u);
        char expected[64];
        snprintf(expected, sizeof expected, "D 0102<7f00 c0a0b id%d v%08x", id, value);
        EXPECT_EQ(events[0], expected);
    }
}

TEST_F(KeloEngine, EventHandlerRules) {
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, Record, &events));
    // Replacing a handler is refused even when the function is the same; the old one has to be
    // cleared with null first.
    VmErrorPtr error(Vm_Kelo_SetEventHandler(&kelo, Record, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(error.get()), "Unable to set multiple action handlers");
    EXPECT_EQ(error->Category, Vm_Error_GetAppErrorCategory());
    EXPECT_EQ(kelo.EventHandlerUserData, &events) << "the old handler stays";
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, nullptr, nullptr));
    Feed(Datagram(1, 2, 3, 4, 5), 0);
    EXPECT_TRUE(events.empty());

    // A handler may remove itself; the rest of the chunk reaches nobody.
    auto once = [](VmKeloContext* c, const VmKeloEvent* e, void* ud) -> VmError* {
        // Clears the handler in the middle of a chunk. The receiver has to look the handler up
        // again for each event, or the second datagram would still be recorded.
        Record(c, e, ud);
        return Vm_Kelo_SetEventHandler(c, nullptr, nullptr);
    };
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, once, &events));
    Feed(Cat({Datagram(1, 2, 3, 4, 5), Datagram(1, 2, 3, 4, 6)}), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"D 0001<0002 c0003 id4 v00000005"}));
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, Record, &events));
}

// ---- no heap allocation ---------------------------------------------------------------

// Keeps the compiler from eliding the allocation below.
int* volatile g_escaped = nullptr;

TEST(KeloAllocations, CounterSeesAllocations) {
    // The zero expected in the next test means something only if the counter sees both malloc and
    // new. Each is tried alone, and counting restarts from zero in between, so the second result
    // is 1 and not 2.
    vmtest::AllocationCounter counter;
    SdsPtr s(sdsnew("x"));  // malloc inside the library
    EXPECT_EQ(counter.Stop(), 1u);
    vmtest::StartCountingAllocations();
    g_escaped = new int(1);
    delete g_escaped;
    EXPECT_EQ(counter.Stop(), 1u);
}

// Plain counters, so that the callbacks of the allocation test do not allocate, as the recording
// vectors would.
struct Line {
    uint64_t events = 0, sends = 0, done = 0;
};

// Completes a read and starts the next one.
VmError* ReadAgain(VmKeloContext* c, const VmKeloEvent*, void* ud) {
    // Runs after a reply and after a time-out alike, and passes itself on as the next done
    // callback, so a read is always under way.
    static_cast<Line*>(ud)->done++;
    return Vm_Kelo_GetValueById(c, kPeer, 1, 0, -1, -1, -1, ReadAgain, ud);
}

TEST(KeloAllocations, ReceivingTimersAndActionsDoNotAllocate) {
    Line line;
    const VmKeloHooks hooks{&line, [](VmKeloContext*, const uint8_t*, size_t, void* ud) -> VmError* {
                                static_cast<Line*>(ud)->sends++;
                                return nullptr;
                            }};
    auto count = [](VmKeloContext*, const VmKeloEvent*, void* ud) -> VmError* {
        static_cast<Line*>(ud)->events++;
        return nullptr;
    };
    VmKeloContext kelo;
    Vm_Kelo_InitializeContext(&kelo, &hooks, 0);
    ASSERT_OK(Vm_Kelo_SetEventHandler(&kelo, count, &line));

    // The datagram to kSelf answers the read of value id 1, so a full pass through the stream
    // completes actions.
    Bytes stream = Cat({Packet(1, 2, 3, Frames(20)), {0x80, 0x13}, Datagram(kSelf, kPeer, 0x0100, 1, 0x80000000),
                        Packet(1, 2, 3, {}), Datagram(3, 4, 5, 6, 7)});
    // Index 12 is the third data byte of the first frame, so that packet breaks off at once and
    // its other frames are skipped. The three copies made next all carry the damage.
    stream[12] ^= 0x01;  // one bad frame as well
    stream = Cat({stream, stream, stream});

    // Counting begins only now, because building the streams allocates.
    vmtest::AllocationCounter counter;
    VmErrorPtr error(Vm_Kelo_GetValueById(&kelo, kPeer, 1, 0, -1, -1, -1, ReadAgain, &line));
    for (uint32_t now = 0; now < 20000 && error == nullptr; now += 50) {
        // One byte arrives per step of 50 ms, and every 700 ms the full stream comes in one call,
        // often in the middle of a unit.
        error.reset(Vm_Kelo_HandleRxData(&kelo, now, stream.data() + (now / 50) % stream.size(), 1));
        if (error == nullptr && now % 700 == 0)
            error.reset(Vm_Kelo_HandleRxData(&kelo, now, stream.data(), stream.size()));
        uint32_t wakeup;
        if (error == nullptr) error.reset(Vm_Kelo_HandleTimer(&kelo, now, &wakeup));
    }
    // Stopped before the checks, since the test framework may allocate on its own.
    const uint64_t allocations = counter.Stop();
    ASSERT_EQ(error, nullptr) << error->Message;
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(line.events, 500u);
    EXPECT_GT(line.done, 10u);
    // The first read and each completion send a request, so there is at least one more send than
    // completions, and repeats add to that.
    EXPECT_GT(line.sends, line.done);
}

}  // namespace
