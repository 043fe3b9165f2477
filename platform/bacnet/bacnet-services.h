// Application services: the request and reply structures, the service
// encoders and decoders, and the stock service handlers that are registered
// with apdu_set_confirmed_handler / apdu_set_unconfirmed_handler.
//
// Handlers answer through Handler_Transmit_Buffer to the requester's address
// (a routed requester's network goes back as the destination network). A
// request that does not decode is rejected (missing-required-parameter when
// empty, too-many-arguments for trailing data, invalid-tag otherwise); a reply
// larger than the requester accepts, or than MAX_APDU, is answered with Abort
// segmentation-not-supported.
#pragma once

#include "bacnet-apdu.h"
#include "bacnet-codec.h"
#include "bacnet-types.h"

// ReadProperty request as handed to the object functions: they encode the
// property's value into application_data (application_data_len bytes of room)
// and return its length, or BACNET_STATUS_ERROR with error_class/error_code
// set, or BACNET_STATUS_ABORT when the value does not fit (answered with
// Abort segmentation-not-supported).
typedef struct BACnet_Read_Property_Data {
    BACNET_OBJECT_TYPE object_type;
    uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    BACNET_ARRAY_INDEX array_index; // BACNET_ARRAY_ALL when none was given
    uint8_t* application_data;
    int application_data_len;
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
} BACNET_READ_PROPERTY_DATA;

// WriteProperty request: application_data holds the encoded value (what lay
// between the opening and closing tag [3]); priority is 16 when the request
// gave none. The write function returns true, or false with the error set.
typedef struct BACnet_Write_Property_Data {
    BACNET_OBJECT_TYPE object_type;
    uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    BACNET_ARRAY_INDEX array_index;
    uint8_t application_data[MAX_APDU];
    int application_data_len;
    uint8_t priority;
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
} BACNET_WRITE_PROPERTY_DATA;

// ReadRange.
enum { RR_BY_POSITION = 1, RR_BY_SEQUENCE = 2, RR_BY_TIME = 4, RR_READ_ALL = 8 };
enum { RESULT_FLAG_FIRST_ITEM = 0, RESULT_FLAG_LAST_ITEM = 1, RESULT_FLAG_MORE_ITEMS = 2 };

typedef struct BACnet_Read_Range_Data {
    BACNET_OBJECT_TYPE object_type;
    uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    BACNET_ARRAY_INDEX array_index;
    uint8_t* application_data;
    int application_data_len;
    BACNET_BIT_STRING ResultFlags;
    int RequestType;
    uint32_t ItemCount;
    uint32_t FirstSequence;
    union {
        uint32_t RefIndex;
        uint32_t RefSeqNum;
        BACNET_DATE_TIME RefTime;
    } Range;
    int32_t Count;
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
} BACNET_READ_RANGE_DATA;

// Encodes the items of a ReadRange into apdu (application_data_len bytes of
// room), sets ResultFlags and ItemCount, and returns the length.
typedef int (*rr_handler_function)(uint8_t* apdu, BACNET_READ_RANGE_DATA* pRequest);
typedef struct RR_Prop_Info {
    uint32_t RequestTypes; // RR_* bits the property supports
    rr_handler_function Handler;
} RR_PROP_INFO;
// Fills pInfo for the request's property and returns true, or sets the
// request's error and returns false.
typedef bool (*rr_info_function)(BACNET_READ_RANGE_DATA* pRequest, RR_PROP_INFO* pInfo);

// One property value of a COV notification (a linked list).
typedef struct BACnet_Property_Value {
    BACNET_PROPERTY_ID propertyIdentifier;
    BACNET_ARRAY_INDEX propertyArrayIndex;
    BACNET_APPLICATION_DATA_VALUE value;
    uint8_t priority; // BACNET_NO_PRIORITY: none
    struct BACnet_Property_Value* next;
} BACNET_PROPERTY_VALUE;

typedef struct BACnet_COV_Data {
    uint32_t subscriberProcessIdentifier;
    uint32_t initiatingDeviceIdentifier;
    BACNET_OBJECT_ID monitoredObjectIdentifier;
    uint32_t timeRemaining;
    BACNET_PROPERTY_VALUE* listOfValues;
} BACNET_COV_DATA;

typedef struct BACnet_Subscribe_COV_Data {
    uint32_t subscriberProcessIdentifier;
    BACNET_OBJECT_ID monitoredObjectIdentifier;
    bool cancellationRequest; // neither issue-confirmed nor lifetime given
    bool issueConfirmedNotifications;
    uint32_t lifetime; // seconds, 0 indefinite
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code; // for a refused decode: the reject reason
} BACNET_SUBSCRIBE_COV_DATA;

// The three property lists of an object kind, for ReadPropertyMultiple ALL,
// REQUIRED and OPTIONAL and for Property_List. Lists end with -1.
typedef struct special_property_list_t {
    struct {
        const int* pList;
        unsigned count;
    } Required, Optional, Proprietary;
} special_property_list_t;

