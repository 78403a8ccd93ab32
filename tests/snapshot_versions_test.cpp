// Which names are snapshots, and how a file's copies across snapshots become its versions.
#include "rsync/snapshot_versions.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace rsync {

// Checks two functions on plain values, with no peer or files: one tells snapshot names from other
// names, the other folds a file's copies into versions. Each test walks a table of inputs and
// expected results. The comparison and the printer stand in namespace rsync, beside FileVersion,
// because argument-dependent lookup must find them when GoogleTest compares and prints whole
// vectors of versions.
bool operator==(const FileVersion& a, const FileVersion& b)
{
    return a.size == b.size && a.mtime == b.mtime && a.newest == b.newest && a.oldest == b.oldest
        && a.copies == b.copies;
}

// GoogleTest calls this for a failed comparison; a version reads as {5, 100, 2024-1209-18 ..
// 2024-1201-00, 3}.
void PrintTo(const FileVersion& v, std::ostream* out)
{
    *out << "{" << v.size << ", " << v.mtime << ", " << v.newest << " .. " << v.oldest << ", " << v.copies << "}";
}

} // namespace rsync

namespace {

using rsync::FileVersion;
using rsync::SnapshotCopy;

TEST(SnapshotVersions, SnapshotNamesAreDigitsInTheirPlaces)
{
    // The accepted form is twelve characters: four digits, a dash, four digits, a dash, two
    // digits. "20241209-18-" has that length too, so length alone does not decide. "0000-0000-00"
    // passes because the digits need not form a real date.
    const struct {
        const char* name;
        bool snapshot;
    } cases[] = {
        { "2024-1209-18", true },
        { "0000-0000-00", true },
        { "latest", false },
        { "", false },
        { "2024-1209-1", false },
        { "2024-1209-180", false },
        { "2024-1209-18/", false },
        { "2024_1209-18", false },
        { "2024-12-09-18", false },
        { "2024-1209-1x", false },
        { "20241209-18-", false },
        { "2024-1209-18.partial", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(rsync::isSnapshotName(c.name), c.snapshot) << c.name;
}

TEST(SnapshotVersions, IdenticalCopiesCountOnceNewestVersionFirst)
{
    const struct {
        const char* name;
        std::vector<SnapshotCopy> copies;
        // Each entry gives size, time, newest holder, oldest holder and number of copies. In
        // "changed twice", five copies fold into three versions holding 2, 1 and 2 of them.
        std::vector<FileVersion> versions;
    } cases[] = {
        { "no copies", {}, {} },
        { "one copy", { { "2024-1201-00", 5, 100 } }, { { 5, 100, "2024-1201-00", "2024-1201-00", 1 } } },
        { "unchanged in every snapshot, listed in any order",
            { { "2024-1205-12", 5, 100 }, { "2024-1209-18", 5, 100 }, { "2024-1201-00", 5, 100 } },
            { { 5, 100, "2024-1209-18", "2024-1201-00", 3 } } },
        { "changed twice",
            { { "2024-1201-00", 5, 100 }, { "2024-1202-00", 5, 100 }, { "2024-1203-00", 7, 200 },
                { "2024-1204-00", 9, 300 }, { "2024-1205-00", 9, 300 } },
            { { 9, 300, "2024-1205-00", "2024-1204-00", 2 }, { 7, 200, "2024-1203-00", "2024-1203-00", 1 },
                { 5, 100, "2024-1202-00", "2024-1201-00", 2 } } },
        { "same size, other time: another version", { { "2024-1201-00", 5, 100 }, { "2024-1202-00", 5, 101 } },
            { { 5, 101, "2024-1202-00", "2024-1202-00", 1 }, { 5, 100, "2024-1201-00", "2024-1201-00", 1 } } },
        { "same time, other size: another version", { { "2024-1201-00", 5, 100 }, { "2024-1202-00", 6, 100 } },
            { { 6, 100, "2024-1202-00", "2024-1202-00", 1 }, { 5, 100, "2024-1201-00", "2024-1201-00", 1 } } },
        // A file put back to an older copy (times kept) is that older version again: it counts
        // once, and its newest holder puts it first.
        { "a version that comes back later",
            { { "2024-1201-00", 5, 100 }, { "2024-1202-00", 8, 200 }, { "2024-1203-00", 5, 100 } },
            { { 5, 100, "2024-1203-00", "2024-1201-00", 2 }, { 8, 200, "2024-1202-00", "2024-1202-00", 1 } } },
        { "missing in the snapshots between", { { "2024-1201-00", 5, 100 }, { "2024-1209-18", 5, 100 } },
            { { 5, 100, "2024-1209-18", "2024-1201-00", 2 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the vectors element by element, so a wrong order of versions fails as well as a
        // wrong count or holder.
        EXPECT_EQ(rsync::groupVersions(c.copies), c.versions);
    }
}

} // namespace
