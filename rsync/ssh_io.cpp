#include "rsync/ssh_io.h"

#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_login.h"
#include "rsync/ssh_tunnel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <libssh2.h>
#include <malloc.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace rsync {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Strong algorithms in order of preference. Only those the linked libssh2 implements are offered,
// so a newer libssh2 adds its GCM ciphers, encrypt-then-MAC modes and rsa-sha2 host keys by
// itself. Left out on purpose: group1 and group14 with SHA-1, group exchange with SHA-1, CBC
// modes, arcfour, 3des, blowfish, cast, hmac-md5, hmac-sha1, ripemd and DSA host keys.
const char* const kKeyExchange[] = {
    "curve25519-sha256",
    "curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group14-sha256",
};
// ssh-rsa stays last: it is the only RSA host key type libssh2 1.10 can verify, and a server
// whose only host key is RSA would otherwise be unreachable.
const char* const kHostKeys[] = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "rsa-sha2-512",
    "rsa-sha2-256",
    "ssh-rsa",
};
// libssh2 1.10 has no GCM (later versions do) and runs its CTR ciphers one 16-byte block per call,
// which costs the same for every key length; aes128-ctr comes first among them, as in OpenSSH's
// own order, for the fewer rounds per block.
const char* const kCiphers[] = {
    "aes256-gcm@openssh.com",
    "aes128-gcm@openssh.com",
    "aes128-ctr",
    "aes256-ctr",
    "aes192-ctr",
};
const char* const kMacs[] = {
    "hmac-sha2-256-etm@openssh.com",
    "hmac-sha2-512-etm@openssh.com",
    "hmac-sha2-256",
    "hmac-sha2-512",
};

template <size_t N> std::vector<const char*> wanted(const char* const (&names)[N])
{
    return std::vector<const char*>(names, names + N);
}

// The wanted names that libssh2 implements, in the wanted order, joined by ",".
std::string supportedList(LIBSSH2_SESSION* session, int method, const std::vector<const char*>& names)
{
    const char** available = nullptr;
    const int count = libssh2_session_supported_algs(session, method, &available);
    std::string list;
    for (const char* name : names) {
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(name, available[i]) == 0) {
                if (!list.empty())
                    list += ',';
                list += name;
                break;
            }
        }
    }
    if (count > 0)
        libssh2_free(session, available);
    return list;
}

std::string lastError(LIBSSH2_SESSION* session)
{
    char* message = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &message, &length, 0);
    if (message == nullptr || length <= 0)
        return "<no error>";
    return std::string(message, static_cast<size_t>(length));
}

std::vector<std::string> splitServers(const char* servers)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (const char* c = servers ? servers : ""; *c != '\0'; ++c) {
        if (*c == ';' || *c == ',' || *c == ' ' || *c == '\t') {
            if (!piece.empty())
                pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += *c;
        }
    }
    if (!piece.empty())
        pieces.push_back(std::move(piece));
    return pieces;
}

bool isTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

namespace detail {

// libssh2 sends through this object (its send callback).
//
// Linux has no per-socket switch against SIGPIPE, so every send carries MSG_NOSIGNAL: a server
// that has gone away yields EPIPE, which libssh2 reports, instead of a signal that ends the
// process.
//
// During a transfer every send is taken whole, and what the socket does not take at once waits
// here. libssh2 keeps one half-sent packet per session and expects the call that started it to be
// repeated before any other packet goes out; the transfer interleaves reads (whose window
// adjustments are packets too) with writes, and a window adjustment arriving behind a half-sent
// data packet fails ("Unable to send transfer-window adjustment packet"). With the queue libssh2
// never has a half-sent packet. write() refuses new data while kQueueLimit bytes wait, which keeps
// the queue small; reads, waits and further sends drain it.
//
// During set-up (handshake, log-in, opening a channel) libssh2 blocks and waits on the socket by
// itself, so sends pass straight through there, as libssh2 expects.
struct SshWire {
    size_t pending() const { return queue.size() - queueStart; }

