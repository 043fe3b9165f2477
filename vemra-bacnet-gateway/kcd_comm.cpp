#include "kcd_comm.h"

#include <math.h>
#include <mosquitto.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vbg-common.h"
#include "vbg-objects.h"

namespace {

struct KcdSubscription {
    std::string Pattern;
    int Qos;
    KcdMessageCallback Callback;
    void* UserData;
};

struct {
    uint32_t SyncInterval = 300000;
    uint32_t ExpireTimeout = 1500000;
    const uint8_t* CustomSpec = nullptr;
    uint32_t CustomSpecLength = 0;
    std::vector<KcdUserData> UserDataPool;
    std::vector<KcdValue> ValuePool;
    size_t Capacity = 0;
    struct mosquitto* Mqtt = nullptr;
    std::vector<KcdSubscription> Subscriptions; // newest last; walked backwards
} Kcd;

BACNET_OBJECT_TYPE TypeOf(uint32_t id)
{
    return (BACNET_OBJECT_TYPE)(id >> 22);
}

uint32_t InstanceOf(uint32_t id)
{
    return id & BACNET_MAX_INSTANCE;
}

const VbgBinding* BindingFor(const KcdUserData& u)
{
    if (TypeOf(u.ObjectId) != OBJECT_DATETIME_VALUE) {
        return &((VbgObjectCommon*)u.Record)->Binding;
    }
    auto* dtv = (VbgDateTimeValue*)u.Record;
    if (u.Roles & 0xC0) {
        return &dtv->Common.Binding;
    }
    if (u.Roles & 0x0C) {
        return &dtv->DateReadBinding;
    }
    if (u.Roles & 0x30) {
        return &dtv->TimeWriteBinding;
    }
    if (u.Roles & 0x03) {
        return &dtv->TimeReadBinding;
    }
    return nullptr;
}

int64_t RoundHalfAway(double v)
{
    return (int64_t)llround(v);
}

} // namespace

void kcd_configure(uint32_t sync_interval_ms, uint32_t expire_timeout_ms, const uint8_t* custom_spec,
                   uint32_t custom_spec_length)
{
    Kcd.SyncInterval = sync_interval_ms;
    Kcd.ExpireTimeout = expire_timeout_ms;
    Kcd.CustomSpec = custom_spec;
    Kcd.CustomSpecLength = custom_spec_length;
    vbs_logf(VBS_CONFIG, "[KCD] scheduled device syncing for every %us, cache expire after %us",
             sync_interval_ms / 1000, expire_timeout_ms / 1000);
    if (!custom_spec) {
        vbs_logf(VBS_WARNING, "[KCD] no special ksfBuffer assigned, preparing for built-in ksf");
    }
}

bool kcd_allocate_cache(VbgContext*, size_t capacity)
{
    Kcd.UserDataPool.clear();
    Kcd.ValuePool.clear();
    Kcd.UserDataPool.reserve(capacity);
    Kcd.ValuePool.reserve(capacity);
    Kcd.Capacity = capacity;
    return true;
}

bool kcd_register_entry(VbgContext*, uint32_t object_id, void* record, uint8_t roles)
{
    if (!vbg_check(Kcd.UserDataPool.size() < Kcd.Capacity, "[KCD] could not register userdata")) {
        return false;
    }
    KcdUserData u = {object_id, record, roles};
    KcdValue v = {};
    BACNET_OBJECT_TYPE type = TypeOf(object_id);
    const VbgBinding* binding = BindingFor(u);
    if (type == OBJECT_DATETIME_VALUE && !binding) {
        vbs_logf(VBS_WARNING, "[KCD] no kelo for object type=%u instance=%u (dateformat=%u); ignoring", type,
                 InstanceOf(object_id), roles);
    } else if (binding) {
        v.Bound = binding->Bound();
        v.PacketField = !binding->ValueIdForm;
    }
    Kcd.UserDataPool.push_back(u);
    Kcd.ValuePool.push_back(v);
    return true;
}

void kcd_commit_device(VbgContext*)
{
    const VbgBinding* device = Device_Binding();
    uint8_t caps = Device_Capabilities();
    vbs_logf(VBS_DEBUG,
             "[KCD] Kelo-address=0x%04X, supportsGetChangeset=%d, supportsGetCaps1=%d, supportsBVTknown:%d, "
             "supportsBVT=%d",
             device ? device->KeloId : 0, caps & 1, (caps >> 1) & 1, (caps >> 2) & 1, (caps >> 3) & 1);
    vbs_logf(VBS_DEBUG, "[KCD] settings committed");
}

void kcd_handle_timer(VbgContext*) {}

void kcd_release(void)
{
    Kcd.UserDataPool.clear();
    Kcd.ValuePool.clear();
    Kcd.Capacity = 0;
    Kcd.Subscriptions.clear();
    Kcd.Mqtt = nullptr;
}

