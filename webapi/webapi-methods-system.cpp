// Users, device and system: login and sessions, public-access switches,
// passwords, device information, setup state, system settings, clock, reset
// and reboot through the task runner.
#include <string.h>
#include <time.h>

#include <memory>

#include "vm-crypto.h"
#include "vm-hardware.h"
#include "vm-hmi.h"
#include "vm-json.h"
#include "vm-sds-utils.h"
#include "vm-ubus.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"
#include "webapi-system.h"
#include "webapi-validator.h"
#include "vm-guards.h"

namespace {

// Ties the validator's set-up and clean-up to a scope, so the many early returns through VM_TRY
// still finalise it. Pass it by reference, as __Validated does: a copy would finalise the same
// validator state twice.
struct ValidatorGuard {
    WebapiValidator V;
    ValidatorGuard() { __InitializeValidator(&V); }
    ~ValidatorGuard() { __FinalizeValidator(&V); }
};

// Shared by each credential failure here (unknown user, no stored password, wrong password,
// foreign username), so the reply does not tell a caller which of them happened.
VmError* __InvalidCredentials() { return VM_ERROR_APP("Invalid credentials"); }

// Names a section without looking it up: only the two strings are set, and members such as s stay
// null. The section text is borrowed, not copied, so it must outlive the uci_ptr; the callers pass
// literals.
uci_ptr __Section(const char* section) {
    uci_ptr ptr = {};
    ptr.package = "vemra";
    ptr.section = section;
    return ptr;
}

VmError* __NewObject(JsonPtr* result) {
    result->reset(json_object_new_object());
    if (!*result) return VM_ERROR_APP("Unable to allocate result object");
    return nullptr;
}

// A null value becomes an empty string, so the member is present in the reply even when the option
// is not configured. Callers that want it left out must test for null first.
void __AddString(json_object* object, const char* name, const char* value) {
    json_object_object_add(object, name, json_object_new_string(value != nullptr ? value : ""));
}

// The __Check functions return nothing; what they find stays in the validator. A handler has to
// call this after its last check and before it uses the parameters, or a failed check goes
// unnoticed.
VmError* __Validated(ValidatorGuard& guard) { return __GetValidationError(&guard.V); }

// A required text parameter: "Parameter '<name>' is missing" and "... must
// be a string".
void __RequireString(WebapiValidator* v, json_object* params, const char* name) {
    sds missing = sdscatprintf(sdsempty(), "Parameter '%s' is missing", name);
    sds type = sdscatprintf(sdsempty(), "Parameter '%s' must be a string", name);
    // The selection outlasts this function. Callers rely on that by adding further checks, such as
    // a length or a pattern, that then apply to the same parameter.
    __SelectParameter(v, params, name);
    __ValidateRequired(v, missing);
    // An explicit JSON null gets the same message as a value of the wrong type; only an absent
    // member is reported as missing.
    __ValidateNotNull(v, false, type);
    __ValidateType(v, json_type_string, type);
    sdsfree(missing);
    sdsfree(type);
}

// The length check applies to the parameter selected last, so newPassword has to be required after
// oldPassword. With the minimum of 4, "abc" is refused and "abcd" passes. The old password is only
// checked for being a string, since it is compared with the stored one later.
void __CheckNewPassword(WebapiValidator* v, json_object* params) {
    __RequireString(v, params, "oldPassword");
    __RequireString(v, params, "newPassword");
    __ValidateStringLength(v, 4, 0, "Parameter 'newPassword' must consist of at least 4 characters");
}

// Whether the password matches the stored hash string.
VmError* __VerifyPassword(const char* stored, const char* password, bool* pValid) {
    char hash[VM_CRYPTO_PWHASH_BYTES];
    *pValid = false;
    // The result is already false at this point, so a stored text that cannot be converted gives
    // an error and never a match.
    VM_TRY(Vm_Crypto_PwHash_InitializeFromCString(hash, stored));
    VM_TRY(Vm_Crypto_PwHash_Verify(password, strlen(password), hash, pValid));
    return nullptr;
}

// The stored password hash of a user (found by name) through the secret store.
VmError* __LookupUserPassword(WebapiRequest* request, const char* username, uci_ptr* user, sds* pStored) {
    uci_context* uci = nullptr;
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(request, &vault));
    VM_TRY(__GetUciContext(request, &uci));
    VM_TRY(Vm_Uci_LookupUserByUsername(uci, username, user));
    // The lookup itself succeeds for an unknown name and leaves the section null, so this case
    // needs its own test. Callers can use user->s once this function has returned without error.
    if (user->s == nullptr) return __InvalidCredentials();
    VM_TRY(Vm_Uci_LookupEncryptedStringOption(uci, user, "encPassword", vault, pStored));
    if (*pStored == nullptr) return __InvalidCredentials();
    return nullptr;
}

