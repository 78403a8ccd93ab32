/*
 * A worker thread accepts clients on a loopback port one after another, connects each to the
 * server and pumps both directions through two pending buffers under poll. Index d stands for a
 * direction throughout: socket d is its source and socket 1 - d its sink. The worker writes the
 * records and the test's thread reads them, so both take the same mutex. A byte in the wake pipe
 * ends the pumping and the thread; the destructor writes it and joins before it closes any
 * descriptor.
 */
#include "support/cut_proxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::test {

namespace {

// Tested before a piece is appended, so a record can overshoot by less than one piece. Counts and
// timeline go on beyond it.
constexpr size_t kRecordLimit = 64 * 1024 * 1024;
// A source is not read while this much waits for its sink, so a slow reader holds the sender back
// instead of growing the buffer without bound.
constexpr size_t kPendingLimit = 256 * 1024;
constexpr int kPiece = 64 * 1024;
// How long the bytes before a cut may take to reach a peer that does not read them.
constexpr int kCutFlushMillis = 5000;

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes what the peer takes now; returns false on a broken connection.
bool writeSome(int fd, std::string& pending)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the whole test process.
    const ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (sent > 0) {
        pending.erase(0, static_cast<size_t>(sent));
        return true;
    }
    // A full socket buffer or a signal is no breakage: the bytes stay in pending for the next try.
    return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void closeConnection(int fd, bool reset)
{
    if (reset) {
        // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
        // orderly end.
        linger hard { 1, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        ::shutdown(fd, SHUT_RDWR);
    }
    ::close(fd);
}

} // namespace

CutProxy::CutProxy(int serverPort, std::optional<Cut> cut)
    : serverPort(serverPort)
    , cut(cut)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; getsockname() then writes the chosen one back
    // into address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listenFd == -1 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listenFd, 8) != 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || ::pipe2(wakeFds, O_CLOEXEC) != 0) {
        // Copied before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (listenFd != -1)
            ::close(listenFd);
        throw std::runtime_error("cannot set up the relay on loopback: " + reason);
    }
    listeningPort = ntohs(address.sin_port);
    // Started last, because run() uses the listening socket and the wake pipe at once.
    worker = std::thread(&CutProxy::run, this);
}

