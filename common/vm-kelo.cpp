/*
 * Turns the byte stream of a Kelo bus into events and runs one request at a time on that bus, with
 * retries and timeouts. Received bytes collect in the context until a header, frame or datagram is
 * complete and its checksum fits; the resulting event goes first to the event handler, then to the
 * match function of the running action. A match frees the action slot and calls the done function
 * with the reply, while Vm_Kelo_HandleTimer resends the request or ends the action with a timeout
 * event. The value operations share one template and differ in their DatagramAction record. No
 * clock is read here: time is the `now` last passed in with received data or a timer call.
 */
#include "vm-kelo.h"

#include <string.h>

namespace {

// RxIndex is both state and write position: -1 waits for a sync byte, 0 and up is where the next
// byte goes.
constexpr int32_t kRxIdle = -1;
constexpr int32_t kRxBufferSize = (int32_t)sizeof(VmKeloContext::RxBuffer);
// Tries include the first transmission. With these defaults a request goes out at 0, 500 and 1500
// ms and times out at 3000 ms, since the wait grows by the increment after each try.
constexpr int32_t kDefaultTries = 3;
constexpr int32_t kDefaultTimeoutMs = 500;
constexpr int32_t kDefaultIncrementMs = 500;
constexpr uint16_t kReleaseCommand = 0x0600;

// Chosen so that the covered bytes plus the checksum add up to 0x7F in the low seven bits: a sum
// of 0x85 gives 0x7A, and 0x85 + 0x7A = 0xFF. The result has bit 7 clear, as the receiver demands
// of what follows the sync byte.
uint8_t __Checksum(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return (uint8_t)((0x7Fu - sum) & 0x7Fu);
}

// Assembled byte by byte because the fields sit at odd offsets in the buffer and the host's byte
// order must not matter: 0x34, 0x12 gives 0x1234.
uint16_t __Le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift; a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t __Le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Sets bit 7 of bytes[i] wherever bit i of the septet is set.
void __RestoreHighBits(uint8_t* bytes, size_t count, uint8_t septet) {
    // Septet 0x05 turns 01 02 03 04 into 81 02 83 04.
    for (size_t i = 0; i < count; ++i)
        if (septet & (1u << i)) bytes[i] |= 0x80;
}

// The command "base | sub-index", the sub-index widened as a signed number.
uint16_t __WithSubIndex(uint16_t base, int8_t subIndex) { return (uint16_t)(base | (uint16_t)(int16_t)subIndex); }

// Whether the header bytes of a datagram (addresses and command) all keep
// bit 7 clear: only the payload bytes have their high bits carried aside, so
// a header byte with bit 7 set would break the frame on the wire.
bool __HeaderIs7Bit(uint16_t destination, uint16_t source, uint16_t command) {
    // One mask tests both bytes of all three words together: 0x0010 passes, 0x0080 and 0x8000 do
    // not.
    return ((destination | source | command) & 0x8080u) == 0;
}

// Signed distance from `now` to `deadline` on the wrapping clock.
int32_t __TimeUntil(uint32_t deadline, uint32_t now) { return (int32_t)(deadline - now); }

// Offers an event to the handler and then to the running action. An error from the handler ends
// the dispatch, so the action does not see that event and stays pending even if it was the awaited
// reply.
VmError* __Dispatch(VmKeloContext* context, const VmKeloEvent* event) {
    if (context->EventHandler != nullptr) {
        VmError* error = context->EventHandler(context, event, context->EventHandlerUserData);
        if (error != nullptr) return VM_ERROR_TRACE(error);
    }
    // Read after the handler ran: it may have started or ended an action.
    if (context->ActionMatch != nullptr) {
        // Match functions get no user data; the stored pointer belongs to the done function and is
        // handed over by Vm_Kelo_CompleteAction.
        VmError* error = context->ActionMatch(context, event, nullptr);
        if (error != nullptr) return VM_ERROR_TRACE(error);
    }
    return nullptr;
}

// Needs the first eight bytes of the buffer to be received. Packets and datagrams share this
// layout, so one reader serves both; fields it does not set are zero.
VmKeloEvent __HeaderFields(const VmKeloContext* context, uint32_t type) {
    VmKeloEvent event{};
    event.Type = type;
    event.Time = context->Now;
    event.Destination = __Le16(context->RxBuffer + 1);
    event.Source = __Le16(context->RxBuffer + 3);
    event.Protocol = context->RxBuffer[5];
    event.Command = __Le16(context->RxBuffer + 6);
    return event;
}

// Works after the last frame as well, because frames are stored behind the header and leave it
// intact.
VmKeloEvent __PacketEnd(const VmKeloContext* context) {
    VmKeloEvent end = __HeaderFields(context, VM_KELO_EVENT_PACKET_END);
    end.FrameCount = context->RxBuffer[8];
    return end;
}

// The receiver's state is settled before an event goes out, so an error of
// a callback leaves it consistent.
VmError* __OnPacketHeader(VmKeloContext* context) {
    const uint8_t* rx = context->RxBuffer;
    // A damaged header is dropped without an error or event, and reception waits for the next sync
    // byte.
    if (__Checksum(rx + 1, 8) != rx[9]) {
        context->RxIndex = kRxIdle;
        return nullptr;
    }
    // 0xFF stands for the position before the first frame; __OnPacketFrame counts on from it.
    context->RxFrameIndex = 0xFF;
    VmKeloEvent header = __HeaderFields(context, VM_KELO_EVENT_PACKET_HEADER);
    header.FrameCount = rx[8];
    header.FrameIndex = 0xFF;
    if (header.FrameCount != 0) return __Dispatch(context, &header);
    // A packet without frames is complete with its header, so the header and end events follow
    // each other directly.
    context->RxIndex = kRxIdle;
    VM_TRY(__Dispatch(context, &header));
    VmKeloEvent end = __PacketEnd(context);
    return __Dispatch(context, &end);
}

// Handles one frame of four data bytes, their septet and a checksum. A bad frame abandons the rest
// of the packet, so a receiver of events may see a header and some frames with no packet end.
VmError* __OnPacketFrame(VmKeloContext* context) {
    uint8_t* frame = context->RxBuffer + VM_KELO_PACKET_HEADER_SIZE;
    // The checksum covers the bytes as sent, so it must be tested before the high bits are put
    // back.
    if (__Checksum(frame, 5) != frame[5]) {
        context->RxIndex = kRxIdle;
        return nullptr;
    }
    context->RxFrameIndex++;
    __RestoreHighBits(frame, 4, frame[4]);
    VmKeloEvent event = __HeaderFields(context, VM_KELO_EVENT_PACKET_FRAME);
    event.FrameCount = context->RxBuffer[8];
    event.FrameIndex = context->RxFrameIndex;
    // Points into the receive buffer, which the next frame overwrites; a callback that needs the
    // data later has to copy it.
    event.FrameData = frame;
    event.FrameDataLength = 4;
    const bool isLast = context->RxFrameIndex + 1 == event.FrameCount;
    // Rewinding to the end of the header lets the next frame reuse the same space, so the buffer
    // holds one frame however many the packet has.
    context->RxIndex = isLast ? kRxIdle : (int32_t)VM_KELO_PACKET_HEADER_SIZE;
    VM_TRY(__Dispatch(context, &event));
    if (!isLast) return nullptr;
    VmKeloEvent end = __PacketEnd(context);
    return __Dispatch(context, &end);
}

// Checks a complete datagram, restores the six payload bytes and reports value id and value. The
// receiver goes idle first, which covers the bad checksum and a failing callback alike.
VmError* __OnDatagram(VmKeloContext* context) {
    uint8_t* rx = context->RxBuffer;
    context->RxIndex = kRxIdle;
    if (__Checksum(rx + 1, 14) != rx[15]) return nullptr;
    __RestoreHighBits(rx + 8, 6, rx[14]);
    VmKeloEvent event = __HeaderFields(context, VM_KELO_EVENT_DATAGRAM);
    event.ValueId = (int16_t)__Le16(rx + 8);
    event.Value = __Le32(rx + 10);
    return __Dispatch(context, &event);
}

VmError* __ReceiveByte(VmKeloContext* context, uint8_t byte) {
    // A sync byte restarts reception at any point, even inside a packet. It is tested before the
    // bit 7 rule, which abandons the current reception, and it is stored at index 0 like any other
    // accepted byte.
    if (byte == VM_KELO_SYNC_BYTE) {
        context->RxIndex = 0;
    } else if ((byte & 0x80) != 0 || context->RxIndex < 0 || context->RxIndex >= kRxBufferSize) {
        context->RxIndex = kRxIdle;
        return nullptr;
    }
    context->RxBuffer[context->RxIndex++] = byte;
    const int32_t held = context->RxIndex;
    // The protocol byte sits at index 5; until it has arrived, that place still holds a byte of an
    // earlier reception.
    if (held < 6) return nullptr;
    switch (context->RxBuffer[5]) {
        case VM_KELO_PROTOCOL_PACKET:
            // Does not fire again between frames: after the rewind to the header size, the next
            // byte already makes `held` one larger.
            if (held == (int32_t)VM_KELO_PACKET_HEADER_SIZE) return __OnPacketHeader(context);
            if (held == (int32_t)(VM_KELO_PACKET_HEADER_SIZE + VM_KELO_PACKET_FRAME_SIZE))
                return __OnPacketFrame(context);
            return nullptr;
        case VM_KELO_PROTOCOL_DATAGRAM:
            return held == (int32_t)VM_KELO_DATAGRAM_SIZE ? __OnDatagram(context) : nullptr;
        // The length of an unknown protocol is not known, so its remaining bytes are skipped up to
        // the next sync byte.
        default:
            context->RxIndex = kRxIdle;
            return nullptr;
    }
}

// ---- the action slot ----------------------------------------------------------

VmError* __EnsureNoActiveAction(const VmKeloContext* context) {
    // Both are tested because an action may be started without a match function; the flag alone
    // then marks the slot as taken.
    if (context->ActionMatch != nullptr || context->IsActionActive)
        return VM_ERROR_APP("Unable to start more than one action");
    return nullptr;
}

// Only negative arguments select the default. Zero is kept: zero tries still sends once, because
// the first transmission does not look at the count.
int32_t __OrDefault(int32_t argument, int32_t fallback) { return argument < 0 ? fallback : argument; }

struct ActionTiming {
    int32_t Tries, Timeout, Increment;
};

// Fills the slot (the caller has checked that it is free) and makes the
// first transmission.
VmError* __OccupySlot(VmKeloContext* context, ActionTiming timing, VmKeloActionSendFunc send,
                      VmKeloEventFunc match, VmKeloEventFunc done, void* userData) {
    // The slot is filled before the send, so the send function can read it. If the send fails, its
    // error is returned but the slot stays occupied, and later timer calls go on to retry or time
    // out.
    context->ActionTries = timing.Tries;
    context->ActionTimeout = (uint32_t)timing.Timeout;
    context->ActionTimeoutIncrement = (uint32_t)timing.Increment;
    context->ActionSend = send;
    context->ActionMatch = match;
    context->ActionDone = done;
    context->ActionUserData = userData;
    context->IsActionActive = true;
    // Counts from the context's last known time, not from a fresh clock reading.
    context->ActionDeadline = context->Now + context->ActionTimeout;
    if (send != nullptr) VM_TRY(send(context));
    return nullptr;
}

// A datagram action: its request and the replies that complete it.
enum class Field : uint8_t { Zero, ValueId, Value, Hash, BulkValue };

struct DatagramAction {
    uint16_t RequestCommand;
    Field RequestValueId;
    Field RequestValue;
    // Unused entries are 0. Matching stops at ReplyCommandCount, so they do not make command
    // 0x0000 a reply.
    uint16_t ReplyCommands[3];
    uint8_t ReplyCommandCount;
    bool UsesSubIndex;     // request and reply commands carry the sub-index
    bool MatchesValueId;   // the reply repeats the request's value id
    bool MatchesHash;      // the reply's value is the requested hash
};

// With sub-index 5 the request is 0x0305 and the replies are 0x0105 and 0x4305. Either one
// completes the action, so the done function must look at the event's command to tell them apart.
constexpr DatagramAction kGetValue{0x0300, Field::ValueId, Field::Zero, {0x0100, 0x4300}, 2, true, true, false};
constexpr DatagramAction kSetValue{0x0200, Field::ValueId, Field::Value, {0x0100}, 1, true, true, false};
// The value id is what is being asked for, so the reply is recognised by the hash it repeats in
// its value instead.
constexpr DatagramAction kGetValueIdByHash{0x1100, Field::Zero, Field::Hash, {0x0100, 0x1101, 0x5100}, 3,
                                           false, false, true};
constexpr DatagramAction kGetCaps1{0x1300, Field::Zero, Field::Zero, {0x1301}, 1, false, false, false};
constexpr DatagramAction kBeginBulk{0x1400, Field::Zero, Field::BulkValue, {0x1401}, 1, false, false, false};
constexpr DatagramAction kCommitBulk{0x1402, Field::Zero, Field::Zero, {0x1403}, 1, false, false, false};
constexpr DatagramAction kSetBulkValue{0x1500, Field::ValueId, Field::Value, {0x1600}, 1, true, true, false};
constexpr DatagramAction kSetValueIfValid{0x1A00, Field::ValueId, Field::Value, {0x1B00}, 1, true, true, false};

// Reads the context at the time of sending, so a retry repeats the parameters stored when the
// action started. The value id is widened with its sign and narrowed again by __SendRequest, which
// leaves -1 as -1.
uint32_t __FieldValue(const VmKeloContext* context, Field field) {
    switch (field) {
        case Field::ValueId: return (uint32_t)(int32_t)context->ValueId;
        case Field::Value: return context->Value;
        case Field::Hash: return context->ValueIdHash;
        case Field::BulkValue: return context->BulkTransactionValue;
        case Field::Zero: break;
    }
    return 0;
}

// The record is a template argument because the slot stores plain function pointers, which cannot
// carry a reference to it. Each record so gets its own send function, used for the first
// transmission and for retries.
template <const DatagramAction& A>
VmError* __SendRequest(VmKeloContext* context) {
    const uint16_t command = A.UsesSubIndex ? __WithSubIndex(A.RequestCommand, context->SubIndex) : A.RequestCommand;
    VM_TRY(Vm_Kelo_SendDatagram(context, context->PeerAddress, context->SelfAddress, command,
                                (int16_t)__FieldValue(context, A.RequestValueId),
                                __FieldValue(context, A.RequestValue)));
    return nullptr;
}

// Completes the action when the event is a datagram from the peer to this side with an expected
// command and, where the record asks for it, the same value id or hash. Anything else, timer ticks
// included, returns null and leaves the action waiting.
template <const DatagramAction& A>
VmError* __MatchReply(VmKeloContext* context, const VmKeloEvent* event, void*) {
    if (event->Type != VM_KELO_EVENT_DATAGRAM || event->Destination != context->SelfAddress ||
        event->Source != context->PeerAddress)
        return nullptr;
    bool isReply = false;
    for (uint8_t i = 0; i < A.ReplyCommandCount; ++i) {
        const uint16_t command =
            A.UsesSubIndex ? __WithSubIndex(A.ReplyCommands[i], context->SubIndex) : A.ReplyCommands[i];
        isReply = isReply || event->Command == command;
    }
    if (!isReply || (A.MatchesValueId && event->ValueId != context->ValueId) ||
        (A.MatchesHash && event->Value != context->ValueIdHash))
        return nullptr;
    return Vm_Kelo_CompleteAction(context, event);
}

struct ActionParameters {
    uint16_t Peer;
    int16_t ValueId;
    int8_t SubIndex;
    uint32_t Value;
    uint32_t Hash;
    uint32_t BulkValue;
};

// Stores the request's parameters in the context and occupies the slot. The checks come before the
// first write, so a refused start does not disturb the parameters of an action still running.
template <const DatagramAction& A>
VmError* __StartDatagramAction(VmKeloContext* context, const ActionParameters& parameters, int32_t tries,
                               int32_t timeout, int32_t increment, VmKeloEventFunc done, void* userData) {
    VM_ASSERT(context != nullptr);
    // Tested with the sub-index merged in, as that is what goes on the wire. Vm_Kelo_SendDatagram
    // has the same rule, but would apply it only after the slot was taken.
    VM_ASSERT(__HeaderIs7Bit(parameters.Peer, context->SelfAddress,
                             A.UsesSubIndex ? __WithSubIndex(A.RequestCommand, parameters.SubIndex) : A.RequestCommand));
    VM_TRY(__EnsureNoActiveAction(context));
    context->PeerAddress = parameters.Peer;
    context->ValueId = parameters.ValueId;
    context->SubIndex = parameters.SubIndex;
    context->Value = parameters.Value;
    context->ValueIdHash = parameters.Hash;
    context->BulkTransactionValue = parameters.BulkValue;
    const ActionTiming timing{__OrDefault(tries, kDefaultTries), __OrDefault(timeout, kDefaultTimeoutMs),
                              __OrDefault(increment, kDefaultIncrementMs)};
    VM_TRY(__OccupySlot(context, timing, __SendRequest<A>, __MatchReply<A>, done, userData));
    return nullptr;
}

// Accepts command 0x0500 from any sender to any destination; the addresses are not compared.
VmError* __MatchFreeBus(VmKeloContext* context, const VmKeloEvent* event, void*) {
    if (event->Type != VM_KELO_EVENT_DATAGRAM || event->Command != 0x0500) return nullptr;
    return Vm_Kelo_CompleteAction(context, event);
}

VmError* __SendRelease(VmKeloContext* context) {
    VM_TRY(Vm_Kelo_SendDatagram(context, context->PeerAddress, context->SelfAddress, kReleaseCommand, 0, 0));
    return nullptr;
}

// A release is not answered by a datagram of its own here: the first intact packet header from any
// device completes it.
VmError* __MatchAnyPacketHeader(VmKeloContext* context, const VmKeloEvent* event, void*) {
    if (event->Type != VM_KELO_EVENT_PACKET_HEADER) return nullptr;
    return Vm_Kelo_CompleteAction(context, event);
}

}  // namespace

