// The web API's methods of the display controller's parameterization, the
// captive portal of the access point, the PV bridge, and the Modbus and
// BACnet servers.
//
// Handlers have the form of `WebapiMethodHandler` (webapi.h), the portal's
// form posts that of `WebapiRawHandler`.
#pragma once

#include "webapi-validator.h"
#include "webapi.h"

// ---- parameterization relay ---------------------------------------------------------------

VmError* __ProcessParameterizationGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessParameterizationStartSessionRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessParameterizationCancelSessionRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
// Relays one display-controller call and waits up to 10 s for its reply;
// "params" must be Base64 of exactly one CBOR array.
VmError* __ProcessParameterizationSendRpcRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);

// ---- captive portal and PV bridge ----------------------------------------------------------

// The portal's form posts: the client's phase ("2" after a log-in, "1"
// after a log-off) in its "uam" section of the run-time state tree, then
// status 302 with the portal page and its Location header line.
VmError* __ProcessUamLoginRawRequest(WebapiRequest*, const char*, json_object*, int*, sds*);
VmError* __ProcessUamLogoffRawRequest(WebapiRequest*, const char*, json_object*, int*, sds*);
VmError* __ProcessPvsBridgeGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
// Creates the settings' section when it is missing.
VmError* __ProcessPvsBridgeSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);

// ---- Modbus and BACnet -----------------------------------------------------------------------

// Uploaded configurations wait for their apply at fixed paths in /tmp, where
// every local user may write: each is written anew as a file of root with
// mode 0644 (readable by the web server, which serves the uploaded map's
// documentation), whatever was at its path removed first, never followed.
#define WEBAPI_UPLOADED_MODBUS_MAP "/tmp/uploaded-modbus-config.cbor"
#define WEBAPI_UPLOADED_MODBUS_PDF "/tmp/uploaded-modbus-config.pdf"
#define WEBAPI_UPLOADED_BACNET_JSON "/tmp/uploaded-bacnet-config.json"
#define WEBAPI_UPLOADED_BACNET_CONTAINER "/tmp/uploaded-bacnet-config.cbor"

struct uci_context;

// Writes an upload's file anew at its path (see above).
VmError* __WriteUploadedFile(const void* Bytes, size_t Length, const char* Path);
// Reads a file that the web API wrote, whole: a regular file of root (or of
// this program's user) with one name, opened without following a link. What
// another user put at the path is never read. When `pMissing` is given, a
// missing file, or anything at the path that is not the web API's, sets it
// (no upload of that file); else either is an error.
VmError* __ReadUploadedFile(const char* Path, sds* pBytes, bool* pMissing = nullptr);
// Removes the web API's own file at an upload's path; what another user put
// there is not ours, and is left as it is (it is never read).
VmError* __RemoveUploadedFile(const char* Path);
// "/bin/pidof <name>": exit status 0 running, 1 not running, anything else
// (127: no pidof) the failure.
VmError* __IsProgramRunning(const char* Name, const char* Failure, bool* pRunning);
// The BACnet gateway and the Modbus/TCP server exclude each other: fails
// with "Unable to activate both BACnet and Modbus" when the other one
// ("bacnet" or "modbus") is switched on, with `Failure` when the settings
// cannot be read.
VmError* __CheckServerExclusion(struct uci_context* Uci, const char* Other, const char* Failure);

VmError* __ProcessModbusGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusSetActiveModeEnabledRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusSetPassiveModeTimeoutRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusUploadConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusApplyConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusDiscardConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusGetModeRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusSetModeRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
// The power forwarder's configuration, stored as the client sent it; the
// forwarder's own keys are type-checked.
VmError* __ProcessModbusGetActiveConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessModbusSetActiveConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);

VmError* __ProcessBacnetGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessBacnetSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessBacnetUploadConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessBacnetApplyConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessBacnetDiscardConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
