// Cache clients and the cache server in one process: both on their hook
// transports, joined by a small in-process broker, over simulated devices,
// with the clock in the test's hands.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelo-cache-net.h"
#include "vm-guards.h"
#include "testing-helpers.h"
#include "vm-kelo-cache-client.h"
#include "vm-kelo-cache-daemon.h"

using testing_helpers::Headline;

namespace {

// Runs conversations between cache clients and the cache server and checks what arrives in the
// client entries, in the simulated devices and in the error list. A typical test fills a client
// with AddDevice, starts it on the fixture's net and calls Serve, which moves the clock and offers
// the device until a condition holds. Writes take the opposite way: the test sets ChangedValue and
// HasChangedValue on a client entry, and the same loop carries them to the device. Other tests
// publish encoded requests or raw bytes themselves and call Pump to have them delivered. Client
// lists must be filled before net.Start.
constexpr uint16_t kA = 0x7321, kB = 0x7E21;

// The entry starts zeroed, so HasCachedValue and HasChangedValue are false until the protocol or
// the test sets them. Waiting for HasCachedValue therefore proves that a value really arrived.
VmKeloCacheValueEntry ById(int16_t id, int8_t sub = 0, int32_t sync = 1000) {
    VmKeloCacheValueEntry v{};
    v.HasKnownValueId = true;
    v.ValueId = id;
    v.SubIndex = sub;
    v.SyncInterval = sync;
    v.ExpireTimeout = 60000;
    return v;
}

// HasKnownValueId stays false, so the id has to be found from the hash during the exchange. The
// first test expects 0x9A2B3C4D to come back with ValueId 0x0123 filled in.
VmKeloCacheValueEntry ByHash(uint32_t hash, int32_t sync = 1000) {
    VmKeloCacheValueEntry v{};
    v.HasKnownValueIdHash = true;
    v.ValueIdHash = hash;
    v.SyncInterval = sync;
    v.ExpireTimeout = 60000;
    return v;
}

// Devices and Values are parallel lists: the values pushed here belong to the device pushed just
// before them. c.V(0, 1) is thus the second value of the device added first, and the order of the
// AddDevice calls decides the first index.
void AddDevice(Client& c, int16_t address, std::vector<VmKeloCacheValueEntry> values) {
    VmKeloCacheDeviceEntry d{};
    d.Address = address;
    d.SupportsGetChangeset = true;
    d.SupportsGetCaps1 = true;
    c.Devices.push_back(d);
    c.Values.push_back(std::move(values));
}

struct Protocol : ::testing::Test {
    Net net;
    void SetUp() override {
        // Value 0x0124 exists under two sub-indices with different readings, 80 and -25, so mixing
        // them up shows in the result. The hash below leads to 0x0123, whose reading is 600.
        KeloTestDevice& a = net.Line.Devices[kA];
        a.Values[{0x0124, 0}] = 80;
        a.Values[{0x0124, 1}] = -25;
        a.Values[{0x0123, 0}] = 600;
        a.Hashes[0x9A2B3C4D] = 0x0123;
        net.Line.Devices[kB].Values[{0x0010, 0}] = 12345;
        net.StartDaemon();
    }
    // Ticks and offers until the predicate holds (at most `ms`).
    template <typename P>
    bool Serve(P done, std::vector<Client*> clients, uint32_t ms = 10000, uint16_t device = kA) {
        // Offers happen when t is a multiple of 500, so the default 10000 gives 100 ticks and 20
        // offers. They go to one device; a test that needs both devices has to offer the other
        // itself. Clients not listed get no tick. The predicate is checked after the tick and the
        // offer, so at least one round runs even if it held beforehand.
        for (uint32_t t = 0; t < ms; t += 100) {
            net.Tick(100, clients);
            if (t % 500 == 0) net.Offer(device);
            if (done()) return true;
        }
        // With ms set to 0 the loop body does not run and this is the sole check.
        return done();
    }
};

TEST_F(Protocol, ValuesByIdSubIndexAndHashReachTheClientAndAWriteReachesTheDevice) {
    Client c;
    AddDevice(c, kA, {ById(0x0124, 0), ById(0x0124, 1), ByHash(0x9A2B3C4D)});
    net.Start(c, "c1");
    ASSERT_TRUE(Serve([&] { return c.V(0, 0).HasCachedValue && c.V(0, 1).HasCachedValue && c.V(0, 2).HasCachedValue; },
                      {&c}));
    EXPECT_EQ(c.V(0, 0).CachedValue, 80);
    EXPECT_EQ(c.V(0, 1).CachedValue, -25);  // the sub-index keeps them apart
    EXPECT_EQ(c.V(0, 2).CachedValue, 600);
    EXPECT_EQ(c.V(0, 2).ValueId, 0x0123);
    EXPECT_EQ(c.Devices[0].Changeset, 0x12345678u);
    EXPECT_TRUE(c.Devices[0].HasKnownCaps1);

    // A write is requested by setting the flag together with the value. The flag dropping back to
    // false marks the confirmation, so the wait below asks for both the cleared flag and the new
    // cached value.
    c.V(0, 1).HasChangedValue = true;
    c.V(0, 1).ChangedValue = -7;
    ASSERT_TRUE(Serve([&] { return !c.V(0, 1).HasChangedValue && c.V(0, 1).CachedValue == -7; }, {&c}));
    EXPECT_EQ(net.Line.Devices[kA].Values[std::make_pair((int16_t)0x0124, (int8_t)1)], -7);
    // The write to sub-index 1 must leave its neighbour at 80.
    EXPECT_EQ(net.Line.Devices[kA].Values[std::make_pair((int16_t)0x0124, (int8_t)0)], 80);
    // The streamed text is evaluated just when the expectation fails, that is when the list is not
    // empty, so index 0 exists.
    EXPECT_TRUE(net.Errors.empty()) << net.Errors[0];
}

TEST_F(Protocol, ThreeChangesBeforeTheConfirmationSendTheFirstThenTheLatest) {
    Client c;
    AddDevice(c, kA, {ById(0x0124, 0, 60000)});
    net.Start(c, "c1");
    ASSERT_TRUE(Serve([&] { return c.V(0, 0).HasCachedValue; }, {&c}));
    // Ticks after each change, which gives the client a chance to send it, but makes no offer. 1
    // goes out; 2 and 3 are set while its confirmation is still outstanding, so 3 replaces 2 and
    // the device is expected to see {1, 3}.
    auto change = [&](int64_t v) {
        c.V(0, 0).HasChangedValue = true;
        c.V(0, 0).ChangedValue = v;
        net.Tick(100, {&c});
    };
    change(1);
    change(2);
    change(3);
    // Both conditions are needed: two writes at the device show that the latest value went out,
    // and the cleared flag shows that the client heard of it.
    ASSERT_TRUE(Serve([&] { return net.Line.Devices[kA].Writes.size() >= 2 && !c.V(0, 0).HasChangedValue; }, {&c}));
    EXPECT_EQ(net.Line.Devices[kA].Writes, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(c.V(0, 0).CachedValue, 3);
}

TEST_F(Protocol, ChangeMadeWhileTheConfirmationIsUnderWayIsNotLost) {
    Client c;
    AddDevice(c, kA, {ById(0x0124, 0, 60000)});
    net.Start(c, "c1");
    ASSERT_TRUE(Serve([&] { return c.V(0, 0).HasCachedValue; }, {&c}));
    c.V(0, 0).HasChangedValue = true;
    c.V(0, 0).ChangedValue = 10;
    net.Tick(100, {&c});  // sent
    // HasChangedValue is still true from the first change, so just the value differs from what was
    // sent. The confirmation of 10 must not clear the flag while 20 waits, or the second write
    // would be lost.
    c.V(0, 0).ChangedValue = 20;  // changed again; no tick before the device is written
    net.Offer(kA);
    ASSERT_TRUE(Serve([&] { return net.Line.Devices[kA].Writes.size() >= 2 && !c.V(0, 0).HasChangedValue; }, {&c}));
    EXPECT_EQ(net.Line.Devices[kA].Writes, (std::vector<int32_t>{10, 20}));
}

TEST_F(Protocol, WillAndEmptySubscriptionEndTheServiceOfThatClient) {
    Client stays, dies, quits;
    AddDevice(stays, kA, {ById(0x0124, 1)});
    AddDevice(dies, kA, {ById(0x0124, 0)});
    AddDevice(quits, kA, {ById(0x0123, 0)});
    net.Start(stays, "stays");
    net.Start(dies, "dies");
    net.Start(quits, "quits");
    ASSERT_TRUE(Serve([&] { return dies.V(0, 0).HasCachedValue && quits.V(0, 0).HasCachedValue; },
                      {&stays, &dies, &quits}));
    net.Kill(dies);
    // A null list with count 0 is the empty subscription. The client itself keeps running, which
    // is why it is stopped at the end of the test, unlike the killed one.
    ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_SetDeviceEntries(&quits.C, nullptr, 0)), nullptr);
    net.Pump();
    net.Wait(1000, {&stays});
    // The counts are taken after the pump and the wait, so reads made while the two clients were
    // leaving do not count against the server.
    size_t before80 = net.Reads(kA, 0x0124, 0), before600 = net.Reads(kA, 0x0123, 0);
    size_t beforeStays = net.Reads(kA, 0x0124, 1);
    // The predicate is constantly false, so this runs the full 5000: 50 ticks and 10 offers. The
    // result is ignored on purpose; what matters is which read counts move.
    Serve([] { return false; }, {&stays}, 5000);
    EXPECT_EQ(net.Reads(kA, 0x0124, 0), before80) << "a dead client's value is still read";
    EXPECT_EQ(net.Reads(kA, 0x0123, 0), before600) << "an emptied subscription is still read";
    // Without this check the two above would also pass if the server had stopped reading
    // altogether.
    EXPECT_GT(net.Reads(kA, 0x0124, 1), beforeStays);
    net.Stop(quits);
}

