// Cache client and the cache protocol.
//
// A program that needs bus values embeds a `VmKeloCacheClient`, hands it its
// device entries (vm-kelo-cache.h) and is told through hooks whenever one of
// them changes. Packet entries the client serves itself: it listens to the
// raw bytes of its bus line and decodes packet values through a cache of its
// own that never transmits. Datagram entries (by value id or by hash) it
// subscribes at the cache daemon, which queries and writes the devices and
// notifies the client. Changed values are sent to the daemon by the timer;
// transfer jobs write and read a set of entries once.
//
// Cache protocol. Every message is one MQTT payload, a CBOR array of 4 items:
// method id (unsigned), protocol version 0x01000000, the creator's version
// info [0x01000000], and the method's parameters.
//   Requests on "kcd/v1/subscribe" (QoS 1), parameters
//   [client id (text), notify topic (text), payload]:
//     0x281AF5AF subscribe       device-entry list: the whole subscription
//     0x7B19E621 transfer job    device-entry list to write and read once
//     0x6BDBD972 sync value      [fields mask 0x20, device entry whose item 9
//                                 holds exactly the one changed value entry]
//     0x3BDB81B2 clean-up        [] (the client's MQTT will)
//   Notifications on the client's notify topic (QoS 1), parameters [a, b]:
//     0xDDF93DAF device updated  flags, device entry with 0, 1 or all values
//     0x6BDBD972 value updated   flags, device entry with the 1 changed value
//     0xAA41CDA3 transferred     result (0 = done), device-entry list
//   The daemon keeps the retained text "true" on "kcd/v1/status/online"
//   ("false" as its will and at a clean stop); a client sends its
//   subscription again on every message there unless a job is pending.
//
// The transport is the client's own `VmMqttContext`, or the hooks when a
// program has its own connection. Everything runs on the owner's thread:
// hooks are called from message dispatch or from
// `Vm_KeloCacheClient_HandleTimer`. The caller may change `HasChangedValue`
// and `ChangedValue` of its entries between calls; it must not free or
// resize the array it gave without setting entries again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sds.h"
#include "vm-cbor-buffer.h"
#include "vm-error.h"
#include "vm-kelo-cache.h"
#include "vm-kelo-spec.h"
#include "vm-kelo.h"
#include "vm-mqtt.h"

// ---- protocol constants ----------------------------------------------------------

constexpr uint32_t KCD_V1_PROTOCOL_VERSION = 0x01000000;
constexpr uint32_t KCD_V1_CREATOR_VERSION = 0x01000000;
constexpr uint32_t KCD_SUBSCRIBE_REQUEST = 0x281AF5AF;
constexpr uint32_t KCD_TRANSFER_JOB_REQUEST = 0x7B19E621;
constexpr uint32_t KCD_SYNC_VALUE_ENTRY_REQUEST = 0x6BDBD972;
constexpr uint32_t KCD_CLEANUP_REQUEST = 0x3BDB81B2;
constexpr uint32_t KCD_DEVICE_ENTRY_UPDATED_NOTIFICATION = 0xDDF93DAF;
constexpr uint32_t KCD_VALUE_ENTRY_UPDATED_NOTIFICATION = 0x6BDBD972;
constexpr uint32_t KCD_TRANSFERRED_DEVICE_ENTRIES_NOTIFICATION = 0xAA41CDA3;
constexpr uint32_t KCD_SYNC_FIELDS_CHANGED_VALUE = 0x20;

#define KCD_V1_SUBSCRIBE_TOPIC "kcd/v1/subscribe"
#define KCD_V1_STATUS_ONLINE_TOPIC "kcd/v1/status/online"

// The head of a `KcdV1Message`, as read from a buffer; the buffer's read
// index is left at item 3, the parameters.
struct KcdV1Message {
    uint32_t MethodId;
    uint32_t ProtocolVersion;
    uint32_t CreatorVersion;
};

