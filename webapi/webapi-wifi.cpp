// The Wi-Fi radio (switch and country), the state shared by the access point
// and the station, and the checks and bus helpers of the network methods.
#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>

#include "vm-guards.h"
#include "vm-json.h"
#include "vm-sds-utils.h"
#include "vm-ubus.h"
#include "vm-uci.h"
#include "webapi-network.h"
#include "webapi-spawn.h"
#include "webapi-system.h"

namespace {

// The radio's country codes, the only values "country" takes.
constexpr const char* const kCountries[] = {
    "AD", "AE", "AF", "AI", "AL", "AM", "AR", "AS", "AT", "AU", "AW", "AZ", "BA", "BB", "BD", "BE", "BF", "BG",
    "BH", "BL", "BM", "BN", "BO", "BR", "BS", "BT", "BY", "BZ", "CA", "CF", "CH", "CI", "CL", "CN", "CO", "CR",
    "CU", "CX", "CY", "CZ", "DE", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "ES", "ET", "FI", "FM", "FR", "GB",
    "GD", "GE", "GF", "GH", "GL", "GP", "GR", "GT", "GU", "GY", "HK", "HN", "HR", "HT", "HU", "ID", "IE", "IL",
    "IN", "IR", "IS", "IT", "JM", "JO", "JP", "KE", "KH", "KN", "KP", "KR", "KW", "KY", "KZ", "LB", "LC", "LI",
    "LK", "LS", "LT", "LU", "LV", "MA", "MC", "MD", "ME", "MF", "MH", "MK", "MN", "MO", "MP", "MQ", "MR", "MT",
    "MU", "MV", "MW", "MX", "MY", "NG", "NI", "NL", "NO", "NP", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK",
    "PL", "PM", "PR", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW", "SA", "SE", "SG", "SI", "SK", "SN",
    "SR", "SV", "SY", "TC", "TD", "TG", "TH", "TN", "TR", "TT", "TW", "TZ", "UA", "UG", "US", "UY", "UZ", "VC",
    "VE", "VI", "VN", "VU", "WF", "WS", "YE", "YT", "ZA", "ZW", nullptr,
};
// Nine rows of 18 codes and one of 10 make 172, plus the null that ends the list. A forgotten
// comma would silently join two codes into one string; the count then falls short and the build
// stops.
static_assert(sizeof(kCountries) / sizeof(kCountries[0]) == 172 + 1);

// Empty text passes, so callers must check the length as well, as the key rules do.
bool __IsHex(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f') ||
              (text[i] >= 'A' && text[i] <= 'F')))
            return false;
    return true;
}

// Space to tilde passes. The cast makes bytes from 0x80 up compare as large values whether or not
// char is signed.
bool __IsPrintableAscii(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if ((unsigned char)text[i] < 0x20 || (unsigned char)text[i] > 0x7e) return false;
    return true;
}

// A bus reply that must be an object: anything else is dropped (logged).
json_object* __ObjectOrNull(VmError* error, json_object* reply, const char* notObject) {
    // Both the error and the reply are taken over. The caller gets back either the reply, still to
    // be released, or null with both already freed, and so must not touch its error afterwards.
    if (error == nullptr && reply != nullptr && json_object_is_type(reply, json_type_object)) return reply;
    if (error == nullptr) error = VM_ERROR_APP("%s", notObject);
    Vm_Error_PrintErrorIfDebug(error);
    Vm_Error_FreeError(&error);
    // json-c accepts null here, so a failed call that left no reply needs no case of its own.
    json_object_put(reply);
    return nullptr;
}

VmError* __BuildWifiConfig(WebapiRequest* request, json_object** pResult) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr wifi = __VemraSection("wifi");
    bool enabled = false;
    // Both options must be readable; a missing one fails the answer instead of being filled with a
    // default.
    if (!Vm_Uci_LookupBooleanOption(uci, &wifi, "enabled", &enabled)) return VM_ERROR_APP("Unable to lookup enabled");
    const char* country = Vm_Uci_LookupStringOption(uci, &wifi, "country");
    if (country == nullptr) return VM_ERROR_APP("Unable to lookup country");
    JsonPtr result(json_object_new_object());
    if (!result) return VM_ERROR_APP("Unable to allocate result object");
    json_object_object_add(result.get(), "enabled", json_object_new_boolean(enabled));
    json_object_object_add(result.get(), "country", json_object_new_string(country));
    *pResult = result.release();
    return nullptr;
}

}  // namespace

// ---- helpers of the network methods ---------------------------------------------------------

uci_ptr __VemraSection(const char* section) {
    // The fields not set below start as null or zero. The section text is pointed to, not copied,
    // so it must outlive the result; the callers pass literals.
    uci_ptr ptr = {};
    ptr.package = "vemra";
    ptr.section = section;
    return ptr;
}

