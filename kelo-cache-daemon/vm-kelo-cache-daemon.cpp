// The cache server: subscriptions, merging, notifications and transfer jobs.
#include "vm-kelo-cache-daemon.h"
#include "vm-guards.h"

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

using Node = VmKeloCacheDaemonSubscription;


VmError* __GetNowTimestampInternal(VmKeloCacheDaemonContext* c, uint32_t* now) {
    if (c->Hooks.GetNow != nullptr) {
        VM_TRY(c->Hooks.GetNow(c, now, c->Hooks.UserData));
        return nullptr;
    }
    *now = __GetMonotonicTimestamp();
    return nullptr;
}

VmError* __Publish(VmKeloCacheDaemonContext* c, const char* topic, const void* payload, int length, bool retain) {
    if (c->Hooks.Publish != nullptr)
        VM_TRY(c->Hooks.Publish(c, topic, payload, length, 1, retain, nullptr));
    else
        VM_TRY(Vm_Mqtt_Publish(&c->Mqtt, topic, payload, length, 1, retain, nullptr));
    return nullptr;
}

VmError* __PublishBuffer(VmKeloCacheDaemonContext* c, const char* topic, const VmCborBuffer* b) {
    VM_TRY(__Publish(c, topic, b->Bytes + b->ReadIndex, (int)(b->WriteIndex - b->ReadIndex), false));
    return nullptr;
}

VmError* __SendToLine(VmKeloContext*, const uint8_t* data, size_t length, void* userData) {
    auto* c = (VmKeloCacheDaemonContext*)userData;
    VM_TRY(__Publish(c, c->TxTopic, data, (int)length, false));
    return nullptr;
}

// ---- subscriptions ------------------------------------------------------------------

void __FreeNode(Node* n) {
    if (n == nullptr) return;
    sdsfree(n->ClientId);
    sdsfree(n->NotifyTopic);
    (void)Vm_KeloCache_FreeDeviceEntries(&n->DeviceEntries, &n->DeviceEntryCount);
    free(n);
}

void __Unlink(Node* n) {
    n->Prev->Next = n->Next;
    n->Next->Prev = n->Prev;
    n->Next = n->Prev = n;
}

void __Append(VmKeloCacheDaemonContext* c, Node* n) {
    Node* head = &c->Subscriptions;
    n->Prev = head->Prev;
    n->Next = head;
    head->Prev->Next = n;
    head->Prev = n;
}

// A finished job still in the list (until the next merge) is found last.
Node* __Find(VmKeloCacheDaemonContext* c, const char* clientId, const char* notifyTopic, bool isJob) {
    for (Node* n = c->Subscriptions.Next; n != &c->Subscriptions; n = n->Next)
        if (n->IsJob == isJob && n != c->FinishedJob && strcmp(n->ClientId, clientId) == 0 && strcmp(n->NotifyTopic, notifyTopic) == 0)
            return n;
    return nullptr;
}

uint32_t __ValueCount(const VmKeloCacheDeviceEntry* entries, uint32_t count) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) n += entries[i].ValueEntryCount;
    return n;
}

// What a merged or job copy starts with: no changeset, no ids found by hash,
// no cached values; intervals, expiry and pending changes are kept.
void __ClearLearned(VmKeloCacheValueEntry* v) {
    if (v->HasKnownValueIdHash) {
        v->HasKnownValueId = false;
        v->ValueId = 0;
    }
    v->HasCachedValue = false;
    v->CachedValue = 0;
    v->IsValueIdHashUnknown = false;
    v->IsReadRefused = false;
    v->OwnerData = nullptr;
}

void __FreeMerged(VmKeloCacheDaemonContext* c) {
    free(c->MergedValueEntries);
    free(c->MergedDeviceEntries);
    c->MergedValueEntries = nullptr;
    c->MergedDeviceEntries = nullptr;
    c->MergedDeviceEntryCount = 0;
}

VmError* __ActivateJob(VmKeloCacheDaemonContext* c, Node* job, uint32_t now) {
    VmKeloCacheDeviceEntry* copies = nullptr;
    uint32_t copyCount = 0;
    if (job->DeviceEntryCount > 0) {
        copies = (VmKeloCacheDeviceEntry*)calloc(job->DeviceEntryCount, sizeof(VmKeloCacheDeviceEntry));
        if (copies == nullptr) return VM_ERROR_APP("Unable to allocate job device entries");
    }
    for (uint32_t i = 0; i < job->DeviceEntryCount; ++i) {
        VmError* error = Vm_KeloCache_CopyDeviceEntry(&job->DeviceEntries[i], &copies[i]);
        if (error != nullptr) {
            (void)Vm_KeloCache_FreeDeviceEntries(&copies, &copyCount);
            Vm_Error_FreeError(&error);
            return VM_ERROR_APP("Unable to allocate job value entries");
        }
        ++copyCount;
        copies[i].HasKnownChangeset = false;
        copies[i].Changeset = 0;
        for (uint32_t j = 0; j < copies[i].ValueEntryCount; ++j) __ClearLearned(&copies[i].ValueEntries[j]);
    }
    VmError* error = Vm_KeloCache_SetDeviceEntries(&c->Cache, copies, copyCount);
    if (error != nullptr) {
        (void)Vm_KeloCache_FreeDeviceEntries(&copies, &copyCount);
        return VM_ERROR_TRACE(error);
    }
    (void)Vm_KeloCache_FreeDeviceEntries(&c->JobDeviceEntries, &c->JobDeviceEntryCount);
    c->JobDeviceEntries = copies;
    c->JobDeviceEntryCount = copyCount;
    c->ActiveJob = job;
    job->JobDeadline = now + c->JobTimeoutMs;
    if (Vm_Log_GetLogLevel() > 4) {
        sds dump = sdsempty();
        if (Vm_KeloCache_FormatDeviceEntries(copies, copyCount, true, &dump) == nullptr) VM_LOG_DEBUG("%s", dump);
        sdsfree(dump);
    }
    return nullptr;
}

