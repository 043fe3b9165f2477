// Settings migration and first-boot defaults in process, against the real
// secret store (its device information holds the password seed) and an
// interface eth0 with a fixed hardware address in the case's own network
// namespace. The expected default passwords were computed independently
// (xorshift32 by hand in Python) for the seed 5eed1234 and kind 1.
#include <sodium.h>
#include <sys/stat.h>

#include <map>

#include "../vault/vault-fixture.h"
#include "vm-crypto.h"
#include "vm-guards.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"
#include "worker-defaults.h"
#include "worker.h"

namespace {

using vault_testing::ReadFile;
using vault_testing::WriteFile;

// Runs the worker's migration and default setup against real configuration files, a running secret
// store and a network interface, then reads the results back through new uci contexts. The fixture
// lays down the shipped files and starts the store; Boot performs one start of the device, and
// Option and Secret show what was committed. Cases differ in firmware information, device
// information or settings changed between two boots. The last test needs no fixture and checks
// seed parsing and password derivation alone. Files and store are shared state, so a loop over
// cases has to reset them itself.
constexpr const char* kSerial = "02123456789A";
constexpr const char* kSystemPassword = "titb4grp";
// Second in the derived set: the same text is expected as passwords[1] for this seed in
// WorkerPasswords.
constexpr const char* kAdminPassword = "XXDOrqLR";
constexpr const char* kAccessPointKey = "d42cfUbg";

// Carries a hostNamePrefix, so the host name becomes "vemra-" plus the serial. The later editions
// leave the prefix out and get a name from productId, or none.
constexpr const char* kFirmwareInfo = R"({"version": "3.1.0", "build": "1234", "datecode": "20240301",
  "hardwareId": "GX7", "vendorId": "Harlund", "productId": "GW-2", "layoutId": "7", "vendorName": "Harlund AG",
  "productName": "Gateway 2", "hostNamePrefix": "vemra", "x509Country": "DE", "x509State": "BW",
  "x509City": "Ulm", "hmiChangesetId": "17", "firmwareUpdateApiUrlPrefix": "https://update.invalid",
  "portalVpnApiUrlPrefix": "https://portal.invalid", "viaVpnDomainSuffix": ".via.invalid"})";

// The shipped configuration: the sections that exist before the first boot.
constexpr const char* kShippedVemra =
    "config device 'device'\n\toption serial 'old'\n\nconfig system 'system'\n\nconfig wifi 'wifi'\n\n"
    "config wifiap 'wifiap'\n\nconfig wifista 'wifista'\n\nconfig remote 'remote'\n\nconfig vpn 'vpn'\n\n"
    "config wan 'wan'\n\nconfig ssh 'ssh'\n\nconfig users\n\toption username 'admin'\n\toption role 'admin'\n";
constexpr const char* kShippedNetwork = "config interface 'wlan'\n\toption ipaddr '10.168.240.1'\n";
constexpr const char* kShippedFirewall = "config zone\n\toption name 'lan'\n";

// Text and modification time together also reveal a file that was rewritten with identical
// content.
struct FileState {
    std::string Text;
    struct timespec Modified;
};

// Covers the four packages that the first boot is expected to write. A file that cannot be
// examined keeps a zero time, because the stat buffer starts cleared.
std::map<std::string, FileState> __Snapshot() {
    std::map<std::string, FileState> files;
    for (const char* name : {"vemra", "network", "firewall", "stunnel"}) {
        std::string path = std::string("/etc/config/") + name;
        struct stat info = {};
        stat(path.c_str(), &info);
        files[name] = {ReadFile(path), info.st_mtim};
    }
    return files;
}

