// What the boot setup changes in single actions, in process inside a
// private namespace (host name, /etc, /dev): the clock's absence is printed
// and passed over, the host name does not restart avahi, and the network is
// not reloaded; outside the boot setup all three happen or fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vm-guards.h"
#include "vm-vault.h"
#include "worker.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

class BootSetup : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_NE(access("/dev/i2c-0", F_OK), 0) << "no clock device in the test's namespace";
        for (const char* script : {"network", "avahi-daemon"})
            Write(std::string("/etc/init.d/") + script,
                  std::string("#!/bin/sh\necho \"") + script + " $*\" >> /tmp/init.log\nexit ${INIT_STATUS:-0}\n", 0755);
        std::filesystem::remove("/tmp/init.log");
        Write("/etc/config/vemra", "config system 'system'\n\toption hostname 'boot-17'\n");
        Write("/etc/config/system", "config system\n");
        Write("/etc/config/network", "");
        Context.IsBootSetup = GetParam();
        ASSERT_EQ(VmErrorPtr(__CreateContext(&Context)), nullptr);
    }
    void TearDown() override {
        __FreeContext(&Context, nullptr);
        unsetenv("INIT_STATUS");
    }
    WorkerContext Context;
};

TEST_P(BootSetup, ClockHostNameAndNetwork) {
    bool boot = GetParam();
    VmErrorPtr clock(Worker_SetTimeFromRtc(&Context, nullptr));
    EXPECT_EQ(clock == nullptr, boot);
    EXPECT_EQ(VmErrorPtr(__SetupHostname(&Context, nullptr)), nullptr);
    EXPECT_EQ(Read("/proc/sys/kernel/hostname"), "boot-17\n");
    EXPECT_EQ(VmErrorPtr(__RestartNetwork(&Context, nullptr)), nullptr);
    EXPECT_EQ(Read("/tmp/init.log"), boot ? "" : "avahi-daemon restart\nnetwork reload\n");
    // A reload that fails is an error; the boot setup does not run it at all.
    setenv("INIT_STATUS", "1", 1);
    VmErrorPtr reload(__RestartNetwork(&Context, nullptr));
    EXPECT_EQ(reload == nullptr, boot);
    if (reload != nullptr) {
        EXPECT_EQ(std::string(reload->Message).rfind("Unable to restart network", 0), 0u);
    }
}

// The secret store's public key file: the station's set-up takes the
// store's client before it reads any setting.
void WriteVaultKeyFile() {
    CborBufferGuard keys;
    ASSERT_EQ(VmErrorPtr(keys.Init()), nullptr);
    uint8_t zeros[112] = {};
    ASSERT_EQ(VmErrorPtr(Vm_CborBuffer_WriteArrayHead(&keys.B, 5)), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_CborBuffer_WriteUInteger(&keys.B, VM_VAULT_TEMP_KEYS_MAGIC)), nullptr);
    for (size_t length : {32, 80, 32, 112})
        ASSERT_EQ(VmErrorPtr(Vm_CborBuffer_WriteBytes(&keys.B, zeros, length)), nullptr);
    Write(VM_VAULT_TEMP_KEYS_PATH, std::string(keys.B.Bytes, keys.B.WriteIndex));
}

TEST_P(BootSetup, APendingStationJoinIsGivenUpOnlyAtBoot) {
    bool boot = GetParam();
    WriteVaultKeyFile();
    Write("/etc/config/vemra", "config wifista 'wifista'\n\toption enabled '1'\n\toption autoJoin '1'\n"
                               "\toption ssid 'cafe'\n\toption encryption 'none'\n\toption phase 'joining'\n");
    Write("/etc/config/wireless", "config wifi-iface\n\toption device 'radio0'\n\toption mode 'sta'\n");
    ASSERT_EQ(VmErrorPtr(__SetupWifiSta(&Context, nullptr)), nullptr);
    std::string settings = Read("/etc/config/vemra");
    EXPECT_EQ(settings.find("option phase 'reinitialized'") != std::string::npos, boot) << settings;
    EXPECT_EQ(settings.find("option enabled '0'") != std::string::npos, boot) << settings;
    EXPECT_TRUE(Context.Pending[WORKER_ACTION_COMMIT_WIRELESS]);
    ASSERT_EQ(VmErrorPtr(__CommitWireless(&Context, nullptr)), nullptr);
    std::string wireless = Read("/etc/config/wireless");
    EXPECT_NE(wireless.find(boot ? "option disabled '1'" : "option disabled '0'"), std::string::npos) << wireless;
}

INSTANTIATE_TEST_SUITE_P(Worker, BootSetup, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("DuringBoot") : std::string("Otherwise");
                         });

}  // namespace
