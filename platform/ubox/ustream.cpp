/*
 * Buffers reads and writes of a non-blocking descriptor on top of the event loop. A ready
 * descriptor reaches HandleFdEvent, which flushes queued output, then reads a chunk, and tells the
 * owner through the notify callbacks; ustream_write sends at once when nothing is queued and
 * stores the rest. UpdateWatch derives the watch from the stream's state, so it has to follow a
 * change of that state. End of input and write errors are reported later, through a zero time-out.
 */
#include "libubox/ustream.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int kReadChunk = 4096;

// Works only while the stream is the first member of ustream_fd.
ustream_fd* FdStreamOf(ustream* s) { return reinterpret_cast<ustream_fd*>(s); }

ustream_fd* FdStreamOf(uloop_fd* u) {
    return reinterpret_cast<ustream_fd*>(reinterpret_cast<char*>(u) - offsetof(ustream_fd, fd));
}

int Held(const ustream_buf& b) { return b.end - b.start; }

// Makes room for `want` more bytes at the end without going past `cap` bytes
// held; returns the room, 0 when full or out of memory.
int Reserve(ustream_buf& b, int want, int cap) {
    int held = Held(b);
    want = std::min(want, cap - held);
    if (want <= 0)
        return 0;
    if (b.size - b.end >= want)
        return want;
    if (b.start > 0) {
        memmove(b.data, b.data + b.start, (size_t)held);
        b.start = 0;
        b.end = held;
        if (b.size - b.end >= want)
            return want;
    }
    // Doubles, in 64 bits so that the product cannot overflow, but not past cap: a size of 4096,
    // all held, with 100 wanted gives 8192, or 6000 under a cap of 6000.
    int size = (int)std::min<int64_t>(std::max<int64_t>(int64_t{b.size} * 2, held + want), cap);
    char* data = static_cast<char*>(realloc(b.data, (size_t)size));
    // The old block survives a failed realloc, so the space left in it can still be used.
    if (!data)
        return std::max(0, std::min(want, b.size - b.end));
    b.data = data;
    b.size = size;
    return want;
}

void FreeBuf(ustream_buf& b) {
    free(b.data);
    b = {};
}

void HandleStateChange(uloop_timeout* t) {
    ustream* s = reinterpret_cast<ustream*>(reinterpret_cast<char*>(t) - offsetof(ustream, state_change));
    if (s->notify_state)
        s->notify_state(s);
}

// Puts notify_state off to a later pass of the loop, where no stream function is still working on
// s. Changes that come before then merge into one call.
void StateChanged(ustream* s) { uloop_timeout_set(&s->state_change, 0); }

void UpdateWatch(ustream_fd* sf) {
    ustream* s = &sf->stream;
    unsigned int flags = 0;
    if (!s->eof && !s->read_blocked)
        flags |= ULOOP_READ;
    // An idle descriptor is writable nearly all the time, so watching it without queued output
    // would keep the loop spinning.
    if (!s->write_error && Held(s->w) > 0)
        flags |= ULOOP_WRITE;
    if (flags == 0)
        uloop_fd_delete(&sf->fd);
    else if (!sf->fd.registered || sf->fd.flags != flags)
        uloop_fd_add(&sf->fd, flags);
}

ssize_t WriteSome(ustream_fd* sf, const char* buf, int len) {
    if (sf->stream.is_socket)
        return send(sf->fd.fd, buf, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT);
    return write(sf->fd.fd, buf, (size_t)len);
}

void SetWriteError(ustream* s) {
    s->write_error = true;
    FreeBuf(s->w);
    StateChanged(s);
}

// Writes until the descriptor would block; returns the bytes written, or -1
// after a write error.
int WriteOut(ustream_fd* sf, const char* buf, int len) {
    int done = 0;
    while (done < len) {
        ssize_t n = WriteSome(sf, buf + done, len - done);
        if (n >= 0) {
            done += (int)n;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            SetWriteError(&sf->stream);
            return -1;
        }
    }
    return done;
}

int Flush(ustream_fd* sf) {
    ustream_buf& w = sf->stream.w;
    int n = WriteOut(sf, w.data + w.start, Held(w));
    if (n < 0)
        return -1;
    w.start += n;
    if (Held(w) == 0)
        w.start = w.end = 0;
    return n;
}

