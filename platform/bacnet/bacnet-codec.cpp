/*
 * Converts BACnet values to and from their tagged wire form and supplies the string, bit string
 * and date helpers those values need. Each primitive has one content encoder, and most have one
 * content decoder, shared by the application and context variants; EncodeTagged and DecodeTagged
 * add and check the tag around them. Encoders accept a null buffer and then just return the
 * length, so callers can measure before writing; they do not check the space themselves. Typed
 * decoders return the bytes consumed, 0 when the expected tag is absent, or BACNET_STATUS_ERROR
 * for malformed data.
 */
#include "bacnet-codec.h"

#include <string.h>
#include <time.h>

#include <bit>

namespace {

// Writes the big-endian bytes of value that are needed (at least one).
int EncodeUnsignedContent(uint8_t* apdu, uint32_t value)
{
    // 300 is 0x012C and takes two bytes, 01 2C; zero still takes one.
    int len = value < 0x100u ? 1 : value < 0x10000u ? 2 : value < 0x1000000u ? 3 : 4;
    if (apdu) {
        for (int i = 0; i < len; i++) {
            apdu[i] = (uint8_t)(value >> (8 * (len - 1 - i)));
        }
    }
    return len;
}

// Uses the shortest two's complement form that keeps the sign. 128 needs two bytes, 00 80, because
// a lone 80 would read back as -128.
int EncodeSignedContent(uint8_t* apdu, int32_t value)
{
    int len = (value >= -128 && value < 128) ? 1 : (value >= -32768 && value < 32768) ? 2
              : (value >= -8388608 && value < 8388608)                               ? 3
                                                                                      : 4;
    if (apdu) {
        // Shifting the unsigned copy works on the plain bit pattern; -129 comes out as FF 7F.
        uint32_t u = (uint32_t)value;
        for (int i = 0; i < len; i++) {
            apdu[i] = (uint8_t)(u >> (8 * (len - 1 - i)));
        }
    }
    return len;
}

// Sends the float's bit pattern with the highest byte first, so 1.0 becomes 3F 80 00 00 on a host
// of either byte order.
int EncodeRealContent(uint8_t* apdu, float value)
{
    if (apdu) {
        uint32_t u = std::bit_cast<uint32_t>(value);
        apdu[0] = (uint8_t)(u >> 24);
        apdu[1] = (uint8_t)(u >> 16);
        apdu[2] = (uint8_t)(u >> 8);
        apdu[3] = (uint8_t)u;
    }
    return 4;
}

int EncodeDoubleContent(uint8_t* apdu, double value)
{
    if (apdu) {
        uint64_t u = std::bit_cast<uint64_t>(value);
        for (int i = 0; i < 8; i++) {
            apdu[i] = (uint8_t)(u >> (56 - 8 * i));
        }
    }
    return 8;
}

int EncodeDateContent(uint8_t* apdu, const BACNET_DATE* d)
{
    if (apdu) {
        // The octet counts years from 1900, so 2024 is written as 124. Years that do not fit
        // become 255, the unspecified year; 2155 is included because DecodeDateContent produces it
        // from 255.
        apdu[0] = d->year >= 1900 && d->year < 2155 ? (uint8_t)(d->year - 1900) : 255;
        apdu[1] = d->month;
        apdu[2] = d->day;
        apdu[3] = d->wday;
    }
    return 4;
}

// Fields are copied unchecked, which lets the wildcard 255 pass through.
int EncodeTimeContent(uint8_t* apdu, const BACNET_TIME* t)
{
    if (apdu) {
        apdu[0] = t->hour;
        apdu[1] = t->min;
        apdu[2] = t->sec;
        apdu[3] = t->hundredths;
    }
    return 4;
}

int EncodeObjectIdContent(uint8_t* apdu, BACNET_OBJECT_TYPE type, uint32_t instance)
{
    // The type occupies the bits above the 22-bit instance. Device 1234, with type 8, becomes 02
    // 00 04 D2. Values too large for their field are cut by the masks, not refused.
    uint32_t v = ((uint32_t)(type & BACNET_MAX_OBJECT) << 22) | (instance & BACNET_MAX_INSTANCE);
    if (apdu) {
        apdu[0] = (uint8_t)(v >> 24);
        apdu[1] = (uint8_t)(v >> 16);
        apdu[2] = (uint8_t)(v >> 8);
        apdu[3] = (uint8_t)v;
    }
    return 4;
}

int EncodeBitStringContent(uint8_t* apdu, const BACNET_BIT_STRING* b)
{
    int bytes = (b->bits_used + 7) / 8;
    if (apdu) {
        // The first octet tells how many bits at the end of the last octet are unused. Three bits
        // with 0 and 2 set give 05 A0, and an empty string gives a single 00.
        apdu[0] = (uint8_t)(bytes * 8 - b->bits_used);
        for (int i = 0; i < bytes; i++) {
            // Bit 0 of the BACnet bit string is the most significant bit of its first octet.
            uint8_t out = 0;
            for (int bit = 0; bit < 8; bit++) {
                if (b->value[i] & (1u << bit)) {
                    out |= (uint8_t)(0x80u >> bit);
                }
            }
            apdu[1 + i] = out;
        }
    }
    return 1 + bytes;
}

// Tag plus content, for any primitive whose content encoder takes (apdu, value).
template <typename F>
int EncodeTagged(uint8_t* apdu, uint8_t tag, bool context, F&& content)
{
    // The header's size depends on the content length, so the content is measured first. The
    // encoder passed in must return the same length on both calls and write nothing when given
    // null.
    int len = content(nullptr);
    int hdr = encode_tag(apdu, tag, context, (uint32_t)len);
    content(apdu ? apdu + hdr : nullptr);
    return hdr + len;
}

// The result holds four bytes, so callers pass at most 4; a length of 0 gives 0.
uint32_t DecodeBigEndian(const uint8_t* p, uint32_t len)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < len; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Content decoders: the content has exactly len bytes, all inside the input.
bool DecodeUnsignedContent(const uint8_t* p, uint32_t len, BACNET_UNSIGNED_INTEGER* out)
{
    // Zero bytes do not form a number, and more than eight are refused even if they are all zero.
    if (len == 0 || len > 8) {
        return false;
    }
    // Leading zero octets beyond four are tolerated as long as the value fits.
    for (uint32_t i = 0; i + 4 < len; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    // Six bytes 00 00 00 01 00 00 skip two and decode to 65536.
    uint32_t skip = len > 4 ? len - 4 : 0;
    *out = DecodeBigEndian(p + skip, len - skip);
    return true;
}

bool DecodeSignedContent(const uint8_t* p, uint32_t len, int32_t* out)
{
    if (len == 0 || len > 4) {
        return false;
    }
    // Starting with all ones extends the sign of a short negative value: FF 7F ends as FFFFFF7F,
    // which is -129. Starting with zero does the same for positive values.
    uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (uint32_t i = 0; i < len; i++) {
        v = (v << 8) | p[i];
    }
    *out = (int32_t)v;
    return true;
}

bool DecodeRealContent(const uint8_t* p, uint32_t len, float* out)
{
    if (len != 4) {
        return false;
    }
    *out = std::bit_cast<float>(DecodeBigEndian(p, 4));
    return true;
}

bool DecodeDoubleContent(const uint8_t* p, uint32_t len, double* out)
{
    if (len != 8) {
        return false;
    }
    // DecodeBigEndian returns 32 bits, so the two halves are read separately and joined.
    uint64_t v = ((uint64_t)DecodeBigEndian(p, 4) << 32) | DecodeBigEndian(p + 4, 4);
    *out = std::bit_cast<double>(v);
    return true;
}

bool DecodeDateContent(const uint8_t* p, uint32_t len, BACNET_DATE* out)
{
    if (len != 4) {
        return false;
    }
    // An unspecified year, 255, becomes 2155, which EncodeDateContent turns back into 255. Month,
    // day and weekday are not checked, so wildcards survive as well.
    out->year = (uint16_t)(1900 + p[0]);
    out->month = p[1];
    out->day = p[2];
    out->wday = p[3];
    return true;
}

bool DecodeTimeContent(const uint8_t* p, uint32_t len, BACNET_TIME* out)
{
    if (len != 4) {
        return false;
    }
    out->hour = p[0];
    out->min = p[1];
    out->sec = p[2];
    out->hundredths = p[3];
    return true;
}

bool DecodeObjectIdContent(const uint8_t* p, uint32_t len, BACNET_OBJECT_TYPE* type, uint32_t* instance)
{
    if (len != 4) {
        return false;
    }
    // After the shift only the ten type bits remain, so the result can be a type number without a
    // named enumerator.
    uint32_t v = DecodeBigEndian(p, 4);
    *type = (BACNET_OBJECT_TYPE)(v >> 22);
    *instance = v & BACNET_MAX_INSTANCE;
    return true;
}

bool DecodeCharacterStringContent(const uint8_t* p, uint32_t len, BACNET_CHARACTER_STRING* out)
{
    // The first octet is the character set, so it must be present and is not counted as text.
    // Testing for zero first keeps len - 1 from wrapping.
    if (len == 0 || len - 1 > MAX_CHARACTER_STRING_BYTES) {
        return false;
    }
    return characterstring_init(out, p[0], (const char*)p + 1, len - 1);
}

bool DecodeOctetStringContent(const uint8_t* p, uint32_t len, BACNET_OCTET_STRING* out)
{
    // Zero length is valid and gives an empty string; octetstring_init refuses one that is too
    // long.
    return octetstring_init(out, p, len);
}

bool DecodeBitStringContent(const uint8_t* p, uint32_t len, BACNET_BIT_STRING* out)
{
    // At most seven bits can be unused, and a lone first octet has no bits to leave unused, so it
    // must be 0.
    if (len == 0 || len - 1 > MAX_BITSTRING_BYTES || p[0] > 7 || (len == 1 && p[0] != 0)) {
        return false;
    }
    // The loop writes only the received bytes, so the rest must be cleared beforehand.
    bitstring_init(out);
    for (uint32_t i = 1; i < len; i++) {
        uint8_t in = p[i];
        uint8_t v = 0;
        for (int bit = 0; bit < 8; bit++) {
            // Reverses the bit order within each octet, the mirror of EncodeBitStringContent, so
            // that bit n of the string is bit n % 8 of its byte in memory.
            if (in & (0x80u >> bit)) {
                v |= (uint8_t)(1u << bit);
            }
        }
        out->value[i - 1] = v;
    }
    // For 05 A0 this gives 1 * 8 - 5 = 3 bits.
    out->bits_used = (uint8_t)((len - 1) * 8 - p[0]);
    return true;
}

// Decodes one primitive with the given tag; content(p, len) decodes the content.
template <typename F>
int DecodeTagged(const uint8_t* apdu, uint32_t apdu_size, bool context, uint8_t number, F&& content)
{
    // An exhausted input counts as an absent element, not an error, so callers can probe for
    // optional parameters at the end of a message.
    if (apdu_size == 0) {
        return 0;
    }
    BACNET_TAG tag;
    int hdr = bacnet_tag_decode(apdu, apdu_size, &tag);
    if (hdr < 0) {
        return BACNET_STATUS_ERROR;
    }
    // A different tag also returns 0, leaving the caller free to try another one at the same
    // position. Opening and closing tags carry no primitive content and are treated as a mismatch.
    if (tag.context != context || tag.number != number || tag.opening || tag.closing) {
        return 0;
    }
    // bacnet_tag_decode has already checked that the content lies inside the input, so the content
    // decoders need to check only its length and value.
    if (!content(apdu + hdr, tag.len_value_type)) {
        return BACNET_STATUS_ERROR;
    }
    return hdr + (int)tag.len_value_type;
}

} // namespace

// The first octet holds the tag number in its upper four bits, the context flag in bit 3 and the
// length in the low three. Context tag 2 with four content bytes is 2C. Larger numbers and lengths
// spill into extra octets: context tag 20 with 300 bytes is FD 14 FE 01 2C.
int encode_tag(uint8_t* apdu, uint8_t tag_number, bool context_specific, uint32_t len_value_type)
{
    int len = 1;
    uint8_t first = context_specific ? 0x08 : 0x00;
    if (tag_number <= 14) {
        first |= (uint8_t)(tag_number << 4);
    } else {
        // 15 in the upper bits announces that the number follows in its own octet, which is why 15
        // itself needs the long form.
        first |= 0xF0;
        if (apdu) {
            apdu[1] = tag_number;
        }
        len++;
    }
    if (len_value_type <= 4) {
        first |= (uint8_t)len_value_type;
    } else {
        // 5 in the low bits announces a length octet, so a length of exactly 5 cannot use the
        // short form.
        first |= 5;
        // A single octet stops at 253 because 254 and 255 introduce the two-byte and four-byte
        // lengths.
        if (len_value_type <= 253) {
            if (apdu) {
                apdu[len] = (uint8_t)len_value_type;
            }
            len += 1;
        } else if (len_value_type <= 65535) {
            if (apdu) {
                apdu[len] = 254;
                apdu[len + 1] = (uint8_t)(len_value_type >> 8);
                apdu[len + 2] = (uint8_t)len_value_type;
            }
            len += 3;
        } else {
            if (apdu) {
                apdu[len] = 255;
                apdu[len + 1] = (uint8_t)(len_value_type >> 24);
                apdu[len + 2] = (uint8_t)(len_value_type >> 16);
                apdu[len + 3] = (uint8_t)(len_value_type >> 8);
                apdu[len + 4] = (uint8_t)len_value_type;
            }
            len += 5;
        }
    }
    // Written last, once the number and length parts have both set their bits.
    if (apdu) {
        apdu[0] = first;
    }
    return len;
}

// Opening and closing tags put 6 or 7 where a length would be and are context tags by definition.
// For number 2 they are 2E and 2F.
static int EncodeOpenClose(uint8_t* apdu, uint8_t tag_number, uint8_t lvt)
{
    if (tag_number <= 14) {
        if (apdu) {
            apdu[0] = (uint8_t)((tag_number << 4) | 0x08 | lvt);
        }
        return 1;
    }
    if (apdu) {
        apdu[0] = (uint8_t)(0xF8 | lvt);
        apdu[1] = tag_number;
    }
    return 2;
}

int encode_opening_tag(uint8_t* apdu, uint8_t tag_number)
{
    return EncodeOpenClose(apdu, tag_number, 6);
}

int encode_closing_tag(uint8_t* apdu, uint8_t tag_number)
{
    return EncodeOpenClose(apdu, tag_number, 7);
}

// Reads a tag header and checks that the content it announces fits in apdu_size. Returns the
// header length and fills tag only on success.
int bacnet_tag_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_TAG* tag)
{
    if (!apdu || apdu_size == 0) {
        return BACNET_STATUS_ERROR;
    }
    uint32_t pos = 1;
    uint8_t first = apdu[0];
    BACNET_TAG t = {};
    t.context = (first & 0x08) != 0;
    t.number = first >> 4;
    if (t.number == 15) {
        // Covers a missing number octet and 255, which is not accepted as a tag number.
        if (apdu_size < 2 || apdu[1] == 255) {
            return BACNET_STATUS_ERROR;
        }
        t.number = apdu[1];
        pos = 2;
    }
    uint8_t lvt = first & 0x07;
    if (lvt == 6 || lvt == 7) {
        // 6 and 7 have a meaning only in context tags; with the application class the data is
        // malformed.
        if (!t.context) {
            return BACNET_STATUS_ERROR;
        }
        t.opening = lvt == 6;
        t.closing = lvt == 7;
        *tag = t;
        return (int)pos;
    }
    if (lvt == 5) {
        if (pos >= apdu_size) {
            return BACNET_STATUS_ERROR;
        }
        uint8_t ext = apdu[pos++];
        if (ext == 254) {
            // pos cannot be beyond apdu_size here, so the subtraction does not wrap, whereas
            // adding to pos is avoided altogether.
            if (apdu_size - pos < 2) {
                return BACNET_STATUS_ERROR;
            }
            t.len_value_type = DecodeBigEndian(apdu + pos, 2);
            pos += 2;
        } else if (ext == 255) {
            if (apdu_size - pos < 4) {
                return BACNET_STATUS_ERROR;
            }
            t.len_value_type = DecodeBigEndian(apdu + pos, 4);
            pos += 4;
        } else {
            // A length small enough for a shorter form is accepted in the longer one too.
            t.len_value_type = ext;
        }
    } else {
        t.len_value_type = lvt;
    }
    // An application boolean keeps its value in the length bits and has no content, so that number
    // must not be compared with the remaining bytes.
    bool carries_content = t.context || t.number != BACNET_APPLICATION_TAG_BOOLEAN;
    if (carries_content && t.len_value_type > apdu_size - pos) {
        return BACNET_STATUS_ERROR;
    }
    *tag = t;
    return (int)pos;
}

