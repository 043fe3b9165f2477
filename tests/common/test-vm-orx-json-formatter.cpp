// The recording JSON formatter over records of a small bus description
// written by tools/ksf-build.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "testing-helpers.h"
#include "vm-kelo-file.h"
#include "vm-kelo-spec.h"
#include "vm-orx-json-formatter.h"

namespace {

using testing_helpers::Headline;
using testing_helpers::TempDir;

// The file is read in binary mode so its bytes pass through unchanged. One that cannot be opened
// yields an empty string and no error, so a failed build of the bus description shows up only when
// the caller uses the bytes.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Controller 0x7321 sends 0x0100 (temperature x 0.1 at bytes 0-1, a 16-bit
// counter split over bytes 4 and 8) and 0x0200 (one byte) to 0x0010.
const char* kSpecJson = R"({
  "units": [{"id": 0, "code": "", "text": ""}, {"id": 1, "code": "degC", "text": " °C"}],
  "devices": [{"self": "0x0010", "name": "All"}, {"self": "0x7321", "name": "Solar"}],
  "packets": [
    {"destination": "0x0010", "source": "0x7321", "command": "0x0100", "fields": [
      {"id": "temp", "type": "s16", "offset": 0, "precision": 1, "unit": 1, "name": "Collector"},
      {"id": "hours", "name": "Hours", "parts": [{"offset": 4}, {"offset": 8, "factor": 256}]}]},
    {"destination": "0x0010", "source": "0x7321", "command": "0x0200", "fields": [
      {"id": "pump", "type": "u8", "offset": 0, "name": "Pump"}]}
  ]})";

// The fixture builds the bus description anew for each test, lets the test feed records one by
// one, and then reads the result as JSON. The formatter is initialized with the address of spec,
// so spec has to stay in place and outlive it.
struct OrxJsonFormatter : ::testing::Test {
    VmKeloSpec spec{};
    VmOrxJsonFormatter formatter{};
    // Owned by the fixture: Document() fills it and TearDown releases it. It stays null in a test
    // that builds its own object, which json_object_put accepts. Since Document() overwrites the
    // pointer, a test calls it once.
    json_object* document = nullptr;

    // The JSON text goes to disk, ksf-build turns it into the binary form, and that is loaded into
    // spec. The buffer with the binary form is gone when SetUp returns while the tests go on using
    // spec, so this relies on spec keeping no pointer into it.
    void SetUp() override {
        TempDir dir;
        {
            FILE* f = fopen((dir / "spec.json").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(kSpecJson, f);
            // Closing flushes the stdio buffer; without it the tool could read an empty or cut
            // file.
            fclose(f);
        }
        testing_helpers::Shell("/usr/bin/python3 " VM_SOURCE_DIR "/tools/ksf-build " + (dir / "spec.json") + " -o " +
                               (dir / "spec.ksf"));
        std::string bytes = ReadFile(dir / "spec.ksf");
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_InitializeFromBuffer(&spec, bytes.data(), bytes.size())), nullptr);
        ASSERT_EQ(VmErrorPtr(Vm_OrxJsonFormatter_Initialize(&formatter, &spec)), nullptr);
    }
    // The formatter goes before the bus description it was set up with. One test has already
    // finalized the formatter by this point, so finalizing it twice has to succeed.
    void TearDown() override {
        json_object_put(document);
        EXPECT_EQ(VmErrorPtr(Vm_OrxJsonFormatter_Finalize(&formatter)), nullptr);
        EXPECT_EQ(VmErrorPtr(Vm_KeloSpec_Finalize(&spec)), nullptr);
    }

    // Callers pass temporaries, which live until the end of the calling expression. The record and
    // its payload are therefore valid only during the call.
    VmError* Feed(const VmKeloRecord& record) { return Vm_OrxJsonFormatter_ProcessRecord(&formatter, &record); }
    // A failed ASSERT inside a helper leaves only the helper: the test is marked as failed but
    // runs on.
    void HeaderSet(int64_t ms) { ASSERT_EQ(VmErrorPtr(Feed({.Type = KELO_RECORD_TYPE_HEADER_SET, .Timestamp = ms})), nullptr); }
    void Channel(uint16_t channel) {
        ASSERT_EQ(VmErrorPtr(Feed({.Type = KELO_RECORD_TYPE_CHANNEL, .Channel = channel})), nullptr);
    }
    void Packet(int64_t ms, uint16_t command, const std::vector<uint8_t>& payload, uint16_t source = 0x7321,
                uint16_t protocol = 0x10) {
        // Reserved gets a value other than zero so that it can be recognised in the output, where
        // it appears as "info" in the header. The payload is borrowed from the vector, and its
        // size has to fit 16 bits.
        VmKeloRecord r{.Type = KELO_RECORD_TYPE_PACKET, .Timestamp = ms, .Destination = 0x0010, .Source = source,
                       .Protocol = protocol, .Command = command, .PayloadLength = (uint16_t)payload.size(),
                       .Reserved = 7, .Payload = payload.data()};
        ASSERT_EQ(VmErrorPtr(Feed(r)), nullptr);
    }
    // The document, serialised and parsed back: what a client receives.
    json_object* Document() {
        json_object* made = nullptr;
        EXPECT_EQ(VmErrorPtr(Vm_OrxJsonFormatter_CreateJsonObject(&formatter, &made)), nullptr);
        document = json_tokener_parse(json_object_to_json_string_ext(made, JSON_C_TO_STRING_PLAIN));
        // The serialised text belongs to this object, so it may be released only after parsing.
        // The parsed tree is independent of it.
        json_object_put(made);
        return document;
    }
};

