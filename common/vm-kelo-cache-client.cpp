// Cache client and the cache protocol's message heads.
#include "vm-kelo-cache-client.h"
#include "vm-guards.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

uint32_t __GetTimeOfDayTimestamp(void) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    // The seconds are widened before the multiplication, so the wrap happens only in the final
    // cast. With tv_sec = 5000000 the product is 5000000000, which becomes 705032704. The result
    // starts over about every 49.7 days, so two timestamps should be compared by their wrapped
    // difference.
    return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

uint32_t __GetMonotonicTimestamp(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut down to whole milliseconds: 2 s and 345678901 ns give 2345.
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

VmError* Vm_Kcd_WriteMessageHead(VmCborBuffer* buffer, uint32_t methodId) {
    // The head promises four items but only three are written here. The caller has to append
    // exactly one more, otherwise the payload is not a complete CBOR array.
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, 4));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, methodId));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, KCD_V1_PROTOCOL_VERSION));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, 1));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, KCD_V1_CREATOR_VERSION));
    return nullptr;
}

VmError* Vm_Kcd_ReadMessageHead(VmCborBuffer* buffer, KcdV1Message* outMessage) {
    *outMessage = KcdV1Message{};
    // The message is zeroed before the first read, so after a failure `MethodId` holds either 0 or
    // the id that was read. The notification handler depends on this when it decides whether a
    // failed message was the end of a transfer job.
    int32_t count = 0;
    uint64_t value = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(buffer, &count));
    if (count != 4) return VM_ERROR_APP("Unexpected length");
    VM_TRY(Vm_CborBuffer_ReadUInteger(buffer, &value));
    // Checked before narrowing: 0x1DDF93DAF would otherwise be cut to 0xDDF93DAF and pass for a
    // known method.
    if (value > UINT32_MAX) return VM_ERROR_APP("Unexpected magic 0x%llX", (unsigned long long)value);
    outMessage->MethodId = (uint32_t)value;
    VM_TRY(Vm_CborBuffer_ReadUInteger(buffer, &value));
    // The id has already been stored at this point, so a message with another version can still be
    // recognised by its method.
    if (value != KCD_V1_PROTOCOL_VERSION) return VM_ERROR_APP("Unexpected version");
    outMessage->ProtocolVersion = (uint32_t)value;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(buffer, &count));
    if (count != 1) return VM_ERROR_APP("Unexpected creator version info length");
    VM_TRY(Vm_CborBuffer_ReadUInteger(buffer, &value));
    // The creator version is only recorded; it is not compared with anything.
    outMessage->CreatorVersion = (uint32_t)value;
    return nullptr;
}

VmError* Vm_Kcd_WriteRequestHead(VmCborBuffer* buffer, uint32_t methodId, const char* clientId,
                                 const char* notifyTopic) {
    VM_TRY(Vm_Kcd_WriteMessageHead(buffer, methodId));
    // Two of the three parameters are written here and the caller owes the third as a single item:
    // a device list for a subscription, an array of two for a sync, an empty array for a clean-up.
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, 3));
    VM_TRY(Vm_CborBuffer_WriteCString(buffer, clientId));
    VM_TRY(Vm_CborBuffer_WriteCString(buffer, notifyTopic));
    return nullptr;
}

// ---- the client -------------------------------------------------------------------

