// Device certificates.
#include "vm-tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>

#include <memory>

#include "vm-file-utils.h"
#include "vm-guards.h"
#include "vm-uci.h"

namespace {

constexpr int kKeyBits = 2048;
// Fixed dates make the validity period independent of the device's clock at the moment the
// certificate is created.
constexpr time_t kNotBefore = 1514764800;  // 2018-01-01 00:00:00 UTC
constexpr time_t kNotAfter = 2145916800;   // 2038-01-01 00:00:00 UTC

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct X509Deleter {
    void operator()(X509* crt) const { X509_free(crt); }
};
struct X509ReqDeleter {
    void operator()(X509_REQ* req) const { X509_REQ_free(req); }
};
struct EvpKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// "<text> (<code>) <OpenSSL's text>" of the newest queued error; the queue
// is emptied so that a later error does not carry this one's code.
VmError* __OpenSslError(const char* file, int line, const char* func, const char* text) {
    // The code is 0 when OpenSSL queued nothing, as when two keys are merely different; the text
    // then still names the step that failed.
    unsigned long code = ERR_peek_last_error();
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    return Vm_Error_CreateError(file, line, func, Vm_Error_GetOpenSslErrorCategory(),
                                sdscatprintf(sdsempty(), "%s (%d) %s", text, static_cast<int>(code), reason));
}
// A macro, so that the recorded file, line and function are those of the failing step and not of
// the helper.
#define VM_ERROR_OPENSSL(text) __OpenSslError(__FILE__, __LINE__, __func__, (text))

// A file opened for reading through a BIO; "<text>" as an OpenSsl error
// when it cannot be opened.
VmError* __OpenForReading(const char* path, const char* text, BioPtr* out) {
    // A null path counts as a file that cannot be opened. Vm_Tls_ReadCrt, Vm_Tls_ReadCaCrt and
    // Vm_Tls_ReadCrtChain rely on this, as they do not assert their path.
    BIO* bio = path != nullptr ? BIO_new_file(path, "r") : nullptr;
    if (bio == nullptr) return VM_ERROR_OPENSSL(text);
    out->reset(bio);
    return nullptr;
}

// Writes what the writer puts into a memory BIO to the path, replacing the
// file whole. Key material goes through secure memory and a 0600 file.
template <typename Writer>
VmError* __WritePem(const char* path, bool secret, const char* text, Writer writer) {
    BioPtr bio(BIO_new(secret ? BIO_s_secmem() : BIO_s_mem()));
    // The PEM text is completed in memory before the path is touched, so a writer that fails
    // leaves an existing file alone.
    if (bio == nullptr || writer(bio.get()) != 1) return VM_ERROR_OPENSSL(text);
    char* bytes = nullptr;
    // bytes points into the BIO's own buffer and is no copy, so the BIO has to live until the file
    // has been written.
    long length = BIO_get_mem_data(bio.get(), &bytes);
    if (length <= 0 || bytes == nullptr) return VM_ERROR_OPENSSL(text);
    unsigned flags = VM_FILE_WRITE_DURABLE | (secret ? VM_FILE_WRITE_SECRET : 0u);
    VmError* error = Vm_FileUtils_WriteToFileWithFlags(bytes, static_cast<size_t>(length), path, flags);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    return nullptr;
}

// For failures that are not passed on, because the caller creates a replacement or leaves a field
// empty. It frees the error, so the caller's pointer must not be used again.
void __DropError(VmError* error) {
    Vm_Error_PrintErrorIfDebug(error);
    Vm_Error_FreeError(&error);
}

VmError* __ReadKey(const char* path, EVP_PKEY** out) {
    BioPtr bio;
    VM_TRY(__OpenForReading(path, "Unable to open key", &bio));
    // No passphrase callback is given, which matches the unencrypted key that
    // Vm_Tls_ReadOrCreateKey writes.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return VM_ERROR_OPENSSL("Unable to read key");
    *out = key;
    return nullptr;
}

// Accepts a stored request only if it belongs to the key and the name now in the context, so both
// must be set. After a change of the serial, for instance, the name differs and the old file is
// rejected. The caller owns *out, which is set only on success.
VmError* __ReadFittingCsr(VmTlsContext* context, const char* path, X509_REQ** out) {
    BioPtr bio;
    VM_TRY(__OpenForReading(path, "Unable to open CSR", &bio));
    std::unique_ptr<X509_REQ, X509ReqDeleter> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (req == nullptr) return VM_ERROR_OPENSSL("Unable to read CSR");
    // A borrowed pointer that belongs to the request, so it is not freed here.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    // The result is compared with 1 because EVP_PKEY_eq also returns negative values, for keys of
    // different types for example, and these would count as true.
    if (key == nullptr || EVP_PKEY_eq(key, context->Key) != 1) return VM_ERROR_OPENSSL("Unable to compare CSR key");
    if (X509_NAME_cmp(X509_REQ_get_subject_name(req.get()), context->Name) != 0)
        return VM_ERROR_OPENSSL("Unable to compare CSR subject names");
    *out = req.release();
    return nullptr;
}

VmError* __CreateCsr(VmTlsContext* context, X509_REQ** out) {
    std::unique_ptr<X509_REQ, X509ReqDeleter> req(X509_REQ_new());
    // Version number 0 means version 1, the only one defined for requests. The setters do not take
    // over the context's key and name, so the context still frees its own.
    if (req == nullptr || X509_REQ_set_version(req.get(), 0) != 1 ||
        X509_REQ_set_pubkey(req.get(), context->Key) != 1 ||
        X509_REQ_set_subject_name(req.get(), context->Name) != 1)
        return VM_ERROR_OPENSSL("Unable to create CSR");
    // Signing comes last because the signature covers the fields set above. It returns the
    // signature's size, not 1, hence the test for a positive number.
    if (X509_REQ_sign(req.get(), context->Key, EVP_sha256()) <= 0) return VM_ERROR_OPENSSL("Unable to sign CSR");
    *out = req.release();
    return nullptr;
}

// The counterpart of __ReadFittingCsr for certificates. Only key and subject are compared, not the
// issuer, so a certificate signed by a CA fits as well as a self-signed one.
VmError* __ReadFittingCrt(VmTlsContext* context, const char* path, X509** out) {
    BioPtr bio;
    VM_TRY(__OpenForReading(path, "Unable to read CRT", &bio));
    std::unique_ptr<X509, X509Deleter> crt(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (crt == nullptr) return VM_ERROR_OPENSSL("Unable to parse CRT");
    EVP_PKEY* key = X509_get0_pubkey(crt.get());
    if (key == nullptr || EVP_PKEY_eq(key, context->Key) != 1) return VM_ERROR_OPENSSL("Unable to compare CRT key");
    if (X509_NAME_cmp(X509_get_subject_name(crt.get()), context->Name) != 0)
        return VM_ERROR_OPENSSL("Unable to compare CRT subject name");
    *out = crt.release();
    return nullptr;
}

}  // namespace

void Vm_Tls_InitializeContext(VmTlsContext* context) {
    // Overwrites the fields without freeing them, so it is for a context that owns nothing yet;
    // one in use goes through Vm_Tls_FinalizeContext first.
    if (context != nullptr) *context = VmTlsContext{};
}

// Frees what the context owns but not the context itself. Every field is set to null after it is
// freed, so a second call does no harm and the context can be filled again.
void Vm_Tls_FinalizeContext(VmTlsContext* context, VmError** error) {
    (void)error;
    if (context == nullptr) return;
    // Frees the stack together with its entries.
    sk_X509_INFO_pop_free(context->CrtChain, X509_INFO_free);
    context->CrtChain = nullptr;
    X509_free(context->Crt);
    context->Crt = nullptr;
    X509_REQ_free(context->Csr);
    context->Csr = nullptr;
    X509_NAME_free(context->Name);
    context->Name = nullptr;
    EVP_PKEY_free(context->Key);
    context->Key = nullptr;
    X509_free(context->CaCrt);
    context->CaCrt = nullptr;
    // Every string that Vm_Tls_LoadFromUci fills has to be listed here, or it leaks.
    sds* strings[] = {&context->Serial,      &context->Build,      &context->Version,    &context->VendorId,
                      &context->ProductId,   &context->VendorName, &context->ProductName, &context->X509Country,
                      &context->X509State,   &context->X509City};
    for (sds* slot : strings) {
        sdsfree(*slot);
        *slot = nullptr;
    }
}

VmError* Vm_Tls_LoadFromUci(VmTlsContext* context, struct uci_context* uciContext) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(uciContext != nullptr);
    // Ties each option name to the field that receives it. A new option needs a line here and its
    // field in the list of Vm_Tls_FinalizeContext.
    const struct {
        const char* Option;
        sds* Slot;
    } options[] = {{"serial", &context->Serial},           {"build", &context->Build},
                   {"version", &context->Version},         {"vendorId", &context->VendorId},
                   {"productId", &context->ProductId},     {"vendorName", &context->VendorName},
                   {"productName", &context->ProductName}, {"x509Country", &context->X509Country},
                   {"x509State", &context->X509State},     {"x509City", &context->X509City}};
    for (const auto& option : options) {
        // Built anew for each option, so that nothing one lookup leaves in it reaches the next.
        uci_ptr device{};
        device.package = "vemra";
        device.section = "device";
        const char* value = Vm_Uci_LookupStringOption(uciContext, &device, option.Option);
        // All options are required and the first one missing ends the load. Fields filled before
        // it keep their new values, and finalizing the context frees them.
        if (value == nullptr) return VM_ERROR_APP("Unable to lookup %s", option.Option);
        sdsfree(*option.Slot);
        *option.Slot = sdsnew(value);
    }
    return nullptr;
}

