// The kestrune-sync program as users run it: a child process against Debian's rsync daemon and
// OpenSSH server on loopback, judged by its exit status, its standard output and error, and the
// disk.
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/ssh_server.h"
#include "support/tree.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process's environment, from which runTool builds the child's. It is declared outside the
// unnamed namespace, because inside it the name would stand for a different variable.
extern char** environ;

namespace {

using namespace kestrune::test;
using Clock = std::chrono::steady_clock;

// Bounds each child process, in runTool and in runOnTerminal. A program that hangs then ends as a
// failed test and does not block the suite.
constexpr auto kChildTimeout = std::chrono::seconds(60);
// Both passwords are unusual strings, so that finding one in the program's output can only mean
// that it was leaked.
constexpr const char* kPassword = "Zebra-pw-4711";
constexpr const char* kWrongPassword = "Wrong-pw-0815";

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    // Taken right after the child was reaped, on the steady clock. The cancel test subtracts the
    // moment of its signal from it.
    Clock::time_point ended;
};

// Lets an assertion end in `<< r` and print status and both streams. It has to stand in the
// namespace of Result, where the lookup by argument type finds it.
std::ostream& operator<<(std::ostream& stream, const Result& r)
{
    return stream << "status " << r.status << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
}

// Runs the program with `args`, an environment without KESTRUNE_PASSWORD, TZ=UTC and `extraEnv`
// (which replaces inherited variables of the same names), standard input from /dev/null and no
// controlling terminal. `whileRunning` runs on a thread of its own with the child's pid while the
// output is collected.
Result runTool(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
    const std::function<void(pid_t)>& whileRunning = {})
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // A variable of extraEnv replaces the inherited one (getenv would find the first).
        const std::string name = text.substr(0, text.find('=') + 1);
        // `name` includes the "=", so "HOME=/x" in extraEnv replaces HOME but leaves a variable
        // such as HOMEPAGE alone.
        const bool replaced = std::any_of(
            extraEnv.begin(), extraEnv.end(), [&](const std::string& extra) { return extra.starts_with(name); });
        // An inherited password could let a run succeed that should fail for lack of one. TZ is
        // dropped because the expected listings hold fixed times in UTC.
        if (!replaced && !text.starts_with("KESTRUNE_PASSWORD=") && !text.starts_with("TZ="))
            env.push_back(text);
    }
    env.push_back("TZ=UTC");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    // execve takes pointers to non-const characters but does not write through them, which makes
    // the casts harmless. The pointers refer to the strings in `args`, which must live until the
    // fork.
    std::vector<char*> argv { const_cast<char*>(KESTRUNE_SYNC_PROGRAM) };
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Filled only after `env` is complete: another push_back there could move the strings and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // With O_CLOEXEC the pipe's own descriptors close at execve, while the copies that dup2 makes
    // as 1 and 2 stay open. If a write end stayed open in some child, the reader here would never
    // see the end of the output.
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    // The argument and environment arrays are built before the fork. The child then only makes
    // plain system calls until execve, which matters when other threads exist and may hold a lock
    // at that moment.
    pid_t pid = ::fork();
    if (pid == 0) {
        // A session of its own: no controlling terminal, so /dev/tty cannot be opened.
        ::setsid();
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    Result result;
    std::thread helper;
    // Started in the parent, after the fork, so the child has no part in it. The thread gets the
    // pid at once and runs beside the loop that collects the output.
    if (whileRunning)
        helper = std::thread(whileRunning, pid);

    // The two arrays go together by index: what is read from fds[0] is appended to sinks[0]. Both
    // pipes are polled in one loop, because reading one to its end first would block a child that
    // has filled the other.
    pollfd fds[2] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
    std::string* sinks[2] = { &result.out, &result.err };
    // Counts the pipes that have not reached their end. The loop ends when both have, which
    // normally is when the child exits.
    int open = 2;
    const auto deadline = Clock::now() + kChildTimeout;
    while (open > 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // ADD_FAILURE records the failure and goes on, as ASSERT macros cannot be used in a
            // function that returns a value. The killed child is still reaped below and its output
            // returned.
            ADD_FAILURE() << "kestrune-sync did not end within the time-out";
            break;
        }
        // The 200 ms limit makes the loop come back to the deadline check even when the child
        // prints nothing.
        if (::poll(fds, 2, 200) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe has the descriptor -1, which poll ignores. An entry without events is
            // left alone, since reading from it would block.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            // Also reached when poll reports only a hang-up. The read then returns what is left in
            // the pipe and finally 0, so the last output before the exit is not lost.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a normal end both entries are -1 already. This closes what is still open when the loop
    // was left by the time-out or by an error of poll.
    for (auto& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.ended = Clock::now();
    // The helper usually refers to local variables of the test, so it has to finish before this
    // function returns. Destroying a joinable std::thread would also end the whole test program.
    if (helper.joinable())
        helper.join();
    // The shell's convention: a child killed by SIGKILL, which is signal 9, gives 128 + 9 = 137.
    // Such a value cannot be mistaken for the statuses 0, 1, 2 or 130 that the tests expect.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

// The fields start at -1, which the pattern in parseStats cannot produce. A line that failed to
// parse therefore does not pass for a run with zero files.
struct Stats {
    long long files = -1, deleted = -1, total = -1, physical = -1, logical = -1, skipped = -1;
};

// Standard output holding exactly the --stats line.
Stats parseStats(const std::string& out)
{
    // regex_match has to cover the whole text including the line break, so a second line or any
    // other output before it fails the match. Being static, the expression is compiled once.
    static const std::regex line(
        R"(files=(\d+) deleted=(\d+) total=(\d+) physical=(\d+) logical=(\d+) skipped=(\d+)\n)");
    std::smatch match;
    Stats stats;
    if (!std::regex_match(out, match, line)) {
        ADD_FAILURE() << "standard output is not one statistics line: '" << out << "'";
        return stats;
    }
    // The pointers stand in the order of the groups in the expression. match[0] is the whole line,
    // so the first number is match[1], hence the `i + 1` below.
    long long* fields[]
        = { &stats.files, &stats.deleted, &stats.total, &stats.physical, &stats.logical, &stats.skipped };
    for (int i = 0; i < 6; ++i)
        *fields[i] = std::stoll(match[i + 1]);
    return stats;
}

// Sets access and modification time. AT_SYMLINK_NOFOLLOW makes it work on a link itself, even one
// whose target does not exist. A folder's time has to be set after its entries are made, because
// adding an entry changes it.
void setTimes(const std::string& path, int64_t mtime)
{
    timespec times[2] = { { static_cast<time_t>(mtime), 0 }, { static_cast<time_t>(mtime), 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// ---- Without a server ----

TEST(KestruneSyncTest, HelpDocumentsEveryCommandAndOption)
{
    Result help = runTool({ "--help" });
    ASSERT_EQ(help.status, 0) << help;
    EXPECT_EQ(help.err, "");
    // The words are searched one by one, so the help may be laid out anew freely. What fails the
    // test is a command, an option or a promised value that is no longer mentioned.
    for (const char* word :
        { "download REMOTE LOCAL_DIR", "upload LOCAL_DIR REMOTE", "list REMOTE", "modules rsync://HOST[:PORT]/",
            "rmdir REMOTE", "symlink REMOTE_LINK TARGET", "snapshots REMOTE", "versions REMOTE RELATIVE_PATH",
            "--local FILE", "rsync://[USER@]HOST[:PORT]/MODULE[/PATH]", "[USER@]HOST:PATH", "--delete",
            "--max-delete N", "--include PATTERNS", "--exclude PATTERNS", "--bwlimit-down KBPS", "--bwlimit-up KBPS",
            "--protocol 29|30", "--rsync-path PROGRAM", "--password-file FILE", "KESTRUNE_PASSWORD", "--port PORT",
            "--key FILE", "--accept-new-host-key", "known_hosts", "XDG_CONFIG_HOME", "--quiet", "--verbose", "--stats",
            "files=N deleted=N total=N physical=N logical=N skipped=N", "--progress", "--no-progress", "--help",
            "--version", "Exit status", "130", ".kestrune", "restore REMOTE PATH... --to DIR", "--dry-run",
            "restored-over" })
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    // Comparing with the text of --help ties the two together, and the status 0 says that a call
    // without arguments is no usage error.
    Result bare = runTool({});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.out, help.out) << "without arguments the program prints its help";

    Result version = runTool({ "--version" });
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(kestrune-sync \S+ build \S+\n)"))) << version.out;
}

TEST(KestruneSyncTest, UsageErrorsExitWithStatus2)
{
    // Each case pairs a command line with a part of the message that must explain it. No server is
    // started for them: the complaint has to come from the arguments alone.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        { { "--frobnicate", "list", "rsync://127.0.0.1/files" }, "unknown option '--frobnicate'" },
        { { "download", "rsync://127.0.0.1/files" }, "download needs two arguments" },
        { { "list", "rsync://127.0.0.1:0/files" }, "port" },
        { { "list", "ftp://127.0.0.1/files" }, "rsync://" },
        { { "modules", "127.0.0.1:" }, "modules lists the modules of an rsync daemon" },
        { { "--port", "0", "list", "127.0.0.1:files" }, "--port must be a number from 1 to 65535" },
        { { "--port=65536", "list", "127.0.0.1:files" }, "--port must be a number from 1 to 65535" },
        { { "--port", "2222", "list", "rsync://127.0.0.1/files" }, "an rsync:// REMOTE carries its own port" },
        { { "--key", "id_ed25519", "list", "rsync://127.0.0.1/files" }, "--key applies only to the SSH form" },
        { { "list", "127.0.0.1:a\tb" }, "control characters" },
        { { "--max-delete", "-1", "--delete", "upload", "a", "127.0.0.1:b" }, "--max-delete needs a whole number" },
        { { "rmdir", "127.0.0.1:" }, "rmdir needs a PATH" },
        { { "list", std::string("alice:") + kPassword + "@127.0.0.1:files" }, "password in REMOTE" },
        { { "--password", kPassword, "list", "rsync://127.0.0.1/files" }, "never accepted on the command line" },
        { { std::string("--password=") + kPassword, "list", "rsync://127.0.0.1/files" }, "never accepted" },
        { { "list", std::string("rsync://alice:") + kPassword + "@127.0.0.1/files" }, "password in REMOTE" },
        { { "restore", "rsync://127.0.0.1/files/snap", "docs/" }, "restore needs --to DIR" },
        { { "restore", "rsync://127.0.0.1/files/snap", "--to", "out" }, "restore needs REMOTE and at least one PATH" },
        { { "restore", "rsync://127.0.0.1/files/snap", "../etc", "--to", "out" }, "cannot restore '../etc'" },
        { { "restore", "127.0.0.1:snap", "/etc/passwd", "--to", "out" }, "it is absolute" },
        { { "restore", "127.0.0.1:snap", ".kestrune/restored-over", "--to", "out" }, "work folder" },
        { { "--delete", "restore", "127.0.0.1:snap", "docs", "--to", "out" }, "restore never deletes" },
        { { "--dry-run", "list", "127.0.0.1:snap" }, "--dry-run applies only to download, upload and restore" },
        { { "--to", "out", "download", "127.0.0.1:snap", "out" }, "--to applies only to restore" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Result r = runTool(c.args);
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_EQ(r.out, "");
        // The message must be the first thing on standard error, so nothing was attempted or
        // reported before it.
        EXPECT_TRUE(r.err.starts_with("kestrune-sync: USAGE: ")) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        // Checked for each case, since several of them carry the password in an argument. Echoing
        // the refused argument would show it on the screen and in logs.
        EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    }
}

// ---- Against the daemon ----

class KestruneSyncDaemonTest : public testing::Test {
protected:
    // Each test gets a daemon and modules of its own, so no test sees what another left. `files`
    // is open to anyone, `locked` asks for the user alice and the password.
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        daemon = std::make_unique<RsyncDaemon>(
            std::vector<DaemonModule> { { "files" }, { "locked", "alice", kPassword } });
        module = daemon->modulePath("files");
    }

    std::string url(const std::string& rest = "files", const std::string& user = "") const
    {
        return "rsync://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(daemon->port()) + "/"
            + rest;
    }

    // Each call makes a new file, pw-1, pw-2 and so on, so one test can hold a right and a wrong
    // one. The mode is set again by chmod, which is not subject to the umask, as the program
    // judges the file by its permissions.
    std::string passwordFile(const std::string& password, unsigned mode = 0600)
    {
        std::string path = scratch / ("pw-" + std::to_string(++passwordFiles));
        writeFile(path, password + "\n", 0, mode);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::unique_ptr<RsyncDaemon> daemon;
    std::string module;
    TempDir scratch;
    int passwordFiles = 0;
};

TEST_F(KestruneSyncDaemonTest, ModulesAndListing)
{
    Result modules = runTool({ "modules", "rsync://127.0.0.1:" + std::to_string(daemon->port()) + "/" });
    ASSERT_EQ(modules.status, 0) << modules;
    // The protected module is listed too, although no password was given: listing the modules
    // needs no log-in.
    EXPECT_EQ(modules.out, "files\nlocked\n");

    writeFile(module + "/dir/b", "bbb", 1400000000);
    writeFile(module + "/dir/a.txt", "a", 1500000000);
    writeFile(module + "/dir/with blank", "12345", 1300000000);
    writeFile(module + "/dir/new\nline", "", 1200000000);
    makeDirs(module + "/dir/z");
    makeSymlink(module + "/dir/link", "../far away");
    // The times of `z`, the link and finally `dir` are set after everything has been created, from
    // the inside out. Making an entry in `dir` later would replace its time with the present.
    setTimes(module + "/dir/z", 1100000000);
    setTimes(module + "/dir/link", 1000000000);
    setTimes(module + "/dir", 1600000000);
    struct stat link { };
    ASSERT_EQ(::lstat((module + "/dir/link").c_str(), &link), 0);
    char linkSize[16];
    // Formats the link's size as the listing does, right-aligned in 12 columns, which with the
    // closing zero fits the 16 bytes. The size is asked from the file system instead of being
    // written into the expected text.
    std::snprintf(linkSize, sizeof linkSize, "%12lld", static_cast<long long>(link.st_size));

    // The order is the folder itself, then its folders, then everything else by name, with the
    // link among the files. The line break in a name is printed as "\n" in two characters, so that
    // one entry stays one line.
    const std::string expected = std::string("d            0 2020-09-13 12:26:40 .\n")
        + "d            0 2004-11-09 11:33:20 z\n" + "f            1 2017-07-14 02:40:00 a.txt\n"
        + "f            3 2014-05-13 16:53:20 b\n" + "l " + linkSize + " 2001-09-09 01:46:40 link -> ../far away\n"
        + "f            0 2008-01-10 21:20:00 new\\nline\n" + "f            5 2011-03-13 07:06:40 with blank\n";
    // The same text is expected from both versions, so a listing does not show which protocol
    // carried it.
    for (const char* protocol : { "29", "30" }) {
        SCOPED_TRACE(protocol);
        Result list = runTool({ "--protocol", protocol, "list", url("files/dir") });
        ASSERT_EQ(list.status, 0) << list;
        EXPECT_EQ(list.out, expected);
        EXPECT_EQ(list.err, "");
    }

    Result missing = runTool({ "list", url("files/no/such/folder") });
    EXPECT_EQ(missing.status, 1) << missing;
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.find("kestrune-sync: ") != std::string::npos) << missing;
}

TEST_F(KestruneSyncDaemonTest, SnapshotsAndTheVersionsOfOneFile)
{
    const int64_t first = 1733000000; // 2024-11-30 20:53 UTC
    const int64_t second = 1733700000; // 2024-12-08 23:20 UTC
    const std::string backup = module + "/backup";
    // Both snapshots get a file with the same text and time. The program has to show them as one
    // version held by two snapshots, not as two versions.
    for (const char* snapshot : { "2024-1201-00", "2024-1205-12" })
        writeFile(backup + "/" + snapshot + "/docs/a b.txt", "first", first);
    writeFile(backup + "/2024-1209-18/docs/a b.txt", "second!", second);
    // `unrelated` holds the same file, but its name has not the form of a snapshot such as
    // "2024-1209-18". It must appear neither among the snapshots nor in the versions.
    writeFile(backup + "/unrelated/docs/a b.txt", "other", second);
    makeSymlink(backup + "/latest", "2024-1205-12");
    makeDirs(module + "/empty");

    Result snapshots = runTool({ "snapshots", url("files/backup") });
    ASSERT_EQ(snapshots.status, 0) << snapshots;
    // The time is read from the name: "2024-1209-18" is the 9th of December, 18:00. The newest
    // stands first, and "(latest)" marks the snapshot that the link `latest` points to.
    EXPECT_EQ(snapshots.out,
        "2024-12-09 18:00  2024-1209-18\n"
        "2024-12-05 12:00  2024-1205-12  (latest)\n"
        "2024-12-01 00:00  2024-1201-00\n");
    EXPECT_EQ(snapshots.err, "");

    writeFile(scratch / "a b.txt", "first", first);
    // The same text as the first version, but 60 seconds later. The program must not call it one
    // of the versions, so equal size is not enough and the time has to agree too.
    writeFile(scratch / "edited.txt", "first", first + 60);
    const struct {
        std::vector<std::string> extra;
        std::string out;
    } cases[] = {
        { {},
            "2024-12-08 23:20            7  2024-1209-18, 1 snapshot\n"
            "2024-11-30 20:53            5  2024-1205-12 \u2026 2024-1201-00, 2 snapshots\n" },
        { { "--local", scratch / "a b.txt" },
            "2024-12-08 23:20            7  2024-1209-18, 1 snapshot\n"
            "2024-11-30 20:53            5  2024-1205-12 \u2026 2024-1201-00, 2 snapshots  (the local file)\n" },
        { { "--local", scratch / "edited.txt" },
            "2024-12-08 23:20            7  2024-1209-18, 1 snapshot\n"
            "2024-11-30 20:53            5  2024-1205-12 \u2026 2024-1201-00, 2 snapshots\n"
            "The local file matches none of these versions\n" },
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.extra;
        // The options go before the command here. The file's path inside the snapshots is an
        // argument of its own and may hold a blank.
        args.insert(args.end(), { "versions", url("files/backup"), "docs/a b.txt" });
        Result versions = runTool(args);
        ASSERT_EQ(versions.status, 0) << versions;
        EXPECT_EQ(versions.out, c.out);
    }

    // A file that no snapshot holds and a folder without snapshots are answers, with status 0 and
    // a sentence on standard output. A folder that does not exist is an error, with status 1 and
    // the reason on standard error.
    Result none = runTool({ "versions", url("files/backup"), "docs/never.txt" });
    EXPECT_EQ(none.status, 0) << none;
    EXPECT_EQ(none.out, "No snapshot here holds 'docs/never.txt'\n");
    Result empty = runTool({ "snapshots", url("files/empty") });
    EXPECT_EQ(empty.status, 0) << empty;
    EXPECT_NE(empty.out.find("No snapshots here"), std::string::npos) << empty;
    Result absent = runTool({ "snapshots", url("files/absent") });
    EXPECT_EQ(absent.status, 1) << absent;
    EXPECT_NE(absent.err.find("absent"), std::string::npos) << absent;
    Result noLocal = runTool({ "versions", "--local", scratch / "gone.txt", url("files/backup"), "docs/a b.txt" });
    EXPECT_EQ(noLocal.status, 1) << noLocal;
    EXPECT_NE(noLocal.err.find("cannot read the local file"), std::string::npos) << noLocal;
}

TEST_F(KestruneSyncDaemonTest, RmdirAndSymlinkChangeTheModule)
{
    writeFile(module + "/backups/2014-0102-10/a/deep", "x");
    // A neighbour whose name is the beginning of the removed one. It catches a removal that
    // matches names by their start, where only the exact folder may go.
    writeFile(module + "/backups/2014-0102-1/keep", "k");
    makeDirs(module + "/backups/2014-0103-10");

    Result rmdir = runTool({ "rmdir", url("files/backups/2014-0102-10") });
    ASSERT_EQ(rmdir.status, 0) << rmdir;
    EXPECT_EQ(rmdir.out, "");
    auto tree = snapshotTree(module, "");
    EXPECT_EQ(tree.count("backups/2014-0102-10"), 0u);
    EXPECT_EQ(tree.count("backups/2014-0102-1/keep"), 1u);

    // The first round creates the link, the second must put a new target in its place. Creating
    // alone would fail there, since the name is already taken.
    for (const char* target : { "2014-0102-1", "2014-0103-10" }) {
        Result symlink = runTool({ "symlink", url("files/backups/latest"), target });
        ASSERT_EQ(symlink.status, 0) << symlink;
        EXPECT_EQ(symlink.out, "");
        tree = snapshotTree(module, "");
        ASSERT_EQ(tree.count("backups/latest"), 1u);
        EXPECT_EQ(tree["backups/latest"].type, 'l');
        EXPECT_EQ(tree["backups/latest"].content, target);
    }
}

TEST_F(KestruneSyncDaemonTest, RestoreShowsTheReviewAndKeepsWhatItReplaces)
{
    constexpr int64_t kSnapshot = 1500000000;
    writeFile(module + "/snap/docs/a.txt", "the snapshot's a", kSnapshot);
    writeFile(module + "/snap/docs/same.txt", "same", kSnapshot);
    writeFile(module + "/snap/docs/sub/b.txt", "b", kSnapshot);
    writeFile(module + "/snap/notes.txt", "notes", kSnapshot);
    const std::string dir = scratch / "home";
    // One hour newer than the snapshot's copy, so the review has to warn that the restore replaces
    // a newer file. same.txt has equal text and time and must count as identical.
    writeFile(dir + "/docs/a.txt", "edited since", kSnapshot + 3600);
    writeFile(dir + "/docs/same.txt", "same", kSnapshot);
    writeFile(dir + "/docs/extra.txt", "only here", kSnapshot);
    const auto before = snapshotTree(dir, "");

    // The sums follow from the files: the new ones are b.txt with 1 byte and notes.txt with 5,
    // together 6 B, and a.txt brings the 16 B of the snapshot's text. extra.txt is not mentioned,
    // because a restore does not delete it.
    const std::string review = "replaces newer  docs/a.txt (16 B)\n"
                               "identical       docs/same.txt (4 B)\n"
                               "new             docs/sub/b.txt (1 B)\n"
                               "new             notes.txt (5 B)\n"
                               "2 new (6 B), 1 replaces newer (16 B), 0 replaces older (0 B), 1 identical (4 B); "
                               "nothing local is deleted\n";
    const std::vector<std::string> args { "restore", url("files/snap"), "docs", "notes.txt", "--to", dir };
    std::vector<std::string> dryRun = args;
    dryRun.push_back("--dry-run");
    Result looked = runTool(dryRun);
    ASSERT_EQ(looked.status, 0) << looked;
    EXPECT_EQ(looked.out, review);
    EXPECT_EQ(looked.err, "");
    // Taken against the state before the first run, so that even a work folder made by the dry run
    // would show as a difference.
    EXPECT_EQ(diffTrees(before, snapshotTree(dir, "")), "") << "a dry run changes nothing";

    Result restored = runTool(args);
    ASSERT_EQ(restored.status, 0) << restored;
    ASSERT_TRUE(restored.out.starts_with(review)) << restored;
    std::smatch stamp;
    // The review must come first and be the same text that the dry run printed. What remains after
    // it is the one line that says where the replaced files went.
    const std::string rest = restored.out.substr(review.size());
    ASSERT_TRUE(std::regex_match(rest, stamp,
        std::regex("Replaced local files are kept in '" + dir
            + R"(/\.kestrune/restored-over/(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)/'\n)")))
        << rest;
    // The folder is named after the moment of the restore, so its name is taken from the output
    // and not computed. A second restore at another time gets a folder of its own.
    const std::string aside = dir + "/.kestrune/restored-over/" + stamp[1].str();

    // The restored folder must equal the snapshot plus the one file that only the local side had.
    // Both names given to the restore together cover everything in `snap`.
    auto expected = snapshotTree(module + "/snap", "");
    expected["docs/extra.txt"] = before.at("docs/extra.txt");
    EXPECT_EQ(diffTrees(expected, snapshotTree(dir)), "");
    EXPECT_EQ(readFile(aside + "/docs/a.txt"), "edited since");
    // Only what was replaced is kept. b.txt and notes.txt did not exist before, so there is
    // nothing of them to set aside; they appear in the record as created.
    EXPECT_EQ(snapshotTree(aside, "").size(), 2u) << "docs and docs/a.txt only";
    // The record the desktop program's undo reads.
    EXPECT_EQ(readFile(aside + ".list"), "replaced\tdocs/a.txt\ncreated\tdocs/sub/b.txt\ncreated\tnotes.txt\n");

    Result again = runTool(args);
    ASSERT_EQ(again.status, 0) << again;
    EXPECT_NE(again.out.find("Nothing to restore"), std::string::npos) << again;
    // The two entries are the folder of the first restore and its ".list" file. A run that finds
    // everything identical must not add an empty pair.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/.kestrune/restored-over"),
                  std::filesystem::directory_iterator()),
        2)
        << "no second record";
}

TEST_F(KestruneSyncDaemonTest, DryRunPrintsWhatDownloadAndUploadWouldDoAndChangesNothing)
{
    constexpr int64_t kOld = 1500000000;
    writeFile(module + "/src/a.txt", "aa", kOld);
    writeFile(module + "/src/changed.txt", "newer", kOld + 3600);
    writeFile(module + "/src/sub/b.txt", "b", kOld);
    writeFile(module + "/src/skip.tmp", "excluded", kOld);
    const std::string dir = scratch / "home";
    // Older than the server's copy by an hour, so a download replaces it and an upload leaves the
    // server's copy alone. One pair of trees thus serves both directions.
    writeFile(dir + "/changed.txt", "old", kOld);
    writeFile(dir + "/extra.txt", "x", kOld);
    writeFile(dir + "/mine.tmp", "excluded", kOld);
    const auto localBefore = snapshotTree(dir, "");
    const auto serverBefore = snapshotTree(module + "/src", "");

    // Both versions work on the same trees. That is possible only because neither dry run may
    // change anything, which the comparisons at the end of the loop check.
    for (const char* protocol : { "30", "29" }) {
        SCOPED_TRACE(protocol);
        Result download = runTool({ "--protocol", protocol, "--delete", "--exclude", "*.tmp", "download",
            url("files/src"), dir, "--dry-run" });
        ASSERT_EQ(download.status, 0) << download;
        // The folder sub/ counts as an entry without bytes: three files and one folder make 4,
        // with 2 + 5 + 1 = 8 B. The .tmp files appear on neither side, so mine.tmp is not offered
        // for deletion.
        EXPECT_EQ(download.out,
            "download          a.txt (2 B)\n"
            "download replace  changed.txt (5 B)\n"
            "download          sub/\n"
            "download          sub/b.txt (1 B)\n"
            "delete            extra.txt\n"
            "4 to download (8 B), 1 to delete (1 B); dry run, nothing was changed\n");

        // The server's dry run, in the order it would delete: a copy as new as the local one stays.
        Result upload = runTool(
            { "--protocol", protocol, "--delete", "--exclude", "*.tmp", "-n", "upload", dir, url("files/src") });
        ASSERT_EQ(upload.status, 0) << upload;
        // sub/b.txt is named before sub/, since a folder can go only when it is empty. The 3 B to
        // delete are a.txt with 2 bytes and b.txt with 1, while the folder adds nothing.
        EXPECT_EQ(upload.out,
            "upload            extra.txt (1 B)\n"
            "delete            sub/b.txt\n"
            "delete            sub/\n"
            "delete            a.txt\n"
            "1 to upload (1 B), 3 to delete (3 B); dry run, nothing was changed\n");
        EXPECT_EQ(diffTrees(localBefore, snapshotTree(dir, ""), true, true), "");
        EXPECT_EQ(diffTrees(serverBefore, snapshotTree(module + "/src", ""), true, true), "");
    }

    // An upload into folders the server does not have yet: all of it is new, and none is made.
    Result deeper = runTool({ "upload", dir, url("files/new/deeper"), "--dry-run" });
    ASSERT_EQ(deeper.status, 0) << deeper;
    // No --exclude this time, so mine.tmp is listed as well: 3 + 1 + 8 = 12 B.
    EXPECT_EQ(deeper.out,
        "upload            changed.txt (3 B)\n"
        "upload            extra.txt (1 B)\n"
        "upload            mine.tmp (8 B)\n"
        "3 to upload (12 B), 0 to delete (0 B); dry run, nothing was changed\n");
    EXPECT_FALSE(std::filesystem::exists(module + "/new"));

    // A download into a folder that is not there lists everything and makes no folder.
    const std::string fresh = scratch / "fresh";
    Result into = runTool({ "download", url("files/src"), fresh, "--dry-run" });
    ASSERT_EQ(into.status, 0) << into;
    // Without --exclude, skip.tmp joins the list: a.txt, changed.txt, sub/, sub/b.txt and skip.tmp
    // are 5 entries with 2 + 5 + 0 + 1 + 8 = 16 B.
    EXPECT_NE(into.out.find("5 to download (16 B), 0 to delete (0 B)"), std::string::npos) << into;
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(KestruneSyncDaemonTest, LogInTakesThePasswordFromFileOrEnvironmentAndNeverShowsIt)
{
    writeFile(daemon->modulePath("locked") + "/secret.txt", "s");
    const std::string right = passwordFile(kPassword);
    const std::string wrong = passwordFile(kWrongPassword);
    const std::string noEnv;
    const std::string rightEnv = std::string("KESTRUNE_PASSWORD=") + kPassword;
    const std::string wrongEnv = std::string("KESTRUNE_PASSWORD=") + kWrongPassword;
    // The cases cross the two sources of the password. Where both are given they disagree, so the
    // result shows which one was used: a right file beats a wrong variable, and a wrong file is
    // not rescued by a right variable.
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string env;
        std::string module;
        bool succeeds;
    } cases[] = {
        { "file", { "--password-file", right }, noEnv, "locked", true },
        { "environment", {}, rightEnv, "locked", true },
        { "the file wins over the environment", { "--password-file", right }, wrongEnv, "locked", true },
        { "wrong file", { "--password-file", wrong }, rightEnv, "locked", false },
        { "wrong environment", {}, wrongEnv, "locked", false },
        { "none", {}, noEnv, "locked", false },
        { "unknown module", { "--password-file", right }, noEnv, "nosuchmodule", false },
    };
    for (const auto& c : cases) {
        // --verbose prints the most and --quiet the least, and the password must be absent from
        // both.
        for (const char* verbosity : { "--verbose", "--quiet" }) {
            SCOPED_TRACE(std::string(c.what) + " " + verbosity);
            std::vector<std::string> args = c.options;
            args.insert(args.end(), { verbosity, "list", url(c.module, "alice") });
            // A case without a variable passes no entry at all. runTool has removed an inherited
            // one, so the program then really has no password.
            Result r = runTool(args, c.env.empty() ? std::vector<std::string> {} : std::vector { c.env });
            for (const char* secret : { kPassword, kWrongPassword }) {
                EXPECT_EQ(r.out.find(secret), std::string::npos) << r;
                EXPECT_EQ(r.err.find(secret), std::string::npos) << r;
            }
            if (c.succeeds) {
                EXPECT_EQ(r.status, 0) << r;
                EXPECT_NE(r.out.find(" secret.txt\n"), std::string::npos) << r;
            } else {
                EXPECT_EQ(r.status, 1) << r;
                EXPECT_EQ(r.out, "");
                // An unknown module and a wrong password begin with the same words. The reason
                // given by the daemon follows after the colon and is not compared here.
                EXPECT_NE(
                    r.err.find("kestrune-sync: RSYNCD_ERROR: Failed to establish the connection: "), std::string::npos)
                    << r;
            }
        }
    }

    // The password in this file is right, and only the permissions are wrong: others may read it.
    // The run must end there, with an error about the file and not about the log-in.
    Result shared = runTool({ "--password-file", passwordFile(kPassword, 0644), "list", url("locked", "alice") });
    EXPECT_EQ(shared.status, 1) << shared;
    EXPECT_NE(shared.err.find("kestrune-sync: PASSWORD_FILE: "), std::string::npos) << shared;
    EXPECT_EQ(shared.err.find(kPassword), std::string::npos) << shared;
}

TEST_F(KestruneSyncDaemonTest, LocalFolderProblemsEndTheRunBeforeOrAtTheFirstError)
{
    writeFile(scratch / "a-file", "x");
    makeDirs(scratch / "work-link");
    // The work folder's name is taken by a link that leads to /tmp. Following it would put the
    // run's work data outside the folder the user named, so the program refuses such a LOCAL_DIR.
    makeSymlink(scratch / "work-link/.kestrune", "/tmp");
    makeDirs(scratch / "empty");
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        { { "download", url(), scratch / "a-file" }, "kestrune-sync: LOCAL_DIR: " },
        { { "download", url(), scratch / "a-file/below" }, "kestrune-sync: LOCAL_DIR: " },
        { { "download", url(), scratch / "work-link" }, "kestrune-sync: LOCAL_DIR: " },
        { { "upload", scratch / "missing", url() }, "kestrune-sync: LOCAL_DIR: " },
        { { "upload", scratch / "a-file", url() }, "kestrune-sync: LOCAL_DIR: " },
        // An ERROR record of the engine ends the operation, as in the application.
        { { "--delete", "upload", scratch / "empty", url() }, "kestrune-sync: EMPTY_UPLOAD: " },
    };
    for (const auto& c : cases) {
        // The argument before the last names the case: for uploads it is the local folder.
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        Result r = runTool(c.args);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
    }
    // Neither side may have been touched: the file that stood in the way keeps its text, and no
    // upload left anything in the module.
    EXPECT_EQ(readFile(scratch / "a-file"), "x");
    EXPECT_TRUE(snapshotTree(module, "").empty());
}

TEST_F(KestruneSyncDaemonTest, ProgressLineAndCancel)
{
    // 1.2 million bytes give the transfer a length that can be planned with a speed limit. At 1000
    // KB/s it lasts a little over a second, long enough for the progress line to be drawn.
    writeFile(module + "/big.bin", randomBytes(1200000, 7), 1500000000);
    writeFile(module + "/small", "s", 1500000000);

    // Forced on a pipe: redrawn with "\r", ended with a newline before the records go on.
    Result progress = runTool({ "--progress", "--bwlimit-down", "1000", "download", url(), scratch / "progress" });
    ASSERT_EQ(progress.status, 0) << progress;
    EXPECT_NE(progress.err.find("\r"), std::string::npos) << progress;
    // Only the total is fixed, as far as its first digit. How far the transfer had come when the
    // line was drawn depends on the machine, so the amount and the percentage are left open.
    EXPECT_TRUE(std::regex_search(progress.err, std::regex(R"(\r[0-9.]+ [KM]?B of 1\.[0-9] MB [0-9]+%)"))) << progress;
    EXPECT_NE(progress.err.find("big.bin"), std::string::npos) << progress;
    EXPECT_EQ(progress.out, "");
    EXPECT_EQ(diffTrees(snapshotTree(module), snapshotTree(scratch / "progress")), "");

    for (int signal : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(strsignal(signal));
        const std::string local = scratch / ("cancel-" + std::to_string(signal));
        // Written by the helper thread and read by the test's own thread, hence atomic. It holds
        // the clock's raw count, from which a time point is rebuilt below.
        std::atomic<Clock::rep> sentAt { 0 };
        // At 100 KB/s the 1.2 million bytes would need about 12 seconds, so a signal after 700 ms
        // arrives in the middle of big.bin. Without the limit the run could be over before it.
        Result r = runTool({ "--stats", "--bwlimit-down", "100", "download", url(), local }, {}, [&](pid_t pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            sentAt = Clock::now().time_since_epoch().count();
            ::kill(pid, signal);
        });
        // Both signals give 130, the status with which the program ends itself. Had SIGTERM killed
        // it, runTool would report 128 + 15 = 143.
        EXPECT_EQ(r.status, 130) << r;
        EXPECT_NE(r.err.find("kestrune-sync: RSYNC_CANCEL: "), std::string::npos) << r;
        EXPECT_EQ(r.out, "") << "no statistics after a cancelled run";
        auto took = r.ended - Clock::time_point(Clock::duration(sentAt.load()));
        // Far below the 12 seconds of the whole transfer. The program has to react to the signal
        // while it is receiving, not at the end of the file.
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_EQ(snapshotTree(local).count("big.bin"), 0u) << "a cut file never appears under its final name";

        // The run after a cancelled one uses the same folder, with whatever the first left in its
        // work folder, and must still end with a complete mirror.
        Result again = runTool({ "--stats", "download", url(), local });
        ASSERT_EQ(again.status, 0) << again;
        EXPECT_EQ(diffTrees(snapshotTree(module), snapshotTree(local)), "");
    }
}

// ---- Transfers in both protocol versions ----

// Names Linux allows and other systems refuse (a Maildir, times in log names, a question in a
// photo's name, a control character), in folders with permissions of their own.
void writeAwkwardTree(const std::string& root)
{
    writeFile(root + "/Maildir/cur/1234.M5P6.host:2,S", "mail", 1400000000);
    writeFile(root + "/logs/10:30:00.log", "log", 1400000001);
    writeFile(root + "/what?.jpg", "photo", 1400000002);
    // The name holds a quote, a star, angle brackets, a backslash, a pipe and the character 1. The
    // escape ends before the dot, because a dot is no hexadecimal digit.
    writeFile(root + "/odd \"*<>\\|\x01.txt", "odd", 1400000003);
    // Set after the files were written, and different for each folder, so that modes swapped
    // between folders or replaced by a default are noticed.
    const std::pair<const char*, mode_t> modes[]
        = { { "/Maildir/cur", 0711 }, { "/Maildir", 0700 }, { "/logs", 0750 } };
    for (const auto& [folder, mode] : modes)
        EXPECT_EQ(::chmod((root + folder).c_str(), mode), 0);
}

// Downloads `remoteSrc` (the folder `src`) into `local`, uploads it again to `remoteCopy` (the
// folder `copy`, which does not exist yet) and checks both sides with stat.
void expectAwkwardTreeCrossesBothWays(const std::function<Result(std::vector<std::string>)>& run,
    const std::string& src, const std::string& remoteSrc, const std::string& local, const std::string& copy,
    const std::string& remoteCopy)
{
    // `run` hides how the program reaches the server, so the daemon and the SSH tests share these
    // checks. The caller must have filled `src`, and `copy` must not exist, since the upload is
    // expected to create it.
    Result down = run({ "download", remoteSrc, local });
    ASSERT_EQ(down.status, 0) << down;
    EXPECT_EQ(diffTrees(snapshotTree(src), snapshotTree(local), true, true), "")
        << "every name arrives, and every folder with the server's permissions";
    // In the output the backslash of the name is doubled and the character 1 is written as "\x01".
    // That makes the printed name unambiguous: a name that really holds those four characters
    // would show a doubled backslash.
    EXPECT_NE(down.err.find("Downloaded odd \"*<>\\\\|\\x01.txt ("), std::string::npos) << down;
    EXPECT_EQ(down.err.find('\x01'), std::string::npos) << "control characters stay escaped";
    EXPECT_EQ(down.err.find("WARNING RSYNC"), std::string::npos) << down;

    // The top folder the upload creates is made like every folder below it: with the local
    // folder's permissions, as the server masks them.
    ASSERT_EQ(::chmod(local.c_str(), 0750), 0);
    Result up = run({ "upload", local, remoteCopy });
    ASSERT_EQ(up.status, 0) << up;
    EXPECT_EQ(diffTrees(snapshotTree(src), snapshotTree(copy, "")), "");
    struct stat top { };
    struct stat logs { };
    ASSERT_EQ(::stat(copy.c_str(), &top), 0);
    ASSERT_EQ(::stat((copy + "/logs").c_str(), &logs), 0);
    // How the server masks permissions is not known here. Two folders with the same local mode
    // must end up equal under any mask, which is what shows that the top folder got no special
    // treatment.
    EXPECT_EQ(top.st_mode & 07777, logs.st_mode & 07777) << "both are 0750 locally";
    EXPECT_EQ(top.st_mode & 0710, 0710u) << "searchable by the group";
}

// A daemon whose modules refuse a direction: the user reads the daemon's reason, not a closed
// socket.
TEST(KestruneSyncDaemonRefusalTest, RefusalsSayWhyInTheDaemonsWordsOrNameTheSetting)
{
    KESTRUNE_REQUIRE_RSYNC_DAEMON();
    // `dropbox` accepts uploads only, `shelf` downloads only, and `locked` needs a log-in. Each
    // refuses at a different stage of the session, so each needs its own explanation.
    RsyncDaemon daemon({ { "dropbox", "", "", false, { "write only = yes", "read only = no" } },
        { "shelf", "", "", false, { "read only = yes" } }, { "locked", "alice", kPassword } });
    writeFile(daemon.modulePath("dropbox") + "/secret.txt", "s", 1500000000);
    writeFile(daemon.modulePath("shelf") + "/a.txt", "a", 1500000000);
    TempDir scratch;
    writeFile(scratch / "up/u.txt", "u", 1500000000);
    const std::string base = "rsync://127.0.0.1:" + std::to_string(daemon.port()) + "/";
    // In this case the daemon closes the connection without a word, so the program itself has to
    // name the likely setting. The text is compared in full.
    const std::string writeOnly = "kestrune-sync: RSYNCD_CLOSED: The daemon ended the session right after accepting "
                                  "it, without giving the reason; a module with \"write only = yes\" refuses "
                                  "downloads and listings like this: check the module's settings or the daemon's log\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string error; // the whole of standard error
    } cases[] = {
        { "download from a write-only module", { "download", base + "dropbox", scratch / "down" }, {}, writeOnly },
        { "listing of a write-only module", { "list", base + "dropbox" }, {}, writeOnly },
        { "listing at protocol 29", { "--protocol", "29", "list", base + "dropbox" }, {}, writeOnly },
        { "upload to a read-only module", { "upload", scratch / "up", base + "shelf" }, {},
            "kestrune-sync: RSYNC_ERROR: ERROR: module is read only\n" },
        { "wrong password", { "list", base + "locked" }, { std::string("KESTRUNE_PASSWORD=") + kWrongPassword },
            "kestrune-sync: RSYNCD_ERROR: Failed to establish the connection: auth failed on module locked; check "
            "the user name and the password\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = runTool(c.args, c.env);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "");
        // An exact comparison: no second message about a closed connection may follow the reason.
        EXPECT_EQ(r.err, c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / "down/secret.txt"));
    EXPECT_FALSE(std::filesystem::exists(daemon.modulePath("shelf") + "/u.txt"));
}

// The daemon fixture with a protocol number as parameter. WithParamInterface adds only the
// parameter, since the test class itself already comes from the other base.
class KestruneSyncTransferTest : public KestruneSyncDaemonTest, public testing::WithParamInterface<int> {
protected:
    std::vector<std::string> withProtocol(std::vector<std::string> args) const
    {
        // The options go in front of the command. --stats is what puts the single line on standard
        // output that parseStats demands, so a test that parses it must run through here or add
        // the option itself.
        args.insert(args.begin(), { "--protocol", std::to_string(GetParam()), "--stats" });
        return args;
    }
};

TEST_P(KestruneSyncTransferTest, DownloadAndUploadMirrorATreeAndASecondRunMovesNoData)
{
    const std::string src = module + "/src";
    writeFile(src + "/nested/deeper/file.txt", "deep", 1400000000);
    writeFile(src + "/empty", "", 1400000001);
    // 700 bytes is the smallest block length rsync uses, so this file is a single full block. The
    // 300000 bytes of the next one span many blocks.
    writeFile(src + "/one-block", std::string(700, 'o'), 1400000002);
    writeFile(src + "/many-blocks.bin", randomBytes(300000, 3), 1400000003);
    writeFile(src + "/with blank", "b", 1400000004);
    writeFile(src + "/\xC3\xA9t\xC3\xA9", "summer", 1400000005);
    makeSymlink(src + "/link", "nested/deeper");
    // Dangling, but not climbing: a daemon without chroot cuts ".." from the targets it receives.
    makeSymlink(src + "/dangling", "nowhere/at-all");
    // The six regular files add up to 300711 bytes. The links are summed apart, since only the
    // last check counts them: 13 + 14 = 27 characters of target.
    const long long fileBytes = 4 + 0 + 700 + 300000 + 1 + 6;
    const long long linkBytes = std::strlen("nested/deeper") + std::strlen("nowhere/at-all");
    // Neither `down` nor `here` exists yet, so the download has to make both.
    const std::string local = scratch / "down/here";

    Result first = runTool(withProtocol({ "download", url("files/src"), local }));
    ASSERT_EQ(first.status, 0) << first;
    Stats s = parseStats(first.out);
    // Six regular files. The folders and the two links are created as well but not counted as
    // files.
    EXPECT_EQ(s.files, 6);
    EXPECT_EQ(s.deleted, 0);
    EXPECT_EQ(s.logical, fileBytes);
    // Only a lower bound: physical is at least the files' own bytes when nothing can be reused,
    // and may exceed them. The logical size is exact.
    EXPECT_GE(s.physical, fileBytes);
    EXPECT_EQ(s.skipped, 0);
    EXPECT_GE(s.total, fileBytes);
    EXPECT_EQ(diffTrees(snapshotTree(src), snapshotTree(local)), "");
    struct stat work { };
    // lstat does not follow links, so this demands that the work folder is a real folder.
    ASSERT_EQ(::lstat((local + "/.kestrune").c_str(), &work), 0);
    EXPECT_TRUE(S_ISDIR(work.st_mode));

    // Both paths now end in a slash, which must mean the same as without. If the slash changed the
    // meaning, files would move or a nested folder would appear.
    Result second = runTool(withProtocol({ "download", url("files/src/"), local + "/" }));
    ASSERT_EQ(second.status, 0) << second;
    s = parseStats(second.out);
    EXPECT_EQ(s.files, 0);
    EXPECT_EQ(s.physical, 0);
    EXPECT_EQ(s.logical, 0);
    // Nothing is sent, and the bytes of the unchanged files turn up as skipped instead: again
    // 300711.
    EXPECT_EQ(s.skipped, fileBytes);

    Result up = runTool(withProtocol({ "upload", local, url("files/copy") }));
    ASSERT_EQ(up.status, 0) << up;
    s = parseStats(up.out);
    EXPECT_EQ(s.files, 6);
    EXPECT_EQ(s.logical, fileBytes);
    EXPECT_GE(s.physical, fileBytes);
    // The copy went down and up again. Comparing it with the first source covers both transfers,
    // including the dangling link and the name in UTF-8.
    EXPECT_EQ(diffTrees(snapshotTree(src), snapshotTree(module + "/copy", "")), "");

    Result upAgain = runTool(withProtocol({ "upload", local, url("files/copy") }));
    ASSERT_EQ(upAgain.status, 0) << upAgain;
    s = parseStats(upAgain.out);
    EXPECT_EQ(s.files, 0);
    EXPECT_EQ(s.physical, 0);
    // 300711 bytes of files and 27 characters of link targets, 300738 in all.
    EXPECT_EQ(s.skipped, fileBytes + linkBytes) << "an upload counts the links it did not need to send";
}

TEST_P(KestruneSyncTransferTest, DeleteAndExcludeInBothDirections)
{
    const std::string src = module + "/src";
    writeFile(src + "/keep.txt", "keep", 1400000000);
    writeFile(src + "/gone.txt", "gone", 1400000000);
    writeFile(src + "/skip.tmp", "tmp", 1400000000);
    writeFile(src + "/sub/also.tmp", "tmp", 1400000000);
    writeFile(src + "/sub/in.txt", "in", 1400000000);
    const std::string local = scratch / "mirror";

    Result first = runTool(withProtocol({ "--exclude", "*.tmp", "download", url("files/src"), local }));
    ASSERT_EQ(first.status, 0) << first;
    auto tree = snapshotTree(local);
    // Counts are added up so that one check covers both names, at the top and in a subfolder. The
    // pattern has no slash and must match at each level.
    EXPECT_EQ(tree.count("skip.tmp") + tree.count("sub/also.tmp"), 0u);
    EXPECT_EQ(tree.count("keep.txt") + tree.count("gone.txt") + tree.count("sub/in.txt"), 3u);

    // Now gone.txt exists only locally and is the one entry to delete. local.tmp is missing on the
    // server too, but it matches the exclusion.
    ASSERT_EQ(::unlink((src + "/gone.txt").c_str()), 0);
    writeFile(local + "/local.tmp", "mine");
    Result withDelete
        = runTool(withProtocol({ "--delete", "--exclude", "*.tmp", "download", url("files/src"), local }));
    ASSERT_EQ(withDelete.status, 0) << withDelete;
    // Exactly one. A count of two would mean that the excluded file was deleted as well.
    EXPECT_EQ(parseStats(withDelete.out).deleted, 1);
    tree = snapshotTree(local);
    EXPECT_EQ(tree.count("gone.txt"), 0u);
    EXPECT_EQ(tree.count("keep.txt"), 1u);
    EXPECT_EQ(tree.count("local.tmp"), 1u) << "excluded entries are not deleted";

    // The same setting the other way round: keep.txt is now missing locally and new.txt is extra,
    // so one file is sent and one deleted on the server.
    ASSERT_EQ(::unlink((local + "/keep.txt").c_str()), 0);
    writeFile(local + "/new.txt", "new");
    // The pattern is attached with "=" this time, which has to work like the separate argument
    // above.
    Result upload = runTool(withProtocol({ "--delete", "--exclude=*.tmp", "upload", local, url("files/src") }));
    ASSERT_EQ(upload.status, 0) << upload;
    Stats s = parseStats(upload.out);
    EXPECT_EQ(s.files, 1);
    EXPECT_EQ(s.deleted, 1);
    tree = snapshotTree(src, "");
    EXPECT_EQ(tree.count("keep.txt"), 0u);
    EXPECT_EQ(tree.count("new.txt"), 1u);
    // The exclusion protects in both senses: local.tmp is not sent, and skip.tmp on the server is
    // not deleted for being absent here.
    EXPECT_EQ(tree.count("local.tmp"), 0u);
    EXPECT_EQ(tree.count("skip.tmp"), 1u) << "excluded entries are not deleted";
}

TEST_P(KestruneSyncTransferTest, NamesLinuxAllowsAndFolderPermissionsCrossBothWays)
{
    const std::string src = module + "/src";
    writeAwkwardTree(src);
    // The lambda puts the protocol option in front of whatever the shared checks want to run.
    // Server paths and URLs are given in pairs, as the checks read the disk directly.
    expectAwkwardTreeCrossesBothWays([this](std::vector<std::string> args) { return runTool(withProtocol(args)); }, src,
        url("files/src/"), scratch / "down", module + "/copy", url("files/copy"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, KestruneSyncTransferTest, testing::Values(29, 30),
    [](const testing::TestParamInfo<int>& info) { return "Protocol" + std::to_string(info.param); });

// ---- Over SSH ----

constexpr int64_t kOld = 1500000000;

// The permission bits with the set-id and sticky bits, without the file type. lstat gives a link's
// own mode. If the call fails, the failure is recorded and the result is 0, as `status` starts out
// cleared.
unsigned modeOf(const std::string& path)
{
    struct stat status { };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The lines of `text` that hold `word`, each with its line break.
std::string linesWith(const std::string& text, const std::string& word)
{
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // `end` points behind the line break, so the break stays part of the line. For a last line
        // without one it is the end of the text, which also ends the loop.
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.substr(start, end - start).find(word) != std::string::npos)
            lines += text.substr(start, end - start);
        start = end;
    }
    return lines;
}

// The type letter and name of each `list` line ("d .", "l link -> target"), without size and time.
std::vector<std::string> listedNames(const std::string& out)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // The name begins at column 35: 1 for the type, a blank, 12 for the size, a blank, 19 for
        // date and time, and a blank. A shorter line cannot hold a name and is kept with a mark,
        // so that the comparison fails and shows it.
        names.push_back(line.size() > 35 ? line.substr(0, 2) + line.substr(35) : "malformed: " + line);
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return names;
}

// A module that refuses options: what the client sends is only what the run needs.
class KestruneSyncRefusingDaemonTest : public testing::Test {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        // Each module refuses a set of rsync options. A client that sends one of them without need
        // gets an error, so a command that succeeds proves that it did not send it.
        daemon = std::make_unique<RsyncDaemon>(std::vector<DaemonModule> {
            // Options no command of this client needs.
            { .name = "strict", .settings = { "refuse options = out-format copy-links partial inplace link-dest" } },
            // Options only a receiving server needs: a sending one never gets them.
            { .name = "sender",
                .settings = { "refuse options = modify-window delete partial inplace link-dest out-format" } },
            { .name = "nodelete", .settings = { "refuse options = delete" } },
            // Served as nobody, so that a root-owned folder cannot be written.
            { .name = "nobody", .asNobody = true },
        });
    }

    // Here `rest` begins with the module's name, as the tests switch between modules:
    // url("strict/src").
    std::string url(const std::string& rest) const
    {
        return "rsync://127.0.0.1:" + std::to_string(daemon->port()) + "/" + rest;
    }

    std::unique_ptr<RsyncDaemon> daemon;
    TempDir scratch;
};

