#include "rsync/entry_list.h"
#include "rsync/file_entry.h"
#include "rsync/path_list.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using rsync::EntryList;
using rsync::FileEntry;

FileEntry makeEntry(const std::string& name, uint32_t mode, uint64_t size = 0, int64_t mtime = 0)
{
    FileEntry entry(name, false, size, mtime, mode);
    entry.applyDirectoryNameRule();
    return entry;
}

// Every field of `got` equals that of `want`, the optional ones present exactly when they were.
void expectSameEntry(const FileEntry& got, const FileEntry& want)
{
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.size, want.size) << want.name;
    EXPECT_EQ(got.mtime, want.mtime) << want.name;
    EXPECT_EQ(got.mode, want.mode) << want.name;
    ASSERT_EQ(got.linkTarget != nullptr, want.linkTarget != nullptr) << want.name;
    if (want.linkTarget) {
        EXPECT_EQ(*got.linkTarget, *want.linkTarget) << want.name;
    }
    EXPECT_EQ(got.hasDiskName(), want.hasDiskName()) << want.name;
    EXPECT_EQ(got.localName(), want.localName()) << want.name;
}

// Entries whose names share folders in the ways a walk produces them: a folder's files, its
// subfolder's, then the folder again; plus the fields that are rare or at their limits.
std::vector<FileEntry> sampleEntries()
{
    std::vector<FileEntry> entries;
    entries.push_back(makeEntry("./", 040755));
    entries.push_back(makeEntry("a.txt", 0100644, 3, 1300000000));
    entries.push_back(makeEntry("photos", 040700));
    entries.push_back(makeEntry("photos/y.jpg", 0100600, 5ULL << 32, -5));
    entries.push_back(makeEntry("photos/2014", 040755));
    entries.push_back(makeEntry("photos/2014/x.jpg", 0100644, 1, INT64_MAX));
    entries.push_back(makeEntry("photos/z.jpg", 0100644, UINT64_MAX, INT64_MIN));
    FileEntry link = makeEntry("photos/latest", 0120777, 4);
    link.setLinkTarget("2014/x.jpg");
    entries.push_back(std::move(link));
    FileEntry emptyLink = makeEntry("photos/empty", 0120777);
    emptyLink.setLinkTarget("");
    entries.push_back(std::move(emptyLink));
    FileEntry composed = makeEntry("caf\xC3\xA9/\xC3\xA9.txt", 0100644, 7);
    composed.setDiskName("cafe\xCC\x81/e\xCC\x81.txt");
    entries.push_back(std::move(composed));
    entries.push_back(makeEntry("deep/" + std::string(4000, 'n'), 0100644, 9));
    entries.push_back(makeEntry(std::string(300, 'd') + "/" + std::string(250, 'f'), 0100644));
    entries.push_back(makeEntry("odd-mode", 0xFFFF8000u));
    return entries;
}

// ---------------------------------------------------------------------------------------------
// EntryList

TEST(EntryListTest, KeepsEveryFieldOfEveryEntry)
{
    const std::vector<FileEntry> entries = sampleEntries();
    EntryList list;
    for (const FileEntry& entry : entries)
        list.add(entry);

    ASSERT_EQ(list.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const FileEntry& want = entries[i];
        SCOPED_TRACE(want.name.substr(0, 40));
        expectSameEntry(list.at(i), want);
        EXPECT_EQ(list.name(i), want.name);
        EXPECT_EQ(list.fileSize(i), want.size);
        EXPECT_EQ(list.mtime(i), want.mtime);
        EXPECT_EQ(list.mode(i), want.mode);
        EXPECT_EQ(list.isDirectory(i), want.isDirectory());
        ASSERT_EQ(list.linkTarget(i) != nullptr, want.linkTarget != nullptr);
        if (want.linkTarget) {
            EXPECT_EQ(*list.linkTarget(i), *want.linkTarget);
        }
        ASSERT_EQ(list.diskName(i) != nullptr, want.hasDiskName());
        if (want.hasDiskName()) {
            EXPECT_EQ(*list.diskName(i), want.diskName());
        }
    }

    list.addToFileSize(2, 10);
    list.addToFileSize(2, 5);
    EXPECT_EQ(list.fileSize(2), 15u);
    EXPECT_EQ(list.fileSize(3), 5ULL << 32) << "a neighbour is left alone";

    list.clear();
    EXPECT_TRUE(list.empty());
    list.add(entries[1]);
    expectSameEntry(list.at(0), entries[1]);
}

