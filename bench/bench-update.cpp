// Memory of an update download: a release of the largest image size
// (19,999,999 bytes) fetched from a local HTTPS update server, stored and
// its signature checked, as the task runner's weekly update query does it.
// Each iteration runs the whole download in a fresh process and reports its
// peak resident set ("peak_rss_kB", from wait4) beside that of a process
// that only sets up the update context ("base_rss_kB") and one that only
// asks the query over TLS ("query_rss_kB"): the image adds next to nothing,
// far below its size.
//
//   BM_DownloadBusSpecification  component "ksf1": the image as it comes
//   BM_DownloadFirmwareStream    the firmware as an update image stream
//                                (image and assets), taken apart on disk
//
// Run as root: it starts itself again under tools/nsrun, where it makes a
// test CA that the system trusts, the installed release files and settings.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <uci.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vm-cbor-buffer.h"
#include "vm-guards.h"
#include "vm-sds-utils.h"
#include "vm-update.h"

namespace {

constexpr size_t kImageBytes = 19999999;
constexpr const char* kWork = "/tmp/bench-update";

void Run(const std::string& command) {
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        exit(1);
    }
}

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) exit(1);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

void Put(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) exit(1);
    fclose(f);
}

// The update image stream of the firmware on a variant without display:
// {"firmware.json": info, "firmware.bin": image, "assets.tar.bz2": assets}.
void WriteStream(const std::string& info, const std::string& image, const std::string& assets,
                 const std::string& path) {
    SdsGuard imageBytes, assetBytes;
    if (Vm_SdsUtils_ReadWholeFile(image.c_str(), &imageBytes.Text) != nullptr ||
        Vm_SdsUtils_ReadWholeFile(assets.c_str(), &assetBytes.Text) != nullptr)
        exit(1);
    CborBufferGuard cbor;
    if (cbor.Init() != nullptr || Vm_CborBuffer_WriteCborMajorTypeAndUInteger(&cbor.B, VM_CBOR_MAJOR_MAP, 3) != nullptr ||
        Vm_CborBuffer_WriteCString(&cbor.B, "firmware.json") || Vm_CborBuffer_WriteCString(&cbor.B, info.c_str()) ||
        Vm_CborBuffer_WriteCString(&cbor.B, "firmware.bin") ||
        Vm_CborBuffer_WriteBytes(&cbor.B, imageBytes.Text, sdslen(imageBytes.Text)) ||
        Vm_CborBuffer_WriteCString(&cbor.B, "assets.tar.bz2") ||
        Vm_CborBuffer_WriteBytes(&cbor.B, assetBytes.Text, sdslen(assetBytes.Text)))
        exit(1);
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(cbor.B.Bytes, 1, cbor.B.WriteIndex, f) != cbor.B.WriteIndex) exit(1);
    fclose(f);
}

