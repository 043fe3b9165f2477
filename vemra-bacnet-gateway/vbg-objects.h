// The gateway's object framework: the keyed object list, the common record
// part, bus bindings, the row of operations each object type fills, and the
// object types' operations that the device, COV and bus binding modules use.
#pragma once

#include <json-c/json.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bacnet.h"

// Where an object's value comes from on the bus. Value-id form when
// "valuehash" or "valueid" was given, else packet-field form.
struct VbgBinding {
    uint8_t Channel = 0;
    bool ValueIdForm = false;
    uint16_t KeloId = 0;
    bool HasValueHash = false;
    uint32_t ValueHash = 0;
    uint16_t ValueId = 0;
    int8_t SubIndex = 0;
    uint16_t Destination = 0x0010;
    uint16_t Command = 0x0100;
    std::string FieldId;

    // A binding the bus can serve at all (a field id, or a value id or hash).
    bool Bound() const { return ValueIdForm || !FieldId.empty(); }
};

enum { VBG_STATUS_OUT_OF_SERVICE = 3 };
enum { VBG_FLAG_COV_CHANGED = 0x01, VBG_FLAG_SETABLE = 0x02 };

struct VbgObjectCommon {
    std::string Name;
    std::string Description;
    uint8_t Status = 0;
    uint8_t Flags = 0;
    uint8_t Reliability = RELIABILITY_UNRELIABLE_OTHER;
    uint8_t EventState = EVENT_STATE_FAULT;
    VbgBinding Binding;
};

// ---- keyed list: records in ascending instance order

typedef void (*VbgReleaseFunction)(size_t index, uint32_t instance, void* record);

struct VbgObjectList;

VbgObjectList* vbg_list_new(size_t capacity);
void vbg_list_set_release(VbgObjectList* list, VbgReleaseFunction release);
// Releases every record, frees the list and clears the slot.
void vbg_list_free(VbgObjectList** slot);
// The index, -3 when the instance is present, -2 out of memory.
int vbg_list_insert(VbgObjectList* list, uint32_t instance, void* record);
int vbg_list_index_of(const VbgObjectList* list, uint32_t instance);
void* vbg_list_find(const VbgObjectList* list, uint32_t instance);
void* vbg_list_value_at(const VbgObjectList* list, size_t index);
uint32_t vbg_list_key_at(const VbgObjectList* list, size_t index);
void vbg_list_remove_at(VbgObjectList* list, size_t index);
size_t vbg_list_count(const VbgObjectList* list);
size_t vbg_list_shrink(VbgObjectList* list);

// ---- common operations

// Reads "id", "name", "kelo", "setable" and "description" of an entry.
bool vbg_read_entry(json_object* entry, VbgObjectCommon* common, VbgBinding* binding, uint32_t* instance);
// Reads the binding object under key over the binding's current values.
bool vbg_read_binding(json_object* entry, VbgBinding* binding, const char* key);
// 1..16 but not 6 (reserved for minimum on/off).
bool vbg_check_priority(unsigned priority);
// Sets the object's COV flag (only the COV task clears it) and wakes the task.
void vbg_mark_cov_changed(VbgObjectCommon* record);
bool vbg_status_bit(const VbgObjectCommon* record, unsigned bit);
void vbg_set_status_bit(VbgObjectCommon* record, unsigned bit, bool value);
void vbg_set_out_of_service(VbgObjectCommon* record, bool value);
void vbg_set_reliability(VbgObjectCommon* record, uint8_t reliability);
uint8_t vbg_event_state(const VbgObjectCommon* record);

// ---- the row of operations of an object type

typedef bool (*vbg_init_function)(json_object* config, const VbgBinding* device_binding);
typedef bool (*vbg_get_by_index_function)(size_t index, void** record, uint32_t* instance);

struct VbgObjectRow {
    BACNET_OBJECT_TYPE Type;
    vbg_init_function Init;
    object_count_function Count;
    object_index_to_instance_function Index_To_Instance;
    object_valid_instance_function Valid_Instance;
    object_name_function Object_Name;
    read_property_function Read_Property;
    write_property_function Write_Property;
    rpm_property_lists_function Property_Lists;
    rr_info_function RR_Info;
    object_iterate_function Iterator;
    object_value_list_function Value_List;
    object_cov_function COV;
    object_cov_clear_function COV_Clear;
    vbg_get_by_index_function Get_By_Index;
};

