// SSH transport: the remote rsync program on an exec channel of an SSH session (libssh2).
//
// connect() opens the TCP connection with the shared connect routine, runs the handshake with a
// list of strong algorithms (asking first for the host key types hostKeyTypesOutport names),
// hands the server's host key to hostKeyOutport when a receiver is connected, and logs in by public
// key (a private key held in memory, the password as its passphrase; the SSH agent's identities;
// private key files), password or keyboard-interactive (further questions go to
// keyboardQuestionOutport). With jump hosts, each hop is a session of its own (a transport held by
// this one) whose "direct-tcpip" channel a tunnel thread carries to the next (ssh_tunnel.h); each
// hop's host key is checked under its own host and port. Each start() then runs one command on a
// new channel of that session, so several clients can work one after another over one log-in.
// After start() every call is non-blocking, as the protocol stream expects.
//
// initSshLibrary() must have run once in the process before the first transport connects, and
// releaseSshLibrary() once at exit, after the last transport is gone. A transport belongs to one
// thread. Failures are FATAL log records with an "SSH_" or "SOCKET_CONNECT" category; they end the
// operation with rsync::Exception. Passwords, passphrases and keys never appear in a record.
#pragma once

#include "block/outport.h"
#include "rsync/io.h"
#include "rsync/known_hosts.h"
#include "rsync/unique_fd.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// libssh2's own handle types; only ssh_io.cpp sees their definitions.
struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;

namespace rsync {

namespace detail {
// What libssh2's callbacks reach through the session's abstract pointer (ssh_io.cpp).
struct SshWire;
} // namespace detail

// Once per process, before the first connect; reports "SSH_INIT" when libssh2 cannot start.
void initSshLibrary();
// Once per process, at exit.
void releaseSshLibrary();

// Answers whether the host key the server showed may be trusted.
using HostKeySignature = bool(const HostKeyOffer& offer);
// The host key types already known for the server (known_hosts type names such as
// "ssh-ed25519"); the handshake asks for these first, so that a server with several host keys
// shows the one that can be checked.
using HostKeyTypesSignature = std::vector<std::string>(const char* server, int port);

// One request of a keyboard-interactive log-in: what the server shows and asks.
struct KeyboardQuestion {
    struct Prompt {
        std::string text;
        // Whether the answer may be shown while it is typed (a password may not).
        bool echo = false;
    };
    std::string server;
    std::string name;
    std::string instruction;
    std::vector<Prompt> prompts;
};
// Fills `answers` with one answer per prompt and returns true, or returns false to give up the
// log-in. May throw rsync::Exception (raise), which ends connect() with it.
using KeyboardQuestionSignature = bool(const KeyboardQuestion& question, std::vector<std::string>& answers);

class SshTunnel;

// How to log in on one server. `password` and `privateKey` are borrowed for the call only.
struct SshLogin {
    std::string user;
    // The account's password, or with a privateKey that key's passphrase.
    const char* password = "";
    // A private key's text (PEM or OpenSSH); empty for none.
    const char* privateKey = "";
    // Private key files offered after the agent's identities (OpenSSH's IdentityFile).
    std::vector<std::string> identityFiles;
    // Only agent identities matching one of identityFiles (by FILE.pub) are offered.
    bool identitiesOnly = false;
    // Whether the password and keyboard-interactive methods may be used. A jump host has no
    // password of its own: the account password belongs to the final server.
    bool passwordAllowed = true;
};

// One jump host (OpenSSH's ProxyJump hop) on the way to the server.
struct SshHop {
    std::string host;
    int port = 22;
    SshLogin login;
};

class SSHIO : public IO {
public:
    // Bounds the disconnect message, the freeing of the session and the closing of a channel.
    static constexpr int kShutdownSeconds = 11;
    static constexpr long kBlockingTimeoutMillis = 100000;
    static constexpr unsigned kChannelWindow = 2097152;
    static constexpr unsigned kChannelPacket = 32768;
    // The receive window is enlarged by kWindowIncrement whenever it is at or below kWindowLow.
    static constexpr unsigned kWindowLow = 131071;
    static constexpr unsigned kWindowIncrement = 262144;
    // Freed heap memory the process keeps rather than giving back at once (see initSshLibrary).
    static constexpr int kHeapTrimThreshold = 8 * 1024 * 1024;
    // Bytes the transport still holds for the socket; write() refuses more while this many wait.
    static constexpr size_t kQueueLimit = 262144;
    // A standard-error line longer than this is reported in pieces of at most this many bytes.
    static constexpr size_t kErrorLineLimit = 512;
    // About this much of the latest standard-error text (escaped) is kept for a failure's text;
    // older lines are dropped.
    static constexpr size_t kRecentErrorLimit = 4096;
    // How long finish() waits for the remote command to end.
    static constexpr int kFinishSeconds = 10;
    // How long an ended channel's exit status is awaited, and the shell's status for a command it
    // cannot find.
    static constexpr int kExitStatusWaitMillis = 2000;
    static constexpr int kCommandNotFound = 127;

