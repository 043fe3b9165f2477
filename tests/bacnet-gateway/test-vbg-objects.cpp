// Objects of the BACnet gateway built from configurations: the device and its
// object table, each object kind's values, writes and refusals, the bus
// binding in both directions, and COV subscriptions.
#include <math.h>

#include <functional>

#include "vbg-fixture.h"

namespace {

// The time the gateway sees in the Objects tests. It stands still unless a test moves it, so
// values that run on with the clock can be compared to the second.
int64_t FakeNow = 1700000000;
int64_t FakeClock()
{
    return FakeNow;
}

// One configuration for the Objects tests, each entry shaped for a case: input 7 is listed before
// 3 to show the sorting, av2 has a factor but no default, and msv2 packs two state texts into one
// string. A format is a sum of role bits, which the tests pass to Entry one at a time: 69 is 0x40
// + 0x04 + 0x01.
const char* const AllKinds = R"(
  "analog-inputs": [{"id": 7, "name": "ai7", "unit": 62, "kelo": {"fieldid": "temp_collector"}},
                    {"id": 3, "name": "ai3", "unit": 62, "nosensor": -88.8, "setable": true, "kelo": {"valueid": 10}}],
  "analog-values": [{"id": 1, "name": "av1", "unit": 62, "setable": true, "low": 0, "high": 100, "default": 50,
                     "kelo": {"valueid": 11}},
                    {"id": 2, "name": "av2", "unit": 62, "setable": true, "factor": 0.1, "kelo": {"valueid": 12}},
                    {"id": 3, "name": "av3", "unit": 62, "setable": true, "kelo": {"fieldid": "temp_flow"}}],
  "binary-inputs": [{"id": 1, "name": "bi1", "inversepolarity": true, "setable": true, "kelo": {"fieldid": "relay1"}}],
  "binary-values": [{"id": 1, "name": "bv1", "default": true, "setable": true, "kelo": {"valueid": 13}}],
  "multistate-values": [{"id": 1, "name": "msv1", "states": ["a", "b", "c"], "default": 3, "setable": true,
                         "kelo": {"valueid": 14}},
                        {"id": 2, "name": "msv2", "states": ["one|two"], "kelo": {"valueid": 15}}],
  "datetime-values": [{"id": 1, "name": "dtv1", "format": 9, "setable": true, "kelo": {"valueid": 16},
                       "date-refresh": {"valueid": 16}, "time-refresh": {"valueid": 17}},
                      {"id": 2, "name": "dtv2", "format": 69, "setable": true, "kelo": {"valueid": 18},
                       "date-refresh": {"valueid": 18}, "time-refresh": {"valueid": 19}},
                      {"id": 3, "name": "dtv3", "format": 32, "setable": true, "kelo": {"valueid": 20},
                       "date-refresh": {"valueid": 20}, "time-write": {"valueid": 21}}]
)";

class Objects : public Gateway {
protected:
    void SetUp() override
    {
        // An earlier test may have moved the clock, so it is set back before the objects are
        // built.
        FakeNow = 1700000000;
        vbg_wall_clock = FakeClock;
        ASSERT_TRUE(Configure(AllKinds));
    }
    void TearDown() override
    {
        Gateway::TearDown();
        // The clock hook is global and would stay fake for tests that use the plain Gateway
        // fixture. It is given back after the gateway is gone.
        vbg_wall_clock = [] { return (int64_t)time(nullptr); };
    }
};

