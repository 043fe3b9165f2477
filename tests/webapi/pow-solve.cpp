// pow-solve NONCE-HEX DIGITS [exact]: a 32-byte challenge response whose
// keyed BLAKE2b-256 hash of the nonce shows at least (with "exact": exactly)
// DIGITS leading zero hex digits, printed as hex. The test client's proof of
// work, searched here with libsodium instead of in Python.
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int ZeroDigits(const unsigned char* hash) {
    int count = 0;
    for (int i = 0; i < 32; ++i) {
        if (hash[i] == 0) {
            count += 2;
            continue;
        }
        if (hash[i] < 16) ++count;
        break;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned char nonce[32];
    size_t length = 0;
    if (argc < 3 || sodium_init() < 0 ||
        sodium_hex2bin(nonce, sizeof(nonce), argv[1], strlen(argv[1]), nullptr, &length, nullptr) != 0 ||
        length != sizeof(nonce)) {
        fprintf(stderr, "usage: pow-solve NONCE-HEX DIGITS [exact]\n");
        return 2;
    }
    int wanted = atoi(argv[2]);
    bool exact = argc > 3 && strcmp(argv[3], "exact") == 0;
    unsigned char response[32];
    randombytes_buf(response, sizeof(response));
    for (uint64_t i = 0;; ++i) {
        memcpy(response, &i, sizeof(i));
        unsigned char hash[32];
        crypto_generichash(hash, sizeof(hash), nonce, sizeof(nonce), response, sizeof(response));
        int zeros = ZeroDigits(hash);
        if (zeros == wanted || (!exact && zeros > wanted)) break;
    }
    char hex[65];
    puts(sodium_bin2hex(hex, sizeof(hex), response, sizeof(response)));
    return 0;
}