// One device per address, in address order, each with its values sorted by
// key (the look-ups of notifications and syncs are binary searches).
VmError* __MergeSubscriptions(VmKeloCacheDaemonContext* c, uint32_t now) {
    if (!Vm_KeloCache_CanSetDeviceEntries(&c->Cache)) {
        c->IsMergePending = true;
        return nullptr;
    }
    c->IsMergePending = false;
    if (c->FinishedJob != nullptr) {
        VM_TRY(Vm_KeloCache_SetDeviceEntries(&c->Cache, c->MergedDeviceEntries, c->MergedDeviceEntryCount));
        __Unlink(c->FinishedJob);
        __FreeNode(c->FinishedJob);
        c->FinishedJob = nullptr;
    }

    // Every device entry of the subscriptions, grouped by address, each group
    // in list order.
    uint32_t sourceRoom = 0, valueRoom = 0;
    for (Node* n = c->Subscriptions.Next; n != &c->Subscriptions; n = n->Next) {
        if (n->IsJob) continue;
        sourceRoom += n->DeviceEntryCount;
        valueRoom += __ValueCount(n->DeviceEntries, n->DeviceEntryCount);
    }
    const size_t sourceSlots = sourceRoom > 0 ? sourceRoom : 1;
    MallocPtr<const VmKeloCacheDeviceEntry*> sourceArray(
        (const VmKeloCacheDeviceEntry**)malloc(sourceSlots * sizeof(void*)));
    MallocPtr<const VmKeloCacheValueEntry*> pickedArray(
        (const VmKeloCacheValueEntry**)malloc((valueRoom > 0 ? valueRoom : 1) * sizeof(void*)));
    MallocPtr<uint32_t> firstArray((uint32_t*)malloc(sourceSlots * sizeof(uint32_t)));
    MallocPtr<VmKeloCacheDeviceEntry> deviceArray(
        (VmKeloCacheDeviceEntry*)calloc(sourceSlots, sizeof(VmKeloCacheDeviceEntry)));
    if (!sourceArray || !pickedArray || !firstArray || !deviceArray) return VM_ERROR_APP("OOM");
    const VmKeloCacheDeviceEntry** sources = sourceArray.get();
    const VmKeloCacheValueEntry** picked = pickedArray.get();
    uint32_t* firsts = firstArray.get();
    VmKeloCacheDeviceEntry* devices = deviceArray.get();
    uint32_t sourceCount = 0;
    for (Node* n = c->Subscriptions.Next; n != &c->Subscriptions; n = n->Next)
        for (uint32_t i = 0; !n->IsJob && i < n->DeviceEntryCount; ++i) sources[sourceCount++] = &n->DeviceEntries[i];
    std::stable_sort(sources, sources + sourceCount,
                     [](const VmKeloCacheDeviceEntry* a, const VmKeloCacheDeviceEntry* b) {
                         return a->Address < b->Address;
                     });

    // Per address: the device header (from the previous merged set when it
    // has the address, so that learned capabilities survive, else from the
    // first subscription) and, of the values that match each other, the
    // first in list order. Values nothing can match are left out.
    // Each subscription's values are sorted: merging them run by run keeps,
    // among equal ones, the list order.
    auto keyLess = [](const VmKeloCacheValueEntry* a, const VmKeloCacheValueEntry* b) {
        return Vm_KeloCache_CompareValueEntries(a, b) < 0;
    };
    uint32_t deviceCount = 0, valueCount = 0;
    for (uint32_t i = 0, j = 0; i < sourceCount; i = j) {
        const uint32_t first = valueCount;
        for (j = i; j < sourceCount && sources[j]->Address == sources[i]->Address; ++j) {
            const uint32_t run = valueCount;
            for (uint32_t k = 0; k < sources[j]->ValueEntryCount; ++k) {
                const VmKeloCacheValueEntry* v = &sources[j]->ValueEntries[k];
                if (v->HasKnownValueId || v->HasKnownValueIdHash) picked[valueCount++] = v;
            }
            std::inplace_merge(picked + first, picked + run, picked + valueCount, keyLess);
        }
        valueCount = (uint32_t)(std::unique(picked + first, picked + valueCount,
                                            [](const VmKeloCacheValueEntry* a, const VmKeloCacheValueEntry* b) {
                                                return Vm_KeloCache_CompareValueEntries(a, b) == 0;
                                            }) -
                                picked);
        const VmKeloCacheDeviceEntry* previous = Vm_KeloCache_FindSortedDeviceEntry(
            sources[i]->Address, c->MergedDeviceEntries, c->MergedDeviceEntryCount);
        VmKeloCacheDeviceEntry& d = devices[deviceCount];
        d = previous != nullptr ? *previous : *sources[i];
        d.HasKnownChangeset = false;
        d.Changeset = 0;
        d.ValueEntries = nullptr;
        d.ValueEntryCount = valueCount - first;
        firsts[deviceCount++] = first;
    }

    // The values, each from the previous merged set's match when there is
    // one, else from the subscription, all without what was learned.
    MallocPtr<VmKeloCacheValueEntry> valueArray(
        (VmKeloCacheValueEntry*)calloc(valueCount > 0 ? valueCount : 1, sizeof(VmKeloCacheValueEntry)));
    if (!valueArray) return VM_ERROR_APP("OOM");
    VmKeloCacheValueEntry* values = valueArray.get();
    for (uint32_t i = 0; i < deviceCount; ++i) {
        VmKeloCacheDeviceEntry& d = devices[i];
        const VmKeloCacheDeviceEntry* previous =
            Vm_KeloCache_FindSortedDeviceEntry(d.Address, c->MergedDeviceEntries, c->MergedDeviceEntryCount);
        d.ValueEntries = &values[firsts[i]];
        // Both sorted by key: the previous set is walked alongside.
        uint32_t p = 0;
        const uint32_t previousCount = previous != nullptr ? previous->ValueEntryCount : 0;
        for (uint32_t k = 0; k < d.ValueEntryCount; ++k) {
            const VmKeloCacheValueEntry* v = picked[firsts[i] + k];
            while (p < previousCount && Vm_KeloCache_CompareValueEntries(&previous->ValueEntries[p], v) < 0) ++p;
            bool matched = p < previousCount && Vm_KeloCache_CompareValueEntries(&previous->ValueEntries[p], v) == 0;
            d.ValueEntries[k] = matched ? previous->ValueEntries[p] : *v;
            __ClearLearned(&d.ValueEntries[k]);
        }
    }
    // The arrays hold no more than they need: no room for duplicates.
    if (deviceCount < sourceSlots) {
        auto* shrunk =
            (VmKeloCacheDeviceEntry*)realloc(deviceArray.get(), (deviceCount > 0 ? deviceCount : 1) * sizeof(*devices));
        if (shrunk != nullptr) {
            (void)deviceArray.release();
            deviceArray.reset(shrunk);
            devices = shrunk;
        }
    }

    // The cache is handed the new set before the old one is freed.
    VmError* error = nullptr;
    if (c->ActiveJob == nullptr) {
        Node* job = nullptr;
        for (Node* n = c->Subscriptions.Prev; n != &c->Subscriptions; n = n->Prev)
            if (n->IsJob) {
                job = n;
                break;
            }
        if (job != nullptr) {
            VM_LOG_DEBUG("Found next transfer job, activating it...");
            error = __ActivateJob(c, job, now);
        } else {
            error = Vm_KeloCache_SetDeviceEntries(&c->Cache, devices, deviceCount);
            if (error == nullptr) (void)Vm_KeloCache_FreeDeviceEntries(&c->JobDeviceEntries, &c->JobDeviceEntryCount);
        }
    }
    // On an error the cache keeps what it served: the previous set stays.
    if (error != nullptr) return VM_ERROR_TRACE(error);
    __FreeMerged(c);
    c->MergedDeviceEntries = deviceArray.release();
    c->MergedDeviceEntryCount = deviceCount;
    c->MergedValueEntries = valueArray.release();
    return nullptr;
}

