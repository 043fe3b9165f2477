// The cache server: the daemon side of the cache protocol.
//
// Keeps one subscription per client (client id and notify topic), merges
// them into one set served by a `VmKeloCacheContext` on its own protocol
// engine for one bus line, and notifies every client of changes to its own
// entries. Transfer jobs (write and read a set of entries once) wait in the
// same list and are served one at a time, alone, each within a deadline.
// Datagrams go out on "kelo/%d/tx/raw"; the line's bytes come in on
// "kelo/%d/rx/raw". The retained "kcd/v1/status/online" says "true" while the
// server runs and "false" after it (its will, or a clean stop).
//
// Requests (vm-kelo-cache-client.h) are handled one per message:
// - subscribe: the client's whole subscription replaces its previous one; a
//   subscription without value entries removes it;
// - transfer job: queued behind the others; a pair already in use is refused;
// - sync value: the changed-value fields of one entry are copied into the
//   client's entry and the merged set, and written at the next sequence;
// - clean-up (the client's will): its subscription is removed, and the heap
//   is trimmed so that its memory goes back to the system.
// Accepted entries start without cached values. Every merge makes the cache
// read all values and changesets again.
#pragma once

#include <stdint.h>

#include "sds.h"
#include "vm-error.h"
#include "vm-kelo-cache-client.h"
#include "vm-kelo-cache.h"
#include "vm-kelo.h"
#include "vm-mqtt.h"

struct VmKeloCacheDaemonContext;

// Copied at initialisation; null entries select the built-in MQTT context and
// the monotonic clock.
struct VmKeloCacheDaemonHooks {
    void* UserData;
    VmError* (*GetNow)(VmKeloCacheDaemonContext* context, uint32_t* outNow, void* userData);
    VmError* (*ConnectWithWill)(VmKeloCacheDaemonContext* context, const char* topic, const void* payload, int length,
                                int qos, bool retain);
    void (*Finalize)(VmKeloCacheDaemonContext* context, VmError** error);
    VmError* (*Publish)(VmKeloCacheDaemonContext* context, const char* topic, const void* payload, int length, int qos,
                        bool retain, int* outMessageId);
    VmError* (*Subscribe)(VmKeloCacheDaemonContext* context, const char* pattern, int qos, VmMqttCallback callback,
                          void* callbackUserData);
};

// A node of the circular list of subscriptions (new nodes at the tail).
struct VmKeloCacheDaemonSubscription {
    VmKeloCacheDaemonSubscription* Next;
    VmKeloCacheDaemonSubscription* Prev;
    sds ClientId;
    sds NotifyTopic;
    bool IsJob;
    uint32_t JobDeadline;  // set when the job becomes active
    VmKeloCacheDeviceEntry* DeviceEntries;  // owned
    uint32_t DeviceEntryCount;
};

// A transfer job not finished within this time ends with a non-zero result.
constexpr uint32_t VM_KELO_CACHE_DAEMON_JOB_TIMEOUT_MS = 120000;
// The result of a job whose deadline passed.
constexpr int64_t VM_KELO_CACHE_DAEMON_JOB_TIMED_OUT = 1;

// What requests may make the server hold: anyone who can publish on the
// local broker can send them. A request beyond a bound is refused with an
// error that says which bound (the dispatch prints it) and changes nothing.
constexpr uint32_t VM_KELO_CACHE_DAEMON_MAX_REQUEST_BYTES = 512 * 1024;
constexpr uint32_t VM_KELO_CACHE_DAEMON_MAX_CLIENTS = 32;       // subscriptions
constexpr uint32_t VM_KELO_CACHE_DAEMON_MAX_JOBS = 8;           // waiting or running
constexpr uint32_t VM_KELO_CACHE_DAEMON_MAX_DEVICES = 256;      // per request
constexpr uint32_t VM_KELO_CACHE_DAEMON_MAX_CLIENT_VALUES = 4096;  // per request
constexpr uint32_t VM_KELO_CACHE_DAEMON_MAX_VALUES = 16384;     // all subscriptions and jobs

// Caller-owned; must stay at one address from initialisation to finalisation.
struct VmKeloCacheDaemonContext {
    VmKeloCacheDaemonHooks Hooks;
    sds RxTopic;
    sds TxTopic;
    VmKeloContext Kelo;
    VmKeloCacheContext Cache;
    VmMqttContext Mqtt;
    bool IsMqttInitialized;
    // The built-in connection's count when "true" was last published; after
    // a reconnect the timer publishes it again, so that clients resubscribe.
    uint32_t AnnouncedConnectionCount;
    VmKeloCacheDeviceEntry* MergedDeviceEntries;  // owned; their values live in MergedValueEntries
    uint32_t MergedDeviceEntryCount;
    VmKeloCacheValueEntry* MergedValueEntries;
    VmKeloCacheDeviceEntry* JobDeviceEntries;  // owned working copy of the active job
    uint32_t JobDeviceEntryCount;
    VmKeloCacheDaemonSubscription Subscriptions;  // list head
    VmKeloCacheDaemonSubscription* ActiveJob;
    VmKeloCacheDaemonSubscription* FinishedJob;
    bool IsMergePending;
    uint32_t JobTimeoutMs;  // VM_KELO_CACHE_DAEMON_JOB_TIMEOUT_MS unless changed
};

// Sets the server up for the line: topics, engine, cache, the connection with
// the will "false", the subscriptions of the raw topic and of
// "kcd/v1/subscribe", then "true" on the status topic. On failure the caller
// finalises the context.
[[nodiscard]] VmError* Vm_KeloCacheDaemon_InitializeContext(VmKeloCacheDaemonContext* context, int lineNumber,
                                                            const VmKeloCacheDaemonHooks* hooks);
// Publishes "false" on the status topic (when connected), then finalises
// cache, engine and transport and frees everything the server owns.
void Vm_KeloCacheDaemon_FinalizeContext(VmKeloCacheDaemonContext* context, VmError** error);
// Ends jobs past their deadline, runs a pending merge and the cache's timer.
// Always writes the wake-up: the cache's (at most 500 ms), 500 ms after an error.
[[nodiscard]] VmError* Vm_KeloCacheDaemon_HandleTimer(VmKeloCacheDaemonContext* context, uint32_t* outWakeupMs);
// The handler of "kcd/v1/subscribe"; exposed for transports that dispatch
// messages themselves.
VmError* Vm_KeloCacheDaemon_HandleApiMessage(VmMqttContext* mqtt, const struct mosquitto_message* message,
                                             void* userData);
