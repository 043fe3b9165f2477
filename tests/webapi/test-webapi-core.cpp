// The request record, the JSON-RPC envelope and the method table, in process
// and without a session (nothing outside the process is touched).
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vm-crypto.h"
#include "webapi-validator.h"
#include "webapi.h"
#include "vm-guards.h"

namespace {

// Feeds literal JSON texts, environments and table rows to the web API's request, envelope, method
// and token functions, and compares the outcome with exact values. Whole RPC calls go through
// Answer, which builds a request with RequestGuard, runs the dispatcher and cuts the backtrace, so
// that the envelope can be compared as one string with the text that ErrorMember builds. The
// parameter tests hand a row of their own to __InvokeWebapiMethod, and RecordingHandler counts its
// calls in a global that must be set to zero before a case. The environment test replaces the
// environment and umask of the whole test process.
JsonPtr Parse(const char* text) { return JsonPtr(json_tokener_parse(text)); }
// The plain form has no spaces and keeps members in the order they were added, so expected texts
// must match both. The C string belongs to the object; returning a std::string copies it before
// the object goes away.
std::string Text(json_object* o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

// Holds one request for a scope. A failure to create or free it is reported as a test failure, not
// thrown.
struct RequestGuard {
    WebapiRequest* R = nullptr;
    // The default names a content type because a POST without one is refused before a request
    // exists.
    explicit RequestGuard(const char* environment = R"({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json"})") {
        // A returned error is owned by the caller, hence the VmErrorPtr; null means success.
        VmErrorPtr error(__CreateRequest(json_tokener_parse(environment), 0, &R));
        EXPECT_FALSE(error) << (error ? error->Message : "");
    }
    ~RequestGuard() {
        VmError* error = nullptr;
        // Unlike the other calls here, this one reports its error through an out parameter.
        __FreeRequest(&R, &error);
        EXPECT_EQ(error, nullptr);
    }
};

// The response to one request object, with the backtrace cut from messages.
std::string Answer(const char* requestText) {
    // A new request for each call keeps cases independent. Nobody is logged in on it, which is why
    // a known but protected method answers with the authentication error.
    RequestGuard request;
    JsonPtr object = Parse(requestText);
    JsonPtr response(json_object_new_object());
    // A refused call is still a processed call: its error goes into the response object, and the
    // returned error stays null even for the bad requests below.
    VmErrorPtr error(__ProcessRpcRequest(request.R, object.get(), response.get()));
    EXPECT_FALSE(error);
    json_object* errorObject = nullptr;
    if (json_object_object_get_ex(response.get(), "error", &errorObject)) {
        // The text must be copied before the member is replaced, because the C string belongs to
        // the old value.
        std::string message = json_object_get_string(json_object_object_get(errorObject, "message"));
        // Replacing an existing key keeps its place among the members, so the order category,
        // code, message, data survives. When there is no newline, find gives npos and substr keeps
        // the whole message.
        json_object_object_add(errorObject, "message",
                               json_object_new_string(message.substr(0, message.find('\n')).c_str()));
    }
    return Text(response.get());
}

// The code is passed as text but lands unquoted, as a JSON number. The message is inserted as it
// is, so it must not hold characters that JSON escapes. The category appears twice, once at the
// top and once inside data.
std::string ErrorMember(const char* code, const char* message, const char* category = "App") {
    return std::string("{\"category\":\"") + category + "\",\"code\":" + code + ",\"message\":\"" + message +
           "\",\"data\":{\"category\":\"" + category + "\"}}";
}

