// Start-up helpers shared by the daemons: the "-d -v -t" command line and
// the signal set-up.
#pragma once

#include "vm-error.h"

struct VmDaemonOptions {
    bool Background;    // -d: detach once started
    bool TestMode;      // -t
    int Verbosity;      // one per -v
    char UnknownOption; // the first option not known, 0 when all were
};

// Reads "-d", "-v" (repeatable) and "-t"; getopt prints nothing.
void Vm_Daemon_ParseOptions(int argc, char** argv, VmDaemonOptions* options);

// Ignores SIGPIPE (a peer that went away is an error of the write, not the
// end of the daemon) and hands SIGHUP and SIGUSR1 to `handler`, which
// should only set a flag; interrupted system calls restart.
VmError* Vm_Daemon_InstallSignalHandlers(void (*handler)(int));
