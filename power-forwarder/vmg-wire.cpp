/*
 * Converts the register words of a meter into a double and packs integers into the CBOR bytes of
 * the power message. Decoding is driven by one type table, which holds the name, size and
 * big-endian byte order for each type code; the register count follows from the size. Encoding
 * rests on a single head writer that the integer and array writers call, and a result of 0 means
 * the buffer was too small. No state is kept between calls.
 */
#include <math.h>
#include <string.h>

#include "vmg.h"

namespace {

struct DataTypeInfo {
    const char* Name;
    uint8_t Size;
    const char* BigEndianPattern;  // output byte i takes input byte pattern[i] - 'a'
};

// Type codes index this table and the name lookup casts the index back to a code, so the order
// must match VmgDataType. The assertion below notices a missing entry but not two swapped ones. A
// null pattern marks a type that the decoder answers with NaN.
constexpr DataTypeInfo kTypes[] = {
    {"u8", 1, nullptr},    {"i8", 1, nullptr},      {"u16", 2, "ba"},       {"i16", 2, "ba"},
    {"u32", 4, "dcba"},    {"i32", 4, "dcba"},      {"u64", 8, "hgfedcba"}, {"i64", 8, "hgfedcba"},
    {"float", 4, "cdab"},  {"double", 8, "hgfedcba"}, {"boolean", 1, nullptr},
};
static_assert(sizeof kTypes / sizeof kTypes[0] == VMG_UNKNOWN_TYPE);

// Builds the number by shifting, from the last byte down, so the result does not depend on the
// host's byte order.
uint64_t __LittleEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i > 0; i--) value = (value << 8) | bytes[i - 1];
    return value;
}

}  // namespace

VmgDataType vmg_data_type_from_name(const char* name) {
    if (name == nullptr) return VMG_UNKNOWN_TYPE;
    for (size_t i = 0; i < VMG_UNKNOWN_TYPE; i++)
        if (strcmp(kTypes[i].Name, name) == 0) return (VmgDataType)i;
    return VMG_UNKNOWN_TYPE;
}

size_t vmg_data_type_size(VmgDataType type) { return type < VMG_UNKNOWN_TYPE ? kTypes[type].Size : 0; }

int vmg_data_type_registers(VmgDataType type) {
    int count = (int)(vmg_data_type_size(type) / 2);
    // One-byte types and unknown codes come out as 0 registers, but a read needs at least one.
    return count < 1 ? 1 : count;
}

// The caller must supply at least size / 2 registers, up to four for the 64-bit types.
double vmg_decode_registers(VmgDataType type, const uint16_t* registers, bool bigEndian) {
    if (type >= VMG_UNKNOWN_TYPE || kTypes[type].BigEndianPattern == nullptr) return NAN;
    size_t size = kTypes[type].Size;
    uint8_t image[8];
    for (size_t r = 0; r < size / 2; r++) {
        image[2 * r] = (uint8_t)(registers[r] & 0xFF);
        image[2 * r + 1] = (uint8_t)(registers[r] >> 8);
    }
    uint8_t ordered[8];
    if (bigEndian) {
        // Float 1.0 is 0x3F800000 and arrives as 0x3F80, 0x0000. The image is 80 3F 00 00, "cdab"
        // turns it into 00 00 80 3F, and read as little-endian that is 0x3F800000 again.
        for (size_t i = 0; i < size; i++) ordered[i] = image[kTypes[type].BigEndianPattern[i] - 'a'];
    } else {
        memcpy(ordered, image, size);
    }
    uint64_t bits = __LittleEndian(ordered, size);
    switch (type) {
        case VMG_U16: return (double)(uint16_t)bits;
        // The conversion to int16_t brings in the sign: 0xFFFE becomes -2.
        case VMG_I16: return (double)(int16_t)(uint16_t)bits;
        case VMG_U32: return (double)(uint32_t)bits;
        case VMG_I32: return (double)(int32_t)(uint32_t)bits;
        // A double holds integers exactly up to 2^53; larger 64-bit values are rounded.
        case VMG_U64: return (double)bits;
        case VMG_I64: return (double)(int64_t)bits;
        case VMG_FLOAT: {
            uint32_t word = (uint32_t)bits;
            float value;
            memcpy(&value, &word, sizeof value);
            return (double)value;
        }
        case VMG_DOUBLE: {
            double value;
            memcpy(&value, &bits, sizeof value);
            return value;
        }
        default: return NAN;
    }
}

// The major type fills the top three bits, and the low five hold the argument or a code for its
// width. For type 0 and 500 the width is two bytes, which gives 19 01 F4.
size_t vmg_cbor_write_head(uint8_t* out, size_t capacity, uint8_t majorType, uint32_t argument) {
    uint8_t head = (uint8_t)(majorType << 5);
    size_t extra = argument < 24 ? 0 : argument < 256 ? 1 : argument < 65536 ? 2 : 4;
    if (capacity < 1 + extra) return 0;
    out[0] = (uint8_t)(head | (extra == 0 ? argument : extra == 1 ? 24 : extra == 2 ? 25 : 26));
    for (size_t i = 0; i < extra; i++) out[1 + i] = (uint8_t)(argument >> (8 * (extra - 1 - i)));
    return 1 + extra;
}

size_t vmg_cbor_write_int(uint8_t* out, size_t capacity, int32_t value) {
    if (value >= 0) return vmg_cbor_write_head(out, capacity, 0, (uint32_t)value);
    // CBOR stores a negative number n as -1 - n under major type 1: -500 becomes 499, written 39
    // 01 F3.
    return vmg_cbor_write_head(out, capacity, 1, (uint32_t)(-1 - (int64_t)value));
}

size_t vmg_cbor_write_array(uint8_t* out, size_t capacity, uint32_t count) {
    return vmg_cbor_write_head(out, capacity, 4, count);
}

// Each part starts where the previous one ended and sees only the space left. On 0 the buffer may
// already hold a partial message, which must not be sent. Mode 1, value -500 and counter 1 give 83
// 01 39 01 F3 01; the longest message takes 16 bytes.
size_t vmg_encode_power_message(uint8_t* out, size_t capacity, uint32_t mode, int32_t value, uint32_t counter) {
    size_t n = vmg_cbor_write_array(out, capacity, 3);
    size_t step = n == 0 ? 0 : vmg_cbor_write_head(out + n, capacity - n, 0, mode);
    if (step == 0) return 0;
    n += step;
    step = vmg_cbor_write_int(out + n, capacity - n, value);
    if (step == 0) return 0;
    n += step;
    step = vmg_cbor_write_head(out + n, capacity - n, 0, counter);
    return step == 0 ? 0 : n + step;
}
