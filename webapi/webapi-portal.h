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
