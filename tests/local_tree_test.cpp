// Scanning a local folder into a file list: order, filters, names on disk and as listed, links,
// and a scan that is cancelled.
#include "rsync/entry_list.h"
#include "rsync/local_tree.h"
#include "rsync/log.h"
#include "rsync/stream.h"
#include "support/folder_fixture.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> namesOf(const rsync::FileList& list)
{
    std::vector<std::string> names;
    for (const auto& entry : list)
        names.push_back(entry->name);
    return names;
}

// The pointer belongs to the list and is valid only as long as the entry stays in it. It is null
// when no entry has that name, so tests check it before use where absence is not ruled out.
const rsync::FileEntry* find(const rsync::FileList& list, const std::string& name)
{
    for (const auto& entry : list) {
        if (entry->name == name)
            return entry.get();
    }
    return nullptr;
}

using LocalTreeTest = kestrune::test::FolderFixture;

// The scan appends to what the list holds already and does not list the root itself; the "./" at
// the front is the caller's.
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

    // Within a folder the files come before the subfolders, and a folder is followed by its whole
    // subtree. So c/w and c/x.txt stand before c/sub/, although "sub" sorts before both by its
    // letters.
    EXPECT_EQ(namesOf(list),
        (std::vector<std::string> { "./", "a.txt", "b.txt", "c/", "c/w", "c/x.txt", "c/sub/", "c/sub/y.txt", "z/" }));
    // Starts at the second entry, because the scan had no say in where "./" stands.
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
    // Folders are listed with size 0, whatever size the file system gives them.
    EXPECT_EQ(c->size, 0u);
}

// Names that begin with .kestrune are left out, files and folders alike, together with what such a
// folder holds. The near misses show how exact the comparison is: .kestrun is a letter short and
// .kestrunE differs in case, so both are listed.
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

// A link to a folder is listed like a file: no slash at the end, placed among the files before c/,
// and nothing beneath it. A link whose target is missing is an ordinary entry too and logs
// nothing.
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
    // The target is the text stored in the link, not a path resolved against the root.
    EXPECT_EQ(*find(list, "dangling")->linkTarget, "missing-target");
    EXPECT_EQ(*find(list, "to-dir")->linkTarget, "c");
    EXPECT_TRUE(receiver.records.empty());
}

// A missing root can't be told from an empty one by the result: the list is empty in both cases
// and nothing is logged.
TEST_F(LocalTreeTest, MissingRootGivesNothingAndLogsNothing)
{
    rsync::FileList list;
    rsync::scanLocalTree(path("no-such-folder"), {}, {}, false, list, nullptr);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(receiver.records.empty());
}

// One step of the scan: "./" is the root itself; its files are listed, its subfolders stacked so
// that the first is taken next.
TEST_F(LocalTreeTest, OneStepListsTheFolderFilesAndStacksSubfoldersLastFirst)
{
    makeFile("f");
    makeDir("a");
    makeDir("b");
    makeFile("a/inner");

    rsync::FileList files;
    rsync::FileList stack;
    rsync::scanDirectory(root, "./", files, stack, {}, {}, false);
    EXPECT_EQ(namesOf(files), (std::vector<std::string> { "f" }));
    // The next folder is taken from the back, so "a/" has to be the last element for the scan to
    // go in order.
    EXPECT_EQ(namesOf(stack), (std::vector<std::string> { "b/", "a/" }));

    // Emptied so that the expectation below sees the second step alone. Names carry the folder's
    // path from the root, hence "a/inner" and not "inner".
    files.clear();
    rsync::scanDirectory(root, "a/", files, stack, {}, {}, false);
    EXPECT_EQ(namesOf(files), (std::vector<std::string> { "a/inner" }));
}

// A list per folder: the root's holds its files and then its subfolders, numbered after the root
// (0); each further list is the next folder depth first, and numbers its own subfolders on from
// every folder listed before, as the receiving side counts them.
TEST_F(LocalTreeTest, ListsOneFolderAtATimeDepthFirstAndNumbersTheFolders)
{
    makeFile("b.txt");
    makeDir("z");
    makeDir("c");
    makeFile("c/x.txt");
    makeDir("c/sub");
    makeDir("c/sub/deeper");
    makeFile("c/sub/y.txt");
    makeDir("c/a");
    makeDir("d");

    rsync::EntryList first;
    first.add(rsync::FileEntry("./", true, 0, 0, 0755));
    const std::vector<std::string> noPatterns;
    rsync::TreeScan scan(root, noPatterns, noPatterns, false, first);
    // These two calls complete the root's list: its files first, then its subfolders. That order
    // fixes the first numbers: c/ is 1, d/ is 2 and z/ is 3.
    ASSERT_TRUE(scan.next());
    scan.addRootFolders();
    std::vector<std::string> listed;
    for (size_t i = 0; i < first.size(); ++i)
        listed.push_back(first.name(i));
    EXPECT_EQ(listed, (std::vector<std::string> { "./", "b.txt", "c/", "d/", "z/" }));

    // What one call of nextFolder should give: the folder itself, its number and the entries of
    // its own list.
    struct Folder {
        std::string name;
        int number;
        std::vector<std::string> entries;
    };
    // The visiting order and the numbers differ on purpose. c/ comes first and numbers its
    // subfolders on from 3, so c/a/ is 4 and c/sub/ is 5; then c/sub/ numbers c/sub/deeper/ as 6.
    // Only after that whole subtree do d/ and z/ follow, with the 2 and 3 they got from the root's
    // list. An empty folder still gets its own, empty list.
    const Folder expected[] = {
        { "c/", 1, { "c/x.txt", "c/a/", "c/sub/" } },
        { "c/a/", 4, {} },
        { "c/sub/", 5, { "c/sub/y.txt", "c/sub/deeper/" } },
        { "c/sub/deeper/", 6, {} },
        { "d/", 2, {} },
        { "z/", 3, {} },
    };
    for (const Folder& folder : expected) {
        SCOPED_TRACE(folder.name);
        rsync::EntryList entries;
        // No folder has the number -1, so a call that forgets to set it is noticed.
        int number = -1;
        std::unique_ptr<rsync::FileEntry> listedFolder = scan.nextFolder(entries, number);
        // A null folder means that the scan is finished, so this has to stop the test before the
        // name is read.
        ASSERT_NE(listedFolder, nullptr);
        EXPECT_EQ(listedFolder->name, folder.name);
        EXPECT_EQ(number, folder.number);
        std::vector<std::string> names;
        for (size_t i = 0; i < entries.size(); ++i)
            names.push_back(entries.name(i));
        EXPECT_EQ(names, folder.entries);
    }
    rsync::EntryList rest;
    int number = -1;
    // All six folders have been handed out, so a further call returns null and leaves nothing to
    // come.
    EXPECT_EQ(scan.nextFolder(rest, number), nullptr);
    EXPECT_FALSE(scan.hasMore());
}

