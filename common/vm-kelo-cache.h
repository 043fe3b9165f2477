// Bus value cache: device and value entries, their CBOR forms, and the query
// sequence that keeps the values of one bus line up to date.
//
// Entries. A device entry is a bus device to be queried; its value entries
// are its values. A value entry is a packet entry (both spec pointers set:
// its value is decoded from the packets that pass on the bus) or a datagram
// entry (read and written with datagrams, by value id or by value-id hash; a
// hash entry is a datagram entry with a known hash, which the cache turns
// into a value id). The same records travel between programs in fixed CBOR
// array forms:
//
//   value entry, exactly 15 items:
//     0 null | 1 null | 2 HasKnownValueId | 3 ValueId | 4 HasKnownValueIdHash
//     | 5 ValueIdHash (sign-extended from 32 bits) | 6 SubIndex | 7 HasCachedValue
//     | 8 CachedValue | 9 CachedTimestamp (unsigned) | 10 HasChangedValue
//     | 11 ChangedValue | 12 ChangedTimestamp (unsigned) | 13 SyncInterval
//     | 14 ExpireTimeout
//   device entry, head of 10 items:
//     0 Address | 1 SupportsGetChangeset | 2 HasKnownChangeset | 3 Changeset
//     (sign-extended) | 4 SupportsGetCaps1 | 5 HasKnownCaps1 | 6 Caps1
//     (sign-extended) | 7 SupportsBvtKnown | 8 SupportsBvt | 9 value entries
//   device-entry list: an array of device entries, each with its item 9.
//
// Integers are written in shortest form; 32-bit fields are written as the
// CBOR integer of their sign-extended value and read back keeping the low
// bits. The device codec writes or reads item 9 only when asked; otherwise
// item 9 is the caller's (the cache protocol writes its own one-element
// array there).
//
// The query sequence. `VmKeloCacheContext` serves a caller-owned array of
// device entries on one protocol engine. Packet entries are filled from the
// packets the engine receives. Datagram entries are read and written only
// while a device offers the bus (a datagram 0x0500 from it): the cache then
// reads that device's changeset (value id 0) and capabilities, looks up the
// value ids of hash entries, writes pending changes, reads the values that
// are due, and releases the bus (0x0600). Every datagram of a sequence goes
// to the device that made the offer. A sequence starts from the timer when
// something is due, and again as soon as one ends while something is still
// due, and waits for the next offer; it never polls on its own. It belongs to
// the first device that offers with something due there; other devices'
// offers are left alone. A request the device leaves unanswered spends the
// offer: without a reply having given the cache the bus, the next request
// waits for a new offer.
// Every change of an entry is reported through the hooks.
//
// All times are the owner's wrapping 32-bit millisecond clock, compared on
// signed differences; engine, cache and entry timestamps share one clock,
// which should be monotonic (see `__GetMonotonicTimestamp`).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sds.h"
#include "vm-cbor-buffer.h"
#include "vm-error.h"
#include "vm-kelo-spec.h"
#include "vm-kelo.h"

struct VmKeloCacheValueEntry {
    VmKeloSpecPacket* PacketSpec;            // packet entry: both set; never in CBOR
    VmKeloSpecPacketField* PacketFieldSpec;  //
    bool HasKnownValueId;
    int16_t ValueId;
    bool HasKnownValueIdHash;
    uint32_t ValueIdHash;
    int8_t SubIndex;  // the low byte of the datagram command
    bool HasCachedValue;
    int64_t CachedValue;
    uint32_t CachedTimestamp;
    bool HasChangedValue;
    int64_t ChangedValue;  // the low 32 bits are written to the device
    uint32_t ChangedTimestamp;
    int32_t SyncInterval;   // ms; a cached value older than this is read again
    int32_t ExpireTimeout;  // ms; a cached value older than this is dropped
    void* OwnerData;        // the array owner's; never in CBOR

    // Kept by the query sequence; never in CBOR, cleared by the decoder.
    // The device answered the hash look-up with "unknown" (0x5100): the
    // value id stays unknown until the device's changeset changes.
    bool IsValueIdHashUnknown;
    // The device refused the latest read (0x4300) at `RefusedTimestamp`:
    // the entry is not read again before its sync interval has passed.
    bool IsReadRefused;
    uint32_t RefusedTimestamp;
};

struct VmKeloCacheDeviceEntry {
    int16_t Address;
    bool SupportsGetChangeset;
    bool HasKnownChangeset;
    uint32_t Changeset;
    bool SupportsGetCaps1;
    bool HasKnownCaps1;
    uint32_t Caps1;
    bool SupportsBvtKnown;  // carried unchanged
    bool SupportsBvt;       // carried unchanged
    VmKeloCacheValueEntry* ValueEntries;  // heap array owned by the entry
    uint32_t ValueEntryCount;
};

