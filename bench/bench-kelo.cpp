// The bus receiver on a long line recording: valid packets and datagrams
// mixed with junk, cut short frames and bad checksums, fed in chunks of the
// given size. Reports bytes per second, events per second and the heap
// allocations made on the receive path (expected: none).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "alloc-count.h"
#include "vm-kelo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Seven-bit complement of the sum: 0x85 gives 0x7A, and the two add up to 0x7F in their low seven
// bits. The result stays below 0x80.
uint8_t Checksum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return (uint8_t)(~sum & 0x7F);
}

// Appends eight bytes. Each 16-bit field goes out low byte first with bit 7 of both bytes dropped,
// so 0x0100 becomes 00 01.
void PutHeader(Bytes& out, uint16_t dst, uint16_t src, uint8_t protocol, uint16_t command) {
    const uint8_t header[] = {0xAA, (uint8_t)(dst & 0x7F), (uint8_t)(dst >> 8 & 0x7F), (uint8_t)(src & 0x7F),
                              (uint8_t)(src >> 8 & 0x7F), protocol, (uint8_t)(command & 0x7F),
                              (uint8_t)(command >> 8 & 0x7F)};
    out.insert(out.end(), header, header + sizeof header);
}

// Appends count + 1 bytes: the low seven bits of each, then a byte collecting the top bits, bit i
// for data[i]. 81 02 83 04 becomes 01 02 03 04 05. More than seven data bytes would not fit that
// last byte's seven bits.
void PutSeptetData(Bytes& out, const uint8_t* data, size_t count) {
    uint8_t septet = 0;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(data[i] & 0x7F);
        if (data[i] & 0x80) septet |= (uint8_t)(1 << i);
    }
    out.push_back(septet);
}

void PutDatagram(Bytes& out, std::mt19937& random) {
    const size_t start = out.size();
    PutHeader(out, 0x0020, random() & 0x7F, 0x20, 0x0100);
    uint8_t data[6];
    for (uint8_t& b : data) b = (uint8_t)random();
    PutSeptetData(out, data, 6);
    // Covers the 14 bytes after 0xAA: seven of header and seven of data. The whole datagram is 16
    // bytes.
    out.push_back(Checksum(out.data() + start + 1, 14));
}

// Ten bytes up to the first checksum, then six per frame, each with its own checksum. With 39
// frames that is 244 bytes.
void PutPacket(Bytes& out, std::mt19937& random) {
    const size_t start = out.size();
    const uint8_t frames = (uint8_t)(random() % 40);
    PutHeader(out, 0x0010, random() & 0x7F, 0x10, 0x0400);
    out.push_back(frames);
    out.push_back(Checksum(out.data() + start + 1, 8));
    for (uint8_t f = 0; f < frames; ++f) {
        const size_t frame = out.size();
        uint8_t data[4];
        for (uint8_t& b : data) b = (uint8_t)random();
        PutSeptetData(out, data, 4);
        out.push_back(Checksum(out.data() + frame, 5));
    }
}

// About a megabyte of line traffic; one unit in eight is damaged or junk.
const Bytes& Recording() {
    // Built once, on the first call and before timing starts. The fixed seed gives the same bytes
    // in each run.
    static const Bytes stream = [] {
        std::mt19937 random(1);
        Bytes out;
        while (out.size() < (1u << 20)) {
            const unsigned kind = random() % 16;
            const size_t start = out.size();
            if (kind < 7) PutDatagram(out, random);
            else if (kind < 14) PutPacket(out, random);
            else for (unsigned n = random() % 24; n > 0; --n) out.push_back((uint8_t)random());
            // Kinds 0 and 8 get one flipped bit, which shifts the sum by one. The start byte is
            // spared, and a ten-byte packet without frames is too short to be picked.
            if (kind % 8 == 0 && out.size() > start + 12) out[start + 1 + random() % (out.size() - start - 1)] ^= 0x01;
        }
        return out;
    }();
    return stream;
}

VmError* CountEvent(VmKeloContext*, const VmKeloEvent* event, void* userData) {
    ++*static_cast<uint64_t*>(userData);
    benchmark::DoNotOptimize(event->Value);
    return nullptr;
}

void BM_KeloReceive(benchmark::State& state) {
    const Bytes& stream = Recording();
    const size_t chunk = (size_t)state.range(0);
    VmKeloContext kelo;
    Vm_Kelo_InitializeContext(&kelo, nullptr, 0);
    uint64_t events = 0;
    VmErrorPtr error(Vm_Kelo_SetEventHandler(&kelo, CountEvent, &events));
    // A read that waits for a reply that never comes: every event is matched too.
    if (error == nullptr) error.reset(Vm_Kelo_GetValueById(&kelo, 0x7E, 1, 0, 1, INT32_MAX, 0, nullptr, nullptr));
    if (error != nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint64_t allocations = 0;
    uint32_t now = 0;
    for (auto _ : state) {
        // The context lives across chunks and passes, so a frame split between calls is continued.
        // The recording can slightly exceed 1 MiB, in which case the largest chunk size needs a
        // second, short call.
        for (size_t i = 0; i < stream.size(); i += chunk) {
            // Counting surrounds only the receive call, leaving out allocations made by the
            // benchmark itself.
            vmtest::StartCountingAllocations();
            VmError* failure =
                Vm_Kelo_HandleRxData(&kelo, now++, stream.data() + i, std::min(chunk, stream.size() - i));
            allocations += vmtest::StopCountingAllocations();
            if (failure != nullptr) {
                Vm_Error_FreeError(&failure);
                state.SkipWithError("receive failed");
                return;
            }
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * stream.size()));
    state.counters["events"] = benchmark::Counter((double)events, benchmark::Counter::kIsRate);
    // A total over all iterations, not an average, so even a single allocation shows.
    state.counters["allocations"] = (double)allocations;
}
BENCHMARK(BM_KeloReceive)->Arg(1)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
