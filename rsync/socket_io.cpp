#include "rsync/socket_io.h"

#include "rsync/log.h"
#include "rsync/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace rsync {

namespace {

// poll() rather than select(): an FD_SET on a descriptor at or above FD_SETSIZE writes past the
// set, and a desktop process with many open files can get such descriptors. A descriptor that
// is ready, or in an error or hang-up state, counts as ready, as select would report it.
int pollFor(int fd, short events, int ms)
{
    pollfd entry {};
    entry.fd = fd;
    entry.events = events;
    return ::poll(&entry, 1, ms);
}

bool isTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The end of a read or send that moved no bytes (`count` 0 or -1, errno as the call left it): 0
// when the condition is transient and the caller waits and tries again, otherwise the failure is
// reported as `failure` and the result is -1.
int endWithoutBytes(ssize_t count, const char* failure)
{
    if (count == 0) {
        RSYNC_LOG(LOG_ERROR, "RSYNC_SOCKET") << "Socket was closed unexpectedly";
        return -1;
    }
    const int error = errno;
    if (isTransient(error))
        return 0;
    RSYNC_LOG(LOG_ERROR, "RSYNC_SOCKET") << failure << ": " << std::strerror(error);
    return -1;
}

// The address connectTcp connects to.
struct PeerAddress {
    sockaddr_storage address {};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// The first IPv4 or IPv6 entry of a resolver result, with `port` put in. False when there is none.
bool takeFirstInetAddress(const addrinfo* results, int port, PeerAddress& peer)
{
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr)
            continue;
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(&peer.address, entry->ai_addr, sizeof(sockaddr_in));
            reinterpret_cast<sockaddr_in*>(&peer.address)->sin_port = htons(static_cast<uint16_t>(port));
            peer.length = sizeof(sockaddr_in);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            std::memcpy(&peer.address, entry->ai_addr, sizeof(sockaddr_in6));
            reinterpret_cast<sockaddr_in6*>(&peer.address)->sin6_port = htons(static_cast<uint16_t>(port));
            peer.length = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        peer.family = entry->ai_family;
        return true;
    }
    return false;
}

// host:port through the resolver of connectSettings(). False after explaining.
bool resolvePeer(const char* host, int port, PeerAddress& peer, std::ostream& explanation)
{
    const ConnectSettings& settings = connectSettings();
    // The service only makes the resolver fill in a port field; the real port replaces it.
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    int resolved = settings.resolve(host, "22", &hints, &results);
    if (resolved != 0) {
        // The resolver's own words; for a system error they are only "System error", so errno
        // says which.
        const int error = errno;
        explanation << "Failed to resolve the host '" << host << "': " << ::gai_strerror(resolved);
        if (resolved == EAI_SYSTEM)
            explanation << " (" << std::strerror(error) << ")";
        explanation << "; check the server name and this computer's network connection";
        return false;
    }
    const bool found = takeFirstInetAddress(results, port, peer);
    if (results != nullptr)
        settings.freeResolved(results);
    if (!found)
        explanation << "Failed to resolve the host '" << host
                    << "' into an ip address: the name has no IPv4 or IPv6 address; check the server name";
    return found;
}

// Buffer sizes and no-delay. A refused buffer size is an ERROR record: where the receiver throws,
// as the application's does, the attempt ends there.
void tuneSocket(int fd)
{
    int bufferSize = kSocketBufferSize;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize)) != 0) {
        const int error = errno;
        RSYNC_LOG(LOG_ERROR, "SOCKET_SNDBUF") << "Failed to change the TCP send buffer size: " << std::strerror(error);
    }
    // "SOCKET_SNDBUF" for the receive buffer too: the category is what log filters know.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize)) != 0) {
        const int error = errno;
        RSYNC_LOG(LOG_ERROR, "SOCKET_SNDBUF")
            << "Failed to change the TCP receive buffer size: " << std::strerror(error);
    }
    // Requests and replies are small and alternate; without this, Nagle's algorithm and the
    // peer's delayed acknowledgement stall each exchange for tens of milliseconds.
    int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
}

// Waits, up to `timeoutSeconds` (the settings' time-out for 0), for the connection that ::connect started on `fd`.
// False after explaining.
bool awaitConnection(int fd, const char* host, int port, std::ostream& explanation, int timeoutSeconds)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline
        = Clock::now() + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : connectSettings().timeoutSeconds);
    int ready;
    // A signal only interrupts the wait; it is no reason to give up on the connection.
    do {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        ready = pollFor(fd, POLLOUT, left > 0 ? static_cast<int>(left) : 0);
    } while (ready == -1 && errno == EINTR && Clock::now() < deadline);
    if (ready == -1) {
        explanation << "Failed to connect to '" << host << ":" << port << "': code " << ready;
        return false;
    }
    if (ready == 0) {
        // The trailing blank is part of the text that users and their log filters know.
        explanation << "Failed to connect to '" << host << ":" << port << "': connection timeout ";
        return false;
    }
    // A refused or unreachable connection is ready too, with its error pending. Reporting it here
    // makes it a connection failure (which callers may retry) rather than a broken transfer on
    // first use.
    int pending = 0;
    socklen_t pendingLength = sizeof(pending);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) == 0 && pending != 0) {
        explanation << "Failed to connect to '" << host << ":" << port << "': " << std::strerror(pending);
        return false;
    }
    return true;
}

} // namespace

