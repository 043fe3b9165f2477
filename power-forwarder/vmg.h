// vmg: the Modbus-to-MQTT power forwarder.
//
// Polls one value (one to four input registers) of a Modbus/TCP meter at a
// fixed interval and publishes it as a power-control message on MQTT. The
// program stands alone: it links libmodbus, libmosquitto and json-c, and
// brings its own levelled logger, JSON getters and CBOR writer.
//
// Threads: the main thread runs the scheduler, the poll, every Modbus call
// and the publishes; libmosquitto runs its own network thread, which also
// reconnects to the broker. SIGINT only clears the main-loop and retry flags.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct json_object;
struct mosquitto;
typedef struct _modbus modbus_t;

// ---- logger ------------------------------------------------------------------
// Levels 0 FATAL .. 9 DEBUG; a message above the current level is dropped.
// Lines go to standard output as "HH:MM:SS.mmm" (local time), the level name
// right-aligned in 8 columns and the text; a text longer than 198 characters
// is cut there and ends in "+".
enum VmgLogLevel {
    VMG_FATAL = 0,
    VMG_SEVERE,
    VMG_ERROR,
    VMG_WARNING,
    VMG_CONFIG,
    VMG_INFO,
    VMG_FINE,
    VMG_FINER,
    VMG_FINEST,
    VMG_DEBUG,
};

int vmg_log_level();
void vmg_set_log_level(int level);
void vmg_logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats the line into `out` (at least 200 bytes) without the time stamp;
// what vmg_logf prints after the time.
void vmg_format_log_text(char* out, size_t size, const char* format, va_list args);

