// Device certificates: files made, reused and replaced by the identity in
// the configuration, read back with the openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <uci.h>

#include <map>
#include <string>

#include "testing-helpers.h"
#include "vm-guards.h"
#include "vm-sds-utils.h"
#include "vm-tls.h"

using namespace testing_helpers;

namespace {

const std::map<std::string, std::string> kIdentity = {
    {"serial", "00A1B2"},        {"build", "1234"},          {"version", "2.4.0"},
    {"vendorId", "7E21"},        {"productId", "0042"},      {"vendorName", "Example Heat"},
    {"productName", "Gateway"},  {"x509Country", "DE"},      {"x509State", "Hesse"},
    {"x509City", "Kassel"}};

class TlsTest : public ::testing::Test {
public:
    TempDir Dir;
    std::string Conf = Dir / "config";
    std::string Key = Dir / "key.pem", Csr = Dir / "csr.pem", Crt = Dir / "crt.pem";

    void SetUp() override {
        ASSERT_EQ(mkdir(Conf.c_str(), 0755), 0);
        WriteIdentity(kIdentity);
    }

    void WriteIdentity(const std::map<std::string, std::string>& options, const std::string& skip = "") {
        std::string text = "config device 'device'\n";
        for (const char* name : {"serial", "build", "version", "vendorId", "productId", "vendorName", "productName",
                                 "x509Country", "x509State", "x509City"}) {
            if (name == skip) continue;
            text += std::string("\toption ") + name + " '" + options.at(name) + "'\n";
        }
        Put(Conf + "/vemra", text);
    }

    // One whole run as the task runner makes it; the context is kept for
    // inspection and finalised by the caller.
    VmErrorPtr Run(VmTlsContext* tls) {
        uci_context* uci = uci_alloc_context();
        uci_set_confdir(uci, Conf.c_str());
        Vm_Tls_InitializeContext(tls);
        VmError* error = Vm_Tls_LoadFromUci(tls, uci);
        if (error == nullptr) error = Vm_Tls_CreateX509Name(tls);
        if (error == nullptr) error = Vm_Tls_ReadOrCreateKey(tls, Key.c_str());
        if (error == nullptr) error = Vm_Tls_ReadOrCreateCsr(tls, Csr.c_str());
        if (error == nullptr) error = Vm_Tls_ReadOrCreateSelfSignedCrt(tls, Crt.c_str());
        uci_free_context(uci);
        return VmErrorPtr(error);
    }
    VmErrorPtr RunOnce() {
        VmTlsContext tls;
        VmErrorPtr error = Run(&tls);
        Vm_Tls_FinalizeContext(&tls, nullptr);
        return error;
    }