TEST_F(Protocol, ClientWithAnUnusableNotifyTopicIsRefusedAndOthersAreServed) {
    Client bad, good;
    AddDevice(bad, kA, {ById(0x0124, 0)});
    AddDevice(good, kA, {ById(0x0124, 0)});
    net.Start(bad, "bad/#");  // notifications to "bad/#/notify" cannot be published
    net.Start(good, "good");
    // Waits for the good client alone. Both ask for the same value, so once it has arrived there,
    // the bad client's empty entry is due to the refusal and not to a missing reading.
    ASSERT_TRUE(Serve([&] { return good.V(0, 0).HasCachedValue; }, {&bad, &good}));
    EXPECT_FALSE(bad.V(0, 0).HasCachedValue);
    ASSERT_FALSE(net.Errors.empty());
    // The number of errors is left open, since the refused client may subscribe more than once;
    // what is fixed is that no other error appears.
    for (const std::string& e : net.Errors) EXPECT_EQ(e, "Invalid notify topic");
}

TEST_F(Protocol, DaemonRestartMakesClientsSubscribeAgain) {
    Client c;
    AddDevice(c, kA, {ById(0x0124, 1)});
    net.Start(c, "c1");
    ASSERT_TRUE(Serve([&] { return c.V(0, 0).HasCachedValue; }, {&c}));
    net.StopDaemon();
    net.Pump();
    EXPECT_EQ(std::string(net.Retained["kcd/v1/status/online"].begin(), net.Retained["kcd/v1/status/online"].end()),
              "false");
    net.StartDaemon();  // "true" arrives; the client sends its subscription again
    // HasCachedValue is still true from before the restart and proves nothing now. A growing read
    // count does, because the new server run reads the value once it has a subscription for it.
    size_t before = net.Reads(kA, 0x0124, 1);
    ASSERT_TRUE(Serve([&] { return net.Reads(kA, 0x0124, 1) > before; }, {&c}));
}

