// Read-holding-registers requests per second answered over Modbus/TCP, one
// libmodbus client asking for 10 registers at a time: the Modbus/TCP server
// daemon on port 502, and beside it a minimal server built on libmodbus's
// own receive/reply loop serving the same register map on port 1502. The
// last line gives the daemon's rate as a share of the minimal server's.
//
// Run as root, it starts itself again under tools/nsrun with a private
// broker and /etc/vemra, writes the demo register map there and starts the
// built daemon; otherwise it skips.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vm-modbus.h"
#include "vm-sds-utils.h"

namespace {

constexpr int kMinimalPort = 1502;
bool gReady = false;
double gRate[2];

bool Run(const std::string& command) {
    return system(command.c_str()) == 0;
}

bool WriteMap() {
    if (system("mkdir -p /etc/vemra") != 0)
        return false;
    return Run("/usr/bin/python3 " VM_SOURCE_DIR "/tools/ksf-build " VM_SOURCE_DIR
               "/tools/sim/spec.json -o /tmp/bench-spec.ksf") &&
           Run("/usr/bin/python3 " VM_SOURCE_DIR "/tools/modbus-map-build " VM_SOURCE_DIR
               "/tools/sim/modbus-map.json --spec /tmp/bench-spec.ksf -o /etc/vemra/modbus-config.cbor");
}

pid_t StartDaemon() {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(VM_MODBUS_DAEMON, VM_MODBUS_DAEMON, (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// libmodbus's own loop: one client at a time, receive, reply.
pid_t StartMinimalServer() {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    VmModbusContext map{};
    VmError* error = Vm_Modbus_Initialize(&map);
    if (error != nullptr)
        _exit(1);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", kMinimalPort);
    int server = modbus_tcp_listen(ctx, 1);
    if (server < 0)
        _exit(1);
    for (;;) {
        if (modbus_tcp_accept(ctx, &server) < 0)
            continue;
        uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        int rc;
        while ((rc = modbus_receive(ctx, request)) != -1)
            if (rc > 0)
                modbus_reply(ctx, request, rc, map.Mapping);
        modbus_close(ctx);
    }
}

modbus_t* Connect(int port, int attempts) {
    for (int i = 0; i < attempts; i++) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (modbus_connect(ctx) == 0)
            return ctx;
        modbus_free(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

void ReadHoldingRegisters(benchmark::State& state, int port, double* rate) {
    modbus_t* ctx = gReady ? Connect(port, 500) : nullptr;
    if (ctx == nullptr) {
        state.SkipWithError("no server reachable");
        return;
    }
    uint16_t registers[10];
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (modbus_read_registers(ctx, 0, 10, registers) != 10) {
            state.SkipWithError("request failed");
            break;
        }
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    *rate = double(state.iterations()) / elapsed.count();
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    modbus_close(ctx);
    modbus_free(ctx);
}

void BM_Daemon(benchmark::State& state) {
    ReadHoldingRegisters(state, 502, &gRate[0]);
}
BENCHMARK(BM_Daemon)->UseRealTime()->MinTime(2.0);

void BM_MinimalLibmodbusServer(benchmark::State& state) {
    ReadHoldingRegisters(state, kMinimalPort, &gRate[1]);
}
BENCHMARK(BM_MinimalLibmodbusServer)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    const char* inside = getenv("VM_BENCH_MODBUS_INSIDE");
    if (inside == nullptr && geteuid() == 0 && access(VM_NSRUN, X_OK) == 0) {
        setenv("VM_BENCH_MODBUS_INSIDE", "1", 1);
        char target[4096];
        ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            std::vector<char*> args = {(char*)VM_NSRUN, (char*)"--mosquitto", (char*)"--tmpfs", (char*)"/etc/vemra",
                                       (char*)"--", target};
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(VM_NSRUN, args.data());
        }
        unsetenv("VM_BENCH_MODBUS_INSIDE");
    }
    pid_t daemon = -1, minimal = -1;
    if (inside != nullptr && WriteMap()) {
        daemon = StartDaemon();
        minimal = StartMinimalServer();
        gReady = true;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gRate[0] > 0 && gRate[1] > 0)
        printf("daemon / minimal server: %.3f\n", gRate[0] / gRate[1]);
    for (pid_t pid : {daemon, minimal}) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    return 0;
}
