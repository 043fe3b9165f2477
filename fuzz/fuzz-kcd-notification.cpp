// Fuzz target: what a cache client takes in from the server, its
// notifications and the status topic, between its own timer ticks and the
// caller's changes.
//
// The client serves two devices (values by id and sub-index, by hash, and
// one value bound twice) and has a transfer job pending. The input is a list
// of chunks, each a kind byte and its body:
//   0  a notification payload: 2 length bytes (little-endian), the payload
//   1  a status message: 1 length byte, the payload
//   2  a timer tick: 1 byte, times 50 ms
//   3  the caller changes a value: 1 byte (which entry), 4 bytes (the value)
//   4  the caller starts a transfer job when none is pending
// Whatever arrives, the caller's entries keep what identifies them, the
// hooks get only the caller's own entries, and a job ends at most once per
// start.
#include <mosquitto.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vm-kelo-cache-client.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

VmKeloCacheValueEntry Value(bool byHash, uint32_t key, int8_t sub) {
    VmKeloCacheValueEntry v{};
    v.HasKnownValueIdHash = byHash;
    v.ValueIdHash = byHash ? key : 0;
    v.HasKnownValueId = !byHash;
    v.ValueId = byHash ? 0 : (int16_t)key;
    v.SubIndex = sub;
    v.SyncInterval = 1000;
    v.ExpireTimeout = 60000;
    return v;
}

constexpr int kValues = 6;
VmKeloCacheValueEntry g_values[kValues];
VmKeloCacheValueEntry g_initial[kValues];
VmKeloCacheDeviceEntry g_devices[2];
int g_jobsStarted = 0, g_jobsEnded = 0;

bool IsOwn(const VmKeloCacheDeviceEntry* device, const VmKeloCacheValueEntry* value) {
    bool deviceOk = device == nullptr || device == &g_devices[0] || device == &g_devices[1];
    bool valueOk = value == nullptr || (value >= g_values && value < g_values + kValues);
    return deviceOk && valueOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_values[0] = Value(false, 0x0124, 0);
    g_values[1] = Value(false, 0x0124, 1);
    g_values[2] = Value(true, 0x9A2B3C4D, 0);
    g_values[3] = Value(false, 0x0124, 0);  // bound twice
    g_values[4] = Value(false, 0x0000, 0);
    g_values[5] = Value(false, 0x0010, 0);
    memcpy(g_initial, g_values, sizeof g_values);
    g_devices[0] = VmKeloCacheDeviceEntry{};
    g_devices[0].Address = 0x7321;
    g_devices[0].SupportsGetChangeset = true;
    g_devices[0].ValueEntries = g_values;
    g_devices[0].ValueEntryCount = 5;
    g_devices[1] = VmKeloCacheDeviceEntry{};
    g_devices[1].Address = 0x7E21;
    g_devices[1].ValueEntries = g_values + 5;
    g_devices[1].ValueEntryCount = 1;
    g_jobsStarted = g_jobsEnded = 0;

    VmKeloCacheClientHooks hooks{};
    hooks.ConnectWithWill = [](VmKeloCacheClient*, const char*, const void*, int, int, bool) -> VmError* {
        return nullptr;
    };
    hooks.Finalize = [](VmKeloCacheClient*, VmError**) {};
    hooks.Publish = [](VmKeloCacheClient*, const char*, const void*, int length, int, bool, int*) -> VmError* {
        Check(length > 0);
        return nullptr;
    };
    hooks.Subscribe = [](VmKeloCacheClient*, const char*, int, VmMqttCallback, void*) -> VmError* { return nullptr; };
    hooks.OnDeviceEntryUpdated = [](VmKeloCacheClient*, VmKeloCacheDeviceEntry* d, uint32_t, void*) -> VmError* {
        Check(d != nullptr && IsOwn(d, nullptr));
        return nullptr;
    };
    hooks.OnValueEntryUpdated = [](VmKeloCacheClient*, VmKeloCacheDeviceEntry* d, VmKeloCacheValueEntry* v, uint32_t,
                                   void*) -> VmError* {
        Check(IsOwn(d, v));
        return nullptr;
    };
    auto done = [](VmKeloCacheClient*, int64_t status, VmKeloCacheDeviceEntry* entries, uint32_t count,
                   void*) -> VmError* {
        Check(++g_jobsEnded <= g_jobsStarted);
        Check(status != 0 || entries != nullptr || count == 0);
        for (uint32_t i = 0; status == 0 && i < count; ++i)
            for (uint32_t j = 0; j < entries[i].ValueEntryCount; ++j) (void)entries[i].ValueEntries[j].CachedValue;
        return nullptr;
    };

    static VmKeloCacheClient client;
    uint32_t now = 1000;
    VmError* error = Vm_KeloCacheClient_InitializeContext(&client, now, nullptr, "fuzz", "fuzz/notify", 1, &hooks);
    Check(error == nullptr);
    Check(Vm_KeloCacheClient_SetDeviceEntries(&client, g_devices, 2) == nullptr);
    Check(Vm_KeloCacheClient_TransferDeviceEntries(&client, g_devices, 2, done, nullptr) == nullptr);
    g_jobsStarted = 1;

    size_t at = 0;
    while (at < size) {
        const uint8_t kind = data[at++] % 5;
        size_t length = 0;
        if (kind == 0 && at + 2 <= size) {
            length = data[at] | (size_t)data[at + 1] << 8;
            at += 2;
        } else if (kind == 1 && at < size) {
            length = data[at++];
        } else {
            length = kind == 2 ? 1 : kind == 3 ? 5 : 0;
        }
        if (length > size - at) length = size - at;
        const uint8_t* body = data + at;
        at += length;
        mosquitto_message m{};
        m.payload = (void*)body;
        m.payloadlen = (int)length;
        switch (kind) {
            case 0:
                m.topic = (char*)"fuzz/notify";
                error = Vm_KeloCacheClient_HandleNotificationMessage(nullptr, &m, &client);
                break;
            case 1:
                m.topic = (char*)KCD_V1_STATUS_ONLINE_TOPIC;
                error = Vm_KeloCacheClient_HandleStatusMessage(nullptr, &m, &client);
                break;
            case 2: {
                now += (length > 0 ? body[0] : 1) * 50u;
                uint32_t wakeup = 0;
                error = Vm_KeloCacheClient_HandleTimer(&client, now, &wakeup);
                break;
            }
            case 3:
                if (length == 5) {
                    VmKeloCacheValueEntry& v = g_values[body[0] % kValues];
                    v.HasChangedValue = true;
                    v.ChangedValue = (int32_t)((uint32_t)body[1] | (uint32_t)body[2] << 8 | (uint32_t)body[3] << 16 |
                                               (uint32_t)body[4] << 24);
                }
                break;
            default:
                if (!client.IsTransferPending) {
                    error = Vm_KeloCacheClient_TransferDeviceEntries(&client, g_devices, 2, done, nullptr);
                    if (error == nullptr) g_jobsStarted++;
                }
                break;
        }
        Vm_Error_FreeError(&error);
        // What identifies the caller's entries never changes.
        for (int i = 0; i < kValues; ++i) {
            Check(g_values[i].HasKnownValueIdHash == g_initial[i].HasKnownValueIdHash);
            Check(g_values[i].ValueIdHash == g_initial[i].ValueIdHash && g_values[i].SubIndex == g_initial[i].SubIndex);
            Check(g_values[i].HasKnownValueIdHash || g_values[i].ValueId == g_initial[i].ValueId);
        }
    }
    Vm_KeloCacheClient_FinalizeContext(&client, &error);
    Vm_Error_FreeError(&error);
    return 0;
}