VmError* Vm_Tls_CreateX509Name(VmTlsContext* context) {
    VM_ASSERT(context != nullptr);
    // These three make up the common name, so Vm_Tls_LoadFromUci has to run first.
    VM_ASSERT(context->VendorId != nullptr && context->ProductId != nullptr && context->Serial != nullptr);
    // Vendor "A1", product "B2" and serial "77" give "A1 B2-77".
    SdsGuard commonName(sdscatprintf(sdsempty(), "%1$s %2$s-%3$s", context->VendorId, context->ProductId,
                                     context->Serial));
    X509_NAME* name = X509_NAME_new();
    if (name == nullptr) return VM_ERROR_OPENSSL("Unable to create X509 name");
    const struct {
        const char* Field;
        const char* Value;
    } entries[] = {{"C", context->X509Country}, {"ST", context->X509State}, {"L", context->X509City},
                   {"O", context->VendorName},  {"CN", commonName.Text}};
    // Each entry is appended at the end, so the order of the table is the order in the name.
    // Comparing names depends on that order: changing it makes stored requests and certificates
    // unfit.
    for (const auto& entry : entries) {
        // The null test covers a missing setting as well as a common name that could not be built.
        // OpenSSL also rejects a country that is not exactly two characters long.
        if (entry.Value == nullptr ||
            X509_NAME_add_entry_by_txt(name, entry.Field, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(entry.Value), -1, -1, 0) != 1) {
            X509_NAME_free(name);
            return VM_ERROR_OPENSSL("Unable to add X509 name entry");
        }
    }
    // The former name is given up only once the new one is complete, so a failure leaves the
    // context unchanged.
    X509_NAME_free(context->Name);
    context->Name = name;
    return nullptr;
}

