// Fuzz target: the cache server's requests on "kcd/v1/subscribe", with the
// bus and the clock moving between them (subscriptions, jobs, syncs and
// clean-ups meet merges, sequences and notifications).
//
// The input is a list of chunks, each a kind byte and its body:
//   0  a request payload: 2 length bytes (little-endian), then the payload
//   1  bytes from the bus line: 1 length byte, then the bytes
//   2  a datagram to the server from a device, 10 bytes: source, command,
//      value id (16-bit each), value (32-bit), little-endian
//   3  a timer tick: 1 byte, times 50 ms
// Whatever arrives, the server keeps its merged set sorted by address and
// by key without duplicates, holds no more than its bounds, and frees
// everything at the end (the sanitizers watch memory).
#include <mosquitto.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vm-kelo-cache-daemon.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

uint32_t g_now = 1000;

VmError* GetNow(VmKeloCacheDaemonContext*, uint32_t* now, void*) {
    *now = g_now;
    return nullptr;
}

VmError* Publish(VmKeloCacheDaemonContext*, const char* topic, const void*, int length, int, bool, int*) {
    // What the broker refuses, the built-in transport would refuse too.
    Check(length >= 0);
    if (mosquitto_pub_topic_check(topic) != MOSQ_ERR_SUCCESS) return VM_ERROR_APP("Unable to publish message");
    return nullptr;
}

void CheckMergedSet(const VmKeloCacheDaemonContext& c) {
    uint32_t values = 0;
    for (uint32_t i = 0; i < c.MergedDeviceEntryCount; ++i) {
        const VmKeloCacheDeviceEntry& d = c.MergedDeviceEntries[i];
        Check(i == 0 || c.MergedDeviceEntries[i - 1].Address < d.Address);
        for (uint32_t j = 1; j < d.ValueEntryCount; ++j)
            Check(Vm_KeloCache_CompareValueEntries(&d.ValueEntries[j - 1], &d.ValueEntries[j]) < 0);
        values += d.ValueEntryCount;
    }
    Check(values <= VM_KELO_CACHE_DAEMON_MAX_VALUES);
    uint32_t clients = 0, jobs = 0;
    for (const VmKeloCacheDaemonSubscription* n = c.Subscriptions.Next; n != &c.Subscriptions; n = n->Next)
        (n->IsJob ? jobs : clients)++;
    Check(clients <= VM_KELO_CACHE_DAEMON_MAX_CLIENTS && jobs <= VM_KELO_CACHE_DAEMON_MAX_JOBS + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_now = 1000;
    VmKeloCacheDaemonHooks hooks{};
    hooks.GetNow = GetNow;
    hooks.ConnectWithWill = [](VmKeloCacheDaemonContext*, const char*, const void*, int, int, bool) -> VmError* {
        return nullptr;
    };
    hooks.Finalize = [](VmKeloCacheDaemonContext*, VmError**) {};
    hooks.Publish = Publish;
    hooks.Subscribe = [](VmKeloCacheDaemonContext*, const char*, int, VmMqttCallback, void*) -> VmError* {
        return nullptr;
    };
    static VmKeloCacheDaemonContext daemon;
    VmError* error = Vm_KeloCacheDaemon_InitializeContext(&daemon, 1, &hooks);
    Check(error == nullptr);
    // Builds the datagrams that devices send.
    uint8_t datagram[16];
    VmKeloHooks capture{datagram, [](VmKeloContext*, const uint8_t* bytes, size_t n, void* out) -> VmError* {
                            memcpy(out, bytes, n < 16 ? n : 16);
                            return nullptr;
                        }};
    VmKeloContext writer{};
    Vm_Kelo_InitializeContext(&writer, &capture, 0);

    size_t at = 0;
    while (at < size) {
        const uint8_t kind = data[at++] % 4;
        size_t length = 0;
        if (kind == 0 && at + 2 <= size) {
            length = data[at] | (size_t)data[at + 1] << 8;
            at += 2;
        } else if (kind != 0 && at < size) {
            length = kind == 2 ? 10 : kind == 3 ? 1 : data[at++];
        }
        if (length > size - at) length = size - at;
        const uint8_t* body = data + at;
        at += length;
        switch (kind) {
            case 0: {
                mosquitto_message m{};
                m.topic = (char*)KCD_V1_SUBSCRIBE_TOPIC;
                m.payload = (void*)body;
                m.payloadlen = (int)length;
                error = Vm_KeloCacheDaemon_HandleApiMessage(nullptr, &m, &daemon);
                break;
            }
            case 1:
                error = Vm_Kelo_HandleRxData(&daemon.Kelo, g_now, body, length);
                break;
            case 2:
                if (length < 10) break;
                // Header bytes keep bit 7 clear on the wire.
                Check(Vm_Kelo_SendDatagram(&writer, 0x0020, (uint16_t)((body[0] | body[1] << 8) & 0x7F7F),
                                           (uint16_t)((body[2] | body[3] << 8) & 0x7F7F),
                                           (int16_t)(body[4] | body[5] << 8),
                                           (uint32_t)body[6] | (uint32_t)body[7] << 8 | (uint32_t)body[8] << 16 |
                                               (uint32_t)body[9] << 24) == nullptr);
                error = Vm_Kelo_HandleRxData(&daemon.Kelo, g_now, datagram, sizeof datagram);
                break;
            default: {
                g_now += (length > 0 ? body[0] : 1) * 50u;
                uint32_t wakeup = 0;
                error = Vm_KeloCacheDaemon_HandleTimer(&daemon, &wakeup);
                Check(wakeup <= VM_KELO_MAX_WAKEUP_MS);
                break;
            }
        }
        Vm_Error_FreeError(&error);
        CheckMergedSet(daemon);
    }
    Vm_KeloCacheDaemon_FinalizeContext(&daemon, &error);
    Vm_Error_FreeError(&error);
    return 0;
}
