/*
 * Resolves a host and service to addresses and tries each in turn until one yields a connecting,
 * or for a server a bound, TCP or UDP socket.
 */
#include "libubox/usock.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kBacklog = SOMAXCONN;

int Open(const addrinfo* ai, int type) {
    int sockType = ai->ai_socktype | SOCK_CLOEXEC;
    if (type & USOCK_NONBLOCK)
        sockType |= SOCK_NONBLOCK;
    int fd = socket(ai->ai_family, sockType, ai->ai_protocol);
    if (fd < 0)
        return -1;
    int one = 1;
    if (ai->ai_family == AF_INET6 && (type & USOCK_IPV6ONLY) &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0)
        goto fail;
    if (type & USOCK_SERVER) {
        // Lets a restarted server bind while old connections of the port linger in TIME_WAIT.
        if (ai->ai_socktype == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
            goto fail;
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0)
            goto fail;
        if (ai->ai_socktype == SOCK_STREAM && listen(fd, kBacklog) < 0)
            goto fail;
    } else if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0 && errno != EINPROGRESS) {
        goto fail;
    }
    // A non-blocking connect may still be under way here, so the caller learns its result once the
    // descriptor turns writable.
    return fd;
fail:
    // close may change errno, which has to reach the caller of usock.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

}  // namespace

int usock(int type, const char* host, const char* service) {
    addrinfo hints = {};
    hints.ai_socktype = (type & USOCK_UDP) ? SOCK_DGRAM : SOCK_STREAM;
    // IPv4 wins when both family flags are set.
    hints.ai_family = (type & USOCK_IPV4ONLY) ? AF_INET : (type & USOCK_IPV6ONLY) ? AF_INET6 : AF_UNSPEC;
    if (type & USOCK_SERVER)
        hints.ai_flags |= AI_PASSIVE;
    if (type & USOCK_NUMERIC)
        hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        // getaddrinfo has its own error codes; errno means something only for EAI_SYSTEM.
        errno = rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
        return -1;
    }
    int fd = -1;
    for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = Open(ai, type);
    int saved = errno;
    freeaddrinfo(list);
    errno = saved;
    return fd;
}
