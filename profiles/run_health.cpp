/*
 * Turns a profile's stored run record into the texts and the overdue verdict that the page and the
 * tray show. fromStored and toStored convert the record from and to its dictionary through one
 * shared table of key names. assess combines the record with the schedule, and attentionOf and
 * menuLine word its result for one profile. The current time comes in as a parameter instead of
 * being read here.
 */
#include "profiles/run_health.h"

#include "profiles/backup_schedule.h"
#include "profiles/profile.h"

#include <ctime>

namespace {

// The positions matter: fromStored and toStored pick keys by index, so a new name belongs at the
// end and needs a line in both. After a rename, the values stored under the old name would read as
// defaults.
const char* const names[]
    = { "LastSuccess", "LastSuccessFiles", "LastFailure", "LastFailureText", "LastRunFailed", "OverdueNotified" };

// "today 14:00", "yesterday 14:00", "Monday 14:00" within the week, "2024-03-01 14:00" before.
QString whenText(int64_t then, int64_t now)
{
    std::tm nowFields {};
    std::tm fields {};
    // Calendar days are compared, not spans of 24 hours: a run at 23:50 seen at 00:10 is one day
    // back and reads "yesterday". The calls also fill the local time fields used below.
    const int64_t days = KRBackupSchedule::localDay(now, &nowFields) - KRBackupSchedule::localDay(then, &fields);
    QString day;
    // A time ahead of now gives a negative count and reads as today. Seven days back already gets
    // the full date, since its weekday name would be the same as today's.
    if (days <= 0)
        day = QStringLiteral("today");
    else if (days == 1)
        day = QStringLiteral("yesterday");
    else if (days < 7)
        day = KRBackupSchedule::weekdayName(fields.tm_wday);
    else
        day = QStringLiteral("%1-%2-%3")
                  .arg(fields.tm_year + 1900)
                  .arg(fields.tm_mon + 1, 2, 10, QLatin1Char('0'))
                  .arg(fields.tm_mday, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 %2:%3")
        .arg(day)
        .arg(fields.tm_hour, 2, 10, QLatin1Char('0'))
        .arg(fields.tm_min, 2, 10, QLatin1Char('0'));
}

// "just now", "5 min ago", "2 h ago", "3 days ago".
QString agoText(int64_t then, int64_t now)
{
    // A time ahead of now counts as age 0. The divisions below drop the remainder, so 7199 seconds
    // read as "1 h ago".
    const int64_t seconds = now > then ? now - then : 0;
    if (seconds < 60)
        return QStringLiteral("just now");
    if (seconds < 3600)
        return QStringLiteral("%1 min ago").arg(seconds / 60);
    if (seconds < 86400)
        return QStringLiteral("%1 h ago").arg(seconds / 3600);
    const int64_t days = seconds / 86400;
    return days == 1 ? QStringLiteral("1 day ago") : QStringLiteral("%1 days ago").arg(days);
}

QString filesText(int files)
{
    if (files <= 0)
        return QStringLiteral("nothing changed");
    return files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files);
}

// Works on the text form, because the INI store returns booleans as text. Text that is no number
// converts to 0, so "false", an empty value and a missing key are false.
bool boolOf(const QVariant& value)
{
    const QString text = value.toString().trimmed();
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text.toLongLong() != 0;
}

// Missing, unreadable and negative values become 0, which the record uses for "none yet".
int64_t secondsOf(const QVariant& value)
{
    bool ok = false;
    const qlonglong seconds = value.toString().trimmed().toLongLong(&ok);
    return ok && seconds > 0 ? seconds : 0;
}

} // namespace

const QStringList& KRRunHistory::storedKeys()
{
    static const QStringList keys = [] {
        QStringList list;
        for (const char* name : names)
            list.append(QLatin1String(name));
        return list;
    }();
    return keys;
}

KRRunHistory KRRunHistory::fromStored(const QVariantMap& stored)
{
    KRRunHistory history;
    history.lastSuccess = secondsOf(stored.value(QLatin1String(names[0])));
    history.lastSuccessFiles = qMax(0, stored.value(QLatin1String(names[1])).toString().trimmed().toInt());
    history.lastFailure = secondsOf(stored.value(QLatin1String(names[2])));
    history.lastFailureText = stored.value(QLatin1String(names[3])).toString();
    // The flag counts only together with a failure time, so lastFailure has to be read first.
    // Otherwise a record without that time would be shown as having failed in 1970.
    history.lastRunFailed = history.lastFailure != 0 && boolOf(stored.value(QLatin1String(names[4])));
    history.overdueNotified = secondsOf(stored.value(QLatin1String(names[5])));
    return history;
}

QList<QPair<QString, QVariant>> KRRunHistory::toStored() const
{
    return {
        { QLatin1String(names[0]), QVariant::fromValue<qlonglong>(lastSuccess) },
        { QLatin1String(names[1]), lastSuccessFiles },
        { QLatin1String(names[2]), QVariant::fromValue<qlonglong>(lastFailure) },
        { QLatin1String(names[3]), lastFailureText },
        { QLatin1String(names[4]), lastRunFailed },
        { QLatin1String(names[5]), QVariant::fromValue<qlonglong>(overdueNotified) },
    };
}