TEST_F(Protocol, AWriteWhoseConfirmationWasLostWithTheBrokerDoesNotBlockTheNextWrites) {
    Client c;
    AddDevice(c, kA, {ById(0x0124, 0, 60000)});
    net.Start(c, "c1");
    ASSERT_TRUE(Serve([&] { return c.V(0, 0).HasCachedValue; }, {&c}));
    c.V(0, 0).HasChangedValue = true;
    c.V(0, 0).ChangedValue = 10;
    net.Tick(100, {&c});  // sent
    // The broker restarts: the client hears nothing until it has subscribed again.
    std::vector<Subscriber> subscriptions;
    // The client's subscriptions are copied before Drop so that they can be put back later, as if
    // it had reconnected. They are matched by the address of the inner client struct.
    for (const auto& sub : net.Subs)
        if (sub.Owner == &c.C) subscriptions.push_back(sub);
    net.Drop(&c.C);
    // The client list is empty, so the client is not ticked while the server carries out the write
    // of 10. Its subscriptions are gone at that moment, so the confirmation does not reach it.
    ASSERT_TRUE(Serve([&] { return !net.Line.Devices[kA].Writes.empty(); }, {}));
    net.Retained.clear();
    for (const auto& sub : subscriptions) net.Subs.push_back(sub);
    net.Publish("kcd/v1/status/online", "true", 4, true);  // the daemon back on the broker
    // From the client's view the write of 10 is still unconfirmed here. The new online status has
    // to release it, or 20 would wait for an answer that does not come.
    c.V(0, 0).HasChangedValue = true;
    c.V(0, 0).ChangedValue = 20;
    // back() needs a non-empty list, which the earlier assertion on Writes guarantees. Comparing
    // just the last write lets the test pass if 10 is written a second time after the reconnect.
    ASSERT_TRUE(Serve([&] { return net.Line.Devices[kA].Writes.back() == 20; }, {&c}));
}

