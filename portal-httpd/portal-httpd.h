// portal-httpd: the captive-portal responder behind the access point's
// port-80 redirect. Every request gets one of two fixed pages, chosen by the
// client's "uam" section in the run-time state tree (written by the web
// API's portal login and logoff): a redirect to the login page, or, within
// 30 seconds after a login, the success page.
//
// One client at a time. A client holds the responder for at most
// kPortalRequestTimeoutMs while it sends its request headers (at most
// kPortalMaxRequestBytes of them) and as long again while it takes the
// answer, so a silent, slow or endless client costs the others only that.
#pragma once

#include <stddef.h>

#include "sds.h"
#include "vm-error.h"

struct uci_context;

constexpr int kPortalPort = 8080;
constexpr int kPortalBacklog = 5;
constexpr size_t kPortalBufferStep = 4096;
constexpr size_t kPortalMaxRequestBytes = 32768;
constexpr int kPortalRequestTimeoutMs = 10000;
constexpr double kPortalSuccessSeconds = 30.0;

constexpr const char* kPortalRedirectTemplatePath = "/www/uam/page0.html";
constexpr const char* kPortalSuccessTemplatePath = "/www/uam/page4.html";
constexpr const char* kPortalLoginPageUrl = "https://192.168.240.1/uam/page1.html";

struct PortalContext {
    struct uci_context* State = nullptr;  // "/var/state", saves in "/var/run/vemra/.uci"
    sds RedirectTemplate = nullptr;       // body of every 302
    sds SuccessTemplate = nullptr;        // body of every 200
    int ServerFd = -1;
};

// Reads a request from the client until its headers end ("\r\n\r\n"). The
// buffer starts at 4096 zeroed bytes and grows by as much when full. Fails
// when the client closes first ("Unable to find end of headers"), when the
// headers pass kPortalMaxRequestBytes ("Request headers too long"), when
// they are not complete within timeoutMs ("Client sent no complete request
// in time") and when a read fails. On success the out holds every byte read
// (a body that came along included).
VmError* __ReadIncoming(int fd, int timeoutMs, sds* outIncoming);

// The one text form of an IPv4 or IPv6 address that clients are matched by:
// dotted IPv4, also for an IPv4-mapped IPv6 address ("::ffff:10.0.0.2" is
// "10.0.0.2"), else IPv6 as inet_ntop writes it. False (out empty) for a
// text that is no address.
bool __CanonicalAddress(const char* text, char* out, size_t outSize);

// The client's phase (1 must log in, 2 has just logged in, 0 anything else)
// and login time from the first "uam" section whose address is the key's;
// no section is phase 1 at time 0. The package is unloaded afterwards, so
// the next client sees the state tree as it then is.
VmError* __LookupClientState(struct uci_context* state, const char* key, int* outPhase, double* outTimestamp);

// The whole answer for the phase and login time at the time now (seconds):
// 200 with the success page, 302 to the login page, or for phase 0 no
// answer ("Unable to compose content").
VmError* __ComposeOutgoing(const PortalContext* context, int phase, double timestamp, double now, sds* outOutgoing);

// Writes all of it, within timeoutMs; a client that has gone is an error,
// never a signal.
VmError* __WriteAll(int fd, const char* bytes, size_t length, int timeoutMs);

// Accepts one client and answers it; its failures are its own.
VmError* __ServeClient(PortalContext* context);

// Start-up: state context, page templates, listening socket.
VmError* __StartPortal(PortalContext* context, int port);
void __FreePortal(PortalContext* context);
