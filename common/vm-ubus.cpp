/*
 * Makes one blocking bus call with JSON on both sides. The parameters are packed into a blob
 * buffer, the object path is resolved to an id, and the method is invoked with a callback that
 * turns the answer back into JSON. Callback and caller share a ReplyState on the caller's stack,
 * reached through the request's priv pointer. The answer passes to the caller only when no step
 * failed.
 */
#include "vm-ubus.h"

#include <stdlib.h>

namespace {

constexpr int kInvokeTimeoutMs = 30000;

struct ReplyState {
    json_object* Reply;
    VmError* Error;
};

// Converts by way of text: the blob is formatted as a JSON object and parsed again. Once an error
// is recorded, later messages are ignored, so the first error is the one reported.
void __OnReply(ubus_request* req, int, blob_attr* msg) {
    ReplyState* state = static_cast<ReplyState*>(req->priv);
    if (state->Error != nullptr || msg == nullptr) return;
    char* text = blobmsg_format_json(msg, true);
    if (text == nullptr) {
        state->Error = VM_ERROR_APP("Unable to format result JSON");
        return;
    }
    json_object* reply = json_tokener_parse(text);
    free(text);
    if (reply == nullptr) {
        state->Error = VM_ERROR_APP("Unable to parse result JSON");
        return;
    }
    // When more than one message arrives, the last one wins and the earlier object is released. On
    // the first message Reply is null, which json_object_put accepts.
    json_object_put(state->Reply);
    state->Reply = reply;
}

}  // namespace

VmError* Vm_Ubus_CreateMessageBuffer(blob_buf** outBuffer) {
    VM_ASSERT(outBuffer != nullptr);
    VM_ASSERT(*outBuffer == nullptr);
    // The memory must be zeroed, since blob_buf_init looks at fields of the structure before it
    // fills them.
    blob_buf* buf = static_cast<blob_buf*>(calloc(1, sizeof(blob_buf)));
    if (buf == nullptr) return VM_ERROR_APP("Unable to allocate message buffer");
    if (blob_buf_init(buf, 0) != 0) {
        free(buf);
        return VM_ERROR_APP("Unable to initialize message buffer");
    }
    *outBuffer = buf;
    return nullptr;
}

void Vm_Ubus_FreeMessageBuffer(blob_buf** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    // This releases only the data inside the buffer; the structure itself came from calloc and is
    // freed separately.
    blob_buf_free(*slot);
    free(*slot);
    *slot = nullptr;
}

VmError* Vm_Ubus_InvokeMethodWithJson(ubus_context* ubus, const char* objectPath, const char* methodName,
                                      json_object* params, json_object** outReply) {
    VM_ASSERT(outReply != nullptr);
    VM_ASSERT(*outReply == nullptr);
    blob_buf* buf = nullptr;
    VM_TRY(Vm_Ubus_CreateMessageBuffer(&buf));
    VmError* error = nullptr;
    uint32_t id = 0;
    ReplyState state{nullptr, nullptr};
    int status;
    // Each step runs only when the ones before it succeeded, and all failures meet at the clean-up
    // below instead of returning early. Null params leave the buffer empty.
    if (params != nullptr && !blobmsg_add_object(buf, params)) {
        error = VM_ERROR_APP("Unable to convert params to blob");
    } else if ((status = ubus_lookup_id(ubus, objectPath, &id)) != UBUS_STATUS_OK) {
        error = Vm_Error_CreateUbusError(__FILE__, __LINE__, status, sdsnew("Unable to lookup ubus section"));
    } else if ((status = ubus_invoke(ubus, id, methodName, buf->head, __OnReply, &state, kInvokeTimeoutMs)) !=
               UBUS_STATUS_OK) {
        error = Vm_Error_CreateUbusError(__FILE__, __LINE__, status, sdsnew("Unable to invoke ubus method"));
    } else if (state.Error != nullptr) {
        error = VM_ERROR_TRACE(state.Error);
        state.Error = nullptr;
    }
    // Still set when the callback recorded an error and the call itself then failed too: the bus
    // status is reported and this one is dropped.
    Vm_Error_FreeError(&state.Error);
    Vm_Ubus_FreeMessageBuffer(&buf);
    if (error != nullptr) {
        // A first message may have been parsed before a later step failed, so the object is
        // released and *outReply stays null.
        json_object_put(state.Reply);
        return error;
    }
    *outReply = state.Reply;
    return nullptr;
}
