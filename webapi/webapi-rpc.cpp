// JSON-RPC envelope, authentication by session or bearer token, access checks.
#include <libubus.h>
#include <string.h>
#include <uci.h>
#include <unistd.h>

#include "vm-crypto.h"
#include "vm-json.h"
#include "vm-ubus.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"
#include "webapi-data.h"
#include "webapi-kcd.h"
#include "webapi-network.h"
#include "webapi-portal.h"
#include "webapi-system.h"
#include "webapi-update.h"
#include "webapi-validator.h"
#include "webapi.h"

// Compares two secrets without showing through timing where they differ. Hashing brings strings of
// different lengths to one size, and sodium_memcmp takes the same time wherever the digests
// differ. If either hash fails the answer is false, so an error cannot pass for a match.
bool __SecretEquals(const char* a, const char* b) {
    unsigned char hashA[VM_CRYPTO_GENERICHASH_BYTES], hashB[VM_CRYPTO_GENERICHASH_BYTES];
    VmErrorPtr errorA(Vm_Crypto_GenericHash(a, strlen(a), nullptr, hashA));
    VmErrorPtr errorB(Vm_Crypto_GenericHash(b, strlen(b), nullptr, hashB));
    return !errorA && !errorB && sodium_memcmp(hashA, hashB, sizeof(hashA)) == 0;
}

namespace {

// __ErrorCode adds 1 to 4 to this base, so clients see the codes 7053801 to 7053804.
constexpr int64_t kErrorCodeBase = 7053800;

// The class a row answers with: a row without a handler is not built yet.
uint32_t __RowClass(const WebapiMethod* row) {
    // The class sits in the low four bits, so higher bits do not disturb the comparison: 0x12
    // gives class 2. The handler is tested first, so its absence overrides the class written in
    // the row.
    return row->Handler != nullptr ? (row->Access & 15u) : WEBAPI_ACCESS_UNSUPPORTED;
}

// Used both for an unknown name and for a row that cannot be called, so the message does not tell
// the client which of the two it met.
VmError* __UnsupportedMethod() { return VM_ERROR_APP("Unsupported method found"); }

// The pointer comparison works because a getter returns the same array on each call. A category
// not tested here, validation included, falls to the general code 7053801.
int64_t __ErrorCode(const char* category) {
    if (category == Webapi_GetAuthenticationErrorCategory()) return kErrorCodeBase + 2;
    if (category == Webapi_GetParameterizationSessionErrorCategory()) return kErrorCodeBase + 3;
    if (category == Webapi_GetTokenValidationErrorCategory()) return kErrorCodeBase + 4;
    return kErrorCodeBase + 1;
}

// "DataFilter/NN" and "DataView/NN": whether the numbered document is public.
VmError* __CheckDocumentAccess(const char* digits, const char* pathFormat, const char* kind, bool* pAllowed) {
    // __CheckAccess has made sure that exactly two characters follow the prefix, so digits[1] can
    // be read. Accepting digits only also keeps slashes and dots out of the path: "07" with the
    // filter format gives "/etc/vemra/filterdata_07.json".
    if (digits[0] < '0' || digits[0] > '9') return VM_ERROR_APP("Invalid first %s ID char", kind);
    if (digits[1] < '0' || digits[1] > '9') return VM_ERROR_APP("Invalid second %s ID char", kind);
    char path[96];
    // snprintf returns the length it needed, so 96 or more means the path was cut short and must
    // not be opened.
    if (snprintf(path, sizeof(path), pathFormat, digits) >= (int)sizeof(path))
        return VM_ERROR_APP("Unable to format %s filename", kind);
    // A missing document counts as "not allowed" instead of an error, so the client gets the
    // ordinary refusal and does not learn that the number is unused.
    if (access(path, F_OK) != 0) {
        *pAllowed = false;
        return nullptr;
    }
    json_object* document = nullptr;
    VM_TRY(Vm_Json_CreateObjectFromJsonFile(path, &document));
    bool isPublic = false;
    bool found = Vm_Json_GetJsonPropertyIfBool(document, "publicAccess", &isPublic);
    // The flag has been copied into isPublic, so the document can be released before the outcome
    // is examined.
    json_object_put(document);
    // A document without a boolean publicAccess is an error, not a silent refusal. *pAllowed then
    // keeps the false that __CheckAccess stored.
    if (!found) return VM_ERROR_APP("Unable to find %s public access", kind);
    *pAllowed = isPublic;
    return nullptr;
}

// Reads one boolean of the "user" section in the "vemra" package into *pAllowed. A failed lookup
// is an error carrying the caller's text, not a default of yes or no. The text goes through "%s"
// so that it is not read as a format.
VmError* __CheckPublicOption(WebapiRequest* request, const char* option, const char* missing, bool* pAllowed) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr ptr = {};
    ptr.package = "vemra";
    ptr.section = "user";
    if (!Vm_Uci_LookupBooleanOption(uci, &ptr, option, pAllowed)) return VM_ERROR_APP("%s", missing);
    return nullptr;
}

