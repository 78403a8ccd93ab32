// Checksum negotiation against the real rsync server: the client offers it, the server agrees on
// a name (or cannot), and every transfer after that hashes blocks and whole files with what was
// agreed. A wrong seed, byte order or digest length shows as a failed whole-file check or as a
// delta that matches no block, so each case runs fresh, no-change and delta transfers both ways
// and counts the bytes on the wire. Over SSH the server prints its own view (--debug=NSTR3 on its
// standard error, which reaches the log as SSH_STDERR lines).
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/scoped_environment.h"
#include "support/ssh_library.h"
#include "support/ssh_server.h"
#include "support/tree.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace kestrune::test;
using rsync::Checksum;

constexpr int64_t kOld = 1500000000;
constexpr int64_t kNew = 1600000000;

// Overwrites 64 bytes at three places.
std::string changedCopy(const std::string& content, uint32_t seed)
{
    std::string changed = content;
    for (size_t at : { size_t(1000), content.size() / 2, content.size() - 5000 })
        changed.replace(at, 64, randomBytes(64, seed + static_cast<uint32_t>(at)));
    return changed;
}

struct Outcome {
    std::string failure;
    int files = -1;
    int64_t physical = 0;
    int64_t logical = 0;
    Checksum checksum = Checksum::Md5Protocol30;
    bool negotiated = false;
};

// Where a round trip runs: a fresh client per operation, the path the client names and the same
// folder on the server's disk, and a step that gives files written there back to the server's
// account.
struct Remote {
    std::function<std::unique_ptr<rsync::Client>()> client;
    std::string path;
    std::string disk;
    std::function<void()> handOver = [] {};
};

Outcome transfer(const Remote& remote, bool upload, const std::string& local)
{
    Outcome run;
    auto client = remote.client();
    std::atomic<int64_t> total { 0 }, physical { 0 }, logical { 0 }, skipped { 0 };
    client->setStatistics(&total, &physical, &logical, &skipped);
    client->setDeleteMode(true);
    run.failure = failureOf([&] {
        if (upload) {
            run.files = client->upload((local + "/").c_str(), (remote.path + "/").c_str(), nullptr);
        } else {
            makeDirs(local + "/.kestrune");
            run.files = client->download(
                (local + "/").c_str(), (remote.path + "/").c_str(), (local + "/.kestrune/part").c_str(), nullptr);
        }
    });
    run.physical = physical;
    run.logical = logical;
    run.checksum = client->getChecksum();
    run.negotiated = client->isChecksumNegotiated();
    return run;
}

// Fresh, unchanged and delta transfers up and then down; each must use `checksum`, leave both
// sides equal, and send a changed big file as a delta.
void roundTrip(const Remote& remote, const std::string& work, Checksum checksum, bool negotiated)
{
    const std::string up = work + "/up";
    const std::string down = work + "/down";
    const std::string big = randomBytes(2 * 1024 * 1024, 7);
    writeFile(up + "/big.bin", big, kOld);
    writeFile(up + "/small.txt", "small\n", kOld);
    writeFile(up + "/sub/leaf.bin", randomBytes(3000, 8), kOld);
    writeFile(up + "/sub/empty", "", kOld);

    auto check = [&](const char* step, const Outcome& run, int files) {
        SCOPED_TRACE(step);
        EXPECT_EQ(run.failure, "");
        EXPECT_EQ(run.files, files);
        EXPECT_EQ(rsync::checksumName(run.checksum), std::string(rsync::checksumName(checksum)));
        EXPECT_EQ(run.checksum, checksum);
        EXPECT_EQ(run.negotiated, negotiated);
    };
    auto isDelta = [](const Outcome& run) {
        EXPECT_GT(run.logical, 1024 * 1024);
        EXPECT_LT(run.physical * 20, run.logical) << "the unchanged blocks travelled again";
    };

    check("fresh upload", transfer(remote, true, up), 4);
    EXPECT_EQ(diffTrees(snapshotTree(up), snapshotTree(remote.disk)), "");
    check("upload without changes", transfer(remote, true, up), 0);

    writeFile(up + "/big.bin", changedCopy(big, 100), kNew);
    const Outcome deltaUp = transfer(remote, true, up);
    check("delta upload", deltaUp, 1);
    isDelta(deltaUp);
    EXPECT_EQ(diffTrees(snapshotTree(up), snapshotTree(remote.disk)), "");

    check("fresh download", transfer(remote, false, down), 4);
    EXPECT_EQ(diffTrees(snapshotTree(remote.disk), snapshotTree(down)), "");
    check("download without changes", transfer(remote, false, down), 0);

    writeFile(remote.disk + "/big.bin", changedCopy(readFile(remote.disk + "/big.bin"), 200), kNew + 100);
    remote.handOver();
    const Outcome deltaDown = transfer(remote, false, down);
    check("delta download", deltaDown, 1);
    isDelta(deltaDown);
    EXPECT_EQ(diffTrees(snapshotTree(remote.disk), snapshotTree(down)), "");
}