// True means that the parameter is present and really a boolean, so callers use the value only
// then. An absent one is no error, but an explicit null is, because the null check runs for
// present parameters.
bool __CheckBooleanParameter(WebapiValidator* v, json_object* params, const char* name, bool* pValue) {
    SdsPtr message(sdscatprintf(sdsempty(), "Parameter '%s' must be a boolean", name));
    bool present = __SelectParameter(v, params, name);
    if (present) __ValidateNotNull(v, false, message.get());
    __ValidateType(v, json_type_boolean, message.get());
    bool valid = false;
    *pValue = __GetValidatedBoolean(v, &valid);
    return present && valid;
}

// The parameter stays selected on return, and callers rely on that: the checks they make next,
// such as a list of values or a length, apply to it. It may be absent but not null.
void __SelectStringParameter(WebapiValidator* v, json_object* params, const char* name) {
    SdsPtr message(sdscatprintf(sdsempty(), "Parameter '%s' must be a string", name));
    if (__SelectParameter(v, params, name)) __ValidateNotNull(v, false, message.get());
    __ValidateType(v, json_type_string, message.get());
}

VmError* __UpdateGivenBoolean(uci_context* uci, uci_ptr* section, const char* option, bool given, bool value,
                              int* pChanges) {
    // An option that was not given keeps its stored value and adds nothing to the count.
    if (given) VM_TRY(Vm_Uci_UpdateBooleanOption(uci, section, option, value, pChanges));
    return nullptr;
}

bool __IsIpv4Address(const char* text) {
    in_addr address;
    // placeholder
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

bool __IsIpv4AddressList(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    for (const char* item = text;;) {
        const char* comma = strchr(item, ',');
        size_t length = comma != nullptr ? (size_t)(comma - item) : strlen(item);
        char one[INET_ADDRSTRLEN];
        // The buffer holds 16 bytes, enough for the longest address of 15 characters and its end,
        // so this test must stay ahead of the copy. The zero length refuses doubled, leading and
        // trailing commas.
        if (length == 0 || length >= sizeof(one)) return false;
        memcpy(one, item, length);
        one[length] = '\0';
        if (!__IsIpv4Address(one)) return false;
        if (comma == nullptr) return true;
        item = comma + 1;
    }
}

bool __IsWifiKeyForEncryption(const char* encryption, const char* key, size_t length) {
    if (encryption == nullptr || key == nullptr) return false;
    // A key with a NUL inside is longer than strlen reports and is refused for every encryption,
    // "none" included, since code reading it as a C string would see only its first part.
    if (strlen(key) != length) return false;
    if (strcmp(encryption, "none") == 0) return true;
    // Length selects the form: 5 or 13 printable characters, or 10 or 26 hexadecimal digits.
    // "12345" passes, while "12345zzzzz" has 10 characters that are not all digits and fails.
    if (strcmp(encryption, "wep") == 0)
        return ((length == 5 || length == 13) && __IsPrintableAscii(key, length)) ||
               ((length == 10 || length == 26) && __IsHex(key, length));
    // Up to 63 characters are a passphrase and exactly 64 are the key itself in hexadecimal, so a
    // text of 63 letters "g" passes and one of 64 does not.
    if (strcmp(encryption, "psk") == 0 || strcmp(encryption, "psk2") == 0)
        return (length >= 8 && length <= 63 && __IsPrintableAscii(key, length)) ||
               (length == 64 && __IsHex(key, length));
    // An encryption not named above takes no key.
    return false;
}

bool __IsWifiKeyOfAnyEncryption(const char* key, size_t length) {
    // The keys that "psk" and "psk2" take: the radio configuration writes a
    // key of 64 characters unquoted, as the hexadecimal pre-shared key.
    return __IsWifiKeyForEncryption("psk", key, length);
}

const char* __WifiKeyOfAnyEncryptionMessage(const char* key, size_t length) {
    // Asked about a refused key, this singles out 64 printable characters: their number is right,
    // so the message has to mention hexadecimal digits. Other keys get the simpler wording.
    if (key != nullptr && strlen(key) == length && length == 64 && __IsPrintableAscii(key, length))
        return __WifiKeyMessage("psk");
    return "Parameter 'key' must consist of 8 to 64 characters";
}

void __ValidateWifiSsid(WebapiValidator* v) {
    static const char* const kMessage = "Parameter 'ssid' must consist of 2 to 32 characters";
    __ValidateStringLength(v, 2, 32, kMessage);
    // Without a string to look at, the byte check has nothing to do; a wrong type was already
    // dealt with when the parameter was selected.
    if (!v->Active || v->Value == nullptr || !json_object_is_type(v->Value, json_type_string)) return;
    const char* text = json_object_get_string(v->Value);
    // json-c's own length counts bytes past an embedded NUL, so comparing it with strlen exposes
    // one.
    size_t length = (size_t)json_object_get_string_len(v->Value);
    // Printable ASCII and the bytes of other UTF-8 characters; no control
    // character, which would end the quoted SSID's line in the radio's files.
    bool allowed = strlen(text) == length;
    // An accented e arrives as 0xc3 0xa9 and both bytes pass, while a tab (0x09) or 0x7f ends the
    // loop with a refusal.
    for (size_t i = 0; allowed && i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        allowed = (c >= 0x20 && c <= 0x7e) || c >= 0x80;
    }
    if (!allowed) __AddValidationErrorText(v, kMessage);
}

// Everything except "wep", null included, gets the wording for "psk" and "psk2". The texts are
// literals, so callers free nothing.
const char* __WifiKeyMessage(const char* encryption) {
    if (encryption != nullptr && strcmp(encryption, "wep") == 0)
        return "Parameter 'key' must consist of 5 or 13 characters or 10 or 26 hexadecimal digits";
    return "Parameter 'key' must consist of 8 to 63 characters or 64 hexadecimal digits";
}

VmError* __CallUbus(WebapiRequest* request, const char* path, const char* method, json_object* params,
                    json_object** pReply) {
    // The connection belongs to the request and is reused by later calls, so it is not closed
    // here. Callers keep ownership of the params and release the reply.
    ubus_context* ubus = nullptr;
    VM_TRY(__GetUbusContext(request, &ubus));
    VM_TRY(Vm_Ubus_InvokeMethodWithJson(ubus, path, method, params, pReply));
    return nullptr;
}

VmError* __ReadDeviceMacAddress(const char* device, sds* pText) {
    size_t length = strlen(device);
    // The name becomes part of a path, and the station takes it from a bus reply. A slash or a dot
    // entry would lead away from the device's own directory, and IFNAMSIZ counts the ending NUL,
    // so at most 15 characters pass.
    if (length == 0 || length >= IFNAMSIZ || strchr(device, '/') != nullptr || strcmp(device, ".") == 0 ||
        strcmp(device, "..") == 0)
        return VM_ERROR_APP("Invalid device name '%s'", device);
    SdsPtr path(sdscatprintf(sdsempty(), "/sys/class/net/%s/address", device));
    VM_TRY(Vm_SdsUtils_ReadWholeFile(path.get(), pText));
    return nullptr;
}

VmError* __ProcessWifiXxxGetStateRpcRequest(WebapiRequest* request, const char* interface, const char* device,
                                            json_object** pResult) {
    SdsPtr path(sdscatprintf(sdsempty(), "network.interface.%s", interface));
    if (!path) return VM_ERROR_APP("Unable to construct UBus path");
    json_object* status = nullptr;
    // Not wrapped in VM_TRY on purpose of the flow: a bus failure turns into a null member, so the
    // state is still answered while the interface is down.
    VmError* error = __CallUbus(request, path.get(), "status", nullptr, &status);
    status = __ObjectOrNull(error, status, "Querying network status should have resulted in an object");
    JsonPtr params(json_object_new_object());
    if (!params) {
        // No guard holds the status yet, so each early return from here on has to release by hand
        // what was fetched so far.
        json_object_put(status);
        return VM_ERROR_APP("Unable to allocate ubus params object");
    }
    json_object_object_add(params.get(), "device", json_object_new_string(device));
    json_object* info = nullptr;
    // The variable can be reused because the helper above has already freed any earlier error.
    error = __CallUbus(request, "iwinfo", "info", params.get(), &info);
    info = __ObjectOrNull(error, info, "Querying iwinfo status should have resulted in an object");
    JsonPtr result(json_object_new_object());
    if (!result) {
        json_object_put(status);
        json_object_put(info);
        return VM_ERROR_APP("Unable to allocate result object");
    }
    // The result takes over both objects. A null is stored as JSON null, so clients find both
    // members in every successful answer.
    json_object_object_add(result.get(), "networkStatus", status);
    json_object_object_add(result.get(), "iwinfoResult", info);
    *pResult = result.release();
    return nullptr;
}

// ---- the radio ---------------------------------------------------------------------------------

VmError* __ProcessWifiGetConfigRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    return VM_ERROR_TRACE(__BuildWifiConfig(request, pResult));
}

