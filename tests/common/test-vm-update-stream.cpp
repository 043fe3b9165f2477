// Update image streams fed in chunks of random sizes, their refusals and
// limits, and installing a checked release. Releases are signed with
// `openssl dgst -sha1 -sign` by a key made for the run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vm-guards.h"
#include "vm-sds-utils.h"
#include "vm-update.h"

namespace {

std::string gDir;

std::string Path(const std::string& name) { return gDir + "/" + name; }

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string bytes;
    char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), f)) > 0) bytes.append(block, n);
    fclose(f);
    return bytes;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void Shell(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

// The base64 signature that `openssl dgst -sha1 -sign` makes of the bytes.
std::string Sign(const std::string& bytes, const char* key = "key.pem") {
    WriteFile(Path("to-sign"), bytes);
    Shell("openssl dgst -sha1 -sign " + Path(key) + " -out " + Path("sig") + " " + Path("to-sign"));
    std::string raw = ReadFile(Path("sig"));
    sds text = nullptr;
    VmErrorPtr error(Vm_SdsUtils_Base64Encode(raw.data(), raw.size(), &text));
    std::string result(text);
    sdsfree(text);
    return result;
}

std::string Head(int major, uint64_t length) {
    std::string out;
    auto byte = [&](uint64_t b) { out.push_back((char)(uint8_t)b); };
    uint8_t m = (uint8_t)(major << 5);
    if (length < 24) {
        byte(m | length);
    } else if (length < 0x100) {
        byte(m | 24);
        byte(length);
    } else if (length < 0x10000) {
        byte(m | 25);
        byte(length >> 8);
        byte(length);
    } else if (length < 0x100000000ull) {
        byte(m | 26);
        for (int s = 24; s >= 0; s -= 8) byte(length >> s);
    } else {
        byte(m | 27);
        for (int s = 56; s >= 0; s -= 8) byte(length >> s);
    }
    return out;
}
std::string Text(const std::string& s) { return Head(3, s.size()) + s; }
std::string Bytes(const std::string& s) { return Head(2, s.size()) + s; }

std::string Filler(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes) c = (char)(random() & 0xFF);
    return bytes;
}

struct Release {
    std::string Image, Hmi, Assets;
    std::string Datecode = "202701";
    bool WithHmi = false, WithAssets = false;

    std::string Info(const std::string& imageSignature = "") const {
        std::string info = "{\"version\":\"2.2.0\",\"build\":\"80\",\"datecode\":\"" + Datecode +
                           "\",\"firmwareSignature\":\"" + (imageSignature.empty() ? Sign(Image) : imageSignature) +
                           "\"";
        if (WithHmi) info += ",\"hmiBinarySignature\":\"" + Sign(Hmi) + "\"";
        if (WithAssets) info += ",\"assetsSignature\":\"" + Sign(Assets) + "\"";
        return info + "}";
    }
    std::string Stream(const std::string& info) const {
        std::string s = Head(5, 2 + WithHmi + WithAssets) + Text("firmware.json") + Text(info) +
                        Text("firmware.bin") + Bytes(Image);
        if (WithHmi) s += Text("hmi-firmware.bin") + Bytes(Hmi);
        if (WithAssets) s += Text("assets.tar.bz2") + Bytes(Assets);
        return s;
    }
    std::string Stream() const { return Stream(Info()); }
};

struct Variant {
    const char* Name;
    int Component;
    bool Hmi, Assets;
};
constexpr Variant kKsf1 = {"ksf1", VM_UPDATE_COMPONENT_KSF1, false, false};
constexpr Variant kNoDisplay = {"firmware without display", VM_UPDATE_COMPONENT_FIRMWARE, false, true};
constexpr Variant kDisplay = {"firmware with display", VM_UPDATE_COMPONENT_FIRMWARE, true, true};

struct Context {
    VmUpdateContext C{};
    std::string Pattern = Path("stage/temp-%s-XXXXXX");
    std::string Info = Path("uploaded-info.json"), Image = Path("uploaded-image.bin"), Hmi = Path("uploaded-hmi.bin"),
                Assets = Path("uploaded-assets.tar.bz2");

