// The Device object (8), the object table and the Device functions the stack calls.
#include <stdio.h>
#include <string.h>

#include <string>

#include "kcd_comm.h"
#include "vbg-common.h"
#include "vbg-cov.h"
#include "vbg-objects.h"

// Builds the gateway's single Device object and the tables of its data objects from the
// configuration, then routes BACnet requests to them. vbg_device_init reads the device section
// first, lets each row load its objects, and sizes the subscription table and bus cache from the
// resulting counts. After that, reads, writes, name lookups and COV queries find their object
// through Rows, while the Device object itself is handled separately. The shared Device pointer is
// null before a successful start and after vbg_device_free, so requests pass an identifier check
// before it is used.
void vbg_analog_release(void);
void vbg_binary_release(void);
void vbg_datetime_release(void);

// Supplies the vendor defaults. vbg_device_init copies them into the new Device, so they must be
// filled in before it runs; Device_Vendor_Identifier also falls back on them while no Device
// exists.
VbgDeviceSettings Vbg_Device_Settings;

namespace {

// State of the one Device object. The initial values hold until vbg_device_init and
// ConfigureDevice replace them.
struct VbgDevice {
    VbgObjectCommon Common;
    std::string ModelName = "VBG-TR9";
    std::string VendorName;
    std::string Location = "de";
    // Device_Object_Instance_Number repeats this number for the time without a Device; change both
    // together.
    uint32_t Instance = 70538;
    uint16_t VendorIdentifier = 0;
    // The BACnet command priority, 1 to 16. Device_Priority_Level repeats this default for the
    // time without a Device.
    uint8_t PriorityLevel = 8;
    // One bit per flag name in ConfigureDevice, in the order of its array.
    uint8_t Capabilities = 0;
};

// Owned here: created by vbg_device_init, deleted and set back to null by vbg_device_free.
VbgDevice* Device = nullptr;
// Lives outside Device, so freeing the Device does not reset it; vbg_device_init sets it
// explicitly.
BACNET_DEVICE_STATUS SystemStatus = STATUS_OPERATIONAL;
// Raised when a client changes the Device's identifier or name, so that clients can notice that
// their copy of the object list is stale. It restarts at 0 with each init.
uint32_t DatabaseRevision = 0;
BACNET_TIMESTAMP TimeOfDeviceRestart = {};
// Room for 12 characters and the terminating zero.
char SerialNumber[13];
int16_t UtcOffsetWritten = 0;

// Ended by -1. These lists feed the property list, and WriteDevice also uses them to tell a
// read-only property from an unknown one, so they must stay in step with the cases of ReadDevice.
const int DeviceRequired[] = {75, 77, 79, 112, 121, 120, 70, 44, 12, 98, 139, 97, 96, 76, 62, 107, 11, 73, 30, 155, -1};
const int DeviceOptional[] = {28, 57, 119, 56, 24, 58, 152, 372, 203, -1};
// An empty list is a lone terminator, not a null pointer, so that it can be walked like the
// others.
const int None[] = {-1};

// The order here is the order of the object list after the Device itself, so moving a row changes
// the array index of its objects. A type must appear once, since FindRow stops at the first match.
const VbgObjectRow* const Rows[] = {&Vbg_Analog_Input_Row,  &Vbg_Analog_Value_Row,     &Vbg_Binary_Input_Row,
                                    &Vbg_Binary_Value_Row,  &Vbg_Multistate_Value_Row, &Vbg_DateTime_Value_Row};

// Returns null for a type without a row. Callers either test for that or have already passed
// Device_Valid_Object_Id.
const VbgObjectRow* FindRow(BACNET_OBJECT_TYPE type)
{
    for (const VbgObjectRow* row : Rows) {
        if (row->Type == type) {
            return row;
        }
    }
    return nullptr;
}

// The null test makes this the guard for later uses of Device: once it has returned true, Device
// can be dereferenced.
bool DeviceValid(uint32_t instance)
{
    return Device && instance == Device->Instance;
}

void DeviceLists(const int** required, const int** optional, const int** proprietary)
{
    *required = DeviceRequired;
    *optional = DeviceOptional;
    *proprietary = None;
}

// Expects exactly the three lists that DeviceLists fills in.
bool Listed(const int* const* lists, int property)
{
    for (int i = 0; i < 3; i++) {
        if (property_list_member(lists[i], property)) {
            return true;
        }
    }
    return false;
}

// Element callback for vbg_encode_array. The index counts from 1, as BACnet arrays do, and a
// length of 0 reports that there is no such element.
int EncodeObjectListElement(uint8_t* apdu, const void*, uint32_t index)
{
    BACNET_OBJECT_TYPE type;
    uint32_t instance;
    if (!Device_Object_List_Identifier(index, &type, &instance)) {
        return 0;
    }
    return encode_application_object_id(apdu, type, instance);
}

// Uses Device without a test, so it must be reached through Device_Read_Property, which has
// checked the identifier by then.
int ReadDevice(BACNET_READ_PROPERTY_DATA* rp)
{
    uint8_t* apdu = rp->application_data;
    // Unlike ReadDtv, this reader does not support a null buffer for measuring the length.
    if (!apdu) {
        vbs_logf(VBS_DEBUG, "%s: bad data", "Device_Read_Property_Local");
        return vbg_read_error(rp, ERROR_CLASS_SERVICES, ERROR_CODE_OTHER);
    }
    // Object_List is the one array among the properties handled here; Property_List has been
    // answered by the caller.
    if (rp->array_index != BACNET_ARRAY_ALL && rp->object_property != PROP_OBJECT_LIST) {
        return vbg_read_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    BACNET_DATE date;
    BACNET_TIME time;
    int16_t offset = 0;
    bool dst = false;
    BACNET_BIT_STRING bits;
    BACNET_CHARACTER_STRING* text = nullptr;
    int len;
    switch (rp->object_property) {
    case PROP_APDU_TIMEOUT: return encode_application_unsigned(apdu, apdu_timeout());
    case PROP_APPLICATION_SOFTWARE_VERSION: return vbg_encode_text(apdu, "1.2.1");
    case PROP_DAYLIGHT_SAVINGS_STATUS:
        datetime_local(&date, &time, &offset, &dst);
        return encode_application_boolean(apdu, dst);
    case PROP_DESCRIPTION: return vbg_encode_text(apdu, Device->Common.Description);
    case PROP_DEVICE_ADDRESS_BINDING:
        // The buffer size is passed along because the number of bindings is not fixed.
        len = address_list_encode(apdu, (unsigned)rp->application_data_len);
        return len;
    case PROP_FIRMWARE_REVISION: return vbg_encode_text(apdu, "1.4.6-rc1");
    case PROP_LOCAL_DATE:
        datetime_local(&date, &time, &offset, &dst);
        return encode_application_date(apdu, &date);
    case PROP_LOCAL_TIME:
        datetime_local(&date, &time, &offset, &dst);
        return encode_application_time(apdu, &time);
    case PROP_LOCATION: return vbg_encode_text(apdu, Device->Location);
    case PROP_MODEL_NAME: return vbg_encode_text(apdu, Device->ModelName);
    case PROP_VENDOR_NAME: return vbg_encode_text(apdu, Device->VendorName);
    case PROP_MAX_APDU_LENGTH_ACCEPTED: return encode_application_unsigned(apdu, MAX_APDU);
    case PROP_NUMBER_OF_APDU_RETRIES: return encode_application_unsigned(apdu, apdu_retries());
    case PROP_OBJECT_LIST:
        len = vbg_encode_array(rp, Device_Object_List_Count(), EncodeObjectListElement, nullptr);
        // A list that does not fit is turned into an abort, while other errors go back as they
        // were set in rp.
        if (len < 0 && rp->error_code == ERROR_CODE_NO_SPACE_FOR_OBJECT) {
            return BACNET_STATUS_ABORT;
        }
        return len;
    case PROP_OBJECT_NAME: return vbg_encode_text(apdu, Device->Common.Name);
    case PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED:
        bitstring_init(&bits);
        // Setting each bit to false first also gives the bit string its full length; bits never
        // set would not be encoded.
        for (uint8_t i = 0; i < BACNET_OBJECT_TYPES_SUPPORTED_BITS; i++) {
            bitstring_set_bit(&bits, i, false);
        }
        bitstring_set_bit(&bits, OBJECT_DEVICE, true);
        for (const VbgObjectRow* row : Rows) {
            // A type counts as supported when at least one object of it is configured, so the
            // answer follows the configuration.
            if (row->Count() != 0) {
                bitstring_set_bit(&bits, (uint8_t)row->Type, true);
            }
        }
        return encode_application_bitstring(apdu, &bits);
    case PROP_PROTOCOL_SERVICES_SUPPORTED:
        bitstring_init(&bits);
        for (uint8_t i = 0; i < MAX_BACNET_SERVICES_SUPPORTED; i++) {
            bitstring_set_bit(&bits, i, apdu_service_supported(i));
        }
        return encode_application_bitstring(apdu, &bits);
    case PROP_PROTOCOL_VERSION: return encode_application_unsigned(apdu, BACNET_PROTOCOL_VERSION);
    case PROP_SEGMENTATION_SUPPORTED: return encode_application_enumerated(apdu, SEGMENTATION_NONE);
    case PROP_SYSTEM_STATUS: return encode_application_enumerated(apdu, SystemStatus);
    case PROP_UTC_OFFSET:
        datetime_local(&date, &time, &offset, &dst);
        return encode_application_signed(apdu, offset);
    case PROP_VENDOR_IDENTIFIER: return encode_application_unsigned(apdu, Device->VendorIdentifier);
    case PROP_PROTOCOL_REVISION: return encode_application_unsigned(apdu, BACNET_PROTOCOL_REVISION);
    case PROP_ACTIVE_COV_SUBSCRIPTIONS:
        len = vbg_cov_encode_subscriptions(apdu, rp->application_data_len);
        // The encoder returns -2 when the subscriptions do not fit; as with the object list, that
        // becomes an abort.
        return len < 0 ? BACNET_STATUS_ABORT : len;
    case PROP_DATABASE_REVISION: return encode_application_unsigned(apdu, DatabaseRevision);
    case PROP_TIME_OF_DEVICE_RESTART: return bacapp_encode_timestamp(apdu, &TimeOfDeviceRestart);
    case PROP_SERIAL_NUMBER: return vbg_encode_text(apdu, SerialNumber);
    default: (void)text; return vbg_read_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

// A text write of the Device: empty texts are accepted where allowed.
bool WriteDeviceText(BACNET_WRITE_PROPERTY_DATA* wp, const BACNET_APPLICATION_DATA_VALUE& v, std::string* slot,
                     size_t max, bool keep_empty)
{
    // Sets the error in wp itself when it refuses the text, so the caller just passes the false
    // on.
    if (!write_property_empty_string_valid(wp, &v, max)) {
        return false;
    }
    const char* text = characterstring_value(&v.type.Character_String);
    // With keep_empty an empty text is reported as written but the old one stays. Model_Name uses
    // this, while Description and Location can be cleared.
    if (!(keep_empty && !*text)) {
        *slot = text;
    }
    return true;
}

// Relies on Device_Write_Property for the identifier check and, for Object_Name, for the checks in
// NameValid. A false result carries its error in wp.
bool WriteDevice(BACNET_WRITE_PROPERTY_DATA* wp)
{
    BACNET_APPLICATION_DATA_VALUE v;
    if (!vbg_decode_write_value(wp, &v)) {
        return false;
    }
    // Puts the error into wp on a mismatch, so the cases below can simply return false.
    auto type_ok = [&](uint8_t tag) { return write_property_type_valid(wp, &v, tag); };
    switch (wp->object_property) {
    case PROP_APDU_TIMEOUT:
        if (!type_ok(BACNET_APPLICATION_TAG_UNSIGNED_INT)) {
            return false;
        }
        apdu_timeout_set((uint16_t)v.type.Unsigned_Int);
        return true;
    case PROP_DESCRIPTION: return WriteDeviceText(wp, v, &Device->Common.Description, 64, false);
    case PROP_LOCATION: return WriteDeviceText(wp, v, &Device->Location, 64, false);
    case PROP_MODEL_NAME: return WriteDeviceText(wp, v, &Device->ModelName, 32, true);
    case PROP_NUMBER_OF_APDU_RETRIES:
        if (!type_ok(BACNET_APPLICATION_TAG_UNSIGNED_INT)) {
            return false;
        }
        apdu_retries_set((uint8_t)v.type.Unsigned_Int);
        return true;
    case PROP_OBJECT_IDENTIFIER:
        if (!type_ok(BACNET_APPLICATION_TAG_OBJECT_ID)) {
            return false;
        }
        // The highest instance is the wildcard, so 4194302 is the last one accepted.
        if (v.type.Object_Id.type != OBJECT_DEVICE || v.type.Object_Id.instance >= BACNET_MAX_INSTANCE) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        // Takes effect at once: DeviceValid compares with this value, so the next request must
        // already use the new instance.
        Device->Instance = v.type.Object_Id.instance;
        DatabaseRevision++;
        return true;
    case PROP_OBJECT_NAME:
        // Taken without a check because NameValid has already made sure it is a non-empty,
        // printable and unique character string. A new path to this case has to call NameValid
        // too.
        Device->Common.Name = characterstring_value(&v.type.Character_String);
        DatabaseRevision++;
        return true;
    case PROP_SYSTEM_STATUS: {
        if (!type_ok(BACNET_APPLICATION_TAG_ENUMERATED)) {
            return false;
        }
        // Capped at 255 before the cast so that a huge number cannot be narrowed to a valid
        // status; 255 itself comes back as -1, out of range.
        int result = Device_Set_System_Status((BACNET_DEVICE_STATUS)(v.type.Enumerated > 255 ? 255 : v.type.Enumerated),
                                              false);
        // -2 means the status exists but a client may not set it, which gets a different error
        // from an unknown number.
        if (result == -2) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
        }
        if (result < 0) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        return true;
    }
    case PROP_UTC_OFFSET:
        if (!type_ok(BACNET_APPLICATION_TAG_SIGNED_INT)) {
            return false;
        }
        if (v.type.Signed_Int < -719 || v.type.Signed_Int > 719) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        UtcOffsetWritten = (int16_t)v.type.Signed_Int;
        return true;
    case PROP_TIME_OF_DEVICE_RESTART: {
        BACNET_TIMESTAMP stamp;
        // A time stamp is a choice with its own tags, so it is decoded again from the request
        // bytes instead of being taken from v. A result of zero or less covers empty and malformed
        // data.
        if (bacapp_decode_timestamp(wp->application_data, (uint32_t)wp->application_data_len, &stamp) <= 0) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        }
        TimeOfDeviceRestart = stamp;
        return true;
    }
    default: {
        // Separates a property that exists but cannot be written from one the Device does not
        // have.
        const int* lists[3];
        DeviceLists(&lists[0], &lists[1], &lists[2]);
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY,
                               Listed(lists, (int)wp->object_property) ? ERROR_CODE_WRITE_ACCESS_DENIED
                                                                       : ERROR_CODE_UNKNOWN_PROPERTY);
    }
    }
}

// Tells the ReadRange service how to read a list property. On false, the error in the request is
// the answer and info is left untouched.
bool DeviceRRInfo(BACNET_READ_RANGE_DATA* request, RR_PROP_INFO* info)
{
    switch (request->object_property) {
    case PROP_DEVICE_ADDRESS_BINDING:
        // Address bindings can be read by position or as a whole; requests by sequence number or
        // time are not offered.
        info->RequestTypes = RR_BY_POSITION | RR_READ_ALL;
        info->Handler = rr_address_list_encode;
        return true;
    // These are refused for ReadRange too; the error depends on whether the request carried an
    // array index.
    case PROP_ACTIVE_VT_SESSIONS:
    case PROP_LIST_OF_SESSION_KEYS:
    case PROP_TIME_SYNCHRONIZATION_RECIPIENTS:
    case PROP_VT_CLASSES_SUPPORTED:
    case PROP_ACTIVE_COV_SUBSCRIPTIONS:
    case PROP_MANUAL_SLAVE_ADDRESS_BINDING:
    case PROP_SLAVE_ADDRESS_BINDING:
    case PROP_ACTIVE_COV_MULTIPLE_SUBSCRIPTIONS:
    case PROP_LAST_RESTORE_TIME:
        request->error_class = ERROR_CLASS_PROPERTY;
        request->error_code = request->array_index == BACNET_ARRAY_ALL ? ERROR_CODE_UNKNOWN_PROPERTY
                                                                        : ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY;
        return false;
    default:
        if (request->array_index == BACNET_ARRAY_ALL) {
            request->error_class = ERROR_CLASS_PROPERTY;
            request->error_code = ERROR_CODE_UNKNOWN_PROPERTY;
        } else {
            request->error_class = ERROR_CLASS_SERVICES;
            request->error_code = ERROR_CODE_PROPERTY_IS_NOT_A_LIST;
        }
        return false;
    }
}

// Checks a written Object_Name for the Device and for the other types alike. It changes nothing
// but the error in wp.
bool NameValid(BACNET_WRITE_PROPERTY_DATA* wp)
{
    BACNET_APPLICATION_DATA_VALUE v;
    // Anything other than exactly one decoded value is refused, which covers both an empty and a
    // malformed request.
    if (bacapp_decode_application_data_list(wp->application_data, (uint32_t)wp->application_data_len, &v, 1) != 1) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    }
    if (v.tag != BACNET_APPLICATION_TAG_CHARACTER_STRING) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    }
    const BACNET_CHARACTER_STRING* name = &v.type.Character_String;
    if (name->encoding != CHARACTER_ANSI_X34 || name->length == 0 || !characterstring_printable(name)) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    BACNET_OBJECT_TYPE type;
    uint32_t instance;
    // Names must be unique in the device. Finding the name on the very object being written is
    // allowed, so writing an unchanged name passes.
    if (Device_Valid_Object_Name(const_cast<BACNET_CHARACTER_STRING*>(name), &type, &instance) &&
        !(type == wp->object_type && instance == wp->object_instance)) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_DUPLICATE_NAME);
    }
    return true;
}