size_t kcd_registered(void)
{
    return Kcd.UserDataPool.size();
}

const KcdUserData* kcd_user_data(size_t index)
{
    return index < Kcd.UserDataPool.size() ? &Kcd.UserDataPool[index] : nullptr;
}

KcdValue* kcd_value(size_t index)
{
    return index < Kcd.ValuePool.size() ? &Kcd.ValuePool[index] : nullptr;
}

bool kcd_value_fits(float value, float factor)
{
    double scaled = (double)value / (double)factor;
    return isfinite(scaled) && fabs(scaled) < 2147483647.5;
}

bool kcd_send_object_value(BACNET_OBJECT_TYPE type, uint32_t instance)
{
    size_t i = 0;
    for (; i < Kcd.UserDataPool.size(); i++) {
        if (Kcd.UserDataPool[i].ObjectId == ((uint32_t)type << 22 | instance)) {
            break;
        }
    }
    if (!vbg_check(i < Kcd.UserDataPool.size(), "[KCD] obj %d id %u NIL", type, instance)) {
        return false;
    }
    KcdUserData& u = Kcd.UserDataPool[i];
    auto* common = (VbgObjectCommon*)u.Record;
    if (vbg_status_bit(common, VBG_STATUS_OUT_OF_SERVICE)) {
        vbs_logf(VBS_DEBUG, "[KCD] obj %d id %u is out-of-service, not sending to KCD", type, instance);
        return true;
    }
    KcdValue& v = Kcd.ValuePool[i];
    switch (type) {
    case OBJECT_ANALOG_VALUE: {
        auto* av = (VbgAnalogValue*)u.Record;
        v.ChangedValue = RoundHalfAway((double)(Analog_Value_Present_Value(av) / av->Factor));
        break;
    }
    case OBJECT_BINARY_VALUE:
        v.ChangedValue = Binary_Value_Present_Value((VbgBinaryValue*)u.Record) == BINARY_ACTIVE ? 1 : 0;
        break;
    case OBJECT_MULTI_STATE_VALUE:
        v.ChangedValue = (int64_t)Multistate_Value_Present_Value((VbgMultistateValue*)u.Record) - 1;
        break;
    case OBJECT_DATETIME_VALUE: {
        auto* dtv = (VbgDateTimeValue*)u.Record;
        static const char* const names[] = {"DTV_W_MINUTES_PER_DAY", "DTV_W_MINUTES_PER_WEEK", "DTV_W_BCD",
                                            "DTV_W_EPOCHS_SINCE_2001"};
        for (size_t j = i; j < Kcd.UserDataPool.size() && Kcd.UserDataPool[j].ObjectId == u.ObjectId; j++) {
            uint8_t roles = Kcd.UserDataPool[j].Roles;
            for (int bit = 0; bit < 4; bit++) {
                if (roles & (0x10 << bit)) {
                    int64_t value = bit < 2 ? dtv->TimeValue : dtv->DateValue;
                    Kcd.ValuePool[j].HasChangedValue = true;
                    Kcd.ValuePool[j].ChangedValue = value;
                    vbs_logf(VBS_DEBUG, "[KCD] %d) setting dtv-%u via %s to %d", (int)j, instance, names[bit],
                             (int)value);
                }
            }
        }
        vbs_logf(VBS_DEBUG, "[KCD] sending obj %d id %u to KCD", type, instance);
        return true;
    }
    default: vbs_logf(VBS_SEVERE, "[KCD] unsupported bacnetType %d", type); return false;
    }
    v.HasChangedValue = true;
    vbs_logf(VBS_DEBUG, "[KCD] sending obj %d id %u to KCD", type, instance);
    return true;
}