// Must run before any other use of the context. It clears everything without calling a pending
// done function, and a null `hooks` leaves no send function, so datagrams are then dropped without
// an error.
void Vm_Kelo_InitializeContext(VmKeloContext* context, const VmKeloHooks* hooks, uint32_t now) {
    if (context == nullptr) return;
    memset(context, 0, sizeof(*context));
    if (hooks != nullptr) context->Hooks = *hooks;
    context->Now = now;
    context->SelfAddress = VM_KELO_DEFAULT_SELF_ADDRESS;
    // Zero would mean that the next byte belongs at index 0, so the cleared value would not make
    // the receiver wait for a sync byte.
    context->RxIndex = kRxIdle;
}

// Does not touch the context: a pending action is not completed and its done function is not
// called.
void Vm_Kelo_FinalizeContext(VmKeloContext* context, VmError** error) {
    VmError* localError = nullptr;
    Vm_Error_MoveOrFreeError(error, &localError);
}

VmError* Vm_Kelo_SetEventHandler(VmKeloContext* context, VmKeloEventFunc handler, void* userData) {
    VM_ASSERT(context != nullptr);
    if (handler == nullptr) {
        context->EventHandler = nullptr;
        context->EventHandlerUserData = nullptr;
        return nullptr;
    }
    // To replace a handler, clear it with null first; even setting the same one twice is refused.
    if (context->EventHandler != nullptr) return VM_ERROR_APP("Unable to set multiple action handlers");
    context->EventHandler = handler;
    context->EventHandlerUserData = userData;
    return nullptr;
}

