// SSH the way OpenSSH users have it set up, against the real sshd, ssh-agent and ssh-add: agent
// identities, ~/.ssh/config aliases with identity files, and jump hosts.
#include "rsync/clock.h"
#include "rsync/known_hosts.h"
#include "rsync/rsync_client.h"
#include "rsync/ssh_io.h"
#include "rsync/unique_fd.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/ssh_library.h"
#include "support/ssh_server.h"
#include "support/tree.h"
#include "sync/transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kestrune::test;

std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[512];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, count);
    ::pclose(pipe);
    return output;
}

// A real ssh-agent on a socket in a temp folder, for the life of the object; SSH_AUTH_SOCK names
// it meanwhile.
class Agent {
public:
    Agent()
        : folder(fs::temp_directory_path() / ("kestrune-agent-" + std::to_string(::getpid())))
    {
        fs::remove_all(folder);
        fs::create_directories(folder);
        socketPath = (folder / "agent.sock").string();
        const std::string output = commandOutput("/usr/bin/ssh-agent -s -a '" + socketPath + "'");
        const size_t at = output.find("SSH_AGENT_PID=");
        if (at != std::string::npos)
            pid = std::stoi(output.substr(at + 14));
        variable = std::make_unique<ScopedEnvironmentVariable>("SSH_AUTH_SOCK", socketPath.c_str());
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent()
    {
        variable.reset();
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            // The agent removes its socket as it ends; the folder goes once it has.
            for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    bool running() const { return pid > 0; }
    // ssh-add of a private key file; its output when it failed.
    std::string add(const std::string& keyFile) const
    {
        const std::string output
            = commandOutput("SSH_AUTH_SOCK='" + socketPath + "' /usr/bin/ssh-add '" + keyFile + "' 2>&1");
        return output.find("Identity added") != std::string::npos ? std::string() : output;
    }
    // Locks the agent (ssh-add -x, the lock password from an askpass script); "" once locked.
    std::string lock() const
    {
        const fs::path askpass = folder / "askpass";
        std::ofstream(askpass) << "#!/bin/sh\necho lock-word\n";
        fs::permissions(askpass, fs::perms(0755));
        const std::string output = commandOutput("SSH_AUTH_SOCK='" + socketPath + "' SSH_ASKPASS='" + askpass.string()
            + "' SSH_ASKPASS_REQUIRE=force /usr/bin/ssh-add -x </dev/null 2>&1");
        return output.find("Agent locked") != std::string::npos ? std::string() : output;
    }

private:
    fs::path folder;
    std::string socketPath;
    pid_t pid = -1;
    std::unique_ptr<ScopedEnvironmentVariable> variable;
};

// A key the server does not know, for an agent that holds only keys that do not work.
std::string strangerKey(const fs::path& folder)
{
    const std::string path = (folder / "stranger").string();
    fs::remove(path);
    fs::remove(path + ".pub");
    commandOutput("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f '" + path + "'");
    return path;
}

// Records "HOST:PORT" of every host key offered, and accepts it.
struct HostKeyReceiver {
    bool approve(const rsync::HostKeyOffer& offer)
    {
        asked.push_back(offer.server + ":" + std::to_string(offer.port));
        return true;
    }
    std::vector<std::string> asked;
};

// Runs `command` on the transport and returns what it printed.
std::string runRemote(rsync::IO& io, const char* command)
{
    std::string output;
    failureOf([&] {
        io.start(command);
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const int count = io.read(buffer, sizeof(buffer));
            if (count > 0)
                output.append(buffer, static_cast<size_t>(count));
            else
                io.waitForRead(100);
        }
    });
    return output;
}

// Sends `data` to "cat" on the transport while reading what comes back; "" when all of it came
// back intact, else what went wrong.
std::string echoThrough(rsync::IO& io, const std::string& data)
{
    std::string received;
    const std::string failure = failureOf([&] {
        io.start("cat");
        size_t sent = 0;
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
            if (sent < data.size()) {
                const int count
                    = io.write(data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 32768)));
                sent += static_cast<size_t>(count);
            }
            const int count = io.read(buffer, sizeof(buffer));
            if (count > 0)
                received.append(buffer, static_cast<size_t>(count));
            else
                io.waitForRead(10);
        }
        io.close();
    });
    if (!failure.empty())
        return failure;
    if (received.size() != data.size())
        return "received " + std::to_string(received.size()) + " of " + std::to_string(data.size()) + " bytes";
    return received == data ? "" : "the data came back changed";
}

