// The display-controller link through the real backend: RPC round trips per
// second from an MQTT client, and a 1 MiB display firmware transfer with
// the controller simulator as fast as its pty goes and paced at 115200 baud
// (10 bits a byte), beside the time the bytes alone take on such a line.
//
// Re-runs itself under tools/nsrun (private broker, /dev/ttyS1, /sys/class).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mosquitto.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vm-cbor-buffer.h"
#include "vm-hmi.h"

namespace {

// Stays -1 until a spawn succeeds. The clean-up in main signals only positive pids, which matters
// because kill(-1) would reach every process it may signal.
pid_t gSim = -1, gBackend = -1;
FILE* gSimIn = nullptr;
FILE* gSimOut = nullptr;
// Set only in the re-run copy, once a request has been answered. Until then both benchmarks skip.
bool gReady = false;

// Failures to open are ignored. The explicit chmod is needed because fopen applies the umask and
// leaves an existing file's mode alone.
void WriteFile(const char* path, const std::string& text, mode_t mode = 0644) {
    FILE* f = fopen(path, "w");
    if (f == nullptr) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    chmod(path, mode);
}

// Writes to fixed system paths and changes this process's PATH, so it has to run before the
// children are spawned: they inherit the environment.
void WriteFixtures() {
    mkdir("/usr/share/vemra", 0755);
    WriteFile("/usr/share/vemra/firmware-info.json", "{\"hardwareId\": \"HQ4\", \"articleNr\": \"1\"}");
    mkdir("/etc/config", 0755);
    WriteFile("/etc/config/vemra",
              "config device 'device'\n\toption version '1.0.0'\n"
              "config hmi 'hmi'\n\toption powerOriginNeedsNetwork '0'\n"
              "config modbus 'modbus'\n\toption enabled '0'\n"
              "config wifi 'wifi'\n\toption enabled '0'\n"
              "config wifiap 'wifiap'\n\toption enabled '0'\n\toption ssid 'x'\n");
    mkdir("/tmp/fakebin", 0755);
    WriteFile("/tmp/fakebin/vemra-worker", "#!/bin/sh\n[ \"$1\" = --printAdminPassword ] && echo pw\nexit 0\n", 0755);
    std::string path = std::string("/tmp/fakebin:") + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    // The secret store's temporary public keys: only their shape matters here.
    VmCborBuffer keys{};
    if (Vm_CborBuffer_Initialize(&keys) != nullptr) return;
    uint8_t zero[112] = {};
    VmError* error = Vm_CborBuffer_WriteArrayHead(&keys, 5);
    if (error == nullptr) error = Vm_CborBuffer_WriteUInteger(&keys, 0x0FB964C2);
    // One integer and these four byte strings fill the five-element array announced above. The
    // longest, 112, is also the size of the zero buffer.
    for (size_t n : {32, 80, 32, 112})
        if (error == nullptr) error = Vm_CborBuffer_WriteBytes(&keys, zero, n);
    // The length is passed explicitly because the encoded bytes contain zeros, which would end a C
    // string early.
    if (error == nullptr) WriteFile("/tmp/vemra-vault.key", std::string(keys.Bytes, keys.WriteIndex));
    Vm_Error_FreeError(&error);
    Vm_CborBuffer_Finalize(&keys, nullptr);
    mkdir("/sys/class/gpio", 0755);
    mkdir("/sys/class/gpio/gpio15", 0755);
}

// Sends one line and reads one line back. Callers that ignore the answer still consume it, which
// keeps later answers matched to their commands. Returns an empty string at end of file.
std::string SimCommand(const std::string& line) {
    fprintf(gSimIn, "%s\n", line.c_str());
    // The pipe is fully buffered; without the flush the simulator would not see the command and
    // fgets would wait for good.
    fflush(gSimIn);
    char answer[256] = {};
    if (fgets(answer, sizeof(answer), gSimOut) == nullptr) return "";
    return answer;
}

// Pass both pipe pointers or neither. With them the child's stdin and stdout become pipes and
// stderr is shared; without them stdout and stderr are discarded. A positive pid only proves the
// fork: a failed exec shows up later as exit status 127.
pid_t Spawn(std::vector<const char*> args, int* toChild = nullptr, int* fromChild = nullptr) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (toChild != nullptr && (pipe(in) != 0 || pipe(out) != 0)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (toChild != nullptr) {
            dup2(in[0], 0);
            dup2(out[1], 1);
        } else {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        args.push_back(nullptr);
        execv(args[0], (char**)args.data());
        // Unlike exit, _exit does not flush stdio buffers copied from the parent or run its exit
        // handlers.
        _exit(127);
    }
    if (toChild != nullptr) {
        // With the parent's copy of the write end closed, reading gSimOut can report end of file
        // when the simulator exits.
        close(in[0]);
        close(out[1]);
        *toChild = in[1];
        *fromChild = out[0];
    }
    return pid;
}

// One RPC client on the broker, waiting for each reply.
struct Client {
    mosquitto* Mosq = nullptr;
    std::string Expected;
    bool Answered = false;

