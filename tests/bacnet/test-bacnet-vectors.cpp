// Datagrams captured between a real client and the demo server, with the
// fields tshark's BACnet dissector decoded from them: the stack's decoders
// must read the same from the same bytes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bacnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the capture file. `line` counts every line read, skipped '#' lines included, so a
// failure message points at the actual row in the TSV.
struct Vector {
    int line;
    Bytes bytes;
    std::vector<std::string> fields; // tshark's columns after the payload
};

// Returns an empty list when the file cannot be opened; the minimum counts checked in both tests
// turn that into a failure instead of a pass that compared nothing.
std::vector<Vector> Load()
{
    std::vector<Vector> out;
    FILE* f = fopen(VM_SOURCE_DIR "/tests/bacnet/vectors/demo-traffic.tsv", "r");
    if (!f) {
        return out;
    }
    // A row has to fit in 8191 characters with its newline, because fgets would hand back the rest
    // as a separate row.
    char buf[8192];
    int line = 0;
    while (fgets(buf, sizeof buf, f)) {
        line++;
        if (buf[0] == '#') {
            continue;
        }
        std::string text(buf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        std::vector<std::string> cols;
        std::stringstream ss(text);
        std::string col;
        while (std::getline(ss, col, '\t')) {
            cols.push_back(col);
        }
        // getline yields nothing for a trailing empty column, so rows come out with differing
        // lengths. Padding to the payload plus 13 fields lets Field index any column without a
        // bounds check.
        cols.resize(14);
        Vector v{line, {}, {cols.begin() + 1, cols.end()}};
        // Two hex digits make one byte: "810a" gives 0x81, 0x0a. The `i + 1` bound also copes with
        // an empty payload.
        for (size_t i = 0; i + 1 < cols[0].size(); i += 2) {
            v.bytes.push_back((uint8_t)std::stoul(cols[0].substr(i, 2), nullptr, 16));
        }
        out.push_back(v);
    }
    fclose(f);
    return out;
}

// An empty cell means tshark showed no such field, which differs from a zero. Base 0 accepts both
// notations, so "0x0c" and "12" both give 12, and parsing stops at the first non-digit, so "12,85"
// gives 12, the first of several values.
std::optional<uint32_t> Field(const Vector& v, int column)
{
    const std::string& s = v.fields[(size_t)column];
    if (s.empty()) {
        return std::nullopt;
    }
    return (uint32_t)std::stoul(s, nullptr, 0);
}

// The order is that of the TSV columns after the payload, and also of `names` in the test below;
// the three must change together.
enum { BVLC_FUNCTION, CONTROL, TYPE, CONFIRMED, UNCONFIRMED, INVOKE, OBJECT_TYPE, INSTANCE, PROPERTY, ERROR_CLASS,
       ERROR_CODE, REJECT, ABORT };

// What the stack reads from one datagram, in tshark's terms.
struct Decoded {
    // An entry stays empty when the stack's decoders produced nothing for it.
    std::optional<uint32_t> f[13];
};

// The first object identifier and property of a service, as tshark shows them first.
void DecodeService(uint8_t type, uint8_t service, const uint8_t* p, uint32_t len, Decoded& d)
{
    auto set_object = [&](BACNET_OBJECT_TYPE t, uint32_t i) {
        d.f[OBJECT_TYPE] = t;
        d.f[INSTANCE] = i;
    };
    // The ASSERT macros only leave this function: the caller carries on with whatever was stored
    // in `d` so far, and the test is marked as failed.
    if ((type == 0 || type == 3) && service == SERVICE_CONFIRMED_READ_PROPERTY) {
        BACNET_READ_PROPERTY_DATA rp = {};
        int n = rp_decode_service_request(p, len, &rp);
        // An ack has the property value after the fields this decoder knows, and it then returns
        // BACNET_STATUS_REJECT with object and property already filled in.
        ASSERT_TRUE(n > 0 || n == BACNET_STATUS_REJECT);
        set_object(rp.object_type, rp.object_instance);
        d.f[PROPERTY] = rp.object_property;
    } else if (type == 0 && service == SERVICE_CONFIRMED_WRITE_PROPERTY) {
        static BACNET_WRITE_PROPERTY_DATA wp;
        ASSERT_GT(wp_decode_service_request(p, len, &wp), 0);
        set_object(wp.object_type, wp.object_instance);
        d.f[PROPERTY] = wp.object_property;
    } else if (type == 0 && service == SERVICE_CONFIRMED_READ_RANGE) {
        BACNET_OBJECT_TYPE t;
        uint32_t i, prop;
        int n = bacnet_object_id_context_decode(p, len, 0, &t, &i);
        ASSERT_GT(n, 0);
        // Only the two leading parameters, object [0] and property [1], are needed; the range that
        // follows is left undecoded.
        ASSERT_GT(bacnet_enumerated_context_decode(p + n, len - (uint32_t)n, 1, &prop), 0);
        set_object(t, i);
        d.f[PROPERTY] = prop;
    } else if (type == 0 && service == SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY) {
        BACNET_UNSIGNED_INTEGER pid;
        BACNET_OBJECT_TYPE t;
        uint32_t i, prop;
        int n = bacnet_unsigned_context_decode(p, len, 0, &pid);
        ASSERT_GT(n, 0);
        int m = bacnet_object_id_context_decode(p + n, len - (uint32_t)n, 1, &t, &i);
        ASSERT_GT(m, 0);
        set_object(t, i);
        uint32_t pos = (uint32_t)(n + m);
        BACNET_TAG tag;
        while (pos < len) { // to the monitored property [4]
            int h = bacnet_tag_decode(p + pos, len - pos, &tag);
            ASSERT_GT(h, 0);
            // An opening tag has no content of its own, so only its header is skipped; a primitive
            // tag is skipped with its content. A one-byte header with length 1 moves `pos` by 2.
            pos += (uint32_t)h + (tag.opening ? 0 : tag.len_value_type);
            if (tag.opening && tag.number == 4) {
                break;
            }
        }
        // Context numbers start again inside the constructed tag, so the property is [0] here.
        ASSERT_GT(bacnet_enumerated_context_decode(p + pos, len - pos, 0, &prop), 0);
        d.f[PROPERTY] = prop;
    } else if ((type == 0 || type == 3) && (service == SERVICE_CONFIRMED_READ_PROP_MULTIPLE ||
                                            service == SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE)) {
        BACNET_OBJECT_TYPE t;
        uint32_t i;
        int n = bacnet_object_id_context_decode(p, len, 0, &t, &i);
        ASSERT_GT(n, 0);
        set_object(t, i);
        int open = 0;
        ASSERT_TRUE(bacnet_is_opening_tag_number(p + n, len - (uint32_t)n, 1, &open));
        uint32_t prop;
        // `open` is the size of the opening tag, so n + open is the first byte inside the list.
        // The property is [0] in a request's list but [2] in the results of an ack.
        ASSERT_GT(bacnet_enumerated_context_decode(p + n + open, len - (uint32_t)(n + open), type == 0 ? 0 : 2, &prop), 0);
        d.f[PROPERTY] = prop;
    } else if (type == 0 && service == SERVICE_CONFIRMED_SUBSCRIBE_COV) {
        BACNET_SUBSCRIBE_COV_DATA cov = {};
        ASSERT_GT(cov_subscribe_decode_service_request(p, len, &cov), 0);
        set_object(cov.monitoredObjectIdentifier.type, cov.monitoredObjectIdentifier.instance);
    } else if ((type == 0 && service == SERVICE_CONFIRMED_COV_NOTIFICATION) ||
               (type == 1 && service == SERVICE_UNCONFIRMED_COV_NOTIFICATION)) {
        BACNET_PROPERTY_VALUE values[4] = {};
        // The decoder fills a linked list supplied by the caller. Stopping at 3 leaves
        // values[3].next null, which ends the list.
        for (int i = 0; i < 3; i++) {
            values[i].next = &values[i + 1];
        }
        BACNET_COV_DATA cov = {};
        cov.listOfValues = values;
        ASSERT_GT(cov_notify_decode_service_request(p, len, &cov), 0);
        // The initiating device precedes the monitored object in a notification, so it is the
        // first object identifier tshark shows.
        set_object(OBJECT_DEVICE, cov.initiatingDeviceIdentifier);
        d.f[PROPERTY] = values[0].propertyIdentifier;
    } else if (type == 1 && service == SERVICE_UNCONFIRMED_I_AM) {
        uint32_t id;
        unsigned max;
        int seg;
        uint16_t vendor;
        ASSERT_GT(iam_decode_service_request(p, len, &id, &max, &seg, &vendor), 0);
        set_object(OBJECT_DEVICE, id);
    }
}

Decoded DecodeDatagram(const Bytes& b)
{
    Decoded d;
    BVLC_MESSAGE m;
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
    EXPECT_EQ(bvlc_decode(b.data(), (uint32_t)b.size(), &m), 0);
    d.f[BVLC_FUNCTION] = m.function;
    // The offset comes from the decoder because the BVLC header varies in length: a forwarded NPDU
    // also carries the original source address.
    const uint8_t* npdu = b.data() + m.npdu_offset;
    uint32_t npdu_len = (uint32_t)b.size() - m.npdu_offset;
    BACNET_ADDRESS dest, src = {};
    BACNET_NPDU_DATA nd;
    int hdr = bacnet_npdu_decode(npdu, npdu_len, &dest, &src, &nd);
    EXPECT_GT(hdr, 0);
    if (hdr <= 0) {
        return d;
    }
    d.f[CONTROL] = npdu[1];
    const uint8_t* a = npdu + hdr;
    uint32_t len = npdu_len - (uint32_t)hdr;
    // The PDU type is the high nibble of the first byte, the flags are in the low one: 0x30 gives
    // 3.
    uint8_t type = a[0] >> 4;
    d.f[TYPE] = type;
    switch (type) {
    case 0: { // confirmed request
        // Bit 0x08 marks a segmented request, which has a sequence number and a window size before
        // the service choice, moving it from byte 3 to byte 5.
        uint32_t pos = (a[0] & 0x08) ? 5 : 3;
        d.f[INVOKE] = a[2];
        d.f[CONFIRMED] = a[pos];
        DecodeService(type, a[pos], a + pos + 1, len - pos - 1, d);
        break;
    }
    case 1:
        d.f[UNCONFIRMED] = a[1];
        DecodeService(type, a[1], a + 2, len - 2, d);
        break;
    case 2:
    case 3:
    case 5:
        // Simple ack, complex ack and error share this layout: invoke id, then service choice.
        // Only the latter two have a body to decode from byte 3.
        d.f[INVOKE] = a[1];
        d.f[CONFIRMED] = a[2];
        if (type == 3) {
            DecodeService(type, a[2], a + 3, len - 3, d);
        } else if (type == 5) {
            uint32_t error_class = 0, error_code = 0;
            int n = bacnet_enumerated_application_decode(a + 3, len - 3, &error_class);
            EXPECT_GT(n, 0);
            // The code follows the class directly, so it starts `n` bytes further on.
            EXPECT_GT(bacnet_enumerated_application_decode(a + 3 + n, len - 3 - (uint32_t)n, &error_code), 0);
            d.f[ERROR_CLASS] = error_class;
            d.f[ERROR_CODE] = error_code;
        }
        break;
    case 6:
    case 7:
        d.f[INVOKE] = a[1];
        d.f[type == 6 ? REJECT : ABORT] = a[2];
        break;
    }
    return d;
}

TEST(BacnetVectors, TheStackReadsWhatTsharkRead)
{
    std::vector<Vector> vectors = Load();
    ASSERT_GT(vectors.size(), 100u);
    const char* names[] = {"bvlc.function", "bacnet.control", "bacapp.type", "bacapp.confirmed_service",
                           "bacapp.unconfirmed_service", "bacapp.invoke_id", "bacapp.objectType",
                           "bacapp.instance_number", "bacapp.property_identifier", "bacapp.error_class",
                           "bacapp.error_code", "bacapp.reject_reason", "bacapp.abort_reason"};
    int compared = 0;
    for (const Vector& v : vectors) {
        Decoded d = DecodeDatagram(v.bytes);
        for (int c = 0; c < 13; c++) {
            std::optional<uint32_t> want = Field(v, c);
            // The check runs one way: a value the stack decoded where tshark's cell is empty is
            // not compared.
            if (!want) {
                continue;
            }
            // Comparing optionals makes a field the stack failed to produce a mismatch too.
            EXPECT_EQ(d.f[c], want) << "line " << v.line << ": " << names[c];
            compared++;
        }
    }
    EXPECT_GT(compared, 1000);
}

// Every captured value the server sent decodes as application data and encodes back to the same bytes.
TEST(BacnetVectors, ReadPropertyAcksRoundTrip)
{
    int checked = 0;
    for (const Vector& v : Load()) {
        std::optional<uint32_t> type = Field(v, TYPE), service = Field(v, CONFIRMED);
        // An empty optional is unequal to any number, so rows lacking either field are skipped as
        // well.
        if (type != 3u || service != (uint32_t)SERVICE_CONFIRMED_READ_PROPERTY) {
            continue;
        }
        const Bytes& b = v.bytes;
        BACNET_ADDRESS dest, src = {};
        BACNET_NPDU_DATA nd;
        // The fixed 4 is a BVLC header without an address field, the form these ack rows need to
        // have.
        int hdr = bacnet_npdu_decode(b.data() + 4, (uint32_t)b.size() - 4, &dest, &src, &nd);
        ASSERT_GT(hdr, 0);
        // The 3 bytes are PDU type, invoke id and service choice.
        const uint8_t* body = b.data() + 4 + hdr + 3;
        uint32_t len = (uint32_t)b.size() - 4 - (uint32_t)hdr - 3;
        BACNET_READ_PROPERTY_DATA rp = {};
        int n = rp_decode_service_request(body, len, &rp);
        ASSERT_EQ(n, BACNET_STATUS_REJECT) << "line " << v.line; // the value follows
        uint32_t pos = 0;
        BACNET_TAG tag;
        while (pos < len) { // to the opening tag [3]
            int h = bacnet_tag_decode(body + pos, len - pos, &tag);
            ASSERT_GT(h, 0);
            if (tag.opening) {
                pos += (uint32_t)h;
                break;
            }
            // Steps over the object, the property and, if present, the array index.
            pos += (uint32_t)h + tag.len_value_type;
        }
        int inner = bacnet_enclosed_data_length(body + pos, len - pos);
        // Zero is allowed: an empty list has nothing between its tags, and the loop below does not
        // run.
        ASSERT_GE(inner, 0) << "line " << v.line;
        uint32_t at = 0;
        // A property may hold several values back to back, as an array or list does, so each is
        // decoded from where the previous one ended.
        while (at < (uint32_t)inner) {
            static BACNET_APPLICATION_DATA_VALUE value;
            int m = bacapp_decode_application_data(body + pos + at, (uint32_t)inner - at, &value);
            ASSERT_GT(m, 0) << "line " << v.line;
            uint8_t again[MAX_APDU];
            // The length has to match first, so that memcmp only looks at bytes the encoder wrote.
            ASSERT_EQ(bacapp_encode_application_data(again, &value), m);
            EXPECT_EQ(memcmp(again, body + pos + at, (size_t)m), 0) << "line " << v.line;
            at += (uint32_t)m;
            checked++;
        }
    }
    EXPECT_GT(checked, 50);
}

} // namespace
