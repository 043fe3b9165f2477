// The backend's data logger: the recordings of the bus in files.
//
//   "/var/run/vemra/current_packets.kelo"   the latest packet of every kind
//       heard in the last 60 s, one snapshot, rewritten whole under an
//       exclusive flock whenever the packet set changes (a lock still held
//       by a reader after 200 ms fails that write; a day file's records
//       then stay in memory for the next write)
//   <log directory>/YYYYMMDD_packets.kelo   one snapshot per logging interval
//   <log directory>/YYYYMMDD_raw.kelo       raw-data records per line, with a
//       channel record wherever the line changes
//
// The log directory is "/mnt/mmcblk0p1/recorded-data" when the SD card marker
// existed at start, else "/usr/share/vemra/recorded-data"; YYYYMMDD is the
// UTC day being recorded. A snapshot is a header-set record, then per line a
// channel record followed by that line's packet records in list order.
//
// A raw-data record (type 0x88) is the 14-byte record head (its time stamp
// the time of the first byte), the time of the last chunk as a signed 64-bit
// little-endian millisecond count, and 1 to 1024 bytes as received. Bytes of
// a line are gathered until a chunk does not fit or the line has been silent
// for about 40 ms beyond the time its buffered bytes take at 9600 baud.
//
// Records gather in two day buffers and reach the day files in large appends:
// at the raw slot of the logging timer (the logging interval, at least 60 s),
// once 5000 bytes of snapshots or 50000 bytes of raw records are waiting, at
// the day change (into the files of the day that ended) and when the daemon
// ends. Every write first makes sure of 10000 KiB of free space beyond a
// reserve (on the SD card 2 GiB, or a quarter of a smaller card; none on
// internal flash); in cyclic mode the file with the smallest name is removed
// to make room, at most 20 per write, but only when removing every regular
// file of the directory would make room at all. Otherwise nothing is written
// and the buffers wait. Appends are all or nothing: a failed append is cut
// back to the file's previous size. While writes keep failing each buffer
// stays below its cap by dropping its oldest records (whole snapshots from
// the packets buffer), logged once per episode. A failure to write ("No room
// for recordings in %s", a missing directory ...) is returned once when it
// starts; the same failure again is not, until a write has succeeded.
//
// Recording does not depend on the broker: the data path hands every
// received chunk to the logger whether or not its publish succeeded. A line
// buffer is closed at the logging tick once its line has been silent for
// the gap, so that no bytes wait in memory for the next chunk.
//
// Retention removes files whose names begin with a date more than seven days
// back: once a day from the internal directory when there is no SD card, and
// before every write when the device's logging is limited.
//
// Times are passed in, in milliseconds since 1970 (UTC), so that tests drive
// the clock. Everything runs on the event loop; errors are returned to the
// caller, which prints them, and the buffers keep what was not written.
#pragma once

#include <stdint.h>

#include "backend.h"

constexpr const char* BACKEND_CURRENT_PACKETS_PATH = "/var/run/vemra/current_packets.kelo";
constexpr const char* BACKEND_SDCARD_MARKER = "/mnt/mmcblk0p1/.vemra-sdcard";
constexpr const char* BACKEND_SDCARD_LOG_DIRECTORY = "/mnt/mmcblk0p1/recorded-data";
constexpr const char* BACKEND_INTERNAL_LOG_DIRECTORY = "/usr/share/vemra/recorded-data";

// Caps of the day buffers while writes fail: a few minutes of both lines at
// full rate, and over an hour of snapshots of a large installation.
enum : size_t {
    BACKEND_PACKETS_DAY_BUFFER_CAP = 256 * 1024,
    BACKEND_RAW_DAY_BUFFER_CAP = 1024 * 1024,
};

// Start-up: SD card flag and log directory, the two day buffers, the current
// day start, the limited flag (no display controller and the upper-cased
// option "productId" of section "device" neither "ZB-IP" nor "TR9"; read
// through `context->Uci`). Needs `HasDisplayController`. Errors: "Unable to
// grow sds", "no mem for product-id check".
[[nodiscard]] VmError* Backend_Logger_Initialize(BackendContext* context, int64_t nowMs);
// Frees the day buffers (what they hold is lost; see FlushAtExit).
void Backend_Logger_Finalize(BackendContext* context);

// One tick of the 500 ms logging timer (the logging interval must be
// current): drops packets older than 60 s, rewrites the current-packets file
// when the set changed, runs the packets, raw and day slots, and advances
// the silence counter. Line buffers whose gap has passed become records.
// Every step runs; the first error is returned.
[[nodiscard]] VmError* Backend_Logger_HandleTimer(BackendContext* context, int64_t nowMs);

// A chunk received on line 1 or 2, published or not: runs the flush
// check, closes the line's raw record when the chunk does not fit or after
// the gap, and gathers the chunk when raw-data logging is enabled. Other
// lines are ignored.
[[nodiscard]] VmError* Backend_Logger_TakeRawData(BackendContext* context, uint8_t line, const uint8_t* bytes,
                                                  size_t count, int64_t nowMs);

// At the end of the daemon: closes the open raw records and writes both day
// buffers (under the space rule, like every write).
[[nodiscard]] VmError* Backend_Logger_FlushAtExit(BackendContext* context, int64_t nowMs);

// Whether a slot of this period is due at `nowSeconds`; marks it run when it is.
bool Backend_Logger_SlotDue(BackendLoggingSlot* slot, int64_t nowSeconds, int64_t periodSeconds);

// Removes from `directory` the files whose names begin with eight digits
// that compare below the UTC date of `nowSeconds` minus seven days, at most
// 101 per call. Errors: "Unable to decode time", "Unable to open persistent
// log directory", "Unable to remove file".
[[nodiscard]] VmError* Backend_Logger_CleanUpDirectory(int64_t nowSeconds, const char* directory);

// The wall clock in milliseconds.
int64_t Backend_Logger_NowMs();
