// Recording JSON formatter.
//
// Turns a stream of decoded recording records (vm-kelo-file) into the JSON
// document the user interface shows as a table of bus values:
//
//   {"headers": [{"id", "description", "channel", "destination_address",
//                 "source_address", "protocol_version", "command", "info",
//                 "destination_name", "source_name",
//                 "fields": [{"id", "name", "unit", "unit_code"}, ...]}, ...],
//    "headerset_stats": {"headerset_count", "min_timestamp", "max_timestamp"},
//    "headersets": [{"timestamp", "packets": [{"header_index", "timestamp",
//                     "field_values": [{"field_index", "raw_value", "value"}, ...]}, ...]}, ...]}
//
// One header per packet kind, in order of first appearance; "header_index"
// is the position of the packet's own header in "headers". Timestamps are
// the record time in seconds (milliseconds / 1000.0) as doubles. A field
// whose bytes the packet does not carry (wholly or in part) has null as
// "raw_value" and "value": a partial sum is never shown as a value.
// "raw_value" is the field's decimal value as the nearest double (raw
// integer divided by 10 to the precision).
//
// Usage: Initialize, ProcessRecord for each record in file order,
// CreateJsonObject, Finalize. Single-threaded; the bus description is borrowed
// and may be shared with other users.
#pragma once

#include <json-c/json.h>

#include <vector>

#include "vm-error.h"
#include "vm-kelo-file.h"
#include "vm-kelo-spec.h"

// Caller-owned; declare it value-initialised ({}).
struct VmOrxJsonFormatter {
    VmKeloSpec* Spec;                  // borrowed
    json_object* Headers;              // one header object per packet kind
    json_object* Headersets;           // one object per header-set record
    json_object* CurrentHeaderset;     // the newest header set, or null
    json_object* CurrentPackets;       // its "packets" array, or null
    int Channel;                       // of the records that follow; 0 after each header set
    int HeadersetCount;
    double MinTimestamp;               // seconds
    double MaxTimestamp;
    // The packet description of each entry of Headers, in the same order.
    std::vector<const VmKeloSpecPacket*> HeaderPackets;
};

// Creates the two arrays ("Unable to create header array", "Unable to
// create headerset array"); all counters 0.
[[nodiscard]] VmError* Vm_OrxJsonFormatter_Initialize(VmOrxJsonFormatter* formatter, VmKeloSpec* spec);
// Adds what the record contributes: a header set (0x44) starts a new set and
// resets the channel to 0, a channel record (0x77) sets it, a packet (0x66)
// of protocol 0x10 adds its header when the kind is new and, inside a header
// set, its decoded values. Other records and protocols are ignored. Errors:
// the bus description look-up's, "Unable to create ..." on allocation failure.
[[nodiscard]] VmError* Vm_OrxJsonFormatter_ProcessRecord(VmOrxJsonFormatter* formatter, const VmKeloRecord* record);
// Builds the document into *outObject (owned by the caller); its arrays are
// shared with the formatter until Finalize. Errors: "Unable to create root
// object", "Unable to create headerset stats object".
[[nodiscard]] VmError* Vm_OrxJsonFormatter_CreateJsonObject(VmOrxJsonFormatter* formatter, json_object** outObject);
// Drops the formatter's references; a document made before stays valid.
[[nodiscard]] VmError* Vm_OrxJsonFormatter_Finalize(VmOrxJsonFormatter* formatter);
