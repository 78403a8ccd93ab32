// Getting files back: the plan's classification and the beside-name rule, and Client::restore
// against Debian's rsync daemon and against `rsync --server` behind a real sshd, both on loopback.
// The server's folder on disk is the ground truth; the local tree is compared whole.
#include "rsync/file_system.h"
#include "rsync/restore.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/ssh_library.h"
#include "support/ssh_server.h"
#include "support/tree.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace kestrune::test;
using rsync::RestoreKind;

constexpr int64_t kOld = 1500000000;
constexpr int64_t kNew = 1600000000;

// ---------------------------------------------------------------------------------------------
// The rules

TEST(RestoreRules, ClassificationComparesSizeAndTimeWithOneSecondOfSlack)
{
    struct Case {
        bool exists;
        int64_t localSize, localMtime, remoteSize, remoteMtime;
        RestoreKind want;
    } cases[] = {
        { false, 0, 0, 10, kOld, RestoreKind::New },
        { false, 10, kOld, 10, kOld, RestoreKind::New }, // the numbers of a missing file mean nothing
        { true, 10, kOld, 10, kOld, RestoreKind::Identical },
        { true, 10, kOld + 1, 10, kOld, RestoreKind::Identical },
        { true, 10, kOld - 1, 10, kOld, RestoreKind::Identical },
        { true, 10, kOld + 2, 10, kOld, RestoreKind::ReplacesNewer },
        { true, 10, kOld - 2, 10, kOld, RestoreKind::ReplacesOlder },
        { true, 11, kOld, 10, kOld, RestoreKind::ReplacesOlder }, // as old counts as older
        { true, 11, kOld + 1, 10, kOld, RestoreKind::ReplacesOlder },
        { true, 0, kNew, 10, kOld, RestoreKind::ReplacesNewer },
        { true, 10, kOld, 0, kNew, RestoreKind::ReplacesOlder },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rsync::classifyRestore(c.exists, c.localSize, c.localMtime, c.remoteSize, c.remoteMtime), c.want)
            << c.exists << " " << c.localSize << "@" << c.localMtime << " vs " << c.remoteSize << "@" << c.remoteMtime;
    }

    rsync::RestoreSummary summary;
    summary.add({ .path = "a", .kind = RestoreKind::New, .size = 5 });
    summary.add({ .path = "b", .kind = RestoreKind::New, .size = 7 });
    summary.add({ .path = "c", .kind = RestoreKind::Identical, .size = 100 });
    summary.add({ .path = "d", .kind = RestoreKind::ReplacesNewer, .size = 1 });
    EXPECT_EQ(summary.count[static_cast<int>(RestoreKind::New)], 2);
    EXPECT_EQ(summary.bytes[static_cast<int>(RestoreKind::New)], 12);
    EXPECT_EQ(summary.bytes[static_cast<int>(RestoreKind::Identical)], 100);
    EXPECT_EQ(summary.count[static_cast<int>(RestoreKind::ReplacesOlder)], 0);
    EXPECT_EQ(summary.changed(), 3);
}

