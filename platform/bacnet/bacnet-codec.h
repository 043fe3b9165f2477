// Primitive BACnet encoding and decoding (ASHRAE 135 clause 20.2).
//
// Encoders write into a buffer the caller sized (at most the returned number
// of bytes); a null buffer only computes the length. They return the number
// of bytes written.
//
// Decoders read from untrusted input and are given the number of bytes that
// remain. Every decoder returns:
//   > 0  the number of bytes consumed,
//   0    for the *_application_decode and *_context_decode forms: the next
//        tag is not the one asked for (an optional parameter is absent, or
//        the input is empty); the output is untouched,
//   BACNET_STATUS_ERROR (-1)  the input is malformed or truncated.
// No decoder reads past apdu + apdu_size.
#pragma once

#include "bacnet-types.h"

#define MAX_CHARACTER_STRING_BYTES (MAX_APDU - 6)
#define MAX_OCTET_STRING_BYTES (MAX_APDU - 6)
#define MAX_BITSTRING_BYTES 15

typedef struct BACnet_Character_String {
    size_t length; // bytes in value, without the terminating zero
    uint8_t encoding;
    char value[MAX_CHARACTER_STRING_BYTES + 1]; // always zero-terminated
} BACNET_CHARACTER_STRING;

typedef struct BACnet_Octet_String {
    size_t length;
    uint8_t value[MAX_OCTET_STRING_BYTES];
} BACNET_OCTET_STRING;

typedef struct BACnet_Bit_String {
    uint8_t bits_used;
    uint8_t value[MAX_BITSTRING_BYTES];
} BACNET_BIT_STRING;

// year is the full year (1900..2154), 2155 the wildcard; month 1..12, day
// 1..31, wday 1 (Monday)..7; 255 is the wildcard of month, day and wday.
typedef struct BACnet_Date {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t wday;
} BACNET_DATE;

// 255 in any field is its wildcard.
typedef struct BACnet_Time {
    uint8_t hour;
    uint8_t min;
    uint8_t sec;
    uint8_t hundredths;
} BACNET_TIME;

typedef struct BACnet_Date_Time {
    BACNET_DATE date;
    BACNET_TIME time;
} BACNET_DATE_TIME;

typedef struct BACnet_Object_Id {
    BACNET_OBJECT_TYPE type;
    uint32_t instance;
} BACNET_OBJECT_ID;

// BACnetTimeStamp: a choice of time [0], sequence number [1], date-time [2].
enum { TIME_STAMP_TIME = 0, TIME_STAMP_SEQUENCE = 1, TIME_STAMP_DATETIME = 2 };
typedef struct BACnet_Timestamp {
    uint8_t tag;
    union {
        BACNET_TIME time;
        uint16_t sequenceNum;
        BACNET_DATE_TIME dateTime;
    } value;
} BACNET_TIMESTAMP;

// One application-tagged value. `tag` is a BACNET_APPLICATION_TAG.
typedef struct BACnet_Application_Data_Value {
    uint8_t tag;
    union {
        bool Boolean;
        BACNET_UNSIGNED_INTEGER Unsigned_Int;
        int32_t Signed_Int;
        float Real;
        double Double;
        BACNET_OCTET_STRING Octet_String;
        BACNET_CHARACTER_STRING Character_String;
        BACNET_BIT_STRING Bit_String;
        uint32_t Enumerated;
        BACNET_DATE Date;
        BACNET_TIME Time;
        BACNET_OBJECT_ID Object_Id;
    } type;
    struct BACnet_Application_Data_Value* next;
} BACNET_APPLICATION_DATA_VALUE;

// A decoded tag header. For an application BOOLEAN, len_value_type is the value.
typedef struct BACnet_Tag {
    uint8_t number;
    bool context;
    bool opening;
    bool closing;
    uint32_t len_value_type;
} BACNET_TAG;

#ifdef __cplusplus
extern "C" {
#endif

// Tags.
int encode_tag(uint8_t* apdu, uint8_t tag_number, bool context_specific, uint32_t len_value_type);
int encode_opening_tag(uint8_t* apdu, uint8_t tag_number);
int encode_closing_tag(uint8_t* apdu, uint8_t tag_number);
// Decodes a tag header; for a tag that carries content, also checks that the
// content lies inside the input. Returns the header length or -1.
int bacnet_tag_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_TAG* tag);
// True when the next tag is the opening (closing) tag `tag_number`; *len gets its length.
bool bacnet_is_opening_tag_number(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, int* len);
bool bacnet_is_closing_tag_number(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, int* len);
// Given the bytes just after an opening tag, the length of everything up to
// the matching closing tag (nested constructs included), or -1.
int bacnet_enclosed_data_length(const uint8_t* apdu, uint32_t apdu_size);

