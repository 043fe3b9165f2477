// The bus value cache in one process (cache daemon, one cache client, a
// simulated controller offering the bus every second, the clock simulated
// in 100 ms ticks), at 10 and at 500 subscribed values:
// - Broadcast: a value the device broadcasts (0x0900) until the client's
//   entry holds it; wall time per change.
// - PolledChange: a value changed in the device until the client's entry
//   holds it, read at its 10 s sync interval; counter sim_ms is the mean
//   simulated delay, the wall time the processing of all ticks in between.
// - DatagramsPerValueMinute: ten simulated minutes of steady state; counter
//   datagrams is the requests sent per subscribed value and minute.
#include <benchmark/benchmark.h>

#include <vector>

#include "kelo-cache-net.h"

namespace {

constexpr uint16_t kDevice = 0x7321;
constexpr int32_t kSyncMs = 10000;

struct Setup {
    Net net;
    Client client;
    int Count;
    explicit Setup(int count) : Count(count) {
        KeloTestDevice& d = net.Line.Devices[kDevice];
        std::vector<VmKeloCacheValueEntry> values;
        for (int i = 0; i < count; ++i) {
            d.Values[{(int16_t)(i + 1), 0}] = i;
            VmKeloCacheValueEntry v{};
            v.HasKnownValueId = true;
            v.ValueId = (int16_t)(i + 1);
            v.SyncInterval = kSyncMs;
            v.ExpireTimeout = 3 * kSyncMs;
            values.push_back(v);
        }
        VmKeloCacheDeviceEntry device{};
        device.Address = (int16_t)kDevice;
        device.SupportsGetChangeset = true;
        device.SupportsGetCaps1 = true;
        client.Devices.push_back(device);
        client.Values.push_back(values);
        net.StartDaemon();
        net.Start(client, "bench");
        for (int t = 0; t < 30 && !AllCached(); ++t) Second();
    }
    bool AllCached() {
        for (const auto& v : client.Values[0])
            if (!v.HasCachedValue) return false;
        return true;
    }
    // One simulated second: ten ticks, one bus offer.
    void Second() {
        for (int i = 0; i < 10; ++i) net.Tick(100, {&client});
        net.Offer(kDevice);
    }
};

void Broadcast(benchmark::State& state) {
    Setup s((int)state.range(0));
    int32_t next = 1000000;
    int k = 0;
    for (auto _ : state) {
        int index = k++ % s.Count;
        s.net.Line.Reply(kDevice, 0x0900, (int16_t)(index + 1), (uint32_t)++next);
        s.net.Pump();
        if (s.client.Values[0][index].CachedValue != next) state.SkipWithError("value did not arrive");
    }
}

void PolledChange(benchmark::State& state) {
    Setup s((int)state.range(0));
    KeloTestDevice& device = s.net.Line.Devices[kDevice];
    uint64_t delay = 0, changes = 0;
    int k = 0;
    for (auto _ : state) {
        int index = k++ % s.Count;
        int32_t value = ++device.Values[{(int16_t)(index + 1), 0}];
        uint32_t start = s.net.Now;
        while (s.client.Values[0][index].CachedValue != value && s.net.Now - start < 60000) {
            s.net.Tick(100, {&s.client});
            if (s.net.Now % 1000 == 0) s.net.Offer(kDevice);
        }
        delay += s.net.Now - start;
        ++changes;
    }
    state.counters["sim_ms"] = changes ? (double)delay / (double)changes : 0;
}

void DatagramsPerValueMinute(benchmark::State& state) {
    Setup s((int)state.range(0));
    double perValueMinute = 0;
    for (auto _ : state) {
        size_t before = 0;
        for (const auto& d : s.net.Line.Sent) before += d.Source == 0x0020;
        for (int second = 0; second < 600; ++second) s.Second();
        size_t after = 0;
        for (const auto& d : s.net.Line.Sent) after += d.Source == 0x0020;
        perValueMinute = (double)(after - before) / s.Count / 10.0;
        s.net.Line.Sent.clear();
    }
    state.counters["datagrams"] = perValueMinute;
}

BENCHMARK(Broadcast)->Arg(10)->Arg(500);
BENCHMARK(PolledChange)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(DatagramsPerValueMinute)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
