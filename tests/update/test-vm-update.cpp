// The update module against a local HTTPS update server: the query URL,
// the up-to-date rules, query answers and downloads (good, older, equal,
// bad signature, error page, dropped connection, untrusted server), SDK
// archives and the report.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update-fixture.h"
#include "vm-guards.h"
#include "vm-sds-utils.h"
#include "vm-update.h"

using namespace testing_helpers;
using namespace update_fixture;

namespace {

constexpr const char* kKsfInfo = "/tmp/vemra-ksf1-downloaded-info.json";
constexpr const char* kKsfImage = "/tmp/vemra-ksf1-downloaded-image.bin";

class UpdateTest : public ::testing::Test {
protected:
    TempDir Work;
    Device D;

    void SetUp() override { D.SetUp(Work.Path); }

    struct Context {
        VmUpdateContext C{};
        uci_context* Uci = nullptr;
        ~Context() {
            Vm_Update_Finalize(&C);
            if (Uci != nullptr) uci_free_context(Uci);
        }
    };
    void Init(Context* context, int component) {
        context->Uci = D.NewUci();
        VmErrorPtr error(Vm_Update_Initialize(&context->C, context->Uci, component));
        ASSERT_EQ(error, nullptr) << Headline(error);
    }
    // Query answers of the ksf1 component.
    void Route(const std::string& action, const std::string& answer) {
        D.Server.SetRoutes("{\"ksf1:/api/update/" + action + "\": " + answer + "}");
    }
    void Routes(const std::string& query, const std::string& download) {
        D.Server.SetRoutes("{\"ksf1:/api/update/query\": " + query + ", \"ksf1:/api/update/download\": " +
                           download + "}");
    }
    std::string FileAnswer(const std::string& name, int status = 200, bool drop = false) {
        return "{\"status\": " + std::to_string(status) + ", \"file\": \"" + D.Dir + "/" + name + "\"" +
               (drop ? ", \"drop\": true" : "") + "}";
    }
    static std::string Read(const char* path) {
        SdsGuard text;
        VmErrorPtr error(Vm_SdsUtils_ReadWholeFile(path, &text.Text));
        return error ? std::string("<missing>") : Str(text.Text);
    }
    // The probe's output and "exit N", run with the settings under a clock
    // `speed` times as fast; after `limit` real seconds it is stopped (a
    // fail-safe only: the limits under test end it long before).
    std::string ProbeWithFastClock(int speed, int limit, const std::string& arguments) {
        Shell("mkdir -p /etc/config && cp " + D.Conf + "/vemra /etc/config/vemra");
        std::string faketime = Shell("ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1 | tr -d '\\n'");
        EXPECT_FALSE(faketime.empty());
        const char* asan = getenv("ASAN_OPTIONS");
        return Shell("LD_PRELOAD=" + faketime + " FAKETIME='+0 x" + std::to_string(speed) +
                     "' FAKETIME_NO_CACHE=1 ASAN_OPTIONS='" + (asan != nullptr ? std::string(asan) + ":" : std::string()) +
                     "verify_asan_link_order=0' timeout " + std::to_string(limit) + " " VM_UPDATE_PROBE " " + arguments +
                     " 2>&1; echo \"exit $?\"");
    }
    static int TempFilesLeft() {
        int n = 0;
        for (const char* dir : {"/tmp", "/mnt/mmcblk0p1/sdks/firmware"}) {
            DIR* d = opendir(dir);
            if (d == nullptr) continue;
            while (dirent* e = readdir(d))
                if (strstr(e->d_name, "-temp-") != nullptr || strstr(e->d_name, ".zip-") != nullptr) n++;
            closedir(d);
        }
        return n;
    }
};

TEST_F(UpdateTest, QueryUrlCarriesEscapedSettingsAndTheComponent) {
    D.WriteConfig("", "S 1&x=%", "beta/2");
    D.Server.SetRoutes("{\"/api/update/query\": {\"body\": \"{}\"}}");
    for (int component : {0, 1}) {
        Context c;
        Init(&c, component);
        VmErrorPtr error(Vm_Update_QueryRemoteInfo(&c.C));
        EXPECT_EQ(error, nullptr) << Headline(error);
    }
    EXPECT_EQ(D.Server.Requests(),
              "/api/update/query?format=json&vendor=7E21&product=0042&layout=3&serial=S%201%26x%3D%25"
              "&version=2.4.0&build=100&feed=beta%2F2\n"
              "/api/update/query?format=json&vendor=7E21&product=0042&layout=3&serial=S%201%26x%3D%25"
              "&version=2.4.0&build=100&feed=beta%2F2&component=ksf1\n");
}

TEST_F(UpdateTest, ErrorsNameTheServerWithoutItsPassword) {
    Put(D.Conf + "/vemra", "config device 'device'\n\toption serial 'S'\nconfig update 'update'\n"
                           "\toption urlPrefix 'https://user:secret@localhost:" +
                               std::to_string(D.Server.Port) + "'\n");
    Route("query", "{\"status\": 500, \"body\": \"no\"}");
    Context c;
    Init(&c, 1);
    VmErrorPtr error(Vm_Update_QueryRemoteInfo(&c.C));
    ASSERT_NE(error, nullptr);
    std::string message = Str(error->Message);
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_NE(message.find("(URL: https://localhost:"), std::string::npos) << message;
}

TEST_F(UpdateTest, AutomaticFlagsAndCacheIdFallBackAsDocumented) {
    struct FlagCase {
        std::string Options;
        int Component;
        bool AutoDownload, AutoUpdate;
    };
    const FlagCase flags[] = {
        {"", 0, true, false},
        {"\toption autoDownloadFirmware '0'\n\toption autoUpdateFirmware '1'\n", 0, false, true},
        {"\toption autoDownloadFirmware '0'\n\toption autoUpdateKsf1 '1'\n", 1, true, true},
        {"\toption autoUpdateFirmware '1'\n", 1, true, false},
    };
    for (const FlagCase& f : flags) {
        SCOPED_TRACE(f.Options);
        D.WriteConfig(f.Options);
        Context c;
        Init(&c, f.Component);
        EXPECT_EQ(c.C.AutoDownload, f.AutoDownload);
        EXPECT_EQ(c.C.AutoUpdate, f.AutoUpdate);
    }
    struct IdCase {
        std::string Members;
        const char* CacheId;
    };
    const IdCase ids[] = {
        {"\"cacheId\": \"c7\", \"datecode\": \"d1\", \"version\": \"1\", \"build\": \"2\"", "c7"},
        {"\"datecode\": \"d1\", \"version\": \"1\", \"build\": \"2\"", "d1"},
        {"\"version\": \"1\", \"build\": \"2\"", "1-2"},
        {"\"version\": \"1\"", "0"},
    };
    for (const IdCase& id : ids) {
        SCOPED_TRACE(id.Members);
        D.InstallKsf1Info(id.Members);
        Context c;
        Init(&c, 1);
        EXPECT_STREQ(c.C.CacheId, id.CacheId);
    }
}

TEST_F(UpdateTest, UpToDateComparesCodesAsNumbersWhenBothAreDigits) {
    struct Case {
        const char* InstalledDatecode;
        const char* InstalledBuild;
        std::string Release;
        bool Uptodate;
        const char* Error;
    };
    const Case cases[] = {
        {"20240100", "100", "\"datecode\": \"20240100\", \"build\": \"100\"", true, nullptr},
        {"20240100", "100", "\"datecode\": \"20240101\", \"build\": \"100\"", false, nullptr},
        {"20240100", "100", "\"datecode\": \"20231231\", \"build\": \"100\"", true, nullptr},
        {"9", nullptr, "\"datecode\": \"10\", \"build\": \"1\"", false, nullptr},
        {"10", nullptr, "\"datecode\": \"9\", \"build\": \"1\"", true, nullptr},
        {"20240100", "100", "\"build\": \"999\"", true, nullptr},
        {nullptr, "9", "\"datecode\": \"1\", \"build\": \"1\"", false, nullptr},
        {nullptr, "9", "\"build\": \"10\"", false, nullptr},
        {nullptr, "10", "\"build\": \"9\"", true, nullptr},
        {nullptr, "9", "\"build\": \"9\"", true, nullptr},
        {nullptr, "9", "\"build\": \"009\"", true, nullptr},
        {nullptr, "1.9", "\"build\": \"1.10\"", true, nullptr},
        {nullptr, "9", "\"version\": \"1\"", false, "Unable to determine whether build is uptodate"},
    };
    Context c;
    Init(&c, 1);
    D.MakeRelease("rel", "\"version\": \"1\"", 100);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Release);
        Vm_SdsUtils_Free(&c.C.InstalledDatecode);
        Vm_SdsUtils_Free(&c.C.InstalledBuild);
        if (k.InstalledDatecode != nullptr) c.C.InstalledDatecode = sdsnew(k.InstalledDatecode);
        if (k.InstalledBuild != nullptr) c.C.InstalledBuild = sdsnew(k.InstalledBuild);
        std::string signature = D.Sign(D.Dir + "/rel.bin");
        Put(D.Dir + "/info.json", "{\"version\": \"1\", " + k.Release + ", \"firmwareSignature\": \"" + signature + "\"}");
        VmUpdateCheckResult r{};
        VmErrorPtr error(Vm_Update_CheckFirmwareInfoAndImageFiles(&c.C, (D.Dir + "/info.json").c_str(),
                                                                  (D.Dir + "/rel.bin").c_str(), nullptr, nullptr, &r));
        if (k.Error != nullptr) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(Headline(error), k.Error);
            EXPECT_FALSE(r.ImageIsValid);
        } else {
            EXPECT_EQ(error, nullptr) << Headline(error);
            EXPECT_EQ(r.IsUptodate, k.Uptodate);
            EXPECT_TRUE(r.ImageExists && r.ImageIsValid);
        }
        Vm_Update_FreeCheckResult(&r);
    }
}