class WorkerDefaults : public vault_testing::VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        // A veth pair allows an eth0 with a chosen address and no hardware. The old one is deleted
        // first, and the semicolon lets the command go on when there was none. The address
        // 02:12:34:56:78:9a without colons, in capitals, is kSerial.
        testing_helpers::Shell("ip link del eth0 2>/dev/null; ip link add eth0 address 02:12:34:56:78:9a type veth "
                               "peer name eth0peer");
        std::filesystem::create_directories("/usr/share/vemra");
        WriteFile("/usr/share/vemra/firmware-info.json", kFirmwareInfo);
        WriteFile("/usr/share/vemra/kelo_specification.json", R"({"version": "2.0", "datecode": "20240115"})");
        WriteFile("/etc/config/vemra", kShippedVemra);
        WriteFile("/etc/config/network", kShippedNetwork);
        WriteFile("/etc/config/firewall", kShippedFirewall);
        WriteFile("/etc/config/stunnel", "");
        // libuci keeps uncommitted changes here and merges them when it loads a package, so
        // leftovers of another case would alter the shipped settings.
        std::filesystem::remove_all("/tmp/.uci");
        // Comes last, when the files are in place. A fatal failure in SetUp makes GoogleTest skip
        // the test body.
        ASSERT_TRUE(StartDaemon());
    }

    // One boot setup's first two actions in a fresh run context.
    VmErrorPtr Boot(WorkerContext* context = nullptr) {
        WorkerContext local;
        // A caller passes its own context to look at the pending actions afterwards; otherwise the
        // local one serves.
        if (context == nullptr) context = &local;
        VmError* error = __CreateContext(context);
        // A step runs only when the one before it succeeded: the defaults build on migrated
        // settings.
        if (error == nullptr) error = __MigrateDatabase(context, nullptr);
        if (error == nullptr) error = __SetupDefaults(context, nullptr);
        // Runs after failures too and is given the error's address, so the error is handed to its
        // owning pointer only after this call.
        __FreeContext(context, &error);
        return VmErrorPtr(error);
    }

    // An option of package vemra as the settings hold it now.
    std::string Option(const char* section, const char* option) {
        // A new context per lookup loads the package from disk, so the answer is what was
        // committed and not a cached copy.
        uci_context* uci = uci_alloc_context();
        uci_ptr ptr = {};
        ptr.package = "vemra";
        ptr.section = section;
        const char* value = Vm_Uci_LookupStringOption(uci, &ptr, option);
        // Copied before the context is freed, since the value points into its memory. "<missing>"
        // keeps an absent option apart from an empty one.
        std::string text = value != nullptr ? value : "<missing>";
        uci_free_context(uci);
        return text;
    }

    // The plain text of an encrypted option (found by section name, or the admin user).
    std::string Secret(const char* section, const char* option) {
        uci_context* uci = uci_alloc_context();
        uci_ptr ptr = {};
        // The users section has no name in the shipped settings, so the administrator has to be
        // found by user name; a null section selects this path.
        if (section == nullptr) {
            VmErrorPtr found(Vm_Uci_LookupUserByUsername(uci, "admin", &ptr));
        } else {
            ptr.package = "vemra";
            ptr.section = section;
        }
        VmVaultContext vault = {};
        EXPECT_EQ(VmErrorPtr(Vm_Vault_Initialize(&vault)), nullptr);
        sds text = nullptr;
        VmErrorPtr error(Vm_Uci_LookupEncryptedStringOption(uci, &ptr, option, &vault, &text));
        // Three outcomes stay distinct: a failed lookup or decryption, an absent option and the
        // plain text. In the first two text may still be null, which sdsfree accepts.
        std::string plain = error != nullptr ? "<error>" : text != nullptr ? text : "<missing>";
        sdsfree(text);
        uci_free_context(uci);
        return plain;
    }
};

