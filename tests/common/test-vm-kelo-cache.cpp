// The query sequence against simulated devices, with the clock in hand.
//
// The devices below are written from the wire format: they read the cache's
// datagrams through a second engine and answer like controllers do (reads,
// writes, hash look-ups, capabilities, offers, the packet after a release).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelo-test-devices.h"
#include "testing-helpers.h"
#include "vm-kelo-cache.h"
#include "vm-kelo.h"

using testing_helpers::Headline;

namespace {

// One hook invocation as a test sees it afterwards. A device hook has no value entry at hand, so
// it stores 0 for ValueId and SubIndex, and IsDevice tells that apart from a real id 0.
struct HookCall {
    bool IsDevice;
    uint16_t Address;
    int16_t ValueId;
    int8_t SubIndex;
    uint32_t Flags;
};

// Joins the engine, the cache and the simulated devices on one line, with time moved by hand. It
// must stay where it was built: the hooks hold its address, and Devices and Sent are references
// into its own Line, so a copy would still work on the first object.
struct Bus {
    VmKeloContext Kelo{};
    VmKeloCacheContext Cache{};
    // Declared before Devices and Sent because members are initialised in this order and both
    // references bind to parts of it.
    KeloTestDevices Line;
    std::map<uint16_t, KeloTestDevice>& Devices = Line.Devices;
    std::vector<KeloTestDatagram>& Sent = Line.Sent;
    // Bytes the engine has sent but the devices have not yet seen. Queueing them here, instead of
    // answering inside the transmit hook, keeps a device's reply from entering the engine while it
    // is still sending.
    std::vector<uint8_t> ToDevices;
    std::vector<HookCall> Hooks;
    const char* FailHookOnFlags = nullptr;
    // Compared for equality with the flags of a hook call, so it selects one exact combination and
    // not a bit: 0x10 refuses calls made with 0x10 and lets 11 through.
    uint32_t FailFlags = 0;
    // Milliseconds, handed to the engine and the cache with each call. Nothing here reads a real
    // clock, so time stands still unless Tick or a test moves it.
    uint32_t Now = 1000;

    Bus() {
        VmKeloHooks tx{this, [](VmKeloContext*, const uint8_t* d, size_t n, void* u) -> VmError* {
                           auto* b = (Bus*)u;
                           b->ToDevices.insert(b->ToDevices.end(), d, d + n);
                           return nullptr;
                       }};
        // The engine has to be set up before the cache, which is attached to it two lines further
        // down.
        Vm_Kelo_InitializeContext(&Kelo, &tx, Now);
        VmKeloCacheHooks hooks{this, &Bus::OnDevice, &Bus::OnValue};
        EXPECT_EQ(Vm_KeloCache_InitializeContext(&Cache, &Kelo, nullptr, &hooks), nullptr);
    }
    // The body of a destructor runs before the members go, so the cache is finalized while the
    // engine it is attached to still exists.
    ~Bus() { Vm_KeloCache_FinalizeContext(&Cache, nullptr); }

    static VmError* OnDevice(VmKeloCacheContext*, VmKeloCacheDeviceEntry* d, uint32_t flags, void* u) {
        auto* b = (Bus*)u;
        // The call is recorded before it may be refused, so a refused hook still shows up in
        // Hooks.
        b->Hooks.push_back({true, (uint16_t)d->Address, 0, 0, flags});
        if (b->FailFlags == flags) return VM_ERROR_APP("hook refused");
        return nullptr;
    }
    static VmError* OnValue(VmKeloCacheContext*, VmKeloCacheDeviceEntry* d, VmKeloCacheValueEntry* v, uint32_t flags,
                            void* u) {
        auto* b = (Bus*)u;
        b->Hooks.push_back({false, (uint16_t)d->Address, v->ValueId, v->SubIndex, flags});
        if (b->FailFlags == flags) return VM_ERROR_APP("hook refused");
        return nullptr;
    }

