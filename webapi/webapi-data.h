// The web API's data methods: live values decoded with the bus
// bus description, the current packets as bytes, display units, filters and
// views with their data documents, recording days, erasure, navigation bar.
//
// Filters ("/etc/vemra/filters.json") and views ("/etc/vemra/views.json")
// are JSON arrays of the user interface's documents; only their boolean
// members "publicAccess" and "showInNavBar" mean something here. A missing
// or unreadable list reads as empty; lists and data documents are replaced
// whole and durably (a failed write leaves the old file).
//
// Handlers have the form of `WebapiMethodHandler` (webapi.h).
#pragma once

#include "vm-kelo-spec.h"
#include "webapi.h"

VmError* __ProcessDataGetCurrentDataRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataGetCurrentBinaryDataRequest(WebapiRequest*, const char*, json_object*, json_object**);
// "systemGetConfig" with the five preferred units of section "data".
VmError* __ProcessDataGetConfigRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataSetConfigRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataGetFiltersRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataSetFiltersRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataGetFilterDataRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataSetFilterDataRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataGetViewsRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataSetViewsRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataGetViewDataRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataSetViewDataRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataGetDataDatecodesRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDataEraseAllRequest(WebapiRequest*, const char*, json_object*, json_object**);
// Filters and views marked "showInNavBar"; a caller without a session sees
// only those also marked "publicAccess".
VmError* __ProcessDataGetNavBarItemsRequest(WebapiRequest*, const char*, json_object*, json_object**);

// The recording JSON of a recording file, decoded with the bus description; a
// file that cannot be read has no packets, a damaged record ends the reading
// with its decoding error.
VmError* __CreateRecordingJson(VmKeloSpec* Spec, const char* Path, json_object** pResultObject);
