// Requests per second through the secret store's socket: a sealed-box
// round trip (seal, then open: two connections) and an encrypted envelope
// round trip (wrap and unwrap of the data key), each with a 64-byte message.
//
// The benchmark brings its own store: run as root, it starts itself again
// under tools/nsrun with a private /tmp and key partition and starts the
// built vemra-vault there. Otherwise it uses a store that already answers
// on /tmp/vemra-vault.sock, and skips when there is none.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vm-vault.h"

namespace {

VmVaultContext gContext;
bool gReady = false;
const std::string kMessage(64, 'm');

void WriteText(const char* path, const char* text, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return;
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}

// Inside the private namespaces: a key partition, a stand-in for umount,
// and the store.
pid_t StartOwnStore() {
    mkdir("/mnt/mtdblock7/vemra", 0755);
    WriteText("/mnt/mtdblock7/vemra/device-info.json", "{\"prngSeed\":\"1\",\"pwdStrategy\":\"1\"}", 0644);
    mkdir("/tmp/bench-vault-bin", 0755);
    WriteText("/tmp/bench-vault-bin/umount", "#!/bin/sh\nexit 0\n", 0755);
    pid_t pid = fork();
    if (pid == 0) {
        std::string path = std::string("/tmp/bench-vault-bin:") + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        execl(VM_VAULT_DAEMON, VM_VAULT_DAEMON, (char*)nullptr);
        _exit(127);
    }
    return pid;
}

bool ConnectToStore(int attempts) {
    for (int i = 0; i < attempts; ++i) {
        VmError* error = Vm_Vault_Initialize(&gContext);
        if (error == nullptr) {
            sds info = nullptr;
            error = Vm_Vault_GetDeviceInfoJson(&gContext, &info);
            sdsfree(info);
            if (error == nullptr) return true;
        }
        Vm_Error_FreeError(&error);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void BM_SealedBoxRoundTrip(benchmark::State& state) {
    if (!gReady) {
        state.SkipWithError("no secret store reachable");
        return;
    }
    for (auto _ : state) {
        sds sealed = nullptr, opened = nullptr;
        VmError* error = Vm_Vault_EncryptSealedBox(&gContext, true, kMessage.data(), kMessage.size(), &sealed);
        if (error == nullptr) error = Vm_Vault_DecryptSealedBox(&gContext, true, sealed, sdslen(sealed), &opened);
        sdsfree(sealed);
        sdsfree(opened);
        if (error != nullptr) {
            Vm_Error_FreeError(&error);
            state.SkipWithError("request failed");
            return;
        }
    }
    state.counters["requests/s"] = benchmark::Counter((double)state.iterations() * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SealedBoxRoundTrip)->UseRealTime();

void BM_EnvelopeRoundTrip(benchmark::State& state) {
    if (!gReady) {
        state.SkipWithError("no secret store reachable");
        return;
    }
    for (auto _ : state) {
        sds envelope = nullptr, plain = nullptr;
        VmError* error = Vm_Vault_Encrypt(&gContext, kMessage.data(), kMessage.size(), "", nullptr, 0, &envelope);
        if (error == nullptr) error = Vm_Vault_Decrypt(&gContext, envelope, sdslen(envelope), nullptr, 0, &plain);
        sdsfree(envelope);
        sdsfree(plain);
        if (error != nullptr) {
            Vm_Error_FreeError(&error);
            state.SkipWithError("request failed");
            return;
        }
    }
    state.counters["requests/s"] = benchmark::Counter((double)state.iterations() * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const char* inside = getenv("VM_BENCH_VAULT_INSIDE");
    if (inside == nullptr && geteuid() == 0 && access(VM_NSRUN, X_OK) == 0) {
        setenv("VM_BENCH_VAULT_INSIDE", "1", 1);
        std::string self = "/proc/self/exe";
        char target[4096];
        ssize_t n = readlink(self.c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            std::vector<char*> args = {(char*)VM_NSRUN, (char*)"--tmpfs", (char*)"/mnt/mtdblock7", (char*)"--",
                                       target};
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(VM_NSRUN, args.data());
        }
        unsetenv("VM_BENCH_VAULT_INSIDE");
    }
    pid_t store = inside != nullptr ? StartOwnStore() : -1;
    gReady = ConnectToStore(store > 0 ? 500 : 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (store > 0) {
        kill(store, SIGKILL);
        waitpid(store, nullptr, 0);
    }
    return 0;
}
