/*
 * Wraps libsodium's boxes, signatures, hashes and password hashing in functions that report
 * failure as a VmError. Operations that produce a variable-length result go through __IntoNewSds,
 * which initializes the library, allocates the exact output size, runs the operation and hands the
 * string over only on success. The caller owns that string and can release it with
 * Vm_Crypto_ShredAndFreeSds. Keys, nonces, signatures and hashes are instead written to caller
 * buffers, which must have the size of the matching libsodium constant, since no length is passed.
 */
#include "vm-crypto.h"

#include <string.h>

// An output slot must exist and hold null on entry, so a string the caller still owns is not
// overwritten and leaked.
#define VM_ASSERT_EMPTY_OUT(p) \
    do {                       \
        VM_ASSERT((p) != NULL);  \
        VM_ASSERT(*(p) == NULL); \
    } while (0)

namespace {

// sodium_init is safe to call more than once, but only its first result counts.
VmError* __InitializeSodium() {
    // The static local runs sodium_init on the first call and keeps its result, so a failure is
    // reported on every later call too. The library returns 1 when it was already initialized,
    // hence the test for negative values only.
    static const int result = sodium_init();
    if (result < 0) return VM_ERROR_APP("Unable to initialize libsodium");
    return nullptr;
}

// With a null source sdsnewlen zero-fills the string. Length 0 gives an empty string, not null, so
// null can only mean that allocation failed.
VmError* __AllocateZeroed(size_t length, sds* out) {
    *out = sdsnewlen(nullptr, length);
    if (*out == nullptr) return VM_ERROR_APP("Unable to allocate memory");
    return nullptr;
}

// Runs a libsodium operation into a new zero-filled string of `length` bytes
// and hands it out; any failure wipes it and gives `failure`.
template <typename Operation>
VmError* __IntoNewSds(size_t length, sds* out, const char* failure, Operation operation) {
    VM_TRY(__InitializeSodium());
    // The work is done on a local string, so the caller's slot stays null on every failure path.
    sds result = nullptr;
    VM_TRY(__AllocateZeroed(length, &result));
    if (operation((unsigned char*)result) != 0) {
        // The output may be partly written when an operation fails, so it is wiped before it is
        // freed.
        Vm_Crypto_ShredAndFreeSds(&result);
        return VM_ERROR_APP("%s", failure);
    }
    *out = result;
    return nullptr;
}

}  // namespace

// sodium_memzero is used because a plain memset of memory that is not read again may be optimized
// away.
void Vm_Crypto_ZeroMemory(void* Buffer, size_t Length) {
    if (Buffer == nullptr || Length == 0) return;
    sodium_memzero(Buffer, Length);
}

// Takes the address of the string pointer so that it can null it, which makes a second call on the
// same slot harmless.
void Vm_Crypto_ShredAndFreeSds(sds* pString) {
    if (pString == nullptr || *pString == nullptr) return;
    sds s = *pString;
    *pString = nullptr;
    // Wipes the whole capacity and the terminator, not just the current length, because a string
    // that was shortened can still hold old bytes past its end. The sds header in front is left
    // intact, since sdsfree needs it to find the allocation.
    sodium_memzero(s, sdsalloc(s) + 1);
    sdsfree(s);
}

// Buffer must be non-null even when Length is 0.
VmError* Vm_Crypto_RandomBytes_Generate(void* Buffer, size_t Length) {
    VM_ASSERT(Buffer != NULL);
    VM_TRY(__InitializeSodium());
    randombytes_buf(Buffer, Length);
    return nullptr;
}

// ---- secret-key box ------------------------------------------------------------

VmError* Vm_Crypto_SecretBox_GenerateKey(unsigned char* Key) {
    VM_ASSERT(Key != NULL);
    VM_TRY(__InitializeSodium());
    crypto_secretbox_keygen(Key);
    return nullptr;
}

// A null Key is accepted, because Vm_Crypto_ZeroMemory ignores it.
void Vm_Crypto_SecretBox_ShredKey(unsigned char* Key) { Vm_Crypto_ZeroMemory(Key, crypto_secretbox_KEYBYTES); }

VmError* Vm_Crypto_SecretBox_GenerateNonce(unsigned char* Nonce) {
    VM_ASSERT(Nonce != NULL);
    // The nonce is long enough (24 bytes) to be drawn at random for each message. It is not
    // secret, but decryption needs the same one.
    VM_TRY(Vm_Crypto_RandomBytes_Generate(Nonce, crypto_secretbox_NONCEBYTES));
    return nullptr;
}

