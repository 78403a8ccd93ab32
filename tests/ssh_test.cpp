// The SSH transport against Debian's OpenSSH server on loopback, logging in a test account: the
// log-in methods and their refusals, the host-key port, the channel under load, remote errors,
// several clients over one log-in, and the engine's operations in both protocol versions. The
// account's folder on disk is the ground truth.
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "support/log_capture.h"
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
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kestrune::test;

constexpr int64_t kOld = 1500000000;
constexpr int64_t kNew = 1600000000;

// libssh2 once for the whole binary, as the application does at start-up and exit.
class SshLibrary : public testing::Environment {
public:
    void SetUp() override { rsync::initSshLibrary(); }
    void TearDown() override { rsync::releaseSshLibrary(); }
};
[[maybe_unused]] testing::Environment* const sshLibrary = testing::AddGlobalTestEnvironment(new SshLibrary);

// "CATEGORY: message" of the exception that ended `action`; "" when it went through.
std::string failureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const rsync::Exception& e) {
        return std::string(e.category) + ": " + e.message;
    }
    return "";
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Whether the server's log shows `text` within a few seconds (sshd writes it when it gets to it).
bool logShows(const SshServer& server, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.logText().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct HostKeyReceiver {
    bool approve(const char* server, const char* fingerprint)
    {
        asked.emplace_back(server, fingerprint);
        return answer;
    }
    bool answer = true;
    std::vector<std::pair<std::string, std::string>> asked;
};

struct ListingReceiver {
    void onEntry(const char* name, bool isDir, long long /*size*/, long long /*mtime*/, const char* link)
    {
        names.push_back(std::string(name) + (isDir ? "/" : "") + (link ? std::string(" -> ") + link : ""));
    }
    std::vector<std::string> names;
};

// What a command printed on the channel until it ended. The transport reports the end of the
// remote program as a failure ("SSH_CLOSED" after its error lines); that failure is returned too.
struct RemoteRun {
    std::string output;
    std::string end;
};

RemoteRun runRemote(rsync::SSHIO& io, const std::string& command)
{
    RemoteRun run;
    run.end = failureOf([&] {
        io.start(command.c_str());
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const int count = io.read(buffer, sizeof(buffer));
            if (count > 0)
                run.output.append(buffer, static_cast<size_t>(count));
            else
                io.waitForRead(100);
        }
    });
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
        EXPECT_EQ(run.end, "SSH_CLOSED: The ssh channel has been unexpectedly closed");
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

TEST(SshHostKey, FingerprintIsTheSha1OfTheServersKeyAndARefusalStopsBeforeLogIn)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    const std::string expected = fingerprintOfPublicKey(server.hostPublicKeyPath());
    ASSERT_EQ(expected.size(), 59u) << expected;
    LogCapture log;

    HostKeyReceiver approving;
    {
        rsync::SSHIO io;
        io.hostKeyOutport.connect(&approving, &HostKeyReceiver::approve);
        ASSERT_EQ(
            failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    }
    ASSERT_EQ(approving.asked.size(), 1u);
    EXPECT_EQ(approving.asked[0].first, "127.0.0.1");
    EXPECT_EQ(approving.asked[0].second, expected);

    HostKeyReceiver refusing;
    refusing.answer = false;
    {
        rsync::SSHIO io;
        io.hostKeyOutport.connect(&refusing, &HostKeyReceiver::approve);
        EXPECT_EQ(
            failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }),
            "SSH_HOSTKEY: New host key for server '127.0.0.1' is not accepted");
    }
    ASSERT_EQ(refusing.asked.size(), 1u);
    EXPECT_EQ(refusing.asked[0].second, expected);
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
        { "first of two unreachable, as in the application", "unreachable.invalid, 127.0.0.1", false, rsync::LOG_ERROR,
            "SOCKET_CONNECT: Failed to resolve the host 'unreachable.invalid': " },
        { "first of two unreachable, errors not thrown", "unreachable.invalid;127.0.0.1", false, rsync::LOG_FATAL, "" },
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
            // The unreachable server was reported as an error, and the next one logged in.
            ASSERT_FALSE(log.records.empty());
            EXPECT_EQ(log.records[0].category, "SOCKET_CONNECT");
            EXPECT_EQ(log.records[0].level, rsync::LOG_ERROR);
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
    EXPECT_EQ(run.end, "SSH_CLOSED: The ssh channel has been unexpectedly closed");
    ASSERT_EQ(run.output.size(), data.size());
    EXPECT_TRUE(run.output == data) << "the output differs from the file";
}

TEST(SshChannel, RemoteErrorLinesAreReportedInOrderWhenTheProgramEnds)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    // Like a stand-alone use of the engine: FATAL records do not throw by themselves.
    LogCapture log(rsync::LOG_DEBUG, rsync::LOG_ASSERT);
    rsync::SSHIO io;
    ASSERT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, ""); }), "");
    const RemoteRun run = runRemote(io, "echo out; printf 'first line\\n\\nsecond line' >&2; exit 3");
    EXPECT_EQ(run.output, "out\n");
    EXPECT_EQ(run.end, "SSH_CLOSED: The ssh channel has been unexpectedly closed");
    ASSERT_GE(log.records.size(), 3u);
    EXPECT_EQ(std::vector<LogRecord>(log.records.end() - 3, log.records.end()),
        (std::vector<LogRecord> { { "SSH_STDERR", rsync::LOG_FATAL, "first line" },
            { "SSH_STDERR", rsync::LOG_FATAL, "second line" },
            { "SSH_CLOSED", rsync::LOG_FATAL, "The ssh channel has been unexpectedly closed" } }));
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

    friend void PrintTo(const Version& version, std::ostream* out) { *out << '"' << version.rsyncPath << '"'; }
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

TEST_P(SshRsync, MissingRemoteFolderSurfacesTheRemoteProgramsFirstLine)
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
        int64_t total = 0, skipped = 0;
        uploader->setStatistics(&total, &run.physical, &run.logical, &skipped);
        uploader->setDeleteMode(deleteMode);
        EXPECT_EQ(
            failureOf([&] { run.files = uploader->upload((local.path() + "/").c_str(), target.c_str(), nullptr); }),
            "");
        EXPECT_EQ(uploader->getProtocol(), GetParam().protocol);
        run.deleted = uploader->getDeletedFiles();
        return run;
    };

    const Run fresh = upload(false);
    EXPECT_EQ(fresh.files, 4);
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
        int64_t total = 0, skipped = 0;
        downloader->setStatistics(&total, &run.physical, &run.logical, &skipped);
        downloader->setDeleteMode(deleteMode);
        EXPECT_EQ(failureOf([&] {
            run.files = downloader->download((local.path() + "/").c_str(), (remote("src") + "/").c_str(),
                (local / ".kestrune/part").c_str(), nullptr);
        }),
            "");
        EXPECT_EQ(downloader->getProtocol(), GetParam().protocol);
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

    const Run delta = download(true);
    EXPECT_EQ(delta.files, 1);
    EXPECT_EQ(delta.logical, static_cast<int64_t>(changed.size()));
    EXPECT_LT(delta.physical * 20, delta.logical) << "the unchanged blocks were sent again";
    EXPECT_FALSE(fs::exists(local / "local-only.txt"));
    EXPECT_FALSE(fs::exists(local / "top.txt"));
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

INSTANTIATE_TEST_SUITE_P(Protocols, SshRsync,
    testing::Values(Version { "rsync", 30 }, Version { "rsync --protocol=29", 29 }),
    [](const testing::TestParamInfo<Version>& info) { return "Protocol" + std::to_string(info.param.protocol); });

} // namespace
