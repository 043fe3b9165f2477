/*
 * Packs each request as a CBOR array into one reused buffer and publishes it over the MQTT context
 * that the initializer stores. Initialization has to succeed before the first send.
 */
#include "vm-lpc.h"

#include "vm-cbor-buffer.h"

namespace {

struct LpcSender {
    VmMqttContext* Mqtt;
    VmCborBuffer Buffer;
};

LpcSender gSender;

}  // namespace

VmError* Vm_Lpc_Initialize(VmMqttContext* mqtt) {
    if (mqtt == nullptr)
        return VM_ERROR_APP("parameter error");
    // A repeated call keeps the buffer it already has and only replaces the context.
    if (gSender.Buffer.Bytes == nullptr)
        VM_TRY(Vm_CborBuffer_Initialize(&gSender.Buffer));
    gSender.Mqtt = mqtt;
    return nullptr;
}

VmError* Vm_Lpc_Send(uint32_t mode, int32_t value, uint32_t counter) {
    if (gSender.Mqtt == nullptr)
        return VM_ERROR_APP("Sender not initialized");
    VmCborBuffer* buffer = &gSender.Buffer;
    // The reset comes first, so that WriteIndex counts the bytes of this message alone when it is
    // published.
    VM_TRY(Vm_CborBuffer_Reset(buffer));
    VM_TRY(Vm_CborBuffer_WriteArrayHead(buffer, 3));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, mode));
    VM_TRY(Vm_CborBuffer_WriteInteger(buffer, value));
    VM_TRY(Vm_CborBuffer_WriteUInteger(buffer, counter));
    VM_TRY(Vm_Mqtt_Publish(gSender.Mqtt, VM_LPC_REQUEST_TOPIC, buffer->Bytes, int(buffer->WriteIndex), 0, false, nullptr));
    return nullptr;
}

void Vm_Lpc_Finalize(void) {
    Vm_CborBuffer_Finalize(&gSender.Buffer, nullptr);
    gSender.Mqtt = nullptr;
}
