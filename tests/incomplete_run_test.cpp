// Runs that cannot read or write everything, against Debian's rsync daemon on loopback: whatever
// a side could not read is never deleted on the other side on the strength of an incomplete list,
// what can be transferred is, and the run ends as failed, never as done.
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using kestrune::test::countOf;
using kestrune::test::DaemonModule;
using kestrune::test::LogCapture;
using kestrune::test::LogRecord;
using kestrune::test::makeDirs;
using kestrune::test::readFile;
using kestrune::test::SuiteDaemon;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

// One modification time for the files written on both sides. Two copies of a file that differ in
// their text can therefore not be told apart by time alone.
constexpr int64_t kTime = 1600000000;

struct Outcome {
    // Stays at -1 when the operation throws, because the assignment in runClient is then not
    // reached. A run that ended normally with nothing to transfer is thus distinct from one that
    // failed.
    int files = -1;
    std::string category;
    std::string message;
    std::vector<std::string> updated;
    std::vector<LogRecord> records;

    // The category must match exactly, the text only at its beginning. Tests can leave out the
    // tail of a record, such as the system's own words for an error.
    bool logged(const std::string& category, const std::string& start) const
    {
        return std::any_of(records.begin(), records.end(),
            [&](const LogRecord& r) { return r.category == category && r.text.starts_with(start); });
    }
};

// One engine operation on `module` under the application's rule (ERROR and above end it).
Outcome runClient(
    int port, int protocol, const std::string& module, const std::function<int(rsync::Client&)>& operation)
{
    Outcome outcome;
    LogCapture log;
    rsync::SocketIO io;
    io.setConnectInfo("127.0.0.1", port, "", "", module.c_str());
    std::atomic<int> cancel { 0 };
    // The client holds pointers to `io` and `cancel`. Both are declared before it and so are
    // destroyed after it.
    rsync::Client client(&io, "rsync", protocol, &cancel);
    // Deletion is on for each operation, so a file that survives on the other side shows that the
    // engine held back. A test that wants no deletion switches it off inside its own `operation`.
    client.setDeleteMode(true);
    try {
        outcome.files = operation(client);
    } catch (const rsync::Exception& e) {
        // The engine's exception becomes data that the test compares. An exception of another type
        // is not caught here and fails the test.
        outcome.category = e.category;
        outcome.message = e.message;
    }
    io.close();
    // Read after a failure as well as after a success, so that a test can see which files arrived
    // in a run that ended as partial.
    outcome.updated = client.getUpdatedFiles();
    outcome.records = log.records;
    return outcome;
}

// Opens `path` and its parents (up to `top`) to everyone, so that another account can reach it.
void openToAll(const std::string& path, const std::string& top)
{
    // Only the lengths are compared, so `path` must lie below `top`. With `top` "/tmp/x" and
    // `path` "/tmp/x/p29/ok", the folders ok, p29 and x are opened, and the loop ends at "/tmp",
    // which is shorter than `top`.
    for (fs::path p = path; p.string().size() >= top.size(); p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        // The parent of "/" is "/" itself. Without this exit a `top` of one character or none
        // would keep the loop running for ever.
        if (p == p.parent_path())
            break;
    }
}

// Runs `command` through the shell; its exit status and everything it printed.
std::pair<int, std::string> runCommand(const std::string& command)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    // The status -1 is not 0, so callers treat a shell that could not be started like a command
    // that failed, with this text as the reason.
    if (pipe == nullptr)
        return { -1, "popen failed" };
    std::string output;
    char buffer[4096];
    // fread returns 0 at the end of the output, which ends the loop. The output is read to its end
    // before pclose waits, otherwise a command that prints more than the pipe holds would block
    // for ever.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, output };
}

