// The TCP transport against real sockets on the loopback interface. Host names never reach a
// real resolver: the tests use numeric loopback addresses or the resolver seam.
#include "rsync/log.h"
#include "rsync/socket_io.h"
#include "rsync/unique_fd.h"
#include "support/log_capture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using rsync::UniqueFd;

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening socket on an ephemeral loopback port.
struct Listener {
    // Returns an invalid listener (fd -1) when the family or address is not available here.
    static Listener open(int family, int backlog = 8)
    {
        Listener listener;
        UniqueFd fd(::socket(family, SOCK_STREAM, 0));
        if (fd.get() == -1)
            return listener;
        sockaddr_storage address {};
        socklen_t length;
        if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), backlog) != 0
            || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return listener;
        listener.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        listener.fd = std::move(fd);
        return listener;
    }

    // The next queued connection, or an invalid descriptor after a few seconds without one.
    UniqueFd accept() const
    {
        pollfd entry { fd.get(), POLLIN, 0 };
        if (::poll(&entry, 1, 5000) != 1)
            return UniqueFd();
        return UniqueFd(::accept(fd.get(), nullptr, nullptr));
    }

    UniqueFd fd;
    int port = 0;
};

// A loopback port with nobody listening on it.
int closedPort()
{
    Listener listener = Listener::open(AF_INET);
    return listener.port;
}

std::string receiveSome(int fd)
{
    pollfd entry { fd, POLLIN, 0 };
    if (::poll(&entry, 1, 5000) != 1)
        return "";
    char buffer[256];
    ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : "";
}

class SocketIOTest : public ::testing::Test {
protected:
    void SetUp() override { savedSettings = rsync::connectSettings(); }

    void TearDown() override { rsync::connectSettings() = savedSettings; }

    // Starts `io` against 127.0.0.1:port and returns the peer's end of the connection.
    static UniqueFd startAgainst(rsync::SocketIO& io, const Listener& listener)
    {
        io.setConnectInfo("127.0.0.1", listener.port, "user", "secret", "module");
        io.start("ignored");
        return listener.accept();
    }

    rsync::ConnectSettings savedSettings;
    // Collects the records at the default threshold and, unless a test says otherwise, never throws.
    kestrune::test::LogCapture receiver { rsync::LOG_INFO, 100 };
};

