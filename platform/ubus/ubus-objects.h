// The platform's own bus objects: "session", "network.interface.<name>" and
// "iwinfo". Internal to the bus layer.
#pragma once

#include <json-c/json.h>
#include <stdint.h>

#include <string>

namespace ubus_objects {

// Run-time directory of the bus.
constexpr const char* kRunDir = "/var/run/ubus";

// Whether `path` names one of these objects (its methods may still fail).
bool IsBuiltin(const std::string& path);
// UBUS_STATUS_OK when the object exists now, else UBUS_STATUS_NOT_FOUND.
int Lookup(const std::string& path);
// Calls the method; *reply receives the answer (null: none). `deadline` is
// a monotonic time in ms, or -1 for none.
int Invoke(const std::string& path, const char* method, json_object* args, json_object** reply, int64_t deadline);

// Monotonic milliseconds.
int64_t NowMs();

}  // namespace ubus_objects
