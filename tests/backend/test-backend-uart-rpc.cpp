// The display-controller link's reading of what the controller sends: the
// answers' check and the event buffer fetched piece by piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend-uart-rpc.h"
#include "vm-crc16.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A decoded frame: the CBOR bytes and their CRC, low byte first.
Bytes WithCrc(Bytes item) {
    // The CRC is taken before anything is appended, so it covers the CBOR bytes alone and
    // item.size() is still their count.
    uint16_t crc = Vm_Crc16_CalcBuffer(item.data(), item.size());
    item.push_back((uint8_t)(crc & 0xFF));
    item.push_back((uint8_t)(crc >> 8));
    return item;
}

// Owns one VmCborBuffer from construction to destruction. The checks are EXPECT and not ASSERT
// because a fatal assertion returns from its function, which neither a constructor nor the
// value-returning Fill allows.
struct Buffer {
    Buffer() { EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_Initialize(&b)), nullptr); }
    ~Buffer() { Vm_CborBuffer_Finalize(&b, nullptr); }
    // Resets the buffer before writing, so nothing of the previous content is left. The returned
    // pointer is to the same member each time: another Fill replaces what an earlier pointer
    // shows. With empty bytes it yields an empty buffer to append to, as Fetch does.
    VmCborBuffer* Fill(const Bytes& bytes) {
        EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_Reset(&b)), nullptr);
        EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_Write(&b, bytes.data(), bytes.size())), nullptr);
        return &b;
    }
    VmCborBuffer b{};
};

TEST(ControllerAnswer, OnlyWholeAnswersWithAGoodCrcAreTaken) {
    // Rows that must be refused leave the last three fields out; they are zero then and never
    // compared.
    struct Case {
        const char* name;
        Bytes frame;
        bool ok;
        bool idIsNull;
        int64_t error;  // 0: null
        // The number of results; -1 stands for an array of indefinite length and -2 for null in
        // place of the array.
        int32_t results;
    };
    const Bytes answer = {0x83, 0x05, 0xF6, 0x81, 0x01};  // [5, null, [1]]
    Bytes badCrc = WithCrc(answer);
    // Turns the id 5 into 4 under the CRC of the original bytes. The frame remains well-formed
    // CBOR, so nothing but the CRC comparison can refuse it.
    badCrc[1] ^= 1;
    const Case cases[] = {
        {"results", WithCrc(answer), true, false, 0, 1},
        {"error, no results", WithCrc({0x83, 0xF6, 0x19, 0x7D, 0x01, 0xF6}), true, true, 32001, -2},
        {"negative error, empty results", WithCrc({0x83, 0x07, 0x24, 0x80}), true, false, -5, 0},
        {"indefinite results", WithCrc({0x83, 0x05, 0xF6, 0x9F, 0x01, 0x02, 0xFF}), true, false, 0, -1},
        {"bad CRC", badCrc, false},
        {"a byte after the results", WithCrc({0x83, 0x05, 0xF6, 0x81, 0x01, 0x01}), false},
        {"a byte after null results", WithCrc({0x83, 0x05, 0xF6, 0xF6, 0x00}), false},
        {"results cut short", WithCrc({0x83, 0x05, 0xF6, 0x82, 0x01}), false},
        {"indefinite results without their end", WithCrc({0x83, 0x05, 0xF6, 0x9F, 0x01}), false},
        {"two items", WithCrc({0x82, 0x05, 0xF6}), false},
        {"text id", WithCrc({0x83, 0x61, 0x61, 0xF6, 0xF6}), false},
        {"too short for a CRC", {0x83, 0x05}, false},
    };
    Buffer frame;
    for (const Case& c : cases) {
        BackendRpcResponse r{};
        VmErrorPtr error(Backend_UartRpc_ReadResponse(frame.Fill(c.frame), &r));
        EXPECT_EQ(error == nullptr, c.ok) << c.name;
        // A refused answer leaves nothing worth comparing in r, and a wrong verdict has already
        // been reported above.
        if (!c.ok || error != nullptr) continue;
        EXPECT_EQ(r.IdIsNull, c.idIsNull) << c.name;
        EXPECT_EQ(r.ErrorIsNull, c.error == 0) << c.name;
        EXPECT_EQ(r.ErrorCode, c.error) << c.name;
        EXPECT_EQ(r.ResultsCount, c.results) << c.name;
        // The read position is at the first result, the CRC no longer counted.
        if (c.results == 1) {
            // In the row "results" the frame has five CBOR bytes and two of CRC. Once the single
            // result is read, both indexes must meet behind the fifth byte; a CRC still counted
            // would keep them two apart.
            uint64_t first = 0;
            EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_ReadUInteger(&frame.b, &first)), nullptr);
            EXPECT_EQ(first, 1u);
            EXPECT_EQ(frame.b.ReadIndex, frame.b.WriteIndex);
        }
    }
}