QString KRRunHealth::lastRunText(const KRRunHistory& history, bool backup, int64_t now)
{
    const QString noun = backup ? QStringLiteral("backup") : QStringLiteral("run");
    // A failure is told first, even when an older success is on record.
    if (history.lastRunFailed) {
        QString reason = history.lastFailureText.trimmed();
        if (reason.isEmpty())
            reason = QStringLiteral("no reason was given");
        // This form of arg replaces all markers in one pass, so a "%1" inside the reason stays as
        // it is. Chained calls would substitute into it.
        return QStringLiteral("Last %1 failed %2: %3").arg(noun, agoText(history.lastFailure, now), reason);
    }
    if (history.lastSuccess == 0)
        return backup ? QStringLiteral("No backup yet") : QStringLiteral("Not run yet");
    return QStringLiteral("Last %1: %2 (%3)")
        .arg(noun, whenText(history.lastSuccess, now), filesText(history.lastSuccessFiles));
}

std::optional<int64_t> KRRunHealth::overdueAfter(int flag)
{
    if (!KRBackupSchedule::plansBackups(flag))
        return std::nullopt;
    // The hourly bit takes precedence over the ticked days.
    if (flag & KRBackupSchedule::hourlyBit)
        return 2 * 3600;
    // Bits 1..7: Monday..Sunday. The longest gap from one ticked day to the next, round the week.
    int longest = 0;
    for (int day = 0; day < 7; ++day) {
        if (!(flag & (2 << day)))
            continue;
        int gap = 1;
        // The search ends at gap 7 at the latest, back at the ticked day itself. Monday and
        // Thursday (2 | 16 = 18) give gaps 3 and 4, so the limit becomes 2 * 4 * 86400 = 691200
        // seconds, or 8 days.
        while (!(flag & (2 << ((day + gap) % 7))))
            ++gap;
        longest = qMax(longest, gap);
    }
    return int64_t(2) * longest * 86400;
}

std::optional<int64_t> KRRunHealth::overdueSince(int flag, int64_t lastSuccess, int64_t since, int64_t now)
{
    const std::optional<int64_t> after = overdueAfter(flag);
    const int64_t from = lastSuccess != 0 ? lastSuccess : since;
    // Reaching the limit counts as overdue: on an hourly schedule with a success at 10000, now =
    // 17199 gives none and 17200 gives 17200. A start of 0 must stop here, or the limit would
    // count from 1970.
    if (!after || from == 0 || now < from + *after)
        return std::nullopt;
    return from + *after;
}

// Decides only and records nothing, so the caller has to store the time of a notice. One given at
// 100000 holds back the next until 186400.
bool KRRunHealth::shouldNotifyOverdue(int64_t lastNotified, int64_t now)
{
    // A clock set back behind the last notice counts as a day gone, so that it cannot silence
    // the notices for good.
    return lastNotified == 0 || now - lastNotified >= 86400 || now < lastNotified;
}

QString KRRunHealth::overdueText(int64_t lastSuccess, int64_t now)
{
    if (lastSuccess == 0)
        return QStringLiteral("no backup yet");
    return QStringLiteral("no backup since %1").arg(whenText(lastSuccess, now));
}

KRRunHealth::Assessment KRRunHealth::assess(const KRProfile& profile, int64_t now)
{
    const KRRunHistory& history = profile.d_runHistory();
    const bool scheduled = profile.d_mode() == KRProfile::Backup;
    Assessment assessment;
    assessment.failed = history.lastRunFailed;
    // With 0 as the arming time, a profile that has no success yet is not reported as overdue
    // here.
    if (scheduled && profile.d_isRunning())
        assessment.overdueSince = overdueSince(profile.d_backupFlag(), history.lastSuccess, 0, now);
    // A failure takes the summary even when the backups are overdue too; overdueSince stays set
    // beside it.
    if (assessment.failed)
        assessment.summary
            = QStringLiteral("last %1 failed %2")
                  .arg(scheduled ? QStringLiteral("backup") : QStringLiteral("run"), agoText(history.lastFailure, now));
    else if (assessment.overdueSince)
        assessment.summary = overdueText(history.lastSuccess, now);
    return assessment;
}

QString KRRunHealth::attentionOf(const KRProfile& profile, int64_t now)
{
    const Assessment assessment = assess(profile, now);
    if (!assessment.unhealthy())
        return QString();
    return QStringLiteral("%1: %2").arg(profile.getDisplayName(), assessment.summary);
}

QString KRRunHealth::menuLine(const KRProfile& profile, int64_t now)
{
    const Assessment assessment = assess(profile, now);
    QString state = assessment.unhealthy()
        ? assessment.summary
        : lastRunText(profile.d_runHistory(), profile.d_mode() == KRProfile::Backup, now);
    // lastRunText begins with a capital, but here its text follows the dash in mid-line.
    if (!state.isEmpty())
        state[0] = state[0].toLower();
    return QStringLiteral("%1 — %2").arg(profile.getDisplayName(), state);
}
