// The bus protocol engine of one bus line.
//
// The engine turns the bytes a line receives into events (packet header,
// packet frame, packet end, datagram) and runs at most one datagram action at
// a time: it sends a request datagram, waits for the matching reply, sends
// again after a time-out and finally reports the reply or the time-out to a
// completion callback. It owns no file descriptor, no timer and no heap
// memory: the caller hands it received bytes with the current time, calls
// `Vm_Kelo_HandleTimer` at least as often as the wake-up it returns (never
// more than 500 ms), and supplies the `Send` hook that puts bytes on the line.
// Without a `Send` hook nothing is transmitted (a listening-only engine).
//
// Wire formats. Every byte except the sync byte 0xAA has bit 7 clear;
// numbers are little-endian. The checksum of a run of bytes is
// (0x7F - sum) & 0x7F.
//
//   packet (protocol 0x10), header of 10 bytes:
//     0 sync 0xAA | 1-2 destination | 3-4 source | 5 protocol 0x10 |
//     6-7 command | 8 frame count (0..127) | 9 checksum of bytes 1..8
//   followed by frame-count frames of 6 bytes:
//     0-3 data with bit 7 cleared | 4 septet (bit i = bit 7 of data byte i) |
//     5 checksum of bytes 0..4
//
//   datagram (protocol 0x20), 16 bytes:
//     0 sync 0xAA | 1-2 destination | 3-4 source | 5 protocol 0x20 |
//     6-7 command | 8-9 value id (signed) | 10-13 value |
//     14 septet (bit i = bit 7 of byte 8 + i) | 15 checksum of bytes 1..14
//
// Times are a wrapping 32-bit millisecond counter supplied by the caller;
// every deadline is compared on the signed difference of two times.
//
// Callbacks run re-entrantly from `Vm_Kelo_HandleRxData` and
// `Vm_Kelo_HandleTimer` on the owner's (single) thread. The action slot is
// cleared before a completion callback runs, so the callback may start the
// next action; a handler may remove itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vm-error.h"

struct VmKeloContext;

// Event types.
constexpr uint32_t VM_KELO_EVENT_TIMER_TICK = 0;
constexpr uint32_t VM_KELO_EVENT_ACTION_TIMEOUT = 1;
constexpr uint32_t VM_KELO_EVENT_PACKET_HEADER = 2;
constexpr uint32_t VM_KELO_EVENT_PACKET_FRAME = 3;
constexpr uint32_t VM_KELO_EVENT_PACKET_END = 4;
constexpr uint32_t VM_KELO_EVENT_DATAGRAM = 5;

constexpr uint8_t VM_KELO_SYNC_BYTE = 0xAA;
constexpr uint8_t VM_KELO_PROTOCOL_PACKET = 0x10;
constexpr uint8_t VM_KELO_PROTOCOL_DATAGRAM = 0x20;
constexpr uint16_t VM_KELO_DEFAULT_SELF_ADDRESS = 0x0020;
constexpr uint32_t VM_KELO_DATAGRAM_SIZE = 16;
constexpr uint32_t VM_KELO_PACKET_HEADER_SIZE = 10;
constexpr uint32_t VM_KELO_PACKET_FRAME_SIZE = 6;
constexpr uint32_t VM_KELO_MAX_FRAME_COUNT = 127;
// The longest wait `Vm_Kelo_HandleTimer` ever asks for.
constexpr uint32_t VM_KELO_MAX_WAKEUP_MS = 500;

// One event of the line, built on the stack for each handler call; a handler
// must not keep it. Fields an event type does not use are zero.
struct VmKeloEvent {
    uint32_t Type;
    uint32_t Time;          // the engine's time when the event arose
    uint16_t Destination;   // types 2-5
    uint16_t Source;        // types 2-5
    uint8_t Protocol;       // 0x10 (types 2-4) or 0x20 (type 5)
    uint16_t Command;       // types 2-5
    uint8_t FrameCount;     // types 2-4
    uint8_t FrameIndex;     // 0xFF in a header, frame index in a frame, 0 at the end
    const uint8_t* FrameData;  // type 3: the four decoded data bytes, valid during the call
    uint32_t FrameDataLength;  // 4 in a frame event, else 0
    int16_t ValueId;        // type 5
    uint32_t Value;         // type 5
};

