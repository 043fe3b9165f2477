// Two or more running BACnet servers side by side: rounds of ReadProperty
// requests (Present_Value of Analog Input 1) over loopback, each round
// visiting every server in turn (the order alternating from round to round,
// so that the machine's load falls on all alike). For each visit: requests
// per second, and the server's CPU time per request from /proc/PID/schedstat.
// At the end, per server after the first, its ratios to the first server per
// round (CPU per request, rate) with median, minimum and maximum.
//
//   bench-bacnet-rounds [-w WINDOW] [-n REQUESTS] [-r ROUNDS] NAME=PORT:PID...
//
// WINDOW requests are in flight at once (1: one at a time, as a client polling
// values). bench/bacnet-gateway-compare.sh runs it against two gateways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bacnet-request.h"
#include "bacnet.h"

namespace {

struct Server {
    std::string Name;
    uint16_t Port;
    int Pid;
    std::vector<double> CpuPerRequest; // µs, one per round
    std::vector<double> Rate;          // requests per second, one per round
};

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Nanoseconds the process has spent on a CPU.
double CpuNs(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
    FILE* f = fopen(path, "r");
    double ns = -1;
    if (f) {
        if (fscanf(f, "%lf", &ns) != 1) {
            ns = -1;
        }
        fclose(f);
    }
    return ns;
}

// Sends `count` requests, `window` in flight; false when a reply is missing.
bool Run(int fd, uint16_t port, int count, int window)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    auto request = ReadPropertyRequest(0, OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE);
    uint8_t id = 0;
    int sent = 0;
    auto send_one = [&] {
        request[ReadPropertyInvokeIdAt] = ++id;
        sendto(fd, request.data(), request.size(), 0, (sockaddr*)&to, sizeof to);
        sent++;
    };
    while (sent < window && sent < count) {
        send_one();
    }
    uint8_t reply[1600];
    for (int received = 0; received < count; received++) {
        if (recv(fd, reply, sizeof reply, 0) <= 0) {
            return false;
        }
        if (sent < count) {
            send_one();
        }
    }
    return true;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Summary(const char* what, const std::vector<double>& ratios)
{
    printf("  %-22s", what);
    for (double r : ratios) {
        printf(" %.3f", r);
    }
    printf("\n  %-22s median %.3f, min %.3f, max %.3f\n", "", Median(ratios),
           *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

} // namespace

int main(int argc, char** argv)
{
    int window = 1, requests = 20000, rounds = 9;
    int option;
    while ((option = getopt(argc, argv, "w:n:r:")) != -1) {
        switch (option) {
        case 'w': window = atoi(optarg); break;
        case 'n': requests = atoi(optarg); break;
        case 'r': rounds = atoi(optarg); break;
        default: return 2;
        }
    }
    std::vector<Server> servers;
    for (int i = optind; i < argc; i++) {
        char name[64];
        unsigned port;
        int pid;
        if (sscanf(argv[i], "%63[^=]=%u:%d", name, &port, &pid) != 3) {
            fprintf(stderr, "bad server %s (NAME=PORT:PID)\n", argv[i]);
            return 2;
        }
        servers.push_back({name, (uint16_t)port, pid, {}, {}});
    }
    if (servers.empty() || window < 1 || window > 200 || requests < window || rounds < 1) {
        fprintf(stderr, "usage: %s [-w WINDOW] [-n REQUESTS] [-r ROUNDS] NAME=PORT:PID...\n", argv[0]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Every server answers before the first round; a short run warms them up.
    for (auto& s : servers) {
        if (!Run(fd, s.Port, 200, 1)) {
            fprintf(stderr, "%s (port %u) does not answer\n", s.Name.c_str(), s.Port);
            return 1;
        }
    }
    printf("%d rounds of %d ReadProperty requests, window %d\n", rounds, requests, window);
    for (int r = 0; r < rounds; r++) {
        printf("round %d:", r + 1);
        for (size_t k = 0; k < servers.size(); k++) {
            Server& s = servers[r % 2 ? servers.size() - 1 - k : k];
            double cpu0 = CpuNs(s.Pid), t0 = Now();
            if (!Run(fd, s.Port, requests, window)) {
                fprintf(stderr, "\n%s: a reply is missing\n", s.Name.c_str());
                return 1;
            }
            double t = Now() - t0, cpu = CpuNs(s.Pid) - cpu0;
            s.Rate.push_back(requests / t);
            s.CpuPerRequest.push_back(cpu / 1e3 / requests);
            printf("  %s %.0f/s %.2f µs CPU", s.Name.c_str(), s.Rate.back(), s.CpuPerRequest.back());
        }
        printf("\n");
    }
    for (size_t k = 1; k < servers.size(); k++) {
        std::vector<double> cpu, rate;
        for (int r = 0; r < rounds; r++) {
            cpu.push_back(servers[k].CpuPerRequest[r] / servers[0].CpuPerRequest[r]);
            rate.push_back(servers[k].Rate[r] / servers[0].Rate[r]);
        }
        printf("%s / %s per round:\n", servers[k].Name.c_str(), servers[0].Name.c_str());
        Summary("CPU per request", cpu);
        Summary("requests per second", rate);
    }
    close(fd);
    return 0;
}
