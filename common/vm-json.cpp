/*
 * Looks up members of json-c objects by key and hands them out either strictly typed or converted.
 * The strict getters share one typed lookup, while the converting ones ask separately whether the
 * member exists, because json-c represents a JSON null as a null pointer. Getters take no
 * reference, so what they return lives only as long as the object it came from. The file reader
 * creates an object for the caller, and the release function gives it back.
 */
#include "vm-json.h"

namespace {

json_object* __Member(json_object* obj, const char* key) {
    json_object* member = nullptr;
    // An absent key and a JSON null both come out as null here, so the strict getters treat them
    // alike.
    if (obj == nullptr || key == nullptr || !json_object_object_get_ex(obj, key, &member)) return nullptr;
    return member;
}

// A member that exists (json-c gives null for a JSON null member too; that
// one exists all the same).
bool __Has(json_object* obj, const char* key, json_object** member) {
    *member = nullptr;
    // The result is json-c's own answer about presence, so it can be true while `*member` is null.
    return obj != nullptr && key != nullptr && json_object_object_get_ex(obj, key, member);
}

}  // namespace

json_object* Vm_Json_GetJsonPropertyIfType(json_object* obj, const char* key, json_type type) {
    json_object* member = __Member(obj, key);
    return member != nullptr && json_object_is_type(member, type) ? member : nullptr;
}

const char* Vm_Json_GetJsonPropertyIfString(json_object* obj, const char* key) {
    json_object* member = Vm_Json_GetJsonPropertyIfType(obj, key, json_type_string);
    return member != nullptr ? json_object_get_string(member) : nullptr;
}

bool Vm_Json_GetJsonPropertyAsInt(json_object* obj, const char* key, int* outValue) {
    json_object* member;
    if (!__Has(obj, key, &member)) return false;
    // For a JSON null json-c converts the null pointer to 0, so the getter reports true with 0.
    if (outValue != nullptr) *outValue = json_object_get_int(member);
    return true;
}

bool Vm_Json_GetJsonPropertyIfInt(json_object* obj, const char* key, int* outValue) {
    json_object* member = Vm_Json_GetJsonPropertyIfType(obj, key, json_type_int);
    if (member == nullptr) return false;
    // json-c clamps to the range of int: 3000000000 is read as 2147483647.
    if (outValue != nullptr) *outValue = json_object_get_int(member);
    return true;
}

bool Vm_Json_GetJsonPropertyAsDouble(json_object* obj, const char* key, double* outValue) {
    json_object* member;
    if (!__Has(obj, key, &member)) return false;
    if (outValue != nullptr) *outValue = json_object_get_double(member);
    return true;
}

bool Vm_Json_GetJsonPropertyIfDouble(json_object* obj, const char* key, double* outValue) {
    json_object* member = Vm_Json_GetJsonPropertyIfType(obj, key, json_type_double);
    if (member == nullptr) return false;
    if (outValue != nullptr) *outValue = json_object_get_double(member);
    return true;
}

bool Vm_Json_GetJsonPropertyAsBool(json_object* obj, const char* key, bool* outValue) {
    json_object* member;
    if (!__Has(obj, key, &member)) return false;
    // json-c's conversion counts a non-empty string as true, so even the text "false" gives true.
    if (outValue != nullptr) *outValue = json_object_get_boolean(member) != 0;
    return true;
}

bool Vm_Json_GetJsonPropertyIfBool(json_object* obj, const char* key, bool* outValue) {
    json_object* member = Vm_Json_GetJsonPropertyIfType(obj, key, json_type_boolean);
    if (member == nullptr) return false;
    if (outValue != nullptr) *outValue = json_object_get_boolean(member) != 0;
    return true;
}

void Vm_Json_FreeObject(json_object** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    // This drops one reference; the object is freed only when no other holder remains.
    json_object_put(*slot);
    *slot = nullptr;
}

VmError* Vm_Json_CreateObjectFromJsonFile(const char* path, json_object** outObject) {
    VM_ASSERT(outObject != nullptr);
    // The slot is overwritten without a release, so an object still in it would leak.
    VM_ASSERT(*outObject == nullptr);
    json_object* obj = path != nullptr ? json_object_from_file(path) : nullptr;
    if (obj == nullptr) return VM_ERROR_APP("Unable to parse JSON file");
    *outObject = obj;
    return nullptr;
}