// Chunks may be cut anywhere, since the receive state lives in the context between calls. An error
// from a callback ends the call at that byte, and the rest of the chunk is not processed.
VmError* Vm_Kelo_HandleRxData(VmKeloContext* context, uint32_t now, const uint8_t* data, size_t length) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(data != nullptr || length == 0);
    context->Now = now;
    for (size_t i = 0; i < length; ++i) {
        VmError* error = __ReceiveByte(context, data[i]);
        if (error != nullptr) return VM_ERROR_TRACE(error);
    }
    return nullptr;
}

// Sends a tick, handles at most one expiry of the running action and reports how long the caller
// may wait before the next call. An action started after this call may be due sooner than that.
VmError* Vm_Kelo_HandleTimer(VmKeloContext* context, uint32_t now, uint32_t* outWakeupMs) {
    VM_ASSERT(context != nullptr);
    context->Now = now;
    VmKeloEvent tick{};
    tick.Type = VM_KELO_EVENT_TIMER_TICK;
    tick.Time = now;
    VM_TRY(__Dispatch(context, &tick));

    // Looked at after the tick, whose callbacks may have ended or started an action. The signed
    // difference survives a clock wrap: deadline 0x00000010 at time 0xFFFFFFF0 is still 32 ms
    // ahead.
    if (context->IsActionActive && __TimeUntil(context->ActionDeadline, context->Now) <= 0) {
        context->ActionTries--;
        if (context->ActionTries < 1) {
            // Goes straight to the done function, not through the event handler. Apart from type
            // and time its fields are zero, so a done function must check the type before it uses
            // a value.
            VmKeloEvent timedOut{};
            timedOut.Type = VM_KELO_EVENT_ACTION_TIMEOUT;
            timedOut.Time = now;
            VM_TRY(Vm_Kelo_CompleteAction(context, &timedOut));
        } else {
            // Saturates so that a deadline always lies ahead on the signed clock.
            const uint64_t timeout = (uint64_t)context->ActionTimeout + context->ActionTimeoutIncrement;
            context->ActionTimeout = timeout > INT32_MAX ? (uint32_t)INT32_MAX : (uint32_t)timeout;
            // Counts from now and not from the old deadline, so a late timer call delays the
            // following tries instead of bunching them.
            context->ActionDeadline = context->Now + context->ActionTimeout;
            if (context->ActionSend != nullptr) VM_TRY(context->ActionSend(context));
        }
    }

    // Computed last, so that a retry's new deadline or an action started by the done function is
    // included. Zero asks for another call at once.
    uint32_t wakeup = VM_KELO_MAX_WAKEUP_MS;
    if (context->IsActionActive) {
        const int32_t left = __TimeUntil(context->ActionDeadline, context->Now);
        if (left < (int32_t)wakeup) wakeup = left < 0 ? 0 : (uint32_t)left;
    }
    if (outWakeupMs != nullptr) *outWakeupMs = wakeup;
    return nullptr;
}

