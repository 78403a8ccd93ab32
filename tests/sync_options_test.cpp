// kestrune-sync's command line: remote locations, options, usage errors, and the password and key
// files it names.
#include "support/tree.h"
#include "tools/sync_options.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace kestrune::cli;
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
    EXPECT_FALSE(upload.options.checksumChoice.has_value()) << "negotiated unless asked otherwise";

    // "md5" keeps the old wire (no negotiation); the others are negotiated as the only offer.
    const std::pair<const char*, std::optional<rsync::Checksum>> choices[] = {
        { "auto", std::nullopt },
        { "md5", rsync::Checksum::Md5Protocol30 },
        { "xxh128", rsync::Checksum::Xxh128 },
        { "xxh3", rsync::Checksum::Xxh3 },
        { "xxh64", rsync::Checksum::Xxh64 },
    };
    for (const auto& [word, choice] : choices) {
        ParseResult chosen = parse({ "--checksum-choice", word, "download", "rsync://h/m", "d" });
        ASSERT_EQ(chosen.action, ParseResult::Action::Run) << chosen.error;
        EXPECT_EQ(chosen.options.checksumChoice, choice) << word;
    }

    ParseResult root = parse({ "download", "rsync://h/m", "/" });
    ASSERT_EQ(root.action, ParseResult::Action::Run) << root.error;
    EXPECT_EQ(root.options.localDir, "/");

    ParseResult symlink = parse({ "symlink", "rsync://h/m/backups/latest/", "2014-0102-10" });
    ASSERT_EQ(symlink.action, ParseResult::Action::Run) << symlink.error;
    EXPECT_EQ(symlink.options.remote.path, "backups/latest");
    EXPECT_EQ(symlink.options.linkTarget, "2014-0102-10");

    ParseResult versions = parse({ "versions", "--local", "here/a.txt", "rsync://h/m/backup", "/docs/a.txt" });
    ASSERT_EQ(versions.action, ParseResult::Action::Run) << versions.error;
    EXPECT_EQ(versions.options.command, Command::Versions);
    EXPECT_EQ(versions.options.remote.path, "backup");
    EXPECT_EQ(versions.options.relativePath, "docs/a.txt") << "a leading / means the snapshot's top";
    EXPECT_EQ(versions.options.localFile, "here/a.txt");

    // The snapshot as `snapshots` prints it, or as the shell completes a folder.
    for (const char* given : { "2024-1209-18", "2024-1209-18/" }) {
        ParseResult pin = parse({ "unpin", "h:backup", given });
        ASSERT_EQ(pin.action, ParseResult::Action::Run) << pin.error;
        EXPECT_EQ(pin.options.command, Command::Unpin);
        EXPECT_EQ(pin.options.remote.path, "backup");
        EXPECT_EQ(pin.options.snapshot, "2024-1209-18");
    }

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
        { { "--checksum-choice=sha1", "download", "rsync://h/m", "d" },
            "--checksum-choice must be auto, xxh128, xxh3, xxh64 or md5" },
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
        { { "--delete", "list", "rsync://h/m" }, "--delete applies only to download, upload and restore" },
        { { "rmdir", "rsync://h/m", "--exclude", "x" }, "--exclude applies only to download, upload and restore" },
        { { "--stats", "modules", "rsync://h/" }, "--stats applies only to download, upload and restore" },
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
        { { "snapshots", "rsync://h/" }, "snapshots needs a module" },
        { { "pin", "rsync://h/", "2024-1209-18" }, "pin needs a module" },
        { { "pin", "rsync://h/m/b", "2024-1209-18/x" }, "pin needs a snapshot folder's name" },
        { { "unpin", "h:b", "2024-1209-1" }, "unpin needs a snapshot folder's name" },
        { { "--delete", "pin", "h:b", "2024-1209-18" }, "--delete applies only to download, upload and restore" },
        { { "versions", "rsync://h/m/b" }, "versions needs two arguments" },
        { { "versions", "rsync://h/m/b", "/" }, "versions needs the file's path inside the backup" },
        { { "--local", "a.txt", "list", "rsync://h/m" }, "--local applies only to versions" },
        { { "--local=", "versions", "rsync://h/m", "a" }, "--local needs a file name" },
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

} // namespace
