// ReadProperty throughput: requests per second answered by the demo server
// over loopback (one request in flight, as a client polling values), the same
// against a running vemra-bacnet-gateway when VBG_GATEWAY_PORT names its port
// (bench/bacnet-gateway.sh starts one with 500 objects), and the cost of the
// stack's handling of one request without the network.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "bacnet-request.h"
#include "bacnet.h"
#include "demo-objects.h"

namespace {

constexpr uint16_t BenchPort = 47999;

// Sends ReadProperty requests to 127.0.0.1:port one at a time.
void ReadPropertyLoop(benchmark::State& state, uint16_t port, const char* what)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    uint8_t reply[1600];
    // Wait until the server answers.
    bool up = false;
    for (int i = 0; i < 50 && !up; i++) {
        auto probe = ReadPropertyRequest(0, OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE);
        sendto(fd, probe.data(), probe.size(), 0, (sockaddr*)&to, sizeof to);
        up = recv(fd, reply, sizeof reply, 0) > 0;
    }
    if (!up) {
        state.SkipWithError(what);
    }
    uint8_t id = 0;
    auto request = ReadPropertyRequest(0, OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE);
    for (auto _ : state) {
        if (!up) {
            break;
        }
        request[ReadPropertyInvokeIdAt] = ++id;
        sendto(fd, request.data(), request.size(), 0, (sockaddr*)&to, sizeof to);
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n <= 0) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}

void BM_ReadPropertyOverLoopback(benchmark::State& state)
{
    pid_t server = fork();
    if (server == 0) {
        setenv("BACNET_IFACE", "lo", 1);
        char port[8];
        snprintf(port, sizeof port, "%u", BenchPort);
        setenv("BACNET_IP_PORT", port, 1);
        freopen("/dev/null", "w", stdout);
        execl(DEMO_SERVER, DEMO_SERVER, "-d", "1", (char*)nullptr);
        _exit(127);
    }
    ReadPropertyLoop(state, BenchPort, "demo server did not answer");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}
BENCHMARK(BM_ReadPropertyOverLoopback)->UseRealTime();

void BM_GatewayReadPropertyOverLoopback(benchmark::State& state)
{
    const char* port = getenv("VBG_GATEWAY_PORT");
    if (!port) {
        state.SkipWithError("VBG_GATEWAY_PORT not set (run bench/bacnet-gateway.sh)");
        for (auto _ : state) {
        }
        return;
    }
    ReadPropertyLoop(state, (uint16_t)atoi(port), "gateway did not answer");
}
BENCHMARK(BM_GatewayReadPropertyOverLoopback)->UseRealTime();

// The stack alone: decode, read and encode one request (the send finds no socket).
void BM_ReadPropertyHandling(benchmark::State& state)
{
    Demo_Init(DemoValues{});
    auto type = (BACNET_OBJECT_TYPE)state.range(0);
    auto request = ReadPropertyRequest(1, type, type == OBJECT_DEVICE ? BACNET_MAX_INSTANCE : 1,
                                       (BACNET_PROPERTY_ID)state.range(1));
    std::vector<uint8_t> npdu(request.begin() + 4, request.end());
    BACNET_ADDRESS src = {};
    src.mac_len = 6;
    for (auto _ : state) {
        npdu_handler(&src, npdu.data(), (uint16_t)npdu.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPropertyHandling)
    ->Args({OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE})
    ->Args({OBJECT_DEVICE, PROP_OBJECT_LIST})
    ->Args({OBJECT_MULTI_STATE_VALUE, PROP_PRIORITY_ARRAY});

} // namespace

BENCHMARK_MAIN();