// A home folder of its own: HOME points at it, ~/.ssh/config is written there.
class TempHome {
public:
    TempHome()
        : folder(fs::temp_directory_path() / ("kestrune-home-" + std::to_string(::getpid())))
    {
        fs::remove_all(folder);
        fs::create_directories(folder / ".ssh");
        home = std::make_unique<ScopedEnvironmentVariable>("HOME", folder.c_str());
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome()
    {
        home.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    void write(const std::string& relative, const std::string& text) const
    {
        fs::create_directories((folder / relative).parent_path());
        std::ofstream(folder / relative) << text;
    }
    // Copies a private key file into ~/.ssh (mode 0600), with its public key.
    void copyKey(const std::string& from, const std::string& name) const
    {
        fs::copy_file(from, folder / ".ssh" / name, fs::copy_options::overwrite_existing);
        fs::copy_file(from + ".pub", folder / ".ssh" / (name + ".pub"), fs::copy_options::overwrite_existing);
        fs::permissions(folder / ".ssh" / name, fs::perms(0600));
    }
    const fs::path& path() const { return folder; }

private:
    fs::path folder;
    std::unique_ptr<ScopedEnvironmentVariable> home;
};

// ---------------------------------------------------------------------------------------------
// The agent

TEST(SshAgent, IdentitiesComeBeforeThePasswordAndFailuresNameWhatWasTried)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    struct Case {
        const char* name;
        SshServerOptions server;
        // Authorised key types ssh-add'ed; "stranger": a key the server does not know; "lock": the
        // agent is locked after the keys before.
        std::vector<const char*> agentKeys;
        const char* password;
        const char* failure; // "" for success; else the beginning of the failure text
        const char* tried; // the end of the failure text
        const char* accepted; // what sshd logs on success
    };
    const Case cases[] = {
        { "ed25519 and RSA keys, publickey-only server", { .password = false, .publicKey = true }, { "ed25519", "rsa" },
            "", "", "", "Accepted publickey" },
        { "RSA key alone, server refusing ssh-rsa signatures", { .password = false, .publicKey = true }, { "rsa" }, "",
            "SSH_AUTH: No log-in method was accepted", "(tried: agent (1 key))", nullptr },
        { "RSA key alone, server accepting ssh-rsa", { .password = false, .publicKey = true, .acceptSshRsa = true },
            { "rsa" }, "", "", "", "Accepted publickey" },
        { "empty agent falls through to the password", { .password = true, .publicKey = true }, {},
            SshServer::kPassword, "", "", "Accepted password" },
        { "locked agent falls through to the password", { .password = true, .publicKey = true }, { "ed25519", "lock" },
            SshServer::kPassword, "", "", "Accepted password" },
        { "unknown key, then a wrong password", { .password = true, .publicKey = true }, { "stranger" }, "wrong",
            "SSH_AUTH: Invalid username or password: ", "(tried: agent (1 key), password)", nullptr },
        { "empty agent, publickey-only server", { .password = false, .publicKey = true }, {}, "",
            "SSH_AUTH: No log-in method was accepted", "(tried: agent (0 keys))", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshServer server(c.server);
        Agent agent;
        ASSERT_TRUE(agent.running());
        for (const char* type : c.agentKeys) {
            if (std::string(type) == "lock") {
                ASSERT_EQ(agent.lock(), "");
                continue;
            }
            const std::string file = std::string(type) == "stranger"
                ? strangerKey(server.root())
                : (server.addKey(type, "", false), server.lastKeyPath());
            ASSERT_EQ(agent.add(file), "") << type;
        }
        LogCapture log;
        rsync::SSHIO io;
        const std::string failure
            = failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, c.password, ""); });
        if (*c.failure == '\0') {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(runRemote(io, "id -un"), std::string(SshServer::kUser) + "\n");
            io.disconnect();
            EXPECT_TRUE(logShows(server, std::string(c.accepted) + " for " + SshServer::kUser)) << server.logText();
        } else {
            EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
            EXPECT_TRUE(failure.ends_with(c.tried)) << failure;
            EXPECT_EQ(countOf(server.logText(), "Accepted "), 0u) << server.logText();
        }
    }
}

