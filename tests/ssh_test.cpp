// The SSH transport against Debian's OpenSSH server on loopback, logging in a test account: the
// log-in methods and their refusals, the host-key port, the channel under load, remote errors,
// several clients over one log-in, and the engine's operations in both protocol versions. The
// account's folder on disk is the ground truth.
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "support/log_capture.h"
#include "support/ssh_library.h"
#include "support/ssh_server.h"
#include "support/tree.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kestrune::test;

constexpr int64_t kOld = 1500000000;
constexpr int64_t kNew = 1600000000;

struct HostKeyReceiver {
    bool approve(const rsync::HostKeyOffer& offer)
    {
        asked.push_back(offer);
        return answer;
    }
    bool answer = true;
    std::vector<rsync::HostKeyOffer> asked;
};

struct ListingReceiver {
    void onEntry(const char* name, bool isDir, long long /*size*/, long long /*mtime*/, const char* link)
    {
        names.push_back(std::string(name) + (isDir ? "/" : "") + (link ? std::string(" -> ") + link : ""));
    }
    std::vector<std::string> names;
};

// What a command printed on the channel until it ended. The transport reports the end of the
// remote program as a failure when it wrote error lines ("SSH_STDERR"), and otherwise returns
// kEnded ("ended" here); that end is returned too.
struct RemoteRun {
    std::string output;
    std::string end;
};

RemoteRun runRemote(rsync::SSHIO& io, const std::string& command)
{
    RemoteRun run;
    bool ended = false;
    run.end = failureOf([&] {
        io.start(command.c_str());
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const int count = io.read(buffer, sizeof(buffer));
            if (count == rsync::IO::kEnded) {
                ended = true;
                return;
            }
            if (count > 0)
                run.output.append(buffer, static_cast<size_t>(count));
            else
                io.waitForRead(100);
        }
    });
    if (ended && run.end.empty())
        run.end = "ended";
    return run;
}

// ---------------------------------------------------------------------------------------------
// Log-in

TEST(SshLogIn, EveryMethodLogsTheAccountIn)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    struct Case {
        const char* name;
        SshServerOptions server;
        const char* keyType; // null: log in with the account's password
        bool pem;
        const char* passphrase;
        const char* accepted; // what sshd logs for the method it accepted
    };
    const Case cases[] = {
        { "password", { .password = true }, nullptr, false, "", "Accepted password" },
        { "password before keyboard-interactive", { .password = true, .keyboardInteractive = true }, nullptr, false, "",
            "Accepted password" },
        { "keyboard-interactive only", { .password = false, .keyboardInteractive = true }, nullptr, false, "",
            "Accepted keyboard-interactive/pam" },
        { "publickey and keyboard-interactive without a key",
            { .password = false, .keyboardInteractive = true, .publicKey = true }, nullptr, false, "",
            "Accepted keyboard-interactive/pam" },
        { "ed25519 key in OpenSSH format with a passphrase", { .password = false, .publicKey = true }, "ed25519", false,
            "a long pass phrase", "Accepted publickey" },
        { "ECDSA key in PEM format without a passphrase", { .password = false, .publicKey = true }, "ecdsa", true, "",
            "Accepted publickey" },
        { "RSA key in PEM format, server accepting ssh-rsa",
            { .password = false, .publicKey = true, .acceptSshRsa = true }, "rsa", true, "", "Accepted publickey" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshServer server(c.server);
        const std::string key = c.keyType ? server.addKey(c.keyType, c.passphrase, c.pem) : "";
        const char* secret = c.keyType ? c.passphrase : SshServer::kPassword;
        LogCapture log;
        rsync::SSHIO io;
        ASSERT_EQ(
            failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, secret, key.c_str()); }), "");
        const RemoteRun run = runRemote(io, "id -un");
        EXPECT_EQ(run.output, std::string(SshServer::kUser) + "\n");
        EXPECT_EQ(run.end, "ended");
        io.disconnect();
        EXPECT_EQ(countOf(server.logText(), std::string(c.accepted) + " for " + SshServer::kUser), 1u)
            << server.logText();
    }
}

TEST(SshLogIn, RefusalsNameTheCauseButNeverTheSecret)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    struct Case {
        const char* name;
        SshServerOptions server;
        const char* keyType;
        bool pem;
        const char* keyPassphrase;
        const char* secret; // what connect gets as password or passphrase
        const char* failure; // the whole text, or its beginning when it ends in ": "
    };
    const Case cases[] = {
        { "wrong password", { .password = true }, nullptr, false, "", "wrong secret",
            "SSH_AUTH: Invalid username or password: " },
        { "wrong keyboard-interactive answer", { .password = false, .keyboardInteractive = true }, nullptr, false, "",
            "wrong secret", "SSH_AUTH: Invalid username/password: " },
        { "wrong passphrase", { .password = false, .publicKey = true }, "ed25519", false, "right phrase",
            "wrong secret", "SSH_AUTH: Authentication by public key failed: " },
        { "RSA key, server refusing ssh-rsa signatures", { .password = false, .publicKey = true }, "rsa", true, "",
            "unused secret", "SSH_AUTH: Authentication by public key failed: " },
        { "publickey-only server, no key", { .password = false, .publicKey = true }, nullptr, false, "", "some secret",
            "SSH_AUTH: Authentication by password not supported" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshServer server(c.server);
        const std::string key = c.keyType ? server.addKey(c.keyType, c.keyPassphrase, c.pem) : "";
        LogCapture log;
        rsync::SSHIO io;
        const std::string failure
            = failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, c.secret, key.c_str()); });
        const std::string expected = c.failure;
        if (expected.ends_with(": "))
            EXPECT_TRUE(failure.starts_with(expected)) << failure;
        else
            EXPECT_EQ(failure, expected);
        EXPECT_EQ(failure.find(c.secret), std::string::npos) << failure;
        for (const LogRecord& record : log.records)
            EXPECT_EQ(record.text.find(c.secret), std::string::npos) << record;
        EXPECT_EQ(countOf(server.logText(), "Accepted "), 0u) << server.logText();
    }
}

