// kestrune-sync's command line: remote locations, options, usage errors, the password file, and
// the text it prints.
#include "support/tree.h"
#include "tools/host_keys.h"
#include "tools/output_format.h"
#include "tools/progress.h"
#include "tools/sync_options.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace kestrune::cli;
using kestrune::test::readFile;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

struct RemoteCase {
    const char* text;
    TransportKind kind;
    const char* user;
    const char* host;
    int port;
    const char* module;
    const char* path;
};

TEST(SyncOptionsTest, RemoteLocationsAreTakenApart)
{
    const RemoteCase cases[] = {
        { "rsync://host/files", TransportKind::Daemon, "", "host", 873, "files", "" },
        { "rsync://alice@host:8873/files/a/b/", TransportKind::Daemon, "alice", "host", 8873, "files", "a/b" },
        { "rsync://127.0.0.1/files//x/./y z/", TransportKind::Daemon, "", "127.0.0.1", 873, "files", "x/y z" },
        { "rsync://[::1]:8873/files/docs", TransportKind::Daemon, "", "::1", 8873, "files", "docs" },
        { "rsync://bob@[::1]/m", TransportKind::Daemon, "bob", "::1", 873, "m", "" },
        { "rsync://host", TransportKind::Daemon, "", "host", 873, "", "" },
        { "rsync://host:1/", TransportKind::Daemon, "", "host", 1, "", "" },
        { "alice@host:backups/x", TransportKind::Ssh, "alice", "host", 22, "", "backups/x" },
        { "host:/abs/path", TransportKind::Ssh, "", "host", 22, "", "/abs/path" },
        { "[::1]:p", TransportKind::Ssh, "", "::1", 22, "", "p" },
        { "bob@[fe80::1%eth0]:a b/(1)&2", TransportKind::Ssh, "bob", "fe80::1%eth0", 22, "", "a b/(1)&2" },
        { "host:", TransportKind::Ssh, "", "host", 22, "", "" },
        { "host:~/x/./y//", TransportKind::Ssh, "", "host", 22, "", "x/y" },
        { "host:~", TransportKind::Ssh, "", "host", 22, "", "" },
        { "host:~other/x", TransportKind::Ssh, "", "host", 22, "", "~other/x" },
        { "host:/a//./b/", TransportKind::Ssh, "", "host", 22, "", "/a/b" },
        { "host:/", TransportKind::Ssh, "", "host", 22, "", "/" },
        { "u@host:dir/mail@2020:x", TransportKind::Ssh, "u", "host", 22, "", "dir/mail@2020:x" },
        // Characters the remote shell would act on are the engine's to quote: the path keeps them.
        { "host:$(reboot)/a;b #x", TransportKind::Ssh, "", "host", 22, "", "$(reboot)/a;b #x" },
        { "host:it's/*.txt/`id`|\"q\"\\", TransportKind::Ssh, "", "host", 22, "", "it's/*.txt/`id`|\"q\"\\" },
        { "host:Grüße/日本", TransportKind::Ssh, "", "host", 22, "", "Grüße/日本" },
    };
    for (const RemoteCase& c : cases) {
        SCOPED_TRACE(c.text);
        RemoteLocation location;
        ASSERT_EQ(parseRemote(c.text, location), "");
        EXPECT_EQ(location.kind, c.kind);
        EXPECT_EQ(location.user, c.user);
        EXPECT_EQ(location.host, c.host);
        EXPECT_EQ(location.port, c.port);
        EXPECT_EQ(location.module, c.module);
        EXPECT_EQ(location.path, c.path);
    }

    RemoteLocation top;
    ASSERT_EQ(parseRemote("rsync://host/files/", top), "");
    EXPECT_EQ(remoteFolderPath(top), "./") << "the module's top must reach the engine in folder form";
    RemoteLocation deep;
    ASSERT_EQ(parseRemote("rsync://u@[::1]:8873/files/a//b", deep), "");
    EXPECT_EQ(remoteFolderPath(deep), "a/b/");
    EXPECT_EQ(describeRemote(deep), "rsync://u@[::1]:8873/files/a/b");

    // Over SSH the empty path is the home, "/" the root.
    const struct {
        const char* text;
        const char* folder;
    } folders[] = { { "h:", "./" }, { "h:/", "/" }, { "h:a/b/", "a/b/" }, { "h:/srv/x", "/srv/x/" } };
    for (const auto& f : folders) {
        RemoteLocation location;
        ASSERT_EQ(parseRemote(f.text, location), "") << f.text;
        EXPECT_EQ(remoteFolderPath(location), f.folder) << f.text;
    }
    RemoteLocation ssh;
    ASSERT_EQ(parseRemote("u@[::1]:a", ssh), "");
    ssh.port = 2222;
    EXPECT_EQ(describeRemote(ssh), "u@[::1]:a (port 2222)");
}