namespace {


VmError* __Publish(VmKeloCacheClient* c, const char* topic, const VmCborBuffer* b) {
    // Only the unread part of the buffer is sent. For a message that was just written the read
    // index is still at the start, so that is the whole message.
    const void* bytes = b->Bytes + b->ReadIndex;
    int length = (int)(b->WriteIndex - b->ReadIndex);
    if (c->Hooks.Publish != nullptr)
        VM_TRY(c->Hooks.Publish(c, topic, bytes, length, 1, false, nullptr));
    else
        VM_TRY(Vm_Mqtt_Publish(&c->Mqtt, topic, bytes, length, 1, false, nullptr));
    return nullptr;
}

VmError* __Subscribe(VmKeloCacheClient* c, const char* pattern, VmMqttCallback callback) {
    // The client itself travels as the callback's user data, and the handlers cast it back. This
    // is why its address has to stay the same while subscriptions exist.
    if (c->Hooks.Subscribe != nullptr)
        VM_TRY(c->Hooks.Subscribe(c, pattern, 1, callback, c));
    else
        VM_TRY(Vm_Mqtt_Subscribe(&c->Mqtt, pattern, 1, callback, c));
    return nullptr;
}

VmError* __PublishSubscription(VmKeloCacheClient* c) {
    CborBufferGuard g;
    VM_TRY(g.Init());
    VM_TRY(Vm_Kcd_WriteRequestHead(&g.B, KCD_SUBSCRIBE_REQUEST, c->ClientId, c->NotifyTopic));
    // The list comes from the daemon copies, not from the caller's entries, so packet entries and
    // entries without id or hash are left out. With no daemon copies an empty list is sent, which
    // is still a full subscription.
    VM_TRY(Vm_KeloCache_CborEncodeDeviceEntries(c->DaemonDeviceEntries, c->DaemonDeviceEntryCount, &g.B));
    VM_TRY(__Publish(c, KCD_V1_SUBSCRIBE_TOPIC, &g.B));
    return nullptr;
}

// Drops everything derived from the caller's entries. The cache is told to let go of the local
// entries before their array is freed, and the states go after the copies whose `OwnerData` points
// into them. The caller's array is only forgotten, not freed.
void __FreeCopies(VmKeloCacheClient* c) {
    (void)Vm_KeloCache_SetDeviceEntries(&c->Cache, nullptr, 0);
    (void)Vm_KeloCache_FreeDeviceEntries(&c->LocalDeviceEntries, &c->LocalDeviceEntryCount);
    (void)Vm_KeloCache_FreeDeviceEntries(&c->DaemonDeviceEntries, &c->DaemonDeviceEntryCount);
    free(c->ValueStates);
    c->ValueStates = nullptr;
    c->ValueStateCount = 0;
    c->UserDeviceEntries = nullptr;
    c->UserDeviceEntryCount = 0;
}

bool __IsServedByDaemon(const VmKeloCacheValueEntry* v) {
    // A datagram entry with neither id nor hash fails this test as well as the packet test, so it
    // gets no copy on either side.
    return !Vm_KeloCache_IsPacketEntry(v) && (v->HasKnownValueId || v->HasKnownValueIdHash);
}

// The caller's entry a copy was made from (through its value state).
struct UserEntry {
    // Null when the copy carries no state; the other two are then null as well.
    VmKeloCacheClientValueState* State = nullptr;
    VmKeloCacheDeviceEntry* Device = nullptr;
    // Null while `Device` is set when the value index lies beyond that device's values.
    VmKeloCacheValueEntry* Value = nullptr;
};

UserEntry __UserEntryOf(VmKeloCacheClient* c, const VmKeloCacheValueEntry* copy) {
    UserEntry u;
    u.State = (VmKeloCacheClientValueState*)copy->OwnerData;
    // The count is 0 while a new set of entries is being built, so a change reported during that
    // time finds no caller's entry and is dropped.
    if (u.State == nullptr || u.State->DeviceIndex >= c->UserDeviceEntryCount) return u;
    u.Device = &c->UserDeviceEntries[u.State->DeviceIndex];
    if (u.State->ValueIndex < u.Device->ValueEntryCount) u.Value = &u.Device->ValueEntries[u.State->ValueIndex];
    return u;
}

VmError* __OnLocalValueEntryChanged(VmKeloCacheContext*, VmKeloCacheDeviceEntry*, VmKeloCacheValueEntry* value,
                                    uint32_t flags, void* userData) {
    auto* c = (VmKeloCacheClient*)userData;
    // `value` is the client's local copy. The flagged fields are carried over to the caller's
    // entry first, so the hook sees the caller's own entry already up to date.
    UserEntry user = __UserEntryOf(c, value);
    if (user.Value == nullptr) return nullptr;
    VmKeloCacheDeviceEntry* userDevice = user.Device;
    VmKeloCacheValueEntry* userValue = user.Value;
    Vm_KeloCache_CopyValueEntryFields(userValue, value, flags);
    if (c->Hooks.OnValueEntryUpdated != nullptr)
        VM_TRY(c->Hooks.OnValueEntryUpdated(c, userDevice, userValue, flags, c->Hooks.UserData));
    return nullptr;
}

// A newer change the caller made while a write was in flight survives the
// daemon's confirmation, which clears the caller's changed value.
void __KeepNewerChange(VmKeloCacheValueEntry* daemonValue, const VmKeloCacheValueEntry* userValue) {
    auto* state = (VmKeloCacheClientValueState*)daemonValue->OwnerData;
    // Without a write in flight, or without a changed value at the caller, the confirmation has
    // nothing to overwrite.
    if (state == nullptr || !state->IsSyncInFlight || !userValue->HasChangedValue) return;
    // The copy still holds the value that was sent. If 20 was sent and the caller has since set
    // 22, then 22 is saved in the state before the confirmation clears it. This only works while
    // the copy has not yet been updated from the message.
    if (userValue->ChangedValue != daemonValue->ChangedValue) {
        state->HasNewerChange = true;
        state->NewerChangedValue = userValue->ChangedValue;
    }
}

// The copies matching `value` (a run in the sorted copies). The place where
// the previous run ended is tried first: the server sends a device's values
// in key order, so a whole device is matched in one walk.
uint32_t __FindCopies(VmKeloCacheDeviceEntry* device, const VmKeloCacheValueEntry* value, uint32_t* hint,
                      VmKeloCacheValueEntry** outFirst) {
    VmKeloCacheValueEntry* all = device->ValueEntries;
    const uint32_t count = device->ValueEntryCount;
    uint32_t first = *hint, end = *hint;
    // The hint is accepted only at the start of a run, since starting in the middle would miss the
    // earlier copies. With sorted keys A, A, B and hint 0, value A gives first = 0 and end = 2, so
    // two copies and hint 2; value B is then found at index 2 without a search.
    if (first < count && Vm_KeloCache_CompareValueEntries(&all[first], value) == 0 &&
        (first == 0 || Vm_KeloCache_CompareValueEntries(&all[first - 1], value) != 0)) {
        while (end < count && Vm_KeloCache_CompareValueEntries(&all[end], value) == 0) ++end;
        *outFirst = &all[first];
    } else {
        // The search returns the number of matches, which becomes an end index once `first` is
        // added below. On a miss the hint stays where it was, because the next value may still
        // match there.
        end = Vm_KeloCache_FindSortedValueEntries(value, all, count, outFirst);
        if (end == 0) return 0;
        first = (uint32_t)(*outFirst - all);
        end += first;
    }
    *hint = end;
    return end - first;
}

VmError* __HandleEntryUpdatedMessage(VmKeloCacheClient* c, VmCborBuffer* b, bool isDevice) {
    int32_t count = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &count));
    if (count != 2) return VM_ERROR_APP("Unexpected param count");
    uint64_t flags64 = 0;
    VM_TRY(Vm_CborBuffer_ReadUInteger(b, &flags64));
    uint32_t flags = (uint32_t)flags64;
    VmKeloCacheDeviceEntry header{};
    // The device is decoded without its values, which leaves the read position at the value array.
    // The values can then be taken one at a time.
    VM_TRY(Vm_KeloCache_CborDecodeDeviceEntry(b, &header, false));
    // The same header is looked up in both arrays because they hold different devices at different
    // places: a device with only packet values has no daemon copy.
    VmKeloCacheDeviceEntry* daemonDevice = nullptr;
    VmKeloCacheDeviceEntry* userDevice = nullptr;
    (void)Vm_KeloCache_FindDeviceEntry(&header, c->DaemonDeviceEntries, c->DaemonDeviceEntryCount, &daemonDevice);
    (void)Vm_KeloCache_FindDeviceEntry(&header, c->UserDeviceEntries, c->UserDeviceEntryCount, &userDevice);
    int32_t valueCount = 0;
    uint32_t hint = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &valueCount));
    // A negative count stands for an array of indefinite length, which the counted loop below
    // cannot walk.
    if (valueCount < 0) return VM_ERROR_APP("Unexpected indefinite array");
    for (int32_t i = 0; i < valueCount; ++i) {
        VmKeloCacheValueEntry value;
        // Decoded even when the device is unknown, since the following value can only be reached
        // by reading past this one.
        VM_TRY(Vm_KeloCache_CborDecodeValueEntry(b, &value));
        // Every copy of the value (the caller may have bound it more than
        // once), each with the caller's entry it was made from.
        VmKeloCacheValueEntry* copies = nullptr;
        uint32_t copyCount = 0;
        if (daemonDevice != nullptr)
            copyCount = __FindCopies(daemonDevice, &value, &hint, &copies);
        // A value the client has no copy of is still announced, with a null value entry and
        // whatever device was found.
        if (copyCount == 0 && c->Hooks.OnValueEntryUpdated != nullptr)
            VM_TRY(c->Hooks.OnValueEntryUpdated(c, userDevice, nullptr, flags, c->Hooks.UserData));
        for (uint32_t k = 0; k < copyCount; ++k) {
            UserEntry user = __UserEntryOf(c, &copies[k]);
            // Has to come before the two copies below, which overwrite both values it compares.
            if (user.Value != nullptr && (flags & VM_KELO_CACHE_FLAG_CHANGED_VALUE))
                __KeepNewerChange(&copies[k], user.Value);
            Vm_KeloCache_CopyValueEntryFields(&copies[k], &value, flags);
            // Copy and caller's entry receive the same flagged fields, so they agree again after
            // each notification; fields without a flag keep their content.
            if (user.Value != nullptr) Vm_KeloCache_CopyValueEntryFields(user.Value, &value, flags);
            // A value bound twice leads to two calls, each with its own entry of the caller.
            if (c->Hooks.OnValueEntryUpdated != nullptr)
                VM_TRY(c->Hooks.OnValueEntryUpdated(c, user.Device, user.Value, flags, c->Hooks.UserData));
        }
    }
    if (isDevice) {
        // Only the changeset and caps bits concern the device's own fields here. The hook below
        // still gets the full flags, and it runs after the values so that it finds them updated.
        uint32_t headerFlags = flags & (VM_KELO_CACHE_FLAG_CHANGESET | VM_KELO_CACHE_FLAG_CAPS);
        if (daemonDevice != nullptr) Vm_KeloCache_CopyDeviceEntryFields(daemonDevice, &header, headerFlags);
        if (userDevice != nullptr) {
            Vm_KeloCache_CopyDeviceEntryFields(userDevice, &header, headerFlags);
            if (c->Hooks.OnDeviceEntryUpdated != nullptr)
                VM_TRY(c->Hooks.OnDeviceEntryUpdated(c, userDevice, flags, c->Hooks.UserData));
        }
    }
    return nullptr;
}