TEST_F(KestruneSyncRefusingDaemonTest, EachCommandSendsOnlyWhatTheServerNeeds)
{
    const std::string local = scratch / "here";
    writeFile(local + "/a.txt", "a", kOld);
    // Each module gets a source, a copy with a file that the upload does not have, and an empty
    // snapshot folder to remove. The modules are separate, so a case in one does not disturb
    // another.
    for (const char* module : { "strict", "sender", "nodelete" }) {
        writeFile(daemon->modulePath(module) + "/src/b.txt", "b", kOld);
        writeFile(daemon->modulePath(module) + "/copy/stale.txt", "s", kOld);
        makeDirs(daemon->modulePath(module) + "/old/snap");
    }
    // The cases run in order and build on each other within a module. For `nodelete` the refused
    // deletions come first and the plain upload last, so the final state shows the effect of both.
    const struct {
        const char* module;
        std::vector<std::string> args; // REMOTE stands for the module's URL with the path after it
        const char* error; // null: the command succeeds
    } cases[] = {
        { "strict", { "list", "REMOTE/src" }, nullptr },
        { "strict", { "download", "REMOTE/src", scratch / "strict" }, nullptr },
        // Deleting the one entry of the server's folder is more than half: allowed by name.
        { "strict", { "--delete", "--max-delete", "1", "upload", local, "REMOTE/copy" }, nullptr },
        { "strict", { "rmdir", "REMOTE/old/snap" }, nullptr },
        { "strict", { "symlink", "REMOTE/latest", "copy" }, nullptr },
        { "sender", { "list", "REMOTE/src" }, nullptr },
        { "sender", { "download", "REMOTE/src", scratch / "sender" }, nullptr },
        { "sender", { "--bwlimit-down", "1000", "download", "REMOTE/src", scratch / "sender" }, nullptr },
        { "sender", { "upload", local, "REMOTE/copy" }, "configured to refuse --modify-window" },
        { "nodelete", { "--delete", "--max-delete", "1", "upload", local, "REMOTE/copy" },
            "configured to refuse --delete" },
        { "nodelete", { "rmdir", "REMOTE/old/snap" }, "configured to refuse --delete" },
        { "nodelete", { "upload", local, "REMOTE/copy" }, nullptr },
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // "REMOTE" has 6 characters, and what follows them is appended to the module's name:
        // "REMOTE/src" in `strict` becomes "strict/src" and then a full URL. Other arguments stay
        // as they are.
        for (auto& arg : args)
            if (arg.starts_with("REMOTE"))
                arg = url(c.module + arg.substr(6));
        SCOPED_TRACE(std::string(c.module) + ": " + args[args.size() - 2] + " " + args.back());
        Result r = runTool(args);
        if (c.error == nullptr) {
            EXPECT_EQ(r.status, 0) << r;
            // A success must also be quiet. A warning would mean that the server objected to
            // something the run then did without.
            EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r;
        } else {
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_NE(r.err.find("kestrune-sync: "), std::string::npos) << r;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
        }
    }
    const std::string strict = daemon->modulePath("strict");
    // The upload into `strict` ran with deletion, so the copy equals the local folder exactly and
    // the stale file is gone.
    EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(strict + "/copy", "")), "") << "deleted the stale file";
    EXPECT_EQ(diffTrees(snapshotTree(strict + "/src"), snapshotTree(scratch / "strict")), "");
    EXPECT_FALSE(std::filesystem::exists(strict + "/old/snap"));
    EXPECT_EQ(std::filesystem::read_symlink(strict + "/latest"), "copy");
    EXPECT_EQ(diffTrees(snapshotTree(daemon->modulePath("sender") + "/src"), snapshotTree(scratch / "sender")), "");
    const std::string noDelete = daemon->modulePath("nodelete");
    EXPECT_TRUE(std::filesystem::exists(noDelete + "/old/snap"));
    auto tree = snapshotTree(noDelete + "/copy", "");
    // Both attempts with deletion were refused as a whole, and the later upload without it added
    // a.txt beside the old file.
    EXPECT_EQ(tree.count("stale.txt"), 1u) << "a refused deletion deletes nothing";
    EXPECT_EQ(tree.count("a.txt"), 1u) << "the upload without deletion";
}

