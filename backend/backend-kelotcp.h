// Kelo/TCP: the text protocol through which PC tools reach the bus, and the
// UDP discovery that lets them find the device.
//
// Listeners (IPv4, numeric): 0.0.0.0:7053 plain (remote access enabled and
// "allowInsecure"; the client must authenticate), 127.0.0.1:7054
// pre-authorised, 127.0.0.1:7055 the end of the TLS tunnel (must
// authenticate). Section "remote" of the settings is read at every accepted
// connection.
//
// A client starts in the command state: lines split at CR or LF, matched
// case-insensitively (QUIT, PASS <password>, DATA, CHANNEL 1|2|255,
// CHANNELLIST). DATA switches it for good into the data state, in which its
// bytes go to the data path of its channel and the channel's bus bytes come
// back to it.
//
// Nothing a client does holds the loop: the password check (secret store and
// Argon2) runs on a worker thread, one check at a time, and CHANNELLIST runs
// the task runner as a child whose output is read from the loop. While either
// is pending the client's further input waits, so replies keep their order.
// Failed logins are throttled per peer address, on the TLS tunnel's port
// (whose clients all come from 127.0.0.1) per connection with a cap on the
// port's failures a minute. A peer address holds a few connections not yet
// authenticated: its next one pushes out its own oldest idle one, never
// another peer's. A client whose queued output reaches the cap (a peer that
// never reads) is dropped.
//
// Discovery: UDP port 7053 on 0.0.0.0 and on :: (joined to ff02::1); the
// 27-byte query is answered with the 27-byte reply to the sender.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "vm-error.h"

struct BackendContext;
struct ustream;

enum : int {
    BACKEND_KELOTCP_PORT_PLAIN = 7053,
    BACKEND_KELOTCP_PORT_PREAUTHORIZED = 7054,
    BACKEND_KELOTCP_PORT_SECURE = 7055,
    BACKEND_DISCOVERY_PORT = 7053,
};

// Cap on the output queued for one client; reaching it drops the client.
enum : int { BACKEND_KELOTCP_WRITE_CAP = 64 * 1024 };

// Opens the three listeners ("Unable to create Kelo/TCP server on %s:%d").
[[nodiscard]] VmError* Backend_KeloTcp_Start(BackendContext* context);
// Closes every client and listener; waits for a running password check.
void Backend_KeloTcp_Stop(BackendContext* context);
// Hands a chunk of bus bytes of `line` to every client in the data state on
// that line, except the one whose stream is `from` (may be null).
void Backend_KeloTcp_Forward(BackendContext* context, uint8_t line, const ustream* from, const uint8_t* bytes,
                             size_t count);

// The IPv4 and the IPv6 discovery sockets; each call makes its socket only
// when it is missing, so the periodic job calls them again. No IPv6 or no
// interface for its multicast group is no error: the first time it is
// logged as one line, and the socket stays missing until a later call.
[[nodiscard]] VmError* Backend_Discovery_AddIpv4(BackendContext* context);
[[nodiscard]] VmError* Backend_Discovery_AddIpv6(BackendContext* context);
// The periodic job: makes a missing socket again; errors only at log level 5.
void Backend_Discovery_ReAdd(BackendContext* context);
void Backend_Discovery_Stop(BackendContext* context);

// ---- command lines -------------------------------------------------------------
// How a client's input in the command state is read, without acting on it.

// The longest command line; a longer one ends the connection.
enum : size_t { BACKEND_KELOTCP_LINE_LIMIT = 1024 };

// Takes the next line off `bytes` (what the client sent and nobody has read):
// a line ends at CR or LF, and a LF right after a CR belongs to that CR's line
// (`skipLf` carries that across calls). Returns the bytes to consume, 0 when
// the line has not ended yet; `*outLine` is the line without its end (empty
// for a lone LF after CR, and for an empty line). `*outTooLong` is set when
// the line exceeds BACKEND_KELOTCP_LINE_LIMIT, ended or not.
size_t Backend_KeloTcp_TakeLine(bool* skipLf, const char* bytes, size_t length, std::string_view* outLine,
                                bool* outTooLong);

enum class BackendKeloTcpCommand : uint8_t {
    Quit,
    Pass,         // Password: what follows "PASS "
    Data,
    Channel,      // Channel: 1, 2 or 255
    ChannelList,
    MustAuthenticate,
    Unknown,
    InvalidChannel,
    ChannelOutOfRange,
};
struct BackendKeloTcpRequest {
    BackendKeloTcpCommand Command;
    uint8_t Channel;
    std::string_view Password;  // points into the line
};
// Reads one non-empty command line (words matched case-insensitively); a
// client not authenticated may only QUIT or send PASS.
BackendKeloTcpRequest Backend_KeloTcp_ParseCommand(std::string_view line, bool authenticated);
