// A relay on 127.0.0.1 between the client and a real server that cuts the connection after a
// chosen number of bytes in one direction, and records what passed.
//
// The client connects to port() instead of the server. The relay forwards both directions as
// they come; with a cut, it forwards exactly `offset` bytes in that direction and closes both
// connections as soon as any further byte arrives there (with a reset instead of an orderly
// close when `reset` is set). Without a cut it only records, which is how a test learns the
// offsets of the protocol phases in a complete run. Connections are served one after another.
//
//     CutProxy probe(daemon.port());            // a complete run through it: bytes and timeline
//     CutProxy proxy(daemon.port(), CutProxy::Cut { CutProxy::kToClient, 1234 });
//     ... the client connects to proxy.port() ...
//     EXPECT_TRUE(proxy.cutDone());
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

class CutProxy {
public:
    enum Direction { kToServer = 0, kToClient = 1 };

    struct Cut {
        Direction direction;
        int64_t offset;
        bool reset = false;
    };

    // One forwarded piece: in `direction`, bytes [offset, offset + length) of that direction,
    // while the other direction had passed `otherPassed` bytes.
    struct Piece {
        Direction direction;
        int64_t offset;
        int64_t length;
        int64_t otherPassed;
    };

    explicit CutProxy(int serverPort, std::optional<Cut> cut = std::nullopt);
    CutProxy(const CutProxy&) = delete;
    CutProxy& operator=(const CutProxy&) = delete;
    ~CutProxy();

    int port() const { return listeningPort; }
    bool cutDone() const { return cutHappened.load(); }

    // What the current or last connection passed in `direction` (at most the first 64 MiB).
    std::string passed(Direction direction) const;
    int64_t passedCount(Direction direction) const;
    std::vector<Piece> timeline() const;
    // How many bytes had passed in the other direction when byte `offset` of `direction` did.
    int64_t otherPassedAt(Direction direction, int64_t offset) const;

private:
    void run();
    void relay(int client);

    int serverPort;
    std::optional<Cut> cut;
    int listenFd = -1;
    int listeningPort = 0;
    int wakeFds[2] = { -1, -1 };
    std::atomic<bool> cutHappened { false };

    mutable std::mutex lock;
    std::string bytes[2];
    int64_t counts[2] = { 0, 0 };
    std::vector<Piece> pieces;

    std::thread worker;
};

} // namespace kestrune::test
