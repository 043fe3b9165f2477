// Errors of the system bus.
#include <libubus.h>

#include "vm-error.h"

VmError* Vm_Error_CreateUbusError(const char* file, int line, int status, sds prefix) {
    // The prefix is copied into the message first and freed after; a null prefix leaves ": " and
    // the status text.
    sds message = sdscatprintf(sdsempty(), "%s: %s", prefix != nullptr ? prefix : "", ubus_strerror(status));
    sdsfree(prefix);
    return Vm_Error_CreateError(file, line, nullptr, Vm_Error_GetUbusErrorCategory(), message);
}