TEST_F(Protocol, SyncCopiesOnlyTheChangedValueAndAcceptedEntriesCarryNoCachedValue) {
    Client c;
    AddDevice(c, kA, {ById(0x0124, 0, 60000)});
    c.V(0, 0).HasCachedValue = true;  // the client's own, never taken over
    c.V(0, 0).CachedValue = 4444;
    net.Start(c, "c1");
    ASSERT_NE(net.Daemon.MergedDeviceEntryCount, 0u);
    // The reference is used again after the sync request, so the test relies on the server
    // changing this entry in place and not rebuilding its merged list.
    VmKeloCacheValueEntry& merged = net.Daemon.MergedDeviceEntries[0].ValueEntries[0];
    EXPECT_FALSE(merged.HasCachedValue);
    uint32_t syncInterval = merged.SyncInterval;
    // A sync request whose other fields are garbage.
    VmCborBuffer b{};
    ASSERT_EQ(Vm_CborBuffer_Initialize(&b), nullptr);
    // Uses the id and topic of the running client, so the request refers to the subscription the
    // server already holds for it.
    ASSERT_EQ(Vm_Kcd_WriteRequestHead(&b, KCD_SYNC_VALUE_ENTRY_REQUEST, "c1", "c1/notify"), nullptr);
    ASSERT_EQ(Vm_CborBuffer_WriteArrayHead(&b, 2), nullptr);
    ASSERT_EQ(Vm_CborBuffer_WriteUInteger(&b, 0x20), nullptr);
    ASSERT_EQ(Vm_KeloCache_CborEncodeDeviceEntry(&c.Devices[0], &b, false), nullptr);
    ASSERT_EQ(Vm_CborBuffer_WriteArrayHead(&b, 1), nullptr);
    // Works on a copy, so the client's own entry keeps its values. Of the fields set below, the
    // server should take over the change to 55; the cached timestamp, the sync interval 1 and the
    // expire timeout 2 must leave no trace in the merged entry.
    VmKeloCacheValueEntry v = c.V(0, 0);
    v.HasChangedValue = true;
    v.ChangedValue = 55;
    v.ChangedTimestamp = 1234;
    v.CachedTimestamp = 0xDEADBEEF;
    v.SyncInterval = 1;
    v.ExpireTimeout = 2;
    ASSERT_EQ(Vm_KeloCache_CborEncodeValueEntry(&v, &b), nullptr);
    net.Publish("kcd/v1/subscribe", b.Bytes, (int)b.WriteIndex, false);
    Vm_CborBuffer_Finalize(&b, nullptr);
    net.Pump();
    EXPECT_TRUE(merged.HasChangedValue);
    EXPECT_EQ(merged.ChangedValue, 55);
    EXPECT_FALSE(merged.HasCachedValue);
    EXPECT_NE(merged.CachedTimestamp, 0xDEADBEEFu);
    EXPECT_EQ((uint32_t)merged.SyncInterval, syncInterval);
    EXPECT_EQ(merged.ExpireTimeout, 60000);
}

