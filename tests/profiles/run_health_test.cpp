// The record of a profile's runs across a reload, the texts the page shows about them and the
// rules of an overdue backup and its once-a-day notice.
#include "profiles/profile.h"
#include "profiles/run_health.h"
#include "profiles/settings_store.h"
#include "support/local_time.h"
#include "support/scoped_environment.h"

#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>

namespace {

using kestrune::test::at;
// Expected texts contain local clock times and weekdays, so they hold only in this zone; the
// offsets in the test times match it.
constexpr const char* zone = kestrune::test::centralEuropeanZone;

class RunHealthTest : public testing::Test {
protected:
    // Set once for the whole suite and reset after its last test, so that other suites in the same
    // program do not run in this zone.
    static void SetUpTestSuite() { timeZone = std::make_unique<kestrune::test::ScopedTimeZone>(zone); }
    static void TearDownTestSuite() { timeZone.reset(); }

    static inline std::unique_ptr<kestrune::test::ScopedTimeZone> timeZone;
};

KRRunHistory succeeded(const char* when, int files)
{
    KRRunHistory history;
    history.lastSuccess = at(when);
    history.lastSuccessFiles = files;
    return history;
}

// The flag, not the two times, says how the last run ended. Without a last success the field stays
// at its default, which stands for none.
KRRunHistory failed(const char* when, const char* reason, const char* lastSuccess = nullptr)
{
    KRRunHistory history;
    if (lastSuccess)
        history.lastSuccess = at(lastSuccess);
    history.lastFailure = at(when);
    history.lastFailureText = QString::fromUtf8(reason);
    history.lastRunFailed = true;
    return history;
}

// 2024-03-14 is a Thursday.
TEST_F(RunHealthTest, TheLastRunIsToldByDayOrByHowLongAgo)
{
    const char* const now = "2024-03-14T16:30:00+01:00";
    struct Case {
        const char* name;
        KRRunHistory history;
        bool backup;
        const char* text;
    };
    // Successes go by calendar day: 23:59 on the 13th is yesterday though less than 17 hours ago.
    // Exactly a week back the weekday would be today's own name, so a date is shown instead.
    // Failures go by elapsed time, rounded down: 2 hours 20 minutes reads as 2 h. A reason made of
    // blanks counts as none.
    const Case cases[] = {
        { "never run, backup", {}, true, "No backup yet" },
        { "never run, one-time", {}, false, "Not run yet" },
        { "today", succeeded("2024-03-14T14:00:00+01:00", 3), true, "Last backup: today 14:00 (3 files)" },
        { "one file, one-time", succeeded("2024-03-14T09:05:00+01:00", 1), false, "Last run: today 09:05 (1 file)" },
        { "nothing transferred", succeeded("2024-03-14T00:00:00+01:00", 0), true,
            "Last backup: today 00:00 (nothing changed)" },
        { "yesterday just before midnight", succeeded("2024-03-13T23:59:00+01:00", 2), true,
            "Last backup: yesterday 23:59 (2 files)" },
        { "within the week: weekday", succeeded("2024-03-09T08:00:00+01:00", 2), true,
            "Last backup: Saturday 08:00 (2 files)" },
        { "a week ago: date", succeeded("2024-03-07T08:00:00+01:00", 2), true,
            "Last backup: 2024-03-07 08:00 (2 files)" },
        { "failed seconds ago", failed("2024-03-14T16:29:30+01:00", "Connection refused"), true,
            "Last backup failed just now: Connection refused" },
        { "failed minutes ago", failed("2024-03-14T16:25:00+01:00", "Connection refused"), false,
            "Last run failed 5 min ago: Connection refused" },
        { "failed hours ago after a success",
            failed("2024-03-14T14:10:00+01:00", "the server refused the password", "2024-03-14T14:00:00+01:00"), true,
            "Last backup failed 2 h ago: the server refused the password" },
        { "failed a day ago", failed("2024-03-13T16:00:00+01:00", "x"), true, "Last backup failed 1 day ago: x" },
        { "failed days ago", failed("2024-03-10T16:00:00+01:00", "x"), true, "Last backup failed 4 days ago: x" },
        { "failed without words", failed("2024-03-14T16:00:00+01:00", " "), true,
            "Last backup failed 30 min ago: no reason was given" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(KRRunHealth::lastRunText(c.history, c.backup, at(now)).toStdString(), c.text) << c.name;
}

TEST_F(RunHealthTest, ABackupIsOverdueAfterTwiceItsInterval)
{
    constexpr int hourly = 1;
    // One bit per weekday, from 2 for Monday to 128 for Sunday, which add up to 254. The value 1
    // is left for the hourly schedule.
    constexpr int everyDay = 254;
    constexpr int monday = 2;
    constexpr int friday = 32;
    const char* const last = "2024-03-11T10:00:00+01:00"; // a Monday
    struct Case {
        const char* name;
        int flag;
        const char* lastSuccess; // nullptr: none yet
        const char* armed; // nullptr: unknown
        const char* now;
        const char* overdueSince; // nullptr: not overdue
    };
    // The limit is twice the longest gap between scheduled days, and reaching it exactly counts as
    // overdue. Monday and Friday lie 4 and 3 days apart, so the limit is 8 days: from the 11th at
    // 10:00 to the 19th at 10:00. With no day ticked there is no gap and no limit.
    const Case cases[] = {
        { "hourly, just under 2 h", hourly, last, nullptr, "2024-03-11T11:59:59+01:00", nullptr },
        { "hourly, at 2 h", hourly, last, nullptr, "2024-03-11T12:00:00+01:00", "2024-03-11T12:00:00+01:00" },
        { "daily every day, a day and a half", everyDay, last, nullptr, "2024-03-12T22:00:00+01:00", nullptr },
        { "daily every day, two days", everyDay, last, nullptr, "2024-03-13T10:00:00+01:00",
            "2024-03-13T10:00:00+01:00" },
        { "Monday and Friday: the longest gap is 4 days", monday | friday, last, nullptr, "2024-03-19T09:00:00+01:00",
            nullptr },
        { "Monday and Friday: overdue after 8 days", monday | friday, last, nullptr, "2024-03-19T10:00:00+01:00",
            "2024-03-19T10:00:00+01:00" },
        { "Monday only: 14 days", monday, last, nullptr, "2024-03-24T10:00:00+01:00", nullptr },
        { "no day ticked: never", 0, last, nullptr, "2025-01-01T00:00:00+01:00", nullptr },
        { "never succeeded, armed long ago", everyDay, nullptr, last, "2024-03-13T10:00:00+01:00",
            "2024-03-13T10:00:00+01:00" },
        { "never succeeded, nothing known", everyDay, nullptr, nullptr, "2025-01-01T00:00:00+01:00", nullptr },
    };
    for (const Case& c : cases) {
        // Zero stands for unknown. Without a success the time of arming is used as the start, and
        // when both are zero nothing can be called overdue.
        const auto since = KRRunHealth::overdueSince(
            c.flag, c.lastSuccess ? at(c.lastSuccess) : 0, c.armed ? at(c.armed) : 0, at(c.now));
        if (c.overdueSince) {
            ASSERT_TRUE(since) << c.name;
            EXPECT_EQ(*since, at(c.overdueSince)) << c.name;
        } else {
            EXPECT_FALSE(since) << c.name;
        }
    }
    // Three days lie between the two times, so the text names the weekday, as the last run text
    // does within a week.
    EXPECT_EQ(KRRunHealth::overdueText(at(last), at("2024-03-14T16:30:00+01:00")).toStdString(),
        "no backup since Monday 10:00");
}

TEST_F(RunHealthTest, AnOverdueProfileIsToldAtMostOnceADay)
{
    const int64_t noticed = at("2024-03-14T08:00:00+01:00");
    struct Case {
        const char* name;
        int64_t lastNotified;
        int64_t now;
        bool notify;
    };
    // The wait is 24 hours from the last notice, not until the next date: 07:59:59 on the
    // following day is still too early. A last notice in the future means the clock was set back,
    // and telling again avoids silence until the clock catches up.
    const Case cases[] = {
        { "never told", 0, noticed, true },
        { "the next check, 10 s on", noticed, noticed + 10, false },
        { "an hour on (a retry)", noticed, noticed + 3600, false },
        { "the next day, early", noticed, at("2024-03-15T07:59:59+01:00"), false },
        { "24 hours on", noticed, at("2024-03-15T08:00:00+01:00"), true },
        { "the clock set back", noticed, noticed - 3600, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(KRRunHealth::shouldNotifyOverdue(c.lastNotified, c.now), c.notify) << c.name;
}

TEST_F(RunHealthTest, TheRecordSurvivesAReloadAndOldProfilesReadAsNeverRun)
{
    // A dictionary with a mode but no run record, as a profile has that never ran.
    KRSettingsStore().setDictionary(QStringLiteral("Profile_7"), { { QStringLiteral("Mode"), 1 } });
    KRProfile old(QStringLiteral("7"));
    old.loadFromDefaults();
    EXPECT_EQ(old.d_runHistory(), KRRunHistory());

    int changes = 0;
    QObject::connect(&old, &KRProfile::runHistoryChanged, [&] { ++changes; });
    old.recordSuccess(1000, 3);
    // The comma is deliberate: unquoted in an INI file it would turn the text into a list.
    old.recordFailure(2000, QStringLiteral("Connection refused, on port 1"));
    old.recordOverdueNotice(3000);
    EXPECT_EQ(changes, 3);
    KRProfile reloaded(QStringLiteral("7"));
    reloaded.loadFromDefaults();
    // Nothing was saved explicitly in between, so recording a run must write it to the settings by
    // itself.
    EXPECT_EQ(reloaded.d_runHistory(), old.d_runHistory());
    EXPECT_TRUE(reloaded.d_runHistory().lastRunFailed);
    EXPECT_EQ(reloaded.d_runHistory().lastSuccessFiles, 3);

    // A success with no files still counts: it clears the failed flag but keeps the text and time
    // of the last failure.
    reloaded.recordSuccess(4000, 0);
    KRProfile again(QStringLiteral("7"));
    again.loadFromDefaults();
    EXPECT_FALSE(again.d_runHistory().lastRunFailed);
    EXPECT_EQ(again.d_runHistory().lastFailureText, QStringLiteral("Connection refused, on port 1"));

    // A save of the page's values leaves the record alone; removing the profile removes it.
    again.saveToDefaults();
    KRProfile afterSave(QStringLiteral("7"));
    afterSave.loadFromDefaults();
    EXPECT_EQ(afterSave.d_runHistory().lastSuccess, 4000);
    afterSave.remove();
    EXPECT_FALSE(KRSettingsStore().dictionary(QStringLiteral("LastRuns_7")));
    // A run that ends after the removal leaves nothing for a later profile of the same identifier.
    afterSave.recordFailure(5000, QStringLiteral("late"));
    EXPECT_FALSE(KRSettingsStore().dictionary(QStringLiteral("LastRuns_7")));
    KRRunHistory stale;
    stale.lastSuccess = 9;
    KRSettingsStore().setDictionary(QStringLiteral("LastRuns_1"), stale.toStored());
    // With the list gone, 1 is the smallest free identifier, the one the planted record belongs
    // to.
    KRSettingsStore().remove(QStringLiteral("Profiles"));
    const std::unique_ptr<KRProfile> fresh = KRProfile::initWithID(QString());
    // Under another identifier the checks below would pass without touching the planted record.
    ASSERT_EQ(fresh->d_id(), QStringLiteral("1"));
    EXPECT_EQ(fresh->d_runHistory(), KRRunHistory());
    // The old record must be deleted and not just ignored, or the next load of this new profile
    // would show runs it never made.
    EXPECT_FALSE(KRSettingsStore().dictionary(QStringLiteral("LastRuns_1")));
}

} // namespace
