/*
 * Turns writes to certain holding registers into power-control messages. A table built from the
 * register map's special values comes first; each request is then parsed against it, and every
 * matching write is looked up again to reach its handler. The handlers differ only in mode and
 * scaling and share one sender, which numbers the messages with a process-wide counter. Requests
 * can be handled from their bytes alone, or together with the libmodbus reply, where the mapping
 * shows afterwards which writes took effect.
 */
#include "kelo-modbus-callbacks.h"

#include <modbus/modbus.h>
#include <stdlib.h>

#include "vm-lpc.h"

namespace {

uint32_t gCounter;

// Each request can write at most (260 - 13) / 2 registers.
constexpr uint32_t kMaxWrites = (MODBUS_MAX_ADU_LENGTH - 13) / 2;

// The unscaled value is only logged; scaled is what goes out. A failed send is printed and freed
// here, so neither handlers nor the Modbus reply learn of it.
void SendPowerMessage(const char* name, uint32_t mode, uint16_t value, int32_t scaled) {
    VM_LOG_DEBUG("%s => %d)", name, value);
    // Advances before the send, so a failed message uses up its number too.
    gCounter = (gCounter + 1) % 24;
    VM_LOG_DEBUG("calling vm_lpc_send(mode=%d, value=%d, counter=%d)", int(mode), value, int(gCounter));
    VmError* error = Vm_Lpc_Send(mode, scaled, gCounter);
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
}

const ModbusDatapointCallback* FindEntry(const ModbusDatapointCallback* table, uint16_t reg) {
    // Entries without a handler still have IsEntry set, so they do not end the scan; a null table
    // simply finds nothing.
    for (const ModbusDatapointCallback* entry = table; entry != nullptr && entry->IsEntry; entry++)
        if (entry->Register == reg)
            return entry;
    return nullptr;
}

}  // namespace

void onSetPowerTarget(uint16_t reg, uint16_t value) {
    // The largest register value gives 65535 * 1000 = 65535000, which fits in int32_t.
    SendPowerMessage(__func__, VM_LPC_MODE_POWER_TARGET, value, int32_t(value) * 1000);
}

void onSetPowerLimitation(uint16_t reg, uint16_t value) {
    SendPowerMessage(__func__, VM_LPC_MODE_POWER_LIMITATION, value, int32_t(value) * 1000);
}

void onSetPowerLimitationTimeout(uint16_t reg, uint16_t value) {
    SendPowerMessage(__func__, VM_LPC_MODE_LIMITATION_TIMEOUT, value, value);
}

uint32_t __GetPowerMessageCounter(void) {
    return gCounter;
}

ModbusDatapointCallback* __InitializeModbusDatapointCallbacks(const VmModbusSpecialValue* specialValues, uint32_t count) {
    if (specialValues == nullptr || count == 0) {
        VM_LOG_INFO("bad parameters");
        return nullptr;
    }
    // calloc's zeros supply both the closing entry and the null Callback of ids the switch does
    // not know.
    auto* table = static_cast<ModbusDatapointCallback*>(calloc(size_t{count} + 1, sizeof(ModbusDatapointCallback)));
    if (table == nullptr) {
        VM_LOG_INFO("no mem for callback list");
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        table[i].Register = static_cast<uint16_t>(specialValues[i].Register);
        table[i].IsEntry = true;
        switch (specialValues[i].SpecialId) {
            case KELO_MODBUS_POWER_TARGET_ID: table[i].Callback = onSetPowerTarget; break;
            case KELO_MODBUS_POWER_LIMITATION_ID: table[i].Callback = onSetPowerLimitation; break;
            case KELO_MODBUS_POWER_LIMITATION_TIMEOUT_ID: table[i].Callback = onSetPowerLimitationTimeout; break;
            default: VM_LOG_DEBUG("special-id 0x%08X unknown; ignoring", specialValues[i].SpecialId); break;
        }
    }
    return table;
}

