// FTP transfers and SMS commands of the upload service.
#include <ctype.h>
#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vm-crypto.h"
#include "vm-file-utils.h"
#include "vm-quenta.h"
#include "vm-sds-utils.h"
#include "vm-guards.h"

namespace {

// Limits a whole FTP transfer, connecting included, not just the wait for an answer.
constexpr long kFtpTimeoutS = 300;
constexpr long kRouterTimeoutS = 30;
// The list readers compare this with the first 30 characters of a line, so its length must stay
// equal to that count. A longer row of dashes also ends a message.
constexpr const char* kSeparator = "------------------------------";
// The start of the SMS command that carries the FTP password. The log code recognises such texts
// by these 10 characters and masks them, so a change here has to go along with the lengths and
// literals used further down.
constexpr const char* kConfigFtp = "configFTP:";


// Owns an easy handle and its list of FTP commands. libcurl does not copy such a list, so it has
// to live until the transfer is over, which keeping both in one object ensures. Handle is null
// when curl_easy_init fails; users test it before setting options.
struct Curl {
    CURL* Handle = curl_easy_init();
    curl_slist* Quote = nullptr;
    ~Curl() {
        curl_slist_free_all(Quote);
        if (Handle != nullptr) curl_easy_cleanup(Handle);
    }
};

// A borrowed text and how far it has been sent. Index never passes Length, so the difference of
// the two in the read callback cannot wrap.
struct UploadBuffer {
    const char* Buffer;
    size_t Length;
    size_t Index;
};

// A download kept in memory up to Limit bytes. Beyond it the transfer is
// ended (the write callback takes nothing), unless KeepHead: then the rest
// is passed over and only the head kept.
struct CappedBody {
    sds Text;
    size_t Limit;
    bool KeepHead;
    bool Overflow;
};

// A libcurl write callback: a return value other than the number of bytes offered ends the
// transfer with a write error. Text never grows beyond Limit, so the subtraction for `room` cannot
// wrap. With a limit of 4096 and 4000 bytes held, a piece of 200 leaves room for 96: with KeepHead
// those 96 are kept and 200 is returned, otherwise nothing is kept and 0 is returned.
size_t __AppendCapped(char* data, size_t size, size_t count, void* userData) {
    CappedBody* body = (CappedBody*)userData;
    // Text is null when its first allocation failed, and the division catches a product that would
    // not fit in size_t. Both end the transfer.
    if (body->Text == nullptr || (count != 0 && size > SIZE_MAX / count)) return 0;
    size_t n = size * count, room = body->Limit - sdslen(body->Text);
    // A body that fills the limit exactly is not an overflow.
    if (n > room) {
        body->Overflow = true;
        if (!body->KeepHead) return 0;
        if (room > 0 && Vm_SdsUtils_AppendCurlData(data, 1, room, &body->Text) != room) return 0;
        // Reports the whole piece as taken although only its head was kept, so that libcurl goes
        // on to the end of the transfer and its result code stays meaningful.
        return n;
    }
    return Vm_SdsUtils_AppendCurlData(data, size, count, &body->Text);
}

}  // namespace

// A libcurl read callback over memory: it copies as much as fits and moves Index on. Once
// everything has been sent it returns 0, which libcurl takes as the end of the upload.
size_t __UploadCurlDataBuffer(char* out, size_t size, size_t count, void* userData) {
    UploadBuffer* upload = (UploadBuffer*)userData;
    size_t room = size * count;
    size_t left = upload->Length - upload->Index;
    size_t n = left < room ? left : room;
    memcpy(out, upload->Buffer + upload->Index, n);
    upload->Index += n;
    return n;
}

// A libcurl read callback over an open descriptor, which `userData` points to. The end of the file
// gives 0 and so ends the upload.
size_t __UploadCurlDataFile(char* out, size_t size, size_t count, void* userData) {
    int fd = *(int*)userData;
    ssize_t n;
    // A read interrupted by a signal is repeated, not treated as a failure.
    while ((n = read(fd, out, size * count)) < 0 && errno == EINTR) {
    }
    // A read error aborts the transfer. Returning 0 instead would look like the end of the file.
    return n < 0 ? CURL_READFUNC_ABORT : (size_t)n;
}

namespace {

// The server itself could not be reached (as opposed to one that answers
// and refuses).
bool __Unreachable(CURLcode code) {
    // A refused login or a refused file gives false. Vm_Quenta_PerformUpload relies on this
    // difference when it decides whether an old data file may be given up.
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT;
}

// `shownUrl` ends up in the error text, so pass the form made for display, not the URL of a router
// request, which holds the password.
VmError* __CurlError(CURLcode code, const char* shownUrl) {
    return VM_ERROR_CREATE(Vm_Error_GetCurlErrorCategory(), "Unable to perform cURL request: %d (URL: %s)", (int)code,
                           shownUrl);
}

// A file name of the service: no path separators or control characters,
// so that neither the path nor an FTP command can be changed by a setting.
VmError* __RemoteName(const char* format, const char* id, const char* datecode, const char* what, sds* out) {
    // The format takes one text when `datecode` is null and two otherwise, so format and argument
    // have to match. The finished name is checked, not just the identification; "unit/7" is
    // refused for its slash. *out is set only on success and then belongs to the caller.
    sds name = datecode != nullptr ? sdscatprintf(sdsempty(), format, id, datecode) : sdscatprintf(sdsempty(), format, id);
    if (name == nullptr) return VM_ERROR_APP("%s", what);
    for (const char* c = name; *c != '\0'; c++) {
        if (*c == '/' || (unsigned char)*c < 0x20 || *c == 0x7F) {
            sdsfree(name);
            return VM_ERROR_APP("%s", what);
        }
    }
    *out = name;
    return nullptr;
}

// "%" escapes for everything but unreserved characters and "/".
sds __EscapePath(sds out, const char* path) {
    // Appends to `out` and returns the string, which may have moved, so callers must go on with
    // the returned pointer. "a b" becomes "a%20b", while slashes stay and keep separating
    // directories.
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* c = (const unsigned char*)path; *c != '\0' && out != nullptr; c++) {
        // strchr would also find the terminating NUL of its list, but the loop ends before a NUL
        // can get here.
        if (isalnum(*c) || strchr("-._~/", *c) != nullptr) out = sdscatlen(out, c, 1);
        else {
            // The high four bits give the first digit and the low four the second: a blank, 0x20,
            // becomes "%20". Bytes are read as unsigned, so values from 0x80 up stay within the
            // table.
            char escaped[3] = {'%', hex[*c >> 4], hex[*c & 15]};
            out = sdscatlen(out, escaped, 3);
        }
    }
    return out;
}