CutProxy::~CutProxy()
{
    // Nobody reads this byte, so the pipe stays readable and stops relay() first and then run().
    const char stop = 'x';
    (void)::write(wakeFds[1], &stop, 1);
    worker.join();
    ::close(listenFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

std::string CutProxy::passed(Direction direction) const
{
    std::lock_guard<std::mutex> guard(lock);
    return bytes[direction];
}

int64_t CutProxy::passedCount(Direction direction) const
{
    std::lock_guard<std::mutex> guard(lock);
    return counts[direction];
}

std::vector<CutProxy::Piece> CutProxy::timeline() const
{
    std::lock_guard<std::mutex> guard(lock);
    return pieces;
}

int64_t CutProxy::otherPassedAt(Direction direction, int64_t offset) const
{
    std::lock_guard<std::mutex> guard(lock);
    // Pieces of one direction adjoin without gaps. With [0, 100) at otherPassed 0 and [100, 150)
    // at 40, offset 100 gives 40, while offset 150 lies in no piece and gives the other
    // direction's present count.
    for (const Piece& piece : pieces) {
        if (piece.direction == direction && offset >= piece.offset && offset < piece.offset + piece.length)
            return piece.otherPassed;
    }
    return counts[1 - direction];
}

void CutProxy::run()
{
    for (;;) {
        pollfd waiting[2] = { { listenFd, POLLIN, 0 }, { wakeFds[0], POLLIN, 0 } };
        if (::poll(waiting, 2, -1) < 0 && errno != EINTR)
            return;
        // Looked at before the listening socket, so a client in the queue does not delay the stop.
        if (waiting[1].revents != 0)
            return;
        if (waiting[0].revents == 0)
            continue;
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client != -1)
            relay(client);
        // The relay returns early only to stop.
        pollfd wake { wakeFds[0], POLLIN, 0 };
        if (::poll(&wake, 1, 0) > 0)
            return;
    }
}

void CutProxy::relay(int client)
{
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(serverPort);
    // If the server refuses, the client is closed without a byte and the records of the previous
    // connection remain.
    if (server == -1 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (server != -1)
            ::close(server);
        ::close(client);
        return;
    }
    // Set after connect(), which is meant to block. From here on a blocking send would stall the
    // opposite direction too.
    setNonBlocking(client);
    setNonBlocking(server);
    {
        // Cleared at the start of a connection, not at its end, so a test can still read the
        // records once the connection is over.
        std::lock_guard<std::mutex> guard(lock);
        for (int d = 0; d < 2; ++d) {
            bytes[d].clear();
            counts[d] = 0;
        }
        pieces.clear();
    }

    // Direction d reads from `from[d]` and writes to `to[d]`.
    const int from[2] = { client, server };
    const int to[2] = { server, client };
    std::string pending[2];
    // ended means the source delivers no more; shutDown means that this end has been passed on to
    // the sink.
    bool ended[2] = { false, false };
    bool shutDown[2] = { false, false };
    bool cutting = false;
    bool broken = false;

    while (!cutting && !broken) {
        if (ended[0] && ended[1] && pending[0].empty() && pending[1].empty())
            break;
        pollfd waiting[3] = { { client, 0, 0 }, { server, 0, 0 }, { wakeFds[0], POLLIN, 0 } };
        for (int d = 0; d < 2; ++d) {
            pollfd& source = waiting[d];
            pollfd& sink = waiting[1 - d];
            if (!ended[d] && pending[d].size() < kPendingLimit)
                source.events |= POLLIN;
            if (!pending[d].empty())
                sink.events |= POLLOUT;
        }
        if (::poll(waiting, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waiting[2].revents != 0)
            break;

        for (int d = 0; d < 2 && !cutting; ++d) {
            // A hang-up or an error also leads to recv(), which hands over any remaining data
            // before it reports the end.
            if (ended[d] || !(waiting[d].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[kPiece];
            const ssize_t got = ::recv(from[d], buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (got <= 0) {
                ended[d] = true;
                continue;
            }
            int64_t take = got;
            std::lock_guard<std::mutex> guard(lock);
            // Reaching the offset exactly does not cut yet. With offset 1234 and 1000 bytes
            // passed, a read of 500 is trimmed to 234 and cuts; with 1234 already passed, the next
            // read is trimmed to 0 and leaves no piece.
            if (cut && cut->direction == d && counts[d] + take > cut->offset) {
                take = cut->offset - counts[d];
                cutting = true;
            }
            if (take > 0) {
                // Recorded before the count grows, so counts[d] is still the offset of the first
                // byte in this piece.
                pieces.push_back({ static_cast<Direction>(d), counts[d], take, counts[1 - d] });
                counts[d] += take;
                if (bytes[d].size() < kRecordLimit)
                    bytes[d].append(buffer, static_cast<size_t>(take));
                pending[d].append(buffer, static_cast<size_t>(take));
            }
        }

        for (int d = 0; d < 2; ++d) {
            if (!pending[d].empty() && (waiting[1 - d].revents & (POLLOUT | POLLERR | POLLHUP))
                && !writeSome(to[d], pending[d]))
                broken = true;
            // The half-close waits until pending is empty, so the sink gets every byte before the
            // end, and the opposite direction can continue.
            if (ended[d] && pending[d].empty() && !shutDown[d]) {
                ::shutdown(to[d], SHUT_WR);
                shutDown[d] = true;
            }
        }
    }

    if (cutting) {
        // The bytes before the offset still reach the peer; then both connections end at once.
        const int d = cut->direction;
        // Only the cut direction is flushed; what waits in the other one is dropped. The time
        // limit starts anew with each wait.
        while (!pending[d].empty()) {
            pollfd sink { to[d], POLLOUT, 0 };
            if (::poll(&sink, 1, kCutFlushMillis) <= 0 || !writeSome(to[d], pending[d]))
                break;
        }
        // Set before the sockets are closed, so a test woken by that close already finds cutDone()
        // true.
        cutHappened = true;
    }
    const bool reset = cutting && cut->reset;
    closeConnection(client, reset);
    closeConnection(server, reset);
}

} // namespace kestrune::test