// Replaces the identity of the request as a whole, so id, name and level belong together. It
// copies sessionId but takes ownership of username, which must not be the string already stored,
// as that one is freed. The result is null on every path, which lets __AuthenticateRequest return
// the call directly.
VmError* __SetAuthId(WebapiRequest* request, const char* sessionId, sds username, unsigned level) {
    // Copied before the old storage is freed, so sessionId may point into that storage.
    sds copy = sessionId != nullptr ? sdsnew(sessionId) : nullptr;
    sdsfree(request->AuthIdStorage);
    sdsfree(request->AuthUsername);
    request->AuthIdStorage = copy;
    request->AuthId = copy;
    request->AuthUsername = username;
    request->AccessLevel = level;
    return nullptr;
}

// Steps 1 to 8 of one request; the response gets "jsonrpc" and "id" on the way.
VmError* __RunRpcRequest(WebapiRequest* request, json_object* requestObject, json_object* response,
                         json_object** pResult) {
    json_object* version = nullptr;
    // The order of the checks decides what an error reply can carry. "jsonrpc" and "id" are copied
    // over as soon as they are accepted, so a later failure still reaches the client with its id,
    // while a failure here leaves both out.
    if (!json_object_object_get_ex(requestObject, "jsonrpc", &version))
        return VM_ERROR_APP("Missing JSON-RPC version");
    if (!json_object_is_type(version, json_type_string)) return VM_ERROR_APP("JSON-RPC version must be a string");
    if (strcmp(json_object_get_string(version), "2.0") != 0) return VM_ERROR_APP("Unsupported JSON-RPC version");
    // Adding hands one reference to the response, and the request object keeps its own, hence the
    // extra json_object_get.
    json_object_object_add(response, "jsonrpc", json_object_get(version));

    json_object* id = nullptr;
    // Only presence is tested. An id of any type, even a JSON null, is echoed unchanged.
    if (!json_object_object_get_ex(requestObject, "id", &id)) return VM_ERROR_APP("Missing JSON-RPC id");
    json_object_object_add(response, "id", json_object_get(id));

    const char* method = Vm_Json_GetJsonPropertyIfString(requestObject, "method");
    if (method == nullptr) return VM_ERROR_APP("Invalid JSON-RPC method");
    // An object is required even for methods that read no parameters; an array or a missing member
    // is refused. The lookup of "authId" below and the handlers build on this.
    json_object* params = Vm_Json_GetJsonPropertyIfType(requestObject, "params", json_type_object);
    if (params == nullptr) return VM_ERROR_APP("Invalid JSON-RPC params");

    json_object* authId = nullptr;
    const char* sessionId = nullptr;
    // An "authId" of the wrong type is refused instead of being treated as absent. Without the
    // member sessionId stays null, and the call below then resets the request to anonymous,
    // clearing an identity left by an earlier call on the same request.
    if (json_object_object_get_ex(params, "authId", &authId)) {
        if (!json_object_is_type(authId, json_type_string)) return VM_ERROR_APP("Param 'AuthId' must be a string");
        sessionId = json_object_get_string(authId);
    }
    // Comes before the method lookup, so a session id that is not accepted gives the
    // authentication error even for a public or unknown method.
    VM_TRY(__AuthenticateRequest(request, sessionId));

    const WebapiMethod* row = __FindWebapiMethod(method);
    if (row == nullptr) return __UnsupportedMethod();
    VM_TRY(__InvokeWebapiMethod(request, row, params, pResult));
    return nullptr;
}

// Lists the callable methods in table order. It applies the same __RowClass test as
// __InvokeWebapiMethod, so the list and what can really be called stay in step. The list does not
// depend on the caller's rights and does not show the access class.
VmError* __ProcessJsonrpcGetMethodsRpcRequest(WebapiRequest* request, const char* method, json_object* params,
                                              json_object** pResult) {
    VM_ASSERT(request != NULL);
    VM_ASSERT(method != NULL);
    VM_ASSERT(params != NULL);
    VM_ASSERT(pResult != NULL);
    VM_ASSERT(*pResult == NULL);
    json_object* names = json_object_new_array();
    if (names == nullptr) return VM_ERROR_APP("Unable to allocate method names array");
    for (size_t i = 0; i < kWebapiMethodCount; ++i)
        if (__RowClass(&kWebapiMethods[i]) != WEBAPI_ACCESS_UNSUPPORTED)
            json_object_array_add(names, json_object_new_string(kWebapiMethods[i].Name));
    json_object* result = json_object_new_object();
    if (result == nullptr) {
        json_object_put(names);
        return VM_ERROR_APP("Unable to allocate result object");
    }
    // The result takes over the reference to the array, so from here releasing the result releases
    // both.
    json_object_object_add(result, "methods", names);
    *pResult = result;
    return nullptr;
}

}  // namespace

// ---- the method table -------------------------------------------------------------
//
// One row per method, in the table's fixed order. A row without a handler
// is not built yet and answers as an unsupported method; building it means
// filling in its handler (and, for a setter, its params check).