TEST_F(SocketIOTest, ExchangesBytesAndNeverBlocks)
{
    Listener listener = Listener::open(AF_INET);
    ASSERT_NE(listener.fd.get(), -1);
    rsync::SocketIO io;
    UniqueFd peer = startAgainst(io, listener);
    ASSERT_NE(peer.get(), -1);

    std::string user, password, module;
    io.getConnectInfo(user, password, module);
    EXPECT_EQ(user, "user");
    EXPECT_EQ(password, "secret");
    EXPECT_EQ(module, "module");

    char buffer[16];
    EXPECT_EQ(io.read(buffer, sizeof(buffer)), 0) << "an idle read must not block";
    auto start = Clock::now();
    EXPECT_FALSE(io.waitForRead(100));
    EXPECT_GE(millisecondsSince(start), 90);

    ASSERT_TRUE(io.waitForWrite(1000));
    ASSERT_EQ(io.write("hello", 5), 5);
    EXPECT_EQ(receiveSome(peer.get()), "hello");

    ASSERT_EQ(::send(peer.get(), "world", 5, 0), 5);
    ASSERT_TRUE(io.waitForRead(5000));
    ASSERT_EQ(io.read(buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(SocketIOTest, ConnectedSocketIsNonBlockingWithLargeBuffers)
{
    Listener listener = Listener::open(AF_INET);
    ASSERT_NE(listener.fd.get(), -1);
    std::ostringstream explanation;
    UniqueFd fd(rsync::connectTcp("127.0.0.1", listener.port, explanation));
    ASSERT_NE(fd.get(), -1) << explanation.str();
    EXPECT_EQ(explanation.str(), "");

    EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    // Linux reports twice the size it accepted, and accepts at most the system's cap. The
    // default receive buffer is already 128 KiB, so only the doubled figure shows the request.
    const struct {
        int option;
        const char* cap;
    } buffers[] = { { SO_SNDBUF, "/proc/sys/net/core/wmem_max" }, { SO_RCVBUF, "/proc/sys/net/core/rmem_max" } };
    for (const auto& b : buffers) {
        SCOPED_TRACE(b.cap);
        int size = 0;
        socklen_t length = sizeof(size);
        ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, b.option, &size, &length), 0);
        std::ifstream capFile(b.cap);
        long long cap = 0;
        if (capFile >> cap)
            EXPECT_EQ(size, 2 * std::min<long long>(rsync::kSocketBufferSize, cap));
        else
            EXPECT_GE(size, rsync::kSocketBufferSize);
    }
}

// With nobody reading at the other end the send buffer fills: write then answers 0 and
// waitForWrite times out, until the peer drains the connection.
TEST_F(SocketIOTest, FullConnectionMakesWriteWait)
{
    Listener listener = Listener::open(AF_INET);
    ASSERT_NE(listener.fd.get(), -1);
    rsync::SocketIO io;
    UniqueFd peer = startAgainst(io, listener);
    ASSERT_NE(peer.get(), -1);

    const std::vector<char> chunk(65536, 'x');
    long long written = 0;
    bool stalled = false;
    for (int round = 0; round < 1000 && !stalled; ++round) {
        int count;
        while ((count = io.write(chunk.data(), static_cast<int>(chunk.size()))) > 0)
            written += count;
        ASSERT_EQ(count, 0);
        auto start = Clock::now();
        if (!io.waitForWrite(100)) {
            stalled = true;
            EXPECT_GE(millisecondsSince(start), 90);
        }
    }
    ASSERT_TRUE(stalled) << "the connection never filled after " << written << " bytes";

    for (int i = 0; i < 10000 && !io.waitForWrite(0); ++i) {
        char buffer[65536];
        pollfd entry { peer.get(), POLLIN, 0 };
        if (::poll(&entry, 1, 1000) != 1)
            break;
        ::recv(peer.get(), buffer, sizeof(buffer), 0);
    }
    EXPECT_TRUE(io.waitForWrite(5000));
    EXPECT_TRUE(receiver.records.empty());
}

// The daemon's end of the connection is left to the stream, which knows what it means at that
// point of the exchange: the read says so and reports nothing.
TEST_F(SocketIOTest, ReadAnswersEndedWhenThePeerCloses)
{
    receiver.throwFrom = rsync::LOG_ERROR;
    Listener listener = Listener::open(AF_INET);
    ASSERT_NE(listener.fd.get(), -1);
    rsync::SocketIO io;
    UniqueFd peer = startAgainst(io, listener);
    ASSERT_NE(peer.get(), -1);
    ASSERT_EQ(::send(peer.get(), "last", 4, MSG_NOSIGNAL), 4);
    peer.reset();
    ASSERT_TRUE(io.waitForRead(5000));

    char buffer[16];
    ASSERT_EQ(io.read(buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "last");
    EXPECT_EQ(io.read(buffer, sizeof(buffer)), rsync::IO::kEnded);
    EXPECT_TRUE(receiver.records.empty());
}

// SIGPIPE keeps its default action here (it would end the test process): the write must come
// back with an error instead.
TEST_F(SocketIOTest, WriteToClosedPeerFailsWithoutSignal)
{
    struct sigaction current { };
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action";

    Listener listener = Listener::open(AF_INET);
    ASSERT_NE(listener.fd.get(), -1);
    rsync::SocketIO io;
    UniqueFd peer = startAgainst(io, listener);
    ASSERT_NE(peer.get(), -1);
    peer.reset();

    // The first write after the peer's close is accepted locally; the peer's reset fails a later one.
    const char data[1024] = {};
    int result = 0;
    for (int attempt = 0; attempt < 100 && result != -1; ++attempt) {
        result = io.write(data, sizeof(data));
        io.waitForRead(20);
    }
    ASSERT_EQ(result, -1);
    ASSERT_EQ(receiver.records.size(), 1u);
    EXPECT_EQ(receiver.records[0].category, "RSYNC_SOCKET");
    EXPECT_EQ(receiver.records[0].level, rsync::LOG_ERROR);
    const std::string& text = receiver.records[0].text;
    EXPECT_TRUE(text == std::string("Error writing to socket: ") + std::strerror(EPIPE)
        || text == std::string("Error writing to socket: ") + std::strerror(ECONNRESET))
        << text;
}

// A refused connection is a connection failure, reported while connecting, not a broken
// transfer on first use: the sync manager retries connection failures.
TEST_F(SocketIOTest, RefusedConnectionFailsWhileConnecting)
{
    receiver.throwFrom = rsync::LOG_ERROR;
    const int port = closedPort();
    rsync::SocketIO io;
    io.setConnectInfo("127.0.0.1", port, "", "", "");
    EXPECT_THROW(io.start(""), rsync::Exception);
    EXPECT_EQ(io.descriptor(), -1);
    ASSERT_EQ(receiver.records.size(), 1u);
    EXPECT_EQ(receiver.records[0].category, "SOCKET_CONNECT");
    EXPECT_EQ(receiver.records[0].level, rsync::LOG_FATAL);
    EXPECT_EQ(receiver.records[0].text,
        "Failed to connect to '127.0.0.1:" + std::to_string(port) + "': " + std::strerror(ECONNREFUSED));
}

// Linux drops SYNs to a listener whose accept queue is full, so a connect to it stalls.
TEST_F(SocketIOTest, StartTimesOutAgainstFullBacklog)
{
    Listener listener = Listener::open(AF_INET, 0);
    ASSERT_NE(listener.fd.get(), -1);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listener.port));
    std::vector<UniqueFd> fillers;
    bool stalled = false;
    for (int i = 0; i < 16 && !stalled; ++i) {
        UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ASSERT_NE(filler.get(), -1);
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        pollfd entry { filler.get(), POLLOUT, 0 };
        stalled = ::poll(&entry, 1, 300) == 0;
        fillers.push_back(std::move(filler));
    }
    ASSERT_TRUE(stalled) << "the accept backlog never filled";

    rsync::connectSettings().timeoutSeconds = 1;
    receiver.throwFrom = rsync::LOG_ERROR;
    rsync::SocketIO io;
    io.setConnectInfo("127.0.0.1", listener.port, "", "", "");
    const std::string expected
        = "Failed to connect to '127.0.0.1:" + std::to_string(listener.port) + "': connection timeout ";
    auto start = Clock::now();
    try {
        io.start("");
        FAIL() << "start returned";
    } catch (const rsync::Exception& e) {
        EXPECT_STREQ(e.category, "SOCKET_CONNECT");
        EXPECT_EQ(e.level, rsync::LOG_FATAL);
        EXPECT_EQ(e.message, expected);
    }
    EXPECT_GE(millisecondsSince(start), 900);
    EXPECT_EQ(io.descriptor(), -1);
}