// The server reads a word that begins with "-" as an option; such a folder is a path for every
// command.
TEST_F(KestruneSyncDaemonTest, FoldersWhoseNameBeginsWithADash)
{
    writeFile(module + "/-n/a.txt", "a", kOld);
    // The folder carries the name of an option that deletes. Should it reach the server as an
    // option, the removal below would act on something else than this folder.
    makeDirs(module + "/--delete/x");
    const std::string local = scratch / "here";

    Result list = runTool({ "list", url("files/-n") });
    ASSERT_EQ(list.status, 0) << list;
    EXPECT_EQ(listedNames(list.out), (std::vector<std::string> { "d .", "f a.txt" }));
    Result down = runTool({ "download", url("files/-n/"), local });
    ASSERT_EQ(down.status, 0) << down;
    EXPECT_EQ(diffTrees(snapshotTree(module + "/-n"), snapshotTree(local)), "");
    // The name of the new folder begins with a dash as well, so creating a folder has to protect
    // its name like the transfer does.
    Result up = runTool({ "upload", local, url("files/-up") });
    ASSERT_EQ(up.status, 0) << up;
    EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(module + "/-up", "")), "");
    Result rmdir = runTool({ "rmdir", url("files/--delete") });
    ASSERT_EQ(rmdir.status, 0) << rmdir;
    EXPECT_FALSE(std::filesystem::exists(module + "/--delete"));
    Result symlink = runTool({ "symlink", url("files/-n/-link"), "a.txt" });
    ASSERT_EQ(symlink.status, 0) << symlink;
    EXPECT_EQ(std::filesystem::read_symlink(module + "/-n/-link"), "a.txt");
}