    explicit Context(const Variant& v) {
        C.Component = v.Component;
        C.ComponentName = v.Component == VM_UPDATE_COMPONENT_KSF1 ? "ksf1" : "firmware";
        C.HmiBinSupported = v.Hmi;
        C.AssetsSupported = v.Assets;
        C.TempFilenamePattern = Pattern.c_str();
        C.UploadedInfoFilename = Info.c_str();
        C.UploadedImageFilename = Image.c_str();
        C.UploadedHmiFilename = v.Hmi ? Hmi.c_str() : nullptr;
        C.UploadedAssetsFilename = v.Assets ? Assets.c_str() : nullptr;
        C.InstalledDatecode = sdsnew("202612");
        C.InstalledBuild = sdsnew("77");
        C.SignatureKey = sdsnew(ReadFile(Path("pub.pem")).c_str());
        C.CacheId = sdsnew("202612");
    }
    ~Context() { Vm_Update_Finalize(&C); }
};

Release MakeRelease(const Variant& v, size_t image = 5000, size_t hmi = 4096 + 77, size_t assets = 3000) {
    Release r;
    r.Image = Filler(image, 1);
    r.WithHmi = v.Hmi;
    r.WithAssets = v.Assets;
    if (v.Hmi) r.Hmi = Filler(hmi, 2);
    if (v.Assets) r.Assets = Filler(assets, 3);
    return r;
}

// Feeds the bytes through a packet socket in chunks of 1 to maxChunk bytes
// (each read sees exactly one chunk) and processes them as an upload.
VmError* Feed(Context& context, const std::string& stream, uint32_t seed, size_t maxChunk = 4096) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    std::thread writer([&, seed] {
        std::mt19937 random(seed);
        size_t offset = 0;
        while (offset < stream.size()) {
            size_t n = std::min<size_t>(stream.size() - offset, 1 + random() % maxChunk);
            if (send(pair[1], stream.data() + offset, n, MSG_NOSIGNAL) < 0) break;
            offset += n;
        }
        shutdown(pair[1], SHUT_WR);
    });
    VmError* error = Vm_Update_ProcessUploadStream(&context.C, pair[0]);
    close(pair[0]);
    writer.join();
    close(pair[1]);
    return error;
}

std::vector<std::string> StageLeftovers() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(Path("stage").c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    if (DIR* dir = opendir("/tmp")) {
        while (dirent* entry = readdir(dir))
            if (strncmp(entry->d_name, "vemra-update-temp-info-", 23) == 0) names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

std::string Headline(const VmError* error) {
    if (error == nullptr) return "<success>";
    std::string message = error->Message;
    return message.substr(0, message.find('\n'));
}

class UpdateStream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/update-stream-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        gDir = pattern;
        mkdir(Path("stage").c_str(), 0755);
        Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Path("key.pem") + " 2>/dev/null");
        Shell("openssl pkey -in " + Path("key.pem") + " -pubout -out " + Path("pub.pem"));
        Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Path("other.pem") +
            " 2>/dev/null");
    }
    static void TearDownTestSuite() { Shell("rm -rf " + gDir); }
    void TearDown() override { EXPECT_EQ(StageLeftovers(), std::vector<std::string>{}); }
};

TEST_F(UpdateStream, EveryVariantTakesItsEntriesWhateverTheChunks) {
    for (const Variant& v : {kKsf1, kNoDisplay, kDisplay}) {
        Release release = MakeRelease(v, 9000, 4096 + 1000, 5000);
        std::string info = release.Info();
        std::string stream = release.Stream(info);
        for (auto [seed, maxChunk] : {std::pair{1u, 1ul}, {2u, 7ul}, {3u, 4096ul}, {4u, 100ul}}) {
            SCOPED_TRACE(std::string(v.Name) + " chunks up to " + std::to_string(maxChunk));
            Context context(v);
            VmErrorPtr error(Feed(context, stream, seed, maxChunk));
            ASSERT_EQ(Headline(error.get()), "<success>");
            EXPECT_EQ(ReadFile(context.Info), info);
            EXPECT_EQ(ReadFile(context.Image), release.Image);
            EXPECT_EQ(Exists(context.Hmi), v.Hmi);
            if (v.Hmi) {
                EXPECT_EQ(ReadFile(context.Hmi), release.Hmi);
            }
            if (v.Assets) {
                EXPECT_EQ(ReadFile(context.Assets), release.Assets);
            }
            VmErrorPtr discarded(Vm_Update_DiscardUploadedImage(&context.C));
            EXPECT_EQ(discarded, nullptr);
            EXPECT_FALSE(Exists(context.Info) || Exists(context.Image) || Exists(context.Hmi) || Exists(context.Assets));
        }
    }
}

