/*
 * Keeps the table of change-of-value subscriptions and sends their notifications in small steps.
 * The subscribe handler adds, renews or cancels entries and requests a first notification;
 * vbg_cov_task then walks the table, one entry per call, through marking changed objects, clearing
 * their change flags, releasing finished invoke ids and sending. Subscriptions refer to a separate
 * address table by index, so several from one device share a slot. Flags and invoke ids of valid
 * entries are changed through SetFlags and SetInvokeId, which keep the counters behind
 * vbg_cov_busy right. vbg_cov_init must succeed before subscriptions can be stored.
 */
#include "vbg-cov.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vbg-common.h"

namespace {

// A new confirmed subscription holds all three bits, 0x07; once its notification has been handed
// to the data link it drops to 0x03.
enum { COV_VALID = 0x01, COV_CONFIRMED = 0x02, COV_SEND = 0x04 };

// AddressIndex points into Addresses. InvokeId 0 means no confirmed notification is in flight, and
// Lifetime 0 means the subscription does not expire.
struct VbgCovSubscription {
    uint8_t Flags;
    uint32_t AddressIndex;
    uint8_t InvokeId;
    uint32_t ProcessIdentifier;
    uint32_t Lifetime;
    uint32_t ObjectType, ObjectInstance;
};

struct VbgCovAddress {
    uint8_t Valid;
    BACNET_ADDRESS Address;
};

VbgCovSubscription* Subscriptions = nullptr;
size_t SubscriptionCount = 0;
VbgCovAddress* Addresses = nullptr;
size_t AddressCount = 0;
// Position of the task's state machine: Phase 0 starts a cycle, 1 to 4 each walk the whole table,
// and Index is the entry the next call handles.
int Phase = 0;
size_t Index = 0;
// Changes of value so far, and their count when the running cycle began.
uint32_t Changes = 0;
uint32_t CycleChanges = 0;
// Valid subscriptions, and those of them with a notification requested or in
// flight: kept wherever a subscription's flags or invoke id change, so that
// the main loop's question whether the task has work costs nothing.
size_t ValidCount = 0;
size_t PendingCount = 0;

// Adds or removes one entry's share of both counters. It has to run with add false before a field
// changes and with add true after, or the counters drift from the table. An entry that is not
// valid contributes nothing.
void Tally(const VbgCovSubscription& s, bool add)
{
    if (!(s.Flags & COV_VALID)) {
        return;
    }
    bool pending = (s.Flags & COV_SEND) || s.InvokeId;
    if (add) {
        ValidCount++;
        PendingCount += pending;
    } else {
        ValidCount--;
        PendingCount -= pending;
    }
}

void SetFlags(VbgCovSubscription& s, uint8_t flags)
{
    // Taking out the old share and adding the new one covers every transition. Clearing COV_SEND
    // while an invoke id is held, for example, leaves PendingCount unchanged, because the entry is
    // still pending.
    Tally(s, false);
    s.Flags = flags;
    Tally(s, true);
}

void SetInvokeId(VbgCovSubscription& s, uint8_t id)
{
    Tally(s, false);
    s.InvokeId = id;
    Tally(s, true);
}

bool SameAddress(const BACNET_ADDRESS& a, const BACNET_ADDRESS& b)
{
    // The lengths are compared before memcmp uses them. With net 0 the peer is local and the MAC
    // decides; otherwise adr must match too, since devices behind one router share its MAC.
    return a.mac_len == b.mac_len && memcmp(a.mac, b.mac, a.mac_len) == 0 && a.net == b.net &&
           (a.net == 0 || (a.len == b.len && memcmp(a.adr, b.adr, a.len) == 0));
}

// Looks through the whole table for a match before taking a free slot, because an earlier free
// slot could otherwise produce a duplicate of an address stored further on. Returns -1 when the
// table is full.
int FindOrAddAddress(const BACNET_ADDRESS* address)
{
    for (size_t i = 0; i < AddressCount; i++) {
        if (Addresses[i].Valid && SameAddress(Addresses[i].Address, *address)) {
            return (int)i;
        }
    }
    for (size_t i = 0; i < AddressCount; i++) {
        if (!Addresses[i].Valid) {
            Addresses[i].Valid = 1;
            Addresses[i].Address = *address;
            return (int)i;
        }
    }
    return -1;
}

// Releases each address slot that no valid subscription refers to. Callers must drop COV_VALID
// from the ending subscription first, or its slot still counts as used.
void CleanAddresses()
{
    for (size_t a = 0; a < AddressCount; a++) {
        bool used = false;
        for (size_t s = 0; s < SubscriptionCount && !used; s++) {
            used = (Subscriptions[s].Flags & COV_VALID) && Subscriptions[s].AddressIndex == a;
        }
        if (!used) {
            Addresses[a].Valid = 0;
        }
    }
}

const BACNET_ADDRESS* AddressOf(const VbgCovSubscription& s)
{
    return s.AddressIndex < AddressCount && Addresses[s.AddressIndex].Valid ? &Addresses[s.AddressIndex].Address
                                                                            : nullptr;
}

void FreeInvoke(VbgCovSubscription& s)
{
    if (s.InvokeId) {
        tsm_free_invoke_id(s.InvokeId);
        SetInvokeId(s, 0);
    }
}

// Tries to send one notification. Each early return leaves COV_SEND set, so the entry stays
// pending and a later cycle tries again.
void Send(VbgCovSubscription& s)
{
    bool confirmed = s.Flags & COV_CONFIRMED;
    // A confirmed notification needs a free transaction and no earlier one of its own in flight;
    // unconfirmed ones skip both conditions.
    if (confirmed && (s.InvokeId || !tsm_transaction_available())) {
        if (s.InvokeId) {
            vbs_logf(VBS_WARNING, "[COV] COV already sending invokeId %d", s.InvokeId);
        }
        if (!tsm_transaction_available()) {
            vbs_logf(VBS_WARNING, "[COV] no transactions available - can't send now");
        }
        return;
    }
    static BACNET_PROPERTY_VALUE values[2];
    if (!Device_Encode_Value_List((BACNET_OBJECT_TYPE)s.ObjectType, s.ObjectInstance, values)) {
        return;
    }
    if (!dcc_communication_enabled()) {
        return;
    }
    const BACNET_ADDRESS* stored = AddressOf(s);
    if (!stored) {
        vbs_logf(VBS_DEBUG, "[COV] notification: dest not found!");
        return;
    }
    // Works on a copy, so the stack calls below, which take a non-const address, cannot alter the
    // stored one.
    BACNET_ADDRESS dest = *stored;
    BACNET_COV_DATA data = {};
    data.subscriberProcessIdentifier = s.ProcessIdentifier;
    data.initiatingDeviceIdentifier = Device_Object_Instance_Number();
    data.monitoredObjectIdentifier = {(BACNET_OBJECT_TYPE)s.ObjectType, s.ObjectInstance};
    data.timeRemaining = s.Lifetime;
    data.listOfValues = values;
    BACNET_NPDU_DATA npdu_data;
    npdu_encode_npdu_data(&npdu_data, confirmed, MESSAGE_PRIORITY_NORMAL);
    uint8_t* pdu = Handler_Transmit_Buffer;
    int npdu_len = npdu_encode_pdu(pdu, &dest, nullptr, &npdu_data);
    int len;
    uint8_t id = 0;
    if (confirmed) {
        // Invoke id 0 means none could be allocated, which matches its meaning in the
        // subscription.
        if (!(id = tsm_next_free_invokeID())) {
            return;
        }
        len = ccov_notify_encode_apdu(pdu + npdu_len, MAX_PDU - (unsigned)npdu_len, id, &data);
    } else {
        len = ucov_notify_encode_apdu(pdu + npdu_len, MAX_PDU - (unsigned)npdu_len, &data);
    }
    if (len <= 0) {
        // No transaction has been set up at this point, so the id must be given back here or it
        // would stay reserved.
        if (id) {
            tsm_free_invoke_id(id);
        }
        return;
    }
    // The id and the transaction are recorded before sending, so the transaction state is in place
    // when the acknowledgement arrives. Phase 3 of the task later collects the outcome.
    if (confirmed) {
        SetInvokeId(s, id);
        tsm_set_confirmed_unsegmented_transaction(id, &dest, &npdu_data, pdu, (uint16_t)(npdu_len + len));
    }
    // The request is cleared only once the data link reports bytes sent.
    if (datalink_send_pdu(&dest, &npdu_data, pdu, (unsigned)(npdu_len + len)) > 0) {
        SetFlags(s, (uint8_t)(s.Flags & ~COV_SEND));
    }
}

} // namespace

