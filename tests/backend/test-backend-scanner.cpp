// The frame scanner and the packet list of the bus lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds bus packets and datagrams byte by byte, feeds them to the frame scanner in pieces of a
// chosen size and compares what its handlers report with what went in. The builders share one
// checksum, which brings the sum of the covered bytes to 0x7F modulo 128 and so never has bit 7
// set itself. Scanner tests cover split input, damaged frames and a protocol byte the scanner does
// not know. The last test passes built packets straight to the packet list, without the scanner,
// and checks order and update in place.
uint8_t Checksum(const uint8_t* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) sum += p[i];
    return (uint8_t)((0x7F - sum) & 0x7F);
}

// Built here from the wire format, independently of the scanner.
Bytes Packet(uint16_t dst, uint16_t src, uint16_t cmd, const Bytes& data) {
    // Rounds up, so 5 data bytes take two frames and the last three places are filled with zeros;
    // no data gives a bare ten-byte header.
    size_t frames = (data.size() + 3) / 4;
    Bytes out = {0xAA, (uint8_t)dst, (uint8_t)(dst >> 8), (uint8_t)src, (uint8_t)(src >> 8), 0x10,
                 (uint8_t)cmd, (uint8_t)(cmd >> 8), (uint8_t)frames};
    // The sync byte at index 0 stays outside the sum.
    out.push_back(Checksum(out.data() + 1, 8));
    for (size_t f = 0; f < frames; f++) {
        // Data bytes travel with bit 7 cleared, and the fifth byte collects the removed bits, bit
        // j for byte j. For 01 82 03 FF the frame is 01 02 03 7F 0A; these add up to 143, so the
        // checksum is 0x70.
        uint8_t frame[6] = {};
        for (size_t j = 0; j < 4; j++) {
            uint8_t b = 4 * f + j < data.size() ? data[4 * f + j] : 0;
            frame[j] = b & 0x7F;
            if (b & 0x80) frame[4] |= (uint8_t)(1 << j);
        }
        frame[5] = Checksum(frame, 5);
        out.insert(out.end(), frame, frame + 6);
    }
    return out;
}

