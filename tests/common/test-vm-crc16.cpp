#include <gtest/gtest.h>

#include "vm-crc16.h"

namespace {

TEST(VmCrc16, CheckValueAndRunningForm) {
    EXPECT_EQ(Vm_Crc16_CalcBuffer("123456789", 9), 0x906E);
    EXPECT_EQ(Vm_Crc16_CalcBuffer("", 0), 0x0000);
    EXPECT_EQ(Vm_Crc16_Start(), 0xFFFF);
    // One table entry of the reflected polynomial, reached with a zero CRC.
    EXPECT_EQ(Vm_Crc16_CalcByte(0x0000, 0x01), 0x1189);
    EXPECT_EQ(Vm_Crc16_CalcByte(0x0000, 0x80), 0x8408);
    EXPECT_EQ(Vm_Crc16_End(0x1234), 0xEDCB);

    const char* text = "123456789";
    uint16_t crc = Vm_Crc16_Start();
    for (int i = 0; i < 9; ++i) crc = Vm_Crc16_CalcByte(crc, (uint8_t)text[i]);
    EXPECT_EQ(Vm_Crc16_End(crc), 0x906E);
}

}  // namespace