// ---- Against the daemon ----

struct DaemonCase {
    const char* name;
    const char* serverList; // the daemon's RSYNC_CHECKSUM_LIST, or nullptr for its default
    int protocol; // offered by the client
    std::optional<Checksum> choice;
    Checksum expected;
    bool negotiated;
};

TEST(ChecksumNegotiation, DaemonAgreesAndEveryTransferUsesTheAgreedChecksum)
{
    KESTRUNE_REQUIRE_RSYNC_DAEMON();
    const DaemonCase cases[] = {
        { "server default", nullptr, 30, std::nullopt, Checksum::Xxh128, true },
        { "server offers xxh64 only", "xxh64", 30, std::nullopt, Checksum::Xxh64, true },
        // The server's order decides: it takes the first of its names the client offered.
        { "server offers md4 before md5", "md4 md5", 30, std::nullopt, Checksum::Md4, true },
        { "client asks for xxh3", nullptr, 30, Checksum::Xxh3, Checksum::Xxh3, true },
        { "client asks for md5: no negotiation", nullptr, 30, Checksum::Md5Protocol30, Checksum::Md5Protocol30, false },
        { "protocol 29: no negotiation", nullptr, 29, std::nullopt, Checksum::Md4Protocol29, false },
    };
    for (const DaemonCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnvironmentVariable> list;
        if (c.serverList)
            list.emplace("RSYNC_CHECKSUM_LIST", c.serverList);
        RsyncDaemon daemon({ { "data" } });
        TempDir work { "kestrune-negotiation" };
        LogCapture log;
        rsync::SocketIO io;
        Remote remote;
        remote.client = [&] {
            io.close();
            io.setConnectInfo("127.0.0.1", daemon.port(), "", "", "data");
            auto client = std::make_unique<rsync::Client>(&io, "rsync", c.protocol, nullptr);
            client->setChecksumChoice(c.choice);
            return client;
        };
        remote.path = "tree";
        remote.disk = daemon.modulePath("data") + "/tree";
        makeDirs(remote.disk);
        roundTrip(remote, work.path(), c.expected, c.negotiated);
        io.close();
        EXPECT_EQ(daemon.logText().find("error"), std::string::npos) << daemon.logText();
    }
}

// ---- Over SSH, where the server tells what it agreed on ----

class SshNegotiation : public testing::Test {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_SSH_SERVER();
        server = std::make_unique<SshServer>();
        folder = std::make_unique<AccountFolder>();
        // Runs the server without the client's offer ("v" after "-e."), as rsync before 3.2 does.
        writeFile(*folder / "old-rsync",
            "#!/bin/sh\n"
            "for arg; do\n"
            "  shift\n"
            "  case $arg in -*e.*) arg=$(printf '%s' \"$arg\" | tr -d v) ;; esac\n"
            "  set -- \"$@\" \"$arg\"\n"
            "done\n"
            "exec rsync --debug=NSTR3 \"$@\"\n",
            0, 0755);
        // Runs the server with its checksum list limited to the names of the first argument
        // (separated by commas), in that order.
        writeFile(*folder / "rsync-offering",
            "#!/bin/sh\n"
            "RSYNC_CHECKSUM_LIST=$(printf '%s' \"$1\" | tr , ' ')\n"
            "export RSYNC_CHECKSUM_LIST\n"
            "shift\n"
            "exec rsync --debug=NSTR3 \"$@\"\n",
            0, 0755);
        makeDirs(*folder / "tree");
        folder->handOver();
        ASSERT_EQ(
            failureOf([&] { io.connect("127.0.0.1", server->port(), SshServer::kUser, SshServer::kPassword, ""); }),
            "");
    }

    Remote remoteFor(const std::string& rsyncPath, std::optional<Checksum> choice)
    {
        Remote remote;
        remote.client = [this, rsyncPath, choice] {
            auto client = std::make_unique<rsync::Client>(&io, rsyncPath.c_str(), 30, nullptr);
            client->setChecksumChoice(choice);
            return client;
        };
        remote.path = *folder / "tree";
        remote.disk = *folder / "tree";
        remote.handOver = [this] { folder->handOver(); };
        return remote;
    }

    std::string wrapped(const std::string& rsyncPath) const
    {
        if (rsyncPath.starts_with("OLD"))
            return *folder / "old-rsync" + rsyncPath.substr(3);
        if (rsyncPath.starts_with("OFFERING"))
            return *folder / "rsync-offering" + rsyncPath.substr(8);
        return rsyncPath;
    }

    // The server's "Server negotiated checksum: NAME" lines since the last call.
    std::vector<std::string> serverAgreements()
    {
        std::vector<std::string> names;
        const std::string marker = "Server negotiated checksum: ";
        for (const LogRecord& record : log.records) {
            const size_t at = record.text.find(marker);
            if (record.category == "SSH_STDERR" && at != std::string::npos)
                names.push_back(record.text.substr(at + marker.size()));
        }
        log.records.clear();
        return names;
    }

    LogCapture log;
    std::unique_ptr<SshServer> server;
    std::unique_ptr<AccountFolder> folder;
    rsync::SSHIO io;
};

