// The Wi-Fi access point: its settings (the key stored encrypted), its state,
// the associated clients and its LAN address.
#include <string.h>

#include "vm-crypto.h"
#include "vm-guards.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"
#include "webapi-network.h"
#include "webapi-spawn.h"
#include "webapi-system.h"

namespace {

// The access point goes by two names that cannot be swapped: "wlan" is the network interface, used
// in the bus path and as the section that holds the LAN address, while "ra0" is the device that
// iwinfo is asked about.
constexpr const char* kApInterface = "wlan";
constexpr const char* kApDevice = "ra0";

// The configuration; the key only when asked for (the configuration getter
// and setter), so that no state answer carries it.
VmError* __BuildWifiApConfig(WebapiRequest* request, bool withKey, JsonPtr* result) {
    uci_context* uci = nullptr;
    VmVaultContext* vault = nullptr;
    // The secret store is connected on first use, so a state request, which passes false here,
    // does not open it on this path.
    if (withKey) VM_TRY(__GetSharedVaultContext(request, &vault));
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr ap = __VemraSection("wifiap");
    bool enabled = false;
    // The lookup's outcome is not checked here, so a missing switch does not fail the answer as a
    // missing ssid or encryption does.
    Vm_Uci_LookupBooleanOption(uci, &ap, "enabled", &enabled);
    const char* ssid = Vm_Uci_LookupStringOption(uci, &ap, "ssid");
    if (ssid == nullptr) return VM_ERROR_APP("Unable to find SSID config");
    // The object belongs to the caller's JsonPtr from here on. A later error return therefore
    // leaks nothing, and no half-filled configuration gets out, because the callers release it
    // only after success.
    result->reset(json_object_new_object());
    if (!*result) return VM_ERROR_APP("Unable to allocate result object");
    json_object_object_add(result->get(), "enabled", json_object_new_boolean(enabled));
    json_object_object_add(result->get(), "ssid", json_object_new_string(ssid));
    const char* encryption = Vm_Uci_LookupStringOption(uci, &ap, "encryption");
    if (encryption == nullptr) return VM_ERROR_APP("Unable to find encryption config");
    json_object_object_add(result->get(), "encryption", json_object_new_string(encryption));
    if (withKey) {
        // The decrypted key lives in this guard for the block only. json-c copies the bytes into
        // its own string, so the answer stays valid once the guard is gone.
        SecretSdsGuard key;
        VM_TRY(Vm_Uci_LookupEncryptedStringOption(uci, &ap, "encKey", vault, &key.Text));
        if (key.Text == nullptr) return VM_ERROR_APP("Unable to find encryption key");
        json_object_object_add(result->get(), "key", json_object_new_string_len(key.Text, (int)sdslen(key.Text)));
    }
    return nullptr;
}

VmError* __BuildWifiApState(WebapiRequest* request, json_object** pResult) {
    JsonPtr config;
    // Built first, so that an incomplete configuration ends the request before the bus is asked.
    VM_TRY(__BuildWifiApConfig(request, false, &config));
    json_object* state = nullptr;
    VM_TRY(__ProcessWifiXxxGetStateRpcRequest(request, kApInterface, kApDevice, &state));
    // Adding hands the configuration over to the state object, hence the release. Nothing after
    // this can fail, so the plain state pointer needs no guard.
    json_object_object_add(state, "config", config.release());
    *pResult = state;
    return nullptr;
}

}  // namespace

VmError* __ProcessWifiApGetConfigRpcRequest(WebapiRequest* request, const char*, json_object*,
                                            json_object** pResult) {
    JsonPtr result;
    VM_TRY(__BuildWifiApConfig(request, true, &result));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessWifiApGetStateRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    return VM_ERROR_TRACE(__BuildWifiApState(request, pResult));
}