    // Sends queued bytes until the queue is empty or the socket is full; false after a failed
    // send (error then holds its errno).
    bool drain(int socket)
    {
        while (error == 0 && pending() > 0) {
            const ssize_t sent = ::send(socket, queue.data() + queueStart, pending(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (isTransient(errno))
                    return true;
                error = errno;
                break;
            }
            queueStart += static_cast<size_t>(sent);
        }
        if (pending() == 0) {
            queue.clear();
            queueStart = 0;
        }
        return error == 0;
    }

    static LIBSSH2_SEND_FUNC(send)
    {
        auto* self = static_cast<SshWire*>(*abstract);
        if (!self->queueing) {
            const ssize_t sent = ::send(socket, buffer, length, flags | MSG_NOSIGNAL);
            if (sent >= 0)
                return sent;
            const int error = errno;
            return error == EWOULDBLOCK ? -EAGAIN : -error;
        }
        if (!self->drain(socket))
            return -self->error;
        size_t done = 0;
        if (self->pending() == 0) {
            const ssize_t sent = ::send(socket, buffer, length, flags | MSG_NOSIGNAL);
            if (sent < 0 && !isTransient(errno)) {
                self->error = errno;
                return -self->error;
            }
            done = sent < 0 ? 0 : static_cast<size_t>(sent);
        }
        self->queue.append(static_cast<const char*>(buffer) + done, length - done);
        return static_cast<ssize_t>(length);
    }

    bool queueing = false;
    std::string queue;
    size_t queueStart = 0;
    int error = 0;
    // Only while a keyboard-interactive log-in runs: the password (nullptr once it has been
    // given), where further requests go, and why the log-in could not be answered.
    const char* password = nullptr;
    std::function<bool(const KeyboardQuestion&, std::vector<std::string>&)> ask;
    std::string server;
    std::exception_ptr failure;
    std::string unanswered;
};

} // namespace detail

namespace {

// libssh2 releases each answer with its default allocator, free().
char* copyAnswer(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.data(), text.size() + 1);
    return copy;
}

void wipe(std::string& text)
{
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i)
        bytes[i] = 0;
    text.clear();
}

// The first request with a single prompt gets the password, once; every other request with
// prompts goes to the caller's answerer. Nothing may be thrown through libssh2: a failure is kept
// for after the log-in.
LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(answerPrompts)
{
    auto* wire = static_cast<detail::SshWire*>(*abstract);
    if (num_prompts <= 0 || wire->failure || !wire->unanswered.empty())
        return;
    if (num_prompts == 1 && wire->password != nullptr) {
        responses[0].text = copyAnswer(wire->password);
        responses[0].length = responses[0].text != nullptr ? static_cast<unsigned>(std::strlen(wire->password)) : 0;
        wire->password = nullptr;
        return;
    }
    KeyboardQuestion question;
    question.server = wire->server;
    question.name.assign(name ? name : "", name ? static_cast<size_t>(name_len) : 0);
    question.instruction.assign(instruction ? instruction : "", instruction ? static_cast<size_t>(instruction_len) : 0);
    for (int i = 0; i < num_prompts; ++i) {
        const char* text = reinterpret_cast<const char*>(prompts[i].text);
        question.prompts.push_back(
            { std::string(text ? text : "", text ? prompts[i].length : 0), prompts[i].echo != 0 });
    }
    if (!wire->ask) {
        wire->unanswered = question.prompts.front().text;
        return;
    }
    std::vector<std::string> answers;
    try {
        if (!wire->ask(question, answers) || answers.size() != question.prompts.size())
            wire->unanswered = question.prompts.front().text;
    } catch (...) {
        wire->failure = std::current_exception();
    }
    if (wire->failure || !wire->unanswered.empty()) {
        for (std::string& answer : answers)
            wipe(answer);
        return;
    }
    for (int i = 0; i < num_prompts; ++i) {
        responses[i].text = copyAnswer(answers[static_cast<size_t>(i)]);
        responses[i].length
            = responses[i].text != nullptr ? static_cast<unsigned>(answers[static_cast<size_t>(i)].size()) : 0;
        wipe(answers[static_cast<size_t>(i)]);
    }
}

} // namespace

void initSshLibrary()
{
    if (libssh2_init(0) != 0)
        raise("SSH_INIT", LOG_FATAL, "Failed to initialize the libssh2 library");
    // libssh2 allocates every received packet and frees it once read, so the heap's top grows and
    // shrinks by up to the receive window (2 MiB) all the time. With glibc's default trim threshold
    // (128 KiB) each shrink went back to the system and each growth faulted fresh pages in again:
    // a third of a download's time over SSH. Freed memory up to this much stays in the process.
    mallopt(M_TRIM_THRESHOLD, SSHIO::kHeapTrimThreshold);
}

void releaseSshLibrary()
{
    libssh2_exit();
}

void SSHIO::SessionDeleter::operator()(LIBSSH2_SESSION* session) const
{
    libssh2_session_free(session);
}

void SSHIO::ChannelDeleter::operator()(LIBSSH2_CHANNEL* channel) const
{
    libssh2_channel_free(channel);
}

