#include "webapi-validator.h"

#include <regex.h>
#include <string.h>

#include "webapi.h"

namespace {

void __AddValidationError(WebapiValidator* v, const char* message) {
    if (v->Errors == nullptr) v->Errors = sdsnew("Validation errors:");
    v->Errors = sdscat(v->Errors, "\n");
    v->Errors = sdscat(v->Errors, message);
    v->Active = false;
}

// Active and holding a value: the checks that look at the value apply.
bool __Checking(const WebapiValidator* v) { return v->Active && v->Value != nullptr; }

void __ValidateRegex(WebapiValidator* v, const char* pattern, int flags, const char* message) {
    if (!__Checking(v)) return;
    regex_t regex;
    bool matched = false;
    if (json_object_is_type(v->Value, json_type_string) && regcomp(&regex, pattern, flags | REG_NOSUB) == 0) {
        matched = regexec(&regex, json_object_get_string(v->Value), 0, nullptr, 0) == 0;
        regfree(&regex);
    }
    if (!matched) __AddValidationError(v, message);
}

// Whether a text anywhere in the value holds a NUL character (json-c bounds
// the depth of what it parses).
bool __HoldsNul(json_object* value) {
    switch (json_object_get_type(value)) {
        case json_type_string:
            return strlen(json_object_get_string(value)) != (size_t)json_object_get_string_len(value);
        case json_type_array:
            for (size_t i = 0, n = json_object_array_length(value); i < n; ++i)
                if (__HoldsNul(json_object_array_get_idx(value, i))) return true;
            return false;
        case json_type_object: {
            json_object_object_foreach(value, name, member) {
                (void)name;
                if (__HoldsNul(member)) return true;
            }
            return false;
        }
        default:
            return false;
    }
}

}  // namespace

void __InitializeValidator(WebapiValidator* v) { *v = WebapiValidator{}; }

void __FinalizeValidator(WebapiValidator* v) {
    sdsfree(v->Errors);
    if (v->Owned != nullptr) json_object_put(v->Owned);
    *v = WebapiValidator{};
}

bool __SelectParameter(WebapiValidator* v, json_object* params, const char* name) {
    json_object* value = nullptr;
    v->Present = params != nullptr && json_object_object_get_ex(params, name, &value);
    v->Value = value;
    v->Active = true;
    return v->Present;
}

void __ValidateRequired(WebapiValidator* v, const char* message) {
    if (v->Active && !v->Present) __AddValidationError(v, message);
}

bool __ValidateNotNull(WebapiValidator* v, bool nullAllowed, const char* message) {
    if (v->Active && v->Value == nullptr && !nullAllowed) __AddValidationError(v, message);
    return v->Value != nullptr;
}

void __ValidateType(WebapiValidator* v, json_type type, const char* message) {
    if (!__Checking(v) || json_object_is_type(v->Value, type)) return;
    if (type == json_type_boolean && json_object_is_type(v->Value, json_type_string)) {
        const char* text = json_object_get_string(v->Value);
        int converted = strcmp(text, "true") == 0 || strcmp(text, "yes") == 0     ? 1
                        : strcmp(text, "false") == 0 || strcmp(text, "no") == 0 ? 0
                                                                                  : -1;
        if (converted >= 0) {
            if (v->Owned != nullptr) json_object_put(v->Owned);
            v->Owned = json_object_new_boolean(converted);
            v->Value = v->Owned;
            return;
        }
    }
    __AddValidationError(v, message);
}

void __ValidateIntRange(WebapiValidator* v, int64_t minimum, int64_t maximum, const char* message) {
    if (!__Checking(v)) return;
    int64_t value = json_object_get_int64(v->Value);
    if (value < minimum || value > maximum) __AddValidationError(v, message);
}

void __ValidateStringLength(WebapiValidator* v, size_t minimum, size_t maximum, const char* message) {
    if (!__Checking(v)) return;
    size_t length = json_object_is_type(v->Value, json_type_string) ? (size_t)json_object_get_string_len(v->Value) : 0;
    if (length < minimum || (maximum != 0 && length > maximum)) __AddValidationError(v, message);
}

void __ValidateOneOf(WebapiValidator* v, const char* const* values, const char* message) {
    if (!__Checking(v)) return;
    const char* text = json_object_is_type(v->Value, json_type_string) ? json_object_get_string(v->Value) : nullptr;
    for (; text != nullptr && *values != nullptr; ++values)
        if (strcmp(text, *values) == 0) return;
    __AddValidationError(v, message);
}

void __ValidateBasicRegex(WebapiValidator* v, const char* pattern, const char* message) {
    __ValidateRegex(v, pattern, 0, message);
}

void __ValidateExtendedRegex(WebapiValidator* v, const char* pattern, const char* message) {
    __ValidateRegex(v, pattern, REG_EXTENDED, message);
}

void __AddValidationErrorText(WebapiValidator* v, const char* message) { __AddValidationError(v, message); }

void __ValidateNoNulCharacters(WebapiValidator* v, json_object* params) {
    if (!json_object_is_type(params, json_type_object)) return;
    json_object_object_foreach(params, name, member) {
        if (!__HoldsNul(member)) continue;
        SdsPtr message(sdscatprintf(sdsempty(), "Parameter '%s' must not contain a NUL character", name));
        __AddValidationError(v, message ? message.get() : "Parameter must not contain a NUL character");
    }
}

bool __GetValidatedBoolean(WebapiValidator* v, bool* pValid) {
    if (pValid != nullptr) *pValid = v->Active;
    return v->Active ? json_object_get_boolean(v->Value) : false;
}

const char* __GetValidatedString(WebapiValidator* v, bool* pValid) {
    if (pValid != nullptr) *pValid = v->Active;
    return v->Active && v->Value != nullptr ? json_object_get_string(v->Value) : nullptr;
}

int __GetValidatedInt(WebapiValidator* v, bool* pValid) {
    if (pValid != nullptr) *pValid = v->Active;
    return v->Active ? json_object_get_int(v->Value) : 0;
}

VmError* __GetValidationError(const WebapiValidator* v) {
    if (v->Errors == nullptr) return nullptr;
    return Vm_Error_CreateError(__FILE__, __LINE__, __func__, Webapi_GetValidationErrorCategory(),
                                sdsdup(v->Errors));
}

const char* __GetStringMember(json_object* object, const char* name) {
    json_object* value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, name, &value)) return nullptr;
    return json_object_is_type(value, json_type_string) ? json_object_get_string(value) : nullptr;
}
