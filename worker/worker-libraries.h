// The outside libraries of the task runner, set up once per run.
#pragma once

#include "vm-error.h"

// OpenSSL (error strings, ciphers, digests), c-ares and libcurl.
VmError* Worker_InitializeLibraries();
void Worker_CleanupLibraries();
