/*
 * Runs a single-threaded event loop over epoll: each pass of uloop_run fires the due time-outs,
 * then sleeps until a descriptor is ready or the next time-out falls due. Time-outs sit in one
 * list sorted by expiry; watches stay in the callers' memory and epoll only carries pointers to
 * them. SIGINT and SIGTERM travel through a pipe that is itself a watch, so ordinary code ends the
 * loop. uloop_init has to come before a watch is added, and a watch must stay in place until it is
 * deleted.
 */
#include "libubox/uloop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

bool uloop_cancelled = false;

namespace {

constexpr int kMaxEvents = 32;

int gEpollFd = -1;
// The signal handler only writes a byte here; the loop reads it and ends.
int gSignalPipe[2] = {-1, -1};
struct sigaction gOldSigint, gOldSigterm;
uloop_fd gSignalWatch;

// Circular list with this head as sentinel: an empty list points at itself, so inserting and
// unlinking need no null checks. Kept in ascending order of time.
uloop_list gTimeouts = {&gTimeouts, &gTimeouts};

// The batch being dispatched, so that a deleted watch loses its pending events.
epoll_event gEvents[kMaxEvents];
int gEventCount = 0;
int gEventNext = 0;

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void ListUnlink(uloop_list* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = l;
}

void ListInsertBefore(uloop_list* pos, uloop_list* l) {
    l->prev = pos->prev;
    l->next = pos;
    pos->prev->next = l;
    pos->prev = l;
}

uloop_timeout* TimeoutOf(uloop_list* l) {
    return reinterpret_cast<uloop_timeout*>(reinterpret_cast<char*>(l) - offsetof(uloop_timeout, list));
}

void HandleSignal(int) {
    // The interrupted code may be about to read errno, which write can overwrite.
    int saved = errno;
    char c = 0;
    if (write(gSignalPipe[1], &c, 1) < 0) {
        // A full pipe already holds a wake-up.
    }
    errno = saved;
}

void DrainSignalPipe(uloop_fd* u, unsigned int) {
    char buf[16];
    // Ends when the non-blocking pipe is empty and read gives -1, so several signals make one
    // wake-up.
    while (read(u->fd, buf, sizeof buf) > 0) {
    }
    uloop_cancelled = true;
}

void CloseFd(int* fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Fires every time-out that was due when the pass began; time-outs armed by
// the callbacks wait for the next pass, so a zero re-arm cannot starve descriptors.
void ProcessTimeouts() {
    int64_t now = NowMs();
    // Due entries move to a list of their own but stay pending, so a callback that cancels a later
    // one unlinks it from here and it does not fire.
    uloop_list due = {&due, &due};
    while (gTimeouts.next != &gTimeouts && TimeoutOf(gTimeouts.next)->time <= now) {
        uloop_list* l = gTimeouts.next;
        ListUnlink(l);
        ListInsertBefore(&due, l);
    }
    while (due.next != &due) {
        uloop_timeout* t = TimeoutOf(due.next);
        // Unlinked and marked idle before the call, so that the callback may arm t again or free
        // it.
        ListUnlink(&t->list);
        t->pending = false;
        if (t->cb)
            t->cb(t);
    }
}

// Only the head is looked at, as the list is sorted. A head 250 ms away gives 250, an overdue one
// 0; an empty list gives -1, which epoll_wait takes as no limit.
int NextTimeoutMs() {
    if (gTimeouts.next == &gTimeouts)
        return -1;
    int64_t diff = TimeoutOf(gTimeouts.next)->time - NowMs();
    if (diff < 0)
        return 0;
    return diff > 1000000 ? 1000000 : (int)diff;
}

void DispatchEvents(int timeoutMs) {
    int n = epoll_wait(gEpollFd, gEvents, kMaxEvents, timeoutMs);
    if (n < 0)
        return;  // EINTR: the signal pipe has the news
    gEventCount = n;
    for (gEventNext = 0; gEventNext < gEventCount && !uloop_cancelled;) {
        // Moves past the entry before the callback runs, so that uloop_fd_delete clears only
        // entries still to come and uloop_done can end this loop by zeroing both indices.
        epoll_event& ev = gEvents[gEventNext++];
        auto* u = static_cast<uloop_fd*>(ev.data.ptr);
        if (!u)
            continue;
        unsigned int events = 0;
        // A hang-up or error is reported as readiness for what the watch
        // wants, so that the callback meets it in its next read or write.
        bool broken = ev.events & (EPOLLHUP | EPOLLERR);
        if ((ev.events & (EPOLLIN | EPOLLRDHUP)) || (broken && (u->flags & ULOOP_READ)))
            events |= ULOOP_READ;
        if ((ev.events & EPOLLOUT) || (broken && (u->flags & ULOOP_WRITE)))
            events |= ULOOP_WRITE;
        if (ev.events & (EPOLLHUP | EPOLLRDHUP))
            u->eof = true;
        if (ev.events & EPOLLERR)
            u->error = true;
        // Last use of u: the callback may delete and free it.
        if (u->cb)
            u->cb(u, events);
    }
    gEventCount = gEventNext = 0;
}

}  // namespace

int uloop_init(void) {
    if (gEpollFd >= 0)
        return 0;
    gEpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (gEpollFd < 0)
        return -1;
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        CloseFd(&gEpollFd);
        return -1;
    }
    gSignalWatch = {};
    gSignalWatch.fd = gSignalPipe[0];
    gSignalWatch.cb = DrainSignalPipe;
    uloop_fd_add(&gSignalWatch, ULOOP_READ);

