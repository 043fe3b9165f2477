// The part every object type module shares: its keyed list, the row slots
// that only look records up, and the reading of its configuration section.
#pragma once

#include <new>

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
        return r && characterstring_init(name, CHARACTER_ANSI_X34, r->Common.Name.data(), r->Common.Name.size());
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