uint16_t __BufferToShort(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t __FindModbusDatapointWrites(const uint8_t* adu, int length, const ModbusDatapointCallback* table,
                                     ModbusDatapointWrite* out, uint32_t capacity) {
    // Twelve bytes are the header, the function code and two 16-bit fields, so the reads up to
    // adu[11] below stay inside the request.
    if (table == nullptr || adu == nullptr || length < 12 || length > MODBUS_MAX_ADU_LENGTH)
        return 0;
    if (__BufferToShort(adu + 2) != 0)
        return 0;
    const int mbapLength = __BufferToShort(adu + 4);
    uint16_t first = 0;
    uint32_t quantity = 0;
    const uint8_t* values = nullptr;
    switch (adu[7]) {
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            if (mbapLength != 6)
                return 0;
            first = __BufferToShort(adu + 8);
            quantity = 1;
            values = adu + 10;
            break;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            quantity = __BufferToShort(adu + 10);
            // Two registers need length 17 and MBAP length 11. This ties quantity to the bytes
            // received, which keeps the reads from values in bounds.
            if (mbapLength + 6 != length || length != int(13 + 2 * quantity))
                return 0;
            first = __BufferToShort(adu + 8);
            values = adu + 13;
            break;
        case MODBUS_FC_WRITE_AND_READ_REGISTERS:
            // Must precede the read of the write quantity at adu[14] and adu[15], which a 12-byte
            // request does not have.
            if (length < 17)
                return 0;
            quantity = __BufferToShort(adu + 14);
            if (mbapLength + 6 != length || length != int(17 + 2 * quantity))
                return 0;
            first = __BufferToShort(adu + 12);
            values = adu + 17;
            break;
        default:
            return 0;
    }
    uint32_t found = 0;
    for (uint32_t i = 0; i < quantity && found < capacity; i++) {
        const uint16_t reg = static_cast<uint16_t>(first + i);
        if (FindEntry(table, reg) != nullptr)
            out[found++] = {reg, __BufferToShort(values + 2 * i)};
    }
    return found;
}

void __HandleCallbackForDataPoint(const ModbusDatapointCallback* table, uint16_t reg, uint16_t value) {
    const ModbusDatapointCallback* entry = FindEntry(table, reg);
    if (entry != nullptr && entry->Callback != nullptr)
        entry->Callback(reg, value);
}

void __HandleModbusDatapoints(const uint8_t* adu, int length, const ModbusDatapointCallback* table) {
    ModbusDatapointWrite writes[kMaxWrites];
    const uint32_t n = __FindModbusDatapointWrites(adu, length, table, writes, kMaxWrites);
    for (uint32_t i = 0; i < n; i++)
        __HandleCallbackForDataPoint(table, writes[i].Register, writes[i].Value);
}

int __ReplyAndHandleModbusDatapoints(modbus_t* modbus, modbus_mapping_t* mapping, const uint8_t* adu, int length,
                                     const ModbusDatapointCallback* table) {
    ModbusDatapointWrite writes[kMaxWrites];
    uint16_t before[kMaxWrites];
    uint32_t n = __FindModbusDatapointWrites(adu, length, table, writes, kMaxWrites);
    // Each written register first holds the complement of the value to be
    // written: afterwards it holds the value exactly when libmodbus carried
    // the write out, and not when it answered with an exception.
    uint32_t armed = 0;
    for (uint32_t i = 0; i < n; i++) {
        // Registers outside the mapping have no slot to arm, and touching one would run past
        // tab_registers.
        if (writes[i].Register >= mapping->nb_registers)
            continue;
        uint16_t& slot = mapping->tab_registers[writes[i].Register];
        before[armed] = slot;
        // Packs the armed writes to the front, so writes and before share an index. armed never
        // exceeds i, so no unvisited entry is overwritten.
        writes[armed++] = writes[i];
        slot = static_cast<uint16_t>(~writes[i].Value);
    }
    const int rc = modbus_reply(modbus, adu, length, mapping);
    for (uint32_t i = 0; i < armed; i++) {
        uint16_t& slot = mapping->tab_registers[writes[i].Register];
        // The register decides, not rc. For a write of 5 the slot was armed with 0xFFFA: finding 5
        // calls the handler, while 0xFFFA still there means the write was refused and the old
        // value goes back.
        if (slot == writes[i].Value)
            __HandleCallbackForDataPoint(table, writes[i].Register, writes[i].Value);
        else
            slot = before[i];
    }
    return rc;
}
