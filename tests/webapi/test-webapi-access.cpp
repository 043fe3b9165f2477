// Sessions, administrator rights and data resources, with the platform's
// session store and settings private to each case.
#include <gtest/gtest.h>
#include <libubus.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vm-ubus.h"
#include "webapi.h"
#include "vm-guards.h"

namespace {


// Missing parent directories are created first because std::ofstream can create a file but not its
// directory. Existing content is replaced, which lets a case rewrite a config file halfway
// through.
void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << content;
}

// Gives the text before the first newline, or the whole message when there is none, since find
// then returns npos. A null error gives "", so a call that succeeds never matches an expected
// message.
std::string Headline(const VmErrorPtr& error) {
    if (!error) return "";
    std::string message(error->Message);
    return message.substr(0, message.find('\n'));
}

// The cases share one Request between Session and the calls under test. Its access level carries
// over from one call to the next, so each step has to set or check the level it relies on.
class WebapiAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // The user "listed" has the admin role as a list entry rather than an option, and the
        // session case expects no rights from it. The two public flags hold opposite values, so
        // reading one in place of the other would show up.
        WriteFile("/etc/config/vemra",
                  "config users\n\toption username 'admin'\n\toption role 'admin'\n\n"
                  "config users\n\toption username 'viewer'\n\toption role 'user'\n\n"
                  "config users\n\toption username 'listed'\n\tlist role 'admin'\n\n"
                  "config user 'user'\n\toption dataLivePublicAccess '1'\n\toption dataDownloadPublicAccess '0'\n");
        // Number 03 is left out on purpose to stand for a filter that does not exist. 04 is valid
        // JSON without the flag, and 05 is cut off in the middle of "true" so that parsing fails.
        WriteFile("/etc/vemra/filterdata_01.json", R"({"publicAccess": true, "name": "a"})");
        WriteFile("/etc/vemra/filterdata_02.json", R"({"publicAccess": false})");
        WriteFile("/etc/vemra/filterdata_04.json", R"({"name": "no flag"})");
        WriteFile("/etc/vemra/filterdata_05.json", R"({"publicAccess": tru)");
        WriteFile("/mnt/mmcblk0p1/view-data/viewdata_07.json", R"({"publicAccess": true})");
        VmErrorPtr error(__CreateRequest(
            json_tokener_parse(R"({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json"})"), 0, &Request));
        ASSERT_FALSE(error);
    }
    void TearDown() override { __FreeRequest(&Request, nullptr); }

    // Creates a session over the request's own ubus context and returns its id. With a null
    // username the "set" call is skipped, leaving a session that carries no vemraUsername value.
    std::string Session(const char* username) {
        ubus_context* ubus = nullptr;
        // EXPECT is used here because ASSERT works only in functions that return void.
        EXPECT_FALSE(VmErrorPtr(__GetUbusContext(Request, &ubus)));
        JsonPtr params(json_tokener_parse(R"({"timeout": 300})"));
        json_object* reply = nullptr;
        EXPECT_FALSE(VmErrorPtr(Vm_Ubus_InvokeMethodWithJson(ubus, "session", "create", params.get(), &reply)));
        JsonPtr owned(reply);
        // The id is copied into a std::string because the JSON string belongs to the reply, which
        // is released on return.
        std::string id = json_object_get_string(json_object_object_get(reply, "ubus_rpc_session"));
        if (username != nullptr) {
            JsonPtr set(json_object_new_object());
            json_object_object_add(set.get(), "ubus_rpc_session", json_object_new_string(id.c_str()));
            JsonPtr values(json_object_new_object());
            json_object_object_add(values.get(), "vemraUsername", json_object_new_string(username));
            // json_object_object_add takes over the reference it is given. The extra
            // json_object_get keeps one for `values`, otherwise both owners would release the same
            // object.
            json_object_object_add(set.get(), "values", json_object_get(values.get()));
            json_object* none = nullptr;
            EXPECT_FALSE(VmErrorPtr(Vm_Ubus_InvokeMethodWithJson(ubus, "session", "set", set.get(), &none)));
            json_object_put(none);
        }
        return id;
    }

    WebapiRequest* Request = nullptr;
};

