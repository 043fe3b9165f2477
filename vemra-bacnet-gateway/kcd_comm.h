// The bus value binding: one value entry per bound object value, the cached
// values that arrive applied to the objects, written present values turned
// into changed values, and the MQTT transport the cache client uses on the
// gateway's one broker connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bacnet.h"
#include "vm-kelo-cache-client.h"

struct VbgContext;
struct mosquitto;

// The user data of one value entry: the object it feeds and, for DateTime
// Values, the role flags of the binding (0 for the other types).
struct KcdUserData {
    uint32_t ObjectId; // type << 22 | instance
    void* Record;
    uint8_t Roles;
};

void kcd_configure(uint32_t sync_interval_ms, uint32_t expire_timeout_ms, const uint8_t* custom_spec,
                   uint32_t custom_spec_length);
bool kcd_allocate_cache(VbgContext* context, size_t capacity);
bool kcd_register_entry(VbgContext* context, uint32_t object_id, void* record, uint8_t roles);
void kcd_commit_device(VbgContext* context);
// Returns the milliseconds until the client wants its timer again.
uint32_t kcd_handle_timer(VbgContext* context);
// True when an object's value was written since the last timer run.
bool kcd_changes_pending(void);
void kcd_release(void);

// Turns the object's present value into the changed value of its entries;
// an out-of-service object sends nothing (and succeeds).
bool kcd_send_object_value(BACNET_OBJECT_TYPE type, uint32_t instance);
// Whether value / factor, rounded, fits the bus value (32-bit signed).
bool kcd_value_fits(float value, float factor);
// The client's hook: a value entry whose cached value changed (flag 0x10)
// sets its object's present value.
VmError* kcd_on_value_entry_updated(VmKeloCacheClient* client, VmKeloCacheDeviceEntry* device,
                                    VmKeloCacheValueEntry* value, uint32_t flags, void* user_data);

size_t kcd_registered(void);
const KcdUserData* kcd_user_data(size_t index);
VmKeloCacheValueEntry* kcd_value(size_t index);
VmKeloCacheClient* kcd_client(void);

// ---- MQTT transport on the gateway's connection

void kcd_set_mqtt(struct mosquitto* mosq);
// Subscribes and remembers the pattern (newest first); 0 on success.
int kcd_subscribe_topic(const char* pattern, int qos, VmMqttCallback callback, void* user_data);
// Up to three attempts, reconnecting (and subscribing again) between them; 0 on success.
int kcd_publish_message(const char* topic, const void* payload, int length, int qos, bool retain);
// Subscribes every remembered pattern again (after a reconnect); 0 on success.
int kcd_resubscribe(void);
// The connection's message callback: every matching subscription, newest first.
void kcd_handle_message(struct mosquitto* mosq, void* user_data, const struct mosquitto_message* message);