bool vbg_cov_init(size_t n, size_t m)
{
    // Dropping earlier tables first makes a repeated init start empty, and leaves the counts at 0
    // should an allocation below fail.
    vbg_cov_free();
    // At least one element is requested because calloc may return null for zero elements, which
    // would look like a failure.
    Subscriptions = (VbgCovSubscription*)calloc(n ? n : 1, sizeof(VbgCovSubscription));
    if (Subscriptions) {
        vbs_logf(VBS_DEBUG, "[COV] allocated mem for %zu COV subscriptions", n);
    }
    Addresses = (VbgCovAddress*)calloc(m ? m : 1, sizeof(VbgCovAddress));
    if (Addresses) {
        vbs_logf(VBS_DEBUG, "[COV] allocated mem for %zu COV addresses", m);
    }
    if (!Subscriptions || !Addresses) {
        vbs_logf(VBS_WARNING, "[COV] failure on init");
        vbg_cov_free();
        return false;
    }
    SubscriptionCount = n;
    AddressCount = m;
    ValidCount = PendingCount = 0;
    Phase = 0;
    Index = 0;
    // Changes keeps running across inits; taking its present value as the baseline stops older
    // changes from making the new table look busy.
    CycleChanges = Changes;
    return true;
}

// Also serves as cleanup for a half-finished init, since free accepts null. Zeroed counts turn the
// table loops and the task into no-ops.
void vbg_cov_free(void)
{
    if (Subscriptions) {
        vbs_logf(VBS_DEBUG, "[COV] freeing COV subscriptions");
    }
    if (Addresses) {
        vbs_logf(VBS_DEBUG, "[COV] freeing COV addresses");
    }
    free(Subscriptions);
    free(Addresses);
    Subscriptions = nullptr;
    Addresses = nullptr;
    SubscriptionCount = AddressCount = 0;
    ValidCount = PendingCount = 0;
}