    // Moves bytes both ways until the bus is quiet; the first cache error is returned.
    VmErrorPtr Pump() {
        // Each round carries the engine's bytes to the devices and their answers back. An answer
        // can make the cache send its next request, which fills ToDevices again, so one offer runs
        // a sequence as far as the devices answer. Now does not move meanwhile: the whole exchange
        // has a single timestamp.
        VmErrorPtr first;
        while (!ToDevices.empty() || !Line.Out.empty()) {
            std::vector<uint8_t> out;
            // Leaves ToDevices empty before the devices answer, so that what the engine sends
            // during this round is collected for the next one and not delivered twice.
            out.swap(ToDevices);
            Line.Receive(out.data(), out.size(), Now);
            std::vector<uint8_t> in = Line.TakeOut();
            VmErrorPtr e(Vm_Kelo_HandleRxData(&Kelo, Now, in.data(), in.size()));
            // The loop goes on after an error, so datagrams sent because of it, such as the
            // release of the bus, still reach the devices and are seen in Sent. Later errors are
            // dropped.
            if (e && !first) first = std::move(e);
        }
        return first;
    }
    // Moves the clock, runs the cache's timer and then delivers whatever that sent. The bus is
    // pumped even if the timer failed; of two errors the timer's is returned.
    VmErrorPtr Tick(uint32_t ms = 0, uint32_t* wakeup = nullptr) {
        Now += ms;
        uint32_t w = 0;
        VmErrorPtr e(Vm_KeloCache_HandleTimer(&Cache, Now, &w));
        if (wakeup) *wakeup = w;
        VmErrorPtr p = Pump();
        return e ? std::move(e) : std::move(p);
    }
    // The clock stays where it is, so a test can place two offers at the same moment or any
    // distance apart. The offer itself is recorded in Sent too, as command 0x0500.
    VmErrorPtr Offer(uint16_t from) {
        Line.Offer(from);
        return Pump();
    }
    // Lets time pass in 100 ms steps.
    void Wait(uint32_t ms) {
        // Rounds up to whole steps: 3000 gives 30 ticks, 3050 would give 31. Each tick has to
        // succeed, so a test that expects an error must call Tick or Offer itself.
        for (uint32_t t = 0; t < ms; t += 100) EXPECT_EQ(Tick(100), nullptr);
    }
    std::vector<uint16_t> Commands() const { return Line.Commands(); }
    // Counts transmissions, so a request that is repeated for want of an answer counts each time.
    // The command is compared whole and its low byte is the sub-index, so reads of sub-index 1
    // (0x0301) are left out. Id 0 counts the changeset reads.
    size_t Reads(uint16_t device, int16_t id) const {
        size_t n = 0;
        for (const auto& d : Sent)
            n += d.Source == 0x0020 && d.Destination == device && d.Command == 0x0300 && d.ValueId == id;
        return n;
    }
    void Reply(uint16_t from, uint16_t command, int16_t id, uint32_t value) { Line.Reply(from, command, id, value); }
};

// An entry whose id is known from the start, so it needs no look-up. Unless told otherwise it is
// due again after 10 s and loses its value after 60 s.
VmKeloCacheValueEntry ById(int16_t id, int8_t sub = 0, int32_t sync = 10000, int32_t expire = 60000) {
    VmKeloCacheValueEntry v{};
    v.HasKnownValueId = true;
    v.ValueId = id;
    v.SubIndex = sub;
    v.SyncInterval = sync;
    v.ExpireTimeout = expire;
    return v;
}

// An entry known by its hash alone: HasKnownValueId stays false and ValueId stays 0 until the
// device has answered a look-up, so a 0 here must not be taken for an id.
VmKeloCacheValueEntry ByHash(uint32_t hash, int32_t sync = 10000) {
    VmKeloCacheValueEntry v{};
    v.HasKnownValueIdHash = true;
    v.ValueIdHash = hash;
    v.SyncInterval = sync;
    v.ExpireTimeout = 60000;
    return v;
}

// Storage for the entries of a test. The cache works directly on these arrays, which is why the
// tests read results back through V. After Install they must stay in place, with no further Add,
// as long as the bus is driven.
struct Entries {
    std::vector<VmKeloCacheDeviceEntry> Devices;
    std::vector<std::vector<VmKeloCacheValueEntry>> Values;
    // Devices and Values grow together, so index i in one belongs to index i in the other. The
    // flags tell the cache whether it may ask this device for its changeset and its capabilities.
    void Add(int16_t address, std::vector<VmKeloCacheValueEntry> values, bool changeset = true, bool caps = true) {
        VmKeloCacheDeviceEntry d{};
        d.Address = address;
        d.SupportsGetChangeset = changeset;
        d.SupportsGetCaps1 = caps;
        Devices.push_back(d);
        Values.push_back(std::move(values));
    }
    // Links each device to its value list just before handing everything over, when all the lists
    // have their final place. A failed assertion leaves this helper but not the calling test.
    void Install(Bus& bus) {
        for (size_t i = 0; i < Devices.size(); ++i) {
            Devices[i].ValueEntries = Values[i].data();
            Devices[i].ValueEntryCount = (uint32_t)Values[i].size();
        }
        ASSERT_EQ(Vm_KeloCache_SetDeviceEntries(&bus.Cache, Devices.data(), (uint32_t)Devices.size()), nullptr);
    }
    // Both indexes follow the order of the Add call and its list; they are not addresses or ids.
    // The reference serves to prepare an entry and to check it later.
    VmKeloCacheValueEntry& V(size_t device, size_t value) { return Values[device][value]; }
};

// Both are below 0x8000, so they survive the signed 16-bit address that Add takes.
constexpr uint16_t kA = 0x7321, kB = 0x7E21;

TEST(KeloCacheSequence, WholePathFromOfferToRelease) {
    Bus bus;
    KeloTestDevice& dev = bus.Devices[kA];
    // With the top bit lost, the look-up would ask for 0x1A2B3C4D, which this device does not
    // know, and the entry would never get its id.
    dev.Hashes[0x9A2B3C4D] = 0x0123;  // bit 31 set
    dev.Values[{0x0123, 0}] = 600;
    dev.Values[{0x0124, 0}] = 80;
    dev.Values[{0x0124, 1}] = -25;
    Entries e;
    e.Add(kA, {ByHash(0x9A2B3C4D), ById(0x0124, 0), ById(0x0124, 1)});
    e.V(0, 1).HasChangedValue = true;
    // The device must end up with 42, and so must the cached value: the cache keeps what was
    // written, not the 64-bit number it was given.
    e.V(0, 1).ChangedValue = 0x100000000LL + 42;  // the low 32 bits are written
    e.Install(bus);

    // The first tick starts the sequence, which then waits. An offer with no sequence active would
    // pass unused, as the second half of this test shows.
    ASSERT_EQ(bus.Tick(), nullptr);
    EXPECT_TRUE(bus.Cache.IsSequenceActive);
    EXPECT_TRUE(bus.Sent.empty()) << "nothing is sent before the device offers the bus";
    ASSERT_EQ(bus.Offer(kA), nullptr);

    // Eleven datagrams: the offer (0x0500), then changeset read, capabilities (0x1300) and hash
    // look-up (0x1100) before the write (0x1A00), and the release (0x0600) last. The low byte of a
    // read is the sub-index, hence 0x0301 for the third entry.
    const std::vector<uint16_t> want = {0x0500, 0x0300, 0x1300, 0x1100, 0x0300, 0x1A00, 0x0300,
                                        0x0300, 0x0300, 0x0301, 0x0600};
    EXPECT_EQ(bus.Commands(), want);
    // Starts at 1 because the first datagram is the device's own offer.
    for (size_t i = 1; i < bus.Sent.size(); ++i) EXPECT_EQ(bus.Sent[i].Destination, kA) << i;
    EXPECT_FALSE(bus.Cache.IsSequenceActive);
    EXPECT_FALSE(bus.Cache.HasBusControl);

    const VmKeloCacheDeviceEntry& d = e.Devices[0];
    EXPECT_TRUE(d.HasKnownChangeset);
    EXPECT_EQ(d.Changeset, 0x12345678u);
    EXPECT_TRUE(d.HasKnownCaps1);
    EXPECT_EQ(d.Caps1, 0x1000u);
    EXPECT_TRUE(e.V(0, 0).HasKnownValueId);
    EXPECT_EQ(e.V(0, 0).ValueId, 0x0123);
    EXPECT_EQ(e.V(0, 0).CachedValue, 600);
    EXPECT_EQ(dev.Values[std::make_pair((int16_t)0x0124, (int8_t)0)], 42);
    EXPECT_FALSE(e.V(0, 1).HasChangedValue);
    EXPECT_EQ(e.V(0, 1).CachedValue, 42);
    EXPECT_EQ(e.V(0, 2).CachedValue, -25);
    // Holds exactly because the whole exchange ran inside one Pump, with the clock standing still.
    EXPECT_EQ(e.V(0, 2).CachedTimestamp, bus.Now);

    std::vector<uint32_t> flags;
    for (const auto& h : bus.Hooks) flags.push_back(h.Flags);
    // The order counts as much as the number: the 0x20 call for the write comes before the three
    // 0x10 calls, one for each value entry read.
    EXPECT_EQ(flags, (std::vector<uint32_t>{11, 5, 0x08, 0x20, 0x10, 0x10, 0x10}));

    // Nothing is due: no sequence; the wake-up points at the next sync.
    uint32_t wakeup = 0;
    bus.Sent.clear();
    ASSERT_EQ(bus.Tick(100, &wakeup), nullptr);
    EXPECT_FALSE(bus.Cache.IsSequenceActive);
    // The clock shows 1100 here, so the wake-up is a delay and not a point in time. It stays
    // within 500 ms although the next sync is almost 10 s away.
    EXPECT_LE(wakeup, 500u);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(bus.Commands(), std::vector<uint16_t>{0x0500});

    // Due again after 10 s: the same changeset keeps the id found by hash.
    bus.Wait(10000);
    bus.Sent.clear();
    ASSERT_EQ(bus.Offer(kA), nullptr);
    // Neither 0x1100 nor 0x1A00 appears: the id is already known and the change was written in the
    // first sequence.
    EXPECT_EQ(bus.Commands(), (std::vector<uint16_t>{0x0500, 0x0300, 0x1300, 0x0300, 0x0300, 0x0301, 0x0600}));
}

// An id found by hash holds for one changeset only. If the old id were kept, the entry would go on
// reading 600 from 0x0123; it has to end with 7 from 0x0456.
TEST(KeloCacheSequence, ChangedChangesetLooksHashesUpAgainInTheSameSequence) {
    Bus bus;
    KeloTestDevice& dev = bus.Devices[kA];
    dev.Hashes[0x1A2B3C4D] = 0x0123;
    dev.Values[{0x0123, 0}] = 600;
    dev.Values[{0x0456, 0}] = 7;
    Entries e;
    e.Add(kA, {ByHash(0x1A2B3C4D)});
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    ASSERT_EQ(e.V(0, 0).ValueId, 0x0123);

    dev.Changeset++;
    dev.Hashes[0x1A2B3C4D] = 0x0456;  // new parameter set, new id
    // 100 ms past the 10 s sync interval, because the new changeset is noticed only once the entry
    // is due and a sequence runs.
    bus.Wait(10100);
    bus.Sent.clear();
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(bus.Commands(), (std::vector<uint16_t>{0x0500, 0x0300, 0x1300, 0x1100, 0x0300, 0x0300, 0x0600}));
    EXPECT_EQ(e.V(0, 0).ValueId, 0x0456);
    EXPECT_EQ(e.V(0, 0).CachedValue, 7);
}

// An unanswered hash leaves ValueId at 0, which is also the id of the changeset, so using it would
// read the changeset as a value or write over it. The device here knows no hashes at first.
TEST(KeloCacheSequence, UnknownHashNeverBecomesTheChangesetId) {
    Bus bus;
    KeloTestDevice& dev = bus.Devices[kA];
    Entries e;
    e.Add(kA, {ByHash(0x0BADF00D), ById(0x0124)});
    e.V(0, 0).HasChangedValue = true;  // a write for it must never go out
    e.V(0, 0).ChangedValue = 1;
    dev.Values[{0x0124, 0}] = 5;
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_FALSE(e.V(0, 0).HasKnownValueId);
    EXPECT_FALSE(e.V(0, 0).HasCachedValue);
    // Id 0 is read only as the changeset; the entry's write never goes out.
    EXPECT_EQ(bus.Commands(), (std::vector<uint16_t>{0x0500, 0x0300, 0x1300, 0x1100, 0x0300, 0x0300, 0x0600}));
    EXPECT_EQ(bus.Sent[5].ValueId, 0x0124);
    // The change is kept, not dropped, so it can still go out once the hash has been found.
    EXPECT_TRUE(e.V(0, 0).HasChangedValue);

    // The pending change of the unknown entry starts no further sequences,
    // and the hash is not asked again while the changeset stays.
    bus.Wait(10100);
    bus.Sent.clear();
    ASSERT_EQ(bus.Offer(kA), nullptr);
    for (const auto& d : bus.Sent) EXPECT_NE(d.Command, 0x1100);
    // A new changeset asks again.
    dev.Changeset++;
    // From here the device knows the hash. It holds 9 under the new id, and the change pending
    // since the start has to replace that with 1 in the same sequence.
    dev.Hashes[0x0BADF00D] = 0x0300;
    dev.Values[{0x0300, 0}] = 9;
    bus.Wait(10100);
    bus.Sent.clear();
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(e.V(0, 0).ValueId, 0x0300);
    EXPECT_EQ(dev.Values[std::make_pair((int16_t)0x0300, (int8_t)0)], 1);
}

// The device has no value under 0x0999 and refuses the read. That must neither touch an older
// cached value nor bring the entry back at every offer.
TEST(KeloCacheSequence, RefusedReadIsNoValueAndWaitsItsSyncInterval) {
    Bus bus;
    bus.Devices[kA].Values[{0x0124, 0}] = 80;
    Entries e;
    e.Add(kA, {ById(0x0999), ById(0x0124)});
    e.V(0, 0).HasCachedValue = true;  // an older value stays what it was
    e.V(0, 0).CachedValue = 17;
    // Now is 1000, so this wraps to 4294948296; taking it from Now again in unsigned arithmetic
    // still gives an age of 20000. That is past the 10 s sync interval, so the entry is read, but
    // short of the 60 s expiry, so the 17 may stay.
    e.V(0, 0).CachedTimestamp = bus.Now - 20000;
    e.V(0, 0).ExpireTimeout = 60000;
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_TRUE(e.V(0, 0).HasCachedValue);
    EXPECT_EQ(e.V(0, 0).CachedValue, 17);
    EXPECT_EQ(e.V(0, 1).CachedValue, 80);
    for (const auto& h : bus.Hooks) EXPECT_FALSE(!h.IsDevice && h.ValueId == 0x0999) << "refusal reported";

    Entries fresh;
    // With a sync interval of 0 the second entry, once cached, starts no sequence by itself, so
    // the offer after 5 s tests the refused entry alone.
    fresh.Add(kA, {ById(0x0999), ById(0x0124, 0, 0)});
    fresh.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_FALSE(fresh.V(0, 0).HasCachedValue);
    EXPECT_TRUE(fresh.V(0, 0).IsReadRefused);
    bus.Sent.clear();
    bus.Wait(5000);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(bus.Commands(), std::vector<uint16_t>{0x0500}) << "refused entry read again before its interval";
    // Together with the 5 s before, 10100 ms have passed since the refusal, just over the entry's
    // 10 s interval.
    bus.Wait(5100);
    bus.Sent.clear();
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(bus.Sent.size(), 6u);  // offer, changeset, caps, changeset, read (refused), release
}

// Values that a device sends unasked are taken without any sequence: no tick and no offer comes
// first. Address, id and sub-index all have to match.
TEST(KeloCacheSequence, BroadcastUpdatesOnlyTheMatchingSubIndex) {
    Bus bus;
    Entries e;
    // The third entry repeats the first. Both must receive the broadcast, so the search may not
    // stop at the first match.
    e.Add(kA, {ById(0x0124, 0), ById(0x0124, 1), ById(0x0124, 0)});
    e.Add(kB, {ById(0x0124, 1)});
    e.Install(bus);
    // The low byte of 0x0901 selects sub-index 1. The value travels as 0xFFFFFFFB and must come
    // back as -5, so the sign has to be restored.
    bus.Reply(kA, 0x0901, 0x0124, (uint32_t)-5);
    ASSERT_EQ(bus.Pump(), nullptr);
    EXPECT_FALSE(e.V(0, 0).HasCachedValue);
    EXPECT_TRUE(e.V(0, 1).HasCachedValue);
    EXPECT_EQ(e.V(0, 1).CachedValue, -5);
    EXPECT_FALSE(e.V(0, 2).HasCachedValue);
    EXPECT_FALSE(e.V(1, 0).HasCachedValue) << "another device's value";
    bus.Reply(kA, 0x0900, 0x0124, 3);
    ASSERT_EQ(bus.Pump(), nullptr);
    EXPECT_EQ(e.V(0, 0).CachedValue, 3);
    EXPECT_EQ(e.V(0, 2).CachedValue, 3);
    EXPECT_EQ(e.V(0, 1).CachedValue, -5);
}

// A step the device leaves unanswered: two attempts, the bus released
// between them, then the sequence fails; the next one starts at the next tick.
TEST(KeloCacheSequence, EachSilentStepFailsAfterTwoAttemptsAndReleasesTheBus) {
    struct Case {
        const char* name;
        uint16_t silentBase;
        uint16_t request;
    } cases[] = {
        {"changeset", 0x0300, 0x0300},
        {"capabilities", 0x1300, 0x1300},
        {"hash look-up", 0x1100, 0x1100},
        {"write", 0x1A00, 0x1A00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        KeloTestDevice& dev = bus.Devices[kA];
        // The hash entry and the pending change make the sequence pass through all four steps, so
        // each case finds the step it silences.
        dev.Hashes[0x1A2B3C4D] = 0x0123;
        Entries e;
        e.Add(kA, {ByHash(0x1A2B3C4D), ById(0x0124)});
        e.V(0, 1).HasChangedValue = true;
        e.V(0, 1).ChangedValue = 5;
        e.Install(bus);
        dev.SilentTo.insert(c.silentBase);
        ASSERT_EQ(bus.Tick(), nullptr);
        ASSERT_EQ(bus.Offer(kA), nullptr);
        bus.Wait(3000);  // three transmissions, then the time-out
        size_t tries = 0;
        for (const auto& d : bus.Sent) tries += d.Command == c.request && d.Source == 0x0020;
        EXPECT_GE(tries, 3u);
        // If the changeset read itself goes unanswered, the cache has had no reply from the device
        // and holds nothing it could release.
        const bool held = c.silentBase != 0x0300;  // a reply came before
        if (held) {
            EXPECT_EQ(bus.Sent.back().Command, 0x0600) << "released before retrying";
        }
        EXPECT_TRUE(bus.Cache.IsSequenceActive) << "waits for the next offer";
        // Twenty ticks without an offer must leave this count unchanged: the retry needs the bus
        // just as the first attempt did.
        size_t before = bus.Sent.size();
        bus.Wait(2000);
        EXPECT_EQ(bus.Sent.size(), before) << "nothing sent without an offer";
        ASSERT_EQ(bus.Offer(kA), nullptr);
        // One step longer than before, so that a tick is left after the time-out in which the next
        // sequence can begin to wait.
        bus.Wait(3100);
        // The second attempt failed too (the bus was given back before it,
        // so there is nothing to release): a new sequence waits for an offer.
        EXPECT_EQ(bus.Sent.back().Command, c.request);
        EXPECT_TRUE(bus.Cache.IsSequenceActive);
        EXPECT_EQ(bus.Cache.SequenceState, VM_KELO_CACHE_STATE_CHANGESET);
        EXPECT_FALSE(bus.Cache.HasBusControl);
        dev.SilentTo.clear();
        bus.Sent.clear();
        // With the device answering again, one offer has to complete everything: the look-up gives
        // the first entry its id and the change is written.
        ASSERT_EQ(bus.Tick(100), nullptr);
        ASSERT_EQ(bus.Offer(kA), nullptr);
        EXPECT_FALSE(bus.Cache.IsSequenceActive);
        EXPECT_FALSE(e.V(0, 1).HasChangedValue);
        EXPECT_TRUE(e.V(0, 0).HasKnownValueId);
    }
}

// A single silent value costs two offers and is then passed over; unlike the steps before it, it
// does not fail the sequence.
TEST(KeloCacheSequence, SilentReadIsSkippedAfterItsRetry) {
    Bus bus;
    KeloTestDevice& dev = bus.Devices[kA];
    dev.Values[{0x0124, 0}] = 80;
    dev.Values[{0x0125, 0}] = 81;
    // Silenced by id, because the changeset is read with the same command 0x0300 and has to be
    // answered for the sequence to get this far.
    dev.SilentIds.insert(0x0124);
    Entries e;
    e.Add(kA, {ById(0x0124), ById(0x0125)});
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    bus.Wait(3000);
    EXPECT_EQ(bus.Sent.back().Command, 0x0600) << "released before the retry";
    ASSERT_EQ(bus.Offer(kA), nullptr);
    bus.Wait(3000);
    size_t reads = 0;
    for (const auto& d : bus.Sent) reads += d.Command == 0x0300 && d.ValueId == 0x0124;
    EXPECT_EQ(reads, 6u);  // two attempts of three transmissions
    EXPECT_FALSE(e.V(0, 0).HasCachedValue);
    // The unanswered request spent the offer: the next read waits for another.
    EXPECT_EQ(bus.Sent.back().ValueId, 0x0124);
    EXPECT_EQ(bus.Reads(kA, 0x0125), 0u) << "read sent without a bus offer";
    bus.Wait(1000);
    EXPECT_EQ(bus.Reads(kA, 0x0125), 0u) << "read sent without a bus offer";
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(e.V(0, 1).CachedValue, 81);
    EXPECT_EQ(bus.Sent.back().Command, 0x0600);
}

// Offers close together, each once a second, with the timer at its longest
// wake-up: every device with something due is served at its own offer.
TEST(KeloCacheSequence, EveryDeviceIsServedAtItsOfferWhateverOffersJustBefore) {
    constexpr uint16_t kX = 0x7B00;  // subscribed by nobody
    struct Case {
        const char* name;
        uint16_t first;
    } cases[] = {{"after an unsubscribed device", kX}, {"after another subscribed device", kA}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        bus.Devices[kA].Values[{0x0124, 0}] = 80;
        bus.Devices[kB].Values[{0x0124, 0}] = 90;
        // Indexing the map creates the device with its defaults, so it can offer the bus although
        // no entry refers to it.
        bus.Devices[kX];
        Entries e;
        // 900 ms is shorter than the one-second round below, so both devices have something due in
        // every round.
        e.Add(kA, {ById(0x0124, 0, 900)});
        e.Add(kB, {ById(0x0124, 0, 900)});
        e.Install(bus);
        size_t servedB = 0;
        // A round is 500 + 200 + 50 + 250 = 1000 ms, with the two offers 50 ms apart.
        for (int second = 0; second < 60; ++second) {
            ASSERT_EQ(bus.Tick(500), nullptr);
            ASSERT_EQ(bus.Tick(200), nullptr);
            ASSERT_EQ(bus.Offer(c.first), nullptr);
            bus.Now += 50;  // no timer tick between the two offers
            size_t before = bus.Reads(kB, 0x0124);
            ASSERT_EQ(bus.Offer(kB), nullptr);
            // Adds one for a round in which B was read at its own offer, however many reads that
            // took.
            servedB += bus.Reads(kB, 0x0124) > before;
            bus.Now += 250;
        }
        EXPECT_GE(servedB, 55u) << "B is served at its offers";
        EXPECT_EQ(e.V(1, 0).CachedValue, 90);
        if (c.first == kA) {
            EXPECT_EQ(e.V(0, 0).CachedValue, 80);
        }
    }
}

// A device with nothing due gives its offer up untouched, so that the offer
// of a device with something due, just after, is taken.
TEST(KeloCacheSequence, OfferOfADeviceWithNothingDueIsLeftAlone) {
    Bus bus;
    bus.Devices[kA].Values[{0x0124, 0}] = 80;
    bus.Devices[kB].Values[{0x0124, 0}] = 90;
    Entries e;
    e.Add(kA, {ById(0x0124, 0, 60000)});
    e.Add(kB, {ById(0x0124, 0, 1000)});
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    ASSERT_EQ(bus.Offer(kB), nullptr);
    ASSERT_TRUE(e.V(0, 0).HasCachedValue && e.V(1, 0).HasCachedValue);
    // Past B's interval of 1000 ms but far from A's 60000 ms.
    bus.Wait(1100);  // only B is due
    bus.Sent.clear();
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(bus.Commands(), std::vector<uint16_t>{0x0500}) << "A has nothing due";
    EXPECT_TRUE(bus.Cache.IsSequenceActive) << "waits for the next offer";
    ASSERT_EQ(bus.Offer(kB), nullptr);
    EXPECT_EQ(bus.Reads(kB, 0x0124), 1u);
    EXPECT_EQ(bus.Reads(kA, 0x0124), 0u);
}

// B exists on the line but has no entry. Its offer must be let go without a word, and the cache
// must be ready for A right after.
TEST(KeloCacheSequence, OfferFromAnUnknownDeviceEndsWithoutADatagram) {
    Bus bus;
    bus.Devices[kA].Values[{0x0124, 0}] = 80;
    bus.Devices[kB];
    Entries e;
    e.Add(kA, {ById(0x0124)});
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kB), nullptr);
    EXPECT_EQ(bus.Commands(), std::vector<uint16_t>{0x0500});
    EXPECT_FALSE(bus.Cache.HasBusControl);
    // The next sequence waits at once for the next offer, without taking the old one.
    EXPECT_TRUE(bus.Cache.IsSequenceActive);
    EXPECT_EQ(bus.Cache.SequenceState, VM_KELO_CACHE_STATE_CHANGESET);
    EXPECT_EQ(bus.Sent.size(), 1u);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(e.V(0, 0).CachedValue, 80);
}