// Reads once; returns the bytes read (0 when nothing was read).
int ReadSome(ustream_fd* sf) {
    ustream* s = &sf->stream;
    int room = Reserve(s->r, kReadChunk, s->r_max);
    // A full buffer pauses input: UpdateWatch drops ULOOP_READ until ustream_consume makes room.
    if (room == 0) {
        s->read_blocked = true;
        return 0;
    }
    ssize_t n = read(sf->fd.fd, s->r.data + s->r.end, (size_t)room);
    if (n > 0) {
        s->r.end += (int)n;
        return (int)n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // Any other error counts as end of input, the same as a read of 0.
    s->eof = true;
    StateChanged(s);
    return 0;
}

void HandleFdEvent(uloop_fd* u, unsigned int events) {
    ustream_fd* sf = FdStreamOf(u);
    ustream* s = &sf->stream;
    bool freed = false;
    // ustream_free sets this local through s->freed, the only way to learn after a callback that s
    // is gone. From then on s must not be touched, not even to renew the watch.
    s->freed = &freed;
    if ((events & ULOOP_WRITE) && Held(s->w) > 0 && !s->write_error) {
        int n = Flush(sf);
        if (n > 0 && s->notify_write) {
            s->notify_write(s, n);
            if (freed)
                return;
        }
    }
    if ((events & ULOOP_READ) && !s->eof && !s->read_blocked) {
        int n = ReadSome(sf);
        if (n > 0 && s->notify_read) {
            s->notify_read(s, n);
            if (freed)
                return;
        }
    }
    s->freed = nullptr;
    UpdateWatch(sf);
}

}  // namespace

void ustream_fd_init(ustream_fd* sf, int fd) {
    ustream* s = &sf->stream;
    // The owner's callbacks and limits survive; the rest is zeroed without being freed, so a
    // stream in use has to go through ustream_free first.
    ustream keep = *s;
    *s = {};
    s->notify_read = keep.notify_read;
    s->notify_write = keep.notify_write;
    s->notify_state = keep.notify_state;
    s->r_max = keep.r_max > 0 ? keep.r_max : USTREAM_DEFAULT_R_MAX;
    s->w_max = keep.w_max > 0 ? keep.w_max : USTREAM_DEFAULT_W_MAX;
    s->state_change.cb = HandleStateChange;
    struct stat st;
    s->is_socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    int fl = fcntl(fd, F_GETFL);
    // A blocking descriptor would stall the whole loop in read or write.
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    sf->fd = {};
    sf->fd.fd = fd;
    sf->fd.cb = HandleFdEvent;
    UpdateWatch(sf);
}

void ustream_free(ustream* s) {
    ustream_fd* sf = FdStreamOf(s);
    uloop_timeout_cancel(&s->state_change);
    uloop_fd_delete(&sf->fd);
    FreeBuf(s->r);
    FreeBuf(s->w);
    if (s->freed)
        *s->freed = true;
    s->freed = nullptr;
}

char* ustream_get_read_buf(ustream* s, int* buflen) {
    int held = Held(s->r);
    if (buflen)
        *buflen = held;
    // Valid until the next read into the stream, since Reserve may move the data.
    return held > 0 ? s->r.data + s->r.start : nullptr;
}

void ustream_consume(ustream* s, int len) {
    if (len <= 0)
        return;
    s->r.start += std::min(len, Held(s->r));
    if (Held(s->r) == 0)
        s->r.start = s->r.end = 0;
    if (s->read_blocked && Held(s->r) < s->r_max) {
        s->read_blocked = false;
        // Inside the stream's own handler the watch is renewed on return.
        if (!s->freed)
            UpdateWatch(FdStreamOf(s));
    }
}

int ustream_write(ustream* s, const char* buf, int len, bool more) {
    if (s->write_error || len <= 0)
        return 0;
    ustream_fd* sf = FdStreamOf(s);
    int done = 0;
    // Queued bytes must go out first, so new data is sent directly only with an empty queue.
    if (Held(s->w) == 0) {
        done = WriteOut(sf, buf, len);
        if (done < 0) {
            UpdateWatch(sf);
            return 0;
        }
    }
    // Takes only what w_max allows, so the result may be short: of 10000 bytes with 4000 sent and
    // room for 5000, it returns 9000.
    int room = Reserve(s->w, len - done, s->w_max);
    if (room > 0) {
        memcpy(s->w.data + s->w.end, buf + done, (size_t)room);
        s->w.end += room;
        done += room;
    }
    if (!s->freed)
        UpdateWatch(sf);
    return done;
}

int ustream_pending_data(ustream* s, bool write) { return Held(write ? s->w : s->r); }