TEST_F(UpdateTest, OnlyAWholeJsonAnswerWithStatus200BecomesTheInfoFile) {
    Put(kKsfInfo, "{\"version\": \"old\"}");
    Put(D.Dir + "/good.json", "{\"version\": \"1\", \"build\": \"10\"}");
    Put(D.Dir + "/page.html", "<html>Internal Server Error</html>");
    struct Case {
        const char* Name;
        std::string Answer;
        const char* Error;  // start of the headline, null for success
    };
    const Case cases[] = {
        {"error page", FileAnswer("page.html", 500), "Unexpected HTTP status: 500"},
        {"not found", FileAnswer("good.json", 404), "Unexpected HTTP status: 404"},
        {"dropped connection", FileAnswer("good.json", 200, true), "Unable to perform cURL request: 18"},
        {"no JSON", FileAnswer("page.html"), "Update server answer is no info document"},
        {"good", FileAnswer("good.json"), nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Route("query", k.Answer);
        Context c;
        Init(&c, 1);
        VmErrorPtr error(Vm_Update_QueryRemoteInfo(&c.C));
        if (k.Error == nullptr) {
            EXPECT_EQ(error, nullptr) << Headline(error);
            EXPECT_EQ(Read(kKsfInfo), Read((D.Dir + "/good.json").c_str()));
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(Headline(error).rfind(k.Error, 0), 0u) << Headline(error);
            EXPECT_EQ(Read(kKsfInfo), "{\"version\": \"old\"}");
        }
        EXPECT_EQ(TempFilesLeft(), 0);
    }
}

TEST_F(UpdateTest, ServerWithoutTrustedCertificateIsRefused) {
    D.Server.Stop();
    D.Server.Start(D.Dir, false);
    D.WriteConfig("");
    Put(D.Dir + "/good.json", "{\"version\": \"1\", \"build\": \"10\"}");
    Route("query", FileAnswer("good.json"));
    Context c;
    Init(&c, 1);
    VmErrorPtr error(Vm_Update_QueryRemoteInfo(&c.C));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Category, Vm_Error_GetCurlErrorCategory());
    EXPECT_EQ(Headline(error).rfind("Unable to perform cURL request: 60", 0), 0u) << Headline(error);
    EXPECT_EQ(Read(kKsfInfo), "<missing>");
    EXPECT_EQ(D.Server.Requests(), "");
}

// Query, check and download as the task runner runs them, by release.
TEST_F(UpdateTest, QueryAndDownloadFetchesOnlyANewerOrForcedRelease) {
    struct Case {
        const char* Name;
        const char* Members;
        bool Force;
        bool BadSignature;
        bool Downloaded;
        const char* Error;
    };
    const Case cases[] = {
        {"newer", "\"version\": \"2\", \"build\": \"10\"", false, false, true, nullptr},
        {"same build", "\"version\": \"1\", \"build\": \"9\"", false, false, false, nullptr},
        {"older", "\"version\": \"0\", \"build\": \"8\"", false, false, false, nullptr},
        {"same build forced", "\"version\": \"1\", \"build\": \"9\"", true, false, true, nullptr},
        {"bad signature", "\"version\": \"2\", \"build\": \"10\"", false, true, false,
         "Signature of update file does not match"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        unlink(kKsfInfo);
        unlink(kKsfImage);
        D.MakeRelease("rel", k.Members, 5000, k.BadSignature);
        Routes(FileAnswer("rel.json"), FileAnswer("rel.bin"));
        Put(D.Server.Log, "");
        Context c;
        Init(&c, 1);
        VmErrorPtr error(Vm_Update_QueryInfoAndDownloadImageIfUpdate(&c.C, k.Force));
        if (k.Error != nullptr) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(Headline(error), k.Error);
            // The check failed, so the info was asked for once more before
            // the downloaded files went.
            EXPECT_EQ(D.Server.Count("/api/update/query"), 2);
            EXPECT_EQ(Read(kKsfInfo), "<missing>");
            EXPECT_EQ(Read(kKsfImage), "<missing>");
        } else {
            EXPECT_EQ(error, nullptr) << Headline(error);
            EXPECT_EQ(D.Server.Count("/api/update/download"), k.Downloaded ? 1 : 0);
            EXPECT_EQ(Read(kKsfImage) == Read((D.Dir + "/rel.bin").c_str()), k.Downloaded);
        }
        EXPECT_EQ(TempFilesLeft(), 0);
    }
}