// Any failure to read, not just a missing file, leads to a new key that replaces the file. A
// request or certificate made for the old key then no longer fits, so the key has to be settled
// before those are read.
VmError* Vm_Tls_ReadOrCreateKey(VmTlsContext* context, const char* path) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(path != nullptr);
    EVP_PKEY* read = nullptr;
    VmError* readError = __ReadKey(path, &read);
    if (readError == nullptr) {
        EVP_PKEY_free(context->Key);
        context->Key = read;
        return nullptr;
    }
    __DropError(readError);
    std::unique_ptr<EVP_PKEY, EvpKeyDeleter> key(EVP_RSA_gen(kKeyBits));
    if (key == nullptr) return VM_ERROR_OPENSSL("Unable to generate key");
    // The key is stored before it enters the context, so a failed write does not leave the context
    // with a key that is missing on disk.
    VM_TRY(__WritePem(path, true, "Unable to write key", [&](BIO* bio) {
        // No cipher is given, so the PEM text is not encrypted.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }));
    EVP_PKEY_free(context->Key);
    context->Key = key.release();
    return nullptr;
}

VmError* Vm_Tls_ReadOrCreateCsr(VmTlsContext* context, const char* path) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(path != nullptr);
    VM_ASSERT(context->Key != nullptr);
    VM_ASSERT(context->Name != nullptr);
    X509_REQ* read = nullptr;
    // A request for another key or name fails here just as a missing file does, and is replaced
    // below.
    VmError* readError = __ReadFittingCsr(context, path, &read);
    if (readError == nullptr) {
        X509_REQ_free(context->Csr);
        context->Csr = read;
        return nullptr;
    }
    __DropError(readError);
    X509_REQ* made = nullptr;
    VM_TRY(__CreateCsr(context, &made));
    // Takes ownership at once, so that a failed write frees the new request.
    std::unique_ptr<X509_REQ, X509ReqDeleter> req(made);
    VM_TRY(__WritePem(path, false, "Unable to write CSR",
                      [&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, req.get()); }));
    X509_REQ_free(context->Csr);
    context->Csr = req.release();
    return nullptr;
}

