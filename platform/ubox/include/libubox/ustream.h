// ustream: a buffered byte stream over a non-blocking descriptor, driven by uloop.
//
// Reading: whatever arrives is appended to one contiguous read buffer and
// `notify_read` is called; the handler takes the unread bytes with
// `ustream_get_read_buf` and drops what it has handled with `ustream_consume`.
// At most `r_max` unread bytes are held: while the buffer is full the stream
// stops reading, so a producer faster than the handler is slowed down by the
// kernel instead of growing memory.
//
// Writing: `ustream_write` writes at once what the descriptor takes and queues
// the rest, to be written when the descriptor is writable (`notify_write`
// reports each such write). At most `w_max` bytes are queued: beyond that
// `ustream_write` accepts less than it was given, so a peer that never reads
// costs at most `w_max` bytes.
//
// State: `eof` (the peer closed, or reading failed) and `write_error` (a
// write failed; the queue is dropped and later writes are refused). Each
// change is reported through `notify_state`, always from the loop and never
// from inside `ustream_write`, so a handler may free the stream there.
//
// Any callback may call `ustream_free` on its own stream and then free the
// memory that holds it. The descriptor belongs to the caller: `ustream_free`
// does not close it.
#pragma once

#include <stdbool.h>

#include "uloop.h"

// Defaults for a cap left at 0 when the stream is initialised.
#define USTREAM_DEFAULT_R_MAX (64 * 1024)
#define USTREAM_DEFAULT_W_MAX (64 * 1024)

// One contiguous buffer; the bytes in [start, end) are live. Stream-owned.
struct ustream_buf {
    char* data;
    int start;
    int end;
    int size;
};

struct ustream {
    // Set by the caller, before or after ustream_fd_init; all optional.
    void (*notify_read)(struct ustream* s, int bytes_new);
    void (*notify_write)(struct ustream* s, int bytes);
    void (*notify_state)(struct ustream* s);
    int r_max;  // cap on unread bytes held (0: USTREAM_DEFAULT_R_MAX)
    int w_max;  // cap on queued output bytes (0: USTREAM_DEFAULT_W_MAX)

    bool eof;
    bool write_error;
    bool read_blocked;  // the read buffer is full; reading resumes on consume

    // Stream-owned.
    struct ustream_buf r, w;
    struct uloop_timeout state_change;
    bool* freed;
    bool is_socket;
};

struct ustream_fd {
    struct ustream stream;
    struct uloop_fd fd;
};

// Makes fd non-blocking and starts reading it. Keeps the callbacks and caps
// already set in s->stream (so s must start zeroed), resets everything else.
void ustream_fd_init(struct ustream_fd* s, int fd);
// Stops watching and frees the buffers (queued output is dropped).
void ustream_free(struct ustream* s);

// The unread bytes, or null (with *buflen 0) when there are none. buflen may be null.
char* ustream_get_read_buf(struct ustream* s, int* buflen);
// Drops the first len unread bytes (fewer when fewer are held).
void ustream_consume(struct ustream* s, int len);

// Writes or queues len bytes; returns how many were accepted (less than len
// only when the queue is full or a write failed). `more` is a hint that more
// data follows at once; it may be ignored.
int ustream_write(struct ustream* s, const char* buf, int len, bool more);
// Bytes held unread (write false) or queued for writing (write true).
int ustream_pending_data(struct ustream* s, bool write);