void kcd_apply_cached_value(size_t index, bool cached, int64_t value)
{
    const KcdUserData* u = kcd_user_data(index);
    if (!u) {
        return;
    }
    const KcdValue& entry = Kcd.ValuePool[index];
    BACNET_OBJECT_TYPE type = TypeOf(u->ObjectId);
    if (vbg_status_bit((VbgObjectCommon*)u->Record, VBG_STATUS_OUT_OF_SERVICE)) {
        return;
    }
    unsigned p = Device_Priority_Level();
    bool ok = true;
    switch (type) {
    case OBJECT_ANALOG_INPUT: {
        auto* ai = (VbgAnalogInput*)u->Record;
        float v = NAN;
        if (cached && entry.PacketField) {
            v = (float)((double)value * pow(10.0, -entry.Precision)) * ai->Factor;
        } else if (cached) {
            v = (float)value * ai->Factor;
        }
        Analog_Input_Present_Value_Set(ai, v);
        break;
    }
    case OBJECT_ANALOG_VALUE: {
        auto* av = (VbgAnalogValue*)u->Record;
        if (!cached) {
            vbs_logf(VBS_DEBUG, "AV has no cached value, resetting to %f", (double)NAN);
        }
        ok = Analog_Value_Present_Value_Set(av, cached ? (float)value * av->Factor : NAN, p);
        break;
    }
    case OBJECT_BINARY_INPUT:
        Binary_Input_Present_Value_Set((VbgBinaryInput*)u->Record, cached ? (value != 0) : 255);
        break;
    case OBJECT_BINARY_VALUE:
        ok = Binary_Value_Present_Value_Set((VbgBinaryValue*)u->Record, cached ? (value != 0) : 255, p);
        break;
    case OBJECT_MULTI_STATE_VALUE:
        ok = Multistate_Value_Present_Value_Set((VbgMultistateValue*)u->Record,
                                                cached ? (uint32_t)value + 1 : 0, p);
        break;
    case OBJECT_DATETIME_VALUE: {
        if (!cached) {
            return;
        }
        auto* dtv = (VbgDateTimeValue*)u->Record;
        if (u->Roles == DTV_R_BCD || u->Roles == DTV_R_EPOCHS_SINCE_2001) {
            dtv->DateValue = (uint32_t)value;
        } else if (u->Roles == DTV_R_MINUTES_PER_DAY || u->Roles == DTV_R_MINUTES_PER_WEEK) {
            dtv->TimeValue = (uint32_t)value;
        }
        DateTime_Value_Touch(dtv);
        break;
    }
    default: vbs_logf(VBS_SEVERE, "[KCD] unhandled bacnet type"); return;
    }
    if (!ok) {
        vbs_logf(VBS_SEVERE, "[KCD] setting value %d for type %d instance %u was not successful", (int)value, type,
                 InstanceOf(u->ObjectId));
    }
}

// ---- MQTT transport

void kcd_set_mqtt(struct mosquitto* mosq)
{
    Kcd.Mqtt = mosq;
}

int kcd_subscribe_topic(const char* pattern, int qos, KcdMessageCallback callback, void* user_data)
{
    if (!Kcd.Mqtt || !pattern) {
        return MOSQ_ERR_INVAL;
    }
    int rc = mosquitto_subscribe(Kcd.Mqtt, nullptr, pattern, qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        vbs_logf(VBS_ERROR, "[KCD] Unable to subscribe to pattern '%s'", pattern);
        return rc;
    }
    Kcd.Subscriptions.push_back({pattern, qos, callback, user_data});
    return MOSQ_ERR_SUCCESS;
}

int kcd_resubscribe(void)
{
    for (auto it = Kcd.Subscriptions.rbegin(); it != Kcd.Subscriptions.rend(); ++it) {
        int rc = mosquitto_subscribe(Kcd.Mqtt, nullptr, it->Pattern.c_str(), it->Qos);
        if (rc != MOSQ_ERR_SUCCESS) {
            vbs_logf(VBS_ERROR, "[KCD] Unable to resubscribe to pattern '%s'", it->Pattern.c_str());
            return rc;
        }
    }
    return MOSQ_ERR_SUCCESS;
}

int kcd_publish_message(const char* topic, const void* payload, int length, int qos, bool retain)
{
    int rc = MOSQ_ERR_NO_CONN;
    for (int attempt = 0; attempt < 3; attempt++) {
        rc = Kcd.Mqtt ? mosquitto_publish(Kcd.Mqtt, nullptr, topic, length, payload, qos, retain) : MOSQ_ERR_INVAL;
        if (rc == MOSQ_ERR_SUCCESS) {
            return rc;
        }
        if (attempt < 2 && Kcd.Mqtt) {
            int reconnect = mosquitto_reconnect(Kcd.Mqtt);
            if (reconnect != MOSQ_ERR_SUCCESS) {
                vbs_logf(VBS_ERROR, "[KCD] Unable to reconnect to MQTT broker: %s (%d)", mosquitto_strerror(reconnect),
                         reconnect);
            }
        }
    }
    vbs_logf(VBS_ERROR, "[KCD] Unable to publish message: %s (%d)", mosquitto_strerror(rc), rc);
    return rc;
}

void kcd_handle_message(struct mosquitto*, void*, const struct mosquitto_message* message)
{
    bool handled = false;
    for (auto it = Kcd.Subscriptions.rbegin(); it != Kcd.Subscriptions.rend(); ++it) {
        bool match = false;
        if (mosquitto_topic_matches_sub(it->Pattern.c_str(), message->topic, &match) != MOSQ_ERR_SUCCESS) {
            vbs_logf(VBS_ERROR, "[KCD] Unable to match subscription pattern to topic");
            break;
        }
        if (!match) {
            continue;
        }
        handled = true;
        if (it->Callback && it->Callback(it->UserData, message) != 0) {
            break;
        }
    }
    if (!handled) {
        vbs_logf(VBS_DEBUG, "[KCD]     message not handled!!!");
    }
}
