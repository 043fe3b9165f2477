// Application layer: dispatch of received APDUs to service handlers, the
// services-supported list, DeviceCommunicationControl state, the APDU time-out
// and retry settings, and the encoders of the reply PDUs (ASHRAE 135 clause 20.1).
//
// Received confirmed requests go to the handler registered for their service
// choice, or to the unrecognised-service handler (by default a Reject). A
// segmented request is answered with Abort (segmentation not supported), as
// the layer does not segment. Replies to the device's own confirmed requests
// (acknowledgements, errors, rejects, aborts) end their transaction.
//
// While DeviceCommunicationControl has disabled communication, only
// DeviceCommunicationControl and ReinitializeDevice requests are processed;
// while initiation is disabled, requests are served but the device initiates
// nothing but I-Am answers to Who-Is.
#pragma once

#include "bacnet-npdu.h"
#include "bacnet-types.h"

typedef struct BACnet_Confirmed_Service_Data {
    bool segmented_message;
    bool more_follows;
    bool segmented_response_accepted;
    int max_segs;
    int max_resp; // the requester's largest acceptable APDU, in bytes
    uint8_t invoke_id;
    uint8_t sequence_number;
    uint8_t proposed_window_number;
    BACNET_MESSAGE_PRIORITY priority; // network priority of the request, for the reply
} BACNET_CONFIRMED_SERVICE_DATA;

typedef void (*confirmed_function)(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                   BACNET_CONFIRMED_SERVICE_DATA* service_data);
typedef void (*unconfirmed_function)(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);

typedef enum {
    COMMUNICATION_ENABLE = 0,
    COMMUNICATION_DISABLE = 1,
    COMMUNICATION_DISABLE_INITIATION = 2,
    MAX_BACNET_COMMUNICATION_ENABLE_DISABLE = 3
} BACNET_COMMUNICATION_ENABLE_DISABLE;

// The buffer that handlers build their replies in (NPDU and APDU).
extern uint8_t Handler_Transmit_Buffer[MAX_PDU];

#ifdef __cplusplus
extern "C" {
#endif

void apdu_set_confirmed_handler(BACNET_CONFIRMED_SERVICE service_choice, confirmed_function handler);
void apdu_set_unconfirmed_handler(BACNET_UNCONFIRMED_SERVICE service_choice, unconfirmed_function handler);
void apdu_set_unrecognized_service_handler_handler(confirmed_function handler);
// Whether a handler serves the service at this position of the protocol's
// services-supported bit string (BACNET_SERVICES_SUPPORTED numbering).
bool apdu_service_supported(BACNET_SERVICES_SUPPORTED service_supported);
// Removes every registered handler (tests).
void apdu_clear_handlers(void);

// Handles one APDU received from src with the given network priority.
void apdu_handler(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len, BACNET_MESSAGE_PRIORITY priority);

// Request time-out in milliseconds (default 3000) and retries (default 3).
uint16_t apdu_timeout(void);
void apdu_timeout_set(uint16_t milliseconds);
uint8_t apdu_retries(void);
void apdu_retries_set(uint8_t retries);
// Bytes of the max-APDU code of a confirmed request header (0..5); other codes give MAX_APDU.
int apdu_decode_max_apdu(uint8_t code);

// Reply and request headers; each returns its length.
int encode_simple_ack(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice);
int apdu_encode_complex_ack_header(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice);
int bacerror_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice, BACNET_ERROR_CLASS error_class,
                         BACNET_ERROR_CODE error_code);
int reject_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t reject_reason);
int abort_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t abort_reason, bool server);
// Unsegmented confirmed request header accepting replies of up to MAX_APDU.
int apdu_encode_confirmed_request_header(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice);

// Sends apdu (apdu_len bytes, at most MAX_APDU) to dest with the given network
// priority: the NPDU header goes to the start of Handler_Transmit_Buffer and
// the APDU is moved behind it, so the APDU may be built in that buffer at
// offset MAX_NPDU. Returns the datalink's result (bytes sent, or -1).
int apdu_send_reply(BACNET_ADDRESS* dest, BACNET_MESSAGE_PRIORITY priority, const uint8_t* apdu, int apdu_len);

// DeviceCommunicationControl.
bool dcc_communication_enabled(void);
bool dcc_communication_disabled(void);
bool dcc_communication_initiation_disabled(void);
BACNET_COMMUNICATION_ENABLE_DISABLE dcc_enable_status(void);
// Sets the state for `minutes` (0: until changed again).
bool dcc_set_status_duration(BACNET_COMMUNICATION_ENABLE_DISABLE status, uint16_t minutes);
// Counts the duration down; at its end communication is enabled again.
void dcc_timer_seconds(uint32_t seconds);
// The password a DeviceCommunicationControl request must carry (empty: none
// is asked). Longer than 80 characters is refused.
bool handler_dcc_password_set(const char* password);

#ifdef __cplusplus
}
#endif
