// The cache context: packet values, expiry, and the datagram query sequence.
#include "vm-kelo-cache.h"

#include <string.h>

namespace {

// Keeps an array of device entries up to date, both from traffic it overhears and by running query
// sequences through an engine. __KeloEventHandler gathers packet frames and stores broadcast
// values, while Vm_KeloCache_HandleTimer expires old values and starts a sequence when something
// is due. A sequence serves one device: it waits for a bus offer, checks the changeset, looks up
// hashes, writes pending changes, reads values and releases the bus. __Step decides what a state
// does, the action starters send one request or ask for another state, and __Pump follows those
// wishes until an action is pending or the sequence ends. Progress lives in the context, where the
// next engine callback picks it up.
constexpr uint16_t kCommandBroadcastValue = 0x0900;
constexpr uint16_t kCommandRefused = 0x4300;
constexpr uint16_t kCommandHashUnknown = 0x5100;
// The bit of Caps1 that decides between the two kinds of write in __StartNextWrite.
constexpr uint32_t kCaps1SetIfValid = 0x1000;
// The first send counts, so a request gets one retry.
constexpr int32_t kAttemptsPerAction = 2;
// The value flags are included because a new changeset also drops the ids that were looked up for
// the device's values.
constexpr uint32_t kDeviceChangesetFlags =
    VM_KELO_CACHE_FLAG_VALUE_ENTRIES | VM_KELO_CACHE_FLAG_CHANGESET | VM_KELO_CACHE_FLAG_VALUE_ID;
constexpr uint32_t kDeviceCapsFlags = VM_KELO_CACHE_FLAG_VALUE_ENTRIES | VM_KELO_CACHE_FLAG_CAPS;

// A negative subIndex is sign-extended and covers the base: 0x0900 with 5 gives 0x0905, but with
// -1 it gives 0xFFFF whatever the base. __HandleReadReply has to allow for this.
uint16_t __SubCommand(uint16_t base, int8_t subIndex) { return (uint16_t)(base | (uint16_t)(int16_t)subIndex); }

bool __IsDatagramEntry(const VmKeloCacheValueEntry* v) { return !Vm_KeloCache_IsPacketEntry(v); }
bool __IsHashEntry(const VmKeloCacheValueEntry* v) { return __IsDatagramEntry(v) && v->HasKnownValueIdHash; }
// A datagram entry whose value id the cache may use.
bool __HasUsableId(const VmKeloCacheValueEntry* v) {
    return __IsDatagramEntry(v) && v->HasKnownValueId && !v->IsValueIdHashUnknown;
}
// Turns false once the id is found or the device has denied the hash. __HandleChangeset makes it
// true again when the changeset differs.
bool __NeedsIdLookup(const VmKeloCacheValueEntry* v) {
    return __IsHashEntry(v) && !v->HasKnownValueId && !v->IsValueIdHashUnknown;
}
// A refused read is not repeated before its sync interval has passed.
bool __IsRefusalFresh(const VmKeloCacheValueEntry* v, uint32_t now) {
    // The sum and difference wrap in 32 bits and the sign tells past from future. A refusal at
    // 4294967000 with an interval of 1000 ages at 704, so at 200 there are 504 left. This holds
    // while the distances stay below 2^31.
    return v->IsReadRefused && (int32_t)(v->RefusedTimestamp + (uint32_t)v->SyncInterval - now) >= 0;
}

// How much a datagram entry needs a sequence at `now`: 1 for a pending
// change, its sync interval when its value is due (or a refusal has aged),
// else 0 with the time until it is due in *remaining (-1 when due or never).
// Entries no one can serve (no id, no hash, or a hash the device does not
// know) never need one.
int32_t __EntryNeed(const VmKeloCacheValueEntry* v, uint32_t now, int32_t* remaining) {
    *remaining = -1;
    if (!__IsDatagramEntry(v) || !(v->HasKnownValueId || v->HasKnownValueIdHash) || v->IsValueIdHashUnknown) return 0;
    // A pending change outranks the clock, but its level of 1 is low: if nothing else is due,
    // __StartNextRead leaves cached values with longer intervals alone.
    if (v->HasChangedValue) return 1;
    // With no value cached, the refusal's time is the one to count from; CachedTimestamp would
    // belong to a value no longer held.
    uint32_t since = v->IsReadRefused && !v->HasCachedValue ? v->RefusedTimestamp : v->CachedTimestamp;
    int32_t left = (int32_t)(since + (uint32_t)v->SyncInterval - now);
    // A value cached at 1000 with an interval of 60000 has 30000 left at 31000. At 61000 it has 0
    // left and still counts as current; at 61001 it is due and the result is 60000.
    if ((v->HasCachedValue || v->IsReadRefused) && left >= 0) {
        *remaining = left;
        return 0;
    }
    return v->SyncInterval;
}

// Takes the highest need, since reads cover intervals up to that level: with 1000 and 60000 both
// due, 60000 serves both. Without values the result is 0.
int32_t __DeviceNeed(const VmKeloCacheDeviceEntry* d, uint32_t now) {
    int32_t need = 0, remaining = 0;
    for (uint32_t i = 0; i < d->ValueEntryCount; ++i) {
        int32_t level = __EntryNeed(&d->ValueEntries[i], now, &remaining);
        if (level > need) need = level;
    }
    return need;
}

int32_t __Need(const VmKeloCacheContext* c, uint32_t now) {
    int32_t need = 0;
    for (uint32_t i = 0; i < c->DeviceEntryCount; ++i) {
        int32_t level = __DeviceNeed(&c->DeviceEntries[i], now);
        if (level > need) need = level;
    }
    return need;
}

// The entry already holds its new state when the hook runs. A hook error is passed up and stops
// what the caller was doing, including a loop over further entries.
VmError* __NotifyValue(VmKeloCacheContext* c, VmKeloCacheDeviceEntry* d, VmKeloCacheValueEntry* v, uint32_t flags) {
    if (c->Hooks.OnValueEntryChanged == nullptr) return nullptr;
    VM_TRY(c->Hooks.OnValueEntryChanged(c, d, v, flags, c->Hooks.UserData));
    return nullptr;
}

VmError* __NotifyDevice(VmKeloCacheContext* c, VmKeloCacheDeviceEntry* d, uint32_t flags) {
    if (c->Hooks.OnDeviceEntryChanged == nullptr) return nullptr;
    VM_TRY(c->Hooks.OnDeviceEntryChanged(c, d, flags, c->Hooks.UserData));
    return nullptr;
}

// Checks that the user data belongs to this engine. Vm_KeloCache_FinalizeContext clears Kelo, so a
// callback that comes later ends here with an error instead of working on a closed cache.
VmError* __CacheOf(VmKeloContext* kelo, void* userData, VmKeloCacheContext** out) {
    auto* c = (VmKeloCacheContext*)userData;
    if (c == nullptr || c->Kelo != kelo) return VM_ERROR_APP("Invalid Kelo context to cache context conversion");
    *out = c;
    return nullptr;
}

// ---- packet values ----------------------------------------------------------------

VmError* __HandlePacketEnd(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    // Frames hold four bytes, so three frames must have left 12. Any other length means the packet
    // was not gathered whole, and no entry is touched.
    if (c->PacketDataLength != (uint32_t)ev->FrameCount * 4) return VM_ERROR_APP("Unexpected data index");
    for (uint32_t i = 0; i < c->DeviceEntryCount; ++i) {
        VmKeloCacheDeviceEntry* d = &c->DeviceEntries[i];
        for (uint32_t j = 0; j < d->ValueEntryCount; ++j) {
            VmKeloCacheValueEntry* v = &d->ValueEntries[j];
            if (!Vm_KeloCache_IsPacketEntry(v)) continue;
            const VmKeloSpecPacket* p = v->PacketSpec;
            // The packet's own addresses and command decide; the Address of the device entry plays
            // no part, and several entries may take their fields from one packet.
            if (p->Destination != ev->Destination || p->Source != ev->Source || p->Command != ev->Command) continue;
            int64_t raw = 0;
            int32_t missing = 0;
            VM_TRY(Vm_KeloSpec_GetPacketFieldRawValueInteger(c->Spec, v->PacketFieldSpec, c->PacketData,
                                                             c->PacketDataLength, &raw, nullptr, &missing));
            // The entry keeps its earlier value and timestamp, and the remaining entries are still
            // tried.
            if (missing != 0) continue;
            v->HasCachedValue = true;
            v->CachedValue = raw;
            // Moves on even when the value is unchanged, which restarts the expiry time.
            v->CachedTimestamp = ev->Time;
            VM_TRY(__NotifyValue(c, d, v, VM_KELO_CACHE_FLAG_CACHED_VALUE));
        }
    }
    return nullptr;
}

// Stores values that a device sends unasked. As CachedTimestamp moves forward, this also puts off
// the next read of the value.
VmError* __HandleBroadcast(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    for (uint32_t i = 0; i < c->DeviceEntryCount; ++i) {
        VmKeloCacheDeviceEntry* d = &c->DeviceEntries[i];
        // Address is signed: without the cast, 0x8001 would compare as -32767 and miss an unsigned
        // source.
        if ((uint16_t)d->Address != ev->Source) continue;
        for (uint32_t j = 0; j < d->ValueEntryCount; ++j) {
            VmKeloCacheValueEntry* v = &d->ValueEntries[j];
            if (!__HasUsableId(v) || v->ValueId != ev->ValueId) continue;
            if (ev->Command != __SubCommand(kCommandBroadcastValue, v->SubIndex)) continue;
            v->HasCachedValue = true;
            // The step through int32_t makes the top bit a sign, so 0xFFFFFFFF is stored as -1 and
            // not as 4294967295.
            v->CachedValue = (int64_t)(int32_t)ev->Value;
            v->CachedTimestamp = ev->Time;
            v->IsReadRefused = false;
            VM_TRY(__NotifyValue(c, d, v, VM_KELO_CACHE_FLAG_CACHED_VALUE));
        }
    }
    return nullptr;
}

VmError* __KeloEventHandler(VmKeloContext* kelo, const VmKeloEvent* ev, void* userData) {
    VmKeloCacheContext* c = nullptr;
    VM_TRY(__CacheOf(kelo, userData, &c));
    switch (ev->Type) {
        case VM_KELO_EVENT_PACKET_HEADER:
            // Starting over at the header drops the frames of a packet that never reached its end.
            memset(c->PacketData, 0, sizeof c->PacketData);
            c->PacketDataLength = 0;
            return nullptr;
        case VM_KELO_EVENT_PACKET_FRAME:
            if (ev->FrameIndex < 128 && ev->FrameDataLength == 4 && ev->FrameData != nullptr) {
                // Frames must come in order without gaps or repeats: frame 2 is taken when exactly
                // 8 bytes are stored. The second test keeps the copy within PacketData.
                if ((uint32_t)ev->FrameIndex * 4 != c->PacketDataLength ||
                    c->PacketDataLength + 4 > sizeof c->PacketData)
                    return VM_ERROR_APP("Unexpected data index");
                memcpy(c->PacketData + c->PacketDataLength, ev->FrameData, 4);
                c->PacketDataLength += 4;
                return nullptr;
            }
            return VM_ERROR_APP("Unexpected packet frame data received");
        case VM_KELO_EVENT_PACKET_END:
            VM_TRY(__HandlePacketEnd(c, ev));
            return nullptr;
        case VM_KELO_EVENT_DATAGRAM:
            // Datagrams of whatever command come here; __HandleBroadcast compares source, id and
            // command before it stores anything.
            VM_TRY(__HandleBroadcast(c, ev));
            return nullptr;
        default:
            return nullptr;
    }
}

// ---- the sequence -----------------------------------------------------------------

VmError* __Step(VmKeloCacheContext* c, const VmKeloEvent* ev);

// Just notes the wanted state, which __Pump enters later. That makes a run of states a loop
// instead of a recursion, and a second request before then replaces the first.
VmError* __TransitionSequenceTo(VmKeloCacheContext* c, int32_t state) {
    if (!c->IsSequenceActive) return VM_ERROR_APP("Unable to transition without sequence");
    c->NextSequenceState = state;
    return nullptr;
}

// Clearing HasDevice also lets Vm_KeloCache_SetDeviceEntries work again. SequenceState and
// SyncLevel keep their values until __StartSequence resets them.
void __EndSequence(VmKeloCacheContext* c) {
    c->IsSequenceActive = false;
    c->HasBusControl = false;
    c->HasBusOffer = false;
    c->HasDevice = false;
    c->ActionHandler = nullptr;
    c->NextSequenceState = -1;
}

// The engine may be busy with an action that is not ours, so its user data is compared as well.
bool __IsOwnActionRunning(const VmKeloCacheContext* c) {
    return c->Kelo->IsActionActive && c->Kelo->ActionUserData == c;
}

// Follows requested transitions until a state starts an action or the
// sequence ends. A failure that leaves no action running ends the sequence
// through the release (when the bus is held); the first error is returned.
VmError* __Pump(VmKeloCacheContext* c, VmError* error) {
    bool fresh = error != nullptr;
    for (;;) {
        // After a new error with no action of ours running, no callback would come to move the
        // sequence on, so it is moved here. If an action still runs, its callback does that and
        // the states are left alone.
        if (fresh && c->IsSequenceActive && !__IsOwnActionRunning(c)) {
            // An error in a closing state ends the sequence at once; asking for RELEASE again
            // could go round forever.
            if (c->SequenceState == VM_KELO_CACHE_STATE_RELEASE || c->SequenceState == VM_KELO_CACHE_STATE_FAILED ||
                c->SequenceState == VM_KELO_CACHE_STATE_DONE)
                __EndSequence(c);
            else
                c->NextSequenceState = VM_KELO_CACHE_STATE_RELEASE;
        }
        // The error has been acted on. From here it is carried along as the result and does not
        // ask for the release again.
        fresh = false;
        if (!c->IsSequenceActive || c->NextSequenceState < 0) return error;
        c->SequenceState = c->NextSequenceState;
        // Cleared before __Step, which may set it anew. If it is still negative afterwards, either
        // an action is pending or the sequence has ended, and the loop stops.
        c->NextSequenceState = -1;
        VmError* stepError = __Step(c, nullptr);
        if (stepError != nullptr) {
            fresh = true;
            stepError = VM_ERROR_TRACE(stepError);
            Vm_Error_MoveOrFreeError(&error, &stepError);
        }
    }
}

VmError* __StartSequence(VmKeloCacheContext* c);
VmError* __ActionDone(VmKeloCacheContext* c, const VmKeloEvent* ev);
VmError* __FreeBusOffered(VmKeloCacheContext* c, const VmKeloEvent* ev);
VmError* __ReleaseBusToRetryAction(VmKeloCacheContext* c, const VmKeloEvent* ev);

// The engine's completion callback of each sequence step. When the step
// ended the sequence without an error and something is still due, the next
// sequence starts at once and waits for the next offer: an offer between
// two timer ticks is not missed.
template <VmError* (*Step)(VmKeloCacheContext*, const VmKeloEvent*)>
VmError* __SequenceCallback(VmKeloContext* kelo, const VmKeloEvent* ev, void* userData) {
    VmKeloCacheContext* c = nullptr;
    VM_TRY(__CacheOf(kelo, userData, &c));
    // A completion that arrives after the sequence has ended is ignored.
    if (!c->IsSequenceActive) return nullptr;
    VM_TRY(Step(c, ev));
    if (!c->IsSequenceActive && kelo->ActionMatch == nullptr && __Need(c, kelo->Now) > 0) VM_TRY(__StartSequence(c));
    return nullptr;
}

// Runs from an engine callback, outside __Pump, and so has to pump by itself. That follows the
// state a starter may have asked for instead of sending a request.
VmError* __CallActionHandler(VmKeloCacheContext* c) {
    if (c->ActionHandler == nullptr) return VM_ERROR_APP("Unable to call action handler");
    VmError* error = c->ActionHandler(c, c->DeviceAddress);
    if (error != nullptr) error = VM_ERROR_TRACE(error);
    return __Pump(c, error);
}

constexpr auto __OnFreeBus = __SequenceCallback<__FreeBusOffered>;
constexpr auto __OnActionDone = __SequenceCallback<__ActionDone>;
constexpr auto __OnReleasedToRetry = __SequenceCallback<__ReleaseBusToRetryAction>;

// The state's action starter runs at once when the sequence has the device's
// bus (by a reply, or an offer no request has spent yet); otherwise after
// the next offer.
VmError* __GetBusControlAndCallActionHandler(VmKeloCacheContext* c, VmKeloCacheActionFunc starter) {
    // Stored even when it is called at once, because a retry after a timeout calls it again.
    c->ActionHandler = starter;
    c->ActionAttemptsLeft = kAttemptsPerAction;
    if (c->HasBusControl || c->HasBusOffer) {
        // This runs inside __Step under __Pump, which deals with a returned error; pumping here
        // would nest the loop.
        VmError* error = c->ActionHandler(c, c->DeviceAddress);
        if (error != nullptr) return VM_ERROR_TRACE(error);
        return nullptr;
    }
    VM_TRY(Vm_Kelo_WaitForFreeBus(c->Kelo, -1, __OnFreeBus, c));
    return nullptr;
}

// Leaves *outIndex as it was when no entry has the address.
bool __FindDevice(const VmKeloCacheContext* c, uint16_t address, uint32_t* outIndex) {
    for (uint32_t i = 0; i < c->DeviceEntryCount; ++i)
        if ((uint16_t)c->DeviceEntries[i].Address == address) {
            *outIndex = i;
            return true;
        }
    return false;
}

VmError* __FreeBusOffered(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    if (ev->Type != VM_KELO_EVENT_DATAGRAM) {  // no offer in time: the state decides
        c->ActionHandler = nullptr;
        // The event goes to the state as if its action had completed. In the CHANGESET state, for
        // example, it leads to FAILED, and the sequence ends.
        return __Pump(c, __Step(c, ev));
    }
    if (!c->HasDevice) {
        // The sequence belongs to the first device that offers with something
        // due, and reads only what is due there. Another device's offer is
        // left alone: nothing is sent, and the next sequence waits for the
        // next offer.
        uint32_t index = 0;
        // A device without an entry counts as having no need, just like one whose values are
        // current.
        int32_t need = __FindDevice(c, ev->Source, &index) ? __DeviceNeed(&c->DeviceEntries[index], ev->Time) : 0;
        if (need == 0) {
            // Ending without an error lets __SequenceCallback start a new sequence, so the wait
            // goes on for a device that does have something due.
            __EndSequence(c);
            return nullptr;
        }
        c->HasDevice = true;
        c->DeviceEntryIndex = index;
        // Fixed for the rest of the sequence, so reads keep to the level found at its start even
        // while replies change the entries.
        c->SyncLevel = need;
    } else if (ev->Source != c->DeviceAddress) {
        // A retry's offer from another device: this sequence's datagrams
        // belong to the first one, so it ends and the next one starts over.
        c->ActionHandler = nullptr;
        VM_TRY(__Pump(c, __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED)));
        return nullptr;
    }
    // Lets starters send without waiting, until a timeout marks the offer as spent.
    c->HasBusOffer = true;
    c->DeviceAddress = ev->Source;
    return __CallActionHandler(c);
}

