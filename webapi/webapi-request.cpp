// The request record of one run: environment, content kind, lazy connections.
#include <fcntl.h>
#include <libubus.h>
#include <string.h>
#include <sys/stat.h>
#include <uci.h>
#include <unistd.h>

#include "vm-json.h"
#include "vm-uci.h"
#include "webapi.h"

// POSIX leaves this declaration to the program. The array ends with a null pointer, which stops
// the loop in __CreateEnvironmentFromProcess.
extern char** environ;

namespace {

// The getters below hand out these arrays, and error categories are compared by pointer, not by
// text. A second array with the same text would not match.
constexpr char kAuthCategory[] = "WebapiAuthentication";
constexpr char kParameterizationCategory[] = "WebapiParameterizationSession";
constexpr char kTokenCategory[] = "TokenValidation";
constexpr char kValidationCategory[] = "WebapiValidation";

// Replaces the inherited PATH, so programs started later by bare name are looked up in these
// directories only.
constexpr const char kSystemPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The CGI/1.1 meta-variables, and the request headers read here and by the
// challenge nonce.
constexpr const char* kRequestVariables[] = {
    "AUTH_TYPE",          "CONTENT_LENGTH",       "CONTENT_TYPE",    "GATEWAY_INTERFACE",    "PATH_INFO",
    "PATH_TRANSLATED",    "QUERY_STRING",         "REMOTE_ADDR",     "REMOTE_HOST",          "REMOTE_IDENT",
    "REMOTE_USER",        "REQUEST_METHOD",       "SCRIPT_NAME",     "SERVER_NAME",          "SERVER_PORT",
    "SERVER_PROTOCOL",    "SERVER_SOFTWARE",      "HTTP_AUTHORIZATION", "HTTP_ACCEPT_ENCODING",
    "HTTP_ACCEPT_LANGUAGE", "HTTP_X_REAL_IP",     "HTTP_USER_AGENT",
};

bool __StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Turns the process environment into a JSON object of strings. *pEnvironment is written on success
// only and the caller then owns the object; on failure the partial object is dropped here.
VmError* __CreateEnvironmentFromProcess(json_object** pEnvironment) {
    json_object* environment = json_object_new_object();
    if (environment == nullptr) return VM_ERROR_APP("Unable to allocate environment");
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Splits at the first '=', so a value may contain more of them: "QUERY_STRING=a=1" gives
        // the name QUERY_STRING and the value "a=1".
        const char* equals = strchr(*entry, '=');
        if (equals == nullptr) continue;
        json_object* value = json_object_new_string(equals + 1);
        if (value == nullptr) {
            json_object_put(environment);
            return VM_ERROR_APP("Unable to allocate env pair");
        }
        // The name has no terminator of its own inside the entry, so it needs a copy. json-c
        // duplicates the key when adding, hence the copy can go before the outcome is checked.
        sds name = sdsnewlen(*entry, (size_t)(equals - *entry));
        int added = json_object_object_add(environment, name, value);
        sdsfree(name);
        if (added != 0) {
            json_object_put(environment);
            return VM_ERROR_APP("Unable to allocate env pair");
        }
    }
    *pEnvironment = environment;
    return nullptr;
}

}  // namespace

// Cuts the process environment down to the listed variables plus a fixed PATH. It copies first and
// clears second, because clearenv would invalidate the pointers from getenv. A variable that was
// unset stays unset instead of becoming empty, a difference __GetContentKind relies on.
VmError* __ResetEnvironment(void) {
    constexpr size_t kCount = sizeof(kRequestVariables) / sizeof(kRequestVariables[0]);
    // Owns the copies until return, on error paths too; setenv makes its own copy of each value.
    SdsPtr values[kCount];
    for (size_t i = 0; i < kCount; ++i) {
        const char* value = getenv(kRequestVariables[i]);
        if (value == nullptr) continue;
        values[i].reset(sdsnew(value));
        if (!values[i]) return VM_ERROR_APP("Unable to reset environment");
    }
    // Files created from here on lose write permission for group and others: a requested mode of
    // 0666 becomes 0644.
    umask(022);
    if (clearenv() != 0 || setenv("PATH", kSystemPath, 1) != 0) return VM_ERROR_POSIX("Unable to reset environment");
    for (size_t i = 0; i < kCount; ++i)
        if (values[i] && setenv(kRequestVariables[i], values[i].get(), 1) != 0)
            return VM_ERROR_POSIX("Unable to reset environment");
    return nullptr;
}

const char* Webapi_GetAuthenticationErrorCategory(void) { return kAuthCategory; }
const char* Webapi_GetParameterizationSessionErrorCategory(void) { return kParameterizationCategory; }
const char* Webapi_GetTokenValidationErrorCategory(void) { return kTokenCategory; }
const char* Webapi_GetValidationErrorCategory(void) { return kValidationCategory; }

