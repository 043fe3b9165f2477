/*
 * Dispatches each received APDU by its type: requests go to handlers held in two tables indexed by
 * service choice, and replies end a pending transaction. HandleConfirmed unpacks the request
 * header, applies the communication-control state and falls back to a Reject for unserved
 * services. Replies are built in Handler_Transmit_Buffer behind space for the network header and
 * leave through apdu_send_reply. Timed communication control ends only if dcc_timer_seconds is
 * called with the elapsed seconds.
 */
#include "bacnet-apdu.h"

#include <string.h>

#include "bacnet-codec.h"
#include "bacnet-datalink.h"
#include "bacnet-tsm.h"

// One buffer for all replies: building or sending another reply overwrites its contents.
uint8_t Handler_Transmit_Buffer[MAX_PDU];

namespace {

// A null slot means the service is not served, which is also what apdu_service_supported reports.
confirmed_function ConfirmedHandlers[MAX_BACNET_CONFIRMED_SERVICE];
unconfirmed_function UnconfirmedHandlers[MAX_BACNET_UNCONFIRMED_SERVICE];
// Null selects RejectUnrecognized.
confirmed_function UnrecognizedHandler;
uint16_t Timeout = 3000;
uint8_t Retries = 3;

BACNET_COMMUNICATION_ENABLE_DISABLE DccStatus = COMMUNICATION_ENABLE;
uint32_t DccSecondsLeft; // 0: no duration running

// Position of each confirmed and unconfirmed service choice in the
// services-supported bit string; 255 where the protocol has none.
constexpr uint8_t ConfirmedBit[MAX_BACNET_CONFIRMED_SERVICE] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 35, 37, 38, 39, 41, 42, 44, 45};
constexpr uint8_t UnconfirmedBit[MAX_BACNET_UNCONFIRMED_SERVICE] = {26, 27, 28, 29, 30, 31, 32, 33,
                                                                     34, 36, 40, 43, 46, 47, 48};

// Has the confirmed_function signature so that HandleConfirmed can call it like a registered
// handler.
void RejectUnrecognized(uint8_t*, uint16_t, BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* sd)
{
    uint8_t* apdu = &Handler_Transmit_Buffer[MAX_NPDU];
    int len = reject_encode_apdu(apdu, sd->invoke_id, REJECT_REASON_UNRECOGNIZED_SERVICE);
    apdu_send_reply(src, sd->priority, apdu, len);
}

void SendAbort(BACNET_ADDRESS* src, BACNET_MESSAGE_PRIORITY priority, uint8_t invoke_id, uint8_t reason)
{
    uint8_t* apdu = &Handler_Transmit_Buffer[MAX_NPDU];
    // The server flag is true because this device is the one answering the request.
    int len = abort_encode_apdu(apdu, invoke_id, reason, true);
    apdu_send_reply(src, priority, apdu, len);
}

