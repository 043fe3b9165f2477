// CBOR encode and decode of a cache-protocol-sized message (a list of device
// entries, each with its value entries), through the CBOR buffer and, for
// comparison, through libcbor (its encoders; its streaming decoder with
// callbacks that fill the message, and cbor_load with a walk of the item
// tree). Reports bytes per second and the heap allocations per message, then
// the CBOR buffer's speed as a multiple of libcbor's beside the reference and
// goal: CPU time of both, measured in alternating rounds so that a changing
// load on the machine falls on both alike (the median of the rounds' ratios).
#include <benchmark/benchmark.h>
#include <cbor.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "vm-cbor-buffer.h"

// libcbor is a shared library, so its allocations are counted by replacing
// malloc and its kin for the whole process (glibc's own entry points do the
// work). Under AddressSanitizer, which owns malloc, nothing is counted and the
// counter reads -1.
#if defined(__SANITIZE_ADDRESS__)
#define VM_BENCH_COUNTS_ALLOCATIONS 0
#else
#define VM_BENCH_COUNTS_ALLOCATIONS 1
extern "C" {
// Declared by hand so that the replacements below can reach glibc's allocator directly; calling
// malloc from inside malloc would recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}
#endif

namespace {

// Shared by the allocator replacements below and the two functions that open and close a
// measurement. Plain variables are enough because the benchmarks here run on one thread.
bool gCounting = false;
uint64_t gAllocations = 0;

// Clears the total before raising the flag, so each measurement starts from zero. Call it after
// the setup, or the setup's own allocations land in the figure.
void StartCountingAllocations() {
    gAllocations = 0;
    gCounting = true;
}

// Lowers the flag first, so that what the caller does next (comparing, reporting) is not counted.
uint64_t StopCountingAllocations() {
    gCounting = false;
    return gAllocations;
}

}  // namespace

#if VM_BENCH_COUNTS_ALLOCATIONS
extern "C" {
// Adding the bool adds 1 while counting and 0 otherwise, without a branch, so the wrapper costs
// about the same in both states.
void* malloc(size_t size) {
    gAllocations += gCounting;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    gAllocations += gCounting;
    return __libc_calloc(count, size);
}
// A realloc counts as one allocation even when it just grows a block, and free is not counted: the
// figure is the number of allocator calls, not of live blocks.
void* realloc(void* pointer, size_t size) {
    gAllocations += gCounting;
    return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
}
#endif

namespace {

// The first two must stay within the fixed arrays of the message: at most 8 devices, and at most
// 16 values per device.
constexpr int kDevices = 4;
constexpr int kValuesPerDevice = 8;
// Two leading nulls plus the 13 fields of Value. A new field changes this count, both encoders,
// all three decoders and the position tables of the streaming one.
constexpr int kValueItems = 15;
// Nine scalars (address, six flags, changeset, caps) and, as the tenth item, the nested array of
// values.
constexpr int kDeviceItems = 10;

// The order of the fields is the order on the wire after the two nulls. MakeMessage and
// DecodeLibcbor also fill the struct by position, so moving a field here without changing them
// would mix up values.
struct Value {
    bool HasId;
    int64_t Id;
    bool HasHash;
    int64_t Hash;
    int64_t SubIndex;
    bool HasCached;
    int64_t Cached;
    int64_t CachedTime;
    bool HasChanged;
    int64_t Changed;
    int64_t ChangedTime;
    int64_t SyncInterval;
    int64_t ExpireTimeout;
    bool operator==(const Value&) const = default;
};

// The defaulted comparison covers all 16 slots of Values, also those past ValueCount. Two devices
// are equal only if their unused slots match too, which is why messages start zeroed.
struct Device {
    int64_t Address;
    bool Flags[6];
    int64_t Changeset;
    int64_t Caps;
    int ValueCount;
    Value Values[16];
    bool operator==(const Device&) const = default;
};

// As with Device, the comparison includes the unused slots, here those past DeviceCount.
struct Message {
    int DeviceCount;
    Device Devices[8];
    bool operator==(const Message&) const = default;
};

// Builds the same message on each call, with a mix of signs and sizes so that integers of several
// encoded lengths occur. Cached, for example, is 0 for v = 0 (one byte in CBOR), -449 for v = 1
// (three bytes) and 42 for v = 2 (two bytes).
Message MakeMessage() {
    Message m = {};
    m.DeviceCount = kDevices;
    for (int d = 0; d < kDevices; d++) {
        Device& dev = m.Devices[d];
        dev.Address = 0x10 + d;
        for (int f = 0; f < 6; f++)
            dev.Flags[f] = (d + f) % 2;
        // Even devices get a positive changeset and odd ones a negative one, so both integer kinds
        // also occur at device level.
        dev.Changeset = d % 2 ? -1234567890 : 0x1234567;
        dev.Caps = 0x300 + d;
        dev.ValueCount = kValuesPerDevice;
        for (int v = 0; v < kValuesPerDevice; v++) {
            Value& x = dev.Values[v];
            x = {true, 0x4000 + v * 3, v % 3 == 0, v % 2 ? -(int64_t)0x7A3B2C1D : 0x5A3B2C1D, v % 4, true,
                 v % 2 ? -450 + v : 21 * v, 0x12345678 + v, v == 3, 60000 + v, 0x1234567A, 10000, 60000};
        }
    }
    return m;
}

// ---- through the CBOR buffer -------------------------------------------------

VmError* EncodeOurs(const Message& m, VmCborBuffer* b) {
    // Array heads carry their length up front, so each must be followed by exactly that many
    // items. The order of the writes below is the message format: the decoders identify a field by
    // nothing but its position. Writing continues where the buffer stands, so repeated calls need
    // a reset in between.
    VM_TRY(Vm_CborBuffer_WriteArrayHead(b, m.DeviceCount));
    for (int d = 0; d < m.DeviceCount; d++) {
        const Device& dev = m.Devices[d];
        VM_TRY(Vm_CborBuffer_WriteArrayHead(b, kDeviceItems));
        VM_TRY(Vm_CborBuffer_WriteInteger(b, dev.Address));
        VM_TRY(Vm_CborBuffer_WriteBoolean(b, dev.Flags[0]));
        VM_TRY(Vm_CborBuffer_WriteBoolean(b, dev.Flags[1]));
        VM_TRY(Vm_CborBuffer_WriteInteger(b, dev.Changeset));
        VM_TRY(Vm_CborBuffer_WriteBoolean(b, dev.Flags[2]));
        VM_TRY(Vm_CborBuffer_WriteBoolean(b, dev.Flags[3]));
        VM_TRY(Vm_CborBuffer_WriteInteger(b, dev.Caps));
        VM_TRY(Vm_CborBuffer_WriteBoolean(b, dev.Flags[4]));
        VM_TRY(Vm_CborBuffer_WriteBoolean(b, dev.Flags[5]));
        // This nested array is itself the tenth item announced by kDeviceItems.
        VM_TRY(Vm_CborBuffer_WriteArrayHead(b, dev.ValueCount));
        for (int v = 0; v < dev.ValueCount; v++) {
            const Value& x = dev.Values[v];
            VM_TRY(Vm_CborBuffer_WriteArrayHead(b, kValueItems));
            // The two nulls hold no data from Value, but they occupy positions 0 and 1 and the
            // decoders insist on them.
            VM_TRY(Vm_CborBuffer_WriteNull(b));
            VM_TRY(Vm_CborBuffer_WriteNull(b));
            VM_TRY(Vm_CborBuffer_WriteBoolean(b, x.HasId));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.Id));
            VM_TRY(Vm_CborBuffer_WriteBoolean(b, x.HasHash));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.Hash));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.SubIndex));
            VM_TRY(Vm_CborBuffer_WriteBoolean(b, x.HasCached));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.Cached));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.CachedTime));
            VM_TRY(Vm_CborBuffer_WriteBoolean(b, x.HasChanged));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.Changed));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.ChangedTime));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.SyncInterval));
            VM_TRY(Vm_CborBuffer_WriteInteger(b, x.ExpireTimeout));
        }
    }
    return nullptr;
}

