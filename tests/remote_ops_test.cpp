// Listing, module listing, removal and link creation against Debian's rsync daemon, in both
// protocol versions. The module folder on disk is the ground truth.
#include "rsync/file_system.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace kestrune::test;

// One entry as the client reported it. The defaulted comparison covers all fields, and the stream
// operator lets a failed check print the entry readably.
struct Listed {
    std::string name;
    bool isDir;
    long long size;
    long long mtime;
    std::string link; // "-" for no link target

    bool operator==(const Listed&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Listed& l)
    {
        return out << l.name << (l.isDir ? "/" : "") << " " << l.size << " " << l.mtime << " " << l.link;
    }
};

struct ListingReceiver {
    void onEntry(const char* name, bool isDir, long long size, long long mtime, const char* link)
    {
        // The texts are copied into strings, so the entry does not depend on the caller's pointers
        // after the call. A null link becomes "-", because a std::string must not be built from
        // null. Entries keep their order of arrival, which the tests check.
        entries.push_back({ name, isDir, size, mtime, link ? link : "-" });
    }
    std::vector<Listed> entries;
};

// The parameter is the protocol version handed to the client. Each test starts its own daemon, so
// its module folders hold only what that test wrote.
class RemoteOpsTest : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        // One module is open to everybody; the other needs a user and a password, and that
        // password contains a blank.
        daemon = std::make_unique<RsyncDaemon>(
            std::vector<DaemonModule> { { "files" }, { "locked", "alice", "s3cret pass" } }, "Welcome, tester\n");
        module = daemon->modulePath("files");
    }

    // A client on a fresh connection, as the application makes one per operation.
    struct Session {
        Session(int port, int protocol, const char* module, const char* user = "", const char* password = "")
            : client(&io, "rsync", protocol, nullptr)
        {
            io.setConnectInfo("127.0.0.1", port, user, password, module);
            client.entryOutport.connect(&receiver, &ListingReceiver::onEntry);
        }
        // Members are built in the order of declaration. The client is given the address of the
        // connection, so the connection must stand before it. The receiver is connected in the
        // constructor's body, when all three exist.
        rsync::SocketIO io;
        rsync::Client client;
        ListingReceiver receiver;
    };

    // Returns a copy of the entries, since the session and its receiver end with this function.
    std::vector<Listed> list(const std::string& path)
    {
        Session session(daemon->port(), GetParam(), "files");
        EXPECT_TRUE(session.client.listRemoteDirectory(path.c_str()));
        return session.receiver.entries;
    }

    LogCapture log;
    std::unique_ptr<RsyncDaemon> daemon;
    std::string module;
};

TEST_P(RemoteOpsTest, ListingReportsFoldersFirstWithDiskValues)
{
    const std::string longName(255, 'n');
    // The files are made in another order than the one expected back, and each has its own time,
    // so neither order nor times can match by chance.
    writeFile(module + "/dir/b", "bbb", 1400000000);
    writeFile(module + "/dir/a.txt", "a", 1500000000);
    writeFile(module + "/dir/with blank and \xC3\xA9t\xC3\xA9", "xy", 1300000000);
    writeFile(module + "/dir/" + longName, "", 1200000000);
    makeDirs(module + "/dir/z");
    makeDirs(module + "/dir/c");
    // Lies one level deeper; the count of nine below fails if the listing descends into
    // subfolders.
    writeFile(module + "/dir/c/inside", "not listed");
    makeSymlink(module + "/dir/link", "z");
    makeSymlink(module + "/dir/dangling", "../nowhere");

    std::vector<Listed> entries = list("dir/");
    ASSERT_EQ(entries.size(), 9u);
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    // The folder itself comes first as ".", then its subfolders, then everything else by name.
    // Links sort among the files, even the one that points to a folder.
    EXPECT_EQ(names,
        (std::vector<std::string> {
            ".", "c", "z", "a.txt", "b", "dangling", "link", longName, "with blank and \xC3\xA9t\xC3\xA9" }));

    struct stat st;
    // lstat reads the link itself, not the folder it points to. The link was made without a set
    // time, so size and time are taken from the disk.
    ASSERT_EQ(::lstat((module + "/dir/link").c_str(), &st), 0);
    EXPECT_EQ(entries[3], (Listed { "a.txt", false, 1, 1500000000, "-" }));
    EXPECT_EQ(entries[4], (Listed { "b", false, 3, 1400000000, "-" }));
    EXPECT_EQ(entries[5].link, "../nowhere");
    EXPECT_EQ(entries[6], (Listed { "link", false, st.st_size, st.st_mtime, "z" }))
        << "a link to a folder is still a link";
    EXPECT_EQ(entries[7].mtime, 1200000000);
    EXPECT_EQ(entries[8].size, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(entries[i].isDir) << entries[i];
        // Folders are reported with size 0, whatever size the disk gives them.
        EXPECT_EQ(entries[i].size, 0) << entries[i];
    }
}