TEST(RestoreRules, BesideNamePutsTheStampBeforeTheExtension)
{
    const std::string stamp = "2024-12-09 18.00";
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        { "report.pdf", "report (2024-12-09 18.00).pdf" },
        { "archive.tar.gz", "archive.tar (2024-12-09 18.00).gz" },
        { "Makefile", "Makefile (2024-12-09 18.00)" },
        { ".bashrc", ".bashrc (2024-12-09 18.00)" },
        { ".config.json", ".config (2024-12-09 18.00).json" },
        { "notes.", "notes. (2024-12-09 18.00)" },
        { "Ünïcödé.txt", "Ünïcödé (2024-12-09 18.00).txt" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(rsync::besideName(c.name, stamp), c.want) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Against the real peers

enum class Peer { Daemon, Ssh };

std::string peerName(const testing::TestParamInfo<Peer>& info)
{
    return info.param == Peer::Daemon ? "Daemon" : "Ssh";
}

// Every file and link a restore reported, by path.
struct Plan {
    void onItem(const rsync::RestoreItem& item) { kinds[item.path] = item.kind; }
    std::map<std::string, RestoreKind> kinds;
};

struct Outcome {
    int count = -1;
    std::string failure;
    std::map<std::string, RestoreKind> kinds;
    int64_t logical = 0;
};

class Restore : public testing::TestWithParam<Peer> {
protected:
    static void SetUpTestSuite() { daemon.start({ { "files" } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override
    {
        if (GetParam() == Peer::Daemon) {
            KESTRUNE_REQUIRE_SUITE_DAEMON(daemon);
            serverRoot = daemon->modulePath("files");
            for (const auto& entry : fs::directory_iterator(serverRoot))
                fs::remove_all(entry.path());
            auto socket = std::make_unique<rsync::SocketIO>();
            socket->setConnectInfo("127.0.0.1", daemon->port(), "", "", "files");
            io = std::move(socket);
        } else {
            KESTRUNE_REQUIRE_SSH_SERVER();
            server = std::make_unique<SshServer>();
            account = std::make_unique<AccountFolder>();
            serverRoot = account->path();
            auto ssh = std::make_unique<rsync::SSHIO>();
            ASSERT_EQ(failureOf([&] {
                ssh->connect("127.0.0.1", server->port(), SshServer::kUser, SshServer::kPassword, "");
            }),
                "");
            io = std::move(ssh);
        }
        dest = work / "dest";
        aside = dest + "/.kestrune/restored-over/2026-12-18 04.00.00";
    }

    void TearDown() override
    {
        if (io)
            io->close();
    }

    // A file or link on the server's side.
    void writeRemote(const std::string& rel, const std::string& content, int64_t mtime = kOld, unsigned mode = 0644)
    {
        writeFile(serverRoot + "/" + rel, content, mtime, mode);
    }

    // What the client names `rel` of the server's folder.
    std::string remotePath(const std::string& rel) const
    {
        return GetParam() == Peer::Daemon ? rel : serverRoot + "/" + rel;
    }

    // The test account owns what it serves over SSH.
    void serverReady() const
    {
        if (account)
            account->handOver();
    }

    Outcome restore(const std::string& localPath, const std::string& remoteRel, const rsync::RestoreOptions& options,
        std::atomic<int>* cancelFlag = nullptr, int downloadLimit = 0)
    {
        serverReady();
        if (!options.dryRun)
            makeDirs(dest + "/.kestrune");
        Outcome outcome;
        Plan plan;
        std::atomic<int> noCancel { 0 };
        rsync::Client client(io.get(), "rsync", rsync::Client::kDefaultProtocol, cancelFlag ? cancelFlag : &noCancel);
        std::atomic<int64_t> total { 0 }, physical { 0 }, logical { 0 }, skipped { 0 };
        client.setStatistics(&total, &physical, &logical, &skipped);
        client.setBandwidthLimits(downloadLimit, 0);
        client.restoreItemOutport.connect(&plan, &Plan::onItem);
        const std::string temp = dest + "/.kestrune/part";
        outcome.failure = failureOf([&] {
            outcome.count = client.restore(localPath.c_str(), remotePath(remoteRel).c_str(), temp.c_str(), options);
        });
        outcome.kinds = plan.kinds;
        outcome.logical = logical;
        return outcome;
    }

    static SuiteDaemon daemon;
    LogCapture log;
    std::unique_ptr<SshServer> server;
    std::unique_ptr<AccountFolder> account;
    std::unique_ptr<rsync::IO> io;
    std::string serverRoot;
    TempDir work { "kestrune-restore" };
    std::string dest;
    std::string aside;
};

SuiteDaemon Restore::daemon;

TEST_P(Restore, FolderComesBackWithoutLosingAnyLocalEntry)
{
    // The server's folder: what the snapshot holds.
    writeRemote("docs/same.txt", "same", kOld);
    writeRemote("docs/changed-here.txt", "the snapshot's copy", kOld, 0600);
    writeRemote("docs/older-here.txt", "the snapshot's newer copy", kNew, 0640);
    writeRemote("docs/deleted/deep/a.txt", "deleted folder", kOld);
    writeRemote("docs/deleted/run.sh", "#!/bin/sh\n", kOld, 0755);
    writeRemote("docs/was-a-folder", "a file on the server", kOld);
    writeRemote("docs/was-a-file/inside.txt", "inside", kOld);
    makeSymlink(serverRoot + "/docs/link", "same.txt");

    // The local folder since then; the folder that keeps what is replaced lies in its work folder.
    const std::string& local = dest;
    writeFile(local + "/same.txt", "same", kOld);
    writeFile(local + "/changed-here.txt", "edited locally", kNew);
    writeFile(local + "/older-here.txt", "old local", kOld);
    writeFile(local + "/was-a-folder/mine.txt", "mine", kOld);
    writeFile(local + "/was-a-file", "a local file", kOld);
    makeSymlink(local + "/link", "elsewhere");
    writeFile(local + "/extra.txt", "only here", kOld);
    const auto before = snapshotTree(dest, "");

    const std::map<std::string, RestoreKind> plan {
        { "same.txt", RestoreKind::Identical },
        { "changed-here.txt", RestoreKind::ReplacesNewer },
        { "older-here.txt", RestoreKind::ReplacesOlder },
        { "deleted/deep/a.txt", RestoreKind::New },
        { "deleted/run.sh", RestoreKind::New },
        { "was-a-folder", RestoreKind::ReplacesNewer },
        { "was-a-file/inside.txt", RestoreKind::New },
    };

    // The review: the plan, and not one byte changed.
    const Outcome review = restore(local, "docs/", { .dryRun = true, .asideDir = aside });
    ASSERT_EQ(review.failure, "");
    EXPECT_EQ(review.count, 0);
    EXPECT_EQ(review.logical, 0);
    // The folder where a file goes is as new as its last change, today. Link times are the
    // file system's (both links are made today): only the target tells the two apart.
    std::map<std::string, RestoreKind> files = review.kinds;
    ASSERT_EQ(files.count("link"), 1u);
    EXPECT_NE(files["link"], RestoreKind::Identical);
    EXPECT_NE(files["link"], RestoreKind::New);
    files.erase("link");
    EXPECT_EQ(files, plan);
    EXPECT_EQ(diffTrees(before, snapshotTree(dest, "")), "");
    EXPECT_FALSE(fs::exists(dest + "/.kestrune"));

    const Outcome done = restore(local, "docs/", { .asideDir = aside });
    ASSERT_EQ(done.failure, "");
    EXPECT_EQ(done.kinds, review.kinds) << "the restore does what the review showed";
    EXPECT_EQ(done.count, 6) << "the identical file is not fetched";
    EXPECT_EQ(done.logical,
        static_cast<int64_t>(std::string("the snapshot's copy").size() + std::string("the snapshot's newer copy").size()
            + std::string("deleted folder").size() + std::string("#!/bin/sh\n").size()
            + std::string("a file on the server").size() + std::string("inside").size()));

    // In place: the server's tree, with times and modes, and the entry only the local side had.
    auto expected = snapshotTree(serverRoot + "/docs", "");
    expected["extra.txt"] = snapshotTree(local, "")["extra.txt"];
    EXPECT_EQ(diffTrees(expected, snapshotTree(local), true, true), "");
    // Aside: every replaced entry as it was, under its own path.
    std::map<std::string, NodeInfo> replaced;
    for (const char* path :
        { "changed-here.txt", "older-here.txt", "was-a-folder", "was-a-folder/mine.txt", "was-a-file", "link" })
        replaced[path] = before.at(path);
    EXPECT_EQ(diffTrees(replaced, snapshotTree(aside, ""), true, true), "");
    EXPECT_FALSE(fs::exists(dest + "/.kestrune/part"));

    // Once restored, nothing differs, and the work folder with what was kept is no part of it.
    const Outcome again = restore(local, "docs/", { .asideDir = aside + "-2" });
    ASSERT_EQ(again.failure, "");
    EXPECT_EQ(again.count, 0);
    for (const auto& [path, kind] : again.kinds)
        EXPECT_EQ(kind, RestoreKind::Identical) << path;
    EXPECT_FALSE(fs::exists(aside + "-2"));
}

TEST_P(Restore, OneFileComesBackBesideOrInPlaceOfTheCurrentOne)
{
    writeRemote("docs/report.txt", "the version of December", kOld, 0600);
    writeFile(dest + "/docs/report.txt", "today's version", kNew);
    const std::string beside = dest + "/docs/" + rsync::besideName("report.txt", "2024-12-09 18.00");

    // Beside: nothing is replaced, so no folder to keep anything in is needed.
    Outcome outcome = restore(beside, "docs/report.txt", {});
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.count, 1);
    EXPECT_EQ(
        outcome.kinds, (std::map<std::string, RestoreKind> { { "report (2024-12-09 18.00).txt", RestoreKind::New } }));
    EXPECT_EQ(readFile(beside), "the version of December");
    EXPECT_EQ(readFile(dest + "/docs/report.txt"), "today's version");
    struct stat st;
    ASSERT_EQ(::stat(beside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kOld);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // In its place, without a folder to keep the current one in: refused before any change.
    const auto before = snapshotTree(dest, "");
    outcome = restore(dest + "/docs/report.txt", "docs/report.txt", {});
    EXPECT_TRUE(outcome.failure.starts_with("RESTORE_ASIDE: ")) << outcome.failure;
    EXPECT_EQ(diffTrees(before, snapshotTree(dest, "")), "");

    // In its place, where the folder to keep the current one in cannot be made: the current one
    // stays, and nothing is left half-done.
    writeFile(work / "not-a-folder", "a file", kOld);
    outcome = restore(dest + "/docs/report.txt", "docs/report.txt", { .asideDir = work / "not-a-folder/docs" });
    EXPECT_TRUE(outcome.failure.starts_with("RSYNC_PARTIAL: ")) << outcome.failure;
    EXPECT_NE(outcome.failure.find("not-a-folder/docs"), std::string::npos) << outcome.failure;
    EXPECT_EQ(diffTrees(before, snapshotTree(dest, "")), "");
    EXPECT_FALSE(fs::exists(dest + "/.kestrune/part"));

    // In its place: the current one is kept under its own name.
    outcome = restore(dest + "/docs/report.txt", "docs/report.txt", { .asideDir = aside + "/docs" });
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.kinds, (std::map<std::string, RestoreKind> { { "report.txt", RestoreKind::ReplacesNewer } }));
    EXPECT_EQ(readFile(dest + "/docs/report.txt"), "the version of December");
    EXPECT_EQ(readFile(aside + "/docs/report.txt"), "today's version");
}

TEST_P(Restore, PathWithoutSlashThatTheServerListsAsAFolderIsRestoredAsThatFolder)
{
    writeRemote("snap/docs/a.txt", "a", kOld);
    writeRemote("snap/docs/sub/b.txt", "b", kOld);
    makeSymlink(serverRoot + "/snap/docs/sub/link", "b.txt");
    // A work folder at the top of the restored folder is never restored.
    writeRemote("snap/docs/.kestrune/part", "pending", kOld);

    // Into another folder that is not there yet: a dry run makes nothing, the restore makes it.
    const std::string other = work / "elsewhere/docs";
    const Outcome review = restore(other, "snap/docs", { .dryRun = true, .asideDir = "" });
    ASSERT_EQ(review.failure, "");
    EXPECT_EQ(review.kinds,
        (std::map<std::string, RestoreKind> {
            { "a.txt", RestoreKind::New }, { "sub/b.txt", RestoreKind::New }, { "sub/link", RestoreKind::New } }));
    EXPECT_FALSE(fs::exists(work / "elsewhere"));

    const Outcome done = restore(other, "snap/docs", {});
    ASSERT_EQ(done.failure, "");
    EXPECT_EQ(done.kinds, review.kinds);
    EXPECT_EQ(diffTrees(snapshotTree(serverRoot + "/snap/docs"), snapshotTree(other, "")), "");
}

TEST_P(Restore, CancelLeavesNoPartialFileAndKeepsWhatWasMovedAside)
{
    writeRemote("docs/a-first.txt", "the snapshot's first", kOld);
    writeRemote("docs/big.bin", randomBytes(3 * 1024 * 1024, 7), kOld);
    writeRemote("docs/z-last.txt", "the snapshot's last", kOld);
    const std::string local = dest + "/docs";
    writeFile(local + "/a-first.txt", "local first", kNew);
    const std::string localBig = randomBytes(100000, 8);
    writeFile(local + "/big.bin", localBig, kNew);

    std::atomic<int> cancelFlag { 0 };
    std::atomic<bool> cancelled { false };
    // Cancels like the stop button, from another thread, once part of the big file has arrived.
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st;
            if (::stat((dest + "/.kestrune/part").c_str(), &st) == 0 && st.st_size >= 256 * 1024) {
                cancelFlag.store(1);
                cancelled = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The server sends at 1 MB/s, so the big file takes three seconds.
    const Outcome outcome = restore(local, "docs/", { .asideDir = aside + "/docs" }, &cancelFlag, 1024);
    stopper.join();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(outcome.failure, "RSYNC_CANCEL: The operation was cancelled by user");

    EXPECT_EQ(readFile(local + "/a-first.txt"), "the snapshot's first");
    EXPECT_EQ(readFile(aside + "/docs/a-first.txt"), "local first");
    EXPECT_EQ(readFile(local + "/big.bin"), localBig) << "the local copy stays until the restored one is whole";
    EXPECT_FALSE(fs::exists(aside + "/docs/big.bin"));
    EXPECT_FALSE(fs::exists(local + "/z-last.txt"));
    EXPECT_FALSE(fs::exists(dest + "/.kestrune/part"));
}

INSTANTIATE_TEST_SUITE_P(Peers, Restore, testing::Values(Peer::Daemon, Peer::Ssh), peerName);

} // namespace