TEST(SyncOptionsTest, MalformedRemotesAreRefusedWithoutEchoingSecrets)
{
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        { "rsync://", "no host" },
        { "rsync:///files", "no host" },
        { "rsync://host:0/m", "port" },
        { "rsync://host:65536/m", "port" },
        { "rsync://host:/m", "port" },
        { "rsync://host:12a/m", "port" },
        { "rsync://::1/m", "brackets" },
        { "rsync://[::1/m", "closing ']'" },
        { "rsync://[host]/m", "IPv6 addresses only" },
        { "rsync://@host/m", "user name" },
        { "http://host/m", "rsync://" },
        { "local/dir", "rsync://[USER@]HOST" },
        { "rsync://alice:Sup3rSecret@host/m", "password" },
        { "alice:Sup3rSecret@host:path", "password" },
        { "@host:p", "user name" },
        { "a b@host:p", "blanks" },
        { "[::1:p", "closing ']'" },
        { "[::1]p", "followed by ':PATH'" },
        { "[host]:p", "IPv6 addresses only" },
        { "h;x:p", "host" },
        { "host::module", "rsync://HOST/MODULE" },
        { "fe80::1:p", "brackets" },
        { "host:a\nb", "control characters" },
        { "host:a\x1b[2Jb", "control characters" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RemoteLocation location;
        std::string error = parseRemote(c.text, location);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("Sup3rSecret"), std::string::npos) << error;
    }
}

ParseResult parse(std::vector<std::string> args)
{
    return parseCommandLine(args);
}

TEST(SyncOptionsTest, EveryOptionReachesTheOptions)
{
    ParseResult result = parse({ "--delete", "--include", "a;b", "--include=c", "--exclude", "*.tmp", "--bwlimit-down",
        "100", "--bwlimit-up=50", "--protocol", "29", "--rsync-path", "/opt/rsync", "--password-file", "pw.txt",
        "--stats", "download", "rsync://alice@h:9/m/p/", "out//", "-q", "--no-progress" });
    ASSERT_EQ(result.action, ParseResult::Action::Run) << result.error;
    const SyncOptions& o = result.options;
    EXPECT_EQ(o.command, Command::Download);
    EXPECT_TRUE(o.deleteMode);
    EXPECT_EQ(o.includePatterns, "a;b;c");
    EXPECT_EQ(o.excludePatterns, "*.tmp");
    EXPECT_EQ(o.downloadLimit, 100);
    EXPECT_EQ(o.uploadLimit, 50);
    EXPECT_EQ(o.protocol, 29);
    EXPECT_EQ(o.rsyncPath, "/opt/rsync");
    EXPECT_EQ(o.passwordFile, "pw.txt");
    EXPECT_TRUE(o.stats);
    EXPECT_EQ(o.verbosity, Verbosity::Quiet);
    EXPECT_EQ(o.progress, ProgressMode::Off);
    EXPECT_EQ(o.remote.user, "alice");
    EXPECT_EQ(o.remote.port, 9);
    EXPECT_EQ(o.remote.path, "p");
    EXPECT_EQ(o.localDir, "out");

    ParseResult upload = parse({ "upload", "--progress", "-v", "--", "-odd name", "rsync://h/m" });
    ASSERT_EQ(upload.action, ParseResult::Action::Run) << upload.error;
    EXPECT_EQ(upload.options.localDir, "-odd name");
    EXPECT_EQ(upload.options.progress, ProgressMode::On);
    EXPECT_EQ(upload.options.verbosity, Verbosity::Verbose);
    EXPECT_EQ(upload.options.protocol, 30);
    EXPECT_EQ(upload.options.rsyncPath, "rsync");

    ParseResult root = parse({ "download", "rsync://h/m", "/" });
    ASSERT_EQ(root.action, ParseResult::Action::Run) << root.error;
    EXPECT_EQ(root.options.localDir, "/");

    ParseResult symlink = parse({ "symlink", "rsync://h/m/backups/latest/", "2014-0102-10" });
    ASSERT_EQ(symlink.action, ParseResult::Action::Run) << symlink.error;
    EXPECT_EQ(symlink.options.remote.path, "backups/latest");
    EXPECT_EQ(symlink.options.linkTarget, "2014-0102-10");

    ParseResult ssh = parse({ "--port", "2222", "--key", "id_ed25519", "--accept-new-host-key", "--rsync-path",
        "rsync --protocol=29", "list", "alice@h:p" });
    ASSERT_EQ(ssh.action, ParseResult::Action::Run) << ssh.error;
    EXPECT_EQ(ssh.options.remote.kind, TransportKind::Ssh);
    EXPECT_EQ(ssh.options.remote.port, 2222);
    EXPECT_EQ(ssh.options.keyFile, "id_ed25519");
    EXPECT_TRUE(ssh.options.acceptNewHostKey);
    EXPECT_EQ(ssh.options.rsyncPath, "rsync --protocol=29");
    ParseResult sshDefaults = parse({ "upload", "d", "h:" });
    ASSERT_EQ(sshDefaults.action, ParseResult::Action::Run) << sshDefaults.error;
    EXPECT_EQ(sshDefaults.options.remote.port, 22);
    EXPECT_EQ(sshDefaults.options.keyFile, "");
    EXPECT_FALSE(sshDefaults.options.acceptNewHostKey);

    EXPECT_EQ(parse({}).action, ParseResult::Action::Help);
    EXPECT_EQ(parse({ "list", "--help" }).action, ParseResult::Action::Help);
    EXPECT_EQ(parse({ "--version", "list" }).action, ParseResult::Action::Version);
}