// Fills Device from the "device" section. The flag ok carries the first failure past the later
// steps, and on false the caller frees the half-filled Device.
bool ConfigureDevice(json_object* config, uint32_t command_line_instance)
{
    json_object* section = jsoncfg_get_object(config, "device");
    bool ok = true;
    if (!section) {
        vbs_logf(VBS_DEBUG, "no device config");
        ok = false;
    }
    uint32_t instance = 0;
    if (ok) {
        ok = vbg_read_entry(section, &Device->Common, &Device->Common.Binding, &instance);
    }
    if (ok) {
        Device->Instance = instance;
        // Zero means that no instance was given on the command line; any other value overrides the
        // one from the configuration.
        if (command_line_instance != 0) {
            // The wildcard instance 4194303 addresses any device and is no device's own.
            ok = vbg_check(command_line_instance < BACNET_MAX_INSTANCE, "bad device-id");
            Device->Instance = command_line_instance;
        }
    }
    if (ok) {
        vbs_logf(VBS_CONFIG, "[DEV] found settings for device-id %u", Device->Instance);
        ok = vbg_check(vbg_in_range(Device->Common.Binding.KeloId, 1, 32767), "bad Kelo-id");
    }
    if (ok) {
        const char* model = jsoncfg_get_string(section, "model");
        // Missing and empty are both errors here, so the built-in model name does not serve as a
        // fallback. The vendor does have one, and the location must be present but may be empty.
        ok = vbg_check(model && *model, "missing model");
        if (ok) {
            Device->ModelName = model;
        }
    }
    if (ok) {
        const char* vendor = jsoncfg_get_string(section, "vendor");
        Device->VendorName = vendor ? vendor : Vbg_Device_Settings.VendorName;
        const char* location = jsoncfg_get_string(section, "location");
        ok = vbg_check(location != nullptr, "missing location");
        if (ok) {
            Device->Location = location;
        }
    }
    // Read as a signed byte. The casts below turn a negative number into a large one, so -1
    // becomes 255, falls outside 1 to 16 and ends as 8.
    int8_t level = 8;
    jsoncfg_get_byte(section, "priorityLevel", &level);
    // 6 is reserved (minimum on/off) and would make every bus update fail.
    Device->PriorityLevel = (uint8_t)level >= 1 && (uint8_t)level <= 16 && level != 6 ? (uint8_t)level : 8;
    vbs_logf(VBS_CONFIG, "[DEV] using priority level %u", Device->PriorityLevel);
    if (!ok) {
        vbs_logf(VBS_SEVERE, "[DEV] could not configure device object");
        return false;
    }
    // The position in this array is the bit number in Capabilities, so new names belong at the
    // end. With just the first and last flag set the result is 1 + 8 = 9.
    const char* flags[] = {"supportsgetchangeset", "supportsgetcaps1", "supportsbvtknown", "supportsbvt"};
    for (int i = 0; i < 4; i++) {
        Device->Capabilities |= (uint8_t)(jsoncfg_get_bool(section, flags[i]) << i);
    }
    vbs_logf(VBS_INFO, "[DEV] successfully configured '%s' for Kelo-id 0x%04X", Device->Common.Name.c_str(),
             Device->Common.Binding.KeloId);
    return true;
}

