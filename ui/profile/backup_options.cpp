/*
 * Packs the choices of the options sheet into the stored flag and second count, and turns the
 * stored numbers back into a minute and into words. It keeps no state: summary() builds on
 * frequencyWord(), and encode() makes what the others read.
 */
#include "ui/profile/backup_options.h"

#include "profiles/backup_schedule.h"

QString KRBackupOptions::frequencyWord(int flag)
{
    if (flag & KRBackupSchedule::hourlyBit)
        return QStringLiteral("hourly");
    switch (flag & 0xfe) {
    case 254:
        return QStringLiteral("daily");
    case 62:
        return QStringLiteral("weekdays");
    case 192:
        return QStringLiteral("weekend");
    default:
        return QStringLiteral("weekly");
    }
}

QString KRBackupOptions::summary(int flag, bool monitoring, bool snapshot)
{
    QString text = frequencyWord(flag);
    if (monitoring)
        text = QStringLiteral("full sync %1").arg(text);
    if (snapshot)
        text = QStringLiteral("%1 snapshot").arg(text);
    return text;
}

int KRBackupOptions::sheetMinute(int second)
{
    // The remainder keeps the sign in C++: -60 stays -60, becomes 3540 with the added hour and
    // gives 3540 / 300 * 5 = 55.
    int withinHour = second % 3600;
    if (withinHour < 0)
        withinHour += 3600;
    return withinHour / 300 * 5;
}

KRBackupOptions::Stored KRBackupOptions::encode(bool hourly, int minute, int64_t pickerSeconds, int days)
{
    int flag = 0;
    for (int i = 0; i < 7; ++i) {
        // Day i goes to bit i + 1, since bit 0 means hourly: Saturday, i = 5, adds 64.
        if (days & (1 << i))
            flag |= 2 << i;
    }
    int64_t second;
    if (hourly) {
        second = int64_t(minute) * 60;
        flag |= KRBackupSchedule::hourlyBit;
    } else {
        second = pickerSeconds;
    }
    // 86400 itself stays: it is midnight at the end of the day.
    if (second < 0)
        second = second % 86400 + 86400;
    if (second > 86400)
        second %= 86400;
    // The flag is 0 here when the schedule is daily and no day is on; it is then stored as every
    // day.
    return { flag == 0 ? KRBackupSchedule::everyDay : flag, int(second) };
}