// For JSON, binary and form bodies the type alone decides; the method counts only when the type is
// missing or empty, and then it must be GET. JSON and form types may carry parameters, so
// "application/json; charset=utf-8" is JSON, while the binary type must match exactly. *pKind is
// untouched on failure.
VmError* __GetContentKind(const char* method, const char* contentType, int* pKind) {
    if (contentType == nullptr) {
        if (strcmp(method, "GET") != 0) return VM_ERROR_APP("Environment 'CONTENT_TYPE' must be a string");
        *pKind = WEBAPI_CONTENT_GET;
    } else if (strcmp(contentType, "application/json") == 0 ||
               (strlen(contentType) > 16 && __StartsWith(contentType, "application/json;"))) {
        *pKind = WEBAPI_CONTENT_JSON;
    } else if (strcmp(contentType, "application/octet-stream") == 0) {
        *pKind = WEBAPI_CONTENT_BINARY;
    } else if (strcmp(contentType, "application/x-www-form-urlencoded") == 0 ||
               __StartsWith(contentType, "application/x-www-form-urlencoded;")) {
        *pKind = WEBAPI_CONTENT_FORM;
    } else if (contentType[0] == '\0' && strcmp(method, "GET") == 0) {
        *pKind = WEBAPI_CONTENT_GET;
    } else {
        // An empty type with a method other than GET ends here too.
        return VM_ERROR_APP("Unknown content type '%s'", contentType);
    }
    return nullptr;
}

// Returns the value of the last parameter named key as a new string the caller frees, or null if
// there is none. Nothing is percent-decoded. For key "b" and the query "a=1&b=2&b=3", "2" is
// stored first, then freed and replaced by "3".
sds __GetQueryParameter(json_object* environment, const char* key) {
    const char* query = Vm_Json_GetJsonPropertyIfString(environment, "QUERY_STRING");
    if (query == nullptr) return nullptr;
    sds found = nullptr;
    size_t keyLength = strlen(key);
    for (const char* pair = query; *pair != '\0';) {
        const char* end = strchr(pair, '&');
        size_t length = end != nullptr ? (size_t)(end - pair) : strlen(pair);
        // The search is bounded by length, so in "a&b=1" the '=' of the second pair is not taken
        // for the first.
        const char* equals = (const char*)memchr(pair, '=', length);
        size_t nameLength = equals != nullptr ? (size_t)(equals - pair) : length;
        // Comparing the lengths first stops "id" from matching "idx=1" and keeps memcmp inside the
        // pair.
        if (nameLength == keyLength && memcmp(pair, key, keyLength) == 0) {
            sdsfree(found);
            // For "b=23" the length is 4 and the name length 1, which leaves 2 bytes of value. A
            // name without '=' gives an empty string, so it differs from an absent one.
            found = equals != nullptr ? sdsnewlen(equals + 1, length - nameLength - 1) : sdsempty();
        }
        if (end == nullptr) break;
        pair = end + 1;
    }
    return found;
}

// Takes over environment and bodyFd whether it succeeds or fails: on success they belong to the
// request, on error they are released here. A null environment means the one of the process is
// used.
VmError* __CreateRequest(json_object* environment, int bodyFd, WebapiRequest** pRequest) {
    VM_ASSERT(pRequest != NULL && *pRequest == NULL);
    VmError* error = nullptr;
    if (environment == nullptr) error = __CreateEnvironmentFromProcess(&environment);
    // From here a step runs only while error is null, so the first failure is kept and reaches the
    // single cleanup block.
    const char* method = error == nullptr ? Vm_Json_GetJsonPropertyIfString(environment, "REQUEST_METHOD") : nullptr;
    if (error == nullptr && method == nullptr)
        error = VM_ERROR_APP("Environment 'REQUEST_METHOD' must be a string");
    int kind = WEBAPI_CONTENT_NONE;
    if (error == nullptr) {
        json_object* contentType = nullptr;
        bool present = json_object_object_get_ex(environment, "CONTENT_TYPE", &contentType);
        if (present && !json_object_is_type(contentType, json_type_string))
            error = VM_ERROR_APP("Environment 'CONTENT_TYPE' must be a string");
        else
            error = __GetContentKind(method, present ? json_object_get_string(contentType) : nullptr, &kind);
    }
    WebapiRequest* request = nullptr;
    if (error == nullptr) {
        // Zeroed memory matters: the getters below read a null pointer as "not opened yet", and
        // access level 0 is what a request without a session has.
        request = (WebapiRequest*)calloc(1, sizeof(WebapiRequest));
        if (request == nullptr) error = VM_ERROR_POSIX("Unable to allocate request");
    }
    if (error != nullptr) {
        if (environment != nullptr) json_object_put(environment);
        // Standard input, descriptor 0, and a negative value are left alone.
        if (bodyFd > 0) close(bodyFd);
        return VM_ERROR_TRACE(error);
    }
    request->Environment = environment;
    request->ContentKind = kind;
    // PathInfo, RemoteAddr and Authorization are borrowed from Environment and must not be used
    // once it is released.
    request->PathInfo = Vm_Json_GetJsonPropertyIfString(environment, "PATH_INFO");
    request->RemoteAddr = Vm_Json_GetJsonPropertyIfString(environment, "REMOTE_ADDR");
    const char* script = Vm_Json_GetJsonPropertyIfString(environment, "SCRIPT_NAME");
    // Only exact names count: "/log" selects the log kind, "/log/" or a missing name the other
    // kind.
    request->ScriptKind = script == nullptr                   ? WEBAPI_SCRIPT_OTHER
                          : strcmp(script, "/current") == 0 ? WEBAPI_SCRIPT_CURRENT
                          : strcmp(script, "/log") == 0     ? WEBAPI_SCRIPT_LOG
                                                            : WEBAPI_SCRIPT_OTHER;
    request->Authorization = Vm_Json_GetJsonPropertyIfString(environment, "HTTP_AUTHORIZATION");
    request->BodyFd = bodyFd;
    request->ResponseHeaders = sdsempty();
    *pRequest = request;
    return nullptr;
}

