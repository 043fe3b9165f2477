#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string_view>

#include <libubox/uloop.h>
#include <libubox/usock.h>
#include <libubox/ustream.h>

#include "backend-kelotcp.h"
#include "backend.h"
#include "vm-crypto.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"

extern char** environ;

namespace {

enum : int { kStateCommand = 0, kStateData = 100, kStateClosing = 200 };

constexpr int kMaxFailedPasswords = 3;
// Unread input held for one client; a command line must fit.
constexpr int kClientReadCap = 4096;
constexpr size_t kMaxLineLength = BACKEND_KELOTCP_LINE_LIMIT;
// Connections held at once. A peer address holds at most the first cap of
// connections not yet authenticated: its next one drops its own oldest that
// waits for nothing (or is refused). Beyond the second cap in all, a new
// connection drops the oldest such connection of the peer that holds the
// most, or is refused.
constexpr int kMaxUnauthenticatedPerPeer = 8;
constexpr int kMaxClients = 32;
// A closing client's last reply gets this long to leave.
constexpr int kCloseDrainMs = 5000;

// Failed logins per peer address: from the fourth failure in a row on, each
// further check of that peer waits 1 s, 2 s, 4 s ... (at most a minute)
// after the previous failure. A success clears the peer; a peer without a
// failure for a quarter of an hour is forgotten. While the record holds
// kThrottlePeers failing peers, further peers share one entry.
//
// Every client of the TLS tunnel's port comes from 127.0.0.1: there each
// connection counts its own failures (the third closes it), and the port as
// a whole takes at most kTunnelFailures failed checks a minute; beyond, its
// checks wait until the oldest of them is a minute old.
constexpr uint32_t kThrottleFreeFailures = 3;
constexpr int64_t kThrottleMaxDelayMs = 60000;
constexpr int64_t kThrottleForgetMs = 15 * 60000;
constexpr size_t kThrottlePeers = 64;
constexpr size_t kTunnelFailures = 20;
constexpr int64_t kTunnelWindowMs = 60000;

// CHANNELLIST: the task runner's answer, at most this long and this late.
constexpr const char* kChannelListCommand = "vemra-worker --getKeloOverTcpChannelList";
constexpr size_t kChannelListMaxOutput = 16 * 1024;
constexpr int kChannelListDeadlineMs = 30000;
constexpr int kReapPollMs = 50;
// Output still open this long after the task runner has ended is not waited for.
constexpr int kChannelListGraceMs = 1000;

constexpr char kHello[] = "+HELLO\r\n";
constexpr char kOk[] = "+OK\r\n";
constexpr char kNotEnabled[] = "-ERROR: Remote access not enabled\r\n";
constexpr char kNotAllowed[] = "-ERROR: Remote access not allowed\r\n";
constexpr char kMustAuthenticate[] = "-ERROR: Must be authenticated to do this\r\n";
constexpr char kInvalidCredentials[] = "-ERROR: Invalid credentials\r\n";
constexpr char kUnknownCommand[] = "-ERROR: Unknown command\r\n";
constexpr char kInvalidChannel[] = "-ERROR: Invalid channel\r\n";
constexpr char kChannelOutOfRange[] = "-ERROR: Channel out of range\r\n";

void __FreeSecret(sds* text) {
    if (*text == nullptr) return;
    sodium_memzero(*text, sdslen(*text));
    sdsfree(*text);
    *text = nullptr;
}

}  // namespace

struct BackendKeloTcp;
struct ChannelListJob;

struct BackendTcpClient {
    BackendKeloTcp* Owner;
    BackendTcpClient* Prev;
    BackendTcpClient* Next;
    int Fd;
    ustream_fd Stream;
    in_addr Peer;
    bool Secure;  // came through the TLS tunnel's port
    int State;
    bool Authenticated;
    int FailedAttempts;
    uint8_t Channel;
    // A password check, its throttle wait or CHANNELLIST is pending: further
    // input waits in the stream.
    bool Busy;
    // The last line ended with CR: a LF right after it belongs to it.
    bool SkipLf;
    bool Closed;
    bool Queued;                    // waits for the password checker
    BackendTcpClient* NextInQueue;
    sds PendingPassword;
    ChannelListJob* Job;
    uloop_timeout ThrottleTimer;
    uloop_timeout CloseTimer;
};

// One running password check. The thread owns everything in here until it
// writes its byte to the result pipe.
struct PasswordCheck {
    BackendTcpClient* Client;  // null once the client is gone
    sds Password;
    VmVaultContext Vault;
    bool Valid;
    VmError* Error;
    int ResultFd;
    pthread_t Thread;
};

struct ChannelListJob {
    BackendKeloTcp* Owner;
    ChannelListJob* Prev;
    ChannelListJob* Next;
    BackendTcpClient* Client;  // null once answered or gone
    pid_t Pid;
    bool Exited;  // reaped
    uloop_fd Output;
    sds Text;
    int64_t DeadlineMs;
    uloop_timeout Timer;
};