// The result is the 16-byte authentication tag followed by the encrypted bytes, so 100 bytes
// become 116. The nonce is not part of it and must be stored or sent separately.
VmError* Vm_Crypto_SecretBox_Encrypt(const void* Message, size_t MessageLength, const unsigned char* Nonce,
                                     const unsigned char* Key, sds* pCiphertext) {
    VM_ASSERT(Message != NULL);
    VM_ASSERT(Nonce != NULL);
    VM_ASSERT(Key != NULL);
    VM_ASSERT_EMPTY_OUT(pCiphertext);
    // Checked before the tag size is added below, so that the sum cannot wrap around to a small
    // allocation.
    if (MessageLength > crypto_secretbox_MESSAGEBYTES_MAX) return VM_ERROR_APP("Unable to encrypt");
    VM_TRY(__IntoNewSds(MessageLength + crypto_secretbox_MACBYTES, pCiphertext, "Unable to encrypt",
                        [&](unsigned char* out) {
                            return crypto_secretbox_easy(out, (const unsigned char*)Message, MessageLength,
                                                         Nonce, Key);
                        }));
    return nullptr;
}

VmError* Vm_Crypto_SecretBox_Decrypt(const void* Ciphertext, size_t CiphertextLength, const unsigned char* Nonce,
                                     const unsigned char* Key, sds* pMessage) {
    VM_ASSERT(Ciphertext != NULL);
    // Keeps the subtraction below from wrapping. A ciphertext of exactly the tag size is valid and
    // decrypts to an empty string.
    VM_ASSERT(CiphertextLength >= crypto_secretbox_MACBYTES);
    VM_ASSERT(Nonce != NULL);
    VM_ASSERT(Key != NULL);
    VM_ASSERT_EMPTY_OUT(pMessage);
    VM_TRY(__IntoNewSds(CiphertextLength - crypto_secretbox_MACBYTES, pMessage, "Unable to decrypt",
                        [&](unsigned char* out) {
                            // The tag is verified as part of opening, so a wrong key, a wrong
                            // nonce or altered bytes all end in the same "Unable to decrypt" and
                            // no plaintext is handed out.
                            return crypto_secretbox_open_easy(out, (const unsigned char*)Ciphertext,
                                                              CiphertextLength, Nonce, Key);
                        }));
    return nullptr;
}

// ---- public-key box ------------------------------------------------------------

VmError* Vm_Crypto_Box_GenerateKeyPair(unsigned char* PublicKey, unsigned char* SecretKey) {
    VM_ASSERT(PublicKey != NULL);
    VM_ASSERT(SecretKey != NULL);
    VM_TRY(__InitializeSodium());
    crypto_box_keypair(PublicKey, SecretKey);
    return nullptr;
}

VmError* Vm_Crypto_Box_GenerateNonce(unsigned char* Nonce) {
    VM_ASSERT(Nonce != NULL);
    VM_TRY(Vm_Crypto_RandomBytes_Generate(Nonce, crypto_box_NONCEBYTES));
    return nullptr;
}

// PublicKey is the recipient's and SecretKey the sender's; together they give the shared key that
// encrypts and authenticates the message.
VmError* Vm_Crypto_Box_Encrypt(const void* Message, size_t MessageLength, const unsigned char* Nonce,
                               const unsigned char* PublicKey, const unsigned char* SecretKey, sds* pCiphertext) {
    VM_ASSERT(Message != NULL);
    VM_ASSERT(Nonce != NULL);
    VM_ASSERT(PublicKey != NULL);
    VM_ASSERT(SecretKey != NULL);
    VM_ASSERT_EMPTY_OUT(pCiphertext);
    if (MessageLength > crypto_box_MESSAGEBYTES_MAX) return VM_ERROR_APP("Unable to encrypt");
    VM_TRY(__IntoNewSds(MessageLength + crypto_box_MACBYTES, pCiphertext, "Unable to encrypt",
                        [&](unsigned char* out) {
                            return crypto_box_easy(out, (const unsigned char*)Message, MessageLength, Nonce,
                                                   PublicKey, SecretKey);
                        }));
    return nullptr;
}