// ---- notifications --------------------------------------------------------------------

// All thirteen value fields; returns whether anything changed.
bool __CopyAllValueFields(VmKeloCacheValueEntry* d, const VmKeloCacheValueEntry* s) {
    bool changed = Vm_KeloCache_CopyValueEntryFields(
        d, s, VM_KELO_CACHE_FLAG_VALUE_ID | VM_KELO_CACHE_FLAG_CACHED_VALUE | VM_KELO_CACHE_FLAG_CHANGED_VALUE);
    if (d->HasKnownValueIdHash != s->HasKnownValueIdHash || d->ValueIdHash != s->ValueIdHash ||
        d->SubIndex != s->SubIndex || d->SyncInterval != s->SyncInterval || d->ExpireTimeout != s->ExpireTimeout) {
        d->HasKnownValueIdHash = s->HasKnownValueIdHash;
        d->ValueIdHash = s->ValueIdHash;
        d->SubIndex = s->SubIndex;
        d->SyncInterval = s->SyncInterval;
        d->ExpireTimeout = s->ExpireTimeout;
        changed = true;
    }
    return changed;
}

VmError* __PublishEntryNotification(VmKeloCacheDaemonContext* c, Node* n, uint32_t methodId, uint32_t flags,
                                    const VmKeloCacheDeviceEntry* device, const VmKeloCacheValueEntry* values,
                                    uint32_t valueCount) {
    CborBufferGuard g;
    VM_TRY(g.Init());
    VM_TRY(Vm_Kcd_WriteMessageHead(&g.B, methodId));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(&g.B, 2));
    VM_TRY(Vm_CborBuffer_WriteUInteger(&g.B, flags));
    VM_TRY(Vm_KeloCache_CborEncodeDeviceEntry(device, &g.B, false));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(&g.B, (int32_t)valueCount));
    for (uint32_t i = 0; i < valueCount; ++i) VM_TRY(Vm_KeloCache_CborEncodeValueEntry(&values[i], &g.B));
    VM_TRY(__PublishBuffer(c, n->NotifyTopic, &g.B));
    return nullptr;
}

