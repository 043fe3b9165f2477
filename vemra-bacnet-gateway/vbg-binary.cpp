// Binary Input (3), Binary Value (5) and Multi-state Value (19).
#include <string.h>

#include <string>
#include <vector>

#include "vbg-type-module.h"

namespace {

using Bi = VbgTypeModule<VbgBinaryInput>;
using Bv = VbgTypeModule<VbgBinaryValue>;
using Msv = VbgTypeModule<VbgMultistateValue>;

// Lies outside the two valid binary states 0 and 1, so it can share their storage: it marks a BI
// without a value yet and an empty slot in a BV priority array.
constexpr uint32_t BvNull = 255;

// The property lists are handed out as bare pointers without a length, so each must end in -1.
// They should agree with what ReadBinary answers for the same type.
const int BiRequired[] = {75, 77, 79, 85, 111, 36, 81, 84, -1};
const int BiOptional[] = {28, 103, 4, 46, -1};
const int BvRequired[] = {75, 77, 79, 85, 111, 36, 81, -1};
const int BvOptional[] = {28, 103, 87, 104, 4, 46, -1};
const int MsvRequired[] = {75, 77, 79, 85, 111, 36, 81, 74, -1};
const int MsvOptional[] = {28, 110, 103, 87, 104, -1};
// Holds just the terminator, so a type without proprietary properties still hands out a list that
// can be walked instead of a null pointer.
const int None[] = {-1};

// Copies each text that the entry has and raises its flag. The flags are set but not reset here,
// so a missing key leaves both text and flag as the caller had them.
void ReadTexts(json_object* entry, std::string* active, bool* has_active, std::string* inactive, bool* has_inactive)
{
    if (const char* t = jsoncfg_get_string(entry, "activetext")) {
        *active = t;
        *has_active = true;
    }
    if (const char* t = jsoncfg_get_string(entry, "inactivetext")) {
        *inactive = t;
        *has_inactive = true;
    }
}

// Callback that Bi::Init receives for filling the type's own fields. The input starts without a
// value and unreliable, and stays so until Binary_Input_Present_Value_Set stores a state or a
// client writes Reliability.
bool ConfigureBi(json_object* entry, VbgBinaryInput* r)
{
    ReadTexts(entry, &r->ActiveText, &r->HasActiveText, &r->InactiveText, &r->HasInactiveText);
    r->Polarity = jsoncfg_get_bool(entry, "inversepolarity") ? POLARITY_REVERSE : POLARITY_NORMAL;
    r->PresentValue = BvNull;
    vbg_set_reliability(&r->Common, RELIABILITY_UNRELIABLE_OTHER);
    return true;
}

bool ConfigureBv(json_object* entry, VbgBinaryValue* r)
{
    ReadTexts(entry, &r->ActiveText, &r->HasActiveText, &r->InactiveText, &r->HasInactiveText);
    // The bool becomes 0 or 1, the same numbers the priority slots hold, so the default can be
    // copied straight into a slot below.
    r->RelinquishDefault = (uint32_t)jsoncfg_get_bool(entry, "default");
    // Zero is a valid state (inactive), so a zero-filled array would read as sixteen commands.
    // Each slot has to be marked empty explicitly.
    for (uint32_t& slot : r->PriorityArray) {
        slot = BvNull;
    }
    // The default is also entered as a command at the gateway's own priority. Levels count from 1
    // and slots from 0, so level 16 fills slot 15. This has to follow the loop above, which would
    // erase it.
    r->PriorityArray[Device_Priority_Level() - 1] = r->RelinquishDefault;
    vbg_set_reliability(&r->Common, RELIABILITY_UNRELIABLE_OTHER);
    return true;
}

// Builds the state texts and then derives the state count, default and first command from them. An
// entry is refused when "states" is missing, is not an array or is empty, when an element is not a
// non-empty string, or when more than 255 states result.
bool ConfigureMsv(json_object* entry, VbgMultistateValue* r)
{
    json_object* states = jsoncfg_get_object(entry, "states");
    if (!vbg_check(states && json_object_is_type(states, json_type_array), "missing json-object") ||
        !vbg_check(json_object_array_length(states) > 0, "no texts given")) {
        return false;
    }
    // Elements are joined with bars and split again, so one element may carry several states.
    // ["Off", "Low|High"] becomes "|Off|Low|High", is trimmed to "Off|Low|High" and gives three
    // states.
    std::string joined;
    for (size_t i = 0; i < json_object_array_length(states); i++) {
        json_object* item = json_object_array_get_idx(states, i);
        if (!vbg_check(item != nullptr, "could not get array element #%zu", i) ||
            !vbg_check(json_object_is_type(item, json_type_string), "element #%zu not of type text", i) ||
            !vbg_check(json_object_get_string_len(item) > 0, "empty string")) {
            return false;
        }
        joined += '|';
        joined += json_object_get_string(item);
    }
    // Only the outer bars go; two bars in the middle still produce an empty text between them. If
    // the string is nothing but bars, find_first_not_of gives npos and the result is an empty
    // string, which avoids calling substr with npos.
    size_t first = joined.find_first_not_of('|'), last = joined.find_last_not_of('|');
    joined = first == std::string::npos ? std::string() : joined.substr(first, last - first + 1);
    std::vector<std::string> pieces;
    // The piece is stored before the end test, so the text after the last bar is kept and there is
    // at least one piece. NumberOfStates therefore cannot become 0.
    for (size_t start = 0;;) {
        size_t bar = joined.find('|', start);
        pieces.push_back(joined.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    // The count is stored in one byte below; 256 pieces would wrap to 0 and make every state look
    // out of range.
    if (!vbg_check(pieces.size() <= 255, "could not split texts")) {
        return false;
    }
    r->NumberOfStates = (uint8_t)pieces.size();
    r->StateTexts = std::move(pieces);
    int8_t def = 1;
    jsoncfg_get_byte(entry, "default", &def);
    r->Default = (uint8_t)def;
    // A default outside the configured states falls back to the first one: with three states, 0 or
    // 4 becomes 1, while 3 is kept.
    if (r->Default < 1 || r->Default > r->NumberOfStates) {
        r->Default = 1;
    }
    // As for BV, the default acts as a command at the gateway's own level, not as the relinquish
    // default, which is fixed at 1 for this type.
    r->PriorityArray[Device_Priority_Level() - 1] = r->Default;
    vbg_set_reliability(&r->Common, RELIABILITY_UNRELIABLE_OTHER);
    return true;
}

// Gives the shared module what differs per type: the config key, the log and naming strings, and
// the callback for the type's own fields. InitBv and InitMsv follow the same pattern.
bool InitBi(json_object* config, const VbgBinding* device)
{
    return Bi::Init(config, device, "binary-inputs",
                    {"[BI]", "Binary_Input", "Binary-Inputs", "Binary-Input", "bi", true}, ConfigureBi);
}

bool InitBv(json_object* config, const VbgBinding* device)
{
    return Bv::Init(config, device, "binary-values",
                    {"[BV]", "Binary_Value", "Binary-Values", "Binary-Value", "bv", true}, ConfigureBv);
}

bool InitMsv(json_object* config, const VbgBinding* device)
{
    return Msv::Init(config, device, "multistate-values",
                     {"[MSV]", "Multistate_Value", "Multistate-Values", "msv", "msv", true}, ConfigureMsv);
}

void ListsBi(const int** required, const int** optional, const int** proprietary)
{
    *required = BiRequired;
    *optional = BiOptional;
    *proprietary = None;
}

void ListsBv(const int** required, const int** optional, const int** proprietary)
{
    *required = BvRequired;
    *optional = BvOptional;
    *proprietary = None;
}

void ListsMsv(const int** required, const int** optional, const int** proprietary)
{
    *required = MsvRequired;
    *optional = MsvOptional;
    *proprietary = None;
}

// Gives the unsigned encoder a uint8_t parameter, so that it matches the slot type when passed as
// a template argument for the MSV priority array.
int EncodeState(uint8_t* apdu, uint8_t state)
{
    return encode_application_unsigned(apdu, state);
}

// States count from 1 while the vector counts from 0, so index 1 yields StateTexts[0]. The index
// must lie in 1..NumberOfStates; it is not checked here.
int EncodeStateText(uint8_t* apdu, const void* context, uint32_t index)
{
    return vbg_encode_text(apdu, ((const VbgMultistateValue*)context)->StateTexts[index - 1]);
}

// Active_Text or Inactive_Text: an unset text answers an empty value.
int EncodeOptionalText(uint8_t* apdu, bool set, const std::string& text)
{
    return set ? vbg_encode_text(apdu, text) : 0;
}

// Serves reads for all three object rows. The object is looked up by type first, then the array
// index is checked, then the property is encoded into the request's buffer. The result is the
// encoded length or whatever vbg_read_error returns.
int ReadBinary(BACNET_READ_PROPERTY_DATA* rp)
{
    // At most one of these three pointers is non-null, because each lookup runs only for its own
    // object type. The rest of the function uses them as type tests as well as for access.
    VbgBinaryInput* bi = rp->object_type == OBJECT_BINARY_INPUT ? Bi::Find(rp->object_instance) : nullptr;
    VbgBinaryValue* bv = rp->object_type == OBJECT_BINARY_VALUE ? Bv::Find(rp->object_instance) : nullptr;
    VbgMultistateValue* msv = rp->object_type == OBJECT_MULTI_STATE_VALUE ? Msv::Find(rp->object_instance) : nullptr;
    VbgObjectCommon* c = bi ? &bi->Common : bv ? &bv->Common : msv ? &msv->Common : nullptr;
    if (!c) {
        return vbg_read_error(rp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    // An array index is accepted for the priority array of BV and MSV and for the state texts of
    // MSV. On a BI, a priority array request with an index is told it is not an array; without an
    // index it ends as an unknown property.
    bool array = rp->object_property == PROP_PRIORITY_ARRAY ? !bi : rp->object_property == PROP_STATE_TEXT && msv;
    if (rp->array_index != BACNET_ARRAY_ALL && !array) {
        return vbg_read_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    uint8_t* apdu = rp->application_data;
    bool oos = vbg_status_bit(c, VBG_STATUS_OUT_OF_SERVICE);
    bool fault = c->Reliability != RELIABILITY_NO_FAULT_DETECTED;
    switch (rp->object_property) {
    case PROP_ACTIVE_TEXT:
        if (bi) {
            return EncodeOptionalText(apdu, bi->HasActiveText, bi->ActiveText);
        }
        if (bv) {
            return EncodeOptionalText(apdu, bv->HasActiveText, bv->ActiveText);
        }
        // A property that the object's type lacks leaves the switch here and in the similar cases
        // below, and ends in the unknown property error at the bottom.
        break;
    case PROP_INACTIVE_TEXT:
        if (bi) {
            return EncodeOptionalText(apdu, bi->HasInactiveText, bi->InactiveText);
        }
        if (bv) {
            return EncodeOptionalText(apdu, bv->HasInactiveText, bv->InactiveText);
        }
        break;
    case PROP_DESCRIPTION: return vbg_encode_text(apdu, c->Description);
    // A BI derives its event state from reliability alone, 1 with a fault and 0 without, while BV
    // and MSV use the shared calculation.
    case PROP_EVENT_STATE:
        return encode_application_enumerated(apdu, bi ? (fault ? 1u : 0u)
                                                      : (unsigned)vbg_event_state(c));
    case PROP_NUMBER_OF_STATES:
        if (msv) {
            return encode_application_unsigned(apdu, msv->NumberOfStates);
        }
        break;
    case PROP_OBJECT_NAME: return vbg_encode_text(apdu, c->Name);
    case PROP_OUT_OF_SERVICE: return encode_application_boolean(apdu, oos);
    case PROP_POLARITY:
        if (bi) {
            return encode_application_enumerated(apdu, bi->Polarity);
        }
        break;
    case PROP_PRESENT_VALUE:
        if (bi) {
            // The no-value marker 255 is not a binary state, so it is reported as 0. A client
            // tells this from a real inactive state by the reliability, which the setter makes
            // unreliable for that marker.
            return encode_application_enumerated(apdu, bi->PresentValue == BvNull ? 0 : bi->PresentValue);
        }
        if (bv) {
            return encode_application_enumerated(apdu, Binary_Value_Present_Value(bv));
        }
        // Reached only when both bi and bv are null, and the check on c above then guarantees that
        // msv is not.
        return encode_application_unsigned(apdu, Multistate_Value_Present_Value(msv));
    case PROP_PRIORITY_ARRAY:
        if (bv) {
            return vbg_encode_priority_array<uint32_t, encode_application_enumerated>(rp, bv->PriorityArray);
        }
        if (msv) {
            return vbg_encode_priority_array<uint8_t, EncodeState>(rp, msv->PriorityArray);
        }
        break;
    case PROP_RELIABILITY: return encode_application_enumerated(apdu, c->Reliability);
    case PROP_RELINQUISH_DEFAULT:
        if (bv) {
            return encode_application_enumerated(apdu, bv->RelinquishDefault);
        }
        if (msv) {
            // Matches the fallback in Multistate_Value_Present_Value, which is 1 when no slot is
            // commanded. The two must change together.
            return encode_application_unsigned(apdu, 1);
        }
        break;
    case PROP_STATE_TEXT:
        if (msv) {
            return vbg_encode_array(rp, msv->NumberOfStates, EncodeStateText, msv);
        }
        break;
    case PROP_STATUS_FLAGS:
        // For a BI the alarm flag follows the fault flag, in line with the event state above.
        // StatusList applies the same rule to value lists, so reads and notifications agree.
        if (bi) {
            return vbg_encode_status_flags(apdu, fault, fault, false, oos);
        }
        return vbg_encode_status_flags(apdu, vbg_event_state(c) != EVENT_STATE_NORMAL, fault, false, oos);
    default: break;
    }
    return vbg_read_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
}

// Active_Text and Inactive_Text writes. NULL clears the text.
bool WriteText(BACNET_WRITE_PROPERTY_DATA* wp, const BACNET_APPLICATION_DATA_VALUE& v, std::string* text, bool* set,
               const char* log_format)
{
    // With the flag lowered, the next read takes the unset branch of EncodeOptionalText and
    // answers an empty value.
    if (v.tag == BACNET_APPLICATION_TAG_NULL) {
        text->clear();
        *set = false;
        if (log_format) {
            vbs_logf(VBS_DEBUG, log_format, "NULL");
        }
        return true;
    }
    // The check comes before the assignment, so a refused string leaves the old text and flag in
    // place.
    if (!write_property_string_valid(wp, &v, 32)) {
        return false;
    }
    *text = characterstring_value(&v.type.Character_String);
    *set = true;
    // The format must contain exactly one %s. A null format turns logging off, which is how
    // WriteBv calls this.
    if (log_format) {
        vbs_logf(VBS_DEBUG, log_format, text->c_str());
    }
    return true;
}

// Handles network writes to a BI. The object, the array index, the write permission and the
// decoding are checked in that order before the switch, so each case can rely on a valid object
// and a decoded value.
bool WriteBi(BACNET_WRITE_PROPERTY_DATA* wp)
{
    VbgBinaryInput* r = Bi::Find(wp->object_instance);
    if (!r) {
        vbs_logf(VBS_WARNING, "[BI] could not get instance");
        return vbg_write_error(wp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    // No property written here is an array, so one test covers all cases.
    if (wp->array_index != BACNET_ARRAY_ALL) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    BACNET_APPLICATION_DATA_VALUE v;
    if (!vbg_write_allowed(wp, &r->Common) || !vbg_decode_write_value(wp, &v)) {
        return false;
    }
    switch (wp->object_property) {
    case PROP_ACTIVE_TEXT: return WriteText(wp, v, &r->ActiveText, &r->HasActiveText, "[BI] active text set to %s");
    case PROP_INACTIVE_TEXT:
        return WriteText(wp, v, &r->InactiveText, &r->HasInactiveText, "[BI] inactive text set to %s");
    case PROP_OUT_OF_SERVICE: return vbg_write_out_of_service(wp, v, &r->Common);
    case PROP_POLARITY:
        if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_ENUMERATED)) {
            return false;
        }
        // The range is tested on the full enumerated value before it is narrowed to a byte; after
        // the cast, 256 would pass as 0.
        if (v.type.Enumerated > POLARITY_REVERSE) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        r->Polarity = (uint8_t)v.type.Enumerated;
        return true;
    case PROP_PRESENT_VALUE:
        // While the input is in service its value comes from the gateway's own side. A client may
        // override it only after setting Out_Of_Service.
        if (!Binary_Input_Out_Of_Service(r)) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        }
        if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_ENUMERATED)) {
            return false;
        }
        // Also keeps a client from writing 255, which the setter would take as the no-value
        // marker.
        if (v.type.Enumerated > BINARY_ACTIVE) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        Binary_Input_Present_Value_Set(r, v.type.Enumerated);
        return true;
    case PROP_RELIABILITY:
        if (!write_property_type_valid(wp, &v, BACNET_APPLICATION_TAG_ENUMERATED)) {
            return false;
        }
        r->Common.Reliability = (uint8_t)v.type.Enumerated;
        return true;
    // These exist but are read-only, so they answer access denied, whereas the default branch
    // reports an unknown property.
    case PROP_DESCRIPTION:
    case PROP_EVENT_STATE:
    case PROP_OBJECT_IDENTIFIER:
    case PROP_OBJECT_NAME:
    case PROP_OBJECT_TYPE:
    case PROP_STATUS_FLAGS: return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    default: return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

// A state written as `tag` within low..high.
template <typename T> auto DecodeState(uint8_t tag, uint32_t low, uint32_t high)
{
    // Captures by value, since the returned lambda is used after this call's parameters are gone.
    // It fills *out even when it returns false, so the caller must test the result before using
    // the state.
    return [=](const BACNET_APPLICATION_DATA_VALUE& v, T* out) {
        uint64_t value = tag == BACNET_APPLICATION_TAG_ENUMERATED ? v.type.Enumerated : v.type.Unsigned_Int;
        *out = (T)value;
        // Compares the 64-bit value rather than *out, so a number too large for T is refused
        // instead of being accepted after truncation. The tag test also confirms that the union
        // member read above was the right one.
        return v.tag == tag && value >= low && value <= high;
    };
}

// Fills the extra validation argument of vbg_write_commandable. DecodeState has already checked
// the range, so nothing is left to refuse.
bool AnyState(uint32_t)
{
    return true;
}

// A commanded state: COV-changed when it differs from the slot's old state (only the
// COV task clears the flag); reliable from now on.
void SetChanged(VbgObjectCommon* c, bool changed)
{
    if (changed) {
        vbg_mark_cov_changed(c);
    }
    // Done even for an unchanged state: configuration leaves the object unreliable with its
    // default in a slot, and a first command equal to that default must still make it reliable.
    vbg_set_reliability(c, RELIABILITY_NO_FAULT_DETECTED);
}

bool WriteBv(BACNET_WRITE_PROPERTY_DATA* wp)
{
    VbgBinaryValue* r = Bv::Find(wp->object_instance);
    if (!r) {
        return vbg_write_error(wp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    BACNET_APPLICATION_DATA_VALUE v;
    if (!vbg_write_allowed(wp, &r->Common) || !vbg_decode_write_value(wp, &v)) {
        return false;
    }
    switch (wp->object_property) {
    case PROP_ACTIVE_TEXT: return WriteText(wp, v, &r->ActiveText, &r->HasActiveText, nullptr);
    case PROP_INACTIVE_TEXT: return WriteText(wp, v, &r->InactiveText, &r->HasInactiveText, nullptr);
    case PROP_OUT_OF_SERVICE: return vbg_write_out_of_service(wp, v, &r->Common);
    case PROP_PRESENT_VALUE:
        // BvNull is passed as the empty-slot marker and the decoder accepts only 0 and 1, so a
        // client cannot send the marker as an ordinary state.
        return vbg_write_commandable(
            wp, r, v, BvNull, DecodeState<uint32_t>(BACNET_APPLICATION_TAG_ENUMERATED, BINARY_INACTIVE, BINARY_ACTIVE),
            AnyState, Binary_Value_Present_Value_Set, OBJECT_BINARY_VALUE);
    default: return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
}

bool WriteMsv(BACNET_WRITE_PROPERTY_DATA* wp)
{
    VbgMultistateValue* r = Msv::Find(wp->object_instance);
    if (!r) {
        vbs_logf(VBS_SEVERE, "[MSV] msv-%u not found", wp->object_instance);
        return vbg_write_error(wp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    // State texts and the priority array are real arrays, so an index on them is let through. They
    // then reach the switch and are refused as read-only, the more fitting error.
    if (wp->array_index != BACNET_ARRAY_ALL && wp->object_property != PROP_STATE_TEXT &&
        wp->object_property != PROP_PRIORITY_ARRAY) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    BACNET_APPLICATION_DATA_VALUE v;
    if (!vbg_write_allowed(wp, &r->Common) || !vbg_decode_write_value(wp, &v)) {
        return false;
    }
    switch (wp->object_property) {
    case PROP_OUT_OF_SERVICE: return vbg_write_out_of_service(wp, v, &r->Common);
    case PROP_PRESENT_VALUE:
        // States start at 1, which leaves 0 free as the empty-slot marker. The upper limit is this
        // object's own state count, so with three states a written 4 is refused.
        return vbg_write_commandable(
            wp, r, v, (uint32_t)0, DecodeState<uint32_t>(BACNET_APPLICATION_TAG_UNSIGNED_INT, 1, r->NumberOfStates),
            AnyState, Multistate_Value_Present_Value_Set, OBJECT_MULTI_STATE_VALUE);
    case PROP_DESCRIPTION:
    case PROP_EVENT_STATE:
    case PROP_NUMBER_OF_STATES:
    case PROP_OBJECT_IDENTIFIER:
    case PROP_OBJECT_NAME:
    case PROP_OBJECT_TYPE:
    case PROP_PRIORITY_ARRAY:
    case PROP_RELIABILITY:
    case PROP_RELINQUISH_DEFAULT:
    case PROP_STATE_TEXT:
    case PROP_STATUS_FLAGS: return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    default: return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

// Completes a value list from an already encoded present value. With input set, alarm follows the
// fault as in ReadBinary; otherwise it comes from the event state.
bool StatusList(BACNET_PROPERTY_VALUE* list, const VbgObjectCommon* c, uint8_t* pv, int pv_len, bool input)
{
    uint8_t flags[8];
    bool fault = c->Reliability != RELIABILITY_NO_FAULT_DETECTED;
    bool alarm = input ? fault : vbg_event_state(c) != EVENT_STATE_NORMAL;
    // The flags are encoded while the arguments are evaluated, so the buffer is filled before
    // vbg_value_list runs.
    return vbg_value_list(list, pv, pv_len, flags,
                          vbg_encode_status_flags(flags, alarm, fault, false,
                                                  vbg_status_bit(c, VBG_STATUS_OUT_OF_SERVICE)));
}

bool ValueListBi(uint32_t instance, BACNET_PROPERTY_VALUE* list)
{
    VbgBinaryInput* r = Bi::Find(instance);
    if (!r) {
        return false;
    }
    uint32_t v = r->PresentValue;
    // Reversed polarity swaps the two states, 1 to 0 and 0 to 1. The limit keeps the marker 255
    // out of the swap, which would otherwise turn it into active.
    if (r->Polarity == POLARITY_REVERSE && v <= BINARY_ACTIVE) {
        v = v == BINARY_ACTIVE ? BINARY_INACTIVE : BINARY_ACTIVE;
    }
    uint8_t pv[8];
    return StatusList(list, &r->Common, pv, encode_application_enumerated(pv, v), true);
}

bool ValueListBv(uint32_t instance, BACNET_PROPERTY_VALUE* list)
{
    VbgBinaryValue* r = Bv::Find(instance);
    uint8_t pv[8];
    // The test on r short-circuits, so an unknown instance returns false before its value is read
    // or encoded.
    return r && StatusList(list, &r->Common, pv, encode_application_enumerated(pv, Binary_Value_Present_Value(r)),
                           false);
}

bool ValueListMsv(uint32_t instance, BACNET_PROPERTY_VALUE* list)
{
    VbgMultistateValue* r = Msv::Find(instance);
    uint8_t pv[8];
    return r && StatusList(list, &r->Common, pv,
                           encode_application_unsigned(pv, Multistate_Value_Present_Value(r)), false);
}

bool ByIndexBi(size_t i, void** r, uint32_t* n)
{
    return Bi::Get_By_Index(i, r, n);
}

bool ByIndexBv(size_t i, void** r, uint32_t* n)
{
    return Bv::Get_By_Index(i, r, n);
}

bool ByIndexMsv(size_t i, void** r, uint32_t* n)
{
    return Msv::Get_By_Index(i, r, n);
}

} // namespace

// The initialisers are positional and must keep the field order of VbgObjectRow. All three rows
// share ReadBinary, which tells the types apart by the request's object type.
const VbgObjectRow Vbg_Binary_Input_Row = {OBJECT_BINARY_INPUT, InitBi, VBG_ROW_LOOKUPS(Bi), ReadBinary, WriteBi,
                                           ListsBi, nullptr, nullptr, ValueListBi, Bi::COV, Bi::COV_Clear, ByIndexBi};
const VbgObjectRow Vbg_Binary_Value_Row = {OBJECT_BINARY_VALUE, InitBv, VBG_ROW_LOOKUPS(Bv), ReadBinary, WriteBv,
                                           ListsBv, nullptr, nullptr, ValueListBv, Bv::COV, Bv::COV_Clear, ByIndexBv};
const VbgObjectRow Vbg_Multistate_Value_Row = {OBJECT_MULTI_STATE_VALUE, InitMsv,   VBG_ROW_LOOKUPS(Msv),
                                               ReadBinary,               WriteMsv,  ListsMsv,
                                               nullptr,                  nullptr,   ValueListMsv,
                                               Msv::COV,                 Msv::COV_Clear, ByIndexMsv};

void vbg_binary_release(void)
{
    Bi::Free();
    Bv::Free();
    Msv::Free();
}

bool Binary_Input_Out_Of_Service(const VbgBinaryInput* r)
{
    return vbg_status_bit(&r->Common, VBG_STATUS_OUT_OF_SERVICE);
}

// Stores a state, or BvNull for a lost value, and derives the reliability from it. A first 0 after
// startup differs from 255, so it counts as a change. The range is the caller's duty; WriteBi
// checks it beforehand.
void Binary_Input_Present_Value_Set(VbgBinaryInput* r, uint32_t v)
{
    if (v != r->PresentValue) {
        vbg_mark_cov_changed(&r->Common);
        // Logged before the assignment below, while the old value is still there to print.
        vbs_logf(VBS_FINEST, "[BI] %s changed from %d to %d", r->Common.Name.c_str(), (int)r->PresentValue, (int)v);
    }
    r->PresentValue = v;
    r->Common.Reliability = v == BvNull ? RELIABILITY_UNRELIABLE_OTHER : RELIABILITY_NO_FAULT_DETECTED;
}

bool Binary_Value_Out_Of_Service(const VbgBinaryValue* r)
{
    return vbg_status_bit(&r->Common, VBG_STATUS_OUT_OF_SERVICE);
}

// The effective state is worked out from the slots on each call and not stored, so a changed slot
// takes effect at once. RelinquishDefault applies when all slots are empty.
uint32_t Binary_Value_Present_Value(const VbgBinaryValue* r)
{
    return vbg_priority_value(r->PriorityArray, r->RelinquishDefault);
}

// Puts a state, or BvNull to release it, into one priority slot. If the slot is refused, neither
// the change flag nor the reliability is touched.
bool Binary_Value_Present_Value_Set(VbgBinaryValue* r, uint32_t v, unsigned priority)
{
    uint32_t old;
    if (!vbg_command_slot(r->PriorityArray, priority, v, &old)) {
        vbg_check(false, "[BV] could not set value[%u] to %d", priority, (int)v);
        return false;
    }
    // The comparison is with the slot's own old content, so a command hidden by a higher priority
    // also counts as a change.
    SetChanged(&r->Common, v != old);
    return true;
}

bool Multistate_Value_Out_Of_Service(const VbgMultistateValue* r)
{
    return vbg_status_bit(&r->Common, VBG_STATUS_OUT_OF_SERVICE);
}

uint32_t Multistate_Value_Present_Value(const VbgMultistateValue* r)
{
    // The cast gives the fallback the same type as the slots, as a plain 1 would be an int.
    return vbg_priority_value(r->PriorityArray, (uint8_t)1);
}

bool Multistate_Value_Present_Value_Set(VbgMultistateValue* r, uint32_t v, unsigned priority)
{
    uint8_t old;
    // Zero releases the slot and skips the range check. Other values are checked before the cast
    // to a byte, since 257 would otherwise be stored as state 1.
    if (!(v == 0 || vbg_check(v >= 1 && v <= r->NumberOfStates, "[MSV] newValue %u out of range", v)) ||
        !vbg_command_slot(r->PriorityArray, priority, (uint8_t)v, &old)) {
        vbg_check(false, "[MSV] could not set value[%u] to %d", priority, (int)v);
        return false;
    }
    SetChanged(&r->Common, v != old);
    return true;
}