// Fake resolvers: plain functions, since the seam takes function pointers.
struct FakeResolution {
    static inline std::string host;
    static inline std::string service;
    static inline int freed = 0;
};

addrinfo* newEntry(int family, const sockaddr* address, socklen_t length, addrinfo* next)
{
    auto* entry = new addrinfo {};
    entry->ai_family = family;
    entry->ai_socktype = SOCK_STREAM;
    entry->ai_addrlen = length;
    entry->ai_addr = reinterpret_cast<sockaddr*>(new char[length]);
    std::memcpy(entry->ai_addr, address, length);
    entry->ai_next = next;
    return entry;
}

addrinfo* unixEntry(addrinfo* next)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/nonexistent");
    return newEntry(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof(address), next);
}

int resolveNoName(const char*, const char*, const addrinfo*, addrinfo** result)
{
    *result = nullptr;
    return EAI_NONAME;
}

int resolveSystemError(const char*, const char*, const addrinfo*, addrinfo** result)
{
    *result = nullptr;
    errno = EMFILE;
    return EAI_SYSTEM;
}

int resolveUnixOnly(const char* host, const char* service, const addrinfo*, addrinfo** result)
{
    FakeResolution::host = host;
    FakeResolution::service = service;
    *result = unixEntry(nullptr);
    return 0;
}

// An AF_UNIX entry first, then 127.0.0.1 with the resolver's port: connectTcp must skip the
// first and replace the port of the second.
int resolveUnixThenLoopback(const char* host, const char* service, const addrinfo* hints, addrinfo** result)
{
    FakeResolution::host = host;
    FakeResolution::service = service;
    if (hints->ai_socktype != SOCK_STREAM || hints->ai_protocol != IPPROTO_TCP)
        return EAI_SOCKTYPE;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(service)));
    *result = unixEntry(newEntry(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof(address), nullptr));
    return 0;
}

void freeFake(addrinfo* entry)
{
    ++FakeResolution::freed;
    while (entry != nullptr) {
        addrinfo* next = entry->ai_next;
        delete[] reinterpret_cast<char*>(entry->ai_addr);
        delete entry;
        entry = next;
    }
}

