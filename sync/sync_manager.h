// The one orchestrator of the process: it takes task requests, runs them one at a time on a
// worker thread, reports their outcome, retries transient connection failures, starts scheduled
// backups and condenses the state of the queue for the status view.
//
// Everything here runs on the main thread (the thread of the QCoreApplication) except sync(),
// cleanBackups(), removeRemoteDir() and approveHostKey(), which run on the worker. The worker reads
// the settings copied from the profile when its run was started, writes the transfer counters
// (relaxed atomics, read here for display) and the outcome fields (read by finish() after the
// worker is joined), and hands over to finish() on the main thread as its last act. What the
// worker asks of the main thread goes through callOnMainThread(), whose hand-over is a lock of our
// own rather than only Qt's event queue, so that ThreadSanitizer sees it too.
#pragma once
#include "platform/power_inhibitor.h"
#include "platform/shutdown_watcher.h"
#include "rsync/known_hosts.h"
#include "rsync/ssh_io.h"
#include "sync/task.h"
#include "sync/task_requester.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KRProfile;
class KRQueueModel;
class KRSnapshotListing;
class KRStatusView;
class QAbstractItemModel;

namespace rsync {
class Client;
class Clock;
class IO;
} // namespace rsync

// The profile's settings as a run needs them, copied on the main thread when the run starts, so
// that the worker never reads a profile the user may be editing.
struct KRRunSettings {
    std::string server;
    int port = 0;
    std::string username;
    std::string password;
    std::string module;
    // The remote folder as the server reads it: over SSH the profile's, against a daemon the path
    // inside the module.
    std::string remoteDir;
    std::string localDir;
    std::string privateKey;
    bool usingSSH = false;
    // A Backup profile that writes dated snapshot folders.
    bool makesSnapshots = false;
    bool propagateDeletion = false;
    int downloadLimit = 0;
    int uploadLimit = 0;
    std::string excludePatterns;
    std::string includePatterns;
    std::optional<std::string> lastSnapshot;
};

// Services behind the sync manager; what is left empty is the real one.
struct KRSyncServices {
    rsync::Clock* clock = nullptr; // the system clock
    std::unique_ptr<KRPowerInhibitor> power; // logind on the system bus
    std::unique_ptr<KRShutdownWatcher> shutdown; // logind on the system bus
};

class KRSyncManager : public QObject, public KRTaskRequester {
    Q_OBJECT
public:
    // The transient connection failures that are tried again, and how often in a row.
    static const char* const retriedCategories[4];
    static constexpr int maxRetries = 3;

    // initWithStatusView. `statusView` must outlive the manager. Starts the task, status and
    // schedule timers on the calling (main) thread.
    explicit KRSyncManager(KRStatusView* statusView, KRSyncServices services = {}, QObject* parent = nullptr);
    // Cancels the running task and waits for its worker to end.
    ~KRSyncManager() override;

    // The queue page's table: one row per queued task, columns "Operation" and "Path".
    QAbstractItemModel* queueModel() const;

    // The only way to ask for work: "DOWNLOAD", "UPLOAD", "BACKUP" or "STOP".
    void perform(
        const QString& action, KRProfile* profile, std::unique_ptr<KRFileSet> files, bool isManual, int delay) override;
    // Queued work: a task in the queue or a retry waiting for its time (quitting asks first).
    bool isRunning() const { return !m_queue.empty() || hasWaitingRetry(); }
    bool hasWaitingRetry() const;
    // Quit and power-off: cancels the running task, drops the waiting ones and the waiting retries,
    // and waits up to 10 s for the worker. A host-key question of the worker is answered "reject"
    // without being shown.
    void stopAllTasks();
    void onShutdown() { stopAllTasks(); }

    void start(std::unique_ptr<KRTask> task);
    void stop(const KRTask& task);
    void removeProfile(KRProfile* profile);
    void checkTask();
    void checkBackupProfiles();

    // Completion, on the main thread after each run.
    void finish();
    void runNextTask();
    void alertDidEnd(int returnCode);

    // The status line, progress and icon state, once a second.
    void updateStatus();

    // Short phrases for lists of file names.
    static QString getDescription(const QStringList& names);
    static QString truncate(const QString& name);
    // The status line and bar fraction of a running transfer from one reading of the engine's
    // counters: appends `logical` to `samples` (one per second) and, from the fifth sample on,
    // adds the rate over the samples and the time left; keeps the newest 20 samples.
    static QString describeTransfer(const KRTask& task, int64_t total, int64_t logical, int64_t skipped,
        std::vector<int64_t>& samples, double* fraction);

    // Snapshot retention, on the worker thread: thins out `names` (oldest first) by age.
    void cleanBackups(const QStringList& names, const KRRunSettings& settings, rsync::IO* io);
    void removeRemoteDir(rsync::IO* io, const KRRunSettings& settings, const QString& name);

