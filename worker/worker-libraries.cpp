// The outside libraries of the task runner, set up once per run.
#include "worker-libraries.h"

#include <ares.h>
#include <curl/curl.h>
#include <openssl/crypto.h>

// Where they are loaded on their first use (the device's build), the common
// library sets each up as it loads it, and a run that never used one has
// nothing to clean up.
#ifdef WORKER_LAZY_LIBRARIES

VmError* Worker_InitializeLibraries() { return nullptr; }

void Worker_CleanupLibraries() {}

#else

VmError* Worker_InitializeLibraries() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return VM_ERROR_APP("Unable to init c-ares");
    curl_global_init(CURL_GLOBAL_ALL);
    return nullptr;
}

void Worker_CleanupLibraries() {
    curl_global_cleanup();
    ares_library_cleanup();
}

#endif
