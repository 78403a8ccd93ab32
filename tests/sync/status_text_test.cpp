// The texts the user reads in the status line and balloon: rates, remaining times, file lists,
// and the icon state the status update chooses.
#include "sync/status_reporter.h"
#include "sync/task.h"
#include "sync/transfer_text.h"
#include "sync_fixture.h"

using namespace kestrune::test;

namespace {

// The status line and kestrune-sync's progress line share these texts.
TEST(StatusText, RatesAndRemainingTimes)
{
    // The unit changes only above the limit: 1048576 is still 1024KB/s and 1024 is still 1024B/s.
    // Megabytes get two decimals, as in 1536000 / 1048576 = 1.4648, shown as 1.46. A tiny positive
    // rate prints 0B/s, whereas zero and negative rates give no text at all.
    const std::vector<std::pair<double, const char*>> rates = {
        { 2621440, "2.50MB/s" },
        { 1536000, "1.46MB/s" },
        { 1048577, "1.00MB/s" },
        { 1048576, "1024KB/s" },
        { 10240, "10KB/s" },
        { 1024, "1024B/s" },
        { 512, "512B/s" },
        { 0.4, "0B/s" },
        { 0, "" },
        { -5, "" },
    };
    for (const auto& [rate, text] : rates)
        EXPECT_EQ(kestrune::formatRate(rate), text) << rate;

    // Hours appear from 3600 seconds on, and exactly 86400 still shows as a clock time. One second
    // more switches to whole hours, rounded down: 10000000000 / 3600 = 2777777.7 becomes 2777777H.
    // A negative time counts as zero.
    const std::vector<std::pair<int64_t, const char*>> remaining = {
        { -1, "00:00" },
        { 0, "00:00" },
        { 59, "00:59" },
        { 3599, "59:59" },
        { 3600, "1:00:00" },
        { 86400, "24:00:00" },
        { 86401, "24H" },
        { 90000, "25H" },
        { 10000000000LL, "2777777H" },
    };
    for (const auto& [seconds, text] : remaining)
        EXPECT_EQ(kestrune::formatRemaining(seconds), text) << seconds;
}

TEST(StatusText, DescriptionsOfFileLists)
{
    // Numbers start at 1, so the first name of names(25, "f") is f1, the one the description
    // quotes.
    auto names = [](int count, const QString& stem) {
        QStringList list;
        for (int i = 1; i <= count; ++i)
            list.append(QStringLiteral("%1%2").arg(stem).arg(i));
        return list;
    };
    struct Case {
        const char* name;
        QStringList files;
        QString expected;
    };
    const QString longName = QString(90, QLatin1Char('x'));
    // The texts step down as the list grows: all names, then names cut to their first and last
    // piece, then the first name and a count, and last a bare count. The eight names hold no
    // separator and cannot be cut, so one is quoted and 7 are counted. If even the first name is
    // too long, all files are counted, including that one: 1 + 24 gives "25 files".
    const std::vector<Case> cases = {
        { "none", {}, "" },
        { "one", { "a.txt" }, "'a.txt'" },
        { "two", { "a", "b" }, "'a', and 'b'" },
        { "three", { "a", "b", "c" }, "'a', 'b', and 'c'" },
        { "too long joined: the separator pieces shorten the names",
            { "first part ._-middle ._-end.txt", "second piece ._-more ._-tail.doc", "third one ._-x ._-z.bin" },
            "'first part...end.txt', 'second piece...tail.doc', and 'third one...z.bin'" },
        { "too long even shortened: the first and a count", names(8, "quite-a-long-file-name-"),
            "'quite-a-long-file-name-1' and 7 other files" },
        { "more than 19: straight to the count", names(25, "f"), "'f1' and 24 other files" },
        { "a single name too long", { longName }, "1 file" },
        { "many with a long first name", QStringList { longName } + names(24, "f"), "25 files" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KRStatusReporter::getDescription(c.files), c.expected);
    }
}

TEST(StatusText, TruncateSplitsOnlyAtTheWholeSeparator)
{
    // The separator is the four characters " ._-" together. This name has each of them, but apart
    // from one another, so it stays whole.
    EXPECT_EQ(KRStatusReporter::truncate("my-holiday_photo.2014 final.jpg"), "my-holiday_photo.2014 final.jpg");
    EXPECT_EQ(KRStatusReporter::truncate("a ._-b"), "a ._-b") << "two pieces stay whole";
    // Four pieces: the first and the last stay, and one "..." stands for both b and c. The space
    // before the dot belongs to the separator and goes with it.
    EXPECT_EQ(KRStatusReporter::truncate("a ._-b ._-c ._-d"), "a...d");
}

TEST(StatusText, TransferLineRateTimeLeftAndFraction)
{
    KRProfile upload(QStringLiteral("1"));
    upload.setD_mode(KRProfile::Upload);
    upload.setD_localDir(QStringLiteral("/data"));
    KRProfile backup(QStringLiteral("2"));
    backup.setD_mode(KRProfile::Backup);
    backup.setD_snapshot(true);
    backup.setD_localDir(QStringLiteral("/photos"));
    const KRTask uploading(KRTask::Upload, &upload, nullptr, true, 0);
    // Uses the upload profile on purpose: the verb must follow the task's action, not the
    // profile's mode.
    const KRTask downloading(KRTask::Download, &upload, nullptr, true, 0);
    // No file set means a full run, which on a snapshot profile reads "Snapshotting"; the task
    // below has a file set and reads "Uploading".
    const KRTask snapshot(KRTask::Upload, &backup, nullptr, false, 0);
    auto changes = std::make_unique<KRFileSet>(KRFileSet { "a.txt" });
    const KRTask incremental(KRTask::Upload, &backup, std::move(changes), false, 0);

    constexpr int64_t MiB = 1048576;
    // Ten idle seconds, then 2 MiB a second: only a window of the newest samples shows 2 MB/s.
    std::vector<int64_t> idleThenFast;
    // Stays 0 up to second 9, then climbs to 20 * 2 = 40 MiB at second 29. The explicit int64_t
    // lets max compare the int 0 with a 64-bit value.
    for (int64_t second = 0; second < 30; ++second)
        idleThenFast.push_back(std::max<int64_t>(0, second - 9) * 2 * MiB);

    struct Case {
        const char* name;
        // A reference, because copying a KRTask takes the file set away from its source; the tasks
        // above must outlive the table.
        const KRTask& task;
        int64_t total;
        // Bytes that needed no transfer. They are added to the fraction and taken off the
        // remaining work, but left out of the rate.
        int64_t skipped;
        std::vector<int64_t> logical; // one reading per second
        const char* message; // after the last reading
        double fraction;
        size_t samplesKept;
    };
    // In the fifth-reading case, 4000 bytes in 4 seconds give 1000B/s, and the 6000 left take 6
    // seconds. With 5000 skipped, 1000 / 4 = 250B/s, and the 4000 left take 16 seconds. In the
    // window case, the newest twenty readings run from 2 to 40 MiB over 19 seconds, which is 2 MiB
    // a second, so 60 MiB take 30. In the crawl, 2^60 bytes at 1B/s would need far more hours than
    // the text shows, so the time left is capped.
    const std::vector<Case> cases = {
        { "four readings: no rate yet", uploading, 10000, 0, { 0, 1000, 2000, 3000 }, "Uploading /data", 0.3, 4 },
        { "the fifth: rate over four seconds, time left", uploading, 10000, 0, { 0, 1000, 2000, 3000, 4000 },
            "Uploading /data 1000B/s 00:06", 0.4, 5 },
        { "skipped bytes count as done but not as speed", uploading, 10000, 5000, { 0, 0, 0, 0, 1000 },
            "Uploading /data 250B/s 00:16", 0.6, 5 },
        { "a stall shows neither rate nor time", downloading, 10000, 0, { 500, 500, 500, 500, 500 },
            "Downloading /data", 0.05, 5 },
        { "the rate covers the newest twenty readings", uploading, 100 * MiB, 0, idleThenFast,
            "Uploading /data 2.00MB/s 00:30", 0.4, 20 },
        { "a full snapshot backup", snapshot, 4000, 1000, { 1000 }, "Snapshotting /photos", 0.5, 1 },
        { "changes into the snapshot are an upload", incremental, 4000, 0, { 1000 }, "Uploading /photos", 0.25, 1 },
        { "nothing counted yet: the bar at its start", uploading, 0, 0, { 0 }, "Uploading /data", 0.0, 1 },
        { "a crawl over a huge transfer", uploading, int64_t(1) << 60, 0, { 0, 1, 2, 3, 4 },
            "Uploading /data 1B/s 277777777777H", 0.0, 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller keeps the readings between calls, so each case needs its own empty vector;
        // readings left from another case would distort the rate.
        std::vector<int64_t> samples;
        QString message;
        // Outside the valid range, so a call that fails to set the fraction is noticed.
        double fraction = -1;
        // Each call stands for one second, as describeTransfer is given no time. Only the text
        // after the last reading is compared.
        for (int64_t logical : c.logical)
            message = KRStatusReporter::describeTransfer(c.task, c.total, logical, c.skipped, samples, &fraction);
        EXPECT_EQ(message, QString::fromLatin1(c.message));
        // The tolerance also covers the crawl, whose true fraction, 4 / 2^60, is tiny but not
        // zero.
        EXPECT_NEAR(fraction, c.fraction, 1e-9);
        EXPECT_EQ(samples.size(), c.samplesKept);
    }
}

TEST(StatusUpdate, IconStateFollowsQueueAndScheduleAndKeepsTheError)
{
    SettableClock clock;
    ManagerUnderTest run(clock);
    run.manager->updateStatus();
    EXPECT_EQ(run.status.state, KRStatusView::Idle);
    // A negative progress stands for "no bar", as opposed to 0, a bar at its start.
    EXPECT_LT(run.status.progress, 0);

    KRProfile backup(QStringLiteral("1"));
    backup.setD_mode(KRProfile::Backup);
    // With monitoring on, a first backup might be queued at once; this case needs a profile that
    // only waits.
    backup.setD_monitoring(false);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Backup, &backup));
    run.manager->updateStatus();
    EXPECT_EQ(run.status.state, KRStatusView::Scheduled) << "only backup profiles waiting";
    EXPECT_LT(run.status.progress, 0) << "the bar is hidden";

