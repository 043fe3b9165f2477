// vemra-kelo-cache-daemon: the cache server for bus line 1 on the event loop.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "vm-daemon.h"
#include "vm-kelo-cache-daemon.h"
#include "vm-uci.h"

namespace {

constexpr uint32_t kMaxWakeupMs = 500;

struct DaemonContext {
    uci_context* Uci;
    uci_context* UciState;
    bool TestMode;
    VmKeloCacheDaemonContext Cache;
    bool CacheInitialized;
    uloop_timeout Timer;
};

volatile sig_atomic_t g_signal = 0;
DaemonContext* g_context = nullptr;

void __SignalHandler(int signalNumber) { g_signal = signalNumber; }


void __TimerStep(uloop_timeout* timer) {
    DaemonContext* context = g_context;
    if (context->Uci != nullptr) {
        VmError* e = Vm_Uci_UnloadPackage(context->Uci, "vemra");
        Vm_Error_FreeError(&e);
    }
    if (context->UciState != nullptr) {
        VmError* e = Vm_Uci_UnloadPackage(context->UciState, "vemra");
        Vm_Error_FreeError(&e);
    }
    int signalNumber = g_signal;
    if (signalNumber != 0) {
        g_signal = 0;
        VM_LOG_DEBUG("Signal %d handled...", signalNumber);
    }
    uint32_t wakeup = kMaxWakeupMs;
    VmError* error = Vm_KeloCacheDaemon_HandleTimer(&context->Cache, &wakeup);
    if (error != nullptr) {
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
        wakeup = kMaxWakeupMs;
    }
    uloop_timeout_set(timer, (int)(wakeup < kMaxWakeupMs ? wakeup : kMaxWakeupMs));
}

VmError* __CreateContext(DaemonContext* context) {
    if (uloop_init() != 0) return VM_ERROR_POSIX("Unable to initialize event loop");
    VM_TRY(Vm_Uci_CreateConfigContext(&context->Uci));
    VM_TRY(Vm_Uci_CreateStateContext(&context->UciState));
    VmKeloCacheDaemonHooks hooks{};
    hooks.UserData = context;
    context->CacheInitialized = true;  // finalised even when the start fails
    VM_TRY(Vm_KeloCacheDaemon_InitializeContext(&context->Cache, 1, &hooks));
    return nullptr;
}

void __Finalize(DaemonContext* context) {
    if (context->CacheInitialized) {
        VmError* error = nullptr;
        Vm_KeloCacheDaemon_FinalizeContext(&context->Cache, &error);
        if (error != nullptr) {
            Vm_Error_PrintErrorIfDebug(error);
            Vm_Error_FreeError(&error);
        }
    }
    if (context->UciState != nullptr) uci_free_context(context->UciState);
    if (context->Uci != nullptr) uci_free_context(context->Uci);
    uloop_done();
}

// With "-d" the parent waits for the child's start-up so that a failed start
// still exits with 1.
int __ForkIntoBackground(int* readyFd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        close(fds[1]);
        char ready = 0;
        ssize_t n;
        while ((n = read(fds[0], &ready, 1)) < 0 && errno == EINTR) {
        }
        _exit(n == 1 ? 0 : 1);
    }
    close(fds[0]);
    *readyFd = fds[1];
    return 0;
}

int __RunMain(int argc, char** argv) {
    VmDaemonOptions options;
    Vm_Daemon_ParseOptions(argc, argv, &options);
    int readyFd = -1;
    if (options.UnknownOption == 0 && options.Background && __ForkIntoBackground(&readyFd) != 0) {
        perror("fork");
        return 1;
    }
    Vm_Log_SetLogLevel(4 + options.Verbosity);
    VmError* error = nullptr;
    if (options.UnknownOption != 0) error = VM_ERROR_APP("Unknown option %c", options.UnknownOption);
    if (error == nullptr) error = Vm_Daemon_InstallSignalHandlers(__SignalHandler);
    DaemonContext* context = nullptr;
    if (error == nullptr) {
        VM_LOG_DEBUG("Creating context");
        context = new (std::nothrow) DaemonContext{};
        if (context == nullptr) error = VM_ERROR_APP("Unable to alloc context");
    }
    if (error == nullptr) {
        context->TestMode = options.TestMode;
        g_context = context;
        error = __CreateContext(context);
    }
    if (error != nullptr) {
        if (options.Background) Vm_Error_SysLogError(error);
        else Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
        if (context != nullptr) __Finalize(context);
        g_context = nullptr;
        delete context;
        return 1;
    }
    VM_LOG_DEBUG("Initialize timers");
    context->Timer.cb = __TimerStep;
    __TimerStep(&context->Timer);
    if (readyFd >= 0) {
        char ready = 1;
        (void)!write(readyFd, &ready, 1);
        close(readyFd);
    }
    VM_LOG_DEBUG("Starting run loop");
    uloop_run();
    uloop_timeout_cancel(&context->Timer);
    __Finalize(context);
    g_context = nullptr;
    delete context;
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return __RunMain(argc, argv); }