// Accepts letters, digits and the few signs that host names, ports and bracketed IPv6 addresses
// need. Characters such as "/", "@" and "?" are refused, so a host name setting cannot add a path,
// a user or a query to the URL built from it.
bool __PlainHost(const char* host) {
    if (host == nullptr || *host == '\0') return false;
    for (const unsigned char* c = (const unsigned char*)host; *c != '\0'; c++)
        if (!isalnum(*c) && strchr(".-:[]_", *c) == nullptr) return false;
    return true;
}

// The URL libcurl gets (no credentials in it) and the one shown in errors.
VmError* __FtpUrl(VmQuentaContext* context, const char* name, sds* url, sds* shown) {
    // Directory and name are joined as they stand, and the format puts nothing between port and
    // path. FtpDirectory therefore needs a slash at both ends: "/in/" and "a b.csv" give the path
    // "/in/a%20b.csv".
    if (!__PlainHost(context->FtpHostname)) return VM_ERROR_APP("Unable to construct FTP URL");
    sds path = __EscapePath(sdsempty(), context->FtpDirectory);
    path = path != nullptr ? __EscapePath(path, name) : nullptr;
    sds full = path != nullptr ? sdscatprintf(sdsempty(), "ftp://%s:%d%s", context->FtpHostname, (int)context->FtpPort, path)
                               : nullptr;
    sdsfree(path);
    sds visible = full != nullptr ? sdscatprintf(sdsempty(), "%s%s", context->FtpUrlPrefix, name) : nullptr;
    // A failure of an earlier step leaves `full` null and so `visible` null as well, which is why
    // one test covers them all. The two outputs are set together or not at all.
    if (visible == nullptr) {
        sdsfree(full);
        return VM_ERROR_APP("Unable to construct FTP URL");
    }
    *url = full;
    *shown = visible;
    return nullptr;
}

VmError* __SetupFtp(Curl* curl, VmQuentaContext* context, const char* url) {
    // The one test of the handle for the FTP functions, which set their own options only after
    // this call has succeeded.
    if (curl->Handle == nullptr) return VM_ERROR_APP("Unable to initialize cURL");
    CURL* h = curl->Handle;
    curl_easy_setopt(h, CURLOPT_URL, url);
    // Name and password go in as options of their own, so they need no escaping and stay out of
    // the URL.
    curl_easy_setopt(h, CURLOPT_USERNAME, context->FtpUsername);
    curl_easy_setopt(h, CURLOPT_PASSWORD, context->FtpPassword);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kFtpTimeoutS);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    return nullptr;
}

// Uploads `size` bytes from the reader to the named remote file; `code`
// (optional) receives libcurl's result.
VmError* __Upload(VmQuentaContext* context, const char* name, curl_read_callback reader, void* data, curl_off_t size,
                  CURLcode* code = nullptr) {
    SdsGuard url, shown;
    VM_TRY(__FtpUrl(context, name, &url.Text, &shown.Text));
    Curl curl;
    VM_TRY(__SetupFtp(&curl, context, url.Text));
    curl_easy_setopt(curl.Handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.Handle, CURLOPT_READFUNCTION, reader);
    curl_easy_setopt(curl.Handle, CURLOPT_READDATA, data);
    // Tells libcurl how many bytes to expect from the reader, so `size` has to agree with what the
    // reader delivers.
    curl_easy_setopt(curl.Handle, CURLOPT_INFILESIZE_LARGE, size);
    VM_LOG_DEBUG("URL = %s", shown.Text);
    CURLcode result = curl_easy_perform(curl.Handle);
    // Set before the error return, so the caller can tell why the transfer failed. An error before
    // the transfer leaves *code untouched; callers therefore preset it.
    if (code != nullptr) *code = result;
    if (result != CURLE_OK) return __CurlError(result, shown.Text);
    return nullptr;
}

VmError* __UploadText(VmQuentaContext* context, const char* name, const char* text, size_t length) {
    // The buffer lives on the stack and borrows the text. That is enough because the upload has
    // finished when __Upload returns.
    UploadBuffer buffer{text, length, 0};
    return VM_ERROR_TRACE(__Upload(context, name, __UploadCurlDataBuffer, &buffer, (curl_off_t)length));
}

// Uploads the small text that goes with a data file. It is named after the same moment as the data
// file, so the two datecodes agree, and it mentions the configuration file last uploaded, which is
// why a changed configuration has to go up first.
VmError* __UploadLog(VmQuentaContext* context, int64_t moment, const char* dataName) {
    SdsGuard datecode, name, text;
    VM_TRY(Vm_Quenta_FormatDatecode(moment, &datecode.Text));
    VM_TRY(__RemoteName("%s_log_%s.csv", context->Identification, datecode.Text, "Unable to construct FTP log filename",
                        &name.Text));
    VM_LOG_DEBUG("LogFilename = %s", name.Text);
    time_t seconds = (time_t)moment;
    struct tm utc;
    char stamp[32];
    gmtime_r(&seconds, &utc);
    // The time is written in UTC; moment 0 gives "1970-01-01T00:00:00Z".
    strftime(stamp, sizeof stamp, "%FT%TZ", &utc);
    text.Text = sdscatprintf(sdsempty(), "Timestamp: %s\nFTP URL: %s\nConfig: %s\nData: %s\n", stamp,
                              context->FtpUrlPrefix, context->CurrentConfigFilename, dataName);
    if (text.Text == nullptr) return VM_ERROR_APP("Unable to allocate string");
    return VM_ERROR_TRACE(__UploadText(context, name.Text, text.Text, sdslen(text.Text)));
}