// Clients naming devices and values in orders of their own: the server
// serves each value once (the first client's sync interval), and every entry
// a client bound to it, the same value bound twice included, gets it.
TEST_F(Protocol, EachValueIsServedOnceAndReachesEveryEntryBoundToIt) {
    Client c1, c2;
    // Entries 0 and 3 name the same value, so these four entries make three merged ones. The
    // second client asks for 0x0124 with 3000 and for 0x0010 with 5000, but c1 started first and
    // its 1000 stays in force.
    AddDevice(c1, kA, {ById(0x0124, 1, 1000), ByHash(0x9A2B3C4D), ById(0x0124, 0, 1000), ById(0x0124, 1, 1000)});
    AddDevice(c1, kB, {ById(0x0010, 0, 1000)});
    AddDevice(c2, kB, {ById(0x0010, 0, 5000)});
    AddDevice(c2, kA, {ById(0x0124, 0, 3000)});
    net.Start(c1, "c1");
    net.Start(c2, "c2");
    ASSERT_EQ(net.Daemon.MergedDeviceEntryCount, 2u);
    // Keyed by address, so the check does not depend on the order in which the server keeps its
    // devices.
    std::map<uint16_t, std::vector<int32_t>> intervals;
    for (uint32_t i = 0; i < 2; ++i) {
        const VmKeloCacheDeviceEntry& d = net.Daemon.MergedDeviceEntries[i];
        for (uint32_t j = 0; j < d.ValueEntryCount; ++j) intervals[(uint16_t)d.Address].push_back(d.ValueEntries[j].SyncInterval);
    }
    EXPECT_EQ(intervals[kA], (std::vector<int32_t>{1000, 1000, 1000}));
    EXPECT_EQ(intervals[kB], (std::vector<int32_t>{1000}));
    auto all = [&] {
        for (const auto* c : {&c1, &c2})
            for (const auto& values : c->Values)
                for (const auto& v : values)
                    if (!v.HasCachedValue) return false;
        return true;
    };
    // Serve offers one device per call, so this loop offers both in each round. It runs at most 20
    // rounds of 500 and stops as soon as every entry of both clients has a value.
    for (uint32_t t = 0; t < 10000 && !all(); t += 500) {
        net.Tick(500, {&c1, &c2});
        net.Offer(kA);
        net.Offer(kB);
    }
    ASSERT_TRUE(all());
    EXPECT_EQ(c1.V(0, 0).CachedValue, -25);
    EXPECT_EQ(c1.V(0, 3).CachedValue, -25) << "the second entry of the same value";
    EXPECT_EQ(c1.V(0, 1).CachedValue, 600);
    EXPECT_EQ(c1.V(0, 2).CachedValue, 80);
    // c2 listed kB first, so its first index 1 means kA here and 0 means kB.
    EXPECT_EQ(c2.V(1, 0).CachedValue, 80);
    EXPECT_EQ(c2.V(0, 0).CachedValue, 12345);
    EXPECT_TRUE(net.Errors.empty()) << net.Errors[0];
}

TEST_F(Protocol, TransferJobEndsWithItsValuesOrWithAFailureAtItsDeadline) {
    Client job;
    net.Start(job, "job");
    // The job carries a write of 42, while the device holds 80. A job that merely read the old
    // value would be caught by the check on TransferValues.
    VmKeloCacheValueEntry value = ById(0x0124, 0, 0);
    value.HasChangedValue = true;
    value.ChangedValue = 42;
    VmKeloCacheDeviceEntry device{};
    device.Address = (int16_t)kA;
    device.SupportsGetChangeset = true;
    device.ValueEntries = &value;
    device.ValueEntryCount = 1;
    // Captures nothing, so it converts to a plain function pointer; the client comes in through
    // the user pointer. A failed job may bring no entries, hence the count check before
    // entries[0], with -1 recorded instead of a value.
    auto done = [](VmKeloCacheClient*, int64_t status, VmKeloCacheDeviceEntry* entries, uint32_t count,
                   void* u) -> VmError* {
        auto* c = (Client*)u;
        c->TransferStatus.push_back(status);
        c->TransferValues.push_back(count > 0 ? entries[0].ValueEntries[0].CachedValue : -1);
        return nullptr;
    };
    ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_TransferDeviceEntries(&job.C, &device, 1, done, &job)), nullptr);
    // Nothing is pumped between the two calls, so this refusal cannot depend on an answer from the
    // server: the client refuses while its first job is pending.
    EXPECT_EQ(Headline(VmErrorPtr(Vm_KeloCacheClient_TransferDeviceEntries(&job.C, &device, 1, done, &job))),
              "Unable to start multiple transfer jobs");
    net.Pump();
    bool ended = Serve([&] { return !job.TransferStatus.empty(); }, {&job});
    ASSERT_TRUE(ended);
    EXPECT_EQ(job.TransferStatus, std::vector<int64_t>{0});
    EXPECT_EQ(job.TransferValues, std::vector<int64_t>{42});

    // A device that never answers: the job ends with a failure at its deadline.
    net.Line.Devices[kB].Silent = true;
    // The deadline of 3000 lies well inside the 10000 that Serve allows below, so a job that does
    // not end is told apart from one that ends late. Serve must offer kB here, not its default
    // device.
    net.Daemon.JobTimeoutMs = 3000;
    device.Address = (int16_t)kB;
    ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_TransferDeviceEntries(&job.C, &device, 1, done, &job)), nullptr);
    net.Pump();
    // Statuses are appended, so the end of the second job shows as a size of 2 and its result is
    // at index 1.
    ASSERT_TRUE(Serve([&] { return job.TransferStatus.size() == 2; }, {&job}, 10000, kB));
    EXPECT_EQ(job.TransferStatus[1], VM_KELO_CACHE_DAEMON_JOB_TIMED_OUT);
    EXPECT_FALSE(job.C.IsTransferPending);
    net.Stop(job);
}