// A new upload drops the install that the display controller asked for: the
// marker goes, whatever another user put at its path in /tmp (a directory,
// which unlink cannot remove, kept every upload out).
TEST_F(UpdateStream, AnUploadClearsWhateverIsAtTheInstallMarkersPath) {
    Release release = MakeRelease(kDisplay);
    std::string stream = release.Stream(release.Info());
    ASSERT_EQ(mkdir("/tmp/.install_onion_update", 0755), 0);
    ASSERT_EQ(chown("/tmp/.install_onion_update", 65534, 65534), 0);
    Context context(kDisplay);
    VmErrorPtr error(Feed(context, stream, 1, 4096));
    EXPECT_EQ(Headline(error.get()), "<success>");
    struct stat info {};
    EXPECT_NE(lstat("/tmp/.install_onion_update", &info), 0);
}

// Each phase's refusal; the uploaded files of an earlier stream stay as they were.
TEST_F(UpdateStream, RefusalsOfEveryPhaseKeepTheEarlierUpload) {
    Release display = MakeRelease(kDisplay);
    Release plain = MakeRelease(kNoDisplay);
    std::string dInfo = display.Info(), pInfo = plain.Info();
    auto d = [&](const std::string& tail) { return Head(5, 4) + Text("firmware.json") + Text(dInfo) + tail; };
    std::string dImage = Text("firmware.bin") + Bytes(display.Image);
    std::string dHmi = Text("hmi-firmware.bin") + Bytes(display.Hmi);
    std::string dAssets = Text("assets.tar.bz2") + Bytes(display.Assets);
    std::string pHead = Head(5, 3) + Text("firmware.json") + Text(pInfo) + Text("firmware.bin") + Bytes(plain.Image);
    Release badSignature = display;
    badSignature.Image[100] ^= 1;
    Release otherKey = plain;
    std::string otherInfo = plain.Info(Sign(plain.Image, "other.pem"));

    struct Case {
        const char* Name;
        Variant V;
        std::string Stream;
        const char* Message;
    } cases[] = {
        {"count of another variant", kNoDisplay, display.Stream(), "Unexpected count in phase 0"},
        {"an array", kNoDisplay, Head(4, 3), "Unexpected count in phase 0"},
        {"indefinite map", kNoDisplay, "\xbf", "Unexpected count in phase 0"},
        {"first key", kDisplay, Head(5, 4) + Text("firmware.jsox"), "Unexpected payload in phase 1"},
        {"key of 32 bytes", kDisplay, Head(5, 4) + Text(std::string(32, 'k')), "Unexpected payload in phase 1"},
        {"info as bytes", kDisplay, Head(5, 4) + Text("firmware.json") + Bytes("{}"), "Unexpected data in phase 2"},
        {"info above a mebibyte", kDisplay, Head(5, 4) + Text("firmware.json") + Head(3, 1024 * 1024 + 1),
         "Unexpected length in phase 2"},
        {"second key", kDisplay, d(Text("firmware.json")), "Unexpected payload in phase 3"},
        {"image as text", kDisplay, d(Text("firmware.bin") + Text("x")), "Unexpected data in phase 4"},
        {"image of indefinite length", kDisplay, d(Text("firmware.bin") + "\x5f\x41x\xff"),
         "Unexpected data in phase 4"},
        {"image above its limit", kDisplay, d(Text("firmware.bin") + Head(2, 20000000)),
         "Unexpected length in phase 4"},
        {"image length beyond 32 bits", kDisplay, d(Text("firmware.bin") + Head(2, 1ull << 32)),
         "Unexpected length in phase 4"},
        {"assets before the display image", kDisplay, d(dImage + dAssets + dHmi), "Unexpected payload in phase 6"},
        {"display image on a device without display", kNoDisplay,
         Head(5, 3) + Text("firmware.json") + Text(pInfo) + Text("firmware.bin") + Bytes(plain.Image) +
             Text("hmi-firmware.bin") + Bytes(display.Hmi),
         "Unexpected payload in phase 6"},
        {"display image above its limit", kDisplay, d(dImage + Text("hmi-firmware.bin") + Head(2, 5000000)),
         "Unexpected length in phase 7"},
        {"fourth key", kDisplay, d(dImage + dHmi + Text("assets.tar.gz")), "Unexpected payload in phase 9"},
        {"assets above their limit", kDisplay, d(dImage + dHmi + Text("assets.tar.bz2") + Head(2, 500000000)),
         "Unexpected length in phase 10"},
        {"assets as text", kNoDisplay, pHead + Text("assets.tar.bz2") + Text("x"), "Unexpected data in phase 10"},
        {"cut short in the image", kDisplay, d(dImage).substr(0, d(dImage).size() - 10),
         "Unexpected state while processing update stream"},
        {"cut short in the assets", kDisplay, d(dImage + dHmi + dAssets).substr(0, d(dImage + dHmi + dAssets).size() - 1),
         "Unexpected state while processing update stream"},
        {"empty", kDisplay, "", "Unexpected state while processing update stream"},
        {"a byte after the map", kDisplay, display.Stream() + std::string(1, '\0'), "Unhandled data found in buffer"},
        {"a chunk after the map", kNoDisplay, plain.Stream() + std::string(5000, 'x'), "Unhandled data found in buffer"},
        {"image changed after signing", kDisplay, badSignature.Stream(dInfo), "Signature of update file does not match"},
        {"signed with another key", kNoDisplay, plain.Stream(otherInfo), "Signature of update file does not match"},
        {"info without image signature", kNoDisplay, plain.Stream("{\"version\":\"1\",\"build\":\"2\"}"),
         "Unable to find firmware-signature"},
        {"info without display signature", kDisplay,
         display.Stream("{\"version\":\"1\",\"build\":\"2\",\"firmwareSignature\":\"" + Sign(display.Image) + "\"}"),
         "Unable to find HMI binary signature"},
        {"info that is no JSON", kKsf1, Head(5, 2) + Text("firmware.json") + Text("{\"version\":") + Text("firmware.bin") + Bytes("x"),
         "Unable to parse JSON file"},
    };
    for (const Case& c : cases) {
        for (size_t maxChunk : {1ul, 4096ul}) {
            if (maxChunk == 1 && c.Stream.size() > 200000) continue;
            SCOPED_TRACE(std::string(c.Name) + " in chunks up to " + std::to_string(maxChunk));
            Context context(c.V);
            WriteFile(context.Info, "earlier info");
            WriteFile(context.Image, "earlier image");
            VmErrorPtr error(Feed(context, c.Stream, 7, maxChunk));
            EXPECT_EQ(Headline(error.get()).rfind(c.Message, 0), 0u) << Headline(error.get());
            EXPECT_TRUE(ReadFile(context.Info) == "earlier info");
            EXPECT_TRUE(ReadFile(context.Image) == "earlier image");
            EXPECT_EQ(StageLeftovers(), std::vector<std::string>{});
        }
    }
}