// Member by a path of keys and array indexes, e.g. At(doc, {"headers", 0, "id"}).
struct Step {
    // Null marks an index step; Index is then the part that counts.
    const char* Key;
    int Index;
    Step(const char* key) : Key(key), Index(0) {}
    // A literal 0 could also convert to a null pointer, but int is the exact match, so {"headers",
    // 0} picks this constructor. Both constructors are implicit to allow such mixed lists.
    Step(int index) : Key(nullptr), Index(index) {}
};
json_object* At(json_object* o, std::initializer_list<Step> path) {
    for (const Step& s : path) {
        if (s.Key != nullptr) {
            // The current object serves as input and as output slot, so each step descends one
            // level. A missing key ends the walk with null.
            if (!json_object_object_get_ex(o, s.Key, &o)) return nullptr;
        } else {
            o = json_object_array_get_idx(o, (size_t)s.Index);
        }
    }
    return o;
}
// json-c represents a JSON null as a null pointer, so a member holding null also reads as
// "(absent)" here. Tests that expect null compare the text of the enclosing array instead.
std::string Text(json_object* o) { return o == nullptr ? "(absent)" : json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

// 54.8 (548 x 0.1 would be 54.800000000000004), 0x1234
const std::vector<uint8_t> kFull = {0x24, 0x02, 0, 0, 0x34, 0, 0, 0, 0x12, 0, 0, 0};

TEST_F(OrxJsonFormatter, EmptyInputGivesEmptyListsAndZeroStats) {
    json_object* doc = Document();
    EXPECT_EQ(Text(doc), R"({"headers":[],"headerset_stats":{"headerset_count":0,"min_timestamp":0.0,)"
                         R"("max_timestamp":0.0},"headersets":[]})");
}

TEST_F(OrxJsonFormatter, HeaderSetsCarryDecodedPacketsUnderOneHeaderPerKind) {
    // This creates header 0 on channel 0 but no entry under "headersets". The later packets then
    // take header 1 (channel 1, 0x0100) and header 2 (channel 1, 0x0200), in order of first
    // appearance.
    Packet(900, 0x0200, {5, 0, 0, 0});  // before any header set: header only
    HeaderSet(1500);
    Channel(1);
    Packet(1510, 0x0100, kFull);
    Packet(1520, 0x0200, {42, 0, 0, 0});
    HeaderSet(1000);  // earlier than the first: lowers the minimum
    Channel(1);
    Packet(1010, 0x0100, kFull);
    // If this packet or the raw data record below were taken in, there would be a fourth header or
    // a second packet in the last header set. The length checks further down rule out both.
    Packet(1011, 0x0100, kFull, 0x7321, 0x11);  // another protocol: ignored
    ASSERT_EQ(VmErrorPtr(Feed({.Type = KELO_RECORD_TYPE_RAW_DATA, .Timestamp = 1012})), nullptr);
    json_object* doc = Document();

    // Record timestamps are in milliseconds, the document's in seconds: 1000 becomes 1.0 and 1500
    // becomes 1.5. The range is by value, while "headersets" keeps the order of arrival, with 1.5
    // first.
    EXPECT_EQ(Text(At(doc, {"headerset_stats"})),
              R"({"headerset_count":2,"min_timestamp":1.0,"max_timestamp":1.5})");
    ASSERT_EQ(json_object_array_length(At(doc, {"headers"})), 3u);
    // The id shows channel, addresses, protocol and command in hexadecimal; the members give the
    // same numbers in decimal, e.g. 0x7321 = 29473 and 0x0200 = 512. The pump field names no unit
    // and gets empty unit texts.
    EXPECT_EQ(Text(At(doc, {"headers", 0})),
              R"({"id":"00_0010_7321_10_0200","description":"Solar","channel":0,"destination_address":16,)"
              R"("source_address":29473,"protocol_version":16,"command":512,"info":7,"destination_name":"All",)"
              R"("source_name":"Solar","fields":[{"id":"pump","name":"Pump","unit":"","unit_code":""}]})");
    EXPECT_EQ(Text(At(doc, {"headers", 1, "id"})), R"("01_0010_7321_10_0100")");
    EXPECT_EQ(Text(At(doc, {"headers", 1, "channel"})), "1");
    EXPECT_EQ(Text(At(doc, {"headers", 1, "fields", 0})),
              R"({"id":"temp","name":"Collector","unit":" °C","unit_code":"degC"})");
    EXPECT_EQ(Text(At(doc, {"headers", 2, "id"})), R"("01_0010_7321_10_0200")") << "the channel is part of the kind";

    EXPECT_EQ(Text(At(doc, {"headersets", 0, "timestamp"})), "1.5");
    // The counter adds its parts: 0x34 + 256 * 0x12 = 52 + 4608 = 4660. The raw value is a number
    // with all its digits, while the text is rounded to the field's precision and followed by the
    // unit.
    EXPECT_EQ(Text(At(doc, {"headersets", 0, "packets"})),
              R"([{"header_index":1,"timestamp":1.51,"field_values":[)"
              R"({"field_index":0,"raw_value":54.799999999999997,"value":"54.8 °C"},)"  // the double nearest 54.8
              R"({"field_index":1,"raw_value":4660.0,"value":"4660"}]},)"
              R"({"header_index":2,"timestamp":1.52,"field_values":[{"field_index":0,"raw_value":42.0,"value":"42"}]}])");
    // The first 33 characters end at the decimal point, so the check covers the header index and
    // not how the fraction is printed.
    EXPECT_EQ(Text(At(doc, {"headersets", 1, "packets"})).substr(0, 33), R"([{"header_index":1,"timestamp":1.)")
        << "same kind, same header";
    EXPECT_EQ(json_object_array_length(At(doc, {"headersets", 1, "packets"})), 1u);
}

TEST_F(OrxJsonFormatter, ChannelHoldsOnlyUntilTheNextHeaderSet) {
    HeaderSet(0);
    Channel(2);
    Packet(1, 0x0200, {1, 0, 0, 0});
    // No channel record follows this header set, so the next packet falls back to channel 0.
    // Command and addresses are the same as before, which leaves the channel as the only reason
    // for a second header.
    HeaderSet(10);
    Packet(11, 0x0200, {1, 0, 0, 0});
    json_object* doc = Document();
    EXPECT_EQ(Text(At(doc, {"headers", 0, "id"})), R"("02_0010_7321_10_0200")");
    EXPECT_EQ(Text(At(doc, {"headers", 1, "id"})), R"("00_0010_7321_10_0200")");
    EXPECT_EQ(Text(At(doc, {"headersets", 1, "packets", 0, "header_index"})), "1");
}

// A packet too short for a field's bytes: the field has no value, even when
// some of its parts were present (no partial sum).
TEST_F(OrxJsonFormatter, FieldsWithMissingBytesHaveNoValue) {
    HeaderSet(0);
    // Eight bytes cover offsets 0 to 7, and the counter's second part is at offset 8. The result
    // has to be null and not the 52 from the first part, while the temperature, 0x00D7 = 215,
    // still gives 21.5.
    Packet(1, 0x0100, {0xD7, 0x00, 0, 0, 0x34, 0, 0, 0});  // counter's high byte missing
    Packet(2, 0x0100, {0xD7});                             // temperature's high byte missing too
    Packet(3, 0x0100, {});
    json_object* doc = Document();
    EXPECT_EQ(Text(At(doc, {"headersets", 0, "packets", 0, "field_values"})),
              R"([{"field_index":0,"raw_value":21.5,"value":"21.5 °C"},)"
              R"({"field_index":1,"raw_value":null,"value":null}])");
    for (int i = 1; i <= 2; ++i)
        EXPECT_EQ(Text(At(doc, {"headersets", 0, "packets", i, "field_values"})),
                  R"([{"field_index":0,"raw_value":null,"value":null},)"
                  R"({"field_index":1,"raw_value":null,"value":null}])")
            << i;
}

TEST_F(OrxJsonFormatter, UnknownKindGetsADefaultHeaderWithoutFields) {
    HeaderSet(0);
    // Neither the source nor the command is in the bus description. The packet is still recorded
    // and gets a header, with a description made from the source address.
    Packet(1, 0x0300, {1, 2, 3, 4}, 0x1234);
    json_object* doc = Document();
    EXPECT_EQ(Text(At(doc, {"headers", 0, "description"})), R"("Unknown device 0x1234")");
    EXPECT_EQ(Text(At(doc, {"headers", 0, "fields"})), "[]");
    EXPECT_EQ(Text(At(doc, {"headersets", 0, "packets", 0})),
              R"({"header_index":0,"timestamp":0.001,"field_values":[]})");
}

// The bus description may have answered other look-ups before: header indexes
// still follow the document's own headers.
TEST_F(OrxJsonFormatter, HeaderIndexFollowsTheDocumentWhenTheBusDescriptionIsShared) {
    // These look-ups touch 0x0100 before 0x0200, the reverse of the records below. Indexes taken
    // from the bus description's order would give 0x0200 the index 1 instead of 0.
    VmKeloSpecPacket* other = nullptr;
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketSpecification(&spec, 0, 0x0010, 0x7321, 0x0100, &other)), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketSpecification(&spec, 0, 0x0010, 0x7321, 0x0200, &other)), nullptr);
    HeaderSet(0);
    Packet(1, 0x0200, {1, 0, 0, 0});
    Packet(2, 0x0100, kFull);
    Packet(3, 0x0200, {2, 0, 0, 0});
    json_object* doc = Document();
    ASSERT_EQ(json_object_array_length(At(doc, {"headers"})), 2u);
    EXPECT_EQ(Text(At(doc, {"headers", 0, "id"})), R"("00_0010_7321_10_0200")");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Text(At(doc, {"headersets", 0, "packets", i, "header_index"})), i == 1 ? "1" : "0") << i;
}