SSHIO::SSHIO()
    : wire(std::make_unique<detail::SshWire>())
{
}

SSHIO::~SSHIO()
{
    disconnect();
}

void SSHIO::connect(const char* servers, int port, const char* user, const char* password, const char* privateKey)
{
    SshLogin login;
    login.user = user ? user : "";
    login.password = password ? password : "";
    login.privateKey = privateKey ? privateKey : "";
    connect(servers, port, login);
}

void SSHIO::connect(const char* servers, int port, const SshLogin& login, const std::vector<SshHop>& jumps)
{
    disconnect();
    const std::string server = jumps.empty() ? openSocket(servers, port) : openJumpSocket(servers, port, jumps);
    startSession(server, port, login);
}

void SSHIO::startSession(const std::string& server, int port, const SshLogin& login)
{
    *wire = detail::SshWire {};
    session.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, wire.get()));
    if (!session)
        raise("SSH_INIT", LOG_FATAL, "Failed to create a libssh2 session");
    libssh2_session_callback_set(session.get(), LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&detail::SshWire::send));
    libssh2_session_set_blocking(session.get(), 1);
    libssh2_session_set_timeout(session.get(), kBlockingTimeoutMillis);
    setAlgorithmPreferences(server, port);

    if (libssh2_session_handshake(session.get(), socket.get()) != 0) {
        raise("SSH_START", LOG_FATAL,
            "Failed to establish an SSH session to '" + server + ":" + std::to_string(port)
                + "': " + lastError(session.get()));
    }
    established = true;
    checkHostKey(server, port);
    authenticate(server, login);
}

std::string SSHIO::openJumpSocket(const char* servers, int port, const std::vector<SshHop>& jumps)
{
    for (size_t i = 0; i < jumps.size(); ++i) {
        const SshHop& hop = jumps[i];
        auto jump = std::make_unique<SSHIO>();
        jump->setConnectTimeout(connectTimeoutSeconds);
        if (hostKeyOutport.target != nullptr)
            jump->hostKeyOutport.connect(this, &SSHIO::approveJumpHostKey);
        if (hostKeyTypesOutport.target != nullptr)
            jump->hostKeyTypesOutport.connect(this, &SSHIO::jumpHostKeyTypes);
        try {
            if (i == 0) {
                jump->connect(hop.host.c_str(), hop.port, hop.login);
            } else {
                jump->socket = jumpHosts.back()->openTunnel(hop.host, hop.port);
                jump->startSession(hop.host, hop.port, hop.login);
            }
        } catch (Exception& failure) {
            // The record is out already; the failure that ends the operation names the hop.
            failure.message = "Jump host '" + hop.host + ":" + std::to_string(hop.port) + "': " + failure.message;
            throw;
        }
        RSYNC_LOG(LOG_INFO, "SSH_JUMP") << "Logged in to the jump host '" << hop.host << ":" << hop.port << "'";
        jumpHosts.push_back(std::move(jump));
    }
    const std::vector<std::string> candidates = splitServers(servers);
    if (candidates.empty())
        raise("SSH_INIT", LOG_FATAL, "No server specified");
    // Only the first server is reached through the jump hosts: a tunnel that fails leaves the
    // last hop's session in an unknown state.
    socket = jumpHosts.back()->openTunnel(candidates.front(), port);
    return candidates.front();
}

bool SSHIO::approveJumpHostKey(const HostKeyOffer& offer)
{
    return hostKeyOutport(offer);
}

std::vector<std::string> SSHIO::jumpHostKeyTypes(const char* server, int port)
{
    return hostKeyTypesOutport(server, port);
}

UniqueFd SSHIO::openTunnel(const std::string& host, int port)
{
    setTransferMode(false);
    channel.reset(libssh2_channel_direct_tcpip_ex(session.get(), host.c_str(), port, "127.0.0.1", 22));
    if (!channel) {
        raise("SSH_JUMP", LOG_FATAL,
            "The jump host refused to connect to '" + host + ":" + std::to_string(port)
                + "': " + lastError(session.get()));
    }
    setTransferMode(true);
    detail::SshWire* w = wire.get();
    LIBSSH2_SESSION* s = session.get();
    const int fd = socket.get();
    tunnel = std::make_unique<SshTunnel>(
        s, channel.get(), fd, [w, fd] { return w->drain(fd); }, [w] { return w->pending() >= kQueueLimit; },
        [w, s]() -> unsigned {
            unsigned directions = static_cast<unsigned>(libssh2_session_block_directions(s));
            if (w->pending() > 0)
                directions |= LIBSSH2_SESSION_BLOCK_OUTBOUND;
            return directions;
        });
    return tunnel->takeInnerEnd();
}

