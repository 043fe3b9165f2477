// The task runner's start-up cost, beside exec of a trivial dynamically
// linked C program: the backend starts "vemra-worker --updateLanLeds" every
// 2 s. Each iteration runs the program and then the trivial one, each to its
// end; the time reported is the program's own CPU time (user and system,
// the exec included, the commands it starts not: they are other processes),
// read from its CPU clock once it has exited and before it is reaped;
// "x_trivial" is that time over the trivial program's from the same
// iterations, so that a changing load on the machine falls on both alike;
// "peak_rss_kB" is the largest resident set the program itself reached.
// The goal: start-up at most 2x the trivial program.
//
//   BM_Trivial          the yardstick, beside itself
//   BM_WorkerStartUp    "vemra-worker" without options: start-up and clean-up
//   BM_WorkerLanLeds    "vemra-worker --updateLanLeds" on unchanged facts (the
//                       periodic job: two commands, the state tree, no write)
//   BM_WorkerFullStartUp "vemra-worker-full" without options, for comparison
//                       (where the task runner is two programs)
//
// The peak comes from one more run, traced (ptrace) so that it can be read
// at the program's exit while its memory is still there: VmHWM of
// /proc/PID/status, the high-water mark of the memory its exec set up. The
// maximum resident set that wait4 reports is no use here: the kernel starts
// it from the one of the memory the process replaced at exec, which is this
// benchmark's own.
//
// Run as root from a release build: it starts itself again under
// tools/nsrun (private /usr, /etc, /var, /sys/class) for the LED job's files
// and switch stand-in, and runs the programs from there as the device has
// them (bench/device-layout.sh: the shared libraries in /usr/lib, no run
// path into the build tree); without root the LED job is skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool gInside = false;
std::string gWorker = WORKER_PROGRAM;
std::string gTrivial = TRIVIAL_PROGRAM;
#ifdef WORKER_FULL_PROGRAM
std::string gWorkerFull = WORKER_FULL_PROGRAM;
#endif

// VmHWM of a process, in kB; 0 when it cannot be read.
long __PeakKb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    }
    return 0;
}

std::vector<char*> __Arguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Runs the program to its end with standard output to /dev/null and gives
// its own CPU time in seconds; false when it could not be run or failed.
bool RunOnce(const std::vector<std::string>& argv, double* cpuSeconds) {
    std::vector<char*> args = __Arguments(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    // Exited but not yet reaped: its clock still reads.
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0) return false;
    clockid_t clock;
    timespec cpu = {};
    bool timed = clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &cpu) == 0;
    *cpuSeconds = (double)cpu.tv_sec + (double)cpu.tv_nsec * 1e-9;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return timed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One traced run: the program's own peak resident set in kB, 0 when it
// could not be read.
long PeakOf(const std::vector<std::string>& argv) {
    std::vector<char*> args = __Arguments(argv);
    // vfork, as posix_spawn does: the child does not copy this process's
    // memory before its exec.
    pid_t pid = vfork();
    if (pid < 0) return 0;
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        if (out >= 0) dup2(out, 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    long peak = 0;
    int status = 0;
    // The exec stops the traced child; from there on it stops at its exit
    // (and at each signal, which is passed on).
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 0;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void*)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            peak = __PeakKb(pid);
        else if (WSTOPSIG(status) != SIGTRAP)
            signal = WSTOPSIG(status);
        ptrace(PTRACE_CONT, pid, nullptr, (void*)(long)signal);
    }
    return peak;
}

// Runs the program and the trivial one in turn per iteration; the
// iteration's time is the program's CPU time.
void Spawn(benchmark::State& state, const std::vector<std::string>& argv) {
    double programSeconds = 0, trivialSeconds = 0;
    for (auto _ : state) {
        double program = 0, trivial = 0;
        if (!RunOnce(argv, &program) || !RunOnce({gTrivial}, &trivial)) {
            state.SkipWithError("the program failed");
            return;
        }
        state.SetIterationTime(program);
        programSeconds += program;
        trivialSeconds += trivial;
    }
    state.counters["x_trivial"] = trivialSeconds > 0 ? programSeconds / trivialSeconds : 0;
    state.counters["peak_rss_kB"] = (double)PeakOf(argv);
}

void BM_Trivial(benchmark::State& state) { Spawn(state, {gTrivial}); }
BENCHMARK(BM_Trivial)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WorkerStartUp(benchmark::State& state) { Spawn(state, {gWorker}); }
BENCHMARK(BM_WorkerStartUp)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WorkerLanLeds(benchmark::State& state) {
    if (!gInside) {
        state.SkipWithError("run as root: the LED job needs the private files of tools/nsrun");
        return;
    }
    Spawn(state, {gWorker, "--updateLanLeds"});
}
BENCHMARK(BM_WorkerLanLeds)->UseManualTime()->Unit(benchmark::kMicrosecond);

#ifdef WORKER_FULL_PROGRAM
void BM_WorkerFullStartUp(benchmark::State& state) { Spawn(state, {gWorkerFull}); }
BENCHMARK(BM_WorkerFullStartUp)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::string directory = path.substr(0, path.rfind('/'));
    std::string command = "mkdir -p '" + directory + "'";
    if (system(command.c_str()) != 0) return;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The programs as the device has them, in /tmp/bench-worker (private here).
void InstallPrograms() {
    std::string build = VM_BINARY_DIR, bin = "/tmp/bench-worker";
    std::string command = std::string("'") + VM_SOURCE_DIR + "/bench/device-layout.sh' '" + build + "' " + bin;
    std::vector<std::string*> programs = {&gWorker, &gTrivial};
#ifdef WORKER_FULL_PROGRAM
    programs.push_back(&gWorkerFull);
#endif
    for (std::string* program : programs) command += " '" + program->substr(build.size() + 1) + "'";
    command += " > /dev/null";
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "bench-worker: the programs could not be installed; running them from the build tree\n");
        return;
    }
    for (std::string* program : programs) *program = bin + program->substr(program->rfind('/'));
}

// The LED job's device: a variant with two bus lines, the switch port up at
// 100 Mbit/s, no Wi-Fi interface, the LED files; one run stores the state.
void PrepareLedJob() {
    Write("/usr/share/vemra/firmware-info.json", "{\"hardwareId\": \"GX7\"}");
    Write("/usr/sbin/swconfig", "#!/bin/sh\nprintf 'Port 0:\\n\\tlink: port:0 link:up speed:100baseT\\n'\n", 0755);
    for (const char* file : {"trigger", "device_name", "link", "rx", "tx", "brightness"})
        Write(std::string("/sys/class/leds/vemra:eth0:netdata/") + file, "");
    for (const char* gpio : {"40", "39"}) Write(std::string("/sys/class/gpio/gpio") + gpio + "/value", "");
    double ignored = 0;
    RunOnce({gWorker, "--updateLanLeds"}, &ignored);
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
    if (gInside) {
        InstallPrograms();
        PrepareLedJob();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
