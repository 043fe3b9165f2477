// Small helpers shared by the common-library tests.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "sds.h"
#include "vm-error.h"

namespace testing_helpers {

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

}  // namespace testing_helpers