TEST_F(Protocol, JobLostWithTheDaemonOrRefusedAsEmptyDoesNotHangTheClient) {
    Client job;
    net.Start(job, "job");
    auto done = [](VmKeloCacheClient*, int64_t status, VmKeloCacheDeviceEntry*, uint32_t, void* u) -> VmError* {
        ((Client*)u)->TransferStatus.push_back(status);
        return nullptr;
    };
    VmKeloCacheDeviceEntry empty{};
    empty.Address = (int16_t)kA;
    // The refusal must not leave the client marked as busy, since the same client starts a proper
    // job further down.
    EXPECT_EQ(Headline(VmErrorPtr(Vm_KeloCacheClient_TransferDeviceEntries(&job.C, &empty, 1, done, &job))),
              "Job contains no value entries");

    net.Line.Devices[kB].Silent = true;
    VmKeloCacheValueEntry value = ById(0x0010, 0);
    VmKeloCacheDeviceEntry device{};
    device.Address = (int16_t)kB;
    device.SupportsGetChangeset = true;
    device.ValueEntries = &value;
    device.ValueEntryCount = 1;
    ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_TransferDeviceEntries(&job.C, &device, 1, done, &job)), nullptr);
    net.Pump();
    net.StopDaemon();  // the job goes with it
    net.Pump();
    // -1 is what the callback gets when the job ends without a result from the server, here
    // because the server went offline. The job started after the restart also shows that the
    // pending state was cleared.
    EXPECT_EQ(job.TransferStatus, std::vector<int64_t>{-1});
    net.StartDaemon();
    net.Line.Devices[kB].Silent = false;
    ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_TransferDeviceEntries(&job.C, &device, 1, done, &job)), nullptr);
    net.Pump();
    ASSERT_TRUE(Serve([&] { return job.TransferStatus.size() == 2; }, {&job}, 10000, kB));
    EXPECT_EQ(job.TransferStatus[1], 0);
}

TEST_F(Protocol, UnreadableNotificationsEndTheJobAndAreReported) {
    Client c;
    net.Start(c, "c1");
    auto done = [](VmKeloCacheClient*, int64_t status, VmKeloCacheDeviceEntry*, uint32_t, void* u) -> VmError* {
        ((Client*)u)->TransferStatus.push_back(status);
        return nullptr;
    };
    VmKeloCacheValueEntry value = ById(0x0124);
    VmKeloCacheDeviceEntry device{};
    device.Address = (int16_t)kB;
    device.ValueEntries = &value;
    device.ValueEntryCount = 1;
    // The silent device keeps the real job from finishing, so the statuses seen below come from
    // the notifications the test makes up.
    net.Line.Devices[kB].Silent = true;
    // Turns two hex digits into one byte; a single digit left over at the end would be ignored.
    // Errors are cleared after publishing and before Pump, so the count covers this delivery.
    auto send = [&](const std::string& hex) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
        net.Publish("c1/notify", bytes.data(), (int)bytes.size(), false);
        net.Errors.clear();
        net.Pump();
    };
    // [0xAA41CDA3, version, [version], [0, [<device claiming 5 values>]]]
    ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_TransferDeviceEntries(&c.C, &device, 1, done, &c)), nullptr);
    send("841aaa41cda31a01000000811a0100000082008189f4f4f4f4f4f4f4f4f485");
    EXPECT_EQ(c.TransferStatus, std::vector<int64_t>{-1});
    EXPECT_EQ(net.Errors.size(), 1u);
    // A non-zero result.
    ASSERT_EQ(VmErrorPtr(Vm_KeloCacheClient_TransferDeviceEntries(&c.C, &device, 1, done, &c)), nullptr);
    send("841aaa41cda31a01000000811a01000000820780");
    // The result 7 reaches the callback unchanged, unlike the unreadable notification before it,
    // which was reported as -1.
    EXPECT_EQ(c.TransferStatus, (std::vector<int64_t>{-1, 7}));
    EXPECT_FALSE(c.C.IsTransferPending);
    // Unknown method; one byte after a good notification.
    send("841a123456781a01000000811a0100000080");
    ASSERT_EQ(net.Errors.size(), 1u);
    EXPECT_EQ(net.Errors[0], "Unexpected magic");
    send("841addf93daf1a01000000811a0100000082028a190001f4f400f4f400f4f48000");
    ASSERT_EQ(net.Errors.size(), 1u);
    // rfind with position 0 is a test for a prefix; the message may go on with details after it.
    EXPECT_EQ(net.Errors[0].rfind("Buffer contains superfluous bytes", 0), 0u) << net.Errors[0];
    net.Stop(c);
}