// The event is not looked at: bus control counts as given up however the release ended.
// ActionHandler is still set, so the next offer repeats the same request, and ActionAttemptsLeft
// is not renewed.
VmError* __ReleaseBusToRetryAction(VmKeloCacheContext* c, const VmKeloEvent*) {
    c->HasBusControl = false;
    VmError* error = Vm_Kelo_WaitForFreeBus(c->Kelo, -1, __OnFreeBus, c);
    if (error != nullptr) return __Pump(c, VM_ERROR_TRACE(error));
    return nullptr;
}

// With the bus held, it is given back first and __ReleaseBusToRetryAction does the waiting.
// Without it there is nothing to release, so the wait begins directly.
VmError* __ReleaseBusControlAndRetryAction(VmKeloCacheContext* c) {
    VmError* error;
    if (c->HasBusControl)
        error = Vm_Kelo_ReleaseBus(c->Kelo, c->DeviceAddress, -1, -1, -1, __OnReleasedToRetry, c);
    else
        error = Vm_Kelo_WaitForFreeBus(c->Kelo, -1, __OnFreeBus, c);
    if (error != nullptr) return __Pump(c, VM_ERROR_TRACE(error));
    return nullptr;
}

VmError* __ActionDone(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    VmKeloContext* kelo = c->Kelo;
    if (ev->Type == VM_KELO_EVENT_ACTION_TIMEOUT) {
        // The device did not take the request: the offer is spent, and
        // without bus control the next request waits for a new one.
        c->HasBusOffer = false;
        // With two attempts, the first timeout leaves 1 and retries. The second leaves 0 and falls
        // through, so that __Step gets the timeout as the outcome.
        if (--c->ActionAttemptsLeft > 0) return __ReleaseBusControlAndRetryAction(c);
    }
    // A datagram addressed to us brings control of the bus, so the next requests of the sequence
    // go out without waiting for another offer.
    if (ev->Type == VM_KELO_EVENT_DATAGRAM && ev->Destination == kelo->SelfAddress && !c->HasBusControl) {
        c->HasBusControl = true;
        c->DeviceAddress = ev->Source;
    }
    c->ActionHandler = nullptr;
    return __Pump(c, __Step(c, ev));
}

