// The part every object type module shares: its keyed list, the row slots
// that only look records up, and the reading of its configuration section.
#pragma once

#include <math.h>

#include <algorithm>
#include <new>

#include "kcd_comm.h"
#include "vbg-common.h"
#include "vbg-objects.h"

template <typename Record> struct VbgTypeModule {
    static inline VbgObjectList* List = nullptr;

    static Record* Find(uint32_t instance) { return (Record*)vbg_list_find(List, instance); }
    static unsigned Count() { return (unsigned)vbg_list_count(List); }
    static uint32_t Index_To_Instance(unsigned index) { return vbg_list_key_at(List, index); }
    static bool Valid_Instance(uint32_t instance) { return Find(instance) != nullptr; }
    static bool Object_Name(uint32_t instance, BACNET_CHARACTER_STRING* name)
    {
        Record* r = Find(instance);
        return r && characterstring_init(name, CHARACTER_ANSI_X34, r->Common.Name.data(),
                                         std::min(r->Common.Name.size(), (size_t)MAX_CHARACTER_STRING_BYTES));
    }
    static bool Get_By_Index(size_t index, void** record, uint32_t* instance)
    {
        if (index >= vbg_list_count(List)) {
            return false;
        }
        *record = vbg_list_value_at(List, index);
        *instance = vbg_list_key_at(List, index);
        return true;
    }
    static bool COV(uint32_t instance)
    {
        Record* r = Find(instance);
        return r && (r->Common.Flags & VBG_FLAG_COV_CHANGED);
    }
    static void COV_Clear(uint32_t instance)
    {
        if (Record* r = Find(instance)) {
            r->Common.Flags &= (uint8_t)~VBG_FLAG_COV_CHANGED;
        }
    }
    static void Release(size_t, uint32_t, void* record) { delete (Record*)record; }
    static void Free() { vbg_list_free(&List); }

    // Texts of one type's section reading.
    struct Texts {
        const char* Prefix;  // "[AI]"
        const char* Module;  // "Analog_Input"
        const char* Plural;  // "Analog-Inputs"
        const char* Single;  // "Analog-Input"
        const char* Short;   // "ai"
        bool MissingIsError; // a missing section puts a text into the last-error text
    };

    // Reads the section: each entry from a record whose binding is the
    // device's, then `configure` for the type's keys. The first failing entry
    // ends the section; the objects read before it stay.
    static bool Init(json_object* config, const VbgBinding* device_binding, const char* section, const Texts& t,
                     bool (*configure)(json_object* entry, Record* record))
    {
        Free();
        vbs_logf(VBS_INFO, "%s Initializing %s module", t.Prefix, t.Module);
        vbg_clear_last_error();
        json_object* entries = jsoncfg_get_object(config, section);
        if (!entries || !json_object_is_type(entries, json_type_array)) {
            if (t.MissingIsError) {
                vbg_check(false, "%s missing %s-section in json", t.Prefix, t.Short);
            }
            vbs_logf(VBS_INFO, "%s no %s configured", t.Prefix, t.Plural);
            return true;
        }
        size_t n = json_object_array_length(entries);
        vbs_logf(VBS_CONFIG, "%s found %zu entries in config-file", t.Prefix, n);
        List = vbg_list_new(n);
        if (!vbg_check(List != nullptr, "%s no mem for %s-container", t.Prefix, t.Short)) {
            return false;
        }
        vbg_list_set_release(List, Release);
        for (size_t i = 0; i < n; i++) {
            json_object* entry = json_object_array_get_idx(entries, i);
            Record* record = new (std::nothrow) Record;
            uint32_t instance = 0;
            bool ok = record != nullptr;
            if (ok) {
                record->Common.Binding = *device_binding;
                ok = vbg_check(vbg_read_entry(entry, &record->Common, &record->Common.Binding, &instance),
                               "could not read entry %zu (%s)", i, vbg_last_error()) &&
                     configure(entry, record);
            }
            int index = ok ? vbg_list_insert(List, instance, record) : -1;
            if (ok && index < 0) {
                vbg_check(false, "%s error adding id-%u: %d", t.Prefix, instance, index);
                ok = false;
            }
            if (!ok) {
                vbg_print_last_error();
                vbs_logf(VBS_SEVERE, "%s could not init %s[%zu]; cleaning up", t.Prefix, t.Single, i);
                if (record) {
                    vbs_logf(VBS_DEBUG, "%s released contents of %s-%u [%zu]", t.Prefix, t.Short, instance, i);
                }
                delete record;
                break;
            }
        }
        vbs_logf(VBS_INFO, "%s successfully initialized %zu %s", t.Prefix, vbg_list_shrink(List), t.Plural);
        return true;
    }
};