// A header that cannot be decoded counts as no match, so callers cannot tell it from another tag.
// len is optional and is written only on a match.
static bool IsOpenClose(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, int* len, bool opening)
{
    BACNET_TAG tag;
    int hdr = bacnet_tag_decode(apdu, apdu_size, &tag);
    if (hdr < 0 || tag.number != tag_number || (opening ? !tag.opening : !tag.closing)) {
        return false;
    }
    if (len) {
        *len = hdr;
    }
    return true;
}

bool bacnet_is_opening_tag_number(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, int* len)
{
    return IsOpenClose(apdu, apdu_size, tag_number, len, true);
}

bool bacnet_is_closing_tag_number(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, int* len)
{
    return IsOpenClose(apdu, apdu_size, tag_number, len, false);
}

// Expects apdu just after an opening tag and returns the number of bytes before the closing tag
// that belongs to it. Nested pairs are tracked by depth alone; their tag numbers are not compared.
int bacnet_enclosed_data_length(const uint8_t* apdu, uint32_t apdu_size)
{
    uint32_t pos = 0;
    uint32_t depth = 0;
    while (pos < apdu_size) {
        BACNET_TAG tag;
        int hdr = bacnet_tag_decode(apdu + pos, apdu_size - pos, &tag);
        if (hdr < 0) {
            return BACNET_STATUS_ERROR;
        }
        if (tag.closing) {
            // A closing tag at depth 0 ends the enclosed data. For 2E 21 05 2F 3F the inner pair
            // raises and lowers the depth, and the 3F at offset 4 gives the result 4.
            if (depth == 0) {
                return (int)pos;
            }
            depth--;
            pos += (uint32_t)hdr;
        } else if (tag.opening) {
            depth++;
            pos += (uint32_t)hdr;
        } else if (!tag.context && tag.number == BACNET_APPLICATION_TAG_BOOLEAN) {
            // Only the header is skipped, because the length bits of an application boolean are
            // its value. Adding them would jump over the next tag when it is true.
            pos += (uint32_t)hdr;
        } else {
            pos += (uint32_t)hdr + tag.len_value_type;
        }
    }
    // The input ended before the matching closing tag, which includes an empty input.
    return BACNET_STATUS_ERROR;
}

