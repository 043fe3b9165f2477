/*
 * Tests a cryptographic wrapper: three encryption schemes, signatures, hashes, password records,
 * wiping and random bytes. Keys holds the key material a test needs and wipes its secret parts
 * when it goes out of scope, while Schemes binds it into a table so that one loop can drive all
 * three encryption schemes. A Python process serves as the independent peer, with data passed both
 * ways as hex text. Encrypt and decrypt calls refuse an out slot that is not null, so a slot has
 * to be cleared between uses.
 */
#include "vm-crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing-helpers.h"
#include "vm-sds-utils.h"

namespace {

using testing_helpers::Headline;
using testing_helpers::Shell;
using testing_helpers::Str;

using Bytes = std::vector<unsigned char>;

Bytes Random(size_t n) {
    Bytes bytes(n);
    VmErrorPtr error(Vm_Crypto_RandomBytes_Generate(bytes.data(), n));
    EXPECT_EQ(error, nullptr);
    return bytes;
}

std::string Hex(const void* data, size_t n) {
    sds hex = nullptr;
    VmErrorPtr error(Vm_SdsUtils_HexEncode(data, n, &hex));
    std::string text = Str(hex);
    sdsfree(hex);
    // Without the quotes the shell would see no argument at all, and the ones after it would each
    // move up a place.
    return text.empty() ? "''" : text;  // an empty argument for the peer
}
std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }
// The length comes from the sds header, so zero bytes inside the data are kept. A plain char array
// would also pick this overload and has no such header, so it must be wrapped in std::string
// first, as the password records below are.
std::string Hex(const sds s) { return Hex(s, sdslen(s)); }

