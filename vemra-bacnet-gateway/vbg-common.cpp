/*
 * Supplies the gateway's shared plumbing: filtered log lines, one process-wide error text, JSON
 * file loading with typed lookups, and a list of periodic tasks. Helpers report failure through
 * their return value, and vbg_check also stores a message that stays until a later failure
 * replaces it or it is cleared. The JSON getters all reach members through jsoncfg_get_object and
 * so share its handling of null and missing keys. Timers are polled: the caller adds them, asks
 * vbg_timers_next_ms how long it may wait, then calls vbg_timers_run, which invokes the callbacks
 * on the caller's thread. None of this shared state is locked.
 */
#include "vbg-common.h"

#include <errno.h>
#include <initializer_list>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "vm-file-utils.h"

int vbs_log_level = VBS_SEVERE;

namespace {

char LastError[256];

// Indexed by level, so the order must match the VBS_ enum, and a level added there needs its name
// at the same position here.
const char* const LevelNames[] = {"FATAL", "SEVERE", "ERROR", "WARNING", "CONFIG",
                                  "INFO",  "FINE",   "FINER", "FINEST",  "DEBUG"};

} // namespace

void vbs_logf(int level, const char* format, ...)
{
    if (level > vbs_log_level) {
        return;
    }
    char text[200];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // vsnprintf returns the length before cutting, so n shows whether text was lost: a
    // 250-character message leaves 199 characters in the buffer, and the last of them becomes the
    // plus sign.
    if (n > 198) {
        text[198] = '+';
        text[199] = 0;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    // Negative levels pass the filter above, so both ends are checked before the array is indexed.
    const char* name = level >= 0 && level <= VBS_DEBUG ? LevelNames[level] : "?";
    printf("%s.%03d %8s %s\n", clock, (int)(tv.tv_usec / 1000), name, text);
    fflush(stdout);
}

// The condition comes back unchanged so the call can sit directly in an if. A passing check leaves
// an older message in place, and the format arguments are evaluated either way.
bool vbg_check(bool condition, const char* format, ...)
{
    if (!condition) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(LastError, sizeof LastError, format, ap);
        va_end(ap);
    }
    return condition;
}

void vbg_print_last_error(void)
{
    if (LastError[0]) {
        fprintf(stderr, "error: %s\n", LastError);
        fflush(stderr);
    }
}

// Points into the shared buffer, so the next failing check changes the text under anyone still
// holding the pointer.
const char* vbg_last_error(void)
{
    return LastError;
}

void vbg_clear_last_error(void)
{
    LastError[0] = 0;
}

bool vbg_in_range(int64_t v, int64_t low, int64_t high)
{
    return low <= v && v <= high;
}

bool vbg_ends_with(const char* text, const char* suffix)
{
    if (!text || !suffix) {
        return false;
    }
    size_t n = strlen(text), m = strlen(suffix);
    // Testing m <= n first keeps text + n - m from pointing before the text. An empty suffix
    // matches every text.
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

// Copies exactly n bytes and adds the terminator itself, so the source needs none but must have n
// readable bytes. The caller frees the result.
char* vbg_strndup(const char* bytes, size_t n)
{
    char* copy = (char*)malloc(n + 1);
    if (copy) {
        memcpy(copy, bytes, n);
        copy[n] = 0;
    }
    return copy;
}

bool vbg_write_file(const char* path, const void* bytes, size_t n)
{
    if (!path || !bytes || !n) {
        return false;
    }
    VmError* error = Vm_FileUtils_WriteToFile(bytes, n, path);
    bool ok = error == nullptr;
    Vm_Error_FreeError(&error);
    return ok;
}

// ---- JSON

char* jsoncfg_read_file(const char* path)
{
    if (!vbg_check(path != nullptr, "missing filename")) {
        return nullptr;
    }
    FILE* f = fopen(path, "rb");
    if (!vbg_check(f != nullptr, "could not open %s", path)) {
        return nullptr;
    }
    // Stays -1 when seeking fails, so the size check below refuses that case together with an
    // empty file.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) {
        size = ftell(f);
        rewind(f);
    }
    char* text = nullptr;
    // The order matters: the size is known to be positive before it is used for the allocation,
    // which has one extra byte for the terminator.
    if (vbg_check(size > 0, "bad file length %ld", size) &&
        vbg_check((text = (char*)malloc((size_t)size + 1)) != nullptr, "no mem for filecontents")) {
        if (!vbg_check(fread(text, 1, (size_t)size, f) == (size_t)size, "could not read %ld bytes", size)) {
            free(text);
            text = nullptr;
        } else {
            text[size] = 0;
        }
    }
    fclose(f);
    return text;
}

