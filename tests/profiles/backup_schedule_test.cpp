/*
 * Checks the next backup time computed from a flag word, a number of seconds and the previous and
 * current times, then the sentence shown for it, and finally the profile that stores it. Cases are
 * written as instants with their UTC offset and compared as seconds, while the schedule itself
 * works in local time, so the suite runs in one Central European zone. The profile test sets its
 * own clock and never waits.
 */
#include "profiles/backup_schedule.h"
#include "profiles/profile.h"
#include "rsync/clock.h"
#include "support/local_time.h"
#include "support/scoped_environment.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>

namespace {

using kestrune::test::at;
constexpr const char* zone = kestrune::test::centralEuropeanZone;

// Used for failure messages only. The zone abbreviation tells apart the two passes of the hour
// that repeats in autumn.
std::string localText(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local {};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S %Z", &local);
    return text;
}

class BackupScheduleTest : public testing::Test {
protected:
    // The time zone belongs to the whole process, so it is held from the first test of the suite
    // to the last.
    static void SetUpTestSuite() { timeZone = std::make_unique<kestrune::test::ScopedTimeZone>(zone); }
    static void TearDownTestSuite() { timeZone.reset(); }

    static inline std::unique_ptr<kestrune::test::ScopedTimeZone> timeZone;
};

// Bits of the flag: 1 selects the hourly schedule and each weekday has its own bit, so monday |
// wednesday is 10. The hourly bit wins over any days, as the case with 255 shows.
constexpr int hourly = 1;
constexpr int monday = 2;
constexpr int wednesday = 8;

// 2024-03-11 is a Monday; summer time began on 2024-03-31 and ended on 2024-10-27.
TEST_F(BackupScheduleTest, NextTimeFollowsTheScheduleRules)
{
    struct Case {
        const char* name;
        int flag;
        // Counted from the start of the hour for an hourly schedule and from midnight for a daily
        // one: 15 * 60 is a quarter past, 9000 is 02:30.
        int second;
        const char* previous; // nullptr: none yet
        const char* now;
        const char* next;
    };
    // An hourly time equal to now is accepted, a daily one must be later. Daily times are seconds
    // elapsed since local midnight: on 2024-03-31, 9000 seconds after 00:00+01:00 is 02:30+01:00,
    // which the clock shows as 03:30+02:00. On 2024-10-27, four hours after 00:00+02:00 is
    // 03:00+01:00. Hourly steps also follow elapsed time, so a quarter past two comes round twice
    // that night.
    const Case cases[] = {
        { "hourly: this hour's time has passed", hourly, 15 * 60, nullptr, "2024-03-12T10:20:00+01:00",
            "2024-03-12T11:15:00+01:00" },
        { "hourly: recomputed right after the queued backup", hourly, 15 * 60, "2024-03-12T11:15:00+01:00",
            "2024-03-12T11:15:05+01:00", "2024-03-12T12:15:00+01:00" },
        { "hourly: exactly now is not in the past", hourly, 0, nullptr, "2024-03-12T10:00:00+01:00",
            "2024-03-12T10:00:00+01:00" },
        { "hourly: later this hour", hourly, 45 * 60, nullptr, "2024-03-12T10:20:00+01:00",
            "2024-03-12T10:45:00+01:00" },
        { "hourly: seconds of the stored value count", hourly, 57 * 60 + 30, nullptr, "2024-03-12T10:58:00+01:00",
            "2024-03-12T11:57:30+01:00" },
        { "hourly: day bits are ignored", 255, 15 * 60, nullptr, "2024-03-12T10:20:00+01:00",
            "2024-03-12T11:15:00+01:00" },
        { "daily: next chosen weekday", monday | wednesday, 9000, nullptr, "2024-03-12T10:00:00+01:00",
            "2024-03-13T02:30:00+01:00" },
        { "daily: later today", monday | wednesday, 9000, nullptr, "2024-03-11T02:00:00+01:00",
            "2024-03-11T02:30:00+01:00" },
        { "daily: exactly now must be later", monday | wednesday, 9000, nullptr, "2024-03-11T02:30:00+01:00",
            "2024-03-13T02:30:00+01:00" },
        { "daily: after the previous backup", monday | wednesday, 9000, "2024-03-13T02:30:00+01:00",
            "2024-03-13T02:30:05+01:00", "2024-03-18T02:30:00+01:00" },
        { "daily: no day chosen gives a week ahead", 0, 9000, nullptr, "2024-03-12T10:00:00+01:00",
            "2024-03-19T02:30:00+01:00" },
        { "daily: 86400 is midnight at the start of the day", KRBackupSchedule::everyDay, 86400, nullptr,
            "2024-03-12T10:00:00+01:00", "2024-03-13T00:00:00+01:00" },
        { "daily: into summer time the time moves by the change", KRBackupSchedule::everyDay, 9000, nullptr,
            "2024-03-30T10:00:00+01:00", "2024-03-31T03:30:00+02:00" },
        { "daily: out of summer time the time moves by the change", KRBackupSchedule::everyDay, 4 * 3600, nullptr,
            "2024-10-26T12:00:00+02:00", "2024-10-27T03:00:00+01:00" },
        { "hourly: first pass of the repeated hour", hourly, 15 * 60, nullptr, "2024-10-27T02:20:00+02:00",
            "2024-10-27T02:15:00+01:00" },
        { "hourly: second pass of the repeated hour", hourly, 15 * 60, nullptr, "2024-10-27T02:20:00+01:00",
            "2024-10-27T03:15:00+01:00" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A previous time of 0 stands for no backup yet.
        const int64_t next
            = KRBackupSchedule::nextBackupTime(c.flag, c.second, c.previous ? at(c.previous) : 0, at(c.now));
        EXPECT_EQ(next, at(c.next)) << "got " << localText(next) << ", expected " << localText(at(c.next));
    }
}

// The schedule line of a Backup page and the status strip, from the schedule and the next time
// computed for it.
TEST_F(BackupScheduleTest, NextBackupTextNamesTheDayAndTimeOrWhyNoneIsPlanned)
{
    struct Case {
        const char* name;
        bool armed;
        int flag;
        int second;
        const char* now;
        const char* text;
    };
    // "Today" and "tomorrow" go by the calendar, not by hours: from 23:20, a backup at 00:15 is
    // tomorrow though only 55 minutes away. A time that falls on today's weekday a week later is
    // "next Monday", so it cannot be read as today.
    const Case cases[] = {
        { "not started", false, hourly, 15 * 60, "2024-03-12T10:20:00+01:00", "Not scheduled until you press Start" },
        { "no day ticked", true, 0, 9000, "2024-03-12T10:20:00+01:00",
            "No backup planned: no day is ticked in the backup options" },
        { "hourly, later today", true, hourly, 15 * 60, "2024-03-12T10:20:00+01:00", "Next backup: today 11:15" },
        { "hourly, across midnight", true, hourly, 15 * 60, "2024-03-12T23:20:00+01:00",
            "Next backup: tomorrow 00:15" },
        { "daily, later today", true, monday | wednesday, 9000, "2024-03-11T02:00:00+01:00",
            "Next backup: today 02:30" },
        { "daily, tomorrow", true, monday | wednesday, 9000, "2024-03-12T10:00:00+01:00",
            "Next backup: tomorrow 02:30" },
        { "daily, a weekday this week", true, monday | wednesday, 9000, "2024-03-13T10:00:00+01:00",
            "Next backup: Monday 02:30" },
        { "daily, the same weekday a week on", true, monday, 9000, "2024-03-11T03:00:00+01:00",
            "Next backup: next Monday 02:30" },
        { "daily, midnight at the end of the day", true, KRBackupSchedule::everyDay, 86400, "2024-03-12T10:00:00+01:00",
            "Next backup: tomorrow 00:00" },
        { "daily, into summer time", true, KRBackupSchedule::everyDay, 9000, "2024-03-30T10:00:00+01:00",
            "Next backup: tomorrow 03:30" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t now = at(c.now);
        // Computed even for a profile that is not started or has no day ticked. With no day the
        // result is a time about a week ahead, so the text has to go by the armed state and the
        // flag before it trusts the time.
        const int64_t next = KRBackupSchedule::nextBackupTime(c.flag, c.second, 0, now);
        EXPECT_EQ(KRBackupSchedule::nextBackupText(c.armed, c.flag, next, now).toStdString(), c.text);
    }
    // Armed and hourly, but with 0 as the next time: nothing has been computed, which gets a
    // wording of its own.
    EXPECT_EQ(KRBackupSchedule::nextBackupText(true, hourly, 0, at("2024-03-12T10:20:00+01:00")),
        QStringLiteral("No backup planned yet"));
}

// Time moves only when a test sets `seconds`; sleeping returns at once and does not advance it.
class SteppedClock : public rsync::Clock {
public:
    int64_t nowMicros() override { return seconds * 1000000; }
    void sleepMillis(int) override { }
    int64_t seconds = 0;
};

TEST_F(BackupScheduleTest, ProfileSchedulesFromStartAndAfterEachQueuedBackup)
{
    SteppedClock clock;
    KRProfile profile;
    profile.setD_mode(KRProfile::Backup);
    profile.setD_backupFlag(hourly);
    profile.setD_backupSecond(15 * 60);

    clock.seconds = at("2024-03-12T10:20:00+01:00");
    profile.start(clock);
    EXPECT_EQ(profile.d_nextBackupTime(), at("2024-03-12T11:15:00+01:00"));

    // Five seconds after the planned time, as when the backup has just been queued. The result
    // must move on to 12:15 and not name 11:15 again.
    clock.seconds = at("2024-03-12T11:15:05+01:00");
    profile.calculateNextBackupTime(clock);
    EXPECT_EQ(profile.d_nextBackupTime(), at("2024-03-12T12:15:00+01:00"));

    // A restart schedules from the clock again, whatever was computed before.
    profile.stop();
    // The stored 12:15 is hours old by now. The hours missed while stopped are not caught up:
    // 16:15 has passed, so 17:15 is next.
    clock.seconds = at("2024-03-12T16:40:00+01:00");
    profile.start(clock);
    EXPECT_EQ(profile.d_nextBackupTime(), at("2024-03-12T17:15:00+01:00"));
}

} // namespace
