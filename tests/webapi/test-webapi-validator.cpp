// The setter validator: check chains, conversions and the combined error.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "webapi-validator.h"
#include "webapi.h"
#include "vm-guards.h"

namespace {


// Drives the setter validator the way a request handler would: parse the parameters, select a
// member, run checks on it, then read the converted value or the combined error. The checks act on
// the member selected last, while their messages gather in the one validator until the error is
// fetched. Parsed JSON is owned by a JsonPtr that has to outlive the checks and any string read
// from it.
JsonPtr Parse(const char* text) { return JsonPtr(json_tokener_parse(text)); }

// Ties initialisation and finalisation to a scope, so the validator's state is released even when
// an ASSERT leaves the test early.
struct Validator {
    WebapiValidator V;
    Validator() { __InitializeValidator(&V); }
    ~Validator() { __FinalizeValidator(&V); }
    // Gives the combined message, or an empty string when no check failed. The category is tested
    // with EXPECT, since a fatal ASSERT needs a function that returns void.
    std::string Error() {
        VmErrorPtr error(__GetValidationError(&V));
        if (!error) return "";
        EXPECT_EQ(error->Category, Webapi_GetValidationErrorCategory());
        std::string message(error->Message);
        // Cuts off the backtrace, which differs between builds. If the marker is absent, find
        // gives npos and the whole message is kept.
        return message.substr(0, message.find("\n\nBacktrace:"));
    }
};

// One member of {"v": ...} through one check chain: valid or the message.
struct Case {
    const char* Params;
    // Runs after the member "v" has been selected and may hold several checks in a row.
    std::function<void(WebapiValidator*)> Chain;
    const char* Expected;  // "" when the member passes
};

TEST(WebapiValidator, ChecksAcceptAndRefuseAsListed) {
    // Static, so that the lambdas can name it without a capture. The null entry ends the list, as
    // no count is passed to the check.
    static const char* const kModes[] = {"dhcp", "static", nullptr};
    const Case cases[] = {
        {R"({"v": 5})", [](WebapiValidator* v) { __ValidateType(v, json_type_int, "type"); }, ""},
        {R"({"v": "5"})", [](WebapiValidator* v) { __ValidateType(v, json_type_int, "type"); }, "type"},
        {R"({"v": 5})", [](WebapiValidator* v) { __ValidateIntRange(v, 1, 5, "range"); }, ""},
        {R"({"v": 6})", [](WebapiValidator* v) { __ValidateIntRange(v, 1, 5, "range"); }, "range"},
        {R"({"v": 0})", [](WebapiValidator* v) { __ValidateIntRange(v, 1, 5, "range"); }, "range"},
        {R"({"v": "abcd"})", [](WebapiValidator* v) { __ValidateStringLength(v, 4, 32, "len"); }, ""},
        {R"({"v": "abc"})", [](WebapiValidator* v) { __ValidateStringLength(v, 4, 32, "len"); }, "len"},
        {R"({"v": "abcde"})", [](WebapiValidator* v) { __ValidateStringLength(v, 1, 4, "len"); }, "len"},
        // Maximum 0: no upper bound.
        {R"({"v": "a very long text indeed"})", [](WebapiValidator* v) { __ValidateStringLength(v, 1, 0, "len"); },
         ""},
        {R"({"v": "static"})", [](WebapiValidator* v) { __ValidateOneOf(v, kModes, "one of"); }, ""},
        {R"({"v": "Static"})", [](WebapiValidator* v) { __ValidateOneOf(v, kModes, "one of"); }, "one of"},
        {R"({"v": "ab12"})", [](WebapiValidator* v) { __ValidateBasicRegex(v, "^[a-z]*[0-9]\\{2\\}$", "re"); }, ""},
        {R"({"v": "ab1"})", [](WebapiValidator* v) { __ValidateBasicRegex(v, "^[a-z]*[0-9]\\{2\\}$", "re"); }, "re"},
        {R"({"v": "ab12"})", [](WebapiValidator* v) { __ValidateExtendedRegex(v, "^[a-z]+[0-9]{2}$", "re"); }, ""},
        {R"({"v": "abc"})", [](WebapiValidator* v) { __ValidateExtendedRegex(v, "^[a-z]+[0-9]{2}$", "re"); }, "re"},
        // A pattern that does not compile fails every value.
        {R"({"v": "abc"})", [](WebapiValidator* v) { __ValidateExtendedRegex(v, "(", "bad pattern"); },
         "bad pattern"},
        // JSON null: present (a required check passes) but without a value.
        {R"({"v": null})", [](WebapiValidator* v) { __ValidateRequired(v, "required"); }, ""},
        {R"({"v": null})", [](WebapiValidator* v) { __ValidateNotNull(v, false, "not null"); }, "not null"},
        {R"({"v": null})", [](WebapiValidator* v) { __ValidateNotNull(v, true, "not null"); }, ""},
        {R"({})", [](WebapiValidator* v) { __ValidateRequired(v, "required"); }, "required"},
        // An absent member skips the chain.
        {R"({})", [](WebapiValidator* v) { __ValidateType(v, json_type_string, "type"); }, ""},
        // A failed type check ends the chain: only its message.
        {R"({"v": 7})",
         [](WebapiValidator* v) {
             // The number 7 fails here. Were the two later checks still to run and fail, "len" and
             // "re" would follow in the message and the comparison would not hold.
             __ValidateType(v, json_type_string, "type");
             __ValidateStringLength(v, 4, 32, "len");
             __ValidateExtendedRegex(v, "^x$", "re");
         },
         "type"},
        {R"({"v": "yes"})", [](WebapiValidator* v) { __ValidateType(v, json_type_boolean, "bool"); }, ""},
        {R"({"v": "1"})", [](WebapiValidator* v) { __ValidateType(v, json_type_boolean, "bool"); }, "bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Params);
        JsonPtr params = Parse(c.Params);
        // A new validator per case, because messages add up and an earlier failure would otherwise
        // show in the next result.
        Validator v;
        __SelectParameter(&v.V, params.get(), "v");
        c.Chain(&v.V);
        // An empty Expected means no error at all, so the heading is put in front just for failing
        // cases.
        std::string expected = *c.Expected ? std::string("Validation errors:\n") + c.Expected : "";
        EXPECT_EQ(v.Error(), expected);
    }
}

TEST(WebapiValidator, BooleanTextsConvertAndGettersReportValidity) {
    JsonPtr params = Parse(R"({"on": "yes", "off": "no", "t": "true", "name": "gw", "n": 42, "bad": 3})");
    Validator v;
    bool valid = false;
    // The explicit std::pair in the first entry gives the list its element type; the bare braces
    // after it could not be deduced alone.
    for (auto [name, expected] : {std::pair{"on", true}, {"off", false}, {"t", true}}) {
        __SelectParameter(&v.V, params.get(), name);
        // The check comes before the getter: it accepts the text as a boolean, and the getter then
        // returns the converted value.
        __ValidateType(&v.V, json_type_boolean, "bool");
        EXPECT_EQ(__GetValidatedBoolean(&v.V, &valid), expected) << name;
        // For "off" the value is false although the member passed, so this flag is what tells a
        // real false from a failed member.
        EXPECT_TRUE(valid);
    }
    __SelectParameter(&v.V, params.get(), "name");
    __ValidateType(&v.V, json_type_string, "string");
    EXPECT_STREQ(__GetValidatedString(&v.V, &valid), "gw");
    EXPECT_TRUE(valid);
    __SelectParameter(&v.V, params.get(), "n");
    // A range check alone is enough for the integer getter; no type check has to come first.
    __ValidateIntRange(&v.V, 0, 100, "range");
    EXPECT_EQ(__GetValidatedInt(&v.V, &valid), 42);
    EXPECT_TRUE(valid);
    // A failed member reads as not valid with the empty value.
    __SelectParameter(&v.V, params.get(), "bad");
    __ValidateType(&v.V, json_type_string, "Parameter 'bad' must be a string");
    EXPECT_EQ(__GetValidatedString(&v.V, &valid), nullptr);
    EXPECT_FALSE(valid);
    EXPECT_EQ(v.Error(), "Validation errors:\nParameter 'bad' must be a string");
}

TEST(WebapiValidator, FailuresOfSeveralMembersJoinInOrder) {
    // Both members break a limit: "ab" has 2 characters where 4 are needed, and 70000 lies above
    // 65535.
    JsonPtr params = Parse(R"({"hostname": "ab", "port": 70000})");
    Validator v;
    __SelectParameter(&v.V, params.get(), "hostname");
    __ValidateStringLength(&v.V, 4, 32, "Hostname must consist of 4 to 32 characters");
    __SelectParameter(&v.V, params.get(), "port");
    __ValidateIntRange(&v.V, 1, 65535, "Port out of range");
    __SelectParameter(&v.V, params.get(), "ipaddr");
    // The member is absent, which the other checks pass over in silence; the required check is the
    // one that reports it.
    __ValidateRequired(&v.V, "Parameter 'ipaddr' is required");
    // Adds its text whatever the state of the selected member, for rules that no single check
    // covers.
    __AddValidationErrorText(&v.V, "Unconditional");
    EXPECT_EQ(v.Error(),
              "Validation errors:\nHostname must consist of 4 to 32 characters\nPort out of range\n"
              "Parameter 'ipaddr' is required\nUnconditional");
    EXPECT_STREQ(__GetStringMember(params.get(), "hostname"), "ab");
    // A number is not turned into text: the result is null, not "70000". A null object is accepted
    // as well and gives null.
    EXPECT_EQ(__GetStringMember(params.get(), "port"), nullptr);
    EXPECT_EQ(__GetStringMember(nullptr, "port"), nullptr);
}

}  // namespace