std::string SSHIO::openSocket(const char* servers, int port)
{
    const std::vector<std::string> candidates = splitServers(servers);
    if (candidates.empty())
        raise("SSH_INIT", LOG_FATAL, "No server specified");
    for (size_t i = 0; i < candidates.size(); ++i) {
        std::ostringstream explanation;
        socket = UniqueFd(connectTcp(candidates[i].c_str(), port, explanation, connectTimeoutSeconds));
        if (socket.valid())
            return candidates[i];
        if (i + 1 == candidates.size())
            raise("SOCKET_CONNECT", LOG_FATAL, explanation.str());
        // The next server of the list is tried; only the last one's failure ends the attempt.
        RSYNC_LOG(LOG_WARNING, "SOCKET_CONNECT") << explanation.str();
    }
    return {};
}

void SSHIO::setAlgorithmPreferences(const std::string& server, int port)
{
    // Host key algorithms of the types already known for the server go first, in their order;
    // "ssh-rsa" in known_hosts covers the SHA-2 signature algorithms as well.
    std::vector<const char*> hostKeys;
    if (hostKeyTypesOutport.target != nullptr) {
        for (const std::string& type : hostKeyTypesOutport(server.c_str(), port)) {
            for (const char* algorithm : kHostKeys) {
                const bool covers
                    = type == algorithm || (type == "ssh-rsa" && std::strncmp(algorithm, "rsa-sha2-", 9) == 0);
                bool listed = false;
                for (const char* name : hostKeys)
                    listed = listed || name == algorithm;
                if (covers && !listed)
                    hostKeys.push_back(algorithm);
            }
        }
    }
    for (const char* algorithm : kHostKeys) {
        bool listed = false;
        for (const char* name : hostKeys)
            listed = listed || name == algorithm;
        if (!listed)
            hostKeys.push_back(algorithm);
    }
    const struct {
        int method;
        std::vector<const char*> names;
        const char* what;
    } preferences[] = {
        { LIBSSH2_METHOD_KEX, wanted(kKeyExchange), "key exchange" },
        { LIBSSH2_METHOD_HOSTKEY, hostKeys, "host key" },
        { LIBSSH2_METHOD_CRYPT_CS, wanted(kCiphers), "cipher" },
        { LIBSSH2_METHOD_CRYPT_SC, wanted(kCiphers), "cipher" },
        { LIBSSH2_METHOD_MAC_CS, wanted(kMacs), "message authentication" },
        { LIBSSH2_METHOD_MAC_SC, wanted(kMacs), "message authentication" },
    };
    for (const auto& preference : preferences) {
        const std::string list = supportedList(session.get(), preference.method, preference.names);
        if (list.empty() || libssh2_session_method_pref(session.get(), preference.method, list.c_str()) != 0) {
            raise("SSH_INIT", LOG_FATAL,
                std::string("No strong ") + preference.what + " algorithm is available: " + lastError(session.get()));
        }
    }
}

void SSHIO::checkHostKey(const std::string& server, int port)
{
    if (hostKeyOutport.target == nullptr)
        return;
    size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session.get(), &length, &type);
    if (key == nullptr || length == 0)
        raise("SSH_HOSTKEY", LOG_FATAL, "The host key of server '" + server + "' is not available");
    const HostKeyOffer offer { server, port, std::string(key, length) };
    if (!hostKeyOutport(offer)) {
        raise("SSH_HOSTKEY", LOG_FATAL,
            "The host key of server '" + server + "' (" + describeHostKey(offer.key) + ") is not accepted");
    }
}