// Asks the system configuration for the serial number. If the command cannot be started or prints
// nothing, the text stays empty and startup goes on.
void ReadSerialNumber()
{
    vbs_logf(VBS_DEBUG, "[DEV] getting device serial number");
    // Clears what an earlier init may have left, since the buffer outlives the Device.
    memset(SerialNumber, 0, sizeof SerialNumber);
    if (FILE* pipe = popen("/sbin/uci get vemra.device.serial 2>/dev/null", "r")) {
        // At most 12 bytes are read, which leaves room for the terminator set on the next step.
        size_t n = fread(SerialNumber, 1, sizeof SerialNumber - 1, pipe);
        SerialNumber[n] = 0;
        // Cuts the line end printed by the command. Without one, strcspn returns the text length
        // and the existing terminator is overwritten with zero again.
        SerialNumber[strcspn(SerialNumber, "\r\n")] = 0;
        pclose(pipe);
    }
    vbs_logf(VBS_DEBUG, "[DEV] device serial number is '%s'", SerialNumber);
}

} // namespace

// Steps depend on each other: the Device must be configured before the rows load, the rows must be
// loaded before the tables are sized, and the cache must exist before entries are registered. If a
// step fails, all that was built is freed and the result is false.
bool vbg_device_init(VbgContext* context, json_object* config, uint32_t command_line_instance)
{
    // Makes a repeated init start from nothing instead of leaking the previous Device and tables.
    vbg_device_free();
    Device = new VbgDevice;
    Device->Common.Name = "VEMRA BACnet Gateway";
    Device->Common.Description = "converts Kelo data to BACnet";
    Device->VendorIdentifier = Vbg_Device_Settings.VendorIdentifier;
    Device->VendorName = Vbg_Device_Settings.VendorName;
    SystemStatus = STATUS_OPERATIONAL;
    DatabaseRevision = 0;
    bool ok = ConfigureDevice(config, command_line_instance);
    // Starting at 1 keeps the subscription table from being empty when no objects are configured.
    size_t covs = 1, values = 0;
    if (ok) {
        for (const VbgObjectRow* row : Rows) {
            // Passes the device binding to the objects; ConfigureDtv also fetches it through
            // Device_Binding, so Device must be set by now. The result is not used: the counts
            // taken next decide how much is reserved.
            row->Init(config, &Device->Common.Binding);
            covs += row->Count();
            // A DateTime Value can have four bindings, each with its own cache entry. Ten analog
            // inputs and two DateTime Values give 13 subscriptions and 10 + 8 = 18 cache entries.
            values += row->Count() * (row->Type == OBJECT_DATETIME_VALUE ? 4u : 1u);
        }
        vbs_logf(VBS_DEBUG, "[DEV] found %zu COV entries and %zu kcd entries", covs, values);
        ok = vbg_check(vbg_cov_init(covs, 16), "[DEV] no mem for COV table");
        if (ok) {
            vbs_logf(VBS_DEBUG, "[DEV] allocated %u COV entries and %d COV addresses", (unsigned)covs,
                     (int)vbg_cov_address_count());
        }
    }
    if (ok && values != 0) {
        ok = vbg_check(kcd_allocate_cache(context, values), "[DEV] no mem for KCD");
        if (ok) {
            vbs_logf(VBS_DEBUG, "[DEV] allocated %zu KCD entries", values);
        }
    }
    size_t registered = 0;
    if (ok && values != 0) {
        vbs_logf(VBS_DEBUG, "[DEV] registering KCD entries");
        for (const VbgObjectRow* row : Rows) {
            void* record;
            uint32_t instance;
            // A failed registration ends this loop, and because ok stays false the remaining rows
            // are skipped as well.
            for (size_t i = 0; ok && row->Get_By_Index(i, &record, &instance); i++) {
                // The BACnet object identifier: the type sits above a 22-bit instance. DateTime
                // Value 3 is 44 * 4194304 + 3 = 184549379.
                uint32_t id = (uint32_t)row->Type << 22 | instance;
                if (row->Type != OBJECT_DATETIME_VALUE) {
                    ok = kcd_register_entry(context, id, record, 0);
                    registered += ok;
                    continue;
                }
                auto* dtv = (VbgDateTimeValue*)record;
                // Each binding gets the two bits of Format that belong to its role. The masks do
                // not overlap and together cover the byte: a Format of 0x84 gives the common
                // binding 0x80, the date read binding 0x04 and the other two 0.
                const struct {
                    const VbgBinding* binding;
                    uint8_t mask;
                } roles[] = {{&dtv->Common.Binding, 0xC0},
                             {&dtv->DateReadBinding, 0x0C},
                             {&dtv->TimeWriteBinding, 0x30},
                             {&dtv->TimeReadBinding, 0x03}};
                for (const auto& role : roles) {
                    // An unbound role takes no entry, so fewer entries may be registered than were
                    // reserved.
                    if (!role.binding->Bound()) {
                        continue;
                    }
                    ok = kcd_register_entry(context, id, record, (uint8_t)(dtv->Format & role.mask));
                    if (!ok) {
                        break;
                    }
                    registered++;
                }
            }
        }
    }
    // Committed once, after the last entry, and not at all if a registration failed.
    if (ok && registered != 0) {
        kcd_commit_device(context);
    }
    ReadSerialNumber();
    if (!ok) {
        vbs_logf(VBS_SEVERE, "[DEV] could not initialize device object");
        // Also releases object tables and subscriptions that were set up before the failing step.
        vbg_device_free();
        return false;
    }
    vbs_logf(VBS_INFO, "[DEV] initialized all bacnet object types (%zu COVs/ %d KCDs)", covs, (int)registered);
    return true;
}