TEST_F(Protocol, FailedSetDeviceEntriesLeavesNothingBehind) {
    Client c;
    AddDevice(c, kA, {ById(0x0124, 0), VmKeloCacheValueEntry{}});
    net.Start(c, "c1");
    // The client already has a subscription from Start, and the failure hits the call that would
    // replace it. The checks below show that neither the old entries nor the half-built new ones
    // remain: pointers are null and the count is 0.
    c.FailPublish = true;
    EXPECT_EQ(Headline(VmErrorPtr(Vm_KeloCacheClient_SetDeviceEntries(&c.C, c.Devices.data(), 1))), "broker gone");
    EXPECT_EQ(c.C.UserDeviceEntries, nullptr);
    EXPECT_EQ(c.C.DaemonDeviceEntries, nullptr);
    EXPECT_EQ(c.C.ValueStates, nullptr);
    EXPECT_EQ(c.C.Cache.DeviceEntries, nullptr);
    EXPECT_EQ(c.C.Cache.DeviceEntryCount, 0u);
    c.FailPublish = false;
    net.Tick(100, {&c});  // nothing left to touch
    net.Stop(c);
}

TEST_F(Protocol, RefusedRequestsChangeNothing) {
    Client a;
    AddDevice(a, kA, {ById(0x0124, 0)});
    net.Start(a, "a");
    auto request = [&](uint32_t method, const char* id, bool withValues) {
        VmCborBuffer b{};
        EXPECT_EQ(Vm_CborBuffer_Initialize(&b), nullptr);
        EXPECT_EQ(Vm_Kcd_WriteRequestHead(&b, method, id, "a/notify"), nullptr);
        // A copy of the struct, so setting the count to 0 for one request does not alter the
        // client's own entry.
        VmKeloCacheDeviceEntry d = a.Devices[0];
        if (!withValues) d.ValueEntryCount = 0;
        EXPECT_EQ(Vm_KeloCache_CborEncodeDeviceEntries(&d, 1, &b), nullptr);
        net.Publish("kcd/v1/subscribe", b.Bytes, (int)b.WriteIndex, false);
        Vm_CborBuffer_Finalize(&b, nullptr);
        net.Errors.clear();
        net.Pump();
    };
    // "a" is already the id of a subscription, yet the job is accepted: a job id has to be unique
    // among jobs. The repeat is refused because no offer is made in between, so the first job is
    // still held.
    request(KCD_TRANSFER_JOB_REQUEST, "a", true);
    EXPECT_TRUE(net.Errors.empty());
    request(KCD_TRANSFER_JOB_REQUEST, "a", true);
    ASSERT_EQ(net.Errors.size(), 1u);
    EXPECT_EQ(net.Errors[0], "Non-unique subscription ID");
    // Uses a fresh id, so the missing values are the reason for the refusal and not a duplicate
    // id.
    request(KCD_TRANSFER_JOB_REQUEST, "b", false);
    ASSERT_EQ(net.Errors.size(), 1u);
    EXPECT_EQ(net.Errors[0], "Job contains no value entries");
    net.Stop(a);
}

