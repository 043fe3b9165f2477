// uloop: the process's single-threaded event loop (descriptors and time-outs).
//
// One loop per process, on epoll. The caller embeds `struct uloop_fd` and
// `struct uloop_timeout` in its own objects; the loop keeps pointers to them
// while they are registered, so they must stay at a fixed address until they
// are deleted or cancelled (or `uloop_done` forgets them).
//
// Life cycle: `uloop_init` (creates the loop, makes SIGINT and SIGTERM end the
// run), `uloop_run` (dispatches until `uloop_end`, or a signal, sets
// `uloop_cancelled`), `uloop_done` (forgets every time-out, closes the loop
// and restores the two signals). A process may go through this more than once.
//
// Watches and time-outs must start zeroed (then set cb and fd).
//
// Callbacks run on the loop's thread only; a callback may add, delete, cancel
// or re-arm any descriptor or time-out, its own included, and may free the
// object that holds it once it has deleted or cancelled it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

// Interest and event flags of a descriptor watch.
#define ULOOP_READ (1u << 0)
#define ULOOP_WRITE (1u << 1)
// Report readiness once per change instead of while it lasts.
#define ULOOP_EDGE_TRIGGER (1u << 2)

struct uloop_fd;
typedef void (*uloop_fd_handler)(struct uloop_fd* u, unsigned int events);

struct uloop_fd {
    uloop_fd_handler cb;  // called with ULOOP_READ and/or ULOOP_WRITE
    int fd;
    bool eof;             // the peer hung up (set before cb runs)
    bool error;           // the descriptor reported an error (set before cb runs)
    bool registered;      // between uloop_fd_add and uloop_fd_delete
    unsigned int flags;   // the flags of the last uloop_fd_add
};

// Link of the loop's time-out list; not for the caller.
struct uloop_list {
    struct uloop_list* prev;
    struct uloop_list* next;
};

struct uloop_timeout;
typedef void (*uloop_timeout_handler)(struct uloop_timeout* t);

struct uloop_timeout {
    struct uloop_list list;     // loop-owned
    bool pending;               // armed and not yet fired or cancelled
    uloop_timeout_handler cb;
    int64_t time;               // loop-owned: deadline on the monotonic clock, ms
};

// Set by uloop_end and by SIGINT/SIGTERM; uloop_run returns when it is set.
// uloop_init clears it.
extern bool uloop_cancelled;

// 0 on success, -1 with errno set. Calling it again while the loop exists does nothing.
int uloop_init(void);
// Runs until uloop_cancelled is set (also when it was set before the call); returns 0.
int uloop_run(void);
// Makes the running loop return after the current callback.
void uloop_end(void);
void uloop_done(void);

// Starts watching u->fd, or changes the flags of a watch in place. Returns 0,
// or -1 with errno set (also when the loop does not exist).
int uloop_fd_add(struct uloop_fd* u, unsigned int flags);
// Stops watching; events of u not yet dispatched are dropped. Never fails for
// an unregistered watch.
int uloop_fd_delete(struct uloop_fd* u);

// Arms t to fire msecs from now (a pending t is moved). Time-outs with the
// same deadline fire in the order they were set.
int uloop_timeout_set(struct uloop_timeout* t, int msecs);
// Arms t at the deadline it already holds; -1 when t is pending.
int uloop_timeout_add(struct uloop_timeout* t);
// Disarms t; -1 when t was not pending.
int uloop_timeout_cancel(struct uloop_timeout* t);
// Milliseconds until t fires (0 when overdue), or -1 when t is not pending.
int uloop_timeout_remaining(struct uloop_timeout* t);