// Handlers, match and completion callbacks: (context, event, user data).
typedef VmError* (*VmKeloEventFunc)(VmKeloContext* context, const VmKeloEvent* event, void* userData);
// (Re)sends the request of the running action.
typedef VmError* (*VmKeloActionSendFunc)(VmKeloContext* context);
// Puts bytes on the line.
typedef VmError* (*VmKeloSendFunc)(VmKeloContext* context, const uint8_t* data, size_t length,
                                   void* userData);

// Copied into the context at initialisation.
struct VmKeloHooks {
    void* UserData;
    VmKeloSendFunc Send;  // null: nothing is sent
};

// Caller-owned, one per bus line; all state lives here.
struct VmKeloContext {
    VmKeloHooks Hooks;
    uint32_t Now;  // time of the latest HandleTimer / HandleRxData call
    uint16_t SelfAddress;
    VmKeloEventFunc EventHandler;
    void* EventHandlerUserData;

    // The action slot.
    bool IsActionActive;
    int32_t ActionTries;  // transmissions left, counting the one in progress
    uint32_t ActionTimeout;
    uint32_t ActionTimeoutIncrement;
    VmKeloActionSendFunc ActionSend;  // may be null
    VmKeloEventFunc ActionMatch;      // installed while the slot is occupied
    VmKeloEventFunc ActionDone;
    void* ActionUserData;
    uint32_t ActionDeadline;
    uint16_t PeerAddress;
    int16_t ValueId;
    uint32_t ValueIdHash;
    int8_t SubIndex;
    uint32_t Value;
    uint32_t BulkTransactionValue;

    // The receiver.
    uint8_t RxBuffer[24];  // the frame being received, sync byte first
    int32_t RxIndex;       // bytes held; -1 while idle
    uint8_t RxFrameIndex;  // latest good frame of the packet, 0xFF after the header
};

// Zeroes the context, copies the hooks (may be null), sets the time, the own
// address 0x0020 and an idle receiver. Cannot fail.
void Vm_Kelo_InitializeContext(VmKeloContext* context, const VmKeloHooks* hooks, uint32_t now);
// Nothing to free; exists for symmetry with the other contexts.
void Vm_Kelo_FinalizeContext(VmKeloContext* context, VmError** error);

// Installs the handler that receives every event of the line; null removes it.
// A second handler fails with "Unable to set multiple action handlers".
[[nodiscard]] VmError* Vm_Kelo_SetEventHandler(VmKeloContext* context, VmKeloEventFunc handler,
                                               void* userData);

// Feeds received bytes to the receiver. Events go first to the event handler,
// then to the running action's match callback; the first error of a callback
// stops the chunk (the rest is not looked at) and is returned. Corrupt input
// never fails: it is dropped until the next sync byte.
[[nodiscard]] VmError* Vm_Kelo_HandleRxData(VmKeloContext* context, uint32_t now, const uint8_t* data,
                                            size_t length);

// Dispatches a timer tick, repeats or times out the running action when its
// deadline has passed, and writes the wait until the next call (at most
// 500 ms) to `outWakeupMs` when given (left untouched on an error).
[[nodiscard]] VmError* Vm_Kelo_HandleTimer(VmKeloContext* context, uint32_t now, uint32_t* outWakeupMs);

// Builds one datagram and hands its 16 bytes to the `Send` hook. Addresses
// and command must keep bit 7 clear in each of their bytes (an Assert error
// otherwise, nothing sent); the datagram actions check the same before they
// start.
[[nodiscard]] VmError* Vm_Kelo_SendDatagram(VmKeloContext* context, uint16_t destination, uint16_t source,
                                            uint16_t command, int16_t valueId, uint32_t value);

// Starts an action with caller-supplied send (may be null) and match
// callbacks; negative tries, timeout or increment select 3 / 500 ms / 500 ms.
// The match callback completes the action by calling
// `Vm_Kelo_CompleteAction`. Fails with "Unable to start more than one action"
// while an action runs.
[[nodiscard]] VmError* Vm_Kelo_StartAction(VmKeloContext* context, int32_t tries, int32_t timeout,
                                           int32_t timeoutIncrement, VmKeloActionSendFunc send,
                                           VmKeloEventFunc match, VmKeloEventFunc done, void* userData);
// Frees the action slot, then calls the completion callback with `event`
// and returns its result.
[[nodiscard]] VmError* Vm_Kelo_CompleteAction(VmKeloContext* context, const VmKeloEvent* event);