// For the arrays of fixed length: any other length is an error, since the fields after it are read
// by position.
VmError* ReadArrayOf(VmCborBuffer* b, int32_t want) {
    int32_t n;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &n));
    if (n != want)
        return VM_ERROR_APP("Unexpected array length");
    return nullptr;
}

// Turns a reader that merely tells whether a null is next into one that demands it.
VmError* ExpectNull(VmCborBuffer* b) {
    bool isNull;
    VM_TRY(Vm_CborBuffer_ReadIfNull(b, &isNull));
    return isNull ? nullptr : VM_ERROR_APP("Unexpected non-NULL");
}

// Reads from the buffer's current ReadIndex, so the caller rewinds it before decoding the same
// bytes again. On an error the message stays partly filled, and slots past the decoded counts are
// never cleared.
VmError* DecodeOurs(VmCborBuffer* b, Message* m) {
    int32_t n;
    VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &n));
    // The length comes from the data and is signed, so both bounds are checked before it serves as
    // the loop limit over Devices[8].
    if (n < 0 || n > 8)
        return VM_ERROR_APP("Unexpected array length");
    m->DeviceCount = n;
    for (int d = 0; d < n; d++) {
        Device& dev = m->Devices[d];
        VM_TRY(ReadArrayOf(b, kDeviceItems));
        VM_TRY(Vm_CborBuffer_ReadInteger(b, &dev.Address));
        VM_TRY(Vm_CborBuffer_ReadBoolean(b, &dev.Flags[0]));
        VM_TRY(Vm_CborBuffer_ReadBoolean(b, &dev.Flags[1]));
        VM_TRY(Vm_CborBuffer_ReadInteger(b, &dev.Changeset));
        VM_TRY(Vm_CborBuffer_ReadBoolean(b, &dev.Flags[2]));
        VM_TRY(Vm_CborBuffer_ReadBoolean(b, &dev.Flags[3]));
        VM_TRY(Vm_CborBuffer_ReadInteger(b, &dev.Caps));
        VM_TRY(Vm_CborBuffer_ReadBoolean(b, &dev.Flags[4]));
        VM_TRY(Vm_CborBuffer_ReadBoolean(b, &dev.Flags[5]));
        int32_t values;
        VM_TRY(Vm_CborBuffer_ReadArrayHead(b, &values));
        // The same check for Values[16], made before the count is stored or used.
        if (values < 0 || values > 16)
            return VM_ERROR_APP("Unexpected array length");
        dev.ValueCount = values;
        for (int v = 0; v < values; v++) {
            Value& x = dev.Values[v];
            VM_TRY(ReadArrayOf(b, kValueItems));
            VM_TRY(ExpectNull(b));
            VM_TRY(ExpectNull(b));
            VM_TRY(Vm_CborBuffer_ReadBoolean(b, &x.HasId));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.Id));
            VM_TRY(Vm_CborBuffer_ReadBoolean(b, &x.HasHash));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.Hash));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.SubIndex));
            VM_TRY(Vm_CborBuffer_ReadBoolean(b, &x.HasCached));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.Cached));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.CachedTime));
            VM_TRY(Vm_CborBuffer_ReadBoolean(b, &x.HasChanged));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.Changed));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.ChangedTime));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.SyncInterval));
            VM_TRY(Vm_CborBuffer_ReadInteger(b, &x.ExpireTimeout));
        }
    }
    return nullptr;
}

