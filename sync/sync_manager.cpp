#include "sync/sync_manager.h"

#include "platform/logind_inhibitor.h"
#include "platform/shutdown_watcher.h"
#include "profiles/profile.h"
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "sync/file_monitor.h"
#include "sync/once_per_run.h"
#include "sync/status_view.h"

KRSyncManager::KRSyncManager(KRStatusView* statusView, KRSyncServices services, QObject* parent)
    : QObject(parent)
    , m_statusView(statusView)
    , m_clock(services.clock ? services.clock : &rsync::Clock::system())
    , m_power(std::move(services.power))
    , m_shutdown(std::move(services.shutdown))
    , m_taskQueue(*m_clock)
    , m_scheduler(*this, *m_clock)
    , m_reporter(*statusView)
{
    if (!m_power)
        m_power = std::make_unique<KRLogindInhibitor>();
    if (!m_shutdown)
        m_shutdown = std::make_unique<KRShutdownWatcher>();
    connect(m_shutdown.get(), &KRShutdownWatcher::shutdownRequested, this, &KRSyncManager::onShutdown);

    // Every profile holds an unstarted monitor of its own; perform() replaces it with a started one.
    KRProfile::setFileMonitorFactory([](KRProfile& profile) { return std::make_shared<KRFileMonitor>(profile); });

    connect(&m_taskTimer, &QTimer::timeout, this, &KRSyncManager::checkTask);
    connect(&m_statusTimer, &QTimer::timeout, this, &KRSyncManager::updateStatus);
    m_taskTimer.start(100);
    m_statusTimer.start(1000);
}

KRSyncManager::~KRSyncManager()
{
    m_tearingDown = true;
    m_taskTimer.stop();
    m_statusTimer.stop();
    cancelRun();
    m_taskQueue.dropWaiting(false);
    // A cancelled worker never waits for the main thread, so it ends without this thread's event
    // loop; the calls it has posted are dropped with this object.
    joinWorker();
    releasePowerLock();
}

QAbstractItemModel* KRSyncManager::queueModel() const
{
    return m_taskQueue.model();
}

bool KRSyncManager::holdsPowerLock() const
{
    return m_power->isHeld();
}

void KRSyncManager::perform(KRTaskRequest request)
{
    KRProfile* profile = request.profile;
    int code = KRTask::Stop;
    switch (request.order) {
    case KROrder::Download:
        code = KRTask::Download;
        break;
    case KROrder::Upload:
        code = KRTask::Upload;
        break;
    case KROrder::Backup: {
        m_scheduler.add(profile);
        if (!profile->d_monitoring())
            return;
        auto monitor = std::make_shared<KRFileMonitor>(*profile, *m_clock);
        profile->setD_fileMonitor(monitor);
        monitor->start(this);
        code = KRTask::Upload;
        break;
    }
    case KROrder::Restore:
        if (!request.restore)
            return;
        m_taskQueue.request(
            std::make_unique<KRTask>(profile, std::move(request.restore), m_taskQueue.now2001() + request.delay));
        return;
    case KROrder::Stop:
        break;
    }
    m_taskQueue.request(std::make_unique<KRTask>(
        code, profile, std::move(request.files), request.isManual, m_taskQueue.now2001() + request.delay));
}

void KRSyncManager::checkTask()
{
    if (m_tearingDown)
        return;
    for (auto& task : m_taskQueue.takeDueRequests()) {
        if (task->d_action() != KRTask::Stop)
            start(std::move(task));
        else
            stop(*task);
    }
}

bool KRSyncManager::hurryRetry(KRProfile* profile)
{
    if (!m_taskQueue.hurryRetry(profile))
        return false;
    checkTask();
    return true;
}

void KRSyncManager::start(std::unique_ptr<KRTask> task)
{
    if (!m_taskQueue.append(std::move(task)))
        return;
    updatePowerLock();
    startWorker(m_taskQueue.head());
}

void KRSyncManager::stop(const KRTask& task)
{
    KRProfile* profile = task.d_profile();
    const KRTask* head = m_taskQueue.head();
    if (head && head->d_profile() == profile && m_runningTask == head) {
        cancelRun();
        // A running restore is what the stop ends: the profile's own work and schedule stay.
        if (head->d_action() == KRTask::Restore)
            return;
        removeProfile(profile);
    } else {
        // A head that has not started (a failure alert is open) goes with the profile's other tasks.
        if (head && head->d_profile() == profile)
            m_taskQueue.dropHead();
        removeProfile(profile);
        stopProfile(profile, task.isContinuousSync());
        // Its waiting retry may have been the last queued work.
        updatePowerLock();
    }
}

