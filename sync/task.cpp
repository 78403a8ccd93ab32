/*
 * Builds tasks and answers questions about them from their fields and their profile. The profile
 * is kept as a bare pointer and its settings are read at each call, so it must outlive the task. A
 * restore's request is set only by the second constructor and is shared, not moved, when a task is
 * copied.
 */
#include "sync/task.h"

#include "profiles/profile.h"
#include "rsync/log.h"

KRTask::KRTask(int action, KRProfile* profile, std::unique_ptr<KRFileSet> includedFiles, bool isManual, int64_t time)
    : m_action(action)
    , m_profile(profile)
    , m_includedFiles(std::move(includedFiles))
    , m_isManual(isManual)
    , m_time(time)
{
}

KRTask::KRTask(KRProfile* profile, std::shared_ptr<const KRRestoreRequest> request, int64_t time)
    : m_action(Restore)
    , m_profile(profile)
    , m_restore(std::move(request))
    , m_isManual(true)
    , m_time(time)
{
}

// The source is not const because it gives up its included files: afterwards its d_includedFiles()
// is null. The retry flag is not carried over and starts as false in the copy.
KRTask::KRTask(KRTask& source)
    : m_action(source.m_action)
    , m_profile(source.m_profile)
    , m_includedFiles(std::move(source.m_includedFiles))
    , m_restore(source.m_restore)
    , m_isManual(source.m_isManual)
    , m_time(source.m_time)
{
}

QString KRTask::getActionName(bool capital, const QString& suffix) const
{
    if (m_action == Upload)
        return QStringLiteral("%1pload%2").arg(capital ? QStringLiteral("U") : QStringLiteral("u"), suffix);
    if (m_action == Download)
        return QStringLiteral("%1ownload%2").arg(capital ? QStringLiteral("D") : QStringLiteral("d"), suffix);
    if (m_action == Restore) {
        // An empty suffix keeps the "e" and gives "Restore", while "ed" gives "Restor" + "" +
        // "ed".
        const bool dropsE = suffix.startsWith(QLatin1Char('e')) || suffix.startsWith(QLatin1Char('i'));
        return QStringLiteral("%1estor%2%3")
            .arg(capital ? QStringLiteral("R") : QStringLiteral("r"), dropsE ? QString() : QStringLiteral("e"), suffix);
    }
    // A warning, not an error: the name is only shown, and nothing has to end over it.
    RSYNC_LOG(rsync::LOG_WARNING, "UNKNOWN_ACTION") << "Unknown action: " << m_action;
    return QStringLiteral("<unknown action>");
}

QString KRTask::getLocalPath() const
{
    return m_restore ? m_restore->destination : m_profile->d_localDir();
}

bool KRTask::isSnapshot() const
{
    // A null set means the whole folder; a set that is present but empty still rules a snapshot
    // out.
    return m_action == Upload && m_profile->d_mode() == KRProfile::Backup && m_profile->d_snapshot()
        && !m_includedFiles;
}

bool KRTask::isContinuousSync() const
{
    return m_profile->d_mode() == KRProfile::Backup && m_profile->d_monitoring();
}
