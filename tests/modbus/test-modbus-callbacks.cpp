// Power-command registers: which writes of a request reach the handlers,
// and that a write libmodbus refuses with an exception reaches none.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "kelo-modbus-callbacks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks which register writes in a Modbus/TCP request are passed to handlers. Small builders make
// the requests, correct or deliberately wrong, and the recording handler stores its calls in
// gCalls, which Handle and Server::Reply clear before each request. The first test feeds requests
// straight to the parser; the last one lets libmodbus answer first and expects calls just for
// writes it accepted. The table with handlers for 100 and 102 is shared by both.
std::vector<std::pair<uint16_t, uint16_t>> gCalls;
void Record(uint16_t reg, uint16_t value) { gCalls.emplace_back(reg, value); }

// Registers 100 and 102 have handlers; 101 is a special id without one.
const ModbusDatapointCallback kTable[] = {
    {100, Record, true}, {101, nullptr, true}, {102, Record, true}, {0, nullptr, false}};

// High byte first, as Modbus sends it: 0x1234 becomes 0x12, 0x34.
void Put16(Bytes& b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A Modbus/TCP ADU: MBAP header with the length of unit id and PDU.
Bytes Adu(const Bytes& pdu, int lengthFix = 0, unsigned protocol = 0) {
    Bytes b;
    Put16(b, 0x1234);
    Put16(b, protocol);
    // The length counts the unit id and the PDU: a function 6 PDU of 5 bytes gives 6. lengthFix
    // falsifies this field without changing the bytes that follow.
    Put16(b, unsigned(int(pdu.size()) + 1 + lengthFix));
    b.push_back(0x11);
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
}

Bytes Fc6(unsigned reg, unsigned value) {
    Bytes p{6};
    Put16(p, reg);
    Put16(p, value);
    return p;
}

Bytes Fc16(unsigned first, std::vector<unsigned> values, int countFix = 0) {
    Bytes p{16};
    Put16(p, first);
    // countFix changes the quantity but not the byte count after it, so the two contradict each
    // other.
    Put16(p, unsigned(int(values.size()) + countFix));
    p.push_back(uint8_t(values.size() * 2));
    for (unsigned v : values) Put16(p, v);
    return p;
}

Bytes Fc23(unsigned readFirst, unsigned readCount, unsigned first, std::vector<unsigned> values) {
    Bytes p{23};
    Put16(p, readFirst);
    Put16(p, readCount);
    Put16(p, first);
    Put16(p, unsigned(values.size()));
    p.push_back(uint8_t(values.size() * 2));
    for (unsigned v : values) Put16(p, v);
    return p;
}

std::vector<std::pair<uint16_t, uint16_t>> Handle(const Bytes& adu) {
    gCalls.clear();
    __HandleModbusDatapoints(adu.data(), int(adu.size()), kTable);
    return gCalls;
}

using Calls = std::vector<std::pair<uint16_t, uint16_t>>;

TEST(ModbusPowerRegisters, WritesToHandledRegistersAreFoundInEveryWriteFunction) {
    struct Case {
        const char* Name;
        Bytes Request;
        Calls Expected;
    };
    // Some expected results: three values from 99 on put the second one, 2, into register 100.
    // Three from 100 on also cover 101, whose callback is null, so two calls remain. Two values
    // from 65535 on would run past the last register number, and nothing is handled. The last
    // request lacks its final byte.
    const Case cases[] = {
        {"fc6", Adu(Fc6(100, 5)), {{100, 5}}},
        {"fc6 other register", Adu(Fc6(99, 5)), {}},
        {"fc6 register without handler", Adu(Fc6(101, 5)), {}},
        {"fc6 MBAP length 7", Adu(Fc6(100, 5), 1), {}},
        {"fc16 middle of three", Adu(Fc16(99, {1, 2, 3})), {{100, 2}}},
        {"fc16 both", Adu(Fc16(100, {7, 8, 0xFFFF})), {{100, 7}, {102, 0xFFFF}}},
        {"fc16 quantity off", Adu(Fc16(100, {7, 8, 9}), 1), {}},
        {"fc16 MBAP length off", Adu(Fc16(100, {7}), -1), {}},
        {"fc16 register wraps", Adu(Fc16(65535, {1, 2})), {}},
        {"fc23", Adu(Fc23(0, 4, 102, {42})), {{102, 42}}},
        {"fc23 reads only the table", Adu(Fc23(100, 3, 0, {1})), {}},
        {"protocol id", Adu(Fc6(100, 5), 0, 1), {}},
        {"fc3", Adu(Bytes{3, 0, 100, 0, 1}), {}},
        {"short", Bytes{0, 1, 0, 0, 0, 6, 0x11, 6, 0, 100, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Handle(c.Request), c.Expected);
    }
}

TEST(ModbusPowerRegisters, TableKeepsTheMapOrderAndUnknownIds) {
    const VmModbusSpecialValue specials[] = {
        {KELO_MODBUS_POWER_LIMITATION_TIMEOUT_ID, 7}, {0x12345678, 0}, {KELO_MODBUS_POWER_TARGET_ID, 9}};
    // Three specials give four rows: the unknown id keeps its row with register 0 and no callback,
    // so later rows do not shift, and a row with IsEntry false ends the table. The caller frees
    // it.
    ModbusDatapointCallback* table = __InitializeModbusDatapointCallbacks(specials, 3);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0].Register, 7);
    EXPECT_EQ(table[0].Callback, onSetPowerLimitationTimeout);
    EXPECT_EQ(table[1].Register, 0);
    EXPECT_EQ(table[1].Callback, nullptr);
    EXPECT_TRUE(table[1].IsEntry);
    EXPECT_EQ(table[2].Callback, onSetPowerTarget);
    EXPECT_FALSE(table[3].IsEntry);
    free(table);
    EXPECT_EQ(__InitializeModbusDatapointCallbacks(specials, 0), nullptr);
}