// Releases what the request owns and clears the caller's pointer, so a second call through the
// same pointer does nothing. An error from closing the vault is offered to pError if given; what
// remains is freed.
void __FreeRequest(WebapiRequest** pRequest, VmError** pError) {
    WebapiRequest* request = *pRequest;
    if (request == nullptr) return;
    *pRequest = nullptr;
    sdsfree(request->ResponseHeaders);
    if (request->BodyFd > 0) close(request->BodyFd);
    json_object_put(request->Environment);
    if (request->VaultContext != nullptr) {
        VmError* pending = nullptr;
        VmError* error = Vm_Vault_Finalize(request->VaultContext, &pending);
        Vm_Error_MoveOrFreeError(&pending, &error);
        if (pError != nullptr) Vm_Error_MoveOrFreeError(pError, &pending);
        Vm_Error_FreeError(&pending);
        // Freed separately, since __GetSharedVaultContext allocated the structure itself.
        free(request->VaultContext);
    }
    if (request->StateUciContext != nullptr) uci_free_context(request->StateUciContext);
    if (request->UciContext != nullptr) uci_free_context(request->UciContext);
    if (request->UbusContext != nullptr) ubus_free(request->UbusContext);
    sdsfree(request->AuthUsername);
    // AuthId points to this same string, so it is not freed on its own.
    sdsfree(request->AuthIdStorage);
    free(request);
}

// Connects on first use and keeps the connection for later callers. The context is only lent:
// __FreeRequest closes it. A failed attempt leaves the field null, so the next call tries again.
VmError* __GetUbusContext(WebapiRequest* request, ubus_context** pContext) {
    VM_ASSERT(request != NULL);
    if (request->UbusContext == nullptr) {
        request->UbusContext = ubus_connect(nullptr);
        if (request->UbusContext == nullptr) return VM_ERROR_APP("Unable to connect to ubus");
    }
    *pContext = request->UbusContext;
    return nullptr;
}

// Cached like the ubus connection, so callers within a request share one context and must not free
// it.
VmError* __GetUciContext(WebapiRequest* request, uci_context** pContext) {
    VM_ASSERT(request != NULL);
    if (request->UciContext == nullptr) VM_TRY(Vm_Uci_CreateConfigContext(&request->UciContext));
    *pContext = request->UciContext;
    return nullptr;
}

// Cached in its own field, so either UCI context can be open without the other.
VmError* __GetStateUciContext(WebapiRequest* request, uci_context** pContext) {
    VM_ASSERT(request != NULL);
    if (request->StateUciContext == nullptr) VM_TRY(Vm_Uci_CreateStateContext(&request->StateUciContext));
    *pContext = request->StateUciContext;
    return nullptr;
}

// The context is stored only after it was initialized, so __FreeRequest does not finalize a
// half-prepared one. Callers borrow it and must pass in a null pointer.
VmError* __GetSharedVaultContext(WebapiRequest* request, VmVaultContext** pVaultContext) {
    VM_ASSERT(request != NULL);
    VM_ASSERT(*pVaultContext == NULL);
    if (request->VaultContext == nullptr) {
        VmVaultContext* context = (VmVaultContext*)calloc(1, sizeof(VmVaultContext));
        if (context == nullptr) return VM_ERROR_POSIX("Unable to allocate vault context");
        VmError* error = Vm_Vault_Initialize(context);
        if (error != nullptr) {
            free(context);
            return VM_ERROR_TRACE(error);
        }
        request->VaultContext = context;
    }
    *pVaultContext = request->VaultContext;
    return nullptr;
}
