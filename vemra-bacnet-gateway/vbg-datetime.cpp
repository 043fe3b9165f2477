// DateTime Value (44): a controller's date and time, running on between bus updates.
#include <time.h>

#include "kcd_comm.h"
#include "vbg-type-module.h"

namespace {

using Dtv = VbgTypeModule<VbgDateTimeValue>;

// Property identifiers ended by -1, from which Device_Objects_Property_List builds the property
// list. An identifier added here also needs a case in ReadDtv unless Device_Read_Property answers
// it first.
const int DtvRequired[] = {75, 77, 79, 85, 111, -1};
const int DtvOptional[] = {36, 81, 28, 103, -1};
const int None[] = {-1};

bool ConfigureDtv(json_object* entry, VbgDateTimeValue* r)
{
    // The three extra bindings start as the device's own, or as empty ones while no device exists,
    // so the optional sections below are read just when they are present.
    r->DateReadBinding = r->TimeWriteBinding = r->TimeReadBinding = Device_Binding() ? *Device_Binding()
                                                                                      : VbgBinding{};
    if (!vbg_read_binding(entry, &r->DateReadBinding, "date-refresh")) {
        return false;
    }
    if (jsoncfg_get_object(entry, "time-write") && !vbg_read_binding(entry, &r->TimeWriteBinding, "time-write")) {
        return false;
    }
    if (jsoncfg_get_object(entry, "time-refresh") &&
        !vbg_read_binding(entry, &r->TimeReadBinding, "time-refresh")) {
        return false;
    }
    int64_t format;
    if (!vbg_check(jsoncfg_get_int64(entry, "format", &format), "missing section %s", "format")) {
        return false;
    }
    r->Format = (uint8_t)format;
    // Stamped with the current time so that a freshly configured object is not reported unreliable
    // before its first bus update.
    r->LastUpdate = vbg_wall_clock();
    DateTime_Value_Reliability_Update(r);
    return true;
}

bool InitDtv(json_object* config, const VbgBinding* device)
{
    return Dtv::Init(config, device, "datetime-values",
                     {"[DTV]", "DateTime_Value", "DateTime-Values", "DateTime-Value", "dtv", true}, ConfigureDtv);
}

void ListsDtv(const int** required, const int** optional, const int** proprietary)
{
    *required = DtvRequired;
    *optional = DtvOptional;
    *proprietary = None;
}

// Works in UTC, as ToUnix does, so converting there and back does not shift the time. Example:
// 978393600 gives 2001-01-02 00:00:00.
void FromUnix(int64_t seconds, BACNET_DATE_TIME* out)
{
    time_t t = (time_t)seconds;
    struct tm tm;
    gmtime_r(&t, &tm);
    datetime_set_date(&out->date, (uint16_t)(tm.tm_year + 1900), (uint8_t)(tm.tm_mon + 1), (uint8_t)tm.tm_mday);
    datetime_set_time(&out->time, (uint8_t)tm.tm_hour, (uint8_t)tm.tm_min, (uint8_t)tm.tm_sec, 0);
}

int64_t ToUnix(const BACNET_DATE_TIME* dt)
{
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. The
    // weekday is not passed on because timegm ignores it.
    tm.tm_year = dt->date.year > 1900 ? dt->date.year - 1900 : dt->date.year;
    tm.tm_mon = dt->date.month - 1;
    tm.tm_mday = dt->date.day;
    tm.tm_hour = dt->time.hour;
    tm.tm_min = dt->time.min;
    tm.tm_sec = dt->time.sec;
    return (int64_t)timegm(&tm);
}

int ReadDtv(BACNET_READ_PROPERTY_DATA* rp)
{
    VbgDateTimeValue* r = Dtv::Find(rp->object_instance);
    if (!r) {
        return vbg_read_error(rp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    if (rp->array_index != BACNET_ARRAY_ALL) {
        return vbg_read_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    }
    uint8_t* apdu = rp->application_data;
    const VbgObjectCommon* c = &r->Common;
    // The verdict depends on the current clock, so it is refreshed before the switch; Reliability
    // and Status_Flags then match the moment of the read.
    DateTime_Value_Reliability_Update(r);
    switch (rp->object_property) {
    case PROP_DESCRIPTION: return vbg_encode_text(apdu, c->Description);
    case PROP_EVENT_STATE: return encode_application_enumerated(apdu, vbg_event_state(c));
    case PROP_OBJECT_NAME: return vbg_encode_text(apdu, c->Name);
    case PROP_OUT_OF_SERVICE: return encode_application_boolean(apdu, DateTime_Value_Out_Of_Service(r));
    case PROP_PRESENT_VALUE: {
        BACNET_DATE_TIME dt;
        DateTime_Value_Present_Value(r, &dt);
        int len = encode_application_date(apdu, &dt.date);
        // Date and time form one value and are encoded back to back. With a null buffer just the
        // lengths are added up, so the null pointer must not be offset.
        return len + encode_application_time(apdu ? apdu + len : nullptr, &dt.time);
    }
    case PROP_RELIABILITY: return encode_application_enumerated(apdu, c->Reliability);
    case PROP_STATUS_FLAGS:
        return vbg_encode_status_flags(apdu, false, c->Reliability != RELIABILITY_NO_FAULT_DETECTED, false,
                                       DateTime_Value_Out_Of_Service(r));
    default: return vbg_read_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

// A date and time with every field given and in range.
bool ValidDateTime(const BACNET_DATE& d, const BACNET_TIME& t)
{
    // Unspecified fields (255) fall outside these ranges, so a partial date is refused. A year
    // before 2001 would make the count of seconds since 2001 negative. The upper limit of the day
    // is left to datetime_day_of_week, whose 255 is taken as an invalid date.
    return d.year >= 2001 && d.year < 2155 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           datetime_day_of_week(d.year, d.month, d.day) != 255 && t.hour < 24 && t.min < 60 && t.sec < 60 &&
           (t.hundredths < 100);
}

// The checks come before the first change to the value, so a refused write leaves the record
// running on as it was.
bool WriteDtv(BACNET_WRITE_PROPERTY_DATA* wp)
{
    VbgDateTimeValue* r = Dtv::Find(wp->object_instance);
    if (!r) {
        return vbg_write_error(wp, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    }
    if (!vbg_write_allowed(wp, &r->Common)) {
        return false;
    }
    BACNET_APPLICATION_DATA_VALUE values[2];
    int count = bacapp_decode_application_data_list(wp->application_data, (uint32_t)wp->application_data_len,
                                                    values, 2);
    if (count <= 0) {
        return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    switch (wp->object_property) {
    case PROP_OUT_OF_SERVICE:
        if (count != 1 || !write_property_type_valid(wp, &values[0], BACNET_APPLICATION_TAG_BOOLEAN)) {
            // With one value the type check has already run and set the error; with two it was
            // skipped, so the error must be set here.
            return count == 1 ? false : vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        }
        vbg_set_out_of_service(&r->Common, values[0].type.Boolean);
        return true;
    case PROP_PRESENT_VALUE: {
        if (count != 2 || values[0].tag != BACNET_APPLICATION_TAG_DATE ||
            values[1].tag != BACNET_APPLICATION_TAG_TIME) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        }
        const BACNET_DATE& d = values[0].type.Date;
        const BACNET_TIME& t = values[1].type.Time;
        if (!ValidDateTime(d, t)) {
            return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
        // Out of service the write is taken and changes nothing (the value runs on as it was).
        if (DateTime_Value_Out_Of_Service(r)) {
            return true;
        }
        bool date_to_bus = r->Format & (DTV_W_BCD | DTV_W_EPOCHS_SINCE_2001);
        bool time_to_bus = r->Format & (DTV_W_MINUTES_PER_DAY | DTV_W_MINUTES_PER_WEEK);
        // The date goes out through the common binding and the time through TimeWriteBinding. Each
        // is checked just when Format holds a write format that uses it.
        if ((date_to_bus && !vbg_bus_writable(wp, &r->Common.Binding)) ||
            (time_to_bus && !vbg_bus_writable(wp, &r->TimeWriteBinding))) {
            return false;
        }
        // DateTime_Value_Present_Value adds the seconds since LastUpdate, so the stamp has to
        // restart together with the new value.
        r->LastUpdate = vbg_wall_clock();
        DateTime_Value_Reliability_Update(r);
        BACNET_DATE_TIME dt = {d, t};
        dt.time.sec = t.sec;
        if (r->Format & DTV_W_EPOCHS_SINCE_2001) {
            // 2001-01-02 00:01:00 is stored as 86460.
            r->DateValue = (uint32_t)(ToUnix(&dt) - DTV_SECONDS_1970_TO_2001);
        }
        if (r->Format & DTV_W_BCD) {
            // Stored as plain decimal digits: 2024-03-15 becomes 20240315.
            r->DateValue = (uint32_t)d.year * 10000 + d.month * 100u + d.day;
        }
        if (r->Format & DTV_W_MINUTES_PER_DAY) {
            // 13:45 becomes 825; the seconds are dropped.
            r->TimeValue = t.hour * 60u + t.min;
        }
        if (r->Format & DTV_W_MINUTES_PER_WEEK) {
            unsigned weekday = datetime_day_of_week(d.year, d.month, d.day);
            // Monday is day 1, hence the 1440 taken off: Tuesday 13:45 gives 45 + 780 + 2880 -
            // 1440 = 2265. With both time formats set, this one wins.
            r->TimeValue = t.min + t.hour * 60u + weekday * 1440u - 1440u;
        }
        kcd_send_object_value(OBJECT_DATETIME_VALUE, wp->object_instance);
        return true;
    }
    default: return vbg_write_error(wp, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
}

bool ByIndexDtv(size_t i, void** r, uint32_t* n)
{
    return Dtv::Get_By_Index(i, r, n);
}

} // namespace

// The null slots are functions this type does not offer. Device_COV, Device_Encode_Value_List and
// their like test the slot before calling it.
const VbgObjectRow Vbg_DateTime_Value_Row = {OBJECT_DATETIME_VALUE, InitDtv, VBG_ROW_LOOKUPS(Dtv), ReadDtv, WriteDtv,
                                             ListsDtv, nullptr, nullptr, nullptr, nullptr, nullptr, ByIndexDtv};

void vbg_datetime_release(void)
{
    Dtv::Free();
}

bool DateTime_Value_Out_Of_Service(const VbgDateTimeValue* r)
{
    return vbg_status_bit(&r->Common, VBG_STATUS_OUT_OF_SERVICE);
}

void DateTime_Value_Reliability_Update(VbgDateTimeValue* r)
{
    // Zero stands for never updated; a stamp later than now appears when the clock was set back.
    bool unreliable = r->LastUpdate == 0 || r->LastUpdate > vbg_wall_clock();
    vbg_set_reliability(&r->Common, unreliable ? RELIABILITY_UNRELIABLE_OTHER : RELIABILITY_NO_FAULT_DETECTED);
}

// Call this with the new DateValue or TimeValue in place. Moving LastUpdate alone would restart
// the running clock from the old value.
void DateTime_Value_Touch(VbgDateTimeValue* r)
{
    r->LastUpdate = vbg_wall_clock();
    DateTime_Value_Reliability_Update(r);
}

// Gives the value as it stood at the last update, without the time elapsed since. The formats are
// applied in turn and a later one overwrites just the fields it knows, so a date from one can be
// joined with a time from another.
void DateTime_Value_Compute(const VbgDateTimeValue* r, BACNET_DATE_TIME* out)
{
    // 255 is the BACnet mark for an unspecified field, and 2155 is the same for a year, 1900 +
    // 255.
    out->date = {2155, 255, 255, 255};
    out->time = {255, 255, 255, 255};
    if (r->Format & DTV_R_EPOCHS_SINCE_2001) {
        FromUnix((int64_t)r->DateValue + DTV_SECONDS_1970_TO_2001, out);
    }
    if (r->Format & DTV_R_BCD) {
        // 20240315 splits into day 15, month 3 and year 2024.
        out->date.day = (uint8_t)(r->DateValue % 100);
        out->date.month = (uint8_t)(r->DateValue / 100 % 100);
        out->date.year = (uint16_t)(r->DateValue / 10000 % 10000);
    }
    if (r->Format & DTV_R_MINUTES_PER_DAY) {
        out->time.hour = (uint8_t)(r->TimeValue / 60);
        out->time.min = (uint8_t)(r->TimeValue % 60);
        out->time.sec = 0;
    }
    if (r->Format & DTV_R_MINUTES_PER_WEEK) {
        // Reverses the sum in WriteDtv: 2265 gives weekday 2 and 825 minutes into the day, 13:45.
        out->date.wday = (uint8_t)(r->TimeValue / 1440 + 1);
        out->time.hour = (uint8_t)(r->TimeValue % 1440 / 60);
        out->time.min = (uint8_t)(r->TimeValue % 1440 % 60);
        out->time.sec = 0;
    }
}

// The detour through seconds carries midnight, month ends and leap years: 23:59:30 on 31 December
// with 45 seconds elapsed reads 00:00:15 on 1 January. It also derives the weekday from the date.
void DateTime_Value_Present_Value(VbgDateTimeValue* r, BACNET_DATE_TIME* out)
{
    DateTime_Value_Compute(r, out);
    int64_t seconds = ToUnix(out);
    int64_t now = vbg_wall_clock();
    // A stamp in the future adds nothing, so the value is not moved backwards.
    if (r->LastUpdate < now) {
        seconds += now - r->LastUpdate;
    }
    FromUnix(seconds, out);
    DateTime_Value_Reliability_Update(r);
}
