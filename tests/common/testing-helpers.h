// Small helpers shared by the common-library tests.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "foreign-lock.h"
#include "sds.h"
#include "vm-error.h"

namespace testing_helpers {

// Writes a file whole with exactly this mode.
inline void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    fchmod(fd, mode);
    close(fd);
}

// A private directory, removed with its content at the end of the test.
struct TempDir {
    explicit TempDir(const char* base = "/tmp") {
        std::string pattern = std::string(base) + "/vm-test.XXXXXX";
        char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        Path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    std::string operator/(const std::string& name) const { return Path + "/" + name; }
    std::string Path;
};

// Runs a shell command of the test's own (a reference tool) and returns its
// standard output; the test fails when it exits non-zero.
inline std::string Shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return output;
}

inline std::string Str(const sds s) { return s == nullptr ? std::string() : std::string(s, sdslen(s)); }

// The first line of an error's message (the backtrace follows it).
inline std::string Headline(const VmErrorPtr& error) {
    if (!error) return "(no error)";
    std::string message(error->Message);
    return message.substr(0, message.find('\n'));
}

// Takes every free block of the file system that holds `path` (a file it
// creates there) for as long as it lives: writes then fail with ENOSPC.
struct FileSystemFiller {
    explicit FileSystemFiller(std::string path) : Path(std::move(path)) {
        int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << Path;
        char block[4096] = {};
        size_t size = sizeof block;
        while (fd >= 0 && size > 0) {
            ssize_t n = write(fd, block, size);
            if (n < 0 && errno == ENOSPC) size /= 2;
            else if (n <= 0) break;
        }
        if (fd >= 0) close(fd);
    }
    ~FileSystemFiller() { unlink(Path.c_str()); }
    FileSystemFiller(const FileSystemFiller&) = delete;
    FileSystemFiller& operator=(const FileSystemFiller&) = delete;
    std::string Path;
};

// A child process holding an exclusive flock on a file: it appends `before`,
// reports that it holds the lock, and on Release() appends `after` and exits,
// which releases the lock.
struct LockHolder {
    LockHolder(const std::string& path, const std::string& before, const std::string& after) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(go), 0);
        Pid = fork();
        if (Pid == 0) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0666);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            if (write(fd, before.data(), before.size()) != (ssize_t)before.size()) _exit(2);
            char c = 'x';
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
            if (write(fd, after.data(), after.size()) != (ssize_t)after.size()) _exit(4);
            _exit(0);
        }
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
    }
    void Release() {
        char c = 'g';
        EXPECT_EQ(write(go[1], &c, 1), 1);
        int status = -1;
        EXPECT_EQ(waitpid(Pid, &status, 0), Pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        close(go[0]);
        close(go[1]);
    }
    pid_t Pid;
    int go[2];
};

// Whether the thread sleeps in the kernel ('S' in /proc/self/task/<tid>/stat):
// an operation that only opens, locks and reads a file sleeps only while it
// waits for the lock.
inline bool ThreadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// Runs `operation` in a thread while another process holds the exclusive
// lock; the operation must still be waiting when the kernel shows its thread
// asleep, and finish only after the holder let go.
// The holder writes `before` and, when let go, `after`.
inline void ExpectWaitsForHolder(const std::string& path, const std::function<void()>& operation,
                                 const std::string& before = "A", const std::string& after = "B") {
    LockHolder holder(path, before, after);
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        tid = gettid();
        operation();
        done = true;
    });
    while (!done && (tid == 0 || !ThreadSleeps(tid))) usleep(1000);
    EXPECT_FALSE(done) << "finished while another process held the lock";
    holder.Release();
    worker.join();
}

}  // namespace testing_helpers
