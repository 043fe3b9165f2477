// How the bus value cache's costs grow with the number of entries (100, 500
// and 2000 datagram values of one device), client and server in one process
// on their hook transports (tests/support/kelo-cache-net.h):
// - ClientIdleTick: the client's timer with nothing changed.
// - ClientValueNotification: one value notification taken in.
// - ClientDeviceNotification: one device notification carrying every value
//   (what follows a changeset read).
// - ServerSubscribe: one subscribe request of a second client, merged with
//   the first client's equal subscription.
// - ServerValueRead: one value read from the bus and notified to both
//   clients.
// Each grows linearly when the look-ups are indexed: the 2000-entry figure
// stays within 25 times the 100-entry one (20 times the entries).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelo-cache-net.h"
#include "vm-guards.h"

namespace {

constexpr uint16_t kDevice = 0x7321;

VmKeloCacheValueEntry Value(int i) {
    VmKeloCacheValueEntry v{};
    if (i % 4 == 3) {  // a quarter by hash, as the register maps have them
        v.HasKnownValueIdHash = true;
        v.ValueIdHash = 0x9E3779B9u * (uint32_t)(i + 1);
    } else {
        v.HasKnownValueId = true;
        v.ValueId = (int16_t)(i / 2 + 1);
        v.SubIndex = (int8_t)(i % 2);
    }
    v.SyncInterval = 3600000;  // nothing falls due while measured
    v.ExpireTimeout = 7200000;
    return v;
}

void AddEntries(Client& c, int count) {
    VmKeloCacheDeviceEntry device{};
    device.Address = (int16_t)kDevice;
    device.SupportsGetChangeset = true;
    c.Devices.push_back(device);
    std::vector<VmKeloCacheValueEntry> values;
    for (int i = 0; i < count; ++i) values.push_back(Value(i));
    // Entries in an order of their own, not the order of the keys.
    for (int i = 0; i < count; i += 2) std::swap(values[i], values[count - 1 - i]);
    c.Values.push_back(values);
}

std::vector<uint8_t> Notification(uint32_t method, uint32_t flags, const std::vector<VmKeloCacheValueEntry>& values,
                                  int64_t cached) {
    CborBufferGuard g;
    if (g.Init() != nullptr) return {};
    VmKeloCacheDeviceEntry device{};
    device.Address = (int16_t)kDevice;
    VmErrorPtr e(Vm_Kcd_WriteMessageHead(&g.B, method));
    if (!e) e.reset(Vm_CborBuffer_WriteArrayHead(&g.B, 2));
    if (!e) e.reset(Vm_CborBuffer_WriteUInteger(&g.B, flags));
    if (!e) e.reset(Vm_KeloCache_CborEncodeDeviceEntry(&device, &g.B, false));
    if (!e) e.reset(Vm_CborBuffer_WriteArrayHead(&g.B, (int32_t)values.size()));
    for (VmKeloCacheValueEntry v : values) {
        v.HasCachedValue = true;
        v.CachedValue = cached;
        if (!e) e.reset(Vm_KeloCache_CborEncodeValueEntry(&v, &g.B));
    }
    if (e) return {};
    return std::vector<uint8_t>(g.B.Bytes, g.B.Bytes + g.B.WriteIndex);
}

VmError* Deliver(VmMqttCallback callback, void* userData, std::vector<uint8_t>& payload) {
    mosquitto_message m{};
    m.topic = (char*)"t";
    m.payload = payload.data();
    m.payloadlen = (int)payload.size();
    return callback(nullptr, &m, userData);
}

void ClientIdleTick(benchmark::State& state) {
    Net net;
    Client c;
    AddEntries(c, (int)state.range(0));
    net.Start(c, "bench");
    uint32_t wakeup = 0;
    for (auto _ : state) {
        VmErrorPtr e(Vm_KeloCacheClient_HandleTimer(&c.C, net.Now, &wakeup));
        if (e) state.SkipWithError("timer failed");
    }
}

// The last entry by value id: the farthest one for a linear search.
size_t LastById(const std::vector<VmKeloCacheValueEntry>& values) {
    size_t i = values.size() - 1;
    while (values[i].HasKnownValueIdHash) --i;
    return i;
}

void ClientNotification(benchmark::State& state, bool everyValue) {
    Net net;
    Client c;
    AddEntries(c, (int)state.range(0));
    net.Start(c, "bench");
    std::vector<std::vector<uint8_t>> payloads;
    for (int64_t k = 0; k < 2; ++k) {
        if (everyValue)
            payloads.push_back(Notification(KCD_DEVICE_ENTRY_UPDATED_NOTIFICATION, 0x11, c.Values[0], k));
        else
            payloads.push_back(
                Notification(KCD_VALUE_ENTRY_UPDATED_NOTIFICATION, 0x10, {c.Values[0][LastById(c.Values[0])]}, k));
    }
    int k = 0;
    for (auto _ : state) {
        VmErrorPtr e(Deliver(Vm_KeloCacheClient_HandleNotificationMessage, &c.C, payloads[k++ & 1]));
        if (e) state.SkipWithError("notification failed");
    }
    if (!c.V(0, LastById(c.Values[0])).HasCachedValue) state.SkipWithError("value not taken in");
}

void ClientValueNotification(benchmark::State& state) { ClientNotification(state, false); }
void ClientDeviceNotification(benchmark::State& state) { ClientNotification(state, true); }

struct Server {
    Net net;
    Client first, second;
    explicit Server(int count) {
        AddEntries(first, count);
        AddEntries(second, count);
        net.StartDaemon();
        net.Start(first, "first");
    }
};

void ServerSubscribe(benchmark::State& state) {
    Server s((int)state.range(0));
    s.second.Wire();
    CborBufferGuard g;
    if (g.Init() != nullptr) return;
    VmErrorPtr e(Vm_Kcd_WriteRequestHead(&g.B, KCD_SUBSCRIBE_REQUEST, "second", "second/notify"));
    if (!e) e.reset(Vm_KeloCache_CborEncodeDeviceEntries(s.second.Devices.data(), 1, &g.B));
    std::vector<uint8_t> request(g.B.Bytes, g.B.Bytes + g.B.WriteIndex);
    for (auto _ : state) {
        e.reset(Deliver(Vm_KeloCacheDaemon_HandleApiMessage, &s.net.Daemon, request));
        if (e) state.SkipWithError("subscribe failed");
    }
}

void ServerValueRead(benchmark::State& state) {
    Server s((int)state.range(0));
    s.net.Start(s.second, "second");
    s.net.Queue.clear();
    const VmKeloCacheValueEntry& entry = s.first.Values[0][LastById(s.first.Values[0])];
    int16_t id = entry.ValueId;
    int8_t sub = entry.SubIndex;
    uint32_t value = 0;
    for (auto _ : state) {
        // The device broadcasts a new value: the server notifies both clients.
        s.net.Line.Reply(kDevice, (uint16_t)(0x0900 | (uint8_t)sub), id, ++value);
        std::vector<uint8_t> bytes = s.net.Line.TakeOut();
        VmErrorPtr e(Vm_Kelo_HandleRxData(&s.net.Daemon.Kelo, s.net.Now, bytes.data(), bytes.size()));
        if (e) state.SkipWithError("read failed");
        if (s.net.Queue.size() != 2) state.SkipWithError("not notified");
        s.net.Queue.clear();
    }
}

#define SCALES Arg(100)->Arg(500)->Arg(2000)
BENCHMARK(ClientIdleTick)->SCALES;
BENCHMARK(ClientValueNotification)->SCALES;
BENCHMARK(ClientDeviceNotification)->SCALES;
BENCHMARK(ServerSubscribe)->SCALES;
BENCHMARK(ServerValueRead)->SCALES;

}  // namespace

BENCHMARK_MAIN();