// The row slots that only look records up.
#define VBG_ROW_LOOKUPS(M) M::Count, M::Index_To_Instance, M::Valid_Instance, M::Object_Name

// ---- commandable objects (Analog, Binary and Multi-state Value)

// An empty (relinquished) slot: NaN for REAL, 255 for a binary state, 0 for a multi-state state.
inline bool vbg_slot_empty(float v)
{
    return isnan(v);
}
inline bool vbg_slot_empty(uint32_t v)
{
    return v == 255;
}
inline bool vbg_slot_empty(uint8_t v)
{
    return v == 0;
}

// The value of the highest priority slot that is not empty, else the relinquish default.
template <typename T> T vbg_priority_value(const T (&slots)[16], T relinquish_default)
{
    for (T v : slots) {
        if (!vbg_slot_empty(v)) {
            return v;
        }
    }
    return relinquish_default;
}

// Priority_Array as a BACnet array: an empty slot is NULL, the others `encode`d.
template <typename T, int (*Encode)(uint8_t*, T)>
int vbg_encode_priority_array(BACNET_READ_PROPERTY_DATA* rp, const T (&slots)[16])
{
    return vbg_encode_array(
        rp, 16,
        [](uint8_t* apdu, const void* context, uint32_t index) {
            T v = ((const T*)context)[index - 1];
            return vbg_slot_empty(v) ? encode_application_null(apdu) : Encode(apdu, v);
        },
        slots);
}

// Puts v into the slot of priority (1..16 but 6); false for any other priority.
template <typename T> bool vbg_command_slot(T (&slots)[16], unsigned priority, T v, T* old)
{
    if (!vbg_check_priority(priority)) {
        return false;
    }
    *old = slots[priority - 1];
    slots[priority - 1] = v;
    return true;
}

// Out_Of_Service written as a BOOLEAN.
inline bool vbg_write_out_of_service(BACNET_WRITE_PROPERTY_DATA* wp, const BACNET_APPLICATION_DATA_VALUE& v,
                                     VbgObjectCommon* common)
{
    if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_BOOLEAN)) {
        return false;
    }
    vbg_set_out_of_service(common, v.type.Boolean);
    return true;
}

// The Present_Value write of a commandable object. NULL relinquishes the
// slot and sends nothing; a value that `decode` refuses is value-out-of-range;
// priority 6 is write-access-denied. A value goes to the bus unless the
// object is out of service, and only through a binding the bus can take
// (else write-access-denied) and when `fits_bus` accepts it (else
// value-out-of-range).
template <typename Record, typename T, typename Decode, typename FitsBus>
bool vbg_write_commandable(BACNET_WRITE_PROPERTY_DATA* wp, Record* r, const BACNET_APPLICATION_DATA_VALUE& v,
                           T empty, Decode decode, FitsBus fits_bus, bool (*set)(Record*, T, unsigned),
                           BACNET_OBJECT_TYPE type)
{
    bool null = v.tag == BACNET_APPLICATION_TAG_NULL;
    T value = empty;
    if (!null && !decode(v, &value)) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    if (wp->priority == 6) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
    bool to_bus = !null && !vbg_status_bit(&r->Common, VBG_STATUS_OUT_OF_SERVICE);
    if (to_bus && !vbg_bus_writable(wp, &r->Common.Binding)) {
        return false;
    }
    if (to_bus && !fits_bus(value)) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    if (!set(r, value, wp->priority)) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    if (to_bus) {
        kcd_send_object_value(type, wp->object_instance);
    }
    return true;
}