// ---- application encoders

int encode_application_null(uint8_t* apdu)
{
    // The tag alone is the whole encoding, a single octet.
    return encode_tag(apdu, BACNET_APPLICATION_TAG_NULL, false, 0);
}

int encode_application_boolean(uint8_t* apdu, bool value)
{
    // The value travels in the length bits, so the result is one octet, 10 for false and 11 for
    // true, and EncodeTagged is not involved.
    return encode_tag(apdu, BACNET_APPLICATION_TAG_BOOLEAN, false, value ? 1 : 0);
}

// Like the encoders after it, pairs a tag number with a content encoder; 5 is written as 21 05.
int encode_application_unsigned(uint8_t* apdu, BACNET_UNSIGNED_INTEGER value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_UNSIGNED_INT, false,
                        [&](uint8_t* p) { return EncodeUnsignedContent(p, value); });
}

int encode_application_signed(uint8_t* apdu, int32_t value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_SIGNED_INT, false,
                        [&](uint8_t* p) { return EncodeSignedContent(p, value); });
}

int encode_application_real(uint8_t* apdu, float value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_REAL, false, [&](uint8_t* p) { return EncodeRealContent(p, value); });
}

int encode_application_double(uint8_t* apdu, double value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_DOUBLE, false,
                        [&](uint8_t* p) { return EncodeDoubleContent(p, value); });
}