// Also an answer larger than an update stream's image may be (19,999,999
// bytes), announced or not: the bus specification goes to /tmp, which is
// memory on the device, and such an answer must not fill it.
TEST_F(UpdateTest, FailedDownloadLeavesNoDownloadedFiles) {
    D.MakeRelease("rel", "\"version\": \"2\", \"build\": \"10\"", 70000);
    Put(D.Dir + "/page.html", "<html>Internal Server Error</html>");
    Shell("head -c 20000000 /dev/zero > " + D.Dir + "/huge.bin");
    const struct {
        const char* Name;
        std::string Answer;
        const char* Error;
    } cases[] = {
        {"error page", FileAnswer("page.html", 500), "Unexpected HTTP status: 500"},
        {"dropped connection", FileAnswer("rel.bin", 200, true), "Unable to perform cURL request: 18"},
        {"too large", FileAnswer("huge.bin"), "Download too large: 19999999 bytes"},
        {"too large unannounced", "{\"file\": \"" + D.Dir + "/huge.bin\", \"chunked\": true}",
         "Download too large: 19999999 bytes"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        Routes(FileAnswer("rel.json"), k.Answer);
        Context c;
        Init(&c, 1);
        VmErrorPtr error(Vm_Update_QueryInfoAndDownloadImageIfUpdate(&c.C, false));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(Headline(error).rfind(k.Error, 0), 0u) << Headline(error);
        EXPECT_EQ(Read(kKsfInfo), "<missing>");
        EXPECT_EQ(Read(kKsfImage), "<missing>");
        EXPECT_EQ(TempFilesLeft(), 0);
    }
}

TEST_F(UpdateTest, SdkArchiveIsKeptOnlyWithItsHashAndOlderOnesGo) {
    Context c;
    Init(&c, 0);
    ASSERT_STREQ(c.C.SdkZipDirectory, "/mnt/mmcblk0p1/sdks/firmware");
    std::string dir = c.C.SdkZipDirectory;
    Shell("head -c 300000 /dev/urandom > " + D.Dir + "/sdk.zip");
    std::string hash = Shell("sha256sum " + D.Dir + "/sdk.zip | cut -c1-64 | tr -d '\\n'");
    D.Server.SetRoutes("{\"/sdk.zip\": " + FileAnswer("sdk.zip") + ", \"/gone.zip\": " +
                       FileAnswer("sdk.zip", 500) + "}");
    auto info = [&](const std::string& datecode, const std::string& path, const std::string& sum) {
        return JsonPtr(json_tokener_parse(("{\"datecode\": \"" + datecode + "\", \"firmwareSdkUrl\": \"" +
                                           D.Server.Prefix() + path + "\", \"firmwareSdkHash\": \"" + sum + "\"}")
                                              .c_str()));
    };
    for (const char* name : {"firmware-sdk-20240100.zip", "firmware-sdk-20230000.zip", "firmware-sdk-x.zip-AbCdEf",
                             "other.zip"})
        Put(dir + "/" + name, "old");

    struct Case {
        const char* Name;
        std::string Datecode, Path, Hash;
        const char* Error;
    };
    const Case cases[] = {
        {"hash mismatch", "20250101", "/sdk.zip", std::string(64, '0'), "Hash mismatch"},
        {"error page", "20250101", "/gone.zip", hash, "Unexpected HTTP status: 500"},
        {"datecode that is no file name", "../../etc/x", "/sdk.zip", hash, "Invalid datecode"},
        {"good", "20250101", "/sdk.zip", hash, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        JsonPtr doc = info(k.Datecode, k.Path, k.Hash);
        VmErrorPtr error(Vm_Update_DownloadRemoteSdkZip(&c.C, doc.get()));
        std::string target = dir + "/firmware-sdk-20250101.zip";
        if (k.Error != nullptr) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(Headline(error).rfind(k.Error, 0), 0u) << Headline(error);
            EXPECT_NE(access(target.c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(error, nullptr) << Headline(error);
            EXPECT_EQ(Read(target.c_str()), Read((D.Dir + "/sdk.zip").c_str()));
        }
        EXPECT_EQ(TempFilesLeft(), 0);
    }
    // The installed firmware's archive and other files stay; older ones went.
    EXPECT_EQ(Shell("ls " + dir), "firmware-sdk-20240100.zip\nfirmware-sdk-20250101.zip\nother.zip\n");
}

// Room on a card of 32 MiB whose recordings have filled it to their line:
// they leave 8 MiB (a quarter) and 10,000 KiB free. Downloads may use that
// space down to the floor of 2 MiB.
constexpr long long kCardKiB = 32 << 10;
constexpr long long kRecordingsAtTheirLineKiB = kCardKiB - (8 << 10) - 10000;
constexpr long long kFloorKiB = 2048;

struct SmallCard {
    SmallCard() {
        EXPECT_EQ(mount("tmpfs", "/mnt/mmcblk0p1", "tmpfs", 0, "size=32m"), 0) << strerror(errno);
        Shell("mkdir -p /mnt/mmcblk0p1/sdks/firmware /mnt/mmcblk0p1/recorded-data");
    }
    ~SmallCard() { umount2("/mnt/mmcblk0p1", MNT_DETACH); }
    // Recordings of `kib` KiB.
    void Record(long long kib) {
        Shell("head -c " + std::to_string(kib << 10) + " /dev/zero > /mnt/mmcblk0p1/recorded-data/20250101_raw.kelo");
    }
    static long long FreeKiB() {
        struct statvfs vfs;
        return statvfs("/mnt/mmcblk0p1", &vfs) == 0 ? (long long)(vfs.f_bavail * vfs.f_frsize / 1024) : -1;
    }
};

// The archive's URL and hash come from an unsigned document: it may take at
// most 512 MiB, and on the card no more than its free space above the
// floor. The space that recordings leave free is no bar. What stops it
// leaves no file, whether the server announced the size or not.
TEST_F(UpdateTest, SdkArchiveIsBoundedByItsLimitAndTheCardsFreeSpace) {
    Context c;
    Init(&c, 0);
    std::string dir = c.C.SdkZipDirectory;
    auto info = [&](const std::string& path, const std::string& file) {
        std::string sum = Shell("sha256sum " + D.Dir + "/" + file + " | cut -c1-64 | tr -d '\\n'");
        return JsonPtr(json_tokener_parse(("{\"datecode\": \"20250101\", \"firmwareSdkUrl\": \"" + D.Server.Prefix() +
                                           path + "\", \"firmwareSdkHash\": \"" + sum + "\"}")
                                              .c_str()));
    };
    auto download = [&](const std::string& path, const std::string& file) {
        JsonPtr doc = info(path, file);
        return VmErrorPtr(Vm_Update_DownloadRemoteSdkZip(&c.C, doc.get()));
    };
    std::string target = dir + "/firmware-sdk-20250101.zip";

    // On a large card the fixed limit holds: an answer that announces more
    // is refused before its body.
    Shell("truncate -s " + std::to_string((512 << 20) + 1) + " " + D.Dir + "/huge.zip");
    D.Server.SetRoutes("{\"/huge.zip\": " + FileAnswer("huge.zip") + "}");
    {
        JsonPtr doc(json_tokener_parse(("{\"datecode\": \"20250101\", \"firmwareSdkUrl\": \"" + D.Server.Prefix() +
                                        "/huge.zip\", \"firmwareSdkHash\": \"" + std::string(64, '0') + "\"}")
                                           .c_str()));
        VmErrorPtr error(Vm_Update_DownloadRemoteSdkZip(&c.C, doc.get()));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(Headline(error).rfind("Download too large: 536870912 bytes", 0), 0u) << Headline(error);
        EXPECT_NE(access(target.c_str(), F_OK), 0);
        EXPECT_EQ(TempFilesLeft(), 0);
    }

    // Recordings fill the small card to their line: 16,144 KiB are left
    // above the floor, which a 300 kB archive fits and one of 16 MiB does not.
    SmallCard card;
    card.Record(kRecordingsAtTheirLineKiB);
    Shell("head -c " + std::to_string(16 << 20) + " /dev/urandom > " + D.Dir + "/big.zip");
    Shell("head -c 300000 /dev/urandom > " + D.Dir + "/small.zip");
    D.Server.SetRoutes("{\"/big.zip\": " + FileAnswer("big.zip") + ", \"/big-chunked.zip\": {\"file\": \"" + D.Dir +
                       "/big.zip\", \"chunked\": true}, \"/small.zip\": " + FileAnswer("small.zip") + "}");
    for (const char* path : {"/big.zip", "/big-chunked.zip"}) {
        SCOPED_TRACE(path);
        VmErrorPtr error = download(path, "big.zip");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(Headline(error).rfind("Download too large: ", 0), 0u) << Headline(error);
        EXPECT_NE(access(target.c_str(), F_OK), 0);
        EXPECT_EQ(TempFilesLeft(), 0);
    }
    {
        VmErrorPtr error = download("/small.zip", "small.zip");
        ASSERT_EQ(error, nullptr) << Headline(error);
        EXPECT_EQ(Read(target.c_str()), Read((D.Dir + "/small.zip").c_str()));
    }
    // A card full to its floor: no archive is asked for at all.
    card.Record(kCardKiB - kFloorKiB);
    Put(D.Server.Log, "");
    {
        VmErrorPtr error = download("/small.zip", "small.zip");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(Headline(error), "Not enough free space for the SDK archive");
        EXPECT_EQ(D.Server.Requests(), "");
        EXPECT_EQ(TempFilesLeft(), 0);
    }
}

// A server that drips its answer is given five minutes for the whole query,
// however steadily it sends. The probe asks as the task runner does, under
// a clock that runs fifteen times as fast.
TEST_F(UpdateTest, QueryOfADrippingServerEndsAfterItsOverallLimit) {
    // 1 MiB of blanks before the document: 10 bytes every (fast) second,
    // never slow enough for the stall rule, would take more than a day.
    Shell("head -c 1000000 /dev/zero | tr '\\0' ' ' > " + D.Dir + "/slow.json && "
          "echo '{\"version\": \"2\", \"build\": \"10\"}' >> " + D.Dir + "/slow.json");
    Route("query", "{\"file\": \"" + D.Dir + "/slow.json\", \"drip\": 150}");
    std::string output = ProbeWithFastClock(15, 120, "ksf1");
    EXPECT_NE(output.find("Download not complete within 300 s"), std::string::npos) << output;
    EXPECT_NE(output.find("exit 1\n"), std::string::npos) << output;
    EXPECT_EQ(D.Server.Count("/api/update/query"), 1);
    EXPECT_EQ(Read(kKsfInfo), "<missing>");
    EXPECT_EQ(TempFilesLeft(), 0);
}

// A release that a server drips is given three hours in all, however
// steadily it arrives; then it is abandoned and its file removed. The probe
// downloads as the task runner does, under a clock that runs 120 times as
// fast (the stall rule's two minutes are then a real second, which a busy
// machine's scheduling leaves whole), from a server that speaks plain HTTP
// (a TLS handshake would take longer than the connection time at that pace).
TEST_F(UpdateTest, DownloadOfADrippingServerEndsAfterItsOverallLimit) {
    D.Server.Stop();
    D.Server.Start(D.Dir, true, true);
    D.WriteConfig("");
    D.MakeRelease("rel", "\"version\": \"2\", \"build\": \"10\"", 1 << 20);
    // 3000 bytes a (real) second in tenths: never slow enough for the stall
    // rule, and 1 MiB would take some twelve of the clock's hours.
    Routes(FileAnswer("rel.json"), "{\"file\": \"" + D.Dir + "/rel.bin\", \"drip\": 3000}");
    std::string output = ProbeWithFastClock(120, 240, "--download ksf1");
    EXPECT_NE(output.find("Download not complete within 10800 s"), std::string::npos) << output;
    EXPECT_NE(output.find("exit 1\n"), std::string::npos) << output;
    EXPECT_EQ(D.Server.Count("/api/update/download"), 1);
    EXPECT_EQ(Read(kKsfImage), "<missing>");
    EXPECT_EQ(TempFilesLeft(), 0);
}

TEST_F(UpdateTest, ReportShowsEachSetOfFiles) {
    D.MakeRelease("rel", "\"version\": \"2\", \"build\": \"10\"", 1000);
    Routes(FileAnswer("rel.json"), FileAnswer("rel.bin"));
    Context c;
    Init(&c, 1);
    ASSERT_EQ(VmErrorPtr(Vm_Update_QueryInfoAndDownloadImageIfUpdate(&c.C, false)), nullptr);
    JsonGuard report;
    ASSERT_EQ(VmErrorPtr(Vm_Update_CreateInfoObject(&c.C, &report.Object)), nullptr);
    json_object* downloaded = json_object_object_get(report.Object, "downloaded");
    EXPECT_STREQ(json_object_to_json_string_ext(downloaded, JSON_C_TO_STRING_PLAIN),
                 ("{\"infoJsonExists\":true,\"infoJsonIsValid\":true,\"imageBinExists\":true,\"imageBinIsValid\":"
                  "true,\"isUptodate\":false,\"sdkZipExists\":false,\"sdkZipIsValid\":false,\"firmwareInfo\":" +
                  std::string(json_object_to_json_string_ext(
                      JsonPtr(json_object_from_file((D.Dir + "/rel.json").c_str())).get(), JSON_C_TO_STRING_PLAIN)) +
                  "}")
                     .c_str());
    json_object* uploaded = json_object_object_get(report.Object, "uploaded");
    EXPECT_EQ(json_object_get_type(json_object_object_get(uploaded, "firmwareInfo")), json_type_null);
    EXPECT_FALSE(json_object_get_boolean(json_object_object_get(uploaded, "infoJsonExists")));
    EXPECT_FALSE(json_object_get_boolean(json_object_object_get(report.Object, "sdkZipSupported")));
    EXPECT_FALSE(json_object_get_boolean(json_object_object_get(report.Object, "assetsSupported")));
}

TEST_F(UpdateTest, DisplayVariantNeedsTheDisplayFirmwareSignatureEvenWithoutTheFile) {
    D.InstallFirmwareInfo("\"hardwareId\": \"HQ4\", \"version\": \"2.4.0\", \"build\": \"100\", \"datecode\": \"1\"");
    Context c;
    Init(&c, 0);
    EXPECT_TRUE(c.C.HmiBinSupported);
    D.MakeRelease("rel", "\"version\": \"2\", \"build\": \"10\", \"datecode\": \"2\"", 1000);
    VmUpdateCheckResult r{};
    VmErrorPtr error(Vm_Update_CheckFirmwareInfoAndImageFiles(&c.C, (D.Dir + "/rel.json").c_str(),
                                                              (D.Dir + "/rel.bin").c_str(), "/nonexistent", nullptr,
                                                              &r));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Headline(error), "Unable to find HMI binary signature");
    EXPECT_TRUE(r.ImageIsValid);
    EXPECT_FALSE(r.HmiExists);
    EXPECT_STREQ(r.SdkZipFilename, "/mnt/mmcblk0p1/sdks/firmware/firmware-sdk-2.zip");
    Vm_Update_FreeCheckResult(&r);
}

// What another user plants at the fixed upload paths in /tmp: a pipe nobody
// writes to, a link to an endless device. The report and an apply must come
// back (in a child watched by an alarm), install nothing and read the planted
// thing as no file.
TEST_F(UpdateTest, PlantedPipeOrEndlessDeviceAtTheUploadPathsIsNoFile) {
    constexpr const char* kInfo = "/tmp/vemra-ksf1-uploaded-info.json";
    constexpr const char* kImage = "/tmp/vemra-ksf1-uploaded-image.bin";
    D.MakeRelease("rel", "\"version\": \"2\", \"build\": \"10\"", 1000);
    const std::string installed = Read("/usr/share/vemra/kelo_specification.json");
    const struct {
        const char* Name;
        std::string Plant;
    } cases[] = {
        {"pipe as image", "cp " + D.Dir + "/rel.json " + kInfo + " && mkfifo " + kImage},
        {"device as info", "ln -s /dev/zero " + std::string(kInfo) + " && cp " + D.Dir + "/rel.bin " + kImage},
        {"device as image", "cp " + D.Dir + "/rel.json " + kInfo + " && ln -s /dev/zero " + kImage},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        unlink(kInfo);
        unlink(kImage);
        Shell(k.Plant);
        Context c;
        Init(&c, 1);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            JsonGuard report;
            VmError* error = Vm_Update_CreateInfoObject(&c.C, &report.Object);
            bool reported = error == nullptr &&
                            !json_object_get_boolean(json_object_object_get(
                                json_object_object_get(report.Object, "uploaded"), "imageBinIsValid"));
            Vm_Error_FreeError(&error);
            bool canApply = true;
            error = Vm_Update_ApplyImage(&c.C, kInfo, kImage, nullptr, nullptr, false, true, true, &canApply);
            bool refused = error != nullptr && !canApply;
            Vm_Error_FreeError(&error);
            _exit(reported && refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "refused wrongly");
        EXPECT_EQ(Read("/usr/share/vemra/kelo_specification.json"), installed);
    }
    unlink(kInfo);
    unlink(kImage);
}

// The bus specification's release files lie at fixed paths in the shared
// /tmp. What another user put there first, a directory, a pipe or a link,
// keeps neither a download, an upload nor a discard from working (each used
// to fail until reboot): it is cleared away, a directory moved aside, never
// followed, and what lies there afterwards is root's own file.
TEST_F(UpdateTest, WhatAnotherUserPutsAtTheBusSpecificationPathsStopsNothing) {
    const char* const kUploaded[] = {"/tmp/vemra-ksf1-uploaded-info.json", "/tmp/vemra-ksf1-uploaded-image.bin"};
    const char* const kPaths[] = {kKsfInfo, kKsfImage, kUploaded[0], kUploaded[1]};
    D.MakeRelease("rel", "\"version\": \"2\", \"build\": \"10\"", 5000);
    Routes(FileAnswer("rel.json"), FileAnswer("rel.bin"));
    const std::string stream = D.Dir + "/rel.cbor";
    Shell("/usr/bin/python3 -c 'import cbor2, sys\n"
          "open(sys.argv[1], \"wb\").write(cbor2.dumps({\"firmware.json\": open(sys.argv[2]).read(), "
          "\"firmware.bin\": open(sys.argv[3], \"rb\").read()}))' " +
          stream + " " + D.Dir + "/rel.json " + D.Dir + "/rel.bin");
    const std::string victim = D.Dir + "/victim";
    Put(victim, "untouched");
    auto plant = [](const std::string& how, const char* path) {
        Shell(std::string("rm -rf ") + path + " " + path + ".planted.*");
        Shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + how + path + "'");
    };
    const struct {
        const char* Name;
        std::string Plant;  // completed by the path
    } kinds[] = {
        {"directory", "mkdir -m 777 "},
        {"pipe", "mkfifo -m 666 "},
        {"link", "ln -s " + victim + " "},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.Name);
        for (const char* path : kPaths) plant(k.Plant, path);
        Context c;
        Init(&c, 1);
        VmErrorPtr error(Vm_Update_QueryInfoAndDownloadImageIfUpdate(&c.C, false));
        EXPECT_EQ(error, nullptr) << Headline(error);
        {
            FdGuard upload(open(stream.c_str(), O_RDONLY | O_CLOEXEC));
            error.reset(Vm_Update_ProcessUploadStream(&c.C, upload.Fd));
            EXPECT_EQ(error, nullptr) << Headline(error);
        }
        for (const char* path : kPaths) {
            struct stat info;
            ASSERT_EQ(lstat(path, &info), 0) << path;
            ASSERT_TRUE(S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 07777) == 0644) << path;
        }
        EXPECT_EQ(Read(kKsfImage), Read((D.Dir + "/rel.bin").c_str()));
        EXPECT_EQ(Read(kUploaded[1]), Read((D.Dir + "/rel.bin").c_str()));
        EXPECT_EQ(Read(victim.c_str()), "untouched");
        for (const char* path : kUploaded) plant(k.Plant, path);
        error.reset(Vm_Update_DiscardUploadedImage(&c.C));
        EXPECT_EQ(error, nullptr) << Headline(error);
        for (const char* path : kUploaded) EXPECT_NE(access(path, F_OK), 0) << path;
        EXPECT_EQ(TempFilesLeft(), 0);
    }
    Shell("rm -rf /tmp/vemra-ksf1-*");
}