// A server whose keyboard-interactive log-in asks the password and then a one-time code (a PAM
// stack of the test's own): the password answers the first question, the caller's answerer the
// rest.
TEST(SshLogIn, FurtherKeyboardInteractiveQuestionsGoToTheAnswerer)
{
    KESTRUNE_REQUIRE_VERIFICATION_CODE_SERVER();
    const std::string code = "314159";
    SshServer server({ .password = false, .keyboardInteractive = true, .verificationCode = code });
    struct Answerer {
        bool answer(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
        {
            asked.push_back(question);
            if (!replies.empty()) {
                answers.push_back(replies.front());
                replies.erase(replies.begin());
            }
            return give;
        }
        std::vector<std::string> replies;
        bool give = true;
        std::vector<rsync::KeyboardQuestion> asked;
    };
    const std::string password = SshServer::kPassword;
    const struct {
        const char* name;
        bool connected;
        const char* password;
        std::vector<std::string> replies;
        bool give;
        const char* failure;
        std::vector<std::pair<std::string, bool>> prompts; // text and echo of each question asked
    } cases[] = {
        { "the code", true, SshServer::kPassword, { code }, true, "", { { "Verification code: ", true } } },
        { "no password: both asked", true, "", { password, code }, true, "",
            { { "Password: ", false }, { "Verification code: ", true } } },
        { "a wrong code", true, SshServer::kPassword, { "271828" }, true,
            "SSH_AUTH: Invalid username/password: ", { { "Verification code: ", true } } },
        { "the answerer gives up", true, SshServer::kPassword, {}, false,
            "SSH_AUTH: The server's log-in question 'Verification code: ' was not answered",
            { { "Verification code: ", true } } },
        { "nobody to answer", false, SshServer::kPassword, {}, true,
            "SSH_AUTH: The server's log-in question 'Verification code: ' was not answered", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Answerer answerer { c.replies, c.give, {} };
        rsync::SSHIO io;
        if (c.connected)
            io.keyboardQuestionOutport.connect(&answerer, &Answerer::answer);
        const std::string failure
            = failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, c.password, ""); });
        const std::string expected = c.failure;
        if (expected.ends_with(": "))
            EXPECT_TRUE(failure.starts_with(expected)) << failure;
        else
            EXPECT_EQ(failure, expected);
        ASSERT_EQ(answerer.asked.size(), c.prompts.size());
        for (size_t i = 0; i < c.prompts.size(); ++i) {
            EXPECT_EQ(answerer.asked[i].server, "127.0.0.1");
            ASSERT_EQ(answerer.asked[i].prompts.size(), 1u) << "sshd asks one PAM question at a time";
            EXPECT_EQ(answerer.asked[i].prompts[0].text, c.prompts[i].first);
            EXPECT_EQ(answerer.asked[i].prompts[0].echo, c.prompts[i].second);
        }
        for (const LogRecord& record : log.records)
            EXPECT_EQ(record.text.find(password), std::string::npos) << record;
    }
    EXPECT_EQ(countOf(server.logText(), "Accepted keyboard-interactive/pam"), 2u) << server.logText();
}

TEST(SshLogIn, KeyGivenToAPasswordServerNeverTriesThePassword)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server({ .password = true });
    const std::string key = server.addKey("ed25519", "", false);
    LogCapture log;
    rsync::SSHIO io;
    // The account's real password as the passphrase: were it tried as a password, it would work.
    EXPECT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, key.c_str()); }),
        "SSH_AUTH: Public key authorization is not permitted by the server");
    io.disconnect();
    EXPECT_EQ(countOf(server.logText(), " password for "), 0u) << server.logText();
}

TEST(SshHostKey, TheOfferIsTheServersKeyAndARefusalStopsBeforeLogIn)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    const std::string expected = fingerprintOfPublicKey(server.hostPublicKeyPath());
    ASSERT_TRUE(expected.starts_with("ED25519 key SHA256:")) << expected;
    LogCapture log;

    HostKeyReceiver approving;
    {
        rsync::SSHIO io;
        io.hostKeyOutport.connect(&approving, &HostKeyReceiver::approve);
        ASSERT_EQ(
            failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    }
    ASSERT_EQ(approving.asked.size(), 1u);
    EXPECT_EQ(approving.asked[0].server, "127.0.0.1");
    EXPECT_EQ(approving.asked[0].port, server.port());
    EXPECT_EQ(rsync::describeHostKey(approving.asked[0].key), expected);

    HostKeyReceiver refusing;
    refusing.answer = false;
    {
        rsync::SSHIO io;
        io.hostKeyOutport.connect(&refusing, &HostKeyReceiver::approve);
        EXPECT_EQ(
            failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }),
            "SSH_HOSTKEY: The host key of server '127.0.0.1' (" + expected + ") is not accepted");
    }
    ASSERT_EQ(refusing.asked.size(), 1u);
    EXPECT_EQ(refusing.asked[0].key, approving.asked[0].key);
    // Only the approved connection ever authenticated.
    EXPECT_EQ(countOf(server.logText(), "Accepted password"), 1u) << server.logText();
    EXPECT_EQ(countOf(server.logText(), "Failed "), 0u) << server.logText();
}

