// What the network actions share: the default route, the interfaces'
// devices, the captive-portal redirect and the run-time state section.
#pragma once

#include "sds.h"
#include "vm-error.h"

struct WorkerContext;
struct uci_context;
struct uci_ptr;

// The device of the default route with a gateway: "eth0", "apcli0", or
// null when neither has one. Reads "/proc/net/route".
[[nodiscard]] VmError* __GetDefaultGateway(sds* outDevice);
// The same for a route table's text (the last selecting line wins).
[[nodiscard]] VmError* Worker_ParseDefaultGateway(const char* routeTable, sds* outDevice);

// The "device" of an interface's status on the system bus; empty when the
// call fails or the answer has none.
[[nodiscard]] VmError* __GetInterfaceDeviceName(WorkerContext* context, const char* interface, sds* outDevice);
[[nodiscard]] VmError* __GetWifiApDeviceName(WorkerContext* context, sds* outDevice);
[[nodiscard]] VmError* __GetWifiStaDeviceName(WorkerContext* context, sds* outDevice);

// Whether a text may stand as a network device name on a command line:
// 1 to 15 letters, digits, ".", "_" or "-", not starting with "-".
bool Worker_IsValidDeviceName(const char* name);

// The access point's port-80 redirect to the captive portal.
[[nodiscard]] VmError* __InstallPortalRedirect(WorkerContext* context);
[[nodiscard]] VmError* __RemovePortalRedirect(WorkerContext* context);

// The state tree's package "vemra" with the named section, made when missing.
[[nodiscard]] VmError* __PrepareStateSectionNamed(uci_context* state, const char* section, uci_ptr* outPtr);