TEST_F(OrxJsonFormatter, DocumentOutlivesTheFormatter) {
    HeaderSet(2000);
    Packet(2001, 0x0200, {9, 0, 0, 0});
    // Document() is bypassed because the formatter has to be finalized between creating the object
    // and reading it. The test owns this object and releases it itself.
    json_object* made = nullptr;
    ASSERT_EQ(VmErrorPtr(Vm_OrxJsonFormatter_CreateJsonObject(&formatter, &made)), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_OrxJsonFormatter_Finalize(&formatter)), nullptr);
    EXPECT_EQ(Text(At(made, {"headersets", 0, "packets", 0, "field_values", 0, "value"})), R"("9")");
    json_object_put(made);
}

// Records decoded from the bytes a recorder writes reach the formatter intact.
TEST_F(OrxJsonFormatter, EncodedRecordsRoundTrip) {
    uint8_t bytes[64];
    size_t length = 0;
    VmKeloRecord in{.Type = KELO_RECORD_TYPE_PACKET, .Timestamp = 1734567890123, .Destination = 0x0010,
                    .Source = 0x7321, .Protocol = 0x10, .Command = 0x0100, .PayloadLength = 12,
                    .Payload = kFull.data()};
    HeaderSet(1734567890000);
    ASSERT_EQ(VmErrorPtr(Vm_KeloRecord_Encode(&in, bytes, sizeof(bytes), &length)), nullptr);
    VmKeloRecord out{};
    ASSERT_EQ(VmErrorPtr(Vm_KeloRecord_Decode(bytes, length, &out)), nullptr);
    ASSERT_EQ(VmErrorPtr(Feed(out)), nullptr);
    json_object* doc = Document();
    // The millisecond timestamp needs more than 32 bits, so a cut anywhere on the way through
    // encoding and decoding would show here.
    EXPECT_DOUBLE_EQ(json_object_get_double(At(doc, {"headersets", 0, "packets", 0, "timestamp"})), 1734567890.123);
    EXPECT_EQ(Text(At(doc, {"headersets", 0, "packets", 0, "field_values", 1, "value"})), R"("4660")");
}

}  // namespace
