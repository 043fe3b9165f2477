// The WAN's connectivity, shared by the interface and VPN actions.
#pragma once

#include "sds.h"
#include "vm-error.h"

struct WorkerContext;

// 2 when `host` has an IPv4 address, else 1 when the fallback reachability
// host has one, else 0; through the system's name servers or the public
// one. Each look-up waits at most 1000 ms; one that gets no answer in time
// is an error ("Failed to get via hostname address", "Failed to get other
// hostname address").
[[nodiscard]] VmError* __GetNameserverReachability(const char* host, bool usePublicNameserver, int* outReachability);
// The uplink's score, 0 to 100 (see worker-wan.cpp), and its interface
// ("wan" or "wwan"; stays null without an uplink). `outInterface` may be null.
[[nodiscard]] VmError* __GetInterfaceConnectivity(WorkerContext* context, int* outScore, sds* outInterface);