// A subscription's values that match the needle (a job's, kept in the
// client's order, by a linear search; the others' sorted).
uint32_t __FindValues(const Node* n, VmKeloCacheDeviceEntry* device, const VmKeloCacheValueEntry* needle,
                      VmKeloCacheValueEntry** outFirst) {
    if (!n->IsJob)
        return Vm_KeloCache_FindSortedValueEntries(needle, device->ValueEntries, device->ValueEntryCount, outFirst);
    (void)Vm_KeloCache_FindValueEntry(needle, device->ValueEntries, device->ValueEntryCount, outFirst);
    return *outFirst != nullptr ? 1 : 0;
}

VmError* __NotifySubscriptions(VmKeloCacheDaemonContext* c, const VmKeloCacheDeviceEntry* device,
                               const VmKeloCacheValueEntry* values, uint32_t valueCount, uint32_t flags,
                               uint32_t methodId) {
    for (Node* n = c->Subscriptions.Next; n != &c->Subscriptions; n = n->Next) {
        for (uint32_t i = 0; i < n->DeviceEntryCount; ++i) {
            VmKeloCacheDeviceEntry* sd = &n->DeviceEntries[i];
            if (sd->Address != device->Address) continue;
            bool changed =
                Vm_KeloCache_CopyDeviceEntryFields(sd, device, VM_KELO_CACHE_FLAG_CHANGESET | VM_KELO_CACHE_FLAG_CAPS);
            for (uint32_t j = 0; j < valueCount; ++j) {
                VmKeloCacheValueEntry* matches = nullptr;
                uint32_t matchCount = __FindValues(n, sd, &values[j], &matches);
                for (uint32_t k = 0; k < matchCount; ++k)
                    if (__CopyAllValueFields(&matches[k], &values[j])) changed = true;
            }
            if (!changed) continue;
            if (valueCount == 0)
                VM_TRY(__PublishEntryNotification(c, n, methodId, flags, sd, nullptr, 0));
            else if (valueCount == 1)
                VM_TRY(__PublishEntryNotification(c, n, methodId, flags, sd, values, 1));
            else
                VM_TRY(__PublishEntryNotification(c, n, methodId, flags, sd, sd->ValueEntries, sd->ValueEntryCount));
        }
    }
    return nullptr;
}

VmError* __PublishTransferred(VmKeloCacheDaemonContext* c, Node* job, int64_t result) {
    CborBufferGuard g;
    VM_TRY(g.Init());
    VM_TRY(Vm_Kcd_WriteMessageHead(&g.B, KCD_TRANSFERRED_DEVICE_ENTRIES_NOTIFICATION));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(&g.B, 2));
    VM_TRY(Vm_CborBuffer_WriteInteger(&g.B, result));
    VM_TRY(Vm_KeloCache_CborEncodeDeviceEntries(job->DeviceEntries, job->DeviceEntryCount, &g.B));
    VM_TRY(__PublishBuffer(c, job->NotifyTopic, &g.B));
    return nullptr;
}

VmError* __EndActiveJob(VmKeloCacheDaemonContext* c, int64_t result, uint32_t now) {
    Node* job = c->ActiveJob;
    c->ActiveJob = nullptr;
    c->FinishedJob = job;
    VmError* error = __PublishTransferred(c, job, result);
    VM_LOG_DEBUG("Remove active transfer job");
    VmError* mergeError = __MergeSubscriptions(c, now);
    if (error == nullptr) error = mergeError;
    else Vm_Error_FreeError(&mergeError);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    return nullptr;
}

bool __IsJobComplete(const Node* job) {
    for (uint32_t i = 0; i < job->DeviceEntryCount; ++i)
        for (uint32_t j = 0; j < job->DeviceEntries[i].ValueEntryCount; ++j) {
            const VmKeloCacheValueEntry& v = job->DeviceEntries[i].ValueEntries[j];
            if (!v.HasCachedValue || v.HasChangedValue) return false;
        }
    return true;
}

VmKeloCacheDaemonContext* __ContextOf(VmKeloCacheContext* cache, void* userData) {
    auto* c = (VmKeloCacheDaemonContext*)userData;
    return c != nullptr && &c->Cache == cache ? c : nullptr;
}

VmError* __OnDeviceEntryChanged(VmKeloCacheContext* cache, VmKeloCacheDeviceEntry* device, uint32_t flags,
                                void* userData) {
    VmKeloCacheDaemonContext* c = __ContextOf(cache, userData);
    if (c == nullptr) return VM_ERROR_APP("Invalid cache context");
    bool withValues = (flags & VM_KELO_CACHE_FLAG_VALUE_ENTRIES) != 0;
    VM_TRY(__NotifySubscriptions(c, device, withValues ? device->ValueEntries : nullptr,
                                 withValues ? device->ValueEntryCount : 0, flags,
                                 KCD_DEVICE_ENTRY_UPDATED_NOTIFICATION));
    return nullptr;
}