    SSHIO();
    SSHIO(const SSHIO&) = delete;
    SSHIO& operator=(const SSHIO&) = delete;
    ~SSHIO() override;

    // Logs `user` in on the first of `servers` (split at ";", ",", blanks and tabs) that accepts a
    // TCP connection on `port`. A non-empty `privateKey` (PEM or OpenSSH text) is tried first, with
    // `password` as its passphrase, then the agent's identities; a server without public-key
    // log-in is refused then, and the password is never sent. Without a key: the agent's
    // identities, then password log-in, else keyboard-interactive with `password` as the answer.
    // Ends any previous connection first.
    void connect(const char* servers, int port, const char* user, const char* password, const char* privateKey);
    // Logs in as above, reaching the server through `jumps` in order: each hop is an SSH session
    // of its own (own host-key check through hostKeyOutport, own log-in), and the next one is
    // reached through a "direct-tcpip" channel of the one before. Public-key log-in goes first:
    // the login's own key, then the identities of the agent that SSH_AUTH_SOCK names, then the
    // identity files; then password, else keyboard-interactive. When none works the failure says
    // which methods were tried.
    void connect(const char* servers, int port, const SshLogin& login, const std::vector<SshHop>& jumps = {});
    // Ends channel, session and socket; harmless when nothing is open.
    void disconnect();
    // Ends the input of the command that start() ran and waits, at most kFinishSeconds, for it to
    // end, reading what it still writes (standard output is dropped). A non-zero exit status or
    // a signal is reported as a failure whose text holds the recent standard-error lines.
    void finish() override;

    // Executes `command` on a new channel (closing the previous one); the session turns
    // non-blocking.
    void start(const char* command) override;
    void close() override;
    // Never used over SSH: reports "SSH_NOT_IMPLEMENTED".
    void getConnectInfo(std::string& user, std::string& password, std::string& module) override;
    // Remote standard output. Each line the remote side writes to standard error (a log-in
    // banner, a shell start-up script, rsync's own messages) is reported as a WARNING
    // "SSH_STDERR", escaped, as soon as it arrives; the transfer goes on. When the channel ends
    // while output is still expected, the failure is "SSH_STDERR" with the recent lines as its
    // text; when the remote side wrote none, read returns kEnded and the stream explains the end.
    int read(char* buffer, int size) override;
    // Remote standard input.
    int write(const char* data, int size) override;
    // Drops the standard output libssh2 has received but nobody has read.
    void flushInput() override;
    // Reports an ended channel (end of file, a non-zero exit status, a signal), with the recent
    // standard-error lines appended to the text; false while the remote program still runs.
    bool checkClosed() override;
    // Wait for the socket in the direction libssh2 needs next: a write held up by the server's
    // window waits for input (the window adjustment).
    bool waitForRead(int ms) override;
    bool waitForWrite(int ms) override;
    bool isSSH() const override { return true; }

    // The TCP connect time-out for the next connect (and its jump hosts); 0 for the default.
    void setConnectTimeout(int seconds) { connectTimeoutSeconds = seconds; }

    // The TCP socket under the session, -1 while there is none.
    int descriptor() const { return socket.get(); }

