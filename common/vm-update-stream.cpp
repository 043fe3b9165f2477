// Update image stream, signature check and installing.
//
// The stream is one CBOR map read incrementally: the info text is kept in
// memory (bounded), every byte string goes to its temporary file as it
// arrives, so memory stays at about two 4096-byte chunks whatever the size.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vm-cbor-buffer.h"
#include "vm-file-utils.h"
#include "vm-guards.h"
#include "vm-hmi.h"
#include "vm-sds-utils.h"
#include "vm-update-lock.h"
#include "vm-update.h"

namespace {

constexpr size_t kChunkBytes = 4096;
constexpr uint64_t kImageLimit = 19999999;
constexpr uint64_t kHmiLimit = 4999999;
constexpr uint64_t kAssetsLimit = 499999999;
// The info document is a few kilobytes; it is the one part held in memory.
constexpr uint64_t kInfoLimit = 1024 * 1024;
// Map head, four keys of at most 31 bytes and four string heads.
constexpr uint64_t kFramingBytes = 1 + 4 * (1 + 31) + 4 * 9;
constexpr size_t kKeyCapacity = 32;

constexpr const char* kFirmwareImagePath = "/tmp/firmware.bin";
// The image is copied and checked under a name of its own first: the
// upgrade's path takes it only once it is installed, so that an install
// that stops or is refused never touches the image that an earlier one
// left there for its upgrade, which starts five seconds later.
constexpr const char* kFirmwareStagePattern = "/tmp/.firmware-%s-XXXXXX";
constexpr const char* kInstalledAssetsPath = "/mnt/mmcblk0p1/assets.tar.bz2";
constexpr const char* kInstallGpioPath = "/sys/class/gpio/gpio16/value";
constexpr const char* kSimulateMarker = "/tmp/.SIMUPDATE";
constexpr const char* kOnionMarker = "/tmp/.install_onion_update";
constexpr const char* kTempInfoPattern = "/tmp/vemra-update-temp-info-XXXXXX";
constexpr const char* kKsf1InfoPath = "/usr/share/vemra/kelo_specification.json";
constexpr const char* kKsf1ImagePath = "/usr/share/vemra/kelo_specification.ksf";
constexpr const char* kKsf1StagePattern = "/usr/share/vemra/.kelo_specification-%s-XXXXXX";

enum StreamFile : int { FILE_IMAGE, FILE_HMI, FILE_ASSETS, FILE_COUNT };

constexpr int kPhaseDone = 12;

// One byte-string entry: the key that names it, the phase that reads its
// head (its bytes are the phase after) and its limit.
struct StreamEntry {
    const char* Key;
    int HeadPhase;
    uint64_t Limit;
};
constexpr StreamEntry kEntries[FILE_COUNT] = {
    {"firmware.bin", 4, kImageLimit},
    {"hmi-firmware.bin", 7, kHmiLimit},
    {"assets.tar.bz2", 10, kAssetsLimit},
};

struct StreamState {
    VmUpdateContext* Context;
    bool Wanted[FILE_COUNT];
    int Count;
    int Phase;
    // The entry being read (its key, head or bytes) and what is left of it.
    int Entry;
    uint64_t Remaining;
    sds Info;
    sds TempPaths[FILE_COUNT];
    int TempFds[FILE_COUNT];
};

bool __IsPartial(const VmError* error) {
    return error != nullptr && error->Category == Vm_CborBuffer_GetPartialErrorCategory();
}

// The entry that follows `entry` on this variant, or -1 when none does.
int __NextEntry(const StreamState* state, int entry) {
    for (int next = entry + 1; next < FILE_COUNT; ++next)
        if (state->Wanted[next]) return next;
    return -1;
}

// A key of at most 31 bytes; any other item is "Unexpected payload".
VmError* __ReadKey(StreamState* state, VmCborBuffer* buffer, const char* expected) {
    char key[kKeyCapacity];
    uint32_t before = buffer->ReadIndex;
    VmError* error = Vm_CborBuffer_ReadCString(buffer, key, sizeof(key));
    if (__IsPartial(error)) {
        buffer->ReadIndex = before;
        return error;
    }
    if (error != nullptr || expected == nullptr || strcmp(key, expected) != 0) {
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("Unexpected payload in phase %d", state->Phase);
    }
    VM_SYSLOG_DEBUG("processing file %s", key);
    return nullptr;
}

// The head of a definite string of `major` type whose length is at most
// `limit`; the length goes to Remaining.
VmError* __ReadHead(StreamState* state, VmCborBuffer* buffer, uint8_t major, uint64_t limit) {
    uint8_t got = 0;
    uint64_t length = 0;
    uint32_t headLength = 0;
    VmError* error = Vm_CborBuffer_PeekCborMajorTypeAndUInteger(buffer, &got, &length, &headLength);
    if (__IsPartial(error)) return error;
    if (error != nullptr || got != major) {
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("Unexpected data in phase %d", state->Phase);
    }
    if (length > limit) return VM_ERROR_APP("Unexpected length in phase %d", state->Phase);
    VM_TRY(Vm_CborBuffer_Consume(buffer, headLength));
    state->Remaining = length;
    return nullptr;
}

VmError* __WriteAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return VM_ERROR_APP("Unable to write to temp file");
        bytes += n;
        length -= (size_t)n;
    }
    return nullptr;
}