// ---------------------------------------------------------------------------------------------
// Connecting

// Fails the resolution of one name and resolves everything else numerically, so that no test
// ever asks a real resolver.
struct ResolverSeam {
    ResolverSeam() { rsync::connectSettings().resolve = &resolve; }
    ~ResolverSeam() { rsync::connectSettings() = rsync::ConnectSettings {}; }
    static int resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** result)
    {
        if (std::strcmp(host, "unreachable.invalid") == 0)
            return EAI_NONAME;
        addrinfo numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        return ::getaddrinfo(host, service, &numeric, result);
    }
};

// A loopback port that refuses connections for as long as this object lives: bound, never
// listening.
class RefusingPort {
public:
    RefusingPort()
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            number = ntohs(address.sin_port);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() { ::close(fd); }
    int port() const { return number; }

private:
    int fd;
    int number = 0;
};

TEST(SshConnect, ServerTextsAndServersThatDoNotAnswer)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    ResolverSeam seam;
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string closedPort = std::to_string(refusing.port());
    struct Case {
        const char* name;
        std::string servers;
        bool closed; // use a port nobody listens on
        int throwFrom;
        std::string failure; // whole text, or its beginning when it ends in ": "
    };
    const Case cases[] = {
        { "empty server text", "", false, rsync::LOG_ERROR, "SSH_INIT: No server specified" },
        { "only separators", " ;,\t ", false, rsync::LOG_ERROR, "SSH_INIT: No server specified" },
        { "nobody listening", "127.0.0.1", true, rsync::LOG_ERROR,
            "SOCKET_CONNECT: Failed to connect to '127.0.0.1:" + closedPort + "': Connection refused" },
        // A server of a list that does not answer is noted and the next one tried, also under a
        // receiver that throws from ERROR up.
        { "first of two unreachable", "unreachable.invalid, 127.0.0.1", false, rsync::LOG_ERROR, "" },
        { "first of two unreachable, errors not thrown", "unreachable.invalid;127.0.0.1", false, rsync::LOG_FATAL, "" },
        // sshd listens on 127.0.0.1 only: the same port on 127.0.0.2 refuses.
        { "first of two refuses", "127.0.0.2,127.0.0.1", false, rsync::LOG_ERROR, "" },
        { "last one unreachable", "unreachable.invalid", false, rsync::LOG_FATAL,
            "SOCKET_CONNECT: Failed to resolve the host 'unreachable.invalid': " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(rsync::LOG_DEBUG, c.throwFrom);
        rsync::SSHIO io;
        const int port = c.closed ? refusing.port() : server.port();
        const std::string failure
            = failureOf([&] { io.connect(c.servers.c_str(), port, SshServer::kUser, SshServer::kPassword, ""); });
        if (c.failure.ends_with(": "))
            EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
        else
            EXPECT_EQ(failure, c.failure);
        if (c.failure.empty()) {
            // The unreachable server was reported as a warning, and the next one logged in.
            ASSERT_FALSE(log.records.empty());
            EXPECT_EQ(log.records[0].category, "SOCKET_CONNECT");
            EXPECT_EQ(log.records[0].level, rsync::LOG_WARNING);
            EXPECT_EQ(runRemote(io, "echo logged in").output, "logged in\n");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The channel

// A closed connection must end the operation with a report, not kill the process with SIGPIPE.
TEST(SshChannel, ServerThatVanishesEndsTheOperationWithoutASignal)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    std::signal(SIGPIPE, SIG_DFL);
    SshServer server;
    LogCapture log;
    rsync::SSHIO io;
    ASSERT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    io.start("cat");
    for (pid_t process : server.connectionProcesses())
        ::kill(process, SIGKILL);

    // Closing sends on the dead connection (end of file, close, the disconnect message).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.disconnect();

    // And so does a transfer that goes on writing.
    ASSERT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    io.start("cat");
    for (pid_t process : server.connectionProcesses())
        ::kill(process, SIGKILL);
    const std::string block(32768, 'x');
    const std::string failure = failureOf([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (io.write(block.data(), static_cast<int>(block.size())) == 0)
                io.waitForWrite(100);
        }
    });
    EXPECT_TRUE(failure.starts_with("SSH_")) << failure;
}

// Both directions at once through `cat`, with a socket send buffer so small that libssh2 keeps
// stopping in the middle of a packet while the other direction goes on, and key renewals on the
// way.
TEST(SshChannel, EchoOfALargeStreamComesBackIntact)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server({ .rekeyLimit = "4M" });
    LogCapture log;
    rsync::SSHIO io;
    ASSERT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    const int small = 4096;
    ASSERT_EQ(::setsockopt(io.descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

    const std::string data = randomBytes(24 * 1024 * 1024, 7);
    std::string echo;
    echo.reserve(data.size());
    const std::string failure = failureOf([&] {
        io.start("cat");
        size_t sent = 0;
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (echo.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
            bool progress = false;
            if (sent < data.size()) {
                const int count
                    = io.write(data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 65536)));
                sent += static_cast<size_t>(count);
                progress = count > 0;
            }
            const int count = io.read(buffer, sizeof(buffer));
            if (count > 0) {
                echo.append(buffer, static_cast<size_t>(count));
                progress = true;
            }
            if (!progress)
                io.waitForRead(10);
        }
    });
    EXPECT_EQ(failure, "") << server.logText();
    ASSERT_EQ(echo.size(), data.size());
    EXPECT_TRUE(echo == data) << "the echo differs from what was sent";
}