// ---- through libcbor -----------------------------------------------------------

struct Out {
    // The write position and the room after it; Put moves both together, so p + left stays at the
    // end of the buffer.
    unsigned char* p;
    size_t left;
    // Takes the byte count that a libcbor encoder returns. libcbor returns 0 when the item does
    // not fit, which leaves the position unchanged.
    void Put(size_t n) {
        p += n;
        left -= n;
    }
};

// CBOR stores a negative integer v as the unsigned number -1 - v, which in two's complement is ~v:
// -450 is written as 449. The complement also works for the smallest int64_t, where negating would
// overflow.
void PutInt(Out& o, int64_t v) {
    o.Put(v >= 0 ? cbor_encode_uint((uint64_t)v, o.p, o.left) : cbor_encode_negint(~(uint64_t)v, o.p, o.left));
}
void PutBool(Out& o, bool v) { o.Put(cbor_encode_bool(v, o.p, o.left)); }

// Must write the same items in the same order as EncodeOurs; BM_EncodeLibcbor compares the two
// results byte for byte. The return value is the number of bytes written, derived from the room
// left.
size_t EncodeLibcbor(const Message& m, unsigned char* buf, size_t size) {
    Out o = {buf, size};
    o.Put(cbor_encode_array_start((size_t)m.DeviceCount, o.p, o.left));
    for (int d = 0; d < m.DeviceCount; d++) {
        const Device& dev = m.Devices[d];
        o.Put(cbor_encode_array_start(kDeviceItems, o.p, o.left));
        PutInt(o, dev.Address);
        PutBool(o, dev.Flags[0]);
        PutBool(o, dev.Flags[1]);
        PutInt(o, dev.Changeset);
        PutBool(o, dev.Flags[2]);
        PutBool(o, dev.Flags[3]);
        PutInt(o, dev.Caps);
        PutBool(o, dev.Flags[4]);
        PutBool(o, dev.Flags[5]);
        o.Put(cbor_encode_array_start((size_t)dev.ValueCount, o.p, o.left));
        for (int v = 0; v < dev.ValueCount; v++) {
            const Value& x = dev.Values[v];
            o.Put(cbor_encode_array_start(kValueItems, o.p, o.left));
            o.Put(cbor_encode_null(o.p, o.left));
            o.Put(cbor_encode_null(o.p, o.left));
            PutBool(o, x.HasId);
            PutInt(o, x.Id);
            PutBool(o, x.HasHash);
            PutInt(o, x.Hash);
            PutInt(o, x.SubIndex);
            PutBool(o, x.HasCached);
            PutInt(o, x.Cached);
            PutInt(o, x.CachedTime);
            PutBool(o, x.HasChanged);
            PutInt(o, x.Changed);
            PutInt(o, x.ChangedTime);
            PutInt(o, x.SyncInterval);
            PutInt(o, x.ExpireTimeout);
        }
    }
    return size - o.left;
}

