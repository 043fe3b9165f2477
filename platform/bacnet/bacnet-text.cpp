/*
 * Turns an object type number into its protocol name by indexing a constant table, with two fixed
 * words for the numbers past its end.
 */
#include "bacnet-text.h"

const char* bactext_object_type_name(unsigned object_type)
{
    // The position in the table is the type number, so the order must stay as it is and a new name
    // can go in only at the end: index 8 gives "device" and the last entry, 64,
    // "color-temperature".
    static const char* const names[] = {
        "analog-input", "analog-output", "analog-value", "binary-input", "binary-output", "binary-value",
        "calendar", "command", "device", "event-enrollment", "file", "group", "loop", "multi-state-input",
        "multi-state-output", "notification-class", "program", "schedule", "averaging", "multi-state-value",
        "trend-log", "life-safety-point", "life-safety-zone", "accumulator", "pulse-converter", "event-log",
        "global-group", "trend-log-multiple", "load-control", "structured-view", "access-door", "timer",
        "access-credential", "access-point", "access-rights", "access-user", "access-zone", "credential-data-input",
        "network-security", "bitstring-value", "characterstring-value", "datepattern-value", "date-value",
        "datetimepattern-value", "datetime-value", "integer-value", "large-analog-value", "octetstring-value",
        "positive-integer-value", "timepattern-value", "time-value", "notification-forwarder", "alert-enrollment",
        "channel", "lighting-output", "binary-lighting-output", "network-port", "elevator-group", "escalator",
        "lift", "staging", "audit-log", "audit-reporter", "color", "color-temperature"};
    // The bound comes from the table itself, so an added name needs no other change here.
    if (object_type < sizeof names / sizeof names[0]) {
        return names[object_type];
    }
    // Numbers between the table and the proprietary range, such as 65, fall through to "reserved",
    // as do those from MAX_BACNET_OBJECT_TYPE up.
    if (object_type >= OBJECT_PROPRIETARY_MIN && object_type < MAX_BACNET_OBJECT_TYPE) {
        return "proprietary";
    }
    return "reserved";
}