// The server streams far more than the channel window while renewing its keys on the way.
TEST(SshChannel, LargeOutputStreamsPastTheWindowAndKeyRenewals)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server({ .rekeyLimit = "8M" });
    AccountFolder folder;
    const std::string data = randomBytes(64 * 1024 * 1024, 3);
    writeFile(folder / "big.bin", data);
    folder.handOver();

    LogCapture log;
    rsync::SSHIO io;
    ASSERT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    const RemoteRun run = runRemote(io, "cat " + (folder / "big.bin"));
    EXPECT_EQ(run.end, "ended");
    ASSERT_EQ(run.output.size(), data.size());
    EXPECT_TRUE(run.output == data) << "the output differs from the file";
}

// Standard error is shown as it arrives, escaped, and only explains an early end: the recent
// lines become the failure's text. However much a program writes there, the transport keeps only
// a few KiB of it.
TEST(SshChannel, RemoteErrorLinesAreShownAndTheRecentOnesExplainTheEnd)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    // Like a stand-alone use of the engine: FATAL records do not throw by themselves.
    LogCapture log(rsync::LOG_DEBUG, rsync::LOG_ASSERT);
    rsync::SSHIO io;
    ASSERT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    struct Case {
        const char* command;
        std::string output;
        std::vector<std::string> shown; // the WARNING lines, in order
        std::string end;
    };
    const Case cases[] = {
        { "echo out; printf 'first line\\n\\nsecond line' >&2; exit 3", "out\n", { "first line", "second line" },
            "SSH_STDERR: first line; second line" },
        { "printf 'red \\033[31malert\\033[0m\\tbell\\a\\\\\\r\\n' >&2; exit 1", "",
            { "red \\x1B[31malert\\x1B[0m\\tbell\\x07\\\\" },
            "SSH_STDERR: red \\x1B[31malert\\x1B[0m\\tbell\\x07\\\\" },
        { "id -un", std::string(SshServer::kUser) + "\n", {}, "ended" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        log.records.clear();
        const RemoteRun run = runRemote(io, c.command);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.end, c.end);
        std::vector<std::string> shown;
        for (const LogRecord& record : log.records) {
            if (record.category == "SSH_STDERR" && record.level == rsync::LOG_WARNING)
                shown.push_back(record.text);
        }
        EXPECT_EQ(shown, c.shown);
        // A program that wrote no error lines ends without a failure of the transport's own: the
        // stream above it explains the end.
        const bool failed = c.end != "ended";
        EXPECT_EQ(std::count_if(log.records.begin(), log.records.end(),
                      [](const LogRecord& record) { return record.level >= rsync::LOG_ERROR; }),
            failed ? 1 : 0)
            << "only the end is a failure";
        if (failed) {
            ASSERT_FALSE(log.records.empty());
            EXPECT_EQ(log.records.back().level, rsync::LOG_FATAL);
        }
    }

    // 20000 lines, then one line of 1 MiB without an end, then the last word.
    log.records.clear();
    const RemoteRun chatty = runRemote(io,
        "yes 'noise line' | head -n 20000 >&2; head -c 1048576 /dev/zero | tr '\\0' x >&2; "
        "printf '\\nthe last word\\n' >&2; exit 1");
    EXPECT_TRUE(chatty.end.starts_with("SSH_STDERR: ")) << chatty.end.substr(0, 200);
    EXPECT_TRUE(chatty.end.ends_with("; the last word")) << chatty.end.substr(0, 200);
    EXPECT_LE(chatty.end.size(), rsync::SSHIO::kRecentErrorLimit + rsync::SSHIO::kErrorLineLimit + 100);
    size_t noise = 0;
    size_t pieces = 0;
    for (const LogRecord& record : log.records) {
        if (record.category != "SSH_STDERR" || record.level != rsync::LOG_WARNING)
            continue;
        EXPECT_LE(record.text.size(), rsync::SSHIO::kErrorLineLimit);
        noise += record.text == "noise line";
        pieces += record.text.find_first_not_of('x') == std::string::npos;
    }
    EXPECT_EQ(noise, 20000u);
    EXPECT_EQ(pieces, (1048576 + rsync::SSHIO::kErrorLineLimit - 1) / rsync::SSHIO::kErrorLineLimit);
}

