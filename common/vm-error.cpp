/*
 * Builds, traces, moves, frees and prints error objects, and writes log lines. The creators here
 * end in Vm_Error_CreateError, which takes over the message and at once adds the first backtrace
 * line; each later trace extends that same message string. Printing formats the error into a
 * temporary string, which goes to standard output, or to standard error and syslog. Shared state
 * is the log level and one static out-of-memory error, which tracing and freeing recognise by its
 * address.
 */
#include "vm-error.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

namespace {

int g_logLevel = 0;

// The platform's text for a missing string, as printf gives it for "%s".
const char* __OrNull(const char* s) { return s != nullptr ? s : "(null)"; }

// One array serves both the getter and the static error below, because categories are compared by
// pointer.
constexpr char kPosixCategory[] = "Posix";

// The error handed out when an error object cannot be allocated: static,
// never traced, never freed. Its message is a static dynamic string.
struct __attribute__((__packed__)) OutOfMemoryText {
    // Mirrors the small sds header: length, capacity and type flags directly before the text. It
    // must stay packed, as sds finds these fields by stepping back from the text pointer.
    uint8_t Len;
    uint8_t Alloc;
    unsigned char Flags;
    char Text[14];
};
// "Out of memory" has 13 characters, so length and capacity are 13 and Text holds 14 with the
// terminator.
OutOfMemoryText g_outOfMemoryText = {13, 13, SDS_TYPE_8, "Out of memory"};
VmError g_outOfMemory = {__FILE__, __LINE__, "Vm_Error_CreateError", kPosixCategory, g_outOfMemoryText.Text, 0};

}  // namespace

const char* Vm_Error_GetAssertErrorCategory(void) {
    // Static storage gives the same address on every call, which comparison by pointer relies on.
    static const char category[] = "Assert";
    return category;
}
const char* Vm_Error_GetAppErrorCategory(void) {
    static const char category[] = "App";
    return category;
}
const char* Vm_Error_GetPosixErrorCategory(void) { return kPosixCategory; }
const char* Vm_Error_GetOpenSslErrorCategory(void) {
    static const char category[] = "OpenSsl";
    return category;
}
const char* Vm_Error_GetCurlErrorCategory(void) {
    static const char category[] = "Curl";
    return category;
}
const char* Vm_Error_GetRegexErrorCategory(void) {
    static const char category[] = "Regex";
    return category;
}
const char* Vm_Error_GetUbusErrorCategory(void) {
    static const char category[] = "Ubus";
    return category;
}
const char* Vm_Error_GetUciErrorCategory(void) {
    static const char category[] = "Uci";
    return category;
}
const char* Vm_Error_GetMosquittoErrorCategory(void) {
    static const char category[] = "Mosquitto";
    return category;
}

VmError* Vm_Error_CreateError(const char* file, int line, const char* func, const char* category,
                              sds message) {
    VmError* error = (VmError*)calloc(1, sizeof(VmError));
    // A null message usually means that formatting it ran out of memory; an empty one is tried
    // before giving up.
    if (message == nullptr) message = sdsempty();
    if (error == nullptr || message == nullptr) {
        // Either pointer may be null here, which both calls accept. The message is consumed on
        // this path too, so callers never free it.
        free(error);
        sdsfree(message);
        return &g_outOfMemory;
    }
    error->File = file;
    error->Line = line;
    error->Func = func;
    error->Category = category;
    error->Message = message;
    return Vm_Error_TraceError(error, file, line, func);
}

VmError* Vm_Error_TraceError(VmError* error, const char* file, int line, const char* func) {
    if (error == nullptr || error == &g_outOfMemory) return error;
    if (error->Message == nullptr) return error;
    sds m = error->Message;
    if (error->TraceDepth == 0) {
        // Only the first trace adds the heading. An error "X" created in F at a.cpp:10 and traced
        // in G at b.cpp:20 ends as "X", a blank line, "Backtrace:", "#0: F (a.cpp:10)" and "#1: G
        // (b.cpp:20)".
        sds t = sdscat(m, "\n\nBacktrace:");
        if (t == nullptr) return error;
        m = t;
    }
    sds t = sdscatprintf(m, "\n#%d: %s (%s:%d)", error->TraceDepth, __OrNull(func), __OrNull(file), line);
    // A failed append returns null and leaves the old string valid, so `m` is still good.
    if (t != nullptr) m = t;
    // Stored even if the last append failed, since adding the heading may have moved the string
    // and left the old pointer dangling.
    error->Message = m;
    // Counts a line that could not be appended as well, so the heading is never added twice; that
    // number is then missing from the list.
    error->TraceDepth++;
    return error;
}

