// vemra-kelo-modbus-daemon: serves the bus values of the installed register
// map over Modbus/TCP on port 502.
//
// One thread on the event loop: the listening socket, every client socket,
// the two broker connections (the daemon's own and the cache client's) and
// a timer of at most 500 ms. Requests are framed here from each client's own
// buffer (the MBAP length says where one ends) and answered by libmodbus from
// the map's mapping, so a client that sends slowly or stops half-way holds up
// nobody; a client whose replies cannot be sent at once is dropped.
//
// At most kMaxClients connections are served. A new one beyond that takes
// the place of the connection idle longest among those of the address that
// holds the most, so one host's many connections crowd out only its own. A
// connection that sends no request for kClientIdleMs is closed. When accept
// fails for want of descriptors or memory, the listening socket is left
// unwatched until a client leaves or kAcceptRetryMs have passed, so the
// pending connection does not keep the loop spinning.
#include <errno.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uci.h>

#include <new>

#include "kelo-modbus-callbacks.h"
#include "vm-cbor-buffer.h"
#include "vm-daemon.h"
#include "vm-kelo-cache-client.h"
#include "vm-lpc.h"
#include "vm-modbus.h"
#include "vm-mqtt.h"
#include "vm-sds-utils.h"
#include "vm-uci.h"