// Needs DeviceEntryIndex to be set, which happens when an offer is accepted. HasDevice then keeps
// the array from being replaced, so the index stays in range.
VmKeloCacheDeviceEntry* __Device(VmKeloCacheContext* c) { return &c->DeviceEntries[c->DeviceEntryIndex]; }

// ---- action starters ----------------------------------------------------------------

VmError* __StartChangesetRead(VmKeloCacheContext* c, uint16_t address) {
    // Sets the index again from the address being spoken to. Without an entry for it the sequence
    // goes to DONE.
    if (!__FindDevice(c, address, &c->DeviceEntryIndex)) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_DONE);
    // Without a changeset the caps and hash states are passed over. Coming from
    // CHANGESET_AFTER_WRITES, this visits WRITES again, which goes on to READS once no change is
    // pending.
    if (!__Device(c)->SupportsGetChangeset) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_WRITES);
    VM_TRY(Vm_Kelo_GetValueById(c->Kelo, address, 0, 0, -1, -1, -1, __OnActionDone, c));
    return nullptr;
}

VmError* __StartCapsRead(VmKeloCacheContext* c, uint16_t address) {
    VM_TRY(Vm_Kelo_GetCaps1(c->Kelo, address, -1, -1, -1, __OnActionDone, c));
    return nullptr;
}

