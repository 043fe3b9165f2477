// The update module's signed cache identifier, signed by the real secret
// store and checked with its public signing key.
#include <uci.h>

#include "vault-fixture.h"
#include "vm-cbor-buffer.h"
#include "vm-guards.h"
#include "vm-uci.h"
#include "vm-update.h"

using namespace vault_testing;

namespace {

class UpdateCacheIdTest : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        ASSERT_TRUE(StartDaemon());
        VmErrorPtr error(Vm_Vault_Initialize(&Vault));
        ASSERT_FALSE(error) << Headline(error);
        std::filesystem::create_directories("/usr/share/vemra");
        WriteFile("/etc/config/vemra", "config device 'device'\n\toption serial 'S'\n");
        Uci = uci_alloc_context();
    }
    void TearDown() override {
        VmError* error = nullptr;
        VmErrorPtr finalizeError(Vm_Vault_Finalize(&Vault, &error));
        Vm_Error_FreeError(&error);
        uci_free_context(Uci);
        VaultTest::TearDown();
    }
    // Runs the update for the component with the installed info members;
    // the option's value afterwards and the changes counted.
    std::pair<std::string, int> Update(int component, const std::string& members) {
        WriteFile(component == 0 ? "/usr/share/vemra/firmware-info.json" : "/usr/share/vemra/kelo_specification.json",
                  "{\"hardwareId\": \"GX7\", " + members + "}");
        VmUpdateContext context{};
        VmErrorPtr error(Vm_Update_Initialize(&context, Uci, component));
        EXPECT_FALSE(error) << Headline(error);
        int changes = 0;
        error.reset(Vm_Update_UpdateCacheId(&context, Uci, &Vault, &changes));
        EXPECT_FALSE(error) << Headline(error);
        Vm_Update_Finalize(&context);
        uci_ptr ptr{};
        ptr.package = "vemra";
        ptr.section = "device";
        const char* value = Vm_Uci_LookupStringOption(Uci, &ptr, component == 0 ? "generalCacheId" : "ksf1CacheId");
        return {value != nullptr ? value : "", changes};
    }
    VmVaultContext Vault = {};
    uci_context* Uci = nullptr;
};

TEST_F(UpdateCacheIdTest, ShortSignatureOfTheCacheIdIsStoredOnlyWhenItChanges) {
    auto [first, changes] = Update(1, "\"cacheId\": \"ksf-7\"");
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(first.size(), 10u);
    // The first five bytes of the store's signature over CBOR [0, "ksf-7"].
    CborBufferGuard cbor;
    ASSERT_FALSE(VmErrorPtr(cbor.Init()));
    ASSERT_FALSE(VmErrorPtr(Vm_CborBuffer_WriteArrayHead(&cbor.B, 2)));
    ASSERT_FALSE(VmErrorPtr(Vm_CborBuffer_WriteUInteger(&cbor.B, 0)));
    ASSERT_FALSE(VmErrorPtr(Vm_CborBuffer_WriteCString(&cbor.B, "ksf-7")));
    unsigned char signature[64];
    ASSERT_FALSE(VmErrorPtr(Vm_Vault_Sign(&Vault, false, cbor.B.Bytes, cbor.B.WriteIndex, signature)));
    EXPECT_EQ(first, Hex(signature, 5));
    ASSERT_FALSE(VmErrorPtr(Vm_Vault_Verify(&Vault, false, cbor.B.Bytes, cbor.B.WriteIndex, signature)));

    // Same identifier: nothing to write. Another one: a new value.
    EXPECT_EQ(Update(1, "\"cacheId\": \"ksf-7\""), std::make_pair(first, 0));
    auto [second, moreChanges] = Update(1, "\"datecode\": \"ksf-8\"");
    EXPECT_NE(second, first);
    EXPECT_EQ(moreChanges, 1);
    // The firmware's goes to its own option.
    auto [general, generalChanges] = Update(0, "\"version\": \"1\", \"build\": \"2\"");
    EXPECT_EQ(generalChanges, 1);
    EXPECT_EQ(general.size(), 10u);
}

}  // namespace