// Header order is flags, size codes, invoke id, two further octets if segmented, then the service
// choice. For 02 05 07 0C the reply limit is 1476, the invoke id 7, the service 12, and the data
// starts at offset 4.
void HandleConfirmed(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len, BACNET_MESSAGE_PRIORITY priority)
{
    if (apdu_len < 4) {
        return;
    }
    BACNET_CONFIRMED_SERVICE_DATA sd = {};
    sd.segmented_message = (apdu[0] & 0x08) != 0;
    sd.more_follows = (apdu[0] & 0x04) != 0;
    sd.segmented_response_accepted = (apdu[0] & 0x02) != 0;
    // Holds the 3-bit code as received, not a number of segments.
    sd.max_segs = (apdu[1] >> 4) & 0x07;
    sd.max_resp = apdu_decode_max_apdu(apdu[1] & 0x0F);
    sd.invoke_id = apdu[2];
    sd.priority = priority;
    uint16_t pos = 3;
    if (sd.segmented_message) {
        // Sequence number and window size push the service choice to offset 5, so six octets are
        // needed.
        if (apdu_len < 6) {
            return;
        }
        sd.sequence_number = apdu[3];
        sd.proposed_window_number = apdu[4];
        pos = 5;
    }
    uint8_t service = apdu[pos++];
    // Comes before the segmentation check so that a disabled device stays silent instead of
    // sending an Abort.
    if (dcc_communication_disabled() && service != SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL &&
        service != SERVICE_CONFIRMED_REINITIALIZE_DEVICE) {
        return;
    }
    if (sd.segmented_message) {
        SendAbort(src, priority, sd.invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    confirmed_function handler = service < MAX_BACNET_CONFIRMED_SERVICE ? ConfirmedHandlers[service] : nullptr;
    if (!handler) {
        handler = UnrecognizedHandler ? UnrecognizedHandler : RejectUnrecognized;
    }
    // pos is already past the service choice, so the handler sees just the service parameters,
    // possibly zero bytes of them.
    handler(apdu + pos, (uint16_t)(apdu_len - pos), src, &sd);
}

} // namespace

// A null handler unregisters the service; a choice outside the table is ignored.
void apdu_set_confirmed_handler(BACNET_CONFIRMED_SERVICE service_choice, confirmed_function handler)
{
    if (service_choice < MAX_BACNET_CONFIRMED_SERVICE) {
        ConfirmedHandlers[service_choice] = handler;
    }
}

void apdu_set_unconfirmed_handler(BACNET_UNCONFIRMED_SERVICE service_choice, unconfirmed_function handler)
{
    if (service_choice < MAX_BACNET_UNCONFIRMED_SERVICE) {
        UnconfirmedHandlers[service_choice] = handler;
    }
}

// Passing null restores the default Reject.
void apdu_set_unrecognized_service_handler_handler(confirmed_function handler)
{
    UnrecognizedHandler = handler;
}

void apdu_clear_handlers(void)
{
    memset(ConfirmedHandlers, 0, sizeof ConfirmedHandlers);
    memset(UnconfirmedHandlers, 0, sizeof UnconfirmedHandlers);
    UnrecognizedHandler = nullptr;
}

// The tables map choice to bit position, so the reverse lookup is a search. A position found in
// neither table is reported as unsupported.
bool apdu_service_supported(BACNET_SERVICES_SUPPORTED service_supported)
{
    for (int i = 0; i < MAX_BACNET_CONFIRMED_SERVICE; i++) {
        if (ConfirmedBit[i] == service_supported) {
            return ConfirmedHandlers[i] != nullptr;
        }
    }
    for (int i = 0; i < MAX_BACNET_UNCONFIRMED_SERVICE; i++) {
        if (UnconfirmedBit[i] == service_supported) {
            return UnconfirmedHandlers[i] != nullptr;
        }
    }
    return false;
}

void apdu_handler(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len, BACNET_MESSAGE_PRIORITY priority)
{
    if (!apdu || apdu_len == 0) {
        return;
    }
    // The upper four bits give the PDU type; the lower four are flags that depend on it.
    switch (apdu[0] & 0xF0) {
    case PDU_TYPE_CONFIRMED_SERVICE_REQUEST:
        HandleConfirmed(src, apdu, apdu_len, priority);
        break;
    case PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST: {
        if (apdu_len < 2 || dcc_communication_disabled()) {
            return;
        }
        uint8_t service = apdu[1];
        // An unserved unconfirmed service is dropped without an answer.
        if (service < MAX_BACNET_UNCONFIRMED_SERVICE && UnconfirmedHandlers[service]) {
            UnconfirmedHandlers[service](apdu + 2, (uint16_t)(apdu_len - 2), src);
        }
        break;
    }
    case PDU_TYPE_SIMPLE_ACK:
    case PDU_TYPE_ERROR:
        // Only the peer and invoke id are passed on. The replies below are handled even while
        // communication is disabled.
        if (apdu_len >= 3) {
            tsm_reply_received(src, apdu[1]);
        }
        break;
    case PDU_TYPE_COMPLEX_ACK:
        if (apdu_len >= 3) {
            // A segmented reply cannot be taken: the transaction ends and the peer is told.
            if (apdu[0] & 0x08) {
                uint8_t* out = &Handler_Transmit_Buffer[MAX_NPDU];
                // The server flag is false here, as this device was the requester in the
                // transaction.
                int len = abort_encode_apdu(out, apdu[1], ABORT_REASON_SEGMENTATION_NOT_SUPPORTED, false);
                apdu_send_reply(src, priority, out, len);
            }
            tsm_reply_received(src, apdu[1]);
        }
        break;
    case PDU_TYPE_REJECT:
    case PDU_TYPE_ABORT:
        // The reason octet is not read, so type and invoke id are enough.
        if (apdu_len >= 2) {
            tsm_reply_received(src, apdu[1]);
        }
        break;
    default:
        break; // segment acks and reserved types
    }
}

uint16_t apdu_timeout(void)
{
    return Timeout;
}

void apdu_timeout_set(uint16_t milliseconds)
{
    Timeout = milliseconds;
}

uint8_t apdu_retries(void)
{
    return Retries;
}

void apdu_retries_set(uint8_t retries)
{
    Retries = retries;
}

int apdu_decode_max_apdu(uint8_t code)
{
    static const int sizes[] = {50, 128, 206, 480, 1024, 1476};
    // HandleConfirmed passes four bits, so codes 6 to 15 reach the fallback.
    return code < 6 ? sizes[code] : MAX_APDU;
}

int encode_simple_ack(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice)
{
    apdu[0] = PDU_TYPE_SIMPLE_ACK;
    apdu[1] = invoke_id;
    apdu[2] = service_choice;
    return 3;
}

// The caller appends the service's result data at the returned offset.
int apdu_encode_complex_ack_header(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice)
{
    apdu[0] = PDU_TYPE_COMPLEX_ACK;
    apdu[1] = invoke_id;
    apdu[2] = service_choice;
    return 3;
}

// Class and code follow as tagged enumerations; with values below 256 the whole PDU is 3 + 2 + 2 =
// 7 bytes.
int bacerror_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice, BACNET_ERROR_CLASS error_class,
                         BACNET_ERROR_CODE error_code)
{
    apdu[0] = PDU_TYPE_ERROR;
    apdu[1] = invoke_id;
    apdu[2] = service_choice;
    int len = 3 + encode_application_enumerated(apdu + 3, error_class);
    return len + encode_application_enumerated(apdu + len, error_code);
}

