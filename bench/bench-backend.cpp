// The backend's receive path without the broker: the frame scanner alone,
// the scanner with the packet list and the packet record encoding, and the
// record reader over a recording. Reports bytes per second; a 9600-baud line
// carries 960 bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "backend.h"
#include "vm-kelo-file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sum of the covered bytes plus the result ends in seven set bits. For 10 00 21 73 10 00 01 00
// the sum is 0xB5 and the result 0x4A, together 0xFF. Unsigned wrap-around does no harm, since
// only the low seven bits count.
uint8_t Checksum(const uint8_t* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) sum += p[i];
    return (uint8_t)((0x7F - sum) & 0x7F);
}

// Appends 10 + 6 x `frames` bytes. Masking loses bit 7 of each half of `src` and `cmd`, so callers
// pass values with those bits clear, such as 0x7321.
void PutPacket(Bytes& out, uint16_t src, uint16_t cmd, uint8_t frames, std::mt19937& random) {
    size_t start = out.size();
    const uint8_t head[] = {0xAA, 0x10, 0x00, (uint8_t)(src & 0x7F), (uint8_t)(src >> 8 & 0x7F), 0x10,
                            (uint8_t)(cmd & 0x7F), (uint8_t)(cmd >> 8 & 0x7F), frames};
    out.insert(out.end(), head, head + sizeof head);
    // The sync byte 0xAA is left out of the sum.
    out.push_back(Checksum(out.data() + start + 1, 8));
    for (unsigned f = 0; f < frames; f++) {
        size_t at = out.size();
        uint8_t septet = 0;
        for (unsigned j = 0; j < 4; j++) {
            uint8_t b = (uint8_t)random();
            out.push_back(b & 0x7F);
            // The payload goes out as seven-bit bytes; their top bits travel in the septet. A 0x93
            // at j = 1 is sent as 0x13 and sets 0x02 there.
            if (b & 0x80) septet |= (uint8_t)(1 << j);
        }
        out.push_back(septet);
        out.push_back(Checksum(out.data() + at, 5));
    }
}

// A busy line: packets of 0 to 127 frames from a few controllers, datagrams,
// noise and now and then a damaged frame.
const Bytes& LineTraffic() {
    // Built once, on first use, and shared by the scanner benchmarks. The fixed seed gives
    // repeated runs of one build the same bytes.
    static const Bytes traffic = [] {
        std::mt19937 random(42);
        Bytes out;
        while (out.size() < (1u << 20)) {
            unsigned pick = random() % 10;
            if (pick < 6) {
                // 127 frames make 772 bytes, exactly filling the scanner's buffer.
                static const uint8_t sizes[] = {0, 1, 3, 4, 8, 16, 127};
                PutPacket(out, (uint16_t)(0x7321 + (random() % 4)), (uint16_t)(0x0100 * (1 + random() % 4)),
                          sizes[random() % 7], random);
            } else if (pick < 8) {
                const uint8_t dg[] = {0xAA, 0x20, 0x00, 0x21, 0x73, 0x20, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0};
                out.insert(out.end(), dg, dg + sizeof dg);
                out.push_back(Checksum(dg + 1, 14));
            } else if (pick < 9) {
                // Noise stays below 0xAA, so it never contains a sync byte.
                for (unsigned i = random() % 32; i > 0; i--) out.push_back((uint8_t)(random() % 0xAA));
            } else {
                PutPacket(out, 0x7321, 0x0100, 4, random);
                // The last frame takes six bytes, so this hits the checksum of the third of four
                // frames: the scanner meets the damage only after a good header and two good
                // frames.
                out[out.size() - 7] ^= 0x01;
            }
        }
        return out;
    }();
    return traffic;
}

void NoPacket(void*, const uint8_t*, size_t) {}
void NoDatagram(void*, const uint8_t*) {}

void BM_FrameScanner(benchmark::State& state) {
    const Bytes& traffic = LineTraffic();
    const size_t chunk = (size_t)state.range(0);
    BackendFrameScanner scanner;
    // The scanner starts uninitialised, so the reset must come before the first scan. It isn't
    // repeated per pass, as scanner state may span calls.
    Backend_FrameScanner_Reset(&scanner);
    BackendFrameHandlers handlers{NoPacket, NoDatagram, nullptr};
    for (auto _ : state) {
        for (size_t i = 0; i < traffic.size(); i += chunk)
            Backend_FrameScanner_Scan(&scanner, traffic.data() + i, std::min(chunk, traffic.size() - i), &handlers);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * traffic.size()));
}
// Small chunks bring out the cost per call: about 65,500 calls a pass against about 256.
BENCHMARK(BM_FrameScanner)->Arg(16)->Arg(4096);

