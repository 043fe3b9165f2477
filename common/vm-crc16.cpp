/*
 * Computes a 16-bit CRC a byte at a time, low bit first, with a 256-entry table built at compile
 * time in place of eight shifts per byte.
 */
#include "vm-crc16.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> __MakeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // Each entry is the CRC register after shifting out one byte value; entry 1 becomes
        // 0x1189.
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
        table[i] = (uint16_t)crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> __Table = __MakeTable();

}  // namespace

uint16_t Vm_Crc16_Start(void) { return 0xFFFF; }

uint16_t Vm_Crc16_CalcByte(uint16_t crc, uint8_t byte) {
    return (uint16_t)(__Table[(crc ^ byte) & 0xFF] ^ (crc >> 8));
}

uint16_t Vm_Crc16_End(uint16_t crc) { return (uint16_t)~crc; }

// A count of 0 returns 0x0000, the complement of the start value, without reading bytes.
uint16_t Vm_Crc16_CalcBuffer(const void* bytes, size_t count) {
    const uint8_t* p = (const uint8_t*)bytes;
    uint16_t crc = Vm_Crc16_Start();
    for (size_t i = 0; i < count; ++i) crc = Vm_Crc16_CalcByte(crc, p[i]);
    return Vm_Crc16_End(crc);
}
