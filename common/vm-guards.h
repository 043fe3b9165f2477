#pragma once
// Owning guards for C++ code: each releases what it holds when it goes out of
// scope, on every path. The C API stays `VmError*` results and plain slots;
// a guard's public member is the slot handed to such a function.
//
//   SdsGuard text;               VM_TRY(Vm_SdsUtils_ReadWholeFile(path, &text.Text));
//   CborBufferGuard request;     VM_TRY(request.Init());
//   JsonPtr reply(json_tokener_parse(body));
//
// VmErrorPtr (vm-error.h) and SdsPtr (sds.h) are the unique_ptr forms of an
// error and a string.
#include <json-c/json_object.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <memory>

#include "sds.h"
#include "vm-cbor-buffer.h"
#include "vm-crypto.h"
#include "vm-error.h"

// A dynamic string, freed.
struct SdsGuard {
    sds Text = nullptr;
    SdsGuard() = default;
    explicit SdsGuard(sds text) : Text(text) {}
    ~SdsGuard() { sdsfree(Text); }
    SdsGuard(const SdsGuard&) = delete;
    SdsGuard& operator=(const SdsGuard&) = delete;
    // Hands the string over; the guard holds nothing afterwards.
    sds Release() {
        sds text = Text;
        Text = nullptr;
        return text;
    }
};

// A string that may hold a plain text or a key: wiped before it is freed.
struct SecretSdsGuard {
    sds Text = nullptr;
    SecretSdsGuard() = default;
    ~SecretSdsGuard() { Vm_Crypto_ShredAndFreeSds(&Text); }
    SecretSdsGuard(const SecretSdsGuard&) = delete;
    SecretSdsGuard& operator=(const SecretSdsGuard&) = delete;
};

struct ShredDeleter {
    void operator()(char* text) const {
        sds slot = text;
        Vm_Crypto_ShredAndFreeSds(&slot);
    }
};
// The unique_ptr form of SecretSdsGuard.
using SecretSdsPtr = std::unique_ptr<char, ShredDeleter>;

// A CBOR buffer, finalised. Init() allocates it.
struct CborBufferGuard {
    VmCborBuffer B{};
    CborBufferGuard() = default;
    ~CborBufferGuard() { Vm_CborBuffer_Finalize(&B, nullptr); }
    CborBufferGuard(const CborBufferGuard&) = delete;
    CborBufferGuard& operator=(const CborBufferGuard&) = delete;
    [[nodiscard]] VmError* Init() { return Vm_CborBuffer_Initialize(&B); }
};

// A CBOR buffer that may carry key material: wiped, then finalised.
struct SecretCborBufferGuard {
    VmCborBuffer B{};
    SecretCborBufferGuard() = default;
    ~SecretCborBufferGuard() {
        if (B.Bytes != nullptr) Vm_Crypto_ZeroMemory(B.Bytes, sdslen(B.Bytes));
        Vm_CborBuffer_Finalize(&B, nullptr);
    }
    SecretCborBufferGuard(const SecretCborBufferGuard&) = delete;
    SecretCborBufferGuard& operator=(const SecretCborBufferGuard&) = delete;
    [[nodiscard]] VmError* Init() { return Vm_CborBuffer_Initialize(&B); }
};

// A json-c object, its reference dropped.
struct JsonDeleter {
    void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// The slot form of JsonPtr, for functions that fill a json_object** slot.
struct JsonGuard {
    json_object* Object = nullptr;
    JsonGuard() = default;
    ~JsonGuard() { json_object_put(Object); }
    JsonGuard(const JsonGuard&) = delete;
    JsonGuard& operator=(const JsonGuard&) = delete;
    // Hands the object over; the guard holds nothing afterwards.
    json_object* Release() {
        json_object* object = Object;
        Object = nullptr;
        return object;
    }
};

// A file descriptor, closed.
struct FdGuard {
    int Fd = -1;
    FdGuard() = default;
    explicit FdGuard(int fd) : Fd(fd) {}
    ~FdGuard() {
        if (Fd >= 0) close(Fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    // Hands the descriptor over; the guard holds nothing afterwards.
    int Release() {
        int fd = Fd;
        Fd = -1;
        return fd;
    }
};

// Key bytes on the stack, wiped when they go out of scope.
template <size_t N>
struct SecretBytes {
    unsigned char Bytes[N];
    ~SecretBytes() { Vm_Crypto_ZeroMemory(Bytes, N); }
};

// Memory from malloc, calloc or realloc, freed.
struct FreeDeleter {
    void operator()(void* memory) const { free(memory); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
