// Upload against Debian's rsync daemon on loopback, offering protocol 29 and 30, with incremental
// recursion offered and not; the module folder on disk is the ground truth. Requests a real
// server never sends come from a scripted peer.
#include "rsync/delta.h"
#include "rsync/file_system.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/scripted_io.h"
#include "support/tree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using kestrune::test::DaemonModule;
using kestrune::test::diffTrees;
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

constexpr int64_t kOld = 1500000000;
constexpr int64_t kNew = 1600000000;
constexpr const char* kModule = "mod";

struct Outcome {
    int files = -1;
    int64_t total = -1;
    int64_t physical = -1;
    int64_t logical = -1;
    int64_t skipped = -1;
    std::vector<std::string> deleted;
    std::vector<std::string> updated;
    std::vector<LogRecord> records;
    // "CATEGORY: message" when the operation ended with an exception.
    std::string failure;

    bool logged(const std::string& category, const std::string& text) const
    {
        return std::any_of(records.begin(), records.end(),
            [&](const LogRecord& r) { return r.category == category && r.text == text; });
    }

    // "on" or "off" as the session agreed; "" when incremental recursion was not offered.
    std::string recursionMode() const
    {
        const std::string lead = "Incremental recursion: ";
        for (const LogRecord& r : records)
            if (r.category == "RSYNC_NEGOTIATE" && r.text.starts_with(lead))
                return r.text.substr(lead.size());
        return "";
    }
};

struct Options {
    bool deleteMode = false;
    std::string includes = {};
    std::string excludes = {};
    const std::set<std::string>* changed = nullptr;
    std::atomic<int>* cancelFlag = nullptr;
    int uploadLimit = 0;
    std::function<void(rsync::Client&)> prepare = {};
};

// The protocol offered, and whether the client offers incremental recursion.
struct Mode {
    int protocol;
    bool incremental;

    // The mode a full upload runs in: the server agrees whenever it is offered at protocol 30.
    std::string expectedRecursion() const { return !incremental ? "" : protocol == 30 ? "on" : "off"; }
};