VmError* __StartRelease(VmKeloCacheContext* c, uint16_t address) {
    VM_TRY(Vm_Kelo_ReleaseBus(c->Kelo, address, -1, -1, -1, __OnActionDone, c));
    return nullptr;
}

// Searches from ValueEntryIndex on and leaves the index at the match, where the reply handlers
// pick the entry up. They have to advance it, or the same entry could be found again.
template <typename Pred>
VmKeloCacheValueEntry* __NextEntry(VmKeloCacheContext* c, Pred pred) {
    VmKeloCacheDeviceEntry* d = __Device(c);
    for (uint32_t i = c->ValueEntryIndex; i < d->ValueEntryCount; ++i)
        if (pred(&d->ValueEntries[i])) {
            c->ValueEntryIndex = i;
            return &d->ValueEntries[i];
        }
    // With the index at the end, later searches find nothing until a state sets it back to 0.
    c->ValueEntryIndex = d->ValueEntryCount;
    return nullptr;
}

// Sends one look-up at a time; the reply brings the sequence back to NEXT_HASH and so here for the
// next one.
VmError* __StartNextHashLookup(VmKeloCacheContext* c, uint16_t address) {
    VmKeloCacheValueEntry* v = __NextEntry(c, __NeedsIdLookup);
    if (v == nullptr) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_CHANGESET_AFTER_HASHES);
    VM_TRY(Vm_Kelo_GetValueIdByIdHash(c->Kelo, address, v->ValueIdHash, -1, -1, -1, __OnActionDone, c));
    return nullptr;
}

