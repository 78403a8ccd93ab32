// Download against Debian's rsync daemon on loopback in protocols 29 and 30 (the module folder is
// the ground truth), and against a scripted server for what a real one never sends.
#include "rsync/delta.h"
#include "rsync/file_system.h"
#include "rsync/local_guard.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kestrune::test::LogCapture;
using kestrune::test::LogRecord;
using kestrune::test::makeDirs;
using kestrune::test::makeSymlink;
using kestrune::test::randomBytes;
using kestrune::test::readFile;
using kestrune::test::snapshotTree;
using kestrune::test::SuiteDaemon;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

// The modification time that the trees are built around; tests make a file older or newer by
// adding or subtracting seconds. entry() further down holds the same moment as four literal bytes,
// so a change here must be made there too.
constexpr int64_t kTime = 1700000000;

// What one download left behind, copied out of the client before it goes away, so that a test can
// check results, counters and log records together, after a failure as well as after a success. A
// count of -1 means that download() did not return.
struct Outcome {
    int count = -1;
    bool threw = false;
    std::string category;
    std::string message;
    int64_t total = -1, physical = -1, logical = -1, skipped = -1;
    std::vector<std::string> updated;
    std::vector<std::string> deleted;
    std::vector<LogRecord> records;

    // Category and text must match in full, but the level is not compared; a test that cares about
    // the level looks through the records itself.
    bool logged(const std::string& category, const std::string& text) const
    {
        return std::any_of(records.begin(), records.end(),
            [&](const LogRecord& r) { return r.category == category && r.text == text; });
    }
    // Empty for a run that went through, so that comparing it with "" prints the category and
    // message when a run fails unexpectedly.
    std::string failure() const { return threw ? category + ": " + message : ""; }
};

// Runs one download the way the application does: a fresh client over a TCP transport, the log
// bridge throwing from ERROR, the pending file in ".kestrune/part".
Outcome runDownload(int port, int protocol, const std::string& local,
    const std::function<void(rsync::Client&)>& configure = {}, std::atomic<int>* cancelFlag = nullptr,
    int throwFrom = rsync::LOG_ERROR)
{
    // Filled on both paths: the exception is caught below and everything after the try block still
    // runs.
    Outcome outcome;
    LogCapture log(rsync::LOG_DEBUG, throwFrom);
    rsync::SocketIO io;
    io.setConnectInfo("127.0.0.1", port, "", "", "files");
    // The client takes a pointer to a cancel flag, so a run that nobody cancels gets a local one
    // that stays 0.
    std::atomic<int> noCancel { 0 };
    rsync::Client client(&io, "rsync", protocol, cancelFlag ? cancelFlag : &noCancel);
    // The client reports its counters through these pointers. They start at -1 so that a counter
    // that was never written can be told from a real zero.
    std::atomic<int64_t> total { -1 }, physical { -1 }, logical { -1 }, skipped { -1 };
    client.setStatistics(&total, &physical, &logical, &skipped);
    // The caller's settings go in after the client is set up and before the transfer starts, which
    // is also the moment to connect to its outports.
    if (configure)
        configure(client);
    // The pending file needs its folder before the first byte arrives. When a test starts without
    // a local tree, this call also creates the local root.
    makeDirs(local + "/.kestrune");
    // Just rsync::Exception is turned into an outcome; an exception of another type goes on to the
    // test framework and fails the test there.
    try {
        outcome.count = client.download((local + "/").c_str(), "./", (local + "/.kestrune/part").c_str(), nullptr);
    } catch (const rsync::Exception& e) {
        outcome.threw = true;
        outcome.category = e.category;
        outcome.message = e.message;
    }
    io.close();
    // The counters are read once the transfer has ended and the connection is closed, so the
    // copies are final values.
    outcome.total = total;
    outcome.physical = physical;
    outcome.logical = logical;
    outcome.skipped = skipped;
    outcome.updated = client.getUpdatedFiles();
    outcome.deleted = client.getDeletedFiles();
    outcome.records = log.records;
    return outcome;
}

// Empty when the trees agree, else a text that the failing assertion prints. The work folder
// .kestrune exists on the local side alone and does not count as a difference, as snapshotTree
// leaves it out.
std::string treeDiff(const std::string& expected, const std::string& actual, bool permissions = false)
{
    return kestrune::test::diffTrees(snapshotTree(expected), snapshotTree(actual), true, permissions);
}

// ---------------------------------------------------------------------------------------------
// Against the real daemon

// The protocol the client offers, and whether it offers incremental recursion (which only a
// protocol 30 session agrees to).
struct Mode {
    int protocol;
    bool incremental;

    // The test framework finds this function through the argument's type and uses it to print the
    // parameter of a failing test, instead of the raw bytes of the struct.
    friend void PrintTo(const Mode& mode, std::ostream* out)
    {
        *out << "protocol " << mode.protocol << (mode.incremental ? ", incremental" : "");
    }
};