class Upload : public testing::TestWithParam<Mode> {
protected:
    static void SetUpTestSuite() { daemon.start({ { kModule } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override { KESTRUNE_REQUIRE_SUITE_DAEMON(daemon); }

    int protocol() const { return GetParam().protocol; }

    // A folder of the module of its own for each test and mode.
    std::string remoteName(const std::string& what) const
    {
        return what + std::to_string(protocol()) + (GetParam().incremental ? "i" : "") + "/";
    }
    std::string remoteDir(const std::string& what) const
    {
        return daemon->modulePath(kModule) + "/" + remoteName(what);
    }

    Outcome upload(const std::string& localPath, const std::string& remotePath, const Options& options = {}) const
    {
        Outcome outcome;
        LogCapture log;
        rsync::SocketIO io;
        io.setConnectInfo("127.0.0.1", daemon->port(), "", "", kModule);
        rsync::Client client(&io, "rsync", protocol(), options.cancelFlag);
        client.setIncrementalRecursion(GetParam().incremental);
        std::atomic<int64_t> total { -1 }, physical { -1 }, logical { -1 }, skipped { -1 };
        client.setStatistics(&total, &physical, &logical, &skipped);
        client.setDeleteMode(options.deleteMode);
        client.setIncludePatterns(options.includes);
        client.setExcludePatterns(options.excludes);
        client.setBandwidthLimits(0, options.uploadLimit);
        if (options.prepare)
            options.prepare(client);
        try {
            outcome.files = client.upload(localPath.c_str(), remotePath.c_str(), options.changed);
        } catch (const rsync::Exception& e) {
            outcome.failure = std::string(e.category) + ": " + e.message;
        }
        outcome.total = total;
        outcome.physical = physical;
        outcome.logical = logical;
        outcome.skipped = skipped;
        outcome.deleted = client.getDeletedFiles();
        outcome.updated = client.getUpdatedFiles();
        io.close();
        outcome.records = log.records;
        return outcome;
    }

    static SuiteDaemon daemon;
};

SuiteDaemon Upload::daemon;

std::set<std::string> keysOf(const std::map<std::string, kestrune::test::NodeInfo>& tree)
{
    std::set<std::string> keys;
    for (const auto& [name, info] : tree)
        keys.insert(name);
    return keys;
}

TEST_P(Upload, FreshTreeArrivesWholeAndASecondRunSendsNothing)
{
    TempDir local;
    writeFile(local / "top.txt", "top level\n", kNew);
    writeFile(local / "empty.txt", "", kNew);
    writeFile(local / "one-block.bin", randomBytes(700, 1), kNew);
    writeFile(local / "many-blocks.bin", randomBytes(300000, 2), kNew);
    writeFile(local / "with blank.txt", "blank", kNew);
    writeFile(local / "n\u00E4he/\u00FCber.txt", "non-ASCII", kNew);
    writeFile(local / "nested/deeper/leaf.bin", randomBytes(5000, 3), kNew);
    makeDirs(local / "nested/empty-folder");
    makeSymlink(local / "nested/link", "../top.txt");
    makeSymlink(local / "dangling", "nowhere/at/all");
    // "e" and a combining acute accent, as macOS stores names; composed it is one character.
    const std::string decomposed = "cafe\u0301.txt";
    const std::string composed = "caf\u00E9.txt";
    writeFile(local / decomposed, "decomposed", kNew);

    Outcome first = upload(local.path() + "/", remoteName("fresh"));
    ASSERT_EQ(first.failure, "");
    EXPECT_EQ(first.recursionMode(), GetParam().expectedRecursion());
    EXPECT_EQ(first.files, 8);
    EXPECT_EQ(first.logical, 10 + 700 + 300000 + 5 + 9 + 5000 + 10);
    EXPECT_GT(first.physical, first.logical);
    EXPECT_EQ(first.skipped, 0) << "new links and folders come back as requests without data";

    // Listed composed in both protocols.
    auto expected = snapshotTree(local.path());
    expected[composed] = expected[decomposed];
    expected.erase(decomposed);
    EXPECT_EQ(diffTrees(expected, snapshotTree(remoteDir("fresh"))), "");

    Outcome second = upload(local.path() + "/", remoteName("fresh"));
    ASSERT_EQ(second.failure, "");
    EXPECT_EQ(second.files, 0);
    EXPECT_EQ(second.physical, 0);
    EXPECT_EQ(second.logical, 0);
    EXPECT_EQ(second.skipped, second.total);
    EXPECT_EQ(second.total, first.total);
    EXPECT_EQ(diffTrees(expected, snapshotTree(remoteDir("fresh"))), "");
}

// The session ends the way the server expects: it reads everything the client sent before it
// exits, so its kernel closes the connection cleanly instead of resetting it.
TEST_P(Upload, ServerReadsTheWholeClosingBeforeItExits)
{
    TempDir local;
    writeFile(local / "a.txt", "a\n", kNew);
    for (const char* round : { "fresh", "unchanged" }) {
        SCOPED_TRACE(round);
        Outcome outcome = upload(local.path() + "/", remoteName("closing"));
        ASSERT_EQ(outcome.failure, "");
        for (const LogRecord& record : outcome.records)
            EXPECT_NE(record.category, "SOCKET_CLOSE") << record;
    }
}

// The server holds an older copy; its blocks are found in the new one. The server picks 700-byte
// blocks below 490000 bytes, so the small cases know their exact token bytes.
TEST_P(Upload, DeltaAgainstTheServersCopy)
{
    const std::string big = randomBytes(3 * 1024 * 1024, 10);
    std::string bigChanged = big;
    for (size_t at : { size_t(1000), size_t(1500000), big.size() - 5000 })
        bigChanged.replace(at, 64, randomBytes(64, static_cast<uint32_t>(at)));
    bigChanged.insert(2000000, "inserted bytes shift everything after them");

    const std::string blocks = randomBytes(10 * 700 + 300, 11); // ten blocks and a 300-byte tail
    std::string firstBlockChanged = blocks;
    firstBlockChanged[5] ^= 0x55;

    struct Case {
        const char* name;
        std::string server;
        std::string local;
        int64_t physical; // -1: only "much less than logical"
    };
    const Case cases[] = {
        { "identical copy: references only, the tail one too", blocks, blocks, 11 * 4 + 16 },
        { "first block changed, last partial block matches", blocks, firstBlockChanged, (700 + 4) + 10 * 4 + 16 },
        { "shorter than one block", randomBytes(300, 12), "ten bytes!", 14 + 16 },
        { "large file changed in a few places", big, bigChanged, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir local;
        const std::string folder = remoteDir("delta");
        writeFile(folder + "file.bin", c.server, kOld);
        writeFile(local / "file.bin", c.local, kNew);

        Outcome outcome = upload(local.path() + "/", remoteName("delta"));
        ASSERT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.files, 1);
        EXPECT_EQ(outcome.logical, static_cast<int64_t>(c.local.size()));
        if (c.physical >= 0)
            EXPECT_EQ(outcome.physical, c.physical);
        else
            EXPECT_LT(outcome.physical * 100, outcome.logical);
        EXPECT_TRUE(readFile(folder + "file.bin") == c.local) << "the server's copy is not byte-identical";
    }
}

TEST_P(Upload, DeletionOnTheServerIsPropagatedAndReported)
{
    TempDir local;
    writeFile(local / "keep.txt", "keep", kNew);
    writeFile(local / "sub/keep.txt", "keep too", kNew);
    const std::string folder = remoteDir("delete");
    writeFile(folder + "keep.txt", "keep", kNew);
    writeFile(folder + "gone.txt", "gone", kOld);
    writeFile(folder + "sub/gone.bin", "gone", kOld);
    writeFile(folder + "old-folder/inner.txt", "gone", kOld);

    Outcome outcome = upload(local.path() + "/", remoteName("delete"), { .deleteMode = true });
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(folder)), "");
    const std::set<std::string> deleted(outcome.deleted.begin(), outcome.deleted.end());
    EXPECT_EQ(deleted, (std::set<std::string> { "gone.txt", "sub/gone.bin", "old-folder/inner.txt", "old-folder/" }));
    EXPECT_TRUE(outcome.logged("RSYN_DELETE", "Deleted gone.txt remotely"));
}

// A tree of many lists: folders deep and wide, empty ones, and more entries than go ahead of the
// server's requests. With deletion on, the server deletes in nested folders what the tree lacks
// and spares what the patterns exclude; a second run changes nothing.
TEST_P(Upload, DeepAndWideTreeWithDeletionsInNestedFoldersAndExcludes)
{
    TempDir local;
    std::string deep = "deep";
    for (int level = 0; level < 12; ++level) {
        writeFile(local / (deep + "/level" + std::to_string(level) + ".txt"), deep, kNew);
        deep += "/d" + std::to_string(level);
    }
    makeDirs(local / deep);
    for (int folder = 0; folder < 50; ++folder)
        for (int file = 0; file < 40; ++file)
            writeFile(local / ("wide/f" + std::to_string(folder) + "/" + std::to_string(file) + ".txt"),
                std::to_string(folder * 100 + file), kNew);
    makeDirs(local / "wide/empty");
    makeDirs(local / "wide/f7/empty/emptier");
    writeFile(local / "wide/f3/scratch.tmp", "excluded", kNew);
    writeFile(local / "cache/blob.bin", "excluded", kNew);
    const int files = 12 + 50 * 40;

    const std::string folder = remoteDir("wide");
    writeFile(folder + "wide/f5/stale.txt", "stale", kOld);
    writeFile(folder + "wide/gone/inner/x.txt", "stale", kOld);
    writeFile(folder + "deep/d0/d1/d2/stale.txt", "stale", kOld);
    writeFile(folder + "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/stale/y.txt", "stale", kOld);
    writeFile(folder + "wide/f9/kept.tmp", "excluded on the server", kOld);
    writeFile(folder + "cache/server.bin", "excluded on the server", kOld);

    // A deletion limit makes the upload count the deletions from a walk of its own first.
    const Options options { .deleteMode = true, .excludes = "*.tmp /cache", .prepare = [](rsync::Client& c) {
                               c.setDeletionLimit({ .maxDeletions = 100 });
                           } };
    Outcome first = upload(local.path() + "/", remoteName("wide"), options);
    ASSERT_EQ(first.failure, "");
    EXPECT_EQ(first.recursionMode(), GetParam().expectedRecursion());
    EXPECT_EQ(first.files, files);
    EXPECT_EQ(std::set<std::string>(first.deleted.begin(), first.deleted.end()),
        (std::set<std::string> { "wide/f5/stale.txt", "wide/gone/inner/x.txt", "wide/gone/inner/", "wide/gone/",
            "deep/d0/d1/d2/stale.txt", "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/stale/y.txt",
            "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/stale/" }));

    auto expected = snapshotTree(local.path());
    expected.erase("wide/f3/scratch.tmp");
    expected.erase("cache/blob.bin");
    const auto arrived = snapshotTree(folder);
    for (const char* kept : { "wide/f9/kept.tmp", "cache/server.bin" }) {
        EXPECT_EQ(arrived.count(kept), 1u) << kept << " is excluded and was deleted";
        expected[kept] = arrived.count(kept) ? arrived.at(kept) : kestrune::test::NodeInfo {};
    }
    expected["cache"] = arrived.count("cache") ? arrived.at("cache") : kestrune::test::NodeInfo {};
    EXPECT_EQ(diffTrees(expected, arrived), "");

    Outcome second = upload(local.path() + "/", remoteName("wide"), options);
    ASSERT_EQ(second.failure, "");
    EXPECT_EQ(second.files, 0);
    EXPECT_TRUE(second.deleted.empty());
    EXPECT_EQ(second.skipped, second.total);
    EXPECT_EQ(diffTrees(expected, snapshotTree(folder)), "");
}

// A snapshot names the previous one with --link-dest: the server links the files that did not
// change, in nested folders too, and copies the ones that did.
TEST_P(Upload, SnapshotLinksTheUnchangedFilesOfThePreviousOne)
{
    TempDir local;
    writeFile(local / "same.txt", "same", kOld);
    writeFile(local / "docs/deep/same.bin", randomBytes(5000, 40), kOld);
    writeFile(local / "docs/changes.txt", "before", kOld);
    const std::string root = remoteName("snapshots");
    Outcome first = upload(local.path() + "/", root + "s1/");
    ASSERT_EQ(first.failure, "");

    writeFile(local / "docs/changes.txt", "after", kNew);
    Outcome second
        = upload(local.path() + "/", root + "s2/", { .prepare = [](rsync::Client& c) { c.addLinkDest("../s1"); } });
    ASSERT_EQ(second.failure, "");
    EXPECT_EQ(second.recursionMode(), GetParam().expectedRecursion());
    EXPECT_EQ(second.files, 1);

    const std::string base = daemon->modulePath(kModule) + "/" + root;
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(base + "s2")), "");
    auto inode = [](const std::string& path) {
        struct stat st { };
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    for (const char* name : { "same.txt", "docs/deep/same.bin" })
        EXPECT_EQ(inode(base + "s2/" + name), inode(base + "s1/" + name)) << name << " was not linked";
    EXPECT_NE(inode(base + "s2/docs/changes.txt"), inode(base + "s1/docs/changes.txt"));
}