TEST_F(WebapiAccess, SessionsGiveAdministratorRightsByRole) {
    struct {
        const char* Username;  // null: a session without a user
        unsigned Level;
    } cases[] = {{"admin", 100}, {"viewer", 0}, {"listed", 0}, {"nobody", 0}, {nullptr, 0}};
    // Since Request is reused, the order matters too: "viewer" follows "admin", so the level must
    // drop from 100 to 0 and not merely stay at its initial value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Username ? c.Username : "(no user)");
        std::string id = Session(c.Username);
        VmErrorPtr error(__AuthenticateRequest(Request, id.c_str()));
        ASSERT_FALSE(error) << Headline(error);
        EXPECT_EQ(Request->AccessLevel, c.Level);
        EXPECT_EQ(Request->AuthId, id);
        // EXPECT_STREQ treats two null pointers as equal, so the session without a user must leave
        // AuthUsername null, not empty.
        EXPECT_STREQ(Request->AuthUsername, c.Username);
    }
    // An unknown session fails and leaves the request as it was.
    std::string admin = Session("admin");
    // Administrator rights are set up first, so the 100 checked after the failed call shows that
    // nothing was reset.
    ASSERT_FALSE(VmErrorPtr(__AuthenticateRequest(Request, admin.c_str())));
    VmErrorPtr error(__AuthenticateRequest(Request, "00000000000000000000000000000000"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Category, Webapi_GetAuthenticationErrorCategory());
    EXPECT_EQ(Request->AccessLevel, 100u);
    // A null id is not an error: it succeeds and clears the earlier login, both level and id.
    ASSERT_FALSE(VmErrorPtr(__AuthenticateRequest(Request, nullptr)));
    EXPECT_EQ(Request->AccessLevel, 0u);
    EXPECT_EQ(Request->AuthId, nullptr);
}

