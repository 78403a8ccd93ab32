// A scripted rsync server on 127.0.0.1 for the inputs a real server never sends: malformed
// frames, hostile names, out-of-range indices, connections cut half-way.
//
// The script runs on a thread of its own against one accepted connection and speaks through a
// Peer: blocking reads and writes with a time-out, the daemon greeting, and the framing helpers.
// A script that throws (a time-out, an unexpected byte) is reported by failure() after the
// fixture is destroyed or joined, so a test can check the server side went as planned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

class Peer {
public:
    explicit Peer(int fd)
        : fd(fd)
    {
    }

    std::string readExactly(size_t n);
    std::string readLine();
    int32_t readInt();
    void write(const std::string& bytes);
    void writeInt(int32_t value);
    // Reads until the client closes (or the time-out), returning everything read.
    std::string readUntilClosed();
    void close();

    // The daemon side of the greeting: reads the client's version and module lines, announces
    // `version`, answers "@RSYNCD: OK" and reads the arguments up to the empty one. Returns them.
    std::vector<std::string> acceptGreeting(int version);
    // After the greeting: the compatibility byte (protocol 30) and the checksum seed.
    void sendSessionStart(int protocol, int32_t seed = 0);
    // A multiplexed frame: 3-byte length, tag (7 = data).
    void sendFrame(int tag, const std::string& payload);
    // Reads the client's filter list (framed for protocol 30) up to its terminator.
    std::vector<std::string> readFilterList(int protocol);

private:
    std::string readRaw(size_t n);
    std::string readFramedData(size_t n);

    int fd;
    std::string framedBuffer;
};

// Little-endian integer bytes and protocol-30 varints for building scripted replies.
std::string intBytes(int32_t value);
std::string varintBytes(int32_t value);

class FakeServer {
public:
    using Script = std::function<void(Peer&)>;

    explicit FakeServer(Script script, int timeoutSeconds = 10);
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer();

    int port() const { return listeningPort; }
    // Waits for the script to end; empty when it ran to its end.
    std::string join();

private:
    void run(Script script);

    int listenFd = -1;
    int listeningPort = 0;
    int timeoutSeconds;
    std::string scriptFailure;
    std::thread worker;
};

} // namespace kestrune::test
