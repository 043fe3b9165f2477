// The bus value binding: one value entry per bound object value, the cached
// values that arrive applied to the objects, written present values turned
// into changed values, and the MQTT transport the cache client uses on the
// gateway's one broker connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bacnet.h"

struct VbgContext;
struct mosquitto;
struct mosquitto_message;

// The user data of one value entry: the object it feeds and, for DateTime
// Values, the role flags of the binding (0 for the other types).
struct KcdUserData {
    uint32_t ObjectId; // type << 22 | instance
    void* Record;
    uint8_t Roles;
};

// What the gateway keeps of one value entry.
struct KcdValue {
    bool Bound;          // has a packet field or a value id
    bool PacketField;    // decoded from the raw bus topic (never written)
    int Precision;       // packet field: decimal places of the field
    bool HasChangedValue;
    int64_t ChangedValue;
};

void kcd_configure(uint32_t sync_interval_ms, uint32_t expire_timeout_ms, const uint8_t* custom_spec,
                   uint32_t custom_spec_length);
bool kcd_allocate_cache(VbgContext* context, size_t capacity);
bool kcd_register_entry(VbgContext* context, uint32_t object_id, void* record, uint8_t roles);
void kcd_commit_device(VbgContext* context);
void kcd_handle_timer(VbgContext* context);
void kcd_release(void);

// Turns the object's present value into the changed value of its entries;
// an out-of-service object sends nothing (and succeeds).
bool kcd_send_object_value(BACNET_OBJECT_TYPE type, uint32_t instance);
// Whether value / factor, rounded, fits the bus value (32-bit signed).
bool kcd_value_fits(float value, float factor);
// Applies the cached value of the registered entry `index` (cached false: the
// entry lost its value) to the entry's object.
void kcd_apply_cached_value(size_t index, bool cached, int64_t value);

size_t kcd_registered(void);
const KcdUserData* kcd_user_data(size_t index);
KcdValue* kcd_value(size_t index);

// ---- MQTT transport on the gateway's connection

typedef int (*KcdMessageCallback)(void* user_data, const struct mosquitto_message* message);

void kcd_set_mqtt(struct mosquitto* mosq);
// Subscribes and remembers the pattern (newest first); 0 on success.
int kcd_subscribe_topic(const char* pattern, int qos, KcdMessageCallback callback, void* user_data);
// Up to three attempts, reconnecting (and subscribing again) between them; 0 on success.
int kcd_publish_message(const char* topic, const void* payload, int length, int qos, bool retain);
// Subscribes every remembered pattern again (after a reconnect); 0 on success.
int kcd_resubscribe(void);
// The connection's message callback: every matching subscription, newest first.
void kcd_handle_message(struct mosquitto* mosq, void* user_data, const struct mosquitto_message* message);