// An id ends in exactly two decimal digits: "0a" and "a0" report which digit is bad, while "012"
// is unknown as a whole. A missing file means access is denied, but a file that is present without
// a readable flag is an error.
TEST_F(WebapiAccess, DataResourcesByAccessId) {
    struct {
        const char* AccessId;
        int Allowed;  // -1: an error with Message
        const char* Message;
    } cases[] = {
        {nullptr, 0, ""},
        {"DataLive", 1, ""},
        {"DataDownload", 0, ""},
        {"DataFilter/01", 1, ""},
        {"DataFilter/02", 0, ""},
        {"DataFilter/03", 0, ""},  // no such filter
        {"DataFilter/04", -1, "Unable to find filter public access"},
        {"DataFilter/05", -1, "Unable to parse JSON file"},
        {"DataFilter/0a", -1, "Invalid second filter ID char"},
        {"DataFilter/a0", -1, "Invalid first filter ID char"},
        {"DataFilter/012", -1, "Unknown access ID"},
        {"DataView/07", 1, ""},
        {"DataView/08", 0, ""},
        {"DataView/x8", -1, "Invalid first view ID char"},
        {"datalive", -1, "Unknown access ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.AccessId ? c.AccessId : "(none)");
        // Starting from true means a denial passes only if the call really writes false.
        bool allowed = true;
        VmErrorPtr error(__CheckAccess(Request, c.AccessId, &allowed));
        if (c.Allowed < 0) {
            EXPECT_EQ(Headline(error), c.Message);
        } else {
            EXPECT_FALSE(error) << Headline(error);
            EXPECT_EQ(allowed, c.Allowed == 1);
        }
    }
    // With both flags gone the answer must be an error, not a silent denial. The request is
    // created after the rewrite so that it starts from the new settings.
    WriteFile("/etc/config/vemra", "config user 'user'\n");
    WebapiRequest* fresh = nullptr;
    ASSERT_FALSE(VmErrorPtr(__CreateRequest(json_tokener_parse(R"({"REQUEST_METHOD": "GET"})"), 0, &fresh)));
    bool allowed = true;
    EXPECT_EQ(Headline(VmErrorPtr(__CheckAccess(fresh, "DataLive", &allowed))),
              "Unable to find data live public access");
    EXPECT_EQ(Headline(VmErrorPtr(__CheckAccess(fresh, "DataDownload", &allowed))),
              "Unable to find data download public access");
    // An administrator may use every resource, named or not.
    fresh->AccessLevel = 100;
    // The same null id was denied at the start of the table; only the level of 100 makes the
    // difference.
    EXPECT_FALSE(VmErrorPtr(__CheckAccess(fresh, nullptr, &allowed)));
    EXPECT_TRUE(allowed);
    // The fixture frees only its own Request, so this second one has to be released here.
    __FreeRequest(&fresh, nullptr);
}

// Answers with the name of the method it was called for, so the result shows that the handler ran
// and for which row. The caller owns the new string.
VmError* Served(WebapiRequest*, const char* method, json_object*, json_object** pResult) {
    *pResult = json_object_new_string(method);
    return nullptr;
}

TEST_F(WebapiAccess, ClassesOfRowsAndTheResourceTheyServe) {
    const WebapiMethod admin = {"a", WEBAPI_ACCESS_ADMIN, Served, nullptr, nullptr};
    const WebapiMethod open = {"p", WEBAPI_ACCESS_PUBLIC, Served, nullptr, nullptr};
    const WebapiMethod closed = {"u", WEBAPI_ACCESS_UNSUPPORTED, Served, nullptr, nullptr};
    const WebapiMethod named = {"n", WEBAPI_ACCESS_BY_ID, Served, nullptr, nullptr};
    // The last field fixes the resource, so accessId in the parameters has no say. "DataFilter/01"
    // is public, yet this row is refused because dataDownloadPublicAccess is '0'.
    const WebapiMethod download = {"d", WEBAPI_ACCESS_BY_ID, Served, nullptr, "DataDownload"};
    // A row without a handler must be reported as unsupported, even to an administrator, rather
    // than called.
    const WebapiMethod notBuilt = {"x", WEBAPI_ACCESS_PUBLIC, nullptr, nullptr, nullptr};
    struct {
        const WebapiMethod* Row;
        const char* Params;
        bool Administrator;
        const char* Outcome;  // the method name or the error's first line
    } cases[] = {
        {&admin, "{}", false, "Must be authenticated to access this resource"},
        {&admin, "{}", true, "a"},
        {&open, "{}", false, "p"},
        {&closed, "{}", true, "Unsupported method found"},
        {&notBuilt, "{}", true, "Unsupported method found"},
        {&named, R"({"accessId": "DataFilter/01"})", false, "n"},
        {&named, R"({"accessId": "DataFilter/02"})", false, "Must be authenticated to access this resource"},
        {&named, R"({"accessId": 5})", false, "Must be authenticated to access this resource"},
        {&named, "{}", false, "Must be authenticated to access this resource"},
        {&named, R"({"accessId": "DataFilter/9"})", false, "Unknown access ID"},
        // A public filter or view opens no downloads: the row names its resource.
        {&download, R"({"accessId": "DataFilter/01"})", false, "Must be authenticated to access this resource"},
        {&download, R"({"accessId": "DataView/07"})", false, "Must be authenticated to access this resource"},
        {&download, "{}", true, "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Row->Name) + " " + c.Params);
        // The level is set directly, without a session, and on every pass because the previous
        // row's value would otherwise remain.
        Request->AccessLevel = c.Administrator ? 100 : 0;
        JsonPtr params(json_tokener_parse(c.Params));
        json_object* result = nullptr;
        VmErrorPtr error(__InvokeWebapiMethod(Request, c.Row, params.get(), &result));
        JsonPtr owned(result);
        // The result is read only when there is no error. The conditional yields a std::string, so
        // the comparison is by text and not by pointer.
        EXPECT_EQ(error ? Headline(error) : json_object_get_string(result), c.Outcome);
    }
}

}  // namespace
