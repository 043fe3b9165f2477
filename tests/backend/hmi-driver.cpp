// Runs one display RPC client operation, as the task runner and the web API
// will: hmi-driver update FILE [INFO] | state | version | version-data |
// start-update | reset CODE | notify | cancel. Prints the outcome; the exit
// status is 1 when the operation returned an error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vm-hmi.h"

// Picks one operation by name and collects its VmError, where null means success, so that a single
// tail prints the outcome. The exit status is 2 for a missing, unknown or incomplete operation,
// which keeps usage mistakes apart from the 1 of a failed call.
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: hmi-driver OPERATION [ARG]...\n");
        return 2;
    }
    Vm_Log_SetLogLevel(4);
    const char* operation = argv[1];
    VmError* error = nullptr;
    // The argument count is part of the match, so "update" without a file falls through to the
    // unknown-operation branch. An absent INFO is passed as null.
    if (strcmp(operation, "update") == 0 && argc >= 3) {
        error = Vm_UpdateHmi_ByFilename(argv[2], argc >= 4 ? argv[3] : nullptr);
    } else if (strcmp(operation, "state") == 0) {
        error = Vm_Hmi_SendStateInfo();
    } else if (strcmp(operation, "version") == 0) {
        // Starts as null so that sdsfree, which ignores null, can run whether or not a text came
        // back.
        sds text = nullptr;
        error = Vm_Hmi_GetRpcVersion(&text);
        if (error == nullptr) printf("version '%s'\n", text);
        sdsfree(text);
    } else if (strcmp(operation, "version-data") == 0) {
        uint64_t v[6] = {};
        error = Vm_Hmi_GetRpcVersionData(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        // Printed only on success, so the initial zeros are not mistaken for a reply.
        if (error == nullptr)
            printf("data %llu %llu %llu %llu %llu %llu\n", (unsigned long long)v[0], (unsigned long long)v[1],
                   (unsigned long long)v[2], (unsigned long long)v[3], (unsigned long long)v[4],
                   (unsigned long long)v[5]);
    } else if (strcmp(operation, "start-update") == 0) {
        error = Vm_Hmi_SendStartUpdate();
    } else if (strcmp(operation, "reset") == 0 && argc >= 3) {
        // Read as decimal: "12" sends 12, while text without a leading number sends 0.
        error = Vm_Hmi_SendReportReset((uint32_t)strtoul(argv[2], nullptr, 10));
    } else if (strcmp(operation, "notify") == 0) {
        error = Vm_Hmi_SendNotificationOfOnionUpdate();
    } else if (strcmp(operation, "cancel") == 0) {
        error = Vm_Hmi_SendCancelUpdate();
    } else {
        fprintf(stderr, "unknown operation %s\n", operation);
        return 2;
    }
    if (error != nullptr) {
        sds text = nullptr;
        // The text has to be built before the error is freed below.
        Vm_Error_FormatError(error, &text);
        printf("error: %s\n", text);
        sdsfree(text);
        Vm_Error_FreeError(&error);
        return 1;
    }
    printf("ok\n");
    return 0;
}