json_object* jsoncfg_parse_file(const char* p1, const char* p2, const char* p3)
{
    char* text = nullptr;
    // Falling back depends on reading alone: if p1 reads but is not valid JSON, p2 is not tried
    // and the result is null.
    for (const char* p : {p1, p2, p3}) {
        if (p && (text = jsoncfg_read_file(p))) {
            break;
        }
    }
    if (!text) {
        vbs_logf(VBS_SEVERE, "no file contents to parse");
        return nullptr;
    }
    vbs_logf(VBS_DEBUG, "[JSON] parsing json-config");
    json_object* doc = json_tokener_parse(text);
    free(text);
    return doc;
}

// Returns a member of any type, borrowed from obj. A member holding JSON null also gives a null
// pointer, so callers cannot tell it from a missing key.
json_object* jsoncfg_get_object(json_object* obj, const char* key)
{
    json_object* member = nullptr;
    if (!obj || !key || !json_object_is_type(obj, json_type_object) ||
        !json_object_object_get_ex(obj, key, &member)) {
        return nullptr;
    }
    return member;
}

// Writes out only on success, so a caller can preset a default and ignore the result.
bool jsoncfg_get_int64(json_object* obj, const char* key, int64_t* out)
{
    json_object* member = jsoncfg_get_object(obj, key);
    if (!member || !json_object_is_type(member, json_type_int) || !out) {
        return false;
    }
    *out = json_object_get_int64(member);
    return true;
}

bool jsoncfg_get_int(json_object* obj, const char* key, int32_t* out)
{
    int64_t v;
    if (!out || !jsoncfg_get_int64(obj, key, &v)) {
        return false;
    }
    *out = (int32_t)v;
    return true;
}

bool jsoncfg_get_short(json_object* obj, const char* key, int16_t* out)
{
    int64_t v;
    if (!out || !jsoncfg_get_int64(obj, key, &v)) {
        return false;
    }
    *out = (int16_t)v;
    return true;
}

bool jsoncfg_get_byte(json_object* obj, const char* key, int8_t* out)
{
    int64_t v;
    if (!out || !jsoncfg_get_int64(obj, key, &v)) {
        return false;
    }
    *out = (int8_t)v;
    return true;
}

double jsoncfg_get_double(json_object* obj, const char* key)
{
    json_object* member = jsoncfg_get_object(obj, key);
    if (!member) {
        // NaN keeps a missing value distinct from a configured 0; callers must test with isnan,
        // since NaN compares unequal to itself.
        return NAN;
    }
    switch (json_object_get_type(member)) {
    case json_type_double: return json_object_get_double(member);
    case json_type_int: return (double)(int32_t)json_object_get_int64(member);
    default: printf("TODO: unsupported type %d\n", (int)json_object_get_type(member)); return NAN;
    }
}

bool jsoncfg_lookup_bool(json_object* obj, const char* key, int* out)
{
    json_object* member = jsoncfg_get_object(obj, key);
    if (!member || !json_object_is_type(member, json_type_boolean) || !out) {
        return false;
    }
    *out = json_object_get_boolean(member) ? 1 : 0;
    return true;
}

// Folds missing and wrongly typed members into 0; jsoncfg_lookup_bool tells them apart from a real
// false.
int jsoncfg_get_bool(json_object* obj, const char* key)
{
    int v = 0;
    return jsoncfg_lookup_bool(obj, key, &v) ? v : 0;
}

const char* jsoncfg_get_string(json_object* obj, const char* key)
{
    json_object* member = jsoncfg_get_object(obj, key);
    if (!member || !json_object_is_type(member, json_type_string)) {
        return nullptr;
    }
    return json_object_get_string(member);
}