// A change to a value whose id is not yet known stays pending until a hash look-up supplies the
// id.
bool __NeedsWrite(const VmKeloCacheValueEntry* v) { return __HasUsableId(v) && v->HasChangedValue; }

VmError* __StartNextWrite(VmKeloCacheContext* c, uint16_t address) {
    VmKeloCacheValueEntry* v = __NextEntry(c, __NeedsWrite);
    if (v == nullptr) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_CHANGESET_AFTER_WRITES);
    VmKeloCacheDeviceEntry* d = __Device(c);
    // The low 32 bits are sent: -1 goes out as 0xFFFFFFFF, and __HandleReadReply turns it back
    // into -1.
    uint32_t value = (uint32_t)v->ChangedValue;
    // Caps1 counts just while it is known; a new changeset drops it until it is read again. 0x1003
    // has the bit and takes the first branch, 0x0003 takes the second.
    if (d->HasKnownCaps1 && (d->Caps1 & kCaps1SetIfValid) != 0)
        VM_TRY(Vm_Kelo_SetValueIfValidById(c->Kelo, address, v->ValueId, v->SubIndex, value, -1, -1, -1, __OnActionDone,
                                           c));
    else
        VM_TRY(Vm_Kelo_SetValueById(c->Kelo, address, v->ValueId, v->SubIndex, value, -1, -1, -1, __OnActionDone, c));
    return nullptr;
}

VmError* __StartNextRead(VmKeloCacheContext* c, uint16_t address) {
    uint32_t now = c->Kelo->Now;
    int32_t level = c->SyncLevel;
    // Picks values that are missing and not lately refused, whatever their interval, and those
    // with an interval up to the level. At level 60000, cached values with intervals of 1000 and
    // 60000 are read, and one with 300000 is left alone.
    VmKeloCacheValueEntry* v = __NextEntry(c, [now, level](const VmKeloCacheValueEntry* e) {
        if (!__HasUsableId(e)) return false;
        return (!e->HasCachedValue && !__IsRefusalFresh(e, now)) || e->SyncInterval <= level;
    });
    if (v == nullptr) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_RELEASE);
    VM_TRY(Vm_Kelo_GetValueById(c->Kelo, address, v->ValueId, v->SubIndex, -1, -1, -1, __OnActionDone, c));
    return nullptr;
}

// ---- states ----------------------------------------------------------------------

bool __IsDatagram(const VmKeloEvent* ev) { return ev != nullptr && ev->Type == VM_KELO_EVENT_DATAGRAM; }