#ifdef __cplusplus
extern "C" {
#endif

// ---- property helpers for object functions

// Object_Identifier and Object_Type, which every object answers alike.
bool property_list_common(BACNET_PROPERTY_ID property);
// Encodes them; a Device object carries device_instance. An array index is
// property / property-is-not-an-array.
int property_list_common_encode(BACNET_READ_PROPERTY_DATA* rpdata, uint32_t device_instance);
unsigned property_list_count(const int* list);
bool property_list_member(const int* list, int property);
// Property_List from the three lists (without Object_Identifier, Object_Name,
// Object_Type and Property_List): index 0 the count, n the n-th, ALL every one.
int property_list_encode(BACNET_READ_PROPERTY_DATA* rpdata, const int* required, const int* optional,
                         const int* proprietary);
// The decoded value has the expected tag; else property / invalid-data-type.
bool write_property_type_valid(BACNET_WRITE_PROPERTY_DATA* wp_data, const BACNET_APPLICATION_DATA_VALUE* value,
                               uint8_t expected_tag);
// A character string in the ANSI set, not empty, printable, at most len_max
// characters; else character-set-not-supported, value-out-of-range or
// resources / no-space-to-write-property.
bool write_property_string_valid(BACNET_WRITE_PROPERTY_DATA* wp_data, const BACNET_APPLICATION_DATA_VALUE* value,
                                 size_t len_max);
// As above, but an empty text is accepted.
bool write_property_empty_string_valid(BACNET_WRITE_PROPERTY_DATA* wp_data, const BACNET_APPLICATION_DATA_VALUE* value,
                                       size_t len_max);

// ---- service codecs (request encoders serve clients and tests)
// Request decoders return the length, BACNET_STATUS_ERROR when malformed, or
// BACNET_STATUS_REJECT when well-formed but followed by further data.

int whois_encode_apdu(uint8_t* apdu, int32_t low_limit, int32_t high_limit); // -1, -1: no range
int whois_decode_service_request(const uint8_t* apdu, unsigned apdu_len, int32_t* low_limit, int32_t* high_limit);
int iam_encode_apdu(uint8_t* apdu, uint32_t device_id, unsigned max_apdu, int segmentation, uint16_t vendor_id);
int iam_decode_service_request(const uint8_t* apdu, unsigned apdu_len, uint32_t* device_id, unsigned* max_apdu,
                               int* segmentation, uint16_t* vendor_id);
int ihave_encode_apdu(uint8_t* apdu, uint32_t device_id, BACNET_OBJECT_TYPE type, uint32_t instance,
                      const BACNET_CHARACTER_STRING* name);
int rp_encode_apdu(uint8_t* apdu, uint8_t invoke_id, const BACNET_READ_PROPERTY_DATA* rpdata);
int rp_decode_service_request(const uint8_t* apdu, unsigned apdu_len, BACNET_READ_PROPERTY_DATA* rpdata);
// Encodes the value bytes of wp_data as they are. The decoder gives priority
// 16 when the request has none, and 0 for one outside 1..16.
int wp_encode_apdu(uint8_t* apdu, uint8_t invoke_id, const BACNET_WRITE_PROPERTY_DATA* wp_data);
int wp_decode_service_request(const uint8_t* apdu, unsigned apdu_len, BACNET_WRITE_PROPERTY_DATA* wp_data);
int dcc_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint16_t minutes, BACNET_COMMUNICATION_ENABLE_DISABLE state,
                    const char* password);
int cov_subscribe_encode_apdu(uint8_t* apdu, uint8_t invoke_id, const BACNET_SUBSCRIBE_COV_DATA* data);
// Returns the length, or a refusal with its reason in error_code:
//   BACNET_STATUS_REJECT  a tag missing, out of place or surplus (a reject reason),
//   BACNET_STATUS_ERROR   a tag whose content runs past the end (services / invalid-tag),
//   BACNET_STATUS_ABORT   a request longer than any APDU (abort buffer-overflow).
int cov_subscribe_decode_service_request(const uint8_t* apdu, unsigned apdu_len, BACNET_SUBSCRIBE_COV_DATA* data);
// COV notifications; 0 when the notification would exceed max_apdu_len.
int ccov_notify_encode_apdu(uint8_t* apdu, unsigned max_apdu_len, uint8_t invoke_id, const BACNET_COV_DATA* data);
int ucov_notify_encode_apdu(uint8_t* apdu, unsigned max_apdu_len, const BACNET_COV_DATA* data);
// Decodes the service request of either notification; the values go into
// data->listOfValues (a caller's linked list; its length bounds the count).
int cov_notify_decode_service_request(const uint8_t* apdu, unsigned apdu_len, BACNET_COV_DATA* data);

// ---- sending

// Broadcasts this device's I-Am (unless communication is disabled) built in buffer.
int Send_I_Am(uint8_t* buffer);
// Broadcasts a Who-Is (-1, -1: all devices).
int Send_WhoIs(int32_t low_limit, int32_t high_limit);

// ---- stock handlers

void handler_who_is(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);
void handler_who_has(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);
void handler_i_am_add(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);
void handler_ucov_notification(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);
void handler_read_property(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_read_property_multiple(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                    BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_write_property(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                            BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_read_range(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                        BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_device_communication_control(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                          BACNET_CONFIRMED_SERVICE_DATA* service_data);
void handler_unrecognized_service(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                  BACNET_CONFIRMED_SERVICE_DATA* service_data);
// Receives the unconfirmed COV notifications that handler_ucov_notification decoded.
typedef void (*ucov_notification_function)(const BACNET_COV_DATA* data, const BACNET_ADDRESS* src);
void handler_ucov_notification_set(ucov_notification_function callback);

#ifdef __cplusplus
}
#endif
