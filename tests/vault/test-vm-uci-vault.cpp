// Encrypted configuration options through the real store, over a real
// configuration file; the stored text is opened by the independent peer.
#include "vault-fixture.h"
#include "vm-sds-utils.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"

namespace {

using namespace vault_testing;
using testing_helpers::Str;

class UciVaultTest : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        std::filesystem::create_directories("/etc/config");
        WriteFile("/etc/config/vemra", "config device 'device'\n\toption serial 'A1'\n");
        ASSERT_TRUE(StartDaemon());
        VmErrorPtr error(Vm_Vault_Initialize(&Vault));
        ASSERT_FALSE(error) << Headline(error);
        Ctx = uci_alloc_context();
        Ptr.package = "vemra";
        Ptr.section = "device";
    }
    void TearDown() override {
        uci_free_context(Ctx);
        VaultTest::TearDown();
    }

    // The option's stored text; "" when it is missing.
    std::string Stored(const char* name) {
        const char* value = Vm_Uci_LookupStringOption(Ctx, &Ptr, name);
        return value != nullptr ? value : "";
    }
    // What the peer finds in the stored text: "<key id>|<aad>|<plain hex>".
    std::string Opened(const char* name) {
        sds envelope = nullptr;
        VmErrorPtr error(Vm_SdsUtils_Base64Decode(Stored(name).c_str(), &envelope));
        std::string hex = Hex(envelope);
        sdsfree(envelope);
        return Peer("open-envelope " + hex);
    }
    VmError* Update(const char* text) {
        return Vm_Uci_UpdateEncryptedStringOption(Ctx, &Ptr, "encPassword", &Vault, text, &Changes);
    }
    std::string Lookup(std::string* headline = nullptr) {
        sds text = nullptr;
        VmErrorPtr error(Vm_Uci_LookupEncryptedStringOption(Ctx, &Ptr, "encPassword", &Vault, &text));
        if (headline != nullptr) *headline = Headline(error);
        std::string out = text != nullptr ? Str(text) : "(null)";
        sdsfree(text);
        return out;
    }

    VmVaultContext Vault = {};
    uci_context* Ctx = nullptr;
    uci_ptr Ptr{};
    int Changes = 0;
};

TEST_F(UciVaultTest, WrittenOnceAsOneLineOfBase64AndRewrittenOnlyOnChange) {
    VmErrorPtr error(Update("s3cret"));
    ASSERT_FALSE(error) << Headline(error);
    EXPECT_EQ(Changes, 1);
    std::string first = Stored("encPassword");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << first;
    EXPECT_EQ(Opened("encPassword"), "||" + Hex(std::string("s3cret")));
    EXPECT_EQ(Lookup(), "s3cret");

    // The same text: nothing written, nothing counted.
    error.reset(Update("s3cret"));
    ASSERT_FALSE(error) << Headline(error);
    EXPECT_EQ(Changes, 1);
    EXPECT_EQ(Stored("encPassword"), first);

    error.reset(Update("n3w"));
    ASSERT_FALSE(error) << Headline(error);
    EXPECT_EQ(Changes, 2);
    EXPECT_EQ(Lookup(), "n3w");

    // Deleted once; then nothing is left to delete.
    error.reset(Update(nullptr));
    ASSERT_FALSE(error) << Headline(error);
    error.reset(Update(nullptr));
    ASSERT_FALSE(error) << Headline(error);
    EXPECT_EQ(Changes, 3);
    EXPECT_EQ(Stored("encPassword"), "");

    // Written again after the deletion: a new envelope.
    error.reset(Update("s3cret"));
    ASSERT_FALSE(error) << Headline(error);
    EXPECT_EQ(Changes, 4);
    EXPECT_NE(Stored("encPassword"), first);
    EXPECT_EQ(Lookup(), "s3cret");

    // Saved and committed, the file holds the option on one line.
    ASSERT_EQ(uci_save(Ctx, Ptr.p), UCI_OK);
    ASSERT_EQ(uci_commit(Ctx, &Ptr.p, false), UCI_OK);
    Ptr = uci_ptr{};  // the commit freed the section it held
    Ptr.package = "vemra";
    Ptr.section = "device";
    std::string file = ReadFile("/etc/config/vemra");
    EXPECT_NE(file.find("\toption encPassword '" + Stored("encPassword") + "'\n"), std::string::npos) << file;
}

TEST_F(UciVaultTest, AMissingOptionReadsAsNullWithoutTheStore) {
    StopDaemon();
    std::string headline;
    EXPECT_EQ(Lookup(&headline), "(null)");
    EXPECT_EQ(headline, "(no error)");
    VmErrorPtr error(Update(nullptr));
    EXPECT_FALSE(error) << Headline(error);
    EXPECT_EQ(Changes, 0);
}

// A value that no longer decrypts is replaced by the next update; a store
// that cannot be reached leaves the option as it is.
TEST_F(UciVaultTest, UndecryptableValuesAreOverwrittenButAnUnreachableStoreFails) {
    for (const char* stored : {"bm90IGFuIGVudmVsb3Bl", "!!!"}) {
        SCOPED_TRACE(stored);
        ASSERT_TRUE(Vm_Uci_SetStringOption(Ctx, &Ptr, "encPassword", stored));
        std::string headline;
        EXPECT_EQ(Lookup(&headline), "(null)");
        EXPECT_NE(headline, "(no error)");
        int before = Changes;
        VmErrorPtr error(Update("fresh"));
        ASSERT_FALSE(error) << Headline(error);
        EXPECT_EQ(Changes, before + 1);
        EXPECT_EQ(Lookup(), "fresh");
    }
    // Made for another device key: the store cannot unwrap it.
    ASSERT_TRUE(Vm_Uci_SetStringOption(Ctx, &Ptr, "encPassword", Stored("encPassword").c_str()));
    StopDaemon();
    std::filesystem::remove(kDeviceKeyPath);
    ASSERT_TRUE(StartDaemon());
    VmErrorPtr reinit(Vm_Vault_Initialize(&Vault));
    ASSERT_FALSE(reinit) << Headline(reinit);
    std::string headline;
    Lookup(&headline);
    EXPECT_EQ(headline, "CBOR-RPC reported error 2: Unable to decrypt");
    VmErrorPtr error(Update(nullptr));
    ASSERT_FALSE(error) << Headline(error);
    EXPECT_EQ(Stored("encPassword"), "");

    error.reset(Update("kept"));
    ASSERT_FALSE(error) << Headline(error);
    std::string kept = Stored("encPassword");
    StopDaemon();
    int before = Changes;
    error.reset(Update("other"));
    EXPECT_EQ(Headline(error).rfind("Unable to connect to vault socket", 0), 0u) << Headline(error);
    EXPECT_EQ(Stored("encPassword"), kept);
    EXPECT_EQ(Changes, before);
}

}  // namespace