#define WEBAPI_ROW(name, access) {name, access, nullptr, nullptr, nullptr}
// Short names to keep the rows readable; they are undefined after the table so that such common
// words do not leak into the code below.
#define ADMIN WEBAPI_ACCESS_ADMIN
#define PUBLIC WEBAPI_ACCESS_PUBLIC
#define BY_ID WEBAPI_ACCESS_BY_ID
#define UNSUPPORTED WEBAPI_ACCESS_UNSUPPORTED

// The fields are name, access class, handler, params check and fixed access id. The check is null
// in every row, so the only validation before a handler is the one for NUL characters. Two BY_ID
// rows fix their access id, "DataLive" and "DataDownload"; the others take it from the params.
// Some state and config methods share a handler, such as wifiGetState and wifiGetConfig; it
// receives the name from the row and so can tell them apart.
const WebapiMethod kWebapiMethods[] = {
    {"login", PUBLIC, __ProcessLoginRpcRequest, nullptr, nullptr},
    // Any session may end itself; the handler refuses a request without one.
    {"logout", PUBLIC, __ProcessLogoutRpcRequest, nullptr, nullptr},
    {"userCheckAccess", PUBLIC, __ProcessUserCheckAccessRpcRequest, nullptr, nullptr},
    {"userGetConfig", ADMIN, __ProcessUserGetConfigRpcRequest, nullptr, nullptr},
    {"userSetConfig", ADMIN, __ProcessUserSetConfigRpcRequest, nullptr, nullptr},
    {"userChangePassword", ADMIN, __ProcessUserChangePasswordRpcRequest, nullptr, nullptr},
    {"deviceGetInfo", PUBLIC, __ProcessDeviceGetInfoRpcRequest, nullptr, nullptr},
    {"deviceGetHmiRpcInfo", PUBLIC, __ProcessDeviceGetHmiRpcInfoRpcRequest, nullptr, nullptr},
    {"deviceGetState", PUBLIC, __ProcessDeviceGetStateRpcRequest, nullptr, nullptr},
    {"deviceGetSetupState", ADMIN, __ProcessDeviceGetSetupStateRpcRequest, nullptr, nullptr},
    {"deviceSetSetupDone", ADMIN, __ProcessDeviceSetSetupDoneRpcRequest, nullptr, nullptr},
    {"systemGetState", ADMIN, __ProcessSystemGetStateRpcRequest, nullptr, nullptr},
    {"systemGetConfig", ADMIN, __ProcessSystemGetConfigRpcRequest, nullptr, nullptr},
    {"systemSetConfig", ADMIN, __ProcessSystemSetConfigRpcRequest, nullptr, nullptr},
    {"systemResetToDefaults", ADMIN, __ProcessSystemResetToDefaultsRpcRequest, nullptr, nullptr},
    {"systemChangePassword", ADMIN, __ProcessSystemChangePasswordRpcRequest, nullptr, nullptr},
    {"systemRestart", ADMIN, __ProcessSystemRestartRpcRequest, nullptr, nullptr},
    {"systemSetTime", ADMIN, __ProcessSystemSetTimeRequest, nullptr, nullptr},
    {"wanGetState", ADMIN, __ProcessWanGetStateRpcRequest, nullptr, nullptr},
    {"wanGetConfig", ADMIN, __ProcessWanGetConfigRpcRequest, nullptr, nullptr},
    {"wanSetConfig", ADMIN, __ProcessWanSetConfigRpcRequest, nullptr, nullptr},
    {"wifiGetState", ADMIN, __ProcessWifiGetConfigRpcRequest, nullptr, nullptr},
    {"wifiGetConfig", ADMIN, __ProcessWifiGetConfigRpcRequest, nullptr, nullptr},
    {"wifiSetConfig", ADMIN, __ProcessWifiSetConfigRpcRequest, nullptr, nullptr},
    {"wifiApGetState", ADMIN, __ProcessWifiApGetStateRpcRequest, nullptr, nullptr},
    {"wifiApGetConfig", ADMIN, __ProcessWifiApGetConfigRpcRequest, nullptr, nullptr},
    {"wifiApSetConfig", ADMIN, __ProcessWifiApSetConfigRpcRequest, nullptr, nullptr},
    {"wifiApGetAssocList", ADMIN, __ProcessWifiApGetAssocListRpcRequest, nullptr, nullptr},
    {"wifiApSetIpAddr", ADMIN, __ProcessWifiApSetIpAddrRpcRequest, nullptr, nullptr},
    {"wifiStaGetConfig", ADMIN, __ProcessWifiStaGetConfigRpcRequest, nullptr, nullptr},
    {"wifiStaSetConfig", ADMIN, __ProcessWifiStaSetConfigRpcRequest, nullptr, nullptr},
    {"wifiStaGetState", ADMIN, __ProcessWifiStaGetStateRpcRequest, nullptr, nullptr},
    {"wifiStaScan", ADMIN, __ProcessWifiStaScanRpcRequest, nullptr, nullptr},
    {"wifiStaJoin", ADMIN, __ProcessWifiStaJoinRpcRequest, nullptr, nullptr},
    {"wifiStaLeave", ADMIN, __ProcessWifiStaLeaveRpcRequest, nullptr, nullptr},
    WEBAPI_ROW("wifiStaStartWpsPbc", UNSUPPORTED),
    {"remoteGetState", ADMIN, __ProcessRemoteGetStateRpcRequest, nullptr, nullptr},
    {"remoteGetConfig", ADMIN, __ProcessRemoteGetConfigRpcRequest, nullptr, nullptr},
    {"remoteSetConfig", ADMIN, __ProcessRemoteSetConfigRpcRequest, nullptr, nullptr},
    {"remoteChangePassword", ADMIN, __ProcessRemoteChangePasswordRpcRequest, nullptr, nullptr},
    {"vpnGetState", ADMIN, __ProcessVpnGetStateRpcRequest, nullptr, nullptr},
    {"vpnGetConfig", ADMIN, __ProcessVpnGetConfigRpcRequest, nullptr, nullptr},
    {"vpnSetConfig", ADMIN, __ProcessVpnSetConfigRpcRequest, nullptr, nullptr},
    {"vpnUpdatePortalState", ADMIN, __ProcessVpnUpdatePortalStateRpcRequest, nullptr, nullptr},
    {"vpnRecover", ADMIN, __ProcessVpnRecoverRpcRequest, nullptr, nullptr},
    {"vpnRerollAccessToken", ADMIN, __ProcessVpnRerollAccessTokenRpcRequest, nullptr, nullptr},
    {"sshGetState", ADMIN, __ProcessSshGetConfigRpcRequest, nullptr, nullptr},
    {"sshGetConfig", ADMIN, __ProcessSshGetConfigRpcRequest, nullptr, nullptr},
    {"sshSetConfig", ADMIN, __ProcessSshSetConfigRpcRequest, nullptr, nullptr},
    {"supportReport", ADMIN, __ProcessSupportReportRpcRequest, nullptr, nullptr},
    {"updateGetConfig", ADMIN, __ProcessUpdateGetConfigRpcRequest, nullptr, nullptr},
    {"updateSetConfig", ADMIN, __ProcessUpdateSetConfigRpcRequest, nullptr, nullptr},
    {"updateGetComponents", ADMIN, __ProcessUpdateGetComponentsRpcRequest, nullptr, nullptr},
    {"updateFetchRemoteComponents", ADMIN, __ProcessUpdateFetchRemoteComponentsRpcRequest, nullptr, nullptr},
    {"updateFetchRemoteComponentsRunAsync", ADMIN, __ProcessUpdateFetchRemoteComponentsRunAsyncRpcRequest, nullptr, nullptr},
    {"updateFetchRemoteComponentsGetAsyncState", ADMIN, __ProcessUpdateFetchRemoteComponentsGetAsyncStateRpcRequest, nullptr, nullptr},
    {"updateApply", ADMIN, __ProcessUpdateApplyRpcRequest, nullptr, nullptr},
    {"updateDiscard", ADMIN, __ProcessUpdateDiscardRpcRequest, nullptr, nullptr},
    {"autoUpdateApply", ADMIN, __ProcessAutoUpdateApplyRpcRequest, nullptr, nullptr},
    {"getUpdateProgress", ADMIN, __ProcessGetHmiUpdateProgress, nullptr, nullptr},
    {"updateTransferHmiBinary", ADMIN, __ProcessTransferHmiBinary, nullptr, nullptr},
    {"getHmiRpcInfo", PUBLIC, __ProcessGetHmiRpcInfo, nullptr, nullptr},
    {"hmiSendStartUpdate", ADMIN, __ProcessHmiSendStartUpdateRequest, nullptr, nullptr},
    {"dataGetCurrentData", ADMIN, __ProcessDataGetCurrentDataRequest, nullptr, nullptr},
    {"dataGetCurrentBinaryData", BY_ID, __ProcessDataGetCurrentBinaryDataRequest, nullptr, "DataLive"},
    {"dataGetConfig", BY_ID, __ProcessDataGetConfigRequest, nullptr, nullptr},
    {"dataSetConfig", ADMIN, __ProcessDataSetConfigRequest, nullptr, nullptr},
    {"dataGetFilters", BY_ID, __ProcessDataGetFiltersRequest, nullptr, nullptr},
    {"dataSetFilters", ADMIN, __ProcessDataSetFiltersRequest, nullptr, nullptr},
    {"dataGetFilterData", BY_ID, __ProcessDataGetFilterDataRequest, nullptr, nullptr},
    {"dataSetFilterData", ADMIN, __ProcessDataSetFilterDataRequest, nullptr, nullptr},
    {"dataGetViews", ADMIN, __ProcessDataGetViewsRequest, nullptr, nullptr},
    {"dataSetViews", ADMIN, __ProcessDataSetViewsRequest, nullptr, nullptr},
    {"dataGetViewData", BY_ID, __ProcessDataGetViewDataRequest, nullptr, nullptr},
    {"dataSetViewData", ADMIN, __ProcessDataSetViewDataRequest, nullptr, nullptr},
    {"dataGetDataDatecodes", BY_ID, __ProcessDataGetDataDatecodesRequest, nullptr, "DataDownload"},
    {"dataEraseAll", ADMIN, __ProcessDataEraseAllRequest, nullptr, nullptr},
    {"dataGetNavBarItems", PUBLIC, __ProcessDataGetNavBarItemsRequest, nullptr, nullptr},
    {"loggerGetState", ADMIN, __ProcessLoggerGetStateRpcRequest, nullptr, nullptr},
    {"loggerGetConfig", ADMIN, __ProcessLoggerGetConfigRpcRequest, nullptr, nullptr},
    {"loggerSetConfig", ADMIN, __ProcessLoggerSetConfigRpcRequest, nullptr, nullptr},
    WEBAPI_ROW("quentaGetState", UNSUPPORTED),
    WEBAPI_ROW("quentaGetConfig", UNSUPPORTED),
    WEBAPI_ROW("quentaSetConfig", UNSUPPORTED),
    WEBAPI_ROW("quentaImportValuesConfig", UNSUPPORTED),
    WEBAPI_ROW("quentaExportValuesConfig", UNSUPPORTED),
    WEBAPI_ROW("quentaTestFtpConnection", UNSUPPORTED),
    WEBAPI_ROW("quentaTestSmsRouterConnection", UNSUPPORTED),
    {"bacnetGetState", ADMIN, __ProcessBacnetGetConfigRpcRequest, nullptr, nullptr},
    {"bacnetGetConfig", ADMIN, __ProcessBacnetGetConfigRpcRequest, nullptr, nullptr},
    {"bacnetSetConfig", ADMIN, __ProcessBacnetSetConfigRpcRequest, nullptr, nullptr},
    {"bacnetUploadConfig", ADMIN, __ProcessBacnetUploadConfigRpcRequest, nullptr, nullptr},
    {"bacnetApplyConfig", ADMIN, __ProcessBacnetApplyConfigRpcRequest, nullptr, nullptr},
    {"bacnetDiscardConfig", ADMIN, __ProcessBacnetDiscardConfigRpcRequest, nullptr, nullptr},
    {"modbusGetState", ADMIN, __ProcessModbusGetConfigRpcRequest, nullptr, nullptr},
    {"modbusGetConfig", ADMIN, __ProcessModbusGetConfigRpcRequest, nullptr, nullptr},
    {"modbusSetConfig", ADMIN, __ProcessModbusSetConfigRpcRequest, nullptr, nullptr},
    {"modbusSetActiveModeEnabled", ADMIN, __ProcessModbusSetActiveModeEnabledRpcRequest, nullptr, nullptr},
    {"modbusSetPassiveModeTimeout", ADMIN, __ProcessModbusSetPassiveModeTimeoutRpcRequest, nullptr, nullptr},
    {"modbusUploadConfig", ADMIN, __ProcessModbusUploadConfigRpcRequest, nullptr, nullptr},
    {"modbusApplyConfig", ADMIN, __ProcessModbusApplyConfigRpcRequest, nullptr, nullptr},
    {"modbusDiscardConfig", ADMIN, __ProcessModbusDiscardConfigRpcRequest, nullptr, nullptr},
    {"modbusGetActiveConfig", ADMIN, __ProcessModbusGetActiveConfigRpcRequest, nullptr, nullptr},
    {"modbusSetActiveConfig", ADMIN, __ProcessModbusSetActiveConfigRpcRequest, nullptr, nullptr},
    {"modbusGetMode", ADMIN, __ProcessModbusGetModeRpcRequest, nullptr, nullptr},
    {"modbusSetMode", ADMIN, __ProcessModbusSetModeRpcRequest, nullptr, nullptr},
    {"notificationGetCurrentNotifications", ADMIN, __ProcessNotificationGetCurrentNotificationsRpcRequest, nullptr, nullptr},
    {"kcdGetJobStatus", ADMIN, __ProcessKcdGetJobStatusRpcRequest, nullptr, nullptr},
    {"kcdGetJobResult", ADMIN, __ProcessKcdGetJobResultRpcRequest, nullptr, nullptr},
    {"kcdCancelJob", ADMIN, __ProcessKcdCancelJobRpcRequest, nullptr, nullptr},
    {"kcdDiscardJob", ADMIN, __ProcessKcdDiscardJobRpcRequest, nullptr, nullptr},
    {"kcdTransfer", ADMIN, __ProcessKcdTransferRpcRequest, nullptr, nullptr},
    {"parameterizationGetState", ADMIN, __ProcessParameterizationGetStateRpcRequest, nullptr, nullptr},
    {"parameterizationStartSession", ADMIN, __ProcessParameterizationStartSessionRpcRequest, nullptr, nullptr},
    {"parameterizationCancelSession", ADMIN, __ProcessParameterizationCancelSessionRpcRequest, nullptr, nullptr},
    {"parameterizationSendRpc", ADMIN, __ProcessParameterizationSendRpcRpcRequest, nullptr, nullptr},
    {"pvsBridgeGetConfig", ADMIN, __ProcessPvsBridgeGetConfigRpcRequest, nullptr, nullptr},
    {"pvsBridgeSetConfig", ADMIN, __ProcessPvsBridgeSetConfigRpcRequest, nullptr, nullptr},
    {"jsonrpcCheckToken", PUBLIC, __ProcessJsonrpcCheckTokenRpcRequest, nullptr, nullptr},
    {"jsonrpcRequestChallenge", PUBLIC, __ProcessJsonrpcRequestChallengeRpcRequest, nullptr, nullptr},
    {"jsonrpcSolveChallenge", PUBLIC, __ProcessJsonrpcSolveChallengeRpcRequest, nullptr, nullptr},
    {"jsonrpcPerform", PUBLIC, __ProcessJsonrpcPerformRpcRequest, nullptr, nullptr},
    {"jsonrpcGetMethods", ADMIN, __ProcessJsonrpcGetMethodsRpcRequest, nullptr, nullptr},
};
// Derived from the array, so a new row is found and listed without a change elsewhere.
const size_t kWebapiMethodCount = sizeof(kWebapiMethods) / sizeof(kWebapiMethods[0]);