// The inverse of PutInt: libcbor hands back the stored unsigned number, so 449 in a negative item
// becomes ~449 = -450.
int64_t GetInt(cbor_item_t* item) {
    uint64_t v = cbor_get_int(item);
    return cbor_isa_negint(item) ? (int64_t)~v : (int64_t)v;
}

// cbor_load first builds the whole message as a tree of heap items, and the walk then copies it
// into m. This is the decoder whose allocation count shows the price of that tree.
bool DecodeLibcbor(const unsigned char* data, size_t size, Message* m) {
    cbor_load_result result;
    cbor_item_t* root = cbor_load(data, size, &result);
    if (!root)
        return false;
    // The limit of 8 is tested before any device is stored. If the test fails, the count becomes 0
    // and the loop is not entered.
    bool ok = cbor_isa_array(root) && cbor_array_size(root) <= 8;
    m->DeviceCount = ok ? (int)cbor_array_size(root) : 0;
    cbor_item_t** devices = ok ? cbor_array_handle(root) : nullptr;
    for (int d = 0; ok && d < m->DeviceCount; d++) {
        Device& dev = m->Devices[d];
        cbor_item_t** it = cbor_array_handle(devices[d]);
        // The order of the two tests matters: it[9] exists only once the array is known to have
        // ten items.
        if (cbor_array_size(devices[d]) != kDeviceItems || cbor_array_size(it[9]) > 16) {
            ok = false;
            break;
        }
        dev.Address = GetInt(it[0]);
        dev.Flags[0] = cbor_get_bool(it[1]);
        dev.Flags[1] = cbor_get_bool(it[2]);
        dev.Changeset = GetInt(it[3]);
        dev.Flags[2] = cbor_get_bool(it[4]);
        dev.Flags[3] = cbor_get_bool(it[5]);
        dev.Caps = GetInt(it[6]);
        dev.Flags[4] = cbor_get_bool(it[7]);
        dev.Flags[5] = cbor_get_bool(it[8]);
        dev.ValueCount = (int)cbor_array_size(it[9]);
        cbor_item_t** values = cbor_array_handle(it[9]);
        for (int v = 0; v < dev.ValueCount; v++) {
            cbor_item_t** f = cbor_array_handle(values[v]);
            Value& x = dev.Values[v];
            if (cbor_array_size(values[v]) != kValueItems || !cbor_is_null(f[0]) || !cbor_is_null(f[1])) {
                ok = false;
                // Leaves just the inner loop; the outer one ends because its condition tests ok
                // again.
                break;
            }
            x = {cbor_get_bool(f[2]), GetInt(f[3]), cbor_get_bool(f[4]), GetInt(f[5]), GetInt(f[6]),
                 cbor_get_bool(f[7]), GetInt(f[8]), GetInt(f[9]), cbor_get_bool(f[10]), GetInt(f[11]),
                 GetInt(f[12]), GetInt(f[13]), GetInt(f[14])};
        }
    }
    // Releases the root and with it the whole tree. The handles taken above are borrowed pointers
    // into that tree, so nothing may use them after this, and every path after a successful load
    // has to come through here.
    cbor_decref(&root);
    return ok;
}

