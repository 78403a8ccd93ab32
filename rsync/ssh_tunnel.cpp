#include "rsync/ssh_tunnel.h"

#include <cerrno>
#include <fcntl.h>
#include <libssh2.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace rsync {

namespace {

constexpr unsigned kWindowLow = 131071;
constexpr unsigned kWindowIncrement = 262144;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

SshTunnel::SshTunnel(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, int sessionSocket, std::function<bool()> drain,
    std::function<bool()> queueFull, std::function<unsigned()> pendingDirections)
    : session(session)
    , channel(channel)
    , sessionSocket(sessionSocket)
    , drain(std::move(drain))
    , queueFull(std::move(queueFull))
    , pendingDirections(std::move(pendingDirections))
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    outer = UniqueFd(ends[0]);
    inner = UniqueFd(ends[1]);
    ::fcntl(outer.get(), F_SETFL, ::fcntl(outer.get(), F_GETFL) | O_NONBLOCK);
    worker = std::thread([this] { run(); });
}

SshTunnel::~SshTunnel()
{
    stopping.store(true);
    if (worker.joinable())
        worker.join();
}

UniqueFd SshTunnel::takeInnerEnd()
{
    return std::move(inner);
}

void SshTunnel::run()
{
    std::vector<char> down(kBufferSize); // channel to the next session
    std::vector<char> up(kBufferSize); // the next session to the channel
    size_t downStart = 0;
    size_t downEnd = 0;
    size_t upStart = 0;
    size_t upEnd = 0;
    bool innerEnded = false; // the next session closed its end
    bool eofSent = false;

    while (!stopping.load()) {
        bool progress = false;
        if (!drain())
            break;

        // Channel to socket pair.
        if (downStart == downEnd) {
            downStart = downEnd = 0;
            if (libssh2_channel_window_read_ex(channel, nullptr, nullptr) <= kWindowLow)
                libssh2_channel_receive_window_adjust2(channel, kWindowIncrement, 0, nullptr);
            const ssize_t count = libssh2_channel_read_ex(channel, 0, down.data(), down.size());
            if (count > 0) {
                downEnd = static_cast<size_t>(count);
                progress = true;
            } else if (count != LIBSSH2_ERROR_EAGAIN && (count < 0 || libssh2_channel_eof(channel) == 1)) {
                break; // the far end closed, or the hop's connection failed
            }
        }
        if (downStart < downEnd) {
            const ssize_t sent = ::send(outer.get(), down.data() + downStart, downEnd - downStart, MSG_NOSIGNAL);
            if (sent > 0) {
                downStart += static_cast<size_t>(sent);
                progress = true;
            } else if (sent < 0 && !wouldBlock(errno)) {
                break;
            }
        }

        // Socket pair to channel.
        if (upStart == upEnd && !innerEnded) {
            upStart = upEnd = 0;
            const ssize_t count = ::recv(outer.get(), up.data(), up.size(), 0);
            if (count > 0) {
                upEnd = static_cast<size_t>(count);
                progress = true;
            } else if (count == 0 || !wouldBlock(errno)) {
                innerEnded = true;
            }
        }
        if (upStart < upEnd && !queueFull()) {
            const ssize_t written = libssh2_channel_write_ex(channel, 0, up.data() + upStart, upEnd - upStart);
            if (written > 0) {
                upStart += static_cast<size_t>(written);
                progress = true;
            } else if (written < 0 && written != LIBSSH2_ERROR_EAGAIN) {
                break;
            }
        }
        if (innerEnded && upStart == upEnd && !eofSent) {
            const int result = libssh2_channel_send_eof(channel);
            if (result != LIBSSH2_ERROR_EAGAIN)
                eofSent = true;
        }
        if (eofSent && downStart == downEnd && libssh2_channel_eof(channel) == 1)
            break;
        if (progress)
            continue;

        pollfd entries[2] {};
        entries[0].fd = sessionSocket;
        entries[0].events = POLLIN;
        if (pendingDirections() & LIBSSH2_SESSION_BLOCK_OUTBOUND)
            entries[0].events |= POLLOUT;
        entries[1].fd = outer.get();
        if (downStart < downEnd)
            entries[1].events |= POLLOUT;
        if (upStart == upEnd && !innerEnded)
            entries[1].events |= POLLIN;
        ::poll(entries, 2, kPollMillis);
    }
    // The next session sees its connection end.
    ::shutdown(outer.get(), SHUT_RDWR);
}

} // namespace rsync