#undef WEBAPI_ROW
#undef ADMIN
#undef PUBLIC
#undef BY_ID
#undef UNSUPPORTED

// Searches from the top with an exact, case-sensitive comparison, so the first row would win if a
// name occurred twice. Rows without a handler are found as well: a non-null result does not mean
// the method can be called, which __InvokeWebapiMethod decides.
const WebapiMethod* __FindWebapiMethod(const char* name) {
    for (size_t i = 0; i < kWebapiMethodCount; ++i)
        if (strcmp(kWebapiMethods[i].Name, name) == 0) return &kWebapiMethods[i];
    return nullptr;
}

// ---- envelope --------------------------------------------------------------------------

json_object* __CreateRpcErrorObject(const VmError* error) {
    // Both objects are allocated before either is filled, so one test covers both. json_object_put
    // accepts null, so the cleanup need not know which allocation failed. The caller owns the
    // returned object.
    json_object* object = json_object_new_object();
    json_object* data = json_object_new_object();
    if (object == nullptr || data == nullptr) {
        json_object_put(object);
        json_object_put(data);
        return nullptr;
    }
    json_object_object_add(object, "category", json_object_new_string(error->Category));
    json_object_object_add(object, "code", json_object_new_int64(__ErrorCode(error->Category)));
    json_object_object_add(object, "message", json_object_new_string(error->Message));
    // The category is repeated inside "data", so a client that reads only the standard members
    // code, message and data can still see it.
    json_object_object_add(data, "category", json_object_new_string(error->Category));
    json_object_object_add(object, "data", data);
    return object;
}