TEST_P(RemoteOpsTest, ListingTheModuleTopAndAnEmptyFolder)
{
    makeDirs(module + "/empty");
    std::vector<Listed> top = list("");
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, ".");
    EXPECT_EQ(top[1].name, "empty");

    std::vector<Listed> empty = list("empty/");
    // An empty folder still lists itself, so one entry means empty and no entries would mean a
    // failed listing.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].name, ".");
}

// The daemon cuts the module's name off the front of every path it is given: a folder whose name
// begins with the module's ("filesystem" in module "files"), or is it, is still the one meant.
TEST_P(RemoteOpsTest, FoldersNamedLikeTheModuleAreTheOnesMeant)
{
    writeFile(module + "/filesystem/inside", "x");
    writeFile(module + "/files/nested", "y");
    writeFile(module + "/filesystem/old/gone", "z");
    // The second name equals the module's own, so its path on disk ends in files/files.
    for (const char* folder : { "filesystem/", "files/" }) {
        SCOPED_TRACE(folder);
        std::vector<Listed> listed = list(folder);
        std::vector<std::string> names;
        for (const Listed& entry : listed)
            names.push_back(entry.name);
        const std::string file = std::string(folder).starts_with("filesystem") ? "inside" : "nested";
        EXPECT_NE(std::find(names.begin(), names.end(), file), names.end()) << testing::PrintToString(names);
    }
    {
        // The block ends the session before the disk is looked at.
        Session session(daemon->port(), GetParam(), "files");
        session.client.deleteRemoteDirectory("filesystem/old/");
    }
    EXPECT_FALSE(rsync::pathExists(module + "/filesystem/old"));
    // The neighbour in the same parent folder must survive the removal.
    EXPECT_TRUE(rsync::pathExists(module + "/filesystem/inside"));
}

TEST_P(RemoteOpsTest, ModuleListingNamesEveryModule)
{
    // An empty module name goes with the request for the list of modules.
    Session session(daemon->port(), GetParam(), "");
    session.client.listModules();
    std::vector<std::string> names;
    for (const auto& e : session.receiver.entries) {
        EXPECT_TRUE(e.isDir);
        names.push_back(e.name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "files"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "locked"), names.end());
}

TEST_P(RemoteOpsTest, LogInToAProtectedModule)
{
    writeFile(daemon->modulePath("locked") + "/secret.txt", "x");
    {
        Session session(daemon->port(), GetParam(), "locked", "alice", "s3cret pass");
        ASSERT_TRUE(session.client.listRemoteDirectory(""));
        // Two entries: the module's top folder and the one file in it.
        ASSERT_EQ(session.receiver.entries.size(), 2u);
        EXPECT_EQ(session.receiver.entries[1].name, "secret.txt");
    }
    // A wrong password for a real module and a module that does not exist must be reported in the
    // same way.
    const struct {
        const char* module;
        const char* password;
    } refused[] = { { "locked", "wrong" }, { "nosuchmodule", "" } };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.module);
        Session session(daemon->port(), GetParam(), c.module, "alice", c.password);
        try {
            session.client.listRemoteDirectory("");
            // Reached only when the listing returns without throwing, which would hide the refusal
            // from the caller.
            ADD_FAILURE() << "the daemon's refusal was not reported";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, "RSYNCD_ERROR");
            // Finding the text at position 0 means the message starts with it. The length check
            // after it makes sure that a reason follows the prefix.
            EXPECT_EQ(e.message.rfind("Failed to establish the connection: ", 0), 0u) << e.message;
            EXPECT_GT(e.message.size(), std::string("Failed to establish the connection: ").size());
        }
    }
}

