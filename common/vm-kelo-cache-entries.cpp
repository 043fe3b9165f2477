// Cache entries: CBOR forms, look-ups, copies and dumps.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "vm-kelo-cache.h"

namespace {

// Turns value and device entries into CBOR and back, finds them by key, deep-copies them, merges
// chosen fields and prints them as text. A device entry owns a heap array of value entries, so
// decoding and copying allocate that array and Vm_KeloCache_FreeDeviceEntries releases it. The
// encoder and decoder of a kind walk the same fixed item order and must change together. Look-ups
// come in two sorts: linear scans that take arrays in any order, and binary searches that need the
// array sorted beforehand. Errors travel up as VmError pointers, with null for success.
constexpr int32_t kValueEntryItems = 15;
// The array head carries this count and the decoders reject a different one, so changing it
// changes the stored form.
constexpr int32_t kDeviceEntryItems = 10;
// The fewest bytes an encoded entry can take: its head and one byte per item
// (a device entry's item 9 at least an empty array).
constexpr uint32_t kMinValueEntryBytes = 1 + kValueEntryItems;
// Comes to 11, against 16 for a value entry. __ReadBoundedArrayHead uses both to limit counts
// before memory is allocated.
constexpr uint32_t kMinDeviceEntryBytes = 1 + kDeviceEntryItems;

// Expects ReadIndex not to have passed WriteIndex; the unsigned difference would wrap to a huge
// number.
uint32_t __Unread(const VmCborBuffer* buffer) { return buffer->WriteIndex - buffer->ReadIndex; }

// A definite array head whose count `minItemBytes`-sized items could fill
// from the bytes present.
VmError* __ReadBoundedArrayHead(VmCborBuffer* buffer, uint32_t minItemBytes, uint32_t* outCount) {
    int32_t count = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(buffer, &count));
    // A negative count marks an array of indefinite length, which gives no number to allocate for.
    if (count < 0) return VM_ERROR_APP("Unexpected indefinite array");
    // The product is taken in 64 bits so that a large count cannot wrap to a small one. With 100
    // bytes left and 16-byte items, 6 passes (96) and 7 fails (112), which keeps a short input
    // from causing a huge allocation.
    if ((uint64_t)(uint32_t)count * minItemBytes > __Unread(buffer))
        return VM_ERROR_CREATE(Vm_CborBuffer_GetPartialErrorCategory(),
                               "Array count %d exceeds the %u bytes present", (int)count, (unsigned)__Unread(buffer));
    *outCount = (uint32_t)count;
    return nullptr;
}

VmError* __ReadInt(VmCborBuffer* buffer, int64_t* out) { return Vm_CborBuffer_ReadInteger(buffer, out); }

// Keeps the low 32 bits; a larger number is cut rather than refused, so 4294967301 reads as 5.
VmError* __ReadU32(VmCborBuffer* buffer, uint32_t* out) {
    uint64_t value = 0;
    VM_TRY(Vm_CborBuffer_ReadUInteger(buffer, &value));
    *out = (uint32_t)value;
    return nullptr;
}

// Undoes the encoders' int32_t cast of hashes and bit masks: 0xFFFFFFFF is written as -1, read as
// a 64-bit -1 and cut back to 0xFFFFFFFF.
VmError* __ReadLow32(VmCborBuffer* buffer, uint32_t* out) {
    int64_t value = 0;
    VM_TRY(__ReadInt(buffer, &value));
    *out = (uint32_t)value;
    return nullptr;
}

VmError* __ExpectNull(VmCborBuffer* buffer) {
    bool isNull = false;
    VM_TRY(Vm_CborBuffer_ReadIfNull(buffer, &isNull));
    if (!isNull) {
        // An error from peeking one byte is returned in place of the message below, which then
        // stands for an item that is present but not NULL.
        VM_TRY(Vm_CborBuffer_Peek(buffer, nullptr, 1));
        return VM_ERROR_APP("Unexpected non-NULL");
    }
    return nullptr;
}

// Leaves the entry with no array and a count of 0, so a second call does nothing. The entry itself
// stays with the caller.
void __FreeValues(VmKeloCacheDeviceEntry* entry) {
    free(entry->ValueEntries);
    entry->ValueEntries = nullptr;
    entry->ValueEntryCount = 0;
}

const char* __Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

