// The responder's side of the wire: reading a request up to the end of its
// headers, the answer, and writing it.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "portal-httpd.h"
#include "vm-guards.h"

namespace {

// Monotonic, so setting the system time neither stretches nor cuts short a running deadline.
int64_t __NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for `events` or the deadline has passed (false).
VmError* __WaitReady(int fd, short events, int64_t deadline, bool* outReady) {
    for (;;) {
        // Computed anew on each pass, so a signal that interrupts poll does not restart the full
        // wait.
        int64_t left = deadline - __NowMs();
        if (left <= 0) {
            *outReady = false;
            return nullptr;
        }
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, (int)left);
        // An error or hang-up also counts as ready; the read or send that follows then reports
        // what happened.
        if (n > 0) {
            *outReady = true;
            return nullptr;
        }
        if (n < 0 && errno != EINTR) return VM_ERROR_POSIX("Unable to wait for client socket");
    }
}

}  // namespace

// The out must point to a null string, as the assertion demands; it is set only on success and
// then belongs to the caller.
VmError* __ReadIncoming(int fd, int timeoutMs, sds* outIncoming) {
    VM_ASSERT(outIncoming != NULL && *outIncoming == NULL);
    // One deadline for the whole request: a client that sends a byte now and then does not extend
    // it.
    const int64_t deadline = __NowMs() + timeoutMs;
    // sdsgrowzero sets the length to 4096 at once, so until the end sdslen is the room available
    // and used is the number of bytes received.
    SdsGuard buffer(sdsgrowzero(sdsempty(), kPortalBufferStep));
    if (buffer.Text == nullptr) return VM_ERROR_APP("Unable to allocate incoming buffer");
    size_t used = 0;
    for (;;) {
        if (used == sdslen(buffer.Text)) {
            // Tested only when the buffer is full: it grows 4096, 8192 and so on up to 32768, and
            // a request that fills that without an end of headers fails.
            if (used >= kPortalMaxRequestBytes) return VM_ERROR_APP("Request headers too long");
            // On failure the old string stays valid and in the guard; on success the old pointer
            // may be dead, hence the assignment below.
            sds grown = sdsgrowzero(buffer.Text, used + kPortalBufferStep);
            if (grown == nullptr) return VM_ERROR_APP("Unable to reallocate incoming buffer");
            buffer.Text = grown;
        }
        bool ready = false;
        VM_TRY(__WaitReady(fd, POLLIN, deadline, &ready));
        if (!ready) return VM_ERROR_APP("Client sent no complete request in time");
        ssize_t n = read(fd, buffer.Text + used, sdslen(buffer.Text) - used);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return VM_ERROR_POSIX("Unable to read from client socket");
        }
        VM_LOG_DEBUG("Read %zd bytes from client", n);
        if (n == 0) return VM_ERROR_APP("Unable to find end of headers");
        // Only the new bytes and the three before them can complete the end.
        size_t from = used > 3 ? used - 3 : 0;
        // If 100 bytes ended in "\r\n\r" and the next read brings "\n", the search starts at 97
        // and finds the end.
        used += (size_t)n;
        // memmem goes by length, so a zero byte inside the request does not stop the search.
        if (memmem(buffer.Text + from, used - from, "\r\n\r\n", 4) != nullptr) break;
    }
    VM_LOG_DEBUG("Found end of headers after %zu bytes", used);
    // Cuts the length from the room back to the bytes received. sds keeps one byte beyond its
    // length for the terminator, so the next line fits even when the buffer is full.
    sdssetlen(buffer.Text, used);
    buffer.Text[used] = '\0';
    *outIncoming = buffer.Release();
    return nullptr;
}

// The out needs INET6_ADDRSTRLEN bytes to hold every result; with too little room inet_ntop fails
// and the function returns false.
bool __CanonicalAddress(const char* text, char* out, size_t outSize) {
    if (outSize > 0) out[0] = '\0';
    if (text == nullptr) return false;
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) return inet_ntop(AF_INET, &v4, out, (socklen_t)outSize) != nullptr;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        // The last four of the 16 bytes are the IPv4 address, already in the network order in_addr
        // uses.
        memcpy(&v4, &v6.s6_addr[12], 4);
        return inet_ntop(AF_INET, &v4, out, (socklen_t)outSize) != nullptr;
    }
    // Printing the parsed bytes removes differences in spelling, such as upper-case digits or
    // written-out zeros.
    return inet_ntop(AF_INET6, &v6, out, (socklen_t)outSize) != nullptr;
}

VmError* __ComposeOutgoing(const PortalContext* context, int phase, double timestamp, double now,
                           sds* outOutgoing) {
    VM_ASSERT(context != NULL && outOutgoing != NULL && *outOutgoing == NULL);
    // Both times are epoch seconds. In phase 2, a login at 975 seen at 1000 has age 25 and gets
    // the success page; one at 970 has age 30 and is redirected.
    const double age = now - timestamp;
    VM_LOG_DEBUG("Phase %d, timestamp %.0f, age %.1f s", phase, timestamp, age);
    bool success;
    if (phase == 2 && age < kPortalSuccessSeconds)
        success = true;
    else if (phase == 2 || phase == 1)
        success = false;
    else
        return VM_ERROR_APP("Unable to compose content");
    const sds body = success ? context->SuccessTemplate : context->RedirectTemplate;
    if (body == nullptr) return VM_ERROR_APP("Unable to compose content");
    // The header ends with an empty line. The redirect puts a Location line before it; for success
    // those three pieces are empty strings. Content-Length counts the body's bytes alone.
    SdsGuard outgoing(sdsempty());
    sds text = outgoing.Text == nullptr ? nullptr
               : sdscatprintf(outgoing.Text, "%s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n%s%s%s\r\n",
                              success ? "HTTP/1.1 200 OK" : "HTTP/1.1 302 Found", (int)sdslen(body),
                              success ? "" : "Location: ", success ? "" : kPortalLoginPageUrl, success ? "" : "\r\n");
    // sdscatprintf may move the string, so the guard takes the new pointer; after a failure it
    // still holds the old one.
    if (text != nullptr) outgoing.Text = text;
    // Appended by length and not through a format, so percent signs and zero bytes in a page go
    // out unchanged.
    if (text != nullptr) text = sdscatlen(outgoing.Text, body, sdslen(body));
    if (text == nullptr) return VM_ERROR_APP("Unable to compose outgoing");
    outgoing.Text = text;
    *outOutgoing = outgoing.Release();
    return nullptr;
}

// A length of 0 succeeds without touching the socket. The deadline covers the whole answer, not
// each piece.
VmError* __WriteAll(int fd, const char* bytes, size_t length, int timeoutMs) {
    const int64_t deadline = __NowMs() + timeoutMs;
    size_t done = 0;
    while (done < length) {
        bool ready = false;
        VM_TRY(__WaitReady(fd, POLLOUT, deadline, &ready));
        if (!ready) return VM_ERROR_APP("Client took no answer in time");
        // MSG_NOSIGNAL: a client that has gone makes this fail (EPIPE) instead
        // of ending the process.
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking past the
            // deadline; the loop then goes back to waiting in __WaitReady.
            if (errno == EINTR || errno == EAGAIN) continue;
            return VM_ERROR_POSIX("Unable to write to client socket");
        }
        if (n == 0) return VM_ERROR_APP("EOF");
        // send may take only part: with 3000 of 5000 bytes taken, the next pass sends the
        // remaining 2000.
        done += (size_t)n;
    }
    return nullptr;
}