// Each entry at its own limit, together longer than any one of them: the
// whole release is taken.
TEST_F(UpdateStream, EntriesAtTheirLimitsTogether) {
    Release release = MakeRelease(kDisplay, 19999999, 4999999, 3000000);
    Context context(kDisplay);
    VmErrorPtr error(Feed(context, release.Stream(), 11));
    ASSERT_EQ(Headline(error.get()), "<success>");
    EXPECT_EQ(ReadFile(context.Image).size(), 19999999u);
    EXPECT_EQ(ReadFile(context.Hmi), release.Hmi);
    EXPECT_EQ(ReadFile(context.Assets), release.Assets);
}

// The assets' limit is checked on the head: a string at the limit is read
// on (and here cut short), one byte more is refused at once.
TEST_F(UpdateStream, AssetsLimitIsTheHeadsLength) {
    Release release = MakeRelease(kNoDisplay);
    std::string head = Head(5, 3) + Text("firmware.json") + Text(release.Info()) + Text("firmware.bin") +
                       Bytes(release.Image) + Text("assets.tar.bz2");
    for (auto [length, message] : {std::pair{499999999ull, "Unexpected state while processing update stream"},
                                   {500000000ull, "Unexpected length in phase 10"}}) {
        Context context(kNoDisplay);
        VmErrorPtr error(Feed(context, head + Head(2, length) + "abc", 5));
        EXPECT_EQ(Headline(error.get()), message);
    }
}