extern const VbgObjectRow Vbg_Analog_Input_Row;
extern const VbgObjectRow Vbg_Analog_Value_Row;
extern const VbgObjectRow Vbg_Binary_Input_Row;
extern const VbgObjectRow Vbg_Binary_Value_Row;
extern const VbgObjectRow Vbg_Multistate_Value_Row;
extern const VbgObjectRow Vbg_DateTime_Value_Row;
// Frees every type's objects (tests start again from a new configuration).
void vbg_objects_release_all(void);

// ---- shared answers of the object types

int vbg_read_error(BACNET_READ_PROPERTY_DATA* rp, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code);
bool vbg_write_error(BACNET_WRITE_PROPERTY_DATA* wp, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code);
int vbg_encode_text(uint8_t* apdu, const std::string& text);
int vbg_encode_status_flags(uint8_t* apdu, bool in_alarm, bool fault, bool overridden, bool out_of_service);
// Decodes the one value of a write; false with value-out-of-range when it does not decode.
bool vbg_decode_write_value(BACNET_WRITE_PROPERTY_DATA* wp, BACNET_APPLICATION_DATA_VALUE* value);
// The writes every object refuses alike: a non-setable object (write-access-denied).
bool vbg_write_allowed(BACNET_WRITE_PROPERTY_DATA* wp, const VbgObjectCommon* common);
// A Present_Value write that would go to the bus: refused with write-access-denied when
// the object's write binding is a packet field (the bus cannot take it).
bool vbg_bus_writable(BACNET_WRITE_PROPERTY_DATA* wp, const VbgBinding* binding);
// Encodes an array property: index 0 the size, 1..size one element, ALL every
// element (services / no-space-for-object when they exceed 1475 bytes).
int vbg_encode_array(BACNET_READ_PROPERTY_DATA* rp, uint32_t size, int (*element)(uint8_t*, const void*, uint32_t),
                     const void* context);
// Fills a Present_Value and Status_Flags value list from encoded values.
bool vbg_value_list(BACNET_PROPERTY_VALUE* list, const uint8_t* present_value, int pv_len, const uint8_t* flags,
                    int flags_len);

// ---- records and operations used by the bus binding

struct VbgAnalogInput {
    VbgObjectCommon Common;
    uint16_t Units = 0;
    float PresentValue = 0;
    float Factor = 1.0f;
    float CovIncrement = 0.01f;
    float Low = 0, High = 0;
    float NoSensor = 0, ShortedLoop = 0, OpenLoop = 0;
};

struct VbgAnalogValue {
    VbgObjectCommon Common;
    uint16_t Units = 0;
    float PriorityArray[16];
    float CovIncrement = 0.01f;
    float Low = 0, High = 0;
    float Factor = 1.0f;
    float RelinquishDefault = 0;
};

struct VbgBinaryInput {
    VbgObjectCommon Common;
    uint32_t PresentValue = 255;
    uint8_t Polarity = POLARITY_NORMAL;
    std::string ActiveText, InactiveText;
    bool HasActiveText = false, HasInactiveText = false;
};

struct VbgBinaryValue {
    VbgObjectCommon Common;
    uint32_t PriorityArray[16];
    uint32_t RelinquishDefault = 0;
    std::string ActiveText, InactiveText;
    bool HasActiveText = false, HasInactiveText = false;
};

struct VbgMultistateValue {
    VbgObjectCommon Common;
    std::vector<std::string> StateTexts;
    uint8_t PriorityArray[16] = {};
    uint8_t NumberOfStates = 0;
    uint8_t Default = 1;
};

struct VbgDateTimeValue {
    VbgObjectCommon Common; // Binding is the date-write ("kelo") binding
    int64_t LastUpdate = 0;
    VbgBinding DateReadBinding, TimeWriteBinding, TimeReadBinding;
    uint32_t DateValue = 0, TimeValue = 0;
    uint8_t Format = 0;
};

