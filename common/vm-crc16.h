// CRC-16/X-25: the checksum of the display-controller frames and of the bus
// specification file.
//
// Reflected polynomial 0x1021 (0x8408 in reflected form), initial value
// 0xFFFF, final complement. A running CRC is Start, CalcByte for every byte,
// End; CalcBuffer does all three. Check value: 0x906E for "123456789".
#pragma once

#include <stddef.h>
#include <stdint.h>

uint16_t Vm_Crc16_Start(void);
uint16_t Vm_Crc16_CalcByte(uint16_t crc, uint8_t byte);
uint16_t Vm_Crc16_End(uint16_t crc);
uint16_t Vm_Crc16_CalcBuffer(const void* bytes, size_t count);