TEST_F(Gateway, DeviceConfigurationIsCheckedAndThePriorityLevelKeptInRange)
{
    // 0 and 17 lie outside the priorities 1 to 16, and 6 is the one BACnet reserves for minimum on
    // and off times. Each falls back to 8, and the configuration is still accepted.
    struct {
        const char* extra;
        bool ok;
        unsigned level;
    } cases[] = {{R"(, "priorityLevel": 3)", true, 3},  {R"(, "priorityLevel": 0)", true, 8},
                 {R"(, "priorityLevel": 17)", true, 8}, {R"(, "priorityLevel": 6)", true, 8},
                 {R"(, "location": "")", true, 8}};
    for (auto& c : cases) {
        EXPECT_EQ(Configure("", c.extra), c.ok) << c.extra;
        EXPECT_EQ(Device_Priority_Level(), c.ok ? c.level : 8u) << c.extra;
    }
    // Each text breaks one rule: no model, no location, a keloid of 0, a keloid of 40000, and no
    // device at all. They go to vbg_device_init directly, because Configure supplies a device of
    // its own.
    const char* refused[] = {R"({"meta": {}, "device": {"id": 1, "name": "gw", "kelo": {"keloid": 1}, "location": ""}})",
                             R"({"meta": {}, "device": {"id": 1, "name": "gw", "kelo": {"keloid": 1}, "model": "m"}})",
                             R"({"meta": {}, "device": {"id": 1, "name": "gw", "kelo": {"keloid": 0}, "model": "m", "location": ""}})",
                             R"({"meta": {}, "device": {"id": 1, "name": "gw", "kelo": {"keloid": 40000}, "model": "m", "location": ""}})",
                             R"({"meta": {}})"};
    for (const char* text : refused) {
        json_object* config = json_tokener_parse(text);
        EXPECT_FALSE(vbg_device_init(nullptr, config, 0)) << text;
        // The parsed tree belongs to the test and is released whether or not it was refused.
        json_object_put(config);
    }
    // The command line's instance replaces the configuration's; the wildcard is no device's own.
    EXPECT_TRUE(Configure("", "", 5000));
    EXPECT_EQ(Device_Object_Instance_Number(), 5000u);
    // 4194303, all 22 bits of an instance number set.
    EXPECT_FALSE(Configure("", "", BACNET_MAX_INSTANCE));
}

TEST_F(Objects, TheObjectListRunsByKindThenInstance)
{
    // The device and twelve configured objects, 13 in all. The list is an array counted from 1, so
    // 0 and 14 are the first indexes outside it on either side.
    EXPECT_EQ(Device_Object_List_Count(), 1u + 2 + 3 + 1 + 1 + 2 + 3);
    BACNET_OBJECT_TYPE type;
    uint32_t instance;
    ASSERT_TRUE(Device_Object_List_Identifier(1, &type, &instance));
    EXPECT_EQ(type, OBJECT_DEVICE);
    ASSERT_TRUE(Device_Object_List_Identifier(2, &type, &instance));
    // Input 3 comes before 7 although the configuration names them the other way round.
    EXPECT_EQ(instance, 3u);
    ASSERT_TRUE(Device_Object_List_Identifier(3, &type, &instance));
    EXPECT_EQ(instance, 7u);
    EXPECT_FALSE(Device_Object_List_Identifier(0, &type, &instance));
    EXPECT_FALSE(Device_Object_List_Identifier(14, &type, &instance));
    BACNET_ERROR_CODE error;
    // The same limit seen through ReadProperty, where it has to come back as an array index error
    // and not as an empty list.
    Read(OBJECT_DEVICE, 100, PROP_OBJECT_LIST, 14, &error);
    EXPECT_EQ(error, ERROR_CODE_INVALID_ARRAY_INDEX);

    // Device names are unique; a rename counts in Database_Revision.
    uint32_t revision = Number(OBJECT_DEVICE, 100, PROP_DATABASE_REVISION);
    auto name = [](const char* text) {
        // Captures the pointer and not the text, so the text has to outlive the write; string
        // literals do.
        return [text](uint8_t* p) {
            BACNET_CHARACTER_STRING s;
            characterstring_init_ansi(&s, text);
            return encode_application_character_string(p, &s);
        };
    };
    EXPECT_EQ(Write(OBJECT_DEVICE, 100, PROP_OBJECT_NAME, name("ai7")).error_code, ERROR_CODE_DUPLICATE_NAME);
    EXPECT_TRUE(Write(OBJECT_DEVICE, 100, PROP_OBJECT_NAME, name("gw2")).ok);
    EXPECT_EQ(Number(OBJECT_DEVICE, 100, PROP_DATABASE_REVISION), revision + 1);
}

