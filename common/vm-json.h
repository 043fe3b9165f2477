// Typed getters over json-c objects, and reading a JSON file.
//
// `obj` may be null, which reads as an object without the member. Out
// parameters are optional and written only when the getter reports success.
#pragma once

#include <json-c/json.h>

#include "vm-error.h"

// The member when it has the given type, else null (owned by `obj`).
json_object* Vm_Json_GetJsonPropertyIfType(json_object* obj, const char* key, json_type type);
// The member's characters when it is a string, else null (owned by `obj`).
const char* Vm_Json_GetJsonPropertyIfString(json_object* obj, const char* key);

// "As": any member, converted as json-c converts it; "If": only a member of
// that very type (an integer member is no double). Both return whether such
// a member exists.
bool Vm_Json_GetJsonPropertyAsInt(json_object* obj, const char* key, int* outValue);
bool Vm_Json_GetJsonPropertyIfInt(json_object* obj, const char* key, int* outValue);
bool Vm_Json_GetJsonPropertyAsDouble(json_object* obj, const char* key, double* outValue);
bool Vm_Json_GetJsonPropertyIfDouble(json_object* obj, const char* key, double* outValue);
bool Vm_Json_GetJsonPropertyAsBool(json_object* obj, const char* key, bool* outValue);
bool Vm_Json_GetJsonPropertyIfBool(json_object* obj, const char* key, bool* outValue);

// Releases the object in the slot and clears the slot; a null or empty slot
// is ignored.
void Vm_Json_FreeObject(json_object** slot);
// Parses the file into a new object the caller owns; "Unable to parse JSON
// file" and a null out on failure.
VmError* Vm_Json_CreateObjectFromJsonFile(const char* path, json_object** outObject);
