// What happens when a run has ended: the outcome is shown, transient failures are tried again,
// finished profiles are stopped, and the next task starts.
#include "profiles/profile.h"
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "sync/file_monitor.h"
#include "sync/status_reporter.h"
#include "sync/status_view.h"
#include "sync/sync_manager.h"


namespace {

const QString doneID = QStringLiteral("DONE");
const QString cancelID = QStringLiteral("RSYNC_CANCEL");

QString fileCount(qsizetype count)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

} // namespace

void KRSyncManager::finish()
{
    joinWorker();
    m_runningTask = nullptr;
    if (m_tearingDown || m_taskQueue.tasks().empty())
        return;
    // Takes the task off the queue and decides on a retry.
    auto [task, retrying] = m_taskQueue.complete(m_outcome.messageID);
    KRProfile* profile = task->d_profile();
    if (profile->d_mode() == KRProfile::Upload || profile->d_mode() == KRProfile::Download)
        profile->stop();

    // Set only when "latest" was moved to the run's snapshot, which follows a complete upload; a
    // failed or cancelled run leaves the last good snapshot as the base of incremental uploads.
    if (m_outcome.snapshot)
        profile->setD_lastSnapshot(m_outcome.snapshot);

    const QString localPath = task->getLocalPath();
    QString status;
    if (m_outcome.messageID == doneID) {
        status = task->isSnapshot() ? QStringLiteral("Snapshot created for %1").arg(localPath)
                                    : QStringLiteral("%1 %2").arg(localPath, task->getActionName(false, "ed"));
        QString updated;
        if (!m_outcome.updatedFiles.isEmpty())
            updated = task->getActionName(true, QStringLiteral("ed "))
                + KRStatusReporter::getDescription(m_outcome.updatedFiles);
        QString deleted;
        if (!m_outcome.deletedFiles.isEmpty())
            deleted = QStringLiteral("Deleted %1").arg(KRStatusReporter::getDescription(m_outcome.deletedFiles));
        QString balloon;
        if (!updated.isEmpty() && !deleted.isEmpty())
            balloon = updated + QStringLiteral("; %1").arg(deleted);
        else if (!updated.isEmpty() || !deleted.isEmpty())
            balloon = updated + deleted;
        else if (task->d_isManual())
            balloon = profile->d_mode() == KRProfile::Download
                ? QStringLiteral("Local dir '%1' is up-to-date").arg(localPath)
                : QStringLiteral("Remote dir '%1' is up-to-date").arg(profile->d_remoteDir());
        if (!balloon.isEmpty())
            m_statusView->setBalloon(balloon);
        if (task->d_isManual()) {
            QString record = QStringLiteral("%1 %2").arg(
                task->getActionName(true, "ed"), fileCount(m_outcome.updatedFiles.size()));
            if (!m_outcome.deletedFiles.isEmpty())
                record += QStringLiteral(".  Deleted %1").arg(fileCount(m_outcome.deletedFiles.size()));
            RSYNC_LOG(rsync::LOG_INFO, "RSYNC_FINISH") << record.toStdString();
        }
    } else {
        if (m_outcome.messageID == cancelID) {
            status = QStringLiteral("Operation cancelled");
            m_statusView->setBalloon(status);
        } else {
            status = QStringLiteral("An error occurred when %1 %2").arg(task->getActionName(false, "ing"), localPath);
            m_statusView->setBalloon(m_outcome.message);
            m_statusView->setState(KRStatusView::Error);
        }
        if (!retrying) {
            m_scheduler.remove(profile);
            stopProfile(profile, task->isContinuousSync());
            if (m_outcome.messageID != cancelID) {
                const QString messageID = m_outcome.messageID;
                KRUtil::beginAlertSheet(
                    QStringLiteral("Failed to %1 '%2'").arg(task->getActionName(false, QString()), localPath),
                    m_outcome.message, [this](int returnCode) { alertDidEnd(returnCode); });
                m_statusView->setMessage(status);
                m_statusView->setProgress(-1);
                emit taskFinished(messageID);
                return;
            }
        }
    }
    m_statusView->setMessage(status);
    m_statusView->setProgress(-1);
    // The next run rewrites the outcome fields as soon as its worker starts.
    const QString messageID = m_outcome.messageID;
    runNextTask();
    emit taskFinished(messageID);
}

void KRSyncManager::alertDidEnd(int)
{
    if (m_tearingDown)
        return;
    m_statusView->setState(KRStatusView::Busy);
    runNextTask();
}

void KRSyncManager::runNextTask()
{
    // Kept while a retry waits for its time: the machine must not sleep between the attempts.
    updatePowerLock();
    // The head may have started already: a task accepted into an empty queue while a failure alert
    // was open starts at once.
    if (m_taskQueue.head() && m_runningTask != m_taskQueue.head())
        startWorker(m_taskQueue.head());
}
