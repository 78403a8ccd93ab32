// The abstract transport under the protocol stream. Every operation after start() is
// non-blocking: read and write return 0 when they cannot make progress now, and the stream
// decides how long to wait. Failures are reported through the log core; in the application the
// report throws, so callers never see the -1 that read and write return after one.
#pragma once

#include <string>

namespace rsync {

class IO {
public:
    virtual ~IO() = default;

    // Begins the transfer connection. TCP reconnects to the stored host and port and ignores
    // the command (it travels inside the daemon greeting); SSH executes the command on a new
    // channel.
    virtual void start(const char* command) = 0;
    // Ends the transfer connection; harmless when already closed.
    virtual void close() = 0;
    // Called once an operation has completed its exchange: waits for the remote program to end
    // and reports its failure. Nothing to do for a daemon connection.
    virtual void finish() { }
    // Copies out the daemon log-in data.
    virtual void getConnectInfo(std::string& user, std::string& password, std::string& module) = 0;
    // What read() returns when the peer has ended the connection in order, with nothing
    // reported: the caller knows what was expected and explains the end.
    static constexpr int kEnded = -2;

    // Bytes read (at least 1), 0 when nothing can be read now, -1 after a reported failure,
    // kEnded at the peer's end of the stream (a transport that explains that end itself reports it
    // and returns -1 instead).
    virtual int read(char* buffer, int size) = 0;
    // Bytes written (at least 1), 0 when nothing can be written now, -1 after a reported failure.
    virtual int write(const char* data, int size) = 0;
    // Discards input held by the transport itself.
    virtual void flushInput() = 0;
    // Whether the peer has ended the connection; reports why when it has.
    virtual bool checkClosed() = 0;
    // Waits until input is ready (output is possible) or `ms` milliseconds have passed.
    virtual bool waitForRead(int ms) = 0;
    virtual bool waitForWrite(int ms) = 0;

    // Whether the remote rsync runs on an SSH exec channel (versions are exchanged as integers)
    // rather than behind a daemon greeting.
    virtual bool isSSH() const { return false; }
};

} // namespace rsync
