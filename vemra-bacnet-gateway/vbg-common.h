// Process-wide helpers of the BACnet gateway: the levelled logger, the
// last-error text, small text and file helpers, the JSON getters of the
// configuration and the periodic timer list.
#pragma once

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

enum {
    VBS_FATAL = 0,
    VBS_SEVERE = 1,
    VBS_ERROR = 2,
    VBS_WARNING = 3,
    VBS_CONFIG = 4,
    VBS_INFO = 5,
    VBS_FINE = 6,
    VBS_FINER = 7,
    VBS_FINEST = 8,
    VBS_DEBUG = 9
};

// The current level; messages above it are dropped.
extern int vbs_log_level;

// Writes "HH:MM:SS.mmm    LEVEL text\n" to standard output; a text longer
// than 198 characters is cut there and ends in "+".
void vbs_logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// When condition is false, formats the message into the last-error text
// (at most 255 characters) and returns false; else returns true.
bool vbg_check(bool condition, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes "error: <text>\n" to standard error when the last-error text is not empty.
void vbg_print_last_error(void);
const char* vbg_last_error(void);
void vbg_clear_last_error(void);

bool vbg_in_range(int64_t v, int64_t low, int64_t high);
bool vbg_ends_with(const char* text, const char* suffix);
char* vbg_strndup(const char* bytes, size_t n);
// Writes n bytes to path (created or truncated, mode 0644, never through a
// link); false for no bytes or any failure.
bool vbg_write_file(const char* path, const void* bytes, size_t n);

// JSON getters; every getter treats null arguments as "not found".
char* jsoncfg_read_file(const char* path);
// Parses the first of up to three files that reads; null when none does.
json_object* jsoncfg_parse_file(const char* p1, const char* p2, const char* p3);
json_object* jsoncfg_get_object(json_object* obj, const char* key);
bool jsoncfg_get_int64(json_object* obj, const char* key, int64_t* out);
bool jsoncfg_get_int(json_object* obj, const char* key, int32_t* out);
bool jsoncfg_get_short(json_object* obj, const char* key, int16_t* out);
bool jsoncfg_get_byte(json_object* obj, const char* key, int8_t* out);
// A JSON real, or an integer; NaN when absent or of another type.
double jsoncfg_get_double(json_object* obj, const char* key);
bool jsoncfg_lookup_bool(json_object* obj, const char* key, int* out);
int jsoncfg_get_bool(json_object* obj, const char* key);
// Borrowed; valid while the document lives.
const char* jsoncfg_get_string(json_object* obj, const char* key);
bool jsoncfg_copy_string(json_object* obj, const char* key, char* buf, size_t size);
// New copy of at most 1023 characters (free()), or null.
char* jsoncfg_dup_string(json_object* obj, const char* key);

// Periodic tasks on the monotonic clock, run from the main loop.
typedef void (*VbgTimerCallback)(void* user_data);
// True while a task has work; an idle task is neither run nor waited for.
typedef bool (*VbgTimerBusy)(void);
typedef struct VbgTimer VbgTimer;
typedef struct VbgTimerList {
    VbgTimer* First;
} VbgTimerList;

VbgTimerList* vbg_timers_new(void);
// Delays and period in seconds; a negative period is refused.
bool vbg_timers_add(VbgTimerList* list, double first_delay, double period, VbgTimerCallback callback,
                    void* user_data);
// The same for a task that only has work at times (busy): while it is idle
// its due time keeps moving one period ahead, and once it has work it runs
// at its next due time, or at once when the loop slept past it.
bool vbg_timers_add_busy(VbgTimerList* list, double first_delay, double period, VbgTimerCallback callback,
                         void* user_data, VbgTimerBusy busy);
// Runs every due timer once; returns how many ran.
int vbg_timers_run(VbgTimerList* list);
// Milliseconds until the next busy timer is due (0 when one is due now, -1
// when none is busy).
int64_t vbg_timers_next_ms(const VbgTimerList* list);
void vbg_timers_free(VbgTimerList* list);

// Monotonic time in milliseconds and whole seconds.
int64_t vbg_monotonic_ms(void);