// An upload to folders that do not exist yet makes them, says which, and leaves the parent
// that exists as it was; a folder that cannot be made ends the run naming it.
TEST_F(KestruneSyncRefusingDaemonTest, UploadMakesTheMissingRemoteFolders)
{
    const std::string local = scratch / "here";
    writeFile(local + "/a.txt", "a", kOld);
    writeFile(local + "/sub/b.txt", "b", kOld);
    const std::string strict = daemon->modulePath("strict");
    makeDirs(strict + "/backups");
    // An unusual mode for the parent that exists. If the upload treated it like one of its own
    // folders, the mode would change and the check below would see it.
    ASSERT_EQ(::chmod((strict + "/backups").c_str(), 0750), 0);

    Result up = runTool({ "--stats", "upload", local, url("strict/backups/laptop/home/docs") });
    ASSERT_EQ(up.status, 0) << up;
    EXPECT_EQ(parseStats(up.out).files, 2);
    // One line for each folder that was missing, from the top down. `backups` existed and must not
    // be named.
    EXPECT_EQ(linesWith(up.err, "RSYNC_MKDIR"),
        "INFO RSYNC_MKDIR Created the remote folder 'backups/laptop'\n"
        "INFO RSYNC_MKDIR Created the remote folder 'backups/laptop/home'\n"
        "INFO RSYNC_MKDIR Created the remote folder 'backups/laptop/home/docs'\n");
    EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(strict + "/backups/laptop/home/docs", "")), "");
    EXPECT_EQ(modeOf(strict + "/backups"), 0750u) << "the folder that was there keeps its permissions";

    // From the module's top, and once they exist, silently.
    for (int run = 0; run < 2; ++run) {
        // The first round makes `new` and `new/one`, the second finds them and must say nothing,
        // although the command is the same.
        Result top = runTool({ "upload", local, url("strict/new/one") });
        ASSERT_EQ(top.status, 0) << top;
        EXPECT_EQ(linesWith(top.err, "RSYNC_MKDIR"),
            run == 0 ? "INFO RSYNC_MKDIR Created the remote folder 'new'\n"
                       "INFO RSYNC_MKDIR Created the remote folder 'new/one'\n"
                     : "");
        EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(strict + "/new/one", "")), "");
    }

    const std::string locked = daemon->modulePath("nobody") + "/locked";
    // Made by the test's own account while the module is served as nobody, so the server can enter
    // the folder but not write in it.
    makeDirs(locked);
    Result refused = runTool({ "upload", local, url("nobody/locked/new/deep") });
    EXPECT_EQ(refused.status, 1) << refused;
    // The error names the first folder that could not be made, locked/new, and not the full
    // destination. That is the place where the user has to look.
    EXPECT_NE(refused.err.find("kestrune-sync: RSYNC_MKDIR: The remote folder 'locked/new' can't be created: "),
        std::string::npos)
        << refused;
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(locked + "/new"));
}

