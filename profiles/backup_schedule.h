// The backup schedule of a Backup profile, encoded in two integers:
//
// flag   bit 0 set: hourly; clear: daily at a time of day. Bits 1..7: Monday..Sunday, read by the
//        daily schedule only (254 is every day).
// second hourly: seconds after the full hour; daily: seconds after local midnight (0..86400).
//
// Times are seconds since 1970 and are read in the process's local time zone.
#pragma once

#include <QString>
#include <cstdint>
#include <ctime>

class KRBackupSchedule {
public:
    static constexpr int hourlyBit = 1;
    static constexpr int everyDay = 254;

    // The next backup after the one at `previous` (0: none yet), not earlier than `now`.
    //
    // Hourly: this hour at the chosen minute and second, an hour later when that is not after
    // `previous`, and an hour later again when it is before `now`. Daily: today at the chosen
    // time, advanced a day at a time (by 86400 seconds, so across a daylight-saving change the
    // time of day moves by the change) until it is after `previous`, after `now` and on a chosen
    // weekday; after seven tries it is today's time seven days on.
    static int64_t nextBackupTime(int flag, int second, int64_t previous, int64_t now);

    // Whether the schedule plans any backup: hourly, or daily with at least one day ticked.
    static bool plansBackups(int flag);

    // What a Backup page and the status strip say about the schedule. `armed`: the profile is
    // started, so the scheduler runs its backups; `next` its next backup (0: none computed).
    // "Next backup: today 14:15", "... tomorrow 02:30", "... Wednesday 02:30" within the week,
    // "... next Monday 02:30" a week on; or why none is planned.
    static QString nextBackupText(bool armed, int flag, int64_t next, int64_t now);

    // The local calendar day of `seconds` as a count of days since 1970 (for telling today from
    // tomorrow), with the local time's fields in `local`.
    static int64_t localDay(int64_t seconds, std::tm* local);
    // "Sunday" .. "Saturday" for a tm_wday.
    static QString weekdayName(int weekday);
};
