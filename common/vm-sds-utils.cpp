/*
 * Turns bytes into text and back, and gathers input of unknown length into sds strings. Most
 * encoders compute the exact size of the result first, allocate once and write through a moving
 * pointer, so the size formula and the write loop must change together; the hex dump appends line
 * by line instead. Results are built in a local string and reach the caller's slot only when
 * finished. Descriptors, files, streams and command output all end in one read loop that differs
 * only in its read function. Form parameters and the libcurl callback grow the caller's string
 * through the same append function.
 */
#include "vm-sds-utils.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <type_traits>

// curl_easy_setopt() is variadic, so a callback with the wrong signature could pass unnoticed
// there; here it stops the build.
static_assert(std::is_same_v<decltype(&Vm_SdsUtils_AppendCurlData), curl_write_callback>);

#define VM_ASSERT_OPTIONAL_OUT(p) VM_ASSERT((p) == NULL || *(p) == NULL)

namespace {

constexpr size_t kReadChunk = 4096;
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Hands a finished string to an optional out slot.
void __HandOut(sds s, sds* out) {
    // Ownership of s ends here for the caller in both cases, so s must not be used afterwards.
    if (out != nullptr)
        *out = s;
    else
        sdsfree(s);
}

// A new string of `length` bytes to be filled in by the caller.
VmError* __AllocateString(size_t length, sds* out) {
    *out = sdsnewlen(nullptr, length);
    if (*out == nullptr) return VM_ERROR_APP("Unable to allocate string");
    return nullptr;
}

// Writes two characters and no terminator, and returns the position behind them: 0x3A with the
// lower-case digits gives "3a". The caller must have made room for both.
char* __PutHexByte(char* p, unsigned char byte, const char* digits) {
    *p++ = digits[byte >> 4];
    *p++ = digits[byte & 15];
    return p;
}

// Gives each byte value its meaning for the decoder: 0 to 63 for a symbol ('A' is 0, 'a' is 26,
// '/' is 63), -1 for a character to skip and -2 for the fill sign. With 256 entries, an unsigned
// char can index it without a range check.
constexpr std::array<int8_t, 256> __MakeBase64DecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; i++) table[(unsigned char)kBase64Alphabet[i]] = (int8_t)i;
    // Must stay equal to kBase64Fill, which the decoder compares with.
    table['='] = -2;
    return table;
}
constexpr std::array<int8_t, 256> kBase64Decode = __MakeBase64DecodeTable();
constexpr int8_t kBase64Fill = -2;

// Plain ranges do not depend on the locale as isalnum() does, so bytes of 128 and above are
// escaped everywhere.
bool __IsUrlUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The reads of the whole-read operations: bytes read, 0 at end, -1 on error.
template <typename Read>
VmError* __ReadWhole(Read read, sds* out) {
    sds s = sdsempty();
    if (s == nullptr) return VM_ERROR_APP("Unable to allocate string");
    for (;;) {
        // Growing may move the string, so s is replaced before the read position is computed from
        // it. When growing fails, the old string is still valid and has to be freed.
        sds grown = sdsMakeRoomFor(s, kReadChunk);
        if (grown == nullptr) {
            sdsfree(s);
            return VM_ERROR_APP("Unable to reallocate string");
        }
        s = grown;
        ssize_t n = read(s + sdslen(s), kReadChunk);
        if (n < 0) {
            // The error is built before sdsfree(), so that freeing cannot change errno first.
            VmError* error = VM_ERROR_POSIX("Unable to read string");
            sdsfree(s);
            return error;
        }
        if (n == 0) break;
        sdsinclen(s, (size_t)n);
    }
    *out = s;
    return nullptr;
}

