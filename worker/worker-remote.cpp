// The TLS identity of the tunnel in front of Kelo/TCP. In a file of its
// own: the fast program (see worker.h) leaves it out, and OpenSSL with it.
#include "vm-tls.h"
#include "worker.h"

// The key, signing request and self-signed certificate of the TLS tunnel in
// front of Kelo/TCP: those on file are kept while they fit the device's
// identity, anything missing or stale is made anew.
VmError* __SetupRemote(WorkerContext* context, const char*) {
    VmTlsContext tls;
    Vm_Tls_InitializeContext(&tls);
    VmError* error = Vm_Tls_LoadFromUci(&tls, context->Uci);
    if (error == nullptr) error = Vm_Tls_CreateX509Name(&tls);
    if (error == nullptr) error = Vm_Tls_ReadOrCreateKey(&tls, "/etc/vemra/kelo-tls-key.pem");
    if (error == nullptr) error = Vm_Tls_ReadOrCreateCsr(&tls, "/etc/vemra/kelo-tls-csr.pem");
    if (error == nullptr) error = Vm_Tls_ReadOrCreateSelfSignedCrt(&tls, "/etc/vemra/kelo-tls-crt.pem");
    Vm_Tls_FinalizeContext(&tls, &error);
    return VM_ERROR_TRACE(error);
}
