// The folder scan that stands in for inotify where no watch is left: what it reports for each kind
// of change on a real folder, and how the slices of a pass visit the folders.
#include "platform/folder_scan.h"
#include "support/tree.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using kestrune::test::makeDirs;
using kestrune::test::makeSymlink;
using kestrune::test::TempDir;
using kestrune::test::writeFile;
using Change = KRFolderScan::Change;
using Reports = std::set<std::pair<std::string, Change>>;

// Relative to the scanned folder, as the scan reports them below it.
Reports collect(KRFolderScan& scan, const std::string& root, size_t budget = 1000000)
{
    Reports reports;
    scan.scanSome(budget, [&](const std::string& path, Change change) {
        EXPECT_EQ(path.compare(0, root.size() + 1, root + "/"), 0) << path;
        reports.emplace(path.substr(root.size() + 1), change);
    });
    return reports;
}

struct ChangeCase {
    const char* name;
    std::function<void(const TempDir&)> change;
    Reports expected;
};

// The starting tree of every case: the scan follows the top folder only; "sub" is a folder entry.
void fill(const TempDir& dir)
{
    writeFile(dir / "a.txt", "alpha", 1600000000);
    writeFile(dir / "b.txt", "beta", 1600000000);
    makeSymlink(dir / "link", "a.txt");
    writeFile(dir / "sub/inner.txt", "inner", 1600000000);
}

TEST(FolderScanTest, ReportsEachKindOfChangeOnce)
{
    const std::vector<ChangeCase> cases = {
        { "nothing", [](const TempDir&) {}, {} },
        { "same size, new time", [](const TempDir& d) { writeFile(d / "a.txt", "ALPHA", 1600000001); },
            { { "a.txt", Change::Entry } } },
        { "appended", [](const TempDir& d) { writeFile(d / "b.txt", "beta+", 1600000000); },
            { { "b.txt", Change::Entry } } },
        { "mode only", [](const TempDir& d) { ::chmod((d / "a.txt").c_str(), 0600); }, { { "a.txt", Change::Entry } } },
        { "created", [](const TempDir& d) { writeFile(d / "c.txt", "new"); }, { { "c.txt", Change::Entry } } },
        { "deleted", [](const TempDir& d) { ::unlink((d / "b.txt").c_str()); }, { { "b.txt", Change::Entry } } },
        { "renamed", [](const TempDir& d) { std::rename((d / "a.txt").c_str(), (d / "z.txt").c_str()); },
            { { "a.txt", Change::Entry }, { "z.txt", Change::Entry } } },
        { "saved over by rename",
            [](const TempDir& d) {
                writeFile(d / ".a.txt.swp", "alpha", 1600000000);
                std::rename((d / ".a.txt.swp").c_str(), (d / "a.txt").c_str());
            },
            { { "a.txt", Change::Entry } } },
        { "link retargeted",
            [](const TempDir& d) {
                ::unlink((d / "link").c_str());
                makeSymlink(d / "link", "b.txt");
            },
            { { "link", Change::Entry } } },
        { "folder created", [](const TempDir& d) { makeDirs(d / "new/deeper"); },
            { { "new", Change::FolderAppeared } } },
        { "folder removed",
            [](const TempDir& d) {
                ::unlink((d / "sub/inner.txt").c_str());
                ::rmdir((d / "sub").c_str());
            },
            { { "sub", Change::FolderVanished } } },
        { "folder replaced by a file",
            [](const TempDir& d) {
                ::unlink((d / "sub/inner.txt").c_str());
                ::rmdir((d / "sub").c_str());
                writeFile(d / "sub", "now a file");
            },
            { { "sub", Change::FolderVanished }, { "sub", Change::Entry } } },
        { "file replaced by a folder",
            [](const TempDir& d) {
                ::unlink((d / "b.txt").c_str());
                makeDirs(d / "b.txt");
            },
            { { "b.txt", Change::FolderAppeared } } },
        // The subfolder's own turn reports this, when it is scanned; its parent has nothing new.
        { "inside a subfolder", [](const TempDir& d) { writeFile(d / "sub/more.txt", "x"); }, {} },
    };
    // Every case twice: on folders just made, which are listed on each turn, and on folders
    // whose times have settled, where a turn that finds the folder's times unmoved only stats
    // the entries it knows.
    for (const bool settled : { false, true }) {
        std::vector<std::unique_ptr<TempDir>> dirs;
        for (size_t i = 0; i < cases.size(); ++i) {
            dirs.push_back(std::make_unique<TempDir>("kestrune-scan"));
            fill(*dirs.back());
        }
        if (settled)
            ::sleep(3);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + (settled ? ", settled" : ", fresh"));
            const TempDir& dir = *dirs[i];
            KRFolderScan scan;
            ASSERT_EQ(scan.add(dir.path()).size(), 4u);
            cases[i].change(dir);
            EXPECT_EQ(collect(scan, dir.path()), cases[i].expected);
            EXPECT_EQ(collect(scan, dir.path()), Reports {}) << "reported again without a further change";
        }
    }
}

TEST(FolderScanTest, SlicesVisitEveryFolderOncePerPassAndRemovalsKeepNeighbours)
{
    TempDir dir("kestrune-scan");
    // "a.b" and "a-b" sort between "a" and "a/b": removing the tree "a" must leave them alone.
    const std::vector<std::string> names = { "a", "a/b", "a-b", "a.b", "c" };
    KRFolderScan scan;
    for (const std::string& name : names)
        writeFile(dir / (name + "/f"), "1", 1600000000);
    for (const std::string& name : names)
        scan.add(dir / name);
    ASSERT_EQ(scan.folderCount(), names.size());
    ASSERT_EQ(scan.entryCount(), names.size() + 1); // "a" also lists its folder "b"

    for (const std::string& name : names)
        writeFile(dir / (name + "/f"), "2", 1600000001);
    // A budget of one entry still finishes the folder it starts: one folder per slice.
    Reports seen;
    for (size_t slice = 0; slice < names.size(); ++slice) {
        const Reports reports = collect(scan, dir.path(), 1);
        ASSERT_EQ(reports.size(), 1u) << "slice " << slice;
        EXPECT_TRUE(seen.insert(*reports.begin()).second) << reports.begin()->first << " reported twice";
    }
    EXPECT_EQ(collect(scan, dir.path()), Reports {});

    scan.removeTree(dir / "a");
    EXPECT_FALSE(scan.contains(dir / "a"));
    EXPECT_FALSE(scan.contains(dir / "a/b"));
    for (const char* kept : { "a-b", "a.b", "c" })
        EXPECT_TRUE(scan.contains(dir / kept)) << kept;
    EXPECT_EQ(scan.entryCount(), 3u);

    // A folder that can no longer be listed leaves the scan without a report of its own.
    ::unlink((dir / "c/f").c_str());
    ::rmdir((dir / "c").c_str());
    EXPECT_EQ(collect(scan, dir.path()), Reports {});
    EXPECT_FALSE(scan.contains(dir / "c"));
    EXPECT_EQ(scan.folderCount(), 2u);
}

} // namespace