// After a complete exchange the remote program's own verdict counts: finish() ends its input,
// waits for it and reports a failed exit with what it wrote to standard error. The transport
// stays usable for the next command.
TEST(SshChannel, FinishReportsHowTheRemoteProgramEnded)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    LogCapture log;
    rsync::SSHIO io;
    ASSERT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    struct Case {
        const char* command;
        std::string failure;
    };
    // Each program reads its input to the end first, as rsync does before it exits.
    const Case cases[] = {
        { "cat >/dev/null; echo done", "" },
        { "echo noise >&2; cat >/dev/null", "" },
        { "cat >/dev/null; echo 'rsync: change_dir failed' >&2; exit 23", "SSH_STDERR: rsync: change_dir failed" },
        { "cat >/dev/null; exit 5", "SSH_EXIT: The remote program has exited with status '5'" },
        { "cat >/dev/null; kill -TERM $$", "SSH_SIGNAL: The channel was closed by signal 'TERM'" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(failureOf([&] {
            io.start(c.command);
            ASSERT_EQ(io.write("input\n", 6), 6);
            io.finish();
        }),
            c.failure);
    }
    EXPECT_EQ(runRemote(io, "id -un").output, std::string(SshServer::kUser) + "\n");
}

// What the stream's stall check hears from the transport about the remote program.
TEST(SshChannel, StallCheckExplainsAnEndedProgram)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    LogCapture log;
    rsync::SSHIO io;
    ASSERT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    struct Case {
        const char* command;
        std::string failure;
    };
    // A background child keeps standard output open, so no end of file masks the exit.
    const Case cases[] = {
        { "exit 0", "SSH_EOF: The ssh channel has been closed" },
        { "sleep 2 & exit 3", "SSH_EXIT: The remote program has exited with status '3'" },
        { "sleep 2 & kill -TERM $$", "SSH_SIGNAL: The channel was closed by signal 'TERM'" },
        { "sleep 2", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        io.start(c.command);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A write lets libssh2 take in what the server has sent meanwhile.
        ASSERT_EQ(io.write("x", 1), 1);
        EXPECT_EQ(failureOf([&] { EXPECT_FALSE(io.checkClosed()); }), c.failure);
    }

    EXPECT_EQ(failureOf([&] {
        std::string user, password, module;
        io.getConnectInfo(user, password, module);
    }),
        "SSH_NOT_IMPLEMENTED: This 'getConnectInfo' method is never supposed to be called");
    io.disconnect();
    EXPECT_EQ(failureOf([&] { io.start("true"); }), "SSH_NO_SESSION: No SSH session available");
}

// ---------------------------------------------------------------------------------------------
// The engine over SSH, in both protocol versions

struct Version {
    const char* rsyncPath;
    int protocol; // what the server agrees to when the client offers 30
    bool incremental; // whether the client offers incremental recursion

    friend void PrintTo(const Version& version, std::ostream* out)
    {
        *out << '"' << version.rsyncPath << '"' << (version.incremental ? ", incremental recursion offered" : "");
    }
};

class SshRsync : public testing::TestWithParam<Version> {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_SSH_SERVER();
        server = std::make_unique<SshServer>();
        folder = std::make_unique<AccountFolder>();
        connect(io);
    }

    void connect(rsync::SSHIO& transport)
    {
        ASSERT_EQ(failureOf([&] {
            transport.connect("127.0.0.1", server->port(), SshServer::kUser, SshServer::kPassword, "");
        }),
            "");
    }

    // A client as the application makes one per operation, on the test's transport.
    std::unique_ptr<rsync::Client> client()
    {
        auto made
            = std::make_unique<rsync::Client>(&io, GetParam().rsyncPath, rsync::Client::kDefaultProtocol, nullptr);
        made->setIncrementalRecursion(GetParam().incremental);
        made->entryOutport.connect(&listing, &ListingReceiver::onEntry);
        return made;
    }

    std::string remote(const std::string& relative) const { return *folder / relative; }

    std::vector<std::string> list(const std::string& path)
    {
        listing.names.clear();
        auto lister = client();
        EXPECT_EQ(failureOf([&] { EXPECT_TRUE(lister->listRemoteDirectory(path.c_str())); }), "");
        EXPECT_EQ(lister->getProtocol(), GetParam().protocol);
        return listing.names;
    }

    LogCapture log;
    std::unique_ptr<SshServer> server;
    std::unique_ptr<AccountFolder> folder;
    rsync::SSHIO io;
    ListingReceiver listing;
};

TEST_P(SshRsync, PasswordLogInListsAFolderInTheHome)
{
    writeFile(remote("dir/a.txt"), "a", kOld);
    writeFile(remote("dir/with blank.txt"), "blank", kOld);
    makeDirs(remote("dir/sub"));
    makeSymlink(remote("dir/link"), "a.txt");
    folder->handOver();
    EXPECT_EQ(
        list(remote("dir/")), (std::vector<std::string> { "./", "sub/", "a.txt", "link -> a.txt", "with blank.txt" }));
}

TEST_P(SshRsync, MissingRemoteFolderSurfacesTheRemoteProgramsMessage)
{
    auto lister = client();
    const std::string failure = failureOf([&] { lister->listRemoteDirectory(remote("missing/").c_str()); });
    EXPECT_TRUE(failure.starts_with("SSH_STDERR: rsync: ")) << failure;
    EXPECT_NE(failure.find(remote("missing")), std::string::npos) << failure;
    EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
    EXPECT_EQ(failure.find('\n'), std::string::npos) << "one line only";
}