TEST_P(Upload, PatternsLimitWhatIsSent)
{
    TempDir local;
    for (const char* name : { "a.txt", "b.tmp", "docs/c.txt", "docs/d.tmp", "docs/deep/e.txt", "photos/x.jpg" })
        writeFile(local / name, name, kNew);

    struct Case {
        const char* name;
        std::string includes;
        std::string excludes;
        std::set<std::string> arrived;
    };
    const Case cases[] = {
        { "unanchored exclude", "", "*.tmp",
            { "a.txt", "docs", "docs/c.txt", "docs/deep", "docs/deep/e.txt", "photos", "photos/x.jpg" } },
        { "anchored include", "/docs", "", { "docs", "docs/c.txt", "docs/d.tmp", "docs/deep", "docs/deep/e.txt" } },
        { "include and exclude", "*.txt", "/docs/deep", { "a.txt", "docs", "docs/c.txt", "photos" } },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string remote = remoteName("patterns" + std::to_string(n++));
        Outcome outcome = upload(local.path() + "/", remote, { .includes = c.includes, .excludes = c.excludes });
        ASSERT_EQ(outcome.failure, "");
        EXPECT_EQ(keysOf(snapshotTree(daemon->modulePath(kModule) + "/" + remote)), c.arrived);
    }
}