// Returns the length whether or not it writes, as EncodeTagged requires. An empty string leaves p
// untouched.
static int OctetContent(uint8_t* p, const BACNET_OCTET_STRING* v)
{
    if (p && v->length) {
        memcpy(p, v->value, v->length);
    }
    return (int)v->length;
}

static int CharContent(uint8_t* p, const BACNET_CHARACTER_STRING* v)
{
    if (p) {
        p[0] = v->encoding;
        if (v->length) {
            memcpy(p + 1, v->value, v->length);
        }
    }
    // The character set octet counts as content, so a two-character text has a content length of 3
    // and an empty one a length of 1.
    return (int)v->length + 1;
}

// value is read even when apdu is null, so it must point to a string when merely measuring.
int encode_application_octet_string(uint8_t* apdu, const BACNET_OCTET_STRING* value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_OCTET_STRING, false,
                        [&](uint8_t* p) { return OctetContent(p, value); });
}

int encode_application_character_string(uint8_t* apdu, const BACNET_CHARACTER_STRING* value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_CHARACTER_STRING, false,
                        [&](uint8_t* p) { return CharContent(p, value); });
}

int encode_application_bitstring(uint8_t* apdu, const BACNET_BIT_STRING* value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_BIT_STRING, false,
                        [&](uint8_t* p) { return EncodeBitStringContent(p, value); });
}

// Enumerations share the unsigned content form and differ only in the tag number.
int encode_application_enumerated(uint8_t* apdu, uint32_t value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_ENUMERATED, false,
                        [&](uint8_t* p) { return EncodeUnsignedContent(p, value); });
}

int encode_application_date(uint8_t* apdu, const BACNET_DATE* value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_DATE, false, [&](uint8_t* p) { return EncodeDateContent(p, value); });
}

int encode_application_time(uint8_t* apdu, const BACNET_TIME* value)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_TIME, false, [&](uint8_t* p) { return EncodeTimeContent(p, value); });
}

int encode_application_object_id(uint8_t* apdu, BACNET_OBJECT_TYPE type, uint32_t instance)
{
    return EncodeTagged(apdu, BACNET_APPLICATION_TAG_OBJECT_ID, false,
                        [&](uint8_t* p) { return EncodeObjectIdContent(p, type, instance); });
}

// ---- context encoders

int encode_context_null(uint8_t* apdu, uint8_t tag_number)
{
    return encode_tag(apdu, tag_number, true, 0);
}

// Unlike the application form, a context boolean carries its value in a content octet: tag 1 with
// true is 19 01.
int encode_context_boolean(uint8_t* apdu, uint8_t tag_number, bool value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) {
        if (p) {
            p[0] = value ? 1 : 0;
        }
        return 1;
    });
}

// The context number tells the receiver which parameter this is, not its type, so the decoder must
// be chosen to match.
int encode_context_unsigned(uint8_t* apdu, uint8_t tag_number, BACNET_UNSIGNED_INTEGER value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeUnsignedContent(p, value); });
}

int encode_context_signed(uint8_t* apdu, uint8_t tag_number, int32_t value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeSignedContent(p, value); });
}

int encode_context_real(uint8_t* apdu, uint8_t tag_number, float value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeRealContent(p, value); });
}

int encode_context_double(uint8_t* apdu, uint8_t tag_number, double value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeDoubleContent(p, value); });
}

int encode_context_octet_string(uint8_t* apdu, uint8_t tag_number, const BACNET_OCTET_STRING* value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return OctetContent(p, value); });
}

int encode_context_character_string(uint8_t* apdu, uint8_t tag_number, const BACNET_CHARACTER_STRING* value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return CharContent(p, value); });
}

