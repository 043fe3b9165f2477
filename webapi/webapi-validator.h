// Parameter validation of the web methods' setters.
//
// One validator per handler call walks the params object member by member:
// select a member, run its chain of checks, read it with its validity flag.
// The first failing check of a member adds the method's message and ends the
// chain for that member (later checks and the getter see it as not valid).
// In the end __GetValidationError turns all messages into one error of
// category "WebapiValidation": "Validation errors:" and one "\n<message>"
// per failed check, in the order of the failures.
#pragma once

#include <json-c/json.h>

#include "sds.h"
#include "vm-error.h"

struct WebapiValidator {
    sds Errors;          // null while no check has failed
    json_object* Value;  // the current member; null when missing or JSON null
    bool Present;        // the member exists (also as JSON null)
    bool Active;         // checks still apply to the current member
    json_object* Owned;  // a boolean converted from text, owned here
};

void __InitializeValidator(WebapiValidator* Validator);
// Frees what the validator holds (messages, converted values).
void __FinalizeValidator(WebapiValidator* Validator);
// A validator initialised and finalised with its scope.
struct WebapiValidatorGuard {
    WebapiValidator V;
    WebapiValidatorGuard() { __InitializeValidator(&V); }
    ~WebapiValidatorGuard() { __FinalizeValidator(&V); }
    WebapiValidatorGuard(const WebapiValidatorGuard&) = delete;
    WebapiValidatorGuard& operator=(const WebapiValidatorGuard&) = delete;
};
bool __SelectParameter(WebapiValidator* Validator, json_object* ParamsObject, const char* Name);
void __ValidateRequired(WebapiValidator* Validator, const char* Message);
// Returns whether the value is not null.
bool __ValidateNotNull(WebapiValidator* Validator, bool NullAllowed, const char* Message);
// For json_type_boolean, the texts "true"/"yes" and "false"/"no" are
// converted to the boolean and replace the value.
void __ValidateType(WebapiValidator* Validator, json_type Type, const char* Message);
void __ValidateIntRange(WebapiValidator* Validator, int64_t Minimum, int64_t Maximum, const char* Message);
// Length in bytes; a maximum of 0 means no upper bound.
void __ValidateStringLength(WebapiValidator* Validator, size_t Minimum, size_t Maximum, const char* Message);
// `Values` ends with null.
void __ValidateOneOf(WebapiValidator* Validator, const char* const* Values, const char* Message);
// A pattern that does not compile fails every value.
void __ValidateBasicRegex(WebapiValidator* Validator, const char* Pattern, const char* Message);
void __ValidateExtendedRegex(WebapiValidator* Validator, const char* Pattern, const char* Message);
void __AddValidationErrorText(WebapiValidator* Validator, const char* Message);
// Every method's params, before its own checks: a member holding, at any
// depth, a text with a NUL character is refused ("Parameter '<name>' must
// not contain a NUL character"), as checks see the whole text and handlers
// only what comes before the NUL.
void __ValidateNoNulCharacters(WebapiValidator* Validator, json_object* ParamsObject);
bool __GetValidatedBoolean(WebapiValidator* Validator, bool* pValid);
// Points into the params object (or the validator); valid until either changes.
const char* __GetValidatedString(WebapiValidator* Validator, bool* pValid);
int __GetValidatedInt(WebapiValidator* Validator, bool* pValid);
// Null when no check failed; else the combined error (the messages stay).
VmError* __GetValidationError(const WebapiValidator* Validator);
// The member's text when it is a JSON string, else null.
const char* __GetStringMember(json_object* Object, const char* Name);
