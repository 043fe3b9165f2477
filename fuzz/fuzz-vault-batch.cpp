// Fuzz target: the secret store's handling of one request batch, as read
// from a client's connection.
//
// Every input must either be refused as a whole (a malformed batch head:
// nothing is sent) or be answered with one well-formed response batch: the
// response magic, the batch id, and exactly one result item per request,
// each [null, results] or [error item, null].
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vault.h"
#include "vm-vault.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

VaultKeyRing* KeyRing() {
    static VaultKeyRing keyRing;
    static bool made = false;
    if (!made) {
        Check(Vm_Crypto_Box_GenerateKeyPair(keyRing.DeviceBoxPublicKey, keyRing.DeviceBoxSecretKey) == nullptr);
        Check(Vm_Crypto_Sign_GenerateKeyPair(keyRing.DeviceSignPublicKey, keyRing.DeviceSignSecretKey) == nullptr);
        Check(Vm_Crypto_Box_GenerateKeyPair(keyRing.TempBoxPublicKey, keyRing.TempBoxSecretKey) == nullptr);
        Check(Vm_Crypto_Sign_GenerateKeyPair(keyRing.TempSignPublicKey, keyRing.TempSignSecretKey) == nullptr);
        keyRing.DeviceInfoJson = sdsnew("{}");
        made = true;
    }
    return &keyRing;
}

void CheckResponse(VmCborBuffer* res) {
    int32_t count = 0;
    uint64_t value = 0;
    Check(Vm_CborBuffer_ReadArrayHead(res, &count) == nullptr && count == 3);
    Check(Vm_CborBuffer_ReadUInteger(res, &value) == nullptr && value == VM_VAULT_RESPONSE_BATCH_MAGIC);
    Check(Vm_CborBuffer_ReadUInteger(res, &value) == nullptr);
    int32_t results = 0;
    Check(Vm_CborBuffer_ReadArrayHead(res, &results) == nullptr && results >= 0);
    for (int32_t i = 0; i < results; ++i) {
        Check(Vm_CborBuffer_ReadArrayHead(res, &count) == nullptr && count == 2);
        bool isNull = false;
        Check(Vm_CborBuffer_ReadIfNull(res, &isNull) == nullptr);
        if (isNull) {
            Check(Vm_CborBuffer_ReadArrayHead(res, &count) == nullptr && count >= 0);
            for (int32_t j = 0; j < count; ++j) Check(Vm_CborBuffer_Skip(res) == nullptr);
        } else {
            Check(Vm_CborBuffer_ReadArrayHead(res, &count) == nullptr && count == 2);
            Check(Vm_CborBuffer_ReadUInteger(res, &value) == nullptr && (value == 1 || value == 2));
            Check(Vm_CborBuffer_Skip(res) == nullptr);
            Check(Vm_CborBuffer_ReadIfNull(res, &isNull) == nullptr && isNull);
        }
    }
    Check(res->ReadIndex == res->WriteIndex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static VaultConnection connection;
    memset(&connection, 0, sizeof(connection));
    connection.KeyRing = KeyRing();
    connection.ClientFd = -1;
    Check(Vm_CborBuffer_Initialize(&connection.Request) == nullptr);
    Check(Vm_CborBuffer_Initialize(&connection.Response) == nullptr);
    Check(Vm_CborBuffer_Write(&connection.Request, data, size) == nullptr);
    VmError* error = __ProcessRequestBatch(&connection);
    if (error == nullptr) CheckResponse(&connection.Response);
    Vm_Error_FreeError(&error);
    Vm_CborBuffer_Finalize(&connection.Request, &error);
    Vm_CborBuffer_Finalize(&connection.Response, &error);
    return 0;
}