size_t vbg_cov_address_count(void)
{
    // The pointer decides, not the count: a table initialised with 0 addresses reports 0, while 16
    // is reported only when no table exists.
    return Addresses ? AddressCount : 16;
}

size_t vbg_cov_count(void)
{
    return ValidCount;
}

// Recounts both totals from the table itself, with the same conditions as Tally, and compares them
// with the running counters.
bool vbg_cov_counts_consistent(void)
{
    size_t valid = 0, pending = 0;
    for (size_t i = 0; i < SubscriptionCount; i++) {
        const VbgCovSubscription& s = Subscriptions[i];
        valid += (s.Flags & COV_VALID) != 0;
        pending += (s.Flags & COV_VALID) && ((s.Flags & COV_SEND) || s.InvokeId);
    }
    return valid == ValidCount && pending == PendingCount;
}

void vbg_handler_cov_subscribe(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                               BACNET_CONFIRMED_SERVICE_DATA* sd)
{
    // The reply is built in the transmit buffer that Send also uses, so neither may run while the
    // other still needs its contents.
    uint8_t* apdu = &Handler_Transmit_Buffer[MAX_NPDU];
    int len;
    if (service_len == 0) {
        vbs_logf(VBS_WARNING, "[COV] Missing Required Parameter. Sending Reject!");
        len = reject_encode_apdu(apdu, sd->invoke_id, REJECT_REASON_MISSING_REQUIRED_PARAMETER);
        vbs_logf(VBS_WARNING, "[COV] Sending Reject!");
    } else if (sd->segmented_message) {
        vbs_logf(VBS_WARNING, "Segmented message.  Sending Abort!");
        len = abort_encode_apdu(apdu, sd->invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED, true);
        vbs_logf(VBS_WARNING, "[COV] Sending Abort!");
    } else {
        BACNET_SUBSCRIBE_COV_DATA data = {};
        int decoded = cov_subscribe_decode_service_request(service_request, service_len, &data);
        // An error code of 0 stands for success further down; the class matters only when a code
        // is set.
        BACNET_ERROR_CLASS error_class = ERROR_CLASS_OBJECT;
        BACNET_ERROR_CODE error = 0;
        bool refused = false;
        if (decoded < 0) {
            vbs_logf(VBS_WARNING, "[COV] Unable to decode Request!");
            if (decoded == BACNET_STATUS_ABORT) {
                len = abort_encode_apdu(apdu, sd->invoke_id, (uint8_t)data.error_code, true);
            } else if (decoded == BACNET_STATUS_REJECT) {
                len = reject_encode_apdu(apdu, sd->invoke_id, (uint8_t)data.error_code);
            } else {
                len = bacerror_encode_apdu(apdu, sd->invoke_id, SERVICE_CONFIRMED_SUBSCRIBE_COV, data.error_class,
                                           data.error_code);
            }
            // The decoding failure has already encoded its own reply, so the common error or
            // acknowledgement step must be skipped.
            refused = true;
        } else {
            const BACNET_OBJECT_ID& obj = data.monitoredObjectIdentifier;
            if (!Device_Valid_Object_Id(obj.type, obj.instance)) {
                // Cancelling a subscription to an unknown object is acknowledged rather than
                // refused, as there is nothing to cancel; the next branch does the same for
                // unsupported types.
                error = data.cancellationRequest ? 0 : ERROR_CODE_UNKNOWN_OBJECT;
            } else if (!Device_Value_List_Supported(obj.type)) {
                error = data.cancellationRequest ? 0 : ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED;
            } else {
                VbgCovSubscription* found = nullptr;
                VbgCovSubscription* free_entry = nullptr;
                // One pass finds both the matching entry and the first free one. It cannot stop at
                // a free entry, because the match may come later.
                for (size_t i = 0; i < SubscriptionCount; i++) {
                    VbgCovSubscription& s = Subscriptions[i];
                    if (!(s.Flags & COV_VALID)) {
                        free_entry = free_entry ? free_entry : &s;
                        continue;
                    }
                    const BACNET_ADDRESS* a = AddressOf(s);
                    if (!found && s.ObjectType == obj.type && s.ObjectInstance == obj.instance &&
                        s.ProcessIdentifier == data.subscriberProcessIdentifier && (!a || SameAddress(*a, *src))) {
                        found = &s;
                    }
                }
                if (found) {
                    // An outstanding notification is dropped before the entry changes. If it were
                    // renewed as unconfirmed with the id still set, phase 3 would pass it over and
                    // the id would stay held.
                    FreeInvoke(*found);
                    if (data.cancellationRequest) {
                        SetFlags(*found, 0);
                        CleanAddresses();
                    } else {
                        int a = FindOrAddAddress(src);
                        if (a < 0) {
                            error_class = ERROR_CLASS_RESOURCES;
                            error = ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT;
                        } else {
                            found->AddressIndex = (uint32_t)a;
                            found->Lifetime = data.lifetime;
                            // COV_SEND makes a renewal send the current value again, even without
                            // a change.
                            SetFlags(*found, (uint8_t)(COV_VALID | COV_SEND |
                                                       (data.issueConfirmedNotifications ? COV_CONFIRMED : 0)));
                        }
                    }
                } else if (!data.cancellationRequest) {
                    // No address slot is claimed unless a subscription entry is free, so a refused
                    // request leaves no unused address behind.
                    int a = free_entry ? FindOrAddAddress(src) : -1;
                    if (a < 0) {
                        error_class = ERROR_CLASS_RESOURCES;
                        error = ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT;
                    } else {
                        *free_entry = VbgCovSubscription{};
                        // The reset above bypasses Tally, which works only because a free entry is
                        // not counted. SetFlags comes last, when the other fields are filled in,
                        // and makes the entry count.
                        free_entry->AddressIndex = (uint32_t)a;
                        free_entry->ObjectType = obj.type;
                        free_entry->ObjectInstance = obj.instance;
                        free_entry->ProcessIdentifier = data.subscriberProcessIdentifier;
                        free_entry->Lifetime = data.lifetime;
                        SetFlags(*free_entry, (uint8_t)(COV_VALID | COV_SEND |
                                                        (data.issueConfirmedNotifications ? COV_CONFIRMED : 0)));
                    }
                }
            }
        }
        if (!refused) {
            if (error) {
                len = bacerror_encode_apdu(apdu, sd->invoke_id, SERVICE_CONFIRMED_SUBSCRIBE_COV, error_class, error);
                vbs_logf(VBS_WARNING, "[COV] Sending Error!");
            } else {
                len = encode_simple_ack(apdu, sd->invoke_id, SERVICE_CONFIRMED_SUBSCRIBE_COV);
                vbs_logf(VBS_DEBUG, "[COV] Sending Simple Ack!");
            }
        }
    }
    if (apdu_send_reply(src, sd->priority, apdu, len) <= 0) {
        vbs_logf(VBS_WARNING, "[COV] Failed to send PDU (%s)!", strerror(errno));
    }
}