TEST_P(SshRsync, SeveralClientsOneAfterAnotherOverOneLogIn)
{
    writeFile(remote("backups/2014-0102-10/a/deep/file"), "x", kOld);
    writeFile(remote("backups/2014-0102-11/keep"), "k", kOld);
    folder->handOver();

    EXPECT_EQ(list(remote("backups/")), (std::vector<std::string> { "./", "2014-0102-10/", "2014-0102-11/" }));
    EXPECT_EQ(failureOf([&] { client()->createRemoteSymlink(remote("backups/latest").c_str(), "2014-0102-11"); }), "");
    EXPECT_EQ(failureOf([&] { client()->deleteRemoteDirectory(remote("backups/2014-0102-10/").c_str()); }), "");
    EXPECT_EQ(list(remote("backups/")), (std::vector<std::string> { "./", "2014-0102-11/", "latest -> 2014-0102-11" }));

    auto tree = snapshotTree(remote("backups"), "");
    EXPECT_EQ(tree.count("2014-0102-10"), 0u);
    EXPECT_EQ(tree.count("2014-0102-11/keep"), 1u);
    EXPECT_EQ(tree["latest"].type, 'l');
    EXPECT_EQ(tree["latest"].content, "2014-0102-11");
    EXPECT_EQ(countOf(server->logText(), "Accepted password"), 1u) << "one log-in for all clients";
    io.disconnect();
    EXPECT_TRUE(logShows(*server, ":11: work done")) << "no disconnect message\n" << server->logText();
}

TEST_P(SshRsync, UploadDeltaAndDeletionReachTheServer)
{
    TempDir local;
    const std::string big = randomBytes(3 * 1024 * 1024, 10);
    writeFile(local / "big.bin", big, kNew);
    writeFile(local / "top.txt", "top level\n", kNew);
    writeFile(local / "with blank.txt", "blank", kNew);
    writeFile(local / "nested/deeper/leaf.bin", randomBytes(5000, 3), kNew);
    makeDirs(local / "nested/empty-folder");
    makeSymlink(local / "nested/link", "../top.txt");
    const std::string target = remote("up") + "/";

    struct Run {
        int files = -1;
        int64_t physical = 0;
        int64_t logical = 0;
        std::vector<std::string> deleted;
    };
    auto upload = [&](bool deleteMode) {
        Run run;
        auto uploader = client();
        std::atomic<int64_t> total { 0 }, physical { 0 }, logical { 0 }, skipped { 0 };
        uploader->setStatistics(&total, &physical, &logical, &skipped);
        uploader->setDeleteMode(deleteMode);
        EXPECT_EQ(
            failureOf([&] { run.files = uploader->upload((local.path() + "/").c_str(), target.c_str(), nullptr); }),
            "");
        EXPECT_EQ(uploader->getProtocol(), GetParam().protocol);
        run.physical = physical;
        run.logical = logical;
        run.deleted = uploader->getDeletedFiles();
        return run;
    };

    const Run fresh = upload(false);
    EXPECT_EQ(fresh.files, 4);
    // The mode the session agreed, as its record tells it; no record where nothing was offered.
    std::string agreed;
    for (const auto& record : log.records)
        if (record.text.starts_with("Incremental recursion: "))
            agreed = record.text;
    EXPECT_EQ(agreed,
        !GetParam().incremental         ? ""
            : GetParam().protocol == 30 ? "Incremental recursion: on"
                                        : "Incremental recursion: off");
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(remote("up"))), "");

    // A few changed places in the big file travel as a delta; a file gone locally goes remotely.
    std::string changed = big;
    for (size_t at : { size_t(1000), size_t(1500000), big.size() - 5000 })
        changed.replace(at, 64, randomBytes(64, static_cast<uint32_t>(at)));
    writeFile(local / "big.bin", changed, kNew + 10);
    fs::remove(local / "top.txt");
    fs::remove(local / "nested/link");

    const Run delta = upload(true);
    EXPECT_EQ(delta.files, 1);
    EXPECT_EQ(delta.logical, static_cast<int64_t>(changed.size()));
    EXPECT_LT(delta.physical * 20, delta.logical) << "the unchanged blocks were sent again";
    EXPECT_EQ(std::set<std::string>(delta.deleted.begin(), delta.deleted.end()),
        (std::set<std::string> { "top.txt", "nested/link" }));
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(remote("up"))), "");
}