namespace {

constexpr const char* kOnlineTopic = "modbus/status/online";
constexpr const char* kClientId = "kelo-modbus-daemon";
constexpr const char* kNotifyTopic = "modbus/notify";
constexpr int kPort = 502;
constexpr uint32_t kMaxWakeupMs = 500;
constexpr uint32_t kMaxClients = 16;
constexpr uint32_t kClientIdleMs = 300 * 1000;
constexpr uint32_t kAcceptRetryMs = 1000;

struct ModbusDaemon;

struct ModbusClient {
    ModbusClient* Prev;
    ModbusClient* Next;
    ModbusDaemon* Daemon;
    uint8_t Address[128];
    socklen_t AddressLength;
    struct uloop_fd Watch;
    uint32_t LastActive;  // monotonic ms of the connection or its last bytes
    uint8_t Request[MODBUS_TCP_MAX_ADU_LENGTH];
    uint32_t Fill;
};

struct ModbusDaemon {
    struct uci_context* Uci;
    struct uci_context* UciState;
    bool TestMode;
    VmMqttContext Mqtt;
    VmModbusContext Modbus;
    VmKeloCacheClient CacheClient;
    struct uloop_timeout Timer;
    modbus_t* ModbusTcp;
    struct uloop_fd ListenWatch;
    ModbusClient* Clients;
    uint32_t ClientCount;
    bool AcceptPaused;  // the listening socket is unwatched since AcceptPausedAt
    uint32_t AcceptPausedAt;
    bool IsForwarderRunning;
    ModbusDatapointCallback* Datapoints;
};

volatile sig_atomic_t gSignalFlag;

void __SignalHandler(int signalNumber) {
    gSignalFlag = signalNumber;
}


VmError* __checkIfActiveModbusIsRunning(ModbusDaemon* daemon) {
    int status = -1;
    VmError* error = Vm_SdsUtils_ExecuteCommand("/bin/pidof vmg > /dev/null 2>&1", nullptr, &status);
    if (error != nullptr) {
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("Could not get vmg status");
    }
    if (status == 0)
        daemon->IsForwarderRunning = true;
    else if (status != 1)
        return VM_ERROR_APP("could not get vmg daemon status");
    return nullptr;
}

// ---- Modbus clients -------------------------------------------------------------

void __ResumeAccept(ModbusDaemon* daemon) {
    if (!daemon->AcceptPaused)
        return;
    if (uloop_fd_add(&daemon->ListenWatch, ULOOP_READ) != 0) {
        VM_LOG_DEBUG("Unable to watch the ModBus socket again");
        daemon->AcceptPausedAt = __GetMonotonicTimestamp();
        return;
    }
    daemon->AcceptPaused = false;
    VM_LOG_DEBUG("Accepting ModBus clients again");
}

void __CloseClient(ModbusClient* client) {
    ModbusDaemon* daemon = client->Daemon;
    uloop_fd_delete(&client->Watch);
    close(client->Watch.fd);
    if (client->Prev != nullptr)
        client->Prev->Next = client->Next;
    else
        daemon->Clients = client->Next;
    if (client->Next != nullptr)
        client->Next->Prev = client->Prev;
    daemon->ClientCount--;
    VM_LOG_DEBUG("Client %p closed", static_cast<void*>(client));
    delete client;
    // A descriptor is free again.
    __ResumeAccept(daemon);
}

bool __SameHost(const ModbusClient* a, const ModbusClient* b) {
    const auto* x = reinterpret_cast<const sockaddr*>(a->Address);
    const auto* y = reinterpret_cast<const sockaddr*>(b->Address);
    if (x->sa_family != y->sa_family)
        return false;
    if (x->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(x)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(y)->sin_addr.s_addr;
    if (x->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6*>(x)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6*>(y)->sin6_addr, sizeof(in6_addr)) == 0;
    return true;
}

// The connection that makes room for a new one: of the address with the most
// connections (the new one counted), the one idle longest; of equally idle
// ones the oldest (the list runs from the newest).
ModbusClient* __ClientToDrop(ModbusDaemon* daemon, const ModbusClient* newcomer, uint32_t now) {
    ModbusClient* chosen = nullptr;
    uint32_t chosenShare = 0, chosenIdle = 0;
    for (ModbusClient* c = daemon->Clients; c != nullptr; c = c->Next) {
        uint32_t share = __SameHost(c, newcomer) ? 1 : 0;
        for (const ModbusClient* other = daemon->Clients; other != nullptr; other = other->Next)
            share += __SameHost(c, other) ? 1 : 0;
        const uint32_t idle = now - c->LastActive;
        if (chosen == nullptr || share > chosenShare || (share == chosenShare && idle >= chosenIdle)) {
            chosen = c;
            chosenShare = share;
            chosenIdle = idle;
        }
    }
    return chosen;
}

void __CloseIdleClients(ModbusDaemon* daemon, uint32_t now) {
    for (ModbusClient* c = daemon->Clients; c != nullptr;) {
        ModbusClient* next = c->Next;
        if (int32_t(now - c->LastActive) >= int32_t(kClientIdleMs)) {
            VM_LOG_DEBUG("Client %p was idle for %u s", static_cast<void*>(c), unsigned(kClientIdleMs / 1000));
            __CloseClient(c);
        }
        c = next;
    }
}

// The length a request of this function code must have, as libmodbus frames
// it when it reads a request itself; 0 while the bytes so far cannot tell.
// libmodbus answers from the request's own counts, so a frame that ends
// before its values would have it take them from past the frame.
uint32_t __ExpectedRequestLength(const uint8_t* request, uint32_t length) {
    switch (request[7]) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return 12;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return length < 13 ? 0 : 13u + request[12];
        case MODBUS_FC_MASK_WRITE_REGISTER:
            return 14;
        case MODBUS_FC_WRITE_AND_READ_REGISTERS:
            return length < 17 ? 0 : 17u + request[16];
        default:
            // Answered from the function code alone (an exception for unknown ones).
            return length;
    }
}

// Answers one whole request; false when the client had to be dropped.
bool __HandleRequest(ModbusClient* client, const uint8_t* request, int length) {
    ModbusDaemon* daemon = client->Daemon;
    bool keep = true;
    if (!daemon->IsForwarderRunning) {
        modbus_set_socket(daemon->ModbusTcp, client->Watch.fd);
        if (__ReplyAndHandleModbusDatapoints(daemon->ModbusTcp, daemon->Modbus.Mapping, request, length,
                                             daemon->Datapoints) < 0) {
            VM_LOG_DEBUG("Unable to reply to client %p: %s", static_cast<void*>(client), modbus_strerror(errno));
            keep = false;
        }
        modbus_set_socket(daemon->ModbusTcp, -1);
    }
    Vm_Modbus_HandleModbusChanges(&daemon->Modbus);
    return keep;
}

void __HandleModBusClientEvent(struct uloop_fd* watch, unsigned int events) {
    ModbusClient* client = reinterpret_cast<ModbusClient*>(reinterpret_cast<char*>(watch) - offsetof(ModbusClient, Watch));
    const ssize_t n = read(watch->fd, client->Request + client->Fill, sizeof client->Request - client->Fill);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        __CloseClient(client);
        return;
    }
    client->LastActive = __GetMonotonicTimestamp();
    client->Fill += uint32_t(n);
    uint32_t start = 0;
    // MBAP header: transaction id, protocol id, length of what follows (unit id and PDU).
    while (client->Fill - start >= 7) {
        const uint8_t* request = client->Request + start;
        const uint32_t length = 6u + __BufferToShort(request + 4);
        if (length < 8 || length > MODBUS_TCP_MAX_ADU_LENGTH) {
            VM_LOG_DEBUG("Client %p sent a request of length %u", static_cast<void*>(client), length);
            __CloseClient(client);
            return;
        }
        if (client->Fill - start < length)
            break;
        if (__ExpectedRequestLength(request, length) != length) {
            VM_LOG_DEBUG("Client %p sent a request whose length does not fit its function", static_cast<void*>(client));
            __CloseClient(client);
            return;
        }
        if (!__HandleRequest(client, request, int(length))) {
            __CloseClient(client);
            return;
        }
        start += length;
    }
    if (start > 0) {
        memmove(client->Request, client->Request + start, client->Fill - start);
        client->Fill -= start;
    }
}