bool jsoncfg_copy_string(json_object* obj, const char* key, char* buf, size_t size)
{
    if (!buf || !size) {
        return false;
    }
    // Emptied before the lookup, so a failed call leaves an empty string rather than old contents.
    buf[0] = 0;
    const char* text = jsoncfg_get_string(obj, key);
    if (!text) {
        return false;
    }
    strncpy(buf, text, size - 1);
    buf[size - 1] = 0;
    return true;
}

char* jsoncfg_dup_string(json_object* obj, const char* key)
{
    const char* text = jsoncfg_get_string(obj, key);
    return text ? strndup(text, 1023) : nullptr;
}

// ---- timers

struct VbgTimer {
    int64_t PeriodMs;
    int64_t DueMs;
    VbgTimerCallback Callback;
    void* UserData;
    VbgTimerBusy Busy;
    VbgTimer* Next;
};

int64_t vbg_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

VbgTimerList* vbg_timers_new(void)
{
    return (VbgTimerList*)calloc(1, sizeof(VbgTimerList));
}

bool vbg_timers_add(VbgTimerList* list, double first_delay, double period, VbgTimerCallback callback,
                    void* user_data)
{
    return vbg_timers_add_busy(list, first_delay, period, callback, user_data, nullptr);
}

bool vbg_timers_add_busy(VbgTimerList* list, double first_delay, double period, VbgTimerCallback callback,
                         void* user_data, VbgTimerBusy busy)
{
    // Written as negated comparisons so that NaN is refused along with negative values.
    if (!list || !callback || !(period >= 0) || !(first_delay >= 0)) {
        return false;
    }
    VbgTimer* timer = (VbgTimer*)calloc(1, sizeof(VbgTimer));
    if (!timer) {
        return false;
    }
    timer->PeriodMs = (int64_t)llround(period * 1000);
    timer->DueMs = vbg_monotonic_ms() + (int64_t)llround(first_delay * 1000);
    timer->Callback = callback;
    timer->UserData = user_data;
    timer->Busy = busy;
    // Appending at the tail makes timers run in the order they were added.
    VbgTimer** tail = &list->First;
    while (*tail) {
        tail = &(*tail)->Next;
    }
    *tail = timer;
    return true;
}

int vbg_timers_run(VbgTimerList* list)
{
    if (!list) {
        return 0;
    }
    // One time sample serves the whole pass, so a slow callback does not make later timers due
    // within it.
    int64_t now = vbg_monotonic_ms();
    int ran = 0;
    for (VbgTimer* t = list->First; t; t = t->Next) {
        if (t->Busy && !t->Busy()) {
            t->DueMs = now + t->PeriodMs;
        } else if (now >= t->DueMs) {
            // Rescheduling counts from now, not from the old due time, so missed periods are not
            // made up: with a period of 1000, due at 5000 and run at 7300, the callback runs once
            // and is next due at 8300.
            t->DueMs = now + t->PeriodMs;
            t->Callback(t->UserData);
            ran++;
        }
    }
    return ran;
}

int64_t vbg_timers_next_ms(const VbgTimerList* list)
{
    if (!list || !list->First) {
        return -1;
    }
    int64_t now = vbg_monotonic_ms(), next = INT64_MAX;
    for (const VbgTimer* t = list->First; t; t = t->Next) {
        if (!t->Busy || t->Busy()) {
            next = t->DueMs - now < next ? t->DueMs - now : next;
        }
    }
    // INT64_MAX surviving the loop means every timer was idle. An overdue timer gives a negative
    // distance, such as 5000 - 7300 = -2300, which becomes 0.
    return next == INT64_MAX ? -1 : next < 0 ? 0 : next;
}

void vbg_timers_free(VbgTimerList* list)
{
    if (!list) {
        return;
    }
    // The successor is read before the node is freed. UserData is left to whoever supplied it.
    for (VbgTimer* t = list->First; t;) {
        VbgTimer* next = t->Next;
        free(t);
        t = next;
    }
    free(list);
}
