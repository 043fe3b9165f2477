// What the VPN client takes from the portal: the reply's envelope, the
// decrypted answer and the OpenVPN configuration, which runs as root.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "sds.h"
#include "vm-error.h"
#include "worker-vpn.h"

namespace {

std::string __Message(VmError* error) {
    VmErrorPtr owned(error);
    if (error == nullptr) return {};
    std::string message(error->Message);
    return message.substr(0, message.find('\n'));  // without the backtrace
}

std::string __Check(const std::string& config) {
    return __Message(Worker_Vpn_CheckConfig(config.data(), config.size()));
}

const char kUsualConfig[] =
    "client\n"
    "dev tun\n"
    "proto udp\n"
    "remote portal.example 1194\n"
    "nobind\n"
    "persist-key\n"
    "  ; a comment: up /bin/sh\n"
    "# script-security 3\n"
    "--remote-cert-tls server\n"
    "script-security 1\n"
    "auth-user-pass\n"
    "writepid /tmp/elsewhere.pid\n"
    "<connection>\n"
    "remote 10.0.0.2 1194\n"
    "</connection>\n"
    "<ca>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "up\n"
    "-----END CERTIFICATE-----\n"
    "</ca>\n"
    "<tls-auth>\n"
    "down\n"
    "</tls-auth>\n";

TEST(VpnConfig, UsualConfigurationPasses) { EXPECT_EQ(__Check(kUsualConfig), ""); }

TEST(VpnConfig, LinesThatRunCommandsOrLoadCodeAreRefused) {
    struct Case {
        const char* Line;
        const char* Message;
    } cases[] = {
        {"up /bin/sh", "OpenVPN configuration refused: line 2: option \"up\""},
        {"  --down '/tmp/x y'", "OpenVPN configuration refused: line 2: option \"down\""},
        {"\tplugin /usr/lib/x.so", "OpenVPN configuration refused: line 2: option \"plugin\""},
        {"script-security 2", "OpenVPN configuration refused: line 2: option \"script-security\""},
        {"script-security 10", "OpenVPN configuration refused: line 2: option \"script-security\""},
        {"route-up \"/bin/touch /tmp/x\"", "OpenVPN configuration refused: line 2: option \"route-up\""},
        {"tls-verify /bin/true", "OpenVPN configuration refused: line 2: option \"tls-verify\""},
        {"iproute /bin/sh", "OpenVPN configuration refused: line 2: option \"iproute\""},
        {"management 0.0.0.0 7505", "OpenVPN configuration refused: line 2: option \"management\""},
        {"management-client-user root", "OpenVPN configuration refused: line 2: option \"management-client-user\""},
        {"config /tmp/other.conf", "OpenVPN configuration refused: line 2: option \"config\""},
        {"log-append /etc/shadow", "OpenVPN configuration refused: line 2: option \"log-append\""},
        {"status /etc/passwd 10", "OpenVPN configuration refused: line 2: option \"status\""},
        {"auth-user-pass /etc/shadow", "OpenVPN configuration refused: line 2: option \"auth-user-pass\""},
        {"setenv opt up /bin/sh", "OpenVPN configuration refused: line 2: option \"up\""},
        {"\"up\" /bin/sh", "OpenVPN configuration refused: line 2: option \"\"up\"\""},
        {"<up>", "OpenVPN configuration refused: line 2: block <up>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(__Check(std::string("client\n") + c.Line + "\n"), c.Message) << c.Line;
        // Inside a <connection> block too, and with Windows line ends.
        EXPECT_NE(__Check(std::string("<connection>\r\n") + c.Line + "\r\n</connection>\r\n"), "") << c.Line;
    }
}

TEST(VpnConfig, OptionsInsideDataBlocksAreData) {
    // A key block that happens to hold "up" ends at its own closing tag only.
    EXPECT_EQ(__Check("<key>\nup\n</ca>\nplugin x\n</key>\n"), "");
    EXPECT_NE(__Check("<key>\nxx\n</key>\nup /bin/sh\n"), "");
    // OpenVPN ends a block at the first line that starts with its closing
    // tag, whatever follows on that line.
    EXPECT_EQ(__Check("<ca>\nxx\n</ca>x\nplugin /tmp/x.so\n</ca>\n"),
              "OpenVPN configuration refused: line 4: option \"plugin\"");
    EXPECT_EQ(__Check("<ca>\n  </ca>> # end\nlog /etc/shadow\n</ca>\n"),
              "OpenVPN configuration refused: line 3: option \"log\"");
}

TEST(VpnConfig, ReadsAndWritesOfFilesOfTheConfigurationsChoiceAreRefused) {
    struct Case {
        const char* Config;
        const char* Message;
    } cases[] = {
        // OpenVPN skips a byte-order mark at the start of the file.
        {"\xEF\xBB\xBFplugin /tmp/x.so\n", "OpenVPN configuration refused: line 1: option \"plugin\""},
        // Writes a new key over any file and ends.
        {"client\ngenkey secret /etc/shadow\n", "OpenVPN configuration refused: line 2: option \"genkey\""},
        // The first two lines of the file go to the proxy as its credentials.
        {"http-proxy 10.0.0.9 8080 /etc/shadow basic\n", "OpenVPN configuration refused: line 1: option \"http-proxy\""},
        {"socks-proxy 10.0.0.9 1080 /etc/shadow\n", "OpenVPN configuration refused: line 1: option \"socks-proxy\""},
        // A proxy without credentials, or with the inline block, is fine.
        {"http-proxy 10.0.0.9 8080\nsocks-proxy 10.0.0.9\n", ""},
        {"http-proxy 10.0.0.9 8080 auto-nct\nhttp-proxy 10.0.0.9 8080 auto\n", ""},
        {"http-proxy 10.0.0.9 8080 # comment\n", ""},
        {"<http-proxy-user-pass>\nuser\npass\n</http-proxy-user-pass>\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(__Check(c.Config), c.Message) << c.Config;
}

TEST(VpnConfig, RedactedConfigurationKeepsNoInlineSecret) {
    SdsPtr shown(Worker_Vpn_RedactConfig(kUsualConfig, sizeof kUsualConfig - 1));
    std::string text(shown.get());
    EXPECT_NE(text.find("remote portal.example 1194\n"), std::string::npos);
    EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----\nup\n"), std::string::npos);  // certificates are public
    EXPECT_NE(text.find("<tls-auth>\n</tls-auth>\n"), std::string::npos);
    EXPECT_EQ(text.find("down"), std::string::npos);

    const char keyConfig[] = "<key>\n-----BEGIN PRIVATE KEY-----\nSECRET\n-----END PRIVATE KEY-----\n</key>\nverb 3\n";
    SdsPtr redacted(Worker_Vpn_RedactConfig(keyConfig, sizeof keyConfig - 1));
    EXPECT_STREQ(redacted.get(), "<key>\n</key>\nverb 3\n");
    // A block OpenVPN reads after a byte-order mark is a block here too.
    const char markedConfig[] = "\xEF\xBB\xBF<key>\nSECRET\n</key>\n";
    SdsPtr marked(Worker_Vpn_RedactConfig(markedConfig, sizeof markedConfig - 1));
    EXPECT_STREQ(marked.get(), "<key>\n</key>\n");
}

TEST(VpnAnswer, MembersAreTakenAndCheckedBeforeUse) {
    const char text[] = R"({"accessToken": "A1B2", "phase": "claimed", "openvpnConfig": "client\n"} )";
    VpnPortalAnswer answer;
    EXPECT_EQ(__Message(Worker_Vpn_ParseAnswer(text, sizeof text - 1, &answer)), "");
    EXPECT_STREQ(answer.AccessToken, "A1B2");
    EXPECT_STREQ(answer.Phase, "claimed");
    EXPECT_STREQ(answer.OpenvpnConfig, "client\n");
    EXPECT_EQ(answer.Certificate, nullptr);
    Worker_Vpn_FinalizeAnswer(&answer);

    struct Case {
        const char* Text;
        const char* Message;
    } cases[] = {
        {R"({"openvpnConfig": "client\nup /bin/sh\n", "apiToken": "t"})",
         "OpenVPN configuration refused: line 2: option \"up\""},
        {R"({"openvpnConfig": "client\u0000up /bin/sh\n"})", "OpenVPN configuration refused: line 1 holds a NUL byte"},
        {R"({"apiToken": 5})", "'apiToken' must be a string"},
        {R"(["certificate"])", "Unable to parse decrypted response"},
        {R"({"phase": "x"} trailing)", "Unable to parse decrypted response"},
    };
    for (const Case& c : cases) {
        VpnPortalAnswer refused;
        EXPECT_EQ(__Message(Worker_Vpn_ParseAnswer(c.Text, strlen(c.Text), &refused)), c.Message) << c.Text;
        EXPECT_EQ(refused.ApiToken, nullptr);
        EXPECT_EQ(refused.OpenvpnConfig, nullptr);
    }
}

TEST(VpnReply, EnvelopeIsDecryptedWithTheDeviceKeyOnly) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EVP_PKEY* other = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(other, nullptr);
    X509* crt = X509_new();
    X509_set_pubkey(crt, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(crt), "CN", MBSTRING_UTF8, (const unsigned char*)"d", -1, -1, 0);
    X509_set_issuer_name(crt, X509_get_subject_name(crt));
    X509_gmtime_adj(X509_getm_notBefore(crt), 0);
    X509_gmtime_adj(X509_getm_notAfter(crt), 3600);
    ASSERT_GT(X509_sign(crt, key, EVP_sha256()), 0);
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, crt);
    const char secret[] = "{\"apiToken\": \"t0k\"}";
    BIO* in = BIO_new_mem_buf(secret, -1);
    PKCS7* envelope = PKCS7_encrypt(recipients, in, EVP_aes_256_cbc(), PKCS7_BINARY);
    ASSERT_NE(envelope, nullptr);
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS7(pem, envelope);
    char* data = nullptr;
    long length = BIO_get_mem_data(pem, &data);
    std::string body = "{\"result\": \"";
    for (long i = 0; i < length; i++) body += data[i] == '\n' ? std::string("\\n") : std::string(1, data[i]);
    body += "\"}\n";

    sds plain = nullptr;
    EXPECT_EQ(__Message(Worker_Vpn_DecryptReply(body.data(), body.size(), key, &plain)), "");
    EXPECT_STREQ(plain, secret);
    sdsfree(plain);
    plain = nullptr;
    std::string wrongKey = __Message(Worker_Vpn_DecryptReply(body.data(), body.size(), other, &plain));
    EXPECT_EQ(wrongKey.rfind("Unable to decrypt PKCS7 (", 0), 0u) << wrongKey;
    EXPECT_EQ(plain, nullptr);

    struct Case {
        const char* Body;
        const char* Message;
    } cases[] = {
        {"{\"result\": 5}", "'result' must be a string"},
        {"{\"answer\": \"x\"}", "Missing 'result' response"},
        {"<html>", "Unable to parse encrypted response"},
        {"", "Unable to parse encrypted response"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(__Message(Worker_Vpn_DecryptReply(c.Body, strlen(c.Body), key, &plain)), c.Message) << c.Body;
    std::string notPkcs7 =
        __Message(Worker_Vpn_DecryptReply("{\"result\": \"hello\"}", 19, key, &plain));
    EXPECT_EQ(notPkcs7.rfind("Unable to read PKCS7 (", 0), 0u) << notPkcs7;

    BIO_free(pem);
    BIO_free(in);
    PKCS7_free(envelope);
    sk_X509_pop_free(recipients, X509_free);
    EVP_PKEY_free(other);
    EVP_PKEY_free(key);
}

}  // namespace
