// The checks of uploaded Modbus register maps and BACnet configurations,
// which the web API runs at upload and again at apply. They keep nothing.
#pragma once

#include <json-c/json.h>
#include <stddef.h>

#include "sds.h"
#include "vm-error.h"

// Loads the register map image whole (the loader's errors); hands out its
// documentation, or null when it has none or an empty one (`pDocumentation`
// optional).
VmError* __CheckRegisterMap(const void* Bytes, size_t Length, sds* pDocumentation);

// Checks a BACnet configuration upload and hands out its JSON text and the
// container to store. An upload whose first byte is 0x88 is a container: an
// array of exactly 8 items (device name, oem, version texts; bus address
// 0..65535; versionMr and buildTimestamp 0..2^32-1; the JSON text; null or a
// custom bus specification that the bus-description reader loads), nothing
// after it, kept as it is. Anything else is the JSON text, from which the
// container is built. The JSON text must be one JSON document holding
// "meta" {"id" text, "versionMr" and "buildTimestamp" 0..2^32-1} and
// "device" {"kelo" {"keloid" 0..65535}}.
VmError* __CheckBacnetUpload(const void* Bytes, size_t Length, sds* pJsonText, sds* pContainer);

// One whole JSON document of `Length` bytes ("Unable to parse config").
VmError* __ParseJsonText(const char* Text, size_t Length, json_object** pDocument);