// Builds a datagram and passes it to the send hook. This is the counterpart of __OnDatagram and
// must keep the same offsets, septet and checksum range.
VmError* Vm_Kelo_SendDatagram(VmKeloContext* context, uint16_t destination, uint16_t source, uint16_t command,
                              int16_t valueId, uint32_t value) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(__HeaderIs7Bit(destination, source, command));
    if (context->Hooks.Send == nullptr) return nullptr;
    const uint16_t id = (uint16_t)valueId;
    uint8_t datagram[VM_KELO_DATAGRAM_SIZE] = {
        VM_KELO_SYNC_BYTE,
        (uint8_t)destination, (uint8_t)(destination >> 8),
        (uint8_t)source, (uint8_t)(source >> 8),
        VM_KELO_PROTOCOL_DATAGRAM,
        (uint8_t)command, (uint8_t)(command >> 8),
        (uint8_t)id, (uint8_t)(id >> 8),
        (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24),
        0, 0,
    };
    // Value id 0x0080 and value 0x000000FF give the bytes 80 00 FF 00 00 00; bits 0 and 2 are
    // noted, so the septet is 0x05 and the bytes become 00 00 7F 00 00 00.
    uint8_t septet = 0;
    for (int i = 0; i < 6; ++i) {
        if (datagram[8 + i] & 0x80) {
            datagram[8 + i] &= 0x7F;
            septet |= (uint8_t)(1u << i);
        }
    }
    datagram[14] = septet;
    // Computed last because it covers the cleared bytes and the septet; the sync byte is left out.
    datagram[15] = __Checksum(datagram + 1, 14);
    // The bytes live on this function's stack, so a hook that sends later has to copy them.
    VM_TRY(context->Hooks.Send(context, datagram, sizeof(datagram), context->Hooks.UserData));
    return nullptr;
}

