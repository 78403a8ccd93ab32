#include "rsync/rsync_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A transport that is never started: enough for what a client builds before it talks.
class IdleIO : public rsync::IO {
public:
    void start(const char*) override { }
    void close() override { }
    void getConnectInfo(std::string&, std::string&, std::string&) override { }
    int read(char*, int) override { return 0; }
    int write(const char*, int size) override { return size; }
    void flushInput() override { }
    bool checkClosed() override { return false; }
    bool waitForRead(int) override { return true; }
    bool waitForWrite(int) override { return true; }
};

// The same, standing for an SSH transport: the remote shell reads the command line.
class IdleSshIO : public IdleIO {
public:
    bool isSSH() const override { return true; }
};

// The arguments a POSIX shell makes of `line`, each as "[argument]" on a line of its own.
std::string shellArguments(const std::string& line)
{
    FILE* shell = ::popen(("printf '[%s]\\n' " + line).c_str(), "r");
    if (shell == nullptr)
        return "popen failed";
    std::string output;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), shell)) > 0)
        output.append(buffer, count);
    ::pclose(shell);
    return output;
}

std::string bracketed(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& argument : arguments)
        text += "[" + argument + "]\n";
    return text;
}

TEST(ClientCommandLine, WordsFollowTheOptions)
{
    IdleIO io;
    rsync::Client client(&io, "rsync", 30, nullptr);
    client.setBandwidthLimits(100, 0);
    EXPECT_EQ(client.buildCommandLine("photos/", true, true, false),
        "rsync --server --sender -lrtude.v --bwlimit=100 . photos/");

    rsync::Client upload(&io, "/opt/bin/rsync", 30, nullptr);
    upload.setBandwidthLimits(100, 50); // the download limit is only for a remote sender
    upload.setPartial(true);
    upload.setPartialDir(".partial");
    upload.setCopyLinks(true);
    upload.setInplace(true);
    upload.addLinkDest("../2014-0101-10");
    upload.addLinkDest("../2014-0102-10");
    EXPECT_EQ(upload.buildCommandLine("backups/new", false, true, true),
        "/opt/bin/rsync --server -vLrtude.v --delete-during --partial --partial-dir .partial --modify-window=2 "
        "--inplace --link-dest=../2014-0101-10 --link-dest=../2014-0102-10 . backups/new");

    // "v" after "-e." offers checksum negotiation: not at protocol 29, nor when MD5 is asked for.
    rsync::Client old(&io, "rsync", 29, nullptr);
    EXPECT_EQ(old.buildCommandLine("x", true, false, false), "rsync --server --sender -ltude. . x");
    rsync::Client md5(&io, "rsync", 30, nullptr);
    md5.setChecksumChoice(rsync::Checksum::Md5Protocol30);
    EXPECT_EQ(md5.buildCommandLine("x", true, false, false), "rsync --server --sender -ltude. . x");

    // A remote sender gets none of the receiver's options, only the download limit.
    EXPECT_EQ(upload.buildCommandLine("x", true, false, false),
        "/opt/bin/rsync --server --sender -Ltude.v --bwlimit=100 . x");
}