TEST_F(SocketIOTest, ResolverFailuresAreExplained)
{
    const struct {
        const char* name;
        rsync::ResolveFunction resolve;
        const char* explanation;
        int freed;
    } cases[] = {
        { "resolver error", resolveNoName,
            "Failed to resolve the host 'x': Name or service not known; check the server name and this computer's "
            "network connection",
            0 },
        { "resolver's system error", resolveSystemError,
            "Failed to resolve the host 'x': System error (Too many open files); check the server name and this "
            "computer's network connection",
            0 },
        { "no IP address", resolveUnixOnly,
            "Failed to resolve the host 'x' into an ip address: the name has no IPv4 or IPv6 address; check the "
            "server name",
            1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResolution::freed = 0;
        rsync::connectSettings().resolve = c.resolve;
        rsync::connectSettings().freeResolved = freeFake;
        std::ostringstream explanation;
        EXPECT_EQ(rsync::connectTcp("x", 873, explanation), -1);
        EXPECT_EQ(explanation.str(), c.explanation);
        EXPECT_EQ(FakeResolution::freed, c.freed);

        // start turns the explanation into one fatal report.
        receiver.records.clear();
        receiver.throwFrom = rsync::LOG_ERROR;
        rsync::SocketIO io;
        io.setConnectInfo("x", 873, "", "", "");
        EXPECT_THROW(io.start(""), rsync::Exception);
        ASSERT_EQ(receiver.records.size(), 1u);
        EXPECT_EQ(receiver.records[0].category, "SOCKET_CONNECT");
        EXPECT_EQ(receiver.records[0].level, rsync::LOG_FATAL);
        EXPECT_EQ(receiver.records[0].text, c.explanation);
    }
}

TEST_F(SocketIOTest, SkipsOtherFamiliesAndUsesTheGivenPort)
{
    Listener listener = Listener::open(AF_INET);
    ASSERT_NE(listener.fd.get(), -1);
    FakeResolution::freed = 0;
    rsync::connectSettings().resolve = resolveUnixThenLoopback;
    rsync::connectSettings().freeResolved = freeFake;

    std::ostringstream explanation;
    UniqueFd fd(rsync::connectTcp("x", listener.port, explanation));
    ASSERT_NE(fd.get(), -1) << explanation.str();
    EXPECT_EQ(FakeResolution::host, "x");
    EXPECT_EQ(FakeResolution::service, "22");
    EXPECT_EQ(FakeResolution::freed, 1);
    UniqueFd peer = listener.accept();
    ASSERT_NE(peer.get(), -1);
    ASSERT_EQ(::send(fd.get(), "!", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(receiveSome(peer.get()), "!");
}

TEST_F(SocketIOTest, CloseIsIdempotentAndStartReconnects)
{
    Listener listener = Listener::open(AF_INET);
    ASSERT_NE(listener.fd.get(), -1);
    rsync::SocketIO io;
    UniqueFd first = startAgainst(io, listener);
    ASSERT_NE(first.get(), -1);

    // The second start must drop the first connection: its peer then sees the end of the stream.
    UniqueFd second = startAgainst(io, listener);
    ASSERT_NE(second.get(), -1);
    pollfd entry { first.get(), POLLIN, 0 };
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(first.get(), &byte, 1, 0), 0);

    ASSERT_EQ(io.write("2", 1), 1);
    EXPECT_EQ(receiveSome(second.get()), "2");

    io.close();
    EXPECT_EQ(io.descriptor(), -1);
    io.close();
    EXPECT_EQ(io.descriptor(), -1);
    EXPECT_TRUE(receiver.records.empty());
}

// Closing with the peer's last output still unread must not reset the connection: a reset makes
// the peer drop what it has not read of ours yet, and the daemon then sees a finished run as a
// broken one.
TEST_F(SocketIOTest, CloseWithUnreadInputEndsTheStreamWithoutAReset)
{
    Listener listener = Listener::open(AF_INET);
    ASSERT_NE(listener.fd.get(), -1);
    rsync::SocketIO io;
    UniqueFd peer = startAgainst(io, listener);
    ASSERT_NE(peer.get(), -1);

    const std::string unread(65536, 'x');
    ASSERT_EQ(::send(peer.get(), unread.data(), unread.size(), MSG_NOSIGNAL), static_cast<ssize_t>(unread.size()));
    ASSERT_EQ(io.write("bye", 3), 3);
    io.close();
    EXPECT_EQ(io.descriptor(), -1);

    std::string received;
    char buffer[64];
    for (;;) {
        pollfd entry { peer.get(), POLLIN, 0 };
        ASSERT_EQ(::poll(&entry, 1, 5000), 1);
        const ssize_t count = ::recv(peer.get(), buffer, sizeof(buffer), 0);
        ASSERT_GE(count, 0) << "the peer saw a reset: " << std::strerror(errno);
        if (count == 0)
            break;
        received.append(buffer, static_cast<size_t>(count));
    }
    EXPECT_EQ(received, "bye");
}

TEST_F(SocketIOTest, ConnectsOverIpv6Loopback)
{
    Listener listener = Listener::open(AF_INET6);
    if (listener.fd.get() == -1)
        GTEST_SKIP() << "no IPv6 loopback address ::1 on this machine";
    rsync::SocketIO io;
    io.setConnectInfo("::1", listener.port, "", "", "");
    io.start("");
    UniqueFd peer = listener.accept();
    ASSERT_NE(peer.get(), -1);
    ASSERT_EQ(io.write("six", 3), 3);
    EXPECT_EQ(receiveSome(peer.get()), "six");
    EXPECT_TRUE(receiver.records.empty());
}

} // namespace
