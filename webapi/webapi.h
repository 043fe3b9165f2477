// The web API: one run per HTTP request, started by the web server as a
// set-user-id CGI program.
//
// A run builds one `WebapiRequest` from the CGI environment, sorts it by
// content type and script name, answers on standard output in CGI form and
// ends. JSON bodies are JSON-RPC 2.0 requests (one object or a batch array)
// dispatched through the method table; "/current" and "/log" are downloads
// behind a bearer token; form posts go to the raw-request table; binary
// bodies are uploads.
//
// Start-up is the program's speed: the system bus, the configuration store
// and the secret store are connected on first use only (the getters below),
// so a public method that needs none of them touches none of them.
//
// Conventions: every operation returns a `VmError*` (null = success); result
// objects handed out are owned by the caller; texts taken from the
// environment point into the Environment object.
#pragma once

#include <json-c/json.h>
#include <stdint.h>

#include "sds.h"
#include "vm-error.h"
#include "vm-vault.h"

struct ubus_context;
struct uci_context;

enum WebapiContentKind : int {
    WEBAPI_CONTENT_NONE = 0,
    WEBAPI_CONTENT_GET = 1,
    WEBAPI_CONTENT_JSON = 2,
    WEBAPI_CONTENT_BINARY = 3,
    WEBAPI_CONTENT_FORM = 4,
};

enum WebapiScriptKind : int {
    WEBAPI_SCRIPT_OTHER = 0,
    WEBAPI_SCRIPT_CURRENT = 1,
    WEBAPI_SCRIPT_LOG = 2,
};

constexpr unsigned WEBAPI_ACCESS_LEVEL_ADMIN = 100;

struct WebapiRequest {
    struct ubus_context* UbusContext;      // null until __GetUbusContext
    struct uci_context* UciContext;        // null until __GetUciContext
    struct uci_context* StateUciContext;   // null until __GetStateUciContext
    VmVaultContext* VaultContext;          // null until __GetSharedVaultContext
    json_object* Environment;              // the CGI variables as string members
    int ContentKind;
    const char* PathInfo;
    const char* RemoteAddr;
    int ScriptKind;
    const char* Authorization;
    int BodyFd;                            // 0, or the "-b" file
    const char* AuthId;                    // session id that authenticated the request
    sds AuthUsername;
    unsigned AccessLevel;                  // WEBAPI_ACCESS_LEVEL_ADMIN or 0
    sds ResponseHeaders;                   // extra header lines, each ending in CR LF
    uint8_t IsEncrypted;                   // inside an encrypted batch
    sds AuthIdStorage;                     // owns AuthId when it came from a query or header
    struct WebapiBatch* Batch;             // the encrypted batch being performed, or null
};

// ---- categories -------------------------------------------------------------

const char* Webapi_GetAuthenticationErrorCategory(void);   // "WebapiAuthentication", code 7053802
const char* Webapi_GetParameterizationSessionErrorCategory(void);  // code 7053803
const char* Webapi_GetTokenValidationErrorCategory(void);  // "TokenValidation", code 7053804
const char* Webapi_GetValidationErrorCategory(void);       // "WebapiValidation", code 7053801

// ---- method table -------------------------------------------------------------

struct WebapiValidator;

// Access classes: the low four bits of a row's Access.
enum WebapiAccess : uint32_t {
    WEBAPI_ACCESS_ADMIN = 0,        // AccessLevel 100 only
    WEBAPI_ACCESS_PUBLIC = 1,       // every caller
    WEBAPI_ACCESS_BY_ID = 2,        // the resource the method serves, by __CheckAccess
    WEBAPI_ACCESS_UNSUPPORTED = 3,  // answered as an unknown method
};

// handler(request, method name, params object, out result object)
typedef VmError* (*WebapiMethodHandler)(WebapiRequest* Request, const char* Method, json_object* ParamsObject,
                                        json_object** pResultObject);
// Checks of a setter's params that run before its handler: failures are
// added to the validator, and the handler runs only when none was added.
typedef void (*WebapiParamsCheck)(WebapiValidator* Validator, json_object* ParamsObject);

// One row of the method table. For access class 2, AccessId names the data
// resource the method serves ("DataLive", "DataDownload"); null lets the
// caller name a filter or view by its "accessId" param ("DataFilter/NN",
// "DataView/NN").
struct WebapiMethod {
    const char* Name;
    uint32_t Access;
    WebapiMethodHandler Handler;
    WebapiParamsCheck Check;
    const char* AccessId;
};

// The table, in its fixed order, and its row count.
extern const WebapiMethod kWebapiMethods[];
extern const size_t kWebapiMethodCount;
// The first row whose name equals `name` (case-sensitive), or null.
const WebapiMethod* __FindWebapiMethod(const char* name);