// Does one small step per call to keep the main loop responsive. A full cycle over 3 entries takes
// 13 calls: one to start and 3 for each of the four phases.
void vbg_cov_task(void)
{
    if (!SubscriptionCount) {
        return;
    }
    if (Phase == 0) {
        Phase = 1;
        Index = 0;
        // Taken before marking begins, so a change noted during the cycle leaves the two counters
        // different and causes another cycle.
        CycleChanges = Changes;
        return;
    }
    VbgCovSubscription& s = Subscriptions[Index];
    bool valid = s.Flags & COV_VALID;
    switch (Phase) {
    case 1:
        // Only marks here. The object's change flag stays up, because other subscribers to the
        // same object may come later in the table.
        if (valid && Device_COV((BACNET_OBJECT_TYPE)s.ObjectType, s.ObjectInstance)) {
            SetFlags(s, (uint8_t)(s.Flags | COV_SEND));
        }
        break;
    case 2:
        // Suppose entries 0 and 1 watch one object that changes after phase 1 has passed 0 but
        // before it reaches 1. Only 1 is marked, and on reaching it this phase marks 0 as well
        // before clearing the flag. An object with no marked subscriber keeps its flag for the
        // next cycle.
        if (valid && (s.Flags & COV_SEND) && Device_COV((BACNET_OBJECT_TYPE)s.ObjectType, s.ObjectInstance)) {
            // The change is every subscriber's, also of those the mark phase had passed before it came.
            for (size_t i = 0; i < SubscriptionCount; i++) {
                VbgCovSubscription& other = Subscriptions[i];
                if ((other.Flags & COV_VALID) && other.ObjectType == s.ObjectType &&
                    other.ObjectInstance == s.ObjectInstance) {
                    SetFlags(other, (uint8_t)(other.Flags | COV_SEND));
                }
            }
            Device_COV_Clear((BACNET_OBJECT_TYPE)s.ObjectType, s.ObjectInstance);
        }
        break;
    case 3:
        // Collects the result of an earlier confirmed send. A free id was already released by the
        // transaction layer and is only forgotten here; a failed one must be released as well.
        if (valid && (s.Flags & COV_CONFIRMED) && s.InvokeId) {
            if (tsm_invoke_id_free(s.InvokeId)) {
                SetInvokeId(s, 0);
            } else if (tsm_invoke_id_failed(s.InvokeId)) {
                FreeInvoke(s);
            }
        }
        break;
    default:
        if (valid && (s.Flags & COV_SEND)) {
            Send(s);
        }
        break;
    }
    // Moves to the next phase after the last entry, and from phase 4 back to 0, so Index stays
    // below SubscriptionCount.
    if (++Index >= SubscriptionCount) {
        Index = 0;
        Phase = Phase == 4 ? 0 : Phase + 1;
    }
}