// Works at any time, even without a Device or twice in a row. Pointers handed out earlier by
// Device_Binding or Device_Model_Name are invalid afterwards.
void vbg_device_free(void)
{
    delete Device;
    Device = nullptr;
    vbg_analog_release();
    vbg_binary_release();
    vbg_datetime_release();
    vbg_cov_free();
}

void vbg_objects_release_all(void)
{
    vbg_device_free();
}

unsigned Device_Priority_Level(void)
{
    return Device ? Device->PriorityLevel : 8;
}

uint8_t Device_Capabilities(void)
{
    return Device ? Device->Capabilities : 0;
}

// The binding still belongs to Device; callers must expect null and must not keep the pointer
// beyond vbg_device_free.
const VbgBinding* Device_Binding(void)
{
    return Device ? &Device->Common.Binding : nullptr;
}

// The gateway itself (local) may set any status up to non-operational, a client just the three
// listed ones. Returns 0 when set, -2 for a known status that is not allowed and -1 for an unknown
// one. A client asking for a download status therefore gets -2.
int Device_Set_System_Status(BACNET_DEVICE_STATUS status, bool local)
{
    if (local ? status <= STATUS_NON_OPERATIONAL
              : status == STATUS_OPERATIONAL || status == STATUS_OPERATIONAL_READ_ONLY ||
                    status == STATUS_NON_OPERATIONAL) {
        SystemStatus = status;
        return 0;
    }
    return status <= STATUS_BACKUP_IN_PROGRESS ? -2 : -1;
}