// The phase after an entry's bytes: the next key (phase 6 after the image,
// 9 after the display firmware), or done.
void __FinishEntry(StreamState* state) {
    int next = __NextEntry(state, state->Entry);
    state->Phase = next < 0 ? kPhaseDone : state->Entry == FILE_IMAGE ? 6 : 9;
    state->Entry = next;
}

// Runs the phase machine over the buffered bytes until they run out
// (the partial error, dropped) or the stream is done.
VmError* __Advance(StreamState* state, VmCborBuffer* buffer) {
    while (state->Phase != kPhaseDone) {
        VmError* error = nullptr;
        switch (state->Phase) {
            case 0: {
                uint8_t major = 0;
                uint64_t count = 0;
                uint32_t headLength = 0;
                error = Vm_CborBuffer_PeekCborMajorTypeAndUInteger(buffer, &major, &count, &headLength);
                if (!__IsPartial(error) &&
                    (error != nullptr || major != VM_CBOR_MAJOR_MAP || count != (uint64_t)state->Count)) {
                    Vm_Error_FreeError(&error);
                    error = VM_ERROR_APP("Unexpected count in phase 0");
                }
                if (error == nullptr) error = Vm_CborBuffer_Consume(buffer, headLength);
                if (error == nullptr) state->Phase = 1;
                break;
            }
            case 1:
                error = __ReadKey(state, buffer, "firmware.json");
                if (error == nullptr) state->Phase = 2;
                break;
            case 2: {
                uint32_t before = buffer->ReadIndex;
                error = __ReadHead(state, buffer, VM_CBOR_MAJOR_TEXT, kInfoLimit);
                if (error != nullptr) break;
                buffer->ReadIndex = before;
                error = Vm_CborBuffer_ReadSdsString(buffer, &state->Info);
                if (error == nullptr) {
                    state->Phase = 3;
                    state->Entry = FILE_IMAGE;
                }
                break;
            }
            case 3:
            case 6:
            case 9:
                // A key the variant does not take (a display image on a
                // device without display) is refused like any other.
                error = __ReadKey(state, buffer, state->Entry >= 0 ? kEntries[state->Entry].Key : nullptr);
                if (error == nullptr) state->Phase = kEntries[state->Entry].HeadPhase;
                break;
            case 4:
            case 7:
            case 10:
                error = __ReadHead(state, buffer, VM_CBOR_MAJOR_BYTES, kEntries[state->Entry].Limit);
                if (error == nullptr) ++state->Phase;
                break;
            case 5:
            case 8:
            case 11: {
                const uint8_t* bytes = nullptr;
                uint32_t available = 0;
                Vm_CborBuffer_GetBytes(buffer, &bytes, &available);
                size_t n = (size_t)(state->Remaining < available ? state->Remaining : available);
                if (n > 0) {
                    VM_TRY(__WriteAll(state->TempFds[state->Entry], bytes, n));
                    VM_TRY(Vm_CborBuffer_Consume(buffer, n));
                    state->Remaining -= n;
                }
                if (state->Remaining == 0) {
                    __FinishEntry(state);
                } else {
                    return nullptr;  // wait for more bytes
                }
                break;
            }
            default: return VM_ERROR_APP("Unexpected state while processing update stream");
        }
        if (__IsPartial(error)) {
            Vm_Error_FreeError(&error);
            return nullptr;
        }
        VM_TRY(error);
    }
    return nullptr;
}

