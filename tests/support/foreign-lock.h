// A process of another user that holds a flock on a file, for tests that
// show what root's programs do when a local user locks a file he may open.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// A child process of user `uid` holding a flock (`operation`: LOCK_EX or
// LOCK_SH) on a file it opens for reading only, until the holder goes out of
// scope.
struct ForeignLockHolder {
    ForeignLockHolder(const std::string& path, uid_t uid, int operation = LOCK_EX) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(go), 0);
        Pid = fork();
        if (Pid == 0) {
            close(go[1]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0 || flock(fd, operation) != 0) _exit(2);
            char c = 'x';
            if (write(ready[1], &c, 1) != 1) _exit(3);
            (void)!read(go[0], &c, 1);  // until the test closes its end
            _exit(0);
        }
        close(go[0]);
        close(ready[1]);
        char c;
        Holds = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        EXPECT_TRUE(Holds) << "no lock taken on " << path << " as user " << uid;
    }
    ~ForeignLockHolder() {
        close(go[1]);
        int status = -1;
        waitpid(Pid, &status, 0);
    }
    ForeignLockHolder(const ForeignLockHolder&) = delete;
    ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;
    pid_t Pid;
    int go[2];
    bool Holds = false;
};
