#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "backend-kelotcp.h"
#include "backend-leds.h"
#include "backend-logger.h"
#include "backend-lpc.h"
#include "backend-timers.h"
#include "backend-uart-rpc.h"
#include "backend.h"
#include "vm-daemon.h"
#include "vm-cbor-buffer.h"
#include "vm-hardware.h"
#include "vm-sds-utils.h"
#include "vm-uci.h"
#include "vm-vault.h"

namespace {

constexpr int kTimerMs = 500;
constexpr int kFastTimerMs = 20;
constexpr int kReadyWaitMs = 30000;

// The reload handler reaches the context through this pointer only.
BackendContext* volatile g_context = nullptr;

// Only clears flags: the loop logs and rereads at its next logging tick.
void BackendReloadSignalHandler(int signalNumber) {
    BackendContext* context = g_context;
    if (context == nullptr) return;
    context->ReloadSignal = signalNumber;
    context->LoggingSettingsLoaded = 0;
    context->PowerSettingsLoaded = 0;
}



// A fraction in [0, 1) that spreads the periodic jobs of many devices: from
// the last three hex digits of a 12-character serial number, else random.
float __DeviceFraction(const char* serial) {
    if (serial != nullptr && strlen(serial) == 12) {
        unsigned long value = strtoul(serial + 9, nullptr, 16) & 0xFFF;
        return (float)value / 4096.0f;
    }
    return (float)random() / 2147483647.0f;
}

int32_t __ReadLoggingInterval(BackendContext* context) {
    uci_ptr ptr = Backend_SettingsSection("logging");
    int interval = 0;
    return Vm_Uci_LookupIntOption(context->Uci, &ptr, "interval", &interval) ? interval : 600;
}

void __ReadLoggingSettings(BackendContext* context) {
    context->LoggingInterval = __ReadLoggingInterval(context);
    uci_ptr ptr = Backend_SettingsSection("logging");
    const char* mode = Vm_Uci_LookupStringOption(context->Uci, &ptr, "mode");
    context->LoggingMode = mode == nullptr ? 0 : strcmp(mode, "cyclic") == 0 ? 1 : strcmp(mode, "linear") == 0 ? 2 : 0;
    bool raw = false;
    Vm_Uci_LookupBooleanOption(context->Uci, &ptr, "rawDataLoggingEnabled", &raw);
    context->RawDataLoggingEnabled = raw;
    context->LoggingSettingsLoaded = 0;
}

void __HandleLoggingTimer(uloop_timeout* timer) {
    BackendContext* context = (BackendContext*)((char*)timer - offsetof(BackendContext, LoggingTimer));
    int signalNumber = context->ReloadSignal;
    if (signalNumber != 0) {
        context->ReloadSignal = 0;
        VM_LOG_DEBUG("Signal %d handled...", signalNumber);
    }
    if (!context->LoggingSettingsLoaded) {
        // Read from disk again: another program may have changed the settings.
        VmError* error = Vm_Uci_UnloadPackage(context->Uci, "vemra");
        if (error != nullptr) {
            Vm_Error_PrintError(error);
            Vm_Error_FreeError(&error);
        }
        context->LoggingInterval = __ReadLoggingInterval(context);
        context->LoggingSettingsLoaded = 1;
        VM_LOG_TRACE("Logging interval %d s", (int)context->LoggingInterval);
    }
    VmError* error = Backend_Logger_HandleTimer(context, Backend_Logger_NowMs());
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
    uloop_timeout_set(timer, kTimerMs);
}

void __HandleHousekeepingTimer(uloop_timeout* timer) {
    Backend_Timers_HandleTick((BackendContext*)((char*)timer - offsetof(BackendContext, HousekeepingTimer)));
    uloop_timeout_set(timer, kTimerMs);
}

void __HandleFastTimer(uloop_timeout* timer) {
    Backend_Leds_HandleTick((BackendContext*)((char*)timer - offsetof(BackendContext, FastTimer)));
    uloop_timeout_set(timer, kFastTimerMs);
}

// Tells a waiting "-d" parent that the daemon runs.
void __ReportReady(BackendContext* context) {
    if (context->ReadyFd < 0) return;
    char ready = 1;
    (void)!write(context->ReadyFd, &ready, 1);
    close(context->ReadyFd);
    context->ReadyFd = -1;
}

// The start-up is complete once the broker has acknowledged the
// subscriptions made so far: until then a message published on a transmit
// topic could pass the daemon by. Resubscriptions after a reconnect are
// acknowledged here too; they only count again.
void __HandleSubscribed(mosquitto*, void* userData, int, int, const int*) {
    auto* context = (BackendContext*)((char*)userData - offsetof(BackendContext, Mqtt));
    context->SubscriptionsAcknowledged++;
    int subscriptions = 0;
    for (VmMqttSubscription* s = context->Mqtt.Subscriptions; s != nullptr; s = s->Next) subscriptions++;
    if (context->SubscriptionsAcknowledged >= subscriptions) __ReportReady(context);
}

VmError* __OpenBusLines(BackendContext* context) {
    if (context->HasDisplayController)  // the link to the controller carries the bus
        return Backend_UartRpc_Start(context, "/dev/ttyS1", getenv("COUNT_PIN_TOGGLES") != nullptr);
    VM_TRY(Backend_Uart_ConnectToUart(Backend_Uart_GetLine(context, BACKEND_LINE_1), "/dev/ttyS1", 9600));
    VM_TRY(Backend_Uart_ConnectToUart(Backend_Uart_GetLine(context, BACKEND_LINE_2), "/dev/ttyS2", 9600));
    return nullptr;
}

VmError* __StartUp(BackendContext* context, const VmDaemonOptions& options) {
    if (options.UnknownOption != 0) return VM_ERROR_APP("Unknown option %c", options.UnknownOption);
    context->TestMode = options.TestMode;
    if (uloop_init() != 0) return VM_ERROR_POSIX("Unable to initialize event loop");

    context->Ubus = ubus_connect(nullptr);
    if (context->Ubus == nullptr) return VM_ERROR_APP("Unable to connect to ubus socket");
    ubus_add_uloop(context->Ubus);
    context->UbusObjectType = ubus_object_type{"luci-rpc-session", 0, nullptr, 0};
    context->UbusObject.name = "vemra";
    context->UbusObject.type = &context->UbusObjectType;
    if (ubus_add_object(context->Ubus, &context->UbusObject) != 0) return VM_ERROR_APP("Unable to add ubus RPC methods");

    VM_TRY(Vm_Uci_CreateConfigContext(&context->Uci));
    VM_TRY(Vm_Uci_CreateStateContext(&context->UciState));

    VM_TRY(Vm_Vault_Initialize(&context->Vault));

    VmError* error = nullptr;
    context->HasDisplayController = Vm_Hardware_SupportsFeature(0, &error);
    context->HasButton = Vm_Hardware_SupportsFeature(1, &error);
    if (error != nullptr) return VM_ERROR_TRACE(error);

    Backend_Uart_InitializeLines(context);
    uci_ptr device = Backend_SettingsSection("device");
    context->DeviceFraction = __DeviceFraction(Vm_Uci_LookupStringOption(context->Uci, &device, "serial"));

    context->MqttInitialized = true;  // finalised even when the connection fails
    VM_TRY(Vm_Mqtt_InitializeContext(&context->Mqtt));
    mosquitto_subscribe_callback_set(context->Mqtt.Mosquitto, __HandleSubscribed);

    __ReadLoggingSettings(context);

    // With the display controller its link takes "/dev/ttyS1" here instead.
    VM_TRY(__OpenBusLines(context));
    // A discovery socket that cannot be made now is made by the periodic job.
    VmError* discoveryErrors[2] = {Backend_Discovery_AddIpv4(context), Backend_Discovery_AddIpv6(context)};
    for (VmError*& discoveryError : discoveryErrors) {
        if (discoveryError == nullptr) continue;
        discoveryError = VM_ERROR_TRACE(discoveryError);
        Vm_Error_PrintError(discoveryError);
        Vm_Error_FreeError(&discoveryError);
    }
    VM_TRY(Backend_KeloTcp_Start(context));
    VM_TRY(Backend_Uart_SubscribeTransmitTopics(context));

    context->LoggingTimer.cb = __HandleLoggingTimer;
    uloop_timeout_set(&context->LoggingTimer, kTimerMs);
    context->PacketSetChanged = true;
    VM_TRY(Backend_Logger_Initialize(context, Backend_Logger_NowMs()));

    int mask = 0;
    VM_TRY(Vm_Hardware_GetHardwareVariantMask(&mask));
    if ((mask & 3) != 0) {
        context->LedOutputs[0] = "/sys/class/gpio/gpio41/value";
        context->LedOutputs[1] = "/sys/class/gpio/gpio42/value";
    } else if ((mask & 0xC) != 0) {
        context->LedOutputs[0] = context->LedOutputs[1] = "/sys/class/leds/amber:system/brightness";
    } else {
        return VM_ERROR_APP("Unknown HardwareVariant");
    }
    VM_TRY(Backend_Leds_Start(context));
    // The job slots and the button.
    VM_TRY(Backend_Timers_Start(context));
    context->HousekeepingTimer.cb = __HandleHousekeepingTimer;
    uloop_timeout_set(&context->HousekeepingTimer, kTimerMs);
    context->FastTimer.cb = __HandleFastTimer;
    uloop_timeout_set(&context->FastTimer, kFastTimerMs);
    // The power-control state with its subscription.
    VM_TRY(Backend_Lpc_Start(context));

    VM_LOG_DEBUG("lpc data initialized");
    VM_LOG_DEBUG("Starting run loop");
    return nullptr;
}

void __Finalize(BackendContext* context) {
    VmError* error = nullptr;
    VmError* finalized = Vm_Vault_Finalize(&context->Vault, &error);
    Vm_Error_MoveOrFreeError(&error, &finalized);
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
    if (context->MqttInitialized) Vm_Mqtt_FinalizeContext(&context->Mqtt);
    Backend_UartRpc_Stop(context);
    Backend_KeloTcp_Stop(context);
    Backend_Discovery_Stop(context);
    Backend_Timers_Stop(context);
    Backend_Leds_Stop(context);
    Backend_Lpc_Stop(context);
    Backend_Uart_CloseLines(context);
    Backend_Logger_Finalize(context);
    if (context->UciState != nullptr) uci_free_context(context->UciState);
    if (context->Uci != nullptr) uci_free_context(context->Uci);
    if (context->Ubus != nullptr) ubus_free(context->Ubus);
    uloop_done();
}

// With "-d" the parent waits until the child reports a finished start-up
// (one byte on the pipe, once the broker has acknowledged the
// subscriptions) so that a failed start still exits with 1.
int __ForkIntoBackground(int* readyFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        close(fds[1]);
        // A broker that accepts the connection but never acknowledges does
        // not hold the caller for ever: the daemon runs and catches up.
        struct pollfd waitFor = {fds[0], POLLIN, 0};
        int polled;
        while ((polled = poll(&waitFor, 1, kReadyWaitMs)) < 0 && errno == EINTR) {
        }
        if (polled == 0) {
            fprintf(stderr, "vemra-backend: running; the broker has not acknowledged its subscriptions yet\n");
            _exit(0);
        }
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

}  // namespace

int main(int argc, char** argv) {
    VmDaemonOptions options;
    Vm_Daemon_ParseOptions(argc, argv, &options);
    int readyFd = -1;
    if (options.Background && __ForkIntoBackground(&readyFd) != 0) {
        perror("fork");
        return 1;
    }

    Vm_Log_SetLogLevel(4 + options.Verbosity);
    VmError* error = Vm_Daemon_InstallSignalHandlers(BackendReloadSignalHandler);
    struct timeval now;
    gettimeofday(&now, nullptr);
    srandom((unsigned)(now.tv_sec ^ now.tv_usec));

    BackendContext* context = nullptr;
    if (error == nullptr) {
        context = new (std::nothrow) BackendContext{};
        if (context == nullptr) error = VM_ERROR_APP("Unable to alloc context");
    }
    if (error == nullptr) {
        g_context = context;
        context->ReadyFd = readyFd;
        error = VM_ERROR_TRACE(__StartUp(context, options));
    }
    if (error != nullptr) {
        // Printed in both cases; in the background it goes to syslog too.
        if (options.Background) Vm_Error_SysLogError(error);
        else Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
        if (context != nullptr) __Finalize(context);
        g_context = nullptr;
        delete context;
        return 1;
    }

    uloop_run();
    if (context->ReadyFd >= 0) close(context->ReadyFd);

    // Ended by SIGTERM or SIGINT: what the day buffers hold reaches the files.
    error = Backend_Logger_FlushAtExit(context, Backend_Logger_NowMs());
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
    __Finalize(context);
    g_context = nullptr;
    delete context;
    return 0;
}