// Signals follow the shell's convention: a child ended by SIGKILL (9) gives 137. A child that
// itself exits with 137 gives the same number, so the two cannot be told apart.
int __DecodeWaitStatus(int status) {
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

void Vm_SdsUtils_Free(sds* slot) {
    if (slot == nullptr || *slot == nullptr) return;
    sdsfree(*slot);
    *slot = nullptr;
}

VmError* Vm_SdsUtils_HexEncode(const void* bytes, size_t length, sds* out) {
    VM_ASSERT(bytes != NULL || length == 0);
    VM_ASSERT_OPTIONAL_OUT(out);
    // Above this limit length * 2 would wrap round and the loop would write past a string that is
    // too small.
    if (length > SIZE_MAX / 2) return VM_ERROR_APP("Unable to allocate string");
    sds s = nullptr;
    VM_TRY(__AllocateString(length * 2, &s));
    const unsigned char* in = (const unsigned char*)bytes;
    char* p = s;
    for (size_t i = 0; i < length; i++) p = __PutHexByte(p, in[i], kLowerHex);
    __HandOut(s, out);
    return nullptr;
}

VmError* Vm_SdsUtils_CDumpEncode(const void* bytes, size_t length, sds* out) {
    VM_ASSERT(bytes != NULL || length == 0);
    VM_ASSERT_OPTIONAL_OUT(out);
    // "0xNN, " is 6 characters; a newline between every 16 of them.
    size_t newlines = length == 0 ? 0 : (length - 1) / 16;
    // Dividing instead of multiplying keeps the check itself from overflowing. For 17 bytes there
    // is 1 newline and the size is 17 * 6 + 1 = 103; for 16 bytes there is none and it is 96.
    if (length > (SIZE_MAX - newlines) / 6) return VM_ERROR_APP("Unable to allocate string");
    sds s = nullptr;
    VM_TRY(__AllocateString(length * 6 + newlines, &s));
    const unsigned char* in = (const unsigned char*)bytes;
    char* p = s;
    for (size_t i = 0; i < length; i++) {
        // The newline goes before bytes 16, 32 and so on, not after a full line, so none follows
        // the last byte; this matches the count in newlines.
        if (i != 0 && i % 16 == 0) *p++ = '\n';
        *p++ = '0';
        *p++ = 'x';
        p = __PutHexByte(p, in[i], kLowerHex);
        *p++ = ',';
        *p++ = ' ';
    }
    __HandOut(s, out);
    return nullptr;
}

VmError* Vm_SdsUtils_HexDumpEncode(const void* bytes, size_t length, sds* out) {
    VM_ASSERT(bytes != NULL || length == 0);
    VM_ASSERT_OPTIONAL_OUT(out);
    // Without bytes the loop below does not run, and this newline is the whole result.
    sds s = sdsnew(length == 0 ? "\n" : "");
    if (s == nullptr) return VM_ERROR_APP("Unable to allocate string");
    const unsigned char* in = (const unsigned char*)bytes;
    // A full line: "0x" + 8 digits (more past 4 GiB) + ":" + 16 x " XX" + "\n".
    char line[2 + 16 + 1 + 16 * 3 + 1 + 1];
    for (size_t offset = 0; offset < length; offset += 16) {
        size_t count = length - offset < 16 ? length - offset : 16;
        // For offsets below 4 GiB n is 11, and the first byte's blank overwrites the terminator
        // that snprintf() wrote. The line is appended by its length, so it needs none.
        int n = snprintf(line, sizeof(line), "0x%08zX:", offset);
        char* p = line + n;
        for (size_t i = 0; i < count; i++) {
            *p++ = ' ';
            p = __PutHexByte(p, in[offset + i], kUpperHex);
        }
        *p++ = '\n';
        // A failed append leaves s valid, so it is freed here; after a successful one only the
        // returned pointer may be used.
        sds grown = sdscatlen(s, line, (size_t)(p - line));
        if (grown == nullptr) {
            sdsfree(s);
            return VM_ERROR_APP("Unable to allocate string");
        }
        s = grown;
    }
    __HandOut(s, out);
    return nullptr;
}

VmError* Vm_SdsUtils_Base64EncodeMultiline(const void* bytes, size_t length, int width, sds* out) {
    VM_ASSERT(bytes != NULL || length == 0);
    VM_ASSERT_OPTIONAL_OUT(out);
    // Rounds up without computing length + 2, which could wrap: 4 bytes give 1 + 1 = 2 groups.
    size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
    // A line holds whole groups of 4 characters: width 76 gives 19 groups, width 10 gives 3 groups
    // and so 12 characters. Zero stands for no line breaks, which is how Vm_SdsUtils_Base64Encode
    // gets its single line.
    size_t groupsPerLine = width < 1 ? 0 : ((size_t)width + 3) / 4;
    // Counts only the breaks between lines: 38 groups at 19 to a line need one, 39 groups need
    // two.
    size_t breaks = groupsPerLine == 0 || groups == 0 ? 0 : (groups - 1) / groupsPerLine;
    if (groups > (SIZE_MAX - breaks) / 4) return VM_ERROR_APP("Unable to allocate string");
    sds s = nullptr;
    VM_TRY(__AllocateString(groups * 4 + breaks, &s));
    const unsigned char* in = (const unsigned char*)bytes;
    char* p = s;
    for (size_t g = 0; g < groups; g++) {
        if (groupsPerLine != 0 && g != 0 && g % groupsPerLine == 0) *p++ = '\n';
        size_t i = g * 3;
        size_t left = length - i;
        // Packs up to three bytes into 24 bits, and missing bytes stay zero. The single byte 'M'
        // (0x4D) gives the values 19 and 16 and then two fills: "TQ==".
        uint32_t v = (uint32_t)in[i] << 16;
        if (left > 1) v |= (uint32_t)in[i + 1] << 8;
        if (left > 2) v |= in[i + 2];
        *p++ = kBase64Alphabet[(v >> 18) & 63];
        *p++ = kBase64Alphabet[(v >> 12) & 63];
        *p++ = left > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *p++ = left > 2 ? kBase64Alphabet[v & 63] : '=';
    }
    __HandOut(s, out);
    return nullptr;
}

VmError* Vm_SdsUtils_Base64Encode(const void* bytes, size_t length, sds* out) {
    VM_TRY(Vm_SdsUtils_Base64EncodeMultiline(bytes, length, 0, out));
    return nullptr;
}

VmError* Vm_SdsUtils_Base64Decode(const char* text, sds* out) {
    VM_ASSERT(text != NULL);
    VM_ASSERT(out != NULL);
    VM_ASSERT(*out == NULL);
    sds s = nullptr;
    // An upper bound: every 4 symbols give at most 3 bytes, skipped characters only make it larger
    // than needed, and an incomplete last group writes nothing. The real length is set at the end.
    VM_TRY(__AllocateString(strlen(text) / 4 * 3, &s));
    char* p = s;
    int8_t quad[4];
    int collected = 0;
    for (const unsigned char* c = (const unsigned char*)text; *c != '\0'; c++) {
        int8_t v = kBase64Decode[*c];
        // A skipped character leaves the collected symbols as they are, so a group may continue
        // across a line break.
        if (v == -1) continue;
        quad[collected++] = v;
        if (collected < 4) continue;
        collected = 0;
        // A fill symbol counts as zero bits here. For "TQ==" v0 is 19 and v1 is 16, so the first
        // byte is 76 | 1 = 77, 'M'. A fill in the first or second place therefore still yields a
        // byte.
        unsigned v0 = quad[0] < 0 ? 0 : (unsigned)quad[0], v1 = quad[1] < 0 ? 0 : (unsigned)quad[1];
        unsigned v2 = quad[2] < 0 ? 0 : (unsigned)quad[2], v3 = quad[3] < 0 ? 0 : (unsigned)quad[3];
        *p++ = (char)((v0 << 2) | (v1 >> 4));
        // The third and fourth places are tested separately, so a group with a fill only in the
        // third place still writes its last byte.
        if (quad[2] != kBase64Fill) *p++ = (char)(((v1 & 15) << 4) | (v2 >> 2));
        if (quad[3] != kBase64Fill) *p++ = (char)(((v2 & 3) << 6) | v3);
    }
    // Cuts the string from its upper bound to the bytes written; sdssetlen() only records the
    // length, hence the separate terminator.
    sdssetlen(s, (size_t)(p - s));
    *p = '\0';
    *out = s;
    return nullptr;
}

VmError* Vm_SdsUtils_UrlEscapeString(const char* text, sds* scratch) {
    VM_ASSERT(text != NULL);
    VM_ASSERT(scratch != NULL);
    size_t length = 0;
    // The first pass counts the exact size, so that room is made once and the second pass cannot
    // run past it: "a b" counts 1 + 3 + 1 = 5 for "a%20b". Both passes must use the same test.
    for (const unsigned char* c = (const unsigned char*)text; *c != '\0'; c++) {
        size_t add = __IsUrlUnreserved(*c) ? 1 : 3;
        if (length > SIZE_MAX - add) return VM_ERROR_APP("Unable to allocate string");
        length += add;
    }
    sds s = *scratch != nullptr ? *scratch : sdsempty();
    if (s == nullptr) return VM_ERROR_APP("Unable to allocate string");
    // Clearing keeps the allocation, so one scratch string serves many calls. It also destroys the
    // old content, so text must not point into *scratch.
    sdsclear(s);
    sds grown = sdsMakeRoomFor(s, length);
    // The string is still valid when growing fails. It goes back into the slot, even if it was
    // created here, so that the slot's owner frees it.
    if (grown == nullptr) {
        *scratch = s;
        return VM_ERROR_APP("Unable to allocate string");
    }
    s = grown;
    char* p = s;
    for (const unsigned char* c = (const unsigned char*)text; *c != '\0'; c++) {
        if (__IsUrlUnreserved(*c)) {
            *p++ = (char)*c;
        } else {
            *p++ = '%';
            p = __PutHexByte(p, *c, kUpperHex);
        }
    }
    sdsinclen(s, length);
    *scratch = s;
    return nullptr;
}

// One scratch string serves both parts, so the escaped name has to be in the body before the value
// is escaped over it. The steps are not undone on failure: the body may then end in an unfinished
// pair.
VmError* Vm_SdsUtils_AppendFormParams(sds* body, sds* scratch, const char* name, const char* value) {
    VM_ASSERT(body != NULL);
    VM_ASSERT(name != NULL);
    VM_ASSERT(value != NULL);
    if (*body != nullptr && sdslen(*body) != 0) VM_TRY(Vm_SdsUtils_AppendBuffer(body, "&", 1));
    VM_TRY(Vm_SdsUtils_UrlEscapeString(name, scratch));
    VM_TRY(Vm_SdsUtils_AppendBuffer(body, *scratch, sdslen(*scratch)));
    VM_TRY(Vm_SdsUtils_AppendBuffer(body, "=", 1));
    VM_TRY(Vm_SdsUtils_UrlEscapeString(value, scratch));
    VM_TRY(Vm_SdsUtils_AppendBuffer(body, *scratch, sdslen(*scratch)));
    return nullptr;
}

VmError* Vm_SdsUtils_AppendShellQuoted(sds* slot, const char* text) {
    VM_ASSERT(slot != NULL);
    VM_ASSERT(text != NULL);
    // 'it'\''s': each quote closes the word, adds an escaped quote, reopens.
    size_t length = 2;
    // Counts what the loop below writes: "it's" takes 2 + 3 + 4 = 9 characters, the outer quotes
    // included.
    for (const char* c = text; *c != '\0'; c++) {
        size_t add = *c == '\'' ? 4 : 1;
        if (length > SIZE_MAX - add) return VM_ERROR_APP("Out of memory");
        length += add;
    }
    if (*slot == nullptr) {
        *slot = sdsempty();
        if (*slot == nullptr) return VM_ERROR_APP("Out of memory");
    }
    // No blank is added before the word, so the caller separates the words itself. If growing
    // fails, the slot keeps its former text.
    sds grown = sdsMakeRoomFor(*slot, length);
    if (grown == nullptr) return VM_ERROR_APP("Out of memory");
    char* p = grown + sdslen(grown);
    *p++ = '\'';
    for (const char* c = text; *c != '\0'; c++) {
        if (*c == '\'') {
            memcpy(p, "'\\''", 4);
            p += 4;
        } else {
            *p++ = *c;
        }
    }
    *p++ = '\'';
    sdsinclen(grown, length);
    *slot = grown;
    return nullptr;
}

size_t Vm_SdsUtils_AppendCurlData(char* data, size_t size, size_t count, void* slot) {
    if (slot == nullptr) return 0;
    // The product is checked before it is used as a length; a wrapped one would store too little
    // and still report success.
    if (count != 0 && size > SIZE_MAX / count) return 0;
    VmErrorPtr error(Vm_SdsUtils_AppendBuffer((sds*)slot, data, size * count));
    // An error object cannot travel through libcurl, so only the returned count reports the
    // failure. For zero bytes success returns 0 as well, which equals the count libcurl expects.
    return error ? 0 : size * count;
}

VmError* Vm_SdsUtils_CreateWithCapacity(size_t capacity, sds* out) {
    VM_ASSERT(out != NULL);
    VM_ASSERT(*out == NULL);
    sds s = sdsempty();
    if (s == nullptr) return VM_ERROR_APP("Unable to create empty sds");
    // Only reserves room; the length of the string stays 0.
    sds grown = sdsMakeRoomFor(s, capacity);
    if (grown == nullptr) {
        sdsfree(s);
        return VM_ERROR_APP("Unable to grow sds");
    }
    *out = grown;
    return nullptr;
}

VmError* Vm_SdsUtils_AppendBuffer(sds* slot, const void* bytes, size_t length) {
    if (slot == nullptr || (bytes == nullptr && length != 0)) return VM_ERROR_APP("Null pointer");
    sds s = *slot != nullptr ? *slot : sdsempty();
    if (s == nullptr) return VM_ERROR_APP("Out of memory");
    // With length 0 nothing is copied and bytes may be null, yet an empty slot still receives an
    // empty string. Otherwise bytes must not point into the slot's own string, which may move
    // while it grows.
    sds grown = length == 0 ? s : sdscatlen(s, bytes, length);
    if (grown == nullptr) {
        // Frees only a string created here; one that came from the caller is still valid and stays
        // in its slot.
        if (*slot == nullptr) sdsfree(s);
        return VM_ERROR_APP("Out of memory");
    }
    *slot = grown;
    return nullptr;
}

VmError* Vm_SdsUtils_ReadWholeFd(int fd, sds* out) {
    VM_ASSERT(out != NULL);
    VM_ASSERT(*out == NULL);
    VM_TRY(__ReadWhole(
        [fd](char* buffer, size_t capacity) -> ssize_t {
            ssize_t n;
            // Interrupted reads are repeated here because the shared loop takes any negative
            // result as final. The descriptor stays open for the caller.
            do n = read(fd, buffer, capacity);
            while (n < 0 && errno == EINTR);
            return n;
        },
        out));
    return nullptr;
}

VmError* Vm_SdsUtils_ReadWholeFile(const char* path, sds* out) {
    VM_ASSERT(path != NULL);
    VM_ASSERT(out != NULL);
    VM_ASSERT(*out == NULL);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_APP("Unable to open file: %s", path);
    // The result is held until the descriptor is closed, so success and failure share the same
    // close().
    VmError* error = Vm_SdsUtils_ReadWholeFd(fd, out);
    close(fd);
    return VM_ERROR_TRACE(error);
}

VmError* Vm_SdsUtils_ReadWholeStream(FILE* stream, sds* out) {
    VM_ASSERT(stream != NULL);
    VM_ASSERT(out != NULL);
    VM_ASSERT(*out == NULL);
    VM_TRY(__ReadWhole(
        [stream](char* buffer, size_t capacity) -> ssize_t {
            size_t n = fread(buffer, 1, capacity, stream);
            // Bytes that came before an error are passed on first. The error is reported once a
            // call returns nothing, as the stream's error flag stays set until it is cleared.
            if (n == 0 && ferror(stream)) return -1;
            return (ssize_t)n;
        },
        out));
    return nullptr;
}

VmError* Vm_SdsUtils_ExecuteCommand(const char* command, sds* out, int* outExitStatus) {
    VM_ASSERT_OPTIONAL_OUT(out);
    // Set before anything can fail, so that after an error the caller finds "unknown" and not an
    // old value.
    if (outExitStatus != nullptr) *outExitStatus = -1;
    if (command == nullptr) return VM_ERROR_APP("Empty command");
    // The "e" marks the pipe close-on-exec, so that programs started by other threads do not
    // inherit it.
    FILE* pipe = popen(command, "re");
    if (pipe == nullptr) return VM_ERROR_APP("Unable to execute command '%s'", command);
    sds output = nullptr;
    VmError* error = Vm_SdsUtils_ReadWholeStream(pipe, &output);
    // Runs after a failed read too, since it closes the pipe and collects the child. It comes
    // after the output has been read to its end, because closing earlier could stop a command that
    // is still writing with SIGPIPE.
    int status = pclose(pipe);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    if (outExitStatus != nullptr) *outExitStatus = __DecodeWaitStatus(status);
    __HandOut(output, out);
    return nullptr;
}

VmError* Vm_SdsUtils_FormatAddress(const struct sockaddr* address, int* outPort, sds* outText) {
    VM_ASSERT(address != NULL);
    VM_ASSERT_OPTIONAL_OUT(outText);
    // The longest IPv6 text, with an embedded IPv4 part, has 45 characters and a terminator, so
    // both families fit.
    char text[47];
    int port = 0;
    if (address->sa_family == AF_INET) {
        struct sockaddr_in in;
        // Copied into a local of the right type, as address need not be aligned for it. This reads
        // the whole structure, so that many bytes must be there.
        memcpy(&in, address, sizeof(in));
        if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)) == nullptr)
            return VM_ERROR_APP("Unable to format IPv4 address");
        // Ports are stored in network order: the bytes 0x1F 0x90 become 8080 on any host.
        port = ntohs(in.sin_port);
    } else if (address->sa_family == AF_INET6) {
        struct sockaddr_in6 in6;
        memcpy(&in6, address, sizeof(in6));
        if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text)) == nullptr)
            return VM_ERROR_APP("Unable to format IPv6 address");
        port = ntohs(in6.sin6_port);
    } else {
        return VM_ERROR_APP("Unexpected address family %d", (int)address->sa_family);
    }
    if (outText != nullptr) {
        *outText = sdsnew(text);
        if (*outText == nullptr) return VM_ERROR_APP("Unable to allocate string");
    }
    // Written last, so a failed call leaves the caller's port as it was.
    if (outPort != nullptr) *outPort = port;
    return nullptr;
}

