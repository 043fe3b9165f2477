// Runs a shell command line for a test and collects what it prints.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

// Standard output and error of `cmd` (run by the shell); its exit status in *status.
inline std::string CommandOutput(const std::string& cmd, int* status = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}