void KRSyncManager::removeProfile(KRProfile* profile)
{
    m_taskQueue.removeProfile(profile);
    m_scheduler.remove(profile);
}

void KRSyncManager::stopProfile(KRProfile* profile, bool stopMonitor)
{
    if (stopMonitor) {
        if (const auto& monitor = profile->d_fileMonitor())
            monitor->stop();
        profile->setD_fileMonitor(nullptr);
    }
    profile->stop();
}

void KRSyncManager::checkBackupProfiles()
{
    m_scheduler.check();
}

void KRSyncManager::stopAllTasks()
{
    cancelRun();
    // A retry waiting for its time is queued work too; other requests stay.
    for (KRProfile* profile : m_taskQueue.dropWaiting(true)) {
        // A one-time profile stayed started only for its retry.
        if (profile->d_mode() == KRProfile::Upload || profile->d_mode() == KRProfile::Download)
            profile->stop();
    }
    updatePowerLock();
}

void KRSyncManager::cancelRun()
{
    m_cancelFlag.store(1, std::memory_order_relaxed);
    m_hostKeyQuestion.cancel();
    m_logInQuestion.cancel();
}

void KRSyncManager::updatePowerLock()
{
    if (isRunning())
        takePowerLock();
    else
        releasePowerLock();
}

void KRSyncManager::takePowerLock()
{
    if (m_power->isHeld())
        return;
    QString error;
    if (m_power->acquire(&error))
        return;
    // Fails for the same reason on every run (no logind, a refusing policy): said once.
    if (!KROncePerRun::first("SYNC_SLEEP", error))
        return;
    // "procceed" is spelled as users have always read it in the log; keep it.
    RSYNC_LOG(rsync::LOG_INFO, "SYNC_SLEEP") << "Failed to prevent sleep; will procceed anyway";
    qInfo("%s", qUtf8Printable(error));
}

void KRSyncManager::releasePowerLock()
{
    m_power->release();
}

void KRSyncManager::startWorker(KRTask* task)
{
    joinWorker();
    // Here rather than on the worker: the status update reads and appends to the samples on this
    // thread.
    m_reporter.startRun();
    // Also reset here: a stop pressed between this and the worker's first step must not be lost.
    m_cancelFlag.store(0, std::memory_order_relaxed);
    m_hostKeyQuestion.reset();
    m_logInQuestion.reset();
    m_runningTask = task;
    KRSyncRun::Shared shared { .cancelFlag = &m_cancelFlag,
        .counters = &m_counters,
        .hostKeyQuestion = &m_hostKeyQuestion,
        .logInQuestion = &m_logInQuestion,
        .clock = m_clock,
        .postMessage = [this](const QString& message) { postMessage(message); } };
    m_thread = std::thread([this, task, shared, settings = KRRunSettings::of(*task->d_profile())]() mutable {
        KRRunOutcome outcome = KRSyncRun(*task, std::move(settings), std::move(shared)).run();
        // The outcome goes over with the call, so the worker writes nothing the main thread reads.
        callOnMainThread([this, outcome = std::move(outcome)] {
            m_outcome = outcome;
            finish();
        });
    });
}

void KRSyncManager::joinWorker()
{
    if (m_thread.joinable())
        m_thread.join();
}

void KRSyncManager::postMessage(const QString& message)
{
    callOnMainThread([this, message] {
        if (!m_tearingDown)
            m_statusView->setMessage(message);
    });
}

void KRSyncManager::callOnMainThread(std::function<void()> call)
{
    {
        std::lock_guard<std::mutex> guard(m_mainThreadCallsLock);
        m_mainThreadCalls.push_back(std::move(call));
    }
    // By name: the queued event carries nothing but the request to look into the list.
    QMetaObject::invokeMethod(this, "runMainThreadCalls", Qt::QueuedConnection);
}

void KRSyncManager::runMainThreadCalls()
{
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> guard(m_mainThreadCallsLock);
        calls.swap(m_mainThreadCalls);
    }
    for (const auto& call : calls)
        call();
}

void KRSyncManager::updateStatus()
{
    m_reporter.update(
        { .hasWork = isRunning(),
            .hasSchedule = !m_scheduler.profiles().empty(),
            .head = m_taskQueue.head(),
            .nextBackup = KRStatusReporter::nextBackupLine(m_scheduler.profiles(), m_clock->nowSeconds()) },
        m_counters);
}
