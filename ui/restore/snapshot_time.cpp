/*
 * Reads a snapshot's local time out of its folder name by position, and puts a time into words by
 * comparing calendar days.
 */
#include "ui/restore/snapshot_time.h"

#include "profiles/backup_schedule.h"
#include "rsync/snapshot_versions.h"

#include <ctime>

std::optional<int64_t> krSnapshotTime(const QString& name)
{
    if (!rsync::isSnapshotName(name.toStdString()))
        return std::nullopt;
    std::tm fields {};
    // The parts sit at fixed places: in "2024-1209-18" the year starts at 0, the month at 5, the
    // day at 7 and the hour at 10, which gives tm_year 124 and tm_mon 11.
    fields.tm_year = name.mid(0, 4).toInt() - 1900;
    fields.tm_mon = name.mid(5, 2).toInt() - 1;
    fields.tm_mday = name.mid(7, 2).toInt();
    fields.tm_hour = name.mid(10, 2).toInt();
    // -1 lets mktime work out whether summer time applied on that date.
    fields.tm_isdst = -1;
    // mktime writes its corrected fields back, so the asked ones are kept to compare with.
    const std::tm asked = fields;
    const time_t seconds = std::mktime(&fields);
    // mktime moves a 31 April or an hour 25 on to a real time instead of refusing it.
    if (seconds == static_cast<time_t>(-1) || fields.tm_mday != asked.tm_mday || fields.tm_mon != asked.tm_mon
        || fields.tm_year != asked.tm_year)
        return std::nullopt;
    return static_cast<int64_t>(seconds);
}

QString krSnapshotTimeText(int64_t when, int64_t now)
{
    static const char* const months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    std::tm nowFields {};
    std::tm fields {};
    // Counts calendar days, not spans of 24 hours: 23:00 seen at 01:00 the next morning is
    // "Yesterday 23:00". The two calls also fill the fields used below.
    const int64_t days = KRBackupSchedule::localDay(now, &nowFields) - KRBackupSchedule::localDay(when, &fields);
    const QString clock = QStringLiteral("%1:%2")
                              .arg(fields.tm_hour, 2, 10, QLatin1Char('0'))
                              .arg(fields.tm_min, 2, 10, QLatin1Char('0'));
    if (days == 0)
        return QStringLiteral("Today %1").arg(clock);
    if (days == 1)
        return QStringLiteral("Yesterday %1").arg(clock);
    QString day = QStringLiteral("%1 %2 %3")
                      .arg(KRBackupSchedule::weekdayName(fields.tm_wday).left(3))
                      .arg(fields.tm_mday)
                      .arg(QLatin1String(months[fields.tm_mon]));
    if (days < 0 || fields.tm_year != nowFields.tm_year)
        day += QStringLiteral(" %1").arg(fields.tm_year + 1900);
    return QStringLiteral("%1 %2").arg(day, clock);
}