// A genuine signed release at the bus specification's upload paths in
// /tmp is no uploaded release when the files are another user's, or second
// names (hard links) of root's files that he made there: neither reported
// nor installed.
TEST_F(UpdateTest, AnotherUsersFilesOrHardLinksInTmpAreNeverInstalled) {
    const char* kInfo = "/tmp/vemra-ksf1-uploaded-info.json";
    const char* kImage = "/tmp/vemra-ksf1-uploaded-image.bin";
    D.MakeRelease("rel", "\"version\": \"2\", \"build\": \"10\"", 1000);
    const std::string installed = Read("/usr/share/vemra/kelo_specification.json");
    const std::string copy = "cp " + D.Dir + "/rel.json " + kInfo + " && cp " + D.Dir + "/rel.bin " + kImage +
                             " && chmod 644 " + kInfo + " " + kImage;
    const struct {
        const char* Name;
        std::string Plant;
    } cases[] = {
        {"another user's files", copy + " && chown 65534 " + kInfo + " " + kImage},
        {"hard links of root's files", "cp " + D.Dir + "/rel.json /tmp/root-info && cp " + D.Dir +
                                           "/rel.bin /tmp/root-image && chmod 644 /tmp/root-* && ln /tmp/root-info " +
                                           kInfo + " && ln /tmp/root-image " + kImage},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        Shell(std::string("rm -f /tmp/root-* ") + kInfo + " " + kImage + " && " + k.Plant);
        Context c;
        Init(&c, 1);
        JsonGuard report;
        VmErrorPtr error(Vm_Update_CreateInfoObject(&c.C, &report.Object));
        ASSERT_EQ(error, nullptr) << Headline(error);
        json_object* uploaded = json_object_object_get(report.Object, "uploaded");
        EXPECT_FALSE(json_object_get_boolean(json_object_object_get(uploaded, "infoJsonExists")));
        EXPECT_FALSE(json_object_get_boolean(json_object_object_get(uploaded, "imageBinIsValid")));
        bool canApply = true;
        error.reset(Vm_Update_ApplyImage(&c.C, kInfo, kImage, nullptr, nullptr, false, true, true, &canApply));
        EXPECT_NE(error, nullptr);
        EXPECT_FALSE(canApply);
        EXPECT_EQ(Read("/usr/share/vemra/kelo_specification.json"), installed);
    }
    // The same release as root's own files is taken.
    Shell(std::string("rm -f /tmp/root-* ") + kInfo + " " + kImage + " && " + copy);
    Context c;
    Init(&c, 1);
    bool canApply = false;
    VmErrorPtr error(Vm_Update_ApplyImage(&c.C, kInfo, kImage, nullptr, nullptr, false, true, true, &canApply));
    EXPECT_EQ(error, nullptr) << Headline(error);
    EXPECT_TRUE(canApply);
    EXPECT_EQ(Read("/usr/share/vemra/kelo_specification.ksf"), Read((D.Dir + "/rel.bin").c_str()));
    Shell("rm -f /tmp/vemra-ksf1-*");
}