VmError* __EndTransfer(VmKeloCacheClient* c, int64_t status, VmKeloCacheDeviceEntry* entries, uint32_t count) {
    // The job's fields are cleared before the callback runs, so the callback can start the next
    // transfer without being refused, and the finished job cannot be reported a second time.
    VmKeloCacheClientTransferDoneFunc done = c->TransferDone;
    void* userData = c->TransferUserData;
    c->IsTransferPending = false;
    c->TransferDone = nullptr;
    c->TransferUserData = nullptr;
    if (done != nullptr) VM_TRY(done(c, status, entries, count, userData));
    return nullptr;
}

VmError* __HandleTransferedDeviceEntriesMessage(VmKeloCacheClient* c, VmCborBuffer* b) {
    if (!c->IsTransferPending) return nullptr;
    int32_t count = 0;
    int64_t result = -1;
    VmError* error = Vm_CborBuffer_ReadArrayHead(b, &count);
    if (error == nullptr && count != 2) error = VM_ERROR_APP("Unexpected array length");
    if (error == nullptr) error = Vm_CborBuffer_ReadInteger(b, &result);
    // A refusal from the daemon ends the job with the daemon's own status and no entries. The same
    // result is then returned as an error to whoever dispatched the message, unless the callback
    // already failed with one of its own.
    if (error == nullptr && result != 0) {
        VM_TRY(__EndTransfer(c, result, nullptr, 0));
        return VM_ERROR_APP("Unexpected result %lld", (long long)result);
    }
    VmKeloCacheDeviceEntry* entries = nullptr;
    uint32_t entryCount = 0;
    if (error == nullptr) error = Vm_KeloCache_CborDecodeDeviceEntries(b, &entries, &entryCount);
    // Errors are collected up to here instead of returned at once, because a partly decoded list
    // must be freed and the job must end first. The callback's own error is discarded so that the
    // decoding error is the one reported.
    if (error != nullptr) {
        (void)Vm_KeloCache_FreeDeviceEntries(&entries, &entryCount);
        VmError* doneError = __EndTransfer(c, -1, nullptr, 0);
        Vm_Error_FreeError(&doneError);
        return VM_ERROR_TRACE(error);
    }
    // The entries exist only for the duration of the callback and are freed whatever it returns,
    // so a callback that needs them later has to copy them.
    error = __EndTransfer(c, 0, entries, entryCount);
    (void)Vm_KeloCache_FreeDeviceEntries(&entries, &entryCount);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    return nullptr;
}