// Runs an action with the caller's own functions. Without `match` it ends by timeout or by a
// direct call of Vm_Kelo_CompleteAction; without `send` the tries only extend the wait.
VmError* Vm_Kelo_StartAction(VmKeloContext* context, int32_t tries, int32_t timeout, int32_t timeoutIncrement,
                             VmKeloActionSendFunc send, VmKeloEventFunc match, VmKeloEventFunc done,
                             void* userData) {
    VM_ASSERT(context != nullptr);
    VM_TRY(__EnsureNoActiveAction(context));
    const ActionTiming timing{__OrDefault(tries, kDefaultTries), __OrDefault(timeout, kDefaultTimeoutMs),
                              __OrDefault(timeoutIncrement, kDefaultIncrementMs)};
    VM_TRY(__OccupySlot(context, timing, send, match, done, userData));
    return nullptr;
}

// Ends the running action, for a reply and a timeout alike. With an empty slot it does nothing.
VmError* Vm_Kelo_CompleteAction(VmKeloContext* context, const VmKeloEvent* event) {
    VM_ASSERT(context != nullptr);
    // The slot is copied and emptied before the done function runs, so that function can start the
    // next action at once and nothing afterwards wipes it. An error it returns finds the slot
    // already free.
    VmKeloEventFunc done = context->ActionDone;
    void* userData = context->ActionUserData;
    context->ActionDone = nullptr;
    context->ActionUserData = nullptr;
    context->IsActionActive = false;
    context->ActionSend = nullptr;
    context->ActionMatch = nullptr;
    if (done != nullptr) VM_TRY(done(context, event, userData));
    return nullptr;
}

