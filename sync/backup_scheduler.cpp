/*
 * Keeps a list of profiles and, on a repeating timer, asks the requester for an automatic upload
 * for those in Backup mode whose planned time has been reached. Each request is followed by
 * working out the profile's next time, which keeps the following check from asking again.
 */
#include "sync/backup_scheduler.h"

#include "profiles/backup_schedule.h"
#include "profiles/profile.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "sync/task_requester.h"

#include <algorithm>

KRBackupScheduler::KRBackupScheduler(KRTaskRequester& requester, rsync::Clock& clock, QObject* parent)
    : QObject(parent)
    , m_requester(requester)
    , m_clock(clock)
{
    connect(&m_timer, &QTimer::timeout, this, &KRBackupScheduler::check);
    m_timer.start(10000);
}

void KRBackupScheduler::add(KRProfile* profile)
{
    if (std::find(m_profiles.begin(), m_profiles.end(), profile) == m_profiles.end())
        m_profiles.push_back(profile);
}

void KRBackupScheduler::remove(KRProfile* profile)
{
    std::erase(m_profiles, profile);
}

void KRBackupScheduler::check()
{
    const int64_t now = m_clock.nowSeconds();
    // The requester may not change the list, but a copy keeps the loop safe whatever it does.
    const std::vector<KRProfile*> profiles = m_profiles;
    for (KRProfile* profile : profiles) {
        // A time equal to now counts as due: with a next time of 500, the check at 499 skips the
        // profile and one at 500 or later takes it.
        if (profile->d_mode() != KRProfile::Backup || profile->d_nextBackupTime() > now
            || !KRBackupSchedule::plansBackups(profile->d_backupFlag()))
            continue;
        RSYNC_LOG(rsync::LOG_INFO, "SCHEDULED_BACKUP")
            << "Performing a full backup of " << profile->d_localDir().toStdString();
        m_requester.perform(KRTaskRequest::automatic(KROrder::Upload, profile));
        profile->calculateNextBackupTime(m_clock);
    }
}