// The daemon answers a job it refuses with nothing: refused here, it would
// leave the transfer pending for good.
VmError* __CheckTransferable(const VmKeloCacheDeviceEntry* entries, uint32_t count) {
    uint32_t valueCount = 0;
    // A null array is treated as an empty one and ends in the "no value entries" error below.
    for (uint32_t i = 0; entries != nullptr && i < count; ++i)
        for (uint32_t j = 0; j < entries[i].ValueEntryCount; ++j, ++valueCount) {
            const VmKeloCacheValueEntry* v = &entries[i].ValueEntries[j];
            if (Vm_KeloCache_IsPacketEntry(v)) return VM_ERROR_APP("Unable to transfer packet-base value");
            if (!v->HasKnownValueId && !v->HasKnownValueIdHash)
                return VM_ERROR_APP("Unable to transfer unknown value");
        }
    // Values are counted, not devices: two devices without any values are refused too.
    if (valueCount == 0) return VM_ERROR_APP("Job contains no value entries");
    return nullptr;
}

VmError* __PublishSync(VmKeloCacheClient* c, const VmKeloCacheDeviceEntry* device,
                       const VmKeloCacheValueEntry* value) {
    CborBufferGuard g;
    VM_TRY(g.Init());
    VM_TRY(Vm_Kcd_WriteRequestHead(&g.B, KCD_SYNC_VALUE_ENTRY_REQUEST, c->ClientId, c->NotifyTopic));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(&g.B, 2));
    VM_TRY(Vm_CborBuffer_WriteUInteger(&g.B, KCD_SYNC_FIELDS_CHANGED_VALUE));
    // The device is written without its value list; the array of one that follows takes that
    // place, so the daemon sees just the changed value and not the device's other entries.
    VM_TRY(Vm_KeloCache_CborEncodeDeviceEntry(device, &g.B, false));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(&g.B, 1));
    VM_TRY(Vm_KeloCache_CborEncodeValueEntry(value, &g.B));
    VM_TRY(__Publish(c, KCD_V1_SUBSCRIBE_TOPIC, &g.B));
    return nullptr;
}

// Walks the caller's entries in order; `step` gets each one served by the
// daemon with its state and its copy.
template <typename Step>
VmError* __ForEachDaemonValue(VmKeloCacheClient* c, Step step) {
    // Counts values across devices in the same order in which the states were filled. With devices
    // of 2 and 3 values, the second value of the second device has state 2 + 1 = 3.
    uint32_t flat = 0;
    for (uint32_t i = 0; i < c->UserDeviceEntryCount; ++i) {
        VmKeloCacheDeviceEntry* device = &c->UserDeviceEntries[i];
        for (uint32_t j = 0; j < device->ValueEntryCount && flat < c->ValueStateCount; ++j, ++flat) {
            VmKeloCacheClientValueState* state = &c->ValueStates[flat];
            // Packet entries and entries without id or hash have no daemon copy and are passed
            // over, but they still use up an index.
            if (state->Copy != nullptr) VM_TRY(step(device, &device->ValueEntries[j], state, state->Copy));
        }
    }
    return nullptr;
}