void __HandleModBusServerEvent(struct uloop_fd* watch, unsigned int events) {
    ModbusDaemon* daemon =
        reinterpret_cast<ModbusDaemon*>(reinterpret_cast<char*>(watch) - offsetof(ModbusDaemon, ListenWatch));
    uint8_t address[128];
    socklen_t addressLength = sizeof address;
    const int fd = accept4(watch->fd, reinterpret_cast<sockaddr*>(address), &addressLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int reason = errno;
        VmError* error = VM_ERROR_POSIX("Unable to accept client");
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
        // The connection stays pending and the socket readable: wait for a
        // descriptor or memory instead of trying again at once.
        if (reason == EMFILE || reason == ENFILE || reason == ENOBUFS || reason == ENOMEM) {
            uloop_fd_delete(&daemon->ListenWatch);
            daemon->AcceptPaused = true;
            daemon->AcceptPausedAt = __GetMonotonicTimestamp();
        }
        return;
    }
    auto* client = new (std::nothrow) ModbusClient{};
    if (client == nullptr) {
        VmError* error = VM_ERROR_APP("Unable to allocate ModBus client");
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
        close(fd);
        return;
    }
    VM_LOG_DEBUG("Initializing client %p", static_cast<void*>(client));
    VM_LOG_DEBUG("ClientFd = %d", fd);
    memcpy(client->Address, address, addressLength < sizeof address ? addressLength : sizeof address);
    client->AddressLength = addressLength;
    client->LastActive = __GetMonotonicTimestamp();
    client->Daemon = daemon;
    client->Watch.fd = fd;
    client->Watch.cb = __HandleModBusClientEvent;
    if (daemon->ClientCount >= kMaxClients) {
        ModbusClient* dropped = __ClientToDrop(daemon, client, client->LastActive);
        VM_LOG_DEBUG("Client %p makes room for client %p", static_cast<void*>(dropped), static_cast<void*>(client));
        __CloseClient(dropped);
    }
    if (uloop_fd_add(&client->Watch, ULOOP_READ) != 0) {
        VM_LOG_DEBUG("Unable to watch client %d", fd);
        close(fd);
        delete client;
        return;
    }
    client->Next = daemon->Clients;
    if (client->Next != nullptr)
        client->Next->Prev = client;
    daemon->Clients = client;
    daemon->ClientCount++;
}

// ---- cache values and the timer -------------------------------------------------

VmError* __OnValueEntryUpdated(VmKeloCacheClient* cacheClient, VmKeloCacheDeviceEntry* device,
                               VmKeloCacheValueEntry* value, uint32_t flags, void* userData) {
    auto* daemon = static_cast<ModbusDaemon*>(userData);
    if (value == nullptr || (flags & VM_KELO_CACHE_FLAG_CACHED_VALUE) == 0)
        return nullptr;
    auto* info = static_cast<const VmModbusValueInfo*>(value->OwnerData);
    Vm_Modbus_SetValue(&daemon->Modbus, info, value->HasCachedValue ? value->CachedValue : info->DefaultValue);
    return nullptr;
}