std::string Unhex(const std::string& hex) {
    std::string bytes;
    // Each pair of digits makes one byte, so "0a1f" gives 0A and 1F; a lone last digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The PyNaCl peer: one operation, hex arguments, one line of output.
std::string Peer(const std::string& op, const std::vector<std::string>& hexArgs) {
    // The arguments enter the shell command unquoted, so callers may pass only hex text.
    // VM_SOURCE_DIR has to be a string literal for the path to join at compile time.
    std::string command = "/usr/bin/python3 " VM_SOURCE_DIR "/tests/common/nacl-peer.py " + op;
    for (const auto& a : hexArgs) command += " " + a;
    std::string out = Shell(command);
    // The line end is removed so that the answer can be compared directly with the result of Hex.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct Keys {
    Keys() {
        VmErrorPtr e(Vm_Crypto_SecretBox_GenerateKey(secret));
        e.reset(Vm_Crypto_SecretBox_GenerateNonce(nonce));
        // There are two key pairs because a box joins the sender's secret key with the recipient's
        // public key; here Alice sends and Bob opens.
        e.reset(Vm_Crypto_Box_GenerateKeyPair(alicePk, aliceSk));
        e.reset(Vm_Crypto_Box_GenerateKeyPair(bobPk, bobSk));
        e.reset(Vm_Crypto_Sign_GenerateKeyPair(signPk, signSk));
    }
    // Only the secret parts are wiped; the public keys and the nonce are left as they are.
    ~Keys() {
        Vm_Crypto_SecretBox_ShredKey(secret);
        Vm_Crypto_ZeroMemory(aliceSk, sizeof(aliceSk));
        Vm_Crypto_ZeroMemory(bobSk, sizeof(bobSk));
        Vm_Crypto_ZeroMemory(signSk, sizeof(signSk));
    }
    unsigned char secret[VM_CRYPTO_SECRETBOX_KEYBYTES];
    // One nonce serves both the secret box and the box, which relies on the two having the same
    // length, 24 bytes.
    unsigned char nonce[VM_CRYPTO_BOX_NONCEBYTES];
    unsigned char alicePk[VM_CRYPTO_BOX_PUBLICKEYBYTES], aliceSk[VM_CRYPTO_BOX_SECRETKEYBYTES];
    unsigned char bobPk[VM_CRYPTO_BOX_PUBLICKEYBYTES], bobSk[VM_CRYPTO_BOX_SECRETKEYBYTES];
    unsigned char signPk[VM_CRYPTO_SIGN_PUBLICKEYBYTES], signSk[VM_CRYPTO_SIGN_SECRETKEYBYTES];
};

// One encrypt/decrypt pair of the three schemes, with its overhead.
struct Scheme {
    const char* name;
    // How many bytes the cipher text is longer than the message: 16 for the authentication tag,
    // and 48 for a sealed box, which also carries a 32-byte ephemeral public key.
    size_t overhead;
    std::function<VmError*(const std::string&, sds*)> encrypt;
    // Takes a pointer and a length, so a test can pass a shortened or altered cipher text.
    std::function<VmError*(const void*, size_t, sds*)> decrypt;
};

// The lambdas hold the keys by reference, so the Keys object must outlive the returned table.
std::vector<Scheme> Schemes(Keys& k) {
    return {
        {"secret box", 16,
         [&k](const std::string& m, sds* out) {
             return Vm_Crypto_SecretBox_Encrypt(m.data(), m.size(), k.nonce, k.secret, out);
         },
         [&k](const void* c, size_t n, sds* out) { return Vm_Crypto_SecretBox_Decrypt(c, n, k.nonce, k.secret, out); }},
        {"box", 16,
         [&k](const std::string& m, sds* out) {
             return Vm_Crypto_Box_Encrypt(m.data(), m.size(), k.nonce, k.bobPk, k.aliceSk, out);
         },
         [&k](const void* c, size_t n, sds* out) {
             // The halves are swapped against the encrypt call: the sender's public key and the
             // recipient's secret key lead to the same shared key.
             return Vm_Crypto_Box_Decrypt(c, n, k.nonce, k.alicePk, k.bobSk, out);
         }},
        {"sealed box", 48,
         [&k](const std::string& m, sds* out) { return Vm_Crypto_SealedBox_Encrypt(m.data(), m.size(), k.bobPk, out); },
         [&k](const void* c, size_t n, sds* out) {
             // Opening needs both halves of the recipient's pair and no nonce, since the nonce is
             // derived from the ephemeral and the recipient's public key.
             return Vm_Crypto_SealedBox_Decrypt(c, n, k.bobPk, k.bobSk, out);
         }},
    };
}

TEST(VmCrypto, RoundTripsAndTamperedCiphertexts) {
    Keys k;
    for (const auto& s : Schemes(k)) {
        SCOPED_TRACE(s.name);
        // The empty message is still passed with a non-null pointer, because data() of an empty
        // string is not null; the null check on the message therefore does not refuse it.
        for (const std::string& message : {std::string(), std::string("x"), std::string(1000, '\x07')}) {
            sds cipher = nullptr, plain = nullptr;
            VmErrorPtr error(s.encrypt(message, &cipher));
            ASSERT_EQ(error, nullptr) << Headline(error);
            // One byte in a sealed box gives 1 + 48 = 49 bytes.
            ASSERT_EQ(sdslen(cipher), message.size() + s.overhead);
            error.reset(s.decrypt(cipher, sdslen(cipher), &plain));
            ASSERT_EQ(error, nullptr) << Headline(error);
            EXPECT_EQ(Str(plain), message);
            // This also sets the slot to null, which the next decrypt call requires.
            Vm_Crypto_ShredAndFreeSds(&plain);
            EXPECT_EQ(plain, nullptr);

            // One flipped bit anywhere (tag, ephemeral key, body) is refused.
            for (size_t at : {size_t(0), s.overhead - 1, sdslen(cipher) - 1, sdslen(cipher) / 2}) {
                // The change is made on a copy, because the intact cipher text is needed for the
                // other positions and for the shortened case. For 1000 bytes in a secret box the
                // positions are 0, 15, 1015 and 508; for the empty message they are 0, 15, 15 and
                // 8, all inside the tag.
                std::string tampered(cipher, sdslen(cipher));
                tampered[at] ^= 0x10;
                error.reset(s.decrypt(tampered.data(), tampered.size(), &plain));
                EXPECT_EQ(Headline(error), "Unable to decrypt") << "byte " << at;
                EXPECT_EQ(plain, nullptr);
            }
            // Cut short.
            if (!message.empty()) {
                // The empty message is left out because its cipher text is all overhead. One byte
                // less would trip the length assertion, which is a different error.
                error.reset(s.decrypt(cipher, sdslen(cipher) - 1, &plain));
                EXPECT_EQ(Headline(error), "Unable to decrypt");
                EXPECT_EQ(plain, nullptr);
            }
            sdsfree(cipher);
        }
    }

    // Wrong keys and nonces.
    sds cipher = nullptr, plain = nullptr;
    VmErrorPtr error(Vm_Crypto_SealedBox_Encrypt("m", 1, k.alicePk, &cipher));
    // The message was sealed for Alice, so Bob's matching pair must fail to open it.
    error.reset(Vm_Crypto_SealedBox_Decrypt(cipher, sdslen(cipher), k.bobPk, k.bobSk, &plain));
    EXPECT_EQ(Headline(error), "Unable to decrypt");
    EXPECT_EQ(plain, nullptr);
    sdsfree(cipher);
    // sdsfree does not change the pointer, so it is cleared by hand before the slot is used again.
    cipher = nullptr;
    error.reset(Vm_Crypto_SecretBox_Encrypt("m", 1, k.nonce, k.secret, &cipher));
    unsigned char otherNonce[VM_CRYPTO_SECRETBOX_NONCEBYTES];
    error.reset(Vm_Crypto_SecretBox_GenerateNonce(otherNonce));
    // Key and cipher text are the right ones here, so the nonce alone causes the failure.
    error.reset(Vm_Crypto_SecretBox_Decrypt(cipher, sdslen(cipher), otherNonce, k.secret, &plain));
    EXPECT_EQ(Headline(error), "Unable to decrypt");
    sdsfree(cipher);
}

TEST(VmCrypto, PreconditionsComeFirst) {
    Keys k;
    // As long as the shortest secret-box or box cipher text, so a length of 15 is just too short.
    // The sealed-box cases name 47 and 48 bytes, more than the array has; the 47 relies on the
    // length check coming before any read, and the 48 goes with a null pointer.
    unsigned char sixteen[16] = {};
    sds plain = nullptr;
    struct {
        std::function<VmError*()> call;
        // The text repeats the asserted expression, so renaming a parameter or rewording a check
        // in the implementation means changing it here too.
        const char* message;
    } cases[] = {
        {[&] { return Vm_Crypto_SecretBox_Decrypt(sixteen, 15, k.nonce, k.secret, &plain); },
         "Assertion failed: CiphertextLength >= crypto_secretbox_MACBYTES"},
        {[&] { return Vm_Crypto_Box_Decrypt(sixteen, 15, k.nonce, k.alicePk, k.bobSk, &plain); },
         "Assertion failed: CiphertextLength >= crypto_box_MACBYTES"},
        {[&] { return Vm_Crypto_SealedBox_Decrypt(sixteen, 47, k.bobPk, k.bobSk, &plain); },
         "Assertion failed: CiphertextLength >= crypto_box_SEALBYTES"},
        {[&] { return Vm_Crypto_SecretBox_Encrypt(nullptr, 0, k.nonce, k.secret, &plain); },
         "Assertion failed: Message != NULL"},
        {[&] { return Vm_Crypto_SecretBox_Encrypt("m", 1, nullptr, k.secret, &plain); },
         "Assertion failed: Nonce != NULL"},
        {[&] { return Vm_Crypto_SecretBox_Encrypt("m", 1, k.nonce, nullptr, &plain); },
         "Assertion failed: Key != NULL"},
        {[&] { return Vm_Crypto_SecretBox_Encrypt("m", 1, k.nonce, k.secret, nullptr); },
         "Assertion failed: (pCiphertext) != NULL"},
        {[&] { return Vm_Crypto_SealedBox_Decrypt(nullptr, 48, k.bobPk, k.bobSk, &plain); },
         "Assertion failed: Ciphertext != NULL"},
        {[&] { return Vm_Crypto_Box_Encrypt("m", 1, k.nonce, nullptr, k.aliceSk, &plain); },
         "Assertion failed: PublicKey != NULL"},
        {[&] { return Vm_Crypto_Box_Decrypt(sixteen, 16, k.nonce, k.alicePk, nullptr, &plain); },
         "Assertion failed: SecretKey != NULL"},
        {[&] { return Vm_Crypto_Sign_Sign("m", 1, k.signSk, nullptr); }, "Assertion failed: Signature != NULL"},
        {[&] { return Vm_Crypto_GenericHash("m", 1, nullptr, nullptr); }, "Assertion failed: Hash != NULL"},
        {[&] { return Vm_Crypto_GenericHash_Update(nullptr, "m", 1); }, "Assertion failed: State != NULL"},
        {[&] { return Vm_Crypto_RandomBytes_Generate(nullptr, 4); }, "Assertion failed: Buffer != NULL"},
        {[&] { return Vm_Crypto_PwHash_Verify("p", 1, "h", nullptr); }, "Assertion failed: pIsValid != NULL"},
        {[&] { return Vm_Crypto_PwHash_Hash(nullptr, 0, (char*)sixteen); }, "Assertion failed: Password != NULL"},
    };
    for (const auto& c : cases) {
        VmErrorPtr error(c.call());
        // This stops the test, since the next line reads through the pointer.
        ASSERT_NE(error, nullptr) << c.message;
        // The category tells a broken precondition from a failure at run time such as "Unable to
        // decrypt".
        EXPECT_EQ(error->Category, Vm_Error_GetAssertErrorCategory());
        EXPECT_EQ(Headline(error), c.message);
        // The slot is shared by the cases, so a value left in it would make later ones fail on the
        // full slot instead of their own check.
        EXPECT_EQ(plain, nullptr);
    }

    // A full out slot is refused and left alone by all six.
    sds taken = sdsnew("caller's");
    for (const auto& s : Schemes(k)) {
        VmErrorPtr error(s.encrypt("m", &taken));
        EXPECT_EQ(Headline(error), "Assertion failed: *(pCiphertext) == NULL") << s.name;
        // 64 bytes are more than the largest overhead of 48, so the length check passes and the
        // full slot is what gets refused.
        std::string cipher(64, '\0');
        error.reset(s.decrypt(cipher.data(), cipher.size(), &taken));
        EXPECT_EQ(Headline(error), "Assertion failed: *(pMessage) == NULL") << s.name;
        // The unchanged text shows that the caller's string was neither replaced nor overwritten.
        EXPECT_STREQ(taken, "caller's");
    }
    sdsfree(taken);

    // The shortest secret-box cipher text holds the empty message.
    sds cipher = nullptr;
    VmErrorPtr error(Vm_Crypto_SecretBox_Encrypt("", 0, k.nonce, k.secret, &cipher));
    ASSERT_EQ(sdslen(cipher), 16u);
    // A length of 16 is the lowest accepted value, while 15 is refused in the table above.
    error.reset(Vm_Crypto_SecretBox_Decrypt(cipher, 16, k.nonce, k.secret, &plain));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(Str(plain), "");
    sdsfree(plain);
    sdsfree(cipher);
}

// Everything made here opens in PyNaCl and the other way round; the
// deterministic ones (secret box, box, signatures, hashes) match byte for byte.
TEST(VmCrypto, AgreesWithPyNaCl) {
    Keys k;
    // The text includes control bytes, which get through the shell because only their hex form is
    // sent.
    std::string message = "device \x01\x02 key material " + std::string(300, 'k');

    sds cipher = nullptr, plain = nullptr;
    VmErrorPtr error(Vm_Crypto_SecretBox_Encrypt(message.data(), message.size(), k.nonce, k.secret, &cipher));
    // With the same key, nonce and message the result is fixed, so the outputs can be compared
    // whole. The match also shows that the nonce is not put in front of the cipher text.
    std::string peerCipher = Peer("secretbox", {Hex(k.secret, 32), Hex(k.nonce, 24), Hex(message)});
    EXPECT_EQ(Hex(cipher), peerCipher);
    EXPECT_EQ(Peer("secretbox-open", {Hex(k.secret, 32), Hex(k.nonce, 24), Hex(cipher)}), Hex(message));
    sdsfree(cipher);
    cipher = nullptr;

    error.reset(Vm_Crypto_Box_Encrypt(message.data(), message.size(), k.nonce, k.bobPk, k.aliceSk, &cipher));
    EXPECT_EQ(Hex(cipher), Peer("box", {Hex(k.aliceSk, 32), Hex(k.bobPk, 32), Hex(k.nonce, 24), Hex(message)}));
    EXPECT_EQ(Peer("box-open", {Hex(k.bobSk, 32), Hex(k.alicePk, 32), Hex(k.nonce, 24), Hex(cipher)}), Hex(message));
    sdsfree(cipher);
    cipher = nullptr;
    // The peer derives the public key from the secret one, which shows that the generated halves
    // belong together.
    EXPECT_EQ(Peer("box-public", {Hex(k.bobSk, 32)}), Hex(k.bobPk, 32));

    // Each sealing uses a new ephemeral key, so two cipher texts of one message differ and cannot
    // be compared. Instead, each side opens what the other has sealed.
    error.reset(Vm_Crypto_SealedBox_Encrypt(message.data(), message.size(), k.bobPk, &cipher));
    EXPECT_EQ(Peer("seal-open", {Hex(k.bobSk, 32), Hex(cipher)}), Hex(message));
    sdsfree(cipher);
    std::string sealed = Unhex(Peer("seal", {Hex(k.bobPk, 32), Hex(message)}));
    error.reset(Vm_Crypto_SealedBox_Decrypt(sealed.data(), sealed.size(), k.bobPk, k.bobSk, &plain));
    EXPECT_EQ(error, nullptr) << Headline(error);
    EXPECT_EQ(Str(plain), message);
    Vm_Crypto_ShredAndFreeSds(&plain);

    unsigned char signature[VM_CRYPTO_SIGN_BYTES];
    error.reset(Vm_Crypto_Sign_Sign(message.data(), message.size(), k.signSk, signature));
    // The secret signing key is 64 bytes long because it holds the seed followed by the public
    // key.
    EXPECT_EQ(Hex(signature, 64), Peer("sign", {Hex(k.signSk, 64), Hex(message)}));
    EXPECT_EQ(Peer("verify", {Hex(k.signPk, 32), Hex(message), Hex(signature, 64)}), "ok");
    error.reset(Vm_Crypto_Sign_Verify(message.data(), message.size(), k.signPk, signature));
    EXPECT_EQ(error, nullptr);
    std::string altered = message;
    // Flipping the lowest bit turns the first letter from 'd' into 'e', enough to make the
    // signature invalid.
    altered[0] ^= 1;
    error.reset(Vm_Crypto_Sign_Verify(altered.data(), altered.size(), k.signPk, signature));
    EXPECT_EQ(Headline(error), "Unable to verify signature");

    unsigned char hash[VM_CRYPTO_GENERICHASH_BYTES], keyed[VM_CRYPTO_GENERICHASH_BYTES];
    error.reset(Vm_Crypto_GenericHash(message.data(), message.size(), nullptr, hash));
    EXPECT_EQ(Hex(hash, 32), Peer("blake2b", {Hex(message)}));
    // The secret-box key doubles as the hash key, as both are 32 bytes long; the null key in the
    // call above selects the plain hash.
    error.reset(Vm_Crypto_GenericHash(message.data(), message.size(), k.secret, keyed));
    EXPECT_EQ(Hex(keyed, 32), Peer("blake2b", {Hex(message), Hex(k.secret, 32)}));
    EXPECT_NE(Hex(hash, 32), Hex(keyed, 32));

    char record[VM_CRYPTO_PWHASH_BYTES];
    error.reset(Vm_Crypto_PwHash_Hash("s3cret pass", 11, record));
    ASSERT_EQ(error, nullptr) << Headline(error);
    // Each record has its own random salt, so records of one password differ and are checked by
    // verifying instead of comparing.
    EXPECT_EQ(Peer("pwhash-verify", {Hex(std::string(record)), Hex(std::string("s3cret pass"))}), "ok");
    std::string peerRecord = Peer("pwhash-str", {Hex(std::string("from python"))});
    error.reset(Vm_Crypto_PwHash_InitializeFromCString(record, peerRecord.c_str()));
    // Starts as false, so only Verify can make the last check pass.
    bool valid = false;
    error.reset(Vm_Crypto_PwHash_Verify("from python", 11, record, &valid));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(valid);
}

TEST(VmCrypto, StreamingHashEqualsOneShot) {
    std::string message(10000, 'h');
    // As 31 is odd, the pattern runs through all 256 byte values before it repeats, so chunks
    // taken from a wrong offset would change the hash.
    for (size_t i = 0; i < message.size(); i++) message[i] = (char)(i * 31);
    unsigned char key[VM_CRYPTO_GENERICHASH_KEYBYTES] = {1, 2, 3};
    for (const unsigned char* k : {(const unsigned char*)nullptr, (const unsigned char*)key}) {
        unsigned char oneShot[32], streamed[32];
        VmErrorPtr error(Vm_Crypto_GenericHash(message.data(), message.size(), k, oneShot));
        crypto_generichash_state state;
        // The key goes in at the start, and the state is set up anew for each of the two passes,
        // without and with a key.
        error.reset(Vm_Crypto_GenericHash_Initialize(&state, k));
        ASSERT_EQ(error, nullptr);
        for (size_t at = 0; at < message.size(); at += 777) {
            // 10000 bytes make twelve chunks of 777 and a last one of 676, which the minimum cuts
            // to size.
            error.reset(Vm_Crypto_GenericHash_Update(&state, message.data() + at, std::min<size_t>(777, message.size() - at)));
            ASSERT_EQ(error, nullptr);
        }
        error.reset(Vm_Crypto_GenericHash_Finalize(&state, streamed));
        ASSERT_EQ(error, nullptr);
        EXPECT_EQ(Hex(oneShot, 32), Hex(streamed, 32));
    }
}

TEST(VmCrypto, PasswordRecords) {
    char record[VM_CRYPTO_PWHASH_BYTES];
    VmErrorPtr error(Vm_Crypto_PwHash_Hash("right", 5, record));
    ASSERT_EQ(error, nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(record).rfind("$argon2id$", 0), 0u);
    struct {
        const char* password;
        bool valid;
    } cases[] = {{"right", true}, {"wrong", false}, {"", false}, {"righ", false}};
    for (auto c : cases) {
        // Preset to the opposite of the expected answer, so a Verify that writes nothing is
        // noticed.
        bool valid = !c.valid;
        error.reset(Vm_Crypto_PwHash_Verify(c.password, strlen(c.password), record, &valid));
        // A wrong password is an ordinary answer and not an error: the call succeeds and the flag
        // carries the result.
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(valid, c.valid) << c.password;
    }

    std::string longText(200, 'z');
    // Index 126 is the last character that fits before the terminator, so the 'E' marks where the
    // copy is cut; the other 73 characters are dropped.
    longText[126] = 'E';
    error.reset(Vm_Crypto_PwHash_InitializeFromCString(record, longText.c_str()));
    EXPECT_EQ(std::string(record), longText.substr(0, 127));
    // Stored junk and a record without a terminator match no password.
    bool valid = true;
    error.reset(Vm_Crypto_PwHash_Verify("right", 5, record, &valid));
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(valid);
    // Filling the whole array leaves no terminator inside it, so the end of the record cannot be
    // found by looking for one.
    memset(record, 'a', sizeof(record));
    valid = true;
    error.reset(Vm_Crypto_PwHash_Verify("right", 5, record, &valid));
    EXPECT_FALSE(valid);
}

TEST(VmCrypto, Wiping) {
    // The extra byte lies just behind the key and shows whether the wipe goes too far.
    unsigned char key[VM_CRYPTO_SECRETBOX_KEYBYTES + 1];
    memset(key, 0xAA, sizeof(key));
    Vm_Crypto_SecretBox_ShredKey(key);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(32, 0));
    EXPECT_EQ(key[32], 0xAA);  // exactly the key
    Vm_Crypto_SecretBox_ShredKey(nullptr);
    Vm_Crypto_ZeroMemory(key, sizeof(key));
    EXPECT_EQ(key[32], 0);
    // A null pointer is accepted even with a length that is not zero.
    Vm_Crypto_ZeroMemory(nullptr, 5);

    sds secret = sdsnew("plain text key");
    Vm_Crypto_ShredAndFreeSds(&secret);
    EXPECT_EQ(secret, nullptr);
    // The first call has set the slot to null, so shredding again has nothing to free; the next
    // line passes no slot at all.
    Vm_Crypto_ShredAndFreeSds(&secret);
    Vm_Crypto_ShredAndFreeSds(nullptr);

    // Random output differs call to call.
    EXPECT_NE(Random(32), Random(32));
}

}  // namespace