// Runs against Debian's OpenSSH server, logging in the fixture's test account; the account
// folder (in its home) is the remote side. Every run gets a configuration folder of its own.
class KestruneSyncSshTest : public testing::Test {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_SSH_SERVER();
        // serverOptions() is virtual, and SetUp runs after the whole object is constructed. A
        // derived fixture can therefore change the server by overriding that one method; a call
        // from a constructor would miss the override.
        server = std::make_unique<SshServer>(serverOptions());
        folder = std::make_unique<AccountFolder>();
    }

    virtual SshServerOptions serverOptions() const { return {}; }

    // "USER@127.0.0.1:PATH" with PATH relative to the account's home, inside the account folder.
    std::string remote(const std::string& relative = "") const
    {
        // The account folder lies directly in the home, so its last name is enough as a path. With
        // the folder "/home/u/f" and "src" the result ends in ":f/src".
        const std::string& path = folder->path();
        return std::string(SshServer::kUser) + "@127.0.0.1:" + path.substr(path.rfind('/') + 1)
            + (relative.empty() ? "" : "/" + relative);
    }

    // `args` after the option naming the server's port.
    std::vector<std::string> ssh(std::vector<std::string> args) const
    {
        // The test server listens on a port of its own, so each command needs this option. It
        // stands first, before the command.
        args.insert(args.begin(), { "--port", std::to_string(server->port()) });
        return args;
    }

    // HOME and XDG_CONFIG_HOME lead to empty folders of the test. The known hosts and the SSH
    // configuration of whoever runs the tests are then neither read nor changed.
    std::vector<std::string> env(const std::string& secret = SshServer::kPassword) const
    {
        return { "XDG_CONFIG_HOME=" + config.path(), "HOME=" + home.path(), "KESTRUNE_PASSWORD=" + secret };
    }

    // The program's own list of host keys, the only one it writes. userKnownHosts() is OpenSSH's,
    // which it may read but has to leave as it is.
    std::string knownHosts() const { return config / "kestrune/known_hosts"; }
    std::string userKnownHosts() const { return home / ".ssh/known_hosts"; }
    // The form OpenSSH uses in known_hosts for a port other than 22: address in brackets, then the
    // port.
    std::string hostName() const { return "[127.0.0.1]:" + std::to_string(server->port()); }
    // The server's key as ssh-keyscan writes it: "NAME ssh-ed25519 BASE64\n".
    std::string scannedKey() const
    {
        // The key is asked from the running server by another program, so the expected line does
        // not depend on the code under test. Remarks of ssh-keyscan go to standard error and are
        // dropped.
        const std::string command
            = "ssh-keyscan -t ed25519 -p " + std::to_string(server->port()) + " 127.0.0.1 2>/dev/null";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    }

    // The chmod makes the mode exact whatever the umask is. Password and key files are judged by
    // their permissions, and some cases need a mode that is too open.
    std::string privateFile(const std::string& name, const std::string& content, unsigned mode = 0600) const
    {
        const std::string path = scratch / name;
        writeFile(path, content, 0, mode);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::unique_ptr<SshServer> server;
    std::unique_ptr<AccountFolder> folder;
    // Three separate folders: files of the test, the program's configuration and the home. A file
    // that turns up in the wrong one can be told apart.
    TempDir scratch;
    TempDir config;
    TempDir home;
};

TEST_F(KestruneSyncSshTest, ListRmdirAndSymlinkWorkOnTheAccountsFolders)
{
    writeFile(*folder / "backups/2014-0102-10/a/deep", "x", kOld);
    writeFile(*folder / "backups/2014-0102-11/keep", "k", kOld);
    // The test writes as its own account, so the files are handed to the server's account. Without
    // this the server could not change them.
    folder->handOver();
    const std::string absolute = std::string(SshServer::kUser) + "@127.0.0.1:" + folder->path();

    Result home = runTool(ssh({ "list", std::string(SshServer::kUser) + "@127.0.0.1:" }), env());
    ASSERT_EQ(home.status, 0) << home;
    const std::string folderName = folder->path().substr(folder->path().rfind('/') + 1);
    const std::vector<std::string> homeNames = listedNames(home.out);
    // The home may hold other entries too, so the folder is only searched for in the list and the
    // list is not compared as a whole.
    EXPECT_NE(std::find(homeNames.begin(), homeNames.end(), "d " + folderName), homeNames.end())
        << "an empty PATH is the home\n"
        << home;

    // The same folder once relative to the home and once as an absolute path with a slash at the
    // end. Both must give the same listing.
    for (const std::string& path : { remote("backups"), absolute + "/backups/" }) {
        SCOPED_TRACE(path);
        Result list = runTool(ssh({ "list", path }), env());
        ASSERT_EQ(list.status, 0) << list;
        EXPECT_EQ(listedNames(list.out), (std::vector<std::string> { "d .", "d 2014-0102-10", "d 2014-0102-11" }));
        EXPECT_EQ(list.err, "") << "the host key is known after the first run";
    }

    Result rmdir = runTool(ssh({ "rmdir", absolute + "/backups/2014-0102-10" }), env());
    ASSERT_EQ(rmdir.status, 0) << rmdir;
    Result symlink = runTool(ssh({ "symlink", remote("backups/latest"), "2014-0102-11" }), env());
    ASSERT_EQ(symlink.status, 0) << symlink;
    // Neither command has a result to print, so standard output stays empty. Joining the two lets
    // one check cover both.
    EXPECT_EQ(rmdir.out + symlink.out, "");
    auto tree = snapshotTree(*folder / "backups", "");
    EXPECT_EQ(tree.count("2014-0102-10"), 0u);
    EXPECT_EQ(tree.count("2014-0102-11/keep"), 1u);
    EXPECT_EQ(tree["latest"].type, 'l');
    EXPECT_EQ(tree["latest"].content, "2014-0102-11");

    Result after = runTool(ssh({ "list", remote("backups") }), env());
    ASSERT_EQ(after.status, 0) << after;
    EXPECT_EQ(
        listedNames(after.out), (std::vector<std::string> { "d .", "d 2014-0102-11", "l latest -> 2014-0102-11" }));
}

TEST_F(KestruneSyncSshTest, RestoreOverOneLogInKeepsWhatItReplaces)
{
    writeFile(*folder / "snap/docs/a.txt", "the snapshot's a", kOld);
    writeFile(*folder / "snap/docs/sub/b.txt", "b", kOld);
    writeFile(*folder / "snap/top.txt", "top", kOld);
    folder->handOver();
    const std::string dir = scratch / "back";
    writeFile(dir + "/docs/a.txt", "edited since", kOld + 3600);

    Result restored = runTool(ssh({ "restore", remote("snap"), "docs/", "top.txt", "--to", dir, "--stats" }), env());
    ASSERT_EQ(restored.status, 0) << restored;
    EXPECT_TRUE(restored.out.starts_with("replaces newer  docs/a.txt (16 B)\n"
                                         "new             docs/sub/b.txt (1 B)\n"
                                         "new             top.txt (3 B)\n"))
        << restored;
    // Both paths count: two files of docs/ and top.txt.
    const Stats stats = parseStats(restored.out.substr(restored.out.rfind("files=")));
    EXPECT_EQ(stats.files, 3);
    // 16 bytes of a.txt, 1 of sub/b.txt and 3 of top.txt.
    EXPECT_EQ(stats.logical, 16 + 1 + 3);
    EXPECT_EQ(diffTrees(snapshotTree(folder->path() + "/snap"), snapshotTree(dir)), "");
    const std::string restoredOver = dir + "/.kestrune/restored-over";
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(restoredOver))
        kept.push_back(entry.path().filename().string());
    // A folder is listed in no particular order. Sorted, the dated folder stands before its
    // record, whose name is the same with ".list" added.
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0] + ".list", kept[1]);
    EXPECT_EQ(readFile(restoredOver + "/" + kept[0] + "/docs/a.txt"), "edited since");
    EXPECT_EQ(
        readFile(restoredOver + "/" + kept[1]), "replaced\tdocs/a.txt\ncreated\tdocs/sub/b.txt\ncreated\ttop.txt\n");
    // One log-in for the whole run: the server's log is counted, because the program's own output
    // could not prove it. A second one would ask the user for a one-time code again.
    EXPECT_EQ(countOf(server->logText(), "Accepted password"), 1u) << "the review and the restore share one log-in";
}

TEST_F(KestruneSyncSshTest, HostKeyIsRememberedOnFirstUseAndAChangedOneIsRefused)
{
    // Computed from the server's key file, apart from the connection. The warning must show this
    // same text, as users compare it by eye with what the server's owner tells them.
    const std::string fingerprint = fingerprintOfPublicKey(server->hostPublicKeyPath());
    ASSERT_TRUE(fingerprint.starts_with("ED25519 key SHA256:")) << fingerprint;
    const std::string scanned = scannedKey();
    ASSERT_TRUE(scanned.starts_with(hostName() + " ssh-ed25519 ")) << scanned;
    const std::vector<std::string> list = ssh({ "list", remote() });

    Result first = runTool(list, env());
    ASSERT_EQ(first.status, 0) << first;
    // The whole of standard error, so the first contact produces this one warning and nothing
    // else.
    EXPECT_EQ(first.err, "WARNING SSH_HOSTKEY Remembering the host key of " + hostName() + ": " + fingerprint + "\n");
    EXPECT_EQ(readFile(knownHosts()), scanned) << "a known_hosts line as ssh-keyscan writes it";
    // The list of known keys decides which servers are accepted. Only the owner may write or read
    // it, and the folder around it is closed as well.
    EXPECT_EQ(modeOf(knownHosts()), 0600u);
    EXPECT_EQ(modeOf(config / "kestrune"), 0700u);

    Result second = runTool(list, env());
    ASSERT_EQ(second.status, 0) << second;
    EXPECT_EQ(second.err, "");

    // Another server's key stands for the server's; the other lines must survive every rewrite.
    SshServer impostor;
    const std::string forged = fingerprintOfPublicKey(impostor.hostPublicKeyPath());
    const std::string impostorKey = readFile(impostor.hostPublicKeyPath());
    // The public key file holds the type, the key and a remark. Cutting at the last blank removes
    // the remark, and with the host's name in front this is a proper known_hosts line with the
    // wrong key.
    const std::string forgedLine = hostName() + " " + impostorKey.substr(0, impostorKey.rfind(' ')) + "\n";
    // A remark and a line for another host that carries the real key. The program must keep both,
    // and must not accept the server because its key is listed under another name.
    const std::string others = "# kept as it is\n[::1]:2222 " + scanned.substr(scanned.find(' ') + 1);
    const std::string edited = others + forgedLine;
    writeFile(knownHosts(), edited, 0, 0600);
    // Remembered so that the refusal can be checked in the server's log: the number must not grow,
    // or the password was already sent to a server with the wrong key.
    const size_t logIns = countOf(server->logText(), "Accepted password");

    Result refused = runTool(list, env());
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("kestrune-sync: SSH_HOSTKEY: ")) << refused;
    // The message needs both fingerprints, the place and the way out. The forged line is the third
    // in the file, after the remark and the other host, hence ":3".
    for (const std::string& word : { forged, fingerprint, knownHosts() + ":3", std::string("--accept-new-host-key") })
        EXPECT_NE(refused.err.find(word), std::string::npos) << word << "\n" << refused;
    EXPECT_EQ(readFile(knownHosts()), edited);
    EXPECT_EQ(countOf(server->logText(), "Accepted password"), logIns) << "refused before the log-in";

    Result accepted = runTool(ssh({ "--accept-new-host-key", "list", remote() }), env());
    ASSERT_EQ(accepted.status, 0) << accepted;
    EXPECT_NE(accepted.err.find("WARNING SSH_HOSTKEY The host key of " + hostName() + " has changed from " + forged
                  + " to " + fingerprint),
        std::string::npos)
        << accepted;
    // Only the line of this host was replaced. The remark and the other host's line stand
    // unchanged in front of it.
    EXPECT_EQ(readFile(knownHosts()), others + scanned);
    EXPECT_EQ(modeOf(knownHosts()), 0600u);

    Result again = runTool(list, env());
    ASSERT_EQ(again.status, 0) << again;
    EXPECT_EQ(again.err, "");
}

TEST_F(KestruneSyncSshTest, KeysInTheUsersKnownHostsAndOldFingerprintLinesCount)
{
    const std::string fingerprint = fingerprintOfPublicKey(server->hostPublicKeyPath());
    const std::string scanned = scannedKey();
    ASSERT_FALSE(scanned.empty());
    const std::vector<std::string> list = ssh({ "list", remote() });

    // The user's OpenSSH file, hashed as ssh-keygen -H leaves it: trusted, and only read.
    writeFile(userKnownHosts(), scanned);
    // Hashes the names in place, so the address is no longer readable in the file. The program has
    // to hash the address it connects to in order to find the line, which the next check relies
    // on.
    ASSERT_EQ(std::system(("ssh-keygen -q -H -f '" + userKnownHosts() + "' >/dev/null 2>&1").c_str()), 0);
    const std::string hashed = readFile(userKnownHosts());
    ASSERT_EQ(hashed.find("127.0.0.1"), std::string::npos) << hashed;
    Result known = runTool(list, env());
    ASSERT_EQ(known.status, 0) << known;
    EXPECT_EQ(known.err, "");
    // The key was found in OpenSSH's file, so the program has no reason to make its own list.
    EXPECT_FALSE(std::filesystem::exists(knownHosts())) << "nothing to remember";
    EXPECT_EQ(readFile(userKnownHosts()), hashed);

    // Revoked there: refused, --accept-new-host-key or not.
    writeFile(userKnownHosts(), "@revoked " + scanned);
    // The option accepts a key that has changed, but a key marked as revoked stays refused with
    // and without it. The message names file and line, as the user can only resolve it there.
    for (const std::vector<std::string>& args : { list, ssh({ "--accept-new-host-key", "list", remote() }) }) {
        Result revoked = runTool(args, env());
        EXPECT_EQ(revoked.status, 1) << revoked;
        EXPECT_TRUE(revoked.err.starts_with("kestrune-sync: SSH_HOSTKEY: The host key of " + hostName() + " ("
            + fingerprint + ") is revoked in " + userKnownHosts() + ":1"))
            << revoked;
    }
    EXPECT_FALSE(std::filesystem::exists(knownHosts()));

    // Unreadable (here a folder): left out with a warning, and the key is trusted on first use.
    std::filesystem::remove(userKnownHosts());
    // A folder in the file's place cannot be read as a list, even by root, for whom a mode of 0
    // would be no obstacle.
    std::filesystem::create_directories(userKnownHosts());
    Result unreadable = runTool(list, env());
    ASSERT_EQ(unreadable.status, 0) << unreadable;
    EXPECT_TRUE(unreadable.err.starts_with("WARNING HOST_KEYS Going on without OpenSSH's known hosts: the known hosts "
                                           "file '"
        + userKnownHosts() + "' is not a regular file\n"))
        << unreadable;
    // Both lists are removed, so that the part below starts with the old line alone and not with
    // the key remembered just now.
    std::filesystem::remove(userKnownHosts());
    std::filesystem::remove(knownHosts());

    // An earlier version's line: its SHA-1 fingerprint vouches for the key, which then takes its
    // place.
    const std::string oldName = "127.0.0.1:" + std::to_string(server->port());
    const std::string sha1 = sha1FingerprintOfPublicKey(server->hostPublicKeyPath());
    // A line in the old form for another host. There is no key to check it against in this run, so
    // it must survive as it is.
    const std::string otherOld = "old.example.org:22 " + sha1 + "\n";
    writeFile(knownHosts(), oldName + " " + sha1 + "\n" + otherOld, 0, 0600);
    Result migrated = runTool(list, env());
    ASSERT_EQ(migrated.status, 0) << migrated;
    EXPECT_EQ(migrated.err, "");
    // The old line of this host is gone and the full key stands at the end. No warning was shown,
    // because the fingerprint had already vouched for the key.
    EXPECT_EQ(readFile(knownHosts()), otherOld + scanned);
}