// GET needs no content type. For POST, the JSON and form types may be followed by a semicolon and
// parameters, while the binary type must match exactly. "application/jsonx" shows that a matching
// beginning alone is not enough.
TEST(WebapiRequest, ContentKindsByTypeAndMethod) {
    struct {
        const char* Method;
        const char* Type;  // null: absent
        int Kind;          // 0: refused
        const char* Message;
    } cases[] = {
        {"GET", nullptr, WEBAPI_CONTENT_GET, ""},
        {"GET", "", WEBAPI_CONTENT_GET, ""},
        {"POST", "", 0, "Unknown content type ''"},
        {"POST", nullptr, 0, "Environment 'CONTENT_TYPE' must be a string"},
        {"POST", "application/json", WEBAPI_CONTENT_JSON, ""},
        {"POST", "application/json; charset=UTF-8", WEBAPI_CONTENT_JSON, ""},
        {"POST", "application/json;", WEBAPI_CONTENT_JSON, ""},
        {"POST", "application/jsonx", 0, "Unknown content type 'application/jsonx'"},
        {"POST", "application/octet-stream", WEBAPI_CONTENT_BINARY, ""},
        {"POST", "application/octet-stream; x=1", 0, "Unknown content type 'application/octet-stream; x=1'"},
        {"POST", "application/x-www-form-urlencoded", WEBAPI_CONTENT_FORM, ""},
        {"POST", "application/x-www-form-urlencoded; charset=UTF-8", WEBAPI_CONTENT_FORM, ""},
        {"POST", "text/plain", 0, "Unknown content type 'text/plain'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + " " + (c.Type ? c.Type : "(absent)"));
        int kind = 0;
        VmErrorPtr error(__GetContentKind(c.Method, c.Type, &kind));
        // Zero can mark a refusal only as long as no WEBAPI_CONTENT_ kind used here has that
        // value.
        if (c.Kind != 0) {
            EXPECT_FALSE(error);
            EXPECT_EQ(kind, c.Kind);
        } else {
            ASSERT_TRUE(error);
            // Compares only as many characters as the row gives, since a backtrace may follow the
            // message.
            EXPECT_EQ(std::string(error->Message).substr(0, strlen(c.Message)), c.Message);
        }
    }
}

TEST(WebapiRequest, RecordFromEnvironment) {
    RequestGuard request(R"({"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/log", "PATH_INFO": "/x.kelo",
                             "REMOTE_ADDR": "10.0.0.2", "HTTP_AUTHORIZATION": "Bearer t"})");
    // Stops the test here, as the lines below read through the pointer.
    ASSERT_NE(request.R, nullptr);
    EXPECT_EQ(request.R->ContentKind, WEBAPI_CONTENT_GET);
    EXPECT_EQ(request.R->ScriptKind, WEBAPI_SCRIPT_LOG);
    EXPECT_STREQ(request.R->PathInfo, "/x.kelo");
    EXPECT_STREQ(request.R->RemoteAddr, "10.0.0.2");
    EXPECT_STREQ(request.R->Authorization, "Bearer t");
    EXPECT_EQ(request.R->AccessLevel, 0u);
    // A new request starts with an empty header text, not a null one.
    EXPECT_STREQ(request.R->ResponseHeaders, "");

    WebapiRequest* none = nullptr;
    VmErrorPtr error(__CreateRequest(json_tokener_parse(R"({"REQUEST_METHOD": 1})"), 0, &none));
    ASSERT_TRUE(error);
    // The expected text is 45 characters long: 11 for "Environment", 1 space, 16 for the quoted
    // name and 17 for the rest. What follows it is not compared.
    EXPECT_EQ(std::string(error->Message).substr(0, 45), "Environment 'REQUEST_METHOD' must be a string");
    // A failed creation leaves the pointer null, so there is nothing for the caller to free.
    EXPECT_EQ(none, nullptr);
}

TEST(WebapiRequest, QueryParameters) {
    // Packs the edge cases into one query: a repeated key, a percent escape, a name without a
    // value and a value that holds an equals sign.
    JsonPtr environment = Parse(R"({"QUERY_STRING": "authId=abc&component=ksf1&x=%41&flag&x=2&eq=a=b"})");
    auto get = [&](const char* key) {
        // The caller owns the returned sds. It is copied and then freed, and sdsfree accepts the
        // null of a missing key.
        sds value = __GetQueryParameter(environment.get(), key);
        std::string text = value != nullptr ? value : "(none)";
        sdsfree(value);
        return text;
    };
    EXPECT_EQ(get("authId"), "abc");
    EXPECT_EQ(get("component"), "ksf1");
    EXPECT_EQ(get("x"), "2");  // the last pair wins; no decoding
    // A name without an equals sign is present with an empty value, which differs from the null of
    // a missing name.
    EXPECT_EQ(get("flag"), "");
    // Only the first equals sign separates name and value.
    EXPECT_EQ(get("eq"), "a=b");
    EXPECT_EQ(get("missing"), "(none)");
    JsonPtr escaped = Parse(R"({"QUERY_STRING": "authId=a%20b"})");
    sds value = __GetQueryParameter(escaped.get(), "authId");
    EXPECT_STREQ(value, "a%20b");
    sdsfree(value);
    JsonPtr noQuery = Parse("{}");
    // An environment without a query string gives the same null as a query without the key.
    EXPECT_EQ(__GetQueryParameter(noQuery.get(), "authId"), nullptr);
}

