// vm-tls-probe: runs the device certificate sequence once.
//
//   vm-tls-probe [-v] KEY CSR CRT
//
// Loads the identity options of package "vemra", then reads or creates the
// key, the signing request and the self-signed certificate at the three
// paths. Exits 0 on success; otherwise prints the error and exits 1 (2 for
// bad usage).
#include <stdio.h>
#include <string.h>
#include <uci.h>

#include "vm-error.h"
#include "vm-tls.h"

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-v") == 0) {
        Vm_Log_SetLogLevel(5);
        first = 2;
    }
    if (argc - first != 3) {
        fprintf(stderr, "usage: vm-tls-probe [-v] KEY CSR CRT\n");
        return 2;
    }
    uci_context* uci = uci_alloc_context();
    if (uci == nullptr) {
        fprintf(stderr, "Unable to allocate UCI context\n");
        return 1;
    }
    VmTlsContext tls;
    Vm_Tls_InitializeContext(&tls);
    VmError* error = Vm_Tls_LoadFromUci(&tls, uci);
    if (error == nullptr) error = Vm_Tls_CreateX509Name(&tls);
    if (error == nullptr) error = Vm_Tls_ReadOrCreateKey(&tls, argv[first]);
    if (error == nullptr) error = Vm_Tls_ReadOrCreateCsr(&tls, argv[first + 1]);
    if (error == nullptr) error = Vm_Tls_ReadOrCreateSelfSignedCrt(&tls, argv[first + 2]);
    Vm_Tls_FinalizeContext(&tls, &error);
    uci_free_context(uci);
    if (error != nullptr) {
        fprintf(stderr, "%s\n", error->Message);
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
        return 1;
    }
    return 0;
}