TEST(SshAgent, AProfileKeyGoesFirstAndTheAgentStillHelps)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server({ .password = false, .publicKey = true });
    Agent agent;
    ASSERT_TRUE(agent.running());
    server.addKey("ed25519", "", false);
    ASSERT_EQ(agent.add(server.lastKeyPath()), "");
    // A key the server does not know as the profile's own: refused, then the agent's works.
    const std::string stranger = strangerKey(server.root());
    std::ifstream in(stranger);
    const std::string strangerText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LogCapture log;
    rsync::SSHIO io;
    EXPECT_EQ(
        failureOf([&] { io.connect("127.0.0.1", server.port(), SshServer::kUser, "", strangerText.c_str()); }), "");
    io.disconnect();
    EXPECT_TRUE(logShows(server, "Accepted publickey for")) << server.logText();
    EXPECT_EQ(countOf(server.logText(), "Failed publickey"), 1u) << server.logText();
}

// ---------------------------------------------------------------------------------------------
// ~/.ssh/config through openTransport (the program, its browser and kestrune-sync all open SSH
// this way)

TEST(SshConfigFile, AnAliasWithIncludeAndIdentityFileLogsIn)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server({ .password = false, .publicKey = true });
    TempHome home;
    ScopedEnvironmentVariable noAgent("SSH_AUTH_SOCK", nullptr);
    server.addKey("ed25519", "", false);
    home.copyKey(server.lastKeyPath(), "work_key");
    server.addKey("ed25519", "locked phrase", false);
    home.copyKey(server.lastKeyPath(), "locked_key");
    home.write(".ssh/config",
        "Include conf.d/*.conf\n"
        "Match host other\n"
        "    User nobody\n"
        "Host *\n"
        "    User "
            + std::string(SshServer::kUser) + "\n");
    home.write(".ssh/conf.d/work.conf",
        "Host work work-*\n"
        "    HostName 127.0.0.1\n"
        "    Port "
            + std::to_string(server.port())
            + "\n"
              "    IdentityFile ~/.ssh/locked_key\n"
              "    IdentityFile ~/.ssh/missing_key\n"
              "    IdentityFile ~/.ssh/work_key\n");

    LogCapture log;
    HostKeyReceiver hostKeys;
    std::unique_ptr<rsync::IO> io;
    EXPECT_EQ(failureOf([&] {
        io = kestrune::openTransport({ .usingSSH = true, .server = "work" }, &hostKeys, &HostKeyReceiver::approve);
    }),
        "");
    ASSERT_TRUE(io);
    EXPECT_EQ(runRemote(*io, "id -un"), std::string(SshServer::kUser) + "\n");
    io.reset();
    // Checked under the name and port the alias stands for.
    EXPECT_EQ(hostKeys.asked, (std::vector<std::string> { "127.0.0.1:" + std::to_string(server.port()) }));
    EXPECT_TRUE(logShows(server, "Accepted publickey for")) << server.logText();
    // The locked key was never offered; the one Match block is noted once.
    EXPECT_EQ(countOf(server.logText(), "Failed publickey"), 0u) << server.logText();
    size_t matchNotes = 0;
    size_t lockedNotes = 0;
    for (const LogRecord& record : log.records) {
        matchNotes += record.category == "SSH_CONFIG" && record.text.find("Match") != std::string::npos;
        lockedNotes += record.category == "SSH_KEY_FILE" && record.text.find("locked_key") != std::string::npos
            && record.text.find("passphrase") != std::string::npos;
    }
    EXPECT_EQ(matchNotes, 1u);
    EXPECT_EQ(lockedNotes, 1u);

    // Given values win: a wrong port given explicitly is used, not the file's.
    LogCapture quiet;
    EXPECT_TRUE(failureOf([&] {
        kestrune::openTransport(
            { .usingSSH = true, .server = "work", .port = 1 }, &hostKeys, &HostKeyReceiver::approve);
    }).starts_with("SOCKET_CONNECT: Failed to connect to '127.0.0.1:1'"));
}