// Finishes the response with either "error" or "result" and consumes both arguments on every path.
// An error wins, and a result that came with it is dropped. A response object is created only if
// the caller passed none; otherwise the members already in it are kept.
VmError* __CreateJsonResponse(WebapiRequest* request, VmError* error, json_object* result,
                              json_object** pResponse) {
    // Frees the error on each way out. That is late enough, because json-c copies the strings
    // placed in the error object.
    VmErrorPtr owned(error);
    if (*pResponse == nullptr) {
        *pResponse = json_object_new_object();
        if (*pResponse == nullptr) {
            json_object_put(result);
            return VM_ERROR_APP("Unable to allocate response object");
        }
    }
    if (owned) {
        json_object_put(result);
        json_object* errorObject = __CreateRpcErrorObject(owned.get());
        if (errorObject == nullptr) return VM_ERROR_APP("Unable to allocate error object");
        json_object_object_add(*pResponse, "error", errorObject);
    } else if (result != nullptr) {
        json_object_object_add(*pResponse, "result", result);
    } else {
        // Reached when a handler reported success but left its result null. The client gets an
        // explicit error instead of a reply with neither member.
        VmErrorPtr none(VM_ERROR_APP("No result generated"));
        json_object* errorObject = __CreateRpcErrorObject(none.get());
        if (errorObject == nullptr) return VM_ERROR_APP("Unable to allocate error object");
        json_object_object_add(*pResponse, "error", errorObject);
    }
    return nullptr;
}