VmError* __ProcessWifiSetConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                          json_object** pResult) {
    bool enabled = false, hasEnabled = false;
    {
        WebapiValidatorGuard check;
        // The switch and the country are each optional; hasEnabled keeps an absent switch from
        // being stored as false.
        hasEnabled = __CheckBooleanParameter(&check.V, params, "enabled", &enabled);
        __SelectStringParameter(&check.V, params, "country");
        __ValidateOneOf(&check.V, kCountries, "Parameter 'country' must be a valid value");
        // Leaving here on bad params means that neither setting is written when one of them is
        // wrong.
        VM_TRY(__GetValidationError(&check.V));
    }
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr wifi = __VemraSection("wifi");
    int changes = 0;
    VM_TRY(__UpdateGivenBoolean(uci, &wifi, "enabled", hasEnabled, enabled, &changes));
    if (const char* country = __GetStringMember(params, "country"))
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &wifi, "country", country, &changes));
    // Both settings share one counter, so changing the two together still makes one commit and one
    // set-up, started only once the settings are saved.
    if (changes > 0) {
        VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
        VM_TRY(__StartBackgroundTaskRunner("--delay 4 --setupWifi", "Unable to setup WiFi"));
    }
    // The answer is built from the configuration after the update, so it shows the stored values,
    // including those the caller did not send.
    return VM_ERROR_TRACE(__BuildWifiConfig(request, pResult));
}