void SSHIO::authenticate(const std::string& server, const SshLogin& login)
{
    LIBSSH2_SESSION* s = session.get();
    const std::string& user = login.user;
    const unsigned userLength = static_cast<unsigned>(user.size());
    const char* methods = libssh2_userauth_list(s, user.c_str(), userLength);
    if (methods == nullptr) {
        // The server let the user in without any credentials ("none" authentication).
        if (libssh2_userauth_authenticated(s))
            return;
        raise("SSH_AUTH", LOG_FATAL, "User '" + user + "' is not allowed to log in to '" + server + "'");
    }
    const std::string offered = methods;
    const bool publicKeyOffered = offered.find("publickey") != std::string::npos;
    const char* password = login.password ? login.password : "";
    const bool keyGiven = login.privateKey != nullptr && *login.privateKey != '\0';
    std::vector<std::string> tried;
    auto triedText = [&tried] {
        std::string text;
        for (const std::string& method : tried)
            text += (text.empty() ? " (tried: " : ", ") + method;
        return text.empty() ? text : text + ")";
    };

    // The login's own key first; its failure is the one reported when nothing else works.
    std::string keyFailure;
    if (keyGiven) {
        if (!publicKeyOffered)
            raise("SSH_AUTH", LOG_FATAL, "Public key authorization is not permitted by the server");
        tried.push_back("key");
        if (libssh2_userauth_publickey_frommemory(
                s, user.c_str(), userLength, nullptr, 0, login.privateKey, std::strlen(login.privateKey), password)
            == 0) {
            return;
        }
        keyFailure = "Authentication by public key failed: " + lastError(s);
    }
    if (publicKeyOffered) {
        const LoginAttempt agent = logInWithAgent(s, user, login.identitiesOnly,
            login.identitiesOnly ? publicKeyBlobs(login.identityFiles) : std::vector<std::string> {});
        tried.insert(tried.end(), agent.described.begin(), agent.described.end());
        if (agent.loggedIn)
            return;
        const LoginAttempt files = logInWithKeyFiles(s, user, login.identityFiles);
        tried.insert(tried.end(), files.described.begin(), files.described.end());
        if (files.loggedIn)
            return;
    }
    // With a key of its own the password is that key's passphrase, never sent to the server.
    if (keyGiven)
        raise("SSH_AUTH", LOG_FATAL, keyFailure + triedText());

    if (login.passwordAllowed && offered.find("password") != std::string::npos) {
        tried.push_back("password");
        if (libssh2_userauth_password_ex(
                s, user.c_str(), userLength, password, static_cast<unsigned>(std::strlen(password)), nullptr)
            != 0) {
            raise("SSH_AUTH", LOG_FATAL, "Invalid username or password: " + lastError(s) + triedText());
        }
        return;
    }

    if (login.passwordAllowed && offered.find("keyboard-interactive") != std::string::npos) {
        tried.push_back("keyboard-interactive");
        wire->password = *password != '\0' ? password : nullptr;
        wire->server = server;
        if (keyboardQuestionOutport.target != nullptr) {
            wire->ask = [this](const KeyboardQuestion& question, std::vector<std::string>& answers) {
                return keyboardQuestionOutport(question, answers);
            };
        }
        const int result = libssh2_userauth_keyboard_interactive_ex(s, user.c_str(), userLength, &answerPrompts);
        const std::exception_ptr failure = wire->failure;
        const std::string unanswered = wire->unanswered;
        wire->password = nullptr;
        wire->ask = nullptr;
        wire->failure = nullptr;
        wire->unanswered.clear();
        if (result == 0)
            return;
        if (failure)
            std::rethrow_exception(failure);
        if (!unanswered.empty()) {
            raise("SSH_AUTH", LOG_FATAL,
                "The server's log-in question '" + escapeName(unanswered) + "' was not answered");
        }
        raise("SSH_AUTH", LOG_FATAL, "Invalid username/password: " + lastError(s) + triedText());
    }

    if (tried.empty() && !login.passwordAllowed) {
        raise("SSH_AUTH", LOG_FATAL,
            "No key to log in as '" + user + "' on '" + server
                + "': a jump host takes the agent's keys or an IdentityFile, never the password");
    }
    if (tried.empty())
        raise("SSH_AUTH", LOG_FATAL, "Authentication by password not supported");
    raise("SSH_AUTH", LOG_FATAL,
        "No log-in method was accepted for user '" + user + "' on '" + server + "'" + triedText());
}

void SSHIO::disconnect()
{
    // The tunnel's thread gives the session back first.
    tunnel.reset();
    if (session) {
        close();
        setTransferMode(true);
        if (established) {
            retryWhileBlocked([&] {
                return libssh2_session_disconnect_ex(session.get(), SSH_DISCONNECT_BY_APPLICATION, "work done", "");
            });
        }
        // Freed now, or (after an unresponsive server) left behind rather than freed twice.
        retryWhileBlocked([&] { return libssh2_session_free(session.get()); });
        session.release();
        // The disconnect message may still wait in the queue. Nothing is reported from here:
        // disconnect also runs in the destructor.
        retryWhileBlocked([&] { return wire->drain(socket.get()) && wire->pending() > 0 ? LIBSSH2_ERROR_EAGAIN : 0; });
        established = false;
    }
    socket.reset();
    *wire = detail::SshWire {};
    // The hops this session went through, the nearest one first.
    while (!jumpHosts.empty())
        jumpHosts.pop_back();
}