// Each test fills the module folder with writeRemote(), puts what it needs under local, calls
// download() and compares the two trees. The daemon and its module folder are shared by the whole
// suite, while the work folder is new for each test, so leftovers can come from the remote side
// alone.
class Download : public testing::TestWithParam<Mode> {
protected:
    static void SetUpTestSuite() { daemon.start({ { "files" } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override
    {
        // Has to come first: the lines below reach through the daemon for its module folder.
        KESTRUNE_REQUIRE_SUITE_DAEMON(daemon);
        remote = daemon->modulePath("files");
        // Removes what the previous test left in the shared module folder but keeps the folder
        // itself, which the running daemon serves. Folders that a test made read-only must be
        // opened up again by that test, or this loop could not empty them.
        for (const auto& entry : fs::directory_iterator(remote))
            fs::remove_all(entry.path());
        // The path is set but nothing is created yet. Some tests point it at another folder under
        // the work folder to run several rounds from a clean start.
        local = work.path() + "/local";
    }

    Outcome download(const std::function<void(rsync::Client&)>& configure = {}, std::atomic<int>* cancelFlag = nullptr)
    {
        return runDownload(
            daemon->port(), GetParam().protocol, local,
            [&](rsync::Client& client) {
                // The mode's setting goes in before the test's own configuration, so a test could
                // still override it.
                client.setIncrementalRecursion(GetParam().incremental);
                if (configure)
                    configure(client);
            },
            cancelFlag);
    }

    // A file on the server's side: in the module folder.
    void writeRemote(const std::string& rel, const std::string& content, int64_t mtime = kTime, unsigned mode = 0644)
    {
        writeFile(remote + "/" + rel, content, mtime, mode);
    }

    // Static because the suite's set-up and tear-down are static functions that run once around
    // all tests, while a new fixture object is made for each test.
    static SuiteDaemon daemon;
    std::string remote;
    TempDir work { "kestrune-download" };
    std::string local;
};

SuiteDaemon Download::daemon;

// What a download reports through the client's two outports.
struct Reports {
    struct Entry {
        bool isDir;
        long long size;
        long long mtime;
        std::string target;
    };
    void onEntry(const char* name, bool isDir, long long size, long long mtime, const char* target)
    {
        // Keyed by name, so an entry reported twice would be counted once. A null target is stored
        // as "(none)", as a std::string must not be built from a null pointer.
        entries[name] = { isDir, size, mtime, target ? target : "(none)" };
    }
    void onStatus(const char* text) { statuses.emplace_back(text); }

    std::map<std::string, Entry> entries;
    std::vector<std::string> statuses;
};

TEST_P(Download, FreshTreeArrivesWholeAndSecondRunMovesNoData)
{
    const std::string manyBlocks = randomBytes(250000, 2);
    writeRemote("empty", "");
    writeRemote("one-block.bin", randomBytes(700, 1));
    writeRemote("many-blocks.bin", manyBlocks, kTime - 100);
    writeRemote("docs/2024/report.txt", "quarterly numbers\n", kTime - 200, 0600);
    writeRemote("docs/run.sh", "#!/bin/sh\necho hi\n", kTime - 300, 0755);
    writeRemote("with blank.txt", "blank", kTime - 400);
    writeRemote("Ünïcödé ñame.txt", "utf-8", kTime - 500);
    makeDirs(remote + "/empty-folder");
    makeSymlink(remote + "/link-to-docs", "docs");
    makeSymlink(remote + "/docs/dangling", "../nowhere/at/all");
    // The sizes of the six files that have content, 250746 bytes together; the seventh file is
    // empty. Links and folders add nothing to it.
    const int64_t fileBytes = 700 + 250000 + 18 + 18 + 5 + 5;

    Reports reports;
    // Both outports are connected before the transfer starts, so the reports cover the listing
    // phase too.
    Outcome first = download([&](rsync::Client& client) {
        client.entryOutport.connect(&reports, &Reports::onEntry);
        client.statusOutport.connect(&reports, &Reports::onStatus);
    });
    ASSERT_EQ(first.failure(), "");
    // Regular files alone are counted, the empty one included; the three folders and two links are
    // not.
    EXPECT_EQ(first.count, 7);
    EXPECT_EQ(treeDiff(remote, local), "");
    // The comparison above leaves permissions out, so the modes of files are checked here one by
    // one: 0600, 0755 and the default 0644.
    for (const char* file : { "docs/2024/report.txt", "docs/run.sh", "many-blocks.bin" }) {
        struct stat want, got;
        ASSERT_EQ(::stat((remote + "/" + file).c_str(), &want), 0);
        ASSERT_EQ(::stat((local + "/" + file).c_str(), &got), 0);
        EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777) << file;
    }
    EXPECT_EQ(first.logical, fileBytes);
    EXPECT_GT(first.physical, first.logical) << "literal data plus token headers and digests";
    EXPECT_EQ(first.skipped, 0);
    EXPECT_GE(first.total, fileBytes);
    EXPECT_EQ(std::count(first.updated.begin(), first.updated.end(), local + "/docs/2024/report.txt"), 1);
    EXPECT_TRUE(fs::is_empty(local + "/.kestrune")) << "the pending file is moved into place";
    // The pair is content bytes and bytes received for them: 700 of content took 736 on the wire,
    // the same in each of the three modes.
    EXPECT_TRUE(first.logged("RSYNC_DOWNLOAD", "Downloaded one-block.bin (700/736)"));
    EXPECT_TRUE(first.logged("RSYNC_DOWNLOAD",
        "Downloaded 7 files; total " + std::to_string(first.total) + " bytes, skipped 0 bytes, received "
            + std::to_string(first.logical) + "/" + std::to_string(first.physical) + " bytes"));

    // The texts and their order are compared exactly. Another test waits for the last of them to
    // change a file at that moment, so a new wording has to be carried over there.
    EXPECT_EQ(reports.statuses,
        (std::vector<std::string> {
            "Indexing remote directory ./", "Indexing local directory " + local + "/", "Download starting..." }));
    // Seven files, two links and three folders make twelve; the transfer root is the thirteenth.
    EXPECT_EQ(reports.entries.size(), 13u);
    // A folder is reported with a trailing slash and with the size of what it holds, here the 18
    // bytes of report.txt.
    EXPECT_EQ(reports.entries["docs/2024/"].size, 18);
    EXPECT_TRUE(reports.entries["docs/2024/"].isDir);
    EXPECT_EQ(reports.entries["docs/dangling"].target, "../nowhere/at/all");
    EXPECT_EQ(reports.entries["many-blocks.bin"].mtime, kTime - 100);
    EXPECT_EQ(treeDiff(remote, local, true), "") << "new folders take the server's permissions";

    // Nothing changed on either side, so the second run requests no file: the 250746 bytes move
    // from the logical counter to the skipped one, while the total stays the same.
    Outcome second = download();
    ASSERT_EQ(second.failure(), "");
    EXPECT_EQ(second.count, 0);
    EXPECT_EQ(second.physical, 0);
    EXPECT_EQ(second.logical, 0);
    EXPECT_EQ(second.skipped, fileBytes);
    EXPECT_EQ(second.total, first.total);
    EXPECT_TRUE(second.updated.empty());
    EXPECT_EQ(treeDiff(remote, local, true), "");
}

TEST_P(Download, ChangedLargeFileCrossesAsBlockReferences)
{
    // Large enough that its block sums are computed by two threads.
    const std::string original = randomBytes(10 * 1024 * 1024, 7);
    std::string changed = original;
    // The replaced text is 16 bytes long, as is the stretch it replaces, so these three changes
    // spoil the blocks they touch and shift nothing.
    for (size_t at : { size_t(1000), size_t(1500000), size_t(3000000) })
        changed.replace(at, 16, "CHANGED IN PLACE");
    // This one shifts all that follows by 20 bytes. From here on the old blocks lie at offsets
    // that are not multiples of the block length, so they are found just by a search that rolls
    // byte by byte.
    changed.insert(2000000, "a few inserted bytes");
    writeRemote("big.bin", changed);
    // Dated an hour earlier, or the file would count as up to date and no data would cross.
    writeFile(local + "/big.bin", original, kTime - 3600);

    Outcome outcome = download();
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, 1);
    EXPECT_TRUE(readFile(local + "/big.bin") == changed);
    EXPECT_EQ(outcome.logical, static_cast<int64_t>(changed.size()));
    // Less than a twentieth of the file may cross: for 10485780 bytes that is under 524289, block
    // references and digests included.
    EXPECT_LT(outcome.physical * 20, outcome.logical) << "mostly block references";
    EXPECT_EQ(treeDiff(remote, local), "");
}

TEST_P(Download, OnlyFilesWhoseRemoteTimeIsNewerByMoreThanOneSecondAreFetched)
{
    struct Case {
        const char* name;
        int64_t localTime;
        const char* localContent;
        bool fetched;
    };
    // The edge lies between one and two seconds: kTime - 1 is 1 second older, which is not more
    // than one, and stays; kTime - 2 is fetched. The size does not matter, as the row with the
    // longer text shows, and a newer local file is kept.
    const Case cases[] = {
        { "same-time", kTime, "LOCAL!", false },
        { "one-second-older", kTime - 1, "LOCAL!", false },
        { "two-seconds-older", kTime - 2, "LOCAL!", true },
        { "same-time-other-size", kTime, "a longer local text", false },
        { "newer-locally", kTime + 100, "LOCAL!", false },
    };
    for (const Case& c : cases) {
        writeRemote(c.name, "REMOTE");
        writeFile(local + "/" + c.name, c.localContent, c.localTime);
    }
    Outcome outcome = download();
    ASSERT_EQ(outcome.failure(), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content tells whether the file was really replaced, and the list of updated files
        // must say the same.
        EXPECT_EQ(readFile(local + "/" + c.name), c.fetched ? "REMOTE" : c.localContent);
        bool updated = std::count(outcome.updated.begin(), outcome.updated.end(), local + "/" + c.name) > 0;
        EXPECT_EQ(updated, c.fetched);
    }
    EXPECT_EQ(outcome.count, 1);
}

TEST_P(Download, DeletionRemovesOnlyWhatVanishedRemotelyAndOnlyWhenAsked)
{
    // Lies outside the local tree and is reachable from it through stale-link alone. If deletion
    // followed the link, the file in here would be lost.
    TempDir outside { "kestrune-outside" };
    writeFile(outside.path() + "/precious", "precious", kTime);
    writeRemote("keep.txt", "keep");
    writeRemote("dir/keep.txt", "keep");
    for (bool deletion : { false, true }) {
        SCOPED_TRACE(deletion ? "deletion on" : "deletion off");
        // Each round has its own local folder, so the round with deletion starts from the same
        // stale entries and not from what the first one left.
        local = work.path() + (deletion ? "/with-deletion" : "/without-deletion");
        writeFile(local + "/keep.txt", "keep", kTime);
        writeFile(local + "/extra.txt", "extra");
        writeFile(local + "/dir/extra.txt", "extra");
        writeFile(local + "/old/deep/x.txt", "x");
        makeSymlink(local + "/stale-link", outside.path());

        // The module holds keep.txt and dir/keep.txt. The local tree lacks the second one, so each
        // round also fetches a file beside the entries it has to delete or leave.
        Outcome outcome = download([&](rsync::Client& client) { client.setDeleteMode(deletion); });
        ASSERT_EQ(outcome.failure(), "");
        EXPECT_EQ(snapshotTree(outside.path()).count("precious"), 1u) << "a link is removed, never followed";
        if (!deletion) {
            EXPECT_TRUE(outcome.deleted.empty());
            EXPECT_TRUE(fs::exists(local + "/old/deep/x.txt"));
            EXPECT_TRUE(fs::is_symlink(local + "/stale-link"));
            continue;
        }
        EXPECT_EQ(treeDiff(remote, local), "");
        // Walked backwards: a folder's contents go before the folder.
        EXPECT_EQ(outcome.deleted,
            (std::vector<std::string> {
                "old/deep/x.txt", "old/deep/", "old/", "dir/extra.txt", "stale-link", "extra.txt" }));
        EXPECT_TRUE(outcome.logged("RSYN_DELETE", "Deleted old/deep/"));
    }
}

TEST_P(Download, EmptyRemoteFolderWithDeletionEmptiesTheLocalFolder)
{
    // Nothing is written on the remote side, as SetUp has already emptied the module folder. The
    // root is then the sole remote entry, and the local entries all count as vanished.
    writeFile(local + "/a.txt", "a");
    writeFile(local + "/sub/deeper/b.txt", "b");
    makeSymlink(local + "/link", "sub");
    writeFile(local + "/.kestrune/keep-me", "work folder");

    Outcome outcome = download([](rsync::Client& client) { client.setDeleteMode(true); });
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, 0);
    // The snapshot leaves the work folder out, which is why its file is looked up separately
    // below.
    EXPECT_TRUE(snapshotTree(local).empty());
    EXPECT_TRUE(fs::exists(local + "/.kestrune/keep-me")) << "the work folder is never listed nor deleted";
}