VmError* __ProcessWifiApSetConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                            json_object** pResult) {
    // The list is passed without a count, so the null marks its end.
    static const char* const kEncryptions[] = {"psk2", nullptr};
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr ap = __VemraSection("wifiap");
    bool enabled = false, hasEnabled = false;
    {
        // Each select call makes one parameter current, and the checks after it apply to that one.
        // The collected failures are returned together at the end of the block, before anything is
        // written.
        WebapiValidatorGuard check;
        hasEnabled = __CheckBooleanParameter(&check.V, params, "enabled", &enabled);
        __SelectStringParameter(&check.V, params, "ssid");
        __ValidateWifiSsid(&check.V);
        __SelectStringParameter(&check.V, params, "encryption");
        __ValidateOneOf(&check.V, kEncryptions, "Parameter 'encryption' must be a valid value");
        const char* encryption = __GetValidatedString(&check.V, nullptr);
        // A key may come without an encryption, so it is measured against the one that will be in
        // force: the given one, else the stored one, else "psk2". With only the key "abcdefgh"
        // sent and "psk2" stored, its 8 characters pass.
        if (encryption == nullptr) encryption = Vm_Uci_LookupStringOption(uci, &ap, "encryption");
        if (encryption == nullptr) encryption = "psk2";
        __SelectStringParameter(&check.V, params, "key");
        const char* key = __GetValidatedString(&check.V, nullptr);
        // The key was selected last, so the validator's value is still the key and this length is
        // its own.
        if (key != nullptr && !__IsWifiKeyForEncryption(encryption, key, json_object_get_string_len(check.V.Value)))
            __AddValidationErrorText(&check.V, __WifiKeyMessage(encryption));
        VM_TRY(__GetValidationError(&check.V));
    }
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(request, &vault));
    // Key changes are counted apart because only they may set "keyChanged". The sum is tested
    // further down, so a new key is committed even if that mark already stood at "1" and added
    // nothing.
    int changes = 0, keyChanges = 0;
    VM_TRY(__UpdateGivenBoolean(uci, &ap, "enabled", hasEnabled, enabled, &changes));
    for (const char* name : {"ssid", "encryption"})
        if (const char* value = __GetStringMember(params, name))
            VM_TRY(Vm_Uci_UpdateStringOption(uci, &ap, name, value, &changes));
    if (const char* key = __GetStringMember(params, "key"))
        VM_TRY(Vm_Uci_UpdateEncryptedStringOption(uci, &ap, "encKey", vault, key, &keyChanges));
    if (keyChanges > 0) VM_TRY(Vm_Uci_UpdateStringOption(uci, &ap, "keyChanged", "1", &changes));
    // The commit comes before the start, so the task finds the new settings saved. A request that
    // alters nothing neither commits nor sets the access point up again.
    if (changes + keyChanges > 0) {
        VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
        VM_TRY(__StartBackgroundTaskRunner("--delay 2 --setupWifiAp", "Unable to setup WiFi AP"));
    }
    // The answer is read back through the getter and so includes the key.
    return VM_ERROR_TRACE(__ProcessWifiApGetConfigRpcRequest(request, nullptr, nullptr, pResult));
}

VmError* __ProcessWifiApGetAssocListRpcRequest(WebapiRequest* request, const char*, json_object*,
                                               json_object** pResult) {
    JsonPtr params(json_object_new_object());
    if (!params) return VM_ERROR_APP("Unable to allocate ubus params object");
    json_object_object_add(params.get(), "device", json_object_new_string(kApDevice));
    json_object* reply = nullptr;
    // No reply counts as an empty list and is answered as an empty object; a reply passes to the
    // caller, who then owns it.
    VM_TRY(__CallUbus(request, "iwinfo", "assoclist", params.get(), &reply));
    *pResult = reply != nullptr ? reply : json_object_new_object();
    return nullptr;
}

VmError* __ProcessWifiApSetIpAddrRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                            json_object** pResult) {
    static const char* const kAddresses[] = {"192.168.240.1", "10.168.240.1", nullptr};
    {
        WebapiValidatorGuard check;
        __SelectStringParameter(&check.V, params, "ipaddr");
        __ValidateOneOf(&check.V, kAddresses, "Parameter 'ipaddr' must be a valid value");
        VM_TRY(__GetValidationError(&check.V));
    }
    // Without an address nothing is written and the call just answers the state.
    if (const char* address = __GetStringMember(params, "ipaddr")) {
        uci_context* uci = nullptr;
        VM_TRY(__GetUciContext(request, &uci));
        // The address lives in the "network" package, not in "vemra", so the section is filled in
        // by hand and that package is the one committed.
        uci_ptr wlan = {};
        wlan.package = "network";
        wlan.section = kApInterface;
        int changes = 0;
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &wlan, "ipaddr", address, &changes));
        if (changes > 0) {
            VM_TRY(__SaveAndCommitPackage(uci, "network", "Unable to save package", "Unable to commit package"));
            // This command is waited for, so the state below is queried after it has ended. The
            // redirections keep it off the standard input and output, which carry the request body
            // and the CGI answer.
            VM_TRY(__RunCommandWaited("wifi  < /dev/null > /dev/null 2> /dev/null", "Unable to restart WiFi"));
        }
    }
    return VM_ERROR_TRACE(__BuildWifiApState(request, pResult));
}