VmError* __OnValueEntryChanged(VmKeloCacheContext* cache, VmKeloCacheDeviceEntry* device, VmKeloCacheValueEntry* value,
                               uint32_t flags, void* userData) {
    VmKeloCacheDaemonContext* c = __ContextOf(cache, userData);
    if (c == nullptr) return VM_ERROR_APP("Invalid cache context");
    VM_TRY(__NotifySubscriptions(c, device, value, 1, flags, KCD_VALUE_ENTRY_UPDATED_NOTIFICATION));
    if (c->ActiveJob != nullptr && __IsJobComplete(c->ActiveJob)) VM_TRY(__EndActiveJob(c, 0, c->Kelo.Now));
    return nullptr;
}

// ---- requests ------------------------------------------------------------------------------

VmError* __CheckNonEmptyJob(const VmKeloCacheDeviceEntry* entries, uint32_t count) {
    VM_ASSERT(entries != nullptr);
    if (__ValueCount(entries, count) == 0) return VM_ERROR_APP("Job contains no value entries");
    return nullptr;
}

// The bounds of a new or replacing request (`replaced`: the node whose
// entries it replaces, or null).
VmError* __CheckBounds(VmKeloCacheDaemonContext* c, bool isJob, const VmKeloCacheDeviceEntry* entries, uint32_t count,
                       const Node* replaced) {
    const char* what = isJob ? "Transfer job" : "Subscription";
    uint32_t values = __ValueCount(entries, count);
    if (count > VM_KELO_CACHE_DAEMON_MAX_DEVICES)
        return VM_ERROR_APP("%s refused: %u device entries, at most %u in one request", what, (unsigned)count,
                            (unsigned)VM_KELO_CACHE_DAEMON_MAX_DEVICES);
    if (values > VM_KELO_CACHE_DAEMON_MAX_CLIENT_VALUES)
        return VM_ERROR_APP("%s refused: %u value entries, at most %u in one request", what, (unsigned)values,
                            (unsigned)VM_KELO_CACHE_DAEMON_MAX_CLIENT_VALUES);
    uint32_t nodes = 0, held = 0;
    for (Node* n = c->Subscriptions.Next; n != &c->Subscriptions; n = n->Next) {
        if (n == c->FinishedJob) continue;  // removed at the next merge
        nodes += n->IsJob == isJob;
        if (n != replaced) held += __ValueCount(n->DeviceEntries, n->DeviceEntryCount);
    }
    const uint32_t most = isJob ? VM_KELO_CACHE_DAEMON_MAX_JOBS : VM_KELO_CACHE_DAEMON_MAX_CLIENTS;
    if (replaced == nullptr && nodes >= most)
        return VM_ERROR_APP("%s refused: %u %s held, at most %u", what, (unsigned)nodes,
                            isJob ? "transfer jobs are" : "clients are", (unsigned)most);
    if (held + values > VM_KELO_CACHE_DAEMON_MAX_VALUES)
        return VM_ERROR_APP("%s refused: %u value entries held and %u asked for, at most %u in all", what,
                            (unsigned)held, (unsigned)values, (unsigned)VM_KELO_CACHE_DAEMON_MAX_VALUES);
    return nullptr;
}

// Gives freed heap back to the system after a clean-up (where the C library
// can: musl's allocator returns freed memory by itself).
void __TrimHeap() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Accepted entries carry no cached values of the client's.
void __ClearCachedValues(VmKeloCacheDeviceEntry* entries, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = 0; j < entries[i].ValueEntryCount; ++j) {
            entries[i].ValueEntries[j].HasCachedValue = false;
            entries[i].ValueEntries[j].CachedValue = 0;
        }
}

struct EntryList {
    VmKeloCacheDeviceEntry* Entries = nullptr;
    uint32_t Count = 0;
    ~EntryList() { (void)Vm_KeloCache_FreeDeviceEntries(&Entries, &Count); }
};

VmError* __NewNode(const char* clientId, const char* notifyTopic, bool isJob, EntryList* list, Node** out) {
    auto* n = (Node*)calloc(1, sizeof(Node));
    if (n == nullptr) return VM_ERROR_APP("OOM");
    n->ClientId = sdsnew(clientId);
    n->NotifyTopic = sdsnew(notifyTopic);
    if (n->ClientId == nullptr || n->NotifyTopic == nullptr) {
        __FreeNode(n);
        return VM_ERROR_APP("OOM");
    }
    n->Next = n->Prev = n;
    n->IsJob = isJob;
    n->DeviceEntries = list->Entries;
    n->DeviceEntryCount = list->Count;
    list->Entries = nullptr;
    list->Count = 0;
    *out = n;
    return nullptr;
}

VmError* __RemoveSubscription(VmKeloCacheDaemonContext* c, Node* n, uint32_t now) {
    if (n == nullptr) return nullptr;
    __Unlink(n);
    __FreeNode(n);
    VmError* error = __MergeSubscriptions(c, now);
    __TrimHeap();
    if (error != nullptr) return VM_ERROR_TRACE(error);
    return nullptr;
}