TEST_F(UpdateStream, InstallDecision) {
    struct Case {
        VmUpdateCheckResult R;
        bool Hmi, IgnoreSignature, Force, Expected;
    };
    VmUpdateCheckResult all = {true, true, true, true, true, true, true, true, false, false, false, nullptr, nullptr};
    auto with = [&](auto change) {
        VmUpdateCheckResult r = all;
        change(r);
        return r;
    };
    Case cases[] = {
        {all, true, false, false, true},
        {with([](auto& r) { r.ImageIsValid = false; }), true, false, false, false},
        {with([](auto& r) { r.ImageIsValid = false; }), true, true, false, true},
        {with([](auto& r) { r.ImageExists = r.ImageIsValid = false; }), true, true, false, false},
        {with([](auto& r) { r.HmiExists = false; }), true, true, false, false},
        {with([](auto& r) { r.HmiExists = false; }), false, false, false, true},
        {with([](auto& r) { r.AssetsAreValid = false; }), true, false, false, false},
        {with([](auto& r) { r.JsonIsValid = false; }), true, false, false, false},
        {with([](auto& r) { r.IsUptodate = true; }), true, false, false, false},
        {with([](auto& r) { r.IsUptodate = true; }), true, false, true, true},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        Context context(cases[i].Hmi ? kDisplay : kNoDisplay);
        bool canApply = !cases[i].Expected;
        VmErrorPtr error(Vm_Update_CanApplyImage(&context.C, &cases[i].R, cases[i].IgnoreSignature, cases[i].Force,
                                                 &canApply));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(canApply, cases[i].Expected) << "case " << i;
    }
}

// ---- installing ---------------------------------------------------------------

// A recording stand-in of sysupgrade first on PATH while it lives.
struct FakeSysupgrade {
    std::string OldPath = getenv("PATH");
    FakeSysupgrade() {
        std::string bin = Path("fake-bin");
        mkdir(bin.c_str(), 0755);
        unlink(Path("sysupgrade-ran").c_str());
        // Written aside and renamed: the test never reads it half written.
        WriteFile(bin + "/sysupgrade", "#!/bin/sh\necho \"$@\" > " + Path("sysupgrade-ran.new") + " && mv " +
                                           Path("sysupgrade-ran.new") + " " + Path("sysupgrade-ran") + "\n");
        chmod((bin + "/sysupgrade").c_str(), 0755);
        setenv("PATH", (bin + ":" + OldPath).c_str(), 1);
    }
    ~FakeSysupgrade() { setenv("PATH", OldPath.c_str(), 1); }
    // Its arguments, once it ran: the upgrade starts five seconds after the install.
    std::string Arguments() const {
        for (int i = 0; i < 600 && !Exists(Path("sysupgrade-ran")); ++i) usleep(100000);
        return ReadFile(Path("sysupgrade-ran"));
    }
};

class UpdateApply : public UpdateStream {
  protected:
    void Upload(Context& context, const Release& release) {
        VmErrorPtr error(Feed(context, release.Stream(), 3));
        ASSERT_EQ(Headline(error.get()), "<success>");
    }
    // Installs the uploaded release of a variant without display firmware,
    // its signatures required.
    static VmError* Install(Context& context, bool* canApply, bool force = false) {
        return Vm_Update_ApplyImage(&context.C, context.Info.c_str(), context.Image.c_str(), nullptr,
                                    context.Assets.c_str(), false, force, false, canApply);
    }
};