TEST_F(Gateway, ObjectTypesSupportedFollowTheConfiguredKindsAndABadEntryEndsItsSection)
{
    // The second entry repeats instance 1. Reading the section stops there, so the valid third
    // entry is not created either, while the first one stays: the device and one input make 2.
    ASSERT_TRUE(Configure(R"("analog-inputs": [{"id": 1, "name": "a", "unit": 62, "kelo": {"valueid": 1}},
                                               {"id": 1, "name": "b", "unit": 62, "kelo": {"valueid": 2}},
                                               {"id": 2, "name": "c", "unit": 62, "kelo": {"valueid": 3}}])"));
    EXPECT_EQ(Device_Object_List_Count(), 2u);
    // The bit string follows the objects that exist. The one input left is enough to set its type,
    // and a kind without objects stays clear.
    auto bits = Read(OBJECT_DEVICE, 100, PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED);
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_TRUE(bitstring_bit(&bits[0].type.Bit_String, OBJECT_ANALOG_INPUT));
    EXPECT_TRUE(bitstring_bit(&bits[0].type.Bit_String, OBJECT_DEVICE));
    EXPECT_FALSE(bitstring_bit(&bits[0].type.Bit_String, OBJECT_BINARY_INPUT));
}

TEST_F(Objects, AnalogInputReliabilityAndBusScaling)
{
    // Packet field with one decimal: 215 is 21.5.
    Bus(Entry(OBJECT_ANALOG_INPUT, 7), true, 215);
    EXPECT_FLOAT_EQ(Real(OBJECT_ANALOG_INPUT, 7), 21.5f);
    EXPECT_EQ(Number(OBJECT_ANALOG_INPUT, 7, PROP_RELIABILITY), RELIABILITY_NO_FAULT_DETECTED);
    // A lost value is NaN and unreliable; an update without the cached-value flag changes nothing.
    Bus(Entry(OBJECT_ANALOG_INPUT, 7), false, 0);
    EXPECT_TRUE(isnan(Real(OBJECT_ANALOG_INPUT, 7)));
    EXPECT_EQ(Number(OBJECT_ANALOG_INPUT, 7, PROP_RELIABILITY), RELIABILITY_UNRELIABLE_OTHER);
    Bus(Entry(OBJECT_ANALOG_INPUT, 7), true, 300, VM_KELO_CACHE_FLAG_CHANGED_VALUE);
    EXPECT_TRUE(isnan(Real(OBJECT_ANALOG_INPUT, 7)));

    // No-sensor is compared to one decimal.
    auto* ai = Entry(OBJECT_ANALOG_INPUT, 3);
    // The configured no-sensor value is -88.8. -88.84 rounds to it and counts as a missing sensor;
    // -88.7 differs in the first decimal and is an ordinary reading.
    struct {
        float value;
        uint32_t reliability;
    } cases[] = {{-88.84f, RELIABILITY_NO_SENSOR}, {-88.7f, RELIABILITY_NO_FAULT_DETECTED}};
    // Has to come before the writes below, because an input in service takes its value from the
    // bus and refuses a client's.
    ASSERT_TRUE(Write(OBJECT_ANALOG_INPUT, 3, PROP_OUT_OF_SERVICE,
                      [](uint8_t* p) { return encode_application_boolean(p, true); }).ok);
    for (auto& c : cases) {
        EXPECT_TRUE(WriteReal(OBJECT_ANALOG_INPUT, 3, c.value).ok);
        EXPECT_EQ(Number(OBJECT_ANALOG_INPUT, 3, PROP_RELIABILITY), c.reliability) << c.value;
    }
    // Out of service, bus values are dropped; in service a written value is refused.
    Bus(ai, true, 5);
    // Still the last value written by the loop: the bus value 5 left no trace.
    EXPECT_FLOAT_EQ(Real(OBJECT_ANALOG_INPUT, 3), -88.7f);
    ASSERT_TRUE(Write(OBJECT_ANALOG_INPUT, 3, PROP_OUT_OF_SERVICE,
                      [](uint8_t* p) { return encode_application_boolean(p, false); }).ok);
    EXPECT_EQ(WriteReal(OBJECT_ANALOG_INPUT, 3, 1).error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
    // A configuration without "setable" gives no write access at all.
    EXPECT_EQ(Write(OBJECT_ANALOG_INPUT, 7, PROP_OUT_OF_SERVICE,
                    [](uint8_t* p) { return encode_application_boolean(p, true); }).error_code,
              ERROR_CODE_WRITE_ACCESS_DENIED);
}

TEST_F(Objects, AnalogValuePriorityArrayClampingAndRelinquish)
{
    EXPECT_FLOAT_EQ(Real(OBJECT_ANALOG_VALUE, 1), 50);
    EXPECT_TRUE(WriteReal(OBJECT_ANALOG_VALUE, 1, 150, 8).ok);
    // A value above the configured high of 100 is clamped and the write succeeds; it is not
    // refused.
    EXPECT_FLOAT_EQ(Real(OBJECT_ANALOG_VALUE, 1), 100);
    EXPECT_EQ(Number(OBJECT_ANALOG_VALUE, 1, PROP_RELIABILITY), RELIABILITY_NO_FAULT_DETECTED);
    EXPECT_TRUE(WriteNull(OBJECT_ANALOG_VALUE, 1, 8).ok);
    // Clearing priority 8 brings back the configured 50. The reliability changes with it, which
    // lets a client tell this fallback from a value somebody set.
    EXPECT_FLOAT_EQ(Real(OBJECT_ANALOG_VALUE, 1), 50);
    EXPECT_EQ(Number(OBJECT_ANALOG_VALUE, 1, PROP_RELIABILITY), RELIABILITY_UNRELIABLE_OTHER);
    // Index 0 of a BACnet array reads its size, here the 16 priorities.
    EXPECT_EQ(Number(OBJECT_ANALOG_VALUE, 1, PROP_PRIORITY_ARRAY, 0), 16u);
    // Without a default the value is NaN until written.
    EXPECT_TRUE(isnan(Real(OBJECT_ANALOG_VALUE, 2)));

    // Values that are no number or infinite cannot be scaled to a bus integer, and 3e9 with the
    // factor 0.1 would be 3e10 there. Priority 6 exists but is reserved, so access is denied;
    // priority 0 does not exist and is out of range.
    struct {
        float value;
        uint8_t priority;
        BACNET_ERROR_CODE error;
    } refused[] = {{NAN, 16, ERROR_CODE_VALUE_OUT_OF_RANGE}, {INFINITY, 16, ERROR_CODE_VALUE_OUT_OF_RANGE},
                   {3e9f, 16, ERROR_CODE_VALUE_OUT_OF_RANGE}, {10, 6, ERROR_CODE_WRITE_ACCESS_DENIED},
                   {10, 0, ERROR_CODE_VALUE_OUT_OF_RANGE}};
    for (auto& c : refused) {
        EXPECT_EQ(WriteReal(OBJECT_ANALOG_VALUE, 2, c.value, c.priority).error_code, c.error) << c.value;
    }
    // A packet field cannot be written on the bus.
    EXPECT_EQ(WriteReal(OBJECT_ANALOG_VALUE, 3, 10).error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
}

TEST_F(Objects, AnalogValueScaledBothWaysAndRelinquishedWhenTheBusLosesIt)
{
    auto* entry = Entry(OBJECT_ANALOG_VALUE, 2);
    Bus(entry, true, 215);
    // The factor 0.1 turns the bus value 215 into 21.5; a write goes the other way, 22.3 / 0.1 =
    // 223.
    EXPECT_FLOAT_EQ(Real(OBJECT_ANALOG_VALUE, 2), 21.5f);
    EXPECT_TRUE(WriteReal(OBJECT_ANALOG_VALUE, 2, 22.3f, 16).ok);
    EXPECT_FLOAT_EQ(Real(OBJECT_ANALOG_VALUE, 2), 21.5f); // the bus value at 8 outranks 16
    // Priority 4 outranks the bus value at 8, so this write takes effect and is marked for
    // sending.
    EXPECT_TRUE(WriteReal(OBJECT_ANALOG_VALUE, 2, 22.3f, 4).ok);
    EXPECT_TRUE(entry->HasChangedValue);
    EXPECT_EQ(entry->ChangedValue, 223);
    // A client that relinquishes its slot leaves the bus value, still reliable.
    EXPECT_TRUE(WriteNull(OBJECT_ANALOG_VALUE, 2, 4).ok);
    EXPECT_FLOAT_EQ(Real(OBJECT_ANALOG_VALUE, 2), 21.5f);
    EXPECT_EQ(Number(OBJECT_ANALOG_VALUE, 2, PROP_RELIABILITY), RELIABILITY_NO_FAULT_DETECTED);
    Bus(entry, false, 0);
    EXPECT_EQ(Number(OBJECT_ANALOG_VALUE, 2, PROP_RELIABILITY), RELIABILITY_UNRELIABLE_OTHER);
    // The bus value occupied slot 8 and is taken out when the bus loses it. Left in place, it
    // would keep passing for a current value.
    EXPECT_EQ(Read(OBJECT_ANALOG_VALUE, 2, PROP_PRIORITY_ARRAY, 8)[0].tag, BACNET_APPLICATION_TAG_NULL);
    // Out of service: written, nothing marked for the bus.
    entry->HasChangedValue = false;
    ASSERT_TRUE(Write(OBJECT_ANALOG_VALUE, 2, PROP_OUT_OF_SERVICE,
                      [](uint8_t* p) { return encode_application_boolean(p, true); }).ok);
    EXPECT_TRUE(WriteReal(OBJECT_ANALOG_VALUE, 2, 30, 4).ok);
    EXPECT_FALSE(entry->HasChangedValue);
}

TEST_F(Objects, BinaryAndMultistateValues)
{
    // Binary Input: polarity shows in COV notifications only.
    Bus(Entry(OBJECT_BINARY_INPUT, 1), true, 1);
    EXPECT_EQ(Number(OBJECT_BINARY_INPUT, 1), 1u);
    // A change notification carries two properties, the present value first and the status flags
    // second.
    BACNET_PROPERTY_VALUE list[2];
    ASSERT_TRUE(Device_Encode_Value_List(OBJECT_BINARY_INPUT, 1, list));
    // The object reads as 1, but its inverse polarity turns the notified value into 0.
    EXPECT_EQ(list[0].value.type.Enumerated, 0u);

    // Binary Value: default true at the device priority; only 0 and 1 are taken.
    EXPECT_EQ(Number(OBJECT_BINARY_VALUE, 1), 1u);
    auto enumerated = [](uint32_t v) { return [v](uint8_t* p) { return encode_application_enumerated(p, v); }; };
    EXPECT_EQ(Write(OBJECT_BINARY_VALUE, 1, PROP_PRESENT_VALUE, enumerated(2)).error_code,
              ERROR_CODE_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(Write(OBJECT_BINARY_VALUE, 1, PROP_PRESENT_VALUE, enumerated(1), 6).error_code,
              ERROR_CODE_WRITE_ACCESS_DENIED);
    EXPECT_TRUE(WriteNull(OBJECT_BINARY_VALUE, 1, 8).ok);
    EXPECT_EQ(Number(OBJECT_BINARY_VALUE, 1), 1u); // the relinquish default
    // Priority 5 outranks the device's 8, so the 0 becomes the present value and goes to the bus.
    EXPECT_TRUE(Write(OBJECT_BINARY_VALUE, 1, PROP_PRESENT_VALUE, enumerated(0), 5).ok);
    EXPECT_EQ(Entry(OBJECT_BINARY_VALUE, 1)->ChangedValue, 0);

    // Multi-state: state n is bus value n - 1 both ways.
    auto unsigned_ = [](uint32_t v) { return [v](uint8_t* p) { return encode_application_unsigned(p, v); }; };
    EXPECT_EQ(Number(OBJECT_MULTI_STATE_VALUE, 1), 3u);
    // The configured default of 3 is the starting value and not the relinquish default, which is
    // state 1.
    EXPECT_EQ(Number(OBJECT_MULTI_STATE_VALUE, 1, PROP_RELINQUISH_DEFAULT), 1u);
    // The object has three states, so 4 is the first number past the end.
    EXPECT_EQ(Write(OBJECT_MULTI_STATE_VALUE, 1, PROP_PRESENT_VALUE, unsigned_(4)).error_code,
              ERROR_CODE_VALUE_OUT_OF_RANGE);
    auto* msv = Entry(OBJECT_MULTI_STATE_VALUE, 1);
    // Bus value 1 reads as state 2, and writing state 1 sends 0. Priority 3 lets the write win
    // over the value from the bus.
    Bus(msv, true, 1);
    EXPECT_EQ(Number(OBJECT_MULTI_STATE_VALUE, 1), 2u);
    EXPECT_TRUE(Write(OBJECT_MULTI_STATE_VALUE, 1, PROP_PRESENT_VALUE, unsigned_(1), 3).ok);
    EXPECT_EQ(msv->ChangedValue, 0);
    // The single configured string "one|two" is split at the bar, so the count of states comes
    // from the texts and not from the number of strings.
    EXPECT_EQ(Number(OBJECT_MULTI_STATE_VALUE, 2, PROP_NUMBER_OF_STATES), 2u);
    auto texts = Read(OBJECT_MULTI_STATE_VALUE, 2, PROP_STATE_TEXT);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_STREQ(characterstring_value(&texts[1].type.Character_String), "two");

    // A NULL text write succeeds and leaves no text.
    EXPECT_TRUE(WriteNull(OBJECT_BINARY_INPUT, 1, 16, PROP_ACTIVE_TEXT).ok);
    EXPECT_TRUE(Read(OBJECT_BINARY_INPUT, 1, PROP_ACTIVE_TEXT).empty());
}

TEST_F(Objects, AChangeStaysPendingUntilTheCovTaskTakesIt)
{
    // A client that repeats its write (a retry after a lost acknowledgement)
    // must not cancel the notification of the change the first write made.
    struct {
        BACNET_OBJECT_TYPE type;
        uint32_t instance;
        std::function<int(uint8_t*)> encode;
    } cases[] = {
        {OBJECT_ANALOG_VALUE, 1, [](uint8_t* p) { return encode_application_real(p, 70); }},
        {OBJECT_BINARY_VALUE, 1, [](uint8_t* p) { return encode_application_enumerated(p, BINARY_INACTIVE); }},
        {OBJECT_MULTI_STATE_VALUE, 1, [](uint8_t* p) { return encode_application_unsigned(p, 2); }},
    };
    for (auto& c : cases) {
        // Drops a change left from building the object; the flag seen after the write then comes
        // from the write.
        Device_COV_Clear(c.type, c.instance);
        ASSERT_TRUE(Write(c.type, c.instance, PROP_PRESENT_VALUE, c.encode, 4).ok) << c.type;
        EXPECT_TRUE(Device_COV(c.type, c.instance)) << c.type;
        // The same value at the same priority changes nothing. The flag has to be left as it is
        // here and not recomputed from this write, which would clear it.
        ASSERT_TRUE(Write(c.type, c.instance, PROP_PRESENT_VALUE, c.encode, 4).ok) << c.type;
        EXPECT_TRUE(Device_COV(c.type, c.instance)) << c.type;
    }
    // Nor does a bus update that leaves the bus slot as it was (a value sent again after a restart).
    auto* av = Entry(OBJECT_ANALOG_VALUE, 2);
    Bus(av, true, 215);
    // Slot 8 already holds 215 when the flag is cleared. The write at priority 4 sets it again,
    // and the repeated bus value must not take it away.
    Device_COV_Clear(OBJECT_ANALOG_VALUE, 2);
    EXPECT_TRUE(WriteReal(OBJECT_ANALOG_VALUE, 2, 30, 4).ok);
    Bus(av, true, 215);
    EXPECT_TRUE(Device_COV(OBJECT_ANALOG_VALUE, 2));
}

TEST_F(Objects, DateTimeValuesReadRunOnAndWriteInTheControllersEncoding)
{
    // The last argument selects the entry of one role: this object gets its date through 0x08 and
    // its time through 0x01.
    auto* date = Entry(OBJECT_DATETIME_VALUE, 1, 0x08);
    auto* time = Entry(OBJECT_DATETIME_VALUE, 1, 0x01);
    // Seconds since the start of 2001: 8766 days of 86400 seconds, which is midnight on 1 January
    // 2025.
    Bus(date, true, 757382400);
    Bus(time, true, 0);
    // The bus sends nothing more, yet the value read must be ten seconds further on, counted from
    // the clock at the last update.
    FakeNow += 10;
    auto dt = Read(OBJECT_DATETIME_VALUE, 1, PROP_PRESENT_VALUE);
    ASSERT_EQ(dt.size(), 2u);
    EXPECT_EQ(dt[0].type.Date.year, 2025);
    EXPECT_EQ(dt[0].type.Date.month, 1);
    EXPECT_EQ(dt[0].type.Date.day, 1);
    EXPECT_EQ(dt[1].type.Time.sec, 10);

    // This role carries the date as the decimal digits of year, month and day, here a leap day.
    Bus(Entry(OBJECT_DATETIME_VALUE, 2, 0x04), true, 20240229);
    // Minutes since midnight: 630 = 10 * 60 + 30. The clock has not moved since the update, so the
    // time reads back exactly.
    Bus(Entry(OBJECT_DATETIME_VALUE, 2, 0x01), true, 630);
    dt = Read(OBJECT_DATETIME_VALUE, 2, PROP_PRESENT_VALUE);
    ASSERT_EQ(dt.size(), 2u);
    EXPECT_EQ(dt[0].type.Date.month, 2);
    EXPECT_EQ(dt[0].type.Date.day, 29);
    EXPECT_EQ(dt[1].type.Time.hour, 10);
    EXPECT_EQ(dt[1].type.Time.min, 30);

    auto date_time = [](uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi) {
        // Captures by value, because the encoder is called after date_time has returned and its
        // parameters are gone. Date and time are written one behind the other, as the property
        // expects a pair.
        return [=](uint8_t* p) {
            BACNET_DATE date;
            BACNET_TIME time;
            datetime_set_date(&date, y, mo, d);
            datetime_set_time(&time, h, mi, 0, 0);
            int len = encode_application_date(p, &date);
            return len + encode_application_time(p + len, &time);
        };
    };
    // The write roles only: date as year-month-day, time as minutes of the week.
    EXPECT_TRUE(Write(OBJECT_DATETIME_VALUE, 2, PROP_PRESENT_VALUE, date_time(2024, 3, 1, 10, 20)).ok);
    EXPECT_EQ(Entry(OBJECT_DATETIME_VALUE, 2, 0x40)->ChangedValue, 20240301);
    // The entry the date is read from must stay unmarked; a write through it would go to the wrong
    // value on the bus.
    EXPECT_FALSE(Entry(OBJECT_DATETIME_VALUE, 2, 0x04)->HasChangedValue);
    EXPECT_TRUE(Write(OBJECT_DATETIME_VALUE, 3, PROP_PRESENT_VALUE, date_time(2024, 3, 6, 8, 15)).ok);
    // 6 March 2024 is a Wednesday. Counting from Monday, two days are 2880 minutes, and 8:15 adds
    // 495, which gives 3375.
    EXPECT_EQ(Entry(OBJECT_DATETIME_VALUE, 3, 0x20)->ChangedValue, 3375);
    // 30 February fits the ranges of month and day taken singly, so the date has to be checked
    // against the calendar.
    EXPECT_EQ(Write(OBJECT_DATETIME_VALUE, 3, PROP_PRESENT_VALUE, date_time(2024, 2, 30, 8, 15)).error_code,
              ERROR_CODE_VALUE_OUT_OF_RANGE);

    // Out of service a write is accepted and changes nothing, not even how far the value has run on.
    ASSERT_TRUE(Write(OBJECT_DATETIME_VALUE, 1, PROP_OUT_OF_SERVICE,
                      [](uint8_t* p) { return encode_application_boolean(p, true); }).ok);
    // The value is now 610 seconds past its update and reads 00:10:10. A write that restarted the
    // count would put the minutes back to 0, which the comparison below would show.
    FakeNow += 600;
    auto before = Read(OBJECT_DATETIME_VALUE, 1, PROP_PRESENT_VALUE);
    EXPECT_TRUE(Write(OBJECT_DATETIME_VALUE, 1, PROP_PRESENT_VALUE, date_time(2030, 1, 1, 0, 0)).ok);
    auto after = Read(OBJECT_DATETIME_VALUE, 1, PROP_PRESENT_VALUE);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].type.Date.year, before[0].type.Date.year);
    EXPECT_EQ(after[1].type.Time.min, before[1].type.Time.min);
    EXPECT_EQ(after[1].type.Time.sec, before[1].type.Time.sec);
    EXPECT_FALSE(Entry(OBJECT_DATETIME_VALUE, 1, 0x08)->HasChangedValue);

    // A clock set back before the last update makes the value unreliable.
    FakeNow -= 3600;
    EXPECT_EQ(Number(OBJECT_DATETIME_VALUE, 1, PROP_RELIABILITY), RELIABILITY_UNRELIABLE_OTHER);
    BACNET_ERROR_CODE error;
    // These objects take writes but have no priorities, so the property is unknown, not empty.
    Read(OBJECT_DATETIME_VALUE, 1, PROP_PRIORITY_ARRAY, BACNET_ARRAY_ALL, &error);
    EXPECT_EQ(error, ERROR_CODE_UNKNOWN_PROPERTY);
}

TEST_F(Gateway, ATextTooLongForOneStringIsCutNeverAnotherObjectsText)
{
    // Both texts are longer than one BACnet character string can hold, which forces the cut on the
    // second object.
    std::string name(2000, 'n'), description(2000, 'd');
    ASSERT_TRUE(Configure(R"("analog-inputs": [{"id": 1, "name": "short", "description": "brief", "unit": 62, "kelo": {"valueid": 1}},
                                                {"id": 2, "name": ")" + name + R"(", "description": ")" + description +
                          R"(", "unit": 62, "kelo": {"valueid": 2}}])"));
    struct {
        uint32_t instance, property;
        // Each of the four texts starts with a different letter, so its first character is enough
        // to tell whose text was returned.
        char first;
    } cases[] = {{1, PROP_DESCRIPTION, 'b'}, {2, PROP_DESCRIPTION, 'd'}, {1, PROP_OBJECT_NAME, 's'},
                 {2, PROP_OBJECT_NAME, 'n'}};
    for (auto& c : cases) {
        auto v = Read(OBJECT_ANALOG_INPUT, c.instance, c.property);
        // A text that is too long still has to come back as one string and not as an error.
        ASSERT_EQ(v.size(), 1u) << c.instance << " " << c.property;
        EXPECT_EQ(characterstring_value(&v[0].type.Character_String)[0], c.first) << c.instance << " " << c.property;
    }
}

TEST_F(Gateway, CovTableHoldsSixteenSubscribersAndCountsLifetimesDown)
{
    std::string inputs = R"("analog-inputs": [)";
    for (int i = 1; i <= 20; i++) {
        inputs += (i > 1 ? "," : "") + std::string(R"({"id": )") + std::to_string(i) +
                  R"(, "name": "ai)" + std::to_string(i) + R"(", "unit": 62, "kelo": {"valueid": 1}})";
    }
    ASSERT_TRUE(Configure(inputs + "]"));
    datalink_cleanup();
    uint8_t request[32];
    // Each request has its own address and its own object. Nothing is renewed or shared, so the
    // seventeenth can fail only for lack of room.
    for (uint8_t host = 1; host <= 17; host++) {
        BACNET_SUBSCRIBE_COV_DATA data = {};
        data.subscriberProcessIdentifier = 1;
        data.monitoredObjectIdentifier = {OBJECT_ANALOG_INPUT, host};
        data.issueConfirmedNotifications = false;
        // Only the first subscription runs out, after 60 seconds; 0 means without end for the
        // others.
        data.lifetime = host == 1 ? 60 : 0;
        int len = cov_subscribe_encode_apdu(request, 1, &data);
        BACNET_ADDRESS src = {};
        src.mac_len = 6;
        // The last byte of the IPv4 address, which makes each source a different subscriber.
        src.mac[3] = host;
        BACNET_CONFIRMED_SERVICE_DATA sd = {};
        vbg_handler_cov_subscribe(request + 4, (uint16_t)(len - 4), &src, &sd);
    }
    // The 17th subscriber address finds no room; the others stay.
    EXPECT_EQ(vbg_cov_count(), 16u);
    // Stops one second short of the lifetime, and the next call adds that second. The pair shows
    // that elapsed time adds up over calls and that the entry goes exactly when nothing is left.
    vbg_cov_timer_seconds(59);
    EXPECT_EQ(vbg_cov_count(), 16u);
    vbg_cov_timer_seconds(1);
    EXPECT_EQ(vbg_cov_count(), 15u);
}

} // namespace