VmError* __SyncChangedValues(VmKeloCacheClient* c) {
    return __ForEachDaemonValue(c, [c](VmKeloCacheDeviceEntry* userDevice, VmKeloCacheValueEntry* user,
                                       VmKeloCacheClientValueState* state, VmKeloCacheValueEntry* copy) -> VmError* {
        // The copy's changed flag tells what the daemon has been asked for. Setting 20 marks the
        // copy and sends it; setting 22 meanwhile is remembered as the newer change. The
        // confirmation clears both flags, the next timer run ends the flight and restores 22 at
        // the caller, and the run after that sends it.
        if (user->HasChangedValue && !copy->HasChangedValue && !state->IsSyncInFlight) {
            copy->HasChangedValue = true;
            copy->ChangedValue = user->ChangedValue;
            copy->ChangedTimestamp = user->ChangedTimestamp;
            state->IsSyncInFlight = true;
            VM_TRY(__PublishSync(c, userDevice, user));
        } else if (user->HasChangedValue && copy->HasChangedValue) {
            // The copy holds the value that was sent, so a difference means the caller has changed
            // its mind since.
            if (state->IsSyncInFlight && user->ChangedValue != copy->ChangedValue) {
                state->HasNewerChange = true;
                state->NewerChangedValue = user->ChangedValue;
            }
        } else if (!copy->HasChangedValue && state->IsSyncInFlight) {
            // The copy's flag is only cleared by a notification, so an unmarked copy with a write
            // in flight means that the daemon has answered.
            state->IsSyncInFlight = false;
            if (state->HasNewerChange) {
                // Setting the flag again is enough: the next timer run takes the first branch and
                // sends the value.
                user->HasChangedValue = true;
                user->ChangedValue = state->NewerChangedValue;
                state->HasNewerChange = false;
            }
        }
        return nullptr;
    });
}

// The daemon (back) online: a confirmation may have been lost with it or with
// the broker, so a write still in flight is sent again (the caller's latest
// changed value) rather than waited for forever.
void __RestartSyncsInFlight(VmKeloCacheClient* c) {
    (void)__ForEachDaemonValue(c, [](VmKeloCacheDeviceEntry*, VmKeloCacheValueEntry* user,
                                     VmKeloCacheClientValueState* state, VmKeloCacheValueEntry* copy) -> VmError* {
        if (!state->IsSyncInFlight) return nullptr;
        // A changed value still present at the caller is the latest and is kept. If it is gone,
        // the remembered newer change takes its place, or else the value held by the copy.
        if (!user->HasChangedValue) {
            user->HasChangedValue = true;
            user->ChangedValue = state->HasNewerChange ? state->NewerChangedValue : copy->ChangedValue;
        }
        // With the copy unmarked and nothing in flight, the next timer run sees an unsent change
        // and publishes it; nothing is sent from here.
        copy->HasChangedValue = false;
        state->IsSyncInFlight = false;
        state->HasNewerChange = false;
        return nullptr;
    });
}

}  // namespace

VmError* Vm_KeloCacheClient_HandleStatusMessage(VmMqttContext*, const struct mosquitto_message* message,
                                                void* userData) {
    auto* c = (VmKeloCacheClient*)userData;
    // MQTT payloads are not null-terminated, so the length is checked along with the bytes.
    // Anything other than exactly "true", an empty payload included, counts as offline.
    bool online = message->payloadlen == 4 && memcmp(message->payload, "true", 4) == 0;
    if (!online) {
        // The daemon is gone and its jobs with it.
        if (c->IsTransferPending) VM_TRY(__EndTransfer(c, -1, nullptr, 0));
        return nullptr;
    }
    // The retained status usually arrives right after connecting, before any entries were set, and
    // there is nothing to subscribe then.
    if (c->IsTransferPending || c->UserDeviceEntries == nullptr) return nullptr;
    // This only resets flags, so the subscription below goes out first and the repeated writes
    // follow from the timer.
    __RestartSyncsInFlight(c);
    VM_TRY(__PublishSubscription(c));
    return nullptr;
}

VmError* Vm_KeloCacheClient_HandleRxMessage(VmMqttContext*, const struct mosquitto_message* message, void* userData) {
    auto* c = (VmKeloCacheClient*)userData;
    // Besides skipping empty messages, this keeps a negative length from turning into a huge size
    // in the cast below.
    if (message->payloadlen <= 0) return nullptr;
    // The callback is given no clock, so the engine's own current time is handed back to it.
    VM_TRY(Vm_Kelo_HandleRxData(&c->Kelo, c->Kelo.Now, (const uint8_t*)message->payload, (size_t)message->payloadlen));
    return nullptr;
}

