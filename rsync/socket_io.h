// TCP transport to an rsync daemon, and the connect routine shared with the SSH transport.
#pragma once

#include "rsync/io.h"

#include <netdb.h>
#include <ostream>
#include <string>

namespace rsync {

constexpr int kSocketBufferSize = 131072;
constexpr int kConnectTimeoutSeconds = 10;
// How long close() keeps reading from a peer that is still sending before it lets the
// connection go.
constexpr int kCloseDrainMillis = 250;

// The resolver seam: getaddrinfo's signature. Tests install a failing one; production code
// never changes it.
using ResolveFunction
    = int (*)(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result);
using FreeResolvedFunction = void (*)(struct addrinfo* result);

struct ConnectSettings {
    ResolveFunction resolve = ::getaddrinfo;
    FreeResolvedFunction freeResolved = ::freeaddrinfo;
    int timeoutSeconds = kConnectTimeoutSeconds;
};

// Process-wide connect settings; tests change them and put them back.
ConnectSettings& connectSettings();

// Connects a non-blocking TCP socket to host:port with 128 KiB buffers, waiting at most the
// connect time-out (`timeoutSeconds` when it is above 0). Returns the socket, or -1 after writing
// one line of explanation.
int connectTcp(const char* host, int port, std::ostream& explanation, int timeoutSeconds = 0);

class SocketIO : public IO {
public:
    SocketIO() = default;
    SocketIO(const SocketIO&) = delete;
    SocketIO& operator=(const SocketIO&) = delete;
    ~SocketIO() override;

    void setConnectInfo(const char* host, int port, const char* user, const char* password, const char* module);

    void start(const char* command) override;
    void close() override;
    void getConnectInfo(std::string& user, std::string& password, std::string& module) override;
    int read(char* buffer, int size) override;
    int write(const char* data, int size) override;
    void flushInput() override { }
    bool checkClosed() override { return false; }
    bool waitForRead(int ms) override;
    bool waitForWrite(int ms) override;

    int descriptor() const { return fd; }

private:
    int fd = -1;
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string module;
};

} // namespace rsync
