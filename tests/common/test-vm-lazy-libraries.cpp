// The stand-ins of libraries loaded on first use, when the library cannot be
// loaded: random bytes then come from the kernel directly, and a kernel that
// gives none ends the process instead of leaving it spinning or handing out
// a buffer that is not random. Each case runs in a child whose system calls a
// filter refuses (opening files, so that libsodium cannot be loaded; getting
// random bytes, where the case says so). This program does not load
// libsodium at start, and runs in private namespaces with its own /dev/log
// (tests/common/CMakeLists.txt).
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern "C" int __wrap_sodium_init(void);
extern "C" void __wrap_randombytes_buf(void* buf, size_t size);
extern "C" void __wrap_crypto_secretbox_keygen(unsigned char* k);

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__mips__) && defined(__MIPSEL__)
constexpr uint32_t kArch = AUDIT_ARCH_MIPSEL;
#else
constexpr uint32_t kArch = 0;
#endif

// Refuses, for this process from now on, every opening of a file and, when
// `random` is false, every request for random bytes.
bool Refuse(bool random) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, random ? SECCOMP_RET_ALLOW : SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#ifdef __NR_open
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Child exit codes: 0 the case's work was done; 2 no filter; 3 libsodium was
// loaded after all; 4 the bytes were not random.
enum { kDone = 0, kNoFilter = 2, kLoaded = 3, kNotRandom = 4 };

bool Random(const unsigned char* bytes, size_t size) {
    size_t zeros = 0;
    for (size_t i = 0; i < size; i++) zeros += bytes[i] == 0;
    return zeros < size / 4;
}

// Runs the stand-ins in a child with the kernel's random bytes given or
// refused; its wait status.
int RunWithoutLibsodium(bool random) {
    pid_t child = fork();
    if (child == 0) {
        // Only a hang guard: a child that does its work ends at once.
        alarm(120);
        if (!Refuse(random)) _exit(kNoFilter);
        if (__wrap_sodium_init() != -1) _exit(kLoaded);
        unsigned char bytes[64] = {};
        unsigned char key[32] = {};
        __wrap_randombytes_buf(bytes, sizeof bytes);
        __wrap_crypto_secretbox_keygen(key);
        _exit(Random(bytes, sizeof bytes) && Random(key, sizeof key) ? kDone : kNotRandom);
    }
    int status = -1;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

class LibsodiumUnloadable : public ::testing::Test {
protected:
    void SetUp() override {
        if (kArch == 0) GTEST_SKIP() << "no system call filter for this architecture";
        ASSERT_EQ(dlopen("libsodium.so.23", RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "libsodium is loaded at start: the stand-ins would not fall back";
    }
};

TEST_F(LibsodiumUnloadable, WhyALibraryIsNotLoadedGoesToTheSystemLog) {
    unlink("/dev/log");
    int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sink, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
    ASSERT_EQ(bind(sink, (sockaddr*)&address, sizeof address), 0);
    pid_t child = fork();
    if (child == 0) {
        if (!Refuse(true)) _exit(kNoFilter);
        _exit(__wrap_sodium_init() == -1 ? kDone : kLoaded);
    }
    int status = -1;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no system call filter";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone) << "status " << status;
    // The child has ended: what it logged is queued already.
    pollfd ready = {sink, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 0), 1) << "nothing logged";
    char line[1024];
    ssize_t n = recv(sink, line, sizeof line, 0);
    close(sink);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(line, (size_t)n).find("Unable to load libsodium.so.23: "), std::string::npos)
        << std::string(line, (size_t)n);
}

TEST_F(LibsodiumUnloadable, RandomBytesAndKeysComeFromTheKernel) {
    int status = RunWithoutLibsodium(true);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no system call filter";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), kDone);
}

TEST_F(LibsodiumUnloadable, AKernelThatGivesNoRandomBytesEndsTheProcess) {
    int status = RunWithoutLibsodium(false);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no system call filter";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT) << "a child that spins is ended by its guard (SIGALRM)";
}

}  // namespace