int encode_context_bitstring(uint8_t* apdu, uint8_t tag_number, const BACNET_BIT_STRING* value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeBitStringContent(p, value); });
}

int encode_context_enumerated(uint8_t* apdu, uint8_t tag_number, uint32_t value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeUnsignedContent(p, value); });
}

int encode_context_date(uint8_t* apdu, uint8_t tag_number, const BACNET_DATE* value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeDateContent(p, value); });
}

int encode_context_time(uint8_t* apdu, uint8_t tag_number, const BACNET_TIME* value)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeTimeContent(p, value); });
}

// The content is the same four bytes as in the application form, so the result is 5 bytes for tag
// numbers up to 14.
int encode_context_object_id(uint8_t* apdu, uint8_t tag_number, BACNET_OBJECT_TYPE type, uint32_t instance)
{
    return EncodeTagged(apdu, tag_number, true, [&](uint8_t* p) { return EncodeObjectIdContent(p, type, instance); });
}

// ---- application decoders

int bacnet_null_application_decode(const uint8_t* apdu, uint32_t apdu_size)
{
    // A null tag that announces content is malformed, not merely absent.
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_NULL,
                        [](const uint8_t*, uint32_t len) { return len == 0; });
}

// Does not use DecodeTagged because the value sits in the header and there is no content to decode
// or to add to the length.
int bacnet_boolean_application_decode(const uint8_t* apdu, uint32_t apdu_size, bool* value)
{
    if (apdu_size == 0) {
        return 0;
    }
    BACNET_TAG tag;
    int hdr = bacnet_tag_decode(apdu, apdu_size, &tag);
    if (hdr < 0) {
        return BACNET_STATUS_ERROR;
    }
    // Opening and closing tags are context tags, so this test excludes them too.
    if (tag.context || tag.number != BACNET_APPLICATION_TAG_BOOLEAN) {
        return 0;
    }
    // The length bits must be 0 or 1; other values are not a boolean.
    if (tag.len_value_type > 1) {
        return BACNET_STATUS_ERROR;
    }
    *value = tag.len_value_type == 1;
    return hdr;
}

// The pattern of the typed decoders below: value is written only if the tag matches and the
// content is valid.
int bacnet_unsigned_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_UNSIGNED_INTEGER* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_UNSIGNED_INT,
                        [&](const uint8_t* p, uint32_t len) { return DecodeUnsignedContent(p, len, value); });
}

int bacnet_signed_application_decode(const uint8_t* apdu, uint32_t apdu_size, int32_t* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_SIGNED_INT,
                        [&](const uint8_t* p, uint32_t len) { return DecodeSignedContent(p, len, value); });
}

int bacnet_real_application_decode(const uint8_t* apdu, uint32_t apdu_size, float* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_REAL,
                        [&](const uint8_t* p, uint32_t len) { return DecodeRealContent(p, len, value); });
}

int bacnet_double_application_decode(const uint8_t* apdu, uint32_t apdu_size, double* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_DOUBLE,
                        [&](const uint8_t* p, uint32_t len) { return DecodeDoubleContent(p, len, value); });
}

int bacnet_octet_string_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_OCTET_STRING* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_OCTET_STRING,
                        [&](const uint8_t* p, uint32_t len) { return DecodeOctetStringContent(p, len, value); });
}

int bacnet_character_string_application_decode(const uint8_t* apdu, uint32_t apdu_size,
                                               BACNET_CHARACTER_STRING* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_CHARACTER_STRING,
                        [&](const uint8_t* p, uint32_t len) { return DecodeCharacterStringContent(p, len, value); });
}

int bacnet_bitstring_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_BIT_STRING* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_BIT_STRING,
                        [&](const uint8_t* p, uint32_t len) { return DecodeBitStringContent(p, len, value); });
}

// Passes its uint32_t straight to the unsigned content decoder, which works only while
// BACNET_UNSIGNED_INTEGER is that same type.
int bacnet_enumerated_application_decode(const uint8_t* apdu, uint32_t apdu_size, uint32_t* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_ENUMERATED,
                        [&](const uint8_t* p, uint32_t len) { return DecodeUnsignedContent(p, len, value); });
}

int bacnet_date_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_DATE* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_DATE,
                        [&](const uint8_t* p, uint32_t len) { return DecodeDateContent(p, len, value); });
}

int bacnet_time_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_TIME* value)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_TIME,
                        [&](const uint8_t* p, uint32_t len) { return DecodeTimeContent(p, len, value); });
}

int bacnet_object_id_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_OBJECT_TYPE* type,
                                        uint32_t* instance)
{
    return DecodeTagged(apdu, apdu_size, false, BACNET_APPLICATION_TAG_OBJECT_ID,
                        [&](const uint8_t* p, uint32_t len) { return DecodeObjectIdContent(p, len, type, instance); });
}

// ---- context decoders

int bacnet_boolean_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, bool* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number, [&](const uint8_t* p, uint32_t len) {
        // Exactly one content octet is required; any non-zero octet is taken as true.
        if (len != 1) {
            return false;
        }
        *value = p[0] != 0;
        return true;
    });
}

int bacnet_unsigned_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                   BACNET_UNSIGNED_INTEGER* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeUnsignedContent(p, len, value); });
}

int bacnet_signed_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, int32_t* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeSignedContent(p, len, value); });
}

int bacnet_real_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, float* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeRealContent(p, len, value); });
}

int bacnet_enumerated_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, uint32_t* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeUnsignedContent(p, len, value); });
}

int bacnet_character_string_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                           BACNET_CHARACTER_STRING* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeCharacterStringContent(p, len, value); });
}

// A string longer than the storage is an error here, not a truncation.
int bacnet_octet_string_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                       BACNET_OCTET_STRING* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeOctetStringContent(p, len, value); });
}

int bacnet_bitstring_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                    BACNET_BIT_STRING* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeBitStringContent(p, len, value); });
}

int bacnet_time_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, BACNET_TIME* value)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeTimeContent(p, len, value); });
}