// Runs one request and turns its outcome into a member of the response. A failed request therefore
// still returns null here; a non-null return means that the reply itself could not be completed.
VmError* __ProcessRpcRequest(WebapiRequest* request, json_object* requestObject, json_object* response) {
    VM_ASSERT(request != NULL);
    VM_ASSERT(requestObject != NULL);
    VM_ASSERT(response != NULL);
    // Must start as null, since handlers such as __ProcessJsonrpcGetMethodsRpcRequest assert it
    // and a null afterwards is read as "no result".
    json_object* result = nullptr;
    VmError* error = __RunRpcRequest(request, requestObject, response, &result);
    // Only the local pointer is passed by address. As response is not null, __CreateJsonResponse
    // fills the caller's object and does not replace it.
    VM_TRY(__CreateJsonResponse(request, error, result, &response));
    return nullptr;
}

// Takes one row through access check, batch record, validation and handler, in that order, so a
// caller without rights gets no validation messages. It reads the access level but does not
// establish it, so the request must have been authenticated before.
VmError* __InvokeWebapiMethod(WebapiRequest* request, const WebapiMethod* row, json_object* params,
                              json_object** pResult) {
    VM_ASSERT(request != NULL);
    VM_ASSERT(row != NULL);
    switch (__RowClass(row)) {
        case WEBAPI_ACCESS_ADMIN:
            if (request->AccessLevel != WEBAPI_ACCESS_LEVEL_ADMIN) return __CreateAuthError();
            break;
        case WEBAPI_ACCESS_PUBLIC:
            break;
        case WEBAPI_ACCESS_BY_ID: {
            // An id fixed in the row wins, so for dataGetDataDatecodes the params cannot choose
            // another one. A null id is refused by __CheckAccess unless the caller is an
            // administrator.
            const char* accessId = row->AccessId != nullptr ? row->AccessId : __GetStringMember(params, "accessId");
            bool allowed = false;
            // An error of the check itself is passed on unchanged; only a plain "no" becomes the
            // authentication error.
            VM_TRY(__CheckAccess(request, accessId, &allowed));
            if (!allowed) return __CreateAuthError();
            break;
        }
        // Rows without a handler end here, so the call at the bottom does not meet a null pointer.
        default:
            return __UnsupportedMethod();
    }
    // What only a session opens is what a captured batch must not do twice;
    // what everyone may do is not recorded, so nobody without a log-in can
    // fill the record of performed batches.
    if (__RowClass(row) != WEBAPI_ACCESS_PUBLIC && request->AccessLevel == WEBAPI_ACCESS_LEVEL_ADMIN)
        VM_TRY(__RecordAuthorisedBatch(request));
    WebapiValidator validator;
    __InitializeValidator(&validator);
    // JSON strings may contain a NUL character, but C string functions stop at it, so a handler
    // could see a shorter text than the client sent. The row's own check runs only if this pass
    // found nothing.
    __ValidateNoNulCharacters(&validator, params);
    if (validator.Errors == nullptr && row->Check != nullptr) row->Check(&validator, params);
    // The error is taken out before the validator is finalized, and finalizing comes before the
    // test so that success and failure both release it.
    VmError* error = __GetValidationError(&validator);
    __FinalizeValidator(&validator);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    VM_TRY(row->Handler(request, row->Name, params, pResult));
    return nullptr;
}