    static std::string Read(const std::string& path) {
        SdsGuard text;
        VmErrorPtr error(Vm_SdsUtils_ReadWholeFile(path.c_str(), &text.Text));
        return error ? std::string() : Str(text.Text);
    }
    static ino_t Inode(const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }
};

TEST_F(TlsTest, FirstRunWritesKeyRequestAndCertificateThatOpensslReadsBack) {
    ASSERT_EQ(RunOnce(), nullptr);
    struct stat info {};
    ASSERT_EQ(stat(Key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    std::string modulus = Shell("openssl pkey -in " + Key + " -noout -text | grep -c 'Private-Key: (2048 bit'");
    EXPECT_EQ(modulus, "1\n");
    std::string verify = Shell("openssl req -in " + Csr + " -noout -verify 2>&1");
    EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
    EXPECT_EQ(Shell("openssl req -in " + Csr + " -noout -subject"),
              "subject=C = DE, ST = Hesse, L = Kassel, O = Example Heat, CN = 7E21 0042-00A1B2\n");
    EXPECT_EQ(Shell("openssl req -in " + Csr + " -noout -text | grep -c 'Version: 1 (0x0)'"), "1\n");

    std::string crt = Shell("openssl x509 -in " + Crt +
                            " -noout -subject -issuer -serial -startdate -enddate");
    EXPECT_EQ(crt,
              "subject=C = DE, ST = Hesse, L = Kassel, O = Example Heat, CN = 7E21 0042-00A1B2\n"
              "issuer=C = DE, ST = Hesse, L = Kassel, O = Example Heat, CN = 7E21 0042-00A1B2\n"
              "serial=01\n"
              "notBefore=Jan  1 00:00:00 2018 GMT\n"
              "notAfter=Jan  1 00:00:00 2038 GMT\n");
    std::string text = Shell("openssl x509 -in " + Crt + " -noout -text");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
    // Self-signed with the key in the key file.
    EXPECT_NE(Shell("openssl verify -CAfile " + Crt + " " + Crt + " 2>&1").find(": OK"), std::string::npos);
    EXPECT_EQ(Shell("openssl x509 -in " + Crt + " -noout -pubkey"), Shell("openssl pkey -in " + Key + " -pubout"));
}

// Which files a second run rewrites, by what changed in between.
TEST_F(TlsTest, SecondRunKeepsOrReplacesEachFileByWhatStillFits) {
    struct Case {
        const char* Name;
        std::function<void(TlsTest*)> Change;
        bool KeyKept, CsrKept, CrtKept;
    };
    const Case cases[] = {
        {"nothing changed", [](TlsTest*) {}, true, true, true},
        {"city changed",
         [](TlsTest* t) {
             auto identity = kIdentity;
             identity["x509City"] = "Fulda";
             t->WriteIdentity(identity);
         },
         true, false, false},
        {"serial changed (common name)",
         [](TlsTest* t) {
             auto identity = kIdentity;
             identity["serial"] = "00FFFF";
             t->WriteIdentity(identity);
         },
         true, false, false},
        {"certificate of another key",
         [](TlsTest* t) {
             Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + t->Dir / "other.pem" + " -out " + t->Crt +
                   " -subj '/C=DE/ST=Hesse/L=Kassel/O=Example Heat/CN=7E21 0042-00A1B2' -days 1 2>/dev/null");
         },
         true, true, false},
        {"request of another key",
         [](TlsTest* t) {
             Shell("openssl req -new -newkey rsa:1024 -nodes -keyout " + t->Dir / "other.pem" + " -out " + t->Csr +
                   " -subj '/C=DE/ST=Hesse/L=Kassel/O=Example Heat/CN=7E21 0042-00A1B2' 2>/dev/null");
         },
         true, false, true},
        {"garbage key file", [](TlsTest* t) { Put(t->Key, "-----BEGIN PRIVATE KEY-----\nAAAA\n", 0600); }, false,
         false, false},
        {"certificate file missing", [](TlsTest* t) { unlink(t->Crt.c_str()); }, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const std::string& path : {Key, Csr, Crt}) unlink(path.c_str());
        WriteIdentity(kIdentity);
        ASSERT_EQ(RunOnce(), nullptr);
        // Files are replaced by renaming a new one over them: a kept file
        // keeps its inode (a request and a certificate made again from the
        // same key and subject have the same bytes).
        std::string key = Read(Key);
        c.Change(this);
        ino_t csr = Inode(Csr), crt = Inode(Crt);
        ASSERT_EQ(RunOnce(), nullptr);
        EXPECT_EQ(Read(Key) == key, c.KeyKept);
        EXPECT_EQ(Inode(Csr) == csr, c.CsrKept);
        EXPECT_EQ(Inode(Crt) == crt, c.CrtKept);
        // Whatever was written fits the key and the identity now.
        EXPECT_EQ(Shell("openssl x509 -in " + Crt + " -noout -pubkey"), Shell("openssl pkey -in " + Key + " -pubout"));
        EXPECT_EQ(Shell("openssl req -in " + Csr + " -noout -pubkey"), Shell("openssl pkey -in " + Key + " -pubout"));
    }
    // The new city is in the rewritten files.
    auto identity = kIdentity;
    identity["x509City"] = "Fulda";
    WriteIdentity(identity);
    ASSERT_EQ(RunOnce(), nullptr);
    EXPECT_NE(Shell("openssl x509 -in " + Crt + " -noout -subject").find("L = Fulda"), std::string::npos);
    EXPECT_NE(Shell("openssl req -in " + Csr + " -noout -subject").find("L = Fulda"), std::string::npos);
}

TEST_F(TlsTest, SecondRunWithNothingChangedWritesNothing) {
    ASSERT_EQ(RunOnce(), nullptr);
    ino_t key = Inode(Key), csr = Inode(Csr), crt = Inode(Crt);
    ASSERT_EQ(RunOnce(), nullptr);
    EXPECT_EQ(Inode(Key), key);
    EXPECT_EQ(Inode(Csr), csr);
    EXPECT_EQ(Inode(Crt), crt);
}

TEST_F(TlsTest, MissingOptionEndsLoadingThere) {
    WriteIdentity(kIdentity, "x509State");
    VmTlsContext tls;
    VmErrorPtr error = Run(&tls);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Headline(error), "Unable to lookup x509State");
    EXPECT_STREQ(tls.X509Country, "DE");
    EXPECT_EQ(tls.X509City, nullptr);
    EXPECT_EQ(tls.Key, nullptr);
    Vm_Tls_FinalizeContext(&tls, nullptr);
    EXPECT_NE(access(Key.c_str(), F_OK), 0);
}

TEST_F(TlsTest, FailuresWhileMakingOrWritingAreErrors) {
    // A key that cannot be written is an error and leaves no key behind.
    Key = Dir / "missing-dir/key.pem";
    VmTlsContext tls;
    VmErrorPtr error = Run(&tls);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(tls.Key, nullptr);
    EXPECT_EQ(tls.Csr, nullptr);
    Vm_Tls_FinalizeContext(&tls, nullptr);

    // A request that cannot be written is an error too.
    Key = Dir / "key.pem";
    Csr = Dir / "missing-dir/csr.pem";
    EXPECT_NE(RunOnce(), nullptr);
    // A country that is no two-letter code cannot go into a name.
    Csr = Dir / "csr.pem";
    auto identity = kIdentity;
    identity["x509Country"] = "Germany";
    WriteIdentity(identity);
    error = RunOnce();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Category, Vm_Error_GetOpenSslErrorCategory());
    EXPECT_EQ(Headline(error).rfind("Unable to add X509 name entry (", 0), 0u) << Headline(error);
}

