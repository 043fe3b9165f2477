// The Wi-Fi station (the device as a client of another network): its
// settings, state, scan, join and leave. The key is stored encrypted and
// never answered.
#include <string.h>

#include "vm-guards.h"
#include "vm-json.h"
#include "vm-sds-utils.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"
#include "webapi-network.h"
#include "webapi-spawn.h"
#include "webapi-system.h"

namespace {

// The interface name completes the bus path of the status query and the device name goes to
// iwinfo. Scanning uses neither: it asks the radio "ra0".
constexpr const char* kStaInterface = "wwan";
constexpr const char* kStaDevice = "apcli0";
// Switching, joining and leaving all start the same tasks; what differs between them is only the
// settings committed beforehand.
constexpr const char* kStaSetup = "--delay 2 --setupWifiSta --checkWifiSta";

// The switches and the phase must be readable or the whole answer fails, while a missing ssid or
// encryption is merely answered as null. The stored key is not looked up at all.
VmError* __BuildWifiStaConfig(WebapiRequest* request, JsonPtr* result) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr sta = __VemraSection("wifista");
    bool enabled = false, autoJoin = false;
    if (!Vm_Uci_LookupBooleanOption(uci, &sta, "enabled", &enabled)) return VM_ERROR_APP("Unable to lookup enabled");
    if (!Vm_Uci_LookupBooleanOption(uci, &sta, "autoJoin", &autoJoin))
        return VM_ERROR_APP("Unable to lookup autoJoin");
    const char* phase = Vm_Uci_LookupStringOption(uci, &sta, "phase");
    if (phase == nullptr) return VM_ERROR_APP("Unable to lookup phase");
    result->reset(json_object_new_object());
    if (!*result) return VM_ERROR_APP("Unable to allocate result object");
    json_object_object_add(result->get(), "enabled", json_object_new_boolean(enabled));
    json_object_object_add(result->get(), "autoJoin", json_object_new_boolean(autoJoin));
    for (const char* name : {"ssid", "encryption"}) {
        // The network is named only while the station is enabled and set to join by itself. With
        // "enabled" 1 and "autoJoin" 0, as after leaving, both members are still present but hold
        // null, whatever is stored.
        const char* value = enabled && autoJoin ? Vm_Uci_LookupStringOption(uci, &sta, name) : nullptr;
        json_object_object_add(result->get(), name, value != nullptr ? json_object_new_string(value) : nullptr);
    }
    json_object_object_add(result->get(), "phase", json_object_new_string(phase));
    return nullptr;
}

VmError* __AnswerConfig(WebapiRequest* request, json_object** pResult) {
    JsonPtr result;
    VM_TRY(__BuildWifiStaConfig(request, &result));
    *pResult = result.release();
    return nullptr;
}

// Commits the station's changes and starts its set-up and check.
VmError* __ApplyStation(uci_context* uci, int changes, const char* failure) {
    // With no change counted there is no commit and no set-up. The failure text is used only for
    // the start of the tasks; saving and committing have their own.
    if (changes == 0) return nullptr;
    VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
    VM_TRY(__StartBackgroundTaskRunner(kStaSetup, failure));
    return nullptr;
}

}  // namespace

VmError* __ProcessWifiStaGetConfigRpcRequest(WebapiRequest* request, const char*, json_object*,
                                             json_object** pResult) {
    return VM_ERROR_TRACE(__AnswerConfig(request, pResult));
}