// The Device counts as one element, so valid array indexes run from 1 to this count.
unsigned Device_Object_List_Count(void)
{
    unsigned count = Device ? 1 : 0;
    for (const VbgObjectRow* row : Rows) {
        count += row->Count();
    }
    return count;
}

// Maps an object list index to an object: 1 is the Device, and the rest run through Rows in order.
// The outputs are written just when the result is true.
bool Device_Object_List_Identifier(uint32_t array_index, BACNET_OBJECT_TYPE* type, uint32_t* instance)
{
    // Index 0 addresses the array length in BACnet and so names no object.
    if (array_index == 0 || !Device) {
        return false;
    }
    if (array_index == 1) {
        *type = OBJECT_DEVICE;
        *instance = Device->Instance;
        return true;
    }
    // Cannot wrap, because 0 and 1 were handled above. With 3 objects in the first row and 2 in
    // the second, array index 6 gives 4; the first row takes off 3, leaving index 1, the last
    // object of the second row.
    uint32_t index = array_index - 2;
    for (const VbgObjectRow* row : Rows) {
        unsigned count = row->Count();
        if (index < count) {
            *type = row->Type;
            *instance = row->Index_To_Instance(index);
            return true;
        }
        index -= count;
    }
    return false;
}

// ---- the Device functions the stack calls