Bytes Datagram(uint16_t dst, uint16_t src, uint16_t cmd) {
    // A datagram has a fixed length of 16 bytes, with the checksum at index 15 over the 14 bytes
    // after the sync byte.
    Bytes out = {0xAA, (uint8_t)dst, (uint8_t)(dst >> 8), (uint8_t)src, (uint8_t)(src >> 8), 0x20,
                 (uint8_t)cmd, (uint8_t)(cmd >> 8), 0x23, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x00};
    out.push_back(Checksum(out.data() + 1, 14));
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Found {
    std::vector<Bytes> packets;
    int datagrams = 0;
};

// Copies the bytes, so the packets can still be compared after later scan calls.
void OnPacket(void* u, const uint8_t* frame, size_t length) { ((Found*)u)->packets.emplace_back(frame, frame + length); }
void OnDatagram(void* u, const uint8_t*) { ((Found*)u)->datagrams++; }

// One scanner lives across all pieces, so a frame cut by a piece's end must be continued from its
// stored state. The last piece may be shorter; a chunk of 0 would never end the loop.
Found Scan(const Bytes& input, size_t chunk) {
    BackendFrameScanner scanner;
    Backend_FrameScanner_Reset(&scanner);
    Found found;
    BackendFrameHandlers handlers{OnPacket, OnDatagram, &found};
    for (size_t i = 0; i < input.size(); i += chunk)
        Backend_FrameScanner_Scan(&scanner, input.data() + i, std::min(chunk, input.size() - i), &handlers);
    return found;
}

TEST(BackendFrameScanner, FindsPacketsAndDatagramsWhateverTheSplit) {
    Bytes empty = Packet(0x0010, 0x7E11, 0x0200, {});
    Bytes small = Packet(0x0010, 0x7E11, 0x0100, {1, 0x82, 3, 0xFF, 5, 6, 7, 8});
    // 508 bytes fill 127 frames, the highest count that fits in seven bits: 10 + 127 * 6 = 772
    // bytes.
    Bytes longest = Packet(0x0010, 0x7E11, 0x0300, Bytes(508, 0xC3));
    ASSERT_EQ(longest.size(), 772u);
    Bytes input = Concat({{0x00, 0x55}, empty, small, Datagram(0x20, 0x7E11, 0x0500), longest, empty});
    // The sizes 9, 10 and 11 cut around the ten-byte header, 771 is one less than the longest
    // packet, and 4096 hands over the whole input in one call.
    for (size_t chunk : {1, 2, 5, 9, 10, 11, 16, 771, 4096}) {
        Found f = Scan(input, chunk);
        ASSERT_EQ(f.packets.size(), 4u) << "chunk " << chunk;
        EXPECT_EQ(f.packets[0], empty);  // complete after its tenth byte
        EXPECT_EQ(f.packets[1], small);
        EXPECT_EQ(f.packets[2], longest);
        EXPECT_EQ(f.packets[3], empty);
        EXPECT_EQ(f.datagrams, 1) << "chunk " << chunk;
    }
}

TEST(BackendFrameScanner, DropsDamagedFrames) {
    Bytes good = Packet(0x0010, 0x7E11, 0x0100, {1, 2, 3, 4, 5, 6, 7, 8});
    Bytes badHeader = good;
    badHeader[9] ^= 0x01;
    Bytes badFrame = good;
    // Index 15 is the checksum of the first data frame, which occupies bytes 10 to 15.
    badFrame[15] ^= 0x01;
    Bytes highBit = good;
    // Setting bit 7 adds 128 to the sum, which leaves a checksum modulo 128 unchanged, so this
    // case depends on the bit itself being rejected.
    highBit[12] |= 0x80;
    Bytes badDatagram = Datagram(0x20, 0x7E11, 0x0100);
    badDatagram[15] ^= 0x01;
    // A sync byte in the middle of a frame restarts collection at that byte.
    Bytes restarted = Concat({Bytes(good.begin(), good.begin() + 13), good});
    Bytes unknownProtocol = good;
    unknownProtocol[5] = 0x30;
    struct Case {
        const char* name;
        Bytes input;
        size_t packets;
        int datagrams;
    } cases[] = {
        {"header checksum", Concat({badHeader, Bytes(12, 0x01)}), 0, 0},
        {"frame checksum", badFrame, 0, 0},
        {"byte with bit 7 inside", highBit, 0, 0},
        {"datagram checksum", badDatagram, 0, 0},
        {"sync restarts", restarted, 1, 0},
        {"unknown protocol", unknownProtocol, 0, 0},
        {"good after bad", Concat({badFrame, good}), 1, 0},
    };
    for (const Case& c : cases) {
        Found f = Scan(c.input, 1);
        EXPECT_EQ(f.packets.size(), c.packets) << c.name;
        EXPECT_EQ(f.datagrams, c.datagrams) << c.name;
    }
}

TEST(BackendFrameScanner, UnknownProtocolIsDroppedAtTheBufferEnd) {
    BackendFrameScanner scanner;
    Backend_FrameScanner_Reset(&scanner);
    Bytes frame = {0xAA, 1, 0, 2, 0, 0x30};
    // Fills up to the length of the longest packet with a byte that is neither a sync byte nor has
    // bit 7 set, so nothing in the filling can restart collection.
    frame.resize(772, 0x11);
    BackendFrameHandlers none{nullptr, nullptr, nullptr};
    Backend_FrameScanner_Scan(&scanner, frame.data(), frame.size(), &none);
    EXPECT_EQ(scanner.Position, 772);
    uint8_t more = 0x11;
    Backend_FrameScanner_Scan(&scanner, &more, 1, &none);
    // The 772 bytes are still held after the first call; the next byte no longer fits and makes
    // the scanner let go of them.
    EXPECT_EQ(scanner.Position, -1);
    // Nothing of it shows up as a frame afterwards either.
    Found f = Scan(Concat({frame, {0x11}, Packet(1, 2, 3, {})}), 7);
    EXPECT_EQ(f.packets.size(), 1u);
}

TEST(BackendPacketList, OneEntryPerKindInKeyOrder) {
    BackendContext context{};
    struct In {
        uint8_t line;
        uint16_t dst, src, cmd;
        Bytes data;
    } inputs[] = {
        {1, 0x0010, 0x7E11, 0x0100, {1, 2, 3, 4}},
        {2, 0x0010, 0x7E11, 0x0100, {}},
        {1, 0x0010, 0x7E11, 0x0100, {0x81, 0x82, 0x83, 0x84, 5, 6, 7, 8}},  // same kind: update
        {1, 0x0010, 0x7E10, 0x0100, {}},
        {1, 0x0010, 0x7E11, 0x00FF, {}},
        {1, 0x0100, 0x7E11, 0x0100, {}},  // destination 0x0100 sorts after 0x0010
        {255, 0x0000, 0x0000, 0x0000, {}},
    };
    // Each store gets its own second, so the time in an entry tells which input wrote it last.
    int64_t t = 1700000000;
    for (const In& in : inputs) {
        Bytes p = Packet(in.dst, in.src, in.cmd, in.data);
        const BackendPacketEntry* e = Backend_Uart_StorePacket(&context, in.line, p.data(), t++);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Line, in.line);
        EXPECT_EQ(e->Command, in.cmd);
    }
    EXPECT_TRUE(context.PacketSetChanged);
    // Seven inputs leave six entries, because the third has the same line, addresses, protocol and
    // command as the first.
    ASSERT_EQ(context.Packets.size(), 6u);
    std::vector<std::string> keys;
    for (const BackendPacketEntry& e : context.Packets) {
        char k[64];
        snprintf(k, sizeof(k), "%d %04X %04X %02X %04X", e.Line, e.Destination, e.Source, e.Protocol, e.Command);
        keys.push_back(k);
    }
    // Addresses sort by value, not by their bytes on the wire, where 0x0100 would start with 00
    // and come before 0x0010.
    EXPECT_EQ(keys, (std::vector<std::string>{"1 0010 7E10 10 0100", "1 0010 7E11 10 00FF", "1 0010 7E11 10 0100",
                                              "1 0100 7E11 10 0100", "2 0010 7E11 10 0100", "255 0000 0000 10 0000"}));
    // The third input, stored at second 1700000002, replaced the first one's four bytes with
    // eight, now in two frames; the stored data has its top bits put back.
    const BackendPacketEntry& updated = context.Packets[2];
    EXPECT_EQ(updated.ReceiveTimeSeconds, 1700000002);
    EXPECT_EQ(updated.FrameCount, 2);
    EXPECT_EQ(updated.DataLength, 8);
    EXPECT_EQ(Bytes(updated.Data, updated.Data + 8), (Bytes{0x81, 0x82, 0x83, 0x84, 5, 6, 7, 8}));
}

}  // namespace