// Writes the items in the order Vm_KeloCache_CborDecodeValueEntry reads them. The packet specs,
// the refusal state and IsValueIdHashUnknown are not written, so an entry that was stored and
// loaded starts without them.
VmError* Vm_KeloCache_CborEncodeValueEntry(const VmKeloCacheValueEntry* entry, VmCborBuffer* buffer) {
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, kValueEntryItems));
    // Two NULLs hold the first two places. The decoder insists on them, so they cannot be dropped
    // on one side alone.
    VM_TRY(Vm_CborBuffer_WriteNull(buffer));
    VM_TRY(Vm_CborBuffer_WriteNull(buffer));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->HasKnownValueId));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, entry->ValueId));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->HasKnownValueIdHash));
    // The cast makes a hash with its top bit set negative: 0x80000000 goes out as -2147483648, and
    // __ReadLow32 restores the bits.
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, (int32_t)entry->ValueIdHash));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, entry->SubIndex));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->HasCachedValue));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, entry->CachedValue));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, entry->CachedTimestamp));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->HasChangedValue));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, entry->ChangedValue));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, entry->ChangedTimestamp));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, entry->SyncInterval));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, entry->ExpireTimeout));
    return nullptr;
}

// Builds the entry in a local and hands it over after the last item, so a failure leaves *outEntry
// blank instead of half filled. The buffer's read position is not put back.
VmError* Vm_KeloCache_CborDecodeValueEntry(VmCborBuffer* buffer, VmKeloCacheValueEntry* outEntry) {
    *outEntry = VmKeloCacheValueEntry{};
    int32_t count = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(buffer, &count));
    if (count != kValueEntryItems) return VM_ERROR_APP("Unexpected array length");
    VmKeloCacheValueEntry e{};
    int64_t value = 0;
    VM_TRY(__ExpectNull(buffer));
    VM_TRY(__ExpectNull(buffer));
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.HasKnownValueId));
    VM_TRY(__ReadInt(buffer, &value));
    // The narrowing casts here and below keep the low bits: 65535 becomes ValueId -1, and 255
    // would become SubIndex -1.
    e.ValueId = (int16_t)value;
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.HasKnownValueIdHash));
    VM_TRY(__ReadLow32(buffer, &e.ValueIdHash));
    VM_TRY(__ReadInt(buffer, &value));
    e.SubIndex = (int8_t)value;
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.HasCachedValue));
    VM_TRY(__ReadInt(buffer, &e.CachedValue));
    VM_TRY(__ReadU32(buffer, &e.CachedTimestamp));
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.HasChangedValue));
    VM_TRY(__ReadInt(buffer, &e.ChangedValue));
    VM_TRY(__ReadU32(buffer, &e.ChangedTimestamp));
    VM_TRY(__ReadInt(buffer, &value));
    e.SyncInterval = (int32_t)value;
    VM_TRY(__ReadInt(buffer, &value));
    e.ExpireTimeout = (int32_t)value;
    *outEntry = e;
    return nullptr;
}

// With withValues false the head still announces 10 items but 9 are written. The caller must then
// write the tenth before anything else, or the array is malformed.
VmError* Vm_KeloCache_CborEncodeDeviceEntry(const VmKeloCacheDeviceEntry* entry, VmCborBuffer* buffer,
                                            bool withValues) {
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, kDeviceEntryItems));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, entry->Address));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->SupportsGetChangeset));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->HasKnownChangeset));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, (int32_t)entry->Changeset));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->SupportsGetCaps1));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->HasKnownCaps1));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, (int32_t)entry->Caps1));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->SupportsBvtKnown));
    VM_TRY(Vm_CborBuffer_WriteBoolean(buffer, entry->SupportsBvt));
    if (!withValues) return nullptr;
    // An entry without values still gets an empty array, which keeps the item count at 10.
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, (int32_t)entry->ValueEntryCount));
    for (uint32_t i = 0; i < entry->ValueEntryCount; ++i)
        VM_TRY(Vm_KeloCache_CborEncodeValueEntry(&entry->ValueEntries[i], buffer));
    return nullptr;
}

