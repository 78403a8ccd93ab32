// A real rsync daemon (Debian's /usr/bin/rsync) on 127.0.0.1 for integration tests.
//
// The constructor writes an rsyncd.conf into a fresh temporary folder, one module folder per
// module beneath it, starts `rsync --daemon --no-detach` on a free loopback port and returns once
// the port answers with a greeting. The destructor stops the daemon (and the connection
// processes it forked) and removes the folder. A daemon that cannot be started throws
// std::runtime_error with the daemon's own output, which GoogleTest reports as a failure.
//
//     void SetUp() override
//     {
//         KESTRUNE_REQUIRE_RSYNC_DAEMON();
//         daemon = std::make_unique<RsyncDaemon>(std::vector<DaemonModule> { { "files" } });
//     }
#pragma once

#include "support/server_process.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrune::test {

struct DaemonModule {
    std::string name;
    // With a user name the module demands a log-in (auth users + a secrets file).
    std::string authUser = {};
    std::string password = {};
    // The module is served as nobody:nogroup (only when the tests run as root), so that folders
    // only root can read are unreadable to the server.
    bool asNobody = false;
    // Further lines of the module's section, as rsyncd.conf(5) spells them ("write only = yes",
    // "refuse options = delete").
    std::vector<std::string> settings = {};
};

class RsyncDaemon {
public:
    static constexpr const char* kProgram = "/usr/bin/rsync";

    // Whether the daemon program is installed; tests skip with skipReason() when it is not.
    static bool installed();
    static std::string skipReason();

    explicit RsyncDaemon(std::vector<DaemonModule> modules, std::string motd = "");
    RsyncDaemon(const RsyncDaemon&) = delete;
    RsyncDaemon& operator=(const RsyncDaemon&) = delete;
    ~RsyncDaemon();

    int port() const { return process.port(); }
    // The temporary folder holding the configuration, the logs and the module folders.
    const std::string& root() const { return rootPath; }
    // The folder a module serves; created empty.
    std::string modulePath(const std::string& module) const;
    // The daemon's log file, and what it printed on standard output and error.
    std::string logText() const;
    std::string outputText() const;

private:
    void writeConfiguration(const std::string& motd) const;
    ServerLaunch launch() const;

    std::vector<DaemonModule> modules;
    std::string rootPath;
    ServerProcess process;
};

// One daemon shared by every case of a suite: start() in SetUpTestSuite, stop() in
// TearDownTestSuite, KESTRUNE_REQUIRE_SUITE_DAEMON(daemon) in SetUp. A daemon that cannot start
// fails each case with the daemon's own output rather than aborting the suite's set-up.
class SuiteDaemon {
public:
    // Does nothing when the program is missing or a daemon runs already.
    void start(std::vector<DaemonModule> modules, std::string motd = "");
    void stop() { daemon.reset(); }

    RsyncDaemon* get() const { return daemon.get(); }
    RsyncDaemon* operator->() const { return daemon.get(); }
    RsyncDaemon& operator*() const { return *daemon; }
    explicit operator bool() const { return daemon != nullptr; }
    const std::string& startError() const { return error; }

private:
    std::unique_ptr<RsyncDaemon> daemon;
    std::string error;
};

} // namespace kestrune::test

// Skips the current test (from its body or SetUp) when the daemon program is missing.
#define KESTRUNE_REQUIRE_RSYNC_DAEMON()                                                                                \
    do {                                                                                                               \
        if (!::kestrune::test::RsyncDaemon::installed())                                                               \
            GTEST_SKIP() << ::kestrune::test::RsyncDaemon::skipReason();                                               \
    } while (false)

// In SetUp of a suite with a SuiteDaemon: skips without the program, fails when it did not start.
#define KESTRUNE_REQUIRE_SUITE_DAEMON(suite)                                                                           \
    do {                                                                                                               \
        KESTRUNE_REQUIRE_RSYNC_DAEMON();                                                                               \
        ASSERT_NE((suite).get(), nullptr) << (suite).startError();                                                     \
    } while (false)
