// Fuzz target: the update image stream reader.
//
// Input: one byte choosing the variant (bus specification, firmware without
// and with display controller) and the chunking seed, then the stream. The
// stream is read once in chunks of pseudo-random sizes (each read sees one
// chunk) and once whole from a file; both must end the same way. A refused
// stream must leave no temporary file and the earlier upload untouched.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vm-update.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// No input bigger than what the socket holds at once: the chunks are all
// sent before the reader starts.
constexpr size_t kMaxInput = 48 * 1024;

std::string gDir;

std::string Path(const char* name) { return gDir + "/" + name; }

// The scratch directory goes when the run ends, so that no run leaves one
// in /tmp.
void RemoveScratch() {
    nftw(
        gDir.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path) == 0 ? 0 : -1; }, 8,
        FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char block[4096];
    ssize_t n;
    while ((n = read(fd, block, sizeof(block))) > 0) bytes.append(block, (size_t)n);
    close(fd);
    return bytes;
}

void WriteFile(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(fd >= 0);
    Check(write(fd, text, strlen(text)) == (ssize_t)strlen(text));
    close(fd);
}

size_t CountTemporaryFiles() {
    size_t count = 0;
    if (DIR* dir = opendir(Path("stage").c_str())) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

struct Context {
    VmUpdateContext C{};
    std::string Pattern = Path("stage/temp-%s-XXXXXX");
    std::string Info = Path("info"), Image = Path("image"), Hmi = Path("hmi"), Assets = Path("assets");
    explicit Context(int variant) {
        C.Component = variant == 0 ? VM_UPDATE_COMPONENT_KSF1 : VM_UPDATE_COMPONENT_FIRMWARE;
        C.ComponentName = variant == 0 ? "ksf1" : "firmware";
        C.HmiBinSupported = variant == 2;
        C.AssetsSupported = variant != 0;
        C.TempFilenamePattern = Pattern.c_str();
        C.UploadedInfoFilename = Info.c_str();
        C.UploadedImageFilename = Image.c_str();
        C.UploadedHmiFilename = C.HmiBinSupported ? Hmi.c_str() : nullptr;
        C.UploadedAssetsFilename = C.AssetsSupported ? Assets.c_str() : nullptr;
        C.InstalledDatecode = sdsnew("202612");
        // No key: no signature verifies, every stream ends in a refusal.
    }
    ~Context() { Vm_Update_Finalize(&C); }
};

// The outcome: the error's first line, or "" for success.
std::string Outcome(VmError* error) {
    std::string text = error != nullptr ? error->Message : "";
    Vm_Error_FreeError(&error);
    return text.substr(0, text.find('\n'));
}

std::string ProcessInChunks(int variant, const uint8_t* data, size_t size, uint32_t seed) {
    int pair[2];
    Check(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0);
    int big = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    for (size_t offset = 0; offset < size;) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 600;
        if (n > size - offset) n = size - offset;
        Check(send(pair[1], data + offset, n, MSG_DONTWAIT) == (ssize_t)n);
        offset += n;
    }
    shutdown(pair[1], SHUT_WR);
    Context context(variant);
    std::string outcome = Outcome(Vm_Update_ProcessUploadStream(&context.C, pair[0]));
    close(pair[0]);
    close(pair[1]);
    return outcome;
}

std::string ProcessFromFile(int variant, const uint8_t* data, size_t size) {
    std::string path = Path("input");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    Check(fd >= 0);
    Check(write(fd, data, size) == (ssize_t)size);
    lseek(fd, 0, SEEK_SET);
    Context context(variant);
    std::string outcome = Outcome(Vm_Update_ProcessUploadStream(&context.C, fd));
    close(fd);
    unlink(path.c_str());
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gDir.empty()) {
        char pattern[] = "/tmp/fuzz-update-stream-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        gDir = pattern;
        atexit(RemoveScratch);
        Check(mkdir(Path("stage").c_str(), 0700) == 0);
    }
    if (size < 1 || size > kMaxInput) return 0;
    int variant = data[0] % 3;
    uint32_t seed = data[0];
    ++data;
    --size;
    WriteFile(Path("info"), "earlier");
    WriteFile(Path("image"), "earlier");
    std::string chunked = ProcessInChunks(variant, data, size, seed);
    if (!chunked.empty()) {
        Check(ReadFile(Path("info")) == "earlier" && ReadFile(Path("image")) == "earlier");
    }
    Check(CountTemporaryFiles() == 0);
    WriteFile(Path("info"), "earlier");
    WriteFile(Path("image"), "earlier");
    std::string whole = ProcessFromFile(variant, data, size);
    Check(CountTemporaryFiles() == 0);
    Check(chunked == whole);
    return 0;
}