// Calls a method of the ubus "session" object. The caller keeps ownership of params and receives
// the answer in reply.
VmError* __CallSession(WebapiRequest* request, const char* method, json_object* params, JsonPtr* reply) {
    ubus_context* ubus = nullptr;
    VM_TRY(__GetUbusContext(request, &ubus));
    json_object* answer = nullptr;
    VmError* error = Vm_Ubus_InvokeMethodWithJson(ubus, "session", method, params, &answer);
    // The answer is handed over before the error is examined, so it has an owner on both paths.
    reply->reset(answer);
    return error != nullptr ? VM_ERROR_TRACE(error) : nullptr;
}

void __AddDeviceInfo(uci_context* uci, json_object* result) {
    uci_ptr device = __Section("device");
    for (const char* name : {"hardwareId", "vendorId", "productId", "layoutId", "vendorName", "productName",
                             "generalCacheId", "ksf1CacheId"})
        __AddString(result, name, Vm_Uci_LookupStringOption(uci, &device, name));
}

// Both switches must exist in the configuration: a missing one is an error and is not reported as
// false. The result is handed out only once it is complete.
VmError* __BuildUserConfig(WebapiRequest* request, json_object** pResult) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr user = __Section("user");
    bool live = false, download = false;
    if (!Vm_Uci_LookupBooleanOption(uci, &user, "dataLivePublicAccess", &live))
        return VM_ERROR_APP("Unable to find data live public access");
    if (!Vm_Uci_LookupBooleanOption(uci, &user, "dataDownloadPublicAccess", &download))
        return VM_ERROR_APP("Unable to find data download public access");
    JsonPtr result;
    VM_TRY(__NewObject(&result));
    json_object_object_add(result.get(), "dataLivePublicAccess", json_object_new_boolean(live));
    json_object_object_add(result.get(), "dataDownloadPublicAccess", json_object_new_boolean(download));
    *pResult = result.release();
    return nullptr;
}

// Fills a holder owned by the caller, so that __ProcessSystemGetStateRpcRequest can add its own
// members to the same object. After an error the holder may contain a half-filled object, which
// the callers drop and do not return.
VmError* __BuildSystemConfig(WebapiRequest* request, JsonPtr* result) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr system = __Section("system");
    const char* hostname = Vm_Uci_LookupStringOption(uci, &system, "hostname");
    if (hostname == nullptr) return VM_ERROR_APP("Unable to lookup hostname");
    VM_TRY(__NewObject(result));
    __AddString(result->get(), "hostname", hostname);
    const char* language = Vm_Uci_LookupStringOption(uci, &system, "language");
    if (language == nullptr) return VM_ERROR_APP("Unable to lookup language");
    __AddString(result->get(), "language", language);
    const char* timezone = Vm_Uci_LookupStringOption(uci, &system, "timezone");
    if (timezone == nullptr) return VM_ERROR_APP("Unable to lookup timezone");
    __AddString(result->get(), "timezone", timezone);
    bool expert = false;
    if (!Vm_Uci_LookupBooleanOption(uci, &system, "expertMode", &expert))
        return VM_ERROR_APP("Unable to lookup expertMode");
    json_object_object_add(result->get(), "expertMode", json_object_new_boolean(expert));
    return nullptr;
}