// Whatever lay at the upgrade's path in the shared /tmp, a link elsewhere,
// a pipe or another user's directory, is replaced by a private copy of the
// checked image: nothing there keeps an install from happening.
TEST_F(UpdateApply, FirmwareIsCheckedInTheFileHandedToTheUpgrade) {
    WriteFile(Path("victim"), "untouched");
    const struct {
        const char* Name;
        std::string Plant;
    } cases[] = {
        {"link", "ln -s " + Path("victim") + " /tmp/firmware.bin"},
        {"pipe", "mkfifo -m 666 /tmp/firmware.bin"},
        {"another user's directory",
         "mkdir /tmp/firmware.bin && touch /tmp/firmware.bin/kept && chown -R 65534 /tmp/firmware.bin"},
    };
    WriteFile("/tmp/.SIMUPDATE", "");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        Shell("rm -rf /tmp/firmware.bin /tmp/firmware.bin.planted.* && " + k.Plant);
        Context context(kNoDisplay);
        Release release = MakeRelease(kNoDisplay);
        Upload(context, release);
        bool canApply = false;
        VmErrorPtr error(Install(context, &canApply));
        ASSERT_EQ(Headline(error.get()), "<success>");
        EXPECT_TRUE(canApply);
        EXPECT_EQ(ReadFile(Path("victim")), "untouched");
        struct stat info;
        ASSERT_EQ(lstat("/tmp/firmware.bin", &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadFile("/tmp/firmware.bin"), release.Image);
        EXPECT_EQ(ReadFile("/mnt/mmcblk0p1/assets.tar.bz2"), release.Assets);
        EXPECT_FALSE(Exists(context.Info) || Exists(context.Image));
    }
    // The directory was moved aside, not deleted.
    EXPECT_EQ(system("test -e /tmp/firmware.bin.planted.*/planted/kept"), 0);
    Shell("rm -rf /tmp/firmware.bin /tmp/firmware.bin.planted.*");
    unlink("/tmp/.SIMUPDATE");
}

// A card whose release directory every user may write, as earlier layouts
// made it (0777), still takes a release: its files (the assets staged as a
// second name of theirs) are read where they lie, as they always were.
TEST_F(UpdateApply, AReleaseInADirectoryOpenToAllStillInstalls) {
    WriteFile("/tmp/.SIMUPDATE", "");
    Shell("chmod 777 " + gDir + " " + Path("stage"));
    Context context(kNoDisplay);
    Release release = MakeRelease(kNoDisplay);
    Upload(context, release);
    bool canApply = false;
    VmErrorPtr error(Install(context, &canApply));
    Shell("chmod 700 " + gDir + " && chmod 755 " + Path("stage"));
    ASSERT_EQ(Headline(error.get()), "<success>");
    EXPECT_TRUE(canApply);
    EXPECT_EQ(ReadFile("/mnt/mmcblk0p1/assets.tar.bz2"), release.Assets);
    EXPECT_EQ(ReadFile("/tmp/firmware.bin"), release.Image);
    unlink("/tmp/.SIMUPDATE");
}

// A disk that fills while the image is copied for the upgrade (a file size
// limit in a child stands in for the full /tmp): an error, and no part of an
// image left at the upgrade's path.
TEST_F(UpdateApply, FullDiskWhileCopyingTheImageLeavesNoPartOfIt) {
    WriteFile("/tmp/.SIMUPDATE", "");
    unlink("/tmp/firmware.bin");
    Context context(kNoDisplay);
    Release release = MakeRelease(kNoDisplay, 200000);
    Upload(context, release);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool canApply = true;
        VmError* error = Install(context, &canApply, true);
        bool refused = error != nullptr && !canApply;
        Vm_Error_FreeError(&error);
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(Exists("/tmp/firmware.bin"));
    EXPECT_EQ(ReadFile(context.Image), release.Image);
    EXPECT_FALSE(Exists("/mnt/mmcblk0p1/assets.tar.bz2"));
    VmErrorPtr discarded(Vm_Update_DiscardUploadedImage(&context.C));
    unlink("/tmp/.SIMUPDATE");
}

