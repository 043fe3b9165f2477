// Update module: release files of one updatable component, the update
// server's query and download, checks of what lies on disk, the JSON report,
// the automatic update and the signed cache identifier (vm-update.cpp); the
// update image stream, signature check and installing (vm-update-stream.cpp).
//
// Two components exist: 0 the device firmware ("firmware"), 1 the bus
// specification file ("ksf1"). A caller zeroes a VmUpdateContext, fills it
// with Vm_Update_Initialize, uses it for one operation and finalises it.
//
// Downloads go straight into a temporary file beside their target and are
// kept only after an HTTP status 200; no answer is held whole in memory. The
// server's certificate is verified against the system's CA store. A release
// or an SDK archive must arrive within VM_UPDATE_DOWNLOAD_TIMEOUT_S (three
// hours), else it is abandoned and its file removed. On the card a download
// takes at most its limit and the free space above VM_UPDATE_CARD_FLOOR_KIB
// (2 MiB), checked before it starts: the space the recordings leave free is
// theirs to leave, and in cyclic mode they make room again by removing their
// oldest files. The bus specification, downloaded into /tmp (memory on the
// device), takes at most what an update stream's image may (19,999,999
// bytes) and the free space there above the same floor.
//
// The functions here do not take the update lock (vm-update-lock.h): the
// caller takes it at the outermost entry of its operation.
//
// Every failure is a VmError of category "App" unless said ("Curl" for the
// transfer itself, the file helpers' own categories for file errors).
#pragma once

#include <json-c/json.h>
#include <uci.h>

#include "sds.h"
#include "vm-error.h"

struct VmVaultContext;

enum VmUpdateComponent : int {
    VM_UPDATE_COMPONENT_FIRMWARE = 0,
    VM_UPDATE_COMPONENT_KSF1 = 1,
};

// Where SDK archives of the firmware are kept (the removable card).
constexpr const char* VM_UPDATE_SDK_ZIP_DIRECTORY = "/mnt/mmcblk0p1/sdks/firmware";
// The longest a release or SDK archive download may take.
constexpr long VM_UPDATE_DOWNLOAD_TIMEOUT_S = 3 * 3600;
// What a download leaves free on the card at least.
constexpr unsigned VM_UPDATE_CARD_FLOOR_KIB = 2048;

struct VmUpdateContext {
    int Component;
    const char* ComponentName;  // fixed: "firmware" or "ksf1"
    const char* InstalledInfoFilename;
    const char* InstalledImageFilename;  // null for the firmware
    const char* DownloadedInfoFilename;
    const char* DownloadedImageFilename;
    const char* DownloadedHmiFilename;  // null unless HmiBinSupported
    const char* DownloadedAssetsFilename;  // null unless AssetsSupported
    const char* UploadedInfoFilename;
    const char* UploadedImageFilename;
    const char* UploadedHmiFilename;
    const char* UploadedAssetsFilename;
    // printf pattern with one "%s" (what the file holds), ending in "XXXXXX".
    const char* TempFilenamePattern;

    // From the installed info file; null when missing (CacheId never is).
    sds InstalledVersion;
    sds InstalledBuild;
    sds InstalledDatecode;
    sds SignatureKey;  // PEM public key of the release signatures
    sds CacheId;
    // Options of vemra.device and vemra.update (null when missing).
    sds VendorId;
    sds ProductId;
    sds LayoutId;
    sds Version;
    sds Build;
    sds Serial;
    sds UrlPrefix;
    sds Feed;
    // The query URL with every value escaped and one "%s" left for the
    // action ("query" or "download"); any other "%" is doubled.
    sds RemoteUrlFormat;
    sds SdkZipDirectory;  // null unless SdkZipSupported

    bool AutoDownload;
    bool AutoUpdate;
    bool SdkZipSupported;
    bool HmiBinSupported;
    bool AssetsSupported;
};

// Outcome of checking one set of files. Zero it before the check; the
// caller owns InfoJson and SdkZipFilename afterwards (Vm_Update_FreeCheckResult).
struct VmUpdateCheckResult {
    bool JsonExists;
    bool JsonIsValid;
    bool ImageExists;
    bool ImageIsValid;
    bool HmiExists;
    bool HmiIsValid;
    bool AssetsExist;
    bool AssetsAreValid;
    bool IsUptodate;
    bool SdkZipExists;
    bool SdkZipIsValid;
    json_object* InfoJson;
    sds SdkZipFilename;
};

// ---- files, query and download (vm-update.cpp) ------------------------------

// Fills the zeroed context for the component from the installed info file
// and the configuration. Component 0 also asks whether the hardware has a
// display controller; an error there ends the initialisation. Errors also go
// to syslog. On failure the context holds nothing that needs finalising.
[[nodiscard]] VmError* Vm_Update_Initialize(VmUpdateContext* context, struct uci_context* uciContext,
                                            int component);
// Frees the owned strings and clears them.
void Vm_Update_Finalize(VmUpdateContext* context);
// Releases what a check handed over and clears the record.
void Vm_Update_FreeCheckResult(VmUpdateCheckResult* result);