struct PeerFailures {
    in_addr_t Address;
    uint32_t Failures;
    int64_t LastFailureMs;
};

struct BackendKeloTcp {
    BackendContext* Context;
    struct Listener {
        BackendKeloTcp* Owner;
        uloop_fd Watch;
        bool PreAuthorized;
        bool Secure;
    } Listeners[3];
    BackendTcpClient* Clients;  // newest first
    BackendTcpClient* QueueHead;  // password checks waiting, oldest first
    BackendTcpClient* QueueTail;
    PasswordCheck* Running;
    int ResultPipe[2];
    uloop_fd ResultWatch;
    PeerFailures Throttle[kThrottlePeers];  // Failures 0: a free entry
    PeerFailures Overflow;                  // the peers the record has no room for
    int64_t TunnelFailureMs[kTunnelFailures];  // a ring of the tunnel's latest failures
    size_t TunnelFailureCount;                 // all time; the ring holds the latest
    ChannelListJob* Jobs;  // children not yet reaped
};

namespace {

// ---- throttling of failed logins ------------------------------------------------

// The peer's entry; without one, a free entry when `claim` (else null), and
// the shared overflow entry when the record is full.
PeerFailures* __FindPeer(BackendKeloTcp* owner, in_addr peer, int64_t now, bool claim) {
    PeerFailures* found = nullptr;
    PeerFailures* free = nullptr;
    PeerFailures& overflow = owner->Overflow;
    if (overflow.Failures != 0 && now - overflow.LastFailureMs > kThrottleForgetMs) overflow.Failures = 0;
    for (PeerFailures& p : owner->Throttle) {
        if (p.Failures != 0 && now - p.LastFailureMs > kThrottleForgetMs) p.Failures = 0;
        if (p.Failures != 0 && p.Address == peer.s_addr) found = &p;
        if (p.Failures == 0 && free == nullptr) free = &p;
    }
    if (found != nullptr) return found;
    if (free == nullptr) return &overflow;
    if (!claim) return nullptr;
    *free = PeerFailures{peer.s_addr, 0, now};
    return free;
}

int64_t __TunnelWaitMs(BackendKeloTcp* owner, int64_t now) {
    if (owner->TunnelFailureCount < kTunnelFailures) return 0;
    // The oldest of the latest kTunnelFailures failures.
    int64_t oldest = owner->TunnelFailureMs[owner->TunnelFailureCount % kTunnelFailures];
    return std::max<int64_t>(0, oldest + kTunnelWindowMs - now);
}

int64_t __ThrottleWaitMs(BackendTcpClient* client) {
    BackendKeloTcp* owner = client->Owner;
    int64_t now = Backend_MonotonicMs();
    if (client->Secure) return __TunnelWaitMs(owner, now);
    PeerFailures* p = __FindPeer(owner, client->Peer, now, false);
    if (p == nullptr || p->Failures < kThrottleFreeFailures) return 0;
    uint32_t steps = std::min<uint32_t>(p->Failures - kThrottleFreeFailures, 16);
    int64_t delay = std::min<int64_t>((int64_t)1000 << steps, kThrottleMaxDelayMs);
    return std::max<int64_t>(0, p->LastFailureMs + delay - now);
}

void __RecordLogin(BackendTcpClient* client, bool success) {
    BackendKeloTcp* owner = client->Owner;
    int64_t now = Backend_MonotonicMs();
    if (client->Secure) {
        if (!success) owner->TunnelFailureMs[owner->TunnelFailureCount++ % kTunnelFailures] = now;
        return;
    }
    PeerFailures* p = __FindPeer(owner, client->Peer, now, !success);
    if (success) {
        // The shared entry is not one peer's to clear.
        if (p != nullptr && p != &owner->Overflow) p->Failures = 0;
        return;
    }
    p->Failures++;
    p->LastFailureMs = now;
}

// ---- client life ----------------------------------------------------------------

BackendTcpClient* __ClientOfStream(ustream* stream) {
    return (BackendTcpClient*)((char*)stream - offsetof(ustream_fd, stream) - offsetof(BackendTcpClient, Stream));
}

void __ProcessInput(BackendTcpClient* client);
void __StartNextPasswordCheck(BackendKeloTcp* owner);
void __ReapJob(ChannelListJob* job);

void __Enqueue(BackendKeloTcp* owner, BackendTcpClient* client) {
    client->NextInQueue = nullptr;
    client->Queued = true;
    if (owner->QueueTail != nullptr) owner->QueueTail->NextInQueue = client;
    else owner->QueueHead = client;
    owner->QueueTail = client;
}

void __Unqueue(BackendKeloTcp* owner, BackendTcpClient* client) {
    if (!client->Queued) return;
    BackendTcpClient* previous = nullptr;
    for (BackendTcpClient* c = owner->QueueHead; c != nullptr; previous = c, c = c->NextInQueue) {
        if (c != client) continue;
        if (previous != nullptr) previous->NextInQueue = c->NextInQueue;
        else owner->QueueHead = c->NextInQueue;
        if (owner->QueueTail == c) owner->QueueTail = previous;
        break;
    }
    client->Queued = false;
    client->NextInQueue = nullptr;
}

void __CloseClient(BackendTcpClient* client) {
    BackendKeloTcp* owner = client->Owner;
    VM_LOG_DEBUG("Closing client = %p", (void*)client);
    client->Closed = true;
    uloop_timeout_cancel(&client->ThrottleTimer);
    uloop_timeout_cancel(&client->CloseTimer);
    __Unqueue(owner, client);
    if (owner->Running != nullptr && owner->Running->Client == client) owner->Running->Client = nullptr;
    if (client->Job != nullptr) {
        client->Job->Client = nullptr;
        __ReapJob(client->Job);
        client->Job = nullptr;
    }
    __FreeSecret(&client->PendingPassword);
    ustream_free(&client->Stream.stream);
    // Unread input would make the close a reset, which can overtake the
    // last reply on its way to the peer.
    char scratch[512];
    while (read(client->Fd, scratch, sizeof(scratch)) > 0) {
    }
    shutdown(client->Fd, SHUT_WR);
    close(client->Fd);
    if (client->Prev != nullptr) client->Prev->Next = client->Next;
    else owner->Clients = client->Next;
    if (client->Next != nullptr) client->Next->Prev = client->Prev;
    delete client;
}

void __HandleCloseTimer(uloop_timeout* timer) {
    __CloseClient((BackendTcpClient*)((char*)timer - offsetof(BackendTcpClient, CloseTimer)));
}

// Closes from the loop, never inside a walk of the client list; what is
// queued for the client leaves first unless `now`.
void __ScheduleClose(BackendTcpClient* client, bool now) {
    client->State = kStateClosing;
    bool drained = ustream_pending_data(&client->Stream.stream, true) == 0;
    if (now || drained) uloop_timeout_set(&client->CloseTimer, 0);
    else if (!client->CloseTimer.pending) uloop_timeout_set(&client->CloseTimer, kCloseDrainMs);
}

// A reply, or bus bytes; a client whose queue is full is dropped.
void __Send(BackendTcpClient* client, const char* bytes, size_t count) {
    if (client->Closed || client->CloseTimer.pending) return;
    int written = ustream_write(&client->Stream.stream, bytes, (int)count, false);
    if (written < (int)count) {
        VM_LOG_INFO("Kelo/TCP client %p dropped: its output is not read", (void*)client);
        __ScheduleClose(client, true);
    }
}

void __Reply(BackendTcpClient* client, const char* text) { __Send(client, text, strlen(text)); }

void __HandleClientWrite(ustream* stream, int) {
    BackendTcpClient* client = __ClientOfStream(stream);
    if (client->State == kStateClosing && ustream_pending_data(stream, true) == 0)
        uloop_timeout_set(&client->CloseTimer, 0);
}

void __HandleClientState(ustream* stream) {
    BackendTcpClient* client = __ClientOfStream(stream);
    if (stream->eof || stream->write_error) __CloseClient(client);
}

// ---- password check ---------------------------------------------------------------

VmError* __CheckPassword(PasswordCheck* check) {
    uci_context* uci = nullptr;
    VM_TRY(Vm_Uci_CreateConfigContext(&uci));
    uci_ptr ptr{};
    ptr.package = "vemra";
    ptr.section = "remote";
    sds stored = nullptr;
    VmError* error = Vm_Uci_LookupEncryptedStringOption(uci, &ptr, "encPassword", &check->Vault, &stored);
    uci_free_context(uci);
    if (error == nullptr && stored == nullptr) error = VM_ERROR_APP("Unable to lookup password");
    if (error != nullptr) return VM_ERROR_TRACE(error);
    char hash[VM_CRYPTO_PWHASH_BYTES];
    error = Vm_Crypto_PwHash_InitializeFromCString(hash, stored);
    __FreeSecret(&stored);
    if (error == nullptr)
        error = Vm_Crypto_PwHash_Verify(check->Password, sdslen(check->Password), hash, &check->Valid);
    sodium_memzero(hash, sizeof(hash));
    if (error == nullptr && !check->Valid) error = VM_ERROR_APP("Passwords do not match");
    return VM_ERROR_TRACE(error);
}

void* __PasswordCheckThread(void* argument) {
    auto* check = (PasswordCheck*)argument;
    check->Error = __CheckPassword(check);
    char done = 1;
    while (write(check->ResultFd, &done, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

void __FinishPasswordCheck(BackendKeloTcp* owner) {
    PasswordCheck* check = owner->Running;
    owner->Running = nullptr;
    pthread_join(check->Thread, nullptr);
    __FreeSecret(&check->Password);
    BackendTcpClient* client = check->Client;
    if (client != nullptr) {
        client->Busy = false;
        __RecordLogin(client, check->Valid);
        if (check->Valid) {
            client->Authenticated = true;
            __Reply(client, kOk);
        } else {
            // The error names neither the password nor the hash.
            Vm_Error_PrintErrorIfDebug(check->Error);
            client->Authenticated = false;
            client->FailedAttempts++;
            __Reply(client, kInvalidCredentials);
            if (client->FailedAttempts >= kMaxFailedPasswords) client->State = kStateClosing;
        }
    }
    Vm_Error_FreeError(&check->Error);
    delete check;
    if (client != nullptr) __ProcessInput(client);
    __StartNextPasswordCheck(owner);
}

void __HandlePasswordResult(uloop_fd* watch, unsigned) {
    auto* owner = (BackendKeloTcp*)((char*)watch - offsetof(BackendKeloTcp, ResultWatch));
    char done;
    while (read(watch->fd, &done, 1) == 1)
        if (owner->Running != nullptr) __FinishPasswordCheck(owner);
}

void __StartNextPasswordCheck(BackendKeloTcp* owner) {
    while (owner->Running == nullptr && owner->QueueHead != nullptr) {
        BackendTcpClient* client = owner->QueueHead;
        __Unqueue(owner, client);
        // Checks run one at a time, so a failure of this peer queued behind
        // another of its connections counts before this one starts.
        int64_t wait = __ThrottleWaitMs(client);
        if (wait > 0) {
            uloop_timeout_set(&client->ThrottleTimer, (int)wait);
            continue;
        }
        auto* check = new (std::nothrow) PasswordCheck{};
        if (check == nullptr) {
            __FreeSecret(&client->PendingPassword);
            client->Busy = false;
            __Reply(client, kInvalidCredentials);
            __ProcessInput(client);
            continue;
        }
        check->Client = client;
        check->Password = client->PendingPassword;
        client->PendingPassword = nullptr;
        check->Vault = owner->Context->Vault;
        check->ResultFd = owner->ResultPipe[1];
        // The loop's thread takes every signal.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        int result = pthread_create(&check->Thread, &attributes, __PasswordCheckThread, check);
        pthread_attr_destroy(&attributes);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (result != 0) {
            errno = result;
            Backend_PrintAndFreeError(VM_ERROR_POSIX("Unable to start password check"));
            __FreeSecret(&check->Password);
            delete check;
            client->Busy = false;
            __Reply(client, kInvalidCredentials);
            __ProcessInput(client);
            continue;
        }
        owner->Running = check;
    }
}

void __QueuePasswordCheck(BackendTcpClient* client) {
    __Enqueue(client->Owner, client);
    __StartNextPasswordCheck(client->Owner);
}

void __HandleThrottleTimer(uloop_timeout* timer) {
    __QueuePasswordCheck((BackendTcpClient*)((char*)timer - offsetof(BackendTcpClient, ThrottleTimer)));
}

void __StartPasswordCheck(BackendTcpClient* client, std::string_view password) {
    client->Busy = true;
    client->PendingPassword = sdsnewlen(password.data(), password.size());
    int64_t wait = __ThrottleWaitMs(client);
    if (wait > 0) uloop_timeout_set(&client->ThrottleTimer, (int)wait);
    else __QueuePasswordCheck(client);
}

// ---- CHANNELLIST -----------------------------------------------------------------

void __FreeJob(ChannelListJob* job) {
    if (job->Prev != nullptr) job->Prev->Next = job->Next;
    else job->Owner->Jobs = job->Next;
    if (job->Next != nullptr) job->Next->Prev = job->Prev;
    uloop_timeout_cancel(&job->Timer);
    if (job->Output.fd >= 0) {
        uloop_fd_delete(&job->Output);
        close(job->Output.fd);
    }
    sdsfree(job->Text);
    delete job;
}

// The answer is sent once the output has ended (or the time is up); a
// failure to run the task runner sends only "+OK".
void __AnswerJob(ChannelListJob* job, bool complete) {
    BackendTcpClient* client = job->Client;
    if (client == nullptr) return;
    job->Client = nullptr;
    client->Job = nullptr;
    client->Busy = false;
    if (complete) __Send(client, job->Text, sdslen(job->Text));
    __Reply(client, kOk);
    __ProcessInput(client);
}

void __HandleJobTimer(uloop_timeout* timer) {
    auto* job = (ChannelListJob*)((char*)timer - offsetof(ChannelListJob, Timer));
    int status = 0;
    int64_t now = Backend_MonotonicMs();
    if (!job->Exited) {
        pid_t reaped = waitpid(job->Pid, &status, WNOHANG);
        if (reaped == job->Pid || (reaped < 0 && errno == ECHILD)) {
            job->Exited = true;
            // What it started may keep the output open: its answer is in.
            job->DeadlineMs = std::min(job->DeadlineMs, now + kChannelListGraceMs);
        }
    }
    if (job->Exited && (job->Client == nullptr || job->Output.fd < 0)) {
        __FreeJob(job);
        return;
    }
    if (now >= job->DeadlineMs) {
        if (!job->Exited) {
            if (job->Client != nullptr)
                Backend_PrintAndFreeError(VM_ERROR_APP("Command '%s' did not finish in time", kChannelListCommand));
            kill(-job->Pid, SIGKILL);
            while (waitpid(job->Pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        __AnswerJob(job, job->Exited);
        __FreeJob(job);
        return;
    }
    uloop_timeout_set(&job->Timer, kReapPollMs);
}

// Ends the job's child: now when nobody waits for it any more, else once it
// has exited; never with a blocking wait on a child that may still run.
void __ReapJob(ChannelListJob* job) {
    if (job->Client == nullptr && job->Output.fd >= 0 && !job->Exited) {
        kill(-job->Pid, SIGKILL);
        job->DeadlineMs = Backend_MonotonicMs() + kChannelListDeadlineMs;
    }
    uloop_timeout_set(&job->Timer, 0);
}

void __HandleJobOutput(uloop_fd* watch, unsigned) {
    auto* job = (ChannelListJob*)((char*)watch - offsetof(ChannelListJob, Output));
    char buffer[1024];
    for (;;) {
        ssize_t n = read(watch->fd, buffer, sizeof(buffer));
        if (n > 0) {
            size_t room = kChannelListMaxOutput - std::min(kChannelListMaxOutput, sdslen(job->Text));
            job->Text = sdscatlen(job->Text, buffer, std::min((size_t)n, room));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;  // end of output
    }
    uloop_fd_delete(watch);
    close(watch->fd);
    watch->fd = -1;
    __AnswerJob(job, true);
    uloop_timeout_set(&job->Timer, 0);
}

VmError* __SpawnChannelList(pid_t* outPid, int* outFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return VM_ERROR_POSIX("Unable to execute command '%s'", kChannelListCommand);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (Backend_AddCloseFromThree(&actions) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        close(fds[1]);
        return VM_ERROR_POSIX("Unable to execute command '%s'", kChannelListCommand);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Our ignored SIGPIPE is not the child's; its own group lets a late
    // child be ended as a whole.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {(char*)"/bin/sh", (char*)"-c", (char*)kChannelListCommand, nullptr};
    pid_t pid = 0;
    int result = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (result != 0) {
        close(fds[0]);
        errno = result;
        return VM_ERROR_POSIX("Unable to execute command '%s'", kChannelListCommand);
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    *outPid = pid;
    *outFd = fds[0];
    return nullptr;
}

void __StartChannelList(BackendTcpClient* client) {
    pid_t pid = 0;
    int fd = -1;
    VmError* error = __SpawnChannelList(&pid, &fd);
    if (error != nullptr) {
        Backend_PrintAndFreeError(error);
        __Reply(client, kOk);
        return;
    }
    auto* job = new (std::nothrow) ChannelListJob{};
    if (job == nullptr) {
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(fd);
        __Reply(client, kOk);
        return;
    }
    job->Owner = client->Owner;
    job->Client = client;
    job->Pid = pid;
    job->Text = sdsempty();
    job->DeadlineMs = Backend_MonotonicMs() + kChannelListDeadlineMs;
    job->Timer.cb = __HandleJobTimer;
    job->Output.cb = __HandleJobOutput;
    job->Output.fd = fd;
    uloop_fd_add(&job->Output, ULOOP_READ);
    uloop_timeout_set(&job->Timer, kReapPollMs);
    job->Next = client->Owner->Jobs;
    if (job->Next != nullptr) job->Next->Prev = job;
    client->Owner->Jobs = job;
    client->Job = job;
    client->Busy = true;
}

// ---- commands ----------------------------------------------------------------------

void __HandleLine(BackendTcpClient* client, std::string_view line) {
    BackendKeloTcpRequest request = Backend_KeloTcp_ParseCommand(line, client->Authenticated);
    switch (request.Command) {
        case BackendKeloTcpCommand::Quit:
            __Reply(client, kOk);
            client->State = kStateClosing;
            break;
        case BackendKeloTcpCommand::Pass: __StartPasswordCheck(client, request.Password); break;
        case BackendKeloTcpCommand::Data:
            __Reply(client, kOk);
            client->State = kStateData;
            break;
        case BackendKeloTcpCommand::Channel:
            client->Channel = request.Channel;
            __Reply(client, kOk);
            break;
        case BackendKeloTcpCommand::ChannelList: __StartChannelList(client); break;
        case BackendKeloTcpCommand::MustAuthenticate: __Reply(client, kMustAuthenticate); break;
        case BackendKeloTcpCommand::Unknown: __Reply(client, kUnknownCommand); break;
        case BackendKeloTcpCommand::InvalidChannel: __Reply(client, kInvalidChannel); break;
        case BackendKeloTcpCommand::ChannelOutOfRange: __Reply(client, kChannelOutOfRange); break;
    }
}

void __PassToBus(BackendTcpClient* client) {
    BackendContext* context = client->Owner->Context;
    ustream* stream = &client->Stream.stream;
    for (;;) {
        int length = 0;
        char* bytes = ustream_get_read_buf(stream, &length);
        if (bytes == nullptr || length <= 0) return;
        if (client->SkipLf) {
            client->SkipLf = false;
            if (bytes[0] == '\n') {
                ustream_consume(stream, 1);
                continue;
            }
        }
        BackendBusLine* line = Backend_Uart_GetLine(context, client->Channel);
        // The virtual line has no port: what a client sends on it is received on it.
        Backend_PrintAndFreeError(Backend_Uart_DataPath(context, line, stream, (const uint8_t*)bytes, (size_t)length,
                                             client->Channel == BACKEND_LINE_VIRTUAL));
        ustream_consume(stream, length);
        if (client->Closed || client->State != kStateData) return;
    }
}

void __ProcessInput(BackendTcpClient* client) {
    ustream* stream = &client->Stream.stream;
    while (client->State == kStateCommand && !client->Busy) {
        int length = 0;
        char* bytes = ustream_get_read_buf(stream, &length);
        if (bytes == nullptr || length <= 0) break;
        std::string_view taken;
        bool tooLong = false;
        size_t used = Backend_KeloTcp_TakeLine(&client->SkipLf, bytes, (size_t)length, &taken, &tooLong);
        if (tooLong) {
            __Reply(client, kUnknownCommand);
            client->State = kStateClosing;
            break;
        }
        if (used == 0) break;  // a partial line waits for its end
        // The stream's buffer may go with the consumed bytes.
        char line[kMaxLineLength];
        size_t n = taken.size();
        if (n != 0) memcpy(line, taken.data(), n);
        ustream_consume(stream, (int)used);
        if (n != 0) __HandleLine(client, std::string_view(line, n));
        sodium_memzero(line, n);
    }
    if (client->State == kStateData && !client->Closed) __PassToBus(client);
    if (client->State == kStateClosing && !client->Closed) __ScheduleClose(client, false);
}

void __ProcessKeloTcpClientCommand(ustream* stream, int) {
    BackendTcpClient* client = __ClientOfStream(stream);
    if (client->State == kStateClosing) {
        ustream_consume(stream, ustream_pending_data(stream, false));
        return;
    }
    __ProcessInput(client);
}

// ---- listeners ---------------------------------------------------------------------

void __WriteAndClose(int fd, const char* text) {
    (void)!send(fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    close(fd);
}

// A connection not yet authenticated that waits for nothing (no password
// check): one that a flood may push out.
bool __Idle(const BackendTcpClient* c) {
    return c->State != kStateClosing && !c->CloseTimer.pending && !c->Authenticated && !c->Busy;
}

// The unauthenticated connections of `peer` and the oldest idle one of them.
int __CountPeer(BackendKeloTcp* owner, in_addr peer, BackendTcpClient** outOldestIdle) {
    int count = 0;
    *outOldestIdle = nullptr;
    for (BackendTcpClient* c = owner->Clients; c != nullptr; c = c->Next) {
        if (c->Peer.s_addr != peer.s_addr || c->State == kStateClosing || c->CloseTimer.pending ||
            c->Authenticated)
            continue;
        count++;
        if (__Idle(c)) *outOldestIdle = c;  // the list is newest first
    }
    return count;
}

// Makes room for a new connection of `peer`, dropping an idle unauthenticated
// connection where the caps ask for it; false when the connection is refused.
bool __MakeRoom(BackendKeloTcp* owner, in_addr peer, bool preAuthorized) {
    BackendTcpClient* victim = nullptr;
    if (!preAuthorized && __CountPeer(owner, peer, &victim) >= kMaxUnauthenticatedPerPeer) {
        if (victim == nullptr) return false;
        VM_LOG_INFO("Kelo/TCP client %p dropped: too many connections of its peer not authenticated", (void*)victim);
        __ScheduleClose(victim, true);
        return true;  // one in, one out
    }
    int clients = 0;  // a closing one still holds its socket
    for (BackendTcpClient* c = owner->Clients; c != nullptr; c = c->Next) clients++;
    if (clients < kMaxClients) return true;
    // Full: the peer holding the most idle connections gives up its oldest.
    int most = 0;
    for (BackendTcpClient* c = owner->Clients; c != nullptr; c = c->Next) {
        if (!__Idle(c)) continue;
        BackendTcpClient* oldest = nullptr;
        int count = __CountPeer(owner, c->Peer, &oldest);
        if (count > most && oldest != nullptr) {
            most = count;
            victim = oldest;
        }
    }
    if (victim == nullptr) return false;
    VM_LOG_INFO("Kelo/TCP client %p dropped: too many clients", (void*)victim);
    __ScheduleClose(victim, true);
    return true;
}

VmError* __CreateAndAcceptKeloTcpClient(BackendKeloTcp* owner, int listenFd, bool preAuthorized, bool secure) {
    BackendContext* context = owner->Context;
    auto* client = new (std::nothrow) BackendTcpClient{};
    if (client == nullptr) return VM_ERROR_APP("Unable to allocate client");
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    int fd = accept4(listenFd, (sockaddr*)&peer, &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        delete client;
        return VM_ERROR_POSIX("Unable to accept client");
    }
    // A flood of connections must not use up the descriptors and memory
    // the rest of the backend needs, nor push out other peers' connections.
    if (!__MakeRoom(owner, peer.sin_addr, preAuthorized)) {
        close(fd);
        delete client;
        return VM_ERROR_APP("Too many Kelo/TCP clients");
    }
    // Settings changed by other programs count from the next connection on.
    VmError* error = Vm_Uci_UnloadPackage(context->Uci, "vemra");
    if (error != nullptr) Vm_Error_FreeError(&error);
    uci_ptr remote{};
    remote.package = "vemra";
    remote.section = "remote";
    const char* enabled = Vm_Uci_LookupStringOption(context->Uci, &remote, "enabled");
    bool allowInsecure = false;
    Vm_Uci_LookupBooleanOption(context->Uci, &remote, "allowInsecure", &allowInsecure);
    if (enabled == nullptr || strcmp(enabled, "0") == 0) {
        __WriteAndClose(fd, kNotEnabled);
        delete client;
        return nullptr;
    }
    bool plain = !preAuthorized && !secure;
    if (plain && !allowInsecure) {
        __WriteAndClose(fd, kNotAllowed);
        delete client;
        return nullptr;
    }
    client->Owner = owner;
    client->Fd = fd;
    client->Peer = peer.sin_addr;
    client->Secure = secure;
    client->State = kStateCommand;
    client->Authenticated = preAuthorized;
    client->Channel = BACKEND_LINE_1;
    client->ThrottleTimer.cb = __HandleThrottleTimer;
    client->CloseTimer.cb = __HandleCloseTimer;
    client->Stream.stream.notify_read = __ProcessKeloTcpClientCommand;
    client->Stream.stream.notify_write = __HandleClientWrite;
    client->Stream.stream.notify_state = __HandleClientState;
    client->Stream.stream.r_max = kClientReadCap;
    client->Stream.stream.w_max = BACKEND_KELOTCP_WRITE_CAP;
    ustream_fd_init(&client->Stream, fd);
    client->Next = owner->Clients;
    if (owner->Clients != nullptr) owner->Clients->Prev = client;
    owner->Clients = client;
    VM_LOG_DEBUG("Client = %p", (void*)client);
    __Reply(client, kHello);
    return nullptr;
}

void __HandleListener(uloop_fd* watch, unsigned) {
    auto* listener = (BackendKeloTcp::Listener*)((char*)watch - offsetof(BackendKeloTcp::Listener, Watch));
    VM_LOG_DEBUG("Context = %p", (void*)listener->Owner->Context);
    // One connection per readiness: the loop comes back while more wait.
    VmError* error =
        __CreateAndAcceptKeloTcpClient(listener->Owner, watch->fd, listener->PreAuthorized, listener->Secure);
    Vm_Error_FreeError(&error);
}

}  // namespace

VmError* Backend_KeloTcp_Start(BackendContext* context) {
    VM_ASSERT(context != nullptr && context->KeloTcp == nullptr);
    auto* owner = new (std::nothrow) BackendKeloTcp{};
    if (owner == nullptr) return VM_ERROR_APP("Unable to allocate Kelo/TCP servers");
    owner->Context = context;
    owner->ResultPipe[0] = owner->ResultPipe[1] = -1;
    for (auto& listener : owner->Listeners) listener.Watch.fd = -1;
    context->KeloTcp = owner;
    if (pipe2(owner->ResultPipe, O_CLOEXEC | O_NONBLOCK) != 0) return VM_ERROR_POSIX("Unable to create result pipe");
    owner->ResultWatch.cb = __HandlePasswordResult;
    owner->ResultWatch.fd = owner->ResultPipe[0];
    if (uloop_fd_add(&owner->ResultWatch, ULOOP_READ) != 0) return VM_ERROR_POSIX("Unable to watch result pipe");
    struct {
        const char* Host;
        int Port;
        bool PreAuthorized;
        bool Secure;
    } const servers[3] = {
        {"0.0.0.0", BACKEND_KELOTCP_PORT_PLAIN, false, false},
        {"127.0.0.1", BACKEND_KELOTCP_PORT_PREAUTHORIZED, true, false},
        {"127.0.0.1", BACKEND_KELOTCP_PORT_SECURE, false, true},
    };
    for (size_t i = 0; i < 3; i++) {
        auto& listener = owner->Listeners[i];
        listener.Owner = owner;
        listener.PreAuthorized = servers[i].PreAuthorized;
        listener.Secure = servers[i].Secure;
        char service[8];
        snprintf(service, sizeof(service), "%d", servers[i].Port);
        int fd = usock(USOCK_TCP | USOCK_SERVER | USOCK_NONBLOCK | USOCK_NUMERIC | USOCK_IPV4ONLY, servers[i].Host,
                       service);
        if (fd < 0) return VM_ERROR_POSIX("Unable to create Kelo/TCP server on %s:%d", servers[i].Host, servers[i].Port);
        listener.Watch.fd = fd;
        listener.Watch.cb = __HandleListener;
        if (uloop_fd_add(&listener.Watch, ULOOP_READ) != 0)
            return VM_ERROR_POSIX("Unable to create Kelo/TCP server on %s:%d", servers[i].Host, servers[i].Port);
    }
    return nullptr;
}

void Backend_KeloTcp_Stop(BackendContext* context) {
    BackendKeloTcp* owner = context->KeloTcp;
    if (owner == nullptr) return;
    while (owner->Clients != nullptr) __CloseClient(owner->Clients);
    if (owner->Running != nullptr) {
        pthread_join(owner->Running->Thread, nullptr);
        __FreeSecret(&owner->Running->Password);
        Vm_Error_FreeError(&owner->Running->Error);
        delete owner->Running;
    }
    while (ChannelListJob* job = owner->Jobs) {
        kill(-job->Pid, SIGKILL);
        while (waitpid(job->Pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        __FreeJob(job);
    }
    for (auto& listener : owner->Listeners) {
        if (listener.Watch.fd < 0) continue;
        uloop_fd_delete(&listener.Watch);
        close(listener.Watch.fd);
    }
    if (owner->ResultPipe[0] >= 0) {
        uloop_fd_delete(&owner->ResultWatch);
        close(owner->ResultPipe[0]);
        close(owner->ResultPipe[1]);
    }
    delete owner;
    context->KeloTcp = nullptr;
}

void Backend_KeloTcp_Forward(BackendContext* context, uint8_t line, const ustream* from, const uint8_t* bytes,
                             size_t count) {
    BackendKeloTcp* owner = context->KeloTcp;
    if (owner == nullptr) return;
    for (BackendTcpClient* client = owner->Clients; client != nullptr; client = client->Next) {
        if (client->State != kStateData || client->Channel != line || &client->Stream.stream == from) continue;
        __Send(client, (const char*)bytes, count);
    }
}

// ---- command lines -------------------------------------------------------------

namespace {

bool __Is(std::string_view line, std::string_view word) {
    return line.size() == word.size() && strncasecmp(line.data(), word.data(), word.size()) == 0;
}

bool __StartsWith(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

size_t Backend_KeloTcp_TakeLine(bool* skipLf, const char* bytes, size_t length, std::string_view* outLine,
                                bool* outTooLong) {
    *outLine = {};
    *outTooLong = false;
    if (length == 0) return 0;
    if (*skipLf) {
        *skipLf = false;
        if (bytes[0] == '\n') return 1;
    }
    const char* end = (const char*)memchr(bytes, '\r', length);
    const char* lf = (const char*)memchr(bytes, '\n', length);
    if (end == nullptr || (lf != nullptr && lf < end)) end = lf;
    if (end == nullptr) {
        *outTooLong = length > kMaxLineLength;
        return 0;
    }
    size_t n = (size_t)(end - bytes);
    if (n > kMaxLineLength) {
        *outTooLong = true;
        return 0;
    }
    *skipLf = *end == '\r';
    *outLine = std::string_view(bytes, n);
    return n + 1;
}

BackendKeloTcpRequest Backend_KeloTcp_ParseCommand(std::string_view line, bool authenticated) {
    using C = BackendKeloTcpCommand;
    BackendKeloTcpRequest request{authenticated ? C::Unknown : C::MustAuthenticate, 0, {}};
    size_t n = line.size();
    if (n == 4) {
        if (__Is(line, "QUIT")) request.Command = C::Quit;
        else if (authenticated && __Is(line, "DATA")) request.Command = C::Data;
        return request;
    }
    if (n < 6) return request;
    if (__StartsWith(line, "PASS ")) {
        request.Command = C::Pass;
        request.Password = line.substr(5);
        return request;
    }
    if (!authenticated) return request;
    if (n == 11) {
        if (__Is(line, "CHANNELLIST")) {
            request.Command = C::ChannelList;
        } else if (__Is(line, "CHANNEL 255")) {
            request.Command = C::Channel;
            request.Channel = BACKEND_LINE_VIRTUAL;
        }
        return request;
    }
    if (n == 9 && __StartsWith(line, "CHANNEL ")) {
        char digit = line[8];
        if (digit < '0' || digit > '9') {
            request.Command = C::InvalidChannel;
        } else if (digit == '1' || digit == '2') {
            request.Command = C::Channel;
            request.Channel = (uint8_t)(digit - '0');
        } else {
            request.Command = C::ChannelOutOfRange;
        }
    }
    return request;
}
