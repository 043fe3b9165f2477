// The portal's answer as the task runner takes it. The first byte picks the
// reader, the rest is its input:
//   0  the reply body: JSON with a PEM PKCS#7 envelope, decrypted with the
//      fixed key below, and the decrypted answer parsed as in a query
//   1  the decrypted answer (JSON), with its OpenVPN configuration checked
//   2  an OpenVPN configuration: checked and written back (which must read
//      back the same), and redacted for display
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/pem.h>

#include <string>

#include "sds.h"
#include "vm-error.h"
#include "vm-openvpn-config.h"
#include "worker-vpn.h"

namespace {

// A key made for this fuzzer only; the seeds are encrypted to it.
constexpr const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICeQIBADANBgkqhkiG9w0BAQEFAASCAmMwggJfAgEAAoGBANEIFnLoGtdtaJ8o\n"
    "G69aFungm2It8pXjqBWrBkJFe2LzrKNLCYBXIOSqaGP9web7/fJts7TIB36WDHm3\n"
    "9tfOkBZalprt8KRrtO7bUQSoF+QWnobV0/6vs0IY0A7f1dV8kn58N/z6L6bqpRpz\n"
    "jGm5yP5Illj794N+fdcYjBLh6m+rAgMBAAECgYEAy6DoVYncVA5mA92LkrfdaHqA\n"
    "hBUko3XCEVGo6DhNqaidffmkSN0X0wpaZUYXdY/35AmQLcVK37sGbjCTC8pTO2BT\n"
    "S7eBSHoLXXDJXHM2weo9wM/7xsuk25VGEJnZ68ONJovTnMbgJ9eBwF6UT+rS1YY5\n"
    "1rTd95Rwr7DRGZmYcIkCQQDyckaAvSxXjwDLuTXudbz5dS/fOKqvFdkXRm7u2pJf\n"
    "Erhs9GwnwaKQgdnP9TtccvvEZrR1F3LZDNLhMX+fzrSVAkEA3LeaV8bIUn5lojWf\n"
    "KHwI5lktRSQbynOPALBdQxjKykiHnlimqV+REhYqNe9QuW5O3AELba/QGCI+Id2t\n"
    "3mVDPwJBAIc0e2ToGoZp1YPHMfBd8JkdZSkTLPyfLoXwXYUOl3o1smvwkzBIqCP2\n"
    "hkWW+RfBd+47aH+0J/QrVp8HP6kbWVECQQDY3Um4Xydq7qhbxgX42E5CTnLNkZoA\n"
    "xKRIkAFCsPRn5vXh3sb6elznAYI99kNBvyGaxyf8gRec7uBPlCmG78YvAkEA5FbE\n"
    "Tt42Ji3cbaGq9LfAW3knPKASkGeiW5Vcsn5DGJ1sv4w6qBk6Vn4zDS/bTX+BCjBV\n"
    "sy5LXQYPDPST/h2XGA==\n"
    "-----END PRIVATE KEY-----\n";

EVP_PKEY* __Key() {
    static EVP_PKEY* key = [] {
        BIO* bio = BIO_new_mem_buf(kKey, -1);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return k;
    }();
    return key;
}

void __Answer(const char* text, size_t length) {
    VpnPortalAnswer answer;
    VmError* error = Worker_Vpn_ParseAnswer(text, length, &answer);
    Vm_Error_FreeError(&error);
    Worker_Vpn_FinalizeAnswer(&answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text((const char*)data + 1, size - 1);  // NUL-terminated copy
    switch (data[0] % 3) {
        case 0: {
            sds plain = nullptr;
            VmError* error = Worker_Vpn_DecryptReply(text.data(), text.size(), __Key(), &plain);
            if (error == nullptr) __Answer(plain, sdslen(plain));
            Vm_Error_FreeError(&error);
            sdsfree(plain);
            break;
        }
        case 1:
            __Answer(text.data(), text.size());
            break;
        case 2: {
            // What is accepted is written back so that it reads back the same.
            sds written = nullptr;
            VmError* error = Worker_Vpn_CheckConfig(text.data(), text.size(), &written);
            if (error == nullptr) {
                sds again = nullptr;
                error = Worker_Vpn_CheckConfig(written, sdslen(written), &again);
                if (error != nullptr || sdslen(again) != sdslen(written) ||
                    memcmp(again, written, sdslen(written)) != 0)
                    abort();
                sdsfree(again);
            }
            Vm_Error_FreeError(&error);
            sdsfree(written);
            sdsfree(Vm_OpenVpn_RedactConfig(text.data(), text.size()));
            break;
        }
    }
    return 0;
}