// The device, the releases and the server; the server's process id.
pid_t SetUp() {
    std::string w = kWork;
    Run("mkdir -p " + w + " /usr/share/vemra /mnt/mmcblk0p1/sdks/firmware /etc/config");
    Run(std::string("sh ") + VM_SOURCE_DIR "/tests/update/make-test-ca.sh " + w + " --trust");
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + w + "/sign.pem 2>/dev/null");
    std::string key = Output("openssl pkey -in " + w + "/sign.pem -pubout");
    Put("/usr/share/vemra/firmware-info.json", "{\"hardwareId\": \"GX7\", \"version\": \"1\", \"build\": \"1\", "
                                               "\"datecode\": \"1\", \"firmwareSignatureKey\": " + Quote(key) + "}");
    Put("/usr/share/vemra/kelo_specification.json",
        "{\"version\": \"1\", \"build\": \"1\", \"firmwareSignatureKey\": " + Quote(key) + "}");
    Run("head -c " + std::to_string(kImageBytes) + " /dev/urandom > " + w + "/image.bin");
    Run("head -c 100000 /dev/urandom > " + w + "/assets.bin");
    auto sign = [&](const std::string& file) {
        std::string text = Output("openssl dgst -sha1 -sign " + w + "/sign.pem " + file + " | base64 -w0");
        return text;
    };
    std::string info = "{\"version\": \"2\", \"build\": \"2\", \"datecode\": \"2\", \"firmwareSignature\": \"" +
                       sign(w + "/image.bin") + "\", \"assetsSignature\": \"" + sign(w + "/assets.bin") + "\"}";
    Put(w + "/info.json", info);
    WriteStream(info, w + "/image.bin", w + "/assets.bin", w + "/stream.cbor");
    Put(w + "/routes.json", "{\"/api/update/query\": {\"file\": \"" + w + "/info.json\"}, "
                            "\"/api/update/download\": {\"file\": \"" + w + "/stream.cbor\"}, "
                            "\"ksf1:/api/update/download\": {\"file\": \"" + w + "/image.bin\"}}");
    int fds[2];
    if (pipe(fds) != 0) exit(1);
    pid_t server = fork();
    if (server == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl("/usr/bin/python3", "python3", VM_SOURCE_DIR "/tests/update/update-server.py", "--cert",
              (w + "/server.pem").c_str(), "--key", (w + "/server-key.pem").c_str(), "--routes",
              (w + "/routes.json").c_str(), "--log", (w + "/requests.log").c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    int port = 0;
    if (out == nullptr || fscanf(out, "port %d", &port) != 1) exit(1);
    fclose(out);
    Put("/etc/config/vemra", "config device 'device'\n\toption vendorId 'V'\n\toption productId 'P'\n"
                             "\toption serial 'S'\n\toption version '1'\n\toption build '1'\n"
                             "config update 'update'\n\toption urlPrefix 'https://localhost:" +
                                 std::to_string(port) + "'\n");
    return server;
}

// The child's work: 0 only set up, 1 the bus specification, 2 the firmware,
// 3 only the query (TLS and the CA store, no image).
int Child(int what) {
    uci_context* uci = uci_alloc_context();
    VmUpdateContext context{};
    int component = what == 2 ? VM_UPDATE_COMPONENT_FIRMWARE : VM_UPDATE_COMPONENT_KSF1;
    VmError* error = Vm_Update_Initialize(&context, uci, component);
    if (error == nullptr && what != 0) {
        for (const char* file : {context.DownloadedInfoFilename, context.DownloadedImageFilename})
            unlink(file);
        error = Vm_Update_QueryRemoteInfo(&context);
        if (error == nullptr && what != 3) error = Vm_Update_DownloadRemoteImage(&context);
    }
    Vm_Update_Finalize(&context);
    uci_free_context(uci);
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
        return 1;
    }
    return 0;
}

// Runs the child in a fresh process; its peak resident set in kB, or -1.
long Spawn(int what) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string arg = std::to_string(what);
        execl("/proc/self/exe", "bench-update", "--child", arg.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

void Download(benchmark::State& state, int what) {
    long base = Spawn(0);
    long query = Spawn(3);
    long peak = 0;
    for (auto _ : state) {
        long rss = Spawn(what);
        if (rss < 0) {
            state.SkipWithError("the download failed");
            return;
        }
        if (rss > peak) peak = rss;
    }
    state.counters["peak_rss_kB"] = static_cast<double>(peak);
    state.counters["base_rss_kB"] = static_cast<double>(base);
    state.counters["query_rss_kB"] = static_cast<double>(query);
    state.counters["image_kB"] = static_cast<double>(kImageBytes / 1024);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void BM_DownloadBusSpecification(benchmark::State& state) { Download(state, 1); }
void BM_DownloadFirmwareStream(benchmark::State& state) { Download(state, 2); }
BENCHMARK(BM_DownloadBusSpecification)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DownloadFirmwareStream)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return Child(atoi(argv[2]));
    if (getenv("BENCH_INSIDE") == nullptr) {
        setenv("BENCH_INSIDE", "1", 1);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        self[n] = '\0';
        std::vector<char*> args = {const_cast<char*>(VM_NSRUN), const_cast<char*>("--tmpfs"),
                                   const_cast<char*>("/mnt/mmcblk0p1"), const_cast<char*>("--"), self};
        for (int i = 1; i < argc; i++) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(VM_NSRUN, args.data());
        return 127;
    }
    pid_t server = SetUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(server, SIGTERM);
    return 0;
}