TEST(SyncOptionsTest, UsageErrorsSayWhatIsWrong)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        { { "--bogus" }, "unknown option '--bogus'" },
        { { "--bogus=Sup3rSecret", "list", "rsync://h/m" }, "unknown option '--bogus'" },
        { { "-x", "list", "rsync://h/m" }, "unknown option '-x'" },
        { { "--password", "Sup3rSecret", "list", "rsync://h/m" }, "never accepted on the command line" },
        { { "--password=Sup3rSecret", "list", "rsync://h/m" }, "never accepted on the command line" },
        { { "--passwd=Sup3rSecret", "list", "rsync://h/m" }, "never accepted on the command line" },
        { { "list", "rsync://alice:Sup3rSecret@h/m" }, "password in REMOTE" },
        { { "--protocol", "31", "list", "rsync://h/m" }, "29 or 30" },
        { { "list", "rsync://h/m", "--protocol" }, "--protocol needs a value" },
        { { "--delete=yes", "download", "rsync://h/m", "d" }, "--delete takes no value" },
        { { "--bwlimit-up", "-5", "upload", "d", "rsync://h/m" }, "kilobytes per second" },
        { { "--bwlimit-down=9999999999", "download", "rsync://h/m", "d" }, "kilobytes per second" },
        { { "--rsync-path=", "list", "rsync://h/m" }, "--rsync-path needs a program name" },
        { { "--password-file", "", "list", "rsync://h/m" }, "--password-file needs a file name" },
        { { "-q", "--verbose", "list", "rsync://h/m" }, "exclude each other" },
        { { "--stats" }, "no command given" },
        { { "frobnicate", "x" }, "unknown command 'frobnicate'" },
        { { "list" }, "list needs one argument" },
        { { "download", "rsync://h/m" }, "download needs two arguments" },
        { { "list", "rsync://h/m", "extra" }, "too many arguments for list" },
        { { "--delete", "list", "rsync://h/m" }, "--delete applies only to download and upload" },
        { { "rmdir", "rsync://h/m", "--exclude", "x" }, "--exclude applies only to download and upload" },
        { { "--stats", "modules", "rsync://h/" }, "--stats applies only to download and upload" },
        { { "modules", "rsync://h/m" }, "without a module" },
        { { "list", "rsync://h/" }, "list needs a module" },
        { { "rmdir", "rsync://h/m/" }, "rmdir needs a path below the module's top" },
        { { "symlink", "rsync://h/m", "t" }, "symlink needs a path below the module's top" },
        { { "symlink", "rsync://h/m/l", "" }, "non-empty TARGET" },
        { { "modules", "h:" }, "modules lists the modules of an rsync daemon" },
        { { "--port", "0", "list", "h:p" }, "--port must be a number from 1 to 65535" },
        { { "--port=22x", "list", "h:p" }, "--port must be a number from 1 to 65535" },
        { { "--port", "2222", "list", "rsync://h/m" }, "an rsync:// REMOTE carries its own port" },
        { { "--key", "id", "download", "rsync://h/m", "d" }, "--key applies only to the SSH form" },
        { { "--accept-new-host-key", "list", "rsync://h/m" }, "--accept-new-host-key applies only to the SSH form" },
        { { "--key=", "list", "h:p" }, "--key needs a file name" },
        { { "rmdir", "h:" }, "rmdir needs a PATH" },
        { { "rmdir", "h:~/" }, "rmdir needs a PATH" },
        { { "rmdir", "h:/" }, "cannot work on '/' or an entry directly in it" },
        { { "symlink", "h:/link", "t" }, "cannot work on '/' or an entry directly in it" },
        { { "rmdir", "h:a/.." }, "ending in '..'" },
        { { "rmdir", "rsync://h/m/a/.." }, "ending in '..'" },
        { { "download", "rsync://h/m", "" }, "LOCAL_DIR is empty" },
        { { "upload", "d", "rsync://h:99999/m" }, "port" },
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        ParseResult result = parse(c.args);
        ASSERT_EQ(result.action, ParseResult::Action::UsageError);
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find("Sup3rSecret"), std::string::npos) << result.error;
    }
}