TEST(KeloCacheSequence, DeviceWithoutChangesetIsReadWhileItHoldsTheOffer) {
    Bus bus;
    bus.Devices[kA].SupportsChangeset = false;
    bus.Devices[kA].Values[{0x0124, 0}] = 80;
    bus.Devices[kA].Values[{0x0125, 0}] = 81;
    // The same id as on A with another value, so a read sent to the wrong device would show up as
    // 999 in A's entry.
    bus.Devices[kB].Values[{0x0124, 0}] = 999;
    Entries e;
    e.Add(kA, {ById(0x0124), ById(0x0125)}, false, false);
    e.Add(kB, {ById(0x0124)});
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    // Without changeset and capabilities the offer is followed directly by the two value reads and
    // the release.
    EXPECT_EQ(bus.Commands(), (std::vector<uint16_t>{0x0500, 0x0300, 0x0300, 0x0600}));
    for (size_t i = 1; i < bus.Sent.size(); ++i) EXPECT_EQ(bus.Sent[i].Destination, kA);
    EXPECT_EQ(e.V(0, 0).CachedValue, 80);
    EXPECT_EQ(e.V(0, 1).CachedValue, 81);
    EXPECT_FALSE(e.V(1, 0).HasCachedValue);
    // B's offer serves B.
    ASSERT_EQ(bus.Tick(100), nullptr);
    ASSERT_EQ(bus.Offer(kB), nullptr);
    EXPECT_EQ(e.V(1, 0).CachedValue, 999);
}