TEST_P(Download, DeepWideTreeMirrorsWithNestedDeletionsAndExcludes)
{
    // Wide: many folders side by side, each with files and an empty folder; deep: a chain of
    // folders with a file at every level; excluded names on both sides.
    std::string deep = "deep";
    // Twelve files, one a level, each holding its own path and dated one second earlier than the
    // one above, so that a mix-up between levels shows in content or time.
    for (int level = 0; level < 12; ++level) {
        writeRemote(deep + "/level" + std::to_string(level) + ".txt", deep, kTime - level);
        deep += "/d" + std::to_string(level);
    }
    makeDirs(remote + "/" + deep + "/empty-at-the-bottom");
    for (int i = 0; i < 40; ++i) {
        const std::string folder = "wide/f" + std::to_string(i);
        writeRemote(folder + "/a.txt", folder + "a");
        // Size and content differ from folder to folder, so a file that landed in the wrong folder
        // would be noticed.
        writeRemote(folder + "/b.bin", randomBytes(3000 + i, i));
        writeRemote(folder + "/skip.tmp", "excluded");
        makeDirs(remote + "/" + folder + "/empty");
    }
    makeDirs(remote + "/empty-top");
    writeRemote("wide/f7/changed.txt", "new text", kTime);

    // Stale local entries at every depth, a vanished subtree, excluded local files that stay.
    writeFile(local + "/wide/f3/stale.txt", "stale");
    // Older by an hour, so it is fetched again; the same name on the server carries the new text.
    writeFile(local + "/wide/f7/changed.txt", "old text", kTime - 3600);
    writeFile(local + "/wide/f39/empty/stale", "stale");
    writeFile(local + "/deep/d0/d1/d2/stale.txt", "stale");
    writeFile(local + "/wide/gone/deeper/x.txt", "x");
    writeFile(local + "/deep/d0/mine.tmp", "excluded, kept");
    // A link where the server has a folder is replaced, never read or written through.
    TempDir outside { "kestrune-outside" };
    writeFile(outside.path() + "/precious", "precious", kTime);
    // The server has wide/f5 as a folder with files. Writing them through this link would leave
    // them in the outside folder, beside the file put there above.
    makeSymlink(local + "/wide/f5", outside.path());

    auto configure = [](rsync::Client& client) {
        client.setExcludePatterns("*.tmp");
        client.setDeleteMode(true);
    };
    Outcome first = download(configure);
    ASSERT_EQ(first.failure(), "");
    // Protocol 29 offers incremental recursion as well in one of the modes, but must not report it
    // as on.
    EXPECT_EQ(first.logged("RSYNC_NEGOTIATE", "Incremental recursion: on"),
        GetParam().protocol == 30 && GetParam().incremental);
    // Twelve files down the chain, a.txt and b.bin in each of the 40 wide folders, and
    // changed.txt. The 40 skip.tmp files are excluded and not counted.
    EXPECT_EQ(first.count, 12 + 80 + 1);
    EXPECT_EQ(readFile(local + "/wide/f7/changed.txt"), "new text");
    EXPECT_EQ(readFile(local + "/deep/d0/mine.tmp"), "excluded, kept");
    EXPECT_EQ(snapshotTree(outside.path()).size(), 1u);
    // The excluded names differ between the two sides on purpose. Once it is checked that the
    // local one survived, they are removed from both sides so that the trees can be compared
    // whole.
    fs::remove(local + "/deep/d0/mine.tmp");
    for (int i = 0; i < 40; ++i)
        fs::remove(remote + "/wide/f" + std::to_string(i) + "/skip.tmp");
    EXPECT_EQ(treeDiff(remote, local), "");
    const std::set<std::string> deleted(first.deleted.begin(), first.deleted.end());
    // Compared as a set, as the exact order across folders is not the point here; wide/f5 is in it
    // because replacing the link by a folder counts as a deletion. The order within the vanished
    // subtree is checked below.
    EXPECT_EQ(deleted,
        (std::set<std::string> { "wide/f3/stale.txt", "wide/f39/empty/stale", "deep/d0/d1/d2/stale.txt",
            "wide/gone/deeper/x.txt", "wide/gone/deeper/", "wide/gone/", "wide/f5" }));
    // Contents go before their folder.
    auto at = [&](const char* name) { return std::find(first.deleted.begin(), first.deleted.end(), name); };
    // The set comparison above has shown that the three names are in the list, so each search
    // finds its entry and the positions can be compared.
    EXPECT_LT(at("wide/gone/deeper/x.txt"), at("wide/gone/deeper/"));
    EXPECT_LT(at("wide/gone/deeper/"), at("wide/gone/"));

    // The same settings again: after one run the mirror must be stable, with no file fetched,
    // nothing deleted and no data received.
    Outcome second = download(configure);
    ASSERT_EQ(second.failure(), "");
    EXPECT_EQ(second.count, 0);
    EXPECT_TRUE(second.deleted.empty());
    EXPECT_EQ(second.physical, 0);
}

TEST_P(Download, DeletionLimitCountsTheWholeTreeBeforeDeletingAnything)
{
    // The vanished entries lie in folders whose lists come late: none may go before all are
    // counted.
    for (int i = 0; i < 10; ++i)
        writeRemote("keep/k" + std::to_string(i) + ".txt", "k");
    // Six entries will count as vanished: these four files and the folders z/ and z/deeper/.
    for (const char* stale : { "a.txt", "keep/stale.txt", "z/deeper/one.txt", "z/deeper/two.txt" })
        writeFile(local + "/" + stale, "stale");
    struct Case {
        int limit;
        bool refused;
    };
    // Six deletions are wanted, so a limit of 5 refuses and 6 allows. The refused round comes
    // first and both share the local folder: had it deleted a single entry, the second round could
    // not reach its six.
    for (const Case& c : { Case { 5, true }, Case { 6, false } }) {
        SCOPED_TRACE(c.limit);
        Outcome outcome = download([&](rsync::Client& client) {
            client.setDeleteMode(true);
            client.setDeletionLimit(rsync::DeletionLimit { .maxDeletions = c.limit });
        });
        if (c.refused) {
            // The refusal ends the run with an error of its own category, yet the transfer has
            // been done by then, as the last check of this branch shows.
            EXPECT_EQ(outcome.category, rsync::kDeleteLimitCategory);
            EXPECT_TRUE(outcome.deleted.empty());
            EXPECT_TRUE(fs::exists(local + "/a.txt"));
            EXPECT_TRUE(fs::exists(local + "/z/deeper/two.txt"));
            EXPECT_TRUE(fs::exists(local + "/keep/k9.txt")) << "the files still arrive";
            continue;
        }
        ASSERT_EQ(outcome.failure(), "");
        EXPECT_EQ(outcome.deleted.size(), 6u);
        EXPECT_EQ(treeDiff(remote, local), "");
    }
}

TEST_P(Download, PatternsLimitWhatArrivesAndWhatIsDeleted)
{
    struct Case {
        const char* name;
        const char* includes;
        const char* excludes;
        std::set<std::string> files;
    };
    // Each name lies in the spot that one of the patterns is about: x.tmp at the top and sub/y.tmp
    // below it tell an anchored pattern from an unanchored one. "*.tmp" drops both, "/x.tmp" the
    // first alone.
    const std::set<std::string> all
        = { "photos/2014/a.jpg", "photos/b.jpg", "docs/c.txt", "x.tmp", "keep.txt", "sub/y.tmp" };
    // local-only.txt is in the expected files of the rows with an include pattern and missing from
    // the two without. There it is listed, found to be absent on the server and deleted.
    const Case cases[] = {
        { "unanchored exclude", "", "*.tmp", { "photos/2014/a.jpg", "photos/b.jpg", "docs/c.txt", "keep.txt" } },
        { "anchored exclude", "", "/x.tmp",
            { "photos/2014/a.jpg", "photos/b.jpg", "docs/c.txt", "keep.txt", "sub/y.tmp" } },
        { "unanchored include", "*.jpg", "", { "photos/2014/a.jpg", "photos/b.jpg", "local-only.txt" } },
        { "anchored include", "/photos/2014", "", { "photos/2014/a.jpg", "local-only.txt" } },
        { "include and exclude", "/photos", "b.jpg", { "photos/2014/a.jpg", "local-only.txt" } },
    };
    for (const std::string& file : all)
        writeRemote(file, file);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so that files fetched for one set of patterns cannot pass for
        // the result of the next.
        local = work.path() + "/local-" + std::to_string(round++);
        // Outside an include a local file is not listed, so deletion leaves it alone.
        writeFile(local + "/local-only.txt", "mine");
        Outcome outcome = download([&](rsync::Client& client) {
            client.setIncludePatterns(c.includes);
            client.setExcludePatterns(c.excludes);
            client.setDeleteMode(true);
        });
        ASSERT_EQ(outcome.failure(), "");
        std::set<std::string> files;
        // Folders are left out of the comparison, so the test says nothing about which empty
        // folders a pattern leaves behind.
        for (const auto& [name, info] : snapshotTree(local)) {
            if (info.type == 'f')
                files.insert(name);
        }
        EXPECT_EQ(files, c.files);
    }
}

TEST_P(Download, RemoteFileWithoutOwnerReadIsSkipped)
{
    writeRemote("a.txt", "readable");
    // Last in the transfer list: the end marker must still follow it.
    writeRemote("zz-unreadable", "secret", kTime, 0200);
    // A file the server cannot read is no failure for the run: it is reported in a record and left
    // out of the count.
    Outcome outcome = download();
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, 1);
    EXPECT_TRUE(outcome.logged("RSYNC_SKIP", "Skip unreadable file 'zz-unreadable'"));
    EXPECT_FALSE(fs::exists(local + "/zz-unreadable"));
    EXPECT_EQ(readFile(local + "/a.txt"), "readable");
}

// Every byte but "/" and NUL may be in a Linux name: a Maildir, times in log names, a question in
// a photo's name all arrive. Control characters reach no record unescaped.
TEST_P(Download, EveryNameLinuxAllowsArrivesAndRecordsEscapeControlCharacters)
{
    const std::vector<std::string> names = { "Maildir/cur/1234.M5P6.host:2,S", "logs/10:30:00.log", "what?.jpg",
        "quote\"star*lt<gt>back\\bar|", "bell\a.txt", "tab\there", "new\nline", "folder:with?odd*/inside.txt" };
    // The content repeats the name, so a file stored under another file's name would show in the
    // comparison of the trees.
    for (const std::string& name : names)
        writeRemote(name, "content of " + name);
    Outcome outcome = download();
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, static_cast<int>(names.size()));
    EXPECT_EQ(treeDiff(remote, local), "");
    // The tree on disk holds the raw bytes, and just the record is escaped: the bell character is
    // written there as the four characters \x07.
    EXPECT_TRUE(std::any_of(outcome.records.begin(), outcome.records.end(), [](const LogRecord& r) {
        return r.category == "RSYNC_DOWNLOAD" && r.text.starts_with("Downloaded bell\\x07.txt (");
    }));
    EXPECT_TRUE(std::any_of(outcome.records.begin(), outcome.records.end(), [](const LogRecord& r) {
        return r.category == "RSYNC_DOWNLOAD" && r.text.starts_with("Downloaded new\\nline (");
    }));
    for (const LogRecord& record : outcome.records) {
        // None of these names may cause a warning, not even those with characters that other
        // systems forbid in names.
        EXPECT_NE(record.level, rsync::LOG_WARNING) << record;
        if (record.category == "RSYNC_INFO")
            continue; // the server's own messages, printed as they came
        // The cast matters: where char is signed, bytes of 0x80 and up are negative and would pass
        // for control characters.
        EXPECT_TRUE(std::none_of(record.text.begin(), record.text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20;
        })) << record;
    }
}

