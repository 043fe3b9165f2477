// JSON form of an error (json-c).
#include <json-c/json.h>
#include <stdio.h>

#include "vm-error.h"

namespace {

// Adds `value` under `key`, or releases it and reports `failure`.
VmError* __Add(json_object* target, const char* key, json_object* value, const char* failure) {
    // Callers pass a json-c constructor's result straight in, so this one check covers a failed
    // creation for all of them.
    if (value == nullptr) return VM_ERROR_APP("%s", failure);
    // json-c takes over the caller's reference only when the add succeeds; after a failure it must
    // be released here. Either way the caller no longer owns `value`.
    if (json_object_object_add(target, key, value) != 0) {
        json_object_put(value);
        return VM_ERROR_APP("%s", failure);
    }
    return nullptr;
}

VmError* __Fill(const VmError* error, json_object* inner) {
    // Message must not be null, as sdslen reads the header in front of the text. Tracing appends
    // to Message, so the backtrace is part of this member.
    VM_TRY(__Add(inner, "message", json_object_new_string_len(error->Message, (int)sdslen(error->Message)),
                 "Unable to create message object"));
    VM_TRY(__Add(inner, "category", json_object_new_string(error->Category ? error->Category : ""),
                 "Unable to create category object"));
    if (Vm_Log_GetLogLevel() >= 5) {
        VM_TRY(__Add(inner, "filename", json_object_new_string(error->File ? error->File : ""),
                     "Unable to create filename object"));
        VM_TRY(__Add(inner, "line", json_object_new_int(error->Line), "Unable to create line object"));
        // Errors made without a function name, such as the regex, ubus and uci ones, get no "func"
        // member.
        if (error->Func != nullptr)
            VM_TRY(__Add(inner, "func", json_object_new_string(error->Func), "Unable to create func object"));
    }
    return nullptr;
}

}  // namespace

VmError* Vm_Error_CreateJsonObjectFromError(const VmError* error, json_object** outObject) {
    VM_ASSERT(outObject != nullptr);
    VM_ASSERT(*outObject == nullptr);
    json_object* out = json_object_new_object();
    if (out == nullptr) return VM_ERROR_APP("Unable to create output object");
    if (error == nullptr) {
        *outObject = out;
        return nullptr;
    }
    json_object* inner = json_object_new_object();
    if (inner == nullptr) {
        json_object_put(out);
        return VM_ERROR_APP("Unable to create error object");
    }
    VmError* e = __Fill(error, inner);
    // A failed __Add has already released `inner`, so only a failed __Fill, which leaves it
    // unattached, needs the release in the else branch. Once attached, `inner` lives and dies with
    // `out`.
    if (e == nullptr) e = __Add(out, "error", inner, "Unable to create error object");
    else json_object_put(inner);
    if (e != nullptr) {
        json_object_put(out);
        return VM_ERROR_TRACE(e);
    }
    *outObject = out;
    return nullptr;
}

VmError* Vm_Error_PrintErrorAsJson(const VmError* error) {
    json_object* obj = nullptr;
    VM_TRY(Vm_Error_CreateJsonObjectFromError(error, &obj));
    const char* text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
    if (text == nullptr) {
        json_object_put(obj);
        return VM_ERROR_APP("Unable to create output string");
    }
    // The text belongs to `obj`, so it has to be printed before the object is released.
    printf("%s\n", text);
    fflush(stdout);
    json_object_put(obj);
    return nullptr;
}
