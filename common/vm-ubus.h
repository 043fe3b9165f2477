// One synchronous call of a bus method, JSON in and out.
#pragma once

#include <json-c/json.h>
#include <libubox/blobmsg_json.h>
#include <libubus.h>

#include "vm-error.h"

// Calls `methodName` of the object at `objectPath` with the members of
// `params` (null: none) and waits at most 30 s. *outReply receives the
// answer as a new object the caller owns, or stays null when the method
// answered without data. A failed look-up or call is a "Ubus" error with the
// bus's status text.
VmError* Vm_Ubus_InvokeMethodWithJson(struct ubus_context* ubus, const char* objectPath, const char* methodName,
                                      json_object* params, json_object** outReply);

// A new, initialised message buffer; and its release (the slot is cleared,
// a null or empty slot ignored).
VmError* Vm_Ubus_CreateMessageBuffer(struct blob_buf** outBuffer);
void Vm_Ubus_FreeMessageBuffer(struct blob_buf** slot);
