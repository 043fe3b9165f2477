/*
 * Runs the BACnet encoders and decoders on byte buffers in memory, from single application values
 * through timestamps and strings to the network header, the BVLC envelope and the COV services.
 * Expected bytes are written as hex text, which Hex turns into vectors that gtest can compare and
 * print whole. Encode calls an encoder twice, with a buffer and with a null pointer, and Decode
 * wraps the application value decoder and passes on its length or status. The refusal tests walk
 * tables of bad input and print the failing row. No test relies on another having run first.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "bacnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads digits in pairs, so "21 48" gives {0x21, 0x48}. Spaces may stand between pairs but not
// inside one, a lone last character is dropped, and an empty text gives an empty vector.
Bytes Hex(const char* text)
{
    Bytes out;
    for (const char* p = text; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        // The two-character copy keeps stoi from running on into the digits that follow.
        out.push_back((uint8_t)std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

// The encoder passed in runs twice, so it must give the same result both times and accept a null
// buffer, for which it returns the length without writing. Its output has to fit in MAX_APDU
// bytes.
template <typename F>
Bytes Encode(F&& f)
{
    uint8_t buf[MAX_APDU];
    int len = f(buf);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns one.
    EXPECT_EQ(len, f(nullptr)) << "length-only pass disagrees";
    return Bytes(buf, buf + len);
}

// The decoder's result goes to len: the bytes consumed, BACNET_STATUS_ERROR for refused input, or
// 0 when there was nothing to decode. The value is meaningful only after a positive length.
BACNET_APPLICATION_DATA_VALUE Decode(const Bytes& b, int* len)
{
    BACNET_APPLICATION_DATA_VALUE v = {};
    *len = bacapp_decode_application_data(b.data(), (uint32_t)b.size(), &v);
    return v;
}

// Encodings checked against the protocol's examples (ASHRAE 135 clause 20.2).
TEST(BacnetCodec, ApplicationEncodingsMatchTheStandard)
{
    BACNET_CHARACTER_STRING s;
    characterstring_init_ansi(&s, "This is a BACnet string!");
    BACNET_OCTET_STRING o;
    uint8_t octets[] = {0x12, 0x34, 0xFF};
    octetstring_init(&o, octets, 3);
    // Bit 0 is the top bit of the first byte. Setting bits 0, 2 and 4 makes a string of five bits,
    // 10101, stored as A8 with three unused bits, hence the content 03 A8.
    BACNET_BIT_STRING bits;
    bitstring_init(&bits);
    bitstring_set_bit(&bits, 0, true);
    bitstring_set_bit(&bits, 2, true);
    bitstring_set_bit(&bits, 4, true);
    BACNET_DATE date;
    // No weekday is passed in; it is worked out from the date. The year is sent as an offset from
    // 1900, so 1991 becomes 5B (91), and the last byte 04 is Thursday.
    datetime_set_date(&date, 1991, 1, 24);
    BACNET_TIME time;
    datetime_set_time(&time, 17, 35, 45, 17);
    // The got fields are filled while the table is built, so a length mismatch inside Encode is
    // reported without a case name. Two pairs of rows are easy to confuse: an application boolean
    // keeps its value in the tag's length bits (11), while a context boolean has a content byte
    // (19 01); and a tag number above 14 does not fit the high nibble, so 15 is sent as F9 0F.
    struct Case {
        const char* name;
        Bytes got;
        const char* want;
    } cases[] = {
        {"null", Encode([](uint8_t* p) { return encode_application_null(p); }), "00"},
        {"false", Encode([](uint8_t* p) { return encode_application_boolean(p, false); }), "10"},
        {"true", Encode([](uint8_t* p) { return encode_application_boolean(p, true); }), "11"},
        {"unsigned 72", Encode([](uint8_t* p) { return encode_application_unsigned(p, 72); }), "21 48"},
        {"unsigned 256", Encode([](uint8_t* p) { return encode_application_unsigned(p, 256); }), "22 01 00"},
        {"unsigned max", Encode([](uint8_t* p) { return encode_application_unsigned(p, 0xFFFFFFFF); }), "24 FF FF FF FF"},
        {"signed 72", Encode([](uint8_t* p) { return encode_application_signed(p, 72); }), "31 48"},
        {"signed -1", Encode([](uint8_t* p) { return encode_application_signed(p, -1); }), "31 FF"},
        {"signed -129", Encode([](uint8_t* p) { return encode_application_signed(p, -129); }), "32 FF 7F"},
        {"real 72.0", Encode([](uint8_t* p) { return encode_application_real(p, 72.0f); }), "44 42 90 00 00"},
        {"double 72.0", Encode([](uint8_t* p) { return encode_application_double(p, 72.0); }),
         "55 08 40 52 00 00 00 00 00 00"},
        {"octets", Encode([&](uint8_t* p) { return encode_application_octet_string(p, &o); }), "63 12 34 FF"},
        {"string", Encode([&](uint8_t* p) { return encode_application_character_string(p, &s); }),
         "75 19 00 54 68 69 73 20 69 73 20 61 20 42 41 43 6E 65 74 20 73 74 72 69 6E 67 21"},
        {"bits 10101", Encode([&](uint8_t* p) { return encode_application_bitstring(p, &bits); }), "82 03 A8"},
        {"enumerated 0", Encode([](uint8_t* p) { return encode_application_enumerated(p, 0); }), "91 00"},
        {"date", Encode([&](uint8_t* p) { return encode_application_date(p, &date); }), "A4 5B 01 18 04"},
        {"time", Encode([&](uint8_t* p) { return encode_application_time(p, &time); }), "B4 11 23 2D 11"},
        {"object id", Encode([](uint8_t* p) { return encode_application_object_id(p, OBJECT_BINARY_INPUT, 15); }),
         "C4 00 C0 00 0F"},
        {"context unsigned", Encode([](uint8_t* p) { return encode_context_unsigned(p, 3, 256); }), "3A 01 00"},
        {"context boolean", Encode([](uint8_t* p) { return encode_context_boolean(p, 1, true); }), "19 01"},
        {"context tag 15", Encode([](uint8_t* p) { return encode_context_unsigned(p, 15, 1); }), "F9 0F 01"},
        {"opening 4", Encode([](uint8_t* p) { return encode_opening_tag(p, 4); }), "4E"},
        {"closing 4", Encode([](uint8_t* p) { return encode_closing_tag(p, 4); }), "4F"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.got, Hex(c.want)) << c.name;
    }
}

// A length up to 4 fits in the tag byte, one up to 253 takes a byte after it, and from 254 on that
// byte becomes a marker for a longer length field. The test stands on both sides of the last
// boundary.
TEST(BacnetCodec, LongLengthsUseTheExtendedForms)
{
    BACNET_OCTET_STRING o;
    std::vector<uint8_t> data(300, 0xAB);
    octetstring_init(&o, data.data(), 254);
    Bytes b = Encode([&](uint8_t* p) { return encode_application_octet_string(p, &o); });
    // The first FE is the marker for a two-byte length; 00 FE is the length itself, 254.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), Hex("65 FE 00 FE"));
    octetstring_init(&o, data.data(), 253);
    b = Encode([&](uint8_t* p) { return encode_application_octet_string(p, &o); });
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), Hex("65 FD"));
    int len;
    BACNET_APPLICATION_DATA_VALUE v = Decode(b, &len);
    // The consumed length covers the tag and length bytes too: 2 + 253 = 255.
    EXPECT_EQ(len, (int)b.size());
    EXPECT_EQ(v.type.Octet_String.length, 253u);
}

// Encodes a value, decodes it and encodes the result again. Comparing the two encodings instead of
// the fields lets one loop serve all thirteen types.
TEST(BacnetCodec, EveryApplicationValueRoundTrips)
{
    // The index is also the application tag number. The vector zeroes its elements, so the null
    // value at index 0 needs nothing more.
    std::vector<BACNET_APPLICATION_DATA_VALUE> values(13);
    for (uint8_t tag = 0; tag < 13; tag++) {
        values[tag].tag = tag;
    }
    values[1].type.Boolean = true;
    values[2].type.Unsigned_Int = 4194303;
    // One below the smallest three-byte signed number, -8388608, so a fourth byte is needed.
    values[3].type.Signed_Int = -8388609;
    values[4].type.Real = -3.25f;
    values[5].type.Double = 1e300;
    uint8_t octets[] = {1, 2, 3};
    octetstring_init(&values[6].type.Octet_String, octets, 3);
    // The literal is split before the e because that letter is a hex digit and would be taken into
    // the escape \x9F. The length 7 counts UTF-8 bytes, not the five characters.
    characterstring_init(&values[7].type.Character_String, CHARACTER_UTF8, "Gr\xC3\xBC\xC3\x9F" "e", 7);
    bitstring_init(&values[8].type.Bit_String);
    // Bit 48 is the first bit of the seventh byte, so the string has 49 bits and leaves seven
    // unused.
    bitstring_set_bit(&values[8].type.Bit_String, 48, true);
    values[9].type.Enumerated = 65535;
    // 2155 is 1900 + 255, so year, month and day are each encoded as FF, the unspecified value.
    datetime_set_date(&values[10].type.Date, 2155, 255, 255);
    datetime_set_time(&values[11].type.Time, 255, 255, 255, 255);
    // An object id packs a 10-bit type above a 22-bit instance; 4194302 is one below the largest
    // instance number, 4194303.
    values[12].type.Object_Id = {OBJECT_DATETIME_VALUE, 4194302};
    for (auto& in : values) {
        Bytes b = Encode([&](uint8_t* p) { return bacapp_encode_application_data(p, &in); });
        int len;
        BACNET_APPLICATION_DATA_VALUE out = Decode(b, &len);
        // ASSERT, since re-encoding a value that was not fully decoded would say nothing useful.
        ASSERT_EQ(len, (int)b.size()) << "tag " << (int)in.tag;
        Bytes again = Encode([&](uint8_t* p) { return bacapp_encode_application_data(p, &out); });
        EXPECT_EQ(again, b) << "tag " << (int)in.tag;
    }
    // With no real day to work from, the weekday is set to 255 as well.
    EXPECT_EQ(values[10].type.Date.wday, 255);
}

// Malformed and truncated input is refused, never read past its end.
TEST(BacnetCodec, MalformedValuesAreRefused)
{
    // Most rows break a single rule, so a row that is accepted points to the check that is
    // missing.
    const char* cases[] = {
        "21",                   // unsigned without content
        "22 01",                // content shorter than the length
        "25",                   // extended length missing
        "25 FE 00",             // two-byte length cut off
        "25 FF 00 00 00",       // four-byte length cut off
        "25 FF FF FF FF FF 00", // length beyond the data
        "43 00 00 00",          // REAL of three bytes
        "20",                   // unsigned of length 0
        "12",                   // BOOLEAN with value 2
        "70",                   // character string without its set byte
        "82 08 00",             // bit string with 8 unused bits
        "81 01",                // empty bit string claiming unused bits
        "A3 01 02 03",          // DATE of three bytes
        "0E",                   // opening tag where a value must be
        "09 01",                // context tag where a value must be
        "F0",                   // extended tag number missing
        "F1 FF 00",             // reserved tag number 255
        "D1 00",                // reserved application tag 13
        "26",                   // application tag with an opening-tag length code
        "39 01 02 03 04 05",    // SIGNED of five bytes
    };
    for (const char* c : cases) {
        Bytes b = Hex(c);
        int len;
        Decode(b, &len);
        EXPECT_EQ(len, BACNET_STATUS_ERROR) << c;
    }
    int len;
    // Empty input is not malformed: zero bytes are consumed and no error is raised.
    Decode(Bytes{}, &len);
    EXPECT_EQ(len, 0);
}

// The typed decoders have three outcomes: a positive length when the parameter was read, 0 when
// another tag stands there, and an error when the right tag has bad content. Callers can thus try
// an optional parameter and move on after 0.
TEST(BacnetCodec, OptionalParametersAreAbsentNotErrors)
{
    Bytes b = Hex("1A 01 00"); // context [1] unsigned 256
    // The 7 is a marker that shows whether an absent parameter leaves the output untouched.
    BACNET_UNSIGNED_INTEGER v = 7;
    EXPECT_EQ(bacnet_unsigned_context_decode(b.data(), (uint32_t)b.size(), 0, &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(bacnet_unsigned_context_decode(b.data(), (uint32_t)b.size(), 1, &v), 3);
    EXPECT_EQ(v, 256u);
    EXPECT_EQ(bacnet_unsigned_application_decode(b.data(), (uint32_t)b.size(), &v), 0);
    // Two bytes hold the matching tag and half of its content, so this is an error and not an
    // absent parameter.
    EXPECT_EQ(bacnet_unsigned_context_decode(b.data(), 2, 1, &v), BACNET_STATUS_ERROR);
    // Larger than 32 bits cannot be held.
    Bytes big = Hex("25 05 01 00 00 00 00");
    EXPECT_EQ(bacnet_unsigned_application_decode(big.data(), (uint32_t)big.size(), &v), BACNET_STATUS_ERROR);
    // Five content bytes again, but the leading one is zero and the value 42 fits. The limit is on
    // the value, not on the width; 7 is the tag, the length byte and five bytes of content.
    Bytes padded = Hex("25 05 00 00 00 00 2A");
    EXPECT_EQ(bacnet_unsigned_application_decode(padded.data(), (uint32_t)padded.size(), &v), 7);
    EXPECT_EQ(v, 42u);
}

TEST(BacnetCodec, EnclosedDataFindsTheMatchingClosingTag)
{
    // [3] { [0] { 21 01 } 10 } -> content up to the outer closing tag.
    Bytes b = Hex("0E 21 01 0F 10 3F 49 10");
    // The input starts after the opening tag [3]. The closing tag 0F only ends the inner pair, so
    // the count runs to 3F: 0E 21 01 0F 10 is five bytes, and 49 10 behind it is ignored.
    EXPECT_EQ(bacnet_enclosed_data_length(b.data(), (uint32_t)b.size()), 5);
    Bytes open = Hex("0E 21 01");
    EXPECT_EQ(bacnet_enclosed_data_length(open.data(), (uint32_t)open.size()), BACNET_STATUS_ERROR);
    // The low bits of 11 are the value true, not a length of one. Skipping a content byte here
    // would step over the closing tag 3F.
    Bytes bool_app = Hex("11 3F");
    EXPECT_EQ(bacnet_enclosed_data_length(bool_app.data(), (uint32_t)bool_app.size()), 1);
}

TEST(BacnetCodec, TimestampsAndDateTimes)
{
    BACNET_TIMESTAMP ts = {};
    ts.tag = TIME_STAMP_DATETIME;
    datetime_set_date(&ts.value.dateTime.date, 2024, 2, 29);
    datetime_set_time(&ts.value.dateTime.time, 10, 30, 0, 0);
    Bytes b = Encode([&](uint8_t* p) { return bacapp_encode_timestamp(p, &ts); });
    // The context tag number tells which kind of timestamp follows; 2E and 2F enclose a date and a
    // time. 7C is 124, for 2024, and 04 is the derived Thursday.
    EXPECT_EQ(b, Hex("2E A4 7C 02 1D 04 B4 0A 1E 00 00 2F"));
    BACNET_TIMESTAMP out = {};
    EXPECT_EQ(bacapp_decode_timestamp(b.data(), (uint32_t)b.size(), &out), (int)b.size());
    EXPECT_EQ(out.value.dateTime.date.day, 29);
    // The missing byte is the closing tag: date and time are complete, yet the timestamp is
    // refused.
    EXPECT_EQ(bacapp_decode_timestamp(b.data(), (uint32_t)b.size() - 1, &out), BACNET_STATUS_ERROR);
    Bytes seq = Hex("1A 01 00");
    EXPECT_EQ(bacapp_decode_timestamp(seq.data(), 3, &out), 3);
    EXPECT_EQ(out.value.sequenceNum, 256);

    // Weekdays run from 1 for Monday to 7 for Sunday, and 255 marks a date that does not exist.
    // February 29 is valid in 2000 but not in 2100, as a century year must divide by 400 to be a
    // leap year.
    struct {
        uint16_t y;
        uint8_t m, d, wday;
    } days[] = {{1900, 1, 1, 1}, {2024, 3, 6, 3}, {2024, 2, 29, 4}, {2023, 2, 29, 255}, {2025, 1, 1, 3},
                {2000, 2, 29, 2}, {2100, 2, 29, 255}, {2154, 12, 31, 2}, {2024, 13, 1, 255}};
    for (auto& d : days) {
        EXPECT_EQ(datetime_day_of_week(d.y, d.m, d.d), d.wday) << d.y << "-" << (int)d.m << "-" << (int)d.d;
    }
}

TEST(BacnetCodec, CharacterStringHelpers)
{
    BACNET_CHARACTER_STRING a, b;
    characterstring_init_ansi(&a, "pump");
    // The same four bytes under another character set: comparison takes the set into account, so
    // neither equality check below may succeed.
    characterstring_init(&b, CHARACTER_UCS2, "pump", 4);
    EXPECT_TRUE(characterstring_ansi_same(&a, "pump"));
    EXPECT_FALSE(characterstring_same(&a, &b));
    EXPECT_FALSE(characterstring_ansi_same(&b, "pump"));
    characterstring_init_ansi(&b, "tab\there");
    EXPECT_TRUE(characterstring_printable(&a));
    EXPECT_FALSE(characterstring_printable(&b));
    // One byte above the capacity, which must be reported by a false result.
    std::string too_long(MAX_CHARACTER_STRING_BYTES + 1, 'x');
    EXPECT_FALSE(characterstring_init_ansi(&a, too_long.c_str()));
}

// ---- network layer

TEST(BacnetNpdu, RoutedAddressesRoundTrip)
{
    BACNET_ADDRESS dest = {};
    dest.net = 5;
    dest.len = 1;
    dest.adr[0] = 0x21;
    BACNET_ADDRESS src = {};
    src.net = 7;
    src.len = 2;
    src.adr[0] = 0x0A;
    src.adr[1] = 0x0B;
    BACNET_NPDU_DATA nd;
    npdu_encode_npdu_data(&nd, true, MESSAGE_PRIORITY_URGENT);
    uint8_t buf[MAX_NPDU];
    int len = npdu_encode_pdu(buf, &dest, &src, &nd);
    // The control byte 2D is 20 (destination present) + 08 (source present) + 04 (reply expected)
    // + 01 (urgent). Both addresses follow as network, length and station, and the hop count FF
    // comes last, after the source.
    EXPECT_EQ(Bytes(buf, buf + len), Hex("01 2D 00 05 01 21 00 07 02 0A 0B FF"));
    BACNET_ADDRESS d2, s2 = {};
    BACNET_NPDU_DATA nd2;
    ASSERT_EQ(bacnet_npdu_decode(buf, (uint32_t)len, &d2, &s2, &nd2), len);
    EXPECT_EQ(d2.net, 5);
    EXPECT_EQ(s2.net, 7);
    EXPECT_EQ(s2.len, 2);
    EXPECT_TRUE(nd2.data_expecting_reply);
    EXPECT_EQ(nd2.priority, MESSAGE_PRIORITY_URGENT);
    EXPECT_EQ(nd2.hop_count, 255);

    BACNET_ADDRESS global = {};
    global.net = BACNET_BROADCAST_NETWORK;
    npdu_encode_npdu_data(&nd, false, MESSAGE_PRIORITY_NORMAL);
    len = npdu_encode_pdu(buf, &global, nullptr, &nd);
    // A broadcast has length 0 and so no station bytes. The null source drops both its control bit
    // and its fields.
    EXPECT_EQ(Bytes(buf, buf + len), Hex("01 20 FF FF 00 FF"));
}

TEST(BacnetNpdu, MalformedHeadersAreRefused)
{
    // Rows about a forbidden value are otherwise complete, hop count included where one is due, so
    // that the value itself must cause the refusal and not a lack of bytes. In the last row,
    // message type 80 calls for a two-byte vendor id and one byte is there.
    const char* cases[] = {
        "01",                   // control missing
        "02 00",                // protocol version 2
        "01 40",                // reserved bit
        "01 20 00 05",          // DNET cut off
        "01 20 00 05 08 01 02 03 04 05 06 07 08 FF", // DLEN above 7
        "01 20 00 05 00",       // hop count missing
        "01 20 00 00 00 FF",    // DNET 0
        "01 08 00 07 00",       // SLEN 0
        "01 08 FF FF 01 01",    // SNET of the broadcast
        "01 08 00 07 02 0A",    // SADR cut off
        "01 80",                // network message type missing
        "01 80 80 00",          // vendor id cut off
    };
    for (const char* c : cases) {
        Bytes b = Hex(c);
        BACNET_ADDRESS d, s = {};
        BACNET_NPDU_DATA nd;
        EXPECT_EQ(bacnet_npdu_decode(b.data(), (uint32_t)b.size(), &d, &s, &nd), -1) << c;
    }
}

// ---- BVLC

TEST(BacnetBvlc, FunctionsAndLengthsAreChecked)
{
    BVLC_MESSAGE m;
    // The length field counts the whole datagram, its own four-byte header included.
    Bytes unicast = Hex("81 0A 00 06 01 00");
    ASSERT_EQ(bvlc_decode(unicast.data(), (uint32_t)unicast.size(), &m), 0);
    EXPECT_EQ(m.npdu_offset, 4);
    Bytes forwarded = Hex("81 04 00 0C C0 A8 01 0A BA C0 01 00");
    ASSERT_EQ(bvlc_decode(forwarded.data(), (uint32_t)forwarded.size(), &m), 0);
    // A forwarded message carries its originator, four address bytes and two port bytes, between
    // header and NPDU: 4 + 6 = 10.
    EXPECT_EQ(m.npdu_offset, 10);
    EXPECT_EQ(Bytes(m.origin, m.origin + 6), Hex("C0 A8 01 0A BA C0"));
    Bytes result = Hex("81 00 00 06 00 30");
    ASSERT_EQ(bvlc_decode(result.data(), (uint32_t)result.size(), &m), 0);
    EXPECT_EQ(m.result_code, BVLC_RESULT_REGISTER_FOREIGN_DEVICE_NAK);

    // In order: a length above the bytes received, a wrong type byte, a cut header, a forwarded
    // message that ends after its originator, an unknown function, half a result code, and a
    // unicast without an NPDU.
    const char* bad[] = {"81 0A 00 07 01 00", "82 0A 00 06 01 00", "81 0A 00", "81 04 00 0A C0 A8 01 0A BA C0",
                         "81 0D 00 04", "81 00 00 05 00", "81 0A 00 04"};
    for (const char* c : bad) {
        Bytes b = Hex(c);
        EXPECT_EQ(bvlc_decode(b.data(), (uint32_t)b.size(), &m), -1) << c;
    }
    EXPECT_EQ(bvlc_nak_code(BVLC_WRITE_BROADCAST_DISTRIBUTION_TABLE), 0x0010);
    // The code cannot be computed by shifting the function number: function 01 gives 0x0010, but
    // function 09 gives 0x0060.
    EXPECT_EQ(bvlc_nak_code(BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK), 0x0060);
    EXPECT_EQ(bvlc_nak_code(BVLC_ORIGINAL_UNICAST_NPDU), 0);
}

// ---- service codecs

TEST(BacnetServices, CovSubscribeDecodeDistinguishesCancellation)
{
    BACNET_SUBSCRIBE_COV_DATA in = {};
    in.subscriberProcessIdentifier = 18;
    in.monitoredObjectIdentifier = {OBJECT_ANALOG_INPUT, 10};
    in.issueConfirmedNotifications = true;
    // Zero is still a lifetime that was given. Cancellation is told by the parameters being
    // absent, not by their values.
    in.lifetime = 0;
    uint8_t buf[64];
    int len = cov_subscribe_encode_apdu(buf, 15, &in);
    EXPECT_EQ(Bytes(buf, buf + len), Hex("00 05 0F 05 09 12 1C 00 00 00 0A 29 01 39 00"));
    BACNET_SUBSCRIBE_COV_DATA out = {};
    // The service parameters start after the four header bytes: PDU type, size limits, invoke id
    // and service number.
    EXPECT_EQ(cov_subscribe_decode_service_request(buf + 4, (unsigned)len - 4, &out), len - 4);
    EXPECT_FALSE(out.cancellationRequest);
    EXPECT_TRUE(out.issueConfirmedNotifications);
    // Seven bytes take in the process identifier (2) and the object (5) and stop before both
    // optional parameters, which makes the request a cancellation.
    EXPECT_EQ(cov_subscribe_decode_service_request(buf + 4, 7, &out), 7);
    EXPECT_TRUE(out.cancellationRequest);

    // Tags missing, out of place or surplus are rejected; content cut short is an error.
    struct {
        const char* hex;
        int status;
        uint32_t code;
    } refused[] = {{"", BACNET_STATUS_REJECT, REJECT_REASON_MISSING_REQUIRED_PARAMETER},
                   {"09 12", BACNET_STATUS_REJECT, REJECT_REASON_INVALID_TAG},
                   {"09 12 1C 00 00 00 0A 39 00", BACNET_STATUS_REJECT, REJECT_REASON_MISSING_REQUIRED_PARAMETER},
                   {"09 12 1C 00 00 00 0A 29 01 39 00 49 00", BACNET_STATUS_REJECT, REJECT_REASON_TOO_MANY_ARGUMENTS},
                   {"09 12 1C 00 00 00 0A 29 01 39", BACNET_STATUS_ERROR, ERROR_CODE_INVALID_TAG},
                   {"09 12 1C 00 00", BACNET_STATUS_ERROR, ERROR_CODE_INVALID_TAG}};
    for (auto& c : refused) {
        Bytes b = Hex(c.hex);
        EXPECT_EQ(cov_subscribe_decode_service_request(b.data(), (unsigned)b.size(), &out), c.status) << c.hex;
        EXPECT_EQ(out.error_code, c.code) << c.hex;
    }
    // These bytes would also fail as tags, so the abort shows that the size is checked first.
    Bytes huge(MAX_APDU + 1, 0x09);
    EXPECT_EQ(cov_subscribe_decode_service_request(huge.data(), (unsigned)huge.size(), &out), BACNET_STATUS_ABORT);
    EXPECT_EQ(out.error_code, ABORT_REASON_BUFFER_OVERFLOW);
}

TEST(BacnetServices, CovNotificationRoundTripAndSizeLimit)
{
    BACNET_PROPERTY_VALUE values[2] = {};
    values[0].propertyIdentifier = PROP_PRESENT_VALUE;
    values[0].propertyArrayIndex = BACNET_ARRAY_ALL;
    values[0].value.tag = BACNET_APPLICATION_TAG_REAL;
    values[0].value.type.Real = 65.0f;
    // The encoder follows the next pointers; the zeroed pointer in the second element ends the
    // list.
    values[0].next = &values[1];
    values[1].propertyIdentifier = PROP_STATUS_FLAGS;
    values[1].propertyArrayIndex = BACNET_ARRAY_ALL;
    values[1].value.tag = BACNET_APPLICATION_TAG_BIT_STRING;
    bitstring_init(&values[1].value.type.Bit_String);
    // Writing false still extends the string to four bits, giving 82 04 00 with four unused.
    bitstring_set_bit(&values[1].value.type.Bit_String, 3, false);
    BACNET_COV_DATA cov = {18, 4, {OBJECT_ANALOG_INPUT, 10}, 0, values};
    uint8_t buf[128];
    int len = ucov_notify_encode_apdu(buf, sizeof buf, &cov);
    EXPECT_EQ(Bytes(buf, buf + len), Hex("10 02 09 12 1C 02 00 00 04 2C 00 00 00 0A 39 00 4E 09 55 2E 44 42 82 00 "
                                         "00 2F 09 6F 2E 82 04 00 2F 4F"));
    // A buffer one byte too small yields 0, not a shortened message.
    EXPECT_EQ(ucov_notify_encode_apdu(buf, (unsigned)len - 1, &cov), 0);
    // The confirmed header has four bytes instead of two. This call also overwrites buf, and the
    // decoding below reads its output: from buf + 4, (len + 2) - 4 = len - 2 bytes.
    EXPECT_EQ(ccov_notify_encode_apdu(buf, sizeof buf, 9, &cov), len + 2);
    BACNET_PROPERTY_VALUE got[4] = {};
    // The caller supplies the list nodes already linked. Four are offered and two get used, after
    // which the decoder must cut the chain, as the last check shows.
    for (int i = 0; i < 3; i++) {
        got[i].next = &got[i + 1];
    }
    BACNET_COV_DATA out = {};
    out.listOfValues = got;
    EXPECT_EQ(cov_notify_decode_service_request(buf + 4, (unsigned)len - 2, &out), len - 2);
    EXPECT_EQ(out.monitoredObjectIdentifier.instance, 10u);
    EXPECT_EQ(got[0].value.type.Real, 65.0f);
    EXPECT_EQ(got[1].propertyIdentifier, PROP_STATUS_FLAGS);
    EXPECT_EQ(got[1].next, nullptr);
}

} // namespace