    // Set by hand, as after a failed run. The profile is still scheduled, so without the rule the
    // update would put Scheduled back.
    run.status.state = KRStatusView::Error;
    run.manager->updateStatus();
    EXPECT_EQ(run.status.state, KRStatusView::Error) << "the error state stays until its alert ends";
}

// While the queue is idle the strip names the next backup of the armed schedules, once each time
// it changes, so that it does not replace a newer message about a run.
TEST(StatusUpdate, IdleStripNamesTheNextBackupWhenItChanges)
{
    SettableClock clock;
    clock.setLocal("2014-03-03 09:30");
    ManagerUnderTest run(clock);
    KRProfile hourly(QStringLiteral("1"));
    hourly.setD_mode(KRProfile::Backup);
    hourly.setD_monitoring(false);
    hourly.setD_backupFlag(1);
    hourly.setD_backupSecond(0);
    KRProfile noDay(QStringLiteral("2"));
    noDay.setD_mode(KRProfile::Backup);
    noDay.setD_monitoring(false);
    // No day is selected, so this profile has no next backup even after it is started.
    noDay.setD_backupFlag(0);
    EXPECT_EQ(KRStatusReporter::nextBackupLine({ &hourly, &noDay }, clock.nowSeconds()), QString())
        << "nothing is armed";

    for (KRProfile* profile : { &hourly, &noDay }) {
        // Arms the schedule from the clock's time, 09:30. Before this call nextBackupLine has
        // nothing to name, as checked above.
        profile->start(clock);
        run.manager->perform(KRTaskRequest::byUser(KROrder::Backup, profile));
    }
    EXPECT_EQ(KRStatusReporter::nextBackupLine({ &noDay }, clock.nowSeconds()), QString()) << "no day, no backup";
    run.manager->updateStatus();
    ASSERT_FALSE(run.status.messages.isEmpty());
    EXPECT_EQ(run.status.messages.last(), QStringLiteral("Next backup: today 10:00"));
    // Taken after the line has appeared once. The message set next accounts for the single extra
    // entry expected below.
    const qsizetype shown = run.status.messages.size();

    run.status.setMessage(QStringLiteral("Snapshot created for /home/anna"));
    run.manager->updateStatus();
    EXPECT_EQ(run.status.messages.size(), shown + 1) << "an unchanged line leaves the newer message";

    clock.setLocal("2014-03-03 10:00");
    // Ten o'clock is the due time, so this queues a backup and moves the profile on to 11:00.
    run.manager->checkBackupProfiles();
    EXPECT_EQ(hourly.d_nextBackupTime(), clock.nowSeconds() + 3600);
    // Drops the backup just queued, since the strip names the next one only while the queue is
    // idle. Scheduling the profile again keeps the 11:00 it already holds.
    run.manager->removeProfile(&hourly);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Backup, &hourly));
    run.manager->updateStatus();
    EXPECT_EQ(run.status.messages.last(), QStringLiteral("Next backup: today 11:00"));
}

