// The start of a program installed set-user-id root (the web API, the task
// runner). Any local user may start it, from his own terminal too, and it
// then runs as root: it takes locks that root's other programs wait for and
// writes root's files.
#pragma once

#include "vm-error.h"

// For a caller other than root, before anything is locked or written: the
// signals that the caller's terminal sends without needing any permission
// (SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT, SIGHUP) are ignored, so that
// the caller can neither stop the run while it holds a lock nor end it half
// way through a change. The program stays in the caller's process group (a
// web server and a shell wait for it as for any child). The programs it
// starts keep the signals ignored, as they stay in that group and run as
// root too; only a program started in a session of its own may take the
// defaults back.
void Vm_Setuid_LeaveCallerJobControl(void);

// For a caller other than root, before anything is written: the limits on
// file size and processor time that the caller set for himself are lifted,
// and a stack limit below the kernel's default of 8 MiB is raised to it, so
// that they cannot end the run (SIGXFSZ, SIGXCPU, SIGSEGV) half way through
// writing a file with raised rights. False when they stay while the program
// runs with raised rights, which must then do nothing.
bool Vm_Setuid_LiftCallerLimits(void);

// Takes the effective user as the real one when they differ. When the
// effective user is root, every user and group id (real, effective, saved)
// becomes 0 and the supplementary groups are dropped, so that nothing of the
// caller's rights reaches the files made or the commands run; otherwise the
// real and saved user ids become the effective one. Errors (category Posix):
// "Unable to get effective user ID", "Unable to set real group ID", "Unable
// to set real user ID".
VmError* Vm_Setuid_TakeEffectiveUser(void);
