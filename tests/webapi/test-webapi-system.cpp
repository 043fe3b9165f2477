// Storage figures of the recordings, the support report's frame and the
// masking of secrets in the configuration it carries.
#include <gtest/gtest.h>

#include <string>

#include "vm-sds-utils.h"
#include "webapi-system.h"

namespace {

// Feeds literal input straight to the helpers and compares whole results: storage figures in KiB,
// a JSON report wrapped in marker lines, and a configuration listing with its secrets replaced.
// The two text helpers hand back or rewrite an sds string, which the test then frees. The tests
// share just this unit, so their order does not matter.
constexpr uint64_t kGiB = 1024 * 1024;  // in KiB

TEST(WebapiStorage, ReserveUsageAndClamping) {
    struct {
        bool SdCard;
        uint64_t Total, Available;
        int64_t ExpectTotal, ExpectFree;
        int Usage;
    } cases[] = {
        // A large card keeps 2 GiB.
        {true, 32 * kGiB, 30 * kGiB, 30 * kGiB, 28 * kGiB, 7},
        {true, 32 * kGiB, 2 * kGiB, 30 * kGiB, 0, 100},
        // A small card keeps a quarter, so it still reports room.
        {true, 1 * kGiB, kGiB / 2, 3 * kGiB / 4, kGiB / 4, 67},
        {true, 65536, 65536, 49152, 49152, 0},
        // Internal flash keeps nothing.
        {false, 65536, 16384, 65536, 16384, 75},
        {false, 65536, 0, 65536, 0, 100},
        {false, 0, 0, 0, 0, 100},
        // Halves round away from zero: 1 of 200 used is 0.5 %.
        {false, 200, 199, 200, 199, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Total) + " " + std::to_string(c.Available) + (c.SdCard ? " sd" : " flash"));
        // Zeroed per case, so a field left unset cannot keep an earlier figure. For 32 GiB with 30
        // available, the reserve leaves 30 total and 28 free; 2 of 30 used is 6.67 %, shown as 7.
        WebapiStorageState state = {};
        __ComputeStorageState(c.SdCard, c.Total, c.Available, &state);
        EXPECT_EQ(state.KiloBytesTotal, c.ExpectTotal);
        EXPECT_EQ(state.KiloBytesFree, c.ExpectFree);
        EXPECT_EQ(state.Usage, c.Usage);
    }
}

TEST(WebapiSupportReport, FrameCarriesUpperCaseIdsAroundBase64Lines) {
    json_object* report = json_object_new_object();
    // json-c prints members in the order they were added, so the decoded text can be compared byte
    // for byte below.
    json_object_object_add(report, "now", json_object_new_int64(1767225600));
    json_object_object_add(report, "dfOutput", json_object_new_string(std::string(100, 'x').c_str()));
    sds text = nullptr;
    VmErrorPtr error(__FrameSupportReport("vmr", "Gw1", report, &text));
    ASSERT_FALSE(error);
    std::string framed(text);
    sdsfree(text);
    const std::string begin = "-----BEGIN VMR GW1 SUPPORT REPORT-----\n";
    const std::string end = "\n-----END VMR GW1 SUPPORT REPORT-----\n";
    ASSERT_EQ(framed.compare(0, begin.size(), begin), 0) << framed;
    ASSERT_EQ(framed.compare(framed.size() - end.size(), end.size(), end), 0) << framed;
    std::string body = framed.substr(begin.size(), framed.size() - begin.size() - end.size());
    // A step is 64 characters plus the newline. The JSON has 132 bytes, which makes 176 Base64
    // characters in lines of 64, 64 and 48; the last line's newline went with the end marker.
    for (size_t at = 0; at < body.size(); at += 65) {
        size_t line = body.find('\n', at);
        EXPECT_EQ((line == std::string::npos ? body.size() : line) - at, std::min<size_t>(64, body.size() - at));
    }
    sds decoded = nullptr;
    ASSERT_FALSE(VmErrorPtr(Vm_SdsUtils_Base64Decode(body.c_str(), &decoded)));
    EXPECT_EQ(std::string(decoded, sdslen(decoded)),
              std::string(R"({"now":1767225600,"dfOutput":")") + std::string(100, 'x') + "\"}");
    sdsfree(decoded);
    json_object_put(report);
}

TEST(WebapiSupportReport, TokensMailAndPasswordsAreMasked) {
    // The option's name decides, not its value: "token=x" inside a URL stays. Names ending in
    // "Changed" stay too, as does the already encrypted encApiToken. The ftpPassword value spans
    // three lines and holds an escaped quote, so masking has to run on to the real closing quote.
    sds text = sdsnew(
        "vemra.vpn=vpn\n"
        "vemra.vpn.accessToken='a1b2c3'\n"
        "vemra.vpn.ownershipEmail='owner@example.org'\n"
        "vemra.vpn.encApiToken='QUJD'\n"
        "vemra.vpn.urlPrefix='https://portal.example.org/token=x'\n"
        "vemra.wifiap.keyChanged='1'\n"
        "vemra.remote.password='plain'\n"
        "vemra.remote.passwordChanged='1'\n"
        "vemra.quenta.ftpPassword='first\nsecond'\\''s\nthird'\n"
        "vemra.quenta.ftpUsername='multi\nline'\n"
        "vemra.last.accessToken='no newline'");
    // Takes the address because an sds string may move when its length changes; text is read and
    // freed through the updated pointer.
    __MaskUciShowSecrets(&text);
    EXPECT_EQ(std::string(text),
              "vemra.vpn=vpn\n"
              "vemra.vpn.accessToken='***'\n"
              "vemra.vpn.ownershipEmail='***'\n"
              "vemra.vpn.encApiToken='QUJD'\n"
              "vemra.vpn.urlPrefix='https://portal.example.org/token=x'\n"
              "vemra.wifiap.keyChanged='1'\n"
              "vemra.remote.password='***'\n"
              "vemra.remote.passwordChanged='1'\n"
              "vemra.quenta.ftpPassword='***'\n"
              "vemra.quenta.ftpUsername='multi\nline'\n"
              "vemra.last.accessToken='***'");
    sdsfree(text);
}

}  // namespace