// Runs the program on a terminal of its own (a pseudo-terminal that is its controlling terminal
// and its standard input and output): each time the terminal shows the next prompt of `script`,
// its text is typed. Returns everything the terminal showed, and the exit status in `status`.
std::string runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
    const std::vector<std::pair<std::string, std::string>>& script, int& status)
{
    // Built from scratch and not from the test's environment. A password variable is thus present
    // only when the case passes one, and otherwise the program has to ask.
    std::vector<std::string> env { "PATH=/usr/bin:/bin", "TZ=UTC", "TERM=dumb" };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv { const_cast<char*>(KESTRUNE_SYNC_PROGRAM) };
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int terminal = -1;
    // forkpty opens a pseudo-terminal and makes it the child's controlling terminal and its three
    // standard streams. This is what runTool avoids with setsid, so the two functions cover a
    // program with and without a terminal.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string shown;
    size_t answered = 0;
    size_t searchFrom = 0;
    const auto deadline = Clock::now() + kChildTimeout;
    while (Clock::now() < deadline) {
        pollfd entry { terminal, POLLIN, 0 };
        // A time-out or an interrupted call leads back to the loop's condition, so the deadline is
        // checked at least every 200 ms.
        if (::poll(&entry, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the program has ended
        shown.append(buffer, static_cast<size_t>(n));
        // The search runs over everything shown so far, so a prompt that arrives in two reads is
        // still found. It starts behind the prompt answered last, so the same prompt is not
        // answered twice.
        const size_t found
            = answered < script.size() ? shown.find(script[answered].first, searchFrom) : std::string::npos;
        if (found != std::string::npos) {
            const std::string& typed = script[answered].second;
            EXPECT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
            // Moves the search behind this prompt. What the terminal echoes of the typed text
            // comes later and is still searched, so a script's next prompt should not occur in a
            // typed answer.
            searchFrom = found + script[answered].first.size();
            ++answered;
        }
    }
    ::close(terminal);
    // The near side of the terminal was closed just before, which hangs up the child's terminal. A
    // program that still waited for input is ended by that, so this wait does not last.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // Only a normal exit gives its status. A program ended by a signal gives -1 here, unlike in
    // runTool.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return shown;
}

class KestruneSyncCodeTest : public KestruneSyncSshTest {
protected:
    static constexpr const char* kCode = "314159";
    // The requirement is checked before the base class starts its server, which for this fixture
    // needs more than the plain one.
    void SetUp() override
    {
        KESTRUNE_REQUIRE_VERIFICATION_CODE_SERVER();
        KestruneSyncSshTest::SetUp();
    }
    // Password log-in proper is off. The server asks its questions one by one through
    // keyboard-interactive, first for the password and then for the code.
    SshServerOptions serverOptions() const override
    {
        return { .password = false, .keyboardInteractive = true, .verificationCode = kCode };
    }
};

TEST_F(KestruneSyncCodeTest, AOneTimeCodeIsAskedOnTheTerminalAndWithoutOneTheRunFails)
{
    writeFile(*folder / "here.txt", "x", kOld);
    folder->handOver();
    const std::vector<std::string> list = ssh({ "list", remote() });

    // runTool gives the child no terminal. The password in the environment answers the first
    // question, but nobody can answer the second, so the program must fail at once and quote the
    // question.
    Result noTerminal = runTool(list, env());
    EXPECT_EQ(noTerminal.status, 1) << noTerminal;
    EXPECT_NE(noTerminal.err.find("kestrune-sync: SSH_AUTH: The server 127.0.0.1 asks 'Verification code: ' to log in "
                                  "(keyboard-interactive), and there is no terminal to answer it on"),
        std::string::npos)
        << noTerminal;

    const std::string code = std::string(kCode) + "\n";
    const std::string password = std::string(SshServer::kPassword) + "\n";
    // `script` lists the prompts in the order in which they must appear. In the first case the
    // password comes from the environment, so only the code is asked; in the second no variable is
    // set and both are typed.
    const struct {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::pair<std::string, std::string>> script;
    } cases[] = {
        { "the password given, the code typed", env(), { { "Verification code: ", code } } },
        { "both typed", { "XDG_CONFIG_HOME=" + config.path(), "HOME=" + home.path() },
            { { "Password: ", password }, { "Verification code: ", code } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        const std::string shown = runOnTerminal(list, c.env, c.script, status);
        EXPECT_EQ(status, 0) << shown;
        EXPECT_NE(shown.find("Verification code: " + std::string(kCode)), std::string::npos)
            << "the code is shown while typed, as the server asks\n"
            << shown;
        EXPECT_NE(shown.find("here.txt"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(SshServer::kPassword), std::string::npos) << "the password is not\n" << shown;
    }
    // One for each of the two cases. The run without a terminal never completed its log-in and
    // adds nothing.
    EXPECT_EQ(countOf(server->logText(), "Accepted keyboard-interactive/pam"), 2u) << server->logText();
}

TEST_F(KestruneSyncSshTest, FailuresNameTheCauseButNeverThePassword)
{
    // Differs from the real password, and both are searched for in the output, since a failure
    // message might quote either.
    const std::string wrong = "Wrong-ssh-pw-0815";
    // In the second case the variable holds the right password and the file a wrong one, so the
    // failure shows that the file is used. The later cases log in correctly and fail at the remote
    // program or folder.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string password;
        const char* error; // the beginning of standard error
    } cases[] = {
        { "wrong password", { "list", remote() }, wrong, "kestrune-sync: SSH_AUTH: Invalid username or password: " },
        { "wrong password in a file", { "--password-file", privateFile("pw", wrong + "\n"), "list", remote() },
            SshServer::kPassword, "kestrune-sync: SSH_AUTH: Invalid username or password: " },
        { "missing folder", { "list", remote("missing") }, SshServer::kPassword, "kestrune-sync: SSH_STDERR: rsync: " },
        // The remote shell splits the program's words: an option there reaches the remote rsync.
        { "remote program limited to protocol 28", { "--rsync-path", "rsync --protocol=28", "list", remote() },
            SshServer::kPassword,
            "kestrune-sync: RSYNC_VER: Server only supports protocol 28: this client needs protocol 29 or later, "
            "which rsync 2.6.4 and later speak; install a newer rsync on the server, or set the remote program to "
            "one\n" },
        { "remote program missing", { "--rsync-path", "no-such-rsync", "list", remote() }, SshServer::kPassword,
            "kestrune-sync: SSH_NO_RSYNC: The rsync program was not found on the server: bash: line 1: no-such-rsync: "
            "command not found; install rsync there, or set the remote program to where rsync is installed on the "
            "server\n" },
        { "remote program missing at a path", { "--rsync-path", "/opt/none/rsync", "list", remote() },
            SshServer::kPassword,
            "kestrune-sync: SSH_NO_RSYNC: The rsync program was not found on the server: bash: line 1: "
            "/opt/none/rsync: No such file or directory; install rsync there, or set the remote program to where "
            "rsync is installed on the server\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = runTool(ssh(c.args), env(c.password));
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "");
        // The first run also remembers the host key.
        const size_t start = r.err.find("kestrune-sync: ");
        ASSERT_NE(start, std::string::npos) << r;
        EXPECT_TRUE(r.err.substr(start).starts_with(c.error)) << r;
        for (const std::string& secret : { wrong, std::string(SshServer::kPassword) }) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r;
        }
    }
    // The list of known hosts is written during the runs as well and must not hold the password.
    EXPECT_EQ(readFile(knownHosts()).find(SshServer::kPassword), std::string::npos);

    // Without USER@ the current user's login name is used (this account is not let in).
    const passwd* self = ::getpwuid(::getuid());
    ASSERT_NE(self, nullptr);
    const std::string path = remote().substr(remote().find('@') + 1);
    Result r = runTool(ssh({ "list", path }), env());
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("kestrune-sync: SSH_AUTH: "), std::string::npos) << r;
    // The server's log names the account that tried to log in, which the program's own message
    // need not do.
    EXPECT_TRUE(logShows(*server, std::string("User ") + self->pw_name + " from 127.0.0.1 not allowed"))
        << server->logText();
}

// Folder names that the remote shell would expand, split or run are the user's to choose: they
// reach the server intact, and one that is a command runs nothing there.
TEST_F(KestruneSyncSshTest, FolderNamesWithShellCharactersWorkInBothDirections)
{
    // The process number makes the name unique, so a file left by another run cannot be taken for
    // this one's.
    const std::string canary = "/tmp/pwned-tool-" + std::to_string(::getpid());
    // The first name mixes what a shell would expand, split or quote with letters outside ASCII.
    // The second would run `touch` on the canary path if it reached a shell unquoted.
    const std::string names[] = { "it's $HOME; `id` * ?[a] \"q\" \\ Grüße", "x;touch " + canary };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        writeFile(*folder / ("src/" + name + "/f.txt"), name, kOld);
        // Only the parent is made, so the upload creates the last folder itself. The second name
        // contains slashes from the canary's path and therefore stands for several nested folders.
        makeDirs(std::filesystem::path(*folder / ("copy/" + name)).parent_path());
        folder->handOver();
        const std::string local = scratch / "here";
        // Clears what the first name left, since both rounds download into the same local folder
        // and the trees are compared in full.
        std::filesystem::remove_all(local);

        Result down = runTool(ssh({ "--stats", "download", remote("src/" + name), local }), env());
        ASSERT_EQ(down.status, 0) << down;
        EXPECT_EQ(parseStats(down.out).files, 1);
        EXPECT_EQ(diffTrees(snapshotTree(*folder / ("src/" + name)), snapshotTree(local)), "");

        Result up = runTool(ssh({ "--stats", "upload", local, remote("copy/" + name) }), env());
        ASSERT_EQ(up.status, 0) << up;
        EXPECT_EQ(parseStats(up.out).files, 1);
        EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(*folder / ("copy/" + name), "")), "");
    }
    // Checked after both directions. The file would exist if the shell on the server had run any
    // part of the name as a command.
    EXPECT_FALSE(std::filesystem::exists(canary)) << "a folder name ran a command on the server";
}

// An upload to folders that do not exist yet makes them, also from "~/"; a folder the account
// cannot make ends the run naming it.
TEST_F(KestruneSyncSshTest, UploadMakesTheMissingRemoteFolders)
{
    const std::string local = scratch / "here";
    writeFile(local + "/a.txt", "a", kOld);
    // The account folder's own name, needed here because the destination is written with "~/" and
    // the messages name folders from the home on.
    const std::string name = folder->path().substr(folder->path().rfind('/') + 1);
    const std::string home = std::string(SshServer::kUser) + "@127.0.0.1:~/";

    Result up = runTool(ssh({ "upload", local, home + name + "/backups/laptop/home" }), env());
    ASSERT_EQ(up.status, 0) << up;
    // The tool takes "~/" off: a path is relative to the home anyway.
    EXPECT_EQ(linesWith(up.err, "RSYNC_MKDIR"),
        "INFO RSYNC_MKDIR Created the remote folder '" + name + "/backups'\n"
            + "INFO RSYNC_MKDIR Created the remote folder '" + name + "/backups/laptop'\n"
            + "INFO RSYNC_MKDIR Created the remote folder '" + name + "/backups/laptop/home'\n");
    EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(*folder / "backups/laptop/home", "")), "");

    makeDirs(*folder / "locked"); // root's: the account cannot write there
    Result refused = runTool(ssh({ "upload", local, remote("locked/new/deep") }), env());
    EXPECT_EQ(refused.status, 1) << refused;
    // As with the daemon, the first folder that cannot be made is named, and nothing below it is
    // tried.
    EXPECT_NE(
        refused.err.find("kestrune-sync: RSYNC_MKDIR: The remote folder '" + name + "/locked/new' can't be created: "),
        std::string::npos)
        << refused;
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(*folder / "locked/new"));
}

// A server whose shell start-up writes to standard error (a banner with terminal codes, stty
// without a terminal).
class KestruneSyncNoisySshTest : public KestruneSyncSshTest {
protected:
    SshServerOptions serverOptions() const override
    {
        return { .stderrNoise = "Welcome \x1b[2J\nstty: 'standard input': Inappropriate ioctl for device\n" };
    }
};

TEST_F(KestruneSyncNoisySshTest, CommandsSucceedAndShowTheNoiseEscaped)
{
    writeFile(*folder / "src/a.txt", "a", kOld);
    folder->handOver();
    const std::string local = scratch / "here";
    // Each line of the noise becomes a warning of its own. The escape character appears as the
    // four characters "\x1B", so it cannot clear the user's screen.
    const std::string shown = "WARNING SSH_STDERR Welcome \\x1B[2J\n"
                              "WARNING SSH_STDERR stty: 'standard input': Inappropriate ioctl for device\n";
    const std::vector<std::string> commands[] = {
        { "list", remote("src") },
        { "download", remote("src"), local },
        { "upload", local, remote("copy") },
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        Result r = runTool(ssh(command), env());
        // Text on standard error is no failure by itself. The exit status stays 0 as long as rsync
        // does its work.
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_NE(r.err.find(shown), std::string::npos) << r;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a terminal code reached the terminal";
    }
    EXPECT_EQ(diffTrees(snapshotTree(*folder / "src"), snapshotTree(*folder / "copy", "")), "");

    // Now there is a real failure after the same noise. The error must carry rsync's words about
    // the missing folder, and not the banner that came first.
    Result missing = runTool(ssh({ "list", remote("missing") }), env());
    EXPECT_EQ(missing.status, 1) << missing;
    const size_t failure = missing.err.find("kestrune-sync: SSH_STDERR: ");
    ASSERT_NE(failure, std::string::npos) << missing;
    // Searched from the error line on, so a warning printed earlier cannot satisfy the check.
    EXPECT_NE(missing.err.find("No such file or directory", failure), std::string::npos) << missing;
    EXPECT_NE(missing.err.find(folder->path() + "/missing", failure), std::string::npos) << missing;
}