// The COBS frame of one CBOR item (short items: no group reaches 254 bytes).
Bytes Event(const Bytes& item) {
    // Each code byte counts itself and the non-zero bytes up to the next zero, which it replaces.
    // [3, []] is 82 03 80 and becomes 00 04 82 03 80 00. The zeros at both ends delimit the frame,
    // so the leading one also ends whatever was left unfinished before it.
    Bytes out = {0x00};
    // An index and not a pointer, because push_back may move the vector's storage while the count
    // is still growing.
    size_t code = out.size();
    out.push_back(1);
    for (uint8_t byte : item) {
        if (byte == 0) {
            code = out.size();
            out.push_back(1);
        } else {
            out.push_back(byte);
            out[code]++;
        }
    }
    out.push_back(0x00);
    return out;
}

// Runs fetches against one reassembly state. Fetch builds the results and passes them to
// Backend_UartRpc_TakeEventBuffer, which calls Collect with each completed item; Collect decodes
// it and appends it to seen_, where the tests look.
class EventBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VmErrorPtr(Backend_UartRpc_InitializeEvents(&events_)), nullptr); }
    void TearDown() override {
        Backend_UartRpc_FinalizeEvents(&events_);
        // Collect copies the event structs as they are, so seen_ holds the pointers to their byte
        // strings and they are released here once. sdsfree accepts the null of an event without
        // bytes.
        for (BackendRpcEvent& e : seen_) sdsfree(e.Bytes);
    }
    // Takes the results [offset, bytes] of one fetch.
    VmErrorPtr Fetch(uint64_t offset, const Bytes& bytes) {
        // Starts from an empty buffer and appends the two results. The 2 passed below is their
        // count and has to match what is written here.
        VmCborBuffer* b = results_.Fill({});
        EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_WriteUInteger(b, offset)), nullptr);
        EXPECT_EQ(VmErrorPtr(Vm_CborBuffer_WriteBytes(b, bytes.data(), bytes.size())), nullptr);
        return VmErrorPtr(Backend_UartRpc_TakeEventBuffer(&events_, b, 2, Collect, this));
    }
    static VmError* Collect(VmCborBuffer* item, void* userData) {
        auto* self = (EventBuffer*)userData;
        BackendRpcEvent e{};
        VM_TRY(Backend_UartRpc_ReadEvent(item, &e));
        self->seen_.push_back(e);
        return nullptr;
    }
    std::vector<uint64_t> Types() const {
        std::vector<uint64_t> types;
        for (const BackendRpcEvent& e : seen_) types.push_back(e.Type);
        return types;
    }
    // Lives across the fetches of a test: it keeps the part of an event still waiting for its end,
    // and in Offset the position where the next fetch has to continue.
    BackendRpcEvents events_{};
    Buffer results_;
    std::vector<BackendRpcEvent> seen_;
};

