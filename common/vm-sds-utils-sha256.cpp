// SHA-256 in hex: apart from the other helpers, so that a program that does
// not hash links no OpenSSL.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "vm-sds-utils.h"

#define VM_ASSERT_OPTIONAL_OUT(p) VM_ASSERT((p) == NULL || *(p) == NULL)

namespace {

constexpr size_t kReadChunk = 4096;

// The two hash functions share their start and finish steps but report failures in different
// words, so each passes its own set of texts.
struct Sha256Messages {
    const char* Init;
    const char* Update;
    const char* Final;
};

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

// On success ctx owns a context ready for updates. After a failure it may own one that was never
// initialised, which its deleter frees all the same.
VmError* __StartSha256(EvpMdCtxPtr& ctx, const Sha256Messages& messages) {
    ctx.reset(EVP_MD_CTX_new());
    if (!ctx) return VM_ERROR_APP("Unable to create SHA256 CTX");
    const EVP_MD* md = EVP_sha256();
    if (md == nullptr) return VM_ERROR_APP("Unable to create SHA256 MD");
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return VM_ERROR_APP("%s", messages.Init);
    return nullptr;
}

VmError* __FinishSha256(EVP_MD_CTX* ctx, const Sha256Messages& messages, sds* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // Sets digestLength to 32 for SHA-256, so the hex text has 64 characters although the buffer
    // has room for the longest digest OpenSSL knows.
    if (EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1) return VM_ERROR_APP("%s", messages.Final);
    VM_TRY(Vm_SdsUtils_HexEncode(digest, digestLength, out));
    return nullptr;
}

}  // namespace

VmError* Vm_SdsUtils_HexEncodeSha256Hash(const void* bytes, size_t length, sds* out) {
    VM_ASSERT(bytes != NULL || length == 0);
    VM_ASSERT_OPTIONAL_OUT(out);
    static const Sha256Messages messages{"SHA256 initialization failed", "SHA256 update failed",
                                         "SHA256 finalization failed"};
    EvpMdCtxPtr ctx;
    VM_TRY(__StartSha256(ctx, messages));
    if (EVP_DigestUpdate(ctx.get(), bytes, length) != 1) return VM_ERROR_APP("%s", messages.Update);
    VM_TRY(__FinishSha256(ctx.get(), messages, out));
    return nullptr;
}

VmError* Vm_SdsUtils_HexEncodeSha256HashFromFile(const char* path, sds* out) {
    VM_ASSERT(path != NULL);
    VM_ASSERT_OPTIONAL_OUT(out);
    static const Sha256Messages messages{"Unable to initialize SHA256", "Unable to update SHA256",
                                         "Unable to finalize SHA256"};
    EvpMdCtxPtr ctx;
    VM_TRY(__StartSha256(ctx, messages));
    // The context and the chunk are obtained before the file is opened, so these early returns
    // have no descriptor to close.
    std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kReadChunk]);
    if (!chunk) return VM_ERROR_APP("Unable to allocate chunk");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_APP("Unable to open file: %s", path);
    // From here on a failure is kept in error and leaves the loop by break, so that close() below
    // runs on every path.
    VmError* error = nullptr;
    for (;;) {
        ssize_t n = read(fd, chunk.get(), kReadChunk);
        // A signal that arrives before any data is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Built before close(), which may change errno.
            error = VM_ERROR_POSIX("Unable to read chunk");
            break;
        }
        if (n == 0) break;
        // A read may return fewer bytes than asked for; only the first n bytes of the chunk belong
        // to this round.
        if (EVP_DigestUpdate(ctx.get(), chunk.get(), (size_t)n) != 1) {
            error = VM_ERROR_APP("%s", messages.Update);
            break;
        }
    }
    close(fd);
    if (error != nullptr) return error;
    VM_TRY(__FinishSha256(ctx.get(), messages, out));
    return nullptr;
}