// Application-tagged encoders.
int encode_application_null(uint8_t* apdu);
int encode_application_boolean(uint8_t* apdu, bool value);
int encode_application_unsigned(uint8_t* apdu, BACNET_UNSIGNED_INTEGER value);
int encode_application_signed(uint8_t* apdu, int32_t value);
int encode_application_real(uint8_t* apdu, float value);
int encode_application_double(uint8_t* apdu, double value);
int encode_application_octet_string(uint8_t* apdu, const BACNET_OCTET_STRING* value);
int encode_application_character_string(uint8_t* apdu, const BACNET_CHARACTER_STRING* value);
int encode_application_bitstring(uint8_t* apdu, const BACNET_BIT_STRING* value);
int encode_application_enumerated(uint8_t* apdu, uint32_t value);
int encode_application_date(uint8_t* apdu, const BACNET_DATE* value);
int encode_application_time(uint8_t* apdu, const BACNET_TIME* value);
int encode_application_object_id(uint8_t* apdu, BACNET_OBJECT_TYPE type, uint32_t instance);

// Context-tagged encoders.
int encode_context_null(uint8_t* apdu, uint8_t tag_number);
int encode_context_boolean(uint8_t* apdu, uint8_t tag_number, bool value);
int encode_context_unsigned(uint8_t* apdu, uint8_t tag_number, BACNET_UNSIGNED_INTEGER value);
int encode_context_signed(uint8_t* apdu, uint8_t tag_number, int32_t value);
int encode_context_real(uint8_t* apdu, uint8_t tag_number, float value);
int encode_context_double(uint8_t* apdu, uint8_t tag_number, double value);
int encode_context_octet_string(uint8_t* apdu, uint8_t tag_number, const BACNET_OCTET_STRING* value);
int encode_context_character_string(uint8_t* apdu, uint8_t tag_number, const BACNET_CHARACTER_STRING* value);
int encode_context_bitstring(uint8_t* apdu, uint8_t tag_number, const BACNET_BIT_STRING* value);
int encode_context_enumerated(uint8_t* apdu, uint8_t tag_number, uint32_t value);
int encode_context_date(uint8_t* apdu, uint8_t tag_number, const BACNET_DATE* value);
int encode_context_time(uint8_t* apdu, uint8_t tag_number, const BACNET_TIME* value);
int encode_context_object_id(uint8_t* apdu, uint8_t tag_number, BACNET_OBJECT_TYPE type, uint32_t instance);

// Application-tagged decoders (see the result convention above).
int bacnet_null_application_decode(const uint8_t* apdu, uint32_t apdu_size);
int bacnet_boolean_application_decode(const uint8_t* apdu, uint32_t apdu_size, bool* value);
int bacnet_unsigned_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_UNSIGNED_INTEGER* value);
int bacnet_signed_application_decode(const uint8_t* apdu, uint32_t apdu_size, int32_t* value);
int bacnet_real_application_decode(const uint8_t* apdu, uint32_t apdu_size, float* value);
int bacnet_double_application_decode(const uint8_t* apdu, uint32_t apdu_size, double* value);
int bacnet_octet_string_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_OCTET_STRING* value);
int bacnet_character_string_application_decode(const uint8_t* apdu, uint32_t apdu_size,
                                               BACNET_CHARACTER_STRING* value);
int bacnet_bitstring_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_BIT_STRING* value);
int bacnet_enumerated_application_decode(const uint8_t* apdu, uint32_t apdu_size, uint32_t* value);
int bacnet_date_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_DATE* value);
int bacnet_time_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_TIME* value);
int bacnet_object_id_application_decode(const uint8_t* apdu, uint32_t apdu_size, BACNET_OBJECT_TYPE* type,
                                        uint32_t* instance);