TEST_F(EventBuffer, EventsAreReadAcrossFetchesAndThePartOneLostWhenTheBufferMovesOn) {
    const Bytes bus = Event({0x82, 0x01, 0x82, 0x00, 0x42, 0xAA, 0x10});       // [1, [0, h'aa10']]
    const Bytes reset = Event({0x82, 0x02, 0x81, 0x19, 0x04, 0xD2});           // [2, [1234]]
    const Bytes booted = Event({0x82, 0x03, 0x80});                            // [3, []]
    const Bytes power = Event({0x82, 0x09, 0x81, 0xF5});                       // [9, [true]]
    Bytes first = bus;
    // The bus event takes 10 bytes, and the three added are 00 07 82. The cut therefore falls
    // inside a COBS group whose code byte announces six bytes, and Offset becomes 13.
    first.insert(first.end(), reset.begin(), reset.begin() + 3);  // an event cut after its third byte
    EXPECT_EQ(Fetch(0, first), nullptr);
    EXPECT_EQ(events_.Offset, first.size());
    Bytes rest(reset.begin() + 3, reset.end());
    rest.insert(rest.end(), booted.begin(), booted.end());
    // The offset equals the position reached, so these bytes continue the group that was cut and
    // the reset event comes out whole.
    EXPECT_EQ(Fetch(first.size(), rest), nullptr);
    ASSERT_EQ(Types(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(std::string(seen_[0].Bytes, sdslen(seen_[0].Bytes)), "\xAA\x10");
    EXPECT_EQ(seen_[1].Guard, 1234u);
    EXPECT_EQ(seen_[2].Changeset, 0u);

    // Half an event, then the controller's buffer is somewhere else: the
    // half is dropped, what follows is read.
    EXPECT_EQ(Fetch(events_.Offset, Bytes(power.begin(), power.begin() + 3)), nullptr);
    // 0xFFFE is not the position reached, which marks a jump. The ten bytes of the bus event then
    // carry the offset past 16 bits: 65534 + 10 gives 8.
    EXPECT_EQ(Fetch(0xFFFE, bus), nullptr);
    EXPECT_EQ(events_.Offset, (0xFFFE + bus.size()) & 0xFFFF);  // the offset wraps
    ASSERT_EQ(Types(), (std::vector<uint64_t>{1, 2, 3, 1}));
    // Continues at 8, so the wrapped offset must count as an unbroken continuation.
    EXPECT_EQ(Fetch(events_.Offset, power), nullptr);
    ASSERT_EQ(Types(), (std::vector<uint64_t>{1, 2, 3, 1, 9}));
    EXPECT_TRUE(seen_[4].Network);
}

TEST_F(EventBuffer, AnOverlongEventIsDroppedAndTheNextOneRead) {
    // One COBS run of 254 bytes repeated past the limit, never ended.
    Bytes noise = {0x00};
    while (noise.size() < BACKEND_RPC_MAX_EVENT_LENGTH + 600) {
        // 0xFF announces 254 bytes with no zero after them, so the groups join into one event
        // without a delimiter anywhere.
        noise.push_back(0xFF);
        noise.insert(noise.end(), 254, 0x80);
    }
    uint64_t offset = 0;
    for (size_t at = 0; at < noise.size(); at += 4000) {
        Bytes piece(noise.begin() + (long)at, noise.begin() + (long)std::min(noise.size(), at + 4000));
        EXPECT_EQ(Fetch(offset, piece), nullptr);
        // Each piece starts where the last one ended. A jump in the offset would also drop the
        // event, and the test would no longer show that its length does.
        offset = events_.Offset;
    }
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(Fetch(offset, Event({0x82, 0x06, 0x80})), nullptr);  // ends the long one, then [6, []]
    EXPECT_EQ(Types(), (std::vector<uint64_t>{6}));
}

TEST_F(EventBuffer, MalformedFetchesAndEventsAreErrors) {
    VmCborBuffer* b = results_.Fill({0x01});
    EXPECT_NE(VmErrorPtr(Backend_UartRpc_TakeEventBuffer(&events_, b, 1, Collect, this)), nullptr);
    // 41 00 is a byte string of one byte and the last 00 an unsigned zero: the right two results
    // in the wrong order.
    b = results_.Fill({0x41, 0x00, 0x00});  // bytes where the offset belongs
    EXPECT_NE(VmErrorPtr(Backend_UartRpc_TakeEventBuffer(&events_, b, 2, Collect, this)), nullptr);
    struct Case {
        Bytes item;
        bool ok;
    } cases[] = {
        {{0x83, 0x01, 0x80, 0x00}, false},        // three items
        {{0x82, 0x01, 0x81, 0x00}, false},        // bus bytes without the bytes
        {{0x82, 0x02, 0x80}, false},              // reset without its guard
        {{0x82, 0x09, 0x81, 0xF6}, true},         // power origin null: not the network
        {{0x82, 0x09, 0x81, 0x01}, false},        // power origin not a boolean
        {{0x82, 0x18, 0x2A, 0x82, 0x01, 0x02}, true},  // unknown type: taken, nothing read
    };
    Buffer item;
    for (const Case& c : cases) {
        BackendRpcEvent e{};
        VmErrorPtr error(Backend_UartRpc_ReadEvent(item.Fill(c.item), &e));
        // The second byte of the item names the row in a failure. For the unknown type it prints
        // 24, the CBOR prefix 0x18, because the type 42 is in the byte after it.
        EXPECT_EQ(error == nullptr, c.ok) << (int)c.item[1];
        // Holds for refused rows as well: an item that fails must not leave the flag set.
        EXPECT_FALSE(e.Network);
        sdsfree(e.Bytes);
    }
}

}  // namespace