// Anyone on the local broker can subscribe: what the server holds is bounded,
// each refusal says which bound, and a clean-up makes room again.
TEST_F(Protocol, SubscriptionsAndJobsAreBounded) {
    // A request of `devices` devices with `values` value entries each.
    auto request = [&](uint32_t method, const std::string& id, uint32_t devices, uint32_t values) {
        std::vector<VmKeloCacheValueEntry> v;
        for (uint32_t i = 0; i < values; ++i) v.push_back(ById((int16_t)(i + 1), 0, 600000));
        std::vector<VmKeloCacheDeviceEntry> d(devices);
        for (uint32_t i = 0; i < devices; ++i) {
            d[i].Address = (int16_t)(0x1000 + i);
            d[i].ValueEntries = v.data();
            d[i].ValueEntryCount = values;
        }
        CborBufferGuard b;
        EXPECT_EQ(b.Init(), nullptr);
        EXPECT_EQ(Vm_Kcd_WriteRequestHead(&b.B, method, id.c_str(), (id + "/notify").c_str()), nullptr);
        EXPECT_EQ(Vm_KeloCache_CborEncodeDeviceEntries(d.data(), devices, &b.B), nullptr);
        net.Errors.clear();
        net.Publish("kcd/v1/subscribe", b.B.Bytes, (int)b.B.WriteIndex, false);
        net.Pump();
        return net.Errors.empty() ? std::string() : net.Errors[0];
    };
    auto cleanup = [&](const std::string& id) {
        CborBufferGuard b;
        EXPECT_EQ(b.Init(), nullptr);
        EXPECT_EQ(Vm_Kcd_WriteRequestHead(&b.B, KCD_CLEANUP_REQUEST, id.c_str(), (id + "/notify").c_str()), nullptr);
        EXPECT_EQ(Vm_CborBuffer_WriteArrayHead(&b.B, 0), nullptr);
        net.Publish("kcd/v1/subscribe", b.B.Bytes, (int)b.B.WriteIndex, false);
        net.Pump();
    };
    const uint32_t S = KCD_SUBSCRIBE_REQUEST, J = KCD_TRANSFER_JOB_REQUEST;
    EXPECT_EQ(request(S, "big", 1, 4097), "Subscription refused: 4097 value entries, at most 4096 in one request");
    EXPECT_EQ(request(S, "wide", 257, 1), "Subscription refused: 257 device entries, at most 256 in one request");
    EXPECT_EQ(request(J, "job", 1, 4097), "Transfer job refused: 4097 value entries, at most 4096 in one request");
    // 4 clients with 4 devices of 1000 values hold 16000 entries. They name the same devices and
    // values, so the bound counts what the clients hold and not the merged entries.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(request(S, "c" + std::to_string(k), 4, 1000), "") << k;
    // 16000 + 385 = 16385, one more than allowed.
    EXPECT_EQ(request(S, "c4", 1, 385), "Subscription refused: 16000 value entries held and 385 asked for, at most "
                                        "16384 in all");
    // Passes because the old share of c0 is not counted: 16000 - 4000 + 1000 = 13000. Adding the
    // new entries to the old total would give 17000 and a refusal.
    EXPECT_EQ(request(S, "c0", 1, 1000), "") << "a client may replace its own";
    for (int k = 4; k < 32; ++k) EXPECT_EQ(request(S, "c" + std::to_string(k), 1, 1), "") << k;
    EXPECT_EQ(request(S, "c32", 1, 1), "Subscription refused: 32 clients are held, at most 32");
    EXPECT_EQ(request(S, "c31", 1, 2), "") << "a client may replace its own";
    // Jobs have a bound of their own: these 8 are accepted although the 32 places for clients are
    // taken.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(request(J, "j" + std::to_string(k), 1, 1), "") << k;
    EXPECT_EQ(request(J, "j8", 1, 1), "Transfer job refused: 8 transfer jobs are held, at most 8");
    std::string huge(VM_KELO_CACHE_DAEMON_MAX_REQUEST_BYTES + 1, '\0');
    net.Errors.clear();
    net.Publish("kcd/v1/subscribe", huge.data(), (int)huge.size(), false);
    net.Pump();
    ASSERT_EQ(net.Errors.size(), 1u);
    EXPECT_EQ(net.Errors[0], "Request refused: 524289 bytes, at most 524288");
    // The clean-up (a client's will) makes room for another client.
    cleanup("c7");
    // c32 takes the place that c7 gave up, which brings the count back to 32, so c33 is refused
    // again.
    EXPECT_EQ(request(S, "c32", 1, 1), "");
    EXPECT_EQ(request(S, "c33", 1, 1), "Subscription refused: 32 clients are held, at most 32");
}

}  // namespace
