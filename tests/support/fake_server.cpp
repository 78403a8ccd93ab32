/*
 * Plays the server side of a single connection: a worker thread waits for one client, limits how
 * long its reads and writes may block and hands it to the script as a Peer. Peer's helpers throw
 * when the connection ends early or goes quiet, and run() keeps the message for join(). Framed
 * reads take their bytes from framedBuffer, while the raw ones go straight to the socket, so bytes
 * left over from a frame are seen only by later framed reads.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::test {

// The lowest byte comes first: 0x01020304 becomes 04 03 02 01. The unsigned cast keeps the shifts
// free of sign bits for negative values.
std::string intBytes(int32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
    return bytes;
}

// The high bits of the first byte tell how many bytes follow. 300 is 0x12C and becomes 81 2C; a
// negative value is large once unsigned and takes the five-byte form.
std::string varintBytes(int32_t value)
{
    auto v = static_cast<uint32_t>(value);
    if (v < 0x80)
        return std::string(1, static_cast<char>(v));
    if (v < 0x4000)
        return std::string { static_cast<char>(0x80 | (v >> 8)), static_cast<char>(v & 0xFF) };
    // The five-byte form is valid for every value.
    return std::string(1, '\xF0') + intBytes(value);
}

// Never asks for more than is still missing, so whatever follows stays in the socket for the next
// read. A time-out and a close both throw here.
std::string Peer::readRaw(size_t n)
{
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
        ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0)
            throw std::runtime_error("the client closed or went quiet after " + std::to_string(out.size()) + " of "
                + std::to_string(n) + " bytes");
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::string Peer::readExactly(size_t n)
{
    return readRaw(n);
}

// Reads byte by byte so that nothing behind the terminator is consumed. Either a newline or a NUL
// ends the line, and it is not returned.
std::string Peer::readLine()
{
    std::string line;
    for (;;) {
        char c = readRaw(1)[0];
        if (c == '\n' || c == '\0')
            return line;
        line += c;
    }
}

int32_t Peer::readInt()
{
    std::string bytes = readRaw(4);
    uint32_t value = 0;
    // Without the unsigned char cast a byte such as 0xFF could be sign-extended and set all the
    // higher bits.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return static_cast<int32_t>(value);
}

void Peer::write(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the data, so the loop goes on from what was accepted.
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            throw std::runtime_error(std::string("write to the client failed: ") + std::strerror(errno));
        done += static_cast<size_t>(sent);
    }
}

void Peer::writeInt(int32_t value)
{
    write(intBytes(value));
}

std::string Peer::readUntilClosed()
{
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Unlike readRaw(), this treats a time-out or an error as the end and returns what has
        // arrived.
        if (got <= 0)
            return out;
        out.append(buffer, static_cast<size_t>(got));
    }
}

void Peer::close()
{
    // Only shuts the connection down. run() owns the descriptor and closes it after the script, so
    // its number cannot be reused while the Peer still holds it.
    if (fd != -1)
        ::shutdown(fd, SHUT_RDWR);
}

// Both client lines are read before anything is sent, so the client has to name its module without
// waiting for the server's version.
std::vector<std::string> Peer::acceptGreeting(int version)
{
    std::string hello = readLine();
    if (hello.rfind("@RSYNCD: ", 0) != 0)
        throw std::runtime_error("no greeting from the client: " + hello);
    readLine(); // module
    write("@RSYNCD: " + std::to_string(version) + ".0\n@RSYNCD: OK\n");
    std::vector<std::string> arguments;
    for (;;) {
        std::string argument = readLine();
        if (argument.empty())
            return arguments;
        arguments.push_back(argument);
    }
}

void Peer::sendSessionStart(int protocol, int32_t seed)
{
    if (protocol >= 30)
        write(std::string(1, '\0'));
    writeInt(seed);
}

void Peer::sendFrame(int tag, const std::string& payload)
{
    // The length fills the low 24 bits, so a payload must stay below 16 MiB or it would alter the
    // tag. Five bytes with tag 7 give 0x07000005, sent as 05 00 00 07.
    auto header = static_cast<uint32_t>(payload.size()) | (static_cast<uint32_t>(tag) << 24);
    write(intBytes(static_cast<int32_t>(header)) + payload);
}

// Frame borders need not match the requested sizes: when 4 bytes are wanted and a frame brings 10,
// the other 6 wait in framedBuffer.
std::string Peer::readFramedData(size_t n)
{
    while (framedBuffer.size() < n) {
        std::string header = readRaw(4);
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
        if ((value >> 24) != 7)
            throw std::runtime_error("the client sent a frame with tag " + std::to_string(value >> 24));
        framedBuffer += readRaw(value & 0xFFFFFF);
    }
    std::string out = framedBuffer.substr(0, n);
    framedBuffer.erase(0, n);
    return out;
}

std::vector<std::string> Peer::readFilterList(int protocol)
{
    // Picks framed or raw reading once, so the loop below serves both protocols.
    auto read = [&](size_t n) { return protocol >= 30 ? readFramedData(n) : readRaw(n); };
    std::vector<std::string> rules;
    for (;;) {
        std::string lengthBytes = read(4);
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= static_cast<uint32_t>(static_cast<unsigned char>(lengthBytes[i])) << (8 * i);
        // A zero length is the terminator and adds no rule.
        if (length == 0)
            return rules;
        rules.push_back(read(length));
    }
}

FakeServer::FakeServer(Script script, int timeoutSeconds)
    : timeoutSeconds(timeoutSeconds)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd == -1 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listenFd, 4) != 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
    listeningPort = ntohs(address.sin_port);
    // The socket already listens here, so a client that connects right after the constructor is
    // queued even if the thread has not run yet.
    worker = std::thread(&FakeServer::run, this, std::move(script));
}

FakeServer::~FakeServer()
{
    join();
    if (listenFd != -1)
        ::close(listenFd);
}

// May be called repeatedly, as the destructor does after a test. scriptFailure needs no lock
// because it is read only after the thread has ended.
std::string FakeServer::join()
{
    if (worker.joinable())
        worker.join();
    return scriptFailure;
}

void FakeServer::run(Script script)
{
    pollfd waiting { listenFd, POLLIN, 0 };
    if (::poll(&waiting, 1, timeoutSeconds * 1000) != 1) {
        scriptFailure = "no client connected";
        return;
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) {
        scriptFailure = std::string("accept failed: ") + std::strerror(errno);
        return;
    }
    // The limit applies to each blocking call, not to the script as a whole.
    timeval limit { timeoutSeconds, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Peer peer(fd);
    try {
        script(peer);
    } catch (const std::exception& e) {
        scriptFailure = e.what();
    }
    ::close(fd);
}

} // namespace kestrune::test
