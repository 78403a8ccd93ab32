#include "rsync/rsync_client.h"

#include <algorithm>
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

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        result.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

TEST(ClientCommandLine, WordsFollowTheOptions)
{
    IdleIO io;
    rsync::Client client(&io, "rsync", 30, nullptr);
    client.setBandwidthLimits(100, 0);
    EXPECT_EQ(client.buildCommandLine("photos/", true, true, false),
        "rsync --server --modify-window=2 --sender --bwlimit=100 --out-format=%n --links --recursive -tude. . photos/");

    rsync::Client upload(&io, "/opt/bin/rsync", 30, nullptr);
    upload.setBandwidthLimits(100, 50); // the download limit is only for a remote sender
    upload.setPartial(true);
    upload.setPartialDir(".partial");
    upload.setCopyLinks(true);
    upload.setInplace(true);
    upload.addLinkDest("../2014-0101-10");
    upload.addLinkDest("../2014-0102-10");
    EXPECT_EQ(upload.buildCommandLine("backups/new", false, true, true),
        "/opt/bin/rsync --server --modify-window=2 --out-format=%n --partial --partial-dir .partial --copy-links "
        "--recursive --delete-during --inplace --link-dest=../2014-0101-10 --link-dest=../2014-0102-10 -tude. . "
        "backups/new");

    std::vector<std::string> senderWords = words(upload.buildCommandLine("x", true, false, false));
    EXPECT_EQ(std::count(senderWords.begin(), senderWords.end(), "--inplace"), 0)
        << "--inplace must not reach a remote sender";
    EXPECT_EQ(std::count(senderWords.begin(), senderWords.end(), "--bwlimit=100"), 1);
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string line = client.buildCommandLine(c.path, false, false, false);
        std::string prefix = "rsync --server --modify-window=2 --out-format=%n --links -tude. . ";
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        EXPECT_EQ(line.substr(prefix.size()), c.sent);
    }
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