VmError* __HandleChangeset(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    VmKeloCacheDeviceEntry* d = __Device(c);
    // The changeset is requested with sub-index 0, so the refusal command is compared without one.
    if (ev->Command == kCommandRefused) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
    // A changeset that was not known before counts as a change, so a first contact also clears the
    // looked-up ids.
    if (!d->HasKnownChangeset || d->Changeset != ev->Value) {
        for (uint32_t i = 0; i < d->ValueEntryCount; ++i) {
            VmKeloCacheValueEntry* v = &d->ValueEntries[i];
            // An id that came without a hash is kept, since there would be no way to look it up
            // again.
            if (!__IsHashEntry(v)) continue;
            v->HasKnownValueId = false;
            v->ValueId = 0;
            // Gives hashes the device once denied another try, as the new changeset may bring
            // them.
            v->IsValueIdHashUnknown = false;
        }
        d->HasKnownCaps1 = false;
        d->HasKnownChangeset = true;
        d->Changeset = ev->Value;
        VM_TRY(__NotifyDevice(c, d, kDeviceChangesetFlags));
    }
    return __TransitionSequenceTo(c, d->SupportsGetCaps1 ? VM_KELO_CACHE_STATE_CAPS : VM_KELO_CACHE_STATE_HASHES);
}

VmError* __HandleHashReply(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    VmKeloCacheDeviceEntry* d = __Device(c);
    if (c->ValueEntryIndex < d->ValueEntryCount) {
        VmKeloCacheValueEntry* v = &d->ValueEntries[c->ValueEntryIndex];
        // The reply has to carry the hash that was asked for. Otherwise the entry stays unresolved
        // and is passed over in this round.
        if (__NeedsIdLookup(v) && v->ValueIdHash == ev->Value) {
            // Id 0 is the changeset: an unknown hash never becomes it.
            if (ev->Command == kCommandHashUnknown || ev->ValueId == 0) {
                // Keeps the entry out of look-ups, reads and writes until a different changeset
                // clears the mark. Without it the same look-up would be repeated in later
                // sequences.
                v->IsValueIdHashUnknown = true;
            } else {
                v->HasKnownValueId = true;
                v->ValueId = ev->ValueId;
                VM_TRY(__NotifyValue(c, d, v, VM_KELO_CACHE_FLAG_VALUE_ID));
            }
        }
    }
    // Advances even when the reply did not fit, so one entry cannot hold up the sequence.
    c->ValueEntryIndex++;
    return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_NEXT_HASH);
}

VmError* __HandleWriteReply(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    VmKeloCacheDeviceEntry* d = __Device(c);
    if (c->ValueEntryIndex < d->ValueEntryCount) {
        VmKeloCacheValueEntry* v = &d->ValueEntries[c->ValueEntryIndex];
        c->ValueEntryIndex++;
        // Stops __NeedsWrite from picking the entry again. Dropping the cached value below makes
        // __StartNextRead fetch it whatever its interval, so the cache shows what the device
        // really holds.
        v->HasChangedValue = false;
        v->ChangedTimestamp = ev->Time;
        v->HasCachedValue = false;  // read back by this sequence
        v->IsReadRefused = false;
        // Requested before the hook runs. If the hook fails and no action is running, __Pump
        // replaces it with RELEASE.
        VM_TRY(__TransitionSequenceTo(c, VM_KELO_CACHE_STATE_NEXT_WRITE));
        VM_TRY(__NotifyValue(c, d, v, VM_KELO_CACHE_FLAG_CHANGED_VALUE));
        return nullptr;
    }
    return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_NEXT_WRITE);
}

VmError* __HandleReadReply(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    VmKeloCacheDeviceEntry* d = __Device(c);
    if (c->ValueEntryIndex >= d->ValueEntryCount) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_NEXT_READ);
    VmKeloCacheValueEntry* v = &d->ValueEntries[c->ValueEntryIndex];
    c->ValueEntryIndex++;
    VM_TRY(__TransitionSequenceTo(c, VM_KELO_CACHE_STATE_NEXT_READ));
    // With SubIndex 2 a refusal is 0x4302. With a negative SubIndex both commands come out the
    // same, 0xFFFF for -1, and a refusal cannot be told apart; the second test then lets the reply
    // count as a value.
    if (ev->Command == __SubCommand(kCommandRefused, v->SubIndex) &&
        ev->Command != __SubCommand(0x0100, v->SubIndex)) {
        v->IsReadRefused = true;  // no value: the entry keeps what it had
        v->RefusedTimestamp = ev->Time;
        return nullptr;
    }
    v->IsReadRefused = false;
    v->HasCachedValue = true;
    v->CachedValue = (int64_t)(int32_t)ev->Value;
    v->CachedTimestamp = ev->Time;
    VM_TRY(__NotifyValue(c, d, v, VM_KELO_CACHE_FLAG_CACHED_VALUE));
    return nullptr;
}

// Looks from the first entry, whatever ValueEntryIndex says, and does not move it.
template <typename Pred>
bool __AnyEntry(VmKeloCacheContext* c, Pred pred) {
    VmKeloCacheDeviceEntry* d = __Device(c);
    for (uint32_t i = 0; i < d->ValueEntryCount; ++i)
        if (pred(&d->ValueEntries[i])) return true;
    return false;
}