VmError* Vm_Error_CreatePosixError(const char* file, int line, const char* func, sds message) {
    // strerror and the formatting may change errno, so it is read first and put back afterwards.
    int saved = errno;
    if (message != nullptr) message = sdscatprintf(message, ": %s", strerror(saved));
    errno = saved;
    return Vm_Error_CreateError(file, line, func, Vm_Error_GetPosixErrorCategory(), message);
}

VmError* Vm_Error_CreateRegexError(const char* file, int line, const regex_t* regex, int code, sds prefix) {
    char text[256];
    // regerror cuts the text to fit and terminates it, leaving at most 255 characters.
    regerror(code, regex, text, sizeof(text));
    sds message = sdscatprintf(sdsempty(), "%s: %s", __OrNull(prefix), text);
    sdsfree(prefix);
    return Vm_Error_CreateError(file, line, nullptr, Vm_Error_GetRegexErrorCategory(), message);
}

void Vm_Error_FreeError(VmError** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    // The static error was not allocated, so it must not reach free; only the slot is cleared.
    if (*slot == &g_outOfMemory) {
        *slot = nullptr;
        return;
    }
    sdsfree((*slot)->Message);
    free(*slot);
    *slot = nullptr;
}

void Vm_Error_MoveOrFreeError(VmError** destination, VmError** source) {
    if (source == nullptr || *source == nullptr) return;
    // An occupied or missing destination leaves the earlier error in place and drops the new one.
    // `source` ends up null in every case.
    if (destination != nullptr && *destination == nullptr) {
        *destination = *source;
        *source = nullptr;
        return;
    }
    Vm_Error_FreeError(source);
}

void Vm_Error_FormatError(const VmError* error, sds* outText) {
    // The slot's old value is overwritten without being freed, so pass an empty one. The caller
    // frees the result, which is null if formatting ran out of memory.
    if (outText == nullptr) return;
    if (error == nullptr) {
        *outText = nullptr;
        return;
    }
    *outText = sdscatprintf(sdsempty(),
                            "======== ERROR ========\n"
                            "File: %s:%d\n"
                            "Func: %s\n"
                            "Category: %s\n"
                            "Message: %s\n",
                            __OrNull(error->File), error->Line, __OrNull(error->Func),
                            __OrNull(error->Category), __OrNull(error->Message));
}

void Vm_Error_PrintError(const VmError* error) {
    if (error == nullptr) return;
    sds text = nullptr;
    Vm_Error_FormatError(error, &text);
    if (text != nullptr) {
        fwrite(text, 1, sdslen(text), stdout);
        fflush(stdout);
    }
    sdsfree(text);
}

void Vm_Error_PrintErrorIfDebug(const VmError* error) {
    if (g_logLevel >= 5) Vm_Error_PrintError(error);
}

void Vm_Error_SysLogError(const VmError* error) {
    if (error == nullptr) return;
    sds text = nullptr;
    Vm_Error_FormatError(error, &text);
    if (text == nullptr) return;
    // Standard error: standard output may be a program's answer (the web
    // API's CGI response), which a library error must not break into.
    fwrite(text, 1, sdslen(text), stderr);
    fflush(stderr);
    // The place given here is this function's own; the error's origin stands in the text.
    Vm_Log_WriteLine(LOG_ERR, "ERR", __FILE__, __LINE__, text);
    sdsfree(text);
}

int Vm_Log_GetLogLevel(void) { return g_logLevel; }

void Vm_Log_SetLogLevel(int level) { g_logLevel = level; }

const char* Vm_Log_BaseName(const char* path) {
    if (path == nullptr) return "";
    // The result points into `path` and lives as long as it does: "common/vm-error.cpp" gives
    // "vm-error.cpp", a name without a slash comes back whole.
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void Vm_Log_WriteLine(int priority, const char* tag, const char* file, int line, const sds message) {
    const char* text = message != nullptr ? message : "";
    // Syslog priorities start at 0, which leaves negative values free to select standard output.
    if (priority < 0) {
        printf("[%s] %s:%-6d  %s\n", tag, Vm_Log_BaseName(file), line, text);
        fflush(stdout);
        return;
    }
    // The message goes in as an argument: it may hold any '%'.
    syslog(priority, "[%s] %s:%-6d  %s\n", tag, Vm_Log_BaseName(file), line, text);
}
