// Carries a "direct-tcpip" channel of an SSH session (a jump host's) over a local socket pair, so
// that the next SSH session, which libssh2 runs on a socket, can use the channel as its
// connection. A thread of its own moves the bytes both ways; from the constructor to the
// destructor the session and the channel belong to that thread.
//
// The thread ends when the destructor asks it to, when the next session closes its end (the
// channel then gets its end of file), or when the channel or the jump host's connection ends (the
// next session then sees its socket close). Each direction holds at most one buffer, so a stalled
// hop stalls the next session, whose own time-outs then apply.
#pragma once

#include "rsync/unique_fd.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;

namespace rsync {

class SshTunnel {
public:
    static constexpr size_t kBufferSize = 32768;
    static constexpr int kPollMillis = 100;

    // `drain` sends what the session's wire still holds (false after a failed send); `queueFull`
    // tells whether it holds so much that no more channel data should be written;
    // `pendingDirections` which way the session waits (LIBSSH2_SESSION_BLOCK_INBOUND/OUTBOUND,
    // outbound too while the wire holds bytes).
    SshTunnel(_LIBSSH2_SESSION* session, _LIBSSH2_CHANNEL* channel, int sessionSocket, std::function<bool()> drain,
        std::function<bool()> queueFull, std::function<unsigned()> pendingDirections);
    SshTunnel(const SshTunnel&) = delete;
    SshTunnel& operator=(const SshTunnel&) = delete;
    ~SshTunnel();

    // The end of the socket pair for the next session (once).
    UniqueFd takeInnerEnd();

private:
    void run();

    _LIBSSH2_SESSION* session;
    _LIBSSH2_CHANNEL* channel;
    int sessionSocket;
    std::function<bool()> drain;
    std::function<bool()> queueFull;
    std::function<unsigned()> pendingDirections;
    UniqueFd outer;
    UniqueFd inner;
    std::atomic<bool> stopping { false };
    std::thread worker;
};

} // namespace rsync