TEST_F(WorkerDefaults, FirstBootWritesTheDeviceDefaultsAndASecondBootCommitsNothing) {
    WorkerContext context;
    ASSERT_EQ(Boot(&context), nullptr);
    // The device identity, corrected where it differed.
    EXPECT_EQ(Option("device", "serial"), kSerial);
    EXPECT_EQ(Option("device", "pwdStrategy"), "1");
    EXPECT_EQ(Option("device", "vendorId"), "Harlund");
    EXPECT_EQ(Option("device", "x509City"), "Ulm");
    // Prefix, hyphen and serial: "vemra-02123456789A". The access point's network name is expected
    // to be the same.
    EXPECT_EQ(Option("system", "hostname"), std::string("vemra-") + kSerial);
    EXPECT_EQ(Option("wifiap", "ssid"), std::string("vemra-") + kSerial);
    // The three per-device passwords, encrypted; the administrator's as a hash that verifies.
    EXPECT_EQ(Secret("system", "encPassword"), kSystemPassword);
    EXPECT_EQ(Secret("wifiap", "encKey"), kAccessPointKey);
    std::string hash = Secret(nullptr, "encPassword");
    // The stored hash is salted, so it cannot be compared with a fixed text; libsodium verifies
    // the password against it and returns 0 on a match.
    EXPECT_EQ(crypto_pwhash_str_verify(hash.c_str(), kAdminPassword, strlen(kAdminPassword)), 0) << hash;
    EXPECT_NE(ReadFile("/etc/config/vemra").find("encPassword"), std::string::npos);
    // Together with the line above: the encrypted option is in the file and the readable password
    // is not.
    EXPECT_EQ(ReadFile("/etc/config/vemra").find(kSystemPassword), std::string::npos);
    // Edition and variant defaults (vendor Harlund, another product, variant GX7).
    EXPECT_EQ(Option("wifi", "enabled"), "1");
    EXPECT_EQ(Option("remote", "enabled"), "1");
    EXPECT_EQ(Option("vpn", "enabled"), "1");
    EXPECT_EQ(Option("quenta", "identification"), kSerial);
    // The section is filled in for this vendor too but stays switched off; the QUENTA vendor gets
    // "1" in a later test.
    EXPECT_EQ(Option("quenta", "enabled"), "0");
    EXPECT_EQ(Option("bacnet", "deviceInstance"), "70538");
    EXPECT_EQ(Option("logging", "interval"), "600");
    EXPECT_EQ(Option("update", "urlPrefix"), "https://update.invalid");
    // The signed cache ids of the firmware and the bus description.
    for (const char* option : {"generalCacheId", "ksf1CacheId"}) {
        std::string id = Option("device", option);
        // Ten lower-case hexadecimal digits. Just the form is checked, not the value.
        EXPECT_TRUE(id.size() == 10 && id.find_first_not_of("0123456789abcdef") == std::string::npos) << option << id;
    }
    // The access point's address is set back, which asks for a Wi-Fi restart.
    EXPECT_TRUE(context.Pending[WORKER_ACTION_RESTART_WIFI]);
    std::string network = ReadFile("/etc/config/network");
    EXPECT_NE(network.find("option ipaddr '192.168.240.1'"), std::string::npos) << network;
    EXPECT_NE(network.find("config interface 'vpn'"), std::string::npos) << network;
    std::string firewall = ReadFile("/etc/config/firewall");
    EXPECT_NE(firewall.find("option name 'vpn'"), std::string::npos) << firewall;
    EXPECT_NE(firewall.find("option chain 'input_lan'"), std::string::npos) << firewall;
    EXPECT_NE(ReadFile("/etc/config/stunnel").find("option accept_port '57053'"), std::string::npos);

    // Taken after the first boot has finished, so differences found later come from the second
    // boot alone.
    auto before = __Snapshot();
    WorkerContext second;
    ASSERT_EQ(Boot(&second), nullptr);
    auto after = __Snapshot();
    for (const auto& [name, state] : before) {
        EXPECT_EQ(after[name].Text, state.Text) << name;
        EXPECT_EQ(after[name].Modified.tv_sec, state.Modified.tv_sec) << name;
        // Nanoseconds matter here: both boots can fall within the same second, and whole seconds
        // alone would then miss a rewrite.
        EXPECT_EQ(after[name].Modified.tv_nsec, state.Modified.tv_nsec) << name;
    }
    // The address is already right on the second boot, so nothing asks for a restart; a fresh
    // context makes sure the first boot's request is not seen.
    EXPECT_FALSE(second.Pending[WORKER_ACTION_RESTART_WIFI]);
}

TEST_F(WorkerDefaults, ACacheIdThatCannotBeMadeLeavesTheSetupGoingOn) {
    // Without the bus description its cache id cannot be made. The firmware's id has to exist all
    // the same, and the stunnel settings checked at the end show that the setup carried on.
    std::filesystem::remove("/usr/share/vemra/kelo_specification.json");
    ASSERT_EQ(Boot(), nullptr);
    EXPECT_EQ(Option("device", "generalCacheId").size(), 10u);
    EXPECT_EQ(Option("device", "ksf1CacheId"), "<missing>");
    EXPECT_NE(ReadFile("/etc/config/stunnel").find("option accept_port '57053'"), std::string::npos);
}

TEST_F(WorkerDefaults, ExistingUserSettingsAreKept) {
    // The first boot creates the default key, so that the change below replaces an existing value
    // as a user's change would.
    ASSERT_EQ(Boot(), nullptr);
    // The user changed the access-point key and the administrator's password.
    uci_context* uci = uci_alloc_context();
    VmVaultContext vault = {};
    ASSERT_EQ(VmErrorPtr(Vm_Vault_Initialize(&vault)), nullptr);
    uci_ptr wifiap = {};
    wifiap.package = "vemra";
    wifiap.section = "wifiap";
    int changes = 0;
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateEncryptedStringOption(uci, &wifiap, "encKey", &vault, "my own key", &changes)),
              nullptr);
    // Without the commit the new key would not be in the configuration file that the next boot
    // reads.
    ASSERT_EQ(VmErrorPtr(__CommitUciPackage(uci, "vemra")), nullptr);
    uci_free_context(uci);
    ASSERT_EQ(Boot(), nullptr);
    // The default would be kAccessPointKey; finding it here would mean that a boot overwrites a
    // user's choice.
    EXPECT_EQ(Secret("wifiap", "encKey"), "my own key");
}