// ConnectTimeout bounds the TCP connect: Linux drops SYNs to a listener whose accept queue is
// full, so a connect to it stalls until the time-out (10 seconds by default).
TEST(SshConfigFile, ConnectTimeoutBoundsTheConnect)
{
    rsync::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<rsync::UniqueFd> fillers;
    bool stalled = false;
    for (int i = 0; i < 16 && !stalled; ++i) {
        rsync::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        pollfd entry { filler.get(), POLLOUT, 0 };
        stalled = ::poll(&entry, 1, 300) == 0;
        fillers.push_back(std::move(filler));
    }
    ASSERT_TRUE(stalled) << "the accept backlog never filled";
    const std::string port = std::to_string(ntohs(address.sin_port));

    TempHome home;
    home.write(".ssh/config", "Host slow\n    HostName 127.0.0.1\n    Port " + port + "\n    ConnectTimeout 1\n");
    LogCapture log;
    HostKeyReceiver hostKeys;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] {
        kestrune::openTransport({ .usingSSH = true, .server = "slow" }, &hostKeys, &HostKeyReceiver::approve);
    }),
        "SOCKET_CONNECT: Failed to connect to '127.0.0.1:" + port + "': connection timeout ");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 5.0);
}

// IdentitiesOnly: of the agent's keys only those whose FILE.pub an IdentityFile names are offered,
// which is how a passphrase-protected key unlocked in the agent is picked for one server.
TEST(SshConfigFile, IdentitiesOnlyOffersTheAgentKeysOfTheListedFilesOnly)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server({ .password = false, .publicKey = true });
    TempHome home;
    Agent agent;
    ASSERT_TRUE(agent.running());
    // The authorised key is protected by a passphrase: on disk it is skipped, the agent has it.
    server.addKey("ed25519", "agent phrase", false);
    home.copyKey(server.lastKeyPath(), "locked_key");
    const std::string stranger = strangerKey(home.path());
    ASSERT_EQ(agent.add(stranger), "");
    // The agent gets the key through an unprotected copy that is removed again.
    fs::copy_file(server.lastKeyPath(), home.path() / "unlocked");
    fs::permissions(home.path() / "unlocked", fs::perms(0600));
    commandOutput("ssh-keygen -p -P 'agent phrase' -N '' -f '" + (home.path() / "unlocked").string() + "'");
    ASSERT_EQ(agent.add((home.path() / "unlocked").string()), "");
    fs::remove(home.path() / "unlocked");
    const std::string header = "Host *\n    HostName 127.0.0.1\n    Port " + std::to_string(server.port())
        + "\n    User " + SshServer::kUser + "\n";

    struct Case {
        const char* name;
        std::string config;
        const char* failure; // "" for success
        const char* tried;
        size_t refused; // keys the server turned down (the stranger, the agent's first)
    };
    const Case cases[] = {
        { "the listed key, from the agent", header + "    IdentitiesOnly yes\n    IdentityFile ~/.ssh/locked_key\n", "",
            "", 0 },
        { "a listed key the agent lacks", header + "    IdentitiesOnly yes\n    IdentityFile " + stranger + "_none\n",
            "SSH_AUTH: No log-in method was accepted", "(tried: agent (0 keys))", 0 },
        { "without IdentitiesOnly every agent key", header + "    IdentityFile ~/.ssh/locked_key\n", "", "", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home.write(".ssh/config", c.config);
        const size_t before = server.logText().size();
        LogCapture log;
        HostKeyReceiver hostKeys;
        std::unique_ptr<rsync::IO> io;
        const std::string failure = failureOf([&] {
            io = kestrune::openTransport({ .usingSSH = true, .server = "box" }, &hostKeys, &HostKeyReceiver::approve);
        });
        if (*c.failure == '\0') {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
            EXPECT_TRUE(failure.ends_with(c.tried)) << failure;
        }
        io.reset();
        if (*c.failure == '\0') {
            EXPECT_TRUE(logShows(server, "Accepted publickey for")) << server.logText();
        }
        EXPECT_EQ(countOf(server.logText().substr(before), "Failed publickey"), c.refused) << server.logText();
    }
}

// ---------------------------------------------------------------------------------------------
// Jump hosts

