// The responder's serving loop: start-up, one client at a time, the
// client's state from the run-time state tree.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <uci.h>

#include "portal-httpd.h"
#include "vm-guards.h"
#include "vm-sds-utils.h"
#include "vm-uci.h"

namespace {

// Unloads the package when the lookup is done, whatever it found.
struct UnloadGuard {
    // Borrowed: the guard unloads the package but leaves the context itself to __FreePortal.
    uci_context* State;
    ~UnloadGuard() {
        // Leaving the package loaded would let the next lookup answer from the old copy instead of
        // the files. A failed unload is only printed, since a destructor has no way to return it.
        VmError* error = Vm_Uci_UnloadPackage(State, "vemra");
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
};

// "1" and "2" are phases; any other text or none is 0.
int __ParsePhase(const char* text) {
    // The whole text has to match, so "10" or " 1" is phase 0, which __ComposeOutgoing refuses to
    // answer.
    if (text != nullptr && strcmp(text, "1") == 0) return 1;
    if (text != nullptr && strcmp(text, "2") == 0) return 2;
    return 0;
}

// Seconds since the epoch as strtod reads them; a missing or empty text, or
// one with anything left after the number, is 0.
double __ParseTimestamp(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    char* end = nullptr;
    double value = strtod(text, &end);
    // "1700000000" ends at its terminator and counts; "1700000000x" stops at the x and gives 0.
    // Text with no number leaves end at its first character, which also gives 0. At time 0 a phase
    // 2 client is long past the success window and is redirected.
    return *end == '\0' ? value : 0;
}

// Wall clock, not monotonic, because the result is compared with a stored epoch time. 5 s and
// 250000 us become 5.25.
double __WallClockSeconds() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

// Reads a page whole; why it could not is printed.
bool __LoadTemplate(const char* path, sds* out) {
    // The error ends here; the caller reports its own, so the log shows both the cause and the
    // page concerned.
    VmError* error = Vm_SdsUtils_ReadWholeFile(path, out);
    if (error == nullptr) return true;
    Vm_Error_PrintError(error);
    Vm_Error_FreeError(&error);
    return false;
}

}  // namespace

// The outs are written only when nullptr is returned; on an error they keep what the caller put
// there.
VmError* __LookupClientState(uci_context* state, const char* key, int* outPhase, double* outTimestamp) {
    VM_ASSERT(state != NULL && key != NULL && outPhase != NULL && outTimestamp != NULL);
    // Declared ahead of the lookup so that every return below unloads, the failing ones included.
    // Sections and option strings belong to the package, so they must be turned into plain numbers
    // before this function returns.
    UnloadGuard unload{state};
    uci_ptr lookup{};
    lookup.package = "vemra";
    // UCI_OK alone is not enough: libuci also returns it when the element was not found, and then
    // leaves UCI_LOOKUP_COMPLETE unset. lookup.p may be used only after both tests.
    if (uci_lookup_ptr(state, &lookup, nullptr, false) != UCI_OK || !(lookup.flags & UCI_LOOKUP_COMPLETE))
        return VM_ERROR_APP("Unable to lookup package");
    // The web API stores the address as its web server gave it; both sides
    // are compared in one text form, so "::ffff:10.0.0.2" is "10.0.0.2".
    char wanted[INET6_ADDRSTRLEN];
    if (!__CanonicalAddress(key, wanted, sizeof wanted)) return VM_ERROR_APP("Unable to parse client address");
    uci_section* found = nullptr;
    uci_element* e;
    uci_foreach_element(&lookup.p->sections, e) {
        uci_section* s = uci_to_section(e);
        if (strcmp(s->type, "uam") != 0) continue;
        char address[INET6_ADDRSTRLEN];
        // A section with no address option, or with one that does not parse, is passed over and
        // does not fail the lookup.
        if (__CanonicalAddress(uci_lookup_option_string(state, s, "address"), address, sizeof address) &&
            strcmp(address, wanted) == 0) {
            // Stops at the first match, so a later section with the same address has no effect.
            found = s;
            break;
        }
    }
    // An unknown client is the normal case of someone who has not logged in yet, so it is no error
    // and leads to the redirect.
    if (found == nullptr) {
        VM_LOG_DEBUG("No uam section for %s", key);
        *outPhase = 1;
        *outTimestamp = 0;
        return nullptr;
    }
    VM_LOG_DEBUG("Found uam section %s for %s", found->e.name != nullptr ? found->e.name : "?", key);
    *outPhase = __ParsePhase(uci_lookup_option_string(state, found, "phase"));
    *outTimestamp = __ParseTimestamp(uci_lookup_option_string(state, found, "timestamp"));
    return nullptr;
}

// The answer depends on the peer's address and stored state alone; the request is read to its end
// but its contents are never looked at. Any VM_TRY that fails ends this client without an answer.
VmError* __ServeClient(PortalContext* context) {
    VM_ASSERT(context != NULL);
    VM_LOG_DEBUG("Accepting client");
    // Large enough for any address family the kernel may report.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // Waits without limit for a client; the time limits start only with the read below.
    FdGuard client(accept4(context->ServerFd, (sockaddr*)&peer, &peerLength, SOCK_CLOEXEC));
    if (client.Fd < 0) return VM_ERROR_POSIX("Unable to accept client socket");
    SdsGuard key;
    VM_TRY(Vm_SdsUtils_FormatAddress((sockaddr*)&peer, nullptr, &key.Text));
    VM_LOG_DEBUG("Client %s", key.Text);
    SdsGuard incoming;
    VM_TRY(__ReadIncoming(client.Fd, kPortalRequestTimeoutMs, &incoming.Text));
    int phase = 0;
    double timestamp = 0;
    // Looked up after the request has arrived, so a login stored while the client was still
    // sending already counts.
    VM_TRY(__LookupClientState(context->State, key.Text, &phase, &timestamp));
    SdsGuard outgoing;
    VM_TRY(__ComposeOutgoing(context, phase, timestamp, __WallClockSeconds(), &outgoing.Text));
    VM_LOG_DEBUG("Writing %zu bytes", sdslen(outgoing.Text));
    // Gets a fresh time limit, so reading and writing together may take up to 20 seconds.
    VM_TRY(__WriteAll(client.Fd, outgoing.Text, sdslen(outgoing.Text), kPortalRequestTimeoutMs));
    VM_LOG_DEBUG("Closing client %s", key.Text);
    return nullptr;
}

// Expects a context with its default values. A failure leaves whatever was already set up in the
// context, and __FreePortal releases it.
VmError* __StartPortal(PortalContext* context, int port) {
    VM_ASSERT(context != NULL);
    VM_LOG_DEBUG("Setting up state context");
    VM_TRY(Vm_Uci_CreateStateContext(&context->State));
    VM_LOG_DEBUG("Loading page templates");
    // Pages are read once, here, and kept for the life of the process; a changed file shows only
    // after a restart.
    if (!__LoadTemplate(kPortalRedirectTemplatePath, &context->RedirectTemplate))
        return VM_ERROR_APP("Unable to load redirect HTML template");
    if (!__LoadTemplate(kPortalSuccessTemplatePath, &context->SuccessTemplate))
        return VM_ERROR_APP("Unable to load success HTML template");
    VM_LOG_DEBUG("Setting up server socket");
    context->ServerFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (context->ServerFd < 0) return VM_ERROR_POSIX("Unable to create server socket");
    int on = 1;
    // Has to come before bind, which would otherwise refuse the port while connections of an
    // earlier run are still in TIME_WAIT.
    if (setsockopt(context->ServerFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return VM_ERROR_POSIX("Unable to enable address reuse on server socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons((uint16_t)port);
    if (bind(context->ServerFd, (sockaddr*)&address, sizeof address) != 0)
        return VM_ERROR_POSIX("Unable to bind server socket");
    // Clients that arrive while another is being served wait in this queue.
    if (listen(context->ServerFd, kPortalBacklog) != 0) return VM_ERROR_POSIX("Unable to listen on server socket");
    return nullptr;
}

// Also fits a context whose start-up stopped halfway: each member is tested or handed on as it is,
// and -1 marks a missing socket because 0 is a valid descriptor.
void __FreePortal(PortalContext* context) {
    if (context->ServerFd >= 0) close(context->ServerFd);
    context->ServerFd = -1;
    if (context->State != nullptr) uci_free_context(context->State);
    context->State = nullptr;
    Vm_SdsUtils_Free(&context->RedirectTemplate);
    Vm_SdsUtils_Free(&context->SuccessTemplate);
}