uint32_t Device_Object_Instance_Number(void)
{
    return Device ? Device->Instance : 70538;
}

uint16_t Device_Vendor_Identifier(void)
{
    return Device ? Device->VendorIdentifier : Vbg_Device_Settings.VendorIdentifier;
}

const char* Device_Model_Name(void)
{
    // The text belongs to Device and changes or disappears when the model name is written or the
    // Device is freed.
    return Device ? Device->ModelName.c_str() : "";
}

const char* Device_Serial_Number(void)
{
    return SerialNumber;
}

// Compares the name with each object in list order, the Device included, and returns the first
// match. The outputs stay untouched when nothing matches.
bool Device_Valid_Object_Name(BACNET_CHARACTER_STRING* object_name, BACNET_OBJECT_TYPE* object_type,
                              uint32_t* object_instance)
{
    unsigned count = Device_Object_List_Count();
    // Static to keep this large buffer off the stack, so the function must not run in two threads
    // at once.
    static BACNET_CHARACTER_STRING name;
    for (uint32_t i = 1; i <= count; i++) {
        BACNET_OBJECT_TYPE type;
        uint32_t instance;
        if (Device_Object_List_Identifier(i, &type, &instance) && Device_Object_Name_Copy(type, instance, &name) &&
            characterstring_same(&name, object_name)) {
            *object_type = type;
            *object_instance = instance;
            return true;
        }
    }
    return false;
}

