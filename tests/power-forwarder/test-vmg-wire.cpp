#include <gtest/gtest.h>
#include <json-c/json.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "vmg.h"

namespace {

struct DecodeCase {
    const char* Type;
    bool BigEndian;
    std::vector<uint16_t> Registers;
    double Expected;
};

TEST(VmgDecode, EveryTypeAndByteOrder) {
    const DecodeCase cases[] = {
        {"u16", false, {0x1234}, 4660},
        {"u16", true, {0x1234}, 13330},
        {"i16", false, {0xFFFE}, -2},
        {"i16", true, {0xFEFF}, -2},
        {"u32", false, {0x5678, 0x1234}, 0x12345678},      // first register low
        {"u32", true, {0x5678, 0x1234}, 0x78563412},       // all four bytes reversed
        {"i32", false, {0xFFFF, 0xFFFF}, -1},
        {"i32", true, {0xFFFF, 0xFFFF}, -1},
        {"i32", false, {0xFF9C, 0xFFFF}, -100},
        {"u64", false, {0x0064, 0, 0, 0}, 100},
        {"u64", true, {0, 0, 0, 0x6400}, 100},
        {"i64", false, {0xFF9C, 0xFFFF, 0xFFFF, 0xFFFF}, -100},
        {"i64", true, {0xFFFF, 0xFFFF, 0xFFFF, 0x9CFF}, -100},
        {"float", true, {0x4248, 0x0000}, 50.0},           // first register high
        {"float", false, {0x0000, 0x4248}, 50.0},
        {"double", false, {0x0000, 0x0000, 0x4A00, 0x4093}, 1234.5},
        {"double", true, {0x9340, 0x004A, 0x0000, 0x0000}, 1234.5},
    };
    for (const DecodeCase& c : cases) {
        VmgDataType type = vmg_data_type_from_name(c.Type);
        ASSERT_EQ((size_t)vmg_data_type_registers(type), c.Registers.size()) << c.Type;
        EXPECT_EQ(vmg_decode_registers(type, c.Registers.data(), c.BigEndian), c.Expected)
            << c.Type << (c.BigEndian ? " big-endian" : "");
    }
    // Without the byte order the float's registers are the low half first:
    // 0x4248 alone is a tiny subnormal.
    const uint16_t swapped[2] = {0x4248, 0x0000};
    float tiny;
    uint32_t bits = 0x4248;
    memcpy(&tiny, &bits, sizeof tiny);
    EXPECT_EQ(vmg_decode_registers(VMG_FLOAT, swapped, false), (double)tiny);
}

TEST(VmgDecode, NamesSizesAndValuelessTypes) {
    const char* names[] = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "float", "double", "boolean"};
    const size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1};
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(vmg_data_type_from_name(names[i]), (VmgDataType)i);
        EXPECT_EQ(vmg_data_type_size((VmgDataType)i), sizes[i]);
    }
    EXPECT_EQ(vmg_data_type_from_name("U16"), VMG_UNKNOWN_TYPE);
    EXPECT_EQ(vmg_data_type_from_name(nullptr), VMG_UNKNOWN_TYPE);
    EXPECT_EQ(vmg_data_type_size(VMG_UNKNOWN_TYPE), 0u);
    EXPECT_EQ(vmg_data_type_registers(VMG_U8), 1);
    const uint16_t one[4] = {1, 0, 0, 0};
    for (VmgDataType type : {VMG_U8, VMG_I8, VMG_BOOLEAN, VMG_UNKNOWN_TYPE})
        EXPECT_TRUE(isnan(vmg_decode_registers(type, one, false))) << (int)type;
}

TEST(VmgCbor, PowerMessages) {
    struct {
        uint32_t Mode;
        int32_t Value;
        uint32_t Counter;
        std::vector<uint8_t> Bytes;
    } cases[] = {
        {2, 1500000, 1, {0x83, 0x02, 0x1A, 0x00, 0x16, 0xE3, 0x60, 0x01}},
        {2, -2, 23, {0x83, 0x02, 0x21, 0x17}},
        {0, 0, 0, {0x83, 0x00, 0x00, 0x00}},
        {2, 24, 5, {0x83, 0x02, 0x18, 0x18, 0x05}},
        {2, -300, 5, {0x83, 0x02, 0x39, 0x01, 0x2B, 0x05}},
        {2, INT32_MIN, 5, {0x83, 0x02, 0x3A, 0x7F, 0xFF, 0xFF, 0xFF, 0x05}},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        size_t n = vmg_encode_power_message(out, sizeof out, c.Mode, c.Value, c.Counter);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.Bytes) << c.Value;
    }
    uint8_t small[4];
    EXPECT_EQ(vmg_encode_power_message(small, sizeof small, 2, 1500000, 1), 0u);
}

json_object* __Parse(const char* text) { return json_tokener_parse(text); }