// A retry belongs to the device whose request failed. Both devices use the same id here, so a read
// sent to B under A's name would look valid and store 999 for A.
TEST(KeloCacheSequence, RetryOfferFromAnotherDeviceEndsTheSequence) {
    Bus bus;
    bus.Devices[kA].SupportsChangeset = false;
    bus.Devices[kA].Silent = true;
    bus.Devices[kB].Values[{0x0124, 0}] = 999;
    Entries e;
    e.Add(kA, {ById(0x0124)}, false, false);
    e.Add(kB, {ById(0x0124)}, false, false);
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    bus.Wait(3000);  // A's read timed out; the retry waits for A's next offer
    bus.Sent.clear();
    ASSERT_EQ(bus.Offer(kB), nullptr);
    for (const auto& d : bus.Sent) EXPECT_FALSE(d.Source == 0x0020 && d.Destination == kB && d.ValueId == 0x0124)
                                       << "A's read went to B";
    EXPECT_FALSE(e.V(0, 0).HasCachedValue);
    // A new sequence serves B at its next offer.
    ASSERT_EQ(bus.Tick(100), nullptr);
    ASSERT_EQ(bus.Offer(kB), nullptr);
    EXPECT_EQ(e.V(1, 0).CachedValue, 999);
    EXPECT_FALSE(e.V(0, 0).HasCachedValue);
}