// Records only that something changed, not which object; phase 1 finds that out. The counter may
// wrap, since it is only tested for inequality.
void vbg_cov_note_change(void)
{
    Changes++;
}

bool vbg_cov_busy(void)
{
    // Work remains while a cycle is under way, a notification is requested or unanswered, or a
    // change came after the last cycle began. Changes without any valid subscription do not count.
    // The signature fits VbgTimerBusy.
    return Phase != 0 || PendingCount != 0 || (ValidCount != 0 && Changes != CycleChanges);
}

void vbg_cov_timer_seconds(uint32_t elapsed)
{
    if (elapsed == 0) {
        return;
    }
    for (size_t i = 0; i < SubscriptionCount; i++) {
        VbgCovSubscription& s = Subscriptions[i];
        if (!(s.Flags & COV_VALID) || s.Lifetime == 0) {
            continue;
        }
        // The comparison must be strict because a stored 0 means no expiry: with 60 seconds left
        // and 60 elapsed the entry has to end here, while 61 becomes 1.
        if (s.Lifetime > elapsed) {
            s.Lifetime -= elapsed;
            continue;
        }
        vbs_logf(VBS_DEBUG, "COVtimer: PID=%u %s %u lifetime %us", s.ProcessIdentifier,
                 bactext_object_type_name(s.ObjectType), s.ObjectInstance, s.Lifetime);
        s.Lifetime = 0;
        // The invoke id is released explicitly, as phase 3 ignores entries that are no longer
        // valid.
        FreeInvoke(s);
        SetFlags(s, 0);
        // One past the last slot, so AddressOf returns null for this entry until it is reused.
        s.AddressIndex = (uint32_t)AddressCount;
        CleanAddresses();
    }
}