    Outport<HostKeySignature> hostKeyOutport;
    Outport<HostKeyTypesSignature> hostKeyTypesOutport;
    // Keyboard-interactive log-in: the first request with a single prompt is answered with the
    // password when one is given; every other request with prompts goes to this port. Without a
    // receiver such a request stays unanswered and the log-in fails naming the prompt.
    Outport<KeyboardQuestionSignature> keyboardQuestionOutport;

private:
    struct SessionDeleter {
        void operator()(_LIBSSH2_SESSION* session) const;
    };
    struct ChannelDeleter {
        void operator()(_LIBSSH2_CHANNEL* channel) const;
    };

    std::string openSocket(const char* servers, int port);
    // Connects through the jump hosts: every hop but the last is logged in, and the socket is
    // the last hop's tunnel to the first of `servers` it reaches.
    std::string openJumpSocket(const char* servers, int port, const std::vector<SshHop>& jumps);
    // The handshake, host-key check and log-in on `socket`.
    void startSession(const std::string& server, int port, const SshLogin& login);
    // Opens a "direct-tcpip" channel to host:port and hands it to a tunnel that carries it over
    // a local socket pair; returns the pair's other end. The session then belongs to the tunnel's
    // thread until disconnect.
    UniqueFd openTunnel(const std::string& host, int port);
    // A jump host's host key, and the key types known for it, go to this transport's receivers;
    // the offer names the hop's own host and port.
    bool approveJumpHostKey(const HostKeyOffer& offer);
    std::vector<std::string> jumpHostKeyTypes(const char* server, int port);
    // Switches between the blocking set-up (libssh2 sends and waits by itself) and the
    // non-blocking transfer, in which every send is taken whole; see ssh_io.cpp.
    void setTransferMode(bool transfer);
    // Sends queued bytes as far as the socket takes them; reports a failed send.
    void drainQueue();
    void setAlgorithmPreferences(const std::string& server, int port);
    void checkHostKey(const std::string& server, int port);
    void authenticate(const std::string& server, const SshLogin& login);
    // Reports a read or write result that is neither data nor "would block"; never returns.
    [[noreturn]] void reportFailure(long result);
    // Whether the channel ended because the shell did not find the remote program (exit status
    // 127, or its "command not found"); waits a moment for the exit status.
    // At the end of the remote program's output: ends the operation when its standard error says
    // why (the program is missing, or it wrote errors); returns otherwise.
    void reportEndOfOutput();
    bool remoteProgramMissing();
    // Reports each complete line the remote program has written to standard error so far, and
    // with `ended` the unfinished last one too.
    void reportErrorOutput(bool ended);
    // Reports one standard-error line and keeps it among the recent ones.
    void reportErrorLine(std::string line);
    // `message`, followed by the recent standard-error lines when there are any.
    std::string withRecentErrors(const std::string& message) const;
    // Repeats a non-blocking libssh2 call while it would block, for at most kShutdownSeconds;
    // then either gives up, or shuts the socket down so that one last call fails at once.
    template <class Call> int retryWhileBlocked(Call call, bool shutDownWhenStuck = true);
    bool waitForSocket(bool reading, int ms);

    int connectTimeoutSeconds = 0;
    // The jump hosts this connection goes through, first hop first; ended after this session.
    std::vector<std::unique_ptr<SSHIO>> jumpHosts;
    // While this session carries a tunnel for the next hop.
    std::unique_ptr<SshTunnel> tunnel;
    UniqueFd socket;
    std::unique_ptr<detail::SshWire> wire;
    std::unique_ptr<_LIBSSH2_SESSION, SessionDeleter> session;
    std::unique_ptr<_LIBSSH2_CHANNEL, ChannelDeleter> channel;
    // The handshake completed: the server expects a disconnect message.
    bool established = false;
    // Standard error of the remote program not reported yet (an unfinished line).
    std::string errorOutput;
    // The latest reported standard-error lines, escaped, oldest first; at most about
    // kRecentErrorLimit bytes together.
    std::deque<std::string> recentErrors;
    size_t recentErrorBytes = 0;
};

} // namespace rsync