// ---- authentication and access ---------------------------------------------------------

VmError* __CreateAuthError(void) {
    // Built directly instead of with VM_ERROR_APP because the category matters: __ErrorCode maps
    // it to 7053802, and __AuthenticateRequestWithBearerToken recognizes it to try the stored
    // token next.
    return Vm_Error_CreateError(__FILE__, __LINE__, __func__, Webapi_GetAuthenticationErrorCategory(),
                                sdsnew("Must be authenticated to access this resource"));
}

// Resolves a session id to a user name and access level and stores them in the request. The
// session service on ubus vouches for the session, and UCI supplies the role. A null id makes the
// request anonymous at level 0. On error the identity stored earlier is left unchanged.
VmError* __AuthenticateRequest(WebapiRequest* request, const char* sessionId) {
    VM_ASSERT(request != NULL);
    if (sessionId == nullptr) return __SetAuthId(request, nullptr, nullptr, 0);
    ubus_context* ubus = nullptr;
    VM_TRY(__GetUbusContext(request, &ubus));
    json_object* params = json_object_new_object();
    json_object* keys = json_object_new_array();
    if (params == nullptr || keys == nullptr) {
        json_object_put(params);
        json_object_put(keys);
        return VM_ERROR_APP("Could not allocate ubus params object");
    }
    json_object_object_add(params, "ubus_rpc_session", json_object_new_string(sessionId));
    // Limits the query to the one session value needed here.
    json_object_array_add(keys, json_object_new_string("vemraUsername"));
    // The array now belongs to params, so the single put after the call releases both.
    json_object_object_add(params, "keys", keys);
    json_object* reply = nullptr;
    VmError* error = Vm_Ubus_InvokeMethodWithJson(ubus, "session", "get", params, &reply);
    json_object_put(params);
    if (error != nullptr) {
        // A failed call is reported as "not authenticated" whatever the reason, be it an unknown
        // session or a fault on ubus; the original error is dropped.
        Vm_Error_FreeError(&error);
        return __CreateAuthError();
    }
    json_object* values = Vm_Json_GetJsonPropertyIfType(reply, "values", json_type_object);
    const char* username = Vm_Json_GetJsonPropertyIfString(values, "vemraUsername");
    // Stays 0 unless the user is found with the role "admin". A session without a user name, or
    // with a user missing from UCI, is still accepted and stored, but opens no more than an
    // anonymous request does in __CheckAccess.
    unsigned level = 0;
    if (username != nullptr) {
        uci_context* uci = nullptr;
        uci_ptr user = {};
        error = __GetUciContext(request, &uci);
        if (error == nullptr) error = Vm_Uci_LookupUserByUsername(uci, username, &user);
        if (error != nullptr) {
            json_object_put(reply);
            return VM_ERROR_TRACE(error);
        }
        if (user.s != nullptr) {
            // The role is read from UCI on each authentication and not from the session, so it is
            // not fixed at log-in.
            const char* role = Vm_Uci_LookupStringOption(uci, &user, "role");
            if (role != nullptr && strcmp(role, "admin") == 0) level = WEBAPI_ACCESS_LEVEL_ADMIN;
        }
    }
    // The user name is text held by the reply, so it is copied before the reply is released. The
    // copy then belongs to the request.
    __SetAuthId(request, sessionId, username != nullptr ? sdsnew(username) : nullptr, level);
    json_object_put(reply);
    return nullptr;
}