TEST_F(UpdateTest, AutomaticUpdateOfAnUpToDateReleaseInstallsNothing) {
    D.MakeRelease("rel", "\"version\": \"1\", \"build\": \"9\"", 1000);
    Routes(FileAnswer("rel.json"), FileAnswer("rel.bin"));
    Context c;
    Init(&c, 1);
    bool canApply = true;
    VmErrorPtr error(Vm_Update_PerformAutoUpdate(&c.C, false, true, &canApply));
    EXPECT_EQ(error, nullptr) << Headline(error);
    EXPECT_FALSE(canApply);
    EXPECT_EQ(D.Server.Count("/api/update/download"), 0);
}

}  // namespace

namespace {

// The update image stream of a release as the server sends the firmware:
// a CBOR map of the info text and the files, in this order (the display
// firmware only when `hmi` names one).
void WriteStream(const std::string& path, const std::string& info, const std::string& image,
                 const std::string& assets, const std::string& hmi = "") {
    Shell("/usr/bin/python3 -c 'import cbor2, sys\n"
          "d = {\"firmware.json\": open(sys.argv[2]).read(), \"firmware.bin\": open(sys.argv[3], \"rb\").read()}\n"
          "if len(sys.argv) > 5: d[\"hmi-firmware.bin\"] = open(sys.argv[5], \"rb\").read()\n"
          "d[\"assets.tar.bz2\"] = open(sys.argv[4], \"rb\").read()\n"
          "open(sys.argv[1], \"wb\").write(cbor2.dumps(d))' " +
          path + " " + info + " " + image + " " + assets + (hmi.empty() ? "" : " " + hmi));
}

TEST_F(UpdateTest, FirmwareReleaseArrivesAsAStreamWithItsSdkArchive) {
    const char* dir = "/mnt/mmcblk0p1/sdks/firmware/";
    Shell("head -c 200000 /dev/urandom > " + D.Dir + "/image.bin");
    Shell("head -c 3000 /dev/urandom > " + D.Dir + "/assets.bin");
    Shell("head -c 5000 /dev/urandom > " + D.Dir + "/sdk.zip");
    std::string hash = Shell("sha256sum " + D.Dir + "/sdk.zip | cut -c1-64 | tr -d '\\n'");
    auto info = [&](const std::string& assetsSignature) {
        return "{\"version\": \"2.5.0\", \"build\": \"101\", \"datecode\": \"20250101\", \"firmwareSignature\": \"" +
               D.Sign(D.Dir + "/image.bin") + "\", \"assetsSignature\": \"" + assetsSignature +
               "\", \"firmwareSdkUrl\": \"" + D.Server.Prefix() + "/sdk.zip\", \"firmwareSdkHash\": \"" + hash +
               "\"}";
    };
    D.Server.SetRoutes("{\"/api/update/query\": " + FileAnswer("info.json") + ", \"/api/update/download\": " +
                       FileAnswer("stream.cbor") + ", \"/sdk.zip\": " + FileAnswer("sdk.zip") + "}");
    struct Case {
        const char* Name;
        bool GoodAssets;
    };
    for (const Case& k : {Case{"bad assets signature", false}, Case{"good release", true}}) {
        SCOPED_TRACE(k.Name);
        Put(D.Dir + "/info.json", info(k.GoodAssets ? D.Sign(D.Dir + "/assets.bin") : D.Sign(D.Dir + "/image.bin")));
        WriteStream(D.Dir + "/stream.cbor", D.Dir + "/info.json", D.Dir + "/image.bin", D.Dir + "/assets.bin");
        Context c;
        Init(&c, 0);
        VmErrorPtr error(Vm_Update_QueryInfoAndDownloadImageIfUpdate(&c.C, false));
        std::string image = std::string(dir) + "vemra-firmware-downloaded-image.bin";
        std::string assets = std::string(dir) + "vemra-firmware-downloaded-assets.tar.bz2";
        if (!k.GoodAssets) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(Read(image.c_str()), "<missing>");
            EXPECT_EQ(Read(assets.c_str()), "<missing>");
        } else {
            ASSERT_EQ(error, nullptr) << Headline(error);
            EXPECT_EQ(Read(image.c_str()), Read((D.Dir + "/image.bin").c_str()));
            EXPECT_EQ(Read(assets.c_str()), Read((D.Dir + "/assets.bin").c_str()));
            EXPECT_EQ(Read((std::string(dir) + "firmware-sdk-20250101.zip").c_str()), Read((D.Dir + "/sdk.zip").c_str()));
            VmUpdateCheckResult r{};
            EXPECT_EQ(VmErrorPtr(Vm_Update_CheckFirmwareInfoAndImageFiles(
                          &c.C, c.C.DownloadedInfoFilename, c.C.DownloadedImageFilename, nullptr,
                          c.C.DownloadedAssetsFilename, &r)),
                      nullptr);
            EXPECT_TRUE(r.ImageIsValid && r.AssetsAreValid && r.SdkZipExists && !r.IsUptodate);
            Vm_Update_FreeCheckResult(&r);
        }
        EXPECT_EQ(TempFilesLeft(), 0);
    }
}