// Writes the active subscriptions one after another and returns the total length, 0 when there are
// none. Entries without a valid address are left out.
int vbg_cov_encode_subscriptions(uint8_t* apdu, int size)
{
    int len = 0;
    for (size_t i = 0; i < SubscriptionCount; i++) {
        const VbgCovSubscription& s = Subscriptions[i];
        const BACNET_ADDRESS* a = AddressOf(s);
        if (!(s.Flags & COV_VALID) || !a) {
            continue;
        }
        uint8_t one[64];
        // recipient [0] (BACnetRecipientProcess): recipient [0] as address [1], process identifier [1]
        int n = encode_opening_tag(one, 0);
        n += encode_opening_tag(one + n, 0);
        n += encode_opening_tag(one + n, 1);
        n += encode_application_unsigned(one + n, a->net);
        BACNET_OCTET_STRING bytes;
        // For a remote peer the device address behind the router is reported; on the local
        // network, net 0, it is the MAC.
        if (a->net) {
            octetstring_init(&bytes, a->adr, a->len);
        } else {
            octetstring_init(&bytes, a->mac, a->mac_len);
        }
        n += encode_application_octet_string(one + n, &bytes);
        n += encode_closing_tag(one + n, 1);
        n += encode_closing_tag(one + n, 0);
        n += encode_context_unsigned(one + n, 1, s.ProcessIdentifier);
        n += encode_closing_tag(one + n, 0);
        n += encode_opening_tag(one + n, 1);
        n += encode_context_object_id(one + n, 0, (BACNET_OBJECT_TYPE)s.ObjectType, s.ObjectInstance);
        n += encode_context_enumerated(one + n, 1, PROP_PRESENT_VALUE);
        n += encode_closing_tag(one + n, 1);
        n += encode_context_boolean(one + n, 2, s.Flags & COV_CONFIRMED);
        n += encode_context_unsigned(one + n, 3, s.Lifetime);
        // Each entry is encoded aside first, so it is copied whole or not at all. With size 100
        // and entries of 40 bytes, the third finds 20 left and the call returns -2, although two
        // are already in apdu.
        if (n > size - len) {
            return -2;
        }
        memcpy(apdu + len, one, (size_t)n);
        len += n;
    }
    return len;
}