VmError* __HandleSubscribe(VmKeloCacheDaemonContext* c, VmCborBuffer* b, const char* clientId,
                           const char* notifyTopic, Node* existing, uint32_t now) {
    EntryList list;
    VM_TRY(Vm_KeloCache_CborDecodeDeviceEntries(b, &list.Entries, &list.Count));
    if (__ValueCount(list.Entries, list.Count) == 0) {
        // An empty subscription: the client wants nothing served any more.
        VM_TRY(__RemoveSubscription(c, existing, now));
        return nullptr;
    }
    VM_TRY(__CheckNonEmptyJob(list.Entries, list.Count));
    VM_TRY(__CheckBounds(c, false, list.Entries, list.Count, existing));
    __ClearCachedValues(list.Entries, list.Count);
    for (uint32_t i = 0; i < list.Count; ++i)
        Vm_KeloCache_SortValueEntries(list.Entries[i].ValueEntries, list.Entries[i].ValueEntryCount);
    if (existing != nullptr) {
        (void)Vm_KeloCache_FreeDeviceEntries(&existing->DeviceEntries, &existing->DeviceEntryCount);
        existing->DeviceEntries = list.Entries;
        existing->DeviceEntryCount = list.Count;
        list.Entries = nullptr;
        list.Count = 0;
    } else {
        Node* n = nullptr;
        VM_TRY(__NewNode(clientId, notifyTopic, false, &list, &n));
        __Append(c, n);
    }
    VM_TRY(__MergeSubscriptions(c, now));
    return nullptr;
}

VmError* __HandleTransferJob(VmKeloCacheDaemonContext* c, VmCborBuffer* b, const char* clientId,
                             const char* notifyTopic, uint32_t now) {
    if (__Find(c, clientId, notifyTopic, true) != nullptr) return VM_ERROR_APP("Non-unique subscription ID");
    EntryList list;
    VM_TRY(Vm_KeloCache_CborDecodeDeviceEntries(b, &list.Entries, &list.Count));
    VM_TRY(__CheckNonEmptyJob(list.Entries, list.Count));
    VM_TRY(__CheckBounds(c, true, list.Entries, list.Count, nullptr));
    __ClearCachedValues(list.Entries, list.Count);
    Node* n = nullptr;
    VM_TRY(__NewNode(clientId, notifyTopic, true, &list, &n));
    __Append(c, n);
    VM_TRY(__MergeSubscriptions(c, now));
    return nullptr;
}

// The changed-value fields of the client's entry, into the matches of its
// subscription's entries and of the merged set.
void __SyncInto(VmKeloCacheDaemonContext* c, Node* n, const VmKeloCacheDeviceEntry* device,
                const VmKeloCacheValueEntry* value) {
    VmKeloCacheDeviceEntry* d = nullptr;
    (void)Vm_KeloCache_FindDeviceEntry(device, n->DeviceEntries, n->DeviceEntryCount, &d);
    VmKeloCacheValueEntry* matches = nullptr;
    uint32_t count = d != nullptr ? __FindValues(n, d, value, &matches) : 0;
    for (uint32_t k = 0; k < count; ++k)
        Vm_KeloCache_CopyValueEntryFields(&matches[k], value, VM_KELO_CACHE_FLAG_CHANGED_VALUE);
    d = Vm_KeloCache_FindSortedDeviceEntry(device->Address, c->MergedDeviceEntries, c->MergedDeviceEntryCount);
    count = d != nullptr ? Vm_KeloCache_FindSortedValueEntries(value, d->ValueEntries, d->ValueEntryCount, &matches) : 0;
    for (uint32_t k = 0; k < count; ++k)
        Vm_KeloCache_CopyValueEntryFields(&matches[k], value, VM_KELO_CACHE_FLAG_CHANGED_VALUE);
}

VmError* __HandleSync(VmKeloCacheDaemonContext* c, VmCborBuffer* b, Node* n) {
    if (n == nullptr) return VM_ERROR_APP("Unable to find existing subscription");
    int32_t count = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &count));
    if (count != 2) return VM_ERROR_APP("Unexpected array length");
    uint64_t mask = 0;
    VM_TRY(Vm_CborBuffer_ReadUInteger(b, &mask));
    VmKeloCacheDeviceEntry device{};
    VM_TRY(Vm_KeloCache_CborDecodeDeviceEntry(b, &device, true));
    if (device.ValueEntryCount != 1) {
        free(device.ValueEntries);
        return VM_ERROR_APP("Unexpected value entries count");
    }
    VmKeloCacheValueEntry value = device.ValueEntries[0];
    free(device.ValueEntries);
    device.ValueEntries = nullptr;
    device.ValueEntryCount = 0;
    __SyncInto(c, n, &device, &value);
    if (Vm_Log_GetLogLevel() > 4) {
        sds dump = sdsempty();
        if (Vm_KeloCache_FormatValueEntries(&value, 1, &dump) == nullptr)
            VM_LOG_DEBUG("Synced value entry, fields 0x%04X, changed = %s\n%s", (unsigned)mask,
                         value.HasChangedValue ? "yes" : "no", dump);
        sdsfree(dump);
    }
    return nullptr;
}

