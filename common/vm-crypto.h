// libsodium primitives behind checked operations: random bytes, secret-key
// boxes (XSalsa20-Poly1305), public-key boxes (X25519), sealed boxes,
// detached Ed25519 signatures, BLAKE2b generic hashing, password hash
// strings (Argon2id) and memory wiping.
//
// libsodium is initialised once, on the first call that needs it.
//
// Arguments are checked first; a failed check is an "Assert" error
// "Assertion failed: <condition>". Keys, nonces, signatures and hashes live in
// caller buffers of the sizes below. Cipher and plain texts are handed out as
// new `sds` strings of exactly the result length into an out slot that must
// be empty on entry; on failure the slot stays empty. A plain text that came
// out of a decryption may be key material: release it with
// Vm_Crypto_ShredAndFreeSds, wipe 32-byte secret-box keys with
// Vm_Crypto_SecretBox_ShredKey and any other secret buffer with
// Vm_Crypto_ZeroMemory.
#pragma once

#include <sodium.h>
#include <stddef.h>

#include "sds.h"
#include "vm-error.h"

constexpr size_t VM_CRYPTO_SECRETBOX_KEYBYTES = crypto_secretbox_KEYBYTES;      // 32
constexpr size_t VM_CRYPTO_SECRETBOX_NONCEBYTES = crypto_secretbox_NONCEBYTES;  // 24
constexpr size_t VM_CRYPTO_SECRETBOX_MACBYTES = crypto_secretbox_MACBYTES;      // 16
constexpr size_t VM_CRYPTO_BOX_PUBLICKEYBYTES = crypto_box_PUBLICKEYBYTES;      // 32
constexpr size_t VM_CRYPTO_BOX_SECRETKEYBYTES = crypto_box_SECRETKEYBYTES;      // 32
constexpr size_t VM_CRYPTO_BOX_NONCEBYTES = crypto_box_NONCEBYTES;              // 24
constexpr size_t VM_CRYPTO_BOX_MACBYTES = crypto_box_MACBYTES;                  // 16
constexpr size_t VM_CRYPTO_SEALBYTES = crypto_box_SEALBYTES;                    // 48
constexpr size_t VM_CRYPTO_SIGN_PUBLICKEYBYTES = crypto_sign_PUBLICKEYBYTES;    // 32
constexpr size_t VM_CRYPTO_SIGN_SECRETKEYBYTES = crypto_sign_SECRETKEYBYTES;    // 64
constexpr size_t VM_CRYPTO_SIGN_BYTES = crypto_sign_BYTES;                      // 64
constexpr size_t VM_CRYPTO_GENERICHASH_BYTES = crypto_generichash_BYTES;        // 32
constexpr size_t VM_CRYPTO_GENERICHASH_KEYBYTES = crypto_generichash_KEYBYTES;  // 32
// A password hash record: a NUL-terminated hash string of at most 127 characters.
constexpr size_t VM_CRYPTO_PWHASH_BYTES = crypto_pwhash_STRBYTES;  // 128

// ---- wiping ------------------------------------------------------------------

// Wipes the buffer; a null buffer or length 0 does nothing.
void Vm_Crypto_ZeroMemory(void* Buffer, size_t Length);
// Takes the string out of the slot (clearing it), wipes its whole allocation
// and frees it; a null or empty slot is ignored.
void Vm_Crypto_ShredAndFreeSds(sds* pString);

// ---- random ------------------------------------------------------------------

VmError* Vm_Crypto_RandomBytes_Generate(void* Buffer, size_t Length);

// ---- secret-key box ------------------------------------------------------------

VmError* Vm_Crypto_SecretBox_GenerateKey(unsigned char* Key);
// Wipes a 32-byte key; null is ignored.
void Vm_Crypto_SecretBox_ShredKey(unsigned char* Key);
VmError* Vm_Crypto_SecretBox_GenerateNonce(unsigned char* Nonce);
// Cipher text of MessageLength + 16 bytes; "Unable to encrypt".
VmError* Vm_Crypto_SecretBox_Encrypt(const void* Message, size_t MessageLength, const unsigned char* Nonce,
                                     const unsigned char* Key, sds* pCiphertext);