// Folder permissions are the server's, set once the transfer is over, innermost first, so that
// a new folder the server keeps read-only takes its files first. Folders that exist get the
// server's mode the same way.
TEST_P(Download, FoldersTakeTheServersPermissionsOnceTheirFilesAreIn)
{
    writeRemote("shared/readme.txt", "shared");
    writeRemote("private/notes.txt", "private");
    writeRemote("sealed/inner/deep.txt", "deep");
    writeRemote("sealed/top.txt", "top");
    // A folder that is there already, with wider permissions than the server's 0700, so that
    // narrowing an existing folder is covered beside making new ones.
    makeDirs(local + "/private");
    ::chmod((local + "/private").c_str(), 0777);
    // Two of the modes have no write bit for the owner. Were they set when the folders are made,
    // deep.txt and top.txt could not be created inside them by an ordinary user.
    const std::pair<const char*, mode_t> modes[]
        = { { "shared", 0755 }, { "private", 0700 }, { "sealed/inner", 0500 }, { "sealed", 0555 } };
    for (const auto& [folder, mode] : modes)
        ASSERT_EQ(::chmod((remote + "/" + folder).c_str(), mode), 0);

    // With this mask a folder created as 0755 comes out as 0700. That "shared" ends up as 0755
    // therefore shows that the modes are set explicitly. The mask belongs to the whole process, so
    // it is put back right after the download.
    const mode_t savedMask = ::umask(077);
    Outcome outcome = download();
    ::umask(savedMask);
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, 4);
    EXPECT_EQ(treeDiff(remote, local, true), "");
    for (const auto& [folder, mode] : modes) {
        struct stat st;
        ASSERT_EQ(::stat((local + "/" + folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << folder;
    }
    // Opened up again on both sides, or neither the next SetUp nor the removal of the work folder
    // could delete what lies in the read-only folders.
    for (const auto& [folder, mode] : modes)
        ::chmod((remote + "/" + folder).c_str(), 0755);
    for (const auto& [folder, mode] : modes)
        ::chmod((local + "/" + folder).c_str(), 0755);
}

// The basis changes between the request (its block sums) and the answer (blocks copied from
// it): the rebuilt file fails its digest. Under a receiver that throws from ERROR up, as the
// tool's and the application's do, the redo phase asks again with the sums of the basis as it
// is now and the run succeeds.
TEST_P(Download, BasisChangedUnderTheTransferIsFetchedAgain)
{
    const std::string content = randomBytes(200000, 11);
    // Differs from the remote file in nine bytes in the middle, so the answer consists mostly of
    // references to blocks of this basis.
    std::string old = content;
    old.replace(100000, 9, "OLD BYTES");
    writeRemote("big.bin", content);
    writeFile(local + "/big.bin", old, kTime - 3600);

    // Stores the records and throws from ERROR up, and also uses one debug record as its cue to
    // overwrite the basis in the middle of the transfer.
    struct ChangingReceiver {
        void receive(const char* category, int level, const char* text)
        {
            records.push_back({ category, level, text });
            // The flag lets this happen once. If the record came again, the basis would stay as it
            // is, and the second attempt could match its block sums.
            if (level == rsync::LOG_DEBUG && std::string(text) == "Downloading big.bin" && !changed) {
                changed = true;
                writeFile(basis, std::string(200000, 'z'), kTime - 3600);
            }
            if (level >= rsync::LOG_ERROR)
                throw rsync::Exception(category, level, text);
        }
        std::string basis;
        bool changed = false;
        std::vector<LogRecord> records;
    } receiver { local + "/big.bin", false, {} };
    LogCapture restore;
    rsync::logOutport.reset();
    rsync::logOutport.connect(&receiver, &ChangingReceiver::receive);

    // The client is set up by hand because runDownload() installs a log capture of its own, while
    // this test needs the receiver above in its place.
    rsync::SocketIO io;
    io.setConnectInfo("127.0.0.1", daemon->port(), "", "", "files");
    std::atomic<int> noCancel { 0 };
    rsync::Client client(&io, "rsync", GetParam().protocol, &noCancel);
    client.setIncrementalRecursion(GetParam().incremental);
    makeDirs(local + "/.kestrune");
    std::string failure = kestrune::test::failureOf([&] {
        EXPECT_EQ(client.download((local + "/").c_str(), "./", (local + "/.kestrune/part").c_str(), nullptr), 1);
    });
    io.close();
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(receiver.changed);
    EXPECT_TRUE(readFile(local + "/big.bin") == content);
    // Exactly one mismatch and one retry: the first attempt failed on the changed basis and the
    // second went through. The mismatch is a warning, as an error would throw here and end the
    // run.
    EXPECT_EQ(
        std::count(receiver.records.begin(), receiver.records.end(),
            LogRecord { "RSYNC_CHECKSUM", rsync::LOG_WARNING, "Failed to download 'big.bin': checksum mismatch" }),
        1);
    EXPECT_EQ(std::count(receiver.records.begin(), receiver.records.end(),
                  LogRecord { "RSYNC_RETRY", rsync::LOG_INFO, "Attempting to download 'big.bin' again" }),
        1);
}

// A block unlike `block` with the same rolling sum and the same first `length` bytes of strong
// sum: adding 1, -2, 1 to three neighbouring bytes leaves both parts of the rolling sum as they
// are, and pairs of such changes (either sign) are tried until the strong sums agree by chance.
// The bytes of `block` must leave room for a change of 2 either way.
std::string collidingBlock(const std::string& block, rsync::Checksum checksum, int32_t seed, int length)
{
    const int size = static_cast<int>(block.size());
    unsigned char wanted[rsync::kMaxDigestLength];
    unsigned char tried[rsync::kMaxDigestLength];
    rsync::blockDigest(checksum, block.data(), size, seed, wanted);
    std::string candidate = block;
    // Leaves the plain sum alone, since 1 - 2 + 1 is 0. The weighted sum stays too, as
    // neighbouring bytes have weights that differ by one: with weights 10, 9 and 8 the change is
    // 10 - 18 + 8 = 0. A second call with the opposite sign undoes the first.
    auto bump = [&](int at, int sign) {
        candidate[at] = static_cast<char>(candidate[at] + sign);
        candidate[at + 1] = static_cast<char>(candidate[at + 1] - 2 * sign);
        candidate[at + 2] = static_cast<char>(candidate[at + 2] + sign);
    };
    // q starts three bytes after p, so the two changes never overlap and no byte moves by more
    // than 2. A block of 700 bytes gives 241860 pairs and four sign choices for each, 967440
    // candidates; with 2 bytes of strong sum to match, about fifteen of them can be expected to
    // fit.
    for (int p = 0; p + 3 <= size; ++p)
        for (int q = p + 3; q + 3 <= size; ++q)
            for (int signs = 0; signs < 4; ++signs) {
                const int first = signs & 1 ? 1 : -1;
                const int second = signs & 2 ? 1 : -1;
                bump(p, first);
                bump(q, second);
                rsync::blockDigest(checksum, candidate.data(), size, seed, tried);
                // Just the first bytes are compared, as many as the client sends in its first
                // request. The rest of the digest may differ, and that is what the redo pass
                // relies on.
                if (std::memcmp(tried, wanted, static_cast<size_t>(length)) == 0)
                    return candidate;
                // Both changes are taken back, so the next try starts from the original block
                // again.
                bump(p, -first);
                bump(q, -second);
            }
    // Empty when no candidate fits; the caller has to check for it.
    return {};
}

// Shortened strong sums let a basis block that differs from the server's pass for it. The
// server's sender is given such a block (made for the session's seed once it is known, before
// the request reads the basis): the rebuilt file fails its digest, and the redo pass, with
// full-length sums, gets the right bytes.
TEST_P(Download, FalseBlockMatchIsRepairedByTheRedoPass)
{
    // 2100 bytes make three blocks of 700. The letters from a to z leave room for the changes of 2
    // that collidingBlock() makes.
    std::string content;
    for (int i = 0; i < 3 * 700; ++i)
        content += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    writeRemote("f.txt", content);
    writeFile(local + "/f.txt", content, kTime - 3600);

    // Listens to the status texts and swaps the basis at the start of the download proper. If it
    // gives up on the way, crafted stays false and the test fails with the strong-sum length in
    // its message.
    struct Crafter {
        void onStatus(const char* text)
        {
            if (std::string(text) != "Download starting...")
                return;
            checksum = client->getChecksum();
            // The same length the client works out for its first request: same checksum, same
            // size, three blocks.
            length = rsync::strongSumLength(checksum, content.size(), 3);
            // Up to 2 bytes the search takes well under a second; beyond, this test needs another way.
            if (length > 2)
                return;
            const std::string block = content.substr(700, 700);
            const std::string forged = collidingBlock(block, checksum, client->getChecksumSeed(), length);
            if (forged.empty())
                return;
            // Shows that the forged block really has the same rolling sum; otherwise the sender
            // would tell the two apart before looking at the strong sum.
            EXPECT_EQ(rsync::rollingSum(forged.data(), 700), rsync::rollingSum(block.data(), 700));
            crafted = true;
            // The middle block is replaced and its neighbours stay. The old date is kept, so that
            // the file is still due to be fetched.
            writeFile(basis, content.substr(0, 700) + forged + content.substr(1400), kTime - 3600);
        }
        rsync::Client* client = nullptr;
        std::string content;
        std::string basis;
        rsync::Checksum checksum = rsync::Checksum::Md5;
        int length = 0;
        bool crafted = false;
    } crafter { nullptr, content, local + "/f.txt" };

    Outcome outcome = download([&](rsync::Client& client) {
        // runDownload() creates the client, so its address is known no earlier than here; the
        // pointer is null until then.
        crafter.client = &client;
        client.statusOutport.connect(&crafter, &Crafter::onStatus);
    });
    ASSERT_TRUE(crafter.crafted) << "strong-sum length " << crafter.length;
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, 1);
    EXPECT_TRUE(readFile(local + "/f.txt") == content);
    EXPECT_TRUE(outcome.logged("RSYNC_CHECKSUM", "Failed to download 'f.txt': checksum mismatch"));
    EXPECT_TRUE(outcome.logged("RSYNC_RETRY", "Attempting to download 'f.txt' again"));
    EXPECT_EQ(treeDiff(remote, local), "");
}

TEST_P(Download, CancelEndsTheTransferPromptlyAndARerunCompletesTheMirror)
{
    writeRemote("a-small.txt", "small");
    writeRemote("big.bin", randomBytes(3 * 1024 * 1024, 9));
    writeRemote("z-after.txt", "after");
    std::atomic<int> cancelFlag { 0 };
    using SteadyClock = std::chrono::steady_clock;
    // A plain variable, written by the other thread and read here after join(), which puts the
    // write before the read.
    SteadyClock::time_point cancelledAt {};
    std::atomic<bool> cancelled { false };
    // Cancels like the application's stop button, from another thread, once part of the big
    // file has arrived.
    std::thread stopper([&] {
        // The deadline ends the thread even if the pending file never grows, so that join()
        // returns and the test fails instead of hanging.
        const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
        while (SteadyClock::now() < deadline) {
            struct stat st;
            // The pending file serves one file after the other. The small one has 5 bytes, so 256
            // KiB can just be part of the big one.
            if (::stat((local + "/.kestrune/part").c_str(), &st) == 0 && st.st_size >= 256 * 1024) {
                cancelledAt = SteadyClock::now();
                cancelFlag.store(1);
                cancelled = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The server sends at 1 MB/s, so the big file takes three seconds.
    Outcome outcome = download([](rsync::Client& client) { client.setBandwidthLimits(1024, 0); }, &cancelFlag);
    // Taken before join(), so that waiting for the thread does not count towards the time the
    // client needed to stop.
    const auto endedAt = SteadyClock::now();
    // Must come before the first assertion that can leave the test, as destroying a thread that
    // was not joined ends the whole program.
    stopper.join();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(outcome.category, "RSYNC_CANCEL");
    EXPECT_EQ(outcome.message, "The operation was cancelled by user");
    EXPECT_LT(endedAt - cancelledAt, std::chrono::seconds(1));
    // It comes before the big file in the list and was complete when the cancel came, so it stays
    // in place.
    EXPECT_EQ(readFile(local + "/a-small.txt"), "small");
    EXPECT_FALSE(fs::exists(local + "/big.bin")) << "a failure within ten seconds leaves no partial file";
    EXPECT_FALSE(fs::exists(local + "/.kestrune/part"));

    cancelFlag = 0;
    // Runs without the cancel flag and has to fetch big.bin and z-after.txt, with nothing left
    // over from the broken run in its way.
    Outcome rerun = download();
    ASSERT_EQ(rerun.failure(), "");
    EXPECT_EQ(treeDiff(remote, local), "");
}

TEST_P(Download, DecomposedNamesStayInStepWithTheServer)
{
    // The two names look alike but differ in bytes: here the accent is the separate character CC
    // 81 after the "e", while the composed form below has the single character C3 A9.
    const std::string decomposed = "Cafe\xCC\x81.txt"; // "e" + combining acute accent
    const std::string composed = "Caf\xC3\xA9.txt";
    const std::string folder = "Re\xCC\x81sume\xCC\x81";

    // A server that keeps decomposed names: the second run finds everything in place.
    writeRemote(decomposed, "decomposed");
    writeRemote(folder + "/notes.txt", "notes");
    auto deleting = [](rsync::Client& client) { client.setDeleteMode(true); };
    ASSERT_EQ(download(deleting).failure(), "");
    // If the local names were compared in another form than the server's, this run would fetch the
    // files again or delete them as vanished.
    Outcome again = download(deleting);
    ASSERT_EQ(again.failure(), "");
    EXPECT_EQ(again.count, 0);
    EXPECT_TRUE(again.deleted.empty());
    EXPECT_EQ(treeDiff(remote, local), "");

    // Composed remote names whose local copies are stored decomposed: local names are listed
    // composed in both protocols, and the stored entries are worked on in place.
    const std::string composedFolder = "R\xC3\xA9sum\xC3\xA9";
    // The second half starts afresh on both sides. The module folder itself is removed as well, so
    // it has to be made again before the daemon is asked for it.
    fs::remove_all(remote);
    makeDirs(remote);
    fs::remove_all(local);
    writeRemote(composed, "new text");
    writeRemote(composedFolder + "/notes.txt", "notes");
    writeRemote(composedFolder + "/new.txt", "new");
    writeFile(local + "/" + decomposed, "old text", kTime - 100);
    writeFile(local + "/" + folder + "/notes.txt", "notes", kTime);
    Outcome outcome = download(deleting);
    ASSERT_EQ(outcome.failure(), "");
    // The file with the new text and new.txt. The local notes.txt has the same time as the remote
    // one and is left alone, although its folder's name is stored in the other form.
    EXPECT_EQ(outcome.count, 2);
    // The new content went into the entry stored under the decomposed name; the checks below make
    // sure that no second entry appeared beside it.
    EXPECT_EQ(readFile(local + "/" + decomposed), "new text");
    EXPECT_EQ(readFile(local + "/" + folder + "/new.txt"), "new") << "beside its stored siblings";
    EXPECT_FALSE(fs::exists(local + "/" + composed)) << "no composed twin";
    EXPECT_FALSE(fs::exists(local + "/" + composedFolder)) << "no composed twin";
    EXPECT_TRUE(outcome.deleted.empty());
}

// Linux names are bytes: a remote name that is not UTF-8 is stored locally byte for byte, found
// again by the next run, and a local one is deleted when the server lacks it. None ends the run
// or reaches a record unescaped.
TEST_P(Download, NamesThatAreNotUtf8AreMirroredByteForByte)
{
    // E9 starts a three-byte sequence in UTF-8, but a dot follows, so the name is invalid; the
    // byte FF in the folder's name cannot occur in UTF-8 at all.
    const std::string latin1 = "caf\xE9.txt";
    const std::string brokenFolder = "d\xFF";
    writeRemote(latin1, "latin-1");
    writeRemote(brokenFolder + "/" + latin1, "inside");
    writeFile(local + "/local-only\xE9.txt", "gone after the run", kTime);
    auto deleting = [](rsync::Client& client) { client.setDeleteMode(true); };
    // Applied to the records of both runs, as names also show up in those of a run that fetches
    // nothing.
    auto recordsAreReadable = [](const Outcome& outcome) {
        for (const LogRecord& record : outcome.records)
            EXPECT_TRUE(rsync::isValidUtf8(record.text)) << record;
    };

    Outcome first = download(deleting);
    ASSERT_EQ(first.failure(), "");
    EXPECT_EQ(first.count, 2);
    EXPECT_EQ(treeDiff(remote, local), "");
    // The client's own list keeps the raw byte, while the record checked below shows it escaped as
    // \xE9.
    EXPECT_EQ(first.deleted, std::vector<std::string> { "local-only\xE9.txt" });
    EXPECT_TRUE(first.logged("RSYN_DELETE", "Deleted local-only\\xE9.txt"));
    EXPECT_TRUE(std::any_of(first.records.begin(), first.records.end(), [](const LogRecord& r) {
        return r.category == "RSYNC_DOWNLOAD" && r.text.starts_with("Downloaded d\\xFF/caf\\xE9.txt (");
    }));
    recordsAreReadable(first);

    Outcome again = download(deleting);
    ASSERT_EQ(again.failure(), "");
    EXPECT_EQ(again.count, 0);
    EXPECT_TRUE(again.deleted.empty());
    EXPECT_EQ(treeDiff(remote, local), "");
    recordsAreReadable(again);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Protocols, Download, testing::Values(Mode { 29, true }, Mode { 30, false }, Mode { 30, true }),
    [](const testing::TestParamInfo<Mode>& info) {
        // The framework accepts letters, digits and underscores in these names and wants them
        // unique, so the printed form of the mode, with its blank and comma, would not do.
        return "Protocol" + std::to_string(info.param.protocol) + (info.param.incremental ? "Incremental" : "");
    });

// ---------------------------------------------------------------------------------------------
// Against a scripted server

namespace {

using kestrune::test::FakeServer;
using kestrune::test::intBytes;
using kestrune::test::Peer;
using kestrune::test::varintBytes;

// The scripted server announces this seed at the start of its session, and the digests and block
// sums built below use it too. With another value on one side, good data would fail its digest.
constexpr int32_t kSeed = 0x1234;

// One protocol-30 list entry with every field present: the time is always kTime.
std::string entry(const std::string& name, uint32_t mode, uint16_t size = 0, const std::string& target = "")
{
    std::string out = "\x18";
    // The length is a single byte, so a name may have at most 255 bytes.
    out += static_cast<char>(name.size());
    out += name;
    // A zero byte, then the size with its low byte first: 2100 is 0x0834 and becomes 00 34 08.
    // Sizes above 65535 do not fit.
    out += std::string(1, '\0') + static_cast<char>(size & 0xFF) + static_cast<char>(size >> 8);
    // kTime is 0x6553F100: the top byte comes first, the other three follow from low to high. The
    // explicit length is needed because of the zero byte, at which a plain string literal would
    // end.
    out += std::string("\x65\x00\xF1\x53", 4);
    out += intBytes(static_cast<int32_t>(mode));
    // True for links: 0120777 is 0xA1FF and has both bits, while a regular file (0x81A4) has one
    // of them and a folder (0x41ED) none. A link alone carries a target, with its length in front.
    if ((mode & 0xA000) == 0xA000)
        out += varintBytes(static_cast<int32_t>(target.size())) + target;
    return out;
}

// The lists sent below mostly start with this entry, so it takes index 0 and the entries of a test
// count from 1.
const std::string kRoot = entry(".", 040755);
// A single zero byte. The scripts append the same byte after file data to end a phase, since an
// index is sent as its distance from the previous one and -1 comes out as 0.
const std::string kEndOfList(1, '\0');

std::string digestOf(const std::string& content)
{
    // The digest a real server would send after the data of a file. Scripts that want a mismatch
    // send sixteen equal letters in its place.
    rsync::FileDigest digest(rsync::Checksum::Md5Protocol30, kSeed);
    digest.update(content.data(), content.size());
    unsigned char out[16];
    digest.final(out);
    return std::string(reinterpret_cast<char*>(out), 16);
}

std::string sumHeader(int32_t count, int32_t blockLength, int32_t strongLength, int32_t remainder)
{
    // The order on the wire. Four zeros describe a file without a basis; a basis of 2000 bytes is
    // 3, 700, 16, 600, as two full blocks leave 600 bytes.
    return intBytes(count) + intBytes(blockLength) + intBytes(strongLength) + intBytes(remainder);
}

// The block sums the client sends for a local file of one block, at full length.
std::string fullSumsOf(const std::string& basis)
{
    // Holds for a basis of 1 to 700 bytes, where the remainder is the whole size. "an old basis"
    // has 12 bytes and gives the header 1, 700, 16, 12, then four bytes of rolling sum and sixteen
    // of strong sum.
    const int size = static_cast<int>(basis.size());
    unsigned char strong[16];
    rsync::blockDigest(rsync::Checksum::Md5Protocol30, basis.data(), size, kSeed, strong);
    return sumHeader(1, 700, 16, size) + intBytes(static_cast<int32_t>(rsync::rollingSum(basis.data(), size)))
        + std::string(reinterpret_cast<char*>(strong), 16);
}

std::string literal(const std::string& bytes)
{
    // In the data of a file a positive number announces that many bytes, 0 ends the file, and a
    // negative one refers to a block of the basis: -1 is block 0 and -4 is block 3.
    return intBytes(static_cast<int32_t>(bytes.size())) + bytes;
}

// The first file the server sends: the index code for `index` (the encoder starts at -1), then
// the item flags.
std::string firstReply(int index, uint16_t flags = 0x8000)
{
    // One byte holds the distance from -1: index 1 is sent as 2 and index 2 as 3. It suits the
    // small indices used here. The flags follow with the low byte first, so 0x8000 becomes 00 80.
    return std::string(1, static_cast<char>(index + 1)) + static_cast<char>(flags & 0xFF)
        + static_cast<char>(flags >> 8);
}

// Reads the client's framed output until `done` holds for everything read so far.
std::string readClientData(Peer& peer, const std::function<bool(const std::string&)>& done)
{
    // The client may cut its output into frames anywhere, so the condition looks at everything
    // collected and not at one frame. Whole frames are read, and the result can hold more than the
    // condition asked for.
    std::string data;
    while (!done(data)) {
        std::string header = peer.readExactly(4);
        uint32_t length = 0;
        // The low three bytes of the header are the length, the lowest first; the fourth byte is
        // not looked at.
        for (int i = 0; i < 3; ++i)
            length |= static_cast<uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
        data += peer.readExactly(length);
    }
    return data;
}

void openSession(Peer& peer)
{
    // The opening of every scripted session, and its order matters: greeting, session start with
    // the seed, then the client's filter list. The scripts send their frames after that.
    peer.acceptGreeting(30);
    peer.sendSessionStart(30, kSeed);
    peer.readFilterList(30);
}

// A local folder with something to lose, and beside it a folder that must never change, which
// a link inside the local folder points at.
class HostileSite {
public:
    // The outside folder gets a file named passwd, which several of the lists below try to
    // overwrite by way of a link.
    HostileSite()
    {
        writeFile(outside() + "/passwd", "root:x:0:0", kTime);
        writeFile(local() + "/kept.txt", "kept", kTime);
        makeSymlink(local() + "/out", outside());
    }

    std::string local() const { return base.path() + "/local"; }
    std::string outside() const { return base.path() + "/outside"; }

    Outcome download(FakeServer& server, int throwFrom = rsync::LOG_ERROR)
    {
        // Taken right before the run and compared in expectContained(), which therefore makes
        // sense just after this function. Tests that start the transfer in another way compare
        // snapshots of their own.
        before = snapshotTree(outside());
        return runDownload(server.port(), 30, local(), {}, nullptr, throwFrom);
    }

    // Nothing outside changed, and no pending data is left in the work folder.
    void expectContained() const
    {
        EXPECT_EQ(kestrune::test::diffTrees(before, snapshotTree(outside())), "");
        EXPECT_TRUE(fs::is_empty(local() + "/.kestrune"));
    }

private:
    TempDir base { "kestrune-hostile" };
    std::map<std::string, kestrune::test::NodeInfo> before;
};

TEST(EscapeName, ControlCharactersAndBrokenBytesBecomeVisible)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        { "plain name.txt", "plain name.txt" },
        { "Ünïcödé ñame", "Ünïcödé ñame" },
        { "line\nbreak\ttab\rreturn", "line\\nbreak\\ttab\\rreturn" },
        { "esc\x1b[2Jbell\a", "esc\\x1B[2Jbell\\x07" },
        { std::string("nul\0del\x7f", 8), "nul\\x00del\\x7F" },
        { "back\\slash", "back\\\\slash" },
        { "c1\xC2\x85next\xC2\xA0nbsp", "c1\\u0085next\xC2\xA0nbsp" },
        { "broken\xFF\xC3(", "broken\\xFF\\xC3(" },
        { "surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(rsync::escapeName(c.name), c.shown);
}

TEST(LocalGuard, FolderReplacedThroughTheGuardIsCheckedAgain)
{
    // A folder checked once is trusted, but not after the guard itself removed or replaced it
    // (or a folder above it): what stands there now may be a link out of the tree.
    struct Case {
        const char* name;
        const char* trusted; // checked through path() first
        std::function<void(const rsync::LocalGuard&, const std::string& outside)> replace;
        const char* reached;
        const char* message;
    };
    // Each row makes the guard accept a folder, swaps that folder for something else through the
    // guard, and asks for the path again. The last row removes d/e behind the guard's back and
    // then d through it, so what the guard remembers about d/e has to go together with d.
    const Case cases[] = {
        { "folder removed, link made", "d/f",
            [](const rsync::LocalGuard& g, const std::string& outside) {
                g.removePath("d/");
                g.createSymlink("d", outside);
            },
            "d/f", "through the symbolic link 'd'" },
        { "folder removed by kind, link made", "d/f",
            [](const rsync::LocalGuard& g, const std::string& outside) {
                g.removeIfKind("d/", true);
                g.createSymlink("d", outside);
            },
            "d/f", "through the symbolic link 'd'" },
        { "empty folder replaced by a file", "d/f",
            [](const rsync::LocalGuard& g, const std::string&) {
                writeFile(g.root() + "/.kestrune/part", "x");
                ASSERT_TRUE(g.replaceFile(g.root() + "/.kestrune/part", "d"));
            },
            "d/f", "as 'd' is not a folder" },
        { "folder above a trusted one removed", "d/e/f",
            [](const rsync::LocalGuard& g, const std::string& outside) {
                ::rmdir((g.root() + "/d/e").c_str());
                g.removePath("d");
                g.createSymlink("d", outside);
            },
            "d/e/f", "through the symbolic link 'd'" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TempDir base("kestrune-guard");
        const std::string root = base / "root";
        const std::string outside = base / "outside";
        makeDirs(root + "/.kestrune");
        makeDirs(root + "/" + fs::path(c.trusted).parent_path().string());
        // With this folder in place, d/e/f would resolve through the new link. The refusal must
        // therefore come from the check for links and not from a missing folder.
        makeDirs(outside + "/e");
        rsync::LocalGuard guard(root);
        // The file itself does not exist; the folders above it are what gets checked, and
        // remembered, here.
        EXPECT_NO_THROW(guard.path(c.trusted));
        c.replace(guard, outside);
        try {
            // Reaching the next line is the failure: the path was handed out without a new look at
            // the folder.
            guard.path(c.reached);
            ADD_FAILURE() << "reached '" << c.reached << "' through what replaced the folder";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, "RSYNC_UNSAFE_PATH");
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        }
    }
}

TEST(DownloadHostile, UnsafeNamesAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* name;
        std::string entry;
        std::string message;
    };
    // The messages are parts to be found in the error. Three of them include the name in quotes,
    // and the last row shows that a name from the server is escaped before it is printed.
    const Case cases[] = {
        { "absolute", entry("/etc/evil", 0100644, 4), "'/etc/evil' sent by the server: it is absolute" },
        { "parent", entry("../evil", 0100644, 4), "'../evil' sent by the server: it has a \"..\" component" },
        { "parent inside", entry("a/../../evil", 040755), "it has a \"..\" component" },
        { "empty component", entry("a//b", 0100644, 4), "it has an empty component" },
        { "trailing slash on a file", entry("a/", 0100644, 4), "it has an empty component" },
        { "dot component", entry("./sneaky", 0100644, 4), "it has a \".\" component" },
        { "second root", entry(".", 040755), "'.' sent by the server: it names the transfer root again" },
        { "NUL byte", entry(std::string("nul\0byte", 8), 0100644, 4), "it contains a NUL byte" },
        { "work folder file", entry(".kestrune/part", 0100644, 4), "it lies in the work folder .kestrune" },
        { "work folder link", entry(".kestrune", 0120777, 4, "/tmp"), "it lies in the work folder .kestrune" },
        { "control characters", entry("line\n\x1b[2J/../x", 0100644, 4), "'line\\n\\x1B[2J/../x' sent by the server" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileSite site;
        FakeServer server([&](Peer& peer) {
            openSession(peer);
            // The harmless entry comes first: refusing must happen before any of it is made.
            peer.sendFrame(7, kRoot + entry("made-too-early", 040755) + c.entry + kEndOfList);
            // Waits for the client to hang up, so the script sends nothing more and the refusal is
            // the client's own decision.
            peer.readUntilClosed();
        });
        Outcome outcome = site.download(server);
        EXPECT_EQ(outcome.category, "RSYNC_UNSAFE_NAME");
        EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
        // The whole list has to be checked before its first entry is acted on; a check made entry
        // by entry would have left this folder behind.
        EXPECT_FALSE(fs::exists(site.local() + "/made-too-early"));
        site.expectContained();
        EXPECT_EQ(server.join(), "");
    }
}

TEST(DownloadHostile, NothingIsWrittenThroughASymbolicLink)
{
    struct Case {
        const char* name;
        // A function and not a string, because the target of the link lies in the temporary folder
        // of each site, which is not known when the table is built.
        std::function<std::string(const std::string& outside)> list;
        std::string message;
    };
    // The names are well formed, so they pass the check on names. What is wrong is what stands in
    // their way on disk, put there by the same transfer in the first and third row and by the site
    // in the others.
    const Case cases[] = {
        { "link made by this transfer",
            [](const std::string& outside) { return entry("a", 0120777, 0, outside) + entry("a/passwd", 0100644, 6); },
            "Refusing to reach 'a/passwd' through the symbolic link 'a'" },
        { "link that was there before", [](const std::string&) { return entry("out/passwd", 0100644, 6); },
            "Refusing to reach 'out/passwd' through the symbolic link 'out'" },
        { "link inside a new folder",
            [](const std::string& outside) {
                return entry("d", 040755) + entry("d/l", 0120777, 0, outside) + entry("d/l/passwd", 0100644, 6);
            },
            "Refusing to reach 'd/l/passwd' through the symbolic link 'd/l'" },
        { "file used as a folder", [](const std::string&) { return entry("kept.txt/passwd", 0100644, 6); },
            "Refusing to reach 'kept.txt/passwd' as 'kept.txt' is not a folder" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileSite site;
        const std::string list = c.list(site.outside());
        FakeServer server([&](Peer& peer) {
            openSession(peer);
            peer.sendFrame(7, kRoot + list + kEndOfList);
            peer.readUntilClosed();
        });
        Outcome outcome = site.download(server);
        // Another category than for a bad name: this refusal comes when the file is about to be
        // reached, after the list was accepted.
        EXPECT_EQ(outcome.category, "RSYNC_UNSAFE_PATH");
        EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
        site.expectContained();
        EXPECT_EQ(server.join(), "");
    }
}

TEST(DownloadHostile, LinkWhereTheServerHasAFolderIsReplacedNotFollowed)
{
    HostileSite site;
    // Sorted list: "./", "out/", "out/new.txt"; the file is index 2.
    FakeServer server([&](Peer& peer) {
        openSession(peer);
        peer.sendFrame(7, kRoot + entry("out", 040755) + entry("out/new.txt", 0100644, 5) + kEndOfList);
        // The end of phase 0, then the echoes of the closing (phase 1, phase 2 and the last -1).
        peer.sendFrame(7,
            firstReply(2) + sumHeader(0, 0, 0, 0) + literal("fresh") + intBytes(0) + digestOf("fresh")
                + std::string(1, '\0') + std::string(2, '\0'));
        // Three zero bytes were sent after the data of the file, so the client has its echoes and
        // can close in good order.
        peer.readUntilClosed();
    });
    Outcome outcome = site.download(server);
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, 1);
    // The site starts with "out" as a link to the outside folder. It is now a real folder, and
    // expectContained() below shows that new.txt did not land behind the link.
    EXPECT_FALSE(fs::is_symlink(site.local() + "/out"));
    EXPECT_EQ(readFile(site.local() + "/out/new.txt"), "fresh");
    site.expectContained();
    EXPECT_EQ(server.join(), "");
}

TEST(DownloadHostile, BrokenDeltaStreamEndsTheOperationAndKeepsTheLocalFile)
{
    const std::string basis = randomBytes(2000, 3); // described as 3 blocks of 700, remainder 600
    const std::string goodHeader = sumHeader(3, 700, 16, 600);
    struct Case {
        const char* name;
        bool withBasis;
        std::string reply;
        const char* category;
        std::string message;
    };
    // Each reply is for index 1, the file "f". The blocks described are 0 to 2, so -4, which means
    // block 3, is the first one out of range. Replies that break off after the header are meant to
    // be refused before any data is read.
    const Case cases[] = {
        { "block past the described ones", true, firstReply(1) + goodHeader + literal("abc") + intBytes(-4),
            "RSYNC_TOKEN", "Received a reference to block 3 of 'f', but 3 blocks were described" },
        { "block reference without a basis", false, firstReply(1) + sumHeader(0, 0, 0, 0) + intBytes(-1), "RSYNC_TOKEN",
            "Received a reference to block 0 of 'f', but 0 blocks were described" },
        { "literal of 2 GiB", true, firstReply(1) + goodHeader + intBytes(0x7FFFFFFF), "RSYNC_TOKEN",
            "Received a literal of 2147483647 bytes for 'f', more than the largest sane chunk" },
        { "negative count", true, firstReply(1) + sumHeader(-1, 700, 16, 600), "RSYNC_SUMHEAD",
            "Received an invalid block-sum header for 'f': count -1" },
        { "enormous count", true, firstReply(1) + sumHeader(0x7FFFFFFF, 700, 16, 600), "RSYNC_SUMHEAD",
            "does not match the request: count 2147483647 instead of 3" },
        { "enormous block length", true, firstReply(1) + sumHeader(3, 1 << 30, 16, 600), "RSYNC_SUMHEAD",
            "block length 1073741824" },
        { "block length 0 with blocks", true, firstReply(1) + sumHeader(3, 0, 16, 0), "RSYNC_SUMHEAD",
            "count 3, block length 0" },
        { "strong sum longer than 16", true, firstReply(1) + sumHeader(3, 700, 17, 600), "RSYNC_SUMHEAD",
            "strong-sum length 17" },
        { "remainder above the block length", true, firstReply(1) + sumHeader(3, 700, 16, 701), "RSYNC_SUMHEAD",
            "remainder 701" },
        { "no transfer flag", true, firstReply(1, 0), "RSYNC_IFLAGS", "File 'f' not transmitted as iflags is 0" },
        { "alternate name", true, firstReply(1, 0x9000), "RSYNC_IFLAGS", "File 'f' arrived with an alternate name" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileSite site;
        // Without a basis the client describes 0 blocks, so even a reference to the first block is
        // out of range, and no file may exist under the final name afterwards.
        if (c.withBasis)
            writeFile(site.local() + "/f", basis, kTime - 100);
        FakeServer server([&](Peer& peer) {
            openSession(peer);
            peer.sendFrame(7, kRoot + entry("f", 0100644, 2100) + kEndOfList);
            // Sent without waiting for the client's request. That works because goodHeader is what
            // the client will describe for 2000 bytes.
            peer.sendFrame(7, c.reply);
            peer.readUntilClosed();
        });
        Outcome outcome = site.download(server);
        EXPECT_EQ(outcome.category, c.category);
        EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
        // With a basis the old content must be untouched; without one there is no file to read, so
        // two empty strings are compared.
        EXPECT_EQ(c.withBasis ? readFile(site.local() + "/f") : "", c.withBasis ? basis : "");
        EXPECT_EQ(fs::exists(site.local() + "/f"), c.withBasis) << "no half-written file under the final name";
        site.expectContained();
        EXPECT_EQ(server.join(), "");
    }
}

TEST(DownloadHostile, IndicesTheClientDidNotAskForAreRefused)
{
    struct Case {
        const char* name;
        std::string index;
        std::string message;
    };
    // The byte is the index plus one: 1 stands for index 0, the root, and 6 for index 5. The list
    // has just the indices 0 and 1.
    const Case cases[] = {
        { "the root folder", std::string(1, '\x01'), "Received an index that was not requested: 0" },
        { "past the end of the list", std::string(1, '\x06'), "Received an out-of-bound index: 5" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileSite site;
        FakeServer server([&](Peer& peer) {
            openSession(peer);
            peer.sendFrame(7, kRoot + entry("f", 0100644, 5) + kEndOfList);
            peer.sendFrame(7, c.index + "\x00\x80" + sumHeader(0, 0, 0, 0) + literal("hello") + intBytes(0));
            peer.readUntilClosed();
        });
        Outcome outcome = site.download(server);
        EXPECT_EQ(outcome.category, "RSYNC_INDEX");
        EXPECT_EQ(outcome.message, c.message);
        // The list did offer "f", but no data came under its index, so it must not have been
        // created.
        EXPECT_FALSE(fs::exists(site.local() + "/f"));
        site.expectContained();
        EXPECT_EQ(server.join(), "");
    }
}

// Under the application's bridge, which throws from ERROR up: a mismatch is a warning, and the
// redo phase asks for the file again with the basis's sums at full length.
TEST(DownloadHostile, DigestFailureIsRetriedOnceWithFullLengthSums)
{
    HostileSite site;
    const std::string content = "the right content";
    writeFile(site.local() + "/f", "an old basis", kTime - 100);
    FakeServer server([&](Peer& peer) {
        openSession(peer);
        peer.sendFrame(7, kRoot + entry("f", 0100644, static_cast<uint16_t>(content.size())) + kEndOfList);
        // Phase 0: the right bytes under a wrong digest, then the end of the phase.
        peer.sendFrame(7,
            firstReply(1) + sumHeader(1, 700, 16, 12) + literal(content) + intBytes(0) + std::string(16, 'x')
                + kEndOfList);
        // Phase 1 asks for index 1 again (difference 0) with full-length sums, then ends.
        const std::string again = std::string("\xFE\x00\x00\x00\x80", 5);
        // The leading FE marks the longer form of an index, then come the difference and the
        // flags. The zero byte at the end is the client's end of phase 1, so a match means that
        // the complete request is in.
        const std::string redo = again + fullSumsOf("an old basis") + std::string(1, '\0');
        // The script answers after the request with full-length sums has arrived. If the client
        // never asked again, this would wait in vain and the test would fail.
        readClientData(peer, [&](const std::string& data) { return data.find(redo) != std::string::npos; });
        // The end of phase 1, then the echo of the closing (the last -1).
        peer.sendFrame(7,
            again + sumHeader(1, 700, 16, 12) + literal(content) + intBytes(0) + digestOf(content) + kEndOfList
                + std::string(1, '\0'));
        peer.readUntilClosed();
    });
    Outcome outcome = site.download(server);
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, 1);
    EXPECT_TRUE(std::any_of(outcome.records.begin(), outcome.records.end(), [](const LogRecord& r) {
        return r == LogRecord { "RSYNC_CHECKSUM", rsync::LOG_WARNING, "Failed to download 'f': checksum mismatch" };
    }));
    EXPECT_TRUE(outcome.logged("RSYNC_RETRY", "Attempting to download 'f' again"));
    EXPECT_EQ(readFile(site.local() + "/f"), content);
    struct stat st;
    ASSERT_EQ(::stat((site.local() + "/f").c_str(), &st), 0);
    // The time comes from the list and must also be set on a file that went through the redo
    // phase.
    EXPECT_EQ(st.st_mtime, kTime);
    site.expectContained();
    EXPECT_EQ(server.join(), "");
}

// A file that fails its digest in the redo phase as well is not put in place; the other files
// are, and the run ends incomplete.
TEST(DownloadHostile, DigestFailingTwiceMakesTheRunIncomplete)
{
    HostileSite site;
    writeFile(site.local() + "/f", "an old basis", kTime - 100);
    FakeServer server([&](Peer& peer) {
        openSession(peer);
        // Sorted list: "./", "f", "g".
        peer.sendFrame(7, kRoot + entry("f", 0100644, 3) + entry("g", 0100644, 4) + kEndOfList);
        // Two files in one frame: "f" with a wrong digest, then "g", whose index is sent as a step
        // of 1 from the previous one, with a right digest.
        peer.sendFrame(7,
            firstReply(1) + sumHeader(1, 700, 16, 12) + literal("new") + intBytes(0) + std::string(16, 'x')
                + std::string("\x01\x00\x80", 3) + sumHeader(0, 0, 0, 0) + literal("good") + intBytes(0)
                + digestOf("good") + kEndOfList);
        // Index 1 after index 2: the long form with the absolute value.
        const std::string again = std::string("\xFE\x80\x01\x00\x00\x00\x80", 7);
        // Going back from index 2 to 1 cannot be written as a forward step, so this request starts
        // with seven bytes where the test above has five.
        const std::string redo = again + fullSumsOf("an old basis") + std::string(1, '\0');
        readClientData(peer, [&](const std::string& data) { return data.find(redo) != std::string::npos; });
        peer.sendFrame(7,
            again + sumHeader(1, 700, 16, 12) + literal("new") + intBytes(0) + std::string(16, 'y') + kEndOfList
                + std::string(1, '\0'));
        peer.readUntilClosed();
    });
    Outcome outcome = site.download(server);
    EXPECT_EQ(outcome.category, "RSYNC_PARTIAL");
    EXPECT_EQ(outcome.message, "1 file failed its checksum twice and was not downloaded: '" + site.local() + "/f'");
    // One warning for each phase. Neither is an error, as that would throw at once and "g" might
    // never be finished.
    EXPECT_EQ(std::count_if(outcome.records.begin(), outcome.records.end(),
                  [](const LogRecord& r) { return r.category == "RSYNC_CHECKSUM" && r.level == rsync::LOG_WARNING; }),
        2);
    EXPECT_EQ(readFile(site.local() + "/f"), "an old basis");
    EXPECT_EQ(readFile(site.local() + "/g"), "good");
    // "f" must not be listed as updated, since its old content is still in place.
    EXPECT_EQ(outcome.updated, std::vector<std::string> { site.local() + "/g" });
    site.expectContained();
    EXPECT_EQ(server.join(), "");
}

// The same through kestrune-sync, whose receiver ends the run at the first ERROR: a file whose
// digest fails once arrives in the redo phase (exit 0); one that fails twice is named and the
// run is incomplete (exit 1).
TEST(DownloadHostile, ToolFetchesAMismatchedFileAgainAndNamesASecondFailure)
{
    struct Case {
        const char* name;
        bool secondDigestRight;
        int status;
        const char* content;
        const char* said;
    };
    // The last column is a part of what the tool prints: the warning in the first row, the final
    // error in the second, cut off before the path, which changes from run to run.
    const Case cases[] = {
        { "fails once", true, 0, "new", "WARNING RSYNC_CHECKSUM Failed to download 'f': checksum mismatch" },
        { "fails twice", false, 1, "an old basis",
            "kestrune-sync: RSYNC_PARTIAL: 1 file failed its checksum twice and was not downloaded: '" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileSite site;
        writeFile(site.local() + "/f", "an old basis", kTime - 100);
        makeDirs(site.local() + "/.kestrune");
        FakeServer server([&](Peer& peer) {
            openSession(peer);
            peer.sendFrame(7, kRoot + entry("f", 0100644, 3) + kEndOfList);
            peer.sendFrame(7,
                firstReply(1) + sumHeader(1, 700, 16, 12) + literal("new") + intBytes(0) + std::string(16, 'x')
                    + kEndOfList);
            const std::string again = std::string("\xFE\x00\x00\x00\x80", 5);
            const std::string redo = again + fullSumsOf("an old basis") + std::string(1, '\0');
            readClientData(peer, [&](const std::string& data) { return data.find(redo) != std::string::npos; });
            peer.sendFrame(7,
                again + sumHeader(1, 700, 16, 12) + literal("new") + intBytes(0)
                    + (c.secondDigestRight ? digestOf("new") : std::string(16, 'y')) + kEndOfList
                    + std::string(1, '\0'));
            peer.readUntilClosed();
        });
        // The error output is joined to the standard output, so that the text can be found
        // whichever of the two the tool writes it to.
        const std::string command = KESTRUNE_SYNC_PROGRAM " download rsync://127.0.0.1:" + std::to_string(server.port())
            + "/files/ " + site.local() + "/ 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        // Reads until the tool closes its end. Waiting for it with output left in the pipe could
        // block both sides.
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        const int status = ::pclose(pipe);
        // pclose() returns a wait status, not an exit code. A tool that died from a signal has no
        // exit code, so that is ruled out first.
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_EQ(readFile(site.local() + "/f"), c.content);
        EXPECT_EQ(server.join(), "");
    }
}

TEST(DownloadHostile, FailureAfterTenSecondsKeepsThePartialDataForTheNextRun)
{
    HostileSite site;
    FakeServer server(
        [&](Peer& peer) {
            openSession(peer);
            peer.sendFrame(7, kRoot + entry("f", 0100644, 100) + kEndOfList);
            // Twelve bytes of the 100 announced, then silence: the file is started but neither
            // ended nor given a digest.
            peer.sendFrame(7, firstReply(1) + sumHeader(0, 0, 0, 0) + literal("partial data"));
            // Whole seconds are compared, so more than eleven must pass to be past ten for sure.
            std::this_thread::sleep_for(std::chrono::milliseconds(11200));
            peer.sendFrame(7, intBytes(-1)); // a block reference, but no blocks were described
            peer.readUntilClosed();
        },
        30);
    Outcome outcome = site.download(server);
    EXPECT_EQ(outcome.category, "RSYNC_TOKEN");
    // Unlike a failure in the first ten seconds, which leaves nothing behind, this one puts the
    // twelve bytes under the final name.
    EXPECT_EQ(readFile(site.local() + "/f"), "partial data");
    struct stat st;
    ASSERT_EQ(::lstat((site.local() + "/f").c_str(), &st), 0);
    // One second before the epoch. The remote time is then newer by far more than one second,
    // which is the rule that decides whether a file is fetched.
    EXPECT_EQ(st.st_mtime, -1) << "dated 1969 so that the next run fetches it again";
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    site.expectContained();
    EXPECT_EQ(server.join(), "");
}

TEST(DownloadHostile, GoodbyeFollowsTheServersLastEcho)
{
    // A real sender reads the goodbye only after it has echoed the end of its phases; one sent
    // earlier would be lost on it. Nothing to transfer here, so all three phase ends come at the
    // close.
    HostileSite site;
    std::string markers;
    std::string goodbye;
    FakeServer server([&](Peer& peer) {
        openSession(peer);
        peer.sendFrame(7, kRoot + entry("d", 040755) + kEndOfList);
        // Waits for the three phase ends before a single echo is sent. The exact comparison after
        // the run also shows that no file was requested.
        markers = readClientData(peer, [](const std::string& data) { return data.size() >= 3; });
        peer.sendFrame(7, std::string(3, '\0'));
        goodbye = readClientData(peer, [](const std::string& data) { return !data.empty(); });
        peer.readUntilClosed();
    });
    Outcome outcome = site.download(server);
    ASSERT_EQ(outcome.failure(), "");
    // Joined before the two strings are looked at, as the server's thread writes them.
    EXPECT_EQ(server.join(), "");
    EXPECT_EQ(markers, std::string(3, '\0'));
    EXPECT_EQ(goodbye, std::string(1, '\0'));
}

TEST(DownloadHostile, ServerIoErrorKeepsEveryLocalFile)
{
    // A server that could not read part of its folder says so after the list, and what it left
    // out would look vanished: with deletion on, no local file may go, and the run is not done.
    HostileSite site;
    const auto before = snapshotTree(site.local());
    FakeServer server([&](Peer& peer) {
        openSession(peer);
        peer.sendFrame(7, kRoot + entry("d", 040755) + kEndOfList);
        // The other frames carry the tag 7 for plain data; the added 22 makes this one a message,
        // the I/O error report, with the value 1.
        peer.sendFrame(7 + 22, intBytes(1));
        readClientData(peer, [](const std::string& data) { return data.size() >= 3; });
        peer.sendFrame(7, std::string(3, '\0'));
        readClientData(peer, [](const std::string& data) { return !data.empty(); });
        peer.readUntilClosed();
    });
    // Calls runDownload() directly, as the site's own download() takes no settings and deletion
    // has to be switched on. The site's files are not in the server's list, so without the report
    // they would be deleted.
    Outcome outcome
        = runDownload(server.port(), 30, site.local(), [](rsync::Client& client) { client.setDeleteMode(true); });
    EXPECT_EQ(server.join(), "");
    EXPECT_EQ(outcome.category, "RSYNC_PARTIAL");
    EXPECT_NE(outcome.message.find("nothing was deleted locally"), std::string::npos) << outcome.message;
    EXPECT_TRUE(outcome.deleted.empty());
    // The folder named in the list is still created. It is taken away again so that the rest can
    // be compared with the state before the run.
    fs::remove(site.local() + "/d");
    EXPECT_EQ(kestrune::test::diffTrees(before, snapshotTree(site.local())), "");
}

TEST(DownloadHostile, EmptyListEndsTheCallAtOnce)
{
    HostileSite site;
    const auto before = snapshotTree(site.local());
    std::string afterList;
    FakeServer server([&](Peer& peer) {
        openSession(peer);
        // Not even the root is in this list, unlike in the other scripts, so there is nothing to
        // compare, request or close phases for.
        peer.sendFrame(7, kEndOfList);
        // Collects whatever the client sends between the list and its hanging up, which has to be
        // nothing.
        afterList = peer.readUntilClosed();
    });
    Outcome outcome = site.download(server);
    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(outcome.count, 0);
    EXPECT_EQ(server.join(), "");
    EXPECT_EQ(afterList, "") << "no requests and no end markers";
    EXPECT_EQ(kestrune::test::diffTrees(before, snapshotTree(site.local())), "");
}

} // namespace