// The hardware variant is read once per process: these cases share GX7.
TEST_F(WorkerDefaults, HostNameAndEditionFollowTheFirmwareInformation) {
    struct Case {
        // The inside of a JSON object; the braces are added when the file is written.
        const char* Members;
        // Expected for the host name and the network name alike. "<missing>" stands for the case
        // with neither productId nor hostNamePrefix, where no name is written.
        const char* Hostname;
        // The three switches are "1" or "0" as text. ZB-IP is the one case here that turns Wi-Fi
        // and remote access off.
        const char* Wifi;
        const char* Remote;
        const char* Vpn;
    } cases[] = {
        {R"("productId": "ZB-IP", "vendorId": "Harlund", "hardwareId": "GX7")", "ZB-IP-02123456789A", "0", "0", "1"},
        {R"("productId": "ZB-XP", "vendorId": "Harlund", "hardwareId": "GX7")", "ZB-XP-02123456789A", "1", "1", "1"},
        {R"("vendorId": "Other", "hardwareId": "GX7")", "<missing>", "1", "1", "1"},
    };
    for (const Case& c : cases) {
        // Existing settings survive a boot, so without this reset the second case would still see
        // the host name and the "0" values of the first.
        WriteFile("/etc/config/vemra", kShippedVemra);
        WriteFile("/usr/share/vemra/firmware-info.json", std::string("{") + c.Members + "}");
        ASSERT_EQ(Boot(), nullptr) << c.Members;
        EXPECT_EQ(Option("system", "hostname"), c.Hostname) << c.Members;
        EXPECT_EQ(Option("wifiap", "ssid"), c.Hostname) << c.Members;
        EXPECT_EQ(Option("wifi", "enabled"), c.Wifi) << c.Members;
        EXPECT_EQ(Option("remote", "enabled"), c.Remote) << c.Members;
        EXPECT_EQ(Option("vpn", "enabled"), c.Vpn) << c.Members;
    }
}

TEST_F(WorkerDefaults, OnVariantsWithoutTheTunnelTheVpnIsOffByDefault) {
    // The product matches a case above where the VPN is "1" on GX7, so the variant alone makes the
    // difference. Because the variant is read once per process, this case must not follow a GX7
    // case in the same process.
    WriteFile("/usr/share/vemra/firmware-info.json", R"({"productId": "ZB-XP", "hardwareId": "HQ4"})");
    ASSERT_EQ(Boot(), nullptr);
    EXPECT_EQ(Option("vpn", "enabled"), "0");
}

TEST_F(WorkerDefaults, TheUploadServiceEditionTakesItsProvisionedCredentials) {
    // The store is stopped before its device information is replaced and started again afterwards,
    // so that it works from the new content.
    StopDaemon();
    WriteFile(vault_testing::kDeviceInfoPath,
              R"({"prngSeed": "5eed1234", "pwdStrategy": "1", "quentaFtpHostname": "ftp.quenta.invalid",
                  "quentaFtpUsername": "device17", "quentaFtpPassword": "ftp secret",
                  "quentaSmsRouterUsername": "ROUTER", "quentaSmsRouterPassword": "router secret"})");
    ASSERT_TRUE(StartDaemon());
    // The vendor selects this edition; the credentials come from the device information written
    // above, not from this file.
    WriteFile("/usr/share/vemra/firmware-info.json", R"({"vendorId": "QUENTA", "productId": "Q1", "hardwareId": "GX7"})");
    ASSERT_EQ(Boot(), nullptr);
    EXPECT_EQ(Option("quenta", "enabled"), "1");
    EXPECT_EQ(Option("quenta", "ftpHostname"), "ftp.quenta.invalid");
    EXPECT_EQ(Option("quenta", "ftpUsername"), "device17");
    EXPECT_EQ(Option("quenta", "ftpDirectory"), "/VEMRA/DATA/");
    EXPECT_EQ(Option("quenta", "smsRouterType"), "rut230");
    EXPECT_EQ(Option("quenta", "smsRouterUsername"), "ROUTER");
    EXPECT_EQ(Secret("quenta", "encFtpPassword"), "ftp secret");
    EXPECT_EQ(Secret("quenta", "encSmsRouterPassword"), "router secret");
    // The password may exist only in its encrypted form, so the option with the plain name has to
    // be absent.
    EXPECT_EQ(Option("quenta", "ftpPassword"), "<missing>");
    // The device passwords are the device's own here too.
    EXPECT_EQ(Secret("system", "encPassword"), kSystemPassword);
}

