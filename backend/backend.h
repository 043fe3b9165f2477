// vemra-backend: the daemon that owns the device's serial ports.
//
// One `BackendContext` (zero-filled, heap, owned by main) is shared by every
// backend module; all of them run on the one libubox event loop, so nothing
// here is locked. The modules:
//   backend          command line, start-up order, signals, timers, ending
//   backend-uart     the bus lines: serial ports, the data path every chunk of
//                    bus bytes passes, the frame scanner, the packet list and
//                    the bus topics on MQTT
//   backend-logger   the recordings: the current-packets file, the day files
//                    of packet snapshots and raw bytes, retention and space
//   backend-kelotcp  Kelo/TCP for PC tools; backend-discovery the UDP discovery
//   backend-uart-rpc the display-controller link: RPC transport and events
//   backend-timers   the housekeeping tick (task-runner jobs) and the button
//   backend-leds     the status LED pattern
//   backend-lpc      the power-control state sent to the display controller
#pragma once

#include <libubox/uloop.h>
#include <libubox/ustream.h>
#include <libubus.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sds.h"
#include "vm-error.h"
#include "vm-mqtt.h"
#include "vm-vault.h"

struct uci_context;
struct uci_ptr;

struct BackendContext;
struct BackendUartRpc;
struct BackendTimers;
struct BackendLeds;
struct BackendLpc;
struct BackendKeloTcp;
struct BackendDiscovery;

// ---- bus lines ---------------------------------------------------------------

enum : uint8_t {
    BACKEND_LINE_1 = 1,
    BACKEND_LINE_2 = 2,
    BACKEND_LINE_VIRTUAL = 255,
};

// The longest frame on the bus: a packet of 127 frames, 10 + 127 x 6 bytes.
enum : size_t { BACKEND_SCAN_BUFFER_LENGTH = 772 };
enum : size_t { BACKEND_PACKET_DATA_LENGTH = 4 * 127 };

// Frame scanner state of one line. `Position` is the index of the next byte
// to store, -1 while waiting for a sync byte; it survives between chunks.
struct BackendFrameScanner {
    uint8_t Buffer[BACKEND_SCAN_BUFFER_LENGTH];
    int32_t Position;
};

// Called for each complete packet (header and all frames, checksums good;
// `frame` points into the scanner) and each datagram with a good checksum.
struct BackendFrameHandlers {
    void (*Packet)(void* userData, const uint8_t* frame, size_t length);
    void (*Datagram)(void* userData, const uint8_t* frame);
    void* UserData;
};

void Backend_FrameScanner_Reset(BackendFrameScanner* scanner);
// Scans received bytes; frames may be split across calls at any byte.
void Backend_FrameScanner_Scan(BackendFrameScanner* scanner, const uint8_t* bytes, size_t count,
                               const BackendFrameHandlers* handlers);

struct BackendBusLine {
    BackendContext* Context;
    uint8_t Number;
    const char* RawTopic;
    const char* PacketTopic;
    // The serial port of lines 1 and 2 without the display controller.
    bool HasStream;
    int Fd;
    ustream_fd Stream;
    BackendFrameScanner Scanner;
};

// The latest packet of one kind; the list is sorted by
// (Line, Destination, Source, Protocol, Command), each compared unsigned.
struct BackendPacketEntry {
    uint8_t Line;
    uint16_t Destination;
    uint16_t Source;
    uint8_t Protocol;
    uint16_t Command;
    int64_t ReceiveTimeSeconds;
    uint8_t FrameCount;
    uint16_t DataLength;
    uint8_t Data[BACKEND_PACKET_DATA_LENGTH];
};

// ---- data logger state -------------------------------------------------------

enum : size_t { BACKEND_RAW_LINE_CAPACITY = 1024 };

// Bytes of one line since its first byte, waiting to become a raw-data record.
struct BackendRawLineBuffer {
    uint8_t Bytes[BACKEND_RAW_LINE_CAPACITY];
    uint32_t Count;
    int64_t FirstMs;  // time of the first byte
    int64_t LastMs;   // time of the last chunk
};

// Records gathered for one day file. While writes keep failing the buffer is
// held below `Cap` by dropping its oldest records; `Dropping` marks such an
// episode, which ends with the next successful write.
struct BackendDayBuffer {
    sds Data;
    const char* Suffix;  // "_packets.kelo" or "_raw.kelo"
    size_t Cap;
    bool Dropping;
    uint32_t DroppedRecords;  // in the current episode
    uint64_t DroppedRecordsTotal;
};

// One slot of the logging timer: due when it has not run yet or when the
// time has moved into another period since its last run.
struct BackendLoggingSlot {
    bool HasRun;
    int64_t LastSeconds;
};

// ---- the context ---------------------------------------------------------------

struct BackendContext {
    // services
    ubus_context* Ubus;
    ubus_object_type UbusObjectType;
    ubus_object UbusObject;  // "vemra": announces the daemon, no methods
    uci_context* Uci;
    uci_context* UciState;  // /var/state, saved to /var/run/vemra/.uci
    VmMqttContext Mqtt;
    bool MqttInitialized;
    VmVaultContext Vault;  // the secret store's temporary public keys

