/*
 * Turns the command line into a VmDaemonOptions value and sets how the process reacts to three
 * signals; the two functions share no state.
 */
#include "vm-daemon.h"

#include <signal.h>
#include <unistd.h>

void Vm_Daemon_ParseOptions(int argc, char** argv, VmDaemonOptions* options) {
    *options = VmDaemonOptions{};
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "dvt")) != -1) {
        switch (c) {
            case 'd': options->Background = true; break;
            case 'v': options->Verbosity++; break;
            case 't': options->TestMode = true; break;
            default:
                // getopt returns '?' here and leaves the letter in optopt. Only the first is kept:
                // "-xvy" gives 'x' and Verbosity 1.
                if (options->UnknownOption == 0) options->UnknownOption = (char)(optopt != 0 ? optopt : c);
                break;
        }
    }
}

VmError* Vm_Daemon_InstallSignalHandlers(void (*handler)(int)) {
    // Null equals SIG_DFL, which would let SIGHUP or SIGUSR1 end the process.
    VM_ASSERT(handler != NULL);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return VM_ERROR_POSIX("Unable to ignore SIGPIPE");
    struct sigaction flag {};
    flag.sa_handler = handler;
    sigemptyset(&flag.sa_mask);
    flag.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &flag, nullptr) != 0 || sigaction(SIGUSR1, &flag, nullptr) != 0)
        return VM_ERROR_POSIX("Unable to install signal handlers");
    return nullptr;
}