// Enough names to fill many storage blocks, some long enough to leave a block's end unused.
TEST(EntryListTest, LargeListsReadBackExactly)
{
    std::vector<std::string> names;
    for (int k = 0; k < 70000; ++k) {
        std::string folder = "t" + std::to_string(k / 10000) + "/m" + std::to_string(k / 100) + "/";
        names.push_back(folder + (k % 997 == 0 ? std::string(3000 + k % 7, 'x') : "f" + std::to_string(k)));
    }
    EntryList list;
    for (size_t k = 0; k < names.size(); ++k)
        list.add(FileEntry(names[k], false, k, static_cast<int64_t>(k), 0100644));

    ASSERT_EQ(list.size(), names.size());
    for (size_t k = 0; k < names.size(); ++k) {
        ASSERT_EQ(list.name(k), names[k]) << k;
        ASSERT_EQ(list.fileSize(k), k);
    }
}

// The list the server sends comes in the order it walked its tree, not in the order its indices
// count; sorting must move each entry whole, rare fields included.
TEST(EntryListTest, SortFromPutsTransferOrderAndMovesEntriesWhole)
{
    std::vector<FileEntry> entries = sampleEntries();
    // Equal names stay in the order they came: the mtime tells them apart.
    entries.push_back(makeEntry("a.txt", 0100644, 3, 1));
    entries.push_back(makeEntry("a.txt", 0100644, 3, 2));
    for (int k = 0; k < 300; ++k)
        entries.push_back(
            makeEntry("photos/2014/p" + std::to_string(k * 7919 % 300), 0100644, static_cast<uint64_t>(k)));
    std::mt19937 random(12345);
    std::shuffle(entries.begin() + 1, entries.end(), random);

    EntryList list;
    for (const FileEntry& entry : entries)
        list.add(entry);
    list.sortFrom(1);

    std::vector<const FileEntry*> want;
    for (const FileEntry& entry : entries)
        want.push_back(&entry);
    std::stable_sort(want.begin() + 1, want.end(),
        [](const FileEntry* a, const FileEntry* b) { return rsync::transferOrderLess(a, b); });

    ASSERT_EQ(list.size(), want.size());
    EXPECT_EQ(list.name(0), entries[0].name) << "the entry before `from` stays first";
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        expectSameEntry(list.at(i), *want[i]);
    }

    // A sorted list stays as it is.
    list.sortFrom(1);
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(list.mtime(i), want[i]->mtime);
}

// ---------------------------------------------------------------------------------------------
// PathList

TEST(PathListTest, GivesBackEveryPathInOrder)
{
    const std::string longer(200, 'p');
    const std::vector<std::string> paths = {
        "/home/u/docs/a.txt",
        "/home/u/docs/a.txt", // the same again
        "/home/u/docs/b.txt",
        "/home/u/docs", // a prefix of the one before
        "/home/u/docs/sub/c.txt",
        "",
        "/x/" + longer, // lengths past one byte of the length code
        "/x/" + longer + "/" + longer,
        "/x/" + longer.substr(0, 150) + "q",
        "caf\xC3\xA9/\xC3\xA9.txt",
        "/",
    };
    rsync::PathList list;
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.toVector().empty());
    for (const std::string& path : paths)
        list.push_back(path);
    EXPECT_EQ(list.size(), paths.size());
    EXPECT_EQ(list.toVector(), paths);

    // Enough to fill several storage chunks, one path longer than a chunk among them.
    std::vector<std::string> many = paths;
    for (int k = 0; k < 20000; ++k) {
        many.push_back("/data/t" + std::to_string(k % 7) + "/f" + std::to_string(k * 7919 % 100003));
        if (k == 10000)
            many.push_back("/data/" + std::string(70000, 'L'));
    }
    for (size_t k = paths.size(); k < many.size(); ++k)
        list.push_back(many[k]);
    EXPECT_EQ(list.size(), many.size());
    EXPECT_EQ(list.toVector(), many);

    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back("/after/clear");
    EXPECT_EQ(list.toVector(), std::vector<std::string> { "/after/clear" });
}

} // namespace