// A state entered (ev null) or the completion of its action.
VmError* __Step(VmKeloCacheContext* c, const VmKeloEvent* ev) {
    const bool entering = ev == nullptr;
    const bool datagram = __IsDatagram(ev);
    switch (c->SequenceState) {
        case VM_KELO_CACHE_STATE_START:
            return entering ? __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_CHANGESET) : nullptr;
        case VM_KELO_CACHE_STATE_FAILED:
            // A held bus is given back before the sequence ends.
            if (c->HasBusControl) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_RELEASE);
            __EndSequence(c);
            return nullptr;
        case VM_KELO_CACHE_STATE_DONE:
            __EndSequence(c);
            return nullptr;
        case VM_KELO_CACHE_STATE_RELEASE:
            if (entering) {
                if (!c->HasBusControl) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_DONE);
                return __GetBusControlAndCallActionHandler(c, __StartRelease);
            }
            // Control counts as given up whether the release was answered or timed out, so the
            // sequence is sure to close.
            c->HasBusControl = false;
            return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_DONE);
        case VM_KELO_CACHE_STATE_CHANGESET:
            if (entering) return __GetBusControlAndCallActionHandler(c, __StartChangesetRead);
            if (!datagram) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
            return __HandleChangeset(c, ev);
        case VM_KELO_CACHE_STATE_CAPS:
            if (entering) {
                if (!__Device(c)->SupportsGetCaps1) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_HASHES);
                return __GetBusControlAndCallActionHandler(c, __StartCapsRead);
            }
            if (!datagram) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
            __Device(c)->HasKnownCaps1 = true;
            __Device(c)->Caps1 = ev->Value;
            VM_TRY(__TransitionSequenceTo(c, VM_KELO_CACHE_STATE_HASHES));
            VM_TRY(__NotifyDevice(c, __Device(c), kDeviceCapsFlags));
            return nullptr;
        case VM_KELO_CACHE_STATE_HASHES:
            // This state, like WRITES and READS, chooses what comes next and starts no action, so
            // a completion is not expected here.
            if (!entering) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
            // The scan below starts at the first value; the index may be left over from an earlier
            // stage.
            c->ValueEntryIndex = 0;
            return __TransitionSequenceTo(c, __AnyEntry(c, __NeedsIdLookup) ? VM_KELO_CACHE_STATE_NEXT_HASH
                                                                           : VM_KELO_CACHE_STATE_WRITES);
        case VM_KELO_CACHE_STATE_NEXT_HASH:
            if (entering) return __GetBusControlAndCallActionHandler(c, __StartNextHashLookup);
            // A look-up without an answer fails the whole sequence, unlike a read, which is
            // skipped.
            if (!datagram) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
            return __HandleHashReply(c, ev);
        case VM_KELO_CACHE_STATE_CHANGESET_AFTER_HASHES:
        case VM_KELO_CACHE_STATE_CHANGESET_AFTER_WRITES:
            if (entering) return __GetBusControlAndCallActionHandler(c, __StartChangesetRead);
            if (!datagram) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
            // Both states send the same request and differ in what follows: the first goes on to
            // the writes, the second to the reads.
            return __TransitionSequenceTo(c, c->SequenceState == VM_KELO_CACHE_STATE_CHANGESET_AFTER_HASHES
                                                 ? VM_KELO_CACHE_STATE_WRITES
                                                 : VM_KELO_CACHE_STATE_READS);
        case VM_KELO_CACHE_STATE_WRITES:
            if (!entering) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
            c->ValueEntryIndex = 0;
            return __TransitionSequenceTo(c, __AnyEntry(c, __NeedsWrite) ? VM_KELO_CACHE_STATE_NEXT_WRITE
                                                                        : VM_KELO_CACHE_STATE_READS);
        case VM_KELO_CACHE_STATE_NEXT_WRITE:
            if (entering) return __GetBusControlAndCallActionHandler(c, __StartNextWrite);
            if (!datagram) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
            return __HandleWriteReply(c, ev);
        case VM_KELO_CACHE_STATE_READS:
            if (!entering) return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
            c->ValueEntryIndex = 0;
            return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_NEXT_READ);
        case VM_KELO_CACHE_STATE_NEXT_READ:
            // The sequence returns here after a value is read or skipped, until __StartNextRead
            // finds no more and asks for RELEASE.
            if (entering) return __GetBusControlAndCallActionHandler(c, __StartNextRead);
            if (datagram) return __HandleReadReply(c, ev);
            // Comes after the retry was used up too. One silent value does not keep the others
            // from being read.
            if (ev->Type == VM_KELO_EVENT_ACTION_TIMEOUT) {  // the value is skipped
                c->ValueEntryIndex++;
                return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_NEXT_READ);
            }
            return __TransitionSequenceTo(c, VM_KELO_CACHE_STATE_FAILED);
        default:
            VM_LOG_DEBUG("Unhandled state");
            // Ends the sequence, which would otherwise stay active with nothing to move it on and
            // block new ones.
            __EndSequence(c);
            return nullptr;
    }
}

// Sends nothing yet: with HasBusControl and HasBusOffer false, the CHANGESET state waits for a bus
// offer. HasDevice stays false until one is accepted.
VmError* __StartSequence(VmKeloCacheContext* c) {
    if (c->IsSequenceActive) return VM_ERROR_APP("Unable to start multiple sequences");
    c->IsSequenceActive = true;
    c->HasBusControl = false;
    c->HasBusOffer = false;
    c->HasDevice = false;
    c->SyncLevel = 0;
    c->SequenceState = VM_KELO_CACHE_STATE_START;
    c->NextSequenceState = -1;
    VmError* error = __Step(c, nullptr);
    return __Pump(c, error != nullptr ? VM_ERROR_TRACE(error) : nullptr);
}

}  // namespace