TEST(ClientCommandLine, RemotePathQuoting)
{
    IdleIO io;
    rsync::Client client(&io, "rsync", 30, nullptr);
    const struct {
        const char* path;
        const char* sent;
    } cases[] = {
        { "My Documents", "\"My Documents\"" },
        { "a(1)", "\"a(1)\"" },
        { "R&D", "\"R&D\"" },
        { "say\"hi\"", "say\"hi\"" },
        { "", "\"\"" },
        { "plain/path/", "plain/path/" },
        // A name that begins with "-" would be read as an option.
        { "-n/", "./-n/" },
        { "--delete", "./--delete" },
        { "-My Files", "\"./-My Files\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string line = client.buildCommandLine(c.path, false, false, false);
        std::string prefix = "rsync --server -ltude.v --modify-window=2 . ";
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        EXPECT_EQ(line.substr(prefix.size()), c.sent);
    }
}

// Over SSH the remote shell reads the command line: whatever the path, the shell must hand the
// remote program exactly the intended arguments, and nothing in a name may run or expand there.
TEST(ClientCommandLine, SshArgumentsReachTheRemoteProgramIntact)
{
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const struct {
        const char* path;
        const char* quoted; // how the path ends the command line
        std::string argument; // what the shell makes of it
    } cases[] = {
        { "plain/path_1.2-x=y,z+@%:", "plain/path_1.2-x=y,z+@%:", "plain/path_1.2-x=y,z+@%:" },
        { "", ".", "." },
        { "My Documents", "'My Documents'", "My Documents" },
        { "it's", "'it'\\''s'", "it's" },
        { "''", "''\\'''\\'''", "''" },
        { "$HOME/${x}", "'$HOME/${x}'", "$HOME/${x}" },
        { "x;touch /tmp/never", "'x;touch /tmp/never'", "x;touch /tmp/never" },
        { "*.txt ?[a]", "'*.txt ?[a]'", "*.txt ?[a]" },
        { "`id` $(id)", "'`id` $(id)'", "`id` $(id)" },
        { "a|b&c>d<e#f", "'a|b&c>d<e#f'", "a|b&c>d<e#f" },
        { "say \"hi\" \\ back", "'say \"hi\" \\ back'", "say \"hi\" \\ back" },
        { "line\nbreak\ttab", "'line\nbreak\ttab'", "line\nbreak\ttab" },
        { "Grüße/日本語", "'Grüße/日本語'", "Grüße/日本語" },
        // The account's home stays reachable the way it is written by hand; "~name" is a name.
        { "~", "~", home },
        { "~/", "~/", home + "/" },
        { "~/My Files", "~/'My Files'", home + "/My Files" },
        { "~other/x", "'~other/x'", "~other/x" },
        { "a/~/b", "'a/~/b'", "a/~/b" },
        { "-n/", "./-n/", "./-n/" },
        { "-e x;y", "'./-e x;y'", "./-e x;y" },
    };
    IdleSshIO io;
    rsync::Client client(&io, "rsync", 30, nullptr);
    const std::string prefix = "rsync --server -ltude.v --modify-window=2 . ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string line = client.buildCommandLine(c.path, false, false, false);
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        EXPECT_EQ(line.substr(prefix.size()), c.quoted);
        EXPECT_EQ(
            shellArguments(line), bracketed({ "rsync", "--server", "-ltude.v", "--modify-window=2", ".", c.argument }));
    }

    // Every other argument that carries a name, and the remote program's own words.
    rsync::Client upload(&io, " /opt/my-rsync\t--protocol=29  --log-file=/tmp/a;b ", 30, nullptr);
    upload.setPartialDir(".partial dir");
    upload.addLinkDest("../2014-0101-10");
    upload.addLinkDest("../it's $x");
    const std::string line = upload.buildCommandLine("backups/new one", false, true, true);
    EXPECT_EQ(line,
        "/opt/my-rsync --protocol=29 '--log-file=/tmp/a;b' --server -vlrtude.v --delete-during --partial-dir "
        "'.partial dir' --modify-window=2 --link-dest=../2014-0101-10 '--link-dest=../it'\\''s $x' . "
        "'backups/new one'");
    EXPECT_EQ(shellArguments(line),
        bracketed({ "/opt/my-rsync", "--protocol=29", "--log-file=/tmp/a;b", "--server", "-vlrtude.v",
            "--delete-during", "--partial-dir", ".partial dir", "--modify-window=2", "--link-dest=../2014-0101-10",
            "--link-dest=../it's $x", ".", "backups/new one" }));

    // A download with a limit: the common command line keeps its usual bare look.
    rsync::Client download(&io, "rsync", 30, nullptr);
    download.setBandwidthLimits(100, 0);
    EXPECT_EQ(download.buildCommandLine("photos/", true, true, false),
        "rsync --server --sender -lrtude.v --bwlimit=100 . photos/");
}

TEST(ClientPatterns, TextSplitsAtSeparators)
{
    IdleIO io;
    rsync::Client client(&io, "rsync", 30, nullptr);
    client.setIncludePatterns("x;;y, z");
    auto rules = client.buildFilterRules();
    EXPECT_EQ(rules,
        std::vector<std::string>({ "- /.kestrune/", "+ x", "+ x/", "+ y", "+ y/", "+ z", "+ z/", "+ */", "- *" }));

    client.setIncludePatterns("\t ;,");
    EXPECT_EQ(client.buildFilterRules(), std::vector<std::string>({ "- /.kestrune/" }));
}

TEST(ClientPatterns, FilterRules)
{
    const struct {
        const char* name;
        const char* includes;
        const char* excludes;
        std::vector<std::string> rules;
    } cases[] = {
        { "nothing", "", "", { "- /.kestrune/" } },
        { "include with a folder and an exclude", "Documents/Work", "*.tmp",
            { "- /.kestrune/", "+ Documents", "+ Documents/Work", "+ Documents/Work/", "- *.tmp", "- /*",
                "- Documents/*" } },
        { "plain includes close with the catch-alls", "Mail Music", "",
            { "- /.kestrune/", "+ Mail", "+ Mail/", "+ Music", "+ Music/", "+ */", "- *" } },
        { "anchored deep include admits every folder on the way", "/a/b/c", "",
            { "- /.kestrune/", "+ /a", "+ /a/b", "+ /a/b/c", "+ /a/b/c/", "- /*", "- /a/*", "- /a/b/*" } },
        { "a/* does not shut out its own folder", "a/*", "", { "- /.kestrune/", "+ a", "+ a/*", "+ a/*/", "- /*" } },
        { "anchored exclude also covers what is below", "", "/cache tmp",
            { "- /.kestrune/", "- /cache", "- /cache/***", "- tmp" } },
        { "duplicates collapse", "a a", "b b", { "- /.kestrune/", "+ a", "+ a/", "- b", "+ */", "- *" } },
    };
    IdleIO io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rsync::Client client(&io, "rsync", 30, nullptr);
        client.setIncludePatterns(c.includes);
        client.setExcludePatterns(c.excludes);
        EXPECT_EQ(client.buildFilterRules(), c.rules);
    }
}

TEST(ClientPatterns, IncludedFilesReplaceThePatterns)
{
    IdleIO io;
    rsync::Client client(&io, "rsync", 30, nullptr);
    client.setIncludePatterns("old");
    client.setIncludedFiles({ "/dir/new file.txt" });
    EXPECT_EQ(client.buildFilterRules(),
        std::vector<std::string>(
            { "- /.kestrune/", "+ /dir", "+ /dir/new file.txt", "+ /dir/new file.txt/", "- /*", "- /dir/*" }));
}

} // namespace