void SSHIO::start(const char* command)
{
    close();
    if (!session)
        raise("SSH_NO_SESSION", LOG_FATAL, "No SSH session available");
    setTransferMode(false);

    channel.reset(libssh2_channel_open_ex(
        session.get(), "session", sizeof("session") - 1, kChannelWindow, kChannelPacket, nullptr, 0));
    if (!channel)
        raise("SSH_CREATE", LOG_FATAL, "Failed to create a new ssh channel");
    if (libssh2_channel_process_startup(
            channel.get(), "exec", sizeof("exec") - 1, command, static_cast<unsigned>(std::strlen(command)))
        != 0) {
        raise("SSH_EXEC", LOG_FATAL,
            "Failed to execute the remote command '" + std::string(command) + "': " + lastError(session.get()));
    }
    errorOutput.clear();
    recentErrors.clear();
    recentErrorBytes = 0;
    setTransferMode(true);
}

void SSHIO::setTransferMode(bool transfer)
{
    if (!transfer && wire->queueing) {
        // libssh2 is about to wait for answers by itself: what it sent earlier must be out first.
        retryWhileBlocked([&] {
            drainQueue();
            return wire->pending() > 0 ? LIBSSH2_ERROR_EAGAIN : 0;
        });
    }
    wire->queueing = transfer;
    libssh2_session_set_blocking(session.get(), transfer ? 0 : 1);
}

void SSHIO::drainQueue()
{
    if (!wire->drain(socket.get()))
        raise("SSH_SOCK", LOG_FATAL, "Unable to send data over the SSH channel");
}

void SSHIO::close()
{
    if (!channel)
        return;
    // Closing waits for the server's answer, which sshd sends only once the remote program has
    // ended (rsync ends as soon as its input closes). A program that goes on regardless is left
    // behind with its channel, which the session frees later; the session stays usable.
    setTransferMode(true);
    if (retryWhileBlocked([&] { return libssh2_channel_close(channel.get()); }, false) != LIBSSH2_ERROR_EAGAIN)
        retryWhileBlocked([&] { return libssh2_channel_free(channel.get()); }, false);
    channel.release();
}