TEST(SyncOptionsTest, PasswordFileGivesItsFirstLineOnly)
{
    TempDir dir;
    const struct {
        const char* content;
        const char* password;
    } cases[] = {
        { "s3cret pass\nsecond line\n", "s3cret pass" },
        { "dos\r\n", "dos" },
        { "no newline", "no newline" },
        { "", "" },
        { "\nafter an empty line", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(dir / "pw", c.content, 0, 0600);
        std::string password = "unchanged";
        EXPECT_EQ(readPasswordFile(dir / "pw", password), "");
        EXPECT_EQ(password, c.password);
    }

    std::string password;
    writeFile(dir / "shared", "x", 0, 0640);
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 0640), 0);
    EXPECT_NE(readPasswordFile(dir / "shared", password).find("must not be accessible"), std::string::npos);
    EXPECT_NE(readPasswordFile(dir / "missing", password).find("cannot open"), std::string::npos);
    EXPECT_NE(readPasswordFile(dir.path(), password).find("not a regular file"), std::string::npos);
}

TEST(SyncOptionsTest, KeyFileMustHoldAPrivateKeyAndStayPrivate)
{
    TempDir dir;
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE "
                            "KEY-----\n";
    writeFile(dir / "id", key, 0, 0600);
    std::string text;
    ASSERT_EQ(readKeyFile(dir / "id", text), "");
    EXPECT_EQ(text, key) << "the whole text, line ends included";

    const struct {
        const char* name;
        std::string content;
        unsigned mode;
        const char* reason;
    } refused[] = {
        { "shared", key, 0640, "must not be accessible" },
        { "id.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIb3BlbnNzaC1rZXktdjEA comment\n", 0600, "no private key" },
    };
    for (const auto& r : refused) {
        writeFile(dir / r.name, r.content, 0, r.mode);
        ASSERT_EQ(::chmod((dir / r.name).c_str(), r.mode), 0);
        std::string result = "unchanged";
        std::string error = readKeyFile(dir / r.name, result);
        EXPECT_NE(error.find(r.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("b3BlbnNzaC1rZXktdjEA"), std::string::npos) << error;
        EXPECT_EQ(result, "unchanged");
    }
}

// Sets an environment variable for the life of the object (unsets it for null).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value)
        : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        hadValue = std::getenv(name) != nullptr;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable()
    {
        if (hadValue)
            ::setenv(name, saved.c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    std::string saved;
    bool hadValue = false;
};

TEST(SyncOptionsTest, KnownHostsFileKeepsOtherLinesAndLivesInTheConfigFolder)
{
    EXPECT_EQ(hostKeyName("Example.ORG", 22), "example.org:22");
    EXPECT_EQ(hostKeyName("::1", 2222), "[::1]:2222");

    {
        const struct {
            const char* configHome;
            const char* home;
            const char* path;
        } cases[] = {
            { "/cfg", "/home/u", "/cfg/kestrune/known_hosts" },
            { "/cfg/", "/home/u", "/cfg/kestrune/known_hosts" },
            { "relative/cfg", "/home/u", "/home/u/.config/kestrune/known_hosts" },
            { "", "/home/u", "/home/u/.config/kestrune/known_hosts" },
            { nullptr, "/home/u", "/home/u/.config/kestrune/known_hosts" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.configHome ? c.configHome : "(unset)");
            ScopedVariable configHome("XDG_CONFIG_HOME", c.configHome);
            ScopedVariable home("HOME", c.home);
            std::string error;
            EXPECT_EQ(knownHostsPath(error), c.path);
            EXPECT_EQ(error, "");
        }
    }

    TempDir dir;
    const std::string file = dir / "config/kestrune/known_hosts";
    const std::string a = "AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA";
    const std::string b = "BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB";
    KnownHosts store(file);
    ASSERT_EQ(store.load(), "") << "a missing file is an empty store";
    EXPECT_EQ(store.find("h:22"), "");
    ASSERT_EQ(store.remember("h:22", a), "");
    EXPECT_EQ(readFile(file), "h:22 " + a + "\n");
    struct stat status { };
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "config/kestrune").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Written meanwhile by someone else: a comment, another server, a duplicate of ours.
    writeFile(file, "# mine\nh:22 " + a + "\n  other:2222\t" + b + "  \nh:22 " + b + "\n", 0, 0600);
    ASSERT_EQ(store.remember("h:22", b), "");
    EXPECT_EQ(readFile(file), "# mine\nh:22 " + b + "\n  other:2222\t" + b + "  \n");
    KnownHosts reread(file);
    ASSERT_EQ(reread.load(), "");
    EXPECT_EQ(reread.find("h:22"), b);
    EXPECT_EQ(reread.find("other:2222"), b);
    EXPECT_EQ(reread.find("other:22"), "");
    ASSERT_EQ(store.remember("new:22", a), "");
    EXPECT_EQ(readFile(file), "# mine\nh:22 " + b + "\n  other:2222\t" + b + "  \nnew:22 " + a + "\n");

    EXPECT_NE(KnownHosts(dir.path()).load(), "") << "a folder is no known hosts file";
}

TEST(SyncOptionsTest, ListingLinesAndEscapes)
{
    const char* savedZone = std::getenv("TZ");
    std::string saved = savedZone ? savedZone : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(
        formatListEntry("a b.txt", false, 1234, 1500000000, nullptr), "f         1234 2017-07-14 02:40:00 a b.txt");
    EXPECT_EQ(formatListEntry("sub", true, 0, 0, nullptr), "d            0 1970-01-01 00:00:00 sub");
    EXPECT_EQ(formatListEntry("li\nk", false, 5, 0, "../t\x1b[2J"),
        "l            5 1970-01-01 00:00:00 li\\nk -> ../t\\x1B[2J");
    if (savedZone)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    // Record texts carry names the engine has escaped already: nothing is escaped twice.
    EXPECT_EQ(escapeControls("Downloaded a\\nb"), "Downloaded a\\nb");
    EXPECT_EQ(escapeControls("line\nforged\r\x1b[31m"), "line\\nforged\\r\\x1B[31m");
    EXPECT_EQ(formatLogRecord("RSYNC_DOWNLOAD", 2, "Downloaded x"), "INFO RSYNC_DOWNLOAD Downloaded x");
    EXPECT_EQ(formatStatsLine(1, 2, 3, 4, 5, 6), "files=1 deleted=2 total=3 physical=4 logical=5 skipped=6");
}

TEST(SyncOptionsTest, ProgressPieces)
{
    const struct {
        double rate;
        const char* text;
    } rates[] = { { 2621440, "2.50MB/s" }, { 1536000, "1.46MB/s" }, { 10240, "10KB/s" }, { 512, "512B/s" }, { 0, "" } };
    for (const auto& r : rates)
        EXPECT_EQ(formatRate(r.rate), r.text) << r.rate;
    const struct {
        int64_t seconds;
        const char* text;
    } times[] = { { 59, "00:59" }, { 3599, "59:59" }, { 3600, "1:00:00" }, { 86400, "24:00:00" }, { 86401, "24H" },
        { 90000, "25H" } };
    for (const auto& t : times)
        EXPECT_EQ(formatRemaining(t.seconds), t.text) << t.seconds;

    EXPECT_EQ(formatProgressLine(0, 0, 0, "", "Indexing remote directory ./", 80), "Indexing remote directory ./");
    EXPECT_EQ(formatProgressLine(512 * 1024, 2 * 1024 * 1024, 1048576 * 2.5, "docs/a.txt", "", 80),
        "512.0 KB of 2.0 MB 25% 2.50MB/s 00:00 left  docs/a.txt");
    // A long name keeps its end and the line never reaches the last column.
    std::string line = formatProgressLine(10, 100, 0, std::string(200, 'n') + "/the-end.bin", "", 60);
    EXPECT_EQ(line.size(), 59u) << line;
    EXPECT_TRUE(line.starts_with("10 B of 100 B 10%  ...")) << line;
    EXPECT_TRUE(line.ends_with("/the-end.bin")) << line;

    RateMeter meter;
    meter.sample(0.0, 0);
    meter.sample(0.5, 1000);
    EXPECT_EQ(meter.rate(), 0) << "no rate before a second has passed";
    meter.sample(2.0, 4000);
    EXPECT_DOUBLE_EQ(meter.rate(), 2000);
    meter.sample(30.0, 4000);
    EXPECT_DOUBLE_EQ(meter.rate(), 0) << "only the last seconds count";
}

} // namespace