// Flags of the hooks and of the cache protocol's notifications: which fields
// carry news.
constexpr uint32_t VM_KELO_CACHE_FLAG_VALUE_ENTRIES = 0x01;
constexpr uint32_t VM_KELO_CACHE_FLAG_CHANGESET = 0x02;
constexpr uint32_t VM_KELO_CACHE_FLAG_CAPS = 0x04;
constexpr uint32_t VM_KELO_CACHE_FLAG_VALUE_ID = 0x08;
constexpr uint32_t VM_KELO_CACHE_FLAG_CACHED_VALUE = 0x10;
constexpr uint32_t VM_KELO_CACHE_FLAG_CHANGED_VALUE = 0x20;

// A value entry whose value comes from packets (both spec pointers set).
inline bool Vm_KeloCache_IsPacketEntry(const VmKeloCacheValueEntry* entry) {
    return entry->PacketSpec != nullptr && entry->PacketFieldSpec != nullptr;
}

// ---- CBOR forms -----------------------------------------------------------------

[[nodiscard]] VmError* Vm_KeloCache_CborEncodeValueEntry(const VmKeloCacheValueEntry* entry, VmCborBuffer* buffer);
// Zeroes the entry, then reads the 15-item array ("Unexpected array length",
// "Unexpected non-NULL"); the bus-description pointers stay null.
[[nodiscard]] VmError* Vm_KeloCache_CborDecodeValueEntry(VmCborBuffer* buffer, VmKeloCacheValueEntry* outEntry);
// The head of 10, items 0-8 and, with `withValues`, item 9.
[[nodiscard]] VmError* Vm_KeloCache_CborEncodeDeviceEntry(const VmKeloCacheDeviceEntry* entry, VmCborBuffer* buffer,
                                                          bool withValues);
// Zeroes the entry and reads the head ("Unexpected device entry length") and
// items 0-8; with `withValues` allocates and reads item 9 (a definite array;
// its count is held to the bytes present before anything is allocated,
// "Unable to allocate value entries"), otherwise `ValueEntries` is null and
// `ValueEntryCount` 0. On an error the entry holds no value array.
[[nodiscard]] VmError* Vm_KeloCache_CborDecodeDeviceEntry(VmCborBuffer* buffer, VmKeloCacheDeviceEntry* outEntry,
                                                          bool withValues);
[[nodiscard]] VmError* Vm_KeloCache_CborEncodeDeviceEntries(const VmKeloCacheDeviceEntry* entries, uint32_t count,
                                                            VmCborBuffer* buffer);
// Allocates the array zeroed ("Unable to allocate device entries") and decodes
// each entry with values. The list must be a definite array whose count the
// bytes present could hold. On an error after the allocation the partly
// filled array is still handed out with its count, for
// `Vm_KeloCache_FreeDeviceEntries`.
[[nodiscard]] VmError* Vm_KeloCache_CborDecodeDeviceEntries(VmCborBuffer* buffer, VmKeloCacheDeviceEntry** outEntries,
                                                            uint32_t* outCount);

// Takes the array out of the caller's slots (null and 0 afterwards), frees
// each entry's value array and the array. Null slots are allowed.
[[nodiscard]] VmError* Vm_KeloCache_FreeDeviceEntries(VmKeloCacheDeviceEntry** entries, uint32_t* count);
// Deep copy of one device entry (values included, `OwnerData` kept).
[[nodiscard]] VmError* Vm_KeloCache_CopyDeviceEntry(const VmKeloCacheDeviceEntry* source,
                                                    VmKeloCacheDeviceEntry* outCopy);

// Copies the fields that `flags` name from one value entry to another: 0x08
// `HasKnownValueId` and `ValueId`; 0x10 `HasCachedValue`, `CachedValue`,
// `CachedTimestamp`; 0x20 `HasChangedValue`, `ChangedValue`,
// `ChangedTimestamp`. Returns whether anything changed.
bool Vm_KeloCache_CopyValueEntryFields(VmKeloCacheValueEntry* destination, const VmKeloCacheValueEntry* source,
                                       uint32_t flags);
// Copies the device fields that `flags` name: 0x02 `SupportsGetChangeset`,
// `HasKnownChangeset`, `Changeset`; 0x04 `SupportsGetCaps1`,
// `HasKnownCaps1`, `Caps1`; 0x01 each value entry of the source into its
// match in the destination, with the value flags. Returns whether anything
// changed.
bool Vm_KeloCache_CopyDeviceEntryFields(VmKeloCacheDeviceEntry* destination, const VmKeloCacheDeviceEntry* source,
                                        uint32_t flags);

// ---- look-ups ---------------------------------------------------------------------