VmError* __HandleKcdV1ApiMessage(VmKeloCacheDaemonContext* c, const void* payload, int length) {
    if (length > (int)VM_KELO_CACHE_DAEMON_MAX_REQUEST_BYTES)
        return VM_ERROR_APP("Request refused: %d bytes, at most %u", length,
                            (unsigned)VM_KELO_CACHE_DAEMON_MAX_REQUEST_BYTES);
    uint32_t now = 0;
    VM_TRY(__GetNowTimestampInternal(c, &now));
    CborBufferGuard g;
    VM_TRY(g.Init());
    if (length > 0) VM_TRY(Vm_CborBuffer_Write(&g.B, payload, (size_t)length));
    VmCborBuffer* b = &g.B;
    int32_t count = 0;
    uint64_t value = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &count));
    if (count != 4) return VM_ERROR_APP("Unexpected length");
    VM_TRY(Vm_CborBuffer_ReadUInteger(b, &value));
    uint32_t method = (uint32_t)value;
    if (value > UINT32_MAX || (method != KCD_SUBSCRIBE_REQUEST && method != KCD_TRANSFER_JOB_REQUEST &&
                               method != KCD_SYNC_VALUE_ENTRY_REQUEST && method != KCD_CLEANUP_REQUEST))
        return VM_ERROR_APP("Unexpected magic 0x%08X", method);
    VM_TRY(Vm_CborBuffer_ReadUInteger(b, &value));
    if (value != KCD_V1_PROTOCOL_VERSION) return VM_ERROR_APP("Unexpected version");
    VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &count));
    if (count != 1) return VM_ERROR_APP("Unexpected creator version info length");
    VM_TRY(Vm_CborBuffer_ReadUInteger(b, &value));
    VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &count));
    if (count != 3) return VM_ERROR_APP("Unexpected length");
    sds clientId = nullptr, notifyTopic = nullptr;
    VmError* error = Vm_CborBuffer_ReadSdsString(b, &clientId);
    if (error == nullptr) error = Vm_CborBuffer_ReadSdsString(b, &notifyTopic);
    if (error == nullptr && (strlen(clientId) != sdslen(clientId) || strlen(notifyTopic) != sdslen(notifyTopic)))
        error = VM_ERROR_APP("Unexpected NUL in client id or notify topic");
    // A topic nothing can be published to would fail every notification of
    // the sequence that serves the other clients too.
    if (error == nullptr && mosquitto_pub_topic_check(notifyTopic) != MOSQ_ERR_SUCCESS)
        error = VM_ERROR_APP("Invalid notify topic");
    if (error == nullptr) {
        Node* n = __Find(c, clientId, notifyTopic, false);
        switch (method) {
            case KCD_SUBSCRIBE_REQUEST:
                error = __HandleSubscribe(c, b, clientId, notifyTopic, n, now);
                break;
            case KCD_TRANSFER_JOB_REQUEST:
                error = __HandleTransferJob(c, b, clientId, notifyTopic, now);
                break;
            case KCD_SYNC_VALUE_ENTRY_REQUEST:
                error = __HandleSync(c, b, n != nullptr ? n : __Find(c, clientId, notifyTopic, true));
                break;
            default: {
                error = Vm_CborBuffer_ReadArrayHead(b, &count);
                if (error == nullptr && count != 0) error = VM_ERROR_APP("Unexpected parameters to cleanup RPC");
                if (error == nullptr) {
                    VM_LOG_DEBUG("Cleanup for subscription %p", (void*)n);
                    error = __RemoveSubscription(c, n, now);
                }
                break;
            }
        }
    }
    sdsfree(clientId);
    sdsfree(notifyTopic);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    return nullptr;
}

VmError* __HandleRx(VmMqttContext*, const struct mosquitto_message* message, void* userData) {
    auto* c = (VmKeloCacheDaemonContext*)userData;
    if (message->payloadlen <= 0) return nullptr;
    uint32_t now = 0;
    VM_TRY(__GetNowTimestampInternal(c, &now));
    VM_TRY(Vm_Kelo_HandleRxData(&c->Kelo, now, (const uint8_t*)message->payload, (size_t)message->payloadlen));
    return nullptr;
}

VmError* __Subscribe(VmKeloCacheDaemonContext* c, const char* pattern, VmMqttCallback callback) {
    if (c->Hooks.Subscribe != nullptr)
        VM_TRY(c->Hooks.Subscribe(c, pattern, 0, callback, c));
    else
        VM_TRY(Vm_Mqtt_Subscribe(&c->Mqtt, pattern, 0, callback, c));
    return nullptr;
}

}  // namespace

VmError* Vm_KeloCacheDaemon_HandleApiMessage(VmMqttContext*, const struct mosquitto_message* message, void* userData) {
    auto* c = (VmKeloCacheDaemonContext*)userData;
    VM_TRY(__HandleKcdV1ApiMessage(c, message->payload, message->payloadlen));
    return nullptr;
}

