// Fuzz target: the captive-portal responder reading a request from a client
// socket, and the address form its clients are matched by.
//
// The input's bytes are what the client sends (the first byte picks how
// often they are repeated, so that header streams past the cap are reached
// from small inputs), then the client ends its side. Whatever arrives, the
// reader either returns a request that holds the end of its headers within
// the cap, or fails without an answer; it never reads past the cap, and the
// sanitizers watch its memory. The input's first line, taken as an address
// text, must keep its form when brought to it twice.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "portal-httpd.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

void CheckAddressForm(const uint8_t* data, size_t size) {
    const uint8_t* newline = (const uint8_t*)memchr(data, '\n', size);
    std::string text((const char*)data, newline != nullptr ? (size_t)(newline - data) : size);
    if (text.find('\0') != std::string::npos) return;
    char once[64], twice[64];
    if (!__CanonicalAddress(text.c_str(), once, sizeof once)) {
        Check(once[0] == '\0');
        return;
    }
    Check(__CanonicalAddress(once, twice, sizeof twice));
    Check(strcmp(once, twice) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CheckAddressForm(data + 1, size - 1);
    const size_t repeat = 1 + data[0] % 64;
    std::string sent;
    for (size_t i = 0; i < repeat; ++i) sent.append((const char*)data + 1, size - 1);

    int fds[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    // Everything is written before the reader starts: the buffers hold more
    // than the reader may take, and what does not fit is dropped (it never
    // matters: the reader stops at the cap).
    int big = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    while (written < sent.size()) {
        ssize_t n = write(fds[0], sent.data() + written, sent.size() - written);
        if (n <= 0) break;
        written += (size_t)n;
    }
    shutdown(fds[0], SHUT_WR);

    sds incoming = nullptr;
    VmError* error = __ReadIncoming(fds[1], 5000, &incoming);
    const std::string stream = sent.substr(0, written);
    const size_t end = stream.find("\r\n\r\n");
    const bool complete = end != std::string::npos && end + 4 <= kPortalMaxRequestBytes;
    if (error == nullptr) {
        Check(complete);
        Check(incoming != nullptr && sdslen(incoming) <= kPortalMaxRequestBytes);
        Check(memcmp(incoming, stream.data(), sdslen(incoming)) == 0);
        Check(std::string(incoming, sdslen(incoming)).find("\r\n\r\n") == end);
    } else {
        Check(incoming == nullptr);
        Check(!complete);
    }
    sdsfree(incoming);
    Vm_Error_FreeError(&error);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
