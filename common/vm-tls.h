// Device certificates: the device's own TLS identity (an RSA key, a signing
// request and a self-signed certificate whose subject comes from the
// device's identity in the configuration), read from PEM files when they
// still fit the device and made anew otherwise; also a CA certificate and a
// certificate chain.
//
// Order of use: initialise, load from UCI, create the name, read or create
// the key, the request and the certificate, finalise. The name must exist
// before the request and the certificate, the key before all three.
//
// Files are written whole to a temporary file beside the target and renamed
// over it; the key file is created 0600 from the start, the others 0644.
// A failure while making or writing an item is an error ("OpenSsl" errors
// read "<text> (<code>) <OpenSSL's text of that code>"); a file that cannot
// be read or no longer fits is only logged at debug level and replaced.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <uci.h>

#include "sds.h"
#include "vm-error.h"

struct VmTlsContext {
    sds Serial;
    sds Build;
    sds Version;
    sds VendorId;
    sds ProductId;
    sds VendorName;
    sds ProductName;
    sds X509Country;
    sds X509State;
    sds X509City;
    X509* CaCrt;
    EVP_PKEY* Key;
    X509_NAME* Name;
    X509_REQ* Csr;
    X509* Crt;
    STACK_OF(X509_INFO)* CrtChain;
};

void Vm_Tls_InitializeContext(VmTlsContext* context);
// Frees everything the context holds and clears each field; `error`
// (optional) keeps its first error.
void Vm_Tls_FinalizeContext(VmTlsContext* context, VmError** error);

// The ten identity options of vemra.device, in order; the first missing one
// ends the reading with "Unable to lookup <option>".
[[nodiscard]] VmError* Vm_Tls_LoadFromUci(VmTlsContext* context, struct uci_context* uciContext);
// C, ST, L, O and CN = "<vendorId> <productId>-<serial>".
[[nodiscard]] VmError* Vm_Tls_CreateX509Name(VmTlsContext* context);
// The key of the file, else a new 2048-bit RSA key written there.
[[nodiscard]] VmError* Vm_Tls_ReadOrCreateKey(VmTlsContext* context, const char* path);
// The request of the file when its key and subject fit, else a new one
// (SHA-256) written there.
[[nodiscard]] VmError* Vm_Tls_ReadOrCreateCsr(VmTlsContext* context, const char* path);
// The certificate of the file when its key and subject fit, else none.
[[nodiscard]] VmError* Vm_Tls_ReadCrt(VmTlsContext* context, const char* path);
// Writes a new self-signed certificate (version 3, serial 1, valid
// 2018-01-01 to 2038-01-01, SHA-256); the context does not keep it.
[[nodiscard]] VmError* Vm_Tls_CreateSelfSignedCrt(VmTlsContext* context, const char* path);
// Vm_Tls_ReadCrt, and when that finds none, Vm_Tls_CreateSelfSignedCrt.
[[nodiscard]] VmError* Vm_Tls_ReadOrCreateSelfSignedCrt(VmTlsContext* context, const char* path);
// "Unable to read CA CRT", "Unable to parse CA CRT".
[[nodiscard]] VmError* Vm_Tls_ReadCaCrt(VmTlsContext* context, const char* path);
// Every PEM item of the file as the chain, else none.
[[nodiscard]] VmError* Vm_Tls_ReadCrtChain(VmTlsContext* context, const char* path);