// Only listens: there is no send function and a single try, so the whole wait is one timeout, 20
// seconds by default.
VmError* Vm_Kelo_WaitForFreeBus(VmKeloContext* context, int32_t timeout, VmKeloEventFunc done, void* userData) {
    VM_ASSERT(context != nullptr);
    VM_TRY(__EnsureNoActiveAction(context));
    const ActionTiming timing{1, __OrDefault(timeout, 20000), 0};
    VM_TRY(__OccupySlot(context, timing, nullptr, __MatchFreeBus, done, userData));
    return nullptr;
}

// By default sends at 0 and 1500 ms and times out at 3000 ms, as the increment is zero.
VmError* Vm_Kelo_ReleaseBus(VmKeloContext* context, uint16_t peer, int32_t tries, int32_t timeout,
                            int32_t timeoutIncrement, VmKeloEventFunc done, void* userData) {
    VM_ASSERT(context != nullptr);
    VM_ASSERT(__HeaderIs7Bit(peer, context->SelfAddress, kReleaseCommand));
    VM_TRY(__EnsureNoActiveAction(context));
    context->PeerAddress = peer;
    const ActionTiming timing{__OrDefault(tries, 2), __OrDefault(timeout, 1500), __OrDefault(timeoutIncrement, 0)};
    VM_TRY(__OccupySlot(context, timing, __SendRelease, __MatchAnyPacketHeader, done, userData));
    return nullptr;
}

