// Protocol names for log lines.
#pragma once

#include "bacnet-types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The object type's protocol name ("analog-input"); "proprietary" for 128..1023
// and "reserved" for other numbers the layer does not name.
const char* bactext_object_type_name(unsigned object_type);

#ifdef __cplusplus
}
#endif
