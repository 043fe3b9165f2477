// Typed getters over json-c objects and reading JSON files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vm-json.h"

namespace {

// The message without the backtrace lines.
std::string MessageOf(const VmErrorPtr& e) {
    // When no backtrace follows, find yields npos and substr keeps the whole message.
    std::string m = e->Message;
    return m.substr(0, m.find("\n\nBacktrace"));
}

TEST(VmJson, Getters) {
    // One member per JSON type lets each getter be tried on both a matching and a foreign type.
    json_object* obj = json_tokener_parse(
        R"({"i": 5, "d": 2.5, "s": "7", "b": true, "n": null, "o": {}, "f": false})");
    ASSERT_NE(obj, nullptr);

    int i = -1;
    double d = -1;
    bool b = false;
    EXPECT_TRUE(Vm_Json_GetJsonPropertyIfInt(obj, "i", &i));
    EXPECT_EQ(i, 5);
    EXPECT_FALSE(Vm_Json_GetJsonPropertyIfDouble(obj, "i", &d));  // an integer is no double
    // A refused read leaves the output alone, so d keeps its starting -1.
    EXPECT_EQ(d, -1);
    EXPECT_TRUE(Vm_Json_GetJsonPropertyAsDouble(obj, "i", &d));
    EXPECT_EQ(d, 5.0);
    EXPECT_TRUE(Vm_Json_GetJsonPropertyIfDouble(obj, "d", &d));
    EXPECT_EQ(d, 2.5);
    EXPECT_FALSE(Vm_Json_GetJsonPropertyIfInt(obj, "d", &i));
    EXPECT_TRUE(Vm_Json_GetJsonPropertyAsInt(obj, "d", &i));
    // The conversion cuts the fraction off, so 2.5 reads as 2.
    EXPECT_EQ(i, 2);
    EXPECT_TRUE(Vm_Json_GetJsonPropertyAsInt(obj, "s", &i));  // json-c converts "7"
    EXPECT_EQ(i, 7);
    // The string fails the integer type test, and the call has to report that even with no output
    // address.
    EXPECT_FALSE(Vm_Json_GetJsonPropertyIfInt(obj, "s", nullptr));
    EXPECT_TRUE(Vm_Json_GetJsonPropertyIfBool(obj, "b", &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(Vm_Json_GetJsonPropertyAsBool(obj, "i", &b));
    // b is still true here, so the false found next can only come from this call's own write.
    EXPECT_TRUE(Vm_Json_GetJsonPropertyIfBool(obj, "f", &b));
    EXPECT_FALSE(b);
    EXPECT_FALSE(Vm_Json_GetJsonPropertyIfBool(obj, "i", &b));
    // A null member exists for the "As" getters only.
    EXPECT_TRUE(Vm_Json_GetJsonPropertyAsInt(obj, "n", &i));
    // i held 7 before, so the zero shows that the null member was converted and stored.
    EXPECT_EQ(i, 0);
    EXPECT_FALSE(Vm_Json_GetJsonPropertyIfInt(obj, "n", &i));

    EXPECT_STREQ(Vm_Json_GetJsonPropertyIfString(obj, "s"), "7");
    EXPECT_EQ(Vm_Json_GetJsonPropertyIfString(obj, "i"), nullptr);
    EXPECT_NE(Vm_Json_GetJsonPropertyIfType(obj, "o", json_type_object), nullptr);
    EXPECT_EQ(Vm_Json_GetJsonPropertyIfType(obj, "o", json_type_array), nullptr);

    // Missing members and a null object read alike.
    i = 42;
    // i was set to 42 beforehand, and the check after these failing calls proves none of them
    // wrote to it.
    EXPECT_FALSE(Vm_Json_GetJsonPropertyAsInt(obj, "missing", &i));
    EXPECT_FALSE(Vm_Json_GetJsonPropertyAsInt(nullptr, "i", &i));
    EXPECT_FALSE(Vm_Json_GetJsonPropertyAsBool(nullptr, "b", &b));
    EXPECT_EQ(Vm_Json_GetJsonPropertyIfString(nullptr, "s"), nullptr);
    EXPECT_EQ(i, 42);

    Vm_Json_FreeObject(&obj);
    EXPECT_EQ(obj, nullptr);
    // Freeing clears the caller's pointer, so a repeated free gets null and must do nothing; a
    // null slot address is accepted too.
    Vm_Json_FreeObject(&obj);
    Vm_Json_FreeObject(nullptr);
}

TEST(VmJson, ReadFile) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/vm-json-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string good = std::string(dir) + "/good.json", bad = std::string(dir) + "/bad.json";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the parser opens the file.
    std::ofstream(good) << R"({"hardwareId": "GX7", "list": [1, 2]})";
    std::ofstream(bad) << R"({"hardwareId": )";

    json_object* obj = nullptr;
    ASSERT_EQ(VmErrorPtr(Vm_Json_CreateObjectFromJsonFile(good.c_str(), &obj)), nullptr);
    EXPECT_STREQ(Vm_Json_GetJsonPropertyIfString(obj, "hardwareId"), "GX7");
    Vm_Json_FreeObject(&obj);

    // A truncated document and an absent file give the same message. obj enters the loop as null
    // from the free above and must still be null after each failure.
    for (const std::string& path : {bad, std::string(dir) + "/missing.json"}) {
        VmErrorPtr e(Vm_Json_CreateObjectFromJsonFile(path.c_str(), &obj));
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(MessageOf(e), "Unable to parse JSON file");
        EXPECT_EQ(obj, nullptr);
    }
    // rmdir only removes an empty directory, so the files go first.
    unlink(good.c_str());
    unlink(bad.c_str());
    rmdir(dir);
}

}  // namespace
