// The web API's cost per request, beside a trivial dynamically linked CGI
// program, both run by lighttpd as CGI one connection per request:
// the difference is what the program's start-up and one public method cost.
// The goal is at most twice the trivial program.
//
// Run as root from a release build: the benchmark starts itself again under
// tools/nsrun (private network and /tmp), installs both programs set-user-id
// as the device does and starts lighttpd on 127.0.0.1:80. Without root it
// skips.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

bool gReady = false;

int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (const sockaddr*)&address, sizeof(address)) == 0) return fd;
    close(fd);
    return -1;
}

// One request on the connection; the body of the answer ("" on failure).
std::string Exchange(int fd, const std::string& request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) return {};
    std::string answer;
    char chunk[4096];
    for (;;) {
        size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t at = answer.find("Content-Length: ");
            if (at != std::string::npos && at < end) {
                size_t length = strtoul(answer.c_str() + at + 16, nullptr, 10);
                if (answer.size() >= end + 4 + length) return answer.substr(end + 4, length);
            }
        }
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return {};
        answer.append(chunk, (size_t)n);
    }
}

void Run(benchmark::State& state, const char* path, const char* expected) {
    if (!gReady) {
        state.SkipWithError("no lighttpd: run as root");
        return;
    }
    std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "deviceGetInfo", "params": {}})";
    std::string request = std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    for (auto _ : state) {
        int fd = Connect();
        std::string answer = Exchange(fd, request);
        close(fd);
        if (answer.find(expected) == std::string::npos) {
            state.SkipWithError(("unexpected answer: " + answer).c_str());
            break;
        }
    }
    state.counters["requests/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_TrivialCgi(benchmark::State& state) { Run(state, "/trivial", "{}"); }
BENCHMARK(BM_TrivialCgi)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// deviceGetInfo class: a public method through the envelope and the table.
void BM_WebapiPublicMethod(benchmark::State& state) { Run(state, "/api", "\"jsonrpc\": \"2.0\""); }
BENCHMARK(BM_WebapiPublicMethod)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

pid_t StartLighttpd() {
    std::string setup = "set -e; mkdir -p /tmp/www /tmp/lighttpd; chown www-data /tmp/lighttpd;"
                        "install -o root -m 4755 " WEBAPI_PROGRAM " /tmp/www/api;"
                        "install -o root -m 4755 " TRIVIAL_PROGRAM " /tmp/www/trivial;"
                        "printf '%s\\n' 'server.modules = (\"mod_cgi\")' 'server.document-root = \"/tmp/www\"'"
                        " 'server.bind = \"127.0.0.1\"' 'server.port = 80' 'server.username = \"www-data\"'"
                        " 'server.groupname = \"www-data\"' 'server.tag = \"\"'"
                        " 'server.errorlog = \"/tmp/lighttpd/error.log\"'"
                        " 'cgi.assign = (\"/api\" => \"\", \"/trivial\" => \"\")' > /tmp/lighttpd/lighttpd.conf";
    if (system(setup.c_str()) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        execlp("lighttpd", "lighttpd", "-D", "-f", "/tmp/lighttpd/lighttpd.conf", (char*)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        int fd = Connect();
        if (fd >= 0) {
            close(fd);
            gReady = true;
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    const char* inside = getenv("VM_BENCH_WEBAPI_INSIDE");
    if (inside == nullptr && geteuid() == 0 && access(VM_NSRUN, X_OK) == 0) {
        setenv("VM_BENCH_WEBAPI_INSIDE", "1", 1);
        char target[4096];
        ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            std::vector<char*> args = {(char*)VM_NSRUN, (char*)"--", target};
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(VM_NSRUN, args.data());
        }
        unsetenv("VM_BENCH_WEBAPI_INSIDE");
    }
    pid_t server = inside != nullptr ? StartLighttpd() : -1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    return 0;
}