TEST(Schedule, DueBackupProfilesAreQueuedAndMoveToTheirNextTime)
{
    SettableClock clock;
    clock.setLocal("2014-03-03 09:30");
    ManagerUnderTest run(clock);
    KRProfile due(QStringLiteral("1"));
    due.setD_mode(KRProfile::Backup);
    due.setD_monitoring(false);
    due.setD_backupFlag(1); // hourly, at the full hour
    due.setD_backupSecond(0);
    KRProfile later(QStringLiteral("2"));
    later.setD_mode(KRProfile::Backup);
    later.setD_monitoring(false);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Backup, &due));
    run.manager->perform(KRTaskRequest::byUser(KROrder::Backup, &later));
    run.manager->perform(KRTaskRequest::byUser(KROrder::Backup, &due));
    ASSERT_EQ(run.manager->d_backupProfiles().size(), 2u) << "a profile is scheduled once";
    EXPECT_EQ(run.manager->pendingRequests(), 0u) << "without monitoring the first backup waits for its time";

    const int64_t now = clock.nowSeconds();
    // The times are set directly because neither profile was started. A time equal to now is due;
    // one second later is not.
    due.setD_nextBackupTime(now);
    later.setD_nextBackupTime(now + 1);
    run.manager->checkBackupProfiles();
    EXPECT_EQ(run.manager->pendingRequests(), 1u) << "only the profile whose time has come";
    // From 09:30 it is 1800 seconds to 10:00: the next time is aligned to the hour, not counted an
    // hour from now.
    EXPECT_EQ(due.d_nextBackupTime(), now + 1800) << "the next full hour";
    EXPECT_EQ(later.d_nextBackupTime(), now + 1);

    run.manager->perform(KRTaskRequest::byUser(KROrder::Stop, &due));
    // The stop request joins the queued backup instead of replacing it, so removing the profile
    // has two requests to drop.
    EXPECT_EQ(run.manager->pendingRequests(), 2u);
    run.manager->removeProfile(&due);
    EXPECT_EQ(run.manager->pendingRequests(), 0u) << "removing a profile drops its requests";
    // The other profile keeps its place in the schedule.
    EXPECT_EQ(run.manager->d_backupProfiles().size(), 1u);
}

