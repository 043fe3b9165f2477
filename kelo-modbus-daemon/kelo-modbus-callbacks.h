// Power-command registers of the Modbus/TCP server.
//
// Holding registers that the register map marks with a special id carry
// power-control commands: a client's write to one of them is sent as a
// power-control message (vm-lpc.h). The datapoint table, built once at
// start, lists those registers in the map's order with the handler of their
// id, and ends with an entry of zeros (IsEntry false):
//   0x203CF754 onSetPowerTarget             mode 1, value x 1000
//   0x1C489674 onSetPowerLimitation         mode 3, value x 1000
//   0xE54C3CA1 onSetPowerLimitationTimeout  mode 4, value unscaled
// Other ids keep their register without a handler.
//
// Requests are inspected as Modbus/TCP ADUs (7-byte MBAP header, then the
// PDU), numbers big-endian: function 6 (MBAP length 6), 16 and 23 (MBAP
// length + 6 = request length = 13 + 2 x quantity, or 17 + 2 x write
// quantity for 23); requests of 12 to 260 bytes with protocol id 0 only.
//
// Single-threaded: the message counter (1, 2, ..., 23, 0, 1, ...) and the
// sender are process-wide.
#pragma once

#include <stdint.h>

#include "vm-modbus.h"

struct _modbus;
struct _modbus_mapping_t;

typedef void (*ModbusDatapointHandler)(uint16_t reg, uint16_t value);

struct ModbusDatapointCallback {
    uint16_t Register;
    ModbusDatapointHandler Callback;  // null: the id is not a power command
    bool IsEntry;                     // false only in the closing entry
};

// A write of a request to a register of the table.
struct ModbusDatapointWrite {
    uint16_t Register;
    uint16_t Value;
};

constexpr uint32_t KELO_MODBUS_POWER_TARGET_ID = 0x203CF754;
constexpr uint32_t KELO_MODBUS_POWER_LIMITATION_ID = 0x1C489674;
constexpr uint32_t KELO_MODBUS_POWER_LIMITATION_TIMEOUT_ID = 0xE54C3CA1;

// The table (free() it), or null: "bad parameters" without special values,
// "no mem for callback list"; both are printed.
ModbusDatapointCallback* __InitializeModbusDatapointCallbacks(const VmModbusSpecialValue* specialValues, uint32_t count);

// The big-endian 16-bit number of two bytes.
uint16_t __BufferToShort(const uint8_t* bytes);

// Collects the writes of a request to registers of the table, in register
// order (the register advancing as a 16-bit number); at most `capacity`.
uint32_t __FindModbusDatapointWrites(const uint8_t* adu, int length, const ModbusDatapointCallback* table,
                                     ModbusDatapointWrite* out, uint32_t capacity);

// Calls the handler of the first entry with the register, if it has one.
void __HandleCallbackForDataPoint(const ModbusDatapointCallback* table, uint16_t reg, uint16_t value);

// Calls the handlers of every write of the request to the table's registers.
void __HandleModbusDatapoints(const uint8_t* adu, int length, const ModbusDatapointCallback* table);

// Answers the request from the mapping with libmodbus and, for every write to
// a power register that libmodbus carried out, calls its handler; a request
// answered with an exception sends nothing. Returns modbus_reply's result.
int __ReplyAndHandleModbusDatapoints(struct _modbus* modbus, struct _modbus_mapping_t* mapping, const uint8_t* adu,
                                     int length, const ModbusDatapointCallback* table);

void onSetPowerTarget(uint16_t reg, uint16_t value);
void onSetPowerLimitation(uint16_t reg, uint16_t value);
void onSetPowerLimitationTimeout(uint16_t reg, uint16_t value);

// The message counter (for tests): the value the last message carried.
uint32_t __GetPowerMessageCounter(void);