// A display variant whose controller cannot be reached (no broker here):
// the downloaded release stays, the next query transfers its display
// firmware again without downloading it once more, and nothing is
// installed while the controller lacks it.

// A firmware release goes to the card, beside the recordings, and its
// stream is taken apart next to its download: the download may take half of
// the card's free space above the floor, the space the recordings leave
// free included, so that a card they have filled to their line still takes
// a release (in cyclic mode they make room for themselves again). What is
// refused leaves no file.
TEST_F(UpdateTest, FirmwareDownloadTakesTheSpaceTheRecordingsLeaveFree) {
    const std::string dir = "/mnt/mmcblk0p1/sdks/firmware/";
    SmallCard card;
    card.Record(kRecordingsAtTheirLineKiB);
    const long long before = SmallCard::FreeKiB();
    D.Server.SetRoutes("{\"/api/update/query\": " + FileAnswer("info.json") + ", \"/api/update/download\": " +
                       FileAnswer("stream.cbor") + "}");
    const std::string image = dir + "vemra-firmware-downloaded-image.bin";
    // 16,144 KiB above the floor: a stream of 9 MiB would take 18 MiB with
    // its parts; one of 7 MiB takes 14.
    for (int mib : {9, 7}) {
        SCOPED_TRACE(mib);
        Shell("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + D.Dir + "/image.bin");
        Shell("head -c 3000 /dev/urandom > " + D.Dir + "/assets.bin");
        Put(D.Dir + "/info.json", "{\"version\": \"2.5.0\", \"build\": \"101\", \"datecode\": \"20250101\", "
                                  "\"firmwareSignature\": \"" + D.Sign(D.Dir + "/image.bin") +
                                  "\", \"assetsSignature\": \"" + D.Sign(D.Dir + "/assets.bin") + "\"}");
        WriteStream(D.Dir + "/stream.cbor", D.Dir + "/info.json", D.Dir + "/image.bin", D.Dir + "/assets.bin");
        Context c;
        Init(&c, 0);
        VmErrorPtr error(Vm_Update_DownloadRemoteImage(&c.C));
        if (mib == 9) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(Headline(error).rfind("Download too large: ", 0), 0u) << Headline(error);
            EXPECT_EQ(Read(image.c_str()), "<missing>");
        } else {
            ASSERT_EQ(error, nullptr) << Headline(error);
            EXPECT_EQ(Read(image.c_str()), Read((D.Dir + "/image.bin").c_str()));
        }
        EXPECT_EQ(TempFilesLeft(), 0);
    }
    long long after = SmallCard::FreeKiB();
    EXPECT_GT(after, kFloorKiB);
    EXPECT_LT(after, before - (7 << 10));
    // A card full to its floor: no release is asked for at all.
    Shell("rm -f " + dir + "vemra-firmware-downloaded-*");
    card.Record(kCardKiB - kFloorKiB);
    Put(D.Server.Log, "");
    Context c;
    Init(&c, 0);
    VmErrorPtr error(Vm_Update_DownloadRemoteImage(&c.C));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Headline(error), "Not enough free space for the release");
    EXPECT_EQ(D.Server.Requests(), "");
    EXPECT_EQ(TempFilesLeft(), 0);
}

