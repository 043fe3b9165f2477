// The web API's update methods: automatic-update settings, the reports of
// the installed, downloaded and uploaded releases, fetching from the update
// server (also in the background), installing or discarding a release, and
// the display controller's firmware transfer, installation and progress.
//
// Handlers have the form of `WebapiMethodHandler` (webapi.h).
#pragma once

#include "vm-update.h"
#include "webapi.h"

// An update context initialised for one component and finalised with its scope.
struct UpdateContextGuard {
    VmUpdateContext Context{};
    bool Ready = false;
    UpdateContextGuard() = default;
    ~UpdateContextGuard() {
        if (Ready) Vm_Update_Finalize(&Context);
    }
    UpdateContextGuard(const UpdateContextGuard&) = delete;
    UpdateContextGuard& operator=(const UpdateContextGuard&) = delete;
    [[nodiscard]] VmError* Init(struct uci_context* Uci, int Component) {
        VM_TRY(Vm_Update_Initialize(&Context, Uci, Component));
        Ready = true;
        return nullptr;
    }
};

// A check result whose document and file name are released with its scope.
struct UpdateCheckResultGuard {
    VmUpdateCheckResult Result{};
    UpdateCheckResultGuard() = default;
    ~UpdateCheckResultGuard() { Vm_Update_FreeCheckResult(&Result); }
    UpdateCheckResultGuard(const UpdateCheckResultGuard&) = delete;
    UpdateCheckResultGuard& operator=(const UpdateCheckResultGuard&) = delete;
};

// "firmware" 0, "ksf1" 1; anything else "Unknown component name".
VmError* __GetComponentByName(const char* Name, int* pComponent);

VmError* __ProcessUpdateGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessUpdateSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessUpdateGetComponentsRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessUpdateFetchRemoteComponentsRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
// Starts the fetch in a process of its own that holds nothing of the request
// and answers {} at once. At most one runs: while the marker file names a
// running fetch, no second one starts.
VmError* __ProcessUpdateFetchRemoteComponentsRunAsyncRpcRequest(WebapiRequest*, const char*, json_object*,
                                                                json_object**);
VmError* __ProcessUpdateFetchRemoteComponentsGetAsyncStateRpcRequest(WebapiRequest*, const char*, json_object*,
                                                                     json_object**);
VmError* __ProcessUpdateApplyRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessUpdateDiscardRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessAutoUpdateApplyRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessGetHmiUpdateProgress(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessTransferHmiBinary(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessGetHmiRpcInfo(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessHmiSendStartUpdateRequest(WebapiRequest*, const char*, json_object*, json_object**);