// With withValues false this stops before the tenth item and leaves it in the buffer for the
// caller to read. Otherwise the caller owns ValueEntries after success.
VmError* Vm_KeloCache_CborDecodeDeviceEntry(VmCborBuffer* buffer, VmKeloCacheDeviceEntry* outEntry, bool withValues) {
    *outEntry = VmKeloCacheDeviceEntry{};
    int32_t count = 0;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(buffer, &count));
    if (count != kDeviceEntryItems) return VM_ERROR_APP("Unexpected device entry length");
    VmKeloCacheDeviceEntry e{};
    int64_t value = 0;
    VM_TRY(__ReadInt(buffer, &value));
    e.Address = (int16_t)value;
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.SupportsGetChangeset));
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.HasKnownChangeset));
    VM_TRY(__ReadLow32(buffer, &e.Changeset));
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.SupportsGetCaps1));
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.HasKnownCaps1));
    VM_TRY(__ReadLow32(buffer, &e.Caps1));
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.SupportsBvtKnown));
    VM_TRY(Vm_CborBuffer_ReadBoolean(buffer, &e.SupportsBvt));
    // Nothing is allocated before this point, so the early returns above have nothing to free.
    if (withValues) {
        uint32_t valueCount = 0;
        VM_TRY(__ReadBoundedArrayHead(buffer, kMinValueEntryBytes, &valueCount));
        // A count of 0 leaves ValueEntries null, since calloc may return either null or a pointer
        // for zero bytes.
        if (valueCount > 0) {
            e.ValueEntries = (VmKeloCacheValueEntry*)calloc(valueCount, sizeof(VmKeloCacheValueEntry));
            if (e.ValueEntries == nullptr) return VM_ERROR_APP("Unable to allocate value entries");
            e.ValueEntryCount = valueCount;
        }
        for (uint32_t i = 0; i < valueCount; ++i) {
            VmError* error = Vm_KeloCache_CborDecodeValueEntry(buffer, &e.ValueEntries[i]);
            if (error != nullptr) {
                // The array still belongs to the local e and *outEntry is blank, so the caller
                // could not free it.
                __FreeValues(&e);
                return VM_ERROR_TRACE(error);
            }
        }
    }
    *outEntry = e;
    return nullptr;
}

// Writes one array with the values nested in the device entries. A count of 0 gives an empty array
// and entries is not read.
VmError* Vm_KeloCache_CborEncodeDeviceEntries(const VmKeloCacheDeviceEntry* entries, uint32_t count,
                                              VmCborBuffer* buffer) {
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, (int32_t)count));
    for (uint32_t i = 0; i < count; ++i) VM_TRY(Vm_KeloCache_CborEncodeDeviceEntry(&entries[i], buffer, true));
    return nullptr;
}

// The array is handed to the caller before its entries are decoded. If entry 2 of 5 fails, entries
// 0 and 1 may own values and the rest are blank, so the caller must pass the array to
// Vm_KeloCache_FreeDeviceEntries after a failure as well as after success.
VmError* Vm_KeloCache_CborDecodeDeviceEntries(VmCborBuffer* buffer, VmKeloCacheDeviceEntry** outEntries,
                                              uint32_t* outCount) {
    *outEntries = nullptr;
    *outCount = 0;
    uint32_t count = 0;
    VM_TRY(__ReadBoundedArrayHead(buffer, kMinDeviceEntryBytes, &count));
    if (count == 0) return nullptr;
    // calloc gives entries not yet decoded a null ValueEntries and a count of 0, which the release
    // relies on when decoding stops early.
    auto* entries = (VmKeloCacheDeviceEntry*)calloc(count, sizeof(VmKeloCacheDeviceEntry));
    if (entries == nullptr) return VM_ERROR_APP("Unable to allocate device entries");
    *outEntries = entries;
    *outCount = count;
    for (uint32_t i = 0; i < count; ++i) VM_TRY(Vm_KeloCache_CborDecodeDeviceEntry(buffer, &entries[i], true));
    return nullptr;
}

// Clears the caller's pointer and count before freeing, so a repeated call finds a null array and
// does nothing. The count must cover the whole array, as it decides which value arrays are freed.
VmError* Vm_KeloCache_FreeDeviceEntries(VmKeloCacheDeviceEntry** entries, uint32_t* count) {
    VmKeloCacheDeviceEntry* array = entries != nullptr ? *entries : nullptr;
    uint32_t n = count != nullptr ? *count : 0;
    if (entries != nullptr) *entries = nullptr;
    if (count != nullptr) *count = 0;
    if (array == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; ++i) __FreeValues(&array[i]);
    free(array);
    return nullptr;
}