TEST(SshProxyJump, TheServerIsReachedThroughEachHop)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    // The jump host logs the forwarding requests it serves; the target takes only the password.
    SshServer jump({ .password = false, .publicKey = true, .logLevel = "DEBUG1" });
    SshServer target({ .password = true });
    TempHome home;
    Agent agent;
    ASSERT_TRUE(agent.running());
    jump.addKey("ed25519", "", false);
    ASSERT_EQ(agent.add(jump.lastKeyPath()), "");
    const std::string jumpPort = std::to_string(jump.port());
    const std::string targetPort = std::to_string(target.port());
    home.write(".ssh/config",
        "Host hop\n"
        "    HostName 127.0.0.1\n"
        "    Port "
            + jumpPort
            + "\n"
              "Host behind\n"
              "    HostName 127.0.0.1\n"
              "    Port "
            + targetPort
            + "\n"
              "    ProxyJump hop\n"
              "Host twice\n"
              "    HostName 127.0.0.1\n"
              "    Port "
            + targetPort
            + "\n"
              "    ProxyJump hop,hop\n"
              "Host *\n"
              "    User "
            + std::string(SshServer::kUser) + "\n");

    struct Case {
        const char* alias;
        size_t hops;
    };
    for (const Case c : { Case { "behind", 1 }, Case { "twice", 2 } }) {
        SCOPED_TRACE(c.alias);
        LogCapture log;
        HostKeyReceiver hostKeys;
        std::unique_ptr<rsync::IO> io;
        const std::string before = jump.logText();
        EXPECT_EQ(failureOf([&] {
            io = kestrune::openTransport({ .usingSSH = true, .server = c.alias, .password = SshServer::kPassword },
                &hostKeys, &HostKeyReceiver::approve);
        }),
            "");
        ASSERT_TRUE(io);
        EXPECT_EQ(runRemote(*io, "id -un"), std::string(SshServer::kUser) + "\n");
        // Data both ways at once through every hop: 4 MiB through "cat", past the channel windows.
        EXPECT_EQ(echoThrough(*io, randomBytes(4 * 1024 * 1024, 11)), "");
        io.reset();
        // Every hop's host key was checked under the hop's own port, and the last one is the
        // target's: a hop and the server on one host name do not share an entry.
        std::vector<std::string> expected(c.hops, "127.0.0.1:" + jumpPort);
        expected.push_back("127.0.0.1:" + targetPort);
        EXPECT_EQ(hostKeys.asked, expected);
        // The jump host opened the connection to the target: sshd logs each direct-tcpip request.
        const std::string after = jump.logText().substr(before.size());
        EXPECT_EQ(countOf(after, "target 127.0.0.1 port " + targetPort), 1u) << after;
        EXPECT_EQ(countOf(after, "target 127.0.0.1 port " + jumpPort), c.hops - 1) << after;
        // The jump host never saw the password: its log-in was the agent's key.
        EXPECT_EQ(countOf(after, "Accepted publickey for"), c.hops) << after;
        EXPECT_EQ(countOf(after, "password"), 0u) << after;
        EXPECT_TRUE(logShows(target, "Accepted password for")) << target.logText();
    }
}

// A hop without a key fails as that hop, and the server's password is not offered to it even
// where the jump host would take passwords.
TEST(SshProxyJump, AHopWithoutAKeyFailsNamingTheHop)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer jump({ .password = true, .publicKey = true });
    SshServer target({ .password = true });
    TempHome home;
    ScopedEnvironmentVariable noAgent("SSH_AUTH_SOCK", nullptr);
    home.write(".ssh/config",
        "Host behind\n    HostName 127.0.0.1\n    Port " + std::to_string(target.port()) + "\n    ProxyJump 127.0.0.1:"
            + std::to_string(jump.port()) + "\nHost *\n    User " + SshServer::kUser + "\n");
    LogCapture log;
    HostKeyReceiver hostKeys;
    EXPECT_EQ(failureOf([&] {
        kestrune::openTransport({ .usingSSH = true, .server = "behind", .password = SshServer::kPassword }, &hostKeys,
            &HostKeyReceiver::approve);
    }),
        "SSH_AUTH: Jump host '127.0.0.1:" + std::to_string(jump.port()) + "': No key to log in as '" + SshServer::kUser
            + "' on '127.0.0.1': a jump host takes the agent's keys or an IdentityFile, never the " + "password");
    EXPECT_EQ(countOf(jump.logText(), "password"), 0u) << jump.logText();
    EXPECT_EQ(countOf(target.logText(), "Accepted"), 0u) << target.logText();
}