// ---- the SMS router ----------------------------------------------------------------

// "http://host/cgi-bin/<command>?username=..&password=..<extra>"; the shown
// form leaves the password out.
VmError* __RouterUrl(VmQuentaContext* context, const char* command, const char* index, sds* url, sds* shown) {
    // Builds the two forms side by side. The display form is copied before the password is
    // appended, so the password never enters it, while the message number is added to both.
    if (!__PlainHost(context->SmsRouterHostname)) return VM_ERROR_APP("Unable to create URL");
    SdsGuard scratch;
    sds visible = sdscatprintf(sdsempty(), "http://%s/cgi-bin/%s?", context->SmsRouterHostname, command);
    VmError* error = Vm_SdsUtils_AppendFormParams(&visible, &scratch.Text, "username", context->SmsRouterUsername);
    sds full = error == nullptr ? sdsdup(visible) : nullptr;
    if (full != nullptr) error = Vm_SdsUtils_AppendFormParams(&full, &scratch.Text, "password", context->SmsRouterPassword);
    if (error == nullptr && index != nullptr) {
        error = Vm_SdsUtils_AppendFormParams(&full, &scratch.Text, "number", index);
        if (error == nullptr) error = Vm_SdsUtils_AppendFormParams(&visible, &scratch.Text, "number", index);
    }
    // The scratch buffer was also used to append the password, so it is wiped and not merely
    // freed.
    Vm_Crypto_ShredAndFreeSds(&scratch.Text);
    // `full` can be null without an error when the copy failed, so the pointers are tested as
    // well. The cause is replaced by one general message, and the partial URL is wiped because it
    // may already hold the password.
    if (error != nullptr || full == nullptr || visible == nullptr) {
        Vm_Error_FreeError(&error);
        Vm_Crypto_ShredAndFreeSds(&full);
        sdsfree(visible);
        return VM_ERROR_APP("Unable to create URL");
    }
    *url = full;
    *shown = visible;
    return nullptr;
}

// The router's answer is kept up to this many bytes: a message list of a
// full SIM card fits.
constexpr size_t kRouterBodyLimit = 32 * 1024;

// Requests one page of the router. The returned error covers the URL, the handle and an answer
// that is too large; a failed transfer is reported in *code alone, so callers have to look at
// both. Once the transfer has run, *body is set even when an error is returned, and the caller
// frees it.
VmError* __RouterRequest(VmQuentaContext* context, const char* command, const char* index, CURLcode* code, sds* body,
                         sds* shownUrl) {
    sds url = nullptr;
    VM_TRY(__RouterUrl(context, command, index, &url, shownUrl));
    Curl curl;
    if (curl.Handle == nullptr) {
        Vm_Crypto_ShredAndFreeSds(&url);
        return VM_ERROR_APP("Unable to initialize cURL");
    }
    CappedBody answer{sdsempty(), kRouterBodyLimit, false, false};
    curl_easy_setopt(curl.Handle, CURLOPT_URL, url);
    curl_easy_setopt(curl.Handle, CURLOPT_TIMEOUT, kRouterTimeoutS);
    curl_easy_setopt(curl.Handle, CURLOPT_CONNECTTIMEOUT, kRouterTimeoutS);
    curl_easy_setopt(curl.Handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.Handle, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl.Handle, CURLOPT_WRITEFUNCTION, __AppendCapped);
    curl_easy_setopt(curl.Handle, CURLOPT_WRITEDATA, &answer);
    *code = curl_easy_perform(curl.Handle);
    // libcurl works on its own copy of the URL, so this one, with the password in it, can be wiped
    // as soon as the transfer is over.
    Vm_Crypto_ShredAndFreeSds(&url);
    *body = answer.Text;
    // Comes before the callers look at *code: a transfer cut off by the limit also ends with a
    // write error there, and this message names the real reason.
    if (answer.Overflow)
        return VM_ERROR_APP("SMS router's answer is larger than %u bytes (URL: %s)", (unsigned)kRouterBodyLimit,
                            *shownUrl);
    return nullptr;
}

// Searches a list separated by blanks, tabs or commas for exactly this sender. With "100, 200" the
// sender "200" is allowed and "20" is not. An empty or null list allows nobody, and an empty
// sender never matches.
bool __SenderAllowed(const char* allowed, std::string_view sender) {
    std::string_view rest(allowed != nullptr ? allowed : "");
    while (!rest.empty()) {
        // Skips a run of separators, so doubled commas or a trailing one do not produce an empty
        // entry.
        size_t start = rest.find_first_not_of(" \t,");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t,");
        if (!sender.empty() && rest.substr(0, end) == sender) return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return false;
}

// Removes blanks only, not tabs, and returns a view into the same text, which must outlive it. A
// text of blanks alone gives an empty view.
std::string_view __Trim(std::string_view text) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(' ');
    return text.substr(start, end - start + 1);
}

