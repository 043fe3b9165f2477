// The task runner's start-up cost, beside exec of a trivial dynamically
// linked C program: the backend starts "vemra-worker --updateLanLeds" every
// 2 s. Each iteration spawns the program and waits for it; "x_trivial" is
// its time over the trivial program's (measured alike in the same run), and
// "peak_rss_kB" the child's peak resident set (wait4). The goal: start-up at
// most 3x the trivial program.
//
//   BM_Trivial          the yardstick
//   BM_WorkerStartUp    "vemra-worker" without options: start-up and clean-up
//   BM_WorkerLanLeds    "vemra-worker --updateLanLeds" on unchanged facts (the
//                       periodic job: two commands, the state tree, no write)
//   BM_WorkerFullStartUp "vemra-worker-full" without options, for comparison
//
// Run as root from a release build: it starts itself again under
// tools/nsrun (private /usr, /var, /sys/class) for the LED job's files and
// switch stand-in; without root the LED job is skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool gInside = false;

// One spawn and wait; false when the program failed. Adds the child's peak
// resident set (kB) to `peak`.
bool RunOnce(const std::vector<const char*>& argv, long* peak) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const char* a : argv) args.push_back((char*)a);
    args.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    if (usage.ru_maxrss > *peak) *peak = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The trivial program's mean time per run (ns), measured once.
double TrivialNanoseconds() {
    static double mean = 0;
    if (mean == 0) {
        long peak = 0;
        constexpr int kRuns = 200;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRuns; i++) RunOnce({TRIVIAL_PROGRAM}, &peak);
        mean = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRuns;
    }
    return mean;
}

void Spawn(benchmark::State& state, std::vector<const char*> argv) {
    double trivial = TrivialNanoseconds();
    long peak = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!RunOnce(argv, &peak)) {
            state.SkipWithError("the program failed");
            return;
        }
    }
    double mean = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                  (double)state.iterations();
    state.counters["x_trivial"] = mean / trivial;
    state.counters["peak_rss_kB"] = (double)peak;
}

void BM_Trivial(benchmark::State& state) { Spawn(state, {TRIVIAL_PROGRAM}); }
BENCHMARK(BM_Trivial)->UseRealTime();

void BM_WorkerStartUp(benchmark::State& state) { Spawn(state, {WORKER_PROGRAM}); }
BENCHMARK(BM_WorkerStartUp)->UseRealTime();

void BM_WorkerLanLeds(benchmark::State& state) {
    if (!gInside) {
        state.SkipWithError("run as root: the LED job needs the private files of tools/nsrun");
        return;
    }
    Spawn(state, {WORKER_PROGRAM, "--updateLanLeds"});
}
BENCHMARK(BM_WorkerLanLeds)->UseRealTime();

void BM_WorkerFullStartUp(benchmark::State& state) { Spawn(state, {WORKER_FULL_PROGRAM}); }
BENCHMARK(BM_WorkerFullStartUp)->UseRealTime();

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::string directory = path.substr(0, path.rfind('/'));
    std::string command = "mkdir -p '" + directory + "'";
    if (system(command.c_str()) != 0) return;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The LED job's device: a variant with two bus lines, the switch port up at
// 100 Mbit/s, no Wi-Fi interface, the LED files; one run stores the state.
void PrepareLedJob() {
    Write("/usr/share/vemra/firmware-info.json", "{\"hardwareId\": \"GX7\"}");
    Write("/usr/sbin/swconfig", "#!/bin/sh\nprintf 'Port 0:\\n\\tlink: port:0 link:up speed:100baseT\\n'\n", 0755);
    for (const char* file : {"trigger", "device_name", "link", "rx", "tx", "brightness"})
        Write(std::string("/sys/class/leds/vemra:eth0:netdata/") + file, "");
    for (const char* gpio : {"40", "39"}) Write(std::string("/sys/class/gpio/gpio") + gpio + "/value", "");
    long peak = 0;
    RunOnce({WORKER_PROGRAM, "--updateLanLeds"}, &peak);
}

}  // namespace

int main(int argc, char** argv) {
    gInside = getenv("VM_BENCH_WORKER_INSIDE") != nullptr;
    if (!gInside && geteuid() == 0 && access(VM_NSRUN, X_OK) == 0) {
        setenv("VM_BENCH_WORKER_INSIDE", "1", 1);
        char target[4096];
        ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            std::vector<char*> args = {(char*)VM_NSRUN, (char*)"--tmpfs", (char*)"/sys/class", (char*)"--", target};
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(VM_NSRUN, args.data());
        }
        unsetenv("VM_BENCH_WORKER_INSIDE");
    }
    if (gInside) PrepareLedJob();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