// Writes the array head of 4, the method id, the version and the creator
// version info; the caller writes the parameters.
[[nodiscard]] VmError* Vm_Kcd_WriteMessageHead(VmCborBuffer* buffer, uint32_t methodId);
// Reads items 0 to 2 ("Unexpected length" unless 4 items, "Unexpected
// version", "Unexpected creator version info length").
[[nodiscard]] VmError* Vm_Kcd_ReadMessageHead(VmCborBuffer* buffer, KcdV1Message* outMessage);
// Writes a whole request: head, then [client id, notify topic, <payload>]
// where the payload is written by the caller afterwards.
[[nodiscard]] VmError* Vm_Kcd_WriteRequestHead(VmCborBuffer* buffer, uint32_t methodId, const char* clientId,
                                               const char* notifyTopic);

// ---- clocks -----------------------------------------------------------------------

// The wall-clock time in ms (seconds x 1000 + microseconds / 1000 of
// gettimeofday) as a wrapping 32-bit number. Never fails. It jumps when the
// clock is set: prefer the monotonic clock for cache deadlines.
uint32_t __GetTimeOfDayTimestamp(void);
// The monotonic clock in ms (seconds x 1000 + nanoseconds / 1000000 of
// CLOCK_MONOTONIC) as a wrapping 32-bit number. Never fails; never jumps.
uint32_t __GetMonotonicTimestamp(void);

// ---- the client -------------------------------------------------------------------

struct VmKeloCacheClient;

typedef VmError* (*VmKeloCacheClientConnectWithWillFunc)(VmKeloCacheClient* client, const char* willTopic,
                                                         const void* willPayload, int willPayloadLength, int qos,
                                                         bool retain);
typedef void (*VmKeloCacheClientFinalizeFunc)(VmKeloCacheClient* client, VmError** error);
typedef VmError* (*VmKeloCacheClientPublishFunc)(VmKeloCacheClient* client, const char* topic, const void* payload,
                                                 int length, int qos, bool retain, int* outMessageId);
typedef VmError* (*VmKeloCacheClientSubscribeFunc)(VmKeloCacheClient* client, const char* pattern, int qos,
                                                   VmMqttCallback callback, void* callbackUserData);
typedef VmError* (*VmKeloCacheClientDeviceEntryUpdatedFunc)(VmKeloCacheClient* client, VmKeloCacheDeviceEntry* device,
                                                            uint32_t flags, void* userData);
// Either pointer may be null when the caller's entries hold no match.
typedef VmError* (*VmKeloCacheClientValueEntryUpdatedFunc)(VmKeloCacheClient* client, VmKeloCacheDeviceEntry* device,
                                                           VmKeloCacheValueEntry* value, uint32_t flags,
                                                           void* userData);
// Called once when a transfer job ends. `status` is 0 when the job's entries
// were transferred; otherwise the job failed (the daemon's non-zero result,
// or -1 for a notification that could not be read) and `entries` may be
// null. The entries are freed after the call.
typedef VmError* (*VmKeloCacheClientTransferDoneFunc)(VmKeloCacheClient* client, int64_t status,
                                                      VmKeloCacheDeviceEntry* entries, uint32_t count,
                                                      void* userData);

// Copied into the client; every field may be null. A null transport hook
// selects the built-in MQTT context. Transport hooks receive the messages for
// the subscribed patterns by calling the given callback with a
// `mosquitto_message` (the context argument may be null).
struct VmKeloCacheClientHooks {
    void* UserData;
    VmKeloCacheClientConnectWithWillFunc ConnectWithWill;
    VmKeloCacheClientFinalizeFunc Finalize;
    VmKeloCacheClientPublishFunc Publish;
    VmKeloCacheClientSubscribeFunc Subscribe;
    VmKeloCacheClientDeviceEntryUpdatedFunc OnDeviceEntryUpdated;
    VmKeloCacheClientValueEntryUpdatedFunc OnValueEntryUpdated;
};

// One per value entry of the caller, in order; each copy of a caller's entry
// points at its state, and the state at the caller's entry.
struct VmKeloCacheClientValueState {
    bool IsSyncInFlight;     // a changed value was sent and not yet confirmed
    bool HasNewerChange;     // changed again while in flight
    int64_t NewerChangedValue;
    uint32_t DeviceIndex;  // the caller's entry: its device in the caller's array
    uint32_t ValueIndex;   // and its place among that device's values
    VmKeloCacheValueEntry* Copy;  // the entry's copy served by the daemon, or null
};