TEST_P(Upload, ChangedPathsBringTheirFoldersAlong)
{
    TempDir local;
    writeFile(local / "docs/a/b.txt", "changed", kNew);
    writeFile(local / "docs/a/other.txt", "not changed", kNew);
    writeFile(local / "docs/c.txt", "not changed", kNew);
    writeFile(local / "top.txt", "not changed", kNew);
    const std::set<std::string> changed { "/docs/a/b.txt", "/no/such/file.txt" };

    Outcome outcome = upload(local.path() + "/", remoteName("changed"), { .changed = &changed });
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.recursionMode(), "") << "a list of changed paths goes whole";
    EXPECT_EQ(outcome.files, 1);
    EXPECT_EQ(outcome.updated, std::vector<std::string> { local / "docs/a/b.txt" });
    EXPECT_EQ(keysOf(snapshotTree(remoteDir("changed"))), (std::set<std::string> { "docs", "docs/a", "docs/a/b.txt" }));
    EXPECT_EQ(readFile(remoteDir("changed") + "docs/a/b.txt"), "changed");
}

// Linux names are bytes. One that is not UTF-8 is sent as it is stored, never composed, and never
// ends the run; records show it escaped. A changed path is named as the full walk names it, and
// so is the include rule the worker makes of it: the two kinds of upload keep one copy on the
// server, and the deletion of a changed-files upload spares the unchanged files beside it.
TEST_P(Upload, NamesArriveComposedOrByteForByteInFullAndChangedUploads)
{
    const std::string latin1 = "caf\xE9.txt";
    const std::string brokenFolder = "d\xFF";
    const std::string decomposed = "Re\xCC\x81sume\xCC\x81";
    const std::string composed = "R\xC3\xA9sum\xC3\xA9";
    TempDir local;
    writeFile(local / latin1, "latin-1", kNew);
    writeFile(local / (brokenFolder + "/" + latin1), "inside", kNew);
    writeFile(local / (decomposed + "/notes.txt"), "notes", kNew);
    writeFile(local / (decomposed + "/other.txt"), "other", kNew);
    const std::string folder = remoteDir("names");

    auto expectedTree = [&] {
        auto tree = snapshotTree(local.path());
        for (const std::string& name : { decomposed, decomposed + "/notes.txt", decomposed + "/other.txt" }) {
            tree[composed + name.substr(decomposed.size())] = tree[name];
            tree.erase(name);
        }
        return tree;
    };
    auto recordsAreReadable = [](const Outcome& outcome) {
        for (const LogRecord& record : outcome.records)
            EXPECT_TRUE(rsync::isValidUtf8(record.text)) << record;
    };

    Outcome full = upload(local.path() + "/", remoteName("names"));
    ASSERT_EQ(full.failure, "");
    EXPECT_EQ(full.files, 4);
    EXPECT_EQ(diffTrees(expectedTree(), snapshotTree(folder)), "");
    EXPECT_TRUE(std::any_of(full.records.begin(), full.records.end(), [](const LogRecord& r) {
        return r.category == "RSYNC_UPLOAD" && r.text.starts_with("Uploaded d\\xFF/caf\\xE9.txt (");
    }));
    recordsAreReadable(full);

    // Changed files, named as the watcher reports them (as stored), passed the way the worker
    // passes them: as the upload's file set and as include rules, with deletion on.
    writeFile(local / latin1, "latin-1, changed", kNew + 10);
    writeFile(local / (decomposed + "/notes.txt"), "notes, changed", kNew + 10);
    const std::set<std::string> changed { "/" + latin1, "/" + decomposed + "/notes.txt" };
    Outcome partial = upload(local.path() + "/", remoteName("names"),
        { .deleteMode = true, .changed = &changed, .prepare = [&](rsync::Client& c) {
             c.setIncludedFiles(std::vector<std::string>(changed.begin(), changed.end()));
         } });
    ASSERT_EQ(partial.failure, "");
    EXPECT_EQ(partial.files, 2);
    EXPECT_TRUE(partial.deleted.empty());
    EXPECT_EQ(diffTrees(expectedTree(), snapshotTree(folder)), "") << "no twin, no unchanged file deleted";
    recordsAreReadable(partial);

    Outcome again = upload(local.path() + "/", remoteName("names"), { .deleteMode = true });
    ASSERT_EQ(again.failure, "");
    EXPECT_EQ(again.files, 0);
    EXPECT_TRUE(again.deleted.empty());
    EXPECT_EQ(diffTrees(expectedTree(), snapshotTree(folder)), "");
}