// Accepts two kinds of bearer token: a session id, tried first, or the stored API token. A missing
// header is not a failure by itself: the request goes on to the access check with the level it
// already has, so public items stay reachable.
VmError* __AuthenticateRequestWithBearerToken(WebapiRequest* request, const char* accessId) {
    VM_ASSERT(request != NULL);
    const char* header = request->Authorization;
    if (header != nullptr) {
        // "Bearer " has 7 characters, so a length of 7 or less would leave no token. The word is
        // matched with exact case and a single space.
        if (strlen(header) <= 7 || strncmp(header, "Bearer ", 7) != 0)
            return VM_ERROR_APP("Invalid Authorization header");
        const char* token = header + 7;
        VmError* error = __AuthenticateRequest(request, token);
        // Only a refused session leads to the API token. Another failure, such as no connection to
        // ubus, leaves through the branch below and is not covered up by a second attempt.
        if (error != nullptr && error->Category == Webapi_GetAuthenticationErrorCategory()) {
            Vm_Error_FreeError(&error);
            uci_context* uci = nullptr;
            VmVaultContext* vault = nullptr;
            VM_TRY(__GetUciContext(request, &uci));
            VM_TRY(__GetSharedVaultContext(request, &vault));
            uci_ptr ptr = {};
            ptr.package = "vemra";
            ptr.section = "vpn";
            sds stored = nullptr;
            VM_TRY(Vm_Uci_LookupEncryptedStringOption(uci, &ptr, "encApiToken", vault, &stored));
            // An unset or empty stored token matches nothing, so a device without an API token
            // refuses this route.
            bool equal = stored != nullptr && stored[0] != '\0' && __SecretEquals(stored, token);
            // The decrypted token is wiped before the outcome is acted on, so neither exit can
            // skip it.
            Vm_Crypto_ShredAndFreeSds(&stored);
            if (!equal) return VM_ERROR_APP("Not authorized");
            // The API token raises only the level. AuthId and AuthUsername are not set here, so
            // later code cannot take this level as proof of a session.
            request->AccessLevel = WEBAPI_ACCESS_LEVEL_ADMIN;
        } else if (error != nullptr) {
            return VM_ERROR_TRACE(error);
        }
    }
    // A valid session is not enough by itself: without the admin level the item named by accessId
    // must be public.
    bool allowed = false;
    VM_TRY(__CheckAccess(request, accessId, &allowed));
    if (!allowed) return VM_ERROR_APP("Not authorized");
    return nullptr;
}

// Decides whether the request may use the item named by accessId. Administrators pass before the
// id is looked at, so even a null or unknown id is allowed for them. For others the public flag of
// the item decides, held in UCI for live data and downloads and in a JSON document for filters and
// views.
VmError* __CheckAccess(WebapiRequest* request, const char* accessId, bool* pAllowed) {
    VM_ASSERT(request != NULL);
    VM_ASSERT(pAllowed != NULL);
    *pAllowed = false;
    if (request->AccessLevel == WEBAPI_ACCESS_LEVEL_ADMIN) {
        *pAllowed = true;
        return nullptr;
    }
    // No id is a plain "no", with *pAllowed still false, whereas an unknown id further down is an
    // error.
    if (accessId == nullptr) return nullptr;
    if (strcmp(accessId, "DataLive") == 0)
        return VM_ERROR_TRACE(__CheckPublicOption(request, "dataLivePublicAccess",
                                                  "Unable to find data live public access", pAllowed));
    if (strcmp(accessId, "DataDownload") == 0)
        return VM_ERROR_TRACE(__CheckPublicOption(request, "dataDownloadPublicAccess",
                                                  "Unable to find data download public access", pAllowed));
    // "DataFilter/" has 11 characters, so a total of 13 leaves exactly two for the number.
    // "DataFilter/07" passes on "07"; "DataFilter/7" has length 12 and ends as an unknown id.
    size_t length = strlen(accessId);
    if (length == 13 && strncmp(accessId, "DataFilter/", 11) == 0)
        return VM_ERROR_TRACE(
            __CheckDocumentAccess(accessId + 11, "/etc/vemra/filterdata_%s.json", "filter", pAllowed));
    // "DataView/" has 9 characters, so the total is 11 here. Prefix length, total and offset must
    // change together.
    if (length == 11 && strncmp(accessId, "DataView/", 9) == 0)
        return VM_ERROR_TRACE(__CheckDocumentAccess(accessId + 9, "/mnt/mmcblk0p1/view-data/viewdata_%s.json",
                                                    "view", pAllowed));
    return VM_ERROR_APP("Unknown access ID");
}
