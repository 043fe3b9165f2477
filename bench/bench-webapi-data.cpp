// The data methods' heavy paths, in process:
//   - dataGetCurrentData on a full current-packets file: bus description load,
//     recording JSON and its text, per request;
//   - the recording JSON of one day of snapshots at a saturated line
//     (arguments: logging interval in seconds), with the heap it holds at
//     its peak.
// Inputs are made here: a bus description of 64 packet kinds with 8 fields
// each (tools/ksf-build), a current-packets file of 2 lines x 96 kinds (64
// decoded, 32 unknown to the bus description; 8 frames each), and day files
// that repeat that snapshot of line 1 once per logging interval.
// Run from a release build; heap figures come from glibc's mallinfo2.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vm-kelo-file.h"
#include "vm-kelo-spec.h"
#include "vm-sds-utils.h"
#include "webapi-data.h"

namespace {

constexpr int kKnownKinds = 64;
constexpr int kUnknownKinds = 32;
constexpr int kFieldsPerKind = 8;
constexpr int kPayloadBytes = 32;

std::string gDir;
std::string gSpecBytes;

std::string Path(const char* name) { return gDir + "/" + name; }

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
}

std::string ReadFile(const std::string& path) {
    sds bytes = nullptr;
    if (VmErrorPtr(Vm_SdsUtils_ReadWholeFile(path.c_str(), &bytes))) abort();
    std::string out(bytes, sdslen(bytes));
    sdsfree(bytes);
    return out;
}

void MakeSpec() {
    std::string json = R"({"units": [{"id": 0, "code": "", "text": ""}, {"id": 1, "code": "degC", "text": " °C"}],
      "devices": [{"self": "0x0010", "name": "All devices"}, {"self": "0x7000", "self_mask": "0xFF00", "name": "Controller"}],
      "packets": [)";
    for (int k = 0; k < kKnownKinds; ++k) {
        char head[160];
        snprintf(head, sizeof(head), R"(%s{"destination": "0x0010", "source": "0x%04X", "command": "0x0100", "fields": [)",
                 k == 0 ? "" : ",", 0x7000 + k);
        json += head;
        for (int f = 0; f < kFieldsPerKind; ++f) {
            char field[200];
            snprintf(field, sizeof(field),
                     R"(%s{"id": "t%d", "type": "s16", "offset": %d, "precision": 1, "unit": 1, "name": "Temperature %d"})",
                     f == 0 ? "" : ",", f, 2 * f, f);
            json += field;
        }
        json += "]}";
    }
    json += "]}";
    WriteFile(Path("spec.json"), json);
    std::string command = "/usr/bin/python3 " VM_SOURCE_DIR "/tools/ksf-build " + Path("spec.json") + " -o " +
                          Path("spec.ksf");
    if (system(command.c_str()) != 0) abort();
    gSpecBytes = ReadFile(Path("spec.ksf"));
}

void Append(std::string* out, const VmKeloRecord& record) {
    uint8_t buffer[KELO_RECORD_PACKET_HEAD_LENGTH + kPayloadBytes];
    size_t length = 0;
    if (VmErrorPtr(Vm_KeloRecord_Encode(&record, buffer, sizeof(buffer), &length))) abort();
    out->append((const char*)buffer, length);
}

// One snapshot as the recorder writes it: header set, then per line a
// channel record and the line's packets.
std::string Snapshot(int64_t ms, int lines) {
    std::string out;
    Append(&out, {.Type = KELO_RECORD_TYPE_HEADER_SET, .Timestamp = ms});
    uint8_t payload[kPayloadBytes];
    for (int line = 1; line <= lines; ++line) {
        Append(&out, {.Type = KELO_RECORD_TYPE_CHANNEL, .Timestamp = ms, .Channel = (uint16_t)line});
        for (int k = 0; k < kKnownKinds + kUnknownKinds; ++k) {
            for (int i = 0; i < kPayloadBytes; ++i) payload[i] = (uint8_t)(ms / 1000 + k + i);
            bool known = k < kKnownKinds;
            Append(&out, {.Type = KELO_RECORD_TYPE_PACKET, .Timestamp = ms - 500, .Destination = 0x0010,
                          .Source = (uint16_t)(known ? 0x7000 + k : 0x6000 + k), .Protocol = 0x10,
                          .Command = (uint16_t)(known ? 0x0100 : 0x0200), .PayloadLength = kPayloadBytes,
                          .Payload = payload});
        }
    }
    return out;
}

void BM_DataGetCurrentData(benchmark::State& state) {
    WriteFile(Path("current.kelo"), Snapshot(1765900000000, 2));
    size_t textLength = 0;
    for (auto _ : state) {
        std::string specBytes = ReadFile(Path("spec.ksf"));
        VmKeloSpec spec{};
        if (VmErrorPtr(Vm_KeloSpec_InitializeFromBuffer(&spec, specBytes.data(), specBytes.size()))) abort();
        json_object* document = nullptr;
        if (VmErrorPtr(__CreateRecordingJson(&spec, Path("current.kelo").c_str(), &document))) abort();
        textLength = strlen(json_object_to_json_string(document));
        json_object_put(document);
        if (VmErrorPtr(Vm_KeloSpec_Finalize(&spec))) abort();
    }
    state.counters["file_bytes"] = (double)ReadFile(Path("current.kelo")).size();
    state.counters["json_bytes"] = (double)textLength;
}

void BM_RecordedDayJson(benchmark::State& state) {
    int interval = (int)state.range(0);
    std::string day;
    for (int64_t t = 0; t < 86400; t += interval) day += Snapshot(1765843200000 + t * 1000, 1);
    WriteFile(Path("day_packets.kelo"), day);
    size_t peakHeap = 0;
    size_t textLength = 0;
    for (auto _ : state) {
        size_t before = mallinfo2().uordblks;
        VmKeloSpec spec{};
        if (VmErrorPtr(Vm_KeloSpec_InitializeFromBuffer(&spec, gSpecBytes.data(), gSpecBytes.size()))) abort();
        json_object* document = nullptr;
        if (VmErrorPtr(__CreateRecordingJson(&spec, Path("day_packets.kelo").c_str(), &document))) abort();
        size_t built = mallinfo2().uordblks;
        const char* text = json_object_to_json_string(document);
        textLength = strlen(text);
        size_t serialised = mallinfo2().uordblks;
        peakHeap = std::max(built, serialised) - before;
        json_object_put(document);
        if (VmErrorPtr(Vm_KeloSpec_Finalize(&spec))) abort();
    }
    state.counters["day_file_MiB"] = (double)day.size() / (1 << 20);
    state.counters["json_MiB"] = (double)textLength / (1 << 20);
    state.counters["peak_heap_MiB"] = (double)peakHeap / (1 << 20);
}

BENCHMARK(BM_DataGetCurrentData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordedDayJson)->Arg(600)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/bench-webapi-data.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    gDir = dir;
    MakeSpec();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    system(("rm -rf " + gDir).c_str());
    return 0;
}