    // The queue, schedule and outcome of the last run, as the status page and tests read them.
    const std::deque<std::unique_ptr<KRTask>>& d_queue() const { return m_queue; }
    const std::vector<KRProfile*>& d_backupProfiles() const { return m_backupProfiles; }
    size_t pendingRequests();
    const QString& d_messageID() const { return m_messageID; }
    const QString& d_message() const { return m_message; }
    const QStringList& d_updatedFiles() const { return m_updatedFiles; }
    const QStringList& d_deletedFiles() const { return m_deletedFiles; }
    bool d_isSyncing() const { return m_isSyncing.load(); }
    // The worker waits for the main thread to check a host key.
    bool d_awaitingHostKey() const { return m_awaitingHostKey.load(); }
    bool holdsPowerLock() const;

signals:
    // After finish() has handled a run: the category ("DONE", "RSYNC_CANCEL", or the error's).
    void taskFinished(const QString& messageID);

private:
    // Seconds since 2001-01-01 00:00 UTC.
    int64_t now2001() const;
    void startWorker(KRTask* task);
    void joinWorker();
    // Sets the cancel flag and wakes a worker waiting for the answer to a host-key question.
    void cancelRun();
    void reloadQueue();
    // Holds the power lock while there is queued work (isRunning), releases it otherwise.
    void updatePowerLock();
    void takePowerLock();
    void releasePowerLock();
    void stopProfile(KRProfile* profile, bool stopMonitor);
    KRRunSettings settingsOf(const KRProfile& profile) const;

    // The worker's run (sync_worker.cpp): connects, runs the transfer and records its outcome for
    // finish(), then hands over to the main thread.
    void sync(KRTask* task, KRRunSettings settings);
    // The steps of sync(), in the order it takes them. A RunTarget (sync_worker.cpp) is the folder
    // a run writes into.
    struct RunTarget;
    void resetRunOutcome();
    // Everything after the connection: the target folder, the transfer, the "latest" link of a new
    // snapshot, retention, and the names of the changed files.
    void runOver(rsync::IO* io, const KRTask& task, const KRRunSettings& settings);
    // The remote folder itself, the last snapshot for the folder monitor's changes, or a new
    // snapshot folder with the earlier snapshots (listed into `listing`) as its link bases.
    RunTarget chooseTarget(
        rsync::IO* io, const KRTask& task, const KRRunSettings& settings, KRSnapshotListing& listing);
    void configureClient(rsync::Client& client, const KRTask& task, const KRRunSettings& settings,
        const std::vector<std::string>& linkBases);
    // The download from, or the upload into `target`.
    void transfer(rsync::Client& client, const KRTask& task, const KRRunSettings& settings, const std::string& target);
    // Records a failed run for finish().
    void failRun(const QString& category, const QString& message);
    void postMessage(const QString& message);
    // From the worker: runs `call` on the main thread soon, in the order of the calls.
    void callOnMainThread(std::function<void()> call);
    Q_INVOKABLE void runMainThreadCalls();
    // On the worker: the transport's host-key check. The stored keys and the question about a
    // changed key are handled on the main thread; the worker waits for the answer, and a cancel
    // ends the wait with "reject" (the question is then not shown at all).
    bool approveHostKey(const rsync::HostKeyOffer& offer);
    // On the worker: the further questions of a keyboard-interactive log-in, asked on the main
    // thread in the same way; a cancel ends the wait with no answer.
    bool answerQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers);

    KRStatusView* m_statusView;
    rsync::Clock* m_clock;
    std::unique_ptr<KRPowerInhibitor> m_power;
    std::unique_ptr<KRShutdownWatcher> m_shutdown;
    std::unique_ptr<KRQueueModel> m_queueModel;

    std::deque<std::unique_ptr<KRTask>> m_queue;
    mutable std::mutex m_tasksLock;
    std::vector<std::unique_ptr<KRTask>> m_tasks;
    std::vector<KRProfile*> m_backupProfiles;

    std::thread m_thread;
    // The task the current worker runs; none between runs. The head of the queue waits unstarted
    // while a failure alert is open.
    const KRTask* m_runningTask = nullptr;
    std::atomic<bool> m_workerBusy { false };
    // Guards the waits of both threads on each other: the main thread for the end of the worker
    // (stopAllTasks), the worker for the answer to a host-key question. m_runChanged is signalled
    // when the worker ends, when a question is answered and when a run is cancelled.
    std::mutex m_runLock;
    std::condition_variable m_runChanged;
    std::mutex m_mainThreadCallsLock;
    std::vector<std::function<void()>> m_mainThreadCalls;
    bool m_tearingDown = false;
    std::atomic<int> m_cancelFlag { 0 };

    std::atomic<int64_t> m_totalBytes { 0 };
    std::atomic<int64_t> m_physicalBytes { 0 };
    std::atomic<int64_t> m_logicalBytes { 0 };
    std::atomic<int64_t> m_skippedBytes { 0 };
    std::vector<int64_t> m_logicalByteArray;
    std::atomic<bool> m_isSyncing { false };
    std::atomic<bool> m_awaitingHostKey { false };

    QString m_messageID;
    QString m_message;
    QStringList m_updatedFiles;
    QStringList m_deletedFiles;
    // The snapshot folder the run wrote into; none when the run failed or made none.
    std::optional<QString> m_runSnapshot;

    QTimer m_taskTimer;
    QTimer m_statusTimer;
    QTimer m_backupTimer;
};