VmError* Vm_Kelo_GetValueById(VmKeloContext* context, uint16_t peer, int16_t valueId, int8_t subIndex,
                              int32_t tries, int32_t timeout, int32_t timeoutIncrement, VmKeloEventFunc done,
                              void* userData) {
    return __StartDatagramAction<kGetValue>(context, {peer, valueId, subIndex, 0, 0, 0}, tries, timeout,
                                            timeoutIncrement, done, userData);
}

// The reply is 0x0100 with the same sub-index and value id; its value is not compared with the one
// sent, which is left to the done function.
VmError* Vm_Kelo_SetValueById(VmKeloContext* context, uint16_t peer, int16_t valueId, int8_t subIndex,
                              uint32_t value, int32_t tries, int32_t timeout, int32_t timeoutIncrement,
                              VmKeloEventFunc done, void* userData) {
    return __StartDatagramAction<kSetValue>(context, {peer, valueId, subIndex, value, 0, 0}, tries, timeout,
                                            timeoutIncrement, done, userData);
}

VmError* Vm_Kelo_GetValueIdByIdHash(VmKeloContext* context, uint16_t peer, uint32_t hash, int32_t tries,
                                    int32_t timeout, int32_t timeoutIncrement, VmKeloEventFunc done,
                                    void* userData) {
    return __StartDatagramAction<kGetValueIdByHash>(context, {peer, 0, 0, 0, hash, 0}, tries, timeout,
                                                    timeoutIncrement, done, userData);
}