void SSHIO::finish()
{
    if (!channel)
        return;
    // Everything the client wrote goes first; the end of its input then lets the remote program
    // finish, and the server closes the channel once it has.
    retryWhileBlocked([&] {
        drainQueue();
        return wire->pending() > 0 ? LIBSSH2_ERROR_EAGAIN : 0;
    });
    retryWhileBlocked([&] { return libssh2_channel_send_eof(channel.get()); }, false);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(kFinishSeconds);
    char rest[4096];
    bool closed = false;
    while (!closed && SteadyClock::now() < deadline) {
        if (libssh2_channel_window_read_ex(channel.get(), nullptr, nullptr) <= kWindowLow)
            libssh2_channel_receive_window_adjust2(channel.get(), kWindowIncrement, 0, nullptr);
        ssize_t result = libssh2_channel_read_ex(channel.get(), 0, rest, sizeof(rest));
        reportErrorOutput(false);
        if (result > 0)
            continue;
        if (result == 0 || libssh2_channel_eof(channel.get()) == 1)
            result = libssh2_channel_wait_closed(channel.get());
        if (result == LIBSSH2_ERROR_EAGAIN)
            waitForSocket(true, 100);
        else
            closed = true;
    }
    reportErrorOutput(true);
    const int status = libssh2_channel_get_exit_status(channel.get());
    char* signal = nullptr;
    size_t signalLength = 0;
    libssh2_channel_get_exit_signal(channel.get(), &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
    std::string signalName;
    if (signal != nullptr) {
        signalName.assign(signal, signalLength);
        libssh2_free(session.get(), signal);
    }
    if (!signalName.empty())
        raise("SSH_SIGNAL", LOG_FATAL, withRecentErrors("The channel was closed by signal '" + signalName + "'"));
    if (status != 0) {
        if (!recentErrors.empty())
            raise("SSH_STDERR", LOG_FATAL, withRecentErrors(""));
        raise("SSH_EXIT", LOG_FATAL, "The remote program has exited with status '" + std::to_string(status) + "'");
    }
}

void SSHIO::getConnectInfo(std::string& /*user*/, std::string& /*password*/, std::string& /*module*/)
{
    raise("SSH_NOT_IMPLEMENTED", LOG_FATAL, "This 'getConnectInfo' method is never supposed to be called");
}

int SSHIO::read(char* buffer, int size)
{
    if (!channel)
        raise("SSH_CLOSED", LOG_FATAL, "The ssh channel has been closed");
    if (size <= 0)
        return 0;
    drainQueue();
    if (libssh2_channel_window_read_ex(channel.get(), nullptr, nullptr) <= kWindowLow)
        libssh2_channel_receive_window_adjust2(channel.get(), kWindowIncrement, 0, nullptr);
    const ssize_t count = libssh2_channel_read_ex(channel.get(), 0, buffer, static_cast<size_t>(size));
    if (count < 0 && count != LIBSSH2_ERROR_EAGAIN)
        reportFailure(count);
    if (count != 0)
        reportErrorOutput(false);
    if (count > 0)
        return static_cast<int>(count);
    if (count == LIBSSH2_ERROR_EAGAIN)
        return 0;
    reportEndOfOutput();
    return kEnded;
}

int SSHIO::write(const char* data, int size)
{
    if (!channel)
        raise("SSH_CLOSED", LOG_FATAL, "The ssh channel has been closed");
    if (size <= 0)
        return 0;
    drainQueue();
    if (wire->pending() >= kQueueLimit)
        return 0;
    const ssize_t count = libssh2_channel_write_ex(channel.get(), 0, data, static_cast<size_t>(size));
    if (count > 0)
        return static_cast<int>(count);
    // libssh2 also answers 0 when the server's window is exhausted; only an ended channel is an
    // end here.
    if (count == LIBSSH2_ERROR_EAGAIN || (count == 0 && !libssh2_channel_eof(channel.get())))
        return 0;
    reportFailure(count);
}

void SSHIO::reportFailure(long result)
{
    switch (result) {
    case 0:
        reportEndOfOutput();
        raise("SSH_CLOSED", LOG_FATAL, "The ssh channel has been unexpectedly closed");
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
        raise("SSH_EOF", LOG_FATAL, "The ssh channel has been requested to be closed");
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
        raise("SSH_CLOSED", LOG_FATAL, "The ssh channel has been closed");
    case LIBSSH2_ERROR_SOCKET_SEND:
        raise("SSH_SOCK", LOG_FATAL, "Unable to send data over the SSH channel");
    case LIBSSH2_ERROR_ALLOC:
        raise("SSH_ALLOC", LOG_FATAL, "Allocation failed during an SSH operation");
    default:
        raise("SSH_ERROR", LOG_FATAL, "SSH error: " + lastError(session.get()));
    }
}

void SSHIO::reportEndOfOutput()
{
    // The remote program has ended before the protocol did; what it wrote to standard error
    // explains why. Without that, the stream explains the end (with what the program sent last).
    reportErrorOutput(true);
    if (remoteProgramMissing())
        raise("SSH_NO_RSYNC", LOG_FATAL,
            withRecentErrors("The rsync program was not found on the server")
                + "; install rsync there, or set the remote program to where rsync is installed on the server");
    if (!recentErrors.empty())
        raise("SSH_STDERR", LOG_FATAL, withRecentErrors(""));
}

bool SSHIO::remoteProgramMissing()
{
    // The shell's exit status follows the end of the output: it is known once the server closes
    // the channel, which it does right after. 127 is the shell's "command not found".
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kExitStatusWaitMillis);
    while (libssh2_channel_wait_closed(channel.get()) == LIBSSH2_ERROR_EAGAIN && SteadyClock::now() < deadline)
        waitForSocket(true, 50);
    if (libssh2_channel_get_exit_status(channel.get()) == kCommandNotFound)
        return true;
    return std::any_of(recentErrors.begin(), recentErrors.end(),
        [](const std::string& line) { return line.find("command not found") != std::string::npos; });
}

void SSHIO::reportErrorOutput(bool ended)
{
    // Lines are taken out after every piece, so the unfinished one never grows past
    // kErrorLineLimit however much the server writes.
    char piece[255];
    for (;;) {
        const ssize_t count = libssh2_channel_read_ex(channel.get(), SSH_EXTENDED_DATA_STDERR, piece, sizeof(piece));
        if (count <= 0)
            break;
        errorOutput.append(piece, static_cast<size_t>(count));
        for (;;) {
            const size_t end = errorOutput.find('\n');
            if (end != std::string::npos) {
                std::string line = errorOutput.substr(0, end);
                errorOutput.erase(0, end + 1);
                reportErrorLine(std::move(line));
                continue;
            }
            if (errorOutput.size() < kErrorLineLimit)
                break;
            // A piece of a long line, cut before a UTF-8 continuation byte where there is one.
            size_t cut = kErrorLineLimit;
            while (cut > kErrorLineLimit - 4 && (static_cast<unsigned char>(errorOutput[cut]) & 0xC0) == 0x80)
                --cut;
            std::string line = errorOutput.substr(0, cut);
            errorOutput.erase(0, cut);
            reportErrorLine(std::move(line));
        }
    }
    if (ended && !errorOutput.empty()) {
        std::string line = std::move(errorOutput);
        errorOutput.clear();
        reportErrorLine(std::move(line));
    }
}