// A drive whose file system refuses names that Linux allows ("?", ":" and the like), as FAT and
// exFAT do: an exFAT image mounted through FUSE. `problem` says why there is none.
class RefusingDrive {
public:
    // A step that fails puts its reason into `problem` and returns with `mounted` still false. The
    // test then skips itself with that text instead of failing on a machine that lacks the tools.
    explicit RefusingDrive(const std::string& folder)
        : image(folder + "/drive.img")
        , mountPoint(folder + "/drive")
    {
        if (::geteuid() != 0) {
            problem = "mounting needs root";
            return;
        }
        fs::create_directories(mountPoint);
        // The image is an empty file stretched to 32 MB. Because of the "&&", mkfs.exfat runs only
        // when truncate succeeded. The paths enter the command unquoted, so `folder` must be a
        // name without blanks or shell characters.
        auto [made, madeOutput] = runCommand("truncate -s 32M " + image + " && mkfs.exfat " + image);
        if (made != 0) {
            problem = "cannot make an exFAT image (exfatprogs): " + madeOutput;
            return;
        }
        auto [status, output] = runCommand("mount -t exfat-fuse -o loop " + image + " " + mountPoint);
        if (status != 0) {
            problem = "cannot mount an exFAT image through FUSE (exfat-fuse): " + output;
            return;
        }
        // Set last, after the mount has succeeded, because the destructor unmounts only when this
        // is true.
        mounted = true;
    }
    // A copy would unmount the same folder a second time when it is destroyed.
    RefusingDrive(const RefusingDrive&) = delete;
    RefusingDrive& operator=(const RefusingDrive&) = delete;
    // The drive must go before the temporary folder that holds its image. In the test it is a
    // local variable while `work` belongs to the fixture, so it is destroyed first.
    ~RefusingDrive()
    {
        if (mounted)
            runCommand("umount " + mountPoint);
    }

    std::string image;
    std::string mountPoint;
    std::string problem;
    bool mounted = false;
};