TEST(KeloCacheSequence, HookErrorEndsTheSequenceReleasingTheBus) {
    Bus bus;
    bus.Devices[kA].Values[{0x0124, 0}] = 80;
    bus.Devices[kA].Values[{0x0125, 0}] = 81;
    Entries e;
    e.Add(kA, {ById(0x0124), ById(0x0125)});
    e.Install(bus);
    // Calls with 0x10 report values read, so the first of the two reads is refused and the second
    // must not take place.
    bus.FailFlags = 0x10;
    ASSERT_EQ(bus.Tick(), nullptr);
    VmErrorPtr error = bus.Offer(kA);
    EXPECT_EQ(Headline(error), "hook refused");
    EXPECT_EQ(bus.Sent.back().Command, 0x0600);
    EXPECT_FALSE(e.V(0, 1).HasCachedValue) << "the sequence went on after the error";
    // The cache does not stall: the next sequence waits for the next offer.
    EXPECT_TRUE(bus.Cache.IsSequenceActive);
    EXPECT_EQ(bus.Cache.SequenceState, VM_KELO_CACHE_STATE_CHANGESET);
    bus.FailFlags = 0;
    // No tick in between: the sequence already waiting after the error takes this offer.
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_TRUE(e.V(0, 1).HasCachedValue);
}