// The streaming decoder: one item per call, its callbacks place each value by
// its position in the message.
struct StreamState {
    // The decoder has no call stack to remember where it is, so these fields do: the two In flags
    // give the nesting level, Device and Value the current slots (-1 before the first), the Field
    // counters the next position, and ValuesLeft the value arrays still to open. Ok starts true
    // and, once false, stays false.
    Message* M;
    bool Started;
    bool InDevice;
    bool InValue;
    int Device;
    int Value;
    int DeviceField;
    int ValueField;
    int ValuesLeft;
    bool Ok;
};

// An array of known length has no closing event in the stream, so the end is deduced from counts.
// The last value of a device also closes the device, which lets OnArray accept the next one.
void EndValue(StreamState* s) {
    s->InValue = false;
    if (s->ValuesLeft == 0)
        s->InDevice = false;
}

// Receives each integer, boolean and null. Booleans arrive as 0 or 1 and nulls as 0, with the two
// flags telling the kinds apart so that a right value of the wrong kind is still rejected.
void PutScalar(StreamState* s, int64_t v, bool isBool, bool isNull) {
    if (s->InValue) {
        Value& x = s->M->Devices[s->Device].Values[s->Value];
        int f = s->ValueField++;
        // Positions within a value: 0 and 1 are the nulls, 2, 4, 7 and 10 the booleans, and the
        // rest integers.
        bool wantNull = f < 2;
        bool wantBool = f == 2 || f == 4 || f == 7 || f == 10;
        if (isNull != wantNull || isBool != wantBool)
            s->Ok = false;
        switch (f) {
        case 2: x.HasId = v; break;
        case 3: x.Id = v; break;
        case 4: x.HasHash = v; break;
        case 5: x.Hash = v; break;
        case 6: x.SubIndex = v; break;
        case 7: x.HasCached = v; break;
        case 8: x.Cached = v; break;
        case 9: x.CachedTime = v; break;
        case 10: x.HasChanged = v; break;
        case 11: x.Changed = v; break;
        case 12: x.ChangedTime = v; break;
        case 13: x.SyncInterval = v; break;
        case 14: x.ExpireTimeout = v; break;
        default: break;
        }
        // The 15th item has just been placed, so the value is complete.
        if (s->ValueField == kValueItems)
            EndValue(s);
        return;
    }
    // Scalars may stand only inside a device, and no field at device level is null.
    if (!s->InDevice || isNull) {
        s->Ok = false;
        return;
    }
    Device& dev = s->M->Devices[s->Device];
    int f = s->DeviceField++;
    // Maps the position in a device to an index in Flags, with -1 for the integers at 0, 3 and 6.
    // Position 4, for example, is Flags[2].
    static const int kFlagOf[9] = {-1, 0, 1, -1, 2, 3, -1, 4, 5};
    // Testing f > 8 first keeps the table lookup in range. Position 9 belongs to the array of
    // values, which goes through OnArray instead.
    if (f > 8 || (kFlagOf[f] >= 0) != isBool) {
        s->Ok = false;
        return;
    }
    if (kFlagOf[f] >= 0)
        dev.Flags[kFlagOf[f]] = v;
    else if (f == 0)
        dev.Address = v;
    else if (f == 3)
        dev.Changeset = v;
    else
        dev.Caps = v;
}

