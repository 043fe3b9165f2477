// Error objects and logging.
//
// Every fallible operation returns a `VmError*`: null means success, anything
// else is an owned error that the caller passes up (tracing it with its own
// place), prints or frees. Categories are static strings compared by pointer
// identity with the getters' results.
//
// The log level is one process-wide integer, 0 at start; each program's main
// sets it once. Log statements are the VM_LOG_* and VM_SYSLOG_* macros below.
#pragma once

#include <regex.h>
#include <stdint.h>
#include <syslog.h>

#include <memory>

#include "sds.h"

struct json_object;

struct VmError {
    const char* File;
    int32_t Line;
    const char* Func;
    const char* Category;
    sds Message;
    int32_t TraceDepth;
};

const char* Vm_Error_GetAssertErrorCategory(void);
const char* Vm_Error_GetAppErrorCategory(void);
const char* Vm_Error_GetPosixErrorCategory(void);
const char* Vm_Error_GetOpenSslErrorCategory(void);
const char* Vm_Error_GetCurlErrorCategory(void);
const char* Vm_Error_GetRegexErrorCategory(void);
const char* Vm_Error_GetUbusErrorCategory(void);
const char* Vm_Error_GetUciErrorCategory(void);
const char* Vm_Error_GetMosquittoErrorCategory(void);

// Creates an error at the given place; `message` is taken over. Backtrace
// line #0 (the creating place) is appended at once. Never null: when the
// error cannot be allocated, a static "Posix" error "Out of memory" comes
// back, which tracing leaves alone and freeing only clears from its slot.
VmError* Vm_Error_CreateError(const char* file, int line, const char* func, const char* category,
                              sds message);
// Appends one backtrace line for the caller's place; returns `error` (null stays null).
VmError* Vm_Error_TraceError(VmError* error, const char* file, int line, const char* func);

// "prefix: <regerror text>" (at most 256 bytes of it), category Regex; frees prefix.
VmError* Vm_Error_CreateRegexError(const char* file, int line, const regex_t* regex, int code, sds prefix);
// "prefix: <ubus status text>", category Ubus; frees prefix.
// (Defined beside the ubus layer, in vm-error-ubus.)
VmError* Vm_Error_CreateUbusError(const char* file, int line, int status, sds prefix);
// libuci's error string for the context's last error, with prefix; category Uci;
// frees prefix. (Defined beside the configuration layer, in vm-error-uci.)
struct uci_context;
VmError* Vm_Error_CreateUciError(const char* file, int line, struct uci_context* uciContext, sds prefix);

// Frees the error in the slot and clears it; an empty slot is ignored.
void Vm_Error_FreeError(VmError** slot);
// Moves the error out of `source` into an existing, empty `destination`;
// otherwise frees it. The first error wins.
void Vm_Error_MoveOrFreeError(VmError** destination, VmError** source);

// The five-line text block of an error; null for a null error.
void Vm_Error_FormatError(const VmError* error, sds* outText);
void Vm_Error_PrintError(const VmError* error);
void Vm_Error_PrintErrorIfDebug(const VmError* error);
// Prints the block on standard error and sends it to syslog (LOG_ERR) as
// one log line.
void Vm_Error_SysLogError(const VmError* error);

// JSON form: {} for null, else {"error": {"message", "category"[, "filename",
// "line", "func" at log level 5 or more]}}. The caller owns the object.
VmError* Vm_Error_CreateJsonObjectFromError(const VmError* error, struct json_object** outObject);
VmError* Vm_Error_PrintErrorAsJson(const VmError* error);

int Vm_Log_GetLogLevel(void);
void Vm_Log_SetLogLevel(int level);

// Base name of a source path (the text after the last '/').
const char* Vm_Log_BaseName(const char* path);
// Writes one log line "[tag] base:line  message\n" to standard output, or to
// syslog at `priority` when priority >= 0. The message is never used as a
// format string.
void Vm_Log_WriteLine(int priority, const char* tag, const char* file, int line, const sds message);

// ---- call-site forms -------------------------------------------------------

#define VM_ERROR_CREATE(category, ...) \
    Vm_Error_CreateError(__FILE__, __LINE__, __func__, (category), sdscatprintf(sdsempty(), __VA_ARGS__))
#define VM_ERROR_APP(...) VM_ERROR_CREATE(Vm_Error_GetAppErrorCategory(), __VA_ARGS__)
// "Posix" error with the text and strerror of errno appended as ": <text>".
#define VM_ERROR_POSIX(...) Vm_Error_CreatePosixError(__FILE__, __LINE__, __func__, sdscatprintf(sdsempty(), __VA_ARGS__))
#define VM_ERROR_TRACE(error) Vm_Error_TraceError((error), __FILE__, __LINE__, __func__)

// Returns an Assert error from the enclosing function when cond is false.
#define VM_ASSERT(cond)                                                                     \
    do {                                                                                    \
        if (!(cond))                                                                        \
            return Vm_Error_CreateError(__FILE__, __LINE__, __func__,                       \
                                        Vm_Error_GetAssertErrorCategory(),                  \
                                        sdsnew("Assertion failed: " #cond));                \
    } while (0)

// Evaluates a VmError* expression; on error traces it and returns it.
#define VM_TRY(expr)                                   \
    do {                                               \
        VmError* vmTryError_ = (expr);                 \
        if (vmTryError_ != nullptr)                    \
            return VM_ERROR_TRACE(vmTryError_);        \
    } while (0)

VmError* Vm_Error_CreatePosixError(const char* file, int line, const char* func, sds message);

#define VM_LOG_AT_(minLevel, priority, tag, ...)                                         \
    do {                                                                                 \
        if (Vm_Log_GetLogLevel() > (minLevel)) {                                         \
            sds vmLogMsg_ = sdscatprintf(sdsempty(), __VA_ARGS__);                       \
            Vm_Log_WriteLine((priority), (tag), __FILE__, __LINE__, vmLogMsg_);          \
            sdsfree(vmLogMsg_);                                                          \
        }                                                                                \
    } while (0)

#define VM_LOG_TRACE(...) VM_LOG_AT_(5, -1, "TRACE", __VA_ARGS__)
#define VM_LOG_DEBUG(...) VM_LOG_AT_(4, -1, "DEBUG", __VA_ARGS__)
#define VM_LOG_INFO(...) VM_LOG_AT_(3, -1, "INFO", __VA_ARGS__)
#define VM_SYSLOG_DEBUG(...) VM_LOG_AT_(-2147483647 - 1, LOG_DEBUG, "DEBUG", __VA_ARGS__)
#define VM_SYSLOG_NOTICE(...) VM_LOG_AT_(-2147483647 - 1, LOG_NOTICE, "NOTICE", __VA_ARGS__)
#define VM_SYSLOG_ERR(...) VM_LOG_AT_(-2147483647 - 1, LOG_ERR, "ERR", __VA_ARGS__)

// ---- C++ guards -------------------------------------------------------------

struct VmErrorDeleter {
    void operator()(VmError* e) const { Vm_Error_FreeError(&e); }
};
// Owns an error in C++ code and tests.
using VmErrorPtr = std::unique_ptr<VmError, VmErrorDeleter>;
