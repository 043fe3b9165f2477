// usock: one call that makes a connected or listening TCP or UDP socket.
//
// `usock(type, host, service)`: `type` is USOCK_TCP or USOCK_UDP, or-ed with
// the flags below. A server binds to host (all addresses when host is null)
// and, for TCP, listens with address reuse; a client connects to host. The
// first address of host that works is used, in the resolver's order. Returns
// the descriptor (close-on-exec), or -1 with errno set.
#pragma once

#define USOCK_TCP 0
#define USOCK_UDP 1

#define USOCK_SERVER 0x0100    // bind (and listen) instead of connect
#define USOCK_NONBLOCK 0x0200  // non-blocking; a client's connect may still be in progress
#define USOCK_NUMERIC 0x0400   // host is a numeric address: no name lookup
#define USOCK_IPV4ONLY 0x0800
#define USOCK_IPV6ONLY 0x1000  // on an IPv6 socket, also no IPv4-mapped traffic

int usock(int type, const char* host, const char* service);
