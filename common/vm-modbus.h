// Modbus register map: the file that says which bus values a Modbus/TCP
// server shows in which coils, discrete inputs, input and holding registers.
//
// The file ("/etc/vemra/modbus-config.cbor") is a CBOR array
//   [magic 0xE12DCE6A, format version, [] (creator), payload]
// with format 0x00010000 (payload of 7 items), 0x00010100 or 0x00010200 (8):
//   [id, versionHr, versionMr, buildTimestamp, description,
//    bus description (KSF1 bytes), devices, documentation (bytes)];
// a device is [0 (channel), address, getChangeset, getCaps1, bvtKnown, bvt,
// values]; a value is [type (0 coil, 1 discrete input, 3 input register,
// 4 holding register), packet [destination, source, command, field id] or
// null, datagram [value id or null, hash or null, sub-index] or null,
// (special id or null), sync interval, expire timeout, default (signed),
// parts [[register, shift], ...]]. A value entry has the special id item
// when it has 8 items, in any format; the id counts only in 0x00010200.
//
// A value's number is built from its parts: part k holds the bits of the
// value from bit Shift(k) on, one bit in a coil or discrete input, 16 bits in
// an input or holding register. Packet values are looked up in the file's own
// bus description, not the installed one.
//
// The file is uploaded by users and read by privileged programs, so it is
// checked whole before anything is kept: register numbers above 65535 and
// shifts above 63 are refused, a packet value must name a field of the
// embedded bus description, and a file that ends early, holds an item the
// format does not put there or has bytes after its end is refused as damaged,
// naming the part of the file where it went wrong.
//
// The context is owned by its user, zeroed before loading; it is used by one
// thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sds.h"
#include "vm-error.h"
#include "vm-kelo-cache.h"
#include "vm-kelo-spec.h"

struct _modbus_mapping_t;

constexpr uint32_t VM_MODBUS_CONFIG_MAGIC = 0xE12DCE6A;
constexpr uint32_t VM_MODBUS_CONFIG_VERSION_1_0 = 0x00010000;
constexpr uint32_t VM_MODBUS_CONFIG_VERSION_1_1 = 0x00010100;
constexpr uint32_t VM_MODBUS_CONFIG_VERSION_1_2 = 0x00010200;

enum : uint8_t {
    VM_MODBUS_TYPE_COIL = 0,
    VM_MODBUS_TYPE_DISCRETE_INPUT = 1,
    VM_MODBUS_TYPE_INPUT_REGISTER = 3,
    VM_MODBUS_TYPE_HOLDING_REGISTER = 4,
};

// One register or bit that holds bits of a value. Table and Shadow point
// into the context's mapping and shadows (Shadow null for read-only tables);
// Width is 1 for a bit (a byte of 0 or 1) and 2 for a 16-bit register.
struct VmModbusRegisterPart {
    uint32_t Register;
    uint32_t Shift;
    void* Table;
    void* Shadow;
    uint32_t Width;
};

// What the register map adds to a cache value entry (its OwnerData); each
// value's info and parts are one allocation owned by the context.
struct VmModbusValueInfo {
    uint8_t ModbusType;
    int64_t DefaultValue;
    VmModbusRegisterPart* Parts;
    uint32_t PartCount;
};

struct VmModbusSpecialValue {
    uint32_t SpecialId;
    uint32_t Register;
};

struct VmModbusContext {
    sds Id;
    sds VersionHr;
    sds Description;
    uint32_t VersionMr;
    uint32_t BuildTimestamp;
    VmKeloSpec KeloSpec;
    VmKeloCacheDeviceEntry* DeviceEntries;
    uint32_t DeviceEntryCount;
    struct _modbus_mapping_t* Mapping;
    uint32_t CoilCount;
    uint8_t* CoilShadow;
    uint32_t HoldingRegisterCount;
    uint16_t* HoldingRegisterShadow;
    sds Hash;           // SHA-256 of the file, 64 lower-case hex digits
    sds Documentation;  // payload item 7 of format 0x00010200, else null
    VmModbusSpecialValue* SpecialValues;
    uint32_t SpecialValueCount;
};

// "/etc/vemra/modbus-config.cbor".
const char* Vm_Modbus_GetDefaultConfigFilename(void);

// Reads the installed file whole and loads it.
[[nodiscard]] VmError* Vm_Modbus_Initialize(VmModbusContext* context);

// Loads a file image into the zeroed context. Errors ("App", the first one
// stops the load): "Unexpected root length", "Unexpected file format",
// "Unexpected file format version (0x%08X)", "Unexpected creator version info
// length", "Unexpected payload length %d for file format version 0x%08X", the
// bus description reader's errors, "Unexpected device entry length",
// "Unexpected channel number", "Unexpected value entry length", "Unexpected
// packet value length", "Unexpected datagram value length", "Unexpected
// Modbus type", "Unexpected part length", "Unexpected register number %llu",
// "Unexpected shift %llu", "Unknown packet field %s", "Unexpected indefinite
// array", "Register map file is damaged: it ends inside <part>" (or
// "unexpected item in <part> (<reason>)", or "<n> bytes follow its end"),
// where <part> is "the file head", "the map's description", "the bus
// description", "the device list", "device <d>", "value <v> of device <d>",
// "the documentation" or "the payload's last item", and the allocation
// failures. On failure the context is left zeroed; on success it holds the
// file's hash.
[[nodiscard]] VmError* Vm_Modbus_InitializeFromBuffer(VmModbusContext* context, const void* bytes, size_t length);

// Writes a value into its registers and their shadows: each part gets
// value >> Shift (arithmetic), a bit part its bit 0, a register its low 16 bits.
void Vm_Modbus_SetValue(VmModbusContext* context, const VmModbusValueInfo* info, int64_t value);

// Compares the writable tables with their shadows; every value with a part
// that a client changed gets the OR over its parts of (table content <<
// Shift) as its changed value (HasChangedValue set), and the shadows follow.
void Vm_Modbus_HandleModbusChanges(VmModbusContext* context);

// Frees everything and zeroes the context; adds nothing to errorSlot.
void Vm_Modbus_Finalize(VmModbusContext* context, VmError** errorSlot);