// Checks one set of files (hmi and assets file names may be null). The
// result (may be null) receives every flag, the parsed document and the SDK
// archive's name even when an error is returned.
//
// A release is up to date when its "datecode" (else its "build") is not
// newer than the installed one. Codes and builds are compared as numbers
// when both are decimal digit strings ("10" is newer than "9"), else as byte
// strings.
[[nodiscard]] VmError* Vm_Update_CheckFirmwareInfoAndImageFiles(VmUpdateContext* context,
                                                                const char* infoFilename,
                                                                const char* imageFilename,
                                                                const char* hmiFilename,
                                                                const char* assetsFilename,
                                                                VmUpdateCheckResult* result);
// Asks the server for the newest release's info document and stores it as
// the downloaded info file; an answer other than HTTP 200, or one that is
// no JSON object, leaves the old file in place and is an error.
[[nodiscard]] VmError* Vm_Update_QueryRemoteInfo(VmUpdateContext* context);
// Downloads the release into the downloaded files and checks them; on any
// failure the downloaded files of the component are removed. A checked
// release with display firmware then transfers it to the display
// controller and records that it did ("<display firmware>.transferred",
// holding the release's "hmiBinarySignature"); when that fails the release
// stays, and the error is returned.
[[nodiscard]] VmError* Vm_Update_DownloadRemoteImage(VmUpdateContext* context);
// Downloads the SDK archive named by the info document ("firmwareSdkUrl",
// "firmwareSdkHash", "datecode") after removing older archives but the
// installed firmware's.
[[nodiscard]] VmError* Vm_Update_DownloadRemoteSdkZip(VmUpdateContext* context, json_object* infoJson);
// Query, check, and download the release and the SDK archive as needed: a
// downloaded set that is not whole (image, display firmware and assets as
// the variant has them, each checked) is downloaded again; a downloaded
// display firmware that is not recorded as transferred is transferred.
[[nodiscard]] VmError* Vm_Update_QueryInfoAndDownloadImageIfUpdate(VmUpdateContext* context, bool force);
// Query, download and install (Vm_Update_ApplyImage with signatures
// required). canApply (optional) receives the install decision.
[[nodiscard]] VmError* Vm_Update_PerformAutoUpdate(VmUpdateContext* context, bool force, bool skipRestart,
                                                   bool* canApply);
// {"hmiBinSupported", "assetsSupported", "sdkZipSupported", "current",
// "downloaded", "uploaded"}; the caller owns the object.
[[nodiscard]] VmError* Vm_Update_CreateInfoObject(VmUpdateContext* context, json_object** object);
// Signs [0, CacheId] with the device's signing key and stores the first five
// signature bytes in hex as vemra.device "generalCacheId" or "ksf1CacheId"
// when it differs; changeCount (optional) counts the change. The caller
// saves and commits.
[[nodiscard]] VmError* Vm_Update_UpdateCacheId(VmUpdateContext* context, struct uci_context* uciContext,
                                               VmVaultContext* vaultContext, int* changeCount);

// Opens an update file for reading: a regular file (also through a link),
// never blocking on a pipe or device; in a directory shared as /tmp is
// (world-writable and sticky) only root's own file with no other name
// (Vm_FileUtils_OpenOwnFile). -1 for anything else.
int __OpenUpdateFile(const char* filename);

// Removes what an update operation that a crash or power cut ended left
// behind: the regular files of ours named by the temporary-file `pattern`
// (a directory, then a fixed prefix before its "%s" or "XXXXXX"). On the
// card they stay across restarts and take the room of releases and
// recordings. Only while this process holds the update lock
// (vm-update-lock.h), when no running operation's files are there; callers
// call it before they make any of their own.
void __RemoveLeftovers(const char* pattern);

// Moves a file of ours to one of the update's fixed paths
// (Vm_FileUtils_TransferFile). Those in the shared /tmp may hold whatever
// another user put there first: a link, a pipe or a directory there is
// cleared away (Vm_FileUtils_ClearSharedPath) rather than refuse every
// download and upload until reboot.
[[nodiscard]] VmError* __MoveUpdateFile(const char* from, const char* to);

// Reads a whole file and parses it as JSON ("Unable to parse JSON file").
[[nodiscard]] VmError* __CreateObjectFromJsonFile(const char* filename, json_object** object);

// Verifies a base64 signature over the SHA-1 digest of the whole file with
// the context's SignatureKey.
[[nodiscard]] VmError* isValidSignature(VmUpdateContext* context, const char* filename,
                                        const char* base64Signature);

// ---- update stream and installing (vm-update-stream.cpp) --------------------

[[nodiscard]] VmError* Vm_Update_ProcessStream(VmUpdateContext* context, int fd, const char* infoFilename,
                                               const char* imageFilename, const char* hmiFilename,
                                               const char* assetsFilename);
[[nodiscard]] VmError* Vm_Update_ProcessDownloadStream(VmUpdateContext* context, int fd);
[[nodiscard]] VmError* Vm_Update_ProcessUploadStream(VmUpdateContext* context, int fd);
[[nodiscard]] VmError* Vm_Update_DiscardUploadedImage(VmUpdateContext* context);
[[nodiscard]] VmError* Vm_Update_CanApplyImage(VmUpdateContext* context, const VmUpdateCheckResult* result,
                                               bool ignoreInvalidSignature, bool forceIfUptodate,
                                               bool* canApply);
[[nodiscard]] VmError* Vm_Update_ApplyImage(VmUpdateContext* context, const char* infoFilename,
                                            const char* imageFilename, const char* hmiFilename,
                                            const char* assetsFilename, bool ignoreInvalidSignature,
                                            bool forceIfUptodate, bool skipRestart, bool* canApply);