enum {
    DTV_R_MINUTES_PER_DAY = 0x01,
    DTV_R_MINUTES_PER_WEEK = 0x02,
    DTV_R_BCD = 0x04,
    DTV_R_EPOCHS_SINCE_2001 = 0x08,
    DTV_W_MINUTES_PER_DAY = 0x10,
    DTV_W_MINUTES_PER_WEEK = 0x20,
    DTV_W_BCD = 0x40,
    DTV_W_EPOCHS_SINCE_2001 = 0x80
};
#define DTV_SECONDS_1970_TO_2001 978307200

bool Analog_Input_Out_Of_Service(const VbgAnalogInput* record);
void Analog_Input_Present_Value_Set(VbgAnalogInput* record, float value);
void Analog_Input_Reliability_Update(VbgAnalogInput* record);
bool Analog_Value_Out_Of_Service(const VbgAnalogValue* record);
float Analog_Value_Present_Value(const VbgAnalogValue* record);
bool Analog_Value_Present_Value_Set(VbgAnalogValue* record, float value, unsigned priority);

bool Binary_Input_Out_Of_Service(const VbgBinaryInput* record);
void Binary_Input_Present_Value_Set(VbgBinaryInput* record, uint32_t value);
bool Binary_Value_Out_Of_Service(const VbgBinaryValue* record);
uint32_t Binary_Value_Present_Value(const VbgBinaryValue* record);
bool Binary_Value_Present_Value_Set(VbgBinaryValue* record, uint32_t value, unsigned priority);
bool Multistate_Value_Out_Of_Service(const VbgMultistateValue* record);
uint32_t Multistate_Value_Present_Value(const VbgMultistateValue* record);
bool Multistate_Value_Present_Value_Set(VbgMultistateValue* record, uint32_t value, unsigned priority);

bool DateTime_Value_Out_Of_Service(const VbgDateTimeValue* record);
void DateTime_Value_Compute(const VbgDateTimeValue* record, BACNET_DATE_TIME* out);
// The present value as read: the computed value run on by the time since the last update.
void DateTime_Value_Present_Value(VbgDateTimeValue* record, BACNET_DATE_TIME* out);
void DateTime_Value_Touch(VbgDateTimeValue* record);
void DateTime_Value_Reliability_Update(VbgDateTimeValue* record);

// ---- the Device module (vbg-device.cpp)

struct VbgContext;
// Creates all objects from the configuration, the COV table and the bus binding.
bool vbg_device_init(VbgContext* context, json_object* config, uint32_t command_line_instance);
void vbg_device_free(void);
// The priority at which bus values enter priority arrays (8 without a device).
unsigned Device_Priority_Level(void);
int Device_Set_System_Status(BACNET_DEVICE_STATUS status, bool local);
unsigned Device_Object_List_Count(void);
bool Device_Object_List_Identifier(uint32_t array_index, BACNET_OBJECT_TYPE* type, uint32_t* instance);
// Settings of the device that are not in the configuration: the vendor's
// name and BACnet vendor identifier are fixed when the program is built
// (VBG_VENDOR_NAME, VBG_VENDOR_IDENTIFIER), the DeviceCommunicationControl
// password is read at start.
#ifndef VBG_VENDOR_NAME
#define VBG_VENDOR_NAME "VEMRA"
#endif
#ifndef VBG_VENDOR_IDENTIFIER
#define VBG_VENDOR_IDENTIFIER 1447
#endif
struct VbgDeviceSettings {
    std::string VendorName = VBG_VENDOR_NAME;
    uint16_t VendorIdentifier = VBG_VENDOR_IDENTIFIER;
    std::string DccPassword;
};
extern VbgDeviceSettings Vbg_Device_Settings;
// The device's bus capability flags (bit 0 getchangeset .. bit 3 bvt).
uint8_t Device_Capabilities(void);
// The device's own binding (its "keloid" is the served controller).
const VbgBinding* Device_Binding(void);

// Wall-clock seconds; tests may replace the clock.
extern int64_t (*vbg_wall_clock)(void);
