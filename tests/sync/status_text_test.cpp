// The texts the user reads in the status line and balloon: rates, remaining times, file lists,
// and the icon state the status update chooses.
#include "sync/task.h"
#include "sync_fixture.h"

using namespace kestrune::test;

namespace {

TEST(StatusText, RatesAndRemainingTimes)
{
    const std::vector<std::pair<float, const char*>> rates = {
        { 2621440.0f, " 2.50MB/s" },
        { 1536000.0f, " 1.46MB/s" },
        { 1048577.0f, " 1.00MB/s" },
        { 1048576.0f, " 1024KB/s" },
        { 10240.0f, " 10KB/s" },
        { 1024.0f, " 1024B/s" },
        { 512.0f, " 512B/s" },
        { 0.0f, "" },
        { -5.0f, "" },
    };
    for (const auto& [rate, text] : rates)
        EXPECT_EQ(KRSyncManager::formatRate(rate), QString::fromLatin1(text)) << rate;

    const std::vector<std::pair<int64_t, const char*>> remaining = {
        { 0, " 00:00" },
        { 59, " 00:59" },
        { 3599, " 59:59" },
        { 3600, " 1:00:00" },
        { 86400, " 24:00:00" },
        { 86401, " 24H" },
        { 90000, " 25H" },
        { 10000000000LL, " 2777777H" },
    };
    for (const auto& [seconds, text] : remaining)
        EXPECT_EQ(KRSyncManager::formatRemaining(seconds), QString::fromLatin1(text)) << seconds;
}

TEST(StatusText, DescriptionsOfFileLists)
{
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
        EXPECT_EQ(KRSyncManager::getDescription(c.files), c.expected);
    }
}

TEST(StatusText, TruncateSplitsOnlyAtTheWholeSeparator)
{
    EXPECT_EQ(KRSyncManager::truncate("my-holiday_photo.2014 final.jpg"), "my-holiday_photo.2014 final.jpg");
    EXPECT_EQ(KRSyncManager::truncate("a ._-b"), "a ._-b") << "two pieces stay whole";
    EXPECT_EQ(KRSyncManager::truncate("a ._-b ._-c ._-d"), "a...d");
}

TEST(StatusUpdate, IconStateFollowsQueueAndScheduleAndKeepsTheError)
{
    SettableClock clock;
    ManagerUnderTest run(clock);
    run.manager->updateStatus();
    EXPECT_EQ(run.status.state, KRStatusView::Idle);
    EXPECT_LT(run.status.progress, 0);

    KRProfile backup(QStringLiteral("1"));
    backup.setD_mode(KRProfile::Backup);
    backup.setD_monitoring(false);
    run.manager->perform(QStringLiteral("BACKUP"), &backup, nullptr, true, 0);
    run.manager->updateStatus();
    EXPECT_EQ(run.status.state, KRStatusView::Scheduled) << "only backup profiles waiting";
    EXPECT_LT(run.status.progress, 0) << "the bar is hidden";

    run.status.state = KRStatusView::Error;
    run.manager->updateStatus();
    EXPECT_EQ(run.status.state, KRStatusView::Error) << "the error state stays until its alert ends";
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
    run.manager->perform(QStringLiteral("BACKUP"), &due, nullptr, true, 0);
    run.manager->perform(QStringLiteral("BACKUP"), &later, nullptr, true, 0);
    run.manager->perform(QStringLiteral("BACKUP"), &due, nullptr, true, 0);
    ASSERT_EQ(run.manager->d_backupProfiles().size(), 2u) << "a profile is scheduled once";
    EXPECT_EQ(run.manager->pendingRequests(), 0u) << "without monitoring the first backup waits for its time";

    const int64_t now = clock.nowSeconds();
    due.setD_nextBackupTime(now);
    later.setD_nextBackupTime(now + 1);
    run.manager->checkBackupProfiles();
    EXPECT_EQ(run.manager->pendingRequests(), 1u) << "only the profile whose time has come";
    EXPECT_EQ(due.d_nextBackupTime(), now + 1800) << "the next full hour";
    EXPECT_EQ(later.d_nextBackupTime(), now + 1);

    run.manager->perform(QStringLiteral("STOP"), &due, nullptr, true, 0);
    EXPECT_EQ(run.manager->pendingRequests(), 2u);
    run.manager->removeProfile(&due);
    EXPECT_EQ(run.manager->pendingRequests(), 0u) << "removing a profile drops its requests";
    EXPECT_EQ(run.manager->d_backupProfiles().size(), 1u);
}

TEST(TaskNames, ActionNamesAndTheUnknownAction)
{
    KRProfile profile(QStringLiteral("1"));
    KRTask upload(KRTask::Upload, &profile, nullptr, true, 0);
    KRTask download(KRTask::Download, &profile, nullptr, true, 0);
    KRTask stop(KRTask::Stop, &profile, nullptr, true, 0);
    EXPECT_EQ(upload.getActionName(true, "ing"), "Uploading");
    EXPECT_EQ(upload.getActionName(false, "ed"), "uploaded");
    EXPECT_EQ(download.getActionName(true, ""), "Download");
    EXPECT_EQ(stop.getActionName(true, "ing"), "<unknown action>");

    auto files = std::make_unique<KRFileSet>(KRFileSet { "a.txt" });
    KRTask original(KRTask::Upload, &profile, std::move(files), false, 42);
    KRTask copy(original);
    EXPECT_EQ(original.d_includedFiles(), nullptr) << "the copy takes the file set over";
    ASSERT_NE(copy.d_includedFiles(), nullptr);
    EXPECT_EQ(*copy.d_includedFiles(), KRFileSet { "a.txt" });
    EXPECT_EQ(copy.d_time(), 42);
}

} // namespace
