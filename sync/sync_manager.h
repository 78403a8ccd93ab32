// The one orchestrator of the process: it takes task requests, runs them one at a time on a
// worker thread, reports their outcome, starts scheduled backups and condenses the state of the
// queue for the status view. The lists of work and the retry decision are the KRTaskQueue's
// (sync/task_queue.h); what the user is told after a run is composed here (completion.cpp).
//
// Everything here runs on the main thread (the thread of the QCoreApplication); the worker runs a
// KRSyncRun (sync/sync_run.h) on the settings copied from the profile when its run was started.
// The run writes the transfer counters (relaxed atomics, read here for display) and ends with an
// outcome value, which goes to finish() on the main thread with the worker's last call. What the
// worker tells the main thread goes through callOnMainThread(), whose hand-over is a lock of our
// own rather than only Qt's event queue, so that ThreadSanitizer sees it too; the one thing it
// asks and waits for, the host-key check, goes through a KRMainThreadQuestion that a stop cancels.
// The main thread never waits for the worker except to join one that has ended or been cancelled.
#pragma once
#include "platform/power_inhibitor.h"
#include "platform/shutdown_watcher.h"
#include "profiles/main_thread_question.h"
#include "sync/backup_scheduler.h"
#include "sync/run_outcome.h"
#include "sync/status_reporter.h"
#include "sync/sync_run.h"
#include "sync/task.h"
#include "sync/task_queue.h"
#include "sync/task_requester.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KRProfile;
class KRStatusView;
class QAbstractItemModel;

namespace rsync {
class Clock;
} // namespace rsync

// Services behind the sync manager; what is left empty is the real one.
struct KRSyncServices {
    rsync::Clock* clock = nullptr; // the system clock
    std::unique_ptr<KRPowerInhibitor> power; // logind on the system bus
    std::unique_ptr<KRShutdownWatcher> shutdown; // logind on the system bus
};

class KRSyncManager : public QObject, public KRTaskRequester {
    Q_OBJECT
public:
    // initWithStatusView. `statusView` must outlive the manager. Starts the task, status and
    // schedule timers on the calling (main) thread.
    explicit KRSyncManager(KRStatusView* statusView, KRSyncServices services = {}, QObject* parent = nullptr);
    // Cancels the running task and waits for its worker to end.
    ~KRSyncManager() override;

    // The queue page's table: one row per queued task, columns "Operation" and "Path".
    QAbstractItemModel* queueModel() const;

    // The only way to ask for work.
    void perform(KRTaskRequest request) override;
    // Queued work: a task in the queue or a retry waiting for its time (quitting asks first).
    bool isRunning() const { return m_taskQueue.hasWork(); }
    bool hasWaitingRetry() const { return m_taskQueue.hasWaitingRetry(); }
    // Quit and power-off: cancels the running task and drops the waiting ones and the waiting
    // retries; returns at once (the worker ends on its own and is joined when its finish() comes,
    // or by the destructor). A host-key question of the worker is answered "reject" without being
    // shown.
    void stopAllTasks();
    void onShutdown() { stopAllTasks(); }

    void start(std::unique_ptr<KRTask> task);
    void stop(const KRTask& task);
    void removeProfile(KRProfile* profile);
    // Runs the profile's waiting retry now instead of at its time; false when none waits.
    bool hurryRetry(KRProfile* profile);
    void checkTask();
    void checkBackupProfiles();

    // Completion, on the main thread after each run.
    void finish();
    void runNextTask();
    void alertDidEnd(int returnCode);

    // The status line, progress and icon state, once a second.
    void updateStatus();

    // The queue, schedule and outcome of the last run, as the status page and tests read them.
    const std::deque<std::unique_ptr<KRTask>>& d_queue() const { return m_taskQueue.tasks(); }
    const std::vector<KRProfile*>& d_backupProfiles() const { return m_scheduler.profiles(); }
    size_t pendingRequests() const { return m_taskQueue.pendingRequests(); }
    const QString& d_messageID() const { return m_outcome.messageID; }
    const QString& d_message() const { return m_outcome.message; }
    const QStringList& d_updatedFiles() const { return m_outcome.updatedFiles; }
    const QStringList& d_deletedFiles() const { return m_outcome.deletedFiles; }
    bool d_isSyncing() const { return m_counters.isSyncing.load(); }
    // The worker waits for the main thread to check a host key.
    bool d_awaitingHostKey() const { return m_hostKeyQuestion.isWaiting(); }
    // The worker waits for the main thread to ask a keyboard-interactive log-in's question.
    bool d_awaitingLogInAnswer() const { return m_logInQuestion.isWaiting(); }
    bool holdsPowerLock() const;

signals:
    // After finish() has handled a run: the category ("DONE", "RSYNC_CANCEL", or the error's).
    void taskFinished(const QString& messageID);
    // "Preview…" in the question about a run stopped by its deletion limit: the user interface
    // shows what the run would do for `profile`, while the question stays open.
    void previewRequested(KRProfile* profile);

private:
    void startWorker(KRTask* task);
    void joinWorker();
    // Sets the cancel flag and cancels a host-key or log-in question of the worker.
    void cancelRun();
    // Holds the power lock while there is queued work (isRunning), releases it otherwise.
    void updatePowerLock();
    void takePowerLock();
    void releasePowerLock();
    void stopProfile(KRProfile* profile, bool stopMonitor);

    void postMessage(const QString& message);
    // From the worker: runs `call` on the main thread soon, in the order of the calls.
    void callOnMainThread(std::function<void()> call);
    Q_INVOKABLE void runMainThreadCalls();

    KRStatusView* m_statusView;
    rsync::Clock* m_clock;
    std::unique_ptr<KRPowerInhibitor> m_power;
    std::unique_ptr<KRShutdownWatcher> m_shutdown;
    // The queue, the requests and the waiting retries.
    KRTaskQueue m_taskQueue;
    KRBackupScheduler m_scheduler;

    std::thread m_thread;
    // The task the current worker runs; none between runs. The head of the queue waits unstarted
    // while a failure alert is open.
    const KRTask* m_runningTask = nullptr;
    KRMainThreadQuestion m_hostKeyQuestion;
    // The further questions of a keyboard-interactive log-in (a one-time code).
    KRMainThreadQuestion m_logInQuestion;
    std::mutex m_mainThreadCallsLock;
    std::vector<std::function<void()>> m_mainThreadCalls;
    bool m_tearingDown = false;
    std::atomic<int> m_cancelFlag { 0 };

    KRTransferCounters m_counters;
    KRStatusReporter m_reporter;

    // The outcome of the last run that has ended; finish() takes it over from the worker.
    KRRunOutcome m_outcome;

    QTimer m_taskTimer;
    QTimer m_statusTimer;
};