TEST_F(TlsTest, KeyFileIsNarrowedWhenReplaced) {
    Put(Key, "not a key", 0644);
    ASSERT_EQ(RunOnce(), nullptr);
    struct stat info {};
    ASSERT_EQ(stat(Key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(TlsTest, CaCertificateAndChain) {
    ASSERT_EQ(RunOnce(), nullptr);
    VmTlsContext tls;
    Vm_Tls_InitializeContext(&tls);
    VmErrorPtr error(Vm_Tls_ReadCaCrt(&tls, (Dir / "none.pem").c_str()));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Headline(error).rfind("Unable to read CA CRT", 0), 0u);
    Put(Dir / "bad.pem", "garbage\n");
    error.reset(Vm_Tls_ReadCaCrt(&tls, (Dir / "bad.pem").c_str()));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Headline(error).rfind("Unable to parse CA CRT", 0), 0u);
    EXPECT_EQ(Vm_Tls_ReadCaCrt(&tls, Crt.c_str()), nullptr);
    EXPECT_NE(tls.CaCrt, nullptr);

    // A certificate with its key is one item, a second certificate another.
    Put(Dir / "chain.pem", Read(Crt) + Read(Key) + Read(Crt));
    EXPECT_EQ(Vm_Tls_ReadCrtChain(&tls, (Dir / "chain.pem").c_str()), nullptr);
    ASSERT_NE(tls.CrtChain, nullptr);
    ASSERT_EQ(sk_X509_INFO_num(tls.CrtChain), 2);
    EXPECT_NE(sk_X509_INFO_value(tls.CrtChain, 0)->x_pkey, nullptr);
    EXPECT_NE(sk_X509_INFO_value(tls.CrtChain, 1)->x509, nullptr);
    EXPECT_EQ(Vm_Tls_ReadCrtChain(&tls, (Dir / "bad.pem").c_str()), nullptr);
    EXPECT_EQ(tls.CrtChain, nullptr);
    Vm_Tls_FinalizeContext(&tls, nullptr);
}

}  // namespace