VmError* Vm_KeloCacheClient_HandleNotificationMessage(VmMqttContext*, const struct mosquitto_message* message,
                                                      void* userData) {
    auto* c = (VmKeloCacheClient*)userData;
    CborBufferGuard g;
    VM_TRY(g.Init());
    if (message->payloadlen > 0) VM_TRY(Vm_CborBuffer_Write(&g.B, message->payload, (size_t)message->payloadlen));
    KcdV1Message head;
    // The error is kept instead of returned, because a failed message may still have to end a
    // transfer job further down.
    VmError* error = Vm_Kcd_ReadMessageHead(&g.B, &head);
    if (error == nullptr) {
        switch (head.MethodId) {
            case KCD_DEVICE_ENTRY_UPDATED_NOTIFICATION:
                error = __HandleEntryUpdatedMessage(c, &g.B, true);
                break;
            // This id has the same number as the sync request. The two are told apart by topic:
            // requests go to the daemon's topic, notifications arrive on the client's own.
            case KCD_VALUE_ENTRY_UPDATED_NOTIFICATION:
                error = __HandleEntryUpdatedMessage(c, &g.B, false);
                break;
            case KCD_TRANSFERRED_DEVICE_ENTRIES_NOTIFICATION:
                error = __HandleTransferedDeviceEntriesMessage(c, &g.B);
                break;
            default:
                error = VM_ERROR_APP("Unexpected magic");
                break;
        }
    }
    // A message must be used up exactly; bytes left over mean that the sender's layout differs.
    // Updates it carried have been applied by then.
    if (error == nullptr && g.B.ReadIndex != g.B.WriteIndex)
        error = VM_ERROR_APP("Buffer contains superfluous bytes (WI=%d, RI=%d)", (int)g.B.WriteIndex,
                             (int)g.B.ReadIndex);
    if (error != nullptr) {
        // A job must always end, even on a notification that cannot be read.
        if (c->IsTransferPending && head.MethodId == KCD_TRANSFERRED_DEVICE_ENTRIES_NOTIFICATION) {
            // Reached for example when a transfer notification has an unexpected protocol version:
            // the head reader fails, but has already stored the method id. The callback's error is
            // dropped in favour of the one that caused this.
            VmError* doneError = __EndTransfer(c, -1, nullptr, 0);
            Vm_Error_FreeError(&doneError);
        }
        return VM_ERROR_TRACE(error);
    }
    return nullptr;
}

VmError* Vm_KeloCacheClient_InitializeContext(VmKeloCacheClient* client, uint32_t now, VmKeloSpec* spec,
                                              const char* clientId, const char* notifyTopic, int lineNumber,
                                              const VmKeloCacheClientHooks* hooks) {
    sds rxTopic = sdscatprintf(sdsempty(), "kelo/%d/rx/raw", lineNumber);
    if (rxTopic == nullptr) return VM_ERROR_APP("Unable to format Kelo RX topic");
    *client = VmKeloCacheClient{};
    client->RxTopic = rxTopic;
    // Both strings are copied, so the caller need not keep its own; null is taken as empty text.
    client->ClientId = sdsnew(clientId != nullptr ? clientId : "");
    client->NotifyTopic = sdsnew(notifyTopic != nullptr ? notifyTopic : "");
    if (hooks != nullptr) client->Hooks = *hooks;
    // The engine is set up before the cache, which is given its address.
    Vm_Kelo_InitializeContext(&client->Kelo, nullptr, now);
    // The client is handed over as user data, which is how the change callback finds its way back
    // from the cache to the caller's entries.
    VmKeloCacheHooks cacheHooks{client, nullptr, __OnLocalValueEntryChanged};
    VM_TRY(Vm_KeloCache_InitializeContext(&client->Cache, &client->Kelo, spec, &cacheHooks));

    // MQTT takes the will as part of connecting, so the request has to be complete before the
    // connection is made. The broker publishes it when the connection is lost without a proper
    // disconnect.
    CborBufferGuard will;
    VM_TRY(will.Init());
    VM_TRY(Vm_Kcd_WriteRequestHead(&will.B, KCD_CLEANUP_REQUEST, client->ClientId, client->NotifyTopic));
    // The clean-up has no payload of its own, but the request head announced three parameters, so
    // an empty array fills the third.
    VM_TRY(Vm_CborBuffer_WriteArrayHead(&will.B, 0));
    if (client->Hooks.ConnectWithWill != nullptr) {
        VM_TRY(client->Hooks.ConnectWithWill(client, KCD_V1_SUBSCRIBE_TOPIC, will.B.Bytes, (int)will.B.WriteIndex, 1,
                                             false));
    } else {
        // Set before the call so that finalising also tears down a context whose initialisation
        // failed halfway.
        client->IsMqttInitialized = true;
        VM_TRY(Vm_Mqtt_InitializeContextWithWill(&client->Mqtt, KCD_V1_SUBSCRIBE_TOPIC, will.B.Bytes,
                                                 (int)will.B.WriteIndex, 1, false));
        // Taken as the starting point, so that the timer reacts only to connections made after
        // this one.
        client->SubscribedConnectionCount = client->Mqtt.ConnectionCount;
    }
    VM_TRY(__Subscribe(client, KCD_V1_STATUS_ONLINE_TOPIC, Vm_KeloCacheClient_HandleStatusMessage));
    // The daemon answers on this topic, so it is subscribed here, before any request can be sent.
    VM_TRY(__Subscribe(client, client->NotifyTopic, Vm_KeloCacheClient_HandleNotificationMessage));
    VM_TRY(__Subscribe(client, client->RxTopic, Vm_KeloCacheClient_HandleRxMessage));
    return nullptr;
}

