/*
 * Supplies the services the forwarder's code leans on: levelled logging, a last-error text, owned
 * strings, time conversion, and JSON loading with typed getters. A log call filters by level,
 * formats into a fixed buffer and prints one time-stamped line; a failed check stores its text and
 * then logs it the same way. The level and the error text are process-wide. The file loader hands
 * back a document that the caller must release with json_object_put, and text taken from it
 * through the getters lives only as long as that document.
 */
#include <json-c/json.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "vmg.h"

namespace {

int g_level = VMG_INFO;
char g_lastError[256];

// Indexed by VmgLogLevel, so the order here must follow the enum.
constexpr const char* kLevelNames[] = {"FATAL", "SEVERE", "ERROR",  "WARNING", "CONFIG",
                                       "INFO",  "FINE",   "FINER",  "FINEST",  "DEBUG"};

}  // namespace

int vmg_log_level() { return g_level; }
void vmg_set_log_level(int level) { g_level = level; }

// vsnprintf returns the length the full text would have had, which is how a cut is noticed. A
// 250-character text keeps its first 198 characters and gets "+" at index 198. The size test keeps
// both writes inside the buffer; a smaller one gets only the plain vsnprintf cut.
void vmg_format_log_text(char* out, size_t size, const char* format, va_list args) {
    int n = vsnprintf(out, size, format, args);
    if (n > 198 && size > 199) {
        out[198] = '+';
        out[199] = '\0';
    }
}

void vmg_logf(int level, const char* format, ...) {
    if (level > g_level) return;
    char text[200];
    va_list args;
    va_start(args, format);
    vmg_format_log_text(text, sizeof text, format, args);
    va_end(args);
    struct timeval now;
    // One reading supplies both the seconds and the milliseconds, so the two parts of the stamp
    // belong together.
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // A level outside 0..9 prints a blank name instead of indexing past the table.
    const char* name = level >= 0 && level <= VMG_DEBUG ? kLevelNames[level] : "";
    printf("%s.%03d %8s %s\n", clock, (int)(now.tv_usec / 1000), name, text);
    // Standard output is block-buffered when it is a pipe or a file; flushing makes each line
    // appear at once.
    fflush(stdout);
}

const char* vmg_last_error() { return g_lastError; }
void vmg_clear_last_error() { g_lastError[0] = '\0'; }

bool vmg_check(bool condition, const char* format, ...) {
    if (condition) return true;
    va_list args;
    va_start(args, format);
    vsnprintf(g_lastError, sizeof g_lastError, format, args);
    va_end(args);
    // Passed as an argument and not as the format, so a percent sign in the finished text is not
    // interpreted again.
    vmg_logf(VMG_ERROR, "%s", g_lastError);
    return false;
}

// The old text is freed before the copy is made, so `text` must not point into the slot's current
// string. The slot must hold null or heap memory.
void vmg_set_text(char** slot, const char* text) {
    free(*slot);
    *slot = text != nullptr ? strdup(text) : nullptr;
}

bool vmg_seconds_to_ms(double seconds, uint32_t* ms) {
    // The negated comparison also catches NaN, and infinity fails the upper bound, which is the
    // largest uint32_t. The cast below therefore stays in range and drops fractions: 1.5 gives
    // 1500, 0.0005 gives 0.
    if (!(seconds >= 0) || seconds * 1000.0 > 4294967295.0) return false;
    *ms = (uint32_t)(seconds * 1000.0);
    return true;
}

json_object* vmg_read_json_file(const char* path) {
    vmg_logf(VMG_CONFIG, "[json] reading from configuration file %s", path);
    FILE* file = fopen(path, "r");
    if (file == nullptr) return nullptr;
    long size = -1;
    // A failed seek leaves the size at -1, so the single test below covers a failed seek, a failed
    // ftell and an empty file.
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size <= 0 || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return nullptr;
    }
    char* text = (char*)malloc((size_t)size + 1);
    if (text == nullptr) {
        fclose(file);
        return nullptr;
    }
    size_t count = fread(text, 1, (size_t)size, file);
    fclose(file);
    if (count != (size_t)size) {
        vmg_logf(VMG_WARNING, "dataCount = %zu, fileSize = %ld", count, size);
        free(text);
        return nullptr;
    }
    text[count] = '\0';
    // The whole text must be one JSON value: trailing garbage is refused.
    json_tokener* tokener = json_tokener_new();
    json_object* document = tokener == nullptr ? nullptr : json_tokener_parse_ex(tokener, text, (int)count);
    if (document != nullptr && json_tokener_get_error(tokener) != json_tokener_success) {
        json_object_put(document);
        document = nullptr;
    }
    if (document != nullptr) {
        // Only white space may follow the value. For `{"a":1} x`, nine bytes long, the scan stops
        // at offset 8 on the x, and the document is dropped.
        size_t used = json_tokener_get_parse_end(tokener);
        while (used < count && strchr(" \t\r\n", text[used]) != nullptr) used++;
        if (used != count) {
            json_object_put(document);
            document = nullptr;
        }
    }
    if (tokener != nullptr) json_tokener_free(tokener);
    free(text);
    vmg_logf(VMG_DEBUG, "parsed json with %s", document != nullptr ? "success" : "failure");
    return document;
}

namespace {

json_object* __Member(json_object* object, const char* key) {
    if (object == nullptr || key == nullptr) return nullptr;
    json_object* member = nullptr;
    // A key whose value is JSON null also yields null, so the getters treat it like an absent key.
    return json_object_object_get_ex(object, key, &member) ? member : nullptr;
}

}  // namespace

bool jsoncfg_get_int64(json_object* object, const char* key, int64_t* out) {
    json_object* member = __Member(object, key);
    if (member == nullptr || !json_object_is_type(member, json_type_int)) return false;
    *out = json_object_get_int64(member);
    return true;
}

// Values above 32767 keep their bit pattern: 40000 is stored as -25536 and reads back as 40000
// through uint16_t. As a result 65535 and -1 are stored alike.
bool jsoncfg_get_short(json_object* object, const char* key, int16_t* out) {
    int64_t value = 0;
    if (!jsoncfg_get_int64(object, key, &value) || value < INT16_MIN || value > UINT16_MAX) return false;
    *out = (int16_t)(uint16_t)value;
    return true;
}

double jsoncfg_get_double(json_object* object, const char* key) {
    json_object* member = __Member(object, key);
    if (member == nullptr) return NAN;
    if (json_object_is_type(member, json_type_double)) return json_object_get_double(member);
    if (json_object_is_type(member, json_type_int)) return (double)json_object_get_int64(member);
    return NAN;
}

int jsoncfg_get_bool(json_object* object, const char* key) {
    json_object* member = __Member(object, key);
    if (member == nullptr || !json_object_is_type(member, json_type_boolean)) return 0;
    return json_object_get_boolean(member) ? 1 : 0;
}

const char* jsoncfg_get_string(json_object* object, const char* key) {
    json_object* member = __Member(object, key);
    if (member == nullptr || !json_object_is_type(member, json_type_string)) return nullptr;
    return json_object_get_string(member);
}