// Another user's simulation marker, or a second name he gave a file of
// root's there (a hard link), turns nothing into a simulation: the upgrade
// really starts (a recording stand-in of sysupgrade here).
TEST_F(UpdateApply, ASimulationMarkerOfAnotherUserIsIgnored) {
    const struct {
        const char* Name;
        std::string Plant;
    } cases[] = {
        {"another user's file", "touch /tmp/.SIMUPDATE && chown 65534:65534 /tmp/.SIMUPDATE"},
        {"a hard link of root's file", "touch " + Path("roots") + " && ln " + Path("roots") + " /tmp/.SIMUPDATE"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        Shell("rm -f /tmp/.SIMUPDATE " + Path("roots") + " && " + k.Plant);
        FakeSysupgrade sysupgrade;
        Context context(kNoDisplay);
        Release release = MakeRelease(kNoDisplay);
        Upload(context, release);
        bool canApply = false;
        VmErrorPtr error(Install(context, &canApply));
        ASSERT_EQ(Headline(error.get()), "<success>");
        EXPECT_EQ(sysupgrade.Arguments(), "/tmp/firmware.bin\n");
    }
    Shell("rm -f /tmp/.SIMUPDATE " + Path("roots"));
}

// On a display variant the controller is told of the reset first; without
// a broker (or an answer) the install still runs to its end: progress "X",
// the installation line low, the upgrade started, the upload gone.
TEST_F(UpdateApply, DisplayVariantInstallsWithoutTheController) {
    unlink("/tmp/.SIMUPDATE");
    ASSERT_EQ(system("mkdir -p /sys/class/gpio/gpio16"), 0);
    WriteFile("/sys/class/gpio/gpio16/value", "1\n");
    FakeSysupgrade sysupgrade;
    Context context(kDisplay);
    Release release = MakeRelease(kDisplay);
    Upload(context, release);
    bool canApply = false;
    VmErrorPtr error(Vm_Update_ApplyImage(&context.C, context.Info.c_str(), context.Image.c_str(),
                                          context.Hmi.c_str(), context.Assets.c_str(), false, false, false,
                                          &canApply));
    ASSERT_EQ(Headline(error.get()), "<success>");
    EXPECT_TRUE(canApply);
    std::string progress = ReadFile("/tmp/.hmiUpdateProgress.bin");
    ASSERT_EQ(progress.size(), 12u);
    uint32_t current = 0, max = 0;
    memcpy(&current, progress.data(), 4);
    memcpy(&max, progress.data() + 4, 4);
    EXPECT_EQ(current, 10000u);
    EXPECT_EQ(max, 10000u);
    EXPECT_EQ(progress[8], 'X');
    EXPECT_EQ(ReadFile("/sys/class/gpio/gpio16/value"), "0");
    EXPECT_EQ(ReadFile("/tmp/firmware.bin"), release.Image);
    EXPECT_EQ(ReadFile("/mnt/mmcblk0p1/assets.tar.bz2"), release.Assets);
    EXPECT_FALSE(Exists(context.Info) || Exists(context.Image) || Exists(context.Hmi) || Exists(context.Assets));
    EXPECT_EQ(sysupgrade.Arguments(), "/tmp/firmware.bin\n");
}

// What the install checks is what it installs: assets that another upload
// or download puts at their name while the check reads them (a fanotify
// permission event holds the check's open of the checked file until that
// is done) stay out; the assets that were checked are installed.
TEST_F(UpdateApply, AssetsReplacedWhileTheyAreCheckedAreNotInstalled) {
    WriteFile("/tmp/.SIMUPDATE", "");
    unlink("/mnt/mmcblk0p1/assets.tar.bz2");
    Context context(kNoDisplay);
    Release release = MakeRelease(kNoDisplay);
    Upload(context, release);
    // Another release's assets: signed too, but not this release's.
    WriteFile(Path("other-assets"), Filler(3000, 9));
    int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (group < 0) GTEST_SKIP() << "no fanotify permission events here: " << strerror(errno);
    FdGuard groupGuard(group);
    ASSERT_EQ(fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, context.Assets.c_str()), 0);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    int replaced = 0;
    std::thread watcher([&] {
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{group, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
            ssize_t n = read(group, buffer, sizeof(buffer));
            if (n <= 0) return;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                if ((event->mask & FAN_OPEN_PERM) != 0) {
                    if (replaced++ == 0) rename(Path("other-assets").c_str(), context.Assets.c_str());
                    fanotify_response response = {event->fd, FAN_ALLOW};
                    EXPECT_EQ(write(group, &response, sizeof(response)), (ssize_t)sizeof(response));
                }
                if (event->fd >= 0) close(event->fd);
            }
        }
    });
    bool canApply = false;
    VmErrorPtr error(Install(context, &canApply));
    EXPECT_EQ(write(stop[1], "x", 1), 1);
    watcher.join();
    close(stop[0]);
    close(stop[1]);
    ASSERT_EQ(Headline(error.get()), "<success>");
    EXPECT_TRUE(canApply);
    EXPECT_GE(replaced, 1);
    std::string installed = ReadFile("/mnt/mmcblk0p1/assets.tar.bz2");
    EXPECT_TRUE(installed == release.Assets)
        << (installed == Filler(3000, 9) ? "the other release's assets were installed" : "no assets installed");
    EXPECT_TRUE(ReadFile("/tmp/firmware.bin") == release.Image);
    unlink("/mnt/mmcblk0p1/assets.tar.bz2");
    unlink("/tmp/firmware.bin");
    unlink("/tmp/.SIMUPDATE");
}