    // Runs inside mosquitto_loop on the caller's thread, so Answered needs no lock. The second
    // array item must equal Expected; a late reply to a request that already timed out is
    // therefore ignored.
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
        auto* client = (Client*)self;
        VmCborBuffer reply{};
        if (Vm_CborBuffer_Initialize(&reply) != nullptr) return;
        int32_t count = 0;
        char correlation[32] = {};
        VmError* error = Vm_CborBuffer_Write(&reply, message->payload, (size_t)message->payloadlen);
        if (error == nullptr) error = Vm_CborBuffer_ReadArrayHead(&reply, &count);
        if (error == nullptr) error = Vm_CborBuffer_ReadCString(&reply, correlation, sizeof(correlation));
        if (error == nullptr && client->Expected == correlation) client->Answered = true;
        Vm_Error_FreeError(&error);
        Vm_CborBuffer_Finalize(&reply, nullptr);
    }

    bool Connect() {
        mosquitto_lib_init();
        Mosq = mosquitto_new(nullptr, true, this);
        if (Mosq == nullptr) return false;
        // Keeps Nagle's algorithm from holding back small requests, which would distort the
        // round-trip time.
        mosquitto_int_option(Mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(Mosq, OnMessage);
        if (mosquitto_connect(Mosq, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS) return false;
        // Success means the subscribe request was accepted for sending, not that the broker has
        // confirmed it. The repeated tries in StartLink cover that gap.
        return mosquitto_subscribe(Mosq, nullptr, "rpc/response/bench", 0) == MOSQ_ERR_SUCCESS;
    }

    // One request answered within `timeoutMs`.
    bool RoundTrip(uint32_t n, int timeoutMs) {
        Expected = std::to_string(n);
        // Must be cleared before publishing, or the previous reply would end the wait at once.
        Answered = false;
        VmCborBuffer request{};
        if (Vm_CborBuffer_Initialize(&request) != nullptr) return false;
        // Four items: the correlation text, the topic to reply on, the number 20 and a one-element
        // array holding n. For n = 7 the correlation is "7".
        VmError* error = Vm_CborBuffer_WriteArrayHead(&request, 4);
        if (error == nullptr) error = Vm_CborBuffer_WriteCString(&request, Expected.c_str());
        if (error == nullptr) error = Vm_CborBuffer_WriteCString(&request, "rpc/response/bench");
        if (error == nullptr) error = Vm_CborBuffer_WriteUInteger(&request, 20);
        if (error == nullptr) error = Vm_CborBuffer_WriteArrayHead(&request, 1);
        if (error == nullptr) error = Vm_CborBuffer_WriteUInteger(&request, n);
        bool ok = error == nullptr && mosquitto_publish(Mosq, nullptr, "rpc/request", (int)request.WriteIndex,
                                                        request.Bytes, 0, false) == MOSQ_ERR_SUCCESS;
        Vm_Error_FreeError(&error);
        Vm_CborBuffer_Finalize(&request, nullptr);
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        while (ok && !Answered) {
            mosquitto_loop(Mosq, 10, 1);
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative: from 5.9 s to 6.1 s gives 1000 - 800 = 200 ms.
            // The check follows each loop call of up to 10 ms, so a reply handled after the limit
            // still counts as a failure.
            if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > timeoutMs) return false;
        }
        return ok;
    }
};

Client gClient;

bool StartLink() {
    WriteFixtures();
    int toSim = -1, fromSim = -1;
    gSim = Spawn({"/usr/bin/python3", VM_HMI_SIM, "--pty", "/dev/ttyS1", "--dir", "/tmp/hmi-sim", "--gpio",
                  "/sys/class/gpio/gpio15/value"},
                 &toSim, &fromSim);
    if (gSim < 0) return false;
    gSimIn = fdopen(toSim, "w");
    gSimOut = fdopen(fromSim, "r");
    char line[256];
    // Blocks until the simulator reports its pty, so the backend starts only once the device path
    // exists.
    if (fgets(line, sizeof(line), gSimOut) == nullptr) return false;  // "pty ... at /dev/ttyS1"
    gBackend = Spawn({VM_BACKEND});
    if (!gClient.Connect()) return false;
    // Up to 100 tries of about 100 ms, roughly ten seconds. Numbering from 1000000 keeps late
    // replies to these tries from matching the benchmark's requests, which count from 0.
    for (int i = 0; i < 100; i++)
        if (gClient.RoundTrip(1000000 + i, 100)) return true;
    return false;
}

void BM_RpcRoundTrip(benchmark::State& state) {
    if (!gReady) {
        state.SkipWithError("display link not running (run as root with tools/nsrun)");
        return;
    }
    uint32_t n = 0;
    for (auto _ : state)
        if (!gClient.RoundTrip(n++, 2000)) {
            state.SkipWithError("no reply");
            break;
        }
    state.counters["round trips/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
// Much of a round trip is spent waiting in mosquitto_loop, which CPU time would not show.
BENCHMARK(BM_RpcRoundTrip)->UseRealTime();

// Argument: the simulated line's baud rate, 0 for the pty's own speed.
void BM_FirmwareTransfer1MiB(benchmark::State& state) {
    if (!gReady) {
        state.SkipWithError("display link not running (run as root with tools/nsrun)");
        return;
    }
    int baud = (int)state.range(0);
    SimCommand("baud " + std::to_string(baud));
    sds image = sdsgrowzero(sdsempty(), 1 << 20);
    // The product alone repeats every 256 bytes; the shifted term adds one every 2048 bytes, so
    // byte 0 is 0 and byte 2048 is 1.
    for (size_t i = 0; i < sdslen(image); i++) image[i] = (char)(i * 131 + (i >> 11));
    uint32_t changeset = 0x100;
    unsigned long long rx0 = 0, tx0 = 0, rx1 = 0, tx1 = 0;
    // Counts are taken before and after the transfers, so only the difference belongs to this run.
    sscanf(SimCommand("stats").c_str(), "ok stats %llu %llu", &rx0, &tx0);
    for (auto _ : state) {
        WriteFile("/tmp/info.json", "{\"hmiChangesetId\": \"" + std::to_string(changeset++) + "\"}");
        VmError* error = Vm_UpdateHmi_ByContent(image, "/tmp/info.json");
        if (error != nullptr) {
            Vm_Error_PrintError(error);
            Vm_Error_FreeError(&error);
            state.SkipWithError("transfer failed");
            break;
        }
    }
    sscanf(SimCommand("stats").c_str(), "ok stats %llu %llu", &rx1, &tx1);
    sdsfree(image);
    // Adds both directions and averages over the iterations, with a guard against dividing by
    // zero.
    double lineBytes = (double)(rx1 - rx0 + tx1 - tx0) / (double)(state.iterations() ? state.iterations() : 1);
    state.counters["line bytes"] = lineBytes;
    // The 1048576 image bytes alone would give about 91 s; whatever else crosses the line adds to
    // that. The figure refers to 115200 baud even when the argument is 0.
    state.counters["line limit s at 115200"] = lineBytes * 10.0 / 115200.0;
    // The simulator outlives this benchmark, so the pacing is removed for whatever runs next.
    SimCommand("baud 0");
}
BENCHMARK(BM_FirmwareTransfer1MiB)->Arg(0)->Arg(115200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const char* inside = getenv("VM_BENCH_HMI_INSIDE");
    if (inside == nullptr && geteuid() == 0 && access(VM_NSRUN, X_OK) == 0) {
        // The marker survives execv and tells the copy to start the link instead of re-running
        // itself again.
        setenv("VM_BENCH_HMI_INSIDE", "1", 1);
        char target[4096];
        ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
        if (n > 0) {
            // readlink does not terminate its result; the buffer size passed above leaves room for
            // this byte.
            target[n] = '\0';
            std::vector<char*> args = {(char*)VM_NSRUN, (char*)"--mosquitto", (char*)"--overlay", (char*)"/dev",
                                       (char*)"--tmpfs", (char*)"/sys/class", (char*)"--", target};
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(VM_NSRUN, args.data());
        }
        // Reached only if readlink or execv failed. The benchmarks then run here and skip, since
        // inside is still null.
        unsetenv("VM_BENCH_HMI_INSIDE");
    }
    if (inside != nullptr) gReady = StartLink();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (pid_t pid : {gBackend, gSim})
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    return 0;
}