// Gives the copy its own value array, which the caller must free. What *outCopy held before is
// overwritten without being freed, and a failed allocation leaves it as it was.
VmError* Vm_KeloCache_CopyDeviceEntry(const VmKeloCacheDeviceEntry* source, VmKeloCacheDeviceEntry* outCopy) {
    VmKeloCacheDeviceEntry copy = *source;
    // Drops the pointer that the struct copy brought along; otherwise an entry with a count of 0
    // could end up sharing its source's array.
    copy.ValueEntries = nullptr;
    if (source->ValueEntryCount > 0) {
        copy.ValueEntries = (VmKeloCacheValueEntry*)malloc(source->ValueEntryCount * sizeof(VmKeloCacheValueEntry));
        if (copy.ValueEntries == nullptr) return VM_ERROR_APP("Unable to allocate value entries");
        // A bytewise copy, so the spec pointers inside the values refer to the same specs as the
        // source.
        memcpy(copy.ValueEntries, source->ValueEntries, source->ValueEntryCount * sizeof(VmKeloCacheValueEntry));
    }
    *outCopy = copy;
    return nullptr;
}

namespace {
// Never clears *changed, so one flag can gather the result of a run of calls.
template <typename T>
void __Set(T* destination, const T& value, bool* changed) {
    if (*destination != value) {
        *destination = value;
        *changed = true;
    }
}
}  // namespace

// Copies the field groups picked by flags and tells whether a copied field differed. SubIndex and
// the value id hash are not copied, so the two entries should already match, as
// Vm_KeloCache_CopyDeviceEntryFields makes sure.
bool Vm_KeloCache_CopyValueEntryFields(VmKeloCacheValueEntry* d, const VmKeloCacheValueEntry* s, uint32_t flags) {
    bool changed = false;
    if (flags & VM_KELO_CACHE_FLAG_VALUE_ID) {
        __Set(&d->HasKnownValueId, s->HasKnownValueId, &changed);
        __Set(&d->ValueId, s->ValueId, &changed);
    }
    if (flags & VM_KELO_CACHE_FLAG_CACHED_VALUE) {
        __Set(&d->HasCachedValue, s->HasCachedValue, &changed);
        __Set(&d->CachedValue, s->CachedValue, &changed);
        __Set(&d->CachedTimestamp, s->CachedTimestamp, &changed);
    }
    if (flags & VM_KELO_CACHE_FLAG_CHANGED_VALUE) {
        __Set(&d->HasChangedValue, s->HasChangedValue, &changed);
        __Set(&d->ChangedValue, s->ChangedValue, &changed);
        __Set(&d->ChangedTimestamp, s->ChangedTimestamp, &changed);
    }
    return changed;
}

bool Vm_KeloCache_CopyDeviceEntryFields(VmKeloCacheDeviceEntry* d, const VmKeloCacheDeviceEntry* s, uint32_t flags) {
    bool changed = false;
    if (flags & VM_KELO_CACHE_FLAG_CHANGESET) {
        __Set(&d->SupportsGetChangeset, s->SupportsGetChangeset, &changed);
        __Set(&d->HasKnownChangeset, s->HasKnownChangeset, &changed);
        __Set(&d->Changeset, s->Changeset, &changed);
    }
    if (flags & VM_KELO_CACHE_FLAG_CAPS) {
        __Set(&d->SupportsGetCaps1, s->SupportsGetCaps1, &changed);
        __Set(&d->HasKnownCaps1, s->HasKnownCaps1, &changed);
        __Set(&d->Caps1, s->Caps1, &changed);
    }
    if (flags & VM_KELO_CACHE_FLAG_VALUE_ENTRIES) {
        // Pairs values by key, not by position, so the arrays may differ in order and length. A
        // value of s without a partner in d is skipped, not added, and flags is passed on to
        // choose the fields within a pair.
        for (uint32_t i = 0; i < s->ValueEntryCount; ++i) {
            VmKeloCacheValueEntry* match = nullptr;
            (void)Vm_KeloCache_FindValueEntry(&s->ValueEntries[i], d->ValueEntries, d->ValueEntryCount, &match);
            if (match != nullptr && Vm_KeloCache_CopyValueEntryFields(match, &s->ValueEntries[i], flags))
                changed = true;
        }
    }
    return changed;
}

