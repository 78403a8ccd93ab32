#include "profiles/backup_schedule.h"

#include <ctime>

namespace {

constexpr int64_t secondsPerDay = 86400;

int64_t hourlyTime(int second, int64_t previous, int64_t now, const std::tm& local)
{
    // The start of this hour, found from now's own minute and second so that the hour repeated
    // when the clocks go back is the one we are in.
    const int64_t hourStart = now - local.tm_min * 60 - local.tm_sec;
    int64_t t = hourStart + ((second / 60) % 60) * 60 + second % 60;
    if (previous != 0 && t <= previous)
        t += 3600;
    if (t < now)
        t += 3600;
    return t;
}

int64_t dailyTime(int flag, int second, int64_t previous, int64_t now, const std::tm& local)
{
    const int weekday = (local.tm_wday + 6) % 7;
    std::tm today = local;
    today.tm_hour = (second / 3600) % 24;
    today.tm_min = (second / 60) % 60;
    today.tm_sec = second % 60;
    today.tm_isdst = -1;
    int64_t t = std::mktime(&today);
    for (int i = 0; i < 7; ++i) {
        const bool dayChosen = flag & (1 << ((weekday + i) % 7 + 1));
        if ((previous == 0 || t > previous) && dayChosen && t > now)
            break;
        t += secondsPerDay;
    }
    return t;
}

} // namespace

int64_t KRBackupSchedule::nextBackupTime(int flag, int second, int64_t previous, int64_t now)
{
    const std::time_t clock = static_cast<std::time_t>(now);
    std::tm local {};
    localtime_r(&clock, &local);
    if (flag & hourlyBit)
        return hourlyTime(second, previous, now, local);
    return dailyTime(flag, second, previous, now, local);
}

bool KRBackupSchedule::plansBackups(int flag)
{
    return (flag & hourlyBit) || (flag & everyDay);
}

int64_t KRBackupSchedule::localDay(int64_t seconds, std::tm* local)
{
    const std::time_t clock = static_cast<std::time_t>(seconds);
    localtime_r(&clock, local);
    std::tm date {};
    date.tm_year = local->tm_year;
    date.tm_mon = local->tm_mon;
    date.tm_mday = local->tm_mday;
    return static_cast<int64_t>(timegm(&date)) / secondsPerDay;
}

QString KRBackupSchedule::weekdayName(int weekday)
{
    static const char* const weekdays[7]
        = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" };
    return QLatin1String(weekdays[((weekday % 7) + 7) % 7]);
}

QString KRBackupSchedule::nextBackupText(bool armed, int flag, int64_t next, int64_t now)
{
    if (!armed)
        return QStringLiteral("Not scheduled until you press Start");
    if (!plansBackups(flag))
        return QStringLiteral("No backup planned: no day is ticked in the backup options");
    if (next == 0)
        return QStringLiteral("No backup planned yet");
    std::tm today {};
    std::tm then {};
    const int64_t days = localDay(next, &then) - localDay(now, &today);
    QString day;
    if (days <= 0)
        day = QStringLiteral("today");
    else if (days == 1)
        day = QStringLiteral("tomorrow");
    else if (days < 7)
        day = weekdayName(then.tm_wday);
    else
        day = QStringLiteral("next %1").arg(weekdayName(then.tm_wday));
    return QStringLiteral("Next backup: %1 %2:%3")
        .arg(day)
        .arg(then.tm_hour, 2, 10, QLatin1Char('0'))
        .arg(then.tm_min, 2, 10, QLatin1Char('0'));
}