// An array head does not say what it opens, so the state decides: the message, a device's list of
// values, one value, or the next device. A head that fits none of these fails the decode.
void OnArray(void* context, size_t n) {
    auto* s = (StreamState*)context;
    if (!s->Started) {
        s->Started = true;
        // A count above 8 clears Ok, and the decode loop stops before another item could be placed
        // by it.
        s->Ok = s->Ok && n <= 8;
        s->M->DeviceCount = (int)n;
        s->Device = -1;
    } else if (s->InDevice && !s->InValue && s->DeviceField == 9) {
        s->Ok = s->Ok && n <= 16;
        s->M->Devices[s->Device].ValueCount = (int)n;
        // The list head fills position 9 itself, so the counter moves past it and the same device
        // cannot open a second list.
        s->DeviceField++;
        s->ValuesLeft = (int)n;
        s->Value = -1;
        // With no values, EndValue will never run for this device, so it is closed here.
        if (n == 0)
            s->InDevice = false;
    } else if (s->InDevice && !s->InValue && s->ValuesLeft > 0 && n == kValueItems) {
        s->ValuesLeft--;
        s->Value++;
        s->ValueField = 0;
        s->InValue = true;
    } else if (!s->InDevice && n == kDeviceItems && s->Device + 1 < s->M->DeviceCount) {
        // The condition above has made sure that the new index is below DeviceCount.
        s->Device++;
        s->DeviceField = 0;
        s->InDevice = true;
    } else {
        s->Ok = false;
    }
}
// libcbor calls a different function for each encoded width; these all widen to int64_t and share
// PutScalar.
void OnUint8(void* c, uint8_t v) { PutScalar((StreamState*)c, v, false, false); }
void OnUint16(void* c, uint16_t v) { PutScalar((StreamState*)c, v, false, false); }
void OnUint32(void* c, uint32_t v) { PutScalar((StreamState*)c, v, false, false); }
void OnUint64(void* c, uint64_t v) { PutScalar((StreamState*)c, (int64_t)v, false, false); }
// The callback gets the stored number, so the value is -1 - v: 199 stands for -200. Widening
// before the subtraction keeps the result from wrapping.
void OnNegint8(void* c, uint8_t v) { PutScalar((StreamState*)c, -1 - (int64_t)v, false, false); }
void OnNegint16(void* c, uint16_t v) { PutScalar((StreamState*)c, -1 - (int64_t)v, false, false); }
void OnNegint32(void* c, uint32_t v) { PutScalar((StreamState*)c, -1 - (int64_t)v, false, false); }
// For the full width ~v gives the same result as -1 - v, computed in unsigned arithmetic.
void OnNegint64(void* c, uint64_t v) { PutScalar((StreamState*)c, (int64_t)~v, false, false); }
void OnBool(void* c, bool v) { PutScalar((StreamState*)c, v, true, false); }
void OnNull(void* c) { PutScalar((StreamState*)c, 0, false, true); }
// For arrays and maps of indefinite length, which the format does not use and whose ends the
// counting above could not follow.
void OnOther(void* c) { ((StreamState*)c)->Ok = false; }

const cbor_callbacks kStreamCallbacks = [] {
    // Copying libcbor's set of empty callbacks leaves no slot unset; those of interest are then
    // replaced.
    cbor_callbacks cb = cbor_empty_callbacks;
    cb.uint8 = OnUint8;
    cb.uint16 = OnUint16;
    cb.uint32 = OnUint32;
    cb.uint64 = OnUint64;
    cb.negint8 = OnNegint8;
    cb.negint16 = OnNegint16;
    cb.negint32 = OnNegint32;
    cb.negint64 = OnNegint64;
    cb.array_start = OnArray;
    cb.boolean = OnBool;
    cb.null = OnNull;
    cb.indef_array_start = OnOther;
    cb.indef_map_start = OnOther;
    return cb;
}();

// Each call decodes one item, fires at most one callback and reports how many bytes it took. No
// item tree is built, which makes this the closer counterpart to DecodeOurs.
bool DecodeLibcborStreaming(const unsigned char* data, size_t size, Message* m) {
    StreamState s = {};
    s.M = m;
    s.Ok = true;
    for (size_t at = 0; at < size && s.Ok;) {
        cbor_decoder_result r = cbor_stream_decode(data + at, size - at, &kStreamCallbacks, &s);
        // Covers both malformed data and an item cut off by the end of the input.
        if (r.status != CBOR_DECODER_FINISHED)
            return false;
        at += r.read;
    }
    // Running out of bytes is not enough: the last device must be closed and all announced devices
    // seen. With four devices, Device ends at 3; with an empty message it is still -1, and -1 + 1
    // matches the count 0.
    return s.Ok && s.Started && !s.InDevice && s.Device + 1 == m->DeviceCount;
}