struct PacketSink {
    BackendContext* Context;
    uint8_t Record[1024];
};

// What the backend does per packet short of publishing: keep the list entry
// and encode the record.
void StoreAndEncode(void* userData, const uint8_t* frame, size_t) {
    auto* sink = (PacketSink*)userData;
    // A fixed time keeps clock reads out of the measurement. The entry is valid only until the
    // list changes, so it is encoded before returning.
    const BackendPacketEntry* e = Backend_Uart_StorePacket(sink->Context, 1, frame, 1700000000);
    VmKeloRecord r{};
    r.Type = KELO_RECORD_TYPE_PACKET;
    r.Timestamp = e->ReceiveTimeSeconds * 1000;
    r.Destination = e->Destination;
    r.Source = e->Source;
    r.Protocol = e->Protocol;
    r.Command = e->Command;
    r.PayloadLength = e->DataLength;
    r.Payload = e->Data;
    VmError* error = Vm_KeloRecord_Encode(&r, sink->Record, sizeof(sink->Record), nullptr);
    Vm_Error_FreeError(&error);
}

void BM_ScanStoreEncode(benchmark::State& state) {
    const Bytes& traffic = LineTraffic();
    // Kept across passes: four sources times four commands give at most 16 entries, so later
    // passes measure updates rather than insertions.
    auto* context = new BackendContext{};
    PacketSink sink{context, {}};
    BackendFrameScanner scanner;
    Backend_FrameScanner_Reset(&scanner);
    BackendFrameHandlers handlers{StoreAndEncode, NoDatagram, &sink};
    for (auto _ : state) Backend_FrameScanner_Scan(&scanner, traffic.data(), traffic.size(), &handlers);
    state.SetBytesProcessed((int64_t)(state.iterations() * traffic.size()));
    delete context;
}
BENCHMARK(BM_ScanStoreEncode);

VmError* CountRecord(VmKeloRecordReadStream* stream, const uint8_t* record, size_t length) {
    // A call without a record is not counted; returning null reports no error.
    if (record != nullptr) ++*(size_t*)stream->UserData;
    return nullptr;
}

// Reading a day file's worth of packet records in 4096-byte chunks.
void BM_RecordReadStream(benchmark::State& state) {
    std::mt19937 random(7);
    Bytes file;
    uint8_t payload[508];
    for (uint8_t& b : payload) b = (uint8_t)random();
    while (file.size() < (1u << 20)) {
        VmKeloRecord r{};
        r.Type = KELO_RECORD_TYPE_PACKET;
        // Whole frames of four bytes, 0 to 124 in all, so the shared payload is always long
        // enough.
        r.PayloadLength = (uint16_t)(4 * (random() % 32));
        r.Payload = payload;
        uint8_t out[1024];
        size_t n = 0;
        VmError* error = Vm_KeloRecord_Encode(&r, out, sizeof(out), &n);
        Vm_Error_FreeError(&error);
        file.insert(file.end(), out, out + n);
    }
    auto* stream = new VmKeloRecordReadStream;
    size_t count = 0;
    for (auto _ : state) {
        // Each pass reads the file as a new stream; the callback is set afterwards so that
        // initialising cannot overwrite it.
        Vm_KeloRecordReadStream_Initialize(stream);
        stream->Callback = CountRecord;
        stream->UserData = &count;
        // Record lengths vary, so records can straddle chunk borders and the reader must join
        // them.
        for (size_t i = 0; i < file.size(); i += 4096) {
            VmError* error = Vm_KeloRecordReadStream_PushData(stream, file.data() + i,
                                                              (ssize_t)std::min<size_t>(4096, file.size() - i));
            Vm_Error_FreeError(&error);
        }
        VmError* error = Vm_KeloRecordReadStream_EndData(stream);
        Vm_Error_FreeError(&error);
    }
    benchmark::DoNotOptimize(count);
    state.SetBytesProcessed((int64_t)(state.iterations() * file.size()));
    delete stream;
}
BENCHMARK(BM_RecordReadStream);

}  // namespace

BENCHMARK_MAIN();