// A server whose shell start-up prints to standard output for every log-in (a ~/.bashrc with an
// echo): the text arrives where the remote rsync's version belongs.
class KestruneSyncChattyShellTest : public KestruneSyncSshTest {
protected:
    SshServerOptions serverOptions() const override
    {
        return { .stdoutNoise = "Welcome to \x1b[1mbackup-host\x1b[0m, kestrunetest!\nHave a nice day\n" };
    }
};

TEST_F(KestruneSyncChattyShellTest, TheTextIsQuotedWithWhereToRemoveIt)
{
    writeFile(*folder / "src/a.txt", "a", kOld);
    folder->handOver();
    const std::string local = scratch / "here";
    const std::vector<std::string> commands[] = {
        { "list", remote("src") },
        { "download", remote("src"), local },
        { "upload", local, remote("copy") },
        { "--protocol", "29", "list", remote("src") },
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        // The upload needs a local folder even though the download before it failed. Creating one
        // that exists already does nothing.
        std::filesystem::create_directories(local);
        Result r = runTool(ssh(command), env());
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "");
        const size_t start = r.err.find("kestrune-sync: ");
        ASSERT_NE(start, std::string::npos) << r;
        // Only the first line of the greeting is quoted, with its terminal codes escaped. The
        // message is the same for each command and both protocol versions, because the text
        // arrives before the versions are exchanged.
        EXPECT_EQ(r.err.substr(start),
            "kestrune-sync: SSH_SHELL_OUTPUT: The shell on the server printed text before rsync started: 'Welcome "
            "to \\x1B[1mbackup-host\\x1B[0m, kestrunetest!'; remove that output from the account's start-up files "
            "for non-interactive log-ins (such as ~/.bashrc), or print it only for interactive shells\n")
            << r;
    }
    // The upload must stop before it sends anything: data sent into a stream that is out of step
    // would be meaningless to the server.
    EXPECT_FALSE(std::filesystem::exists(*folder / "copy/a.txt"));
}

class KestruneSyncSshKeyTest : public KestruneSyncSshTest {
protected:
    SshServerOptions serverOptions() const override { return { .password = false, .publicKey = true }; }
};

TEST_F(KestruneSyncSshKeyTest, KeyLogInTakesThePassphraseFromThePasswordSources)
{
    const std::string passphrase = "Key-Passphrase-4711";
    const std::string wrong = "Wrong-Passphrase-0815";
    // The key is protected by the passphrase and registered with the server. The same text is
    // written to files with different modes below.
    const std::string key = server->addKey("ed25519", passphrase, false);
    // A line from the middle of the key: what must never be printed.
    const std::string keyLine = key.substr(key.find('\n') + 1, 40);
    const std::string keyFile = privateFile("id_ed25519", key);
    writeFile(*folder / "here.txt", "x", kOld);
    folder->handOver();
    // The passphrase takes the way of the password: the file beats the variable, as the second
    // case shows with a wrong variable. The cases with a bad key file must name the file's fault
    // and not report a failed log-in.
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string environment;
        const char* error; // null: the listing succeeds
    } cases[] = {
        { "passphrase from the environment", { "--key", keyFile }, passphrase, nullptr },
        { "passphrase from a file", { "--key", keyFile, "--password-file", privateFile("phrase", passphrase) }, wrong,
            nullptr },
        { "wrong passphrase", { "--key", keyFile }, wrong,
            "kestrune-sync: SSH_AUTH: Authentication by public key failed: " },
        { "no key for a server that wants one", {}, passphrase,
            "kestrune-sync: SSH_AUTH: Authentication by password not supported" },
        { "key file others can read", { "--key", privateFile("shared", key, 0644) }, passphrase,
            "kestrune-sync: KEY_FILE: the key file must not be accessible to other users" },
        { "a public key given as the key", { "--key", privateFile("id.pub", readFile(server->hostPublicKeyPath())) },
            passphrase, "kestrune-sync: KEY_FILE: the key file holds no private key" },
        { "missing key file", { "--key", scratch / "missing" }, passphrase, "kestrune-sync: KEY_FILE: cannot open" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), { "list", remote() });
        Result r = runTool(ssh(args), env(c.environment));
        // The output is searched in each case, also in the successful ones.
        for (const std::string& secret : { passphrase, wrong, keyLine }) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r;
        }
        if (c.error == nullptr) {
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_NE(r.out.find(" here.txt\n"), std::string::npos) << r;
        } else {
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
        }
    }
    // Two cases succeed, so the server must have accepted the key exactly twice.
    EXPECT_EQ(countOf(server->logText(), std::string("Accepted publickey for ") + SshServer::kUser), 2u)
        << server->logText();
}

// A host alias of ~/.ssh/config (HOME is a folder of the test's own) brings host name, port, user
// and identity file; the command line's --port wins over the file's.
TEST_F(KestruneSyncSshKeyTest, AHostAliasOfTheSshConfigurationIsResolved)
{
    server->addKey("ed25519", "", false);
    const std::string home = scratch / "home";
    // A copy of the key under the name that the configuration uses. The program has to expand "~"
    // to the HOME of the test's environment to find it.
    writeFile(home + "/.ssh/work_key", readFile(server->lastKeyPath()), 0, 0600);
    ASSERT_EQ(::chmod((home + "/.ssh/work_key").c_str(), 0600), 0);
    writeFile(home + "/.ssh/config",
        "Host work\n  HostName 127.0.0.1\n  Port " + std::to_string(server->port()) + "\n  User " + SshServer::kUser
            + "\n  IdentityFile ~/.ssh/work_key\n");
    writeFile(*folder / "here.txt", "x", kOld);
    folder->handOver();
    const std::string folderName = folder->path().substr(folder->path().rfind('/') + 1);
    // No password is given, so only the key named in the configuration can let the run in. The
    // inherited SSH_AUTH_SOCK is replaced, so keys held by an agent of whoever runs the tests are
    // not used.
    const std::vector<std::string> environment
        = { "XDG_CONFIG_HOME=" + config.path(), "HOME=" + home, "SSH_AUTH_SOCK=" };

    Result r = runTool({ "list", "work:" + folderName }, environment);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find(" here.txt\n"), std::string::npos) << r;
    // The host key is remembered for the address and port the alias stands for.
    EXPECT_NE(readFile(knownHosts()).find(hostName() + " "), std::string::npos) << readFile(knownHosts());

    // The error names the address from the configuration together with the port from the command
    // line. This shows that the alias was still resolved and that only the port was overridden.
    r = runTool({ "--port", "1", "list", "work:" + folderName }, environment);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("Failed to connect to '127.0.0.1:1'"), std::string::npos) << r;
}

// A server behind a jump host, as ~/.ssh/config's ProxyJump names it: the jump host logs in with
// its IdentityFile, the server with the password, which the jump host never sees. The jump host
// goes by "localhost" so that its host key is remembered apart from the server's.
TEST_F(KestruneSyncSshTest, AServerBehindAJumpHostIsReachedThroughIt)
{
    // The jump host would accept a password too. Only then does its log show whether the program
    // offered one, which the check below rules out.
    SshServer jump({ .password = true, .publicKey = true });
    jump.addKey("ed25519", "", false);
    const std::string userHome = home.path();
    writeFile(userHome + "/.ssh/jump_key", readFile(jump.lastKeyPath()), 0, 0600);
    ASSERT_EQ(::chmod((userHome + "/.ssh/jump_key").c_str(), 0600), 0);
    // Three parts: the jump host with its key, the server behind it, and a last part that gives
    // both the same user. No --port is passed, so the ports can come only from here.
    writeFile(userHome + "/.ssh/config",
        "Host jump\n  HostName localhost\n  Port " + std::to_string(jump.port())
            + "\n  IdentityFile ~/.ssh/jump_key\nHost behind\n  HostName 127.0.0.1\n  Port "
            + std::to_string(server->port()) + "\n  ProxyJump jump\nHost *\n  User " + SshServer::kUser + "\n");
    writeFile(*folder / "here.txt", "x", kOld);
    folder->handOver();
    const std::string folderName = folder->path().substr(folder->path().rfind('/') + 1);
    std::vector<std::string> environment = env();
    environment.push_back("SSH_AUTH_SOCK=");

    Result r = runTool({ "list", "behind:" + folderName }, environment);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find(" here.txt\n"), std::string::npos) << r;
    EXPECT_TRUE(logShows(jump, "Accepted publickey for")) << jump.logText();
    // Neither a failed nor an accepted attempt may appear, as both kinds of log line contain
    // "password for".
    EXPECT_EQ(countOf(jump.logText(), "password for"), 0u) << jump.logText();
    EXPECT_TRUE(logShows(*server, "Accepted password for")) << server->logText();
    const std::string known = readFile(knownHosts());
    // Each hop's key is remembered under its own name and port.
    EXPECT_NE(known.find("[localhost]:" + std::to_string(jump.port()) + " ssh-"), std::string::npos) << known;
    EXPECT_NE(known.find(hostName() + " ssh-"), std::string::npos) << known;
}

// An account restricted by rrsync, the usual forced command for backup accounts: every command
// line must pass its check of the options, and its own refusals reach the user.
class KestruneSyncRrsyncTest : public KestruneSyncSshTest {
protected:
    SshServerOptions serverOptions() const override { return { .password = false, .publicKey = true }; }

    static constexpr const char* kPassphrase = "Rrsync-Key-4711";

    // A key whose log-in runs rrsync with `options` on a fresh folder, seeded with a source
    // tree, a copy with a stale file and a snapshot to remove.
    struct Restricted {
        std::string options;
        std::unique_ptr<AccountFolder> folder;
        std::string keyFile;
    };

    Restricted restricted(const std::string& options)
    {
        Restricted r { options, std::make_unique<AccountFolder>(), {} };
        writeFile(*r.folder / "src/b.txt", "b", kOld);
        writeFile(*r.folder / "-n/c.txt", "c", kOld);
        writeFile(*r.folder / "copy/stale.txt", "s", kOld);
        makeDirs(*r.folder / "old/snap");
        r.folder->handOver();
        // The blank between options and path is added only when there are options.
        const std::string command = "/usr/bin/rrsync " + options + (options.empty() ? "" : " ") + r.folder->path();
        // The server runs this command for the key whatever the client asks for, and "restrict"
        // switches off forwarding and terminals. The counter gives each key a file of its own, so
        // several accounts can exist side by side.
        r.keyFile = privateFile("key" + std::to_string(++keys),
            server->addKey("ed25519", kPassphrase, false, "command=\"" + command + "\",restrict"));
        return r;
    }

    Result run(const Restricted& r, std::vector<std::string> args)
    {
        for (auto& arg : args)
            if (arg.starts_with("REMOTE:"))
                arg = std::string(SshServer::kUser) + "@127.0.0.1:" + arg.substr(7);
        args.insert(args.begin(), { "--key", r.keyFile });
        return runTool(ssh(args), env(kPassphrase));
    }

    int keys = 0;
};

TEST_F(KestruneSyncRrsyncTest, EveryCommandPassesTheRestrictionOrNamesItsRefusal)
{
    writeFile(scratch / "here/a.txt", "a", kOld);
    const std::string local = scratch / "here";
    // Words of rrsync itself. They have to reach the user unchanged, because they name the rule
    // that the server's owner has set.
    const char* readOnly = "sending to read-only server is not allowed";
    const char* writeOnly = "reading from write-only server is not allowed";
    const char* noDelete = "option --delete-during has been disabled on this server";
    // The upload counts what it would delete from the server's listing first, which a write-only
    // server refuses: the upload goes on and says that the deletion limit was not applied.
    const char* notCounted = "to count what the upload would delete there (/usr/bin/rrsync error: "
                             "reading from write-only server is not allowed); the deletion limit is not applied";
    const struct {
        const char* options;
        std::vector<std::string> args;
        const char* error; // null: the command succeeds
        const char* warning = nullptr; // the success's one warning, if any
    } cases[] = {
        { "", { "list", "REMOTE:src" }, nullptr },
        // A dry run passes the restriction as the run does.
        { "", { "--delete", "--dry-run", "upload", local, "REMOTE:copy" }, nullptr },
        { "", { "download", "REMOTE:src", "LOCAL" }, nullptr },
        // Deleting the one entry of the server's folder is more than half: allowed by name.
        { "", { "--delete", "--max-delete", "1", "upload", local, "REMOTE:copy" }, nullptr },
        { "", { "rmdir", "REMOTE:old/snap" }, nullptr },
        { "", { "symlink", "REMOTE:latest", "copy" }, nullptr },
        { "-ro", { "list", "REMOTE:src" }, nullptr },
        { "-ro", { "download", "REMOTE:src", "LOCAL" }, nullptr },
        { "-ro", { "upload", local, "REMOTE:copy" }, readOnly },
        { "-ro", { "--dry-run", "upload", local, "REMOTE:copy" }, readOnly },
        { "-ro", { "rmdir", "REMOTE:old/snap" }, readOnly },
        { "-ro", { "symlink", "REMOTE:latest", "copy" }, readOnly },
        { "-wo", { "list", "REMOTE:src" }, writeOnly },
        { "-wo", { "download", "REMOTE:src", "LOCAL" }, writeOnly },
        { "-wo", { "--delete", "upload", local, "REMOTE:copy" }, nullptr, notCounted },
        { "-wo", { "--delete", "--dry-run", "upload", local, "REMOTE:copy" }, nullptr },
        { "-wo", { "rmdir", "REMOTE:old/snap" }, nullptr },
        { "-wo", { "symlink", "REMOTE:latest", "copy" }, nullptr },
        { "-no-del", { "--delete", "--max-delete", "1", "upload", local, "REMOTE:copy" }, noDelete },
        { "-no-del", { "rmdir", "REMOTE:old/snap" }, noDelete },
        { "-no-del", { "list", "REMOTE:src" }, nullptr },
        { "-no-del", { "download", "REMOTE:src", "LOCAL" }, nullptr },
        { "-no-del", { "symlink", "REMOTE:latest", "copy" }, nullptr },
    };
    // One account per set of options, shared by its cases, which therefore see each other's
    // changes. The dry run stands before the real upload for that reason.
    std::map<std::string, Restricted> accounts;
    for (const char* options : { "", "-ro", "-wo", "-no-del" })
        accounts.emplace(options, restricted(options));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("rrsync ") + c.options + ": " + c.args[c.args.size() - 2] + " " + c.args.back());
        const Restricted& account = accounts.at(c.options);
        std::vector<std::string> args = c.args;
        // The options are part of the folder's name: "down", "down-ro", "down-wo" and
        // "down-no-del". The downloads of different accounts thus do not mix.
        const std::string into = scratch / (std::string("down") + c.options);
        std::replace(args.begin(), args.end(), std::string("LOCAL"), into);
        Result r = run(account, args);
        // Three outcomes: a success with one expected warning, a success in which nothing came
        // from the server's standard error, and a failure that names rrsync's reason.
        if (c.error == nullptr && c.warning != nullptr) {
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r;
        } else if (c.error == nullptr) {
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_EQ(r.err.find("SSH_STDERR"), std::string::npos) << r;
        } else {
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_NE(r.err.find("kestrune-sync: "), std::string::npos) << r;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
        }
    }

    // The two accounts that may delete. For "-wo" this shows that the upload really went on after
    // the count was refused.
    for (const char* options : { "", "-wo" }) {
        SCOPED_TRACE(options);
        const AccountFolder& folder = *accounts.at(options).folder;
        EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(folder / "copy", "")), "") << "the stale file is deleted";
        EXPECT_FALSE(std::filesystem::exists(folder / "old/snap"));
        EXPECT_EQ(std::filesystem::read_symlink(folder / "latest"), "copy");
    }
    for (const char* options : { "", "-ro", "-no-del" })
        EXPECT_EQ(diffTrees(snapshotTree(accounts.at(options).folder->path() + "/src"),
                      snapshotTree(scratch / (std::string("down") + options))),
            "")
            << options;
    for (const char* options : { "-ro", "-no-del" }) {
        SCOPED_TRACE(options);
        const AccountFolder& folder = *accounts.at(options).folder;
        auto tree = snapshotTree(folder / "copy", "");
        EXPECT_EQ(tree.count("stale.txt"), 1u);
        // The stale file is still there and the new one has not come: the refusal struck before
        // any change.
        EXPECT_EQ(tree.count("a.txt"), 0u) << "a refused upload changes nothing";
        EXPECT_TRUE(std::filesystem::exists(folder / "old/snap"));
    }
    // Setting a link is writing, so "-ro" prevents it. "-no-del" forbids deletion only, so there
    // the link exists.
    EXPECT_FALSE(std::filesystem::exists(accounts.at("-ro").folder->path() + "/latest"));
    EXPECT_EQ(std::filesystem::read_symlink(accounts.at("-no-del").folder->path() + "/latest"), "copy");
}