// A path that is not a folder names a single file. The module's top folder is named by an
// empty remote path or by "./".
TEST_P(Upload, SingleFile)
{
    const std::string module = daemon->modulePath(kModule) + "/";
    const std::string p = std::to_string(protocol()) + (GetParam().incremental ? "i" : "");
    struct Case {
        std::string remote;
        std::string file;
        std::string arrivesAt;
    };
    const Case cases[] = {
        { remoteName("single"), "alone.txt", remoteDir("single") + "alone.txt" },
        { "", "top" + p + ".txt", module + "top" + p + ".txt" },
        { "./", "dot" + p + ".txt", module + "dot" + p + ".txt" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("remote path '" + c.remote + "'");
        TempDir local;
        writeFile(local / c.file, "by itself", kNew);
        Outcome outcome = upload(local / c.file, c.remote);
        ASSERT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.files, 1);
        EXPECT_EQ(readFile(c.arrivesAt), "by itself");
    }
}

// Removes a file once the list is on its way, before the server asks for it.
struct Saboteur {
    void onStatus(const char* text)
    {
        if (std::string(text) == "Upload starting...")
            std::remove(victim.c_str());
    }
    std::string victim;
};

TEST_P(Upload, FileThatCannotBeOpenedIsPassedOver)
{
    TempDir local;
    writeFile(local / "a.txt", "first", kNew);
    writeFile(local / "b\tvanishes.txt", "vanishes", kNew);
    writeFile(local / "c.txt", "third", kNew);
    Saboteur saboteur { local / "b\tvanishes.txt" };

    Outcome outcome = upload(local.path() + "/", remoteName("vanish"),
        { .prepare = [&](rsync::Client& c) { c.statusOutport.connect(&saboteur, &Saboteur::onStatus); } });
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.files, 2);
    EXPECT_TRUE(outcome.logged("RSYNC_UPLOAD", "Ignore 'b\\tvanishes.txt' due to open error"))
        << "the name is shown with its tab escaped";
    EXPECT_EQ(keysOf(snapshotTree(remoteDir("vanish"))), (std::set<std::string> { "a.txt", "c.txt" }));
    EXPECT_EQ(readFile(remoteDir("vanish") + "c.txt"), "third");
}

// Serves file data from memory, the way a caller without files on disk would.
struct MemorySource {
    int read(int, char* buffer, int length)
    {
        int n = std::min<int>(length, static_cast<int>(content.size() - offset));
        std::copy_n(content.data() + offset, n, buffer);
        offset += static_cast<size_t>(n);
        return n;
    }
    std::string content;
    size_t offset = 0;
};

TEST_P(Upload, ReadOutportReplacesTheLocalFile)
{
    TempDir local;
    writeFile(local / "f.bin", std::string(90000, 'x'), kNew);
    MemorySource source { randomBytes(90000, 20) };
    Outcome outcome = upload(local.path() + "/", remoteName("outport"),
        { .prepare = [&](rsync::Client& c) { c.readOutport.connect(&source, &MemorySource::read); } });
    ASSERT_EQ(outcome.failure, "");
    EXPECT_TRUE(readFile(remoteDir("outport") + "f.bin") == source.content);
}

TEST_P(Upload, CancelEndsTheTransferPromptly)
{
    TempDir local;
    writeFile(local / "big.bin", randomBytes(16 * 1024 * 1024, 30), kNew);
    std::atomic<int> cancel { 0 };
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancelledAt = std::chrono::steady_clock::now();
        cancel.store(1);
    });
    // 256 KB/s keeps the file on the wire for about a minute.
    Outcome outcome = upload(local.path() + "/", remoteName("cancel"), { .cancelFlag = &cancel, .uploadLimit = 256 });
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(outcome.failure, "RSYNC_CANCEL: The operation was cancelled by user");
    EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(1500));
}

INSTANTIATE_TEST_SUITE_P(Modes, Upload,
    testing::Values(Mode { 29, false }, Mode { 29, true }, Mode { 30, false }, Mode { 30, true }),
    [](const testing::TestParamInfo<Mode>& info) {
        return "Protocol" + std::to_string(info.param.protocol) + (info.param.incremental ? "Incremental" : "");
    });

// ---- Without a daemon ----

// A transport that must never be started: the guard has to stop before any connection.
TEST(UploadGuard, EmptyFolderWithDeletionNeverConnects)
{
    const std::string text = "The local directory is empty while the Propagate Deletions option is turned on.  This "
                             "could potentially deletes all files under the remote direcotry";
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> fill;
        std::string excludes;
    };
    const Case cases[] = {
        { "empty folder", [](const TempDir&) {}, "" },
        { "everything excluded", [](const TempDir& d) { writeFile(d / "x.tmp", "x"); }, "*.tmp" },
        { "only the work folder", [](const TempDir& d) { writeFile(d / ".kestrune/part", "x"); }, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir local;
        c.fill(local);
        LogCapture log;
        kestrune::test::ScriptedIO io;
        rsync::Client client(&io, "rsync", 30, nullptr);
        client.setDeleteMode(true);
        client.setExcludePatterns(c.excludes);
        try {
            client.upload((local.path() + "/").c_str(), "dest/", nullptr);
            ADD_FAILURE() << "no error";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, "EMPTY_UPLOAD");
            EXPECT_EQ(e.message, text);
        }
        EXPECT_EQ(io.startCalls, 0);
        EXPECT_EQ(io.written, "");
    }
}

