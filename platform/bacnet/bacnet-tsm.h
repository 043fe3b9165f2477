// Transaction state machine for the device's own confirmed requests
// (ASHRAE 135 clause 5.4, client side, unsegmented).
//
// A request takes an invoke id (1..255; 0 means none) with
// tsm_next_free_invokeID, which reserves a transaction slot, and is then
// registered with the whole PDU it sent. Until a reply arrives the PDU is sent
// again after every APDU time-out, up to the APDU retries; then the
// transaction has failed. A reply (SimpleACK, ComplexACK, Error, Reject or
// Abort) from the request's destination ends the transaction and frees its id.
// A failed id stays taken until tsm_free_invoke_id releases it.
#pragma once

#include "bacnet-npdu.h"
#include "bacnet-types.h"

#define MAX_TSM_TRANSACTIONS 32

#ifdef __cplusplus
extern "C" {
#endif

// True when a transaction slot is free.
bool tsm_transaction_available(void);
// Number of free transaction slots (MAX_TSM_TRANSACTIONS when none is in use).
uint8_t tsm_transaction_idle_count(void);
// Reserves a slot and returns its new invoke id, or 0 when none is free.
uint8_t tsm_next_free_invokeID(void);
// Registers the sent PDU (NPDU and APDU, at most MAX_PDU bytes) under a reserved id.
void tsm_set_confirmed_unsegmented_transaction(uint8_t invokeID, BACNET_ADDRESS* dest, BACNET_NPDU_DATA* ndpu_data,
                                               uint8_t* apdu, uint16_t apdu_len);
// True when no transaction (waiting or failed) holds the id.
bool tsm_invoke_id_free(uint8_t invokeID);
// True when the transaction of the id ran out of retries.
bool tsm_invoke_id_failed(uint8_t invokeID);
// Releases the id whatever its state.
void tsm_free_invoke_id(uint8_t invokeID);
// Advances the retry timers by the elapsed milliseconds.
void tsm_timer_milliseconds(uint16_t milliseconds);
// A reply with this invoke id arrived from src.
void tsm_reply_received(const BACNET_ADDRESS* src, uint8_t invokeID);
// Frees every slot (tests).
void tsm_reset(void);

#ifdef __cplusplus
}
#endif