// Registers the address of cache with the engine, so cache must not move until it is finalized.
// kelo and spec are kept as pointers and must live as long, while the hooks are copied.
VmError* Vm_KeloCache_InitializeContext(VmKeloCacheContext* cache, VmKeloContext* kelo, VmKeloSpec* spec,
                                        const VmKeloCacheHooks* hooks) {
    *cache = VmKeloCacheContext{};
    cache->Kelo = kelo;
    cache->Spec = spec;
    if (hooks != nullptr) cache->Hooks = *hooks;
    cache->NextSequenceState = -1;
    VmError* error = Vm_Kelo_SetEventHandler(kelo, __KeloEventHandler, cache);
    if (error != nullptr) {
        cache->Kelo = nullptr;  // the engine's handler is not ours to remove
        Vm_KeloCache_FinalizeContext(cache, nullptr);
        return VM_ERROR_TRACE(error);
    }
    return nullptr;
}

// Accepts a null cache and repeated calls. The device entries are not freed; they stay with
// whoever set them.
void Vm_KeloCache_FinalizeContext(VmKeloCacheContext* cache, VmError** error) {
    if (cache == nullptr) return;
    // A handler that has been set for someone else in the meantime is left in place.
    if (cache->Kelo != nullptr && cache->Kelo->EventHandlerUserData == cache) {
        VmError* e = Vm_Kelo_SetEventHandler(cache->Kelo, nullptr, nullptr);
        // The caller may pass null for error; the failure is then dropped, but its memory is still
        // released.
        if (error != nullptr)
            Vm_Error_MoveOrFreeError(error, &e);
        else
            Vm_Error_FreeError(&e);
    }
    cache->Kelo = nullptr;
    cache->Spec = nullptr;
    cache->IsSequenceActive = false;
}

// A sequence that still waits for an offer does not block a swap, because it holds no index into
// the array until a device is chosen.
bool Vm_KeloCache_CanSetDeviceEntries(const VmKeloCacheContext* cache) { return !cache->HasDevice; }

// Keeps the pointer without copying, so the array must outlive its use here, and the cache writes
// to its entries. Null entries give a count of 0 whatever count says.
VmError* Vm_KeloCache_SetDeviceEntries(VmKeloCacheContext* cache, VmKeloCacheDeviceEntry* entries, uint32_t count) {
    if (!Vm_KeloCache_CanSetDeviceEntries(cache)) return VM_ERROR_APP("Unable to set device entries while a sequence is active");
    cache->DeviceEntries = entries;
    cache->DeviceEntryCount = entries != nullptr ? count : 0;
    return nullptr;
}

// Stores in *outWakeupMs the time until the nearest deadline, at most VM_KELO_MAX_WAKEUP_MS. After
// an error it is left unwritten.
VmError* Vm_KeloCache_HandleTimer(VmKeloCacheContext* cache, uint32_t now, uint32_t* outWakeupMs) {
    uint32_t wakeup = VM_KELO_MAX_WAKEUP_MS;
    // The engine goes first, so entries changed by its callbacks are judged below in their new
    // state.
    VM_TRY(Vm_Kelo_HandleTimer(cache->Kelo, now, &wakeup));
    // Ignores -1, which stands for no deadline; 500 and 30000 give 500.
    auto lower = [&wakeup](int32_t remaining) {
        if (remaining >= 0 && (uint32_t)remaining < wakeup) wakeup = (uint32_t)remaining;
    };
    int32_t need = 0;
    for (uint32_t i = 0; i < cache->DeviceEntryCount; ++i) {
        VmKeloCacheDeviceEntry* d = &cache->DeviceEntries[i];
        for (uint32_t j = 0; j < d->ValueEntryCount; ++j) {
            VmKeloCacheValueEntry* v = &d->ValueEntries[j];
            // Packet entries expire here as well, although __EntryNeed never asks for a sequence
            // on their behalf.
            if (v->HasCachedValue) {
                // Cached at 1000 with a timeout of 10000, a value has 7000 left at 4000 and
                // expires at 11001.
                int32_t remaining = (int32_t)(v->CachedTimestamp + (uint32_t)v->ExpireTimeout - now);
                if (remaining < 0) {
                    // Done before __EntryNeed, so an expired value is already judged as missing in
                    // this pass. CachedValue keeps its last number, and HasCachedValue tells
                    // whether it counts.
                    v->HasCachedValue = false;
                    VM_TRY(__NotifyValue(cache, d, v, VM_KELO_CACHE_FLAG_CACHED_VALUE));
                } else {
                    lower(remaining);
                }
            }
            int32_t remaining = -1;
            int32_t level = __EntryNeed(v, now, &remaining);
            lower(remaining);
            if (level > need) need = level;
        }
    }
    // A running sequence is left to finish; __StartSequence would return an error for a second
    // one.
    if (need > 0 && !cache->IsSequenceActive) {
        VM_TRY(__StartSequence(cache));
        uint32_t engineWakeup = VM_KELO_MAX_WAKEUP_MS;
        // The new sequence has just given the engine something to wait for. Asking again brings
        // that deadline into the wake-up time, which was computed without it.
        VM_TRY(Vm_Kelo_HandleTimer(cache->Kelo, now, &engineWakeup));
        if (engineWakeup < wakeup) wakeup = engineWakeup;
    }
    if (outWakeupMs != nullptr) *outWakeupMs = wakeup;
    return nullptr;
}
