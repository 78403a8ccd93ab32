// A backup's snapshots and one file's copies across them, listed from Debian's rsync daemon and
// from rsync over a real OpenSSH server, several listings on one transport.
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/ssh_library.h"
#include "support/ssh_server.h"
#include "support/tree.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kestrune::test;

// Runs the same listing tests against two peers, an rsync daemon and rsync over SSH. The fixture
// starts the peer named by the parameter, sets up one transport to it and then writes a small
// backup tree where that peer can read it. The tests put short-lived clients on that shared
// transport, ask for the snapshots or for one file's copies, and compare the answers with the
// names, sizes and times the fixture wrote. The peers differ in how the backup is addressed:
// relative to the module for the daemon, by its local path over SSH.
enum class Peer { Daemon, Ssh };

constexpr int64_t kFirst = 1733000000;
constexpr int64_t kSecond = 1733700000;
// "[" and "*" in a name: matched as wildcards, "a[1]*.txt" would also take "a1-copy.txt".
const std::string kTricky = "docs/a[1]*.txt";

class SnapshotListingTest : public testing::TestWithParam<Peer> {
protected:
    void SetUp() override
    {
        if (GetParam() == Peer::Daemon) {
            KESTRUNE_REQUIRE_RSYNC_DAEMON();
            daemon = std::make_unique<RsyncDaemon>(std::vector<DaemonModule> { { "files" } });
            root = daemon->modulePath("files") + "/backup";
            remoteRoot = "backup";
            auto socket = std::make_unique<rsync::SocketIO>();
            socket->setConnectInfo("127.0.0.1", daemon->port(), "", "", "files");
            io = std::move(socket);
        } else {
            KESTRUNE_REQUIRE_SSH_SERVER();
            server = std::make_unique<SshServer>();
            folder = std::make_unique<AccountFolder>();
            root = *folder / "backup";
            remoteRoot = root;
            // Connected while the pointer still has its concrete type; from here on the clients
            // see only an rsync::IO that is already logged in.
            auto ssh = std::make_unique<rsync::SSHIO>();
            ssh->connect("127.0.0.1", server->port(), SshServer::kUser, SshServer::kPassword, "");
            io = std::move(ssh);
        }
        writeBackup();
        // Null for the daemon. The hand-over follows writeBackup so that it finds the whole tree
        // in place.
        if (folder)
            folder->handOver();
    }

    // Three snapshots, "latest", a folder that is no snapshot holding the same paths, and the
    // tricky file missing in the middle snapshot.
    void writeBackup() const
    {
        // The contents differ in length so that sizes identify the copies: "first" is listed with
        // 5 bytes, "second!" with 7.
        writeFile(root + "/2024-1201-00/" + kTricky, "first", kFirst);
        writeFile(root + "/2024-1201-00/docs/a1-copy.txt", "decoy", kFirst);
        writeFile(root + "/2024-1205-12/docs/a1-copy.txt", "decoy", kFirst);
        writeFile(root + "/2024-1209-18/" + kTricky, "second!", kSecond);
        writeFile(root + "/2024-1209-18/docs/a1-copy.txt", "decoy", kFirst);
        writeFile(root + "/2024-1209-18/plain.txt", "p", kFirst);
        writeFile(root + "/unrelated/" + kTricky, "not a snapshot", kSecond);
        // Right length and dashes, but the last character is no digit, so this folder must not
        // count as a snapshot.
        writeFile(root + "/2024-1209-1x/" + kTricky, "not a snapshot", kSecond);
        makeSymlink(root + "/latest", "2024-1209-18");
    }

    // The client borrows the transport through a raw pointer. The fixture keeps ownership, so the
    // next client can use it after this one is gone.
    std::unique_ptr<rsync::Client> client() const
    {
        return std::make_unique<rsync::Client>(io.get(), "rsync", rsync::Client::kDefaultProtocol, nullptr);
    }

    LogCapture log;
    std::unique_ptr<RsyncDaemon> daemon;
    std::unique_ptr<SshServer> server;
    std::unique_ptr<AccountFolder> folder;
    // Declared after the servers and the folder: members are destroyed in reverse order, so the
    // transport goes while its peer still exists.
    std::unique_ptr<rsync::IO> io;
    // Where the test writes the files; remoteRoot is the same folder as the peer is asked for it.
    std::string root;
    std::string remoteRoot;
};