VmError* Vm_Tls_ReadCrt(VmTlsContext* context, const char* path) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(context->Key != nullptr);
    VM_ASSERT(context->Name != nullptr);
    // The old certificate goes first, so that after a failed read the field is null and not out of
    // date.
    X509_free(context->Crt);
    context->Crt = nullptr;
    VmError* readError = __ReadFittingCrt(context, path, &context->Crt);
    // A missing or unfitting certificate is not returned as an error; the caller has to look at
    // context->Crt to learn the outcome.
    if (readError != nullptr) __DropError(readError);
    return nullptr;
}

VmError* Vm_Tls_CreateSelfSignedCrt(VmTlsContext* context, const char* path) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(path != nullptr);
    VM_ASSERT(context->Key != nullptr);
    VM_ASSERT(context->Name != nullptr);
    std::unique_ptr<X509, X509Deleter> crt(X509_new());
    // Version number 2 means X.509 version 3. Subject and issuer are the same name and the key is
    // the context's own, which is what makes the certificate self-signed. The chain stops at the
    // first step that fails.
    if (crt == nullptr || X509_set_version(crt.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(crt.get()), 1) != 1 ||
        ASN1_TIME_set(X509_getm_notBefore(crt.get()), kNotBefore) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(crt.get()), kNotAfter) == nullptr ||
        X509_set_subject_name(crt.get(), context->Name) != 1 || X509_set_issuer_name(crt.get(), context->Name) != 1 ||
        X509_set_pubkey(crt.get(), context->Key) != 1)
        return VM_ERROR_OPENSSL("Unable to create CRT");
    // Must follow all the setters, as a field changed after signing would no longer match the
    // signature.
    if (X509_sign(crt.get(), context->Key, EVP_sha256()) <= 0) return VM_ERROR_OPENSSL("Unable to sign CRT");
    VM_TRY(__WritePem(path, false, "Unable to write CRT", [&](BIO* bio) { return PEM_write_bio_X509(bio, crt.get()); }));
    return nullptr;
}

VmError* Vm_Tls_ReadOrCreateSelfSignedCrt(VmTlsContext* context, const char* path) {
    VM_TRY(Vm_Tls_ReadCrt(context, path));
    // The field decides and not the returned error, since Vm_Tls_ReadCrt succeeds without a usable
    // certificate too.
    if (context->Crt == nullptr) VM_TRY(Vm_Tls_CreateSelfSignedCrt(context, path));
    return nullptr;
}

VmError* Vm_Tls_ReadCaCrt(VmTlsContext* context, const char* path) {
    VM_ASSERT(context != nullptr);
    BioPtr bio;
    // Unlike in Vm_Tls_ReadCrt, a failure goes back to the caller, and the CA certificate loaded
    // before stays in place.
    VM_TRY(__OpenForReading(path, "Unable to read CA CRT", &bio));
    X509* crt = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (crt == nullptr) return VM_ERROR_OPENSSL("Unable to parse CA CRT");
    X509_free(context->CaCrt);
    context->CaCrt = crt;
    return nullptr;
}

VmError* Vm_Tls_ReadCrtChain(VmTlsContext* context, const char* path) {
    VM_ASSERT(context != nullptr);
    sk_X509_INFO_pop_free(context->CrtChain, X509_INFO_free);
    context->CrtChain = nullptr;
    BioPtr bio;
    VmError* error = __OpenForReading(path, "Unable to read CRT chain", &bio);
    if (error == nullptr) {
        context->CrtChain = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
        // A file without any PEM entry gives an empty stack. It is turned into null, so that a
        // chain that is not null has at least one entry. With no entries inside, freeing the stack
        // alone is enough.
        if (context->CrtChain != nullptr && sk_X509_INFO_num(context->CrtChain) == 0) {
            sk_X509_INFO_free(context->CrtChain);
            context->CrtChain = nullptr;
        }
        if (context->CrtChain == nullptr) error = VM_ERROR_OPENSSL("Unable to parse CRT chain");
    }
    // The chain is optional: the failure is dropped and a null CrtChain tells the caller that
    // there is none.
    if (error != nullptr) __DropError(error);
    return nullptr;
}