TEST_F(UpdateTest, DownloadedDisplayFirmwareWaitsForTheController) {
    const std::string dir = "/mnt/mmcblk0p1/sdks/firmware/";
    D.InstallFirmwareInfo("\"hardwareId\": \"HQ4\", \"version\": \"2.4.0\", \"build\": \"100\", "
                          "\"datecode\": \"20240100\"");
    Shell("head -c 20000 /dev/urandom > " + D.Dir + "/image.bin");
    Shell("head -c 5000 /dev/urandom > " + D.Dir + "/hmi.bin");
    Shell("head -c 3000 /dev/urandom > " + D.Dir + "/assets.bin");
    Shell("head -c 500 /dev/urandom > " + D.Dir + "/sdk.zip");
    std::string hash = Shell("sha256sum " + D.Dir + "/sdk.zip | cut -c1-64 | tr -d '\\n'");
    Put(D.Dir + "/info.json", "{\"version\": \"2.5.0\", \"build\": \"101\", \"datecode\": \"20250101\", "
                              "\"hmiChangesetId\": \"77\", \"firmwareSignature\": \"" + D.Sign(D.Dir + "/image.bin") +
                              "\", \"hmiBinarySignature\": \"" + D.Sign(D.Dir + "/hmi.bin") +
                              "\", \"assetsSignature\": \"" + D.Sign(D.Dir + "/assets.bin") +
                              "\", \"firmwareSdkUrl\": \"" + D.Server.Prefix() + "/sdk.zip\", \"firmwareSdkHash\": \"" +
                              hash + "\"}");
    WriteStream(D.Dir + "/stream.cbor", D.Dir + "/info.json", D.Dir + "/image.bin", D.Dir + "/assets.bin",
                D.Dir + "/hmi.bin");
    D.Server.SetRoutes("{\"/api/update/query\": " + FileAnswer("info.json") + ", \"/api/update/download\": " +
                       FileAnswer("stream.cbor") + ", \"/sdk.zip\": " + FileAnswer("sdk.zip") + "}");
    unlink("/tmp/firmware.bin");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Context c;
        Init(&c, 0);
        ASSERT_TRUE(c.C.HmiBinSupported);
        VmErrorPtr error(Vm_Update_QueryInfoAndDownloadImageIfUpdate(&c.C, false));
        ASSERT_NE(error, nullptr);
        EXPECT_NE(Headline(error).find("mqtt"), std::string::npos) << Headline(error);
        EXPECT_EQ(D.Server.Count("/api/update/download"), 1);
        for (const char* name : {"image.bin", "hmi.bin", "assets.tar.bz2"}) {
            std::string kept = Read((dir + "vemra-firmware-downloaded-" + name).c_str());
            std::string sent = Read((D.Dir + "/" + (strcmp(name, "assets.tar.bz2") == 0 ? "assets.bin" : name)).c_str());
            EXPECT_TRUE(kept == sent) << name << " is " << (kept == "<missing>" ? "missing" : "another file");
        }
        EXPECT_EQ(TempFilesLeft(), 0);
    }
    Context c;
    Init(&c, 0);
    bool canApply = true;
    VmErrorPtr error(Vm_Update_PerformAutoUpdate(&c.C, false, true, &canApply));
    EXPECT_NE(error, nullptr);
    EXPECT_FALSE(canApply);
    EXPECT_EQ(Read("/tmp/firmware.bin"), "<missing>");
    EXPECT_EQ(D.Server.Count("/api/update/download"), 1);
}