// The first entry with the needle's `Address`, or null. Never fails.
VmError* Vm_KeloCache_FindDeviceEntry(const VmKeloCacheDeviceEntry* needle, VmKeloCacheDeviceEntry* entries,
                                      uint32_t count, VmKeloCacheDeviceEntry** outMatch);
// Whether a candidate matches the needle: same two spec pointers for a packet
// needle; else, for a needle with a known hash, a candidate with the same
// known hash; else, for a needle with a known value id, a candidate without a
// known hash with the same value id; else nothing. Datagram entries must also
// have the same `SubIndex`.
bool Vm_KeloCache_IsMatchingValueEntry(const VmKeloCacheValueEntry* needle, const VmKeloCacheValueEntry* candidate);
// The first matching entry, or null. Never fails.
VmError* Vm_KeloCache_FindValueEntry(const VmKeloCacheValueEntry* needle, VmKeloCacheValueEntry* entries,
                                     uint32_t count, VmKeloCacheValueEntry** outMatch);

// Sorted look-ups, for sets large enough that a linear search per entry
// would cost the square of their size. The order: datagram entries by value
// id, then by hash, each with its sub-index; then packet entries by their two
// bus-description pointers; then entries that match nothing. Entries that
// match each other (as above) compare equal; the packet-entry rule is the
// pointer pair alone.
enum VmKeloCacheKeyKind : int {
    VM_KELO_CACHE_KEY_BY_ID,
    VM_KELO_CACHE_KEY_BY_HASH,
    VM_KELO_CACHE_KEY_BY_PACKET_FIELD,
    VM_KELO_CACHE_KEY_NONE,  // matches nothing
};
inline VmKeloCacheKeyKind Vm_KeloCache_KeyKindOf(const VmKeloCacheValueEntry* v) {
    if (Vm_KeloCache_IsPacketEntry(v)) return VM_KELO_CACHE_KEY_BY_PACKET_FIELD;
    if (v->HasKnownValueIdHash) return VM_KELO_CACHE_KEY_BY_HASH;
    if (v->HasKnownValueId) return VM_KELO_CACHE_KEY_BY_ID;
    return VM_KELO_CACHE_KEY_NONE;
}
inline int Vm_KeloCache_CompareValueEntries(const VmKeloCacheValueEntry* a, const VmKeloCacheValueEntry* b) {
    auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    VmKeloCacheKeyKind kind = Vm_KeloCache_KeyKindOf(a);
    if (int o = order((int)kind, (int)Vm_KeloCache_KeyKindOf(b))) return o;
    switch (kind) {
        case VM_KELO_CACHE_KEY_BY_PACKET_FIELD:
            if (int o = order((uintptr_t)a->PacketSpec, (uintptr_t)b->PacketSpec)) return o;
            return order((uintptr_t)a->PacketFieldSpec, (uintptr_t)b->PacketFieldSpec);
        case VM_KELO_CACHE_KEY_BY_HASH:
            if (int o = order(a->ValueIdHash, b->ValueIdHash)) return o;
            return order(a->SubIndex, b->SubIndex);
        case VM_KELO_CACHE_KEY_BY_ID:
            if (int o = order(a->ValueId, b->ValueId)) return o;
            return order(a->SubIndex, b->SubIndex);
        default:
            return 0;
    }
}
// Sorts in that order, keeping equal entries in their order.
void Vm_KeloCache_SortValueEntries(VmKeloCacheValueEntry* entries, uint32_t count);
// In entries so sorted: the run that matches the needle, its first entry in
// *outFirst and its length returned (0 and null when none matches).
uint32_t Vm_KeloCache_FindSortedValueEntries(const VmKeloCacheValueEntry* needle, VmKeloCacheValueEntry* entries,
                                             uint32_t count, VmKeloCacheValueEntry** outFirst);
// In device entries sorted by `Address`: the first with this address, or null.
VmKeloCacheDeviceEntry* Vm_KeloCache_FindSortedDeviceEntry(int16_t address, VmKeloCacheDeviceEntry* entries,
                                                           uint32_t count);

// ---- readable dumps -----------------------------------------------------------

// Append to *output ("pOutput must not be NULL" when output is null).
[[nodiscard]] VmError* Vm_KeloCache_FormatDeviceEntries(const VmKeloCacheDeviceEntry* entries, uint32_t count,
                                                        bool withValues, sds* output);
[[nodiscard]] VmError* Vm_KeloCache_FormatValueEntries(const VmKeloCacheValueEntry* entries, uint32_t count,
                                                       sds* output);

// ---- the cache context ------------------------------------------------------------

struct VmKeloCacheContext;

typedef VmError* (*VmKeloCacheDeviceEntryChangedFunc)(VmKeloCacheContext* cache, VmKeloCacheDeviceEntry* device,
                                                      uint32_t flags, void* userData);