VmError* Vm_Kelo_GetCaps1(VmKeloContext* context, uint16_t peer, int32_t tries, int32_t timeout,
                          int32_t timeoutIncrement, VmKeloEventFunc done, void* userData) {
    return __StartDatagramAction<kGetCaps1>(context, {peer, 0, 0, 0, 0, 0}, tries, timeout, timeoutIncrement,
                                            done, userData);
}

// The value travels in its own context field, BulkTransactionValue, and the reply 0x1401 is
// accepted whatever value id or value it carries.
VmError* Vm_Kelo_BeginBulkValueTransaction(VmKeloContext* context, uint16_t peer, uint32_t value, int32_t tries,
                                           int32_t timeout, int32_t timeoutIncrement, VmKeloEventFunc done,
                                           void* userData) {
    return __StartDatagramAction<kBeginBulk>(context, {peer, 0, 0, 0, 0, value}, tries, timeout,
                                             timeoutIncrement, done, userData);
}

VmError* Vm_Kelo_CommitBulkValueTransaction(VmKeloContext* context, uint16_t peer, int32_t tries,
                                            int32_t timeout, int32_t timeoutIncrement, VmKeloEventFunc done,
                                            void* userData) {
    return __StartDatagramAction<kCommitBulk>(context, {peer, 0, 0, 0, 0, 0}, tries, timeout, timeoutIncrement,
                                              done, userData);
}

// Differs from Vm_Kelo_SetValueById in its commands: request 0x1500 and reply 0x1600, both with
// the sub-index merged in. It does not check that a bulk transaction was begun.
VmError* Vm_Kelo_SetBulkValueById(VmKeloContext* context, uint16_t peer, int16_t valueId, int8_t subIndex,
                                  uint32_t value, int32_t tries, int32_t timeout, int32_t timeoutIncrement,
                                  VmKeloEventFunc done, void* userData) {
    return __StartDatagramAction<kSetBulkValue>(context, {peer, valueId, subIndex, value, 0, 0}, tries, timeout,
                                                timeoutIncrement, done, userData);
}

VmError* Vm_Kelo_SetValueIfValidById(VmKeloContext* context, uint16_t peer, int16_t valueId, int8_t subIndex,
                                     uint32_t value, int32_t tries, int32_t timeout, int32_t timeoutIncrement,
                                     VmKeloEventFunc done, void* userData) {
    return __StartDatagramAction<kSetValueIfValid>(context, {peer, valueId, subIndex, value, 0, 0}, tries,
                                                   timeout, timeoutIncrement, done, userData);
}
