/*
 * Keeps a fixed table of outstanding confirmed requests, resends their PDUs and ends them on a
 * reply or when retries run out. A slot goes from Idle to Reserved when an id is drawn and to
 * Awaiting once the PDU is copied in, then back to Idle on a matching reply or to Failed after the
 * last retry. InUse must equal the number of slots not Idle, so code that moves a slot into or out
 * of Idle has to adjust it.
 */
#include "bacnet-tsm.h"

#include <string.h>

#include "bacnet-address.h"
#include "bacnet-apdu.h"
#include "bacnet-datalink.h"

namespace {

enum class State : uint8_t { Idle, Reserved, Awaiting, Failed };

struct Transaction {
    State state;
    uint8_t invoke_id;
    uint8_t retries;
    int32_t timer_ms;
    BACNET_ADDRESS dest;
    BACNET_NPDU_DATA npdu_data;
    uint16_t pdu_len;
    uint8_t pdu[MAX_PDU];
};

Transaction Slots[MAX_TSM_TRANSACTIONS];
// Slots not Idle. While there are none the table is not even read, so that
// an idle device keeps none of its pages.
uint8_t InUse;
uint8_t LastInvokeId;

Transaction* FindId(uint8_t id)
{
    if (id == 0 || InUse == 0) {
        return nullptr;
    }
    for (auto& t : Slots) {
        if (t.state != State::Idle && t.invoke_id == id) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace

bool tsm_transaction_available(void)
{
    return InUse < MAX_TSM_TRANSACTIONS;
}

uint8_t tsm_transaction_idle_count(void)
{
    return (uint8_t)(MAX_TSM_TRANSACTIONS - InUse);
}

uint8_t tsm_next_free_invokeID(void)
{
    Transaction* slot = nullptr;
    for (auto& t : Slots) {
        if (t.state == State::Idle) {
            slot = &t;
            break;
        }
    }
    if (!slot) {
        return 0;
    }
    for (int tries = 0; tries < 255; tries++) {
        // Ids run on from the last one and wrap from 255 to 1, so a freed id is not handed out
        // again at once. FindId passes over ids still held.
        LastInvokeId = (uint8_t)(LastInvokeId == 255 ? 1 : LastInvokeId + 1);
        if (!FindId(LastInvokeId)) {
            slot->state = State::Reserved;
            slot->invoke_id = LastInvokeId;
            InUse++;
            return LastInvokeId;
        }
    }
    return 0;
}

void tsm_set_confirmed_unsegmented_transaction(uint8_t invokeID, BACNET_ADDRESS* dest, BACNET_NPDU_DATA* ndpu_data,
                                               uint8_t* apdu, uint16_t apdu_len)
{
    Transaction* t = FindId(invokeID);
    // A refused call leaves the slot Reserved, which the timer skips, so the id stays taken until
    // tsm_free_invoke_id.
    if (!t || t->state != State::Reserved || !dest || !ndpu_data || !apdu || apdu_len > MAX_PDU) {
        return;
    }
    t->state = State::Awaiting;
    t->retries = 0;
    t->timer_ms = apdu_timeout();
    t->dest = *dest;
    t->npdu_data = *ndpu_data;
    t->pdu_len = apdu_len;
    memcpy(t->pdu, apdu, apdu_len);
}

bool tsm_invoke_id_free(uint8_t invokeID)
{
    return FindId(invokeID) == nullptr;
}

bool tsm_invoke_id_failed(uint8_t invokeID)
{
    Transaction* t = FindId(invokeID);
    return t && t->state == State::Failed;
}

void tsm_free_invoke_id(uint8_t invokeID)
{
    if (Transaction* t = FindId(invokeID)) {
        t->state = State::Idle;
        t->invoke_id = 0;
        InUse--;
    }
}

void tsm_timer_milliseconds(uint16_t milliseconds)
{
    if (InUse == 0) {
        return;
    }
    for (auto& t : Slots) {
        if (t.state != State::Awaiting) {
            continue;
        }
        t.timer_ms -= milliseconds;
        if (t.timer_ms > 0) {
            continue;
        }
        // With 2 retries the PDU goes out three times, the first time by the caller, and the third
        // time-out makes it Failed.
        if (t.retries < apdu_retries()) {
            t.retries++;
            t.timer_ms = apdu_timeout();
            datalink_send_pdu(&t.dest, &t.npdu_data, t.pdu, t.pdu_len);
        } else {
            t.state = State::Failed;
        }
    }
}

void tsm_reply_received(const BACNET_ADDRESS* src, uint8_t invokeID)
{
    Transaction* t = FindId(invokeID);
    // A late reply to a Failed transaction changes nothing; its owner still has to free the id.
    if (t && t->state == State::Awaiting && address_match(&t->dest, src)) {
        t->state = State::Idle;
        t->invoke_id = 0;
        InUse--;
    }
}

void tsm_reset(void)
{
    memset(Slots, 0, sizeof Slots);
    InUse = 0;
}
