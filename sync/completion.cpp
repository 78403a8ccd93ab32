// What happens when a run has ended: the outcome is shown, transient failures are tried again,
// finished profiles are stopped, and the next task starts.
#include "profiles/alert_presenter.h"
#include "profiles/profile.h"
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "sync/file_monitor.h"
#include "sync/run_report.h"
#include "sync/status_reporter.h"
#include "sync/status_view.h"
#include "sync/sync_manager.h"
#include "sync/task_requester.h"

#include <QPointer>

void KRSyncManager::finish()
{
    joinWorker();
    m_runningTask = nullptr;
    if (m_tearingDown || m_taskQueue.tasks().empty())
        return;
    // Takes the task off the queue and decides on a retry.
    auto [task, retrying] = m_taskQueue.complete(m_outcome.messageID);
    KRProfile* profile = task->d_profile();
    // A restore is not the profile's own run: it leaves the profile started or stopped, on its
    // schedule, with its history and its snapshot as they were.
    const bool ownRun = task->d_action() != KRTask::Restore;
    // A one-time profile ends with its run, unless a retry waits: then it stays started, so that
    // Stop on its page can cancel the retry.
    if (ownRun && !retrying && (profile->d_mode() == KRProfile::Upload || profile->d_mode() == KRProfile::Download))
        profile->stop();

    // Set only when "latest" was moved to the run's snapshot, which follows a complete upload; a
    // failed or cancelled run leaves the last good snapshot as the base of incremental uploads.
    if (m_outcome.snapshot)
        profile->setD_lastSnapshot(m_outcome.snapshot);
    // "Delete anyway" counts for the one run it was given for.
    if (ownRun)
        profile->setD_deletionLimitLifted(false);
    // Remembered for the next runs: an empty folder where a drive was mounted is that drive missing.
    if (m_outcome.localMountPoint && *m_outcome.localMountPoint != profile->d_localMountPoint())
        profile->storeLocalMountPoint(*m_outcome.localMountPoint);

    const KRRunReport report = KRRunReport::of(*task, m_outcome, retrying);
    // Every attempt counts, a retried one too: the page shows the failure while the retry waits.
    if (ownRun && m_outcome.messageID == QLatin1String("DONE"))
        profile->recordSuccess(m_clock->nowSeconds(), static_cast<int>(m_outcome.updatedFiles.size()));
    else if (ownRun && report.failed)
        profile->recordFailure(m_clock->nowSeconds(), m_outcome.message);
    if (!report.balloon.isEmpty())
        m_statusView->setBalloon({ report.balloon, profile->d_id(), report.kind });
    if (report.failed)
        m_statusView->setState(KRStatusView::Error);
    if (!report.record.isEmpty()) {
        RSYNC_LOG(rsync::LOG_INFO, "RSYNC_FINISH") << report.record.toStdString();
    }
    if (ownRun && m_outcome.messageID != QLatin1String("DONE") && !retrying) {
        m_scheduler.remove(profile);
        stopProfile(profile, task->isContinuousSync());
    }
    m_statusView->setMessage(report.status);
    m_statusView->setProgress(-1);
    // The next run rewrites the outcome fields as soon as its worker starts.
    const QString messageID = m_outcome.messageID;
    if (report.asksToDelete) {
        // Asked from the event loop, as the sheet is shown: the queue goes on once answered.
        KRQuestion question { report.alertMessage, report.alertText, QStringLiteral("Delete anyway"),
            QStringLiteral("Cancel"), KRAlertPresenter::secondButton, true };
        const KRQuestionAction preview { QStringLiteral("Preview…"), [this, profile = QPointer<KRProfile>(profile)] {
                                            if (profile && !m_tearingDown)
                                                emit previewRequested(profile);
                                        } };
        const KROrder order = profile->d_mode() == KRProfile::Download ? KROrder::Download
            : profile->d_mode() == KRProfile::Upload                   ? KROrder::Upload
                                                                       : KROrder::Backup;
        QMetaObject::invokeMethod(
            this,
            [this, question, preview, order, profile = QPointer<KRProfile>(profile)] {
                const int answer = KRUtil::askQuestion(question, preview);
                if (m_tearingDown)
                    return;
                if (answer == KRAlertPresenter::firstButton && profile) {
                    profile->setD_deletionLimitLifted(true);
                    if (!profile->d_isRunning())
                        profile->start();
                    perform(KRTaskRequest::byUser(order, profile));
                    // A Backup profile without the folder watched goes back on its schedule, and
                    // runs now.
                    if (order == KROrder::Backup && !profile->d_monitoring())
                        perform(KRTaskRequest::byUser(KROrder::Upload, profile));
                }
                alertDidEnd(answer);
            },
            Qt::QueuedConnection);
    } else if (!report.alertMessage.isEmpty()) {
        // The queue goes on when the user has acknowledged the alert.
        KRUtil::beginAlertSheet(
            report.alertMessage, report.alertText, [this](int returnCode) { alertDidEnd(returnCode); });
    } else {
        runNextTask();
    }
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
