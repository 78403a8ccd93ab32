// The pure rules of snapshot backups: where a run writes and which old snapshots retention thins
// out, as tables over local times.
#include "rsync/log.h"
#include "sync/retention.h"
#include "sync/run_target.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace {

// Seconds since 1970 of a local date and time such as "2014-02-20 12:00".
int64_t local(const char* text)
{
    // The text is read in the machine's time zone, as the snapshot names are, so the expected
    // names hold in any zone.
    return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm")).toSecsSinceEpoch();
}

TEST(RunTarget, FolderAndNewSnapshotFollowModeAndChanges)
{
    struct Case {
        const char* name;
        bool makesSnapshots;
        bool incremental;
        // Empty when no snapshot has been completed yet.
        std::optional<std::string> lastSnapshot;
        std::string folder;
        // Empty when the run creates no snapshot, either because the mode makes none or because it
        // writes into an existing one.
        std::optional<QString> newSnapshot;
    };
    // At 09:59 a full snapshot is named 2014-0220-09: the hour is cut off, not rounded up to 10,
    // and the last snapshot plays no part. With changes only, the last snapshot 2014-0219-23 is
    // the folder itself, and nothing new is named.
    const Case cases[] = {
        { "plain upload or download", false, false, std::nullopt, "files/", std::nullopt },
        { "changes without snapshots", false, true, std::nullopt, "files/", std::nullopt },
        { "full snapshot: named by the local hour", true, false, "2014-0219-23", "files/2014-0220-09/",
            QStringLiteral("2014-0220-09") },
        { "changes go into the last snapshot", true, true, "2014-0219-23", "files/2014-0219-23/", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is passed without its final slash; each expected folder has it, so choose
        // adds it.
        const KRRunTarget target
            = KRRunTarget::choose("files", c.makesSnapshots, c.incremental, c.lastSnapshot, local("2014-02-20 09:59"));
        EXPECT_EQ(target.folder, c.folder);
        EXPECT_EQ(target.newSnapshot, c.newSnapshot);
    }
}

TEST(RunTarget, ChangesWithoutACompletedSnapshotEndTheRun)
{
    try {
        // A run of changes has no folder to go into without a last snapshot, so choose must throw
        // instead of falling back to "files/". FAIL is reached only if it returns.
        KRRunTarget::choose("files/", true, true, std::nullopt, local("2014-02-20 09:59"));
        FAIL() << "expected SYNC_MANAGER";
    } catch (const rsync::Exception& failure) {
        EXPECT_STREQ(failure.category, "SYNC_MANAGER");
        EXPECT_EQ(failure.level, rsync::LOG_FATAL);
    }
}

// Drops the steps that merely report an undated folder. The order of the plan is kept, so the
// comparisons below check the order of removal too.
QStringList removed(const std::vector<KRRetention::Step>& steps)
{
    QStringList names;
    for (const KRRetention::Step& step : steps) {
        if (step.action == KRRetention::Step::Remove)
            names.append(step.name);
    }
    return names;
}

TEST(Retention, ThinsToOneADayThenOneAWeekAndNeverGuesses)
{
    struct Case {
        const char* name;
        QStringList snapshots;
        QStringList removed;
        QStringList undated;
    };
    // Exactly the number that is left alone, although these snapshots are over a year old at the
    // time used below.
    const QStringList ten = { "2013-0101-01", "2013-0101-02", "2013-0101-03", "2013-0101-04", "2013-0101-05",
        "2013-0101-06", "2013-0101-07", "2013-0101-08", "2013-0101-09", "2013-0101-10" };
    // In the third case, the two of 02-20 lie within the last day. 02-10 13h is 12 hours after
    // 02-10 01h and goes, while 02-11 01h is a full day after it and stays. Beyond a month, 12-03
    // is two days after 12-01 and goes; 12-08 is exactly seven days after it and stays. In the
    // fourth, ten dated names plus "latest-copy" make eleven, so an undated folder counts towards
    // the limit.
    const Case cases[] = {
        { "ten snapshots are never thinned", ten, {}, {} },
        { "eleven: one per week beyond a month", ten + QStringList { "2013-0102-01" },
            { "2013-0101-02", "2013-0101-03", "2013-0101-04", "2013-0101-05", "2013-0101-06", "2013-0101-07",
                "2013-0101-08", "2013-0101-09", "2013-0101-10", "2013-0102-01" },
            {} },
        { "the last day stays whole, then one a day, one a week, and an invalid date stays",
            { "2013-1201-01", "2013-1203-01", "2013-1208-01", "2013-1220-01", "2014-0115-01", "2014-0210-01",
                "2014-0210-13", "2014-0211-01", "2014-0219-01", "2014-0220-01", "2014-0220-10", "2014-1301-01" },
            { "2013-1203-01", "2014-0210-13" }, { "2014-1301-01" } },
        { "an undated first folder is no reference",
            { "latest-copy", "2014-0101-01", "2014-0102-01", "2014-0103-01", "2014-0104-01", "2014-0105-01",
                "2014-0106-01", "2014-0107-01", "2014-0108-01", "2014-0109-01", "2014-0110-01" },
            { "2014-0102-01", "2014-0103-01", "2014-0104-01", "2014-0105-01", "2014-0106-01", "2014-0107-01",
                "2014-0109-01", "2014-0110-01" },
            { "latest-copy" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<KRRetention::Step> steps = KRRetention::plan(c.snapshots, local("2014-02-20 12:00"));
        EXPECT_EQ(removed(steps), c.removed);
        QStringList undated;
        for (const KRRetention::Step& step : steps) {
            if (step.action == KRRetention::Step::KeepUndated)
                undated.append(step.name);
        }
        EXPECT_EQ(undated, c.undated);
    }
}

// A pin keeps its snapshot and changes the fate of no other: the others are thinned as without it.
TEST(Retention, APinnedSnapshotStaysAndTheOthersAreThinnedAsBefore)
{
    // The dated names of the table above; there are eleven, just enough for thinning to start.
    const QStringList names = { "2013-1201-01", "2013-1203-01", "2013-1208-01", "2013-1220-01", "2014-0115-01",
        "2014-0210-01", "2014-0210-13", "2014-0211-01", "2014-0219-01", "2014-0220-01", "2014-0220-10" };
    struct Case {
        const char* name;
        QSet<QString> pinned;
        QStringList removed;
    };
    // With 12-03 pinned, 12-08 still stays because it is measured from 12-01. Measured from the
    // pin it would be only five days on and would go.
    const Case cases[] = {
        { "nothing pinned", {}, { "2013-1203-01", "2014-0210-13" } },
        { "a doomed one pinned", { "2013-1203-01" }, { "2014-0210-13" } },
        { "a kept one pinned", { "2013-1208-01" }, { "2013-1203-01", "2014-0210-13" } },
        { "a name that is not listed", { "2012-0101-01" }, { "2013-1203-01", "2014-0210-13" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(removed(KRRetention::plan(names, local("2014-02-20 12:00"), c.pinned)), c.removed);
    }
}

TEST(Retention, StepsFollowTheListingOrder)
{
    const QStringList names = { "2013-1201-01", "bad", "2013-1203-01", "2013-1204-01", "2013-1205-01", "2013-1206-01",
        "2013-1207-01", "2013-1208-01", "2013-1209-01", "2013-1210-01", "2013-1211-01" };
    const std::vector<KRRetention::Step> steps = KRRetention::plan(names, local("2014-02-20 12:00"));
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(steps.empty());
    // 2013-1201-01 is listed before "bad" yet has no step, so a dated snapshot that stays is not
    // reported.
    EXPECT_EQ(steps.front().name, "bad") << "the undated folder is reported where it is listed";
    EXPECT_EQ(steps.front().action, KRRetention::Step::KeepUndated);
}

} // namespace
