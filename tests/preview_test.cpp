// What a Start would do, against Debian's rsync daemon and `rsync --server` behind a real sshd on
// loopback: the preview of a download and of an upload names exactly the paths the real run then
// changes, and leaves both folders as they were.
#include "rsync/preview.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/ssh_library.h"
#include "support/ssh_server.h"
#include "support/tree.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace kestrune::test;
using rsync::PreviewAction;

// Fixed times far apart, so which copy counts as newer depends neither on when the test runs nor
// on how coarsely a file system stores times.
constexpr int64_t kOld = 1500000000;
constexpr int64_t kNew = 1600000000;

enum class Peer { Daemon, Ssh };

// Puts a readable peer name into the test's name in place of a bare index.
std::string peerName(const testing::TestParamInfo<Peer>& info)
{
    return info.param == Peer::Daemon ? "Daemon" : "Ssh";
}

// One item as the tests compare it: "download", "download replace", "upload", "upload
// replace" or "delete", and the size.
struct Seen {
    std::string what;
    int64_t size = 0;
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this through the type's namespace, so a failed map comparison prints entries
// such as "download (17)" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    return out << seen.what << " (" << seen.size << ")";
}

using Items = std::map<std::string, Seen>;

// Receives the items through the client's previewItemOutport. Each one is stored under its path
// and also added to the summary, so totals can be checked against the same items.
struct Collector {
    void onItem(const rsync::PreviewItem& item)
    {
        // Indexed by the numeric value of the action, so the order here has to follow
        // PreviewAction.
        static const char* const names[] = { "upload", "download", "delete" };
        std::string what = names[static_cast<int>(item.action)];
        if (item.replaces)
            what += " replace";
        // This has to come before the assignment below, which would silently overwrite the first
        // report of a path.
        EXPECT_EQ(items.count(item.path), 0u) << "reported twice: " << item.path;
        // The folder flag and the trailing slash must agree in both directions, since
        // changedPaths() tells folders from files by the same spelling.
        EXPECT_EQ(item.isDir, !item.path.empty() && item.path.back() == '/') << item.path;
        items[item.path] = { what, item.size };
        summary.add(item);
    }
    Items items;
    rsync::PreviewSummary summary;
};

// The paths that differ between two snapshots of a tree: added, removed, or a file or link whose
// content, size or time changed. Folders on both sides are left out: a run touches their times
// while it fills them. Folders carry a trailing "/", as the preview names them.
std::set<std::string> changedPaths(
    const std::map<std::string, NodeInfo>& before, const std::map<std::string, NodeInfo>& after)
{
    std::set<std::string> changed;
    auto name = [](const std::string& path, const NodeInfo& node) { return node.type == 'd' ? path + "/" : path; };
    for (const auto& [path, node] : before) {
        auto it = after.find(path);
        if (it == after.end() || it->second.type != node.type)
            changed.insert(name(path, node));
        else if (node.type != 'd' && !(it->second == node))
            changed.insert(name(path, node));
    }
    // Adds what is new, and the new side of a path whose type changed: a file x that became a
    // folder yields both "x" and "x/".
    for (const auto& [path, node] : after) {
        auto it = before.find(path);
        if (it == before.end() || it->second.type != node.type)
            changed.insert(name(path, node));
    }
    return changed;
}

// Drops kinds and sizes, leaving a set that can be compared with changedPaths().
std::set<std::string> pathsOf(const Items& items)
{
    std::set<std::string> paths;
    for (const auto& [path, seen] : items)
        paths.insert(path);
    return paths;
}