ConnectSettings& connectSettings()
{
    static ConnectSettings settings;
    return settings;
}

int connectTcp(const char* host, int port, std::ostream& explanation, int timeoutSeconds)
{
    PeerAddress peer;
    if (!resolvePeer(host, port, peer, explanation))
        return -1;
    // Non-blocking from the start. Close-on-exec keeps the connection out of any program the
    // application launches. Closed here if a report throws while the socket is set up.
    UniqueFd socket(::socket(peer.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (socket.get() == -1) {
        explanation << "Failed to create the socket: " << std::strerror(errno);
        return -1;
    }
    // Linux has no per-socket switch against SIGPIPE; write() sends with MSG_NOSIGNAL instead.
    tuneSocket(socket.get());
    // The immediate result is left alone: an attempt that fails at once leaves the socket in an
    // error state that the wait reports as ready.
    (void)::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer.address), peer.length);
    if (!awaitConnection(socket.get(), host, port, explanation, timeoutSeconds))
        return -1;
    return socket.release();
}

SocketIO::~SocketIO()
{
    close();
}

void SocketIO::setConnectInfo(const char* host, int port, const char* user, const char* password, const char* module)
{
    this->host = host;
    this->port = port;
    this->user = user;
    this->password = password;
    this->module = module;
}

void SocketIO::start(const char* /*command*/)
{
    close();
    std::ostringstream explanation;
    fd = connectTcp(host.c_str(), port, explanation);
    if (fd == -1)
        raise("SOCKET_CONNECT", LOG_FATAL, explanation.str());
}

void SocketIO::close()
{
    if (fd == -1)
        return;
    // Closing a socket with unread input makes the kernel answer with a reset, and a reset makes
    // the peer drop whatever of ours it has not read yet: the daemon then sees the end of a run
    // it was still reading as a broken connection. So the end of our output is announced first,
    // and what the daemon has sent is read and dropped. A session that ended as agreed leaves
    // nothing unread, and the socket closes at once; a daemon still sending (an operation cut
    // short) is read until it closes too, for a short while.
    ::shutdown(fd, SHUT_WR);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseDrainMillis);
    char scratch[4096];
    bool sending = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || pollFor(fd, POLLIN, sending ? static_cast<int>(left) : 0) <= 0)
            break;
        sending = true;
        const ssize_t count = ::read(fd, scratch, sizeof(scratch));
        if (count < 0 && errno == ECONNRESET) {
            // The server closed with some of our output unread: it never saw the end we sent.
            RSYNC_LOG(LOG_DEBUG, "SOCKET_CLOSE") << "The server reset the connection as it closed";
            break;
        }
        if (count == 0 || (count < 0 && !isTransient(errno)))
            break;
    }
    ::close(fd);
    fd = -1;
}

void SocketIO::getConnectInfo(std::string& user, std::string& password, std::string& module)
{
    user = this->user;
    password = this->password;
    module = this->module;
}

int SocketIO::read(char* buffer, int size)
{
    // A zero-length read would come back as 0 and look like the end of the stream.
    if (size <= 0)
        return 0;
    const ssize_t count = ::read(fd, buffer, static_cast<size_t>(size));
    if (count > 0)
        return static_cast<int>(count);
    // The daemon's end: the stream says what it means at this point of the exchange.
    if (count == 0)
        return kEnded;
    return endWithoutBytes(count, "Error reading from socket");
}

int SocketIO::write(const char* data, int size)
{
    if (size <= 0)
        return 0;
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of killing the process.
    const ssize_t count = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (count > 0)
        return static_cast<int>(count);
    return endWithoutBytes(count, "Error writing to socket");
}

// Without a socket there is nothing to wait for; answering "ready" sends the caller on to the
// read or write, which reports the failure. A negative time would make poll wait for ever.
bool SocketIO::waitForRead(int ms)
{
    return fd == -1 || pollFor(fd, POLLIN, ms < 0 ? 0 : ms) != 0;
}

bool SocketIO::waitForWrite(int ms)
{
    return fd == -1 || pollFor(fd, POLLOUT, ms < 0 ? 0 : ms) != 0;
}

} // namespace rsync