TEST_P(SshRsync, DownloadDeltaAndDeletionReachTheLocalFolder)
{
    const std::string big = randomBytes(3 * 1024 * 1024, 20);
    writeFile(remote("src/big.bin"), big, kOld);
    writeFile(remote("src/top.txt"), "top level\n", kOld);
    writeFile(remote("src/nested/deeper/leaf.bin"), randomBytes(5000, 21), kOld);
    makeDirs(remote("src/nested/empty-folder"));
    makeSymlink(remote("src/nested/link"), "../top.txt");
    folder->handOver();

    TempDir local;
    makeDirs(local / ".kestrune");
    struct Run {
        int files = -1;
        int64_t physical = 0;
        int64_t logical = 0;
        std::vector<std::string> deleted;
    };
    auto download = [&](bool deleteMode) {
        Run run;
        auto downloader = client();
        std::atomic<int64_t> total { 0 }, physical { 0 }, logical { 0 }, skipped { 0 };
        downloader->setStatistics(&total, &physical, &logical, &skipped);
        downloader->setDeleteMode(deleteMode);
        EXPECT_EQ(failureOf([&] {
            run.files = downloader->download((local.path() + "/").c_str(), (remote("src") + "/").c_str(),
                (local / ".kestrune/part").c_str(), nullptr);
        }),
            "");
        EXPECT_EQ(downloader->getProtocol(), GetParam().protocol);
        EXPECT_EQ(downloader->isIncremental(), GetParam().protocol == 30 && GetParam().incremental);
        run.physical = physical;
        run.logical = logical;
        run.deleted = downloader->getDeletedFiles();
        return run;
    };

    const Run fresh = download(false);
    EXPECT_EQ(fresh.files, 3);
    EXPECT_EQ(diffTrees(snapshotTree(remote("src")), snapshotTree(local.path())), "");

    std::string changed = big;
    for (size_t at : { size_t(1000), size_t(1500000), big.size() - 5000 })
        changed.replace(at, 64, randomBytes(64, static_cast<uint32_t>(at)));
    writeFile(remote("src/big.bin"), changed, kNew);
    fs::remove(remote("src/top.txt"));
    writeFile(local / "local-only.txt", "not on the server", kOld);
    writeFile(local / "nested/deeper/gone/stale.bin", "not on the server", kOld);

    const Run delta = download(true);
    EXPECT_EQ(delta.files, 1);
    EXPECT_EQ(delta.logical, static_cast<int64_t>(changed.size()));
    EXPECT_LT(delta.physical * 20, delta.logical) << "the unchanged blocks were sent again";
    EXPECT_FALSE(fs::exists(local / "local-only.txt"));
    EXPECT_FALSE(fs::exists(local / "top.txt"));
    EXPECT_FALSE(fs::exists(local / "nested/deeper/gone"));
    EXPECT_EQ(diffTrees(snapshotTree(remote("src")), snapshotTree(local.path())), "");
}

// The 1 GiB case of the application shrunk to 64 MiB to keep the suite fast: what matters is a
// stream many times the channel window (2 MiB) and the server's key renewals on the way.
TEST_P(SshRsync, LargeDownloadDoesNotStallOnTheChannelWindow)
{
    io.disconnect();
    server = std::make_unique<SshServer>(SshServerOptions { .rekeyLimit = "16M" });
    connect(io);
    const std::string data = randomBytes(64 * 1024 * 1024, 30);
    writeFile(remote("large/big.bin"), data, kOld);
    folder->handOver();

    TempDir local;
    makeDirs(local / ".kestrune");
    auto downloader = client();
    int files = -1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] {
        files = downloader->download(
            (local.path() + "/").c_str(), (remote("large") + "/").c_str(), (local / ".kestrune/part").c_str(), nullptr);
    }),
        "");
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(readFile(local / "big.bin") == data) << "the downloaded file differs";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// What a shell start-up may write to standard error before the remote program runs: a banner
// with terminal codes, and stty complaining that there is no terminal.
const std::string kShellNoise
    = "Welcome to \x1b[1mthe test server\x1b[0m\nstty: 'standard input': Inappropriate ioctl for device\n";
const std::vector<std::string> kShownNoise
    = { "Welcome to \\x1B[1mthe test server\\x1B[0m", "stty: 'standard input': Inappropriate ioctl for device" };

// Such output must not end any operation: it is shown, escaped, and the work goes on. A real
// failure still carries the server's own message.
TEST_P(SshRsync, ShellNoiseOnStandardErrorIsShownAndTheOperationsGoOn)
{
    io.disconnect();
    server = std::make_unique<SshServer>(SshServerOptions { .stderrNoise = kShellNoise });
    connect(io);
    writeFile(remote("src/a.txt"), "a", kOld);
    writeFile(remote("src/sub/b.txt"), "bb", kOld);
    folder->handOver();
    // The WARNING lines since the last call, which all else must have left alone.
    auto shown = [&] {
        std::vector<std::string> lines;
        for (const LogRecord& record : log.records) {
            EXPECT_LT(record.level, rsync::LOG_ERROR) << record;
            if (record.category == "SSH_STDERR")
                lines.push_back(record.text);
        }
        log.records.clear();
        return lines;
    };

    EXPECT_EQ(list(remote("src/")), (std::vector<std::string> { "./", "sub/", "a.txt" }));
    EXPECT_EQ(shown(), kShownNoise);

    TempDir local;
    makeDirs(local / ".kestrune");
    auto downloader = client();
    EXPECT_EQ(failureOf([&] {
        downloader->download(
            (local.path() + "/").c_str(), (remote("src") + "/").c_str(), (local / ".kestrune/part").c_str(), nullptr);
    }),
        "");
    EXPECT_EQ(diffTrees(snapshotTree(remote("src")), snapshotTree(local.path())), "");
    EXPECT_EQ(shown(), kShownNoise);

    auto uploader = client();
    EXPECT_EQ(
        failureOf([&] { uploader->upload((local.path() + "/").c_str(), (remote("copy") + "/").c_str(), nullptr); }),
        "");
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(remote("copy"))), "");
    EXPECT_EQ(shown(), kShownNoise);

    auto lister = client();
    const std::string failure = failureOf([&] { lister->listRemoteDirectory(remote("missing/").c_str()); });
    EXPECT_TRUE(failure.starts_with("SSH_STDERR: " + kShownNoise[0] + "; " + kShownNoise[1] + "; rsync: ")) << failure;
    EXPECT_NE(failure.find(remote("missing")), std::string::npos) << failure;
    EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
    EXPECT_EQ(failure.find('\n'), std::string::npos) << "one line only";
}