int bacnet_object_id_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                    BACNET_OBJECT_TYPE* type, uint32_t* instance)
{
    return DecodeTagged(apdu, apdu_size, true, tag_number,
                        [&](const uint8_t* p, uint32_t len) { return DecodeObjectIdContent(p, len, type, instance); });
}

// ---- application values

int bacapp_decode_application_data(const uint8_t* apdu, uint32_t apdu_size, BACNET_APPLICATION_DATA_VALUE* value)
{
    // 0 is returned only for missing input. Since every application tag is a candidate here, an
    // unexpected tag class is an error, unlike in the typed decoders.
    if (!apdu || apdu_size == 0) {
        return 0;
    }
    BACNET_TAG tag;
    int hdr = bacnet_tag_decode(apdu, apdu_size, &tag);
    if (hdr < 0 || tag.context || tag.opening || tag.closing) {
        return BACNET_STATUS_ERROR;
    }
    const uint8_t* p = apdu + hdr;
    uint32_t len = tag.len_value_type;
    bool ok = false;
    // tag and next are set before the content is checked, so value may be partly overwritten when
    // an error is returned.
    value->tag = tag.number;
    value->next = nullptr;
    switch (tag.number) {
    case BACNET_APPLICATION_TAG_NULL:
        ok = len == 0;
        break;
    case BACNET_APPLICATION_TAG_BOOLEAN:
        // Returns at once because len is the value here. The common exit would count a true value
        // as one content byte too many.
        value->type.Boolean = len == 1;
        return len <= 1 ? hdr : BACNET_STATUS_ERROR;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT:
        ok = DecodeUnsignedContent(p, len, &value->type.Unsigned_Int);
        break;
    case BACNET_APPLICATION_TAG_SIGNED_INT:
        ok = DecodeSignedContent(p, len, &value->type.Signed_Int);
        break;
    case BACNET_APPLICATION_TAG_REAL:
        ok = DecodeRealContent(p, len, &value->type.Real);
        break;
    case BACNET_APPLICATION_TAG_DOUBLE:
        ok = DecodeDoubleContent(p, len, &value->type.Double);
        break;
    case BACNET_APPLICATION_TAG_OCTET_STRING:
        ok = DecodeOctetStringContent(p, len, &value->type.Octet_String);
        break;
    case BACNET_APPLICATION_TAG_CHARACTER_STRING:
        ok = DecodeCharacterStringContent(p, len, &value->type.Character_String);
        break;
    case BACNET_APPLICATION_TAG_BIT_STRING:
        ok = DecodeBitStringContent(p, len, &value->type.Bit_String);
        break;
    case BACNET_APPLICATION_TAG_ENUMERATED:
        ok = DecodeUnsignedContent(p, len, &value->type.Enumerated);
        break;
    case BACNET_APPLICATION_TAG_DATE:
        ok = DecodeDateContent(p, len, &value->type.Date);
        break;
    case BACNET_APPLICATION_TAG_TIME:
        ok = DecodeTimeContent(p, len, &value->type.Time);
        break;
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        ok = DecodeObjectIdContent(p, len, &value->type.Object_Id.type, &value->type.Object_Id.instance);
        break;
    default:
        ok = false; // reserved application tags
        break;
    }
    return ok ? hdr + (int)len : BACNET_STATUS_ERROR;
}

// Encodes this one value and does not follow next. An unknown tag gives 0 and writes nothing, so
// callers can recognise it by the length.
int bacapp_encode_application_data(uint8_t* apdu, const BACNET_APPLICATION_DATA_VALUE* value)
{
    switch (value->tag) {
    case BACNET_APPLICATION_TAG_NULL:
        return encode_application_null(apdu);
    case BACNET_APPLICATION_TAG_BOOLEAN:
        return encode_application_boolean(apdu, value->type.Boolean);
    case BACNET_APPLICATION_TAG_UNSIGNED_INT:
        return encode_application_unsigned(apdu, value->type.Unsigned_Int);
    case BACNET_APPLICATION_TAG_SIGNED_INT:
        return encode_application_signed(apdu, value->type.Signed_Int);
    case BACNET_APPLICATION_TAG_REAL:
        return encode_application_real(apdu, value->type.Real);
    case BACNET_APPLICATION_TAG_DOUBLE:
        return encode_application_double(apdu, value->type.Double);
    case BACNET_APPLICATION_TAG_OCTET_STRING:
        return encode_application_octet_string(apdu, &value->type.Octet_String);
    case BACNET_APPLICATION_TAG_CHARACTER_STRING:
        return encode_application_character_string(apdu, &value->type.Character_String);
    case BACNET_APPLICATION_TAG_BIT_STRING:
        return encode_application_bitstring(apdu, &value->type.Bit_String);
    case BACNET_APPLICATION_TAG_ENUMERATED:
        return encode_application_enumerated(apdu, value->type.Enumerated);
    case BACNET_APPLICATION_TAG_DATE:
        return encode_application_date(apdu, &value->type.Date);
    case BACNET_APPLICATION_TAG_TIME:
        return encode_application_time(apdu, &value->type.Time);
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        return encode_application_object_id(apdu, value->type.Object_Id.type, value->type.Object_Id.instance);
    default:
        return 0;
    }
}

// Fills values in order and links them through next; the last one keeps the null set by the
// decoder. Returns the number of values, 0 for an empty input. The links point into the caller's
// array, so they are valid only as long as it is.
int bacapp_decode_application_data_list(const uint8_t* apdu, uint32_t apdu_size,
                                        BACNET_APPLICATION_DATA_VALUE* values, int max)
{
    uint32_t pos = 0;
    int n = 0;
    while (pos < apdu_size) {
        // More data than max values is an error, not a shortened list.
        if (n >= max) {
            return BACNET_STATUS_ERROR;
        }
        int len = bacapp_decode_application_data(apdu + pos, apdu_size - pos, &values[n]);
        // One bad element fails the whole list, although the values before it have already been
        // written.
        if (len <= 0) {
            return BACNET_STATUS_ERROR;
        }
        if (n > 0) {
            values[n - 1].next = &values[n];
        }
        pos += (uint32_t)len;
        n++;
    }
    return n;
}

