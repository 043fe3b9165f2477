// Fuzz target: the Modbus register-map loader on arbitrary file images.
//
// A loaded map must keep every bound part inside its table, survive setting
// every value and a client write over every writable table, and free cleanly;
// a refused one must leave the context empty.
#include <modbus/modbus.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vm-modbus.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// True when all `width` bytes of the element at `p` lie in the table, not just its first byte.
// With count 10 and width 2 the table spans 20 bytes: offset 18 passes (18 + 2 = 20), offset 19
// fails. A null table holds nothing, so a part bound to one fails.
bool Inside(const void* p, const void* table, int count, size_t width) {
    auto* b = static_cast<const uint8_t*>(table);
    auto* q = static_cast<const uint8_t*>(p);
    return table != nullptr && q >= b && q + width <= b + size_t(count) * width;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VmModbusContext context{};
    VmError* error = Vm_Modbus_InitializeFromBuffer(&context, data, size);
    if (error != nullptr) {
        Vm_Error_FreeError(&error);
        Check(context.Mapping == nullptr && context.DeviceEntries == nullptr && context.KeloSpec.Buffer == nullptr);
        return 0;
    }
    modbus_mapping_t* map = context.Mapping;
    Check(map != nullptr && context.Hash != nullptr && sdslen(context.Hash) == 64);
    for (uint32_t s = 0; s < context.SpecialValueCount; s++)
        Check(context.SpecialValues[s].Register < uint32_t(map->nb_registers));
    for (uint32_t d = 0; d < context.DeviceEntryCount; d++) {
        const VmKeloCacheDeviceEntry& device = context.DeviceEntries[d];
        for (uint32_t v = 0; v < device.ValueEntryCount; v++) {
            auto* info = static_cast<const VmModbusValueInfo*>(device.ValueEntries[v].OwnerData);
            Check(info != nullptr);
            for (uint32_t k = 0; k < info->PartCount; k++) {
                const VmModbusRegisterPart& part = info->Parts[k];
                // Values are 64 bits wide, and shifting one by 64 or more is undefined in C++.
                Check(part.Shift < 64);
                // libmodbus stores each bit in a byte of its own and each register in a uint16_t,
                // hence widths 1 and 2. Any other type, 2 included, aborts.
                switch (info->ModbusType) {
                    case 0: Check(Inside(part.Table, map->tab_bits, map->nb_bits, 1)); break;
                    case 1: Check(Inside(part.Table, map->tab_input_bits, map->nb_input_bits, 1)); break;
                    case 3: Check(Inside(part.Table, map->tab_input_registers, map->nb_input_registers, 2)); break;
                    case 4: Check(Inside(part.Table, map->tab_registers, map->nb_registers, 2)); break;
                    default: Check(false);
                }
            }
            // Runs only once every part of this value has passed the bounds check. The number is
            // negative with its lowest bit set for v = 0, and differs for each v.
            Vm_Modbus_SetValue(&context, info, int64_t(0x8000000000000001ull) + v);
        }
    }
    // XOR with a nonzero mask makes every writable cell differ from what the SetValue calls left
    // there, so the change handler below has a change in each.
    for (int i = 0; i < map->nb_bits; i++) map->tab_bits[i] ^= 1;
    for (int i = 0; i < map->nb_registers; i++) map->tab_registers[i] ^= 0xA5A5;
    Vm_Modbus_HandleModbusChanges(&context);
    Vm_Modbus_Finalize(&context, nullptr);
    Check(context.Mapping == nullptr);
    return 0;
}