// A jump host that stops forwarding in the middle of a download (its connection processes get
// SIGSTOP): a cancel ends the operation within a second or two, and without one the stall rules
// end it, as over a direct connection. The two minutes of the stall run 60 times faster.
class FastClock : public rsync::Clock {
public:
    int64_t nowMicros() override
    {
        const auto real
            = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        return 1700000000LL * 1000000 + real * 60;
    }
    void sleepMillis(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

struct StopJumpAtDownloadStart {
    void onStatus(const char* text)
    {
        if (std::string(text) != "Download starting..." || !stopped.empty())
            return;
        stopped = jump->connectionProcesses();
        for (pid_t pid : stopped)
            ::kill(pid, SIGSTOP);
        stoppedAt = std::chrono::steady_clock::now();
        done = true;
    }
    void resume()
    {
        for (pid_t pid : stopped)
            ::kill(pid, SIGCONT);
    }
    const SshServer* jump;
    std::vector<pid_t> stopped;
    std::chrono::steady_clock::time_point stoppedAt;
    std::atomic<bool> done { false };
};

TEST(SshProxyJump, CancelAndTheStallRulesWorkWhenAJumpHostStops)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer jump({ .password = false, .publicKey = true });
    SshServer target({ .password = true });
    TempHome home;
    ScopedEnvironmentVariable noAgent("SSH_AUTH_SOCK", nullptr);
    jump.addKey("ed25519", "", false);
    home.copyKey(jump.lastKeyPath(), "jump_key");
    home.write(".ssh/config",
        "Host behind\n    HostName 127.0.0.1\n    Port " + std::to_string(target.port())
            + "\n    ProxyJump 127.0.0.1:" + std::to_string(jump.port()) + "\nHost *\n    User " + SshServer::kUser
            + "\n    IdentityFile ~/.ssh/jump_key\n");
    AccountFolder folder;
    // Larger than every socket buffer on the way, so that the stopped hop blocks the client.
    writeFile(folder / "stalled/big.bin", randomBytes(48 * 1024 * 1024, 3));
    folder.handOver();
    const std::string remoteFolder = folder.path() + "/stalled/";

    for (const bool cancel : { true, false }) {
        SCOPED_TRACE(cancel ? "cancel" : "stall rules");
        TempDir work("kestrune-jump-stall");
        const std::string local = work.path() + "/local";
        makeDirs(local + "/.kestrune");
        LogCapture log;
        HostKeyReceiver hostKeys;
        std::unique_ptr<rsync::IO> io;
        ASSERT_EQ(failureOf([&] {
            io = kestrune::openTransport({ .usingSSH = true, .server = "behind", .password = SshServer::kPassword },
                &hostKeys, &HostKeyReceiver::approve);
        }),
            "");
        StopJumpAtDownloadStart stopper { &jump, {}, {}, false };
        std::atomic<int> cancelFlag { 0 };
        FastClock fastClock;
        std::string failure;
        std::chrono::steady_clock::time_point cancelledAt {};
        std::chrono::steady_clock::time_point endedAt {};
        {
            rsync::Client client(io.get(), "rsync", rsync::Client::kDefaultProtocol, &cancelFlag);
            if (!cancel)
                client.getStream().setClock(&fastClock);
            client.statusOutport.connect(&stopper, &StopJumpAtDownloadStart::onStatus);
            std::atomic<bool> finished { false };
            std::thread canceller([&] {
                if (!cancel)
                    return;
                while (!stopper.done && !finished)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (finished)
                    return;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                cancelledAt = std::chrono::steady_clock::now();
                cancelFlag.store(1);
            });
            failure = failureOf([&] {
                client.download(
                    (local + "/").c_str(), remoteFolder.c_str(), (local + "/.kestrune/part").c_str(), nullptr);
            });
            endedAt = std::chrono::steady_clock::now();
            finished = true;
            canceller.join();
        }
        stopper.resume();
        io.reset();
        ASSERT_TRUE(stopper.done) << "the jump host was never stopped";
        EXPECT_FALSE(stopper.stopped.empty());
        if (cancel) {
            EXPECT_EQ(failure, "RSYNC_CANCEL: The operation was cancelled by user");
            EXPECT_LT(std::chrono::duration<double>(endedAt - cancelledAt).count(), 2.0);
        } else {
            EXPECT_TRUE(failure.starts_with("STREAM_TIMEOUT: The rsync channel has been blocked for more than 120"))
                << failure;
            EXPECT_LT(std::chrono::duration<double>(endedAt - stopper.stoppedAt).count(), 10.0);
        }
        EXPECT_FALSE(fs::exists(local + "/big.bin"));
    }
}

} // namespace