// The two parts follow each other without a wrapper, always 5 + 5 = 10 bytes.
int bacapp_encode_datetime(uint8_t* apdu, const BACNET_DATE_TIME* value)
{
    int len = encode_application_date(apdu, &value->date);
    return len + encode_application_time(apdu ? apdu + len : nullptr, &value->time);
}

// The context number tells the receiver which kind follows: 0 a time, 1 a sequence number, 2 a
// date and time between opening and closing tags.
int bacapp_encode_timestamp(uint8_t* apdu, const BACNET_TIMESTAMP* value)
{
    switch (value->tag) {
    case TIME_STAMP_TIME:
        return encode_context_time(apdu, 0, &value->value.time);
    case TIME_STAMP_SEQUENCE:
        return encode_context_unsigned(apdu, 1, value->value.sequenceNum);
    // Any other tag is encoded as a date and time; together with its pair of tags that is 12
    // bytes.
    default: {
        int len = encode_opening_tag(apdu, 2);
        len += bacapp_encode_datetime(apdu ? apdu + len : nullptr, &value->value.dateTime);
        return len + encode_closing_tag(apdu ? apdu + len : nullptr, 2);
    }
    }
}

// Looks at the first tag to find the kind, then decodes from the start again with the typed
// decoder. Empty input is an error, because a timestamp here is not optional.
int bacapp_decode_timestamp(const uint8_t* apdu, uint32_t apdu_size, BACNET_TIMESTAMP* value)
{
    BACNET_TAG tag;
    int hdr = bacnet_tag_decode(apdu, apdu_size, &tag);
    if (hdr < 0 || !tag.context) {
        return BACNET_STATUS_ERROR;
    }
    if (tag.number == 0 && !tag.opening && !tag.closing) {
        value->tag = TIME_STAMP_TIME;
        int len = bacnet_time_context_decode(apdu, apdu_size, 0, &value->value.time);
        // The tag was already matched, so a 0 from the decoder cannot mean absent and is turned
        // into an error.
        return len > 0 ? len : BACNET_STATUS_ERROR;
    }
    if (tag.number == 1 && !tag.opening && !tag.closing) {
        BACNET_UNSIGNED_INTEGER seq = 0;
        int len = bacnet_unsigned_context_decode(apdu, apdu_size, 1, &seq);
        // The decoder accepts 32-bit numbers but the field holds 16, so 65536 is refused rather
        // than stored as 0.
        if (len <= 0 || seq > 0xFFFF) {
            return BACNET_STATUS_ERROR;
        }
        value->tag = TIME_STAMP_SEQUENCE;
        value->value.sequenceNum = (uint16_t)seq;
        return len;
    }
    if (tag.number == 2 && tag.opening) {
        uint32_t pos = (uint32_t)hdr;
        // Date and time are application-tagged inside the wrapper and must appear in this order.
        int len = bacnet_date_application_decode(apdu + pos, apdu_size - pos, &value->value.dateTime.date);
        if (len <= 0) {
            return BACNET_STATUS_ERROR;
        }
        pos += (uint32_t)len;
        len = bacnet_time_application_decode(apdu + pos, apdu_size - pos, &value->value.dateTime.time);
        if (len <= 0) {
            return BACNET_STATUS_ERROR;
        }
        pos += (uint32_t)len;
        // The closing tag must follow the time directly. len now receives the size of that tag, so
        // the total covers the wrapper as well.
        if (!bacnet_is_closing_tag_number(apdu + pos, apdu_size - pos, 2, &len)) {
            return BACNET_STATUS_ERROR;
        }
        value->tag = TIME_STAMP_DATETIME;
        return (int)pos + len;
    }
    return BACNET_STATUS_ERROR;
}

// ---- strings

bool characterstring_init(BACNET_CHARACTER_STRING* string, uint8_t encoding, const char* value, size_t length)
{
    // Refuses text that is too long instead of cutting it, and leaves the string unchanged in that
    // case.
    if (!string || length > MAX_CHARACTER_STRING_BYTES) {
        return false;
    }
    string->encoding = encoding;
    string->length = length;
    if (length && value) {
        memcpy(string->value, value, length);
    } else {
        // A null value gives an empty string whatever length was passed.
        string->length = 0;
    }
    // The terminator lies beyond the counted length, so the value array needs one byte more than
    // MAX_CHARACTER_STRING_BYTES.
    string->value[string->length] = 0;
    return true;
}

bool characterstring_init_ansi(BACNET_CHARACTER_STRING* string, const char* value)
{
    // A null value is accepted and gives an empty string, without calling strlen on it.
    return characterstring_init(string, CHARACTER_ANSI_X34, value, value ? strlen(value) : 0);
}

// Rebuilds dest through characterstring_init, so it is terminated there too. src must not be null.
bool characterstring_copy(BACNET_CHARACTER_STRING* dest, const BACNET_CHARACTER_STRING* src)
{
    return characterstring_init(dest, src->encoding, src->value, src->length);
}

// The text was copied by length and may contain zero bytes, so use it together with
// characterstring_length.
const char* characterstring_value(const BACNET_CHARACTER_STRING* string)
{
    return string ? string->value : nullptr;
}

size_t characterstring_length(const BACNET_CHARACTER_STRING* string)
{
    return string ? string->length : 0;
}

uint8_t characterstring_encoding(const BACNET_CHARACTER_STRING* string)
{
    return string ? string->encoding : 0;
}

bool characterstring_same(const BACNET_CHARACTER_STRING* a, const BACNET_CHARACTER_STRING* b)
{
    // Compares bytes, so the same text in two character sets is not equal. Equal lengths are
    // established before memcmp reads either value.
    return a && b && a->encoding == b->encoding && a->length == b->length &&
           memcmp(a->value, b->value, a->length) == 0;
}

bool characterstring_ansi_same(const BACNET_CHARACTER_STRING* a, const char* text)
{
    // Text in another character set does not match, even if its bytes are the same.
    return a && text && a->encoding == CHARACTER_ANSI_X34 && a->length == strlen(text) &&
           memcmp(a->value, text, a->length) == 0;
}

