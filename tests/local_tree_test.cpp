#include "rsync/file_system.h"
#include "rsync/local_file.h"
#include "rsync/local_tree.h"
#include "rsync/log.h"
#include "rsync/stream.h"
#include "support/log_capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A temporary folder per test and a receiver on the process-wide log outport, so that ERROR
// records are collected instead of printed.
class FileFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kestrune-local-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }

    void TearDown() override
    {
        std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const std::string& relative) const { return root + "/" + relative; }

    void makeFile(const std::string& relative, const std::string& content = "", int64_t mtime = 0)
    {
        std::ofstream(path(relative), std::ios::binary) << content;
        if (mtime != 0) {
            struct timespec times[2] = { { static_cast<time_t>(mtime), 0 }, { static_cast<time_t>(mtime), 0 } };
            ASSERT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, 0), 0);
        }
    }
    void makeDir(const std::string& relative) { ASSERT_EQ(::mkdir(path(relative).c_str(), 0755), 0); }
    void makeLink(const std::string& relative, const std::string& target)
    {
        ASSERT_EQ(::symlink(target.c_str(), path(relative).c_str()), 0);
    }
    std::string readFile(const std::string& relative) const
    {
        std::ifstream in(path(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<std::string> recordTexts(const char* category) const
    {
        std::vector<std::string> texts;
        for (const auto& r : receiver.records) {
            if (r.category == category)
                texts.push_back(r.text);
        }
        return texts;
    }

    std::string root;
    // Collects the records at the default threshold and, unless a test says otherwise, never throws.
    kestrune::test::LogCapture receiver { rsync::LOG_INFO, 100 };
};

std::vector<std::string> namesOf(const rsync::FileList& list)
{
    std::vector<std::string> names;
    for (const auto& entry : list)
        names.push_back(entry->name);
    return names;
}

const rsync::FileEntry* find(const rsync::FileList& list, const std::string& name)
{
    for (const auto& entry : list) {
        if (entry->name == name)
            return entry.get();
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Tree scanning

using LocalTreeTest = FileFixture;

TEST_F(LocalTreeTest, ListsTheTreeInTransferOrderAfterWhatTheCallerPutFirst)
{
    makeFile("b.txt", "bb", 1400000000);
    makeFile("a.txt", "aaa", 1300000000);
    makeDir("z");
    makeDir("c");
    makeFile("c/x.txt", "x");
    makeDir("c/sub");
    makeFile("c/sub/y.txt");
    makeFile("c/w", "w");

    rsync::FileList list;
    list.push_back(std::make_unique<rsync::FileEntry>("./", true, 0, 0, 0755));
    rsync::scanLocalTree(root, {}, {}, false, list, nullptr);

    EXPECT_EQ(namesOf(list),
        (std::vector<std::string> { "./", "a.txt", "b.txt", "c/", "c/w", "c/x.txt", "c/sub/", "c/sub/y.txt", "z/" }));
    EXPECT_TRUE(std::is_sorted(list.begin() + 1, list.end(),
        [](const auto& a, const auto& b) { return rsync::transferOrderLess(a.get(), b.get()); }));

    const rsync::FileEntry* a = find(list, "a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 3u);
    EXPECT_EQ(a->mtime, 1300000000);
    EXPECT_TRUE(a->isRegular());
    EXPECT_EQ(a->linkTarget, nullptr);
    const rsync::FileEntry* c = find(list, "c/");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isDirectory());
    EXPECT_EQ(c->size, 0u);
}

TEST_F(LocalTreeTest, SkipsWorkFolderNamesAtAnyDepth)
{
    makeFile(".kestrune-notes");
    makeDir(".kestrune");
    makeFile(".kestrune/partial");
    makeFile(".kestrun");
    makeDir("d");
    makeFile("d/.kestrune-notes");
    makeFile("d/.kestrunE");

    rsync::FileList list;
    rsync::scanLocalTree(root, {}, {}, false, list, nullptr);
    EXPECT_EQ(namesOf(list), (std::vector<std::string> { ".kestrun", "d/", "d/.kestrunE" }));
}

TEST_F(LocalTreeTest, ListsSymlinksWithTheirTargetsWithoutFollowingThem)
{
    makeDir("c");
    makeFile("c/x.txt");
    makeLink("dangling", "missing-target");
    makeLink("to-dir", "c");

    rsync::FileList list;
    rsync::scanLocalTree(root, {}, {}, false, list, nullptr);

    EXPECT_EQ(namesOf(list), (std::vector<std::string> { "dangling", "to-dir", "c/", "c/x.txt" }));
    for (const char* name : { "dangling", "to-dir" }) {
        const rsync::FileEntry* link = find(list, name);
        ASSERT_NE(link, nullptr) << name;
        EXPECT_TRUE(link->isSymlink()) << name;
        ASSERT_NE(link->linkTarget, nullptr) << name;
    }
    EXPECT_EQ(*find(list, "dangling")->linkTarget, "missing-target");
    EXPECT_EQ(*find(list, "to-dir")->linkTarget, "c");
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(LocalTreeTest, MissingRootGivesNothingAndLogsNothing)
{
    rsync::FileList list;
    rsync::scanLocalTree(path("no-such-folder"), {}, {}, false, list, nullptr);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(LocalTreeTest, ScanDirectoryTreatsDotSlashAsTheRootAndPushesSubdirectoriesLastFirst)
{
    makeFile("f");
    makeDir("a");
    makeDir("b");
    makeFile("a/inner");

    rsync::FileList files;
    rsync::FileList stack;
    rsync::scanDirectory(root, "./", files, stack, {}, {}, false);
    EXPECT_EQ(namesOf(files), (std::vector<std::string> { "f" }));
    EXPECT_EQ(namesOf(stack), (std::vector<std::string> { "b/", "a/" }));

    files.clear();
    rsync::scanDirectory(root, "a/", files, stack, {}, {}, false);
    EXPECT_EQ(namesOf(files), (std::vector<std::string> { "a/inner" }));
}

TEST_F(LocalTreeTest, CancelledStreamEndsTheScan)
{
    makeDir("a");
    receiver.throwFrom = rsync::LOG_ERROR;
    std::atomic<int> cancelled { 1 };
    rsync::Stream stream(nullptr, &cancelled);
    rsync::FileList list;
    try {
        rsync::scanLocalTree(root, {}, {}, false, list, &stream);
        FAIL() << "no exception";
    } catch (const rsync::Exception& e) {
        EXPECT_STREQ(e.category, "RSYNC_CANCEL");
    }
}

struct FilterCase {
    const char* label;
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    std::vector<std::string> expected;
};

TEST_F(LocalTreeTest, AppliesIncludeAndExcludePatterns)
{
    makeFile("top.jpg");
    makeFile("notes.txt");
    makeDir("photos");
    makeFile("photos/p.jpg");
    makeDir("photos/2014");
    makeFile("photos/2014/x.jpg");
    makeDir("photos/2015");
    makeFile("photos/2015/y.jpg");
    makeDir("music");
    makeFile("music/song.mp3");
    makeFile("music/photos");

    const FilterCase cases[] = {
        { "unanchored include descends everywhere", { "photos" }, {},
            { "music/", "music/photos", "photos/", "photos/2014/", "photos/2015/" } },
        { "unanchored wildcard include", { "*.jpg" }, {},
            { "top.jpg", "music/", "photos/", "photos/p.jpg", "photos/2014/", "photos/2014/x.jpg", "photos/2015/",
                "photos/2015/y.jpg" } },
        { "anchored include keeps only its subtree", { "/photos" }, {},
            { "photos/", "photos/p.jpg", "photos/2014/", "photos/2014/x.jpg", "photos/2015/", "photos/2015/y.jpg" } },
        { "anchored include descends the directories on the way", { "/photos/2014" }, {},
            { "photos/", "photos/2014/", "photos/2014/x.jpg" } },
        { "a mix of anchored and unanchored includes", { "/photos/2014", "*.txt" }, {},
            { "notes.txt", "photos/", "photos/2014/", "photos/2014/x.jpg" } },
        { "excludes drop files and whole subtrees", {}, { "2015", "*.mp3" },
            { "notes.txt", "top.jpg", "music/", "music/photos", "photos/", "photos/p.jpg", "photos/2014/",
                "photos/2014/x.jpg" } },
        { "an anchored exclude does not drop the directories on its way", {}, { "/photos/2014" },
            { "notes.txt", "top.jpg", "music/", "music/photos", "music/song.mp3", "photos/", "photos/p.jpg",
                "photos/2015/", "photos/2015/y.jpg" } },
        { "exclude wins over include", { "*.jpg" }, { "/photos" }, { "top.jpg", "music/" } },
    };
    for (const auto& c : cases) {
        rsync::FileList list;
        rsync::scanLocalTree(root, c.includes, c.excludes, false, list, nullptr);
        EXPECT_EQ(namesOf(list), c.expected) << c.label;
    }
}

// A decomposed name is listed composed, but described by the file stored under it, also inside a
// folder whose own name was decomposed.
TEST_F(LocalTreeTest, ListsDecomposedNamesComposedAndKeepsTheStoredPath)
{
    const std::string decomposedDir = "caf\x65\xCC\x81";
    const std::string composedDir = "caf\xC3\xA9";
    const std::string decomposed = "e\xCC\x81.txt";
    const std::string composed = "\xC3\xA9.txt";
    makeFile(decomposed, "abc", 1200000000);
    makeDir(decomposedDir);
    makeFile(decomposedDir + "/" + decomposed, "inside", 1300000000);
    makeFile(decomposedDir + "/plain.txt", "p", 1400000000);

    rsync::FileList converted;
    rsync::scanLocalTree(root, {}, {}, true, converted, nullptr);
    ASSERT_EQ(namesOf(converted),
        (std::vector<std::string> {
            composed, composedDir + "/", composedDir + "/plain.txt", composedDir + "/" + composed }));
    EXPECT_EQ(converted[0]->size, 3u);
    EXPECT_EQ(converted[0]->mtime, 1200000000);
    EXPECT_EQ(converted[0]->localName(), decomposed);
    EXPECT_EQ(converted[1]->localName(), decomposedDir + "/");
    EXPECT_EQ(converted[2]->localName(), decomposedDir + "/plain.txt");
    EXPECT_EQ(converted[3]->size, 6u);
    EXPECT_EQ(converted[3]->localName(), decomposedDir + "/" + decomposed);

    rsync::FileList raw;
    rsync::scanLocalTree(root, {}, {}, false, raw, nullptr);
    ASSERT_EQ(namesOf(raw).front(), decomposed);
    for (const auto& entry : raw)
        EXPECT_EQ(entry->localName(), entry->name);
}

// Linux names are bytes: one that is not UTF-8 is listed exactly as stored, beside composed ones,
// and the scan goes on without a record (one at ERROR would end the whole run).
TEST_F(LocalTreeTest, NamesThatAreNotUtf8AreListedAsStored)
{
    const std::string latin1 = "caf\xE9.txt";
    const std::string brokenDir = "d\xFF";
    // A valid decomposed start does not make the name composable: it is one name of unknown
    // encoding, kept whole.
    const std::string mixed = "e\xCC\x81\xE9";
    makeFile(latin1, "latin-1", 1200000000);
    makeDir(brokenDir);
    makeFile(brokenDir + "/" + latin1, "inside", 1300000000);
    makeFile(brokenDir + "/e\xCC\x81", "decomposed");
    makeFile(mixed, "mixed");
    receiver.throwFrom = rsync::LOG_ERROR;

    for (bool convertNames : { true, false }) {
        SCOPED_TRACE(convertNames ? "converting" : "raw");
        rsync::FileList list;
        ASSERT_NO_THROW(rsync::scanLocalTree(root, {}, {}, convertNames, list, nullptr));
        const std::string decomposedInside = brokenDir + (convertNames ? "/\xC3\xA9" : "/e\xCC\x81");
        EXPECT_EQ(namesOf(list),
            (std::vector<std::string> { latin1, mixed, brokenDir + "/", brokenDir + "/" + latin1, decomposedInside }));
        EXPECT_EQ(list[0]->localName(), latin1);
        EXPECT_EQ(list[0]->size, 7u);
        EXPECT_EQ(list[0]->mtime, 1200000000);
        EXPECT_EQ(list[1]->localName(), mixed);
        EXPECT_EQ(list[3]->localName(), brokenDir + "/" + latin1);
        EXPECT_EQ(list[3]->size, 6u);
        EXPECT_EQ(list[4]->localName(), brokenDir + "/e\xCC\x81");
        EXPECT_EQ(list[4]->size, 10u);
    }
    EXPECT_TRUE(receiver.records.empty());
}

// ---------------------------------------------------------------------------------------------
// Path and file-system helpers

using FileSystemTest = FileFixture;

TEST(FileSystemPathTest, JoinPath)
{
    const struct {
        const char* dir;
        const char* name;
        const char* expected;
    } cases[] = {
        { "dir/", "x", "dir/x" },
        { "", "x", "x" },
        { "dir", "x", "dir/x" },
        { "dir\\", "x", "dir\\x" },
        { "/", "x", "/x" },
        { "a/b", "c/d", "a/b/c/d" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(rsync::joinPath(c.dir, c.name), c.expected) << c.dir << " + " << c.name;
}

TEST_F(FileSystemTest, ToPrecomposedUtf8)
{
    const struct {
        const char* input;
        const char* expected;
        bool logsFailure;
    } cases[] = {
        { "plain.txt", "plain.txt", false },
        { "e\xCC\x81", "\xC3\xA9", false },
        { "\xC3\xA9", "\xC3\xA9", false },
        { "Cafe\xCC\x81 A\xCC\x8A.txt", "Caf\xC3\xA9 \xC3\x85.txt", false },
        { "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80", false }, // Hangul jamo to one syllable
        { "", "", false },
        // An invalid sequence keeps what came before it.
        { "ab\xFF"
          "cd",
            "ab", true },
        { "e\xCC\x81\xFF", "\xC3\xA9", true },
        { "\xC0\xAFx", "", true }, // overlong
        // A sequence cut off by the end of the input is dropped without a report.
        { "e\xCC\x81\xE2\x82", "\xC3\xA9", false },
    };
    for (const auto& c : cases) {
        receiver.records.clear();
        EXPECT_EQ(rsync::toPrecomposedUtf8(c.input), c.expected) << c.input;
        if (c.logsFailure) {
            ASSERT_EQ(receiver.records.size(), 1u) << c.input;
            EXPECT_EQ(receiver.records[0].category, "ICONV_FAILURE");
            EXPECT_EQ(receiver.records[0].level, rsync::LOG_ERROR);
            EXPECT_EQ(receiver.records[0].text, "Failed to convert from UTF8-MAC to UTF8: invalid multibyte sequence");
        } else {
            EXPECT_TRUE(receiver.records.empty()) << c.input;
        }
    }
}

// Only well-formed UTF-8 is composed; any other name is kept byte for byte and not reported.
TEST_F(FileSystemTest, ListedNameComposesValidUtf8AndKeepsEverythingElse)
{
    const struct {
        const char* label;
        std::string stored;
        bool valid;
        std::string listed;
    } cases[] = {
        { "ASCII", "plain.txt", true, "plain.txt" },
        { "decomposed", "Cafe\xCC\x81.txt", true, "Caf\xC3\xA9.txt" },
        { "four-byte sequence", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80" },
        { "Latin-1", "caf\xE9.txt", false, "caf\xE9.txt" },
        { "decomposed, then a stray byte", "e\xCC\x81\xFF", false, "e\xCC\x81\xFF" },
        { "cut off at the end", "e\xCC\x81\xE2\x82", false, "e\xCC\x81\xE2\x82" },
        { "continuation byte alone", "a\x80", false, "a\x80" },
        { "overlong slash", "\xC0\xAF", false, "\xC0\xAF" },
        { "surrogate", "\xED\xA0\x80", false, "\xED\xA0\x80" },
        { "beyond U+10FFFF", "\xF4\x90\x80\x80", false, "\xF4\x90\x80\x80" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(rsync::isValidUtf8(c.stored), c.valid);
        EXPECT_EQ(rsync::toListedName(c.stored), c.listed);
    }
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, ExistenceAndTypeFollowSymlinks)
{
    makeFile("file", "12345");
    makeDir("dir");
    makeLink("dir-link", "dir");
    makeLink("dangling", "missing");

    EXPECT_TRUE(rsync::pathExists(path("file")));
    EXPECT_TRUE(rsync::pathExists(path("dir-link")));
    EXPECT_FALSE(rsync::pathExists(path("dangling")));
    EXPECT_FALSE(rsync::pathExists(path("missing")));

    EXPECT_TRUE(rsync::isDirectory(path("dir")));
    EXPECT_TRUE(rsync::isDirectory(path("dir-link")));
    EXPECT_FALSE(rsync::isDirectory(path("file")));
    EXPECT_FALSE(rsync::isDirectory(path("missing")));

    EXPECT_EQ(rsync::fileSize(path("file")), 5u);
    EXPECT_EQ(rsync::fileSize(path("missing")), 0u);
}

TEST_F(FileSystemTest, MakeDirectoryCreatesOneLevelPrivately)
{
    ASSERT_TRUE(rsync::makeDirectory(path("new")));
    struct stat st;
    ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_FALSE(rsync::makeDirectory(path("new")));
    EXPECT_FALSE(rsync::makeDirectory(path("a/b")));
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, RemovePathRemovesFilesLinksAndEmptyDirectoriesOnly)
{
    makeFile("file");
    makeFile("target");
    makeLink("link", "target");
    makeDir("empty");
    makeDir("full");
    makeFile("full/x");

    for (const char* name : { "file", "link", "empty", "full", "missing" })
        EXPECT_TRUE(rsync::removePath(path(name))) << name;
    EXPECT_FALSE(rsync::pathExists(path("file")));
    EXPECT_FALSE(rsync::pathExists(path("empty")));
    EXPECT_EQ(::access(path("link").c_str(), F_OK), -1);
    EXPECT_TRUE(rsync::pathExists(path("target")));
    EXPECT_TRUE(rsync::pathExists(path("full/x")));
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, ReplaceFileMovesTheTemporaryIntoPlace)
{
    makeFile("tmp", "new content");
    makeFile("dest", "old");
    EXPECT_TRUE(rsync::replaceFile(path("tmp"), path("dest")));
    EXPECT_EQ(readFile("dest"), "new content");
    EXPECT_FALSE(rsync::pathExists(path("tmp")));

    makeFile("tmp2", "fresh");
    EXPECT_TRUE(rsync::replaceFile(path("tmp2"), path("created")));
    EXPECT_EQ(readFile("created"), "fresh");
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, SetModifiedTimeSetsBothTimes)
{
    makeFile("file");
    ASSERT_TRUE(rsync::setModifiedTime(path("file"), 1234567890));
    struct stat st;
    ASSERT_EQ(::stat(path("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(st.st_atime, 1234567890);
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, SetModeChangesPermissions)
{
    makeFile("file");
    ASSERT_TRUE(rsync::setMode(path("file"), 0640));
    struct stat st;
    ASSERT_EQ(::stat(path("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileSystemTest, CreateSymlinkStoresTheTargetText)
{
    ASSERT_TRUE(rsync::createSymlink(path("link"), "../elsewhere"));
    char buffer[64];
    ssize_t n = ::readlink(path("link").c_str(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "../elsewhere");
}

TEST_F(FileSystemTest, FailuresAreReportedWithThePath)
{
    // Names that are not UTF-8 are shown escaped.
    makeFile("exists\xE9");
    const std::string missing = path("missing\xE9");
    const std::string missingShown = root + "/missing\\xE9";

    EXPECT_FALSE(rsync::setModifiedTime(missing, 1));
    EXPECT_FALSE(rsync::setMode(missing, 0600));
    EXPECT_FALSE(rsync::createSymlink(path("exists\xE9"), "x"));

    ASSERT_EQ(receiver.records.size(), 3u);
    for (const auto& r : receiver.records)
        EXPECT_EQ(r.level, rsync::LOG_ERROR);
    EXPECT_EQ(receiver.records[0].category, "RSYNC_CHANGETIME");
    EXPECT_EQ(
        receiver.records[0].text, "Can't change modified time for '" + missingShown + "': No such file or directory");
    EXPECT_EQ(receiver.records[1].category, "RSYNC_CHMOD");
    EXPECT_EQ(receiver.records[1].text, "Can't chmod '" + missingShown + "': No such file or directory");
    EXPECT_EQ(receiver.records[2].category, "RSYNC_SYMLINK");
    EXPECT_EQ(receiver.records[2].text, "Can't create symbol link '" + root + "/exists\\xE9': File exists");
}

TEST_F(FileSystemTest, StatEntryFollowsLinksAndKeepsTheGivenName)
{
    makeFile("file", "1234", 1111111111);
    makeDir("dir");
    makeLink("link", "file");

    auto file = rsync::statEntry(root, "file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name, "file");
    EXPECT_EQ(file->size, 4u);
    EXPECT_EQ(file->mtime, 1111111111);
    EXPECT_TRUE(file->isRegular());

    auto link = rsync::statEntry(root + "/", "link");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->isRegular());
    EXPECT_EQ(link->size, 4u);
    EXPECT_EQ(link->linkTarget, nullptr);

    auto dir = rsync::statEntry(root, "dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->name, "dir");
    EXPECT_TRUE(dir->isDirectory());
    EXPECT_EQ(dir->size, 0u);

    EXPECT_EQ(rsync::statEntry(root, "missing"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// LocalFile

using LocalFileTest = FileFixture;

TEST_F(LocalFileTest, WritesReadsAndSeeks)
{
    {
        rsync::LocalFile out(path("data"), true);
        ASSERT_TRUE(out.isOpen());
        EXPECT_EQ(out.write("hello world", 11), 11);
        EXPECT_EQ(out.write("ignored", 0), 0);
    }
    struct stat st;
    ASSERT_EQ(::stat(path("data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    rsync::LocalFile in(path("data"), false);
    ASSERT_TRUE(in.isOpen());
    EXPECT_EQ(in.path(), path("data"));
    EXPECT_EQ(in.seek(6, SEEK_SET), 6);
    char buffer[32];
    ASSERT_EQ(in.read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(in.read(buffer, sizeof buffer), 0);

    // Opening for writing truncates.
    rsync::LocalFile again(path("data"), true);
    again.close();
    EXPECT_EQ(rsync::fileSize(path("data")), 0u);
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(LocalFileTest, ClosedFileDoesNothing)
{
    rsync::LocalFile file;
    char buffer[4];
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(file.write("x", 1), 0);
    EXPECT_EQ(file.seek(0, SEEK_SET), -1);
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(LocalFileTest, OpenFailureIsReportedOnlyWhenAsked)
{
    const std::string missing = path("missing");
    rsync::LocalFile quiet;
    EXPECT_FALSE(quiet.open(missing, false, false));
    EXPECT_TRUE(receiver.records.empty());

    rsync::LocalFile loud;
    EXPECT_FALSE(loud.open(missing, false, true));
    EXPECT_EQ(loud.path(), missing);
    ASSERT_EQ(receiver.records.size(), 1u);
    EXPECT_EQ(receiver.records[0].category, "RSYNC_OPEN");
    EXPECT_EQ(receiver.records[0].level, rsync::LOG_ERROR);
    EXPECT_EQ(receiver.records[0].text, "Failed to open '" + missing + "': No such file or directory");
}

TEST_F(LocalFileTest, WritingNeverFollowsASymlink)
{
    makeFile("target", "keep me");
    makeLink("link", "target");

    rsync::LocalFile file;
    EXPECT_FALSE(file.open(path("link"), true, true));
    EXPECT_EQ(readFile("target"), "keep me");
    ASSERT_EQ(receiver.records.size(), 1u);
    EXPECT_EQ(receiver.records[0].text, "Failed to open '" + path("link") + "': Too many levels of symbolic links");

    // Reading through a link is fine.
    rsync::LocalFile reader(path("link"), false);
    EXPECT_TRUE(reader.isOpen());
}

TEST_F(LocalFileTest, ReadAndWriteErrorsAreReported)
{
    makeFile("file", "content");
    rsync::LocalFile reader(path("file"), false);
    EXPECT_EQ(reader.write("abc", 3), 0);
    rsync::LocalFile writer(path("other"), true);
    char buffer[8];
    EXPECT_EQ(writer.read(buffer, sizeof buffer), 0);

    ASSERT_EQ(receiver.records.size(), 2u);
    EXPECT_EQ(receiver.records[0].category, "RSYNC_FILE");
    EXPECT_EQ(receiver.records[0].text, "Error writing '" + path("file") + "': Bad file descriptor");
    EXPECT_EQ(receiver.records[1].category, "RSYNC_FILE");
    EXPECT_EQ(receiver.records[1].text, "Error reading from '" + path("other") + "': Bad file descriptor");
    EXPECT_EQ(readFile("file"), "content");
}

TEST_F(LocalFileTest, OwnershipMovesAndTheDescriptorIsClosedOnce)
{
    makeFile("file", "abc");
    int fd;
    {
        rsync::LocalFile first(path("file"), false);
        fd = first.descriptor();
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

        rsync::LocalFile second(std::move(first));
        EXPECT_FALSE(first.isOpen());
        EXPECT_EQ(second.descriptor(), fd);
        char buffer[4];
        EXPECT_EQ(second.read(buffer, sizeof buffer), 3);
    }
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
