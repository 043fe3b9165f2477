// JSON in and out of bus messages (json-c objects and text).
#pragma once

#include <json-c/json.h>
#include <stdbool.h>

#include "blob.h"

#ifdef __cplusplus
extern "C" {
#endif

// Adds every member of the JSON object to the message table (a member of
// the same name is replaced). False when `obj` is not an object or memory
// runs out.
bool blobmsg_add_object(struct blob_buf* b, json_object* obj);
// The same from JSON text holding an object.
bool blobmsg_add_json_from_string(struct blob_buf* b, const char* str);
// The message as JSON text in a new string the caller frees; `list` true
// gives the table with its outer braces, false only its members. Null when
// the message is damaged or memory runs out.
char* blobmsg_format_json(struct blob_attr* attr, bool list);

#ifdef __cplusplus
}
#endif