struct SshCase {
    const char* name;
    // "OLD ..." and "OFFERING ..." stand for the wrappers that refuse negotiation and that limit
    // the server's list.
    const char* rsyncPath;
    std::optional<Checksum> choice;
    Checksum expected;
    const char* serverSays; // nullptr: the server agreed on nothing
};

TEST_F(SshNegotiation, ServerAgreesOnWhatTheClientUsesAndOldServersFallBack)
{
    // Seeds below zero and above: the xxHash family takes the seed widened to 64 bits.
    const SshCase cases[] = {
        { "server default", "rsync --checksum-seed=-19131 --debug=NSTR3", std::nullopt, Checksum::Xxh128, "xxh128" },
        // The server's order decides: it takes the first of its names the client offered.
        { "server offers md5 before xxh3", "OFFERING md5,xxh3 --checksum-seed=-7", std::nullopt, Checksum::Md5, "md5" },
        { "server offers xxh3 before md5", "OFFERING xxh3,md5", std::nullopt, Checksum::Xxh3, "xxh3" },
        { "server offers xxh64 only", "OFFERING xxh64 --checksum-seed=-2147483000", std::nullopt, Checksum::Xxh64,
            "xxh64" },
        { "server offers md4 only", "OFFERING md4 --checksum-seed=77", std::nullopt, Checksum::Md4, "md4" },
        { "client asks for xxh64", "rsync --checksum-seed=12345 --debug=NSTR3", Checksum::Xxh64, Checksum::Xxh64,
            "xxh64" },
        { "server refuses to negotiate", "OLD", std::nullopt, Checksum::Md5Protocol30, nullptr },
        { "client asks for md5", "rsync --debug=NSTR3", Checksum::Md5Protocol30, Checksum::Md5Protocol30, nullptr },
        { "protocol 29 server", "rsync --protocol=29 --debug=NSTR3", std::nullopt, Checksum::Md4Protocol29, nullptr },
    };
    for (const SshCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rsyncPath = wrapped(c.rsyncPath);
        TempDir work { "kestrune-negotiation" };
        fs::remove_all(*folder / "tree");
        makeDirs(*folder / "tree");
        folder->handOver();
        log.records.clear();
        roundTrip(remoteFor(rsyncPath, c.choice), work.path(), c.expected, c.serverSays != nullptr);
        const std::vector<std::string> agreed = serverAgreements();
        if (c.serverSays) {
            // Six sessions: three up, three down.
            EXPECT_EQ(agreed, std::vector<std::string>(6, c.serverSays));
        } else {
            EXPECT_TRUE(agreed.empty()) << agreed.front();
        }
    }
}

TEST_F(SshNegotiation, ChoiceTheServerCannotMeetEndsTheSessionWithTheReason)
{
    struct Case {
        const char* name;
        const char* rsyncPath;
        Checksum choice;
        const char* failure;
    };
    const Case cases[] = {
        { "server does not offer it", "OFFERING md5", Checksum::Xxh3,
            "RSYNC_NEGOTIATE: The server offers no checksum this client can use (the server offers 'md5', this "
            "client 'xxh3')" },
        { "server cannot negotiate", "OLD", Checksum::Xxh128,
            "RSYNC_NEGOTIATE: The server can't agree on the checksum xxh128 (it needs rsync 3.2 or later on the "
            "server); choose the checksum \"auto\" or \"md5\"" },
        { "protocol 29 server", "rsync --protocol=29", Checksum::Xxh64,
            "RSYNC_NEGOTIATE: The server can't agree on the checksum xxh64 (it needs rsync 3.2 or later on the "
            "server); choose the checksum \"auto\" or \"md5\"" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rsyncPath = wrapped(c.rsyncPath);
        TempDir work { "kestrune-negotiation" };
        writeFile(work / "a.txt", "a", kOld);
        const Outcome run = transfer(remoteFor(rsyncPath, c.choice), true, work.path());
        EXPECT_EQ(run.failure, c.failure);
        EXPECT_FALSE(fs::exists(*folder / "tree/a.txt")) << "nothing may arrive";
    }
}

} // namespace