void Vm_KeloCacheClient_FinalizeContext(VmKeloCacheClient* client, VmError** error) {
    if (client == nullptr) return;
    // The cache goes before the engine it works on.
    Vm_KeloCache_FinalizeContext(&client->Cache, error);
    Vm_Kelo_FinalizeContext(&client->Kelo, error);
    // A Finalize hook takes the place of the built-in teardown, just as the connect hook replaces
    // the built-in connection.
    if (client->Hooks.Finalize != nullptr)
        client->Hooks.Finalize(client, error);
    else if (client->IsMqttInitialized)
        Vm_Mqtt_FinalizeContext(&client->Mqtt);
    client->IsMqttInitialized = false;
    __FreeCopies(client);
    // sdsfree ignores null, so strings that were not created cause no trouble.
    sdsfree(client->ClientId);
    sdsfree(client->NotifyTopic);
    sdsfree(client->RxTopic);
    client->ClientId = client->NotifyTopic = client->RxTopic = nullptr;
}

// Splits the caller's entries into a packet set for the local cache and a datagram set for the
// daemon, linked to the originals through one state per value. The caller's array keeps its order,
// since only the copies are sorted. The old copies go first, so there is no return to them if a
// later step fails.
VmError* Vm_KeloCacheClient_SetDeviceEntries(VmKeloCacheClient* client, VmKeloCacheDeviceEntry* entries,
                                             uint32_t count) {
    __FreeCopies(client);
    // Setting null is a way to clear the client: the empty list is still published and replaces
    // the earlier subscription.
    if (entries == nullptr) count = 0;
    uint32_t valueCount = 0;
    for (uint32_t i = 0; i < count; ++i) valueCount += entries[i].ValueEntryCount;
    VmKeloCacheClient& c = *client;
    // The single way out on failure: whatever has been built so far is freed, and the error is
    // passed through.
    auto fail = [&c](VmError* error) {
        __FreeCopies(&c);
        return error;
    };
    // calloc may return null for a size of zero, which would look like a lack of memory.
    if (valueCount > 0) {
        c.ValueStates = (VmKeloCacheClientValueState*)calloc(valueCount, sizeof(VmKeloCacheClientValueState));
        if (c.ValueStates == nullptr) return fail(VM_ERROR_APP("Unable to allocate value states"));
        c.ValueStateCount = valueCount;
    }
    if (count > 0) {
        // Both arrays have room for each device, because a device with packet and datagram values
        // appears in both. Only the part up to its count is in use.
        c.LocalDeviceEntries = (VmKeloCacheDeviceEntry*)calloc(count, sizeof(VmKeloCacheDeviceEntry));
        if (c.LocalDeviceEntries == nullptr) return fail(VM_ERROR_APP("Unable to allocate local device entries"));
        c.DaemonDeviceEntries = (VmKeloCacheDeviceEntry*)calloc(count, sizeof(VmKeloCacheDeviceEntry));
        if (c.DaemonDeviceEntries == nullptr) return fail(VM_ERROR_APP("Unable to allocate daemon device entries"));
    }
    uint32_t stateIndex = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VmKeloCacheDeviceEntry& user = entries[i];
        // Counted first so that each value array gets its exact size. A device with two packet
        // values, one with an id and one with neither gives local = 2 and daemon = 1, but four
        // states.
        uint32_t local = 0, daemon = 0;
        for (uint32_t j = 0; j < user.ValueEntryCount; ++j) {
            if (Vm_KeloCache_IsPacketEntry(&user.ValueEntries[j]))
                ++local;
            else if (__IsServedByDaemon(&user.ValueEntries[j]))
                ++daemon;
        }
        VmKeloCacheDeviceEntry* localCopy = nullptr;
        VmKeloCacheDeviceEntry* daemonCopy = nullptr;
        if (local > 0) {
            localCopy = &c.LocalDeviceEntries[c.LocalDeviceEntryCount++];
            *localCopy = user;
            // The struct copy still points at the caller's values. The count is cleared and the
            // pointer replaced at once, so that the cleanup after a failed allocation finds null
            // here and does not free the caller's memory.
            localCopy->ValueEntryCount = 0;
            localCopy->ValueEntries = (VmKeloCacheValueEntry*)calloc(local, sizeof(VmKeloCacheValueEntry));
            if (localCopy->ValueEntries == nullptr) return fail(VM_ERROR_APP("Unable to allocate local value entries"));
        }
        if (daemon > 0) {
            daemonCopy = &c.DaemonDeviceEntries[c.DaemonDeviceEntryCount++];
            *daemonCopy = user;
            // The same detachment from the caller's values as for the local copy.
            daemonCopy->ValueEntryCount = 0;
            daemonCopy->ValueEntries = (VmKeloCacheValueEntry*)calloc(daemon, sizeof(VmKeloCacheValueEntry));
            if (daemonCopy->ValueEntries == nullptr)
                return fail(VM_ERROR_APP("Unable to allocate daemon value entries"));
        }
        // The state index advances for entries without a copy too, which keeps it in step with the
        // flat index used by the timer's walk.
        for (uint32_t j = 0; j < user.ValueEntryCount; ++j, ++stateIndex) {
            const VmKeloCacheValueEntry& v = user.ValueEntries[j];
            c.ValueStates[stateIndex].DeviceIndex = i;
            c.ValueStates[stateIndex].ValueIndex = j;
            VmKeloCacheDeviceEntry* side = Vm_KeloCache_IsPacketEntry(&v) ? localCopy
                                           : __IsServedByDaemon(&v)       ? daemonCopy
                                                                          : nullptr;
            if (side == nullptr) continue;
            // The count serves as the fill position. It ends at the allocated size because this
            // loop sorts the entries by the same tests as the counting loop.
            VmKeloCacheValueEntry& copy = side->ValueEntries[side->ValueEntryCount++];
            copy = v;
            // Replaces the `OwnerData` taken over from the caller's entry; the caller's own
            // pointer stays untouched in its array.
            copy.OwnerData = &c.ValueStates[stateIndex];
        }
    }
    // Notifications find their copies by key; the timer finds them from the
    // caller's entries through their states.
    for (uint32_t i = 0; i < c.DaemonDeviceEntryCount; ++i) {
        VmKeloCacheDeviceEntry& copies = c.DaemonDeviceEntries[i];
        // Sorting moves the entries, so pointers to them can only be stored in the states
        // afterwards. Each entry carries its `OwnerData` along, which still leads to the right
        // state.
        Vm_KeloCache_SortValueEntries(copies.ValueEntries, copies.ValueEntryCount);
        for (uint32_t j = 0; j < copies.ValueEntryCount; ++j)
            ((VmKeloCacheClientValueState*)copies.ValueEntries[j].OwnerData)->Copy = &copies.ValueEntries[j];
    }
    VmError* error = Vm_KeloCache_SetDeviceEntries(&c.Cache, c.LocalDeviceEntries, c.LocalDeviceEntryCount);
    if (error != nullptr) return fail(VM_ERROR_TRACE(error));
    // Entered only once the copies are complete, because from here on the handlers and the timer
    // act on them.
    c.UserDeviceEntries = entries;
    c.UserDeviceEntryCount = count;
    error = __PublishSubscription(&c);
    // A subscription that could not be sent undoes the local part as well, so packet values are
    // not served either.
    if (error != nullptr) return fail(VM_ERROR_TRACE(error));
    return nullptr;
}

