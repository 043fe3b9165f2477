/*
 * Answers a fixed query datagram on UDP port 7053 with a fixed reply, on one IPv4 and one IPv6
 * socket. The two add functions open a socket and give it to uloop through __Watch; from then on
 * the loop calls __HandleDiscoverySocket for incoming datagrams. Both sockets live in
 * context->Discovery, which the first add allocates and Backend_Discovery_Stop frees. An add
 * leaves a socket that is already open alone, so the pair can be called repeatedly to fill in what
 * is missing.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include <libubox/uloop.h>
#include <libubox/usock.h>

#include "backend-kelotcp.h"
#include "backend.h"
#include "vm-sds-utils.h"

namespace {

constexpr char kQuery[] = "---VEMRA-BROADCAST-QUERY---";
constexpr char kReply[] = "---VEMRA-BROADCAST-REPLY---";
constexpr size_t kMessageLength = sizeof(kQuery) - 1;  // 27, no terminator
static_assert(sizeof(kReply) - 1 == kMessageLength);
// Four bytes more than a message, so that a longer datagram shows: one of 40 bytes is cut to n =
// 31, which is not 27. A limit of just 27 would let it pass if it began with the query.
constexpr size_t kReceiveLength = 31;

}  // namespace

// uloop keeps pointers to the watched entries of Sockets, so this must stay at one address until
// they are deleted from the loop.
struct BackendDiscovery {
    uloop_fd Sockets[2];  // IPv4, IPv6; fd -1 while missing
    bool Ipv6MissingLogged;
};

namespace {

// Takes one datagram per call; the loop calls again while more are waiting. Nothing to read and a
// datagram that is not the query both end as nullptr, without a reply.
VmError* __RespondToDiscovery(int fd) {
    char datagram[kReceiveLength + 1];
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof(sender);
    ssize_t n = recvfrom(fd, datagram, kReceiveLength, 0, (sockaddr*)&sender, &senderLength);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return nullptr;
        return VM_ERROR_POSIX("Unable to receive from discovery socket");
    }
    if (Vm_Log_GetLogLevel() >= 5) {
        // Outside bytes reach the log only as printable text.
        char shown[kReceiveLength + 1];
        for (ssize_t i = 0; i < n; i++) shown[i] = datagram[i] >= 0x20 && datagram[i] < 0x7F ? datagram[i] : '.';
        shown[n] = '\0';
        VM_LOG_DEBUG("Received from disovery socket: %d '%s'", (int)n, shown);
    }
    if ((size_t)n != kMessageLength || memcmp(datagram, kQuery, kMessageLength) != 0) return nullptr;
    sds address = nullptr;
    int port = 0;
    VM_TRY(Vm_SdsUtils_FormatAddress((const sockaddr*)&sender, &port, &address));
    VM_LOG_DEBUG("Responding to discovery broadcast from %s:%d", address, port);
    sdsfree(address);
    if (sendto(fd, kReply, kMessageLength, MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr*)&sender, senderLength) < 0)
        return VM_ERROR_POSIX("Unable to send to discovery socket");
    return nullptr;
}

void __HandleDiscoverySocket(uloop_fd* watch, unsigned) {
    VmError* error = __RespondToDiscovery(watch->fd);
    Vm_Error_FreeError(&error);
}

VmError* __Discovery(BackendContext* context, BackendDiscovery** out) {
    if (context->Discovery == nullptr) {
        context->Discovery = new (std::nothrow) BackendDiscovery{};
        if (context->Discovery == nullptr) return VM_ERROR_APP("Unable to allocate discovery sockets");
        // 0 is a valid descriptor, and the adds and Stop take fd >= 0 as open, so the zeroes from
        // the initializer must become -1.
        for (uloop_fd& socket : context->Discovery->Sockets) socket.fd = -1;
    }
    *out = context->Discovery;
    return nullptr;
}

// Takes over fd: on failure it is closed here and the entry goes back to -1, so the caller must
// not close it and a later add starts afresh.
VmError* __Watch(uloop_fd* watch, int fd) {
    watch->fd = fd;
    watch->cb = __HandleDiscoverySocket;
    if (uloop_fd_add(watch, ULOOP_READ) != 0) {
        // Built before close, which may change errno.
        VmError* error = VM_ERROR_POSIX("Unable to watch discovery socket");
        close(fd);
        watch->fd = -1;
        return error;
    }
    return nullptr;
}

// A device without IPv6, or whose network is not up yet, has no interface
// for ff02::1. That is no fault: it is said once, in one line, and the
// periodic job tries again.
void __LogIpv6Missing(BackendDiscovery* discovery, int reason) {
    if (discovery->Ipv6MissingLogged) return;
    discovery->Ipv6MissingLogged = true;
    VM_LOG_INFO("No IPv6 multicast for discovery (%s); discovery answers on IPv4, IPv6 is tried again every 30 min",
                strerror(reason));
}

}  // namespace

// __AddDiscoveryIpv4Callback
VmError* Backend_Discovery_AddIpv4(BackendContext* context) {
    BackendDiscovery* discovery = nullptr;
    VM_TRY(__Discovery(context, &discovery));
    uloop_fd* watch = &discovery->Sockets[0];
    if (watch->fd >= 0) return nullptr;
    int fd = usock(USOCK_UDP | USOCK_SERVER | USOCK_NONBLOCK | USOCK_NUMERIC | USOCK_IPV4ONLY, "0.0.0.0", "7053");
    if (fd < 0) return VM_ERROR_POSIX("Unable to create UDPv4 discovery socket");
    VM_TRY(__Watch(watch, fd));
    return nullptr;
}

// __AddDiscoveryIpv6Callback
VmError* Backend_Discovery_AddIpv6(BackendContext* context) {
    BackendDiscovery* discovery = nullptr;
    VM_TRY(__Discovery(context, &discovery));
    uloop_fd* watch = &discovery->Sockets[1];
    if (watch->fd >= 0) return nullptr;
    int fd = usock(USOCK_UDP | USOCK_SERVER | USOCK_NONBLOCK | USOCK_NUMERIC | USOCK_IPV6ONLY, "::", "7053");
    if (fd < 0 && errno == EAFNOSUPPORT) {
        __LogIpv6Missing(discovery, errno);
        return nullptr;
    }
    if (fd < 0) return VM_ERROR_POSIX("Unable to create UDPv6 discovery socket");
    ipv6_mreq membership{};
    int result = inet_pton(AF_INET6, "ff02::1", &membership.ipv6mr_multiaddr);
    if (result != 1) {
        close(fd);
        return VM_ERROR_APP("Unable to parse IPv6 multicast address: Result = %d", result);
    }
    membership.ipv6mr_interface = 0;  // the default interface
    // The group is joined before the socket is watched. On failure the socket is closed and the
    // entry stays -1, so the next try opens a new one.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        if (errno == ENODEV) {
            __LogIpv6Missing(discovery, errno);
            close(fd);
            return nullptr;
        }
        VmError* error = VM_ERROR_POSIX("Unable to add UDPv6 multicast membership");
        close(fd);
        return error;
    }
    VM_TRY(__Watch(watch, fd));
    return nullptr;
}

// __ReAddDiscoveryCallbacks
void Backend_Discovery_ReAdd(BackendContext* context) {
    // Both adds run before either error is looked at, so a failing IPv4 socket does not keep IPv6
    // from being tried.
    VmError* errors[2] = {Backend_Discovery_AddIpv4(context), Backend_Discovery_AddIpv6(context)};
    for (VmError*& error : errors) {
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
    }
}

void Backend_Discovery_Stop(BackendContext* context) {
    BackendDiscovery* discovery = context->Discovery;
    if (discovery == nullptr) return;
    for (uloop_fd& socket : discovery->Sockets) {
        if (socket.fd < 0) continue;
        // Deleted from the loop first, because after close the number can be given to another
        // file.
        uloop_fd_delete(&socket);
        close(socket.fd);
    }
    delete discovery;
    context->Discovery = nullptr;
}