VmError* __ProcessWifiStaGetStateRpcRequest(WebapiRequest* request, const char*, json_object*,
                                            json_object** pResult) {
    JsonPtr config;
    VM_TRY(__BuildWifiStaConfig(request, &config));
    json_object* shared = nullptr;
    VM_TRY(__ProcessWifiXxxGetStateRpcRequest(request, kStaInterface, kStaDevice, &shared));
    // Ownership is taken at once, because the bus call below can return early and would otherwise
    // leak the shared state.
    JsonPtr state(shared);
    JsonGuard status;
    // The shared state has already asked for this status but turns a bus failure into null; here
    // the same failure ends the request.
    VM_TRY(__CallUbus(request, "network.interface.wwan", "status", nullptr, &status.Object));
    const char* device = Vm_Json_GetJsonPropertyIfString(status.Object, "device");
    SdsGuard mac;
    if (device != nullptr) {
        // A MAC address that cannot be read does not fail the state. The error is printed when
        // debugging and freed here, and "macaddr" is null when no text was obtained.
        VmError* error = __ReadDeviceMacAddress(device, &mac.Text);
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
    }
    json_object_object_add(state.get(), "config", config.release());
    // A null pointer is stored as JSON null, so "device" and "macaddr" are present even when the
    // interface has no device.
    json_object_object_add(state.get(), "device", device != nullptr ? json_object_new_string(device) : nullptr);
    json_object_object_add(state.get(), "macaddr", mac.Text != nullptr ? json_object_new_string(mac.Text) : nullptr);
    *pResult = state.release();
    return nullptr;
}

VmError* __ProcessWifiStaSetConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                             json_object** pResult) {
    // Two flags tell "false" from "not given". For empty params hasEnabled stays false, nothing is
    // written and no set-up starts; for {"enabled": false} it is true and the false is stored.
    bool enabled = false, hasEnabled = false;
    {
        WebapiValidatorGuard check;
        hasEnabled = __CheckBooleanParameter(&check.V, params, "enabled", &enabled);
        // Refused params return here, before the configuration is opened.
        VM_TRY(__GetValidationError(&check.V));
    }
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr sta = __VemraSection("wifista");
    int changes = 0;
    VM_TRY(__UpdateGivenBoolean(uci, &sta, "enabled", hasEnabled, enabled, &changes));
    VM_TRY(__ApplyStation(uci, changes, "Unable to setup WiFi STA"));
    return VM_ERROR_TRACE(__AnswerConfig(request, pResult));
}

VmError* __ProcessWifiStaScanRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    // The radio scans afresh first; how that went shows in the results.
    int status = -1;
    // The output is discarded because standard output carries the CGI answer. A failure is only
    // printed when debugging, and the bus call below still decides the outcome.
    VmError* error = __RunCommandWaited("iwinfo ra0 scan > /dev/null 2>&1", "Unable to refresh the scan", &status);
    Vm_Error_PrintErrorIfDebug(error);
    Vm_Error_FreeError(&error);
    JsonPtr params(json_object_new_object());
    if (!params) return VM_ERROR_APP("Unable to allocate ubus params object");
    // This must be the device scanned by the command above, or the answer would not show the fresh
    // results.
    json_object_object_add(params.get(), "device", json_object_new_string("ra0"));
    json_object* reply = nullptr;
    VM_TRY(__CallUbus(request, "iwinfo", "scan", params.get(), &reply));
    // Unlike the access point's client list, a scan without a reply is an error and not an empty
    // object.
    if (reply == nullptr) return VM_ERROR_APP("Unable to scan");
    *pResult = reply;
    return nullptr;
}

VmError* __ProcessWifiStaJoinRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                        json_object** pResult) {
    // A station must fit networks run by others, so it takes more encryptions than the access
    // point's setter, which accepts "psk2" alone.
    static const char* const kEncryptions[] = {"none", "wep", "psk", "psk2", nullptr};
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr sta = __VemraSection("wifista");
    {
        WebapiValidatorGuard check;
        __SelectStringParameter(&check.V, params, "ssid");
        __ValidateWifiSsid(&check.V);
        __SelectStringParameter(&check.V, params, "encryption");
        __ValidateOneOf(&check.V, kEncryptions, "Parameter 'encryption' must be a valid value");
        const char* encryption = __GetValidatedString(&check.V, nullptr);
        // Noted before the stored value fills the gap, since afterwards a given encryption could
        // not be told from a stored one.
        bool encryptionGiven = encryption != nullptr;
        if (encryption == nullptr) encryption = Vm_Uci_LookupStringOption(uci, &sta, "encryption");
        // Presence alone counts. A key that is null or of the wrong type has already been given,
        // so the stored key is not checked in its place.
        bool keyGiven = json_object_object_get_ex(params, "key", nullptr);
        __SelectStringParameter(&check.V, params, "key");
        const char* key = __GetValidatedString(&check.V, nullptr);
        // Without an encryption that asks more (none given or stored, or
        // "none"), a key is still one that a later encryption can take.
        size_t length = key != nullptr ? json_object_get_string_len(check.V.Value) : 0;
        // This decides which rule the key meets. "abcde" passes under "wep", which takes 5
        // characters, but is refused under "none", where the general rule asks for at least 8.
        bool ruled = encryption != nullptr && strcmp(encryption, "none") != 0;
        if (key != nullptr && ruled && !__IsWifiKeyForEncryption(encryption, key, length))
            __AddValidationErrorText(&check.V, __WifiKeyMessage(encryption));
        if (key != nullptr && !ruled && !__IsWifiKeyOfAnyEncryption(key, length))
            __AddValidationErrorText(&check.V, __WifiKeyOfAnyEncryptionMessage(key, length));
        // A new encryption without a key takes the stored one, which must
        // then fit it as a given key would.
        if (encryptionGiven && ruled && !keyGiven) {
            // The getter wants an empty out slot, so this block and the code after validation each
            // use a fresh null pointer; both receive the request's one shared context.
            VmVaultContext* vault = nullptr;
            VM_TRY(__GetSharedVaultContext(request, &vault));
            SecretSdsGuard stored;
            // One that no longer decrypts is the set-up's to report, as before.
            VmError* error = Vm_Uci_LookupEncryptedStringOption(uci, &sta, "encKey", vault, &stored.Text);
            Vm_Error_FreeError(&error);
            // With a stored key of 20 characters, a change to "wep" is refused, because 20 is none
            // of 5, 10, 13 or 26. A null text, left when nothing could be read, skips the check.
            if (stored.Text != nullptr && !__IsWifiKeyForEncryption(encryption, stored.Text, sdslen(stored.Text)))
                __AddValidationErrorText(&check.V, __WifiKeyMessage(encryption));
        }
        // All checks end here, ahead of the first update, so a refused join leaves the stored
        // network as it was.
        VM_TRY(__GetValidationError(&check.V));
    }
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(request, &vault));
    int changes = 0;
    for (const char* name : {"ssid", "encryption"})
        if (const char* value = __GetStringMember(params, name))
            VM_TRY(Vm_Uci_UpdateStringOption(uci, &sta, name, value, &changes));
    if (const char* key = __GetStringMember(params, "key"))
        VM_TRY(Vm_Uci_UpdateEncryptedStringOption(uci, &sta, "encKey", vault, key, &changes));
    // Joining also switches the station on. The three fixed values go through the same counter as
    // the network's own, so a repeated join whose phase has moved on from "joining" still counts a
    // change and starts the set-up again.
    VM_TRY(Vm_Uci_UpdateStringOption(uci, &sta, "enabled", "1", &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uci, &sta, "autoJoin", "1", &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uci, &sta, "phase", "joining", &changes));
    VM_TRY(__ApplyStation(uci, changes, "Unable to setup WiFi"));
    // Both switches were just set to 1, so this answer names the network being joined.
    return VM_ERROR_TRACE(__AnswerConfig(request, pResult));
}

VmError* __ProcessWifiStaLeaveRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    VmVaultContext* vault = nullptr;
    uci_context* uci = nullptr;
    VM_TRY(__GetSharedVaultContext(request, &vault));
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr sta = __VemraSection("wifista");
    int changes = 0;
    // Leaving touches the same three options as joining, but "enabled" is left alone, so the
    // station's own switch keeps its value.
    for (const char* name : {"ssid", "encryption"}) VM_TRY(Vm_Uci_UpdateStringOption(uci, &sta, name, nullptr, &changes));
    VM_TRY(Vm_Uci_UpdateEncryptedStringOption(uci, &sta, "encKey", vault, nullptr, &changes));
    // This is what makes the configuration answer null for ssid and encryption from now on.
    VM_TRY(Vm_Uci_UpdateStringOption(uci, &sta, "autoJoin", "0", &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uci, &sta, "phase", "disconnected", &changes));
    // Leaving is carried out by the same background tasks as joining, so the answer below tells
    // the stored phase and not a finished disconnection.
    VM_TRY(__ApplyStation(uci, changes, "Unable to setup WiFi"));
    return VM_ERROR_TRACE(__AnswerConfig(request, pResult));
}
