// Power-control message sender.
//
// `LpcRequest`, published on "vemra/lpc/request" (QoS 0, not retained) by the
// Modbus/TCP server and the power forwarder and read by the backend, is a
// CBOR array of exactly 3 items:
//   [mode (unsigned): 0 none, 1 power target, 2 active-mode value,
//                     3 power limitation, 4 limitation time-out in seconds,
//    value (integer, scaled as the sender's mode says),
//    counter (unsigned): the sender's message counter, 0..23]
//
// One sender per process: the MQTT context to publish on and a reusable
// buffer, used from the process's one event-loop thread.
#pragma once

#include <stdint.h>

#include "vm-error.h"
#include "vm-mqtt.h"

#define VM_LPC_REQUEST_TOPIC "vemra/lpc/request"

enum : uint32_t {
    VM_LPC_MODE_NONE = 0,
    VM_LPC_MODE_POWER_TARGET = 1,
    VM_LPC_MODE_ACTIVE_VALUE = 2,
    VM_LPC_MODE_POWER_LIMITATION = 3,
    VM_LPC_MODE_LIMITATION_TIMEOUT = 4,
};

// Keeps the context for the sends; "parameter error" for a null one.
[[nodiscard]] VmError* Vm_Lpc_Initialize(VmMqttContext* mqtt);
// Publishes one LpcRequest; the value is written as the integer of its
// sign-extended form. "Sender not initialized" before Vm_Lpc_Initialize.
[[nodiscard]] VmError* Vm_Lpc_Send(uint32_t mode, int32_t value, uint32_t counter);
// Drops the context and frees the buffer.
void Vm_Lpc_Finalize(void);