// Handlers with nothing to report answer with an empty JSON object, so a successful call still has
// a result.
VmError* __Empty(json_object** pResult) {
    *pResult = json_object_new_object();
    if (*pResult == nullptr) return VM_ERROR_APP("Unable to allocate result object");
    return nullptr;
}

// Each length check must directly follow the __RequireString of its parameter, because it applies
// to the current selection. Once these checks pass, the handler can use both texts without testing
// for null.
void __CheckLogin(WebapiValidator* v, json_object* params) {
    __RequireString(v, params, "username");
    __ValidateStringLength(v, 4, 0, "Parameter 'username' must have at least 4 characters");
    __RequireString(v, params, "password");
    __ValidateStringLength(v, 4, 0, "Parameter 'password' must have at least 4 characters");
}

// None of the four members is marked as required, and the handler skips those that are absent.
// Keep expertMode last: __ProcessSystemSetConfigRpcRequest reads its value from the validator,
// which holds the member selected last.
void __CheckSystemConfig(WebapiValidator* v, json_object* params) {
    __SelectParameter(v, params, "hostname");
    __ValidateType(v, json_type_string, "Hostname must be a string");
    __ValidateStringLength(v, 4, 32, "Hostname must consist of 4 to 32 characters");
    // The first character must be a letter, so "box-1" passes and "1box" does not. The dash stands
    // last in the bracket, where it is a plain character and not a range.
    __ValidateBasicRegex(v, "^[A-Za-z][0-9A-Za-z_-]*$",
                         "Hostname must consist of letters, digits, dashes and underscores");
    __SelectParameter(v, params, "language");
    __ValidateType(v, json_type_string, "Language must be a string");
    // The range admits a bare code such as "en" as well as one with a region such as "en-US",
    // which has exactly 5 characters.
    __ValidateStringLength(v, 2, 5, "Language must consist of 2 to 5 characters");
    __ValidateBasicRegex(v, "^[A-Za-z-]*$", "Language must consist of letters, digits and dashes");
    __SelectParameter(v, params, "timezone");
    __ValidateType(v, json_type_string, "Timezone must be a string");
    __ValidateStringLength(v, 2, 32, "Timezone must consist of 2 to 32 characters");
    // Slash, underscore, plus and minus are admitted for names such as "Europe/Berlin" or
    // "Etc/GMT+1".
    __ValidateBasicRegex(v, "^[0-9A-Za-z/_+-]*$", "Timezone contains invalid characters");
    __SelectParameter(v, params, "expertMode");
    __ValidateType(v, json_type_boolean, "Expert mode must be a boolean");
}

void __CheckSetTime(WebapiValidator* v, json_object* params) {
    __RequireString(v, params, "time");
    __ValidateStringLength(v, 12, 12, "Parameter 'time' must consist of 12 characters");
    // This needs the extended syntax, because "+" is an ordinary character in a POSIX basic
    // expression. Together with the length of 12, the pattern means "202" or "203" followed by
    // nine digits, so years 2020 to 2039: "203112312359" passes, "204001010000" does not. Month,
    // day and time of day are not checked here.
    __ValidateExtendedRegex(v, "^20[2-3][0-9]+$", "Parameter 'time' must consist of 12 digits (YYYYMMDDHHMM)");
}

}  // namespace

// ---- shared helpers -------------------------------------------------------------------

VmError* __RunSystemCommand(const char* command, const char* failure) {
    // The command strings contain shell redirections, so text from a request must be shell-quoted
    // before it becomes part of one. The status starts at -1, and only a value above 0 counts as a
    // failed command.
    int status = -1;
    VmError* error = Vm_SdsUtils_ExecuteCommand(command, nullptr, &status);
    if (error != nullptr) {
        // The detailed error is freed because the caller's own failure text replaces it.
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("%s", failure);
    }
    // -1: the status could not be known (SIGCHLD ignored by the caller).
    if (status > 0) return VM_ERROR_APP("%s (exit status %d)", failure, status);
    return nullptr;
}

