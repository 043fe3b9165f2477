// The VPN remote access through the maker's portal: its switch, the portal's
// view of the device and the tunnel state, and the task-runner actions that
// check the tunnel, ask the portal and re-roll the access code. Each action
// is waited for; the state is then read afresh.
#include "vm-guards.h"
#include "vm-uci.h"
#include "webapi-network.h"
#include "webapi-spawn.h"
#include "webapi-system.h"

namespace {

// Runs a VPN action of the task runner and forgets what was read of the
// settings and the state, which the action may have rewritten.
VmError* __RunVpnAction(WebapiRequest* request, const char* command, const char* failure) {
    VmError* error = __RunCommandWaited(command, failure);
    for (uci_context* uci : {request->UciContext, request->StateUciContext})
        if (uci != nullptr && error == nullptr) error = Vm_Uci_UnloadPackage(uci, "vemra");
    return VM_ERROR_TRACE(error);
}

VmError* __RunVpnActionAndAnswer(WebapiRequest* request, const char* command, const char* failure,
                                 json_object** pResult) {
    VM_TRY(__RunVpnAction(request, command, failure));
    return VM_ERROR_TRACE(__ProcessVpnGetStateRpcRequest(request, nullptr, nullptr, pResult));
}

constexpr const char* kRecover = "vemra-worker --checkAndRecoverVpn > /dev/null 2>&1";
constexpr const char* kSetupFailure = "Unable to setup VPN";

}  // namespace

VmError* __ProcessVpnGetConfigRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    return VM_ERROR_TRACE(__BuildEnabledConfig(request, "vpn", pResult));
}

VmError* __ProcessVpnGetStateRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    uci_context* uci = nullptr;
    uci_context* state = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    VM_TRY(__GetStateUciContext(request, &state));
    uci_ptr vpn = __VemraSection("vpn");
    JsonPtr result(json_object_new_object());
    if (!result) return VM_ERROR_APP("Unable to allocate result object");
    for (const char* name : {"enabled", "accessToken", "phase", "ownershipEmail"}) {
        const char* value = Vm_Uci_LookupStringOption(uci, &vpn, name);
        json_object_object_add(result.get(), name, value != nullptr ? json_object_new_string(value) : nullptr);
    }
    uci_ptr vpnState = __VemraSection("vpn");
    bool connected = false;
    Vm_Uci_LookupBooleanOption(state, &vpnState, "connected", &connected);
    json_object_object_add(result.get(), "connected", json_object_new_boolean(connected));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessVpnSetConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                         json_object** pResult) {
    VM_TRY(__StoreEnabled(request, "vpn", params));
    VM_TRY(__RunVpnAction(request, kRecover, kSetupFailure));
    return VM_ERROR_TRACE(__BuildEnabledConfig(request, "vpn", pResult));
}

VmError* __ProcessVpnRecoverRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    return VM_ERROR_TRACE(__RunVpnActionAndAnswer(request, kRecover, kSetupFailure, pResult));
}

VmError* __ProcessVpnUpdatePortalStateRpcRequest(WebapiRequest* request, const char*, json_object*,
                                                 json_object** pResult) {
    return VM_ERROR_TRACE(__RunVpnActionAndAnswer(request, "vemra-worker --updateVpnPortalState > /dev/null 2>&1",
                                                  kSetupFailure, pResult));
}

VmError* __ProcessVpnRerollAccessTokenRpcRequest(WebapiRequest* request, const char*, json_object*,
                                                 json_object** pResult) {
    return VM_ERROR_TRACE(__RunVpnActionAndAnswer(request, "vemra-worker --rerollVpnAccessToken > /dev/null 2>&1",
                                                  "Unable to reroll VPN access token", pResult));
}