// Folder names that the remote shell would expand, split or run arrive intact in both directions,
// and so does a --link-dest folder; a name that is a command runs nothing.
TEST_P(SshRsync, FolderNamesWithShellCharactersTravelIntact)
{
    const std::string canary = "/tmp/pwned-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam().protocol);
    const std::string names[] = {
        "it's",
        "$HOME",
        "a;b",
        "*",
        "`id`",
        "with blank",
        "Grüße 日本語",
        "say \"hi\" \\ & | < > #",
        "~tilde",
        "x;touch " + canary + "-1",
        "$(touch " + canary + "-2)",
        "`touch " + canary + "-3`",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        writeFile(remote("down/" + name + "/f.txt"), name, kOld);
        writeFile(remote("down/" + name + "/sub/g.txt"), "g", kOld);
        makeDirs(fs::path(remote("up/" + name)).parent_path());
        folder->handOver();

        TempDir local;
        makeDirs(local / ".kestrune");
        auto downloader = client();
        int received = -1;
        EXPECT_EQ(failureOf([&] {
            received = downloader->download((local.path() + "/").c_str(), (remote("down/" + name) + "/").c_str(),
                (local / ".kestrune/part").c_str(), nullptr);
        }),
            "");
        EXPECT_EQ(received, 2);
        EXPECT_EQ(diffTrees(snapshotTree(remote("down/" + name)), snapshotTree(local.path())), "");

        auto uploader = client();
        int sent = -1;
        EXPECT_EQ(failureOf([&] {
            sent = uploader->upload((local.path() + "/").c_str(), (remote("up/" + name) + "/").c_str(), nullptr);
        }),
            "");
        EXPECT_EQ(sent, 2);
        EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(remote("up/" + name))), "");
    }

    // A snapshot linked against the previous one: rsync links the unchanged files only when it
    // finds the --link-dest folder under its real name.
    TempDir local;
    writeFile(local / "f.txt", "it's", kOld);
    writeFile(local / "sub/g.txt", "g", kOld);
    auto linker = client();
    linker->addLinkDest("../it's");
    EXPECT_EQ(failureOf([&] {
        linker->upload((local.path() + "/").c_str(), (remote("up/next; $x") + "/").c_str(), nullptr);
    }),
        "");
    struct stat previous { };
    struct stat next { };
    ASSERT_EQ(::stat(remote("up/it's/f.txt").c_str(), &previous), 0);
    ASSERT_EQ(::stat(remote("up/next; $x/f.txt").c_str(), &next), 0);
    EXPECT_EQ(next.st_ino, previous.st_ino) << "not linked against the previous snapshot";

    for (const char* suffix : { "-1", "-2", "-3" })
        EXPECT_FALSE(fs::exists(canary + suffix)) << "a folder name ran a command on the server";
}

// A decomposed local name reaches the server composed, one that is not UTF-8 byte for byte; a
// download with deletion back into the same folder then finds both in place.
TEST_P(SshRsync, LocalNamesArriveComposedOrAsStoredAndStayInStep)
{
    const std::string decomposed = "Re\xCC\x81sume\xCC\x81";
    const std::string composed = "R\xC3\xA9sum\xC3\xA9";
    const std::string latin1 = "caf\xE9.txt";
    TempDir local;
    makeDirs(local / ".kestrune");
    writeFile(local / (decomposed + "/notes.txt"), "notes", kOld);
    writeFile(local / latin1, "latin-1", kOld);

    auto uploader = client();
    int sent = -1;
    EXPECT_EQ(failureOf([&] {
        sent = uploader->upload((local.path() + "/").c_str(), (remote("names") + "/").c_str(), nullptr);
    }),
        "");
    EXPECT_EQ(uploader->getProtocol(), GetParam().protocol);
    EXPECT_EQ(sent, 2);
    auto expected = snapshotTree(local.path());
    for (const std::string& name : { decomposed, decomposed + "/notes.txt" }) {
        expected[composed + name.substr(decomposed.size())] = expected[name];
        expected.erase(name);
    }
    EXPECT_EQ(diffTrees(expected, snapshotTree(remote("names"))), "");

    const auto before = snapshotTree(local.path());
    auto downloader = client();
    downloader->setDeleteMode(true);
    int received = -1;
    EXPECT_EQ(failureOf([&] {
        received = downloader->download(
            (local.path() + "/").c_str(), (remote("names") + "/").c_str(), (local / ".kestrune/part").c_str(), nullptr);
    }),
        "");
    EXPECT_EQ(downloader->getProtocol(), GetParam().protocol);
    EXPECT_EQ(received, 0);
    EXPECT_TRUE(downloader->getDeletedFiles().empty());
    EXPECT_EQ(diffTrees(before, snapshotTree(local.path())), "") << "no composed twin, nothing deleted";
}

INSTANTIATE_TEST_SUITE_P(Protocols, SshRsync,
    testing::Values(
        Version { "rsync", 30, false }, Version { "rsync", 30, true }, Version { "rsync --protocol=29", 29, true }),
    [](const testing::TestParamInfo<Version>& info) {
        return "Protocol" + std::to_string(info.param.protocol) + (info.param.incremental ? "Incremental" : "");
    });

} // namespace