// The process-wide last-error text (256 bytes, empty at start).
const char* vmg_last_error();
void vmg_clear_last_error();
// When `condition` is false: formats the message into the last-error text
// (cut at 255 characters), logs it at ERROR and returns false; otherwise
// returns true.
bool vmg_check(bool condition, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces the owned text in the slot by a copy of `text` (null clears it).
void vmg_set_text(char** slot, const char* text);
// Seconds as whole milliseconds; false for a negative, non-finite or too
// large value.
bool vmg_seconds_to_ms(double seconds, uint32_t* ms);

// ---- JSON ---------------------------------------------------------------------
// Getters of a json-c document; a null object or key is "not found".
// Integers must be JSON integers; numbers accept integers and reals.

// The parsed file, or null (file missing, empty, short read or not JSON).
json_object* vmg_read_json_file(const char* path);
bool jsoncfg_get_int64(json_object* object, const char* key, int64_t* out);
// A 16-bit integer, signed or unsigned (-32768..65535; the unsigned ones
// stored in two's complement); false and *out untouched when not found or
// out of range.
bool jsoncfg_get_short(json_object* object, const char* key, int16_t* out);
// A real or integer; NaN when absent or of another type.
double jsoncfg_get_double(json_object* object, const char* key);
// 0 or 1; 0 when absent or not a boolean.
int jsoncfg_get_bool(json_object* object, const char* key);
// Borrowed text valid while the document lives; null when not a string.
const char* jsoncfg_get_string(json_object* object, const char* key);

// ---- register decoding and the power message -----------------------------------

enum VmgDataType : uint8_t {
    VMG_U8 = 0,
    VMG_I8,
    VMG_U16,
    VMG_I16,
    VMG_U32,
    VMG_I32,
    VMG_U64,
    VMG_I64,
    VMG_FLOAT,
    VMG_DOUBLE,
    VMG_BOOLEAN,
    VMG_UNKNOWN_TYPE,
};

// Code of "u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "float",
// "double", "boolean"; VMG_UNKNOWN_TYPE for another or a null name.
VmgDataType vmg_data_type_from_name(const char* name);
// Size of the value in bytes; 0 for an unknown code.
size_t vmg_data_type_size(VmgDataType type);
// Registers to read: size / 2, at least 1.
int vmg_data_type_registers(VmgDataType type);
// The value of `registers` (as libmodbus delivers them, the register at the
// start address first). They are laid out as bytes, each register low byte
// first, and read as a little-endian number of the type's size. With
// `bigEndian` the bytes are first reordered: 16-bit types swap the register's
// two bytes, 32-bit integers reverse all four bytes, "float" swaps the two
// registers (first register = high half), 64-bit types reverse all eight
// bytes. "u8", "i8", "boolean" and unknown types give NaN.
double vmg_decode_registers(VmgDataType type, const uint16_t* registers, bool bigEndian);

// CBOR heads: arguments 0..23 inline, then 1, 2 or 4 bytes big-endian.
// Each returns the bytes written, 0 when they do not fit.
size_t vmg_cbor_write_head(uint8_t* out, size_t capacity, uint8_t majorType, uint32_t argument);
size_t vmg_cbor_write_int(uint8_t* out, size_t capacity, int32_t value);
size_t vmg_cbor_write_array(uint8_t* out, size_t capacity, uint32_t count);
// The power-control message [mode, value, counter]; returns its length.
size_t vmg_encode_power_message(uint8_t* out, size_t capacity, uint32_t mode, int32_t value, uint32_t counter);

// ---- connections -------------------------------------------------------------

struct VmgMqtt {
    struct mosquitto* Client;
    char* Host;  // owned
    uint16_t Port;
    uint16_t KeepAlive;
    int Qos;
    char* Topic;  // owned
};

struct VmgContext {
    char* Host;  // owned
    uint16_t DeviceId;
    uint16_t Port;
    double PollInterval;         // seconds
    uint32_t ReconnectInterval;  // ms
    uint16_t Unit;
    uint16_t ValueRegister;
    uint16_t ScalingRegister;
    bool RegisterReadWrite;
    float Factor;
    VmgDataType DataType;
    bool BigEndian;
    bool Lost;
    int8_t FailureCountdown;
    modbus_t* Modbus;
    int64_t LastSuccess;   // wall clock, seconds; 0 = never
    int64_t LastAttempt;   // monotonic ms of the last connection attempt; 0 = none
    VmgMqtt* Mqtt;         // where the poll publishes; not owned
    uint32_t Counter;      // message counter, 0..23
};

// Cleared by SIGINT: the main loop and any connection retry end.
extern std::atomic<bool> g_vmgRunning;
extern std::atomic<bool> g_vmgRetrying;
// Process-wide connect-retry limit in ms ("-R"); 0 = unlimited.
extern uint32_t g_vmgRetryLimitMs;

// Connects, retrying every `pauseMs` (10000 when 0) until connected, the
// limit (ms, 0 = none) has passed, `tries` attempts were made (0 = no
// bound) or SIGINT. True when connected; otherwise the connection is marked
// lost and the libmodbus context is released.
bool vmg_modbus_connect(VmgContext* context, uint32_t pauseMs, uint32_t limitMs, int tries);
// True when the connection can be used. A lost or missing connection is
// tried once more, at most once per ReconnectInterval, with a new libmodbus
// context; a meter that does not answer therefore never holds the poll.
bool vmg_modbus_ensure(VmgContext* context);
// Reads exactly `count` input registers (function 4) into `out`.
bool vmg_modbus_read_input_registers(VmgContext* context, uint16_t address, int count, uint16_t* out);
void vmg_modbus_close(VmgContext* context);

bool vmg_mqtt_init(VmgMqtt* mqtt);
bool vmg_mqtt_connect(VmgMqtt* mqtt);
int vmg_mqtt_start(VmgMqtt* mqtt);
bool vmg_mqtt_publish(VmgMqtt* mqtt, const char* topic, const uint8_t* bytes, size_t length);
void vmg_mqtt_disconnect(VmgMqtt* mqtt);
void vmg_mqtt_free(VmgMqtt* mqtt);

// Builds and publishes one power-control message on the MQTT topic
// (QoS 0, not retained); the counter advances first, so the first message
// carries 1.
bool vmg_send_power_value(VmgContext* context, int32_t value, uint32_t mode);

// ---- scheduler ---------------------------------------------------------------
// Tasks run on the monotonic clock, so a wall-clock step neither stops nor
// hurries the poll.

struct VmgTask {
    VmgTask* Next;
    int64_t PeriodSec;
    int32_t PeriodNsec;
    int64_t DueSec;
    int32_t DueNsec;
    void (*Callback)(void* data);
    void* Data;
};

struct VmgScheduler {
    VmgTask* Tasks;  // in the order of addition
};

VmgScheduler* vmg_sched_new();
// Delays in seconds; a negative, non-finite or longer than 1e9 s one is
// refused (false).
bool vmg_sched_add(VmgScheduler* scheduler, double firstDelay, double period, void (*callback)(void*), void* data);
// Runs every due task (its next due time becomes now + period before it
// runs) and returns the milliseconds until the earliest due time, 1000
// without tasks.
int64_t vmg_sched_run(VmgScheduler* scheduler);
void vmg_sched_free(VmgScheduler* scheduler);
void vmg_sleep_ms(int64_t ms);

// ---- process ------------------------------------------------------------------

// Reads the configuration document into the context; false when a required
// key is missing or a value is unusable.
bool vmg_read_config(json_object* document, VmgContext* context);
// The scheduled poll; `data` is the VmgContext.
void vmg_poll(void* data);