// ---- benchmarks ----------------------------------------------------------------

struct Fixture {
    // Declared first and so built first; the constructor body encodes it.
    Message Original = MakeMessage();
    VmCborBuffer Buffer;
    std::vector<uint8_t> Encoded;
    Fixture() {
        VmErrorPtr e(Vm_CborBuffer_Initialize(&Buffer));
        e.reset(EncodeOurs(Original, &Buffer));
        const uint8_t* p;
        uint32_t n;
        e.reset(Vm_CborBuffer_GetBytes(&Buffer, &p, &n));
        // A copy, so the reference bytes stay put while the encode benchmarks reset and rewrite
        // Buffer. Buffer itself keeps the encoded message, which BM_DecodeCborBuffer reads without
        // encoding again.
        Encoded.assign(p, p + n);
    }
    ~Fixture() {
        VmError* slot = nullptr;
        Vm_CborBuffer_Finalize(&Buffer, &slot);
    }
};

// Has to run after the benchmark loop, since it divides by the final number of iterations.
void Report(benchmark::State& state, size_t messageBytes, uint64_t allocations) {
    state.SetBytesProcessed((int64_t)(state.iterations() * messageBytes));
    state.counters["msg_bytes"] = (double)messageBytes;
    state.counters["allocs_per_msg"] =
        VM_BENCH_COUNTS_ALLOCATIONS ? (double)allocations / (double)state.iterations() : -1;
}

void BM_EncodeCborBuffer(benchmark::State& state) {
    Fixture f;
    StartCountingAllocations();
    for (auto _ : state) {
        (void)Vm_CborBuffer_Reset(&f.Buffer);
        VmErrorPtr e(EncodeOurs(f.Original, &f.Buffer));
        benchmark::DoNotOptimize(f.Buffer.Bytes);
    }
    // The argument is evaluated before Report starts, so the allocations made for the counters do
    // not enter the figure.
    Report(state, f.Encoded.size(), StopCountingAllocations());
}

void BM_DecodeCborBuffer(benchmark::State& state) {
    Fixture f;
    Message m = {};
    StartCountingAllocations();
    for (auto _ : state) {
        // Rewinds to the start of the message that the fixture wrote; without it the second
        // iteration would begin at the end of the data.
        f.Buffer.ReadIndex = 0;
        VmErrorPtr e(DecodeOurs(&f.Buffer, &m));
        benchmark::DoNotOptimize(m);
    }
    // Counting ends before the check below, which may allocate for its error text. The check looks
    // at the message left by the last iteration.
    uint64_t allocations = StopCountingAllocations();
    if (!(m == f.Original))
        state.SkipWithError("decoded message differs");
    Report(state, f.Encoded.size(), allocations);
}

