// The engine's path and file-system helpers: joining paths, name encodings, and the file
// operations a transfer makes, with the records their failures leave.
#include "rsync/file_system.h"
#include "rsync/log.h"
#include "support/folder_fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileSystemTest = kestrune::test::FolderFixture;

// An empty folder adds nothing in front of the name, and a trailing backslash counts as a
// separator just like a slash, so "dir\" and "x" give "dir\x" with nothing put between them.
TEST(FileSystemPathTest, JoiningAddsASeparatorOnlyWhereNoneEndsTheFolder)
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

// An invalid sequence is reported once, at ERROR.
TEST_F(FileSystemTest, NamesAreComposedUpToTheFirstInvalidSequence)
{
    // "\xFF" and "cd" are two literals because a hex escape takes in all hex digits after it, and
    // c and d are hex digits. The second row is e followed by the combining acute U+0301, which
    // becomes the single character U+00E9, bytes C3 A9.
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
        // The fixture's receiver keeps its records from row to row, so without this the second
        // failing row would count two records instead of one.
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
    // A name is composed as a whole or not at all: "e\xCC\x81\xFF" stays four bytes here, while
    // toPrecomposedUtf8 returns the composed part before the bad byte. The surrogate row encodes
    // U+D800 and the last one U+110000, one past the highest code point.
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
    // Records are not cleared between rows, so this one check covers the whole table.
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, ExistenceAndTypeFollowSymlinks)
{
    makeFile("file", "12345");
    makeDir("dir");
    makeLink("dir-link", "dir");
    // The link itself is on disk but its target is not, and pathExists answers for the target.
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
    // Zero stands for a missing file as well as for an empty one, so a caller that must tell them
    // apart needs pathExists too.
    EXPECT_EQ(rsync::fileSize(path("missing")), 0u);
}

TEST_F(FileSystemTest, NewFoldersFollowTheUmaskAndAreMadeOneLevelAtATime)
{
    for (mode_t mask : { 022, 077, 002 }) {
        // The umask belongs to the whole process. It is put back before the first ASSERT, which
        // would leave the function on failure and let the mask leak into later tests.
        const mode_t saved = ::umask(mask);
        const std::string folder = path("new-" + std::to_string(mask));
        const bool made = rsync::makeDirectory(folder);
        ::umask(saved);
        ASSERT_TRUE(made);
        struct stat st;
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // With 022 the folder must come out as 0755, with 077 as 0700 and with 002 as 0775.
        EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << "umask " << mask;
    }

    ASSERT_TRUE(rsync::makeDirectory(path("new")));

    // An existing folder makes the call return false, as does a missing parent below, and neither
    // leaves a record, so the return value is the caller's only sign.
    EXPECT_FALSE(rsync::makeDirectory(path("new")));
    EXPECT_FALSE(rsync::makeDirectory(path("a/b")));
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, RemovingTakesFilesLinksAndEmptyFoldersOnly)
{
    makeFile("file");
    makeFile("target");
    makeLink("link", "target");
    makeDir("empty");
    makeDir("full");
    makeFile("full/x");

    // True does not mean that the call removed something: the non-empty folder stays and the
    // missing path was not there to begin with, yet both calls succeed.
    for (const char* name : { "file", "link", "empty", "full", "missing" })
        EXPECT_TRUE(rsync::removePath(path(name))) << name;
    EXPECT_FALSE(rsync::pathExists(path("file")));
    EXPECT_FALSE(rsync::pathExists(path("empty")));
    // access follows links and the target still exists, so a failure here means that the link
    // itself was removed.
    EXPECT_EQ(::access(path("link").c_str(), F_OK), -1);
    EXPECT_TRUE(rsync::pathExists(path("target")));
    EXPECT_TRUE(rsync::pathExists(path("full/x")));
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, ReplacingMovesTheTemporaryIntoPlace)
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

TEST_F(FileSystemTest, ModifiedTimeIsSetTogetherWithTheAccessTime)
{
    makeFile("file");
    ASSERT_TRUE(rsync::setModifiedTime(path("file"), 1234567890));
    struct stat st;
    ASSERT_EQ(::stat(path("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(st.st_atime, 1234567890);
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(FileSystemTest, PermissionsAreSetAsGiven)
{
    makeFile("file");
    ASSERT_TRUE(rsync::setMode(path("file"), 0640));
    struct stat st;
    ASSERT_EQ(::stat(path("file").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the set-id and sticky
    // bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileSystemTest, SymlinksKeepTheTargetTextAsGiven)
{
    // The relative target is stored as text and not resolved against the folder of the link.
    ASSERT_TRUE(rsync::createSymlink(path("link"), "../elsewhere"));
    char buffer[64];
    ssize_t n = ::readlink(path("link").c_str(), buffer, sizeof buffer);
    // readlink returns -1 on failure and adds no terminating zero, so the length is checked before
    // it is cast to size_t and used to build the string.
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "../elsewhere");
}

TEST_F(FileSystemTest, FailuresAreReportedWithThePath)
{
    // Names that are not UTF-8 are shown escaped.
    makeFile("exists\xE9");
    const std::string missing = path("missing\xE9");
    // The shown form holds the four characters \xE9, whereas missing ends in the single byte E9.
    const std::string missingShown = root + "/missing\\xE9";

    // The order of these three calls fixes the order of the records that are checked by index
    // below.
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

TEST_F(FileSystemTest, DescribingAnEntryFollowsLinksAndKeepsTheGivenName)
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
    // A link to a file is described as that file: regular, with the target's size and no
    // linkTarget.
    EXPECT_TRUE(link->isRegular());
    EXPECT_EQ(link->size, 4u);
    EXPECT_EQ(link->linkTarget, nullptr);

    auto dir = rsync::statEntry(root, "dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->name, "dir");
    EXPECT_TRUE(dir->isDirectory());
    // A folder reports size 0, whatever size the file system gives for it.
    EXPECT_EQ(dir->size, 0u);

    // Null is the answer for a missing entry, which is why the results above are checked with
    // ASSERT before they are read.
    EXPECT_EQ(rsync::statEntry(root, "missing"), nullptr);
}

} // namespace
