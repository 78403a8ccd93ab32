// The texts of the restore window as tables: a snapshot's time from its folder's name and in
// words, the review's rows, order, final paths and totals, and where a version restored beside
// its file lands.
#include "support/local_time.h"
#include "support/scoped_environment.h"
#include "ui/restore/restore_review.h"
#include "ui/restore/restore_review_model.h"
#include "ui/restore/snapshot_time.h"
#include "ui/restore/versions_dialog.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace {

using kestrune::test::at;
using kestrune::test::ScopedTimeZone;
using rsync::RestoreKind;

// 2024-12-11 is a Wednesday; Central European time has its summer time switch in March.
TEST(SnapshotTimeTest, SaysWhenInWordsRelativeToToday)
{
    // The expected texts are wall-clock times of this zone, so it has to be in force before the
    // first conversion. At the UTC+05:45 the tests otherwise run at, 08:05+01:00 would read 12:50.
    const ScopedTimeZone zone(kestrune::test::centralEuropeanZone);
    struct Case {
        const char* when;
        const char* now;
        const char* text;
    };
    // Today and yesterday are calendar days, not spans of hours: 00:00 seen at 23:59 is still
    // "Today", while 23:59 seen two minutes later is already "Yesterday".
    const Case cases[] = {
        { "2024-12-11T08:05:00+01:00", "2024-12-11T10:00:00+01:00", "Today 08:05" },
        { "2024-12-11T00:00:00+01:00", "2024-12-11T23:59:00+01:00", "Today 00:00" },
        { "2024-12-10T23:59:00+01:00", "2024-12-11T00:01:00+01:00", "Yesterday 23:59" },
        { "2024-12-09T18:00:00+01:00", "2024-12-11T10:00:00+01:00", "Mon 9 Dec 18:00" },
        { "2024-01-02T07:30:00+01:00", "2024-12-11T10:00:00+01:00", "Tue 2 Jan 07:30" },
        // Another year carries its year, also just across New Year.
        { "2023-12-09T18:00:00+01:00", "2024-12-11T10:00:00+01:00", "Sat 9 Dec 2023 18:00" },
        { "2024-12-31T22:00:00+01:00", "2025-01-01T09:00:00+01:00", "Yesterday 22:00" },
        { "2024-12-30T22:00:00+01:00", "2025-01-01T09:00:00+01:00", "Mon 30 Dec 2024 22:00" },
        // A day of 23 hours: still today.
        { "2024-03-31T01:30:00+01:00", "2024-03-31T23:30:00+02:00", "Today 01:30" },
        // After today (a server clock ahead): the full date, never "Today".
        { "2024-12-12T09:00:00+01:00", "2024-12-11T10:00:00+01:00", "Thu 12 Dec 2024 09:00" },
    };
    // The present moment is handed in as an argument, so the expected words do not depend on the
    // day the test runs.
    for (const Case& c : cases)
        EXPECT_EQ(krSnapshotTimeText(at(c.when), at(c.now)).toStdString(), c.text) << c.when << " at " << c.now;
}

// The name holds the year, month with day, and hour of the local clock; the zone's rules for that
// date give the offset. "2024-0701-09" is therefore 09:00 at +02:00, or 07:00 UTC, and the
// December name is at +01:00.
TEST(SnapshotTimeTest, ReadsTheLocalTimeOfASnapshotsName)
{
    const ScopedTimeZone zone(kestrune::test::centralEuropeanZone);
    struct Case {
        const char* name;
        const char* when; // null: not a snapshot's time
    };
    // The refused names fail in two ways. Some have the right shape but name no real moment: 29
    // February outside a leap year, 31 April, month 13, hour 24. The others have the wrong shape:
    // a word, an hour of one digit, a character too many.
    const Case cases[] = {
        { "2024-1209-18", "2024-12-09T18:00:00+01:00" },
        { "2024-0701-09", "2024-07-01T09:00:00+02:00" },
        { "2024-0229-00", "2024-02-29T00:00:00+01:00" },
        { "2023-0229-00", nullptr },
        { "2024-0431-10", nullptr },
        { "2024-1309-18", nullptr },
        { "2024-1209-24", nullptr },
        { "latest", nullptr },
        { "2024-1209-1", nullptr },
        { "2024-1209-18x", nullptr },
    };
    for (const Case& c : cases) {
        const std::optional<int64_t> time = krSnapshotTime(QString::fromLatin1(c.name));
        if (c.when == nullptr)
            EXPECT_FALSE(time.has_value()) << c.name;
        else
            EXPECT_EQ(time, std::optional<int64_t>(at(c.when))) << c.name;
    }
}

// Each item gets the same time, so the order of the rows can come from the kind and the path
// alone.
rsync::RestoreItem item(const char* path, RestoreKind kind, int64_t size)
{
    rsync::RestoreItem value;
    value.path = path;
    value.kind = kind;
    value.size = size;
    value.mtime = 1733763600;
    return value;
}