TEST(TaskNames, ActionNamesAndTheUnknownAction)
{
    KRProfile profile(QStringLiteral("1"));
    KRTask upload(KRTask::Upload, &profile, nullptr, true, 0);
    KRTask download(KRTask::Download, &profile, nullptr, true, 0);
    KRTask stop(KRTask::Stop, &profile, nullptr, true, 0);
    // The flag selects the capital letter, and the suffix is joined to the verb. An empty suffix
    // leaves the bare verb, and an action without a verb ignores both.
    EXPECT_EQ(upload.getActionName(true, "ing"), "Uploading");
    EXPECT_EQ(upload.getActionName(false, "ed"), "uploaded");
    EXPECT_EQ(download.getActionName(true, ""), "Download");
    EXPECT_EQ(stop.getActionName(true, "ing"), "<unknown action>");

    auto files = std::make_unique<KRFileSet>(KRFileSet { "a.txt" });
    KRTask original(KRTask::Upload, &profile, std::move(files), false, 42);
    // Copying changes the source: the file set moves to the copy, and the original is left looking
    // like a full run. Read the files from the newest copy only.
    KRTask copy(original);
    EXPECT_EQ(original.d_includedFiles(), nullptr) << "the copy takes the file set over";
    // Stops the test before the pointer is dereferenced on the next line.
    ASSERT_NE(copy.d_includedFiles(), nullptr);
    EXPECT_EQ(*copy.d_includedFiles(), KRFileSet { "a.txt" });
    EXPECT_EQ(copy.d_time(), 42);
}

} // namespace