void BM_EncodeLibcbor(benchmark::State& state) {
    Fixture f;
    // Ample room: with the shortest integer forms, a device takes 17 bytes plus 299 for its eight
    // values, so the whole message is 4 * 316 + 1 = 1265 bytes.
    std::vector<unsigned char> out(4096);
    size_t n = 0;
    StartCountingAllocations();
    for (auto _ : state) {
        n = EncodeLibcbor(f.Original, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    uint64_t allocations = StopCountingAllocations();
    // Makes sure that both encoders did the same work; a speed comparison between different
    // outputs would mean nothing.
    if (std::vector<uint8_t>(out.begin(), out.begin() + (long)n) != f.Encoded)
        state.SkipWithError("libcbor wrote other bytes");
    Report(state, f.Encoded.size(), allocations);
}

// One of libcbor's decoders, checked against the original message.
void DecodeWithLibcbor(benchmark::State& state, bool (*decode)(const unsigned char*, size_t, Message*)) {
    Fixture f;
    Message m = {};
    bool ok = true;
    StartCountingAllocations();
    for (auto _ : state) {
        // The call stands on the left of && so that it runs in every iteration, even after a
        // failure, while one failure is enough to keep ok false.
        ok = decode(f.Encoded.data(), f.Encoded.size(), &m) && ok;
        benchmark::DoNotOptimize(m);
    }
    uint64_t allocations = StopCountingAllocations();
    if (!ok || !(m == f.Original))
        state.SkipWithError("libcbor decoded another message");
    Report(state, f.Encoded.size(), allocations);
}

void BM_DecodeLibcbor(benchmark::State& state) { DecodeWithLibcbor(state, DecodeLibcbor); }
void BM_DecodeLibcborStreaming(benchmark::State& state) { DecodeWithLibcbor(state, DecodeLibcborStreaming); }

BENCHMARK(BM_EncodeCborBuffer);
BENCHMARK(BM_EncodeLibcbor);
BENCHMARK(BM_DecodeCborBuffer);
BENCHMARK(BM_DecodeLibcborStreaming);
BENCHMARK(BM_DecodeLibcbor);

// ---- the figures beside their references ----------------------------------------

double ThreadCpuNs() {
    timespec ts;
    // CPU time of this thread alone, so time spent waiting for a processor is left out.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// CPU nanoseconds of `messages` runs of f.
template <typename F>
double TimeRuns(int messages, F&& f) {
    // The clock is read twice per batch rather than per message, which spreads its cost over the
    // whole batch.
    double start = ThreadCpuNs();
    for (int i = 0; i < messages; i++)
        f();
    return ThreadCpuNs() - start;
}

// Sorts its own copy. The vector must not be empty; with the 41 rounds used here, index 20 is the
// exact middle.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// How many times as fast as libcbor the CBOR buffer is (libcbor's time over
// ours), the median over alternating rounds.
template <typename Ours, typename Theirs>
double SpeedRatio(Ours&& ours, Theirs&& theirs) {
    // An odd number of rounds gives the median a true middle element.
    constexpr int kRounds = 41, kMessages = 2000;
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; r++) {
        // Both sides are timed back to back and divided within the round, so a slow phase of the
        // machine affects both terms. With 2 ms for ours and 3 ms for theirs the ratio is 1.5;
        // above 1 means that the CBOR buffer is faster.
        double a = TimeRuns(kMessages, ours);
        double b = TimeRuns(kMessages, theirs);
        ratios.push_back(b / a);
    }
    return Median(ratios);
}

void PrintFigures() {
    // One fixture serves both comparisons. The encode rounds rewrite Buffer with the same message
    // each time, so the decode rounds afterwards still find it there.
    Fixture f;
    std::vector<unsigned char> out(4096);
    Message m = {};
    double encode = SpeedRatio(
        [&] {
            (void)Vm_CborBuffer_Reset(&f.Buffer);
            VmErrorPtr e(EncodeOurs(f.Original, &f.Buffer));
            benchmark::DoNotOptimize(f.Buffer.Bytes);
        },
        [&] {
            benchmark::DoNotOptimize(EncodeLibcbor(f.Original, out.data(), out.size()));
            benchmark::DoNotOptimize(out.data());
        });
    double decode = SpeedRatio(
        [&] {
            f.Buffer.ReadIndex = 0;
            VmErrorPtr e(DecodeOurs(&f.Buffer, &m));
            benchmark::DoNotOptimize(m);
        },
        [&] {
            // Compared with the streaming decoder and not with cbor_load, whose tree building
            // would flatter the ratio.
            benchmark::DoNotOptimize(DecodeLibcborStreaming(f.Encoded.data(), f.Encoded.size(), &m));
            benchmark::DoNotOptimize(m);
        });
    // The figures in brackets below are fixed text for comparison; just the ratios before them are
    // measured in this run.
    printf("\nCBOR buffer speed as a multiple of libcbor's (CPU time, median of alternating rounds):\n");
    printf("  encode a cache message:  %.2fx  (last review 0.74x, goal at least 1.2x)\n", encode);
    printf("  decode a cache message:  %.2fx  (last review 1.78x, beside libcbor's streaming decoder)\n", decode);
}

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the ratios can be printed after the
// benchmarks. They are computed on every completed run, whichever benchmarks a filter selected.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintFigures();
    return 0;
}
