/*
 * Fills a polling context from JSON and then, poll by poll, turns Modbus registers into MQTT power
 * messages. vmg_read_config comes first, because vmg_poll takes the register address, data type,
 * byte order and unit from the context. A reading is decoded, scaled by its unit and cut to an
 * integer, then numbered, encoded and published by vmg_send_power_value. The message counter, the
 * state of the link and the countdown of failed reads live in the context between polls.
 */
#include <json-c/json.h>
#include <math.h>
#include <stdlib.h>

#include "vmg.h"

namespace {

// Value 0 with mode 0, where a real reading goes out with mode 2, so a measured 0 remains
// distinguishable.
void __SendNoValue(VmgContext* context) { vmg_send_power_value(context, 0, 0); }

}  // namespace

bool vmg_send_power_value(VmgContext* context, int32_t value, uint32_t mode) {
    // Runs from 0 to 23 and starts over: 23 is followed by 0. It advances even if encoding or
    // publishing then fails.
    context->Counter = (context->Counter + 1) % 24;
    uint8_t message[16];
    size_t length = vmg_encode_power_message(message, sizeof message, mode, value, context->Counter);
    // A length of 3 or less is treated as a failed encoding, and nothing is published.
    if (length <= 3 || context->Mqtt == nullptr) return false;
    return vmg_mqtt_publish(context->Mqtt, context->Mqtt->Topic, message, length);
}

// Stops at the first setting it rejects, with the earlier ones already stored, so after false the
// context is only partly filled and must not be polled.
bool vmg_read_config(json_object* document, VmgContext* context) {
    if (!vmg_check(document != nullptr && json_object_is_type(document, json_type_object),
                   "[vmg] configuration is not a JSON object"))
        return false;
    // A host already in the context wins over the one in the document.
    if (context->Host == nullptr) vmg_set_text(&context->Host, jsoncfg_get_string(document, "host"));
    int16_t value = 0;
    if (!vmg_check(context->Host != nullptr, "[vmg] missing 'host'")) return false;
    if (!vmg_check(jsoncfg_get_short(document, "deviceId", &value), "[vmg] missing 'deviceId'")) return false;
    context->DeviceId = (uint16_t)value;
    // 502, the standard Modbus TCP port, stands when no port is given. One that is given but does
    // not convert is an error and does not fall back to it.
    value = 502;
    int64_t given = 0;
    if (jsoncfg_get_int64(document, "port", &given) &&
        !vmg_check(jsoncfg_get_short(document, "port", &value), "[vmg] invalid 'port'"))
        return false;
    context->Port = (uint16_t)value;
    if (!vmg_check(jsoncfg_get_short(document, "unit", &value), "[vmg] missing 'unit'")) return false;
    context->Unit = (uint16_t)value;
    double number = jsoncfg_get_double(document, "factor");
    // NaN from the getter selects the default, here and for the two intervals below.
    context->Factor = isnan(number) ? 1.0f : (float)number;
    // Together with LastSuccess at 0 this makes the first read open an initial connection rather
    // than a reconnection.
    context->Lost = false;
    context->LastSuccess = 0;
    number = jsoncfg_get_double(document, "pollInterval");
    context->PollInterval = isnan(number) ? 10.0 : number;
    number = jsoncfg_get_double(document, "reconnectInterval");
    if (isnan(number)) context->ReconnectInterval = 10000;
    else if (!vmg_check(vmg_seconds_to_ms(number, &context->ReconnectInterval), "[vmg] invalid 'reconnectInterval'"))
        return false;
    vmg_logf(VMG_CONFIG, "[modbus] Modbus host %s:%d, pollInterval %.3fs, reconnectInterval %.3fs", context->Host,
             context->Port, context->PollInterval, context->ReconnectInterval / 1000.0);
    context->RegisterReadWrite = jsoncfg_get_bool(document, "registerReadWrite") != 0;
    if (!vmg_check(jsoncfg_get_short(document, "valueRegister", &value), "[vmg] missing 'valueRegister'"))
        return false;
    context->ValueRegister = (uint16_t)value;
    const char* typeName = jsoncfg_get_string(document, "dataType");
    context->DataType = vmg_data_type_from_name(typeName);
    if (!vmg_check(context->DataType != VMG_UNKNOWN_TYPE, "[vmg] unknown 'dataType' %s",
                   typeName != nullptr ? typeName : "(missing)"))
        return false;
    context->BigEndian = jsoncfg_get_bool(document, "bigEndian") != 0;
    if (!vmg_check(jsoncfg_get_short(document, "scalingRegister", &value), "[vmg] missing 'scalingRegister'"))
        return false;
    context->ScalingRegister = (uint16_t)value;
    return true;
}

// Has the signature of a scheduler callback; data must be the VmgContext that vmg_read_config
// filled.
void vmg_poll(void* data) {
    VmgContext* context = (VmgContext*)data;
    int count = vmg_data_type_registers(context->DataType);
    // Room for four registers, so no data type may need more.
    uint16_t registers[4] = {};
    bool ok = vmg_modbus_read_input_registers(context, context->ValueRegister, count, registers);
    // A failed read always leaves Lost set and a good one leaves it clear, so one success restores
    // the 3. From 3, failures in a row count 2, 1, 0, and the third sends the message without a
    // value; shorter gaps send nothing.
    if (context->Lost && context->FailureCountdown > 0) context->FailureCountdown--;
    else context->FailureCountdown = 3;
    if (!ok) {
        if (context->FailureCountdown == 0) {
            __SendNoValue(context);
            context->FailureCountdown = -1;
        }
        vmg_logf(VMG_WARNING, "could not get value from modbus address %d", context->ValueRegister);
        return;
    }
    double value = vmg_decode_registers(context->DataType, registers, context->BigEndian);
    vmg_logf(VMG_FINEST, "[vmg] got %d modbus value starting at %d => %f", count, context->ValueRegister, value);
    // A decoded 1.5 is sent as 1500 for unit 47 and as 1500000 for unit 48; with other units the
    // number goes out unscaled after the warning.
    if (context->Unit == 47) value *= 1000;
    else if (context->Unit == 48) value *= 1000000;
    else vmg_logf(VMG_WARNING, "unhandled unit %d; ignoring", context->Unit);
    // Truncation toward zero; what has no 32-bit integer form is no value.
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        vmg_logf(VMG_WARNING, "value %f of modbus address %d cannot be sent", value, context->ValueRegister);
        __SendNoValue(context);
        return;
    }
    vmg_send_power_value(context, (int32_t)value, 2);
}