TEST_P(RemoteOpsTest, RemovalTakesTheWholeSubtreeAndNothingElse)
{
    writeFile(module + "/backups/2014-0102-10/a/deep/file", "x");
    writeFile(module + "/backups/2014-0102-10/top", "y");
    writeFile(module + "/backups/2014-0102-11/keep", "k");
    // This name is the beginning of the removed folder's name, and the folder ending in 11 differs
    // from it in the last digit. A removal that matched loosely would take one of them along.
    writeFile(module + "/backups/2014-0102-1", "prefix twin");
    writeFile(module + "/elsewhere", "e");
    {
        Session session(daemon->port(), GetParam(), "files");
        session.client.deleteRemoteDirectory("backups/2014-0102-10/");
    }
    auto tree = snapshotTree(module, "");
    EXPECT_EQ(tree.count("backups/2014-0102-10"), 0u);
    EXPECT_EQ(tree.count("backups/2014-0102-10/top"), 0u);
    EXPECT_EQ(tree.count("backups/2014-0102-11/keep"), 1u);
    EXPECT_EQ(tree.count("backups/2014-0102-1"), 1u);
    EXPECT_EQ(tree.count("elsewhere"), 1u);

    writeFile(module + "/backups/old snapshot/file", "x");
    // The same trap with blanks: the removed name is the start of this one, and a path split at
    // its blanks would miss the folder.
    writeFile(module + "/backups/old snapshot 2/file", "y");
    {
        Session session(daemon->port(), GetParam(), "files");
        session.client.deleteRemoteDirectory("backups/old snapshot/");
    }
    tree = snapshotTree(module, "");
    EXPECT_EQ(tree.count("backups/old snapshot"), 0u);
    EXPECT_EQ(tree.count("backups/old snapshot 2/file"), 1u);

    // A folder at the module's top has an empty parent path.
    {
        Session session(daemon->port(), GetParam(), "files");
        // Here the path has no trailing slash, unlike the calls above, and the folder still goes
        // with all that is left in it.
        session.client.deleteRemoteDirectory("backups");
    }
    tree = snapshotTree(module, "");
    EXPECT_EQ(tree.count("backups"), 0u);
    EXPECT_EQ(tree.count("elsewhere"), 1u);
}

TEST_P(RemoteOpsTest, SymlinkIsCreatedAndReplaced)
{
    makeDirs(module + "/backups/2014-0102-10");
    // The first pass creates the link, the second points the existing one elsewhere. The second
    // target does not exist on the server, so a link to nothing must be accepted too.
    for (const char* target : { "2014-0102-10", "2014-0103-10" }) {
        Session session(daemon->port(), GetParam(), "files");
        session.client.createRemoteSymlink("backups/latest", target);
        auto tree = snapshotTree(module, "");
        ASSERT_EQ(tree.count("backups/latest"), 1u);
        EXPECT_EQ(tree["backups/latest"].type, 'l');
        // For a link the snapshot's content is its target, which must arrive exactly as it was
        // given.
        EXPECT_EQ(tree["backups/latest"].content, target);
    }
    {
        // A link at the module's top has no parent folder in its path, and its target lies below
        // it.
        Session session(daemon->port(), GetParam(), "files");
        session.client.createRemoteSymlink("latest", "backups/2014-0102-10");
    }
    auto tree = snapshotTree(module, "");
    EXPECT_EQ(tree["latest"].type, 'l');
    EXPECT_EQ(tree["latest"].content, "backups/2014-0102-10");
}

// Runs each test of the fixture twice, once with 29 and once with 30. The function turns the
// number into a readable suffix such as Protocol29.
INSTANTIATE_TEST_SUITE_P(Protocols, RemoteOpsTest, testing::Values(29, 30),
    [](const testing::TestParamInfo<int>& info) { return "Protocol" + std::to_string(info.param); });

} // namespace
