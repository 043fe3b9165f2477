// The secret store under test: a key partition with device-info.json,
// recording stand-ins for mount and umount first on PATH, the real daemon
// started and stopped per case, and the independent Python peer.
//
// Every case runs in namespaces of its own (tools/nsrun): /tmp, /etc and
// /mnt/mtdblock7 are private, so the fixed paths of the store are used as is.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/testing-helpers.h"
#include "sds.h"
#include "vm-error.h"
#include "vm-vault.h"

namespace vault_testing {

using testing_helpers::Headline;
using testing_helpers::Shell;

constexpr const char* kDeviceInfoPath = "/mnt/mtdblock7/vemra/device-info.json";
constexpr const char* kDeviceKeyPath = "/mnt/mtdblock7/vemra/device-key.cbor";
constexpr const char* kDeviceInfo = "{\"prngSeed\":\"5eed1234\",\"pwdStrategy\":\"1\"}";
constexpr const char* kFakeBin = "/tmp/vault-fake-bin";
constexpr const char* kCommandLog = "/tmp/vault-commands.log";
constexpr const char* kDaemonLog = "/tmp/vault-daemon.log";

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline unsigned Mode(const std::string& path) {
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

inline std::string Hex(const void* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = ((const unsigned char*)bytes)[i];
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
inline std::string Hex(const std::string& bytes) { return Hex(bytes.data(), bytes.size()); }
inline std::string Hex(const sds s) { return Hex(s, sdslen(s)); }

// Runs the Python peer; returns its one line of output without the newline.
inline std::string Peer(const std::string& arguments) {
    std::string out = Shell("/usr/bin/python3 " VM_SOURCE_DIR "/tests/vault/vault-peer.py " + arguments);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Connects to the store's socket; -1 when nobody listens.
inline int Connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, VM_VAULT_SOCKET_PATH, sizeof(address.sun_path) - 1);
    if (connect(fd, (const struct sockaddr*)&address, sizeof(address)) == 0) return fd;
    close(fd);
    return -1;
}

// Sends raw bytes as one request and returns everything the store answers.
inline std::string ExchangeRaw(const std::string& request) {
    int fd = Connect();
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
    shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0) answer.append(chunk, (size_t)n);
    close(fd);
    return answer;
}

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key partition must be the private tmpfs of this case.
        ASSERT_EQ(Shell("findmnt -n -o FSTYPE /mnt/mtdblock7"), "tmpfs\n");
        std::filesystem::create_directories("/mnt/mtdblock7/vemra");
        WriteFile(kDeviceInfoPath, kDeviceInfo);
        std::filesystem::create_directories(kFakeBin);
        // Each stand-in appends its command line to the log and exits with
        // the status in /tmp/vault-fake-<name>.status (0 when missing).
        for (const char* name : {"mount", "umount"}) {
            std::string path = std::string(kFakeBin) + "/" + name;
            WriteFile(path, std::string("#!/bin/sh\necho \"") + name + " $*\" >> " + kCommandLog +
                                "\nexit $(cat /tmp/vault-fake-" + name + ".status 2>/dev/null || echo 0)\n");
            chmod(path.c_str(), 0755);
        }
    }

    void TearDown() override { StopDaemon(); }

    // The command lines the stand-ins recorded, one per line.
    std::string Commands() { return ReadFile(kCommandLog); }

    // Starts the daemon (under `wrapper`, a command prefix, when given).
    // Returns when its socket answers, or false when it exited first or did
    // not come up within 30 seconds.
    bool StartDaemon(const std::vector<std::string>& wrapper = {}) {
        StopDaemon();
        Daemon = fork();
        if (Daemon == 0) {
            std::string path = std::string(kFakeBin) + ":" + getenv("PATH");
            setenv("PATH", path.c_str(), 1);
            int log = open(kDaemonLog, O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, 1);
            dup2(log, 2);
            std::vector<std::string> words = wrapper;
            words.push_back(VM_VAULT_DAEMON);
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (waitpid(Daemon, &status, WNOHANG) == Daemon) {
                ExitStatus = status;
                Daemon = -1;
                return false;
            }
            int fd = Connect();
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Starts the daemon and waits for it to end; its wait status.
    int RunDaemonToExit(const std::vector<std::string>& wrapper = {}) {
        EXPECT_FALSE(StartDaemon(wrapper)) << "the daemon came up";
        return ExitStatus;
    }

    void StopDaemon() {
        if (Daemon <= 0) return;
        kill(Daemon, SIGKILL);
        waitpid(Daemon, nullptr, 0);
        Daemon = -1;
    }

    pid_t Daemon = -1;
    int ExitStatus = -1;
};

}  // namespace vault_testing