    // mode flags
    bool TestMode;
    bool HasDisplayController;
    bool HasButton;
    float DeviceFraction;
    bool RunInBackground;

    // bus
    BackendBusLine Lines[3];  // line 1, line 2, the virtual line
    std::vector<BackendPacketEntry> Packets;
    bool PacketSetChanged;
    uint32_t ValidFrameCount;
    uint32_t SilenceCount;

    // logging settings (read again after a reload signal)
    int32_t LoggingInterval;
    int32_t LoggingMode;  // 0 none, 1 cyclic, 2 linear
    bool RawDataLoggingEnabled;
    // Set by the loop once read; cleared by the reload signal handler, which
    // also leaves the signal's number for the loop to log.
    volatile sig_atomic_t LoggingSettingsLoaded;
    volatile sig_atomic_t PowerSettingsLoaded;
    volatile sig_atomic_t ReloadSignal;

    // data logger (set up by Backend_Logger_Initialize)
    bool LoggingLimited;  // keep only a week of recordings in the log directory
    bool SdCard;          // the SD card marker existed at start
    const char* LogDirectory;
    BackendDayBuffer PacketsDayBuffer;
    BackendDayBuffer RawDayBuffer;
    BackendRawLineBuffer RawLines[3];  // by line number; lines 1 and 2 only
    int64_t DayStartSeconds;           // UTC midnight of the day being recorded
    uint8_t LastRawLine;               // line of the last record in the raw day buffer
    BackendLoggingSlot PacketsSlot, RawSlot, DaySlot;
    // The first line of the error that keeps recordings from their files,
    // logged when it starts and cleared (and logged) when a write succeeds.
    sds RecordingTrouble;

    // display-controller link (backend-uart-rpc), null when absent
    BackendUartRpc* Rpc;

    // Kelo/TCP listeners and clients, discovery sockets (backend-kelotcp.h)
    BackendKeloTcp* KeloTcp;
    BackendDiscovery* Discovery;

    // housekeeping: the job slots and the button (backend-timers), the two
    // LED outputs of the hardware variant and their player (backend-leds),
    // the power-control state (backend-lpc)
    BackendTimers* Timers;
    const char* LedOutputs[2];
    BackendLeds* Leds;
    BackendLpc* Lpc;

    // timers
    uloop_timeout LoggingTimer;       // 500 ms
    uloop_timeout HousekeepingTimer;  // 500 ms
    uloop_timeout FastTimer;          // 20 ms

    // "-d": written once start-up is complete and the broker has
    // acknowledged every subscription; -1 when nobody waits.
    int ReadyFd;
    int SubscriptionsAcknowledged;
};

// ---- helpers of every module ---------------------------------------------------

// The monotonic clock in milliseconds.
int64_t Backend_MonotonicMs();
// Prints and frees what a handler could not return (null: nothing).
void Backend_PrintAndFreeError(VmError* error);
// A look-up record for a named section of the settings package "vemra".
uci_ptr Backend_SettingsSection(const char* section);

// Adds closing every descriptor from 3 up to a child's spawn actions, so
// that no job inherits the backend's sockets (its broker connection above
// all); 0 or an errno value.
int Backend_AddCloseFromThree(posix_spawn_file_actions_t* actions);

// ---- backend-uart --------------------------------------------------------------

// Sets up the three lines with their numbers and topics; no port is opened.
void Backend_Uart_InitializeLines(BackendContext* context);
// Opens a serial port: raw 8N1, no flow control, modem lines ignored, the
// given speed both ways, non-blocking ("Unable to open Kelo UART").
[[nodiscard]] VmError* Backend_Uart_OpenPort(const char* path, int speed, int* outFd);
// Opens a serial port for a line: raw 8N1, no flow control, modem lines
// ignored, the given speed both ways ("Unable to open Kelo UART").
[[nodiscard]] VmError* Backend_Uart_ConnectToUart(BackendBusLine* line, const char* path, int speed);
// Stops reading the ports and closes them.
void Backend_Uart_CloseLines(BackendContext* context);
// Subscribes to the transmit topics of the three lines.
[[nodiscard]] VmError* Backend_Uart_SubscribeTransmitTopics(BackendContext* context);
BackendBusLine* Backend_Uart_GetLine(BackendContext* context, uint8_t number);

// The one path of every chunk of bus bytes: received bytes are scanned, bytes
// to send are written to the line's port; then a received chunk is recorded
// (Backend_Logger_TakeRawData), the chunk goes to the Kelo/TCP clients in the
// data state on the line and is published on the line's raw topic. Recording
// and publishing happen whatever the other did; the first error is returned,
// a second one printed. `fromStream` is the stream that delivered the bytes
// (a serial port or a Kelo/TCP client; null for MQTT); it is not echoed back to.
[[nodiscard]] VmError* Backend_Uart_DataPath(BackendContext* context, BackendBusLine* line, ustream* fromStream,
                                             const uint8_t* bytes, size_t count, bool received);

// Keeps the packet list: updates the entry of the packet's kind or inserts it
// in order. `frame` is a complete packet as the scanner delivers it. Returns
// the entry, valid until the list changes.
const BackendPacketEntry* Backend_Uart_StorePacket(BackendContext* context, uint8_t line, const uint8_t* frame,
                                                  int64_t nowSeconds);