VmError* __OnDeviceEntryUpdated(VmKeloCacheClient* cacheClient, VmKeloCacheDeviceEntry* device, uint32_t flags,
                                void* userData) {
    return nullptr;
}

void __UnloadPackage(struct uci_context* uci) {
    if (uci == nullptr)
        return;
    struct uci_package* package = uci_lookup_package(uci, "vemra");
    if (package != nullptr)
        uci_unload(uci, package);
}

VmError* __LogDeviceEntries(ModbusDaemon* daemon) {
    VmCborBuffer buffer{};
    VmError* error = Vm_CborBuffer_Initialize(&buffer);
    if (error == nullptr)
        error = Vm_KeloCache_CborEncodeDeviceEntries(daemon->Modbus.DeviceEntries, daemon->Modbus.DeviceEntryCount,
                                                     &buffer);
    sds text = nullptr;
    if (error == nullptr)
        error = Vm_SdsUtils_Base64Encode(buffer.Bytes, buffer.WriteIndex, &text);
    if (error == nullptr)
        VM_LOG_DEBUG("Base64Content = %s", text);
    sdsfree(text);
    Vm_CborBuffer_Finalize(&buffer, nullptr);
    return VM_ERROR_TRACE(error);
}

void __HandleTimer(struct uloop_timeout* timer) {
    ModbusDaemon* daemon = reinterpret_cast<ModbusDaemon*>(reinterpret_cast<char*>(timer) - offsetof(ModbusDaemon, Timer));
    const uint32_t now = __GetMonotonicTimestamp();
    __UnloadPackage(daemon->Uci);
    __UnloadPackage(daemon->UciState);
    if (gSignalFlag != 0) {
        VM_LOG_DEBUG("Signal %d handled...", int(gSignalFlag));
        gSignalFlag = 0;
        VmError* error = __LogDeviceEntries(daemon);
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
    }
    __CloseIdleClients(daemon, now);
    if (daemon->AcceptPaused && int32_t(now - daemon->AcceptPausedAt) >= int32_t(kAcceptRetryMs))
        __ResumeAccept(daemon);
    uint32_t wakeup = kMaxWakeupMs;
    VmError* error = Vm_KeloCacheClient_HandleTimer(&daemon->CacheClient, now, &wakeup);
    if (error != nullptr) {
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
        wakeup = kMaxWakeupMs;
    }
    uloop_timeout_set(timer, int(wakeup < kMaxWakeupMs ? wakeup : kMaxWakeupMs));
}

// ---- start and end ----------------------------------------------------------------

VmError* __Listen(ModbusDaemon* daemon) {
    daemon->ModbusTcp = modbus_new_tcp("0.0.0.0", kPort);
    if (daemon->ModbusTcp == nullptr)
        return VM_ERROR_APP("Unable to create ModBus context");
    // libmodbus waits the response time-out before flushing after some
    // exception replies; the flush alone is enough, and nobody may wait.
    modbus_set_response_timeout(daemon->ModbusTcp, 0, 1);
    // Room in the backlog for every client the daemon serves, so that clients
    // connecting together all get in.
    const int fd = modbus_tcp_listen(daemon->ModbusTcp, int(kMaxClients));
    if (fd < 0)
        return VM_ERROR_APP("Unable to listen to ModBus socket");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    daemon->ListenWatch.fd = fd;
    daemon->ListenWatch.cb = __HandleModBusServerEvent;
    if (uloop_fd_add(&daemon->ListenWatch, ULOOP_READ) != 0)
        return VM_ERROR_APP("Unable to listen to ModBus socket");
    return nullptr;
}

