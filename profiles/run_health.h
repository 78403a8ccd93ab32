// How a profile's runs have gone: the last run that succeeded and the last that failed, kept in
// the settings store as the dictionary "LastRuns_<id>" beside "Profile_<id>" (the page never
// edits them, so a save of the page leaves them alone). Old profiles have no such dictionary and
// read as never run.
//
// The texts the page and the tray show about it and the rules of an overdue backup are pure
// functions of the record, the schedule and the time, so that every case can be checked without a
// run. Times are seconds since 1970, read in the process's local time zone.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <optional>

class KRProfile;

struct KRRunHistory {
    // The end of the last run that succeeded; 0: none yet.
    int64_t lastSuccess = 0;
    // The files it transferred.
    int lastSuccessFiles = 0;
    // The end of the last run that failed (a cancel is no failure); 0: none yet.
    int64_t lastFailure = 0;
    // What failed, in the words the user was told.
    QString lastFailureText;
    // The last run that ended failed (a success since clears it).
    bool lastRunFailed = false;
    // When the user was last told that the profile is overdue; 0: never.
    int64_t overdueNotified = 0;

    bool operator==(const KRRunHistory&) const = default;

    // The keys of "LastRuns_<id>", in the order they are written.
    static const QStringList& storedKeys();
    // Missing or unreadable keys keep their defaults.
    static KRRunHistory fromStored(const QVariantMap& stored);
    QList<QPair<QString, QVariant>> toStored() const;
};

namespace KRRunHealth {

// What the page says about the last run. `backup`: Backup and Auto Upload ("Last backup"),
// otherwise "Last run". "Last backup: today 14:00 (3 files)", "... yesterday 09:05 (1 file)",
// "... Monday ..." within the week, "... 2024-03-01 ..." before; after a failure "Last backup
// failed 2 h ago: <reason>" ("just now", "5 min ago", "2 h ago", "3 days ago"); "No backup yet".
QString lastRunText(const KRRunHistory& history, bool backup, int64_t now);

// The longest the schedule `flag` (backup_schedule.h) may go without a completed backup before
// it is overdue: twice its interval (hourly: 2 h; daily: twice the longest gap between ticked
// days, so 2 days with every day ticked, 14 with one). None when the schedule plans no backup.
std::optional<int64_t> overdueAfter(int flag);

// Since when an armed Backup profile with schedule `flag` is overdue at `now`: its last success
// plus overdueAfter(flag). None while it is not overdue, without a schedule, or before its first
// success (`since`, when the profile's schedule was armed, stands in for it then; 0: unknown).
std::optional<int64_t> overdueSince(int flag, int64_t lastSuccess, int64_t since, int64_t now);

// Whether to tell the user (one desktop notification) that the profile is overdue, given when it
// was last told: at most once in 24 hours, whatever the number of retries or checks.
bool shouldNotifyOverdue(int64_t lastNotified, int64_t now);

// "no backup since Monday 14:00" (the same day words as lastRunText), for the notification and
// the tray's tool tip; "no backup yet" without a success.
QString overdueText(int64_t lastSuccess, int64_t now);

// How a profile stands at `now`: unhealthy when its last run failed or, for an armed Backup or
// Auto Upload profile, when its backups are overdue.
struct Assessment {
    bool failed = false;
    std::optional<int64_t> overdueSince;
    // For the tray's tool tip, after the profile's name: "last backup failed 2 h ago", "no backup
    // since Monday 10:00"; empty while healthy.
    QString summary;

    bool unhealthy() const { return failed || overdueSince.has_value(); }
};
Assessment assess(const KRProfile& profile, int64_t now);

// The line the tray's tool tip shows for the first unhealthy profile of `profiles`, "Documents:
// last backup failed 2 h ago"; empty when all are healthy.
template <typename Profiles> QString attention(const Profiles& profiles, int64_t now);
QString attentionOf(const KRProfile& profile, int64_t now);
// The profile's line in the tray menu: "Documents — last backup: today 14:00 (3 files)", or what
// needs attention ("Documents — last backup failed 2 h ago", "Photos — no backup since Monday
// 10:00").
QString menuLine(const KRProfile& profile, int64_t now);

} // namespace KRRunHealth

template <typename Profiles> QString KRRunHealth::attention(const Profiles& profiles, int64_t now)
{
    for (const auto& profile : profiles) {
        QString text = attentionOf(*profile, now);
        if (!text.isEmpty())
            return text;
    }
    return QString();
}