// ---- A scripted server: requests no real server sends ----

std::string intBytes(int32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
    return bytes;
}

std::string shortBytes(uint16_t value)
{
    return std::string { static_cast<char>(value & 0xFF), static_cast<char>(value >> 8) };
}

// A protocol-30 daemon up to the start of the transfer, then `requests` as one data frame. The
// compatibility flags 0x01 agree to incremental recursion.
struct ScriptedUpload {
    explicit ScriptedUpload(
        const std::string& requests, const std::string& content = "some data", char compatibility = '\0')
        : io(&clock)
    {
        writeFile(local / "a.txt", content, kNew);
        makeSymlink(local / "l", "a.txt");
        io.connectModule = "mod";
        io.feed("@RSYNCD: 30.0\n@RSYNCD: OK\n");
        io.feed(std::string(1, compatibility) + intBytes(7)); // compatibility flags, checksum seed
        io.feed(kestrune::test::frame(7, requests));
    }

    // "" on success, else "CATEGORY: message".
    // `operation` replaces the upload of the whole folder.
    std::string run(const std::function<int(rsync::Client&, const std::string& local)>& operation = {})
    {
        LogCapture log;
        rsync::Client client(&io, "rsync", 30, nullptr);
        client.getStream().setClock(&clock);
        client.setStatistics(&total, &physical, &logical, &skipped);
        std::string failure;
        try {
            const std::string folder = local.path() + "/";
            files = operation ? operation(client, folder) : client.upload(folder.c_str(), "dest/", nullptr);
        } catch (const rsync::Exception& e) {
            failure = std::string(e.category) + ": " + e.message;
        }
        records = log.records;
        return failure;
    }

    // What the client sent once the transfer started, without the frame headers.
    std::string sentData() const
    {
        const std::string endOfArguments("dest/\0\0", 7);
        size_t at = io.written.find(endOfArguments);
        std::string data;
        if (at == std::string::npos)
            return data;
        for (at += endOfArguments.size(); at + 4 <= io.written.size();) {
            uint32_t length = 0;
            for (int i = 0; i < 3; ++i)
                length |= static_cast<uint32_t>(static_cast<unsigned char>(io.written[at + i])) << (8 * i);
            data += io.written.substr(at + 4, length);
            at += 4 + length;
        }
        return data;
    }

    std::vector<LogRecord> records;
    TempDir local;
    kestrune::test::FakeClock clock;
    kestrune::test::ScriptedIO io;
    int files = -1;
    std::atomic<int64_t> total { 0 }, physical { 0 }, logical { 0 }, skipped { 0 };
};

// The list is "./", "a.txt", "l"; under protocol 30 the byte 2 is the first index 1, 3 is 2.
constexpr char kIndexOfFile = '\x02';
constexpr char kIndexOfLink = '\x03';

std::string request(
    char index, uint16_t flags, int32_t count, int32_t blockLength, int32_t strongLength, int32_t remainder)
{
    return std::string(1, index) + shortBytes(flags) + intBytes(count) + intBytes(blockLength) + intBytes(strongLength)
        + intBytes(remainder);
}