bool Device_Object_Name_Copy(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                             BACNET_CHARACTER_STRING* object_name)
{
    if (object_type == OBJECT_DEVICE) {
        // The identifier is checked first, which also guards the use of Device on the right-hand
        // side.
        return DeviceValid(object_instance) &&
               characterstring_init(object_name, CHARACTER_ANSI_X34, Device->Common.Name.data(),
                                    Device->Common.Name.size());
    }
    const VbgObjectRow* row = FindRow(object_type);
    return row && row->Valid_Instance(object_instance) && row->Object_Name(object_instance, object_name);
}

// The gate for reads and writes: after true, the object exists and FindRow returns a row for any
// type but the Device.
bool Device_Valid_Object_Id(BACNET_OBJECT_TYPE object_type, uint32_t object_instance)
{
    if (object_type == OBJECT_DEVICE) {
        return DeviceValid(object_instance);
    }
    const VbgObjectRow* row = FindRow(object_type);
    return row && row->Valid_Instance(object_instance);
}

void Device_Objects_Property_List(BACNET_OBJECT_TYPE object_type, uint32_t, special_property_list_t* list)
{
    // Preset to empty lists, so an unknown type yields three lists with a count of 0 instead of
    // stray pointers.
    const int *required = None, *optional = None, *proprietary = None;
    if (object_type == OBJECT_DEVICE) {
        DeviceLists(&required, &optional, &proprietary);
    } else if (const VbgObjectRow* row = FindRow(object_type)) {
        row->Property_Lists(&required, &optional, &proprietary);
    }
    list->Required = {required, property_list_count(required)};
    list->Optional = {optional, property_list_count(optional)};
    list->Proprietary = {proprietary, property_list_count(proprietary)};
}

