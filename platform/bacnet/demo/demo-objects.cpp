/*
 * Holds one Device and six objects in static tables and answers the stack's reads, writes and COV
 * subscriptions from them. Requests enter through the Device_ functions, which check the object
 * and then hand over to a reader or writer for its kind. A change of value just marks the object;
 * Demo_COV_Task later turns marks into send flags on subscriptions and sends what is due, while
 * the TSM resends confirmed notifications. Demo_Init fills the tables, so it must run first.
 * Tables and static scratch values have no locks, so calls belong on one thread.
 */
#include "demo-objects.h"

#include <math.h>
#include <string.h>

#include <array>
#include <string>

namespace {

constexpr uint16_t VendorId = 999;
// Stands for an empty slot in real_priority. NaN is unequal even to itself, so a slot has to be
// tested with isnan, not with ==.
constexpr float Null = NAN;
// The empty slot of enum_priority. WritePresentValue lets in just 0..1 or 1..NumberOfStates, so a
// written value cannot collide with it.
constexpr uint32_t NullEnum = 0xFFFFFFFFu;
constexpr unsigned NumberOfStates = 3;
// States count from 1, so the text of state 1 is at index 0.
const char* const StateTexts[NumberOfStates] = {"Off", "Low", "High"};

// One structure serves every kind of object; which fields count depends on type, and the others
// are filled but not read for it.
struct Object {
    BACNET_OBJECT_TYPE type;
    uint32_t instance;
    std::string name;
    std::string description;
    bool out_of_service;
    // Set when the present value or the out-of-service flag changes enough to report; cleared by
    // Demo_COV_Task once the subscriptions have been told.
    bool cov_changed;
    float real;            // AI present value
    float cov_increment;   // AI, AV
    float last_notified;   // AI, AV: value at the last COV mark
    uint32_t value;        // BI present value
    // Index 0 is priority 1, the highest, and index 15 is priority 16. The first filled slot is
    // the present value of an AV.
    std::array<float, 16> real_priority;
    // The same for BV and MSV.
    std::array<uint32_t, 16> enum_priority;
    // Present value of an AV while its sixteen slots are empty.
    float real_default;
    uint32_t enum_default;
    BACNET_DATE_TIME date_time;
};

// One COV subscriber of one object. Object, process id and address together identify it; the other
// fields may change when it subscribes again.
struct Subscription {
    bool valid;
    bool confirmed;
    // A notification is due. It stays set until a send succeeds, so several changes in between
    // lead to one notification with the latest value.
    bool send;
    // Id of the confirmed notification still under way, 0 for none. While it is set no further one
    // is sent to this subscriber.
    uint8_t invoke_id;
    uint32_t process_id;
    // Seconds left; 0 means that the subscription does not expire.
    uint32_t lifetime;
    BACNET_OBJECT_ID object;
    BACNET_ADDRESS address;
};

constexpr unsigned MaxSubscriptions = 16;
Subscription Subscriptions[MaxSubscriptions];

struct Device {
    uint32_t instance;
    std::string name;
    std::string description;
    std::string location;
    // Starts at 1 and rises when the Device's name is written.
    uint32_t database_revision;
} Dev;

// The size must match the kinds table in Demo_Init, which is indexed by the same counter.
std::array<Object, 6> Objects;

// Property lists, ended by -1.
const int DeviceRequired[] = {75, 77, 79, 112, 121, 120, 70, 44, 12, 98, 139, 97, 96, 76, 62, 107, 11, 73, 30, 155, -1};
const int DeviceOptional[] = {28, 57, 119, 56, 24, 58, -1};
// AI and AV share this list. A number in a list needs an answer on the read path as well, since a
// listed property that no reader handles would be advertised and then refused.
const int AiRequired[] = {75, 77, 79, 85, 111, 36, 81, 117, -1};
const int AiOptional[] = {28, 103, 22, -1};
const int AvOptional[] = {28, 103, 87, 104, 22, -1};
const int BiRequired[] = {75, 77, 79, 85, 111, 36, 81, 84, -1};
const int BiOptional[] = {28, 103, 4, 46, -1};
const int BvRequired[] = {75, 77, 79, 85, 111, 36, 81, -1};
const int BvOptional[] = {28, 103, 87, 104, 4, 46, -1};
const int MsvRequired[] = {75, 77, 79, 85, 111, 36, 81, 74, -1};
const int MsvOptional[] = {28, 110, 103, 87, 104, -1};
const int DtvRequired[] = {75, 77, 79, 85, 111, -1};
const int DtvOptional[] = {36, 81, 28, 103, -1};
const int None[] = {-1};

// Sets both outputs in every case. A type without lists gets the empty one, so callers can walk
// the result without a null test.
void Lists(BACNET_OBJECT_TYPE type, const int** required, const int** optional)
{
    switch (type) {
    case OBJECT_DEVICE: *required = DeviceRequired; *optional = DeviceOptional; return;
    case OBJECT_ANALOG_INPUT: *required = AiRequired; *optional = AiOptional; return;
    case OBJECT_ANALOG_VALUE: *required = AiRequired; *optional = AvOptional; return;
    case OBJECT_BINARY_INPUT: *required = BiRequired; *optional = BiOptional; return;
    case OBJECT_BINARY_VALUE: *required = BvRequired; *optional = BvOptional; return;
    case OBJECT_MULTI_STATE_VALUE: *required = MsvRequired; *optional = MsvOptional; return;
    case OBJECT_DATETIME_VALUE: *required = DtvRequired; *optional = DtvOptional; return;
    default: *required = None; *optional = None; return;
    }
}

// Searches the six objects, not the Device, which callers have to treat on their own. The pointer
// stays valid, as the table neither grows nor moves.
Object* Find(BACNET_OBJECT_TYPE type, uint32_t instance)
{
    for (auto& o : Objects) {
        if (o.type == type && o.instance == instance) {
            return &o;
        }
    }
    return nullptr;
}

bool HasPriorityArray(const Object& o)
{
    return o.type == OBJECT_ANALOG_VALUE || o.type == OBJECT_BINARY_VALUE || o.type == OBJECT_MULTI_STATE_VALUE;
}

// Works out the present value of an AI or AV anew on each call instead of storing it. With 21 at
// priority 8 and 19 at priority 16 it is 21; relinquishing priority 8 gives 19, and relinquishing
// 16 too gives real_default.
float RealPresent(const Object& o)
{
    if (o.type == OBJECT_ANALOG_INPUT) {
        return o.real;
    }
    for (float v : o.real_priority) {
        if (!isnan(v)) {
            return v;
        }
    }
    return o.real_default;
}

// The counterpart for BI, BV and MSV, with NullEnum as the empty slot.
uint32_t EnumPresent(const Object& o)
{
    if (o.type == OBJECT_BINARY_INPUT) {
        return o.value;
    }
    for (uint32_t v : o.enum_priority) {
        if (v != NullEnum) {
            return v;
        }
    }
    return o.enum_default;
}

// Picks the datatype by kind: real, unsigned for MSV, enumerated for BI and BV. A DateTime Value
// gives two items in a row, date and time, which matters to callers that decode just one.
int EncodePresentValue(const Object& o, uint8_t* apdu)
{
    switch (o.type) {
    case OBJECT_ANALOG_INPUT:
    case OBJECT_ANALOG_VALUE:
        return encode_application_real(apdu, RealPresent(o));
    case OBJECT_MULTI_STATE_VALUE:
        return encode_application_unsigned(apdu, EnumPresent(o));
    case OBJECT_DATETIME_VALUE:
        return bacapp_encode_datetime(apdu, &o.date_time);
    default:
        return encode_application_enumerated(apdu, EnumPresent(o));
    }
}

int EncodeStatusFlags(const Object& o, uint8_t* apdu)
{
    BACNET_BIT_STRING flags;
    bitstring_init(&flags);
    // Writes all four flags, including the false ones. Just out-of-service can become true here,
    // as the demo has no alarms, faults or overrides.
    for (uint8_t bit = 0; bit < 4; bit++) {
        bitstring_set_bit(&flags, bit, bit == STATUS_FLAG_OUT_OF_SERVICE && o.out_of_service);
    }
    return encode_application_bitstring(apdu, &flags);
}

int EncodeText(uint8_t* apdu, const std::string& text)
{
    // The string is static scratch space that the next call overwrites; that does no harm, since
    // the text has been encoded into apdu by then.
    static BACNET_CHARACTER_STRING s;
    characterstring_init(&s, CHARACTER_ANSI_X34, text.data(), text.size());
    return encode_application_character_string(apdu, &s);
}

// Stores the error for the reply and returns the status that announces it, so a reader can refuse
// in a single return statement.
int Fail(BACNET_READ_PROPERTY_DATA* rp, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code)
{
    rp->error_class = error_class;
    rp->error_code = error_code;
    return BACNET_STATUS_ERROR;
}

// An array property: index 0 the size, 1..size one element, ALL all of them.
template <typename F>
int EncodeArray(BACNET_READ_PROPERTY_DATA* rp, uint32_t size, F&& element)
{
    uint8_t* apdu = rp->application_data;
    // Index 0 is handled first, because elements start at 1 and the callbacks subtract 1 or 2 from
    // the index they get.
    if (rp->array_index == 0) {
        return encode_application_unsigned(apdu, size);
    }
    // ALL is kept away from the range check, which would otherwise refuse it as an index past the
    // end.
    if (rp->array_index != BACNET_ARRAY_ALL) {
        if (rp->array_index > size) {
            return Fail(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
        }
        return element(apdu, rp->array_index);
    }
    int len = 0;
    for (uint32_t i = 1; i <= size; i++) {
        // A call with a null buffer only measures, so each element is checked against the space
        // left before it is written. Sixteen empty priority slots need 16 bytes, sixteen reals 80.
        if (element(nullptr, i) > rp->application_data_len - len) {
            // Abort instead of an error: the property exists, but the answer does not fit the
            // reply.
            return BACNET_STATUS_ABORT;
        }
        len += element(apdu + len, i);
    }
    return len;
}

// Answers the Device's properties from Dev, from constants and from the stack's current settings.
int ReadDevice(BACNET_READ_PROPERTY_DATA* rp)
{
    uint8_t* apdu = rp->application_data;
    // The object list is the one array among these properties, so an index on another one is
    // refused before the switch.
    if (rp->array_index != BACNET_ARRAY_ALL && rp->object_property != PROP_OBJECT_LIST) {
        return Fail(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    BACNET_DATE date;
    BACNET_TIME time;
    int16_t offset = 0;
    bool dst = false;
    BACNET_BIT_STRING bits;
    switch (rp->object_property) {
    case PROP_OBJECT_NAME: return EncodeText(apdu, Dev.name);
    case PROP_DESCRIPTION: return EncodeText(apdu, Dev.description);
    case PROP_LOCATION: return EncodeText(apdu, Dev.location);
    case PROP_SYSTEM_STATUS: return encode_application_enumerated(apdu, STATUS_OPERATIONAL);
    case PROP_VENDOR_NAME: return EncodeText(apdu, "Demo Vendor");
    case PROP_VENDOR_IDENTIFIER: return encode_application_unsigned(apdu, VendorId);
    case PROP_MODEL_NAME: return EncodeText(apdu, Device_Model_Name());
    case PROP_FIRMWARE_REVISION: return EncodeText(apdu, "1.0");
    case PROP_APPLICATION_SOFTWARE_VERSION: return EncodeText(apdu, "1.0");
    case PROP_PROTOCOL_VERSION: return encode_application_unsigned(apdu, BACNET_PROTOCOL_VERSION);
    case PROP_PROTOCOL_REVISION: return encode_application_unsigned(apdu, BACNET_PROTOCOL_REVISION);
    case PROP_PROTOCOL_SERVICES_SUPPORTED:
        bitstring_init(&bits);
        for (uint8_t i = 0; i < MAX_BACNET_SERVICES_SUPPORTED; i++) {
            // Asks the APDU layer about each service number, so the bits need no separate list
            // kept in step here.
            bitstring_set_bit(&bits, i, apdu_service_supported(i));
        }
        return encode_application_bitstring(apdu, &bits);
    case PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED:
        bitstring_init(&bits);
        for (uint8_t i = 0; i < BACNET_OBJECT_TYPES_SUPPORTED_BITS; i++) {
            // Every object has instance 1, so finding (i, 1) tells whether the kind is present. An
            // object with another instance would need a different test.
            bitstring_set_bit(&bits, i, i == OBJECT_DEVICE || Find(i, 1));
        }
        return encode_application_bitstring(apdu, &bits);
    case PROP_OBJECT_LIST:
        // The list has 7 elements: 1 is the Device, which is not in Objects, and the rest are
        // shifted by two. Element 2 is Objects[0] and element 7 is Objects[5].
        return EncodeArray(rp, 1 + Objects.size(), [](uint8_t* p, uint32_t i) {
            if (i == 1) {
                return encode_application_object_id(p, OBJECT_DEVICE, Dev.instance);
            }
            return encode_application_object_id(p, Objects[i - 2].type, Objects[i - 2].instance);
        });
    case PROP_MAX_APDU_LENGTH_ACCEPTED: return encode_application_unsigned(apdu, MAX_APDU);
    case PROP_SEGMENTATION_SUPPORTED: return encode_application_enumerated(apdu, SEGMENTATION_NONE);
    case PROP_APDU_TIMEOUT: return encode_application_unsigned(apdu, apdu_timeout());
    case PROP_NUMBER_OF_APDU_RETRIES: return encode_application_unsigned(apdu, apdu_retries());
    case PROP_DEVICE_ADDRESS_BINDING: return address_list_encode(apdu, (unsigned)rp->application_data_len);
    case PROP_DATABASE_REVISION: return encode_application_unsigned(apdu, Dev.database_revision);
    case PROP_LOCAL_DATE:
        // The call fills date, time, offset and daylight saving together; each of these four cases
        // encodes the part it needs.
        datetime_local(&date, &time, &offset, &dst);
        return encode_application_date(apdu, &date);
    case PROP_LOCAL_TIME:
        datetime_local(&date, &time, &offset, &dst);
        return encode_application_time(apdu, &time);
    case PROP_UTC_OFFSET:
        datetime_local(&date, &time, &offset, &dst);
        return encode_application_signed(apdu, offset);
    case PROP_DAYLIGHT_SAVINGS_STATUS:
        datetime_local(&date, &time, &offset, &dst);
        return encode_application_boolean(apdu, dst);
    default: return Fail(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

// Answers one property of one of the six objects. The property lists act as the gate, so the
// switch can hold cases of every kind without, say, a BI answering for units.
int ReadObject(Object& o, BACNET_READ_PROPERTY_DATA* rp)
{
    uint8_t* apdu = rp->application_data;
    const int *required, *optional;
    Lists(o.type, &required, &optional);
    bool listed = property_list_member(required, (int)rp->object_property) ||
                  property_list_member(optional, (int)rp->object_property);
    // Comes before the index check, so an unknown property given with an index is reported as
    // unknown and not as a property that is no array.
    if (!listed) {
        return Fail(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    bool is_array = rp->object_property == PROP_PRIORITY_ARRAY || rp->object_property == PROP_STATE_TEXT;
    if (rp->array_index != BACNET_ARRAY_ALL && !is_array) {
        return Fail(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    switch (rp->object_property) {
    case PROP_OBJECT_NAME: return EncodeText(apdu, o.name);
    case PROP_DESCRIPTION: return EncodeText(apdu, o.description);
    case PROP_PRESENT_VALUE: return EncodePresentValue(o, apdu);
    case PROP_STATUS_FLAGS: return EncodeStatusFlags(o, apdu);
    case PROP_EVENT_STATE: return encode_application_enumerated(apdu, 0);
    case PROP_RELIABILITY: return encode_application_enumerated(apdu, 0);
    case PROP_OUT_OF_SERVICE: return encode_application_boolean(apdu, o.out_of_service);
    case PROP_UNITS: return encode_application_enumerated(apdu, 62); // degrees Celsius
    case PROP_COV_INCREMENT: return encode_application_real(apdu, o.cov_increment);
    case PROP_POLARITY: return encode_application_enumerated(apdu, 0);
    case PROP_ACTIVE_TEXT: return EncodeText(apdu, "on");
    case PROP_INACTIVE_TEXT: return EncodeText(apdu, "off");
    case PROP_NUMBER_OF_STATES: return encode_application_unsigned(apdu, NumberOfStates);
    case PROP_STATE_TEXT:
        return EncodeArray(rp, NumberOfStates, [](uint8_t* p, uint32_t i) { return EncodeText(p, StateTexts[i - 1]); });
    // The default must have the same datatype as the present value, hence the same three-way
    // choice as in EncodePresentValue.
    case PROP_RELINQUISH_DEFAULT:
        if (o.type == OBJECT_ANALOG_VALUE) {
            return encode_application_real(apdu, o.real_default);
        }
        return o.type == OBJECT_MULTI_STATE_VALUE ? encode_application_unsigned(apdu, o.enum_default)
                                                  : encode_application_enumerated(apdu, o.enum_default);
    case PROP_PRIORITY_ARRAY:
        // The callback gets 1..16 and reads slot i - 1. Empty slots are sent as null, so neither
        // NaN nor NullEnum leaves the device.
        return EncodeArray(rp, 16, [&o](uint8_t* p, uint32_t i) {
            if (o.type == OBJECT_ANALOG_VALUE) {
                float v = o.real_priority[i - 1];
                return isnan(v) ? encode_application_null(p) : encode_application_real(p, v);
            }
            uint32_t v = o.enum_priority[i - 1];
            if (v == NullEnum) {
                return encode_application_null(p);
            }
            return o.type == OBJECT_MULTI_STATE_VALUE ? encode_application_unsigned(p, v)
                                                      : encode_application_enumerated(p, v);
        });
    default: return Fail(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

bool WriteFail(BACNET_WRITE_PROPERTY_DATA* wp, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code)
{
    wp->error_class = error_class;
    wp->error_code = error_code;
    return false;
}

void MarkRealChange(Object& o)
{
    float now = RealPresent(o);
    // Comparisons with NaN are false, so a change between a number and NaN needs the first test.
    if (isnan(now) != isnan(o.last_notified) || fabsf(now - o.last_notified) >= o.cov_increment) {
        o.cov_changed = true;
        o.last_notified = now;
    }
}

// Stores a written present value after checking it for the object's kind. The priority must be
// 1..16 on entry, because it is turned into a slot index; an AI ignores it. A refused write stores
// nothing and leaves the error in wp.
bool WritePresentValue(Object& o, BACNET_WRITE_PROPERTY_DATA* wp, const BACNET_APPLICATION_DATA_VALUE* values,
                       int count)
{
    const BACNET_APPLICATION_DATA_VALUE& v = values[0];
    unsigned slot = wp->priority - 1u;
    bool null = v.tag == BACNET_APPLICATION_TAG_NULL;
    // Priority 6 is reserved in BACnet for minimum on and off times. The test stands before the
    // switch, so relinquishing at 6 is refused as well.
    if (HasPriorityArray(o) && wp->priority == 6) {
        return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
    switch (o.type) {
    case OBJECT_ANALOG_INPUT:
        // An input takes its value from the process; a client may set it just while the object is
        // out of service.
        if (!o.out_of_service) {
            return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        }
        if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_REAL)) {
            return false;
        }
        o.real = v.type.Real;
        MarkRealChange(o);
        return true;
    case OBJECT_ANALOG_VALUE:
        if (!null && !write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_REAL)) {
            return false;
        }
        // Null empties the slot, so the next lower filled priority or the default takes over.
        o.real_priority[slot] = null ? Null : v.type.Real;
        MarkRealChange(o);
        return true;
    case OBJECT_BINARY_VALUE:
    case OBJECT_MULTI_STATE_VALUE: {
        // Taken before the write, because the slot written need not be the one in force. With 3 at
        // priority 8, writing 2 at priority 16 leaves the present value at 3 and marks nothing.
        uint32_t old = EnumPresent(o);
        if (null) {
            o.enum_priority[slot] = NullEnum;
        } else if (o.type == OBJECT_BINARY_VALUE) {
            if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_ENUMERATED)) {
                return false;
            }
            if (v.type.Enumerated > 1) {
                return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            o.enum_priority[slot] = v.type.Enumerated;
        } else {
            if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_UNSIGNED_INT)) {
                return false;
            }
            if (v.type.Unsigned_Int < 1 || v.type.Unsigned_Int > NumberOfStates) {
                return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            }
            o.enum_priority[slot] = v.type.Unsigned_Int;
        }
        // Or-ing keeps a mark that Demo_COV_Task has not handled yet.
        o.cov_changed |= old != EnumPresent(o);
        return true;
    }
    case OBJECT_DATETIME_VALUE:
        // The count is tested first: values is a static array of the caller, so with one decoded
        // item the second element may still hold an earlier request's data.
        if (count != 2 || values[0].tag != BACNET_APPLICATION_TAG_DATE ||
            values[1].tag != BACNET_APPLICATION_TAG_TIME) {
            return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        }
        // No COV mark here, since this kind cannot be subscribed to.
        o.date_time.date = values[0].type.Date;
        o.date_time.time = values[1].type.Time;
        return true;
    default:
        // A BI ends here, so its present value cannot be written even while it is out of service.
        return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
}

// An object may be given the name it already has; that match is its own and does not count as a
// duplicate. The cast is needed because the lookup takes a non-const pointer.
bool NameTaken(const BACNET_CHARACTER_STRING* name, BACNET_OBJECT_TYPE type, uint32_t instance)
{
    BACNET_OBJECT_TYPE t;
    uint32_t i;
    return Device_Valid_Object_Name(const_cast<BACNET_CHARACTER_STRING*>(name), &t, &i) &&
           !(t == type && i == instance);
}

// Builds a notification with the object's current values and sends it to one subscriber. An early
// return leaves send set, so Demo_COV_Task tries again in its next pass.
void SendNotification(Subscription& s)
{
    static BACNET_PROPERTY_VALUE values[2];
    if (!Device_Encode_Value_List(s.object.type, s.object.instance, values)) {
        return;
    }
    BACNET_COV_DATA data = {};
    data.subscriberProcessIdentifier = s.process_id;
    data.initiatingDeviceIdentifier = Dev.instance;
    data.monitoredObjectIdentifier = s.object;
    data.timeRemaining = s.lifetime;
    data.listOfValues = values;
    BACNET_NPDU_DATA npdu_data;
    npdu_encode_npdu_data(&npdu_data, s.confirmed, MESSAGE_PRIORITY_NORMAL);
    uint8_t* pdu = Handler_Transmit_Buffer;
    int npdu_len = npdu_encode_pdu(pdu, &s.address, nullptr, &npdu_data);
    int len;
    uint8_t id = 0;
    if (s.confirmed) {
        // One confirmed notification per subscriber at a time: the earlier one must have ended
        // first. The id is drawn last, so a waiting subscriber takes no transaction slot.
        if (s.invoke_id || !(id = tsm_next_free_invokeID())) {
            return;
        }
        // The APDU goes right behind the NPDU in the shared transmit buffer, so the room left is
        // MAX_PDU less the NPDU's length.
        len = ccov_notify_encode_apdu(pdu + npdu_len, MAX_PDU - (unsigned)npdu_len, id, &data);
    } else {
        len = ucov_notify_encode_apdu(pdu + npdu_len, MAX_PDU - (unsigned)npdu_len, &data);
    }
    if (len <= 0) {
        // Gives back the id drawn above. For an unconfirmed notification id is 0, for which the
        // call does nothing.
        tsm_free_invoke_id(id);
        return;
    }
    if (s.confirmed) {
        s.invoke_id = id;
        // Registered before sending, so that the transaction is already waiting when the
        // acknowledgement comes. The TSM copies the PDU, which frees the shared buffer for other
        // use.
        tsm_set_confirmed_unsegmented_transaction(id, &s.address, &npdu_data, pdu, (uint16_t)(npdu_len + len));
    }
    // After a failed send the flag stays set. An unconfirmed notification is tried again in the
    // next pass, a confirmed one after its transaction has ended.
    if (datalink_send_pdu(&s.address, &npdu_data, pdu, (unsigned)(npdu_len + len)) > 0) {
        s.send = false;
    }
}

} // namespace

// Puts everything into its starting state, including what earlier use left in the subscriptions,
// the TSM and the handler table, so it can also serve to start afresh.
void Demo_Init(const DemoValues& values)
{
    Dev = Device{values.Instance, values.Name, "BACnet demo device", "lab", 1};
    const struct {
        BACNET_OBJECT_TYPE type;
        const char* name;
    } kinds[] = {{OBJECT_ANALOG_INPUT, "temperature"}, {OBJECT_ANALOG_VALUE, "setpoint"},
                 {OBJECT_BINARY_INPUT, "pump-running"}, {OBJECT_BINARY_VALUE, "heating-enabled"},
                 {OBJECT_MULTI_STATE_VALUE, "mode"},    {OBJECT_DATETIME_VALUE, "controller-clock"}};
    // Each object gets all the start values whatever its kind; the readers take the ones that
    // apply. Slots start empty, so commandable objects begin at their default.
    for (size_t i = 0; i < Objects.size(); i++) {
        Object& o = Objects[i];
        o = Object{};
        o.type = kinds[i].type;
        o.instance = 1;
        o.name = kinds[i].name;
        o.description = std::string("demo ") + kinds[i].name;
        o.cov_increment = 0.1f;
        o.real_priority.fill(Null);
        o.enum_priority.fill(NullEnum);
        o.real = values.AnalogInput;
        o.real_default = values.AnalogValue;
        o.value = values.BinaryInput;
        o.enum_default = o.type == OBJECT_MULTI_STATE_VALUE ? values.MultistateValue : values.BinaryValue;
        o.date_time = values.DateTime;
        // Comes last because RealPresent reads the fields set above. Starting from the present
        // value keeps the first small change from being reported.
        o.last_notified = RealPresent(o);
    }
    memset(Subscriptions, 0, sizeof Subscriptions);
    // Goes with clearing the subscriptions: they held the invoke ids, and no one would free the
    // transactions otherwise.
    tsm_reset();
    dcc_set_status_duration(COMMUNICATION_ENABLE, 0);
    // The old handlers are removed before the demo's set is registered, so services left out below
    // have none.
    apdu_clear_handlers();
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_IS, handler_who_is);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_HAS, handler_who_has);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_I_AM, handler_i_am_add);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_COV_NOTIFICATION, handler_ucov_notification);
    apdu_set_unrecognized_service_handler_handler(handler_unrecognized_service);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_RANGE, handler_read_range);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV, handler_demo_cov_subscribe);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, handler_device_communication_control);
}

// Lets the program move the input as a sensor would, without the out-of-service condition that a
// network write has to meet. The object exists once Demo_Init has run, so the lookup is used
// without a null test.
void Demo_Set_Analog_Input(float value)
{
    Object* o = Find(OBJECT_ANALOG_INPUT, 1);
    o->real = value;
    MarkRealChange(*o);
}

// To be called often. The first loop hands the objects' marks to the subscriptions, the second
// releases ended transactions and sends what is due.
void Demo_COV_Task(void)
{
    for (auto& s : Subscriptions) {
        if (s.valid && Device_COV(s.object.type, s.object.instance)) {
            // All subscriptions of the object are flagged before its mark is cleared; otherwise
            // just the first one found would hear of the change. The mark of an object without
            // subscribers stays set.
            for (auto& t : Subscriptions) {
                t.send |= t.valid && t.object.type == s.object.type && t.object.instance == s.object.instance;
            }
            Device_COV_Clear(s.object.type, s.object.instance);
        }
    }
    for (auto& s : Subscriptions) {
        if (!s.valid) {
            continue;
        }
        // The id is free after an acknowledgement and failed after the last retry. A failed one
        // has to be released here, or its slot would stay taken. Doing this before the send below
        // lets a waiting change go out in the same pass.
        if (s.invoke_id && (tsm_invoke_id_free(s.invoke_id) || tsm_invoke_id_failed(s.invoke_id))) {
            tsm_free_invoke_id(s.invoke_id);
            s.invoke_id = 0;
        }
        // While communication is disabled the flags stay set, so the latest values go out once it
        // is enabled again.
        if (s.send && dcc_communication_enabled()) {
            SendNotification(s);
        }
    }
}

// Counts lifetimes down by the seconds passed since the last call and removes those that have run
// out.
void Demo_COV_Timer_Seconds(uint32_t seconds)
{
    for (auto& s : Subscriptions) {
        if (s.valid && s.lifetime) {
            // Equality must remove the subscription too: subtracting would leave 0, which means no
            // expiry. A lifetime of 5 with steps of 2 goes to 3, to 1 and is then removed.
            if (s.lifetime <= seconds) {
                s = Subscription{};
            } else {
                s.lifetime -= seconds;
            }
        }
    }
}

// Number of slots in use; each valid flag adds 0 or 1.
unsigned Demo_COV_Count(void)
{
    unsigned n = 0;
    for (auto& s : Subscriptions) {
        n += s.valid;
    }
    return n;
}

// Serves a SubscribeCOV request: it creates, renews or cancels a subscription and sends exactly
// one reply, a reject, an error or a simple acknowledgement.
void handler_demo_cov_subscribe(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                BACNET_CONFIRMED_SERVICE_DATA* sd)
{
    // The reply is built MAX_NPDU bytes into the buffer, which leaves room for the network header
    // in front of it.
    uint8_t* apdu = &Handler_Transmit_Buffer[MAX_NPDU];
    BACNET_SUBSCRIBE_COV_DATA data = {};
    int len;
    if (cov_subscribe_decode_service_request(service_request, service_len, &data) < 0) {
        len = reject_encode_apdu(apdu, sd->invoke_id, (uint8_t)data.error_code);
        apdu_send_reply(src, sd->priority, apdu, len);
        return;
    }
    BACNET_OBJECT_ID& obj = data.monitoredObjectIdentifier;
    // 0 means no error so far and decides at the end which reply is sent.
    BACNET_ERROR_CODE error = 0;
    BACNET_ERROR_CLASS error_class = ERROR_CLASS_OBJECT;
    if (!Device_Valid_Object_Id(obj.type, obj.instance)) {
        error = ERROR_CODE_UNKNOWN_OBJECT;
    } else if (!Device_Value_List_Supported(obj.type)) {
        error = ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED;
    }
    if (!error) {
        Subscription* found = nullptr;
        Subscription* free_slot = nullptr;
        // One scan finds both the subscription that matches and the first free slot. It runs to
        // the end, because a match may lie behind a free slot, and using that slot would subscribe
        // the client twice.
        for (auto& s : Subscriptions) {
            if (s.valid && s.object.type == obj.type && s.object.instance == obj.instance &&
                s.process_id == data.subscriberProcessIdentifier && address_match(&s.address, src)) {
                found = &s;
            } else if (!s.valid && !free_slot) {
                free_slot = &s;
            }
        }
        if (data.cancellationRequest) {
            if (found) {
                // Without this the TSM would go on resending the notification to a client that has
                // cancelled.
                tsm_free_invoke_id(found->invoke_id);
                *found = Subscription{};
            }
        } else if (found || free_slot) {
            // A renewal keeps its slot and its invoke id, so a notification under way is still
            // tracked. A free slot has been zeroed, so its id is 0.
            Subscription& s = found ? *found : *free_slot;
            s.valid = true;
            // A new or renewed subscriber gets the current values at once, with the next
            // Demo_COV_Task and so after the acknowledgement below.
            s.send = true;
            s.confirmed = data.issueConfirmedNotifications;
            s.lifetime = data.lifetime;
            s.process_id = data.subscriberProcessIdentifier;
            s.object = obj;
            s.address = *src;
        } else {
            error_class = ERROR_CLASS_RESOURCES;
            error = ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT;
        }
    } else if (data.cancellationRequest) {
        error = 0;
    }
    if (error) {
        len = bacerror_encode_apdu(apdu, sd->invoke_id, SERVICE_CONFIRMED_SUBSCRIBE_COV, error_class, error);
    } else {
        len = encode_simple_ack(apdu, sd->invoke_id, SERVICE_CONFIRMED_SUBSCRIBE_COV);
    }
    apdu_send_reply(src, sd->priority, apdu, len);
}

// ---- the Device functions the stack calls

uint32_t Device_Object_Instance_Number(void)
{
    return Dev.instance;
}

uint16_t Device_Vendor_Identifier(void)
{
    return VendorId;
}

const char* Device_Model_Name(void)
{
    return "bacnet-demo";
}

const char* Device_Serial_Number(void)
{
    return "DEMO0001";
}

// Looks up a name over the Device and the objects and gives the owner's type and instance. Both
// outputs are written just on a match. NameTaken relies on this lookup to keep names unique.
bool Device_Valid_Object_Name(BACNET_CHARACTER_STRING* object_name, BACNET_OBJECT_TYPE* object_type,
                              uint32_t* object_instance)
{
    if (characterstring_ansi_same(object_name, Dev.name.c_str())) {
        *object_type = OBJECT_DEVICE;
        *object_instance = Dev.instance;
        return true;
    }
    for (auto& o : Objects) {
        if (characterstring_ansi_same(object_name, o.name.c_str())) {
            *object_type = o.type;
            *object_instance = o.instance;
            return true;
        }
    }
    return false;
}

// The reverse lookup; false when there is no such object or the name could not be stored in
// object_name.
bool Device_Object_Name_Copy(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                             BACNET_CHARACTER_STRING* object_name)
{
    if (object_type == OBJECT_DEVICE && object_instance == Dev.instance) {
        return characterstring_init_ansi(object_name, Dev.name.c_str());
    }
    Object* o = Find(object_type, object_instance);
    return o && characterstring_init_ansi(object_name, o->name.c_str());
}

bool Device_Valid_Object_Id(BACNET_OBJECT_TYPE object_type, uint32_t object_instance)
{
    return (object_type == OBJECT_DEVICE && object_instance == Dev.instance) || Find(object_type, object_instance);
}

// Gives the static lists with their lengths. The instance is ignored, as objects of one kind have
// the same properties, and the proprietary list is empty instead of null.
void Device_Objects_Property_List(BACNET_OBJECT_TYPE object_type, uint32_t, special_property_list_t* pPropertyList)
{
    const int *required, *optional;
    Lists(object_type, &required, &optional);
    pPropertyList->Required = {required, property_list_count(required)};
    pPropertyList->Optional = {optional, property_list_count(optional)};
    pPropertyList->Proprietary = {None, 0};
}

// Tells the ReadRange service how to read the one list the demo offers, the address bindings,
// which can be read by position or as a whole. Another property is refused as not being a list.
static bool DeviceRRInfo(BACNET_READ_RANGE_DATA* request, RR_PROP_INFO* info)
{
    if (request->object_property == PROP_DEVICE_ADDRESS_BINDING) {
        info->RequestTypes = RR_BY_POSITION | RR_READ_ALL;
        info->Handler = rr_address_list_encode;
        return true;
    }
    request->error_class = ERROR_CLASS_SERVICES;
    request->error_code = ERROR_CODE_PROPERTY_IS_NOT_A_LIST;
    return false;
}

// Null for the six objects, as none of them has a list to read by range.
rr_info_function Device_Objects_RR_Info(BACNET_OBJECT_TYPE object_type)
{
    return object_type == OBJECT_DEVICE ? DeviceRRInfo : nullptr;
}

// Entry point for reads. The existence check comes first, so an unknown object is reported as such
// whatever property was asked for.
int Device_Read_Property(BACNET_READ_PROPERTY_DATA* rpdata)
{
    if (!Device_Valid_Object_Id(rpdata->object_type, rpdata->object_instance)) {
        return Fail(rpdata, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    // Properties that property_list_common accepts are answered here and do not reach the readers
    // below.
    if (property_list_common(rpdata->object_property)) {
        return property_list_common_encode(rpdata, Dev.instance);
    }
    if (rpdata->object_property == PROP_PROPERTY_LIST) {
        const int *required, *optional;
        Lists(rpdata->object_type, &required, &optional);
        return property_list_encode(rpdata, required, optional, None);
    }
    if (rpdata->object_type == OBJECT_DEVICE) {
        return ReadDevice(rpdata);
    }
    // Find cannot return null here: the object is known to exist, and the Device has been dealt
    // with above.
    return ReadObject(*Find(rpdata->object_type, rpdata->object_instance), rpdata);
}

// Entry point for writes. It checks object, data and name, then stores Device texts and simple
// properties itself and leaves the present value to WritePresentValue. A false result always has
// its error in wp.
bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA* wp)
{
    if (!Device_Valid_Object_Id(wp->object_type, wp->object_instance)) {
        return WriteFail(wp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    static BACNET_APPLICATION_DATA_VALUE values[2];
    // Two items are the most a writable property takes, the date and time of a DateTime Value. A
    // count of 0 or less means empty or undecodable data.
    int count = bacapp_decode_application_data_list(wp->application_data, (uint32_t)wp->application_data_len, values, 2);
    if (count <= 0) {
        return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    const BACNET_APPLICATION_DATA_VALUE& v = values[0];
    if (wp->object_property == PROP_PROPERTY_LIST) {
        return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
    // Names are checked before the paths part, so the Device and the objects share one rule: a
    // length of at most 64 and no duplicate on the device.
    if (wp->object_property == PROP_OBJECT_NAME) {
        if (!write_property_string_valid(wp, &v, 64)) {
            return false;
        }
        if (NameTaken(&v.type.Character_String, wp->object_type, wp->object_instance)) {
            return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_DUPLICATE_NAME);
        }
    }
    if (wp->object_type == OBJECT_DEVICE) {
        // Picks the text to replace; null stands for a property of the Device that cannot be
        // written.
        std::string* text = wp->object_property == PROP_OBJECT_NAME   ? &Dev.name
                            : wp->object_property == PROP_DESCRIPTION ? &Dev.description
                            : wp->object_property == PROP_LOCATION    ? &Dev.location
                                                                      : nullptr;
        if (!text) {
            const int *required, *optional;
            Lists(OBJECT_DEVICE, &required, &optional);
            bool listed = property_list_member(required, (int)wp->object_property) ||
                          property_list_member(optional, (int)wp->object_property);
            // A property the Device has is read-only; one it lacks is unknown. The end of this
            // function makes the same distinction for the objects.
            return WriteFail(wp, ERROR_CLASS_PROPERTY,
                             listed ? ERROR_CODE_WRITE_ACCESS_DENIED : ERROR_CODE_UNKNOWN_PROPERTY);
        }
        // Description and location may be empty; a name has already passed the check for names
        // above.
        if (!write_property_empty_string_valid(wp, &v, 64)) {
            return false;
        }
        *text = v.type.Character_String.value;
        // The comparison adds 1 for a name and 0 for the two other texts.
        Dev.database_revision += wp->object_property == PROP_OBJECT_NAME;
        return true;
    }
    Object& o = *Find(wp->object_type, wp->object_instance);
    switch (wp->object_property) {
    case PROP_PRESENT_VALUE:
        return WritePresentValue(o, wp, values, count);
    case PROP_OUT_OF_SERVICE:
        if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_BOOLEAN)) {
            return false;
        }
        // Notifications carry the status flags, so a change of this flag is worth one even when
        // the value stays the same.
        o.cov_changed |= o.out_of_service != v.type.Boolean;
        o.out_of_service = v.type.Boolean;
        return true;
    case PROP_COV_INCREMENT:
        if (o.type != OBJECT_ANALOG_INPUT && o.type != OBJECT_ANALOG_VALUE) {
            // Leaves the switch for the common refusal below, where the property lists of the kind
            // choose the error code.
            break;
        }
        if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_REAL)) {
            return false;
        }
        // Written as a negation so that NaN is refused along with negative numbers; with NaN as
        // the increment, ordinary changes would no longer be marked.
        if (!(v.type.Real >= 0)) {
            return WriteFail(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        o.cov_increment = v.type.Real;
        return true;
    case PROP_OBJECT_NAME:
        o.name = v.type.Character_String.value;
        return true;
    default:
        break;
    }
    const int *required, *optional;
    Lists(o.type, &required, &optional);
    bool listed = property_list_member(required, (int)wp->object_property) ||
                  property_list_member(optional, (int)wp->object_property);
    return WriteFail(wp, ERROR_CLASS_PROPERTY, listed ? ERROR_CODE_WRITE_ACCESS_DENIED : ERROR_CODE_UNKNOWN_PROPERTY);
}

// Fills value_list, which must have room for two entries, with present value and status flags. The
// values are encoded and decoded again, so that a notification carries the same datatypes as a
// read.
bool Device_Encode_Value_List(BACNET_OBJECT_TYPE object_type, uint32_t object_instance,
                              BACNET_PROPERTY_VALUE* value_list)
{
    Object* o = Find(object_type, object_instance);
    // Besides unknown objects this keeps out the DateTime Value, whose present value is two items
    // while one is decoded below.
    if (!o || !Device_Value_List_Supported(object_type)) {
        return false;
    }
    // Large enough for both uses: a real takes 5 bytes and the status flags 3.
    uint8_t buffer[32];
    BACNET_PROPERTY_VALUE& pv = value_list[0];
    BACNET_PROPERTY_VALUE& sf = value_list[1];
    pv = BACNET_PROPERTY_VALUE{};
    sf = BACNET_PROPERTY_VALUE{};
    pv.propertyIdentifier = PROP_PRESENT_VALUE;
    pv.propertyArrayIndex = BACNET_ARRAY_ALL;
    int len = EncodePresentValue(*o, buffer);
    bacapp_decode_application_data(buffer, (uint32_t)len, &pv.value);
    // Links the first entry to the second, whose own next stays null from the clearing above and
    // ends the list. The array must therefore outlive the encoding of the notification.
    pv.next = &sf;
    sf.propertyIdentifier = PROP_STATUS_FLAGS;
    sf.propertyArrayIndex = BACNET_ARRAY_ALL;
    len = EncodeStatusFlags(*o, buffer);
    bacapp_decode_application_data(buffer, (uint32_t)len, &sf.value);
    return true;
}

// False for an unknown object, so callers need no check of their own. Reading the mark does not
// clear it.
bool Device_COV(BACNET_OBJECT_TYPE object_type, uint32_t object_instance)
{
    Object* o = Find(object_type, object_instance);
    return o && o->cov_changed;
}

void Device_COV_Clear(BACNET_OBJECT_TYPE object_type, uint32_t object_instance)
{
    if (Object* o = Find(object_type, object_instance)) {
        o->cov_changed = false;
    }
}

// Looks for instance 1 to see whether the kind exists. The Device and the DateTime Value are left
// out, which is why a subscription to them is refused.
bool Device_Value_List_Supported(BACNET_OBJECT_TYPE object_type)
{
    return object_type != OBJECT_DEVICE && object_type != OBJECT_DATETIME_VALUE && Find(object_type, 1);
}
