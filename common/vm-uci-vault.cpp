/*
 * Keeps a text option encrypted in the configuration. Reading takes the option's text through
 * Base64 decoding and then decryption; writing encrypts, encodes and stores. The update first
 * reads the current value through the look-up, so that equal text ends without a write, and it
 * leaves the change counting to Vm_Uci_UpdateStringOption.
 */
#include "vm-uci-vault.h"

#include <string.h>

#include "vm-crypto.h"
#include "vm-sds-utils.h"
#include "vm-uci.h"
#include "vm-guards.h"

namespace {


}  // namespace

VmError* Vm_Uci_LookupEncryptedStringOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                            VmVaultContext* vaultContext, sds* outText) {
    VM_ASSERT(ctx != NULL);
    VM_ASSERT(ptr != NULL);
    VM_ASSERT(vaultContext != NULL);
    VM_ASSERT(outText != NULL);
    VM_ASSERT(*outText == NULL);
    // Null also comes back for a failed look-up or an option that is a list, so these too end as
    // "no value" without an error.
    const char* stored = Vm_Uci_LookupStringOption(ctx, ptr, optionName);
    if (stored == nullptr) return nullptr;
    sds decoded = nullptr;
    VM_TRY(Vm_SdsUtils_Base64Decode(stored, &decoded));
    SdsPtr envelope(decoded);
    sds plain = nullptr;
    // The envelope is binary and may contain zero bytes, so its length comes from sdslen and not
    // from strlen.
    VM_TRY(Vm_Vault_Decrypt(vaultContext, envelope.get(), sdslen(envelope.get()), nullptr, 0, &plain));
    *outText = plain;
    return nullptr;
}

VmError* Vm_Uci_UpdateEncryptedStringOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                            VmVaultContext* vaultContext, const char* text, int* changes) {
    VM_ASSERT(optionName != NULL);
    sds currentText = nullptr;
    VmError* error = Vm_Uci_LookupEncryptedStringOption(ctx, ptr, optionName, vaultContext, &currentText);
    // Takes ownership before the error is examined, so each way out below releases the decrypted
    // text.
    SecretSdsPtr current(currentText);
    if (error != nullptr) {
        // Only an unreadable value is replaced; a store that cannot be
        // reached ("Posix") or a broken precondition still fails.
        if (error->Category == Vm_Error_GetPosixErrorCategory() ||
            error->Category == Vm_Error_GetAssertErrorCategory())
            return VM_ERROR_TRACE(error);
        VM_SYSLOG_NOTICE("Encrypted option '%s' no longer decrypts; it is overwritten", optionName);
        Vm_Error_FreeError(&error);
    }
    // Also reached after a value that did not decrypt, so such an option can still be deleted.
    if (text == nullptr) {
        VM_TRY(Vm_Uci_UpdateStringOption(ctx, ptr, optionName, nullptr, changes));
        return nullptr;
    }
    size_t length = strlen(text);
    // The lengths are compared first, which keeps memcmp inside both texts. A missing option
    // leaves current null and so differs even from an empty text, which then goes on to be
    // encrypted.
    if (current != nullptr && sdslen(current.get()) == length && memcmp(current.get(), text, length) == 0)
        return nullptr;
    sds envelopeText = nullptr;
    VM_TRY(Vm_Vault_Encrypt(vaultContext, text, length, "", nullptr, 0, &envelopeText));
    SdsPtr envelope(envelopeText);
    sds encodedText = nullptr;
    VM_TRY(Vm_SdsUtils_Base64Encode(envelope.get(), sdslen(envelope.get()), &encodedText));
    SdsPtr encoded(encodedText);
    VM_TRY(Vm_Uci_UpdateStringOption(ctx, ptr, optionName, encoded.get(), changes));
    return nullptr;
}