TEST_F(UpdateApply, ImageChangedAfterItsUploadIsNotInstalled) {
    WriteFile("/tmp/.SIMUPDATE", "");
    Context context(kNoDisplay);
    Release release = MakeRelease(kNoDisplay);
    Upload(context, release);
    WriteFile(context.Image, release.Image + "x");
    bool canApply = true;
    VmErrorPtr error(Install(context, &canApply, true));
    EXPECT_EQ(Headline(error.get()), "Signature of update file does not match");
    EXPECT_FALSE(canApply);
    EXPECT_FALSE(Exists("/tmp/firmware.bin"));
    EXPECT_FALSE(Exists("/mnt/mmcblk0p1/assets.tar.bz2"));
    EXPECT_TRUE(Exists(context.Info));
    unlink("/tmp/.SIMUPDATE");
}

// An install that is refused or stops before it installs (a changed image,
// a release that is not newer, a disk that fills while the image is copied)
// leaves the image that an earlier install put at the upgrade's path for its
// upgrade, five seconds later, as it was: neither removed nor replaced by an
// image that was not checked.
TEST_F(UpdateApply, AnInstallThatDoesNotHappenLeavesTheEarlierUpgradeImage) {
    WriteFile("/tmp/.SIMUPDATE", "");
    const struct {
        const char* Name;
        const char* Datecode;
        bool ChangeImage;
        bool FullDisk;
    } cases[] = {
        {"image changed after its upload", "202701", true, false},
        {"release not newer", "202612", false, false},
        {"disk full while copying", "202701", false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        unlink("/tmp/firmware.bin");
        WriteFile("/tmp/firmware.bin", "the earlier install's image");
        Context context(kNoDisplay);
        Release release = MakeRelease(kNoDisplay, 200000);
        release.Datecode = k.Datecode;
        Upload(context, release);
        if (k.ChangeImage) WriteFile(context.Image, release.Image + "x");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (k.FullDisk) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {65536, 65536};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            bool canApply = true;
            VmError* error = Install(context, &canApply);
            Vm_Error_FreeError(&error);
            _exit(canApply ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(ReadFile("/tmp/firmware.bin"), "the earlier install's image");
        EXPECT_FALSE(Exists("/mnt/mmcblk0p1/assets.tar.bz2"));
        std::vector<std::string> staged;
        if (DIR* dir = opendir("/tmp")) {
            while (dirent* entry = readdir(dir))
                if (strncmp(entry->d_name, ".firmware-", 10) == 0) staged.push_back(entry->d_name);
            closedir(dir);
        }
        EXPECT_EQ(staged, std::vector<std::string>{});
    }
    unlink("/tmp/firmware.bin");
    unlink("/tmp/.SIMUPDATE");
}

TEST_F(UpdateApply, ReleaseNotNewerIsDiscardedUnlessForced) {
    Context context(kKsf1);
    Release release = MakeRelease(kKsf1);
    release.Datecode = "202612";
    WriteFile("/usr/share/vemra/kelo_specification.ksf", "installed");
    for (bool force : {false, true}) {
        Upload(context, release);
        bool canApply = !force;
        VmErrorPtr error(Vm_Update_ApplyImage(&context.C, context.Info.c_str(), context.Image.c_str(), nullptr,
                                              nullptr, false, force, true, &canApply));
        ASSERT_EQ(Headline(error.get()), "<success>");
        EXPECT_EQ(canApply, force);
        EXPECT_FALSE(Exists(context.Info) && !force);
        EXPECT_FALSE(Exists(context.Image));
        EXPECT_EQ(ReadFile("/usr/share/vemra/kelo_specification.ksf"), force ? release.Image : "installed");
    }
    EXPECT_EQ(ReadFile("/usr/share/vemra/kelo_specification.json").find("\"datecode\":\"202612\""),
              ReadFile("/usr/share/vemra/kelo_specification.json").find("\"datecode\""));
    struct stat info;
    ASSERT_EQ(stat("/usr/share/vemra/kelo_specification.ksf", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