TEST(KeloCacheSequence, SyncLevelsAndExpiry) {
    Bus bus;
    KeloTestDevice& dev = bus.Devices[kA];
    dev.Values[{1, 0}] = 1;
    dev.Values[{2, 0}] = 2;
    dev.Values[{3, 0}] = 3;
    Entries e;
    // Three cases: due after 10 s, due after 60 s, and a third with neither sync interval nor
    // lasting value.
    e.Add(kA, {ById(1, 0, 10000), ById(2, 0, 60000), ById(3, 0, 0, 0)});
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    ASSERT_TRUE(e.V(0, 0).HasCachedValue && e.V(0, 1).HasCachedValue);
    // The 0 ms expiry drops entry 3 at the first tick a millisecond later.
    EXPECT_TRUE(e.V(0, 2).HasCachedValue);
    // At the moment of reading the age is 0, which does not exceed an expiry of 0; one millisecond
    // later it does.
    ASSERT_EQ(bus.Tick(1), nullptr);
    EXPECT_FALSE(e.V(0, 2).HasCachedValue);

    auto reads = [&bus](int16_t id) {
        size_t n = 0;
        for (const auto& d : bus.Sent) n += d.Command == 0x0300 && d.ValueId == id;
        return n;
    };
    // At 10 s only the 10 s entry (and the uncached one) is read.
    bus.Sent.clear();
    bus.Wait(10000);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(reads(1), 1u);
    EXPECT_EQ(reads(2), 0u);
    // At 60 s the 60 s entry is due, and the 10 s one is read with it.
    bus.Wait(50000);
    bus.Sent.clear();
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(reads(1), 1u);
    EXPECT_EQ(reads(2), 1u);
}

