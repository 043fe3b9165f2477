// Update information, remote query and downloads.
#include "vm-update.h"

#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "vm-cbor-buffer.h"
#include "vm-file-utils.h"
#include "vm-guards.h"
#include "vm-hardware.h"
#include "vm-hmi.h"
#include "vm-json.h"
#include "vm-sds-utils.h"
#include "vm-uci.h"
#include "vm-update-lock.h"
#include "vm-vault.h"

namespace {

constexpr long kConnectTimeoutS = 30;
// A transfer that moves less than a byte a second for this long has stalled.
constexpr long kStallTimeoutS = 120;
// An info document is a few kilobytes; anything this large is no answer.
constexpr curl_off_t kMaxInfoBytes = 1 << 20;
// The whole query, however slowly a server drips its answer: the task
// runner that asks is not held longer.
constexpr long kQueryTimeoutS = 300;
// The SDK archive: at most this large.
constexpr curl_off_t kMaxSdkZipBytes = 512LL << 20;
// The largest update image stream: every entry at its limit plus framing.
constexpr curl_off_t kMaxImageBytes = 19999999LL + 4999999LL + 499999999LL + (1 << 20);
// The bus specification goes to /tmp, memory on the device: no larger than
// an update stream's image may be, and only into the room /tmp has.
constexpr curl_off_t kMaxKsf1ImageBytes = 19999999LL;
// __DownloadRoom measures the free space of this directory for the bus specification, so it has to
// stay the directory that __InitializeFields puts into the ksf1 file names. Otherwise the limit
// would be taken from one file system and the download written to another.
constexpr const char* kKsf1Directory = "/tmp";
constexpr size_t kSignatureBlock = 8192;
// A release or SDK archive that has not arrived within this time is given
// up, however steadily a server drips it.
constexpr long kDownloadTimeoutS = VM_UPDATE_DOWNLOAD_TIMEOUT_S;
// What a download always leaves free on the card, so that its file system
// never fills. The recordings' reserve is what they leave free for all
// else: a download may use it.
constexpr uint64_t kCardFloorKiB = VM_UPDATE_CARD_FLOOR_KIB;

// A string literal, so that the compiler joins it to the file names that follow it in
// __InitializeFields; the closing slash is part of it. DownloadRemoteImage also passes it to
// __DownloadRoom as the directory whose free space counts.
#define SD_DIR "/mnt/mmcblk0p1/sdks/firmware/"

// Owns one cURL easy handle for the length of a scope. Handle is null when cURL could not create
// it, so a user has to test it before setting options. Copying is deleted because two owners would
// clean up the same handle twice.
struct CurlGuard {
    CURL* Handle = curl_easy_init();
    ~CurlGuard() {
        if (Handle != nullptr) curl_easy_cleanup(Handle);
    }
    CurlGuard(const CurlGuard&) = delete;
    CurlGuard& operator=(const CurlGuard&) = delete;
    CurlGuard() = default;
};

// A temporary file that is removed unless it was handed on.
struct TempFileGuard {
    // Path and Fd are filled in together by Vm_FileUtils_CreateTempFile. While Path is set, the
    // destructor unlinks the file, so each early return after the creation cleans up by itself.
    // Whoever moves the file to its final name calls Keep() afterwards, and not before, so that a
    // failed move still removes it.
    sds Path = nullptr;
    int Fd = -1;
    TempFileGuard() = default;
    ~TempFileGuard() {
        if (Fd >= 0) close(Fd);
        if (Path != nullptr) unlink(Path);
        sdsfree(Path);
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    // Resets Fd as well, so that a second call or the destructor does not close a number that the
    // process may have reused for another file in the meantime. The file itself and Path are left
    // as they are.
    void CloseFd() {
        if (Fd >= 0) close(Fd);
        Fd = -1;
    }
    // The file stays; the guard forgets it.
    void Keep() { Vm_SdsUtils_Free(&Path); }
};

// The three deleters let std::unique_ptr release OpenSSL objects through their own free functions,
// so that the signature and hash code can return at any step without cleaning up by hand.
struct EvpKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Where a download goes: a descriptor, a byte cap, and optionally a running
// SHA-256 of what was written.
struct DownloadSink {
    CURL* Handle;
    int Fd;
    curl_off_t Limit;
    // Counts the body bytes that were both written and, where asked for, hashed. It grows after a
    // complete block, so the check against Limit compares what is already stored plus the block at
    // hand.
    curl_off_t Written;
    EVP_MD_CTX* Hash;
    // Stays 0 until the first piece of the body arrives, and is then the HTTP status of the
    // answer. cURL tells its caller just that the callback gave up, so TooLarge and WriteFailed
    // carry the reason back to __Download.
    long Status;
    bool TooLarge;
    bool WriteFailed;
};

// cURL calls this once for each piece of the body it receives. Any return value other than the
// piece's length ends the transfer, which is how a wrong status, a full quota or a failed write
// stops a download while it runs. An answer without a body does not come here, so __Download
// checks the status once more.
size_t __WriteToSink(char* data, size_t size, size_t count, void* userData) {
    DownloadSink* sink = static_cast<DownloadSink*>(userData);
    size_t length = size * count;
    if (sink->Status == 0) curl_easy_getinfo(sink->Handle, CURLINFO_RESPONSE_CODE, &sink->Status);
    // Nothing but a 200 answer is stored: an error page is dropped unread.
    if (sink->Status != 200) return CURL_WRITEFUNC_ERROR;
    // Checked before writing, so that the file does not grow past the limit even when the server
    // announced no length. With a limit of 1048576 and 1040000 bytes stored, a piece of 16384
    // would make 1056384: the whole piece is refused and the transfer ends.
    if (sink->Written + static_cast<curl_off_t>(length) > sink->Limit) {
        sink->TooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    size_t done = 0;
    // write() may take fewer bytes than it was given, or be interrupted by a signal before it
    // takes any. The loop continues from where it stopped, and a result of 0 counts as a failure
    // since it would otherwise repeat forever.
    while (done < length) {
        ssize_t n = write(sink->Fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->WriteFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<size_t>(n);
    }
    // Hashing comes after the piece is completely in the file, so the digest that
    // DownloadRemoteSdkZip compares covers the same bytes, in the same order, as the file holds.
    if (sink->Hash != nullptr && EVP_DigestUpdate(sink->Hash, data, length) != 1) {
        sink->WriteFailed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->Written += static_cast<curl_off_t>(length);
    return length;
}

// The URL as it may be shown: user name and password left out.
sds __RedactUrl(const char* url) {
    const char* scheme = strstr(url, "://");
    if (scheme == nullptr) return sdsnew(url);
    const char* host = scheme + 3;
    const char* end = host + strcspn(host, "/?#");
    const char* at = nullptr;
    for (const char* p = host; p < end; p++)
        if (*p == '@') at = p;
    if (at == nullptr) return sdsnew(url);
    sds text = sdsnewlen(url, static_cast<size_t>(host - url));
    return sdscat(text, at + 1);
}

// For failures that have no message of their own. The URL goes through __RedactUrl because error
// texts may be logged; a null URL is shown as "N/A".
VmError* __CurlError(const char* what, int code, const char* url) {
    SdsGuard shown(url != nullptr ? __RedactUrl(url) : sdsnew("N/A"));
    return VM_ERROR_CREATE(Vm_Error_GetCurlErrorCategory(), "%s: %d (URL: %s)", what, code, shown.Text);
}

// Fetches the URL into the descriptor: at most `limit` bytes (an answer
// that announces more is refused before its body) and, when
// `totalTimeoutS` is not 0, within that many seconds. Only a complete 200
// answer is a success; the descriptor then holds exactly its body.
VmError* __Download(const char* url, int fd, curl_off_t limit, EVP_MD_CTX* hash, long totalTimeoutS = 0) {
    CurlGuard curl;
    if (curl.Handle == nullptr) return __CurlError("Unable to create cURL context", 0, nullptr);
    // The sink lives on this stack frame and cURL keeps its address, which works because
    // curl_easy_perform returns only when the transfer is over. Its initial values follow the
    // order of the struct's fields, so a new field has to be added in both places.
    DownloadSink sink{curl.Handle, fd, limit, 0, hash, 0, false, false};
    CURL* h = curl.Handle;
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    // Together with the next option: a transfer that stays below 1 byte a second for
    // kStallTimeoutS seconds is ended. It does not stop a server that sends slowly but steadily;
    // for that there is the total timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallTimeoutS);
    if (totalTimeoutS > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, totalTimeoutS);
    // Lets cURL refuse an answer whose announced length is over the limit before any of the body
    // is fetched. An answer that announces no length gets past this and is caught by the count in
    // __WriteToSink.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, limit);
    // Keeps cURL from using signals for its timeouts, which would disturb other threads of the
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Other schemes that cURL knows, such as file, are refused. This matters for the SDK archive,
    // whose URL comes out of the info document rather than from the configuration.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, __WriteToSink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    struct timespec started {};
    // The monotonic clock is used because the wall clock may be set while a download runs, which
    // would make the elapsed time below meaningless.
    clock_gettime(CLOCK_MONOTONIC, &started);
    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // cURL by itself regards an error page as a completed transfer. An answer with another status
    // and an empty body never reaches __WriteToSink, so without this line it would pass as an
    // empty download. Redirects are not followed, so a 3xx answer ends here as a failure too.
    if (code == CURLE_OK && status != 200) code = CURLE_HTTP_RETURNED_ERROR;
    if (code == CURLE_OK) return nullptr;
    SdsGuard shown(__RedactUrl(url));
    // Asked first, because for a status other than 200 the callback ends the transfer and cURL
    // then reports a plain write error, which would hide the real cause.
    if (status != 0 && status != 200)
        return VM_ERROR_CREATE(Vm_Error_GetCurlErrorCategory(), "Unexpected HTTP status: %ld (URL: %s)", status,
                               shown.Text);
    if (sink.TooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return VM_ERROR_CREATE(Vm_Error_GetCurlErrorCategory(), "Download too large: %lld bytes (URL: %s)",
                               static_cast<long long>(limit), shown.Text);
    struct timespec ended {};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    // The stall and connection limits end a transfer with the same code.
    if (code == CURLE_OPERATION_TIMEDOUT && totalTimeoutS > 0 && ended.tv_sec - started.tv_sec >= totalTimeoutS)
        return VM_ERROR_CREATE(Vm_Error_GetCurlErrorCategory(), "Download not complete within %ld s (URL: %s)",
                               totalTimeoutS, shown.Text);
    if (sink.WriteFailed) return VM_ERROR_POSIX("Unable to write download to file");
    return __CurlError("Unable to perform cURL request", code, url);
}

// Both texts consist of decimal digits only.
bool __IsNumber(const char* text) {
    // An empty text is no number, so __CompareCodes compares it byte by byte, where it sorts
    // before any other text.
    if (*text == '\0') return false;
    for (const char* p = text; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Release code against installed code: negative, zero or positive. Digit
// strings compare by value, anything else byte by byte.
int __CompareCodes(const char* release, const char* installed) {
    // Without leading zeros the longer digit string is the larger number, and equally long ones
    // sort like their values, so no conversion is needed and no length can overflow. "105" against
    // "99" has 3 digits against 2 and gives 1, where a byte comparison would call it older. "007"
    // against "7" becomes equal and gives 0. If one side holds a letter, both go to strcmp with
    // their zeros kept.
    if (__IsNumber(release) && __IsNumber(installed)) {
        while (*release == '0' && release[1] != '\0') release++;
        while (*installed == '0' && installed[1] != '\0') installed++;
        size_t a = strlen(release), b = strlen(installed);
        if (a != b) return a < b ? -1 : 1;
    }
    return strcmp(release, installed);
}

// A datecode names files on the card: it must be a plain name.
bool __IsSafeFileNamePart(const char* text) {
    // The leading dot is refused so that neither "." nor ".." nor a hidden name can come out, and
    // the slash is missing from the characters below, so the text cannot lead into another
    // directory. The limit of 64 keeps the finished file name short.
    if (text == nullptr || *text == '\0' || *text == '.' || strlen(text) > 64) return false;
    for (const char* p = text; *p != '\0'; p++) {
        char c = *p;
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Keeps "not configured" as null rather than as an empty text. The code that uses the fields, such
// as the choice of CacheId or of the comparison for IsUptodate, tells the two apart.
sds __DupOrNull(const char* text) { return text != nullptr ? sdsnew(text) : nullptr; }

// Appends text with every '%' doubled, so that the result stays a format
// with only the placeholders we put in.
void __CatFormatSafe(sds* out, const char* text) {
    for (const char* p = text; *p != '\0'; p++) *out = *p == '%' ? sdscatlen(*out, "%%", 2) : sdscatlen(*out, p, 1);
}

// Escapes a value for the URL first and for the format second; the order matters because escaping
// is what brings in the '%' signs. "a b" becomes "a%20b" in scratch and "a%%20b" in out, which
// __FormatRemoteUrl turns back into "a%20b". A null value is sent as an empty parameter. scratch
// is reused between calls to save allocations.
VmError* __CatEscapedValue(sds* out, sds* scratch, const char* value) {
    VM_TRY(Vm_SdsUtils_UrlEscapeString(value != nullptr ? value : "", scratch));
    __CatFormatSafe(out, *scratch);
    return nullptr;
}

// The action's URL: the format's single "%s" replaced, "%%" made "%".
sds __FormatRemoteUrl(const VmUpdateContext* context, const char* action) {
    // The format is walked by hand instead of being given to a printf function, as it is built at
    // run time from configured values. An action of "query" or "download" takes the place of "%s";
    // a '%' followed by anything else is copied unchanged. The caller owns the result.
    sds url = sdsempty();
    for (const char* p = context->RemoteUrlFormat; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == '%') {
            url = sdscatlen(url, "%", 1);
            p++;
        } else if (p[0] == '%' && p[1] == 's') {
            url = sdscat(url, action);
            p++;
        } else {
            url = sdscatlen(url, p, 1);
        }
    }
    return url;
}

VmError* __CreateTempFile(const VmUpdateContext* context, const char* what, TempFileGuard* temp) {
    // The pattern holds one "%s" and ends in XXXXXX: with "info" the firmware's becomes
    // "vemra-firmware-temp-info-XXXXXX" in the directory of the final files. The part before "%s"
    // is also what __RemoveLeftovers searches for, so a temporary file made here is found again
    // after a crash.
    SdsGuard pattern(sdscatprintf(sdsempty(), context->TempFilenamePattern, what));
    VM_TRY(Vm_FileUtils_CreateTempFile(pattern.Text, &temp->Path, &temp->Fd));
    return nullptr;
}

// Beside the downloaded display firmware once it has reached the display
// controller: the "hmiBinarySignature" of its release, which names that
// file. Without it, or with another release's, the transfer is still to do:
// a failed transfer, a crash or a power cut at any point before its end
// leaves the release waiting for it, never installable without it.
sds __HmiTransferRecord(const VmUpdateContext* context) {
    return sdscatprintf(sdsempty(), "%s.transferred", context->DownloadedHmiFilename);
}

// The bytes a download may take in a directory (on the card, or /tmp): its
// limit, or less when the free space there above the floor is less;
// `copies` is how many times the download's size it takes at once. On the
// card, recordings in cyclic mode then make room for themselves again by
// their own rule (the oldest go).
VmError* __DownloadRoom(const char* directory, curl_off_t limit, unsigned copies, curl_off_t* pRoom) {
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. If the free space
    // is 1000 KiB above the floor and copies is 2, the room is 500 KiB, or 512000 bytes, unless
    // limit is smaller. At or below the floor the room is 0, which is no error here: the callers
    // test for it and refuse the download. The subtraction is done only above the floor because it
    // is unsigned.
    struct statvfs vfs;
    if (statvfs(directory, &vfs) != 0) return VM_ERROR_POSIX("Unable to get free space of %s", directory);
    uint64_t freeKiB = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / 1024;
    uint64_t roomKiB = freeKiB > kCardFloorKiB ? (freeKiB - kCardFloorKiB) / copies : 0;
    *pRoom = static_cast<curl_off_t>(std::min<uint64_t>(roomKiB * 1024, static_cast<uint64_t>(limit)));
    return nullptr;
}

// Clears the whole downloaded set, info document included, so that no part of a failed release is
// left to be combined with the next one. A null name means the component has no such file. A
// failure to remove one file does not stop the loop; it is handed to the caller's error, which may
// already hold the reason for the cleanup.
void __RemoveDownloadedFiles(VmUpdateContext* context, VmError** error) {
    SdsGuard record(context->DownloadedHmiFilename != nullptr ? __HmiTransferRecord(context) : nullptr);
    const char* files[] = {context->DownloadedInfoFilename, context->DownloadedImageFilename,
                           context->DownloadedHmiFilename, context->DownloadedAssetsFilename, record.Text};
    for (const char* file : files) {
        if (file == nullptr) continue;
        VmError* removeError = Vm_FileUtils_ClearSharedPath(file);
        Vm_Error_MoveOrFreeError(error, &removeError);
    }
}

// The signature that names a checked downloaded display firmware, or null
// when there is none to transfer.
const char* __CheckedHmiSignature(const VmUpdateContext* context, const VmUpdateCheckResult& result) {
    // The pointer returned belongs to result.InfoJson and ends with it. A caller that frees the
    // check result first has to copy the text, as DownloadRemoteImage does.
    if (!context->HmiBinSupported || context->DownloadedHmiFilename == nullptr) return nullptr;
    if (!(result.JsonExists && result.JsonIsValid && result.HmiExists && result.HmiIsValid)) return nullptr;
    return Vm_Json_GetJsonPropertyIfString(result.InfoJson, "hmiBinarySignature");
}

// Whether the checked downloaded display firmware has not reached the
// display controller yet.
bool __IsHmiTransferPending(const VmUpdateContext* context, const VmUpdateCheckResult& result) {
    const char* signature = __CheckedHmiSignature(context, result);
    if (signature == nullptr) return false;
    SdsGuard record(__HmiTransferRecord(context));
    SdsGuard done;
    VmError* error = record.Text != nullptr ? Vm_SdsUtils_ReadWholeFile(record.Text, &done.Text) : nullptr;
    // Each doubt counts as pending: no record, an unreadable one, or the signature of another
    // release. Transferring once more costs time, while skipping a needed transfer would leave the
    // display with the wrong firmware.
    bool pending =
        error != nullptr || record.Text == nullptr || done.Text == nullptr || strcmp(done.Text, signature) != 0;
    Vm_Error_FreeError(&error);
    return pending;
}

// Transfers the downloaded display firmware to the display controller and,
// once it is there, records which one it was.
VmError* __TransferDownloadedHmi(VmUpdateContext* context, const char* signature) {
    SdsGuard record(__HmiTransferRecord(context));
    if (record.Text == nullptr) return VM_ERROR_APP("Unable to allocate file name");
    VM_LOG_DEBUG("Uploading HMI binary...");
    // The record is written after the transfer has succeeded. In the other order, a failure or
    // power cut during the transfer would leave a record that claims it was done, and
    // __IsHmiTransferPending would not ask for it again.
    VM_TRY(Vm_UpdateHmi_ByFilename(context->DownloadedHmiFilename, context->DownloadedInfoFilename));
    VM_TRY(Vm_FileUtils_WriteToFileWithFlags(signature, strlen(signature), record.Text, VM_FILE_WRITE_DURABLE));
    return nullptr;
}

// Whether the downloaded files are a whole release that checks: an image
// alone is not, where display firmware and assets belong to it (a power cut
// between the moves of a download, or an install that took the assets
// away, leaves such a set, which only a new download makes whole).
bool __IsDownloadedSetWhole(const VmUpdateContext* context, const VmUpdateCheckResult& result) {
    // Needed beside the check's error value, because CheckFirmwareInfoAndImageFiles does not treat
    // a missing display firmware or assets file as an error; it just leaves the Exists flag false.
    // Parts that the device does not support are not asked for.
    return result.ImageExists && result.ImageIsValid &&
           (!context->HmiBinSupported || (result.HmiExists && result.HmiIsValid)) &&
           (!context->AssetsSupported || (result.AssetsExist && result.AssetsAreValid));
}

void __LogCheckResult(const VmUpdateCheckResult& r) {
    VM_LOG_DEBUG("Result.JsonExists = %d", r.JsonExists);
    VM_LOG_DEBUG("Result.JsonIsValid = %d", r.JsonIsValid);
    VM_LOG_DEBUG("Result.ImageExists = %d", r.ImageExists);
    VM_LOG_DEBUG("Result.ImageIsValid = %d", r.ImageIsValid);
    VM_LOG_DEBUG("Result.HmiExists = %d", r.HmiExists);
    VM_LOG_DEBUG("Result.HmiIsValid = %d", r.HmiIsValid);
    VM_LOG_DEBUG("Result.AssetsExist = %d", r.AssetsExist);
    VM_LOG_DEBUG("Result.AssetsAreValid = %d", r.AssetsAreValid);
    VM_LOG_DEBUG("Result.IsUptodate = %d", r.IsUptodate);
    VM_LOG_DEBUG("Result.SdkZipExists = %d", r.SdkZipExists);
    VM_LOG_DEBUG("Result.SdkZipIsValid = %d", r.SdkZipIsValid);
    VM_LOG_DEBUG("Result.SdkZipFilename = %s", r.SdkZipFilename != nullptr ? r.SdkZipFilename : "(null)");
}

VmError* __CheckDownloaded(VmUpdateContext* context, VmUpdateCheckResult* result) {
    return Vm_Update_CheckFirmwareInfoAndImageFiles(context, context->DownloadedInfoFilename,
                                                    context->DownloadedImageFilename,
                                                    context->DownloadedHmiFilename,
                                                    context->DownloadedAssetsFilename, result);
}

// Expects an empty context. The file names are string literals that nobody frees, while the texts
// read from JSON and UCI are sds strings that Vm_Update_Finalize releases. On an error the context
// is partly filled, and Vm_Update_Initialize cleans it up.
VmError* __InitializeFields(VmUpdateContext* c, struct uci_context* uci, int component) {
    if (component == VM_UPDATE_COMPONENT_FIRMWARE) {
        c->ComponentName = "firmware";
        c->InstalledInfoFilename = "/usr/share/vemra/firmware-info.json";
        c->InstalledImageFilename = nullptr;
        c->DownloadedInfoFilename = SD_DIR "vemra-firmware-downloaded-info.json";
        c->DownloadedImageFilename = SD_DIR "vemra-firmware-downloaded-image.bin";
        c->DownloadedAssetsFilename = SD_DIR "vemra-firmware-downloaded-assets.tar.bz2";
        c->UploadedInfoFilename = SD_DIR "vemra-firmware-uploaded-info.json";
        c->UploadedImageFilename = SD_DIR "vemra-firmware-uploaded-image.bin";
        c->UploadedAssetsFilename = SD_DIR "vemra-firmware-uploaded-assets.tar.bz2";
        c->TempFilenamePattern = SD_DIR "vemra-firmware-temp-%s-XXXXXX";
        c->SdkZipSupported = true;
        c->AssetsSupported = true;
        VmError* error = nullptr;
        c->HmiBinSupported = Vm_Hardware_SupportsFeature(0, &error);
        if (error != nullptr) return VM_ERROR_TRACE(error);
        // Without a display that takes firmware both names stay unset, and the functions that use
        // them read null as "no such file".
        if (c->HmiBinSupported) {
            c->DownloadedHmiFilename = SD_DIR "vemra-firmware-downloaded-hmi.bin";
            c->UploadedHmiFilename = SD_DIR "vemra-firmware-uploaded-hmi.bin";
        }
    } else if (component == VM_UPDATE_COMPONENT_KSF1) {
        c->ComponentName = "ksf1";
        c->InstalledInfoFilename = "/usr/share/vemra/kelo_specification.json";
        c->InstalledImageFilename = "/usr/share/vemra/kelo_specification.ksf";
        c->DownloadedInfoFilename = "/tmp/vemra-ksf1-downloaded-info.json";
        c->DownloadedImageFilename = "/tmp/vemra-ksf1-downloaded-image.bin";
        c->UploadedInfoFilename = "/tmp/vemra-ksf1-uploaded-info.json";
        c->UploadedImageFilename = "/tmp/vemra-ksf1-uploaded-image.bin";
        c->TempFilenamePattern = "/tmp/vemra-ksf1-temp-%s-XXXXXX";
    } else {
        return VM_ERROR_APP("Unsupported component");
    }
    c->Component = component;

    JsonGuard installed;
    // The installed info document has to be readable, or the initialization fails. The key for
    // checking signatures is taken from it and not from a downloaded document, so a release cannot
    // bring along the key it is checked with.
    VM_TRY(__CreateObjectFromJsonFile(c->InstalledInfoFilename, &installed.Object));
    c->InstalledVersion = __DupOrNull(Vm_Json_GetJsonPropertyIfString(installed.Object, "version"));
    c->InstalledBuild = __DupOrNull(Vm_Json_GetJsonPropertyIfString(installed.Object, "build"));
    c->InstalledDatecode = __DupOrNull(Vm_Json_GetJsonPropertyIfString(installed.Object, "datecode"));
    c->SignatureKey = __DupOrNull(Vm_Json_GetJsonPropertyIfString(installed.Object, "firmwareSignatureKey"));
    // The first source that exists wins: "cacheId", then the datecode, then version and build
    // joined, then "0". With neither of the first two, version "1.2" and build "34" give "1.2-34".
    // CacheId is therefore set after every successful initialization, which
    // Vm_Update_UpdateCacheId relies on.
    const char* cacheId = Vm_Json_GetJsonPropertyIfString(installed.Object, "cacheId");
    if (cacheId != nullptr)
        c->CacheId = sdsnew(cacheId);
    else if (c->InstalledDatecode != nullptr)
        c->CacheId = sdsdup(c->InstalledDatecode);
    else if (c->InstalledVersion != nullptr && c->InstalledBuild != nullptr)
        c->CacheId = sdscatprintf(sdsempty(), "%s-%s", c->InstalledVersion, c->InstalledBuild);
    else
        c->CacheId = sdsnew("0");

    uci_ptr device{};
    device.package = "vemra";
    device.section = "device";
    c->VendorId = __DupOrNull(Vm_Uci_LookupStringOption(uci, &device, "vendorId"));
    c->ProductId = __DupOrNull(Vm_Uci_LookupStringOption(uci, &device, "productId"));
    c->LayoutId = __DupOrNull(Vm_Uci_LookupStringOption(uci, &device, "layoutId"));
    c->Version = __DupOrNull(Vm_Uci_LookupStringOption(uci, &device, "version"));
    c->Build = __DupOrNull(Vm_Uci_LookupStringOption(uci, &device, "build"));
    c->Serial = __DupOrNull(Vm_Uci_LookupStringOption(uci, &device, "serial"));
    uci_ptr update{};
    update.package = "vemra";
    update.section = "update";
    c->UrlPrefix = __DupOrNull(Vm_Uci_LookupStringOption(uci, &update, "urlPrefix"));
    c->Feed = __DupOrNull(Vm_Uci_LookupStringOption(uci, &update, "feed"));
    // Vm_Uci_LookupBooleanOption reports by its return value whether there was a value to take.
    // Downloading is on unless the firmware's option says otherwise, and the ksf1 component has no
    // option for it here. Updating is off unless the option is present and true.
    bool flag = true;
    c->AutoDownload = true;
    if (component == VM_UPDATE_COMPONENT_FIRMWARE && Vm_Uci_LookupBooleanOption(uci, &update, "autoDownloadFirmware", &flag))
        c->AutoDownload = flag;
    flag = false;
    c->AutoUpdate = Vm_Uci_LookupBooleanOption(
                        uci, &update, component == VM_UPDATE_COMPONENT_FIRMWARE ? "autoUpdateFirmware" : "autoUpdateKsf1",
                        &flag) &&
                    flag;

    // Only formatGuard.Text may be used after this, since appending to an sds string can move it
    // and the first pointer then no longer holds. The same reason is behind the assignment of each
    // sdscat result below.
    sds format = sdsempty();
    SdsGuard formatGuard(format);
    SdsGuard scratch;
    __CatFormatSafe(&formatGuard.Text, c->UrlPrefix != nullptr ? c->UrlPrefix : "");
    // The "%s" in this literal is the format's single placeholder, which __FormatRemoteUrl fills
    // with the action. The prefix before it and the values after it have their '%' doubled, so
    // none of them can add another one.
    formatGuard.Text = sdscat(formatGuard.Text, "/api/update/%s?format=json&vendor=");
    VM_TRY(__CatEscapedValue(&formatGuard.Text, &scratch.Text, c->VendorId));
    const struct {
        const char* Name;
        const char* Value;
    } params[] = {{"&product=", c->ProductId}, {"&layout=", c->LayoutId}, {"&serial=", c->Serial},
                  {"&version=", c->Version},   {"&build=", c->Build},      {"&feed=", c->Feed}};
    for (const auto& param : params) {
        formatGuard.Text = sdscat(formatGuard.Text, param.Name);
        VM_TRY(__CatEscapedValue(&formatGuard.Text, &scratch.Text, param.Value));
    }
    if (component == VM_UPDATE_COMPONENT_KSF1) formatGuard.Text = sdscat(formatGuard.Text, "&component=ksf1");
    c->RemoteUrlFormat = formatGuard.Release();

    // Gives "/mnt/mmcblk0p1/sdks/firmware" for the firmware. For ksf1 the directory stays null, by
    // which DownloadRemoteSdkZip and the file check know that there are no archives.
    if (c->SdkZipSupported) c->SdkZipDirectory = sdscatprintf(sdsempty(), "%s/mnt/mmcblk0p1/sdks/%s", "", c->ComponentName);
    return nullptr;
}

}  // namespace

namespace {

// Whether the directory that holds `path` is shared as /tmp is (every user
// may put files there, the sticky bit keeps root's): the bus
// specification's release files lie there. A card directory that earlier
// versions left open to all (0777) is not such, and its files are read as
// they always were.
bool __IsInSharedDirectory(const char* path) {
    // A mode of 1777, as /tmp has, sets both the sticky bit and write permission for others and
    // gives true; 0777 lacks the sticky bit and gives false. A path without a slash, or a
    // directory that cannot be examined, gives false as well. For a file directly under the root,
    // "/" is examined.
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return false;
    SdsGuard directory(slash == path ? sdsnew("/") : sdsnewlen(path, static_cast<size_t>(slash - path)));
    struct stat info;
    return directory.Text != nullptr && stat(directory.Text, &info) == 0 && (info.st_mode & S_ISVTX) != 0 &&
           (info.st_mode & S_IWOTH) != 0;
}

}  // namespace

// Returns a descriptor for a regular file, or -1. The caller closes it.
int __OpenUpdateFile(const char* filename) {
    // Another user may have put a file of his there, or a second name of
    // one of root's, where none of ours is.
    if (__IsInSharedDirectory(filename)) return Vm_FileUtils_OpenOwnFile(filename, O_RDONLY, 0644);
    // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a pipe. The type
    // is then examined on the open descriptor, so the answer holds for the very file that will be
    // read, and the flag is taken off again so that later reads behave as usual.
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes temporary files that a run left behind when it was killed or lost power. It does nothing
// unless this process holds the update lock, because otherwise a matching file might belong to a
// run that is still writing it. It has to be called before the current run creates temporary files
// of its own.
void __RemoveLeftovers(const char* pattern) {
    if (Vm_UpdateLock_Descriptor() < 0 || pattern == nullptr) return;
    const char* slash = strrchr(pattern, '/');
    if (slash == nullptr) return;
    // The prefix ends at the placeholder, or at the XXXXXX if there is none. For
    // "vemra-firmware-temp-%s-XXXXXX" it is "vemra-firmware-temp-", 20 characters, which covers
    // "info" and "remote" files alike. A pattern with neither mark is left alone, as no prefix can
    // be told from it.
    const char* end = strstr(slash, "%s");
    if (end == nullptr) end = strstr(slash, "XXXXXX");
    if (end == nullptr) return;
    SdsGuard directory(sdsnewlen(pattern, static_cast<size_t>(slash - pattern)));
    size_t prefixLength = static_cast<size_t>(end - slash - 1);
    DIR* dir = directory.Text != nullptr ? opendir(directory.Text) : nullptr;
    if (dir == nullptr) return;
    while (struct dirent* entry = readdir(dir)) {
        // Links are not followed, and only regular files owned by the process's own user are
        // removed, since in /tmp another user may have made something with a matching name.
        // Working relative to the open directory keeps the check and the removal in the same
        // place.
        struct stat info;
        if (strncmp(entry->d_name, slash + 1, prefixLength) == 0 &&
            fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == geteuid())
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// Replaces the file at `to` with the one at `from`. If the transfer fails while something other
// than a regular file, such as a directory or a link, occupies the target, that is cleared and the
// transfer tried again, up to 8 times, as it may reappear in a shared directory. With no target or
// a regular file there, the failure has another cause and is returned at once.
VmError* __MoveUpdateFile(const char* from, const char* to) {
    VmError* error = Vm_FileUtils_TransferFile(from, to);
    for (int attempt = 0; error != nullptr && attempt < 8; ++attempt) {
        struct stat info;
        if (lstat(to, &info) != 0 || S_ISREG(info.st_mode)) break;
        Vm_Error_FreeError(&error);
        VM_TRY(Vm_FileUtils_ClearSharedPath(to));
        error = Vm_FileUtils_TransferFile(from, to);
    }
    return error != nullptr ? VM_ERROR_TRACE(error) : nullptr;
}

VmError* __CreateObjectFromJsonFile(const char* filename, json_object** object) {
    VM_ASSERT(object != nullptr);
    // The update files lie in shared directories: only a regular file of at
    // most an info document's size is read (a pipe would block, a link to a
    // device never end).
    FdGuard fd(filename != nullptr ? __OpenUpdateFile(filename) : -1);
    struct stat info;
    json_object* parsed = nullptr;
    // The size limit is 1048576 bytes, the same as for the query's download. json-c gives a null
    // pointer both for a broken document and for the bare text "null", so both are failures. Other
    // values such as arrays or numbers do pass, and a caller that needs an object has to check the
    // type itself. On success the caller owns the object.
    if (fd.Fd >= 0 && fstat(fd.Fd, &info) == 0 && info.st_size <= kMaxInfoBytes)
        parsed = json_object_from_fd(fd.Fd);
    if (parsed == nullptr) return VM_ERROR_APP("Unable to parse JSON file");
    *object = parsed;
    return nullptr;
}

VmError* Vm_Update_Initialize(VmUpdateContext* context, struct uci_context* uciContext, int component) {
    VM_ASSERT(context != nullptr);
    // Everything is built in a local context and copied over at the end, so a failed
    // initialization leaves the caller's context as it was. The copy hands over the strings. It
    // also overwrites whatever the caller's context held, so one that was used before has to be
    // finalized first.
    VmUpdateContext filled{};
    VmError* error = __InitializeFields(&filled, uciContext, component);
    if (error != nullptr) {
        Vm_Update_Finalize(&filled);
        error = VM_ERROR_TRACE(error);
        Vm_Error_SysLogError(error);
        return error;
    }
    *context = filled;
    return nullptr;
}

void Vm_Update_Finalize(VmUpdateContext* context) {
    if (context == nullptr) return;
    // Lists the fields that own sds strings. A new sds field in the context has to be added here
    // or it leaks; the file name fields must stay out, as they point to literals. Each slot is
    // cleared when freed, so a second call does no harm.
    sds* owned[] = {&context->InstalledVersion, &context->InstalledBuild, &context->InstalledDatecode,
                    &context->SignatureKey,     &context->CacheId,        &context->VendorId,
                    &context->ProductId,        &context->LayoutId,       &context->Version,
                    &context->Build,            &context->Serial,         &context->UrlPrefix,
                    &context->Feed,             &context->RemoteUrlFormat, &context->SdkZipDirectory};
    for (sds* slot : owned) Vm_SdsUtils_Free(slot);
}

void Vm_Update_FreeCheckResult(VmUpdateCheckResult* result) {
    if (result == nullptr) return;
    // The result owns the info document and the archive's name. Resetting the rest afterwards also
    // clears the flags, so that the same variable can go into another check without leftovers of
    // the first.
    Vm_Json_FreeObject(&result->InfoJson);
    Vm_SdsUtils_Free(&result->SdkZipFilename);
    *result = VmUpdateCheckResult{};
}

// A null return means that the signature matches; every other outcome, including a missing key, is
// an error. The file is read in blocks of 8192 bytes, so the memory needed does not depend on the
// size of the image.
VmError* isValidSignature(VmUpdateContext* context, const char* filename, const char* base64Signature) {
    if (context == nullptr || filename == nullptr || base64Signature == nullptr) return VM_ERROR_APP("bad parameters");
    FdGuard fd(__OpenUpdateFile(filename));
    if (fd.Fd < 0) return VM_ERROR_APP("Unable to open file %s", filename);
    MallocPtr<unsigned char> buffer(static_cast<unsigned char*>(malloc(kSignatureBlock)));
    if (buffer == nullptr) return VM_ERROR_APP("could not allocate buffer");
    SdsGuard signature;
    VM_TRY(Vm_SdsUtils_Base64Decode(base64Signature, &signature.Text));
    if (signature.Text == nullptr || sdslen(signature.Text) == 0) return VM_ERROR_APP("Unable to decode signature");

    std::unique_ptr<EVP_PKEY, EvpKeyDeleter> key;
    if (context->SignatureKey != nullptr) {
        // The BIO reads straight from the context's text without copying it, so the key text has
        // to outlive it. A text that is not a PEM public key leaves key null, which ends below as
        // "Unable to verify signature".
        std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(context->SignatureKey, static_cast<int>(sdslen(context->SignatureKey))));
        if (bio != nullptr) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> md(EVP_MD_CTX_new());
    // When the key or the digest cannot be set up, ready is false but the file is still read to
    // its end, so a read error is reported as such before the verification result is looked at.
    bool ready = key != nullptr && md != nullptr &&
                 EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha1(), nullptr, key.get()) == 1;
    for (;;) {
        ssize_t n = read(fd.Fd, buffer.get(), kSignatureBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VM_ERROR_APP("Unable to read from image file");
        if (n == 0) break;
        if (ready && EVP_DigestVerifyUpdate(md.get(), buffer.get(), static_cast<size_t>(n)) != 1) ready = false;
    }
    // EVP_DigestVerifyFinal gives 1 for a match, 0 for a mismatch and may give a negative value
    // for other errors; the -1 puts a failed setup into that last group.
    int verified = ready ? EVP_DigestVerifyFinal(md.get(), reinterpret_cast<unsigned char*>(signature.Text),
                                                 sdslen(signature.Text))
                         : -1;
    if (verified == 1) return nullptr;
    if (verified == 0) return VM_ERROR_APP("Signature of update file does not match");
    return VM_ERROR_APP("Unable to verify signature");
}

VmError* Vm_Update_CheckFirmwareInfoAndImageFiles(VmUpdateContext* context, const char* infoFilename,
                                                  const char* imageFilename, const char* hmiFilename,
                                                  const char* assetsFilename, VmUpdateCheckResult* result) {
    VM_ASSERT(context != nullptr);
    // The findings are collected here and handed over even when an error is returned, so callers
    // can read the flags after a failure. The result passed in is overwritten without being freed:
    // it must be empty or already released. The caller then frees it, error or not.
    VmUpdateCheckResult r{};
    VmError* error = nullptr;
    json_object* doc = nullptr;

    error = __CreateObjectFromJsonFile(infoFilename, &doc);
    if (error == nullptr && doc == nullptr) error = VM_ERROR_APP("Unable to load info JSON file");
    r.JsonExists = doc != nullptr;
    r.JsonIsValid = doc != nullptr && Vm_Json_GetJsonPropertyIfString(doc, "version") != nullptr &&
                    Vm_Json_GetJsonPropertyIfString(doc, "build") != nullptr;
    const char* datecode = Vm_Json_GetJsonPropertyIfString(doc, "datecode");

    // A release counts as up to date when it is not newer than what is installed. With datecode
    // "99" installed, "105" is newer and gives false, while "99" or "98" gives true. If the device
    // has a datecode and the release has none, it is taken as up to date; in the reverse case it
    // is new. Build numbers decide when neither has one.
    if (error == nullptr) {
        const char* build = Vm_Json_GetJsonPropertyIfString(doc, "build");
        if (context->InstalledDatecode != nullptr)
            r.IsUptodate = datecode == nullptr || __CompareCodes(datecode, context->InstalledDatecode) <= 0;
        else if (datecode != nullptr)
            r.IsUptodate = false;
        else if (build == nullptr)
            error = VM_ERROR_APP("Unable to determine whether build is uptodate");
        else
            r.IsUptodate = __CompareCodes(build, context->InstalledBuild != nullptr ? context->InstalledBuild : "") <= 0;
    }
    if (error == nullptr) {
        const char* signature = Vm_Json_GetJsonPropertyIfString(doc, "firmwareSignature");
        if (signature == nullptr)
            error = VM_ERROR_APP("Unable to find firmware-signature");
        else
            error = isValidSignature(context, imageFilename, signature);
        // Both flags follow from the one signature check, so they are equal. An earlier error
        // skips this block and leaves them false without the image having been looked at.
        r.ImageExists = r.ImageIsValid = error == nullptr;
    }
    const struct {
        bool Supported;
        const char* File;
        const char* Member;
        const char* Missing;
        bool* Exists;
        bool* Valid;
    } parts[] = {
        {context->HmiBinSupported, hmiFilename, "hmiBinarySignature", "Unable to find HMI binary signature",
         &r.HmiExists, &r.HmiIsValid},
        {context->AssetsSupported, assetsFilename, "assetsSignature", "Unable to find assets-signature",
         &r.AssetsExist, &r.AssetsAreValid},
    };
    // The two parts are checked alike, and the first error skips the rest. A signature missing
    // from the info document is an error even if the file is absent, but an absent file alone is
    // not: Exists stays false and the error null, and the caller decides whether that matters.
    for (const auto& part : parts) {
        if (error != nullptr || !part.Supported) continue;
        bool exists = false;
        if (part.File != nullptr) error = Vm_FileUtils_ExistsFile(part.File, &exists);
        *part.Exists = exists;
        if (error != nullptr) break;
        const char* signature = Vm_Json_GetJsonPropertyIfString(doc, part.Member);
        if (signature == nullptr) {
            error = VM_ERROR_APP("%s", part.Missing);
        } else if (exists) {
            error = isValidSignature(context, part.File, signature);
            *part.Valid = error == nullptr;
        }
    }
    // Runs even after an earlier error, so the archive's state is known regardless of the image.
    // Presence stands for validity here, since Vm_Update_DownloadRemoteSdkZip gives an archive
    // this name only once its hash has matched. Without a datecode there is no name to look for,
    // and the flags stay false.
    if (context->SdkZipSupported && context->SdkZipDirectory != nullptr && datecode != nullptr) {
        if (!__IsSafeFileNamePart(datecode)) {
            VmError* nameError = VM_ERROR_APP("Invalid datecode");
            Vm_Error_MoveOrFreeError(&error, &nameError);
        } else {
            r.SdkZipFilename = sdscatprintf(sdsempty(), "%s/firmware-sdk-%s.zip", context->SdkZipDirectory, datecode);
            struct stat info;
            r.SdkZipExists = r.SdkZipIsValid = stat(r.SdkZipFilename, &info) == 0 && S_ISREG(info.st_mode);
        }
    }
    // From here the result owns the document. Without a result to take it, the local copy is
    // freed, and the call serves just for its error value.
    r.InfoJson = doc;
    if (result != nullptr)
        *result = r;
    else
        Vm_Update_FreeCheckResult(&r);
    return error != nullptr ? VM_ERROR_TRACE(error) : nullptr;
}

VmError* Vm_Update_QueryRemoteInfo(VmUpdateContext* context) {
    VM_ASSERT(context != nullptr && context->RemoteUrlFormat != nullptr);
    SdsGuard url(__FormatRemoteUrl(context, "query"));
    {
        SdsGuard shown(__RedactUrl(url.Text));
        VM_LOG_DEBUG("Url = %s", shown.Text);
    }
    TempFileGuard temp;
    // The answer goes to a temporary file first, so a broken or incomplete one leaves the previous
    // info document untouched.
    VM_TRY(__CreateTempFile(context, "info", &temp));
    VM_TRY(__Download(url.Text, temp.Fd, kMaxInfoBytes, nullptr, kQueryTimeoutS));
    temp.CloseFd();
    JsonGuard doc;
    // The parser's own error is dropped in favour of one message that covers both unreadable text
    // and JSON that is not an object.
    VmError* parseError = __CreateObjectFromJsonFile(temp.Path, &doc.Object);
    Vm_Error_FreeError(&parseError);
    if (doc.Object == nullptr || !json_object_is_type(doc.Object, json_type_object))
        return VM_ERROR_APP("Update server answer is no info document");
    VM_LOG_DEBUG("Write downloaded info to file...");
    // From now on the new info document may stand beside the image of an older release. The
    // signature check notices that, which is how QueryInfoAndDownloadImageIfUpdate learns that a
    // download is needed.
    VM_TRY(__MoveUpdateFile(temp.Path, context->DownloadedInfoFilename));
    temp.Keep();
    return nullptr;
}

VmError* Vm_Update_DownloadRemoteImage(VmUpdateContext* context) {
    VM_ASSERT(context != nullptr && context->RemoteUrlFormat != nullptr);
    VmError* error = nullptr;
    {
        // With display firmware or assets the server's answer is a stream of several files that
        // Vm_Update_ProcessDownloadStream takes apart; otherwise it is the image itself and is
        // moved into place as it came.
        bool stream = context->Component == VM_UPDATE_COMPONENT_FIRMWARE &&
                      (context->HmiBinSupported || context->AssetsSupported);
        // The firmware release goes to the card, beside the recordings:
        // twice its size while the stream is taken apart next to it.
        bool firmware = context->Component == VM_UPDATE_COMPONENT_FIRMWARE;
        // For a stream, half of the room counts: 400 MiB above the floor allow a download of 200
        // MiB, since the stream and the files taken from it exist at the same time. A single image
        // takes its size once, as it is moved and not copied beside itself.
        curl_off_t limit = 0;
        error = __DownloadRoom(firmware ? SD_DIR : kKsf1Directory, firmware ? kMaxImageBytes : kMaxKsf1ImageBytes,
                           stream ? 2 : 1, &limit);
        if (error == nullptr && limit <= 0) error = VM_ERROR_APP("Not enough free space for the release");
        VM_LOG_DEBUG("ImageLimit = %lld", static_cast<long long>(limit));
        SdsGuard url(__FormatRemoteUrl(context, "download"));
        TempFileGuard temp;
        if (error == nullptr) error = __CreateTempFile(context, "remote", &temp);
        if (error == nullptr) error = __Download(url.Text, temp.Fd, limit, nullptr, kDownloadTimeoutS);
        if (error == nullptr) {
            if (stream) {
                // Writing the download left the descriptor's position at the end of the file, so
                // reading the stream without this would find nothing.
                if (lseek(temp.Fd, 0, SEEK_SET) != 0) error = VM_ERROR_POSIX("Unable to rewind download");
                if (error == nullptr) error = Vm_Update_ProcessDownloadStream(context, temp.Fd);
            } else if (context->Component == VM_UPDATE_COMPONENT_FIRMWARE ||
                       context->Component == VM_UPDATE_COMPONENT_KSF1) {
                temp.CloseFd();
                error = __MoveUpdateFile(temp.Path, context->DownloadedImageFilename);
                if (error == nullptr) temp.Keep();
            } else {
                error = VM_ERROR_APP("Unsupported component");
            }
        }
        // After a move the guard has already forgotten the path and this is skipped. Otherwise the
        // file is removed here rather than by the guard, so that a failure to remove it is
        // reported. Keep() then stops the guard from unlinking the name again.
        if (temp.Path != nullptr) {
            temp.CloseFd();
            VmError* removeError = Vm_FileUtils_RemoveFile(temp.Path);
            Vm_Error_MoveOrFreeError(&error, &removeError);
            temp.Keep();
        }
    }
    if (error == nullptr) {
        // The downloaded files are checked against the info document of the earlier query. If they
        // do not match, the server may have changed its release between the two requests, so the
        // info is fetched once more and the check repeated. A second failure is final, and the
        // whole set is removed.
        VmUpdateCheckResult result{};
        error = __CheckDownloaded(context, &result);
        if (error != nullptr) {
            Vm_Error_FreeError(&error);
            Vm_Update_FreeCheckResult(&result);
            error = Vm_Update_QueryRemoteInfo(context);
            if (error == nullptr) error = __CheckDownloaded(context, &result);
        }
        const char* checked = error == nullptr ? __CheckedHmiSignature(context, result) : nullptr;
        // Copied because the text belongs to the check result, which is freed before the transfer
        // to the display begins.
        SdsGuard signature(checked != nullptr ? sdsnew(checked) : nullptr);
        Vm_Update_FreeCheckResult(&result);
        if (error != nullptr) {
            __RemoveDownloadedFiles(context, &error);
            return VM_ERROR_TRACE(error);
        }
        // A checked release stays, also when the display controller cannot
        // take its firmware now: the next query transfers it again.
        if (signature.Text != nullptr) VM_TRY(__TransferDownloadedHmi(context, signature.Text));
        return nullptr;
    }
    __RemoveDownloadedFiles(context, &error);
    return VM_ERROR_TRACE(error);
}

VmError* Vm_Update_DownloadRemoteSdkZip(VmUpdateContext* context, json_object* infoJson) {
    VM_ASSERT(context != nullptr);
    if (context->SdkZipDirectory == nullptr) return VM_ERROR_APP("SDK archives are not supported");
    // All the properties are read and checked before the directory is touched, so an incomplete
    // info document does not cost the archives that are already there.
    const char* datecode = Vm_Json_GetJsonPropertyIfString(infoJson, "datecode");
    if (datecode == nullptr) return VM_ERROR_APP("Unable to get datecode property");
    const char* url = Vm_Json_GetJsonPropertyIfString(infoJson, "firmwareSdkUrl");
    if (url == nullptr) return VM_ERROR_APP("Unable to get SDK ZIP URL property");
    const char* hash = Vm_Json_GetJsonPropertyIfString(infoJson, "firmwareSdkHash");
    if (hash == nullptr) return VM_ERROR_APP("Unable to get SDK ZIP hash property");
    if (!__IsSafeFileNamePart(datecode)) return VM_ERROR_APP("Invalid datecode");
    // The name that the cleanup below spares: the archive belonging to the installed firmware.
    // Without an installed datecode it is "firmware-sdk-.zip", which no archive with a datecode
    // matches, so all of them go.
    SdsGuard current(sdscatprintf(sdsempty(), "firmware-sdk-%s.zip",
                                  context->InstalledDatecode != nullptr ? context->InstalledDatecode : ""));
    VM_LOG_DEBUG("Datecode = %s", datecode);
    {
        SdsGuard shown(__RedactUrl(url));
        VM_LOG_DEBUG("Url = %s", shown.Text);
    }
    VM_LOG_DEBUG("Hash = %s", hash);
    VM_LOG_DEBUG("CurrentSdkZipFilename = %s", current.Text);

    // One pass over the directory: every older archive but the installed
    // firmware's goes; the first that cannot be removed ends the download.
    {
        DIR* dir = opendir(context->SdkZipDirectory);
        if (dir == nullptr) return VM_ERROR_APP("Unable to open directory");
        std::unique_ptr<DIR, int (*)(DIR*)> dirGuard(dir, closedir);
        while (struct dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            // The prefix has 13 characters. Temporary files of an interrupted download start with
            // it too, as they are named after the archive with six characters added, so this pass
            // clears them as well. Removing old archives before measuring the room lets the new
            // one use their space.
            if (strlen(name) < 13 || strncmp(name, "firmware-sdk-", 13) != 0 || strcmp(name, current.Text) == 0)
                continue;
            struct stat info;
            if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
            if (unlinkat(dirfd(dir), name, 0) != 0) return VM_ERROR_POSIX("Unable to remove %s", name);
        }
    }

    // The URL and hash come from an unsigned document: the archive may take
    // no more than its limit and the card's room.
    curl_off_t limit = 0;
    VM_TRY(__DownloadRoom(context->SdkZipDirectory, kMaxSdkZipBytes, 1, &limit));
    VM_LOG_DEBUG("SdkZipLimit = %lld", static_cast<long long>(limit));
    if (limit <= 0) return VM_ERROR_APP("Not enough free space for the SDK archive");

    SdsGuard target(sdscatprintf(sdsempty(), "%s/firmware-sdk-%s.zip", context->SdkZipDirectory, datecode));
    // The temporary file lies beside its target so that the rename at the end stays within one
    // file system and replaces the name in a single step.
    SdsGuard pattern(sdscatprintf(sdsempty(), "%s-XXXXXX", target.Text));
    TempFileGuard temp;
    VM_TRY(Vm_FileUtils_CreateTempFile(pattern.Text, &temp.Path, &temp.Fd));
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> md(EVP_MD_CTX_new());
    if (md == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return VM_ERROR_CREATE(Vm_Error_GetOpenSslErrorCategory(), "Unable to start SHA-256");
    VM_TRY(__Download(url, temp.Fd, limit, md.get(), kDownloadTimeoutS));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &digestLength) != 1)
        return VM_ERROR_CREATE(Vm_Error_GetOpenSslErrorCategory(), "Unable to finish SHA-256");
    SdsGuard hex;
    VM_TRY(Vm_SdsUtils_HexEncode(digest, digestLength, &hex.Text));
    // The digest of 32 bytes becomes 64 hexadecimal digits, and the comparison ignores case
    // because the document may write them in capitals. On a mismatch the guard removes the file,
    // so it does not get the name that the file check accepts.
    if (strcasecmp(hex.Text, hash) != 0) return VM_ERROR_APP("Hash mismatch");
    // The contents are flushed before the rename. In the other order, a power cut could leave the
    // final name on a file whose data had not reached the card, and the file check, which looks
    // just for the name, would take it as complete.
    if (fsync(temp.Fd) != 0) return VM_ERROR_POSIX("Unable to flush SDK archive");
    temp.CloseFd();
    VM_TRY(Vm_FileUtils_RenameFile(temp.Path, target.Text));
    temp.Keep();
    return nullptr;
}

VmError* Vm_Update_QueryInfoAndDownloadImageIfUpdate(VmUpdateContext* context, bool force) {
    VM_ASSERT(context != nullptr);
    // Comes before the query, which creates the first temporary file of this run, and frees the
    // space of old ones before the download room is measured.
    __RemoveLeftovers(context->TempFilenamePattern);
    VM_LOG_DEBUG("Query remote info...");
    VM_TRY(Vm_Update_QueryRemoteInfo(context));
    VM_LOG_DEBUG("Check info and image files...");
    VmUpdateCheckResult result{};
    // An error is expected here: after a new info document the old image no longer matches, and on
    // a first run there is none. The flags in the result decide what to do, so the error is
    // dropped.
    VmError* checkError = __CheckDownloaded(context, &result);
    Vm_Error_FreeError(&checkError);
    __LogCheckResult(result);
    VmError* error = nullptr;
    // With a release that is not newer nothing is downloaded unless force is set. A set that is
    // whole is not fetched again; it may still lack the transfer of its display firmware, which is
    // then made up for alone.
    if (!result.IsUptodate || force) {
        if (!__IsDownloadedSetWhole(context, result)) {
            VM_LOG_DEBUG("Download remote image");
            error = Vm_Update_DownloadRemoteImage(context);
        } else if (__IsHmiTransferPending(context, result)) {
            error = __TransferDownloadedHmi(context, __CheckedHmiSignature(context, result));
        }
        // The archive is fetched after the image succeeded, and also when the image was there
        // already. If it fails, the error is returned but the image stays, so the next call finds
        // the set whole and needs just the archive.
        if (error == nullptr && context->SdkZipSupported && !(result.SdkZipExists && result.SdkZipIsValid)) {
            VM_LOG_DEBUG("Download SDK ZIP");
            error = Vm_Update_DownloadRemoteSdkZip(context, result.InfoJson);
        }
    }
    Vm_Update_FreeCheckResult(&result);
    return error != nullptr ? VM_ERROR_TRACE(error) : nullptr;
}

VmError* Vm_Update_PerformAutoUpdate(VmUpdateContext* context, bool force, bool skipRestart, bool* canApply) {
    VM_ASSERT(context != nullptr);
    // Set first, so that the caller reads false after each return that comes before
    // Vm_Update_ApplyImage.
    if (canApply != nullptr) *canApply = false;
    VM_TRY(Vm_Update_QueryInfoAndDownloadImageIfUpdate(context, force));
    VmUpdateCheckResult result{};
    // The files are checked again because the download has changed them since the check inside the
    // previous call.
    VmError* error = __CheckDownloaded(context, &result);
    // A release that is not newer was not downloaded: nothing to install,
    // and no failure either.
    bool uptodate = result.JsonIsValid && result.IsUptodate && !force;
    // Where archives are supported, the release is not installed until its SDK archive is there
    // too. If only that is missing, the function returns without an error and installs nothing.
    bool install = error == nullptr && !uptodate && !(context->SdkZipSupported && !result.SdkZipExists);
    Vm_Update_FreeCheckResult(&result);
    // For a release that is not newer, the check usually fails because its image was not fetched,
    // so that error is dropped. This needs a valid info document; without one the error is
    // returned below.
    if (uptodate) {
        Vm_Error_FreeError(&error);
        return nullptr;
    }
    if (error != nullptr) return VM_ERROR_TRACE(error);
    if (!install) return nullptr;
    VM_TRY(Vm_Update_ApplyImage(context, context->DownloadedInfoFilename, context->DownloadedImageFilename,
                                context->DownloadedHmiFilename, context->DownloadedAssetsFilename, false, force,
                                skipRestart, canApply));
    return nullptr;
}

namespace {

// Describes one set of files as flags plus its info document. The check's error is dropped because
// an absent or broken set is a normal thing to report, and the flags say what was found. On
// success the caller owns the object in out.
VmError* __CreateSetObject(VmUpdateContext* context, const char* info, const char* image, const char* hmi,
                           const char* assets, json_object** out) {
    VmUpdateCheckResult r{};
    VmError* error = Vm_Update_CheckFirmwareInfoAndImageFiles(context, info, image, hmi, assets, &r);
    Vm_Error_FreeError(&error);
    JsonPtr set(json_object_new_object());
    if (set == nullptr) {
        Vm_Update_FreeCheckResult(&r);
        return VM_ERROR_APP("Unable to allocate JSON object");
    }
    const struct {
        const char* Name;
        bool Value;
    } flags[] = {{"infoJsonExists", r.JsonExists},   {"infoJsonIsValid", r.JsonIsValid},
                 {"imageBinExists", r.ImageExists},  {"imageBinIsValid", r.ImageIsValid},
                 {"isUptodate", r.IsUptodate},       {"sdkZipExists", r.SdkZipExists},
                 {"sdkZipIsValid", r.SdkZipIsValid}};
    for (const auto& flag : flags) json_object_object_add(set.get(), flag.Name, json_object_new_boolean(flag.Value));
    // json_object_object_add takes over the reference to the document, so the field is cleared
    // before the result is freed; otherwise the document would be released twice. If there was
    // none, the member is JSON null.
    json_object_object_add(set.get(), "firmwareInfo", r.InfoJson);
    r.InfoJson = nullptr;
    Vm_Update_FreeCheckResult(&r);
    *out = set.release();
    return nullptr;
}

}  // namespace

// Reports what the device supports and the state of three sets of files. The signatures of the
// downloaded and uploaded files are verified anew on each call, which means reading them
// completely, so with large images this takes a while.
VmError* Vm_Update_CreateInfoObject(VmUpdateContext* context, json_object** object) {
    VM_ASSERT(context != nullptr && object != nullptr);
    JsonPtr report(json_object_new_object());
    if (report == nullptr) return VM_ERROR_APP("Unable to allocate JSON object");
    json_object_object_add(report.get(), "hmiBinSupported", json_object_new_boolean(context->HmiBinSupported));
    json_object_object_add(report.get(), "assetsSupported", json_object_new_boolean(context->AssetsSupported));
    json_object_object_add(report.get(), "sdkZipSupported", json_object_new_boolean(context->SdkZipSupported));
    const struct {
        const char* Name;
        const char* Info;
        const char* Image;
        const char* Hmi;
        const char* Assets;
    } sets[] = {
        {"current", context->InstalledInfoFilename, context->InstalledImageFilename, nullptr, nullptr},
        {"downloaded", context->DownloadedInfoFilename, context->DownloadedImageFilename,
         context->DownloadedHmiFilename, context->DownloadedAssetsFilename},
        {"uploaded", context->UploadedInfoFilename, context->UploadedImageFilename, context->UploadedHmiFilename,
         context->UploadedAssetsFilename},
    };
    for (const auto& set : sets) {
        json_object* setObject = nullptr;
        VM_TRY(__CreateSetObject(context, set.Info, set.Image, set.Hmi, set.Assets, &setObject));
        json_object_object_add(report.get(), set.Name, setObject);
    }
    *object = report.release();
    return nullptr;
}

// Stores a short text under the component's own option that changes when CacheId changes. It is
// derived by signing CacheId with the vault's key, so CacheId itself does not appear in the
// option.
VmError* Vm_Update_UpdateCacheId(VmUpdateContext* context, struct uci_context* uciContext,
                                 VmVaultContext* vaultContext, int* changeCount) {
    VM_ASSERT(context != nullptr && context->CacheId != nullptr);
    const char* option = context->Component == VM_UPDATE_COMPONENT_FIRMWARE ? "generalCacheId"
                         : context->Component == VM_UPDATE_COMPONENT_KSF1   ? "ksf1CacheId"
                                                                            : nullptr;
    if (option == nullptr) return VM_ERROR_APP("Unknown update component");
    CborBufferGuard cbor;
    VM_TRY(cbor.Init());
    // The signed message is a CBOR array of two items, the number 0 and the CacheId, and so begins
    // with the bytes 82 00. Changing its form changes the stored value for the same CacheId.
    VM_TRY(Vm_CborBuffer_WriteArrayHead(&cbor.B, 2));
    VM_TRY(Vm_CborBuffer_WriteUInteger(&cbor.B, 0));
    VM_TRY(Vm_CborBuffer_WriteCString(&cbor.B, context->CacheId));
    unsigned char signature[64];
    VM_TRY(Vm_Vault_Sign(vaultContext, false, cbor.B.Bytes, cbor.B.WriteIndex, signature));
    SdsGuard shortForm;
    // The first 5 of the signature's 64 bytes are kept, which gives 10 hexadecimal digits. That is
    // enough to tell one CacheId from another, but it can no longer be verified as a signature.
    VM_TRY(Vm_SdsUtils_HexEncode(signature, 5, &shortForm.Text));
    uci_ptr device{};
    device.package = "vemra";
    device.section = "device";
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &device, option, shortForm.Text, changeCount));
    return nullptr;
}