void SSHIO::reportErrorLine(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return;
    // Escaped: the text is the server's, and a terminal or the log view must not act on it.
    std::string text = escapeName(line);
    RSYNC_LOG(LOG_WARNING, "SSH_STDERR") << text;
    recentErrorBytes += text.size();
    recentErrors.push_back(std::move(text));
    while (recentErrorBytes > kRecentErrorLimit && recentErrors.size() > 1) {
        recentErrorBytes -= recentErrors.front().size();
        recentErrors.pop_front();
    }
}

std::string SSHIO::withRecentErrors(const std::string& message) const
{
    std::string text = message;
    for (const std::string& line : recentErrors) {
        if (!text.empty())
            text += &line == &recentErrors.front() ? ": " : "; ";
        text += line;
    }
    return text;
}

void SSHIO::flushInput()
{
    if (channel)
        libssh2_channel_flush_ex(channel.get(), 0);
}

bool SSHIO::checkClosed()
{
    if (!channel)
        return false;
    reportErrorOutput(false);
    if (libssh2_channel_eof(channel.get()) == 1) {
        reportErrorOutput(true);
        raise("SSH_EOF", LOG_FATAL, withRecentErrors("The ssh channel has been closed"));
    }
    const int status = libssh2_channel_get_exit_status(channel.get());
    if (status != 0) {
        reportErrorOutput(true);
        raise("SSH_EXIT", LOG_FATAL,
            withRecentErrors("The remote program has exited with status '" + std::to_string(status) + "'"));
    }
    char* signal = nullptr;
    size_t signalLength = 0;
    libssh2_channel_get_exit_signal(channel.get(), &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
    if (signal != nullptr) {
        const std::string name(signal, signalLength);
        libssh2_free(session.get(), signal);
        reportErrorOutput(true);
        const std::string message = withRecentErrors("The channel was closed by signal '" + name + "'");
        close();
        raise("SSH_SIGNAL", LOG_FATAL, message);
    }
    return false;
}

bool SSHIO::waitForRead(int ms)
{
    return waitForSocket(true, ms);
}

bool SSHIO::waitForWrite(int ms)
{
    return waitForSocket(false, ms);
}

bool SSHIO::waitForSocket(bool reading, int ms)
{
    if (!socket.valid())
        return true;
    // A write with send window left waits for the socket only. Otherwise libssh2 knows what it
    // waits for: a write stopped by an exhausted window waits for the server's window adjustment,
    // that is for input. (Its directions are those of the last call that was stopped, which may
    // be long past, so they do not decide a write with window left.) Queued bytes wait for output.
    short events = reading ? POLLIN : POLLOUT;
    const bool windowLeft = !reading && channel && libssh2_channel_window_write_ex(channel.get(), nullptr) > 0;
    const int directions = session && !windowLeft ? libssh2_session_block_directions(session.get()) : 0;
    if (directions != 0) {
        events = reading ? POLLIN : 0;
        if (directions & LIBSSH2_SESSION_BLOCK_INBOUND)
            events |= POLLIN;
        if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)
            events |= POLLOUT;
    }
    if (wire->pending() > 0)
        events |= POLLOUT;
    pollfd entry {};
    entry.fd = socket.get();
    entry.events = events;
    const int ready = ::poll(&entry, 1, ms < 0 ? 0 : ms);
    if (ready > 0 && (entry.revents & POLLOUT) && wire->pending() > 0)
        wire->drain(socket.get());
    return ready != 0;
}

template <class Call> int SSHIO::retryWhileBlocked(Call call, bool shutDownWhenStuck)
{
    const auto deadline = SteadyClock::now() + std::chrono::seconds(kShutdownSeconds);
    int result = call();
    while (result == LIBSSH2_ERROR_EAGAIN) {
        if (SteadyClock::now() >= deadline) {
            if (!shutDownWhenStuck)
                return result;
            // An unresponsive server: shut the socket down so that libssh2's next attempt fails
            // at once instead of waiting again. The descriptor itself stays ours until
            // disconnect.
            if (socket.valid())
                ::shutdown(socket.get(), SHUT_RDWR);
            return call();
        }
        waitForSocket(true, 100);
        result = call();
    }
    return result;
}

} // namespace rsync