rr_info_function Device_Objects_RR_Info(BACNET_OBJECT_TYPE object_type)
{
    if (object_type == OBJECT_DEVICE) {
        return DeviceRRInfo;
    }
    const VbgObjectRow* row = FindRow(object_type);
    // A null result means that the type has no ReadRange support.
    return row ? row->RR_Info : nullptr;
}

// Answers in layers: existence, properties common to the types, the property list, and last the
// object's own reader. The readers rely on that order and have no cases for what is answered
// before them.
int Device_Read_Property(BACNET_READ_PROPERTY_DATA* rp)
{
    if (!Device_Valid_Object_Id(rp->object_type, rp->object_instance)) {
        return vbg_read_error(rp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    if (property_list_common(rp->object_property)) {
        return property_list_common_encode(rp, Device->Instance);
    }
    if (rp->object_property == PROP_PROPERTY_LIST) {
        special_property_list_t lists;
        Device_Objects_Property_List(rp->object_type, rp->object_instance, &lists);
        return property_list_encode(rp, lists.Required.pList, lists.Optional.pList, lists.Proprietary.pList);
    }
    if (rp->object_type == OBJECT_DEVICE) {
        return ReadDevice(rp);
    }
    // Names are read here for the rows. A request with an array index goes on to the row's reader,
    // which has to refuse it.
    if (rp->object_property == PROP_OBJECT_NAME && rp->array_index == BACNET_ARRAY_ALL) {
        static BACNET_CHARACTER_STRING name;
        Device_Object_Name_Copy(rp->object_type, rp->object_instance, &name);
        return encode_application_character_string(rp->application_data, &name);
    }
    return FindRow(rp->object_type)->Read_Property(rp);
}

bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp)
{
    // Preset because Device_Valid_Object_Id reports no error of its own; the later refusals
    // replace it.
    wp->error_class = ERROR_CLASS_OBJECT;
    wp->error_code = ERROR_CODE_UNKNOWN_OBJECT;
    if (!Device_Valid_Object_Id(wp->object_type, wp->object_instance)) {
        return false;
    }
    if (wp->object_property == PROP_PROPERTY_LIST) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
    if (wp->object_type == OBJECT_DEVICE) {
        // Must come before WriteDevice, which stores the name unchecked.
        if (wp->object_property == PROP_OBJECT_NAME && !NameValid(wp)) {
            return false;
        }
        return WriteDevice(wp);
    }
    const VbgObjectRow* row = FindRow(wp->object_type);
    // A malformed or duplicate name gets its specific error here. A good one still goes to the
    // row's writer, which decides; WriteDtv has no case for it and denies access.
    if (wp->object_property == PROP_OBJECT_NAME) {
        // Object names of the objects come from the configuration.
        if (!NameValid(wp)) {
            return false;
        }
    }
    return row->Write_Property(wp);
}

bool Device_Encode_Value_List(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                              BACNET_PROPERTY_VALUE* value_list)
{
    const VbgObjectRow* row = FindRow(object_type);
    // The slot is tested before the call, since types such as DateTime Value leave it null.
    return row && row->Value_List && row->Valid_Instance(object_instance) &&
           row->Value_List(object_instance, value_list);
}

// A type without COV support reports no change, the same answer as an object whose value has not
// changed.
bool Device_COV(BACNET_OBJECT_TYPE object_type, uint32_t object_instance)
{
    const VbgObjectRow* row = FindRow(object_type);
    return row && row->COV && row->Valid_Instance(object_instance) && row->COV(object_instance);
}

// Does nothing for an unknown type or object, or for a type without COV support.
void Device_COV_Clear(BACNET_OBJECT_TYPE object_type, uint32_t object_instance)
{
    const VbgObjectRow* row = FindRow(object_type);
    if (row && row->COV_Clear && row->Valid_Instance(object_instance)) {
        row->COV_Clear(object_instance);
    }
}

// Looks at the type alone; whether an instance exists has to be checked separately.
bool Device_Value_List_Supported(BACNET_OBJECT_TYPE object_type)
{
    const VbgObjectRow* row = FindRow(object_type);
    return row && row->Value_List;
}
