// The web API's methods of users, device and system, of the data logger,
// notifications and the support report, and the small helpers they share.
//
// Handlers have the form of `WebapiMethodHandler` (webapi.h); the method
// table names them. Setters check every parameter before they write
// anything.
#pragma once

#include <stdint.h>

#include "webapi.h"

// ---- users, device, system ---------------------------------------------------------

VmError* __ProcessLoginRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
// Ends the caller's own session, whatever the user's role; a request without
// a session is refused.
VmError* __ProcessLogoutRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessUserCheckAccessRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessUserGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessUserSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessUserChangePasswordRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDeviceGetInfoRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDeviceGetHmiRpcInfoRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDeviceGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDeviceGetSetupStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessDeviceSetSetupDoneRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSystemGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSystemGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSystemSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSystemResetToDefaultsRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSystemChangePasswordRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSystemRestartRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSystemSetTimeRequest(WebapiRequest*, const char*, json_object*, json_object**);

// ---- logger, notifications, support report --------------------------------------------

VmError* __ProcessLoggerGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessLoggerSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessLoggerGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessNotificationGetCurrentNotificationsRpcRequest(WebapiRequest*, const char*, json_object*,
                                                                json_object**);
VmError* __ProcessSupportReportRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);

// Storage figures of the recording directory in KiB, after the recordings'
// reserve: on the SD card the backend keeps min(2 GiB, a quarter of the
// card) free, on internal flash nothing. Usage in percent, rounded; 100 when
// nothing is free or nothing is left after the reserve (both then shown as 0).
struct WebapiStorageState {
    int64_t KiloBytesTotal;
    int64_t KiloBytesFree;
    int Usage;
};
void __ComputeStorageState(bool SdCard, uint64_t TotalKiB, uint64_t AvailableKiB, WebapiStorageState* pState);

// The support report text of a report object: the BEGIN line with both ids,
// the object's JSON text in Base64 lines of 64 characters, the END line.
VmError* __FrameSupportReport(const char* VendorId, const char* ProductId, json_object* Report, sds* pText);
// Replaces, in the output of "uci show", the value of every option that
// holds a token, a password, a key or an e-mail address by "'***'".
void __MaskUciShowSecrets(sds* pText);

// ---- shared helpers ---------------------------------------------------------------------

// Runs a command through the shell and waits for it; when it cannot be
// started or ends with a failure status, the error is `failure`.
VmError* __RunSystemCommand(const char* Command, const char* Failure);
// Saves and commits package "vemra".
VmError* __SaveAndCommitVemra(struct uci_context* Uci, const char* SaveFailure, const char* CommitFailure);
// Saves and commits a package of the configuration store.
VmError* __SaveAndCommitPackage(struct uci_context* Uci, const char* Package, const char* SaveFailure,
                                const char* CommitFailure);