// Plain text of CiphertextLength - 16 bytes; a forged or damaged cipher text
// or a wrong key or nonce gives "Unable to decrypt".
VmError* Vm_Crypto_SecretBox_Decrypt(const void* Ciphertext, size_t CiphertextLength, const unsigned char* Nonce,
                                     const unsigned char* Key, sds* pMessage);

// ---- public-key box ------------------------------------------------------------

VmError* Vm_Crypto_Box_GenerateKeyPair(unsigned char* PublicKey, unsigned char* SecretKey);
VmError* Vm_Crypto_Box_GenerateNonce(unsigned char* Nonce);
// From the own secret key to the peer's public key; "Unable to encrypt".
VmError* Vm_Crypto_Box_Encrypt(const void* Message, size_t MessageLength, const unsigned char* Nonce,
                               const unsigned char* PublicKey, const unsigned char* SecretKey, sds* pCiphertext);
// "Unable to decrypt".
VmError* Vm_Crypto_Box_Decrypt(const void* Ciphertext, size_t CiphertextLength, const unsigned char* Nonce,
                               const unsigned char* PublicKey, const unsigned char* SecretKey, sds* pMessage);

// ---- sealed box (anonymous sender) ---------------------------------------------

// Cipher text of MessageLength + 48 bytes; "Unable to encrypt".
VmError* Vm_Crypto_SealedBox_Encrypt(const void* Message, size_t MessageLength, const unsigned char* PublicKey,
                                     sds* pCiphertext);
// Plain text of CiphertextLength - 48 bytes; "Unable to decrypt".
VmError* Vm_Crypto_SealedBox_Decrypt(const void* Ciphertext, size_t CiphertextLength,
                                     const unsigned char* PublicKey, const unsigned char* SecretKey, sds* pMessage);

// ---- signatures ----------------------------------------------------------------

// Public key 32 bytes, secret key 64 bytes.
VmError* Vm_Crypto_Sign_GenerateKeyPair(unsigned char* PublicKey, unsigned char* SecretKey);
// A detached 64-byte signature; "Unable to sign".
VmError* Vm_Crypto_Sign_Sign(const void* Message, size_t MessageLength, const unsigned char* SecretKey,
                             unsigned char* Signature);
// Success only for a valid signature; "Unable to verify signature" otherwise.
VmError* Vm_Crypto_Sign_Verify(const void* Message, size_t MessageLength, const unsigned char* PublicKey,
                               const unsigned char* Signature);

// ---- generic hash (BLAKE2b, 32 bytes) -------------------------------------------

// Keyed with a 32-byte key when Key is not null; "Unable to hash".
VmError* Vm_Crypto_GenericHash(const void* Message, size_t MessageLength, const unsigned char* Key,
                               unsigned char* Hash);
// The same hash over data given in pieces ("Unable to initialize hash",
// "Unable to update hash", "Unable to finalize hash"). Finalize wipes the state.
VmError* Vm_Crypto_GenericHash_Initialize(crypto_generichash_state* State, const unsigned char* Key);
VmError* Vm_Crypto_GenericHash_Update(crypto_generichash_state* State, const void* Message, size_t MessageLength);
VmError* Vm_Crypto_GenericHash_Finalize(crypto_generichash_state* State, unsigned char* Hash);

// ---- password hash strings --------------------------------------------------------

// Fills a hash record from stored text: at most 127 characters, terminated.
VmError* Vm_Crypto_PwHash_InitializeFromCString(char* Hash, const char* Text);
// Hashes a password into a record (operations limit 3, memory limit 1 MiB);
// "Unable to hash password".
VmError* Vm_Crypto_PwHash_Hash(const char* Password, size_t PasswordLength, char* Hash);
// *pIsValid = whether the password matches the record; a mismatch is no error.
VmError* Vm_Crypto_PwHash_Verify(const char* Password, size_t PasswordLength, const char* Hash, bool* pIsValid);