// The key roles are swapped from encryption: PublicKey is the sender's and SecretKey the
// recipient's. The nonce must be the one used to encrypt.
VmError* Vm_Crypto_Box_Decrypt(const void* Ciphertext, size_t CiphertextLength, const unsigned char* Nonce,
                               const unsigned char* PublicKey, const unsigned char* SecretKey, sds* pMessage) {
    VM_ASSERT(Ciphertext != NULL);
    VM_ASSERT(CiphertextLength >= crypto_box_MACBYTES);
    VM_ASSERT(Nonce != NULL);
    VM_ASSERT(PublicKey != NULL);
    VM_ASSERT(SecretKey != NULL);
    VM_ASSERT_EMPTY_OUT(pMessage);
    VM_TRY(__IntoNewSds(CiphertextLength - crypto_box_MACBYTES, pMessage, "Unable to decrypt",
                        [&](unsigned char* out) {
                            return crypto_box_open_easy(out, (const unsigned char*)Ciphertext, CiphertextLength,
                                                        Nonce, PublicKey, SecretKey);
                        }));
    return nullptr;
}

// ---- sealed box ----------------------------------------------------------------

VmError* Vm_Crypto_SealedBox_Encrypt(const void* Message, size_t MessageLength, const unsigned char* PublicKey,
                                     sds* pCiphertext) {
    VM_ASSERT(Message != NULL);
    VM_ASSERT(PublicKey != NULL);
    VM_ASSERT_EMPTY_OUT(pCiphertext);
    if (MessageLength > crypto_box_MESSAGEBYTES_MAX - crypto_box_SEALBYTES) return VM_ERROR_APP("Unable to encrypt");
    VM_TRY(__IntoNewSds(MessageLength + crypto_box_SEALBYTES, pCiphertext, "Unable to encrypt",
                        [&](unsigned char* out) {
                            return crypto_box_seal(out, (const unsigned char*)Message, MessageLength, PublicKey);
                        }));
    return nullptr;
}

// The recipient's public key is required besides the secret one, because the nonce is derived from
// it and the one-time public key.
VmError* Vm_Crypto_SealedBox_Decrypt(const void* Ciphertext, size_t CiphertextLength,
                                     const unsigned char* PublicKey, const unsigned char* SecretKey, sds* pMessage) {
    VM_ASSERT(Ciphertext != NULL);
    VM_ASSERT(CiphertextLength >= crypto_box_SEALBYTES);
    VM_ASSERT(PublicKey != NULL);
    VM_ASSERT(SecretKey != NULL);
    VM_ASSERT_EMPTY_OUT(pMessage);
    VM_TRY(__IntoNewSds(CiphertextLength - crypto_box_SEALBYTES, pMessage, "Unable to decrypt",
                        [&](unsigned char* out) {
                            return crypto_box_seal_open(out, (const unsigned char*)Ciphertext, CiphertextLength,
                                                        PublicKey, SecretKey);
                        }));
    return nullptr;
}

// ---- signatures ----------------------------------------------------------------

VmError* Vm_Crypto_Sign_GenerateKeyPair(unsigned char* PublicKey, unsigned char* SecretKey) {
    VM_ASSERT(PublicKey != NULL);
    VM_ASSERT(SecretKey != NULL);
    VM_TRY(__InitializeSodium());
    crypto_sign_keypair(PublicKey, SecretKey);
    return nullptr;
}

VmError* Vm_Crypto_Sign_Sign(const void* Message, size_t MessageLength, const unsigned char* SecretKey,
                             unsigned char* Signature) {
    VM_ASSERT(Message != NULL);
    VM_ASSERT(SecretKey != NULL);
    VM_ASSERT(Signature != NULL);
    VM_TRY(__InitializeSodium());
    // The signature is detached, so the message is not copied. The length output is null because
    // the size is fixed at crypto_sign_BYTES.
    if (crypto_sign_detached(Signature, nullptr, (const unsigned char*)Message, MessageLength, SecretKey) != 0)
        return VM_ERROR_APP("Unable to sign");
    return nullptr;
}

// A signature that does not match is returned as an error, unlike in Vm_Crypto_PwHash_Verify,
// where a mismatch only clears a flag.
VmError* Vm_Crypto_Sign_Verify(const void* Message, size_t MessageLength, const unsigned char* PublicKey,
                               const unsigned char* Signature) {
    VM_ASSERT(Message != NULL);
    VM_ASSERT(PublicKey != NULL);
    VM_ASSERT(Signature != NULL);
    VM_TRY(__InitializeSodium());
    if (crypto_sign_verify_detached(Signature, (const unsigned char*)Message, MessageLength, PublicKey) != 0)
        return VM_ERROR_APP("Unable to verify signature");
    return nullptr;
}

// ---- generic hash ----------------------------------------------------------------