TEST(WebapiEnvelope, MembersIdsAndEnvelopeErrors) {
    // An id of null counts as present and is echoed; only a missing id is an error. This method is
    // in the table, so the answer is about authentication and carries its own code and category.
    EXPECT_EQ(Answer(R"({"jsonrpc": "2.0", "id": null, "method": "jsonrpcGetMethods", "params": {}})"),
              R"({"jsonrpc":"2.0","id":null,"error":)" +
                  ErrorMember("7053802", "Must be authenticated to access this resource", "WebapiAuthentication") +
                  "}");
    // The request's members may come in another order, but the response starts with jsonrpc and
    // id. The id may be an object and comes back unchanged.
    EXPECT_EQ(Answer(R"({"id": {"a": [1]}, "method": "x", "params": {}, "jsonrpc": "2.0"})"),
              R"({"jsonrpc":"2.0","id":{"a":[1]},"error":)" + ErrorMember("7053801", "Unsupported method found") +
                  "}");
    // Head shows how far the checks got. A bad version leaves it empty, even when the request has
    // an id; a good version is echoed first, and then the id once it is found. Method and params
    // are looked at after that, so their errors carry both members.
    struct {
        const char* Request;
        const char* Head;  // members before "error"
        const char* Message;
    } cases[] = {
        {R"({"id": 1, "method": "login", "params": {}})", "", "Missing JSON-RPC version"},
        {R"({"jsonrpc": 2, "id": 1})", "", "JSON-RPC version must be a string"},
        {R"({"jsonrpc": "1.0", "id": 1})", "", "Unsupported JSON-RPC version"},
        {R"({"jsonrpc": "2.0", "method": "login"})", R"("jsonrpc":"2.0",)", "Missing JSON-RPC id"},
        {R"({"jsonrpc": "2.0", "id": 7, "method": 3})", R"("jsonrpc":"2.0","id":7,)", "Invalid JSON-RPC method"},
        {R"({"jsonrpc": "2.0", "id": 7, "method": "login"})", R"("jsonrpc":"2.0","id":7,)", "Invalid JSON-RPC params"},
        {R"({"jsonrpc": "2.0", "id": 7, "method": "login", "params": []})", R"("jsonrpc":"2.0","id":7,)",
         "Invalid JSON-RPC params"},
        {R"({"jsonrpc": "2.0", "id": "s", "method": "login", "params": {"authId": 5}})",
         R"("jsonrpc":"2.0","id":"s",)", "Param 'AuthId' must be a string"},
        // Case matters; rows not built yet and the unsupported class answer alike.
        {R"({"jsonrpc": "2.0", "id": 1, "method": "JSONRPCGETMETHODS", "params": {}})", R"("jsonrpc":"2.0","id":1,)",
         "Unsupported method found"},
        {R"({"jsonrpc": "2.0", "id": 1, "method": "wifiStaStartWpsPbc", "params": {}})", R"("jsonrpc":"2.0","id":1,)",
         "Unsupported method found"},
        {R"({"jsonrpc": "2.0", "id": 1, "method": "quentaGetConfig", "params": {}})", R"("jsonrpc":"2.0","id":1,)",
         "Unsupported method found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Request);
        // The rows share one code and category, so only the head and the message vary.
        EXPECT_EQ(Answer(c.Request), std::string("{") + c.Head + "\"error\":" + ErrorMember("7053801", c.Message) + "}");
    }
}

// Three categories have codes of their own; validation, assert and POSIX errors share 7053801.
TEST(WebapiEnvelope, ErrorCodesByCategoryIdentity) {
    struct {
        const char* Category;
        int64_t Code;
    } cases[] = {
        {Webapi_GetAuthenticationErrorCategory(), 7053802},
        {Webapi_GetParameterizationSessionErrorCategory(), 7053803},
        {Webapi_GetTokenValidationErrorCategory(), 7053804},
        {Webapi_GetValidationErrorCategory(), 7053801},
        {Vm_Error_GetAssertErrorCategory(), 7053801},
        {Vm_Error_GetPosixErrorCategory(), 7053801},
    };
    for (const auto& c : cases) {
        VmErrorPtr error(Vm_Error_CreateError("f.cpp", 1, "f", c.Category, sdsnew("m")));
        JsonPtr object(__CreateRpcErrorObject(error.get()));
        EXPECT_EQ(json_object_get_int64(json_object_object_get(object.get(), "code")), c.Code) << c.Category;
    }
    // The same text made elsewhere is not the category.
    static const char kLookalike[] = "TokenValidation";
    // The array has its own address, so comparing pointers finds no match and the code falls back
    // to 7053801, where the real category gives 7053804.
    VmErrorPtr error(Vm_Error_CreateError("f.cpp", 1, "f", kLookalike, sdsnew("m")));
    JsonPtr object(__CreateRpcErrorObject(error.get()));
    EXPECT_EQ(json_object_get_int64(json_object_object_get(object.get(), "code")), 7053801);

    RequestGuard request;
    json_object* response = nullptr;
    // With null for both middle arguments the call still succeeds, and the response it builds
    // carries an error of category "App".
    VmErrorPtr failed(__CreateJsonResponse(request.R, nullptr, nullptr, &response));
    EXPECT_FALSE(failed);
    JsonPtr owned(response);
    // One side is a std::string, so the texts are compared and not the addresses.
    EXPECT_EQ(json_object_get_string(json_object_object_get(json_object_object_get(response, "error"), "category")),
              std::string("App"));
}

TEST(WebapiMethodTable, RowsAndClasses) {
    // The four class counts below must add up to this: 97 + 12 + 6 + 8 = 123. A new row changes
    // the total and one of them.
    EXPECT_EQ(kWebapiMethodCount, 123u);
    int counts[4] = {};
    for (size_t i = 0; i < kWebapiMethodCount; ++i) {
        // The low four bits of Access hold the class. It indexes an array of four, so class values
        // must stay within 0 to 3.
        counts[kWebapiMethods[i].Access & 15]++;
        // Compares addresses: if two rows shared a name, the lookup could return only one of them,
        // and the check would fail for the other.
        EXPECT_EQ(__FindWebapiMethod(kWebapiMethods[i].Name), &kWebapiMethods[i]) << "duplicate name";
    }
    EXPECT_EQ(counts[WEBAPI_ACCESS_ADMIN], 97);
    EXPECT_EQ(counts[WEBAPI_ACCESS_PUBLIC], 12);
    EXPECT_EQ(counts[WEBAPI_ACCESS_BY_ID], 6);
    EXPECT_EQ(counts[WEBAPI_ACCESS_UNSUPPORTED], 8);
    // Live data and downloads are checked against their own resource.
    EXPECT_STREQ(__FindWebapiMethod("dataGetCurrentBinaryData")->AccessId, "DataLive");
    EXPECT_STREQ(__FindWebapiMethod("dataGetDataDatecodes")->AccessId, "DataDownload");
    // Every user may end their own session.
    EXPECT_EQ(__FindWebapiMethod("logout")->Access, WEBAPI_ACCESS_PUBLIC);
}

// A table row holds a plain function pointer, which cannot capture a local counter.
int g_handlerCalls = 0;
// Stands in for a real handler. It returns the method name as its result, so a test can see which
// name was passed on; the caller owns that object.
VmError* RecordingHandler(WebapiRequest*, const char* method, json_object*, json_object** pResult) {
    ++g_handlerCalls;
    *pResult = json_object_new_string(method);
    return nullptr;
}
void RequirePort(WebapiValidator* v, json_object* params) {
    // Selecting comes first because the two checks below name no parameter: they act on the one
    // selected in the validator.
    __SelectParameter(v, params, "port");
    __ValidateRequired(v, "Parameter 'port' is required");
    __ValidateType(v, json_type_int, "Parameter 'port' must be an integer");
}

TEST(WebapiMethodTable, ParamsCheckRunsBeforeTheHandler) {
    RequestGuard request;
    // The row is passed in directly, so its name need not be in the real table.
    const WebapiMethod row = {"testSet", WEBAPI_ACCESS_PUBLIC, RecordingHandler, RequirePort, nullptr};
    g_handlerCalls = 0;
    // The port is present but is a string, so the required check passes and the type check alone
    // complains.
    JsonPtr bad = Parse(R"({"port": "80"})");
    json_object* result = nullptr;
    VmErrorPtr error(__InvokeWebapiMethod(request.R, &row, bad.get(), &result));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Category, Webapi_GetValidationErrorCategory());
    // 55 characters cover the 19 of the heading line and the 36 of the single complaint, both with
    // their newline.
    EXPECT_EQ(std::string(error->Message).substr(0, 55), "Validation errors:\nParameter 'port' must be an integer\n");
    EXPECT_EQ(g_handlerCalls, 0);
    // A refused call leaves the caller's result pointer as it was.
    EXPECT_EQ(result, nullptr);
    JsonPtr good = Parse(R"({"port": 80})");
    error.reset(__InvokeWebapiMethod(request.R, &row, good.get(), &result));
    EXPECT_FALSE(error);
    // The result is owned here from now on, so it is released even if a check below fails.
    JsonPtr owned(result);
    EXPECT_EQ(g_handlerCalls, 1);
    EXPECT_STREQ(json_object_get_string(result), "testSet");
}