// Scans from the front, needs no order and takes the first entry with the address. Finding none is
// not an error: the result is null and so is *outMatch.
VmError* Vm_KeloCache_FindDeviceEntry(const VmKeloCacheDeviceEntry* needle, VmKeloCacheDeviceEntry* entries,
                                      uint32_t count, VmKeloCacheDeviceEntry** outMatch) {
    *outMatch = nullptr;
    for (uint32_t i = 0; i < count && entries != nullptr; ++i)
        if (entries[i].Address == needle->Address) {
            *outMatch = &entries[i];
            break;
        }
    return nullptr;
}

// Ranks the keys: packet specs first, compared as pointers, then the hash, then the value id. A
// needle with both a hash and an id is matched by its hash, and its id is ignored.
bool Vm_KeloCache_IsMatchingValueEntry(const VmKeloCacheValueEntry* needle, const VmKeloCacheValueEntry* candidate) {
    if (Vm_KeloCache_IsPacketEntry(needle))
        return candidate->PacketSpec == needle->PacketSpec && candidate->PacketFieldSpec == needle->PacketFieldSpec;
    if (candidate->SubIndex != needle->SubIndex) return false;
    if (needle->HasKnownValueIdHash)
        return candidate->HasKnownValueIdHash && candidate->ValueIdHash == needle->ValueIdHash;
    // A needle with just an id passes over candidates that have a hash: id 5 does not match a hash
    // entry whose looked-up id is 5. Such an id can be dropped and looked up again, while the hash
    // stays.
    if (needle->HasKnownValueId)
        return !candidate->HasKnownValueIdHash && candidate->HasKnownValueId && candidate->ValueId == needle->ValueId;
    // A needle without a key matches nothing, rather than whatever shares its SubIndex.
    return false;
}

// The lowest index wins among duplicates. *outMatch points into entries, so it must not be kept
// once the array is freed or reordered.
VmError* Vm_KeloCache_FindValueEntry(const VmKeloCacheValueEntry* needle, VmKeloCacheValueEntry* entries,
                                     uint32_t count, VmKeloCacheValueEntry** outMatch) {
    *outMatch = nullptr;
    for (uint32_t i = 0; i < count && entries != nullptr; ++i)
        if (Vm_KeloCache_IsMatchingValueEntry(needle, &entries[i])) {
            *outMatch = &entries[i];
            break;
        }
    return nullptr;
}

namespace {

bool __Less(const VmKeloCacheValueEntry& a, const VmKeloCacheValueEntry& b) {
    return Vm_KeloCache_CompareValueEntries(&a, &b) < 0;
}

}  // namespace

// The check spares a sorted array the work of stable_sort. Stability keeps entries with equal keys
// in their earlier order. Entries are moved by value, so a pointer taken before the sort may refer
// to another entry afterwards.
void Vm_KeloCache_SortValueEntries(VmKeloCacheValueEntry* entries, uint32_t count) {
    if (entries != nullptr && !std::is_sorted(entries, entries + count, __Less))
        std::stable_sort(entries, entries + count, __Less);
}

// Needs the order made by Vm_KeloCache_SortValueEntries. If indexes 3 to 5 compare equal to the
// needle, *outFirst points to index 3 and the result is 3.
uint32_t Vm_KeloCache_FindSortedValueEntries(const VmKeloCacheValueEntry* needle, VmKeloCacheValueEntry* entries,
                                             uint32_t count, VmKeloCacheValueEntry** outFirst) {
    *outFirst = nullptr;
    // A needle without a key is turned away, as entries that also lack one could compare equal to
    // it.
    if (entries == nullptr || Vm_KeloCache_KeyKindOf(needle) == VM_KELO_CACHE_KEY_NONE) return 0;
    auto range = std::equal_range(entries, entries + count, *needle, __Less);
    if (range.first == range.second) return 0;
    *outFirst = range.first;
    return (uint32_t)(range.second - range.first);
}