// Caller-owned; must stay at one address from initialisation to finalisation.
struct VmKeloCacheClient {
    VmKeloContext Kelo;  // receive only
    VmKeloCacheContext Cache;
    VmMqttContext Mqtt;
    bool IsMqttInitialized;
    // The built-in connection's count when the subscription was last sent:
    // after a reconnect the timer sends it again (the previous connection's
    // will may have removed it at the daemon).
    uint32_t SubscribedConnectionCount;
    sds ClientId;
    sds NotifyTopic;
    VmKeloCacheClientHooks Hooks;
    sds RxTopic;

    VmKeloCacheDeviceEntry* UserDeviceEntries;  // the caller's, not owned
    uint32_t UserDeviceEntryCount;
    VmKeloCacheDeviceEntry* LocalDeviceEntries;  // owned: packet entries
    uint32_t LocalDeviceEntryCount;
    VmKeloCacheDeviceEntry* DaemonDeviceEntries;  // owned: datagram entries with id or hash, values sorted
    uint32_t DaemonDeviceEntryCount;
    VmKeloCacheClientValueState* ValueStates;  // owned
    uint32_t ValueStateCount;

    bool IsTransferPending;
    VmKeloCacheClientTransferDoneFunc TransferDone;
    void* TransferUserData;
};

// Sets the client up and connects: formats "kelo/%d/rx/raw" of the line,
// initialises the receive-only engine at `now` and the local cache with the
// spec, connects with the will (a clean-up request) on "kcd/v1/subscribe",
// and subscribes the status topic, the notify topic and the raw topic, each
// QoS 1. On failure the caller finalises the client.
[[nodiscard]] VmError* Vm_KeloCacheClient_InitializeContext(VmKeloCacheClient* client, uint32_t now, VmKeloSpec* spec,
                                                            const char* clientId, const char* notifyTopic,
                                                            int lineNumber, const VmKeloCacheClientHooks* hooks);
// Finalises cache, engine and transport and frees what the client owns; the
// caller's entries stay untouched. Safe after a failed initialisation.
void Vm_KeloCacheClient_FinalizeContext(VmKeloCacheClient* client, VmError** error);
// Replaces the served entries and subscribes the datagram part at the
// daemon. When it fails the client serves no entries and holds no copies.
[[nodiscard]] VmError* Vm_KeloCacheClient_SetDeviceEntries(VmKeloCacheClient* client,
                                                           VmKeloCacheDeviceEntry* entries, uint32_t count);
// Sends a transfer job ("Unable to start multiple transfer jobs", "Unable to
// transfer packet-base value", "Unable to transfer unknown value"); `done`
// is called once when it ends (see `VmKeloCacheClientTransferDoneFunc`).
[[nodiscard]] VmError* Vm_KeloCacheClient_TransferDeviceEntries(VmKeloCacheClient* client,
                                                                const VmKeloCacheDeviceEntry* entries, uint32_t count,
                                                                VmKeloCacheClientTransferDoneFunc done, void* userData);
// Sends the subscription again after the built-in connection reconnected,
// sends changed values and runs the local cache's timer; writes the wake-up
// (at most 500 ms) on success. `now` is the client's clock, the same as at
// initialisation.
[[nodiscard]] VmError* Vm_KeloCacheClient_HandleTimer(VmKeloCacheClient* client, uint32_t now,
                                                      uint32_t* outWakeupMs);

// The callbacks the client subscribes; exposed for transports that dispatch
// messages themselves.
VmError* Vm_KeloCacheClient_HandleStatusMessage(VmMqttContext* context, const struct mosquitto_message* message,
                                                void* userData);
VmError* Vm_KeloCacheClient_HandleNotificationMessage(VmMqttContext* context,
                                                      const struct mosquitto_message* message, void* userData);
VmError* Vm_KeloCacheClient_HandleRxMessage(VmMqttContext* context, const struct mosquitto_message* message,
                                            void* userData);