int reject_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t reject_reason)
{
    apdu[0] = PDU_TYPE_REJECT;
    apdu[1] = invoke_id;
    apdu[2] = reject_reason;
    return 3;
}

int abort_encode_apdu(uint8_t* apdu, uint8_t invoke_id, uint8_t abort_reason, bool server)
{
    // The lowest bit tells the receiver whether the abort comes from the serving side.
    apdu[0] = (uint8_t)(PDU_TYPE_ABORT | (server ? 1 : 0));
    apdu[1] = invoke_id;
    apdu[2] = abort_reason;
    return 3;
}

// Unlike in the reply headers, the invoke id sits at offset 2, after the size octet.
int apdu_encode_confirmed_request_header(uint8_t* apdu, uint8_t invoke_id, uint8_t service_choice)
{
    apdu[0] = PDU_TYPE_CONFIRMED_SERVICE_REQUEST;
    apdu[1] = 0x05; // unspecified segments, up to 1476 bytes
    apdu[2] = invoke_id;
    apdu[3] = service_choice;
    return 4;
}

int apdu_send_reply(BACNET_ADDRESS* dest, BACNET_MESSAGE_PRIORITY priority, const uint8_t* apdu, int apdu_len)
{
    // Also stops a zero or negative length returned by a failed encoder.
    if (apdu_len <= 0 || apdu_len > MAX_APDU) {
        return -1;
    }
    BACNET_NPDU_DATA npdu_data;
    npdu_encode_npdu_data(&npdu_data, false, priority);
    // Encoded aside first, because the header's length decides where the APDU has to go.
    uint8_t header[MAX_NPDU];
    int npdu_len = npdu_encode_pdu(header, dest, nullptr, &npdu_data);
    // The source may lie in this same buffer, at MAX_NPDU, and overlap its destination, so memcpy
    // would not do.
    memmove(&Handler_Transmit_Buffer[npdu_len], apdu, (size_t)apdu_len);
    memcpy(Handler_Transmit_Buffer, header, (size_t)npdu_len);
    return datalink_send_pdu(dest, &npdu_data, Handler_Transmit_Buffer, (unsigned)(npdu_len + apdu_len));
}

// Not the opposite of dcc_communication_disabled: with only initiation disabled, both return
// false.
bool dcc_communication_enabled(void)
{
    return DccStatus == COMMUNICATION_ENABLE;
}

bool dcc_communication_disabled(void)
{
    return DccStatus == COMMUNICATION_DISABLE;
}

bool dcc_communication_initiation_disabled(void)
{
    return DccStatus == COMMUNICATION_DISABLE_INITIATION;
}

BACNET_COMMUNICATION_ENABLE_DISABLE dcc_enable_status(void)
{
    return DccStatus;
}

bool dcc_set_status_duration(BACNET_COMMUNICATION_ENABLE_DISABLE status, uint16_t minutes)
{
    // An unknown status leaves the present state and countdown unchanged.
    if (status >= MAX_BACNET_COMMUNICATION_ENABLE_DISABLE) {
        return false;
    }
    DccStatus = status;
    // 5 minutes become 300 seconds. Enabling clears any running countdown, and 0 minutes starts
    // none.
    DccSecondsLeft = status == COMMUNICATION_ENABLE ? 0 : (uint32_t)minutes * 60u;
    return true;
}

void dcc_timer_seconds(uint32_t seconds)
{
    // Without a running duration, a disabled state stays until it is set again.
    if (DccSecondsLeft == 0) {
        return;
    }
    // Compared before subtracting, so a late or large tick ends the period instead of wrapping the
    // counter.
    if (seconds >= DccSecondsLeft) {
        DccSecondsLeft = 0;
        DccStatus = COMMUNICATION_ENABLE;
    } else {
        DccSecondsLeft -= seconds;
    }
}