// Accepts the ASCII range from space to tilde and ignores the encoding, so multi-byte characters
// fail. An empty string passes.
bool characterstring_printable(const BACNET_CHARACTER_STRING* string)
{
    for (size_t i = 0; i < string->length; i++) {
        unsigned char c = (unsigned char)string->value[i];
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

bool octetstring_init(BACNET_OCTET_STRING* string, const uint8_t* value, size_t length)
{
    if (!string || length > MAX_OCTET_STRING_BYTES) {
        return false;
    }
    // A null value gives an empty string and still succeeds. No terminator is added, so length
    // alone marks the end.
    string->length = value ? length : 0;
    if (string->length) {
        memcpy(string->value, value, length);
    }
    return true;
}

void bitstring_init(BACNET_BIT_STRING* bits)
{
    // Leaves no bits in use; the string grows as bitstring_set_bit reaches higher numbers.
    memset(bits, 0, sizeof *bits);
}

void bitstring_set_bit(BACNET_BIT_STRING* bits, uint8_t bit_number, bool value)
{
    // A number beyond the storage is ignored without notice.
    if (bit_number >= MAX_BITSTRING_BYTES * 8) {
        return;
    }
    // Bit 10 is mask 0x04 in the second byte. The wire order is the reverse and is handled in the
    // content encoder and decoder.
    uint8_t mask = (uint8_t)(1u << (bit_number % 8));
    if (value) {
        bits->value[bit_number / 8] |= mask;
    } else {
        bits->value[bit_number / 8] &= (uint8_t)~mask;
    }
    // Writing false extends the string as well, so setting the highest bit first fixes its length.
    if (bit_number >= bits->bits_used) {
        bits->bits_used = (uint8_t)(bit_number + 1);
    }
}

bool bitstring_bit(const BACNET_BIT_STRING* bits, uint8_t bit_number)
{
    // Bits beyond the used length read as false.
    return bit_number < bits->bits_used && (bits->value[bit_number / 8] & (1u << (bit_number % 8)));
}

uint8_t bitstring_bits_used(const BACNET_BIT_STRING* bits)
{
    return bits->bits_used;
}

bool bitstring_set_bits_used(BACNET_BIT_STRING* bits, uint8_t bytes_used, uint8_t unused_bits)
{
    // With no bytes there is nothing to leave unused; accepting it would make the length negative
    // before the cast.
    if (bytes_used > MAX_BITSTRING_BYTES || unused_bits > 7 || (bytes_used == 0 && unused_bits)) {
        return false;
    }
    // Two bytes with three unused bits give 13. Only the length changes; the stored bits stay as
    // they were.
    bits->bits_used = (uint8_t)(bytes_used * 8 - unused_bits);
    return true;
}

// ---- dates

void datetime_set_date(BACNET_DATE* date, uint16_t year, uint8_t month, uint8_t day)
{
    date->year = year;
    date->month = month;
    date->day = day;
    // The weekday is worked out here so that it agrees with the date. An impossible date is still
    // stored, with weekday 255.
    date->wday = datetime_day_of_week(year, month, day);
}

void datetime_set_time(BACNET_TIME* time, uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths)
{
    time->hour = hour;
    time->min = minute;
    time->sec = second;
    time->hundredths = hundredths;
}

// Returns 1 for Monday to 7 for Sunday, or 255 if the date does not exist or contains wildcards.
uint8_t datetime_day_of_week(uint16_t year, uint8_t month, uint8_t day)
{
    static const uint8_t days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February allows 29 here and the leap year is checked below. month is tested before it is
    // used as an index.
    if (year < 1900 || year > 2154 || month < 1 || month > 12 || day < 1 || day > days[month - 1]) {
        return 255;
    }
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) {
        return 255;
    }
    // Day numbers counted from a March-based year; 1900-01-01 was a Monday.
    int y = month <= 2 ? year - 1 : year;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the very end of the year.
    int m = month <= 2 ? month + 12 : month;
    // The fraction gives the days before each month counted from March: 0 for March, 31 for April,
    // 61 for May. The year terms add one leap day per 4 years, less those per 100, plus those per
    // 400.
    long n = 365L * y + y / 4 - y / 100 + y / 400 + (153 * (m - 3) + 2) / 5 + day;
    // The same formula for 1900-01-01, taken as month 13 of 1899.
    long base = 365L * 1899 + 1899 / 4 - 1899 / 100 + 1899 / 400 + (153 * (13 - 3) + 2) / 5 + 1;
    // 1900 is the lowest accepted year, so the difference is not negative. 2024-02-29 lies 45349
    // days after the base; the remainder 3 gives 4, a Thursday.
    return (uint8_t)((n - base) % 7 + 1);
}

// All outputs are optional and come from one clock reading, so date and time cannot disagree
// around midnight. On failure none of them is written.
bool datetime_local(BACNET_DATE* date, BACNET_TIME* time, int16_t* utc_offset_minutes, bool* dst_active)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return false;
    }
    time_t now = ts.tv_sec;
    struct tm tm;
    // Applies the system's time zone rules, which also supply the offset and daylight saving
    // fields used below.
    if (!localtime_r(&now, &tm)) {
        return false;
    }
    if (date) {
        datetime_set_date(date, (uint16_t)(tm.tm_year + 1900), (uint8_t)(tm.tm_mon + 1), (uint8_t)tm.tm_mday);
    }
    if (time) {
        datetime_set_time(time, (uint8_t)tm.tm_hour, (uint8_t)tm.tm_min, (uint8_t)tm.tm_sec,
                          (uint8_t)(ts.tv_nsec / 10000000));
    }
    // The sign is reversed: tm_gmtoff counts seconds east of UTC, while the result is minutes to
    // the west, so UTC+1 gives -60. While daylight saving applies, its shift is included.
    if (utc_offset_minutes) {
        *utc_offset_minutes = (int16_t)(-tm.tm_gmtoff / 60);
    }
    // A negative tm_isdst means the state is unknown and is reported as false.
    if (dst_active) {
        *dst_active = tm.tm_isdst > 0;
    }
    return true;
}