// libmodbus answers on one end of a socket pair; the test reads the other.
struct Server {
    modbus_t* Ctx = modbus_new_tcp("127.0.0.1", 1502);
    // 103 holding registers, numbered 0 to 102, so the handled registers sit at the very end of
    // the mapping.
    modbus_mapping_t* Map = modbus_mapping_new(0, 0, 103, 0);
    int Fds[2] = {-1, -1};
    Server() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Fds), 0);
        modbus_set_socket(Ctx, Fds[0]);
        modbus_set_response_timeout(Ctx, 0, 1);
    }
    ~Server() {
        // modbus_free does not close the socket, so both ends are closed here.
        close(Fds[0]);
        close(Fds[1]);
        modbus_mapping_free(Map);
        modbus_free(Ctx);
    }
    // The function code of the reply.
    int Reply(const Bytes& adu) {
        gCalls.clear();
        EXPECT_GT(__ReplyAndHandleModbusDatapoints(Ctx, Map, adu.data(), int(adu.size()), kTable), 0);
        uint8_t reply[260];
        // Takes the reply off the socket, so the next call does not read an old one. The function
        // code follows the 7 header bytes, at index 7; an exception reply has 0x80 added to it.
        EXPECT_GE(read(Fds[1], reply, sizeof reply), 8);
        return reply[7];
    }
};

TEST(ModbusPowerRegisters, OnlyWritesThatLibmodbusCarriedOutAreHandled) {
    Server s;
    s.Map->tab_registers[100] = 5;
    // Accepted, even with the value the register already holds.
    EXPECT_EQ(s.Reply(Adu(Fc6(100, 5))), 6);
    EXPECT_EQ(gCalls, (Calls{{100, 5}}));
    EXPECT_EQ(s.Map->tab_registers[100], 5);
    EXPECT_EQ(s.Reply(Adu(Fc16(100, {1, 2, 3}))), 16);
    EXPECT_EQ(gCalls, (Calls{{100, 1}, {102, 3}}));
    EXPECT_EQ(s.Reply(Adu(Fc23(100, 3, 102, {0xFFFF}))), 23);
    EXPECT_EQ(gCalls, (Calls{{102, 0xFFFF}}));

    // Refused: the range reaches past the mapping, or the read part is bad.
    EXPECT_EQ(s.Reply(Adu(Fc16(101, {9, 9, 9}))), 16 | 0x80);
    EXPECT_EQ(gCalls, Calls{});
    // The write part is valid by itself, but the read at 200 is outside the mapping. The next
    // request fails on its read count of 0.
    EXPECT_EQ(s.Reply(Adu(Fc23(200, 1, 100, {9}))), 23 | 0x80);
    EXPECT_EQ(gCalls, Calls{});
    EXPECT_EQ(s.Reply(Adu(Fc23(0, 0, 100, {9}))), 23 | 0x80);
    EXPECT_EQ(gCalls, Calls{});
    // The registers keep what they held.
    EXPECT_EQ(s.Map->tab_registers[100], 1);
    EXPECT_EQ(s.Map->tab_registers[101], 2);
    EXPECT_EQ(s.Map->tab_registers[102], 0xFFFF);
}

}  // namespace