// json-c keeps a text's length apart from its bytes: a NUL inside a text
// passes checks of the whole text, while a handler sees what comes before it.
TEST(WebapiMethodTable, TextsHoldingANulNeverReachAHandler) {
    RequestGuard request;
    const WebapiMethod row = {"testSet", WEBAPI_ACCESS_PUBLIC, RecordingHandler, RequirePort, nullptr};
    // The start shared by the refusals. Refused continues from it, so a second complaint in a row
    // has to spell out "Parameter" again.
    const char* const prefix = "Validation errors:\nParameter ";
    // A NUL is found at any depth shown, but is reported under the top-level parameter:
    // "filterData" is named although the text sits in an object in an array inside it. Two
    // offending parameters give two lines. The last row shows that null, numbers, booleans and
    // ordinary texts pass.
    struct {
        const char* Params;
        const char* Refused;  // "" when the handler runs
    } cases[] = {
        {R"({"port": 80, "hostname": "ab\u0000cdefgh"})", "'hostname' must not contain a NUL character"},
        {R"({"port": 80, "filterData": {"rows": [1, {"name": "x\u0000"}]}})",
         "'filterData' must not contain a NUL character"},
        {R"({"a": "\u0000", "port": 80, "b": ["ok", "\u0000"]})",
         "'a' must not contain a NUL character\nParameter 'b' must not contain a NUL character"},
        {R"({"port": 80, "hostname": "abcdefgh", "none": null, "list": [1, "x", {"y": true}]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Params);
        g_handlerCalls = 0;
        JsonPtr params = Parse(c.Params);
        // Makes sure that the parser accepted the escaped NUL; otherwise the case would test a
        // null object.
        ASSERT_TRUE(params);
        json_object* result = nullptr;
        VmErrorPtr error(__InvokeWebapiMethod(request.R, &row, params.get(), &result));
        // Taken over before the branch, so both ways out release it.
        JsonPtr owned(result);
        if (c.Refused[0] == '\0') {
            EXPECT_FALSE(error);
            EXPECT_EQ(g_handlerCalls, 1);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Category, Webapi_GetValidationErrorCategory());
        std::string message(error->Message);
        // A blank line separates the complaints from the backtrace. After the cut the comparison
        // is exact, so an extra complaint, for instance about the valid port, would fail the case.
        EXPECT_EQ(message.substr(0, message.find("\n\nBacktrace")), prefix + std::string(c.Refused));
        EXPECT_EQ(g_handlerCalls, 0);
    }
}

// Run set-user-id by another user, the program keeps of its environment only
// the request: the search path and umask are its own.
TEST(WebapiRequest, ResetEnvironmentKeepsOnlyTheRequest) {
    // Of these 21 variables, 12 come through unchanged, PATH is replaced by a fixed value and 8
    // are dropped, among them the locale and HTTP_X_FORWARDED_FOR.
    const std::pair<const char*, const char*> given[] = {
        {"PATH", "/tmp/evil:/usr/bin:/bin"}, {"LD_PRELOAD", "/tmp/evil/x.so"}, {"LD_LIBRARY_PATH", "/tmp/evil"},
        {"IFS", "/"}, {"TMPDIR", "/tmp/evil"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C"}, {"DOCUMENT_ROOT", "/www"},
        {"HTTP_X_FORWARDED_FOR", "1.2.3.4"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/json"},
        {"QUERY_STRING", "authId=abc"}, {"PATH_INFO", "/x"}, {"SCRIPT_NAME", "/api"}, {"REMOTE_ADDR", "10.0.0.2"},
        {"HTTP_AUTHORIZATION", "Bearer t"}, {"HTTP_USER_AGENT", "ua/1"}, {"HTTP_ACCEPT_LANGUAGE", "de"},
        {"HTTP_ACCEPT_ENCODING", "gzip"}, {"HTTP_X_REAL_IP", "10.1.2.3"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
    };
    // Starts from nothing, so that the runner's own variables cannot upset the exact comparison
    // below.
    clearenv();
    for (const auto& [name, value] : given) setenv(name, value, 1);
    // Starts from a umask that differs from the expected one, so the 022 found at the end must
    // come from the reset.
    umask(0);
    ASSERT_EQ(VmErrorPtr(__ResetEnvironment()), nullptr);
    std::vector<std::string> kept;
    // The array itself may be null when the environment is empty, hence the first condition.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) kept.push_back(*entry);
    // The order of the environment is not fixed, so both sides are sorted. "PATH=" comes before
    // "PATH_INFO=" because '=' has a lower byte value than '_'.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{
                        "CONTENT_TYPE=application/json", "HTTP_ACCEPT_ENCODING=gzip", "HTTP_ACCEPT_LANGUAGE=de",
                        "HTTP_AUTHORIZATION=Bearer t", "HTTP_USER_AGENT=ua/1", "HTTP_X_REAL_IP=10.1.2.3",
                        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "PATH_INFO=/x",
                        "QUERY_STRING=authId=abc", "REMOTE_ADDR=10.0.0.2", "REQUEST_METHOD=POST",
                        "SCRIPT_NAME=/api", "SERVER_PROTOCOL=HTTP/1.1"}));
    // The umask can be read only by setting it: the call returns the previous value and leaves 022
    // in place.
    EXPECT_EQ(umask(022), 022u);
}

TEST(WebapiToken, ProofOfWorkCountsLeadingZeroDigits) {
    // The need falls with the token's age: six digits at zero or below, five at one second, and
    // four from two seconds on, however old it gets.
    EXPECT_EQ(__RequiredProofOfWork(-5), 6);
    EXPECT_EQ(__RequiredProofOfWork(0), 6);
    EXPECT_EQ(__RequiredProofOfWork(1), 5);
    EXPECT_EQ(__RequiredProofOfWork(2), 4);
    EXPECT_EQ(__RequiredProofOfWork(100000), 4);
    // Search small counts against libsodium's hash directly.
    unsigned char nonce[32] = {1, 2, 3};
    unsigned char response[32] = {};
    // Finds one response for each count from 0 to 3. Each further zero digit makes the search
    // about sixteen times longer; three take some 4,400 tries on average.
    for (int wanted = 0; wanted <= 3; ++wanted) {
        for (uint32_t i = 0;; ++i) {
            // The counter fills the first four bytes of the response and the rest stays zero, so
            // each try hashes something different.
            memcpy(response, &i, sizeof(i));
            unsigned char hash[32];
            // The nonce is the message and the response is the key; swapping them would give
            // another hash.
            crypto_generichash(hash, 32, nonce, 32, response, 32);
            std::string hex;
            for (unsigned char b : hash) {
                char two[3];
                // Two digits per byte keep the inner zeros: 0x0a becomes "0a" and counts as one
                // leading zero.
                snprintf(two, sizeof(two), "%02x", b);
                hex += two;
            }
            // The index of the first other digit equals the number of zeros before it: "000f"
            // gives 3.
            int zeros = (int)hex.find_first_not_of('0');
            // The count must match exactly, so a hash with more zeros than wanted is passed over
            // too.
            if (zeros != wanted) continue;
            EXPECT_EQ(__CountProofOfWork(nonce, response), wanted) << hex;
            break;
        }
    }
}

// A token's age is counted on the wall clock that a client reads too: just
// after a second begins, it is that second here as well, never the one before
// (time() lags behind by up to a scheduler tick, so that a response sent a
// second after its challenge by the client's clock could still be judged
// within the same second and need six zero digits instead of five). Two
// turns of the second are watched, each sampled until it is 10 ms old.
TEST(WebapiToken, TokenTimeNeverLagsTheWallClock) {
    for (int turn = 0; turn < 2; ++turn) {
        timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        const time_t second = now.tv_sec;
        // Spins without sleeping, so that sampling begins as close to the turn as possible.
        do {
            clock_gettime(CLOCK_REALTIME, &now);
        } while (now.tv_sec == second);
        long lagging = 0, samples = 0;
        do {
            clock_gettime(CLOCK_REALTIME, &now);
            // Read after the wall clock, so a token time from the same clock can be equal or
            // later, but not earlier.
            int64_t token = __GetTokenTime();
            // Adds one for each reading that is still in the previous second.
            lagging += token < (int64_t)now.tv_sec;
            ++samples;
        } while (now.tv_sec == second + 1 && now.tv_nsec < 10000000);
        EXPECT_EQ(lagging, 0) << "of " << samples << " readings after the turn to " << second + 1;
    }
}

}  // namespace