// The flag is set before the scan begins, so the scan has to look at the stream by itself and stop
// with the category RSYNC_CANCEL. The other scans in these tests pass no stream and can't be
// cancelled.
TEST_F(LocalTreeTest, CancelledStreamEndsTheScan)
{
    makeDir("a");
    // Lets a record at ERROR or above leave the receiver as an exception, which is what the catch
    // below waits for.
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

// One pair of pattern lists run over the same tree, with the complete list expected from it.
struct FilterCase {
    const char* label;
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    std::vector<std::string> expected;
};

// A pattern that starts with a slash is tied to the root; one without is compared with names at
// each depth. Excludes are stronger than includes.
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
    // A file with the same name as the top-level folder. It shows the difference between "photos",
    // which finds both, and "/photos", which finds the folder alone.
    makeFile("music/photos");

    // An unanchored include such as "photos" keeps folders so that matches below can be reached,
    // which is why music/ is listed, but it drops photos/p.jpg: the file's own name does not
    // match. The anchored "/photos" keeps the whole subtree instead. For "/photos/2014" the folder
    // photos/ is kept as the way there, without p.jpg or 2015/. Once an anchored include is in the
    // list, folders off its path are not entered, even with "*.txt" beside it, so music/ is
    // missing there.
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
    // The same visible names in two UTF-8 spellings: an e followed by a combining accent, and a
    // single composed character. Linux treats them as different file names.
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
    // The order follows the composed names. Inside the folder plain.txt comes first, as p is a
    // lower byte than the first byte of the composed letter; sorted by the stored name, which
    // starts with e, it would come last.
    ASSERT_EQ(namesOf(converted),
        (std::vector<std::string> {
            composed, composedDir + "/", composedDir + "/plain.txt", composedDir + "/" + composed }));
    EXPECT_EQ(converted[0]->size, 3u);
    EXPECT_EQ(converted[0]->mtime, 1200000000);
    // localName is the path as stored on disk, the one that opens the file. For plain.txt it
    // differs from the listed name in the folder part alone, so the stored spelling of a parent
    // has to be carried down to what it holds.
    EXPECT_EQ(converted[0]->localName(), decomposed);
    EXPECT_EQ(converted[1]->localName(), decomposedDir + "/");
    EXPECT_EQ(converted[2]->localName(), decomposedDir + "/plain.txt");
    EXPECT_EQ(converted[3]->size, 6u);
    EXPECT_EQ(converted[3]->localName(), decomposedDir + "/" + decomposed);

    // Without conversion the stored name is listed unchanged, and localName and name agree for
    // each entry.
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
    // Neither name is valid UTF-8: the byte E9 would need continuation bytes but a dot follows,
    // and FF does not occur in UTF-8 at all.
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
    // A record at ERROR becomes an exception and fails the ASSERT_NO_THROW below; the check at the
    // end of the test also catches records of lower levels.
    receiver.throwFrom = rsync::LOG_ERROR;

    for (bool convertNames : { true, false }) {
        SCOPED_TRACE(convertNames ? "converting" : "raw");
        rsync::FileList list;
        ASSERT_NO_THROW(rsync::scanLocalTree(root, {}, {}, convertNames, list, nullptr));
        // Names are judged one at a time, not as a whole path: a valid decomposed name is still
        // composed inside a folder whose own name is not UTF-8.
        const std::string decomposedInside = brokenDir + (convertNames ? "/\xC3\xA9" : "/e\xCC\x81");
        // The order is the same in both modes, because c sorts before the plain e as well as
        // before the first byte of the composed letter.
        EXPECT_EQ(namesOf(list),
            (std::vector<std::string> { latin1, mixed, brokenDir + "/", brokenDir + "/" + latin1, decomposedInside }));
        EXPECT_EQ(list[0]->localName(), latin1);
        // The sizes tell the files apart by their contents: "latin-1" has 7 bytes, "inside" 6 and
        // "decomposed" 10. So the listed entry really describes the file stored under that name.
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

} // namespace
