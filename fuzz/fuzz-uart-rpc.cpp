// Fuzz target: what the display controller sends on its line, read as the
// backend's link reads it.
//
// The input is the line's byte stream (COBS frames of a CBOR answer and its
// CRC), decoded in chunks whose sizes come from the input. Each answer is
// checked as the link checks it; one that passes has results that end it
// exactly, so the reply relayed from it is one whole CBOR item. Each
// answer without an error is then taken as the answer to a fetch of the
// event buffer: its events (COBS frames of CBOR inside the byte string) are
// gathered across answers and each is read as the link reads it.
#include <stdint.h>
#include <stdlib.h>

#include "backend-uart-rpc.h"
#include "vm-cbor-buffer.h"
#include "vm-cobs-stream.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

struct Reader {
    VmCborBuffer Frame;
    VmCborBuffer Reply;
    BackendRpcEvents Events;
};

VmError* OnEvent(VmCborBuffer* event, void*) {
    Check(event->WriteIndex > 0 && event->WriteIndex <= BACKEND_RPC_MAX_EVENT_LENGTH);
    BackendRpcEvent e{};
    VmError* error = Backend_UartRpc_ReadEvent(event, &e);
    if (error == nullptr && e.Type == 1) Check(e.Bytes != nullptr);
    if (e.Type != 1) Check(e.Bytes == nullptr);
    sdsfree(e.Bytes);
    return error;
}

// The reply relayed for an answer: [correlation, error or null, results or null].
void CheckRelay(Reader* r, const BackendRpcResponse& answer) {
    VmCborBuffer* reply = &r->Reply;
    Vm_CborBuffer_Reset(reply);
    Check(Vm_CborBuffer_WriteArrayHead(reply, 3) == nullptr);
    Check(Vm_CborBuffer_WriteCString(reply, "c") == nullptr);
    Check((answer.ErrorIsNull ? Vm_CborBuffer_WriteNull(reply) : Vm_CborBuffer_WriteInteger(reply, answer.ErrorCode)) ==
          nullptr);
    if (answer.ResultsCount == -2) {
        Check(Vm_CborBuffer_WriteNull(reply) == nullptr);
    } else {
        Check(Vm_CborBuffer_WriteArrayHead(reply, answer.ResultsCount) == nullptr);
        const uint8_t* rest = nullptr;
        uint32_t restLength = 0;
        Vm_CborBuffer_GetBytes(&r->Frame, &rest, &restLength);
        Check(Vm_CborBuffer_Write(reply, rest, restLength) == nullptr);
    }
    Check(Vm_CborBuffer_Skip(reply) == nullptr && reply->ReadIndex == reply->WriteIndex);
}

VmError* OnFrameBytes(const uint8_t* bytes, size_t count, void* userData) {
    auto* r = (Reader*)userData;
    if (bytes != nullptr) return Vm_CborBuffer_Write(&r->Frame, bytes, count);
    if (r->Frame.WriteIndex >= 3) {
        BackendRpcResponse answer{};
        VmError* error = Backend_UartRpc_ReadResponse(&r->Frame, &answer);
        if (error == nullptr) {
            Check(answer.ResultsCount >= -2);
            CheckRelay(r, answer);
            if (answer.ErrorIsNull)
                error = Backend_UartRpc_TakeEventBuffer(&r->Events, &r->Frame, answer.ResultsCount, OnEvent, nullptr);
        }
        Vm_Error_FreeError(&error);
    }
    Vm_CborBuffer_Reset(&r->Frame);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Reader r;
    static bool ready = false;
    if (!ready) {
        Check(Vm_CborBuffer_Initialize(&r.Frame) == nullptr && Vm_CborBuffer_Initialize(&r.Reply) == nullptr);
        ready = true;
    }
    Vm_CborBuffer_Reset(&r.Frame);
    Check(Backend_UartRpc_InitializeEvents(&r.Events) == nullptr);
    VmCobsStream line;
    Check(Vm_CobsStream_Initialize(&line) == nullptr);
    const size_t chunk = size > 0 ? data[0] % 29 + 1 : 1;
    for (size_t at = 0; at < size; at += chunk) {
        VmError* error = Vm_CobsStream_Decode(&line, data + at, size - at < chunk ? size - at : chunk, OnFrameBytes, &r);
        Vm_Error_FreeError(&error);
    }
    Backend_UartRpc_FinalizeEvents(&r.Events);
    return 0;
}