// A display-variant release in D.Dir under `name`: "<name>-image.bin",
// "-hmi.bin", "-assets.bin", its signed "-info.json" and its stream
// "-stream.cbor" as the server sends it.
class DisplayRelease : public UpdateTest {
protected:
    const std::string Downloaded = "/mnt/mmcblk0p1/sdks/firmware/vemra-firmware-downloaded-";

    void SetUp() override {
        UpdateTest::SetUp();
        D.InstallFirmwareInfo("\"hardwareId\": \"HQ4\", \"version\": \"2.4.0\", \"build\": \"100\", "
                              "\"datecode\": \"20240100\"");
        unlink("/tmp/firmware.bin");
        for (const char* name : {"info.json", "image.bin", "hmi.bin", "assets.tar.bz2", "hmi.bin.transferred"})
            unlink((Downloaded + name).c_str());
    }
    std::string File(const std::string& name, const std::string& part) const { return D.Dir + "/" + name + "-" + part; }
    void MakeRelease(const std::string& name, const std::string& datecode) {
        Shell("head -c 20000 /dev/urandom > " + File(name, "image.bin"));
        Shell("head -c 5000 /dev/urandom > " + File(name, "hmi.bin"));
        Shell("head -c 3000 /dev/urandom > " + File(name, "assets.bin"));
        Put(File(name, "info.json"),
            "{\"version\": \"2.5.0\", \"build\": \"101\", \"datecode\": \"" + datecode +
                "\", \"hmiChangesetId\": \"77\", \"firmwareSignature\": \"" + D.Sign(File(name, "image.bin")) +
                "\", \"hmiBinarySignature\": \"" + D.Sign(File(name, "hmi.bin")) +
                "\", \"assetsSignature\": \"" + D.Sign(File(name, "assets.bin")) + "\"}");
        WriteStream(File(name, "stream.cbor"), File(name, "info.json"), File(name, "image.bin"),
                    File(name, "assets.bin"), File(name, "hmi.bin"));
    }
    // The server offers release `name`; an SDK archive is there already.
    void Offer(const std::string& name, const std::string& datecode) {
        D.Server.SetRoutes("{\"/api/update/query\": " + FileAnswer(name + "-info.json") +
                           ", \"/api/update/download\": " + FileAnswer(name + "-stream.cbor") + "}");
        Put("/mnt/mmcblk0p1/sdks/firmware/firmware-sdk-" + datecode + ".zip", "sdk");
    }
    // Release `name` as the downloaded set, file by file.
    void PlaceDownloaded(const std::string& name) {
        Shell("cp " + File(name, "info.json") + " " + Downloaded + "info.json && cp " + File(name, "image.bin") + " " +
              Downloaded + "image.bin && cp " + File(name, "hmi.bin") + " " + Downloaded + "hmi.bin && cp " +
              File(name, "assets.bin") + " " + Downloaded + "assets.tar.bz2");
    }
    bool DownloadedIs(const std::string& name) {
        return Read((Downloaded + "image.bin").c_str()) == Read(File(name, "image.bin").c_str()) &&
               Read((Downloaded + "hmi.bin").c_str()) == Read(File(name, "hmi.bin").c_str()) &&
               Read((Downloaded + "assets.tar.bz2").c_str()) == Read(File(name, "assets.bin").c_str());
    }
};

// A downloaded release whose display firmware is not known to have reached
// the display controller (a crash or power cut came after the download, or
// the record is an older release's) is not installed: each query tries the
// transfer again (the controller cannot be reached here: no broker).
TEST_F(DisplayRelease, DisplayFirmwareNotRecordedAsTransferredIsNeverInstalledWithout) {
    MakeRelease("old", "20250101");
    MakeRelease("new", "20250201");
    Offer("new", "20250201");
    const struct {
        const char* Name;
        const char* Record;
    } cases[] = {{"no record", nullptr}, {"record of an older release", "old"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        PlaceDownloaded("new");
        unlink((Downloaded + "hmi.bin.transferred").c_str());
        if (k.Record != nullptr) {
            std::string info = Read(File(k.Record, "info.json").c_str());
            JsonPtr doc(json_tokener_parse(info.c_str()));
            Put(Downloaded + "hmi.bin.transferred", json_object_get_string(json_object_object_get(doc.get(),
                                                                                                 "hmiBinarySignature")));
        }
        Context c;
        Init(&c, 0);
        VmErrorPtr error(Vm_Update_QueryInfoAndDownloadImageIfUpdate(&c.C, false));
        ASSERT_NE(error, nullptr);
        EXPECT_NE(Headline(error).find("mqtt"), std::string::npos) << Headline(error);
        bool canApply = true;
        error.reset(Vm_Update_PerformAutoUpdate(&c.C, false, true, &canApply));
        EXPECT_NE(error, nullptr);
        EXPECT_FALSE(canApply);
        EXPECT_EQ(Read("/tmp/firmware.bin"), "<missing>");
        EXPECT_TRUE(DownloadedIs("new"));
        EXPECT_EQ(D.Server.Count("/api/update/download"), 0);
    }
}

// A downloaded set that a power cut left half replaced (the new info and
// image beside the older display firmware or assets), or whose assets an
// install took away, is downloaded again and made whole, not kept for ever.
TEST_F(DisplayRelease, DownloadedSetThatIsNotWholeIsDownloadedAgain) {
    MakeRelease("old", "20250101");
    MakeRelease("new", "20250201");
    Offer("new", "20250201");
    const struct {
        const char* Name;
        std::string Damage;
    } cases[] = {
        {"assets taken by an install", "rm " + Downloaded + "assets.tar.bz2"},
        {"assets of the older release", "cp " + File("old", "assets.bin") + " " + Downloaded + "assets.tar.bz2"},
        {"display firmware of the older release", "cp " + File("old", "hmi.bin") + " " + Downloaded + "hmi.bin"},
    };
    int downloads = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        PlaceDownloaded("new");
        Shell(k.Damage);
        Context c;
        Init(&c, 0);
        // The download is whole; its display firmware then cannot reach the
        // controller here (no broker).
        VmErrorPtr error(Vm_Update_QueryInfoAndDownloadImageIfUpdate(&c.C, false));
        EXPECT_NE(error, nullptr);
        EXPECT_EQ(D.Server.Count("/api/update/download"), ++downloads);
        EXPECT_TRUE(DownloadedIs("new"));
        EXPECT_EQ(TempFilesLeft(), 0);
    }
}

TEST_F(UpdateTest, AutomaticUpdateInstallsANewerBusSpecification) {
    D.MakeRelease("rel", "\"version\": \"2\", \"build\": \"10\"", 4000);
    Routes(FileAnswer("rel.json"), FileAnswer("rel.bin"));
    Context c;
    Init(&c, 1);
    bool canApply = false;
    VmErrorPtr error(Vm_Update_PerformAutoUpdate(&c.C, false, true, &canApply));
    ASSERT_EQ(error, nullptr) << Headline(error);
    EXPECT_TRUE(canApply);
    EXPECT_EQ(Read("/usr/share/vemra/kelo_specification.ksf"), Read((D.Dir + "/rel.bin").c_str()));
    EXPECT_EQ(Read("/usr/share/vemra/kelo_specification.json"), Read((D.Dir + "/rel.json").c_str()));
}

}  // namespace