struct Copy {
    std::string snapshot;
    int64_t size;
    int64_t mtime;
    bool operator==(const Copy&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Copy& c)
    {
        return out << c.snapshot << " " << c.size << " " << c.mtime;
    }
};

std::vector<Copy> copiesOf(const std::vector<rsync::SnapshotCopy>& copies)
{
    std::vector<Copy> out;
    for (const auto& c : copies)
        out.push_back({ c.snapshot, c.size, c.mtime });
    // The order of the copies is not under test, so sorting by snapshot name lets the expected
    // lists be written oldest first.
    std::sort(out.begin(), out.end(), [](const Copy& a, const Copy& b) { return a.snapshot < b.snapshot; });
    return out;
}

TEST_P(SnapshotListingTest, SnapshotsNewestFirstWithWhereLatestPoints)
{
    for (const std::string& given : { remoteRoot, remoteRoot + "/" }) {
        SCOPED_TRACE(given);
        const rsync::SnapshotList list = client()->listSnapshots(given.c_str());
        // Compared unsorted, since newest first is part of the result. The link and the two
        // folders that are no snapshots must be absent.
        EXPECT_EQ(list.names, (std::vector<std::string> { "2024-1209-18", "2024-1205-12", "2024-1201-00" }));
        EXPECT_EQ(list.latest, "2024-1209-18");
    }
}

TEST_P(SnapshotListingTest, VersionsListOnlyTheAskedFileInSnapshots)
{
    const struct {
        std::string path;
        std::vector<Copy> copies;
    } cases[] = {
        { kTricky, { { "2024-1201-00", 5, kFirst }, { "2024-1209-18", 7, kSecond } } },
        { "docs/a1-copy.txt",
            { { "2024-1201-00", 5, kFirst }, { "2024-1205-12", 5, kFirst }, { "2024-1209-18", 5, kFirst } } },
        { "plain.txt", { { "2024-1209-18", 1, kFirst } } },
        // A folder is no file version, and a path no snapshot holds gives none.
        { "docs", {} },
        { "docs/missing.txt", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(copiesOf(client()->listVersions(remoteRoot.c_str(), c.path)), c.copies);
    }
}

TEST_P(SnapshotListingTest, APathThatLeavesTheSnapshotIsRefusedBeforeAnySession)
{
    // The second path leads from one snapshot to a folder that exists in another, so a refusal
    // cannot come from a missing target.
    for (const std::string path : { "", "../2024-1201-00/docs", "/etc/passwd", "docs/../../x" }) {
        SCOPED_TRACE(path);
        try {
            client()->listVersions(remoteRoot.c_str(), path);
            // Records the failure without leaving the test, so the remaining paths are still
            // tried.
            ADD_FAILURE() << "no failure";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, "RSYNC_PATH");
        }
    }
}

TEST_P(SnapshotListingTest, ManyListingsShareOneTransportAndOneLogIn)
{
    // As the restore window does: the snapshots, then versions of several files, one client each.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(client()->listSnapshots(remoteRoot.c_str()).names.size(), 3u);
        EXPECT_EQ(client()->listVersions(remoteRoot.c_str(), kTricky).size(), 2u);
        EXPECT_EQ(client()->listVersions(remoteRoot.c_str(), "docs/missing.txt").size(), 0u);
    }
    if (GetParam() == Peer::Ssh) {
        ASSERT_TRUE(logShows(*server, "Accepted password"));
        const std::string text = server->logText();
        size_t logIns = 0;
        // Nine listings have run by now, three in each round, yet the log of this test's own
        // server may show a single log-in.
        for (size_t at = text.find("Accepted password"); at != std::string::npos;
             at = text.find("Accepted password", at + 1))
            ++logIns;
        EXPECT_EQ(logIns, 1u) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, SnapshotListingTest, testing::Values(Peer::Daemon, Peer::Ssh),
    [](const testing::TestParamInfo<Peer>& info) { return info.param == Peer::Daemon ? "Daemon" : "Ssh"; });

} // namespace