// A decimal integer that is the whole text, within [low, high].
bool __ParseInt(std::string_view text, long long low, long long high, long long* out) {
    // At most 18 characters means a value below 10^18, which fits in a long long, so the
    // multiplication in the loop cannot overflow and needs no test of its own.
    if (text.empty() || text.size() > 18) return false;
    long long value = 0;
    size_t i = 0;
    bool negative = text[0] == '-';
    if (negative || text[0] == '+') i = 1;
    // A sign without digits is no number. Leading zeros and a plus sign are fine: "+07" gives 7.
    if (i == text.size()) return false;
    for (; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// The remote directory as the settings hold it, with a "/" at both ends,
// whether or not the message wrote them.
sds __DirectoryWithSlashes(std::string_view directory) {
    while (!directory.empty() && directory.front() == '/') directory.remove_prefix(1);
    while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
    // "data/in" and "//data/in/" both give "/data/in/", and an empty directory or one of slashes
    // alone gives "/". Slashes inside the text stay as they are.
    sds out = sdsnew("/");
    if (out != nullptr && !directory.empty()) out = sdscatlen(out, directory.data(), directory.size());
    if (out != nullptr && !directory.empty()) out = sdscat(out, "/");
    return out;
}

// Takes host, user, password, directory and port, in this order, separated by commas. Blanks
// around a part are dropped, so a password can neither contain a comma nor begin or end with a
// blank. Text after a fifth comma is ignored. The settings change only after the port has been
// checked and all copies made, so a refused message leaves them as they were.
VmError* __QuentaHandleConfigFtpCommand(VmQuentaContext* context, std::string_view rest, bool* changed) {
    std::vector<std::string_view> parts;
    while (parts.size() < 5) {
        size_t comma = rest.find(',');
        parts.push_back(__Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    for (size_t i = 0; i < parts.size(); i++) {
        VM_LOG_DEBUG("PartIndex = %d", (int)i);
        // Part 2 is the password and is left out of the log.
        if (i != 2) VM_LOG_DEBUG("Parts [%d] = %.*s", (int)i, (int)parts[i].size(), parts[i].data());
    }
    if (parts.size() < 5) return VM_ERROR_APP("No enough parts found in message");
    long long port = 0;
    if (!__ParseInt(parts[4], 1, 65535, &port)) return VM_ERROR_APP("Invalid FTP port");
    sds values[4] = {};
    for (int i = 0; i < 3; i++) values[i] = sdsnewlen(parts[i].data(), parts[i].size());
    values[3] = __DirectoryWithSlashes(parts[3]);
    // An empty part still gives a string, so null here means a failed allocation. The copies
    // already made are wiped because one of them is the password.
    if (values[0] == nullptr || values[1] == nullptr || values[2] == nullptr || values[3] == nullptr) {
        for (sds& value : values) Vm_Crypto_ShredAndFreeSds(&value);
        return VM_ERROR_APP("Unable to allocate string");
    }
    std::swap(context->FtpHostname, values[0]);
    std::swap(context->FtpUsername, values[1]);
    std::swap(context->FtpPassword, values[2]);
    std::swap(context->FtpDirectory, values[3]);
    // After the swaps the array holds the former settings, so this loop wipes the old password
    // along with the other old values.
    for (sds& value : values) Vm_Crypto_ShredAndFreeSds(&value);
    context->FtpPort = (int32_t)port;
    *changed = true;
    return nullptr;
}

// Takes an interval in minutes and up to six times of day, separated by blanks. "15 06:30 18:00"
// sets Interval to 900 seconds and Times to 390, 1080 and four times -1. Words after the seventh
// are ignored.
VmError* __QuentaHandleReportConfigCommand(VmQuentaContext* context, std::string_view rest, bool* changed) {
    std::vector<std::string_view> parts;
    while (parts.size() < 7) {
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find(' ');
        parts.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    for (size_t i = 0; i < parts.size(); i++) {
        VM_LOG_DEBUG("PartIndex = %d", (int)i);
        VM_LOG_DEBUG("Parts [%d] = %.*s", (int)i, (int)parts[i].size(), parts[i].data());
    }
    // The interval alone is not enough; at least one word has to follow it.
    if (parts.size() < 2) return VM_ERROR_APP("No enough parts found in message");
    long long minutes = 0;
    if (!__ParseInt(parts[0], 1, 1440, &minutes)) return VM_ERROR_APP("Invalid interval");
    int32_t times[6];
    for (size_t i = 0; i < 6; i++) {
        // -1 marks a slot without a time. It also stays when the word cannot be read, such as
        // "24:00" with its hour above 23: a bad time costs its slot but does not refuse the
        // message.
        times[i] = -1;
        if (i + 1 >= parts.size()) continue;
        std::string_view part = parts[i + 1];
        size_t colon = part.find(':');
        long long hours = 0, mins = 0;
        if (colon != std::string_view::npos && __ParseInt(part.substr(0, colon), 0, 23, &hours) &&
            __ParseInt(part.substr(colon + 1), 0, 59, &mins))
            times[i] = (int32_t)(60 * hours + mins);
        else
            VM_LOG_DEBUG("Unable to parse '%.*s'", (int)part.size(), part.data());
    }
    // Interval and times are stored together after the checks, so an invalid interval leaves the
    // old schedule in place. The six local slots replace the whole table, which clears times that
    // the message no longer names.
    context->Interval = (int32_t)(minutes * 60);
    memcpy(context->Times, times, sizeof times);
    *changed = true;
    return nullptr;
}

}  // namespace

// Runs one command text, compared with upper and lower case kept apart. "connect" must be the
// whole text, while the other two are recognised by their start and pass on the rest. *changed
// tells the caller whether the settings were touched; it begins as false, so an unknown command
// leaves it false.
VmError* __HandleQuentaSms(VmQuentaContext* context, const char* text, bool* changed) {
    *changed = false;
    std::string_view message(text);
    if (message == "connect") {
        VmQuentaValue* values = nullptr;
        int32_t count = 0;
        bool found = false;
        VM_TRY(Vm_Quenta_FetchValuesConfig(context, &values, &count, &found));
        // No command file on the server is not an error: the command then succeeds without a
        // change.
        if (found) VM_TRY(Vm_Quenta_SetValuesConfig(context, values, count, changed));
        return nullptr;
    }
    // The lengths 10 and 13 here and below are those of the literals beside them and must change
    // with them.
    if (message.substr(0, 10) == "configFTP:")
        return VM_ERROR_TRACE(__QuentaHandleConfigFtpCommand(context, message.substr(10), changed));
    if (message.substr(0, 13) == "Reportconfig ")
        return VM_ERROR_TRACE(__QuentaHandleReportConfigCommand(context, message.substr(13), changed));
    return VM_ERROR_APP("Unexpected SMS text");
}

// What of a download is kept in memory: the command file holds a line per
// chosen value; the directory listing is only logged.
constexpr size_t kCommandFileLimit = 16 * 1024;
constexpr size_t kListingLimit = 4 * 1024;

VmError* Vm_Quenta_TestFtpConnection(VmQuentaContext* context) {
    VM_ASSERT(context != nullptr);
    SdsGuard url, shown;
    // An empty name leaves the URL ending in the directory's slash, which makes libcurl ask for a
    // listing and so tests login and directory in one step.
    VM_TRY(__FtpUrl(context, "", &url.Text, &shown.Text));
    Curl curl;
    VM_TRY(__SetupFtp(&curl, context, url.Text));
    // The listing only goes to the debug log: its head is enough.
    CappedBody listing{sdsempty(), kListingLimit, true, false};
    curl_easy_setopt(curl.Handle, CURLOPT_WRITEFUNCTION, __AppendCapped);
    curl_easy_setopt(curl.Handle, CURLOPT_WRITEDATA, &listing);
    CURLcode code = curl_easy_perform(curl.Handle);
    // The guard takes the text only after the transfer, because the string may have moved while it
    // grew.
    SdsGuard body(listing.Text);
    switch (code) {
        case CURLE_OK: break;
        case CURLE_COULDNT_CONNECT: return VM_ERROR_APP("Could not connect to FTP server");
        case CURLE_LOGIN_DENIED: return VM_ERROR_APP("FTP server rejected the credentials");
        case CURLE_REMOTE_ACCESS_DENIED:  // the server refused to change into it
        case CURLE_REMOTE_FILE_NOT_FOUND: return VM_ERROR_APP("FTP connection worked, but directory was not found");
        default: return __CurlError(code, shown.Text);
    }
    VM_LOG_DEBUG("ResponseBody = %s%s", body.Text, listing.Overflow ? "..." : "");
    return nullptr;
}

VmError* Vm_Quenta_TestSmsRouterConnection(VmQuentaContext* context) {
    VM_ASSERT(context != nullptr);
    // A router that is switched off counts as passed, so the caller sees no error.
    if (!context->SmsRouterEnabled) {
        VM_LOG_DEBUG("Skipping QUENTA SMS router check since no router is configured");
        return nullptr;
    }
    SdsGuard body, shown;
    CURLcode code = CURLE_OK;
    VM_TRY(__RouterRequest(context, "sms_list", nullptr, &code, &body.Text, &shown.Text));
    if (code == CURLE_COULDNT_CONNECT) return VM_ERROR_APP("Could not connect to SMS router");
    if (code != CURLE_OK) return __CurlError(code, shown.Text);
    // The transfer succeeds even when the login is refused, since the refusal arrives as ordinary
    // page text. Hence the comparison with the first 24 characters of the body.
    if (strncmp(body.Text, "Bad username or password", 24) == 0) return VM_ERROR_APP("Invalid credentials");
    return nullptr;
}

// Downloads the command file and has the server rename it in the same session, so that the next
// call does not find it again under its command name. *found becomes true only when the file was
// there and could be parsed.
VmError* Vm_Quenta_FetchValuesConfig(VmQuentaContext* context, VmQuentaValue** values, int32_t* count, bool* found) {
    VM_ASSERT(context != nullptr && values != nullptr && count != nullptr && found != nullptr);
    *found = false;
    SdsGuard name, datecode, renamed, url, shown;
    VM_TRY(__RemoteName("%s_cmd.csv", context->Identification, nullptr, "Unable to construct FTP URL", &name.Text));
    VM_TRY(Vm_Quenta_FormatDatecode((int64_t)time(nullptr), &datecode.Text));
    VM_TRY(__RemoteName("%s_cmd_%s.csv", context->Identification, datecode.Text, "Unable to construct FTP URL",
                        &renamed.Text));
    VM_TRY(__FtpUrl(context, name.Text, &url.Text, &shown.Text));
    Curl curl;
    VM_TRY(__SetupFtp(&curl, context, url.Text));
    // These commands go to the server as written, so they carry the plain names and not the "%"
    // form used in the URL. RNTO has to follow RNFR directly, hence the order in the list.
    SdsGuard from(sdscatprintf(sdsempty(), "RNFR %s", name.Text)), to(sdscatprintf(sdsempty(), "RNTO %s", renamed.Text));
    curl.Quote = curl_slist_append(curl.Quote, from.Text);
    curl.Quote = curl.Quote != nullptr ? curl_slist_append(curl.Quote, to.Text) : nullptr;
    if (curl.Quote == nullptr) return VM_ERROR_APP("Unable to allocate FTP commands");
    // POSTQUOTE commands run after the download, so the file keeps its name until its content has
    // arrived.
    curl_easy_setopt(curl.Handle, CURLOPT_POSTQUOTE, curl.Quote);
    CappedBody download{sdsempty(), kCommandFileLimit, false, false};
    curl_easy_setopt(curl.Handle, CURLOPT_WRITEFUNCTION, __AppendCapped);
    curl_easy_setopt(curl.Handle, CURLOPT_WRITEDATA, &download);
    CURLcode code = curl_easy_perform(curl.Handle);
    SdsGuard body(download.Text);
    // Ended by the limit: the file stays on the server under its name.
    if (download.Overflow)
        return VM_ERROR_APP("Command file is larger than %u bytes (URL: %s)", (unsigned)kCommandFileLimit, shown.Text);
    // A missing file is the normal case of nothing to do: it returns no error and leaves *found
    // false.
    if (code == CURLE_REMOTE_FILE_NOT_FOUND) {
        VM_LOG_INFO("Remote file not found: %s", shown.Text);
        return nullptr;
    }
    if (code != CURLE_OK) return __CurlError(code, shown.Text);
    VM_LOG_DEBUG("ResponseBody = %s", body.Text);
    // The rename has already happened by now, so a file that cannot be parsed is reported once and
    // not fetched again at the next call.
    VM_TRY(Vm_Quenta_ParseValuesConfigCsv(context, body.Text, values, count));
    *found = true;
    return nullptr;
}

// Uploads the value configuration and then records its file name, URL prefix and hash in the
// context. Vm_Quenta_PerformUpload compares the last two with the present settings, so they must
// describe what the server has: a failed upload leaves them alone and is tried again at the next
// pass.
VmError* Vm_Quenta_UploadValuesConfig(VmQuentaContext* context, const VmQuentaValue* values, int32_t count,
                                      int64_t uploadTime) {
    VM_ASSERT(context != nullptr);
    SdsGuard csv, datecode, name;
    VM_TRY(Vm_Quenta_FormatValuesConfigCsv(context, values, count, &csv.Text));
    VM_TRY(Vm_Quenta_FormatDatecode(uploadTime, &datecode.Text));
    VM_TRY(__RemoteName("%s_config_%s.csv", context->Identification, datecode.Text,
                        "Unable to construct FTP config filename", &name.Text));
    VM_LOG_DEBUG("ConfigFilename = %s", name.Text);
    VM_TRY(__UploadText(context, name.Text, csv.Text, sdslen(csv.Text)));
    // Both copies are made before anything is replaced, so a failed allocation cannot leave a
    // record that mixes old and new.
    sds prefix = sdsdup(context->FtpUrlPrefix);
    sds hash = sdsdup(context->ValuesHash);
    if (prefix == nullptr || hash == nullptr) {
        sdsfree(prefix);
        sdsfree(hash);
        return VM_ERROR_APP("Unable to allocate string");
    }
    // The swap hands the new name to the context and the former one to the guard, which frees it
    // on return.
    std::swap(context->CurrentConfigFilename, name.Text);
    sdsfree(context->CurrentConfigUrlPrefix);
    context->CurrentConfigUrlPrefix = prefix;
    sdsfree(context->CurrentConfigHash);
    context->CurrentConfigHash = hash;
    return nullptr;
}

namespace {

VmError* __UploadData(VmQuentaContext* context, const char* filename, int64_t moment, sds* remoteName,
                      CURLcode* code) {
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_POSIX("Unable to open file");
    struct stat info;
    SdsGuard datecode, name;
    // From here errors are collected and not returned at once, so that the close below is reached
    // on all paths.
    VmError* error = fstat(fd, &info) != 0 ? VM_ERROR_POSIX("Unable to open file") : nullptr;
    if (error == nullptr) error = Vm_Quenta_FormatDatecode(moment, &datecode.Text);
    if (error == nullptr)
        error = __RemoteName("%s_data_%s.csv", context->Identification, datecode.Text,
                             "Unable to construct FTP data filename", &name.Text);
    if (error == nullptr) {
        VM_LOG_DEBUG("DstFilename = %s", name.Text);
        error = __Upload(context, name.Text, __UploadCurlDataFile, &fd, (curl_off_t)info.st_size, code);
    }
    close(fd);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    // The caller receives the name by swap; what its variable held before goes to the guard and is
    // freed.
    if (remoteName != nullptr) std::swap(*remoteName, name.Text);
    return nullptr;
}

}  // namespace

VmError* Vm_Quenta_UploadData(VmQuentaContext* context, const char* filename, int64_t moment, sds* remoteName) {
    VM_ASSERT(context != nullptr && filename != nullptr);
    VM_TRY(__UploadData(context, filename, moment, remoteName, nullptr));
    return nullptr;
}

// One pass of the upload service: the configuration if it changed, then the files waiting in the
// data directory, then the stored state, and last a look for new commands on the server. A failing
// file does not stop the pass, but an error in one of the other steps ends it.
VmError* Vm_Quenta_PerformUpload(VmQuentaContext* context, uci_context* uciContext, int64_t uploadTime,
                                 bool* needsReload, bool* stateChanged) {
    VM_ASSERT(context != nullptr && uciContext != nullptr);
    if (needsReload != nullptr) *needsReload = false;
    if (stateChanged != nullptr) *stateChanged = false;
    SdsGuard uploadDatecode, minDatecode;
    VM_TRY(Vm_Quenta_FormatDatecode(uploadTime, &uploadDatecode.Text));
    // 259200 seconds are three days.
    VM_TRY(Vm_Quenta_FormatDatecode(uploadTime - 259200, &minDatecode.Text));
    sds current = sdsdup(uploadDatecode.Text);
    if (current == nullptr) return VM_ERROR_APP("Unable to allocate string");
    sdsfree(context->CurrentDataDatecode);
    context->CurrentDataDatecode = current;
    VM_LOG_DEBUG("UploadDatecode = %s", uploadDatecode.Text);
    VM_LOG_DEBUG("MinUploadDatecode = %s", minDatecode.Text);

    bool hashChanged = strcmp(context->CurrentConfigHash, context->ValuesHash) != 0;
    bool urlChanged = strcmp(context->CurrentConfigUrlPrefix, context->FtpUrlPrefix) != 0;
    VM_LOG_DEBUG("ConfigHashChanged = %d", hashChanged);
    VM_LOG_DEBUG("ConfigUrlChanged = %d", urlChanged);
    VM_LOG_DEBUG("NeedsConfigUpload = %d", hashChanged || urlChanged);
    // Comes before the data files because their logs name the current configuration file. If it
    // fails, the pass ends here and the waiting files stay untouched.
    if (hashChanged || urlChanged)
        VM_TRY(Vm_Quenta_UploadValuesConfig(context, context->Values, context->ValueCount, uploadTime));

    DIR* directory = opendir(context->DataDirectory);
    if (directory == nullptr) return VM_ERROR_POSIX("Unable to open data directory");
    // The names are collected first because the loop below removes files, and what readdir returns
    // for a directory that changes meanwhile is not defined.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(directory)) names.emplace_back(entry->d_name);
    closedir(directory);

    // Data files older than three days are given up only while the server
    // cannot be reached at all. A server that answers but refuses them (a
    // directory that fails, a full disk there) gets them at a later pass, so
    // a failing setting never costs data.
    bool unreachable = false;
    int64_t lastMoment = -1;
    for (const std::string& filename : names) {
        int length = (int)filename.size();
        VM_LOG_DEBUG("Filename: %s, FilenameLength: %d", filename.c_str(), length);
        // The shorter of the two accepted forms has 13 characters of datecode and 9 of
        // "_data.csv", 22 in all, so nothing wanted is lost here. The test also drops "." and ".."
        // and guarantees that the substr at 13 stays within the name, since it would throw beyond
        // the end.
        if (length <= 18) {
            VM_LOG_DEBUG("  Skipping, length mismatch: %d", length);
            continue;
        }
        std::string_view datecode = std::string_view(filename).substr(0, 13);
        std::string_view suffix = std::string_view(filename).substr(13);
        bool isData = suffix == "_data.csv", isConfig = suffix == "_config.csv";
        bool isCurrent = datecode == uploadDatecode.Text;
        VM_LOG_DEBUG("IsCurrentUploadDatecode = %d", isCurrent);
        if (isCurrent && isData) {
            VM_LOG_DEBUG("  Skipping, current data file");
            continue;
        }
        // Datecodes are compared as text, so this relies on their text order being their order in
        // time.
        bool isOld = datecode < std::string_view(minDatecode.Text);
        // Configuration files are always tried. Old data files are too, until one transfer of this
        // pass has found the server unreachable; after that they are passed over without another
        // attempt.
        bool shouldUpload = isConfig || (isData && !(isOld && unreachable));
        if (!isData && !isConfig) VM_LOG_DEBUG("  Skipping, unexpected file suffix");
        VM_LOG_DEBUG("IsBeforeMinUploadDatecode = %d", isOld);
        VM_LOG_DEBUG("IsConfig = %d", isConfig);
        VM_LOG_DEBUG("IsData = %d", isData);
        VM_LOG_DEBUG("ShouldUpload = %d", shouldUpload);
        SdsGuard path(sdscatprintf(sdsempty(), "%s/%s", context->DataDirectory, filename.c_str()));
        VM_LOG_DEBUG("AbsFilename = %s", path.Text);
        VmError* error = nullptr;
        if (shouldUpload) {
            int64_t moment = (int64_t)time(nullptr);
            // The remote name is built from the moment in whole seconds, so two files sent within
            // one second would share it. The loop waits in steps of 100 ms until the clock shows
            // another second; the initial -1 lets the first file through at once.
            while (moment == lastMoment) {
                struct timespec pause = {0, 100 * 1000 * 1000};
                nanosleep(&pause, nullptr);
                moment = (int64_t)time(nullptr);
            }
            lastMoment = moment;
            SdsGuard remote;
            CURLcode code = CURLE_OK;
            error = __UploadData(context, path.Text, moment, &remote.Text, &code);
            // The log follows only a successful data upload. If the log fails, the error keeps the
            // local file, and both are sent again at a later pass under a new moment.
            if (error == nullptr) error = __UploadLog(context, moment, remote.Text);
            // `code` belongs to the data transfer alone, so a log that fails to connect does not
            // set `unreachable`.
            if (__Unreachable(code)) {
                unreachable = true;
                // An old data file is given up after all.
                if (isData && isOld) Vm_Error_FreeError(&error);
            }
        }
        // Runs only without an error, so a file that failed to upload stays. Old data files that
        // were passed over above also arrive here with no error, and this is how they are given
        // up.
        if (error == nullptr) error = Vm_FileUtils_RemoveFile(path.Text);
        if (error != nullptr) {
            // The error of one file is only printed, so the remaining files still get their turn.
            Vm_Error_PrintErrorIfDebug(error);
            Vm_Error_FreeError(&error);
        }
    }

    bool changed = false;
    // Done after the loop and before the commands are fetched, so a failing fetch does not lose
    // the record of what was uploaded.
    VM_TRY(Vm_Quenta_StoreStateToUci(context, uciContext, &changed));
    if (stateChanged != nullptr) *stateChanged = changed;

    VmQuentaValue* values = nullptr;
    int32_t count = 0;
    bool found = false;
    VM_TRY(Vm_Quenta_FetchValuesConfig(context, &values, &count, &found));
    if (found) {
        bool valuesChanged = false;
        VM_TRY(Vm_Quenta_SetValuesConfig(context, values, count, &valuesChanged));
        // The configuration is written and a reload requested only when the fetched values differ,
        // so a repeated command file causes neither.
        if (valuesChanged) {
            VM_TRY(Vm_Quenta_StoreConfigToUci(context, uciContext, nullptr));
            if (needsReload != nullptr) *needsReload = true;
        }
    }
    return nullptr;
}

// Reads the router's list line by line, gathers index, text and sender, and calls the handler at
// each separator line. A message without a closing separator is not handed on. The views point
// into `list`, so a handler that keeps something has to copy it. A handler's error ends the walk.
VmError* __WalkQuentaSmsList(std::string_view list, VmQuentaSmsHandler handler, void* userData) {
    std::string_view index, text, sender;
    bool hasIndex = false, hasText = false, secret = false;
    while (!list.empty()) {
        size_t end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        // Lines may end in CR LF; without this the CR would become part of the index and the text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 7) == "Index: ") {
            index = line.substr(7);
            hasIndex = true;
        } else if (line.substr(0, 6) == "Text: ") {
            text = line.substr(6);
            hasText = true;
            // Remembers that this text holds a password, so that its further lines are masked in
            // the log until the separator.
            secret = text.substr(0, 10) == kConfigFtp;
        } else if (line.substr(0, 8) == "Sender: ") {
            sender = __Trim(line.substr(8));
        } else if (line.substr(0, 6) == "Date: " || line.substr(0, 8) == "Status: ") {
        } else if (line.substr(0, 30) == kSeparator) {
            // A separator that comes before an index or a text means that the list does not have
            // the expected form, so the walk ends instead of passing on half a message.
            if (!hasIndex) return VM_ERROR_APP("No QUENTA SMS index found");
            if (!hasText) return VM_ERROR_APP("No QUENTA SMS text found");
            VmQuentaSms sms{index, sender, text};
            VM_TRY(handler(&sms, userData));
            // Everything is reset so that a message lacking a field cannot inherit it from the one
            // before.
            hasIndex = hasText = secret = false;
            index = text = sender = std::string_view();
        } else if (!line.empty()) {
            // A line of a text that runs over several may hold a password.
            if (secret) VM_LOG_DEBUG("Unexpected SMS list line: ...");
            else VM_LOG_DEBUG("Unexpected SMS list line: %.*s", (int)line.size(), line.data());
        }
    }
    return nullptr;
}

// Copies the list for the debug log with configFTP texts masked. Such a text may run over several
// lines, so everything after its first line is replaced by "..." up to the next separator. Other
// lines are copied with their line ends. The caller frees the result, which is null when memory
// runs out.
sds __QuentaSmsListForLog(std::string_view list) {
    sds out = sdsempty();
    bool secret = false;
    while (!list.empty() && out != nullptr) {
        size_t end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        // The comparisons use the line without its CR, while the copy below keeps it.
        std::string_view bare = !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
        // Tested before the masking, so that the separator itself is shown again and the next
        // message starts unmasked.
        if (bare.substr(0, 30) == kSeparator) secret = false;
        if (bare.substr(0, 16) == "Text: configFTP:") {
            out = sdscat(out, "Text: configFTP:...");
            secret = true;
        } else if (secret) {
            out = sdscat(out, "...");
        } else {
            out = sdscatlen(out, line.data(), line.size());
        }
        if (out != nullptr && end != std::string_view::npos) out = sdscat(out, "\n");
    }
    return out;
}

namespace {

// What the handler shares across one poll. Processed counts all messages handed over, including
// those of senders not allowed; an allowed one counts as either Executed or Failed, and as Deleted
// once the router has confirmed the request.
struct SmsPoll {
    VmQuentaContext* Context;
    bool* Changed;
    int Processed, Executed, Failed, Deleted;
};

// One message of the poll: executed when its sender is listed, then deleted;
// a message of another sender stays on the router, unexecuted.
VmError* __HandlePolledSms(const VmQuentaSms* sms, void* userData) {
    SmsPoll* poll = (SmsPoll*)userData;
    VmQuentaContext* context = poll->Context;
    // The views are not NUL-terminated, while the logging and the command handler need C strings,
    // hence the copies.
    std::string index(sms->Index), sender(sms->Sender), text(sms->Text);
    poll->Processed++;
    VM_LOG_DEBUG("Index = %s", index.c_str());
    VM_LOG_DEBUG("Text = %s", text.compare(0, 10, kConfigFtp) == 0 ? "configFTP:..." : text.c_str());
    if (!__SenderAllowed(context->SmsAllowedSenders, sender)) {
        VM_LOG_DEBUG("SMS %s: sender '%s' is not allowed; the message stays on the router", index.c_str(),
                     sender.c_str());
        return nullptr;
    }
    bool messageChanged = false;
    VmError* error = __HandleQuentaSms(context, text.c_str(), &messageChanged);
    // A failed command is logged but not returned, and its message is deleted all the same.
    // Otherwise a faulty message would be run again at each poll.
    if (error != nullptr) {
        poll->Failed++;
        Vm_Error_SysLogError(error);
        Vm_Error_FreeError(&error);
    } else {
        poll->Executed++;
        // Only ever set to true, so a later message without a change does not hide an earlier one
        // that made one.
        if (messageChanged) *poll->Changed = true;
    }
    SdsGuard answer, deleteUrl;
    CURLcode code = CURLE_OK;
    error = __RouterRequest(context, "sms_delete", index.c_str(), &code, &answer.Text, &deleteUrl.Text);
    if (error == nullptr && code != CURLE_OK) error = __CurlError(code, deleteUrl.Text);
    // A failed deletion is returned and ends the poll, so the messages after this one wait for the
    // next.
    if (error != nullptr) return VM_ERROR_TRACE(error);
    VM_LOG_DEBUG("Delete response: %s", answer.Text);
    poll->Deleted++;
    return nullptr;
}

}  // namespace

VmError* Vm_Quenta_CheckSms(VmQuentaContext* context, bool* changed) {
    VM_ASSERT(context != nullptr && changed != nullptr);
    *changed = false;
    if (!context->SmsRouterEnabled) {
        VM_LOG_DEBUG("Skipping QUENTA SMS check since no router is configured");
        return nullptr;
    }
    SdsGuard body, shown;
    CURLcode code = CURLE_OK;
    VM_TRY(__RouterRequest(context, "sms_list", nullptr, &code, &body.Text, &shown.Text));
    // A failed transfer may have left part of a list, so nothing is executed from it.
    if (code != CURLE_OK) return __CurlError(code, shown.Text);
    // The masked copy is built only when the log level calls for it, as it duplicates the whole
    // list.
    if (Vm_Log_GetLogLevel() > 4) {
        SdsGuard shownBody(__QuentaSmsListForLog(std::string_view(body.Text, sdslen(body.Text))));
        VM_LOG_DEBUG("ResponseBody = %s", shownBody.Text != nullptr ? shownBody.Text : "");
    }
    SmsPoll poll{context, changed, 0, 0, 0, 0};
    VmError* pollError = __WalkQuentaSmsList(std::string_view(body.Text, sdslen(body.Text)), __HandlePolledSms, &poll);
    // Written before the error is returned, so the counts reach the system log even when the poll
    // ended early. A failed command counts as an error here although the function does not return
    // it.
    VM_SYSLOG_NOTICE("Done processing SMS: %d/%d/%d/%d, had error = %s", poll.Processed, poll.Executed, poll.Failed,
                     poll.Deleted, pollError != nullptr || poll.Failed > 0 ? "yes" : "no");
    return VM_ERROR_TRACE(pollError);
}