// Covers the package that __Section names, so options changed through such a pointer are written
// by this call. Until then they exist only in the uci context.
VmError* __SaveAndCommitVemra(uci_context* uci, const char* saveFailure, const char* commitFailure) {
    return VM_ERROR_TRACE(__SaveAndCommitPackage(uci, "vemra", saveFailure, commitFailure));
}

VmError* __SaveAndCommitPackage(uci_context* uci, const char* package, const char* saveFailure,
                                const char* commitFailure) {
    uci_ptr ptr = {};
    // uci_lookup_ptr splits the string it is given in place and keeps pointers into it. It
    // therefore needs a writable copy that lives as long as ptr.
    SdsPtr name(sdsnew(package));
    if (uci_lookup_ptr(uci, &ptr, name.get(), false) != UCI_OK || ptr.p == nullptr)
        return VM_ERROR_APP("%s", saveFailure);
    if (uci_save(uci, ptr.p) != UCI_OK) return VM_ERROR_APP("%s", saveFailure);
    // uci_commit takes the address of the package pointer because it may reload the package and
    // replace it. Section pointers obtained before the commit should not be used afterwards; look
    // them up again.
    if (uci_commit(uci, &ptr.p, false) != UCI_OK) return VM_ERROR_APP("%s", commitFailure);
    return nullptr;
}

// ---- users and sessions -------------------------------------------------------------------

VmError* __ProcessLoginRpcRequest(WebapiRequest* request, const char*, json_object* params, json_object** pResult) {
    // The login runs in a fixed order: validate, compare with the stored hash, record the batch,
    // open the session, attach the username. A failure at any step returns before the session id
    // is handed out.
    ValidatorGuard check;
    __CheckLogin(&check.V, params);
    VM_TRY(__Validated(check));
    const char* username = __GetStringMember(params, "username");
    const char* password = __GetStringMember(params, "password");
    VM_LOG_DEBUG("Checking username and password...");
    uci_ptr user = {};
    SecretSdsGuard stored;
    VM_TRY(__LookupUserPassword(request, username, &user, &stored.Text));
    bool valid = false;
    VM_TRY(__VerifyPassword(stored.Text, password, &valid));
    // A wrong password is not an error of __VerifyPassword, which reports it only through this
    // flag. Without this test the login would go on to create a session.
    if (!valid) return __InvalidCredentials();
    // A captured batch that logged in must not open sessions again.
    VM_TRY(__RecordAuthorisedBatch(request));

    // A session takes two calls: "create" yields the id, then "set" stores the username under that
    // id.
    JsonPtr create(json_tokener_parse(R"({"timeout": 3600})"));
    JsonPtr reply;
    VM_TRY(__CallSession(request, "create", create.get(), &reply));
    const char* id = Vm_Json_GetJsonPropertyIfString(reply.get(), "ubus_rpc_session");
    if (id == nullptr) return VM_ERROR_APP("Unable to get session ID from ubus result");
    JsonPtr set(json_object_new_object());
    JsonPtr values(json_object_new_object());
    if (!set || !values) return VM_ERROR_APP("Unable to allocate ubus params object");
    json_object_object_add(set.get(), "ubus_rpc_session", json_object_new_string(id));
    json_object_object_add(values.get(), "vemraUsername", json_object_new_string(username));
    // json_object_object_add takes over the reference to the added object. The release keeps the
    // smart pointer from freeing it a second time.
    json_object_object_add(set.get(), "values", values.release());
    // The second answer gets its own holder, so that reply keeps the object id was read from while
    // id is still needed for authId.
    JsonPtr none;
    VM_TRY(__CallSession(request, "set", set.get(), &none));
    JsonPtr result;
    VM_TRY(__NewObject(&result));
    __AddString(result.get(), "authId", id);
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessLogoutRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    // The session to destroy comes from the request's own authentication and not from the
    // parameters, so a caller can end only the session it is using.
    if (request->AuthId == nullptr) return __CreateAuthError();
    JsonPtr params(json_object_new_object());
    if (!params) return VM_ERROR_APP("Unable to allocate ubus params object");
    json_object_object_add(params.get(), "ubus_rpc_session", json_object_new_string(request->AuthId));
    JsonPtr reply;
    VM_TRY(__CallSession(request, "destroy", params.get(), &reply));
    return __Empty(pResult);
}

VmError* __ProcessUserCheckAccessRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                            json_object** pResult) {
    const char* id = __GetStringMember(params, "id");
    if (id == nullptr) return VM_ERROR_APP("Unable to find id");
    bool allowed = false;
    // A refusal is a normal answer with accessGranted set to false. An error is returned only when
    // the check itself could not be carried out.
    VM_TRY(__CheckAccess(request, id, &allowed));
    JsonPtr result;
    VM_TRY(__NewObject(&result));
    json_object_object_add(result.get(), "accessGranted", json_object_new_boolean(allowed));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessUserGetConfigRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    return VM_ERROR_TRACE(__BuildUserConfig(request, pResult));
}

VmError* __ProcessUserSetConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                          json_object** pResult) {
    // Both switches must be given as booleans, even to change just one. They are read before uci
    // is touched, so an incomplete request changes nothing.
    bool live = false, download = false;
    if (!Vm_Json_GetJsonPropertyIfBool(params, "dataLivePublicAccess", &live))
        return VM_ERROR_APP("Unable to get data live public access");
    if (!Vm_Json_GetJsonPropertyIfBool(params, "dataDownloadPublicAccess", &download))
        return VM_ERROR_APP("Unable to get data download public access");
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr user = __Section("user");
    int changes = 0;
    VM_TRY(Vm_Uci_UpdateBooleanOption(uci, &user, "dataLivePublicAccess", live, &changes));
    VM_TRY(Vm_Uci_UpdateBooleanOption(uci, &user, "dataDownloadPublicAccess", download, &changes));
    // The update calls add to changes, so a request that repeats the stored values causes no
    // write.
    if (changes > 0) VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
    // The answer is read back through a fresh section pointer, so it shows the configured values
    // and does not depend on pointers from before the commit.
    return VM_ERROR_TRACE(__BuildUserConfig(request, pResult));
}

VmError* __ProcessUserChangePasswordRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                               json_object** pResult) {
    json_object* given = nullptr;
    // A missing username defaults to the one of the session and is added to params, so it passes
    // through the same checks as one that was sent. An explicit null counts as present here and is
    // left for the validator to refuse.
    if (!json_object_object_get_ex(params, "username", &given) && request->AuthUsername != nullptr)
        json_object_object_add(params, "username", json_object_new_string(request->AuthUsername));
    ValidatorGuard check;
    __RequireString(&check.V, params, "username");
    __ValidateBasicRegex(&check.V, "^[a-z]*$", "Parameter 'username' must consist of letters");
    __CheckNewPassword(&check.V, params);
    VM_TRY(__Validated(check));
    const char* username = __GetStringMember(params, "username");
    const char* oldPassword = __GetStringMember(params, "oldPassword");
    const char* newPassword = __GetStringMember(params, "newPassword");
    // Users can change only their own password, and a request without a session username is
    // refused. The check comes before the lookup, so another user's stored hash is not even read.
    if (request->AuthUsername == nullptr || strcmp(username, request->AuthUsername) != 0)
        return __InvalidCredentials();

    uci_ptr user = {};
    SecretSdsGuard stored;
    VM_TRY(__LookupUserPassword(request, username, &user, &stored.Text));
    bool valid = false;
    VM_TRY(__VerifyPassword(stored.Text, oldPassword, &valid));
    if (!valid) return __InvalidCredentials();
    // The vault receives the hash text, not the password. __VerifyPassword later converts that
    // stored text back for the comparison.
    char hash[VM_CRYPTO_PWHASH_BYTES];
    VM_TRY(Vm_Crypto_PwHash_Hash(newPassword, strlen(newPassword), hash));

    uci_context* uci = nullptr;
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    VM_TRY(__GetSharedVaultContext(request, &vault));
    int changes = 0;
    VmError* error = Vm_Uci_UpdateEncryptedStringOption(uci, &user, "encPassword", vault, hash, &changes);
    // The wipe comes before the error is examined; otherwise a failed update would return with the
    // hash still on the stack.
    Vm_Crypto_ZeroMemory(hash, sizeof(hash));
    VM_TRY(error);
    // For the admin user this is the option that __ProcessDeviceGetSetupStateRpcRequest reports as
    // adminPasswordChanged.
    VM_TRY(Vm_Uci_UpdateStringOption(uci, &user, "passwordChanged", "1", &changes));
    VM_TRY(__SaveAndCommitVemra(uci, "Unable to save new password", "Unable to commit new password"));
    return __Empty(pResult);
}