TEST(UploadScripted, HostileRequestsEndTheOperationClearly)
{
    const std::string badHeader = "RSYNC_SUMHEAD: Received an invalid block-sum header for 'a.txt': ";
    struct Case {
        const char* name;
        std::string requests;
        std::string failure;
    };
    const Case cases[] = {
        { "negative count", request(kIndexOfFile, 0x8000, -1, 700, 16, 0),
            badHeader + "count -1, block length 700, strong-sum length 16, remainder 0" },
        { "enormous count", request(kIndexOfFile, 0x8000, 1 << 30, 700, 16, 0),
            badHeader + "count 1073741824, block length 700, strong-sum length 16, remainder 0" },
        { "block length 0 with blocks", request(kIndexOfFile, 0x8000, 3, 0, 16, 0),
            badHeader + "count 3, block length 0, strong-sum length 16, remainder 0" },
        { "negative block length", request(kIndexOfFile, 0x8000, 0, -700, 16, 0),
            badHeader + "count 0, block length -700, strong-sum length 16, remainder 0" },
        { "enormous block length", request(kIndexOfFile, 0x8000, 2, 1 << 28, 16, 5),
            badHeader + "count 2, block length 268435456, strong-sum length 16, remainder 5" },
        { "strong sum longer than 16", request(kIndexOfFile, 0x8000, 2, 700, 17, 5),
            badHeader + "count 2, block length 700, strong-sum length 17, remainder 5" },
        { "negative strong-sum length", request(kIndexOfFile, 0x8000, 2, 700, -1, 5),
            badHeader + "count 2, block length 700, strong-sum length -1, remainder 5" },
        { "remainder above the block length", request(kIndexOfFile, 0x8000, 2, 700, 16, 701),
            badHeader + "count 2, block length 700, strong-sum length 16, remainder 701" },
        { "negative remainder", request(kIndexOfFile, 0x8000, 2, 700, 16, -1),
            badHeader + "count 2, block length 700, strong-sum length 16, remainder -1" },
        { "index beyond the list", request('\x06', 0x8000, 0, 0, 0, 0),
            "RSYNC_INDEX: Received an out-of-bound index: 5" },
        { "alternate name", request(kIndexOfFile, 0x9000, 0, 0, 0, 0),
            "\"RSYNC_BUG\": ITEM_XNAME_FOLLOWS flag not handled" },
        { "data of a symbolic link", request(kIndexOfLink, 0x8000, 0, 0, 0, 0),
            "RSYNC_SENDFILE: The server asked for the data of 'l', which is not a regular file" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpload upload(c.requests);
        EXPECT_EQ(upload.run(), c.failure);
    }
}

// With incremental recursion the lists of "./" (indexes 1 to 5: "./", "a.txt", "l", "sub/",
// "zz-after/"; 0 names the root), of "sub/" (from 7; 6 names the folder) and of "zz-after/" (8
// names it) are live until the server finishes them in turn.
TEST(UploadScripted, IncrementalRequestsOutsideTheLiveListsEndTheOperation)
{
    constexpr char kIncremental = '\x01';
    const std::string done(1, '\0');
    struct Case {
        const char* name;
        int subfolderFiles; // in "sub/"; beyond 1000 the lists after it wait for the server
        std::string requests;
        std::string failure;
    };
    const Case cases[] = {
        { "index past the newest list", 1, request('\x0A', 0x8000, 0, 0, 0, 0),
            "RSYNC_INDEX: Received an index outside the file lists in use: 9" },
        { "index of a list the server finished", 1, done + request('\x03', 0x8000, 0, 0, 0, 0),
            "RSYNC_INDEX: Received the index 2 of a file list the server had already finished" },
        { "index only a sender sends", 1, std::string("\xFF\x01", 2),
            "RSYNC_INDEX: Received an index outside the file lists in use: -2" },
        { "the newest list finished before the lists after it", 1100, done + done,
            "RSYNC_INDEX: The server finished the file list of a folder before it had the lists that follow; it "
            "does not speak the protocol as agreed" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpload upload(c.requests, "some data", kIncremental);
        for (int i = 0; i < c.subfolderFiles; ++i)
            writeFile(upload.local / ("sub/" + std::to_string(i) + ".txt"), "", kNew);
        makeDirs(upload.local / "zz-after");
        EXPECT_EQ(upload.run(), c.failure);
        EXPECT_EQ(upload.files, -1);
    }
}

// Only the upload of a whole folder offers incremental recursion ("i" among the letters after
// "e."); a server that sets the flag for any other transfer is refused before anything is sent.
TEST(UploadScripted, IncrementalRecursionOnlyWhereOffered)
{
    const std::set<std::string> changed { "/a.txt" };
    struct Case {
        const char* name;
        std::function<int(rsync::Client&, const std::string&)> operation;
    };
    const Case cases[] = {
        { "switched off",
            [](rsync::Client& c, const std::string& local) {
                c.setIncrementalRecursion(false);
                return c.upload(local.c_str(), "dest/", nullptr);
            } },
        { "changed files",
            [&](rsync::Client& c, const std::string& local) { return c.upload(local.c_str(), "dest/", &changed); } },
        { "single file",
            [](rsync::Client& c, const std::string& local) {
                return c.upload((local + "a.txt").c_str(), "dest/", nullptr);
            } },
        { "preview",
            [](rsync::Client& c, const std::string& local) { return c.previewUpload(local.c_str(), "dest/"); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpload upload(std::string(4, '\0'), "some data", '\x01');
        EXPECT_EQ(upload.run(c.operation), "RSYNC_COMPAT: Server demands incremental directory recursion");
        EXPECT_EQ(upload.io.written.find("ude.iv"), std::string::npos);
        EXPECT_NE(upload.io.written.find("ude.v"), std::string::npos);
    }
    ScriptedUpload offered(std::string(5, '\0'), "some data", '\x01');
    EXPECT_EQ(offered.run(), "");
    EXPECT_NE(offered.io.written.find("ude.iv"), std::string::npos);
}

// The same exchange as the server speaks it: the file of the first list is sent, each list is
// finished in turn, and the phases end as without incremental recursion.
TEST(UploadScripted, IncrementalListsFollowTheFirstAndEndWithTheMarker)
{
    const std::string done(1, '\0');
    ScriptedUpload upload(request('\x03', 0x8000, 0, 0, 0, 0) + done + done + done + done + done, "some data", '\x01');
    writeFile(upload.local / "sub/b.txt", "b", kNew);
    ASSERT_EQ(upload.run(), "");
    EXPECT_EQ(upload.files, 1);
    const std::string sent = upload.sentData();
    // The list of folder 1 ("sub/") is announced as -102, the end of the lists as -2.
    const size_t announced = sent.find(std::string("\xFF\x65", 2));
    ASSERT_NE(announced, std::string::npos) << kestrune::test::toHex(sent);
    EXPECT_NE(sent.find("b.txt", announced), std::string::npos);
    EXPECT_NE(sent.find(std::string("\xFF\xFE", 2), announced), std::string::npos) << kestrune::test::toHex(sent);
}

// Item flags without the transfer bit are written back as they came and count nothing; the
// phases and the first closing round each answer the server's end marker. The last marker is
// the server's goodbye and gets no answer: a real server exits without reading one, and an
// answer left unread resets the connection under it.
TEST(UploadScripted, RequestWithoutTransferIsEchoed)
{
    const std::string echo = std::string(1, kIndexOfFile) + shortBytes(0x0000);
    ScriptedUpload upload(echo + std::string("\0\0\0\0", 4));
    ASSERT_EQ(upload.run(), "");
    EXPECT_EQ(upload.files, 0);
    EXPECT_EQ(upload.physical, 0);
    EXPECT_EQ(upload.total, 9 + 5);
    EXPECT_EQ(upload.skipped, 5) << "only the link, never asked for, is skipped";
    using kestrune::test::frame;
    const std::string tail
        = frame(7, echo + std::string(1, '\0')) + frame(7, std::string(1, '\0')) + frame(7, std::string(1, '\0'));
    ASSERT_GE(upload.io.written.size(), tail.size());
    EXPECT_EQ(kestrune::test::toHex(upload.io.written.substr(upload.io.written.size() - tail.size())),
        kestrune::test::toHex(tail));
}

// The server asks again in the redo phase when its digest did not match; the file goes again,
// whole, and its bytes are counted once.
TEST(UploadScripted, RedoPhaseSendsTheFileAgain)
{
    const std::string whole = request(kIndexOfFile, 0x8000, 0, 0, 0, 0);
    // The same index again is a difference of 0 from the previous one: the long form.
    const std::string again = "\xFE" + std::string(2, '\0') + whole.substr(1);
    ScriptedUpload upload(whole + std::string(1, '\0') + again + std::string(3, '\0'));
    ASSERT_EQ(upload.run(), "");
    EXPECT_EQ(upload.files, 2);
    EXPECT_EQ(upload.logical, 9);
    EXPECT_EQ(upload.physical, 2 * (4 + 9 + 16));
    EXPECT_TRUE(std::any_of(upload.records.begin(), upload.records.end(), [](const LogRecord& r) {
        return r.category == "RSYNC_RETRY" && r.text == "Attempting to upload 'a.txt' again";
    }));
}

// The exact tokens of the delta search for a server copy described with 8-byte blocks: where
// literal data is cut, which of two equal blocks is named, and when the tail is a block.
TEST(UploadScripted, DeltaTokens)
{
    constexpr int32_t kSeed = 7; // what ScriptedUpload announces
    constexpr int b = 8;
    struct Case {
        const char* name;
        std::string basis;
        int32_t strongLength;
        std::string local;
        std::vector<std::string> tokens; // literal text, or "#n" for block n
    };
    const Case cases[] = {
        { "nothing matches: literal cut one block at a time", "ABCDEFGHIJKLMNOP", 16,
            "0123456789abcdefghijklmnopqrstuvwxyz;:-+",
            { "01234567", "89abcdef", "ghijklmn", "opqrstuv", "wxyz;:-+" } },
        { "a block between literal pieces", "ABCDEFGHIJKLMNOP", 2, "xyzIJKLMNOPtail!", { "xyz", "#1", "tail!" } },
        { "of two equal blocks the later one is named", "AAAAAAAAAAAAAAAA", 16, "AAAAAAAA", { "#1" } },
        { "the tail is the short last block", "ABCDEFGHxyz", 16, "ABCDEFGHxyz", { "#0", "#1" } },
        { "the tail differs from the last block", "ABCDEFGHxyz", 16, "ABCDEFGHxyZ", { "#0", "xyZ" } },
        { "shorter than one block: never matched", "xyz", 16, "xyz", { "xyz" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t count = static_cast<int32_t>((c.basis.size() + b - 1) / b);
        const int32_t remainder = static_cast<int32_t>(c.basis.size()) - (count - 1) * b;
        std::string header = std::string(1, kIndexOfFile) + shortBytes(0x8000) + intBytes(count) + intBytes(b)
            + intBytes(c.strongLength) + intBytes(remainder);
        std::string sums;
        for (int32_t i = 0; i < count; ++i) {
            const std::string block = c.basis.substr(static_cast<size_t>(i) * b, b);
            unsigned char strong[16];
            rsync::blockDigest(
                rsync::Checksum::Md5Protocol30, block.data(), static_cast<int>(block.size()), kSeed, strong);
            sums += intBytes(static_cast<int32_t>(rsync::rollingSum(block.data(), static_cast<int>(block.size()))));
            sums.append(reinterpret_cast<const char*>(strong), static_cast<size_t>(c.strongLength));
        }
        ScriptedUpload upload(header + sums + std::string(4, '\0'), c.local);
        ASSERT_EQ(upload.run(), "");

        std::string expected = header;
        for (const std::string& token : c.tokens) {
            if (token[0] == '#')
                expected += intBytes(-(std::stoi(token.substr(1)) + 1));
            else
                expected += intBytes(static_cast<int32_t>(token.size())) + token;
        }
        rsync::FileDigest digest(rsync::Checksum::Md5Protocol30, kSeed);
        digest.update(c.local.data(), c.local.size());
        unsigned char whole[16];
        digest.final(whole);
        expected += intBytes(0) + std::string(reinterpret_cast<const char*>(whole), 16);
        EXPECT_NE(upload.sentData().find(expected), std::string::npos) << kestrune::test::toHex(upload.sentData());
    }
}

} // namespace