TEST(KeloCacheSequence, EntriesAreNotReplacedWhileASequenceWorksForADevice) {
    Bus bus;
    // The changeset read stays unanswered, which holds the sequence in the middle of its work for
    // A while the calls below are tried.
    bus.Devices[kA].SilentTo.insert(0x0300);
    Entries e;
    e.Add(kA, {ById(1)});
    e.Install(bus);
    ASSERT_EQ(bus.Tick(), nullptr);
    // Waiting for an offer, the sequence takes the new entries.
    Entries other;
    other.Add(kA, {ById(1)});
    other.Install(bus);
    ASSERT_EQ(bus.Offer(kA), nullptr);
    EXPECT_EQ(bus.Reads(kA, 0), 1u);
    // The sequence still points into the installed entries, so taking them away now is refused;
    // the same call was accepted while it merely waited for an offer.
    EXPECT_EQ(Headline(VmErrorPtr(Vm_KeloCache_SetDeviceEntries(&bus.Cache, nullptr, 0))),
              "Unable to set device entries while a sequence is active");
    VmKeloCacheContext second{};
    VmErrorPtr taken(Vm_KeloCache_InitializeContext(&second, &bus.Kelo, nullptr, nullptr));
    EXPECT_NE(taken, nullptr) << "one handler per engine";
    // The refused second cache must leave the first one registered with the engine.
    EXPECT_EQ(bus.Kelo.EventHandlerUserData, &bus.Cache);
}

}  // namespace