// ---- device -------------------------------------------------------------------------------------

VmError* __ProcessDeviceGetInfoRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    JsonPtr result;
    VM_TRY(__NewObject(&result));
    __AddDeviceInfo(uci, result.get());
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessDeviceGetHmiRpcInfoRpcRequest(WebapiRequest*, const char*, json_object*, json_object** pResult) {
    VmError* error = nullptr;
    bool supported = Vm_Hardware_SupportsFeature(0, &error);
    // A failed hardware query is passed on as its own error, separate from the message for
    // hardware that answered but lacks the feature.
    if (error != nullptr) return VM_ERROR_TRACE(error);
    if (!supported) return VM_ERROR_APP("Unsupported method on this hardware. No HMI support");
    VM_TRY(Vm_Hmi_GetRpcVersionData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    return __Empty(pResult);
}

VmError* __ProcessDeviceGetStateRpcRequest(WebapiRequest* request, const char*, json_object*,
                                           json_object** pResult) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    JsonPtr result;
    VM_TRY(__NewObject(&result));
    __AddDeviceInfo(uci, result.get());
    // Without a session the caller gets only the general device information. Serial number,
    // version, build, date code and language are added for requests that carry a session id.
    if (request->AuthId != nullptr) {
        uci_ptr device = __Section("device");
        for (const char* name : {"serial", "version", "build", "datecode"})
            __AddString(result.get(), name, Vm_Uci_LookupStringOption(uci, &device, name));
        uci_ptr system = __Section("system");
        const char* language = Vm_Uci_LookupStringOption(uci, &system, "language");
        // Language is left out when it is not configured, whereas the four members above it become
        // empty strings.
        if (language != nullptr) __AddString(result.get(), "language", language);
    }
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessDeviceGetSetupStateRpcRequest(WebapiRequest* request, const char*, json_object*,
                                                json_object** pResult) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr admin = {};
    // Users are found by their username option, while the other sections used below have fixed
    // names. A missing admin user is an error, because its section is needed for the first flag.
    VM_TRY(Vm_Uci_LookupUserByUsername(uci, "admin", &admin));
    if (admin.s == nullptr) return VM_ERROR_APP("Unable to find admin user");
    JsonPtr result;
    VM_TRY(__NewObject(&result));
    // The result of the lookup is ignored on purpose of the default: an option that is not
    // configured is reported as false. This differs from __BuildUserConfig, where a missing switch
    // is an error.
    auto flag = [&](const char* member, uci_ptr* section, const char* option) {
        bool value = false;
        Vm_Uci_LookupBooleanOption(uci, section, option, &value);
        json_object_object_add(result.get(), member, json_object_new_boolean(value));
    };
    uci_ptr wifiap = __Section("wifiap"), remote = __Section("remote"), ssh = __Section("ssh");
    uci_ptr update = __Section("update"), device = __Section("device");
    flag("adminPasswordChanged", &admin, "passwordChanged");
    flag("wifiApKeyChanged", &wifiap, "keyChanged");
    flag("remotePasswordChanged", &remote, "passwordChanged");
    flag("sshPasswordChanged", &ssh, "passwordChanged");
    flag("updateAutoDownloadEnabled", &update, "autoDownloadFirmware");
    const char* setupDoneId = Vm_Uci_LookupStringOption(uci, &device, "setupDoneId");
    // A null object is added as JSON null, so the member is present even before an id has been
    // stored, and a client can tell that state from an empty id.
    json_object_object_add(result.get(), "setupDoneId",
                           setupDoneId != nullptr ? json_object_new_string(setupDoneId) : nullptr);
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessDeviceSetSetupDoneRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                               json_object** pResult) {
    ValidatorGuard check;
    __SelectParameter(&check.V, params, "setupDoneId");
    __ValidateType(&check.V, json_type_string, "Parameter 'setupDoneId' must be a string");
    VM_TRY(__Validated(check));
    const char* setupDoneId = __GetStringMember(params, "setupDoneId");
    // The id is optional: without it the call succeeds, writes nothing and returns an empty
    // object.
    if (setupDoneId != nullptr) {
        uci_context* uci = nullptr;
        VM_TRY(__GetUciContext(request, &uci));
        uci_ptr device = __Section("device");
        int changes = 0;
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &device, "setupDoneId", setupDoneId, &changes));
        if (changes > 0) VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
    }
    return __Empty(pResult);
}

