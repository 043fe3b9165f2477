// The display-controller link of the backend: the RPC transport and the
// controller's events.
//
// On variants with a display controller "/dev/ttyS1" (115200 baud) carries
// COBS frames (a zero byte, the COBS of one CBOR item and its CRC-16/X-25,
// low byte first, a zero byte) between the backend and the controller:
//   request   [id (unsigned), method (unsigned), params (array)]
//   response  [id or null, error (integer) or null, results (array) or null]
// Exactly one request is on the line at a time; the others wait in one
// queue, oldest first:
//   - requests published on "rpc/request" by the display RPC clients,
//     [correlation, reply topic, method, params], relayed and answered on the
//     reply topic (only "rpc/response/..." and "webapi/parameterization/..."
//     are served) with [correlation, error, results]; at most
//     BACKEND_RPC_QUEUE_LIMIT of them wait;
//   - the backend's own requests (bus transmit, method 19; power data and
//     later users through Backend_UartRpc_EnqueueRequest), with room of their
//     own for BACKEND_RPC_OWN_QUEUE_LIMIT, so that no flood of relayed
//     requests keeps a bus write or the power data from the line.
// A relayed request that cannot be answered gets [correlation, code, null]
// on its reply topic ("rpc/error" without one): 32000 time-out (600 ms),
// 32001 not sent (queue full, malformed, line failed), 32002 answer not
// relayable. A response is taken when its id is the id in flight (a null id
// is taken as the answer in flight); late and repeated answers (the id of an
// earlier request) are dropped and the request in flight waits on; an id
// never sent fails the request in flight (32002 for a relayed one).
//
// While the line is idle the controller's event pin ("/sys/class/gpio/
// gpio15/value") is polled every 20 ms; when it reads "1" the event buffer
// is fetched (method 18) and its events acted upon: bus bytes enter the
// data path as received on line 1, boot, update and parameterization
// reports start task-runner jobs and write the progress files, the
// power-origin report runs the power-origin switch in a child process.
//
// Nothing here blocks the event loop: jobs run in the background, waits are
// timers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sds.h"
#include "vm-cbor-buffer.h"
#include "vm-cobs-stream.h"
#include "vm-error.h"

struct BackendContext;

enum : int { BACKEND_RPC_QUEUE_LIMIT = 32, BACKEND_RPC_OWN_QUEUE_LIMIT = 256 };
// The largest request accepted from MQTT (a storage write of 512 bytes with
// its header fits many times over).
enum : size_t { BACKEND_RPC_REQUEST_LIMIT = 4096 };

enum : int {
    BACKEND_RPC_ERROR_TIMEOUT = 32000,
    BACKEND_RPC_ERROR_NOT_SENT = 32001,
    BACKEND_RPC_ERROR_NOT_RELAYED = 32002,
};

// Sets up the link: opens `path` at 115200 baud, subscribes "rpc/request"
// (QoS 1) and starts the 20 ms timer (which, in test mode, only re-arms).
// The reset-to-defaults guard of the controller's menu is the setting
// vemra.hmi "resetGuard" (decimal; without it the controller's reset
// requests are refused). With `countPinToggles` every change of the event
// pin is counted into "/tmp/eventPinCounter".
[[nodiscard]] VmError* Backend_UartRpc_Start(BackendContext* context, const char* path, bool countPinToggles);
// Stops the timers, closes the line and frees the link; safe when not started.
void Backend_UartRpc_Stop(BackendContext* context);

// Queues one of the backend's own requests: `params` is the CBOR encoding of
// the params array. Fails with "RPC queue full" when BACKEND_RPC_OWN_QUEUE_LIMIT
// of the backend's own requests wait already. The response is checked and dropped.
[[nodiscard]] VmError* Backend_UartRpc_EnqueueRequest(BackendContext* context, uint64_t method,
                                                     const uint8_t* params, size_t length);
// Queues bus bytes to send (method 19, [0, bytes]).
[[nodiscard]] VmError* Backend_UartRpc_QueueTransmit(BackendContext* context, const uint8_t* bytes, size_t count);

// ---- what arrives from the controller ---------------------------------------------
// The link's reading of the controller's frames, without acting on them.

// One answer of the controller, [id or null, error or null, results or null].
struct BackendRpcResponse {
    bool IdIsNull;
    uint64_t Id;
    bool ErrorIsNull;
    int64_t ErrorCode;
    int32_t ResultsCount;  // -2 for null
};

// Reads one decoded frame: the CBOR item and its CRC-16/X-25 (low byte
// first), which is taken off the buffer. The results must hold exactly
// their items; on success the buffer's read position is at the first of
// them.
[[nodiscard]] VmError* Backend_UartRpc_ReadResponse(VmCborBuffer* frame, BackendRpcResponse* out);

// The controller's event buffer as it is fetched piece by piece: the offset
// of the next byte and the event being gathered.
struct BackendRpcEvents {
    uint16_t Offset;
    VmCobsStream Decoder;
    VmCborBuffer Buffer;
    bool TooLong;  // dropping the rest of an overlong event
};
// An event never outgrows the controller's 16-bit event buffer; a longer
// run of bytes without a frame end is a damaged stream, dropped as it comes.
enum : uint32_t { BACKEND_RPC_MAX_EVENT_LENGTH = 65536 };

// Called with each complete event (the buffer holds its CBOR item); an error
// is printed and the next event taken.
using BackendRpcEventHandler = VmError* (*)(VmCborBuffer* event, void* userData);

[[nodiscard]] VmError* Backend_UartRpc_InitializeEvents(BackendRpcEvents* events);
void Backend_UartRpc_FinalizeEvents(BackendRpcEvents* events);
// Takes the results of a get-event-buffer answer (the response's read
// position at its first result): [offset, bytes]. When the offset is not
// the one expected the controller's buffer has moved on and a partial event
// is dropped.
[[nodiscard]] VmError* Backend_UartRpc_TakeEventBuffer(BackendRpcEvents* events, VmCborBuffer* response,
                                                       int32_t resultsCount, BackendRpcEventHandler handler,
                                                       void* userData);

// One event, [type, params]:
//   1 bus bytes [line index, bytes]   2 reset to defaults [guard]
//   3 booted [changeset, ...] or []   4 update installed  5 update failed
//   6 parameterization ended          9 power origin [network or null]
// Other types are read as far as their type.
struct BackendRpcEvent {
    uint64_t Type;
    uint64_t LineIndex;
    sds Bytes;  // type 1; the caller frees it
    uint64_t Guard;
    uint64_t Changeset;
    bool Network;
};
[[nodiscard]] VmError* Backend_UartRpc_ReadEvent(VmCborBuffer* event, BackendRpcEvent* out);