// The named datagram actions. Each fails with "Unable to start more than one
// action" while an action runs, leaving that one undisturbed. A negative
// tries, timeout or increment selects the action's default: 3 tries, 500 ms,
// +500 ms (a request at 0, 500 and 1500 ms, time-out at 3000 ms) unless said
// otherwise. Requests go from `SelfAddress` to the peer; a reply must come
// from the peer to `SelfAddress`. A command "base | sub-index" ORs the
// sub-index, widened as a signed number, into the base. The completion
// callback receives the completing event: the reply datagram, the packet
// header (release), the free-bus datagram (wait) or a time-out (type 1). An
// error of the first transmission is returned with the action left running.

// Waits for any device to offer the bus (a datagram with command 0x0500);
// sends nothing; one try of `timeout` ms (20000 when negative).
[[nodiscard]] VmError* Vm_Kelo_WaitForFreeBus(VmKeloContext* context, int32_t timeout, VmKeloEventFunc done,
                                              void* userData);
// Sends 0x0600; completes on the next packet header from any device.
// Defaults 2 tries / 1500 ms / +0.
[[nodiscard]] VmError* Vm_Kelo_ReleaseBus(VmKeloContext* context, uint16_t peer, int32_t tries,
                                          int32_t timeout, int32_t timeoutIncrement, VmKeloEventFunc done,
                                          void* userData);
// Sends 0x0300|sub; completes on 0x0100|sub (the value) or 0x4300|sub
// (refused) with the same value id.
[[nodiscard]] VmError* Vm_Kelo_GetValueById(VmKeloContext* context, uint16_t peer, int16_t valueId,
                                            int8_t subIndex, int32_t tries, int32_t timeout,
                                            int32_t timeoutIncrement, VmKeloEventFunc done, void* userData);
// Sends 0x0200|sub with the value; completes on 0x0100|sub, same value id.
[[nodiscard]] VmError* Vm_Kelo_SetValueById(VmKeloContext* context, uint16_t peer, int16_t valueId,
                                            int8_t subIndex, uint32_t value, int32_t tries, int32_t timeout,
                                            int32_t timeoutIncrement, VmKeloEventFunc done, void* userData);
// Sends 0x1100 with the hash as value; completes on 0x0100, 0x1101 or
// 0x5100 carrying the same hash as value (the found id is in `ValueId`).
[[nodiscard]] VmError* Vm_Kelo_GetValueIdByIdHash(VmKeloContext* context, uint16_t peer, uint32_t hash,
                                                  int32_t tries, int32_t timeout, int32_t timeoutIncrement,
                                                  VmKeloEventFunc done, void* userData);
// Sends 0x1300; completes on 0x1301.
[[nodiscard]] VmError* Vm_Kelo_GetCaps1(VmKeloContext* context, uint16_t peer, int32_t tries, int32_t timeout,
                                        int32_t timeoutIncrement, VmKeloEventFunc done, void* userData);
// Sends 0x1400 with the value; completes on 0x1401.
[[nodiscard]] VmError* Vm_Kelo_BeginBulkValueTransaction(VmKeloContext* context, uint16_t peer, uint32_t value,
                                                         int32_t tries, int32_t timeout,
                                                         int32_t timeoutIncrement, VmKeloEventFunc done,
                                                         void* userData);
// Sends 0x1402; completes on 0x1403.
[[nodiscard]] VmError* Vm_Kelo_CommitBulkValueTransaction(VmKeloContext* context, uint16_t peer, int32_t tries,
                                                          int32_t timeout, int32_t timeoutIncrement,
                                                          VmKeloEventFunc done, void* userData);
// Sends 0x1500|sub with the value; completes on 0x1600|sub, same value id.
[[nodiscard]] VmError* Vm_Kelo_SetBulkValueById(VmKeloContext* context, uint16_t peer, int16_t valueId,
                                                int8_t subIndex, uint32_t value, int32_t tries,
                                                int32_t timeout, int32_t timeoutIncrement,
                                                VmKeloEventFunc done, void* userData);
// Sends 0x1A00|sub with the value; completes on 0x1B00|sub, same value id.
[[nodiscard]] VmError* Vm_Kelo_SetValueIfValidById(VmKeloContext* context, uint16_t peer, int16_t valueId,
                                                   int8_t subIndex, uint32_t value, int32_t tries,
                                                   int32_t timeout, int32_t timeoutIncrement,
                                                   VmKeloEventFunc done, void* userData);