// ---- system ----------------------------------------------------------------------------------------

VmError* __ProcessSystemGetConfigRpcRequest(WebapiRequest* request, const char*, json_object*,
                                            json_object** pResult) {
    JsonPtr result;
    VM_TRY(__BuildSystemConfig(request, &result));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessSystemGetStateRpcRequest(WebapiRequest* request, const char*, json_object*,
                                           json_object** pResult) {
    JsonPtr result;
    VmError* error = __BuildSystemConfig(request, &result);
    if (error != nullptr) {
        // The specific lookup error is dropped in favour of one general message, so it must be
        // freed here.
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("Unable to get system config");
    }
    sds uptimeText = nullptr;
    VM_TRY(Vm_SdsUtils_ReadWholeFile("/proc/uptime", &uptimeText));
    // The file starts with the uptime in seconds with a fraction, followed by a second number.
    // Parsing stops at the first character that is not a digit, so "12345.67 54321.00" gives
    // 12345.
    int64_t uptime = strtoll(uptimeText, nullptr, 10);
    sdsfree(uptimeText);
    json_object_object_add(result.get(), "time", json_object_new_int64((int64_t)time(nullptr)));
    json_object_object_add(result.get(), "uptime", json_object_new_int64(uptime));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessSystemSetConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                            json_object** pResult) {
    ValidatorGuard check;
    __CheckSystemConfig(&check.V, params);
    VM_TRY(__Validated(check));
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr system = __Section("system");
    // Hostname changes are counted separately because only they need the worker run below. If just
    // the timezone changes, changes is 1 and hostnameChanges is 0: the package is committed and
    // the worker is not started.
    int changes = 0, hostnameChanges = 0;
    if (const char* hostname = __GetStringMember(params, "hostname"))
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &system, "hostname", hostname, &hostnameChanges));
    changes += hostnameChanges;
    for (const char* name : {"language", "timezone"})
        if (const char* value = __GetStringMember(params, name))
            VM_TRY(Vm_Uci_UpdateStringOption(uci, &system, name, value, &changes));
    // "expertMode" is the member checked last: the validator holds it, a
    // text "true"/"yes"/"false"/"no" already turned into its boolean.
    if (check.V.Value != nullptr) {
        bool valid = false;
        bool expert = __GetValidatedBoolean(&check.V, &valid);
        // The conversion reports through valid whether it produced a boolean. Without one the
        // stored setting stays as it is.
        if (valid) VM_TRY(Vm_Uci_UpdateBooleanOption(uci, &system, "expertMode", expert, &changes));
    }
    if (changes > 0) VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
    // The worker is a separate process and cannot see changes held in this process's uci context,
    // so it must run after the commit. If it fails, the caller gets an error although the new
    // settings are already stored.
    if (hostnameChanges > 0)
        VM_TRY(__RunSystemCommand("vemra-worker  --setupHostname > /dev/null 2>&1", "Unable to reconfigure system"));
    // Passing null for the method and the parameters works because that handler leaves both
    // unnamed and so cannot use them.
    return VM_ERROR_TRACE(__ProcessSystemGetConfigRpcRequest(request, nullptr, nullptr, pResult));
}

VmError* __ProcessSystemChangePasswordRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                                 json_object** pResult) {
    ValidatorGuard check;
    __CheckNewPassword(&check.V, params);
    VM_TRY(__Validated(check));
    const char* oldPassword = __GetStringMember(params, "oldPassword");
    const char* newPassword = __GetStringMember(params, "newPassword");
    uci_context* uci = nullptr;
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(request, &vault));
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr system = __Section("system");
    SecretSdsGuard stored;
    VM_TRY(Vm_Uci_LookupEncryptedStringOption(uci, &system, "encPassword", vault, &stored.Text));
    // Here the vault returns the password text itself, which is compared directly, while user
    // passwords are stored as hashes and go through __VerifyPassword. If no password is stored,
    // the request is refused.
    if (stored.Text == nullptr || !__SecretEquals(stored.Text, oldPassword)) return __InvalidCredentials();
    int changes = 0;
    VM_TRY(Vm_Uci_UpdateEncryptedStringOption(uci, &system, "encPassword", vault, newPassword, &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uci, &system, "passwordChanged", "1", &changes));
    // The commit must come before the worker, as for the hostname. When nothing changed, neither
    // runs and the call still succeeds.
    if (changes > 0) {
        VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
        VM_TRY(__RunSystemCommand("vemra-worker --setupSsh > /dev/null 2>&1", "Unable to reconfigure system"));
    }
    return __Empty(pResult);
}

VmError* __ProcessSystemSetTimeRequest(WebapiRequest*, const char*, json_object* params, json_object** pResult) {
    ValidatorGuard check;
    __CheckSetTime(&check.V, params);
    VM_TRY(__Validated(check));
    SdsPtr command(sdsnew("date -u -s "));
    // Appending may move an sds string to a new address. The smart pointer gives up ownership for
    // the call and takes the resulting pointer back before the error is examined, so the text is
    // freed on both paths.
    sds text = command.release();
    // The validated time contains only digits, and it is still quoted before it joins the shell
    // command. The -u option makes date read it as UTC.
    VmError* error = Vm_SdsUtils_AppendShellQuoted(&text, __GetStringMember(params, "time"));
    command.reset(text);
    VM_TRY(error);
    // sdscat may return a different address too, so the old pointer is released first and not
    // freed by the reset.
    command.reset(sdscat(command.release(), " > /dev/null 2>&1"));
    VM_TRY(__RunSystemCommand(command.get(), "Unable to set date"));
    // This runs after the system clock has been set; a reported failure of date returns earlier
    // and leaves the RTC unwritten. If this step fails, the system clock keeps the new time
    // although the caller gets an error.
    VM_TRY(__RunSystemCommand("vemra-worker --writeRtc > /dev/null 2>&1", "Unable to write date to RTC"));
    return __Empty(pResult);
}

VmError* __ProcessSystemResetToDefaultsRpcRequest(WebapiRequest*, const char*, json_object*, json_object** pResult) {
    // Standard input comes from /dev/null, so a read in the worker meets end of file at once and
    // does not wait for input.
    VM_TRY(__RunSystemCommand("vemra-worker --resetToDefaults  < /dev/null > /dev/null 2> /dev/null",
                              "Unable to reset to defaults"));
    return __Empty(pResult);
}

VmError* __ProcessSystemRestartRpcRequest(WebapiRequest*, const char*, json_object*, json_object** pResult) {
    // The reply is built only after the worker has returned, so the worker must come back before
    // the system goes down if the caller is to get an answer.
    VM_TRY(__RunSystemCommand("vemra-worker --delay 2 --reboot > /dev/null 2>&1", "Unable to reboot system"));
    return __Empty(pResult);
}