// Paths under rrsync are relative to its folder, so a folder there may well begin with "-"; an
// upload to folders that do not exist yet makes them.
TEST_F(KestruneSyncRrsyncTest, DashFoldersAndMissingParents)
{
    const Restricted account = restricted("");
    const AccountFolder& folder = *account.folder;
    const std::string local = scratch / "here";

    Result list = run(account, { "list", "REMOTE:-n" });
    ASSERT_EQ(list.status, 0) << list;
    EXPECT_EQ(listedNames(list.out), (std::vector<std::string> { "d .", "f c.txt" }));
    Result down = run(account, { "download", "REMOTE:-n/", local });
    ASSERT_EQ(down.status, 0) << down;
    EXPECT_EQ(diffTrees(snapshotTree(folder / "-n"), snapshotTree(local)), "");
    Result up = run(account, { "upload", local, "REMOTE:-up" });
    ASSERT_EQ(up.status, 0) << up;
    Result symlink = run(account, { "symlink", "REMOTE:-n/-link", "c.txt" });
    ASSERT_EQ(symlink.status, 0) << symlink;
    // Comes after the steps that read the folder, and removes it with the link made just before.
    Result rmdir = run(account, { "rmdir", "REMOTE:-n" });
    ASSERT_EQ(rmdir.status, 0) << rmdir;
    EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(folder / "-up", "")), "");
    EXPECT_FALSE(std::filesystem::exists(folder / "-n"));

    Result deep = run(account, { "upload", local, "REMOTE:backups/laptop/home" });
    ASSERT_EQ(deep.status, 0) << deep;
    EXPECT_EQ(linesWith(deep.err, "RSYNC_MKDIR"),
        "INFO RSYNC_MKDIR Created the remote folder 'backups'\n"
        "INFO RSYNC_MKDIR Created the remote folder 'backups/laptop'\n"
        "INFO RSYNC_MKDIR Created the remote folder 'backups/laptop/home'\n");
    EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(folder / "backups/laptop/home", "")), "");
}

// The remote program in each protocol version: "rsync --protocol=29" agrees to 29 only.
class KestruneSyncSshTransferTest : public KestruneSyncSshTest, public testing::WithParamInterface<const char*> {
protected:
    std::vector<std::string> transfer(std::vector<std::string> args) const
    {
        // An empty parameter leaves the remote program at its default. The other one, "rsync
        // --protocol=29", is split into words by the remote shell, so the remote side itself is
        // held to the older version.
        args.insert(args.begin(), "--stats");
        if (*GetParam() != '\0')
            args.insert(args.begin(), { "--rsync-path", GetParam() });
        return ssh(args);
    }
};

TEST_P(KestruneSyncSshTransferTest, DownloadAndUploadMirrorATreeAndASecondRunMovesNoData)
{
    const std::string src = *folder / "src";
    writeFile(src + "/nested/deeper/file.txt", "deep", 1400000000);
    writeFile(src + "/empty", "", 1400000001);
    writeFile(src + "/many-blocks.bin", randomBytes(300000, 3), 1400000003);
    writeFile(src + "/with blank", "b", 1400000004);
    // The target climbs with "..". Over SSH it must arrive unchanged.
    makeSymlink(src + "/nested/up", "../empty");
    folder->handOver();
    // The four regular files: 300005 bytes.
    const long long fileBytes = 4 + 0 + 300000 + 1;
    const std::string local = scratch / "down/here";

    Result first = runTool(transfer({ "download", remote("src"), local }), env());
    ASSERT_EQ(first.status, 0) << first;
    Stats s = parseStats(first.out);
    EXPECT_EQ(s.files, 4);
    EXPECT_EQ(s.logical, fileBytes);
    EXPECT_GE(s.physical, fileBytes);
    EXPECT_EQ(diffTrees(snapshotTree(src), snapshotTree(local)), "");

    Result second = runTool(transfer({ "download", remote("src/"), local }), env());
    ASSERT_EQ(second.status, 0) << second;
    s = parseStats(second.out);
    EXPECT_EQ(s.files, 0);
    EXPECT_EQ(s.physical, 0);
    // Nothing travels on the second run, and the unchanged bytes are reported as skipped.
    EXPECT_EQ(s.skipped, fileBytes);

    Result up = runTool(transfer({ "upload", local, remote("copy") }), env());
    ASSERT_EQ(up.status, 0) << up;
    s = parseStats(up.out);
    EXPECT_EQ(s.files, 4);
    EXPECT_EQ(s.logical, fileBytes);
    EXPECT_EQ(diffTrees(snapshotTree(src), snapshotTree(*folder / "copy", "")), "");

    Result upAgain = runTool(transfer({ "upload", local, remote("copy") }), env());
    ASSERT_EQ(upAgain.status, 0) << upAgain;
    s = parseStats(upAgain.out);
    EXPECT_EQ(s.files, 0);
    EXPECT_EQ(s.physical, 0);
}

TEST_P(KestruneSyncSshTransferTest, NamesLinuxAllowsAndFolderPermissionsCrossBothWays)
{
    const std::string src = *folder / "src";
    writeAwkwardTree(src);
    folder->handOver();
    // Written by the test, then handed to the server's account, whose permissions apply to the
    // download. The copy is made by that account itself.
    expectAwkwardTreeCrossesBothWays([this](std::vector<std::string> args) { return runTool(transfer(args), env()); },
        src, remote("src/"), scratch / "down", *folder / "copy", remote("copy"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, KestruneSyncSshTransferTest, testing::Values("", "rsync --protocol=29"),
    [](const testing::TestParamInfo<const char*>& info) {
        // The parameter is a command line with blanks and signs that a test name cannot hold, so
        // it is mapped to a word.
        return std::string(*info.param == '\0' ? "Protocol30" : "Protocol29");
    });

// ---- The deletion limit ----

// `count` one-byte files "f0000" ... below `folder`, starting at `from`, all of one time.
void writeNumberedFiles(const std::string& folder, int from, int count)
{
    for (int i = from; i < from + count; ++i) {
        char name[16];
        // Four digits with leading zeros: number 7 becomes "/f0007". The slash is included, so the
        // name can be appended to the folder directly.
        std::snprintf(name, sizeof name, "/f%04d", i);
        writeFile(folder + name, "x", 1400000000);
    }
}

// Counts the entries directly in the folder, without going deeper. The work folder is left out,
// because it exists only on the side that receives a download.
size_t countEntries(const std::string& folder)
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        n += entry.path().filename() == ".kestrune" ? 0 : 1;
    return n;
}

// A mirror from `source` (100 of the receiving side's 1000 files, and one new file) into
// `target`: refused whole with the numbers, then allowed with --max-delete, and a later mirror
// that deletes a few goes through as it always did. `run` runs the tool with
// {"--delete", extra options..., command, from, to}; `handOver` gives written files to the
// server's account.
void expectMassDeletionIsRefused(const std::function<Result(std::vector<std::string>)>& run,
    const std::vector<std::string>& command, const std::string& source, const std::string& target,
    const std::function<void()>& handOver)
{
    // The target holds f0000 to f0999, the source f0000 to f0099 with the same text and time, and
    // new.txt. The mirror would therefore delete the 900 files from f0100 on and copy a single
    // one.
    writeNumberedFiles(target, 0, 1000);
    writeNumberedFiles(source, 0, 100);
    writeFile(source + "/new.txt", "new", 1400000000);
    handOver();

    std::vector<std::string> args { "--delete" };
    args.insert(args.end(), command.begin(), command.end());
    Result refused = run(args);
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_NE(refused.err.find("DELETE_LIMIT: The mirror would delete 900 of 1000 entries"), std::string::npos)
        << refused;
    // The default limit for 1000 entries is 500, half of them. The message also gives the exact
    // number to allow, so the user need not count.
    EXPECT_NE(refused.err.find("more than the 500 allowed; nothing was deleted"), std::string::npos) << refused;
    EXPECT_NE(refused.err.find("run again with --max-delete 900"), std::string::npos) << refused;
    // 1000 old files and the new one. Only the deletion was held back; copying went on, although
    // the run ends with status 1.
    EXPECT_EQ(countEntries(target), 1001u) << "nothing deleted, the new file copied";
    EXPECT_EQ(readFile(target + "/new.txt"), "new");

    // A limit below what the run would delete refuses too, whatever the default would allow.
    args.insert(args.begin(), { "--max-delete", "899" });
    // 899 is above the default of 500 but one below the 900 that would go, so it tests the limit
    // at its edge.
    Result tooLow = run(args);
    EXPECT_EQ(tooLow.status, 1) << tooLow;
    EXPECT_NE(tooLow.err.find("more than the 899 allowed"), std::string::npos) << tooLow;
    EXPECT_EQ(countEntries(target), 1001u);

    // args[1] is the number behind --max-delete, which was inserted at the front.
    args[1] = "1000";
    Result allowed = run(args);
    EXPECT_EQ(allowed.status, 0) << allowed;
    // 100 files that both sides have, and new.txt.
    EXPECT_EQ(countEntries(target), 101u);

    // 10 of 101 is below the default limit.
    for (int i = 0; i < 10; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%04d", i);
        std::filesystem::remove(source + name);
    }
    // Removes --max-delete and its number, so the default limit decides again.
    args.erase(args.begin(), args.begin() + 2);
    Result few = run(args);
    EXPECT_EQ(few.status, 0) << few;
    // 101 less the 10 just removed from the source. f0009 is the last of them and f0010 the first
    // that stays.
    EXPECT_EQ(countEntries(target), 91u);
    EXPECT_FALSE(std::filesystem::exists(target + "/f0009"));
    EXPECT_TRUE(std::filesystem::exists(target + "/f0010"));
}

TEST_F(KestruneSyncDaemonTest, AMirrorThatWouldDeleteMostOfTheServerIsRefused)
{
    const std::string local = scratch / "up";
    // The server's folder is the target here. An upload is judged by what is on the server, so the
    // client has to ask for the server's list before it sends.
    makeDirs(module + "/mirror");
    expectMassDeletionIsRefused([](std::vector<std::string> args) { return runTool(args); },
        { "upload", local, url("files/mirror") }, local, module + "/mirror", [] {});
}

// The count before an upload is what the server then deletes: folders with their contents, and
// excluded entries neither counted nor deleted.
TEST_F(KestruneSyncDaemonTest, TheUploadsCountIsWhatTheServerDeletes)
{
    // Without the excluded x.tmp this makes 7 entries: the folder keep with its file, the folder
    // gone with its three files, and b.
    const std::string served = module + "/counted";
    for (const char* name : { "keep/a", "gone/1", "gone/2", "gone/3", "b", "x.tmp" })
        writeFile(served + "/" + name, "x", 1400000000);
    const std::string local = scratch / "counted";
    writeFile(local + "/keep/a", "x", 1400000000);
    const std::vector<std::string> upload { "--stats", "--delete", "--exclude", "*.tmp", "upload", local,
        url("files/counted") };

    std::vector<std::string> args = upload;
    args.insert(args.begin(), { "--max-delete", "4" });
    Result refused = runTool(args);
    EXPECT_EQ(refused.status, 1) << refused;
    // Gone are the folder gone, its three files and b: 5 entries. A count of files alone would
    // give 4, which the limit of 4 would let through.
    EXPECT_NE(refused.err.find("would delete 5 of 7 entries on the server, more than the 4 allowed"), std::string::npos)
        << refused;
    EXPECT_TRUE(std::filesystem::exists(served + "/gone/3"));

    // Exactly the number that would be deleted. The limit is inclusive, so the run goes through.
    args[1] = "5";
    Result allowed = runTool(args);
    ASSERT_EQ(allowed.status, 0) << allowed;
    // The server's own deletions agree with the count made beforehand, which is what the limit
    // depends on.
    EXPECT_EQ(parseStats(allowed.out).deleted, 5) << allowed;
    EXPECT_FALSE(std::filesystem::exists(served + "/gone"));
    EXPECT_FALSE(std::filesystem::exists(served + "/b"));
    EXPECT_TRUE(std::filesystem::exists(served + "/x.tmp"));
}

TEST_F(KestruneSyncDaemonTest, AMirrorIntoAFolderTheServerDoesNotHaveYetHasNothingToCount)
{
    const std::string local = scratch / "up";
    writeNumberedFiles(local, 0, 3);
    // The list of the destination fails here because the folder is missing. That must count as
    // nothing to delete, without a warning that the limit could not be applied.
    Result r = runTool({ "--delete", "upload", local, url("files/fresh/deeper") });
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r;
    EXPECT_EQ(countEntries(module + "/fresh/deeper"), 3u);
}

TEST_F(KestruneSyncDaemonTest, ADownloadThatWouldDeleteMostOfTheLocalFolderIsRefused)
{
    const std::string local = scratch / "down";
    makeDirs(module + "/mirror");
    // The same checks with the roles exchanged: the module is the source and the local folder
    // would lose the files. The local work folder does not enter the numbers.
    expectMassDeletionIsRefused([](std::vector<std::string> args) { return runTool(args); },
        { "download", url("files/mirror"), local }, module + "/mirror", local, [] {});
}

TEST_F(KestruneSyncSshTest, AMirrorThatWouldDeleteMostOfTheOtherSideIsRefusedInBothDirections)
{
    {
        SCOPED_TRACE("upload");
        const std::string local = scratch / "up";
        // Over SSH the files must belong to the server's account, so handOver really does
        // something here. The expected numbers are the same as with the daemon.
        expectMassDeletionIsRefused([this](std::vector<std::string> args) { return runTool(ssh(args), env()); },
            { "upload", local, remote("mirror-up") }, local, *folder / "mirror-up", [this] { folder->handOver(); });
    }
    {
        SCOPED_TRACE("download");
        const std::string local = scratch / "down";
        expectMassDeletionIsRefused([this](std::vector<std::string> args) { return runTool(ssh(args), env()); },
            { "download", remote("mirror-down"), local }, *folder / "mirror-down", local,
            [this] { folder->handOver(); });
    }
}

} // namespace