    struct sigaction sa = {};
    sa.sa_handler = HandleSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &gOldSigint);
    sigaction(SIGTERM, &sa, &gOldSigterm);
    uloop_cancelled = false;
    return 0;
}

int uloop_run(void) {
    while (!uloop_cancelled) {
        ProcessTimeouts();
        if (uloop_cancelled || gEpollFd < 0)
            break;
        DispatchEvents(NextTimeoutMs());
    }
    return 0;
}

void uloop_end(void) { uloop_cancelled = true; }

void uloop_done(void) {
    if (gEpollFd < 0)
        return;
    // The handlers go back first, as HandleSignal must not run once the pipe is closed.
    sigaction(SIGINT, &gOldSigint, nullptr);
    sigaction(SIGTERM, &gOldSigterm, nullptr);
    uloop_fd_delete(&gSignalWatch);
    CloseFd(&gSignalPipe[0]);
    CloseFd(&gSignalPipe[1]);
    CloseFd(&gEpollFd);
    gEventCount = gEventNext = 0;  // a batch being dispatched ends here
    while (gTimeouts.next != &gTimeouts)
        uloop_timeout_cancel(TimeoutOf(gTimeouts.next));
}

int uloop_fd_add(uloop_fd* u, unsigned int flags) {
    if (gEpollFd < 0) {
        errno = EBADF;
        return -1;
    }
    epoll_event ev = {};
    ev.data.ptr = u;
    if (flags & ULOOP_READ)
        ev.events |= EPOLLIN | EPOLLRDHUP;
    if (flags & ULOOP_WRITE)
        ev.events |= EPOLLOUT;
    if (flags & ULOOP_EDGE_TRIGGER)
        ev.events |= EPOLLET;
    // A watch still marked registered from a loop that uloop_done closed is added afresh.
    int rc = epoll_ctl(gEpollFd, u->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, u->fd, &ev);
    if (rc < 0 && u->registered && errno == ENOENT)
        rc = epoll_ctl(gEpollFd, EPOLL_CTL_ADD, u->fd, &ev);
    if (rc < 0)
        return -1;
    // A change of flags on a registered watch keeps eof and error as they are.
    if (!u->registered) {
        u->eof = false;
        u->error = false;
    }
    u->registered = true;
    u->flags = flags;
    return 0;
}

int uloop_fd_delete(uloop_fd* u) {
    // Done even for an unregistered watch: epoll may have reported it in the current batch
    // already, and the stored pointer would otherwise be used after its owner freed it.
    for (int i = gEventNext; i < gEventCount; i++)
        if (gEvents[i].data.ptr == u)
            gEvents[i].data.ptr = nullptr;
    if (!u->registered)
        return 0;
    u->registered = false;
    u->flags = 0;
    if (gEpollFd >= 0)
        epoll_ctl(gEpollFd, EPOLL_CTL_DEL, u->fd, nullptr);
    return 0;
}

int uloop_timeout_add(uloop_timeout* t) {
    if (t->pending)
        return -1;
    uloop_list* pos = &gTimeouts;
    for (uloop_list* l = gTimeouts.next; l != &gTimeouts; l = l->next) {
        // Strictly later, so equal times fire in the order they were added: a new 100 put into
        // 100, 200 lands between the two.
        if (TimeoutOf(l)->time > t->time) {
            pos = l;
            break;
        }
    }
    ListInsertBefore(pos, &t->list);
    t->pending = true;
    return 0;
}

int uloop_timeout_set(uloop_timeout* t, int msecs) {
    if (t->pending)
        uloop_timeout_cancel(t);
    t->time = NowMs() + msecs;
    return uloop_timeout_add(t);
}

int uloop_timeout_cancel(uloop_timeout* t) {
    if (!t->pending)
        return -1;
    ListUnlink(&t->list);
    t->pending = false;
    return 0;
}

int uloop_timeout_remaining(uloop_timeout* t) {
    if (!t->pending)
        return -1;
    int64_t diff = t->time - NowMs();
    if (diff < 0)
        return 0;
    return diff > INT32_MAX ? INT32_MAX : (int)diff;
}