VmError* __CreateContext(ModbusDaemon* daemon) {
    if (uloop_init() != 0)
        return VM_ERROR_APP("Unable to initialize event loop");
    VM_TRY(Vm_Uci_CreateConfigContext(&daemon->Uci));
    VM_TRY(Vm_Uci_CreateStateContext(&daemon->UciState));

    VM_TRY(__checkIfActiveModbusIsRunning(daemon));
    VM_TRY(Vm_Mqtt_InitializeContextWithWill(&daemon->Mqtt, kOnlineTopic, "false", 5, 1, true));
    VM_TRY(Vm_Lpc_Initialize(&daemon->Mqtt));
    VM_TRY(Vm_Modbus_Initialize(&daemon->Modbus));

    VmKeloCacheClientHooks hooks{};
    hooks.UserData = daemon;
    hooks.OnDeviceEntryUpdated = __OnDeviceEntryUpdated;
    hooks.OnValueEntryUpdated = __OnValueEntryUpdated;
    VM_TRY(Vm_KeloCacheClient_InitializeContext(&daemon->CacheClient, __GetMonotonicTimestamp(),
                                                &daemon->Modbus.KeloSpec, kClientId, kNotifyTopic, 1, &hooks));
    VM_TRY(Vm_KeloCacheClient_SetDeviceEntries(&daemon->CacheClient, daemon->Modbus.DeviceEntries,
                                               daemon->Modbus.DeviceEntryCount));
    VM_TRY(Vm_Mqtt_Publish(&daemon->Mqtt, kOnlineTopic, "true", 4, 1, true, nullptr));
    VM_TRY(__Listen(daemon));
    if (daemon->Modbus.SpecialValueCount > 0) {
        daemon->Datapoints =
            __InitializeModbusDatapointCallbacks(daemon->Modbus.SpecialValues, daemon->Modbus.SpecialValueCount);
        if (daemon->Datapoints == nullptr)
            return VM_ERROR_APP("Unable to alloc datapoint callbacks");
    }
    daemon->Timer.cb = __HandleTimer;
    return nullptr;
}

void __Finalize(ModbusDaemon* daemon) {
    while (daemon->Clients != nullptr)
        __CloseClient(daemon->Clients);
    if (daemon->ListenWatch.registered)
        uloop_fd_delete(&daemon->ListenWatch);
    if (daemon->ListenWatch.fd >= 0)
        close(daemon->ListenWatch.fd);
    if (daemon->ModbusTcp != nullptr)
        modbus_free(daemon->ModbusTcp);
    uloop_timeout_cancel(&daemon->Timer);
    free(daemon->Datapoints);
    VmError* error = nullptr;
    Vm_KeloCacheClient_FinalizeContext(&daemon->CacheClient, &error);
    Vm_Modbus_Finalize(&daemon->Modbus, &error);
    Vm_Lpc_Finalize();
    Vm_Mqtt_FinalizeContext(&daemon->Mqtt);
    Vm_Error_PrintErrorIfDebug(error);
    Vm_Error_FreeError(&error);
    if (daemon->Uci != nullptr)
        uci_free_context(daemon->Uci);
    if (daemon->UciState != nullptr)
        uci_free_context(daemon->UciState);
    uloop_done();
}

int __RunMain(int argc, char** argv) {
    VmDaemonOptions options;
    Vm_Daemon_ParseOptions(argc, argv, &options);
    if (options.UnknownOption != 0) {
        fprintf(stderr, "Unknown option %c\n", options.UnknownOption);
        return 1;
    }
    if (options.Background) {
        const pid_t pid = fork();
        if (pid < 0) {
            VM_SYSLOG_ERR("Unable to fork into daemon mode");
            return 1;
        }
        if (pid > 0)
            return 0;
    }
    Vm_Log_SetLogLevel(4 + options.Verbosity);
    VmError* error = Vm_Daemon_InstallSignalHandlers(__SignalHandler);

    ModbusDaemon* daemon = nullptr;
    if (error == nullptr) {
        daemon = new (std::nothrow) ModbusDaemon{};
        if (daemon == nullptr)
            error = VM_ERROR_APP("Unable to alloc context");
    }
    if (error == nullptr) {
        daemon->TestMode = options.TestMode;
        daemon->ListenWatch.fd = -1;
        error = VM_ERROR_TRACE(__CreateContext(daemon));
    }
    if (error == nullptr) {
        __HandleTimer(&daemon->Timer);
        uloop_run();
        // A clean stop leaves no "true" behind; the will covers the rest.
        VmError* offline = Vm_Mqtt_Publish(&daemon->Mqtt, kOnlineTopic, "false", 5, 1, true, nullptr);
        Vm_Error_PrintErrorIfDebug(offline);
        Vm_Error_FreeError(&offline);
    }
    if (daemon != nullptr)
        __Finalize(daemon);
    delete daemon;
    if (error != nullptr) {
        if (options.Background)
            Vm_Error_SysLogError(error);
        else
            Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return __RunMain(argc, argv);
}