// The items are handed over in mixed order, with b/new.txt ahead of a/new.txt, so the expected
// rows show the model's own sorting: by kind first, then by path within a kind.
TEST(RestoreReviewModelTest, ListsWhatLosesTheNewestLocalDataFirstWithTotals)
{
    KRRestoreReviewModel model;
    model.setPlan(QStringLiteral("/home/anna/Documents"),
        {
            item("b/new.txt", RestoreKind::New, 1536),
            item("same.txt", RestoreKind::Identical, 10),
            item("older.txt", RestoreKind::ReplacesOlder, 100),
            item("a/new.txt", RestoreKind::New, 512),
            item("newer.txt", RestoreKind::ReplacesNewer, 2 * 1024 * 1024),
        });
    // Sizes are in steps of 1024 with one decimal: 1536 reads "1.5 KB" and 2 * 1024 * 1024 reads
    // "2.0 MB". Below 1024 the bytes are written out.
    struct Row {
        const char* change;
        const char* path;
        const char* size;
    };
    const Row rows[] = {
        { "Replaces newer local file", "/home/anna/Documents/newer.txt", "2.0 MB" },
        { "Replaces older local file", "/home/anna/Documents/older.txt", "100 bytes" },
        { "New", "/home/anna/Documents/a/new.txt", "512 bytes" },
        { "New", "/home/anna/Documents/b/new.txt", "1.5 KB" },
        { "Identical (skipped)", "/home/anna/Documents/same.txt", "10 bytes" },
    };
    // This must stop the test on a mismatch: the loop below runs to the model's count and indexes
    // the expected table with it, so an extra row would read past the table's end.
    ASSERT_EQ(model.rowCount(), static_cast<int>(std::size(rows)));
    for (int row = 0; row < model.rowCount(); ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(model.index(row, KRRestoreReviewModel::ChangeColumn).data().toString(), rows[row].change);
        EXPECT_EQ(model.index(row, KRRestoreReviewModel::PathColumn).data().toString(), rows[row].path);
        EXPECT_EQ(model.index(row, KRRestoreReviewModel::SizeColumn).data().toString(), rows[row].size);
    }
    EXPECT_EQ(model.summary().count[static_cast<int>(RestoreKind::New)], 2);
    // 1536 and 512 bytes add up to 2048, which the summary's first line shows as "2.0 KB".
    EXPECT_EQ(model.summary().bytes[static_cast<int>(RestoreKind::New)], 2048);
    // Five items are planned, but the identical one is not counted as a change.
    EXPECT_EQ(model.summary().changed(), 4);
    // The totals start with the new files, unlike the rows, which start with the newer local files
    // about to be replaced. Each line picks "file" or "files" by its own count.
    EXPECT_EQ(model.summaryText(),
        "New: 2 files, 2.0 KB\n"
        "Replace a newer local file: 1 file, 2.0 MB\n"
        "Replace an older local file: 1 file, 100 bytes\n"
        "Identical, skipped: 1 file, 10 bytes");

    // A plan that changes nothing says so, and a new plan replaces the old one whole.
    model.setPlan(QStringLiteral("/tmp/elsewhere"), { item("same.txt", RestoreKind::Identical, 1) });
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.finalPath(0), "/tmp/elsewhere/same.txt");
    EXPECT_EQ(model.summaryText(),
        "Identical, skipped: 1 file, 1 byte\n"
        "Nothing to restore: every file is already there as it is on the server.");
}

// An empty stamp means the file's own place. Otherwise the stamp goes in brackets before the
// extension, or at the end of a name without one. A path ending in "/" is a folder and keeps its
// name even when a stamp is given.
TEST(RestoreReviewTest, ARestoredPathLandsAtItsPlaceOrBesideItsFile)
{
    struct Case {
        const char* path;
        const char* stamp;
        const char* local;
    };
    const Case cases[] = {
        { "docs/report.pdf", "", "/home/anna/docs/report.pdf" },
        { "docs/report.pdf", "2024-12-09 18.00", "/home/anna/docs/report (2024-12-09 18.00).pdf" },
        { "notes", "2024-12-09 18.00", "/home/anna/notes (2024-12-09 18.00)" },
        { "docs/", "2024-12-09 18.00", "/home/anna/docs/" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KRRestoreReview::localPath(
                      QStringLiteral("/home/anna"), QString::fromUtf8(c.path), QString::fromUtf8(c.stamp))
                      .toStdString(),
            c.local)
            << c.path;
    }
    // The stamp is the snapshot's local time (the tests run at UTC+05:45).
    EXPECT_EQ(KRVersionsDialog::besideStamp(at("2024-12-09T12:15:00+00:00")), "2024-12-09 18.00");
}

} // namespace