VmError* __CreateTempFiles(StreamState* state) {
    static const char* const kWords[FILE_COUNT] = {"image", "hmi", "assets"};
    for (int i = 0; i < FILE_COUNT; ++i) {
        if (!state->Wanted[i]) continue;
        SdsPtr pattern(sdscatprintf(sdsempty(), state->Context->TempFilenamePattern, kWords[i]));
        VmError* error = pattern ? Vm_FileUtils_CreateTempFile(pattern.get(), &state->TempPaths[i], &state->TempFds[i])
                                 : VM_ERROR_APP("Unable to allocate temp file name");
        if (error != nullptr) {
            VM_SYSLOG_ERR("error while creating tmp-files");
            return VM_ERROR_TRACE(error);
        }
    }
    return nullptr;
}

void __CloseTempFiles(StreamState* state) {
    for (int& fd : state->TempFds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// Reads the stream to its end through the phase machine.
VmError* __ReadStream(StreamState* state, int fd) {
    uint64_t cap = kFramingBytes + kInfoLimit;
    for (int i = 0; i < FILE_COUNT; ++i)
        if (state->Wanted[i]) cap += kEntries[i].Limit;
    CborBufferGuard buffer;
    VM_TRY(buffer.Init());
    uint8_t chunk[kChunkBytes];
    uint64_t total = 0;
    while (state->Phase != kPhaseDone && total <= cap) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VM_ERROR_POSIX("Unable to read from update stream");
        if (n == 0) break;
        total += (uint64_t)n;
        VM_TRY(Vm_CborBuffer_Write(&buffer.B, chunk, (size_t)n));
        VM_TRY(__Advance(state, &buffer.B));
        Vm_CborBuffer_Compact(&buffer.B, nullptr);
    }
    if (state->Phase != kPhaseDone) return VM_ERROR_APP("Unexpected state while processing update stream");
    if (buffer.B.WriteIndex != buffer.B.ReadIndex) return VM_ERROR_APP("Unhandled data found in buffer");
    // Whatever follows the map is refused too, however the input was cut.
    for (;;) {
        ssize_t n = read(fd, chunk, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VM_ERROR_POSIX("Unable to read from update stream");
        if (n > 0) return VM_ERROR_APP("Unhandled data found in buffer");
        break;
    }
    return nullptr;
}

VmError* __WriteInfoFile(const sds info, sds* pPath) {
    int fd = -1;
    VM_TRY(Vm_FileUtils_CreateTempFile(kTempInfoPattern, pPath, &fd));
    FdGuard file(fd);
    ssize_t n = write(fd, info, sdslen(info));
    if (n < 0 || (size_t)n != sdslen(info)) return VM_ERROR_APP("Unable to write to temporary JSON file");
    return nullptr;
}

// Whatever is there goes, a directory that another user put at a path in
// the shared /tmp too (moved aside).
VmError* __RemoveIfExists(const char* path) {
    if (path == nullptr) return nullptr;
    return VM_ERROR_TRACE(Vm_FileUtils_ClearSharedPath(path));
}

// ---- installing ----------------------------------------------------------------

VmError* __CopyInto(int source, int target, const char* from, const char* to) {
    static uint8_t block[65536];
    for (;;) {
        ssize_t n = read(source, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VM_ERROR_POSIX("Unable to read file %s", from);
        if (n == 0) break;
        VmError* error = __WriteAll(target, block, (size_t)n);
        if (error != nullptr) {
            Vm_Error_FreeError(&error);
            return VM_ERROR_APP("Unable to write file %s", to);
        }
    }
    return nullptr;
}

// Copies `from` into the new file `to` (whatever was at the path removed,
// the file created here, never through a link, with `mode`): the file that
// is checked and then used, so that nothing can change it between the two.
VmError* __StageCopy(const char* from, const char* to, mode_t mode) {
    FdGuard source(__OpenUpdateFile(from));
    if (source.Fd < 0) return VM_ERROR_APP("Unable to open file %s", from);
    int target = -1;
    VM_TRY(Vm_FileUtils_CreateFreshFile(to, mode, &target));
    VmError* error = __CopyInto(source.Fd, target, from, to);
    if (close(target) != 0 && error == nullptr) error = VM_ERROR_POSIX("Unable to write file %s", to);
    // A copy cut short (a full disk) is no image: it goes again.
    if (error != nullptr) unlink(to);
    return VM_ERROR_TRACE(error);
}

// A fresh name from the pattern (one "%s" for the role, then "XXXXXX"),
// whose file is removed again so that __StageCopy creates it exclusively.
VmError* __StageName(const char* pattern, const char* role, sds* pPath) {
    SdsPtr filled(sdscatprintf(sdsempty(), pattern, role));
    if (!filled) return VM_ERROR_APP("Unable to allocate file name");
    int fd = -1;
    VM_TRY(Vm_FileUtils_CreateTempFile(filled.get(), pPath, &fd));
    close(fd);
    return VM_ERROR_TRACE(Vm_FileUtils_RemoveFile(*pPath));
}

// The assets as they are now, under a name of their own beside them: a
// second link to the same file (a new file put at the assets' name later
// does not change it; nothing writes them in place), or where the file
// system has no links a copy. *pStaged stays null when there are none.
// *pOriginal receives what the assets' name named, so that the install can
// take that name away again.
VmError* __StageAssets(VmUpdateContext* context, const char* assetsFilename, sds* pStaged, struct stat* pOriginal) {
    if (lstat(assetsFilename, pOriginal) != 0) {
        if (errno == ENOENT) return nullptr;
        return VM_ERROR_POSIX("Unable to stat %s", assetsFilename);
    }
    if (!S_ISREG(pOriginal->st_mode)) return nullptr;
    VM_TRY(__StageName(context->TempFilenamePattern, "staged-assets", pStaged));
    if (link(assetsFilename, *pStaged) == 0) return nullptr;
    return VM_ERROR_TRACE(__StageCopy(assetsFilename, *pStaged, pOriginal->st_mode & 0644));
}

void __LogCheckResult(const VmUpdateContext* context, const VmUpdateCheckResult* result) {
    VM_LOG_DEBUG("Result.JsonExists = %d", result->JsonExists);
    VM_LOG_DEBUG("Result.ImageExists = %d", result->ImageExists);
    VM_LOG_DEBUG("Result.ImageIsValid = %d", result->ImageIsValid);
    VM_LOG_DEBUG("Context->HmiBinSupported = %d", context->HmiBinSupported);
    VM_LOG_DEBUG("Result.HmiExists = %d", result->HmiExists);
    VM_LOG_DEBUG("Result.HmiIsValid = %d", result->HmiIsValid);
    VM_LOG_DEBUG("Context->AssetsSupported = %d", context->AssetsSupported);
    VM_LOG_DEBUG("Result.AssetsExist = %d", result->AssetsExist);
    VM_LOG_DEBUG("Result.AssetsAreValid = %d", result->AssetsAreValid);
    VM_LOG_DEBUG("Result.IsUptodate = %d", result->IsUptodate);
}

struct StageFiles {
    sds Info = nullptr;
    sds Image = nullptr;
    sds Assets = nullptr;
    struct stat AssetsOriginal = {};
    ~StageFiles() {
        for (sds* path : {&Info, &Image, &Assets}) {
            if (*path != nullptr) unlink(*path);
            Vm_SdsUtils_Free(path);
        }
    }
};

// Installs the checked files: the image staged becomes the upgrade's image,
// the staged assets the installed assets (both are forgotten on the way),
// and the assets' own name goes as long as it still names what was staged.
VmError* __RunFirmwareInstall(VmUpdateContext* context, StageFiles* staged, const char* assetsFilename) {
    if (assetsFilename != nullptr) {
        VM_LOG_DEBUG("AssetsFilename = %s", assetsFilename);
        VM_LOG_DEBUG("assetsFileExists = %s", staged->Assets != nullptr ? "TRUE" : "FALSE");
    }
    if (staged->Assets != nullptr) {
        VM_TRY(Vm_FileUtils_TransferFile(staged->Assets, kInstalledAssetsPath));
        Vm_SdsUtils_Free(&staged->Assets);
        struct stat now;
        if (lstat(assetsFilename, &now) == 0 && now.st_dev == staged->AssetsOriginal.st_dev &&
            now.st_ino == staged->AssetsOriginal.st_ino)
            VM_TRY(Vm_FileUtils_RemoveFile(assetsFilename));
    }
    sds* stagedImage = &staged->Image;
    // Whatever is at the path is replaced, never followed.
    VM_TRY(__MoveUpdateFile(*stagedImage, kFirmwareImagePath));
    Vm_SdsUtils_Free(stagedImage);
    VM_TRY(Vm_Update_DiscardUploadedImage(context));
    if (context->HmiBinSupported) {
        // Only a courtesy to the display controller: one that does not
        // answer (or no broker) must not stop the install half done, with
        // the upload gone and the old firmware beside the new assets.
        VmError* reportError = Vm_Hmi_SendReportReset(40);
        if (reportError != nullptr) {
            VM_SYSLOG_ERR("reset report to the display controller failed, installing anyway");
            Vm_Error_SysLogError(reportError);
            Vm_Error_FreeError(&reportError);
        }
        VM_TRY(Vm_Hmi_WriteProgressInformation(10000, 10000, 'X', nullptr));
        VM_TRY(Vm_FileUtils_WriteToFile("0", 1, kInstallGpioPath));
    }
    // /tmp is open to every local user: only a marker that root (or we)
    // made, with no second name another user gave it, turns the upgrade into
    // a simulation, so that nobody else can make an install report success
    // without installing.
    struct stat marker;
    bool simulate = lstat(kSimulateMarker, &marker) == 0 && Vm_FileUtils_IsOwnFile(&marker, 07777);
    if (!simulate) {
        // The upgrade finishes the install: it holds the update lock until
        // it ends (the device restarts).
        VmUpdateLockLend lend;
        VM_TRY(Vm_SdsUtils_ExecuteCommand("(sleep 5; sysupgrade /tmp/firmware.bin)  < /dev/null > /dev/null 2> /dev/null &",
                                          nullptr));
        return nullptr;
    }
    VM_SYSLOG_DEBUG("*** simulating install");
    if (context->HmiBinSupported) VM_TRY(Vm_FileUtils_WriteToFile("1", 1, kInstallGpioPath));
    return nullptr;
}

VmError* __RunKsf1Install(const char* stagedInfo, const char* stagedImage, const char* imageFilename,
                          bool skipRestart) {
    VM_TRY(Vm_FileUtils_RenameFile(stagedInfo, kKsf1InfoPath));
    VM_TRY(Vm_FileUtils_RenameFile(stagedImage, kKsf1ImagePath));
    VM_TRY(__RemoveIfExists(imageFilename));
    if (skipRestart) return nullptr;
    int status = 0;
    VmError* error = Vm_SdsUtils_ExecuteCommand("vemra-worker --delay 2 --reboot  < /dev/null > /dev/null 2> /dev/null &",
                                                nullptr, &status);
    if (error != nullptr || status < 0) {
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("Unable to execute reboot command");
    }
    return nullptr;
}

}  // namespace

VmError* Vm_Update_ProcessStream(VmUpdateContext* context, int fd, const char* infoFilename, const char* imageFilename,
                                 const char* hmiFilename, const char* assetsFilename) {
    VM_ASSERT(context != NULL);
    VM_ASSERT(infoFilename != NULL && imageFilename != NULL);
    StreamState state = {};
    state.Context = context;
    state.Wanted[FILE_IMAGE] = true;
    state.Wanted[FILE_HMI] = context->HmiBinSupported;
    state.Wanted[FILE_ASSETS] = context->AssetsSupported;
    state.Count = 2 + (context->HmiBinSupported ? 1 : 0) + (context->AssetsSupported ? 1 : 0);
    state.Entry = -1;
    for (int& temp : state.TempFds) temp = -1;
    const char* targets[FILE_COUNT] = {imageFilename, hmiFilename, assetsFilename};
    sds infoPath = nullptr;
    __RemoveLeftovers(kTempInfoPattern);

    VmError* error = nullptr;
    for (int i = 0; i < FILE_COUNT && error == nullptr; ++i)
        if (state.Wanted[i] && targets[i] == nullptr) error = VM_ERROR_APP("No target file for the update stream");
    if (error == nullptr) error = __CreateTempFiles(&state);
    if (error == nullptr) error = __ReadStream(&state, fd);
    __CloseTempFiles(&state);
    if (error == nullptr && state.Info == nullptr) error = VM_ERROR_APP("No firmware info string found");
    if (error == nullptr) error = __WriteInfoFile(state.Info, &infoPath);
    if (error == nullptr) {
        VmUpdateCheckResult result = {};
        error = Vm_Update_CheckFirmwareInfoAndImageFiles(context, infoPath, state.TempPaths[FILE_IMAGE],
                                                         state.TempPaths[FILE_HMI], state.TempPaths[FILE_ASSETS],
                                                         &result);
        Vm_Update_FreeCheckResult(&result);
    }
    if (error == nullptr) error = Vm_FileUtils_ClearSharedPath(kOnionMarker);
    if (error == nullptr) error = __MoveUpdateFile(infoPath, infoFilename);
    for (int i = 0; i < FILE_COUNT && error == nullptr; ++i)
        if (state.Wanted[i]) error = __MoveUpdateFile(state.TempPaths[i], targets[i]);

    // What was not moved into place goes.
    for (sds* path : {&infoPath, &state.TempPaths[FILE_IMAGE], &state.TempPaths[FILE_HMI],
                      &state.TempPaths[FILE_ASSETS]}) {
        if (*path != nullptr && error != nullptr) unlink(*path);
        Vm_SdsUtils_Free(path);
    }
    sdsfree(state.Info);
    return VM_ERROR_TRACE(error);
}

VmError* Vm_Update_ProcessDownloadStream(VmUpdateContext* context, int fd) {
    VM_ASSERT(context != NULL);
    return VM_ERROR_TRACE(Vm_Update_ProcessStream(context, fd, context->DownloadedInfoFilename,
                                                  context->DownloadedImageFilename, context->DownloadedHmiFilename,
                                                  context->DownloadedAssetsFilename));
}

VmError* Vm_Update_ProcessUploadStream(VmUpdateContext* context, int fd) {
    VM_ASSERT(context != NULL);
    __RemoveLeftovers(context->TempFilenamePattern);
    return VM_ERROR_TRACE(Vm_Update_ProcessStream(context, fd, context->UploadedInfoFilename,
                                                  context->UploadedImageFilename, context->UploadedHmiFilename,
                                                  context->UploadedAssetsFilename));
}

VmError* Vm_Update_DiscardUploadedImage(VmUpdateContext* context) {
    VM_ASSERT(context != NULL);
    const char* paths[] = {context->UploadedInfoFilename, context->UploadedImageFilename,
                           context->HmiBinSupported ? context->UploadedHmiFilename : nullptr,
                           context->AssetsSupported ? context->UploadedAssetsFilename : nullptr};
    VmError* first = nullptr;
    for (const char* path : paths) {
        VmError* error = __RemoveIfExists(path);
        if (first == nullptr) first = error;
        else Vm_Error_FreeError(&error);
    }
    return VM_ERROR_TRACE(first);
}

VmError* Vm_Update_CanApplyImage(VmUpdateContext* context, const VmUpdateCheckResult* result,
                                 bool ignoreInvalidSignature, bool forceIfUptodate, bool* canApply) {
    VM_ASSERT(context != NULL);
    VM_ASSERT(result != NULL);
    VM_ASSERT(canApply != NULL);
    bool ok = result->JsonExists && result->JsonIsValid && result->ImageExists &&
              (result->ImageIsValid || ignoreInvalidSignature);
    if (context->HmiBinSupported) ok = ok && result->HmiExists && (result->HmiIsValid || ignoreInvalidSignature);
    if (context->AssetsSupported)
        ok = ok && result->AssetsExist && (result->AssetsAreValid || ignoreInvalidSignature);
    *canApply = ok && !(result->IsUptodate && !forceIfUptodate);
    return nullptr;
}

VmError* Vm_Update_ApplyImage(VmUpdateContext* context, const char* infoFilename, const char* imageFilename,
                              const char* hmiFilename, const char* assetsFilename, bool ignoreInvalidSignature,
                              bool forceIfUptodate, bool skipRestart, bool* canApply) {
    VM_ASSERT(context != NULL);
    VM_ASSERT(infoFilename != NULL && imageFilename != NULL);
    if (canApply != nullptr) *canApply = false;
    bool firmware = context->Component == VM_UPDATE_COMPONENT_FIRMWARE;
    if (!firmware && context->Component != VM_UPDATE_COMPONENT_KSF1)
        return VM_ERROR_APP("Unable to apply unsupported component");

    // The files that are checked are the ones used afterwards: private
    // copies made first, where nobody else can change them.
    __RemoveLeftovers(firmware ? kFirmwareStagePattern : kKsf1StagePattern);
    __RemoveLeftovers(context->TempFilenamePattern);
    StageFiles staged;
    const char* assets = context->AssetsSupported ? assetsFilename : nullptr;
    if (firmware) {
        VmError* error = __StageName(kFirmwareStagePattern, "info", &staged.Info);
        if (error == nullptr) error = __StageCopy(infoFilename, staged.Info, 0600);
        if (error == nullptr) error = __StageName(kFirmwareStagePattern, "image", &staged.Image);
        if (error == nullptr) error = __StageCopy(imageFilename, staged.Image, 0600);
        if (error == nullptr && assets != nullptr)
            error = __StageAssets(context, assets, &staged.Assets, &staged.AssetsOriginal);
        if (error != nullptr) {
            Vm_Error_SysLogError(error);
            return VM_ERROR_TRACE(error);
        }
    } else {
        VM_TRY(__StageName(kKsf1StagePattern, "info", &staged.Info));
        VM_TRY(__StageCopy(infoFilename, staged.Info, 0644));
        VM_TRY(__StageName(kKsf1StagePattern, "image", &staged.Image));
        VM_TRY(__StageCopy(imageFilename, staged.Image, 0644));
    }

    VmUpdateCheckResult result = {};
    VmError* error = Vm_Update_CheckFirmwareInfoAndImageFiles(context, staged.Info, staged.Image,
                                                              context->HmiBinSupported ? hmiFilename : nullptr,
                                                              staged.Assets, &result);
    __LogCheckResult(context, &result);
    bool decision = false;
    if (error == nullptr) error = Vm_Update_CanApplyImage(context, &result, ignoreInvalidSignature, forceIfUptodate,
                                                          &decision);
    Vm_Update_FreeCheckResult(&result);
    if (error != nullptr) {
        if (firmware) Vm_Error_SysLogError(error);
        return VM_ERROR_TRACE(error);
    }
    if (!decision) {
        VM_LOG_DEBUG("Discarding uploaded image...");
        return VM_ERROR_TRACE(Vm_Update_DiscardUploadedImage(context));
    }
    if (firmware) {
        // Once at the upgrade's path, the checked image stays there, also
        // after a later failure.
        error = __RunFirmwareInstall(context, &staged, assets);
        if (error != nullptr) {
            Vm_Error_SysLogError(error);
            return VM_ERROR_TRACE(error);
        }
    } else {
        VM_TRY(__RunKsf1Install(staged.Info, staged.Image, imageFilename, skipRestart));
        Vm_SdsUtils_Free(&staged.Info);
        Vm_SdsUtils_Free(&staged.Image);
    }
    if (canApply != nullptr) *canApply = true;
    return nullptr;
}