// Needs the array ascending by signed Address, so 0x8001, which is -32767, comes before 0x0010.
// Among duplicates the first is returned.
VmKeloCacheDeviceEntry* Vm_KeloCache_FindSortedDeviceEntry(int16_t address, VmKeloCacheDeviceEntry* entries,
                                                           uint32_t count) {
    if (entries == nullptr) return nullptr;
    VmKeloCacheDeviceEntry* end = entries + count;
    VmKeloCacheDeviceEntry* found = std::lower_bound(
        entries, end, address, [](const VmKeloCacheDeviceEntry& d, int16_t a) { return d.Address < a; });
    // lower_bound gives the first address not below the wanted one, which may be a larger one or
    // the end, so both cases are tested.
    return found != end && found->Address == address ? found : nullptr;
}

// Appends to *output, or starts a new string when it is null; the caller owns the result. No
// entries give "[]".
VmError* Vm_KeloCache_FormatValueEntries(const VmKeloCacheValueEntry* entries, uint32_t count, sds* output) {
    if (output == nullptr) return VM_ERROR_APP("pOutput must not be NULL");
    // sdscat may move the string, so s does the work and *output is set again at the end. Other
    // copies of the old pointer must not be used after the call.
    sds s = *output != nullptr ? *output : sdsempty();
    *output = nullptr;
    s = sdscat(s, "[");
    for (uint32_t i = 0; i < count; ++i) {
        const VmKeloCacheValueEntry& e = entries[i];
        if (i > 0) s = sdscat(s, ", ");
        // Values are cut to 32 bits for %d, so 4294967301 prints as 5. ValueId goes through
        // uint16_t so that -1 prints as 0xFFFF and not 0xFFFFFFFF.
        s = sdscatprintf(s,
                         "{\n    .HasKnownValueId = %s,\n    .ValueId = 0x%04X,\n    .HasKnownValueIdHash = %s,\n"
                         "    .ValueIdHash = 0x%08X,\n    .SubIndex = %d,\n    .HasCachedValue = %s,\n"
                         "    .CachedValue = %d,\n    .HasChangedValue = %s,\n    .ChangedValue = %d,\n  }",
                         __Bool(e.HasKnownValueId), (unsigned)(uint16_t)e.ValueId, __Bool(e.HasKnownValueIdHash),
                         (unsigned)e.ValueIdHash, (int)e.SubIndex, __Bool(e.HasCachedValue), (int)(int32_t)e.CachedValue,
                         __Bool(e.HasChangedValue), (int)(int32_t)e.ChangedValue);
    }
    *output = sdscat(s, "]");
    return nullptr;
}

// Handles the string as Vm_KeloCache_FormatValueEntries does. Without values the count is still
// printed, followed by a placeholder.
VmError* Vm_KeloCache_FormatDeviceEntries(const VmKeloCacheDeviceEntry* entries, uint32_t count, bool withValues,
                                          sds* output) {
    if (output == nullptr) return VM_ERROR_APP("pOutput must not be NULL");
    sds s = *output != nullptr ? *output : sdsempty();
    *output = nullptr;
    s = sdscat(s, "[");
    for (uint32_t i = 0; i < count; ++i) {
        const VmKeloCacheDeviceEntry& e = entries[i];
        if (i > 0) s = sdscat(s, ", ");
        s = sdscatprintf(s,
                         "{\n  .Address = 0x%04X,\n  .SupportsGetChangeset = %s,\n  .HasKnownChangeset = %s,\n"
                         "  .Changeset = 0x%08X,\n  .SupportsGetCaps1 = %s,\n  .HasKnownCaps1 = %s,\n"
                         "  .Caps1 = 0x%08X,\n  .ValueEntryCount = %d,\n  .ValueEntries = ",
                         (unsigned)(uint16_t)e.Address, __Bool(e.SupportsGetChangeset), __Bool(e.HasKnownChangeset),
                         (unsigned)e.Changeset, __Bool(e.SupportsGetCaps1), __Bool(e.HasKnownCaps1),
                         (unsigned)e.Caps1, (int)e.ValueEntryCount);
        if (withValues) {
            // Passes s by address because the nested call may move the string.
            VmError* error = Vm_KeloCache_FormatValueEntries(e.ValueEntries, e.ValueEntryCount, &s);
            if (error != nullptr) {
                *output = s;
                return VM_ERROR_TRACE(error);
            }
        } else {
            s = sdscat(s, "<omitted>");
        }
        s = sdscat(s, ",\n}");
    }
    *output = sdscat(s, "]\n");
    return nullptr;
}