TEST_F(WorkerDefaults, FailuresEndTheSetupBeforeAnythingIsCommitted) {
    // (device information, shipped settings, error)
    struct Case {
        // The seeds mark the limits: "0" is refused, as an xorshift generator started at zero
        // yields nothing but zeros, and "1ffffffff" needs 33 bits where 32 are allowed.
        const char* DeviceInfo;
        // The last case has valid device information but no "wan" section, so the setup gets as
        // far as writing options before it fails.
        const char* Settings;
        // Compared as the beginning of the message; whatever follows it is ignored.
        const char* Error;
    } cases[] = {
        {R"({"prngSeed": "5eed1234"})", kShippedVemra, "No 'pwdStrategy' property found."},
        {R"({"prngSeed": "0", "pwdStrategy": "1"})", kShippedVemra, "Unable to find to PRNG seed"},
        {R"({"prngSeed": "1ffffffff", "pwdStrategy": "1"})", kShippedVemra, "Invalid PRNG seed '1ffffffff'"},
        // No section "wan": its option cannot be written.
        {vault_testing::kDeviceInfo,
         "config device 'device'\nconfig system 'system'\nconfig wifi 'wifi'\nconfig wifiap 'wifiap'\n"
         "config wifista 'wifista'\nconfig remote 'remote'\nconfig vpn 'vpn'\n",
         "Unable to set option"},
    };
    for (const Case& c : cases) {
        StopDaemon();
        WriteFile(vault_testing::kDeviceInfoPath, c.DeviceInfo);
        ASSERT_TRUE(StartDaemon());
        WriteFile("/etc/config/vemra", c.Settings);
        WorkerContext context;
        // The steps of Boot are spelled out here, because the file has to be read between
        // migration and defaults.
        ASSERT_EQ(VmErrorPtr(__CreateContext(&context)), nullptr);
        ASSERT_EQ(VmErrorPtr(__MigrateDatabase(&context, nullptr)), nullptr);
        // Migration may change the file itself, so this text, and not the shipped one, is the
        // state that must survive.
        std::string migrated = ReadFile("/etc/config/vemra");
        VmError* error = __SetupDefaults(&context, nullptr);
        // The context is released before the file is compared, which also shows that the clean-up
        // does not commit half-made changes.
        __FreeContext(&context, &error);
        VmErrorPtr owned(error);
        ASSERT_NE(owned, nullptr) << c.Error;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the message begins with this text.
        EXPECT_EQ(std::string(owned->Message).rfind(c.Error, 0), 0u) << owned->Message;
        EXPECT_EQ(ReadFile("/etc/config/vemra"), migrated) << c.Error;
    }
}

// The seed fedcba98 is 4275878552, above the largest signed 32-bit number, so a signed conversion
// would change the password. Capital and small digits have to give the same seed.
TEST(WorkerPasswords, SeedsAreUnsigned32BitNumbersOnEveryHost) {
    // (seed text, password 1 of kind 1): computed independently.
    for (const auto& [text, admin] : {std::pair{"5eed1234", "XXDOrqLR"}, std::pair{"fedcba98", "KLxj0rZ9"},
                                      std::pair{"FEDCBA98", "KLxj0rZ9"}}) {
        uint32_t seed = 0;
        ASSERT_EQ(VmErrorPtr(Worker_ParsePrngSeed(text, &seed)), nullptr) << text;
        // Filled by the derivation with three strings that the caller frees. Starting from null
        // keeps the clean-up loop valid for an entry that was not set.
        sds passwords[3] = {};
        ASSERT_EQ(VmErrorPtr(Worker_DeriveDefaultPasswords(seed, 1, passwords)), nullptr);
        EXPECT_STREQ(passwords[1], admin) << text;
        for (sds& password : passwords) sdsfree(password);
    }
    // 100000000 is 2 to the power of 32, the first value that no longer fits. "-1" needs its own
    // refusal, since strtoul would accept it and wrap it round to a large number.
    for (const char* bad : {"", "xyz", "-1", "100000000"}) {
        uint32_t seed = 0;
        EXPECT_NE(VmErrorPtr(Worker_ParsePrngSeed(bad, &seed)), nullptr) << bad;
    }
}

}  // namespace