TEST(VmgConfig, RequiredKeysDefaultsAndHostPrecedence) {
    const char* full =
        R"({"host":"10.1.1.1","deviceId":3,"unit":47,"valueRegister":30,"dataType":"float","scalingRegister":0})";
    json_object* document = __Parse(full);
    VmgContext context{};
    ASSERT_TRUE(vmg_read_config(document, &context));
    EXPECT_STREQ(context.Host, "10.1.1.1");
    EXPECT_EQ(context.Port, 502);
    EXPECT_EQ(context.PollInterval, 10.0);
    EXPECT_EQ(context.ReconnectInterval, 10000u);
    EXPECT_EQ(context.DataType, VMG_FLOAT);
    EXPECT_FALSE(context.BigEndian);
    free(context.Host);

    // A host given on the command line wins; the file's interval replaces "-i".
    VmgContext preset{};
    vmg_set_text(&preset.Host, "127.0.0.1");
    preset.ReconnectInterval = 5000;
    json_object_object_add(document, "reconnectInterval", json_object_new_int(20));
    json_object_object_add(document, "pollInterval", json_object_new_double(0.5));
    ASSERT_TRUE(vmg_read_config(document, &preset));
    EXPECT_STREQ(preset.Host, "127.0.0.1");
    EXPECT_EQ(preset.ReconnectInterval, 20000u);
    EXPECT_EQ(preset.PollInterval, 0.5);
    json_object_object_add(document, "valueRegister", json_object_new_int(65535));
    ASSERT_TRUE(vmg_read_config(document, &preset));
    EXPECT_EQ(preset.ValueRegister, 65535);
    free(preset.Host);
    json_object_put(document);

    const char* broken[] = {
        R"({"deviceId":3,"unit":47,"valueRegister":30,"dataType":"float","scalingRegister":0})",
        R"({"host":"h","unit":47,"valueRegister":30,"dataType":"float","scalingRegister":0})",
        R"({"host":"h","deviceId":3,"unit":47.5,"valueRegister":30,"dataType":"float","scalingRegister":0})",
        R"({"host":"h","deviceId":3,"unit":47,"valueRegister":30,"dataType":"f32","scalingRegister":0})",
        R"({"host":"h","deviceId":3,"unit":47,"valueRegister":30,"dataType":"float"})",
        R"({"host":"h","deviceId":3,"unit":47,"valueRegister":30,"dataType":"float","scalingRegister":0,"reconnectInterval":-1})",
        R"([1,2])",
        // Numbers with no 16-bit form are not cut into another register, port or unit.
        R"({"host":"h","deviceId":3,"unit":47,"valueRegister":70000,"dataType":"float","scalingRegister":0})",
        R"({"host":"h","deviceId":3,"unit":65583,"valueRegister":30,"dataType":"float","scalingRegister":0})",
        R"({"host":"h","deviceId":3,"port":66038,"unit":47,"valueRegister":30,"dataType":"float","scalingRegister":0})",
        R"({"host":"h","deviceId":3,"unit":47,"valueRegister":-40000,"dataType":"float","scalingRegister":0})",
    };
    for (const char* text : broken) {
        json_object* bad = __Parse(text);
        VmgContext context2{};
        EXPECT_FALSE(vmg_read_config(bad, &context2)) << text;
        EXPECT_STRNE(vmg_last_error(), "");
        vmg_clear_last_error();
        free(context2.Host);
        json_object_put(bad);
    }
}

TEST(VmgLog, LongTextIsCutWithPlus) {
    char text[200];
    std::string long250(250, 'x');
    auto format = [&](const char* f, ...) {
        va_list args;
        va_start(args, f);
        vmg_format_log_text(text, sizeof text, f, args);
        va_end(args);
    };
    format("%s", long250.c_str());
    EXPECT_EQ(strlen(text), 199u);
    EXPECT_EQ(text[198], '+');
    format("%s", "short");
    EXPECT_STREQ(text, "short");
}

TEST(VmgScheduler, RunsDueTasksAndReportsTheWait) {
    VmgScheduler* scheduler = vmg_sched_new();
    int runs = 0;
    auto count = [](void* data) { ++*(int*)data; };
    EXPECT_EQ(vmg_sched_run(scheduler), 1000);
    // Periods a configuration may carry that have no time form.
    for (double bad : {-1.0, (double)NAN, (double)INFINITY, 1e300, 1e19})
        EXPECT_FALSE(vmg_sched_add(scheduler, 0, bad, count, &runs)) << bad;
    EXPECT_FALSE(vmg_sched_add(scheduler, 1e300, 60, count, &runs));
    ASSERT_TRUE(vmg_sched_add(scheduler, 0, 60, count, &runs));
    ASSERT_TRUE(vmg_sched_add(scheduler, 30, 60, count, &runs));
    int64_t wait = vmg_sched_run(scheduler);
    EXPECT_EQ(runs, 1);
    EXPECT_GT(wait, 29000);
    EXPECT_LE(wait, 30000);
    EXPECT_EQ(runs, 1);
    vmg_sched_free(scheduler);
}

}  // namespace