// Runs every test once per peer. SetUp() gives each an empty local folder and an empty mirror
// folder on the server; run() then opens a connection, does one operation and closes it. The tests
// take snapshots of both trees around the runs to see what changed.
class Preview : public testing::TestWithParam<Peer> {
protected:
    // One daemon with a module named "files" serves the whole suite, while the SSH tests build
    // their server in SetUp().
    static void SetUpTestSuite() { daemon.start({ { "files" } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override
    {
        if (GetParam() == Peer::Daemon) {
            KESTRUNE_REQUIRE_SUITE_DAEMON(daemon);
            serverRoot = daemon->modulePath("files");
            // The module folder outlives a single test, so whatever an earlier one left there is
            // cleared first.
            for (const auto& entry : fs::directory_iterator(serverRoot))
                fs::remove_all(entry.path());
        } else {
            KESTRUNE_REQUIRE_SSH_SERVER();
            server = std::make_unique<SshServer>();
            account = std::make_unique<AccountFolder>();
            serverRoot = account->path();
        }
        makeDirs(local);
        makeDirs(serverRoot + "/mirror");
    }

    // A fresh connection for each operation, as the program makes one client per operation.
    std::unique_ptr<rsync::IO> connect()
    {
        if (GetParam() == Peer::Daemon) {
            auto socket = std::make_unique<rsync::SocketIO>();
            socket->setConnectInfo("127.0.0.1", daemon->port(), "", "", "files");
            return socket;
        }
        // Called again for each connection, and so after whatever the test has written into the
        // account's folder by then.
        account->handOver();
        auto ssh = std::make_unique<rsync::SSHIO>();
        const std::string failure
            = failureOf([&] { ssh->connect("127.0.0.1", server->port(), SshServer::kUser, SshServer::kPassword, ""); });
        // A fatal assertion cannot be used in a function that returns a value, so a failed login
        // is recorded here and the object is returned all the same.
        EXPECT_EQ(failure, "");
        return ssh;
    }

    // The daemon resolves the path inside the module that connect() names; over SSH the same
    // folder needs its full path.
    std::string remoteMirror() const { return GetParam() == Peer::Daemon ? "mirror/" : serverRoot + "/mirror/"; }

    // Runs one preview (or, without `preview`, the download or upload itself) with the mirror's settings.
    Collector run(bool upload, bool preview, bool deleteMode)
    {
        // The collector, the connection and the cancel flag are declared before the client, which
        // is given pointers to them, so they are destroyed after it.
        Collector collector;
        std::unique_ptr<rsync::IO> io = connect();
        std::atomic<int> noCancel { 0 };
        rsync::Client client(io.get(), "rsync", rsync::Client::kDefaultProtocol, &noCancel);
        // These settings are the same for a preview and a real run; otherwise their results could
        // not be compared.
        client.setDeleteMode(deleteMode);
        client.setExcludePatterns("*.log");
        client.setQuiet(true);
        client.previewItemOutport.connect(&collector, &Collector::onItem);
        // Starts at -1, so a preview that fails before returning a count cannot match even an
        // empty collection.
        int count = -1;
        const std::string failure = failureOf([&] {
            if (upload && preview)
                count = client.previewUpload(local.c_str(), remoteMirror().c_str());
            else if (upload)
                client.upload(local.c_str(), remoteMirror().c_str(), nullptr);
            else if (preview)
                count = client.previewDownload(local.c_str(), remoteMirror().c_str());
            else
                client.download(local.c_str(), remoteMirror().c_str(), (work / "part").c_str(), nullptr);
        });
        EXPECT_EQ(failure, "");
        if (preview) {
            EXPECT_EQ(count, static_cast<int>(collector.items.size()));
        }
        io->close();
        return collector;
    }

    std::map<std::string, NodeInfo> localTree() const { return snapshotTree(local, ""); }
    std::map<std::string, NodeInfo> serverTree() const { return snapshotTree(serverRoot + "/mirror", ""); }

    static SuiteDaemon daemon;
    LogCapture log;
    std::unique_ptr<SshServer> server;
    std::unique_ptr<AccountFolder> account;
    std::string serverRoot;
    TempDir work { "kestrune-preview" };
    // Has to stay below `work`, because members are initialised in order of declaration and this
    // one uses it. The trailing slash lets the tests append file names directly.
    std::string local = work / "local/";
};

SuiteDaemon Preview::daemon;

TEST_P(Preview, DownloadPreviewNamesWhatTheDownloadChanges)
{
    for (bool deleteMode : { false, true }) {
        SCOPED_TRACE(deleteMode ? "with deletion" : "without deletion");
        // Both trees are rebuilt for each pass, because the real download at the end of a pass
        // changes the local one.
        fs::remove_all(local);
        fs::remove_all(serverRoot + "/mirror");
        const std::string s = serverRoot + "/mirror/";
        writeFile(s + "new.txt", "new on the server", kOld);
        writeFile(s + "changed.txt", "the server's newer copy", kNew);
        writeFile(s + "same.txt", "same", kOld);
        // The local copy is the newer one here, so neither the preview nor the download may touch
        // it.
        writeFile(s + "newer-here.txt", "older on the server", kOld);
        writeFile(s + "fresh/inner.txt", "inside a new folder", kOld);
        writeFile(s + "server.log", "excluded", kOld);
        makeSymlink(s + "link", "same.txt");
        writeFile(local + "changed.txt", "old", kOld);
        writeFile(local + "same.txt", "same", kOld);
        writeFile(local + "newer-here.txt", "edited here later", kNew);
        writeFile(local + "vanished.txt", "gone from the server", kOld);
        writeFile(local + "gone/deep/x.txt", "x", kOld);
        writeFile(local + "local.log", "excluded, so never deleted", kOld);
        makeSymlink(local + "link", "same.txt");

        // Taken once and used twice: to show that the preview changed nothing, and as the starting
        // point for judging the real run.
        const auto localBefore = localTree();
        const auto serverBefore = serverTree();
        Collector preview = run(false, true, deleteMode);
        EXPECT_EQ(diffTrees(localBefore, localTree(), true, true), "");
        EXPECT_EQ(diffTrees(serverBefore, serverTree(), true, true), "");

        // Sizes are the lengths of the server's contents and folders count 0, so changed.txt shows
        // the incoming 23 bytes and not the 3 it replaces. The identical file and link, the newer
        // local file and the excluded log must not appear.
        Items want {
            { "new.txt", { "download", 17 } },
            { "changed.txt", { "download replace", 23 } },
            { "fresh/", { "download", 0 } },
            { "fresh/inner.txt", { "download", 19 } },
        };
        if (deleteMode) {
            // Deletions carry the size of the local file, 20 bytes for vanished.txt. A vanished
            // folder is reported level by level together with its contents, and local.log is
            // spared by the exclude pattern.
            want["vanished.txt"] = { "delete", 20 };
            want["gone/"] = { "delete", 0 };
            want["gone/deep/"] = { "delete", 0 };
            want["gone/deep/x.txt"] = { "delete", 1 };
        }
        EXPECT_EQ(preview.items, want);
        // Three files and the folder "fresh/" make four; the folder adds nothing to the bytes.
        // Deletions total 20 + 1 = 21.
        EXPECT_EQ(preview.summary.count[static_cast<int>(PreviewAction::Download)], 4);
        EXPECT_EQ(preview.summary.bytes[static_cast<int>(PreviewAction::Download)], 17 + 23 + 19);
        EXPECT_EQ(preview.summary.bytes[static_cast<int>(PreviewAction::Delete)], deleteMode ? 21 : 0);

        // The same settings now run for real. The preview left the tree alone, so the earlier
        // snapshot still holds, and the paths that differ from it must be exactly those announced.
        run(false, false, deleteMode);
        EXPECT_EQ(changedPaths(localBefore, localTree()), pathsOf(preview.items));
    }
}

TEST_P(Preview, UploadPreviewIsTheServersOwnDryRun)
{
    for (bool deleteMode : { false, true }) {
        SCOPED_TRACE(deleteMode ? "with deletion" : "without deletion");
        fs::remove_all(local);
        fs::remove_all(serverRoot + "/mirror");
        const std::string s = serverRoot + "/mirror/";
        writeFile(local + "new.txt", "new here", kOld);
        writeFile(local + "changed.txt", "changed here", kNew);
        // The server keeps a copy as new as the sent one (rsync's update rule).
        writeFile(local + "same-time.txt", "longer here, same time", kOld);
        // Same size and content on both sides, so only the newer time makes this one an upload.
        writeFile(local + "retimed.txt", "same size", kNew);
        writeFile(local + "same.txt", "same", kOld);
        writeFile(local + "fresh/inner.txt", "inside a new folder", kOld);
        writeFile(local + "local.log", "excluded", kOld);
        // The server's link of the same name points to same.txt, so it has to be replaced.
        makeSymlink(local + "link", "new.txt");
        writeFile(s + "changed.txt", "the server's copy", kOld);
        writeFile(s + "same-time.txt", "the server's", kOld);
        writeFile(s + "retimed.txt", "same size", kOld);
        writeFile(s + "same.txt", "same", kOld);
        writeFile(s + "vanished.txt", "gone here", kOld);
        writeFile(s + "gone/deep/x.txt", "x", kOld);
        writeFile(s + "server.log", "excluded, so never deleted", kOld);
        makeSymlink(s + "link", "same.txt");

        const auto localBefore = localTree();
        const auto serverBefore = serverTree();
        Collector preview = run(true, true, deleteMode);
        EXPECT_EQ(diffTrees(localBefore, localTree(), true, true), "");
        EXPECT_EQ(diffTrees(serverBefore, serverTree(), true, true), "");

        // Sizes are those of the local side. A link counts the length of its target, 7 for
        // "new.txt", and same-time.txt is absent although its content is longer.
        Items want {
            { "new.txt", { "upload", 8 } },
            { "changed.txt", { "upload replace", 12 } },
            { "retimed.txt", { "upload replace", 9 } },
            { "link", { "upload replace", 7 } },
            { "fresh/", { "upload", 0 } },
            { "fresh/inner.txt", { "upload", 19 } },
        };
        // The server names what it would delete; the sizes come from its listing.
        if (deleteMode) {
            // The 9 is the length of the server's "gone here"; the local side has no such file to
            // measure.
            want["vanished.txt"] = { "delete", 9 };
            want["gone/"] = { "delete", 0 };
            want["gone/deep/"] = { "delete", 0 };
            want["gone/deep/x.txt"] = { "delete", 1 };
        }
        EXPECT_EQ(preview.items, want);

        // This time the server's tree is the one that changes, so the comparison uses its
        // snapshot.
        run(true, false, deleteMode);
        EXPECT_EQ(changedPaths(serverBefore, serverTree()), pathsOf(preview.items));
    }
}

TEST_P(Preview, IntoAFolderThatIsNotThereMakesNothing)
{
    writeFile(serverRoot + "/mirror/a.txt", "a", kOld);
    fs::remove_all(local);
    // Deletion is on, yet with no local folder there is nothing to delete. Only the file is
    // listed; the missing destination folder is not an item of its own.
    Collector preview = run(false, true, true);
    EXPECT_EQ(preview.items, (Items { { "a.txt", { "download", 1 } } }));
    EXPECT_FALSE(fs::exists(local));

    // Now the other way round: this write brings the local folder back, and the destination on the
    // server is the one missing.
    writeFile(local + "b.txt", "bb", kOld);
    fs::remove_all(serverRoot + "/mirror");
    makeDirs(serverRoot);
    preview = run(true, true, true);
    EXPECT_EQ(preview.items, (Items { { "b.txt", { "upload", 2 } } }));
    EXPECT_FALSE(fs::exists(serverRoot + "/mirror"));
}

INSTANTIATE_TEST_SUITE_P(Peers, Preview, testing::Values(Peer::Daemon, Peer::Ssh), peerName);

} // namespace
