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
