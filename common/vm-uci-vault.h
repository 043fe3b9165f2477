// Encrypted configuration options: settings that must not lie in the clear
// in the configuration store (options named "enc...", such as encPassword).
//
// The option holds one line of standard Base64 of an encrypted envelope of
// the secret store (vm-vault.h) made with the empty key identifier and no
// additional data; the text is encrypted without its terminating NUL. Only
// this device's store can open it again.
//
// The UCI context, lookup record and change counter work as in vm-uci.h.
#pragma once

#include <uci.h>

#include "sds.h"
#include "vm-error.h"
#include "vm-vault.h"

// The decrypted text of the option into *outText (must be null on entry), or
// null when the option does not exist (the store is then not asked). A value
// that does not decrypt is an error.
VmError* Vm_Uci_LookupEncryptedStringOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                            VmVaultContext* vaultContext, sds* outText);

// Stores `text` encrypted, or deletes the option for a null text, and counts
// one change, but only when the plain text differs from the one stored: the
// same text again writes nothing. Every write makes a new envelope (new data
// key and nonce). A stored value that no longer decrypts (the device key was
// replaced, the text was damaged) is overwritten and a notice logged; a
// store that cannot be reached fails the update and leaves the option.
VmError* Vm_Uci_UpdateEncryptedStringOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                            VmVaultContext* vaultContext, const char* text, int* changes);