VmError* Vm_KeloCacheClient_TransferDeviceEntries(VmKeloCacheClient* client, const VmKeloCacheDeviceEntry* entries,
                                                  uint32_t count, VmKeloCacheClientTransferDoneFunc done,
                                                  void* userData) {
    // The reply carries no job number, so with two jobs open it could not be told which one it
    // belongs to.
    if (client->IsTransferPending) return VM_ERROR_APP("Unable to start multiple transfer jobs");
    VM_TRY(__CheckTransferable(entries, count));
    CborBufferGuard g;
    VM_TRY(g.Init());
    VM_TRY(Vm_Kcd_WriteRequestHead(&g.B, KCD_TRANSFER_JOB_REQUEST, client->ClientId, client->NotifyTopic));
    VM_TRY(Vm_KeloCache_CborEncodeDeviceEntries(entries, count, &g.B));
    VM_TRY(__Publish(client, KCD_V1_SUBSCRIBE_TOPIC, &g.B));
    // Marked only after the request went out: when publishing fails, the caller gets the error,
    // `done` is not called, and another attempt is possible.
    client->IsTransferPending = true;
    client->TransferDone = done;
    client->TransferUserData = userData;
    return nullptr;
}

VmError* Vm_KeloCacheClient_HandleTimer(VmKeloCacheClient* client, uint32_t now, uint32_t* outWakeupMs) {
    // Connections provided through hooks leave the flag false and skip this; for them the status
    // topic is what triggers a new subscription.
    if (client->IsMqttInitialized && client->Mqtt.ConnectionCount != client->SubscribedConnectionCount) {
        client->SubscribedConnectionCount = client->Mqtt.ConnectionCount;
        if (!client->IsTransferPending && client->UserDeviceEntries != nullptr)
            VM_TRY(__PublishSubscription(client));
    }
    // Runs on each timer call, since the caller changes its entries directly and nothing else
    // notices.
    VM_TRY(__SyncChangedValues(client));
    uint32_t wakeup = VM_KELO_MAX_WAKEUP_MS;
    VM_TRY(Vm_KeloCache_HandleTimer(&client->Cache, now, &wakeup));
    // Written only after each step has succeeded, so on an error the caller's variable keeps its
    // old content.
    if (outWakeupMs != nullptr) *outWakeupMs = wakeup;
    return nullptr;
}