typedef VmError* (*VmKeloCacheValueEntryChangedFunc)(VmKeloCacheContext* cache, VmKeloCacheDeviceEntry* device,
                                                     VmKeloCacheValueEntry* value, uint32_t flags, void* userData);

// Copied at initialisation; every field may be null.
struct VmKeloCacheHooks {
    void* UserData;
    // 11 (value ids found by hash forgotten, capabilities unknown again) when
    // a new or changed changeset was read; 5 when the capabilities were read.
    VmKeloCacheDeviceEntryChangedFunc OnDeviceEntryChanged;
    // 0x08 value id found, 0x10 cached value set or dropped, 0x20 changed
    // value written.
    VmKeloCacheValueEntryChangedFunc OnValueEntryChanged;
};

typedef VmError* (*VmKeloCacheActionFunc)(VmKeloCacheContext* cache, uint16_t deviceAddress);

// The sequence's states.
enum : int32_t {
    VM_KELO_CACHE_STATE_START = 0,
    VM_KELO_CACHE_STATE_FAILED = 1,
    VM_KELO_CACHE_STATE_DONE = 2,
    VM_KELO_CACHE_STATE_RELEASE = 3,
    VM_KELO_CACHE_STATE_CHANGESET = 4,
    VM_KELO_CACHE_STATE_CAPS = 5,
    VM_KELO_CACHE_STATE_HASHES = 6,
    VM_KELO_CACHE_STATE_NEXT_HASH = 7,
    VM_KELO_CACHE_STATE_CHANGESET_AFTER_HASHES = 8,
    VM_KELO_CACHE_STATE_WRITES = 9,
    VM_KELO_CACHE_STATE_NEXT_WRITE = 10,
    VM_KELO_CACHE_STATE_CHANGESET_AFTER_WRITES = 11,
    VM_KELO_CACHE_STATE_READS = 12,
    VM_KELO_CACHE_STATE_NEXT_READ = 13,
};

// Caller-owned.
struct VmKeloCacheContext {
    VmKeloContext* Kelo;  // not owned
    VmKeloSpec* Spec;     // for packet entries; may be null; not owned
    VmKeloCacheHooks Hooks;
    VmKeloCacheDeviceEntry* DeviceEntries;  // the caller's
    uint32_t DeviceEntryCount;

    // The cache holds the bus of `DeviceAddress`: a reply addressed to it
    // arrived since the offer. Cleared whenever a sequence ends.
    bool HasBusControl;
    // An offer of `DeviceAddress` that no request has spent yet: the next
    // request goes out without waiting. A request left unanswered spends it.
    bool HasBusOffer;
    // The sequence works for `DeviceAddress` (the first device that offered
    // with something due); its datagrams go there only, and its entries may
    // not be replaced.
    bool HasDevice;
    uint16_t DeviceAddress;
    int32_t ActionAttemptsLeft;
    VmKeloCacheActionFunc ActionHandler;
    bool IsSequenceActive;
    int32_t SequenceState;
    int32_t NextSequenceState;  // -1: none requested
    int32_t SyncLevel;
    uint32_t DeviceEntryIndex;
    uint32_t ValueEntryIndex;

    uint8_t PacketData[512];
    uint32_t PacketDataLength;
};

// Zeroes the cache, binds it to the engine and the bus description, copies the hooks and
// installs the cache as the engine's event handler; when the engine already
// has one, the cache is finalised and the error returned.
[[nodiscard]] VmError* Vm_KeloCache_InitializeContext(VmKeloCacheContext* cache, VmKeloContext* kelo,
                                                      VmKeloSpec* spec, const VmKeloCacheHooks* hooks);
// Removes the event handler and forgets engine and spec; the entries stay the
// caller's. A null cache is allowed.
void Vm_KeloCache_FinalizeContext(VmKeloCacheContext* cache, VmError** error);
// Whether entries may be replaced now: not while a sequence works for a
// device (a sequence still waiting for an offer takes the new ones).
bool Vm_KeloCache_CanSetDeviceEntries(const VmKeloCacheContext* cache);
// The cache serves these entries from now on (no copy: the caller keeps them
// alive and unchanged in size). Refused with "Unable to set device entries
// while a sequence is active" while a sequence works for a device.
[[nodiscard]] VmError* Vm_KeloCache_SetDeviceEntries(VmKeloCacheContext* cache, VmKeloCacheDeviceEntry* entries,
                                                     uint32_t count);
// Runs the engine's timer, drops expired values, and starts a sequence when a
// datagram entry is due. Writes the wake-up (at most 500 ms) on success.
[[nodiscard]] VmError* Vm_KeloCache_HandleTimer(VmKeloCacheContext* cache, uint32_t now, uint32_t* outWakeupMs);
