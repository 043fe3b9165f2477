// Cache entries: CBOR forms cross-checked with python3-cbor2, hostile counts,
// look-ups, release and dumps.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing-helpers.h"
#include "vm-cbor-buffer.h"
#include "vm-kelo-cache.h"

using testing_helpers::Headline;
using testing_helpers::Shell;
using testing_helpers::Str;

namespace {

// Scoped CBOR buffer. It derives from the C struct, so its address goes straight to the encode and
// decode functions, and its memory is released even when a failing ASSERT leaves the test early.
struct Buffer : VmCborBuffer {
    Buffer() : VmCborBuffer{} { EXPECT_EQ(Vm_CborBuffer_Initialize(this), nullptr); }
    ~Buffer() { Vm_CborBuffer_Finalize(this, nullptr); }
    // The delegated constructor sets the buffer up before the write. The bytes end up unread, so a
    // decoder can start on them at once, and passing the size keeps zero bytes inside the string.
    explicit Buffer(const std::string& bytes) : Buffer() {
        EXPECT_EQ(Vm_CborBuffer_Write(this, bytes.data(), bytes.size()), nullptr);
    }
    // Covers only the unread span from ReadIndex to WriteIndex. After encoding alone that is the
    // whole output; after a decode it would be just the rest.
    std::string Hex() const {
        std::string out;
        char two[3];
        for (uint32_t i = ReadIndex; i < WriteIndex; ++i) {
            // Without the cast a signed byte 0x8f would widen to ffffff8f and be cut to "ff" by
            // the three-character buffer, which holds two digits and the terminator.
            snprintf(two, sizeof two, "%02x", (uint8_t)Bytes[i]);
            out += two;
        }
        return out;
    }
};

std::string FromHex(const std::string& hex) {
    std::string out;
    // Testing i + 1 rather than size() - 1 avoids unsigned wrap-around on an empty string. A lone
    // last digit is dropped, and stoi throws if a pair doesn't start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

const char* Py(bool b) { return b ? "True" : "False"; }

// The same entry as a Python expression, as the wire form wants it.
std::string PyValue(const VmKeloCacheValueEntry& e) {
    char text[512];
    // Items 0 and 1 are always None because the spec pointers don't travel. The hash goes out as a
    // signed 32-bit number, so 0x9ABCDEF0 is printed as -1698898192, while the timestamps stay
    // unsigned and 0xFFFFFFFF is printed as 4294967295.
    snprintf(text, sizeof text, "[None,None,%s,%d,%s,%d,%d,%s,%lld,%u,%s,%lld,%u,%d,%d]", Py(e.HasKnownValueId),
             (int)e.ValueId, Py(e.HasKnownValueIdHash), (int)(int32_t)e.ValueIdHash, (int)e.SubIndex,
             Py(e.HasCachedValue), (long long)e.CachedValue, (unsigned)e.CachedTimestamp, Py(e.HasChangedValue),
             (long long)e.ChangedValue, (unsigned)e.ChangedTimestamp, (int)e.SyncInterval, (int)e.ExpireTimeout);
    return text;
}

// Builds items 0 to 8 and, if asked, the value array as item 9; the closing bracket comes last so
// both forms are valid Python lists. Changeset and Caps1 are signed here too: 0xFEDCBA98 becomes
// -19088744.
std::string PyDevice(const VmKeloCacheDeviceEntry& d, bool withValues) {
    char text[256];
    snprintf(text, sizeof text, "[%d,%s,%s,%d,%s,%s,%d,%s,%s", (int)d.Address, Py(d.SupportsGetChangeset),
             Py(d.HasKnownChangeset), (int)(int32_t)d.Changeset, Py(d.SupportsGetCaps1), Py(d.HasKnownCaps1),
             (int)(int32_t)d.Caps1, Py(d.SupportsBvtKnown), Py(d.SupportsBvt));
    std::string out = text;
    if (withValues) {
        out += ",[";
        // The comma goes before every entry but the first. With a count of zero the pointer is
        // never touched and the result is "[]".
        for (uint32_t i = 0; i < d.ValueEntryCount; ++i) out += (i ? "," : "") + PyValue(d.ValueEntries[i]);
        out += "]";
    }
    return out + "]";
}

// Compares field by field, since memcmp would also see padding. PacketSpec and PacketFieldSpec are
// left out because the wire form carries null in their place.
bool SameValue(const VmKeloCacheValueEntry& a, const VmKeloCacheValueEntry& b) {
    return a.HasKnownValueId == b.HasKnownValueId && a.ValueId == b.ValueId &&
           a.HasKnownValueIdHash == b.HasKnownValueIdHash && a.ValueIdHash == b.ValueIdHash &&
           a.SubIndex == b.SubIndex && a.HasCachedValue == b.HasCachedValue && a.CachedValue == b.CachedValue &&
           a.CachedTimestamp == b.CachedTimestamp && a.HasChangedValue == b.HasChangedValue &&
           a.ChangedValue == b.ChangedValue && a.ChangedTimestamp == b.ChangedTimestamp &&
           a.SyncInterval == b.SyncInterval && a.ExpireTimeout == b.ExpireTimeout;
}

std::vector<VmKeloCacheValueEntry> SampleValues() {
    // The vector value-initialises its elements, so a field not set below is zero or false and the
    // expected bytes are fixed.
    std::vector<VmKeloCacheValueEntry> v(4);
    v[0].HasKnownValueId = true;
    v[0].ValueId = 0x1234;
    v[0].SyncInterval = 10000;
    v[0].ExpireTimeout = 60000;
    v[1].HasKnownValueIdHash = true;
    v[1].ValueIdHash = 0x9ABCDEF0;  // bit 31: written negative
    v[1].SubIndex = -3;
    v[1].HasCachedValue = true;
    // CBOR stores a negative number as -1 - n, so INT64_MIN becomes n = 2^63 - 1 and needs the
    // full eight-byte argument.
    v[1].CachedValue = INT64_MIN;
    v[1].CachedTimestamp = 0xFFFFFFFF;
    v[2].HasKnownValueId = true;
    // The smallest negative: -1 is n = 0, the single byte 0x20.
    v[2].ValueId = -1;
    v[2].HasChangedValue = true;
    v[2].ChangedValue = INT64_MAX;
    // Bit 31 is set here as well, but a timestamp is unsigned and must be written as a positive
    // number, unlike the hash.
    v[2].ChangedTimestamp = 0x80000000;
    v[2].SyncInterval = -1;
    v[2].ExpireTimeout = INT32_MIN;
    v[3].SubIndex = 127;  // served by nobody, still carried
    // -24 is n = 23, the last negative value that fits in the head byte, 0x37.
    v[3].CachedValue = -24;
    return v;
}

TEST(KeloCacheEntries, WireFormsMatchPythonCbor2BothWays) {
    std::vector<VmKeloCacheValueEntry> values = SampleValues();
    VmKeloCacheDeviceEntry devices[3] = {};
    devices[0].Address = 0x7E11;
    devices[0].SupportsGetChangeset = devices[0].HasKnownChangeset = true;
    devices[0].Changeset = 0xFEDCBA98;
    devices[0].SupportsGetCaps1 = devices[0].HasKnownCaps1 = true;
    devices[0].Caps1 = 0x00001000;
    devices[0].SupportsBvtKnown = true;
    // Borrowed from the vector, which must outlive the devices. These entries must therefore not
    // be handed to Vm_KeloCache_FreeDeviceEntries.
    devices[0].ValueEntries = values.data();
    devices[0].ValueEntryCount = (uint32_t)values.size();
    devices[1].Address = -2;  // 0xFFFE
    devices[1].SupportsBvt = true;
    devices[2].Address = 0x0010;  // no values: an empty array
    // The pointer is set although the count is zero: the count alone decides what is written.
    devices[2].ValueEntries = values.data();
    devices[2].ValueEntryCount = 0;

    struct Case {
        std::string expr, ours;
    };
    std::vector<Case> cases;
    for (const auto& v : values) {
        // A fresh buffer per entry, so Hex returns this encoding and nothing before it.
        Buffer b;
        ASSERT_EQ(Vm_KeloCache_CborEncodeValueEntry(&v, &b), nullptr);
        cases.push_back({PyValue(v), b.Hex()});
    }
    for (const auto& d : devices) {
        Buffer with, without;
        ASSERT_EQ(Vm_KeloCache_CborEncodeDeviceEntry(&d, &with, true), nullptr);
        // The short form still announces ten items in its array head. That makes it an exact
        // prefix of the long form, and its bytes are incomplete until the caller appends item 9.
        ASSERT_EQ(Vm_KeloCache_CborEncodeDeviceEntry(&d, &without, false), nullptr);
        cases.push_back({PyDevice(d, true), with.Hex()});
        // The short form is the long one less item 9.
        EXPECT_EQ(with.Hex().rfind(without.Hex(), 0), 0u);
    }
    Buffer list;
    ASSERT_EQ(Vm_KeloCache_CborEncodeDeviceEntries(devices, 3, &list), nullptr);
    cases.push_back({"[" + PyDevice(devices[0], true) + "," + PyDevice(devices[1], true) + "," +
                         PyDevice(devices[2], true) + "]",
                     list.Hex()});

    std::string script = "import cbor2\n";
    // One print per case, in the order of the list, so that output line i belongs to case i.
    for (const auto& c : cases) script += "print(cbor2.dumps(" + c.expr + ").hex())\n";
    testing_helpers::TempDir dir;
    FILE* f = fopen((dir / "check.py").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    // Closing flushes the script to disk before Python is started on it.
    fclose(f);
    // The slash binds tighter than the plus, so the path is joined first and then appended to the
    // command.
    std::string out = Shell("/usr/bin/python3 " + dir / "check.py");
    std::vector<std::string> theirs;
    // Collects only lines that end in a newline, which print supplies for each case.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        theirs.push_back(out.substr(at, nl - at));
    // If the script fails, lines are missing; stopping here keeps the loops below from indexing
    // past the end of theirs.
    ASSERT_EQ(theirs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].ours, theirs[i]) << cases[i].expr;

    // cbor2's bytes decode back to the same fields.
    for (size_t i = 0; i < values.size(); ++i) {
        // The values were pushed first, so index i means the same entry in values, cases and
        // theirs.
        Buffer b(FromHex(theirs[i]));
        // Left uninitialised on purpose of the check: the decoder has to fill in every field
        // itself, including a null PacketSpec.
        VmKeloCacheValueEntry got;
        ASSERT_EQ(VmErrorPtr(Vm_KeloCache_CborDecodeValueEntry(&b, &got)), nullptr);
        EXPECT_TRUE(SameValue(got, values[i])) << cases[i].expr;
        EXPECT_EQ(got.PacketSpec, nullptr);
        // Equal indexes mean the decoder consumed the entry exactly, with no byte left over.
        EXPECT_EQ(b.ReadIndex, b.WriteIndex);
    }
    // The device list was the last case pushed.
    Buffer b(FromHex(theirs.back()));
    VmKeloCacheDeviceEntry* got = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(VmErrorPtr(Vm_KeloCache_CborDecodeDeviceEntries(&b, &got, &count)), nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(got[0].Changeset, 0xFEDCBA98u);
    EXPECT_EQ(got[0].Caps1, 0x1000u);
    EXPECT_TRUE(got[0].SupportsBvtKnown);
    EXPECT_EQ(got[1].Address, -2);
    EXPECT_TRUE(got[1].SupportsBvt);
    ASSERT_EQ(got[0].ValueEntryCount, 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(SameValue(got[0].ValueEntries[i], values[i]));
    EXPECT_EQ(got[2].ValueEntryCount, 0u);
    // An empty array decodes to a null pointer, even though this device was encoded from a
    // non-null one.
    EXPECT_EQ(got[2].ValueEntries, nullptr);
    ASSERT_EQ(Vm_KeloCache_FreeDeviceEntries(&got, &count), nullptr);
}

TEST(KeloCacheEntries, ShortDeviceFormTakesTheCallersItemNine) {
    std::vector<VmKeloCacheValueEntry> values = SampleValues();
    VmKeloCacheDeviceEntry device{};
    device.Address = 0x1111;
    Buffer b;
    ASSERT_EQ(Vm_KeloCache_CborEncodeDeviceEntry(&device, &b, false), nullptr);
    // Supplies the missing item 9 by hand, a one-element array with one value entry, which
    // completes the ten items promised by the short form.
    ASSERT_EQ(Vm_CborBuffer_WriteArrayHead(&b, 1), nullptr);
    ASSERT_EQ(Vm_KeloCache_CborEncodeValueEntry(&values[1], &b), nullptr);

    // Reading only advances ReadIndex and keeps the bytes, so restoring this position lets the
    // same entry be decoded a second time.
    uint32_t start = b.ReadIndex;
    VmKeloCacheDeviceEntry got;
    ASSERT_EQ(VmErrorPtr(Vm_KeloCache_CborDecodeDeviceEntry(&b, &got, true)), nullptr);
    ASSERT_EQ(got.ValueEntryCount, 1u);
    EXPECT_TRUE(SameValue(got.ValueEntries[0], values[1]));
    // The single-entry decoder gives the value array to the caller, who releases it with plain
    // free.
    free(got.ValueEntries);

    b.ReadIndex = start;  // read without values: item 9 stays unread
    // got still holds the pointer freed above, so the decoder has to overwrite it with null when
    // it skips the values.
    ASSERT_EQ(VmErrorPtr(Vm_KeloCache_CborDecodeDeviceEntry(&b, &got, false)), nullptr);
    EXPECT_EQ(got.ValueEntries, nullptr);
    int32_t n = 0;
    ASSERT_EQ(Vm_CborBuffer_ReadArrayHead(&b, &n), nullptr);
    // The next thing in the buffer is the head of item 9, so a caller can go on and read the
    // values on its own.
    EXPECT_EQ(n, 1);
}

TEST(KeloCacheEntries, MalformedAndHostileInputIsRefusedWithoutOverAllocation) {
    const char* partial = Vm_CborBuffer_GetPartialErrorCategory();
    // 8a opens an array of ten and 19 1234 is the address. The bytes stop before item 9, so each
    // case below can append its own version of it.
    const std::string device9 = FromHex("8a191234f4f400f4f400f4f4");  // items 0-8
    // 8f opens an array of fifteen, and each item takes one byte. Offsets into this string are
    // therefore item positions: substr(1, 14) is the first fourteen items, and substr(2) drops the
    // head and the first null.
    const std::string value15 = FromHex("8ff6f6f501f40000f40000f400000000");
    struct Case {
        // A null headline or category means that this detail isn't checked for the case; an error
        // is required in all of them.
        const char* name;
        std::string bytes;
        bool list;  // decode as a device-entry list, else as one value entry
        const char* headline;
        const char* category;
    };
    // Heads with zero bytes need an explicit length, as a plain literal would end at the first
    // one. The oversized counts are backed by only a few bytes: 9a 7fffffff claims 2147483647
    // elements and must end as a partial read, while 9b 80 and seven zeros is 2^63, which doesn't
    // fit the int32 count at all.
    const Case cases[] = {
        {"value of 14 items", "\x8e" + value15.substr(1, 14), false, "Unexpected array length", nullptr},
        {"spec pointer not null", std::string("\x8f\x01") + value15.substr(2), false, "Unexpected non-NULL",
         nullptr},
        {"truncated value", value15.substr(0, 9), false, nullptr, partial},
        {"device of 9 items", "\x81\x89" + device9.substr(1), true, "Unexpected device entry length", nullptr},
        {"list claims 2^31-1 devices", std::string("\x9a\x7f\xff\xff\xff", 5) + device9 + "\x80", true, nullptr,
         partial},
        {"list claims 4 devices, holds 1", "\x84" + device9 + "\x80", true, nullptr, partial},
        {"indefinite list", "\x9f" + device9 + "\x80\xff", true, "Unexpected indefinite array", nullptr},
        {"item 9 claims 2^31-1 values", "\x81" + device9 + std::string("\x9a\x7f\xff\xff\xff", 5) + value15, true,
         nullptr, partial},
        {"item 9 claims 3 values, holds 1", "\x81" + device9 + "\x83" + value15, true, nullptr, partial},
        {"indefinite item 9", "\x81" + device9 + "\x9f" + value15 + "\xff", true, "Unexpected indefinite array",
         nullptr},
        {"item 9 count above int32", "\x81" + device9 + std::string("\x9b\x80\0\0\0\0\0\0\0", 9), true,
         "Array count 9223372036854775808 out of range", nullptr},
        {"second value malformed", "\x81" + device9 + "\x82" + value15 + "\x8f\x01" + value15.substr(2), true,
         "Unexpected non-NULL", nullptr},
    };
    for (const auto& c : cases) {
        Buffer b(c.bytes);
        VmErrorPtr error;
        if (c.list) {
            // Starting from null and zero keeps the free call below valid even if decoding fails
            // before anything is allocated.
            VmKeloCacheDeviceEntry* entries = nullptr;
            uint32_t count = 0;
            error.reset(Vm_KeloCache_CborDecodeDeviceEntries(&b, &entries, &count));
            // Whatever was allocated is handed out and freed by the caller.
            EXPECT_EQ(Vm_KeloCache_FreeDeviceEntries(&entries, &count), nullptr);
        } else {
            VmKeloCacheValueEntry entry;
            error.reset(Vm_KeloCache_CborDecodeValueEntry(&b, &entry));
        }
        ASSERT_NE(error, nullptr) << c.name;
        if (c.headline != nullptr) {
            EXPECT_EQ(Headline(error), c.headline) << c.name;
        }
        if (c.category != nullptr) {
            EXPECT_EQ(error->Category, c.category) << c.name;
        }
    }
}

TEST(KeloCacheEntries, ValueMatchingByKindAndSubIndex) {
    VmKeloSpecPacket packet{};
    // Both fields have equal contents and differ only in address, so the packet field cases show
    // that specs are matched by pointer.
    VmKeloSpecPacketField field{}, other{};
    auto id = [](int16_t valueId, int8_t sub) {
        VmKeloCacheValueEntry e{};
        e.HasKnownValueId = true;
        e.ValueId = valueId;
        e.SubIndex = sub;
        return e;
    };
    auto hash = [](uint32_t h, int8_t sub) {
        VmKeloCacheValueEntry e{};
        e.HasKnownValueIdHash = true;
        e.ValueIdHash = h;
        e.SubIndex = sub;
        return e;
    };
    // none has no spec, id or hash. It must not match even an identical entry, so two blank
    // entries don't count as equal.
    VmKeloCacheValueEntry pf{}, po{}, none{};
    pf.PacketSpec = po.PacketSpec = &packet;
    pf.PacketFieldSpec = &field;
    po.PacketFieldSpec = &other;
    // Carries both kinds of key. It is filed under its hash: an id needle with the same 7 passes
    // it by, while a needle with hash 0xCAFE finds it.
    VmKeloCacheValueEntry hashWithId = hash(0xCAFE, 0);
    hashWithId.HasKnownValueId = true;
    hashWithId.ValueId = 7;
    struct Case {
        const char* name;
        VmKeloCacheValueEntry needle, candidate;
        bool match;
    } cases[] = {
        {"same packet field", pf, pf, true},
        {"other field of the packet", pf, po, false},
        {"same id and sub-index", id(7, 1), id(7, 1), true},
        {"same id, other sub-index", id(7, 0), id(7, 1), false},
        {"other id", id(7, 0), id(8, 0), false},
        {"same hash", hash(0xCAFE, 0), hash(0xCAFE, 0), true},
        {"same hash, other sub-index", hash(0xCAFE, 2), hash(0xCAFE, 0), false},
        {"hash needle, id candidate", hash(0xCAFE, 0), id(7, 0), false},
        {"id needle never finds a hash entry", id(7, 0), hashWithId, false},
        {"hash needle finds the hash entry with its id", hash(0xCAFE, 0), hashWithId, true},
        {"needle with nothing", none, none, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vm_KeloCache_IsMatchingValueEntry(&c.needle, &c.candidate), c.match) << c.name;
        // The decoy with id 99 comes first, so a hit has to be &pool[1] and not simply the first
        // element. A miss is no error; it shows as a null result.
        VmKeloCacheValueEntry pool[2] = {id(99, 0), c.candidate};
        VmKeloCacheValueEntry* found = nullptr;
        EXPECT_EQ(Vm_KeloCache_FindValueEntry(&c.needle, pool, 2, &found), nullptr);
        EXPECT_EQ(found, c.match ? &pool[1] : nullptr) << c.name;
        // The sorted look-up follows the same rule, and finds every match.
        VmKeloCacheValueEntry sorted[4] = {id(99, 0), c.candidate, hash(1, 0), c.candidate};
        // The sorted look-up depends on this order. Sorting moves the two copies of the candidate,
        // so the test checks the number of matches rather than their positions.
        Vm_KeloCache_SortValueEntries(sorted, 4);
        EXPECT_EQ(Vm_KeloCache_FindSortedValueEntries(&c.needle, sorted, 4, &found), c.match ? 2u : 0u) << c.name;
    }
    VmKeloCacheDeviceEntry byAddress[3] = {};
    // Ascending by signed address, as the look-up requires. Taken as unsigned, -5 would be 0xFFFB
    // and belong at the end.
    byAddress[0].Address = -5;
    byAddress[1].Address = 0x10;
    byAddress[2].Address = 0x7E11;
    EXPECT_EQ(Vm_KeloCache_FindSortedDeviceEntry(0x7E11, byAddress, 3), &byAddress[2]);
    EXPECT_EQ(Vm_KeloCache_FindSortedDeviceEntry(-5, byAddress, 3), &byAddress[0]);
    // 0x11 lies between two stored addresses, so the search has to end there without settling for
    // a neighbour.
    EXPECT_EQ(Vm_KeloCache_FindSortedDeviceEntry(0x11, byAddress, 3), nullptr);
    VmKeloCacheDeviceEntry devices[2] = {};
    devices[0].Address = 0x10;
    devices[1].Address = 0x7E11;
    VmKeloCacheDeviceEntry needle{}, *match = nullptr;
    needle.Address = 0x7E11;
    EXPECT_EQ(Vm_KeloCache_FindDeviceEntry(&needle, devices, 2, &match), nullptr);
    EXPECT_EQ(match, &devices[1]);
    needle.Address = 0x20;
    // match still points at devices[1] from the previous call, so the null found afterwards proves
    // that a miss resets it.
    EXPECT_EQ(Vm_KeloCache_FindDeviceEntry(&needle, devices, 2, &match), nullptr);
    EXPECT_EQ(match, nullptr);
}

TEST(KeloCacheEntries, FreeTakesEntriesOutOfTheSlots) {
    VmKeloCacheDeviceEntry* none = nullptr;
    // A stale count next to a null array must not be used to walk it; it is just reset to zero.
    uint32_t zero = 5;
    EXPECT_EQ(Vm_KeloCache_FreeDeviceEntries(&none, &zero), nullptr);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(Vm_KeloCache_FreeDeviceEntries(nullptr, nullptr), nullptr);

    // The arrays come from calloc because the callee takes ownership and frees them. Entry 0 keeps
    // a null value array, so both a device with values and one without are covered.
    auto* entries = (VmKeloCacheDeviceEntry*)calloc(2, sizeof(VmKeloCacheDeviceEntry));
    entries[1].ValueEntries = (VmKeloCacheValueEntry*)calloc(3, sizeof(VmKeloCacheValueEntry));
    entries[1].ValueEntryCount = 3;
    uint32_t count = 2;
    // Clearing both slots leaves the caller with the null and zero state tried above, so a second
    // call would find nothing to release.
    EXPECT_EQ(Vm_KeloCache_FreeDeviceEntries(&entries, &count), nullptr);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(KeloCacheEntries, ReadableDump) {
    VmKeloCacheValueEntry value{};
    value.HasKnownValueId = true;
    // Printed as sixteen bits in hex, so -2 appears as 0xFFFE, whereas SubIndex below stays
    // decimal.
    value.ValueId = -2;
    // HasKnownValueIdHash stays false, yet the dump prints the hash anyway: fields are shown
    // whether or not their flag is set.
    value.ValueIdHash = 0x80000001;
    value.SubIndex = -1;
    value.HasCachedValue = true;
    value.CachedValue = 0x100000005LL;  // low 32 bits
    VmKeloCacheDeviceEntry device{};
    device.Address = 0x7E11;
    device.Changeset = 0xDEADBEEF;
    // Points at a local, which is fine for dumping but means this device must never be freed as a
    // decoded one would be.
    device.ValueEntries = &value;
    device.ValueEntryCount = 1;
    // The existing text must survive, which shows that the formatter appends. It gets the address
    // of the string because growing an sds may move it.
    sds out = sdsnew("> ");
    ASSERT_EQ(Vm_KeloCache_FormatDeviceEntries(&device, 1, true, &out), nullptr);
    EXPECT_EQ(Str(out),
              "> [{\n  .Address = 0x7E11,\n  .SupportsGetChangeset = false,\n  .HasKnownChangeset = false,\n"
              "  .Changeset = 0xDEADBEEF,\n  .SupportsGetCaps1 = false,\n  .HasKnownCaps1 = false,\n"
              "  .Caps1 = 0x00000000,\n  .ValueEntryCount = 1,\n  .ValueEntries = [{\n"
              "    .HasKnownValueId = true,\n    .ValueId = 0xFFFE,\n    .HasKnownValueIdHash = false,\n"
              "    .ValueIdHash = 0x80000001,\n    .SubIndex = -1,\n    .HasCachedValue = true,\n"
              "    .CachedValue = 5,\n    .HasChangedValue = false,\n    .ChangedValue = 0,\n  }],\n}]\n");
    sdsfree(out);
    out = sdsempty();
    // Both copies share one value array; the dump only reads it.
    VmKeloCacheDeviceEntry two[2] = {device, device};
    ASSERT_EQ(Vm_KeloCache_FormatDeviceEntries(two, 2, false, &out), nullptr);
    // With values switched off, the list is replaced by a marker, and "}, {" joins neighbouring
    // devices.
    EXPECT_NE(Str(out).find("<omitted>,\n}, {\n  .Address"), std::string::npos);
    sdsfree(out);
    // A missing output string is reported as an error.
    EXPECT_EQ(Headline(VmErrorPtr(Vm_KeloCache_FormatValueEntries(&value, 1, nullptr))), "pOutput must not be NULL");
}

}  // namespace
