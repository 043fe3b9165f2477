#include "vm-setuid.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

void Vm_Setuid_LeaveCallerJobControl(void) {
    // Ignored rather than a session of our own: setsid() fails for a process
    // group leader, which every job a shell starts is.
    for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT, SIGHUP}) ::signal(signal, SIG_IGN);
}

bool Vm_Setuid_LiftCallerLimits(void) {
    bool lifted = true;
    for (int resource : {RLIMIT_FSIZE, RLIMIT_CPU}) {
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(resource, &unlimited) != 0 && geteuid() != getuid()) lifted = false;
    }
    // The stack gets at least the size the kernel gives a program by
    // default; not unlimited, which would change where the programs started
    // from here map their memory.
    constexpr rlim_t kStack = 8 * 1024 * 1024;
    struct rlimit stack;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur < kStack) {
        stack.rlim_cur = kStack;
        if (stack.rlim_max < kStack) stack.rlim_max = kStack;
        if (setrlimit(RLIMIT_STACK, &stack) != 0 && geteuid() != getuid()) lifted = false;
    }
    return lifted;
}

VmError* Vm_Setuid_TakeEffectiveUser(void) {
    uid_t real, effective, saved;
    if (getresuid(&real, &effective, &saved) != 0) return VM_ERROR_POSIX("Unable to get effective user ID");
    if (real == effective && saved == effective) return nullptr;
    if (effective == 0 && (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0))
        return VM_ERROR_POSIX("Unable to set real group ID");
    if (setresuid(effective, effective, effective) != 0) return VM_ERROR_POSIX("Unable to set real user ID");
    if (getresuid(&real, &effective, &saved) != 0) return VM_ERROR_POSIX("Unable to get effective user ID");
    return nullptr;
}