// One daemon serves the whole suite for both protocol versions. Its modules keep what earlier
// tests wrote, so each test works in folders whose names carry tag(). The module "down" is the one
// served as nobody, which lets a folder of root's be unreadable to the server.
class IncompleteRun : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { daemon.start({ { "up" }, { "down", {}, {}, true } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override { KESTRUNE_REQUIRE_SUITE_DAEMON(daemon); }

    int protocol() const { return GetParam(); }
    // "p29" or "p30", the prefix that keeps the two protocol runs apart in the shared modules.
    std::string tag() const { return "p" + std::to_string(protocol()); }

    static SuiteDaemon daemon;
    TempDir work { "kestrune-incomplete" };
};

SuiteDaemon IncompleteRun::daemon;

// Root reads every folder, so the client runs as nobody here: the tool itself, with deletion on.
TEST_P(IncompleteRun, UnreadableLocalPathsAreNeverDeletedOnTheServer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as an account that cannot read a folder";
    struct Case {
        const char* name;
        const char* unreadable; // made mode 0700 (folder) or 0600 (file), owned by root
        const char* warning;
        // Also selects the mode set below: true stands for the folder case with 0700, false for
        // the file case with 0600.
        bool serverSkipsDeletion; // an incomplete list: the server deletes nothing at all
    };
    const Case cases[] = {
        { "unreadable folder", "secret", "WARNING RSYNC_SCAN Can't read '", true },
        { "unreadable file", "secret/new.txt", "WARNING RSYNC_UPLOAD Can't read '", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cuts the 11 characters of "unreadable " off the case's name: at protocol 29 the two
        // cases use "p29-folder" and "p29-file".
        const std::string folder = tag() + "-" + std::string(c.name).substr(11);
        const std::string remote = daemon->modulePath("up") + "/" + folder;
        writeFile(remote + "/secret/s.txt", "server copy", kTime);
        writeFile(remote + "/secret/only-on-server.txt", "server copy", kTime);
        writeFile(remote + "/stale.txt", "gone locally", kTime);

        const std::string local = work / folder;
        writeFile(local + "/ok/a.txt", "readable", kTime);
        writeFile(local + "/secret/s.txt", "local copy", kTime);
        writeFile(local + "/secret/new.txt", "not on the server yet", kTime);
        ::chmod((local + "/secret/new.txt").c_str(), 0644);
        // The program runs as nobody and must be able to walk down to the source. The one path
        // under test is closed again afterwards, so it is the only obstacle.
        openToAll(local + "/ok", work.path());
        ::chmod((local + "/ok/a.txt").c_str(), 0644);
        ::chmod((local + "/secret").c_str(), 0755);
        ::chmod((local + "/" + c.unreadable).c_str(), c.serverSkipsDeletion ? 0700 : 0600);

        // setpriv changes the account and then becomes the program, so the exit status read below
        // is the program's own. KESTRUNE_SYNC_PROGRAM has to be a string literal, since it is
        // joined to its neighbours at compile time.
        const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups " KESTRUNE_SYNC_PROGRAM
                                    " --delete --protocol "
            + std::to_string(protocol()) + " upload " + local + "/ rsync://127.0.0.1:" + std::to_string(daemon->port())
            + "/up/" + folder + "/ 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        const int status = ::pclose(pipe);

        ASSERT_TRUE(WIFEXITED(status)) << output;
        // The run counts as failed although a.txt was uploaded, so a script that calls the program
        // notices the gap.
        EXPECT_EQ(WEXITSTATUS(status), 1) << output;
        EXPECT_NE(output.find(c.warning), std::string::npos) << output;
        // The count is of paths that could not be read. A closed folder counts once, although it
        // holds two files here.
        EXPECT_NE(output.find("kestrune-sync: RSYNC_PARTIAL: 1 local path could not be read and was not uploaded: '"),
            std::string::npos)
            << output;
        EXPECT_EQ(readFile(remote + "/ok/a.txt"), "readable") << "what can be read is uploaded";
        // The local s.txt has other text but the same time, and the server's copy is expected to
        // stay in both cases.
        EXPECT_EQ(readFile(remote + "/secret/s.txt"), "server copy");
        EXPECT_FALSE(fs::exists(remote + "/secret/new.txt"));
        if (c.serverSkipsDeletion) {
            EXPECT_TRUE(fs::exists(remote + "/secret/only-on-server.txt"));
            EXPECT_TRUE(fs::exists(remote + "/stale.txt"));
            // The daemon's log shows that the server itself gave up deleting, after the client had
            // told it that the list is incomplete.
            EXPECT_NE(daemon->logText().find("IO error encountered -- skipping file deletion"), std::string::npos)
                << daemon->logText();
            EXPECT_NE(output.find("nothing was deleted on the server"), std::string::npos) << output;
        }
    }
}

// The source is a path that was never created, like a drive that is not mounted. With deletion on,
// taking it for an empty folder would ask the server to delete keep.txt, so the run has to end
// before that.
TEST_P(IncompleteRun, MissingLocalFolderEndsTheUploadBeforeTheServerIsTouched)
{
    const std::string remote = daemon->modulePath("up") + "/" + tag() + "-missing";
    writeFile(remote + "/keep.txt", "server copy", kTime);
    const std::string local = work / "unmounted/drive";

    Outcome outcome = runClient(daemon->port(), protocol(), "up", [&](rsync::Client& client) {
        return client.upload((local + "/").c_str(), (tag() + "-missing/").c_str(), nullptr);
    });
    EXPECT_EQ(outcome.category, "RSYNC_LOCALDIR");
    EXPECT_NE(outcome.message.find("'" + local + "/' can't be found"), std::string::npos) << outcome.message;
    EXPECT_EQ(readFile(remote + "/keep.txt"), "server copy");
}

// The server runs as nobody and meets a folder only root may read: it reports the failure and
// sends the rest, which arrives; the local copies of what it could not list stay.
TEST_P(IncompleteRun, UnreadableRemoteFolderDeletesNothingLocally)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to serve a folder the server's account cannot read";
    const std::string remote = daemon->modulePath("down") + "/" + tag();
    writeFile(remote + "/ok/a.txt", "readable", kTime);
    writeFile(remote + "/secret/s.txt", "hidden", kTime);
    // The module's account must reach the source folder. Only `secret` is closed to it below, so
    // the failure can come from nowhere else.
    openToAll(remote + "/ok", daemon->root());
    ::chmod((remote + "/ok/a.txt").c_str(), 0644);
    ::chmod((remote + "/secret").c_str(), 0700);

    // mine.txt lies in the folder the server cannot list, stale.txt outside it. Both are missing
    // from the list that arrives, and neither absence proves that the file is gone on the server.
    const std::string local = work / "down";
    writeFile(local + "/secret/mine.txt", "local only", kTime);
    writeFile(local + "/stale.txt", "local only", kTime);
    makeDirs(local + "/.kestrune");

    Outcome outcome = runClient(daemon->port(), protocol(), "down", [&](rsync::Client& client) {
        return client.download(
            (local + "/").c_str(), (tag() + "/").c_str(), (local + "/.kestrune/part").c_str(), nullptr);
    });
    EXPECT_EQ(outcome.category, "RSYNC_PARTIAL");
    EXPECT_NE(outcome.message.find("/secret\" (in down) failed: Permission denied"), std::string::npos)
        << outcome.message;
    EXPECT_NE(outcome.message.find("nothing was deleted locally"), std::string::npos) << outcome.message;
    EXPECT_TRUE(outcome.logged("RSYNC_ERROR", "rsync: [sender] opendir \"/" + tag() + "/secret\""));
    EXPECT_EQ(readFile(local + "/ok/a.txt"), "readable");
    EXPECT_EQ(readFile(local + "/secret/mine.txt"), "local only");
    EXPECT_EQ(readFile(local + "/stale.txt"), "local only");
}

// A remote file whose local place is held by a folder with files in it cannot arrive; it is not
// counted or reported as downloaded, and the run names it.
TEST_P(IncompleteRun, MissingRemoteFolderEndsWithTheServersWords)
{
    // The remote folder is never made. With deletion on, mine.txt would be lost if a missing
    // remote folder were treated like an empty one, so the server's change_dir error has to end
    // the run.
    const std::string local = work / "nothing";
    writeFile(local + "/mine.txt", "local only", kTime);
    makeDirs(local + "/.kestrune");
    Outcome outcome = runClient(daemon->port(), protocol(), "up", [&](rsync::Client& client) {
        return client.download(
            (local + "/").c_str(), (tag() + "-not-there/").c_str(), (local + "/.kestrune/part").c_str(), nullptr);
    });
    EXPECT_EQ(outcome.category, "RSYNC_ERROR");
    EXPECT_NE(outcome.message.find("change_dir"), std::string::npos) << outcome.message;
    EXPECT_EQ(readFile(local + "/mine.txt"), "local only");
}

// The remote has a file named `clash` where the local side has a folder of that name with a file
// in it. The received file cannot replace it, while b.txt beside it arrives, so the run is partial
// rather than stopped.
TEST_P(IncompleteRun, FileThatCannotBePutInPlaceIsNotReportedAsDownloaded)
{
    const std::string remote = daemon->modulePath("up") + "/" + tag() + "-clash";
    writeFile(remote + "/clash", "remote file", kTime);
    writeFile(remote + "/b.txt", "arrives", kTime);
    const std::string local = work / "clash";
    writeFile(local + "/clash/inside.txt", "local folder", kTime);
    makeDirs(local + "/.kestrune");

    Outcome outcome = runClient(daemon->port(), protocol(), "up", [&](rsync::Client& client) {
        // Takes back what runClient switched on, so that deleting local entries plays no part in
        // how the clash ends.
        client.setDeleteMode(false);
        return client.download(
            (local + "/").c_str(), (tag() + "-clash/").c_str(), (local + "/.kestrune/part").c_str(), nullptr);
    });
    EXPECT_EQ(outcome.category, "RSYNC_PARTIAL");
    EXPECT_NE(
        outcome.message.find("1 received file could not be put in place: '" + local + "/clash'"), std::string::npos)
        << outcome.message;
    EXPECT_TRUE(outcome.logged("RSYNC_REPLACE", "Can't move the received file to '" + local + "/clash': "));
    EXPECT_FALSE(outcome.logged("RSYNC_DOWNLOAD", "Downloaded clash"));
    EXPECT_TRUE(outcome.logged("RSYNC_DOWNLOAD", "Downloaded b.txt"));
    // The whole list is compared, so `clash` would be noticed if it were reported as updated
    // although it never reached its place.
    EXPECT_EQ(outcome.updated, std::vector<std::string> { local + "/b.txt" });
    EXPECT_EQ(readFile(local + "/b.txt"), "arrives");
    EXPECT_EQ(readFile(local + "/clash/inside.txt"), "local folder");
    EXPECT_TRUE(fs::is_empty(local + "/.kestrune")) << "no pending data is left behind";
}

// Names the local file system refuses do not arrive; each is reported with the file system's
// reason, everything else arrives, nothing is deleted for them, and the run is incomplete.
TEST_P(IncompleteRun, NamesTheLocalFileSystemRefusesMakeTheRunIncomplete)
{
    RefusingDrive drive(work.path());
    // A machine without root rights or without the exFAT tools cannot run this test. It is skipped
    // with the reason, not failed.
    if (!drive.mounted)
        GTEST_SKIP() << drive.problem;
    const std::string folder = tag() + "-fat";
    const std::string remote = daemon->modulePath("up") + "/" + folder;
    writeFile(remote + "/plain.txt", "arrives", kTime);
    writeFile(remote + "/keep.txt", "same on both sides", kTime);
    writeFile(remote + "/logs/10:30:00.log", "refused", kTime);
    writeFile(remote + "/logs/today.log", "arrives", kTime);
    writeFile(remote + "/what?.jpg", "refused", kTime);
    // Here the folder's name is refused, so the file below it has no place to go. The checks
    // expect one message for the folder and none for the file.
    writeFile(remote + "/Maildir:2/cur/mail", "refused with its folder", kTime);
    const std::string local = drive.mountPoint + "/mirror";
    writeFile(local + "/keep.txt", "same on both sides", kTime);

    auto [status, output]
        = runCommand(std::string(KESTRUNE_SYNC_PROGRAM) + " --delete --protocol " + std::to_string(protocol())
            + " download rsync://127.0.0.1:" + std::to_string(daemon->port()) + "/up/" + folder + "/ " + local + "/");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("WARNING RSYNC_REPLACE Can't move the received file to '" + local + "/what?.jpg': "),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("WARNING RSYNC_REPLACE Can't move the received file to '" + local + "/logs/10:30:00.log': "),
        std::string::npos)
        << output;
    EXPECT_NE(
        output.find("WARNING RSYNC_CREATE Can't create the folder '" + local + "/Maildir:2': "), std::string::npos)
        << output;
    EXPECT_NE(output.find("kestrune-sync: RSYNC_PARTIAL: 1 local folder or link could not be created: '" + local
                  + "/Maildir:2' ("),
        std::string::npos)
        << output;
    // The two files are what?.jpg and 10:30:00.log. The mail below the refused folder is not added
    // to them.
    EXPECT_NE(output.find("2 received files could not be put in place: '" + local + "/what?.jpg' ("), std::string::npos)
        << output;
    EXPECT_EQ(output.find("Maildir:2/cur"), std::string::npos) << "nothing below a refused folder is tried";
    // Three paths are refused, and the reason stands once in each path's warning and once more in
    // the closing message: 3 × 2 = 6.
    EXPECT_EQ(countOf(output, "(the file system does not accept this name)"), 6u) << output;
    EXPECT_EQ(readFile(local + "/plain.txt"), "arrives");
    EXPECT_EQ(readFile(local + "/logs/today.log"), "arrives");
    EXPECT_EQ(readFile(local + "/keep.txt"), "same on both sides");
    EXPECT_TRUE(fs::is_empty(local + "/.kestrune")) << "no pending data is left behind";
}

// The generator turns the parameter into "Protocol29" and "Protocol30". Test names in GoogleTest
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, IncompleteRun, testing::Values(29, 30),
    [](const testing::TestParamInfo<int>& info) { return "Protocol" + std::to_string(info.param); });

} // namespace