// Context-tagged decoders.
int bacnet_boolean_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, bool* value);
int bacnet_unsigned_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                   BACNET_UNSIGNED_INTEGER* value);
int bacnet_signed_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, int32_t* value);
int bacnet_real_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, float* value);
int bacnet_enumerated_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, uint32_t* value);
int bacnet_character_string_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                           BACNET_CHARACTER_STRING* value);
int bacnet_octet_string_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                       BACNET_OCTET_STRING* value);
int bacnet_bitstring_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                    BACNET_BIT_STRING* value);
int bacnet_time_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number, BACNET_TIME* value);
int bacnet_object_id_context_decode(const uint8_t* apdu, uint32_t apdu_size, uint8_t tag_number,
                                    BACNET_OBJECT_TYPE* type, uint32_t* instance);

// Any application-tagged value. A context tag, or an opening or closing tag,
// is malformed here (-1); empty input gives 0.
int bacapp_decode_application_data(const uint8_t* apdu, uint32_t apdu_size, BACNET_APPLICATION_DATA_VALUE* value);
int bacapp_encode_application_data(uint8_t* apdu, const BACNET_APPLICATION_DATA_VALUE* value);
// Decodes a list of application values into `values[0..max)` (linked through
// next). Returns how many were decoded, or -1 when the data is malformed, is
// not all application values, or holds more than max.
int bacapp_decode_application_data_list(const uint8_t* apdu, uint32_t apdu_size,
                                        BACNET_APPLICATION_DATA_VALUE* values, int max);

// BACnetTimeStamp and BACnetDateTime.
int bacapp_encode_timestamp(uint8_t* apdu, const BACNET_TIMESTAMP* value);
int bacapp_decode_timestamp(const uint8_t* apdu, uint32_t apdu_size, BACNET_TIMESTAMP* value);
int bacapp_encode_datetime(uint8_t* apdu, const BACNET_DATE_TIME* value);

// Character strings.
bool characterstring_init(BACNET_CHARACTER_STRING* string, uint8_t encoding, const char* value, size_t length);
bool characterstring_init_ansi(BACNET_CHARACTER_STRING* string, const char* value);
bool characterstring_copy(BACNET_CHARACTER_STRING* dest, const BACNET_CHARACTER_STRING* src);
const char* characterstring_value(const BACNET_CHARACTER_STRING* string);
size_t characterstring_length(const BACNET_CHARACTER_STRING* string);
uint8_t characterstring_encoding(const BACNET_CHARACTER_STRING* string);
// Same encoding and the same bytes.
bool characterstring_same(const BACNET_CHARACTER_STRING* a, const BACNET_CHARACTER_STRING* b);
// ANSI encoding and bytes equal to the zero-terminated text.
bool characterstring_ansi_same(const BACNET_CHARACTER_STRING* a, const char* text);
// Every byte is printable ASCII (0x20..0x7E).
bool characterstring_printable(const BACNET_CHARACTER_STRING* string);

// Octet strings.
bool octetstring_init(BACNET_OCTET_STRING* string, const uint8_t* value, size_t length);

// Bit strings (bit 0 first, as the protocol numbers them).
void bitstring_init(BACNET_BIT_STRING* bits);
void bitstring_set_bit(BACNET_BIT_STRING* bits, uint8_t bit_number, bool value);
bool bitstring_bit(const BACNET_BIT_STRING* bits, uint8_t bit_number);
uint8_t bitstring_bits_used(const BACNET_BIT_STRING* bits);
// Sets bits_used (at most 8 * MAX_BITSTRING_BYTES); the bits stay.
bool bitstring_set_bits_used(BACNET_BIT_STRING* bits, uint8_t bytes_used, uint8_t unused_bits);

// Dates and times.
void datetime_set_date(BACNET_DATE* date, uint16_t year, uint8_t month, uint8_t day);
void datetime_set_time(BACNET_TIME* time, uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths);
// Weekday of a date, 1 (Monday) .. 7; 255 for a date the calendar does not have.
uint8_t datetime_day_of_week(uint16_t year, uint8_t month, uint8_t day);
// The local date and time from the system clock; utc_offset_minutes is what
// BACnet calls UTC_Offset (minutes to add to local time to get UTC).
bool datetime_local(BACNET_DATE* date, BACNET_TIME* time, int16_t* utc_offset_minutes, bool* dst_active);

#ifdef __cplusplus
}
#endif