VmError* Vm_KeloCacheDaemon_InitializeContext(VmKeloCacheDaemonContext* context, int lineNumber,
                                              const VmKeloCacheDaemonHooks* hooks) {
    sds rx = sdscatprintf(sdsempty(), "kelo/%d/rx/raw", lineNumber);
    if (rx == nullptr) return VM_ERROR_APP("Unable to format Kelo RX topic");
    sds tx = sdscatprintf(sdsempty(), "kelo/%d/tx/raw", lineNumber);
    if (tx == nullptr) {
        sdsfree(rx);
        return VM_ERROR_APP("Unable to format Kelo TX topic");
    }
    *context = VmKeloCacheDaemonContext{};
    context->RxTopic = rx;
    context->TxTopic = tx;
    if (hooks != nullptr) context->Hooks = *hooks;
    context->Subscriptions.Next = context->Subscriptions.Prev = &context->Subscriptions;
    context->JobTimeoutMs = VM_KELO_CACHE_DAEMON_JOB_TIMEOUT_MS;

    uint32_t now = 0;
    VM_TRY(__GetNowTimestampInternal(context, &now));
    VmKeloHooks keloHooks{context, __SendToLine};
    Vm_Kelo_InitializeContext(&context->Kelo, &keloHooks, now);
    VmKeloCacheHooks cacheHooks{context, __OnDeviceEntryChanged, __OnValueEntryChanged};
    VM_TRY(Vm_KeloCache_InitializeContext(&context->Cache, &context->Kelo, nullptr, &cacheHooks));
    if (context->Hooks.ConnectWithWill != nullptr) {
        VM_TRY(context->Hooks.ConnectWithWill(context, KCD_V1_STATUS_ONLINE_TOPIC, "false", 5, 1, true));
    } else {
        context->IsMqttInitialized = true;
        VM_TRY(Vm_Mqtt_InitializeContextWithWill(&context->Mqtt, KCD_V1_STATUS_ONLINE_TOPIC, "false", 5, 1, true));
    }
    VM_TRY(__Subscribe(context, context->RxTopic, __HandleRx));
    VM_TRY(__Subscribe(context, KCD_V1_SUBSCRIBE_TOPIC, Vm_KeloCacheDaemon_HandleApiMessage));
    VM_TRY(__Publish(context, KCD_V1_STATUS_ONLINE_TOPIC, "true", 4, true));
    context->AnnouncedConnectionCount = context->Mqtt.ConnectionCount;
    return nullptr;
}

void Vm_KeloCacheDaemon_FinalizeContext(VmKeloCacheDaemonContext* context, VmError** error) {
    if (context == nullptr) return;
    if (context->IsMqttInitialized || context->Hooks.Publish != nullptr) {
        if (context->Hooks.Publish != nullptr || context->Mqtt.Socket >= 0) {
            VmError* e = __Publish(context, KCD_V1_STATUS_ONLINE_TOPIC, "false", 5, true);
            if (error != nullptr) Vm_Error_MoveOrFreeError(error, &e);
            else Vm_Error_FreeError(&e);
        }
    }
    Vm_KeloCache_FinalizeContext(&context->Cache, error);
    Vm_Kelo_FinalizeContext(&context->Kelo, error);
    if (context->Hooks.Finalize != nullptr)
        context->Hooks.Finalize(context, error);
    else if (context->IsMqttInitialized)
        Vm_Mqtt_FinalizeContext(&context->Mqtt);
    context->IsMqttInitialized = false;
    if (context->Subscriptions.Next != nullptr) {
        while (context->Subscriptions.Next != &context->Subscriptions) {
            Node* n = context->Subscriptions.Next;
            __Unlink(n);
            __FreeNode(n);
        }
    }
    context->ActiveJob = context->FinishedJob = nullptr;
    __FreeMerged(context);
    (void)Vm_KeloCache_FreeDeviceEntries(&context->JobDeviceEntries, &context->JobDeviceEntryCount);
    sdsfree(context->RxTopic);
    sdsfree(context->TxTopic);
    context->RxTopic = context->TxTopic = nullptr;
}

VmError* Vm_KeloCacheDaemon_HandleTimer(VmKeloCacheDaemonContext* context, uint32_t* outWakeupMs) {
    uint32_t wakeup = VM_KELO_MAX_WAKEUP_MS;
    uint32_t now = 0;
    VmError* error = __GetNowTimestampInternal(context, &now);
    if (error == nullptr && context->IsMqttInitialized &&
        context->Mqtt.ConnectionCount != context->AnnouncedConnectionCount) {
        error = __Publish(context, KCD_V1_STATUS_ONLINE_TOPIC, "true", 4, true);
        if (error == nullptr) context->AnnouncedConnectionCount = context->Mqtt.ConnectionCount;
    }
    if (error == nullptr && context->ActiveJob != nullptr && (int32_t)(context->ActiveJob->JobDeadline - now) < 0) {
        VM_LOG_DEBUG("Transfer job timed out");
        error = __EndActiveJob(context, VM_KELO_CACHE_DAEMON_JOB_TIMED_OUT, now);
    }
    if (error == nullptr && context->IsMergePending) error = __MergeSubscriptions(context, now);
    if (error == nullptr) error = Vm_KeloCache_HandleTimer(&context->Cache, now, &wakeup);
    if (outWakeupMs != nullptr) *outWakeupMs = error != nullptr ? VM_KELO_MAX_WAKEUP_MS : wakeup;
    if (error != nullptr) return VM_ERROR_TRACE(error);
    return nullptr;
}