VmError* Vm_Crypto_GenericHash(const void* Message, size_t MessageLength, const unsigned char* Key,
                               unsigned char* Hash) {
    VM_ASSERT(Message != NULL);
    VM_ASSERT(Hash != NULL);
    VM_TRY(__InitializeSodium());
    // Key is optional: null gives an unkeyed hash, and the key length must then be 0. A non-null
    // Key must hold crypto_generichash_KEYBYTES bytes.
    if (crypto_generichash(Hash, crypto_generichash_BYTES, (const unsigned char*)Message, MessageLength, Key,
                           Key != nullptr ? crypto_generichash_KEYBYTES : 0) != 0)
        return VM_ERROR_APP("Unable to hash");
    return nullptr;
}

// Starts a hash over several pieces: Initialize, any number of Update calls, then Finalize. Key
// and output lengths match those of Vm_Crypto_GenericHash, so the same bytes give the same hash
// however they are split.
VmError* Vm_Crypto_GenericHash_Initialize(crypto_generichash_state* State, const unsigned char* Key) {
    VM_ASSERT(State != NULL);
    VM_TRY(__InitializeSodium());
    if (crypto_generichash_init(State, Key, Key != nullptr ? crypto_generichash_KEYBYTES : 0,
                                crypto_generichash_BYTES) != 0)
        return VM_ERROR_APP("Unable to initialize hash");
    return nullptr;
}

// Does not initialize libsodium itself; it relies on State having been through Initialize.
VmError* Vm_Crypto_GenericHash_Update(crypto_generichash_state* State, const void* Message, size_t MessageLength) {
    VM_ASSERT(State != NULL);
    VM_ASSERT(Message != NULL);
    if (crypto_generichash_update(State, (const unsigned char*)Message, MessageLength) != 0)
        return VM_ERROR_APP("Unable to update hash");
    return nullptr;
}

VmError* Vm_Crypto_GenericHash_Finalize(crypto_generichash_state* State, unsigned char* Hash) {
    VM_ASSERT(State != NULL);
    VM_ASSERT(Hash != NULL);
    int result = crypto_generichash_final(State, Hash, crypto_generichash_BYTES);
    // Wiped before the result is checked, so no state derived from the key or message remains even
    // on failure. State needs a new Initialize before it is used again.
    Vm_Crypto_ZeroMemory(State, sizeof(*State));
    if (result != 0) return VM_ERROR_APP("Unable to finalize hash");
    return nullptr;
}

// ---- password hash strings --------------------------------------------------------

VmError* Vm_Crypto_PwHash_InitializeFromCString(char* Hash, const char* Text) {
    VM_ASSERT(Hash != NULL);
    // The limit leaves room for at least one terminator, which Vm_Crypto_PwHash_Verify looks for;
    // longer text is cut at 127 bytes.
    size_t length = Text != nullptr ? strnlen(Text, crypto_pwhash_STRBYTES - 1) : 0;
    if (length != 0) memcpy(Hash, Text, length);
    memset(Hash + length, 0, crypto_pwhash_STRBYTES - length);
    return nullptr;
}

VmError* Vm_Crypto_PwHash_Hash(const char* Password, size_t PasswordLength, char* Hash) {
    VM_ASSERT(Password != NULL);
    VM_ASSERT(Hash != NULL);
    VM_TRY(__InitializeSodium());
    // The arguments 3 and 1048576 are the operations limit and the memory limit in bytes (1 MiB).
    // Both are stored in the hash string with a random salt, so changing them here leaves existing
    // records verifiable, and hashing one password twice gives different strings.
    if (crypto_pwhash_str(Hash, Password, PasswordLength, 3, 1048576) != 0)
        return VM_ERROR_APP("Unable to hash password");
    return nullptr;
}

// A wrong password or a malformed record is not an error: the call returns null and leaves the
// flag false. Callers must therefore test both the error and the flag.
VmError* Vm_Crypto_PwHash_Verify(const char* Password, size_t PasswordLength, const char* Hash, bool* pIsValid) {
    VM_ASSERT(Password != NULL);
    VM_ASSERT(Hash != NULL);
    VM_ASSERT(pIsValid != NULL);
    *pIsValid = false;
    VM_TRY(__InitializeSodium());
    // A record is only read up to its terminator, which must lie within it.
    if (memchr(Hash, '\0', crypto_pwhash_STRBYTES) == nullptr) return nullptr;
    *pIsValid = crypto_pwhash_str_verify(Hash, Password, PasswordLength) == 0;
    return nullptr;
}