// ---- raw (form) requests ---------------------------------------------------------

typedef VmError* (*WebapiRawHandler)(WebapiRequest* Request, const char* Path, json_object* ParamsObject,
                                     int* pStatusCode, sds* pHtml);
struct WebapiRawMethod {
    const char* Path;
    WebapiRawHandler Handler;
    uint32_t Access;
};
const WebapiRawMethod* __FindWebapiRawMethod(const char* path);

// ---- request record ---------------------------------------------------------------

// For a run set-user-id by another user: the environment becomes the
// request's CGI variables (the CGI/1.1 meta-variables and the request
// headers the program reads) and a search path of the system's own
// directories, and the umask 022, so that nothing the caller set reaches
// the commands the program runs or the files it writes.
VmError* __ResetEnvironment(void);

// Builds the request from `environment` (taken over; null: the process
// environment) and the body descriptor (taken over when above 0).
VmError* __CreateRequest(json_object* Environment, int BodyFd, WebapiRequest** pRequest);
// Frees everything the request holds and the request; the slot is cleared.
// `pError` receives a failure of finalising the secret-store context.
void __FreeRequest(WebapiRequest** pRequest, VmError** pError);
// Content kind of a CONTENT_TYPE value (null: absent) for the method.
VmError* __GetContentKind(const char* RequestMethod, const char* ContentType, int* pKind);
// The value of the last query pair named `key`, as written (no decoding);
// null when there is none.
sds __GetQueryParameter(json_object* Environment, const char* Key);

// Connections of the run, made on first use and released by __FreeRequest.
VmError* __GetUbusContext(WebapiRequest* Request, struct ubus_context** pContext);
VmError* __GetUciContext(WebapiRequest* Request, struct uci_context** pContext);
VmError* __GetStateUciContext(WebapiRequest* Request, struct uci_context** pContext);
// The run's secret-store client context; the out slot must be empty.
VmError* __GetSharedVaultContext(WebapiRequest* Request, VmVaultContext** pVaultContext);

// ---- envelope, authentication, access ------------------------------------------------

// Applies the row's access class (with its params check) and calls its
// handler: what step 8 of every request does once the row is found.
VmError* __InvokeWebapiMethod(WebapiRequest* Request, const WebapiMethod* Row, json_object* ParamsObject,
                              json_object** pResultObject);
VmError* __ProcessRpcRequest(WebapiRequest* Request, json_object* RequestObject, json_object* ResponseObject);
// Adds "result" or "error" (a result passed with an error is released);
// creates the object when *pResponseObject is null.
VmError* __CreateJsonResponse(WebapiRequest* Request, VmError* Error, json_object* Result,
                              json_object** pResponseObject);
VmError* __AuthenticateRequest(WebapiRequest* Request, const char* SessionId);
VmError* __AuthenticateRequestWithBearerToken(WebapiRequest* Request, const char* AccessId);
VmError* __CheckAccess(WebapiRequest* Request, const char* AccessId, bool* pAllowed);
VmError* __CreateAuthError(void);
// Equal texts, compared in time that does not depend on where they differ.
bool __SecretEquals(const char* A, const char* B);
// The "error" member of a response for the error.
json_object* __CreateRpcErrorObject(const VmError* Error);

// ---- challenge and token ----------------------------------------------------------------

VmError* __ProcessJsonrpcRequestChallengeRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessJsonrpcSolveChallengeRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessJsonrpcCheckTokenRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessJsonrpcPerformRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
// Leading zero hex digits of the keyed hash of the nonce; the count a token
// of this age needs.
int __CountProofOfWork(const unsigned char* Nonce, const unsigned char* Response);
int __RequiredProofOfWork(int64_t AgeSeconds);
// The time tokens carry and ages are counted in: whole seconds of the wall
// clock as gettimeofday reads it (a client's "one second later" is one here).
int64_t __GetTokenTime(void);
// Called inside an encrypted batch once a request that needs more than a
// public method has been authorised (an administrator's method, a resource
// opened by the caller's session, a log-in whose password matched), before
// it does anything: the batch's nonce is recorded the first time, so that
// the batch cannot be performed again. When the batch was performed before
// (or its token is retired, or the record has no room) this fails and the
// whole batch ends with that refusal. Outside a batch it does nothing.
VmError* __RecordAuthorisedBatch(WebapiRequest* Request);

// ---- HTTP paths ----------------------------------------------------------------------------

// The current-packets file whole, read under the recorder's shared lock.
VmError* __ReadCurrentPackets(sds* pBytes);

// Answers the request on standard output. An error returned here has not
// been answered yet: the caller writes the failure output.
VmError* __DispatchRequest(WebapiRequest* Request);
