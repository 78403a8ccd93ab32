#include "sync/sync_manager.h"

#include "platform/logind_inhibitor.h"
#include "platform/shutdown_watcher.h"
#include "profiles/profile.h"
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "sync/file_monitor.h"
#include "sync/queue_model.h"
#include "sync/status_view.h"

#include <algorithm>
#include <iterator>

const char* const KRSyncManager::retriedCategories[4] = { "SOCKET_CONNECT", "SSH_INIT", "SSH_CREATE", "SSH_EXEC" };

KRSyncManager::KRSyncManager(KRStatusView* statusView, KRSyncServices services, QObject* parent)
    : QObject(parent)
    , m_statusView(statusView)
    , m_clock(services.clock ? services.clock : &rsync::Clock::system())
    , m_power(std::move(services.power))
    , m_shutdown(std::move(services.shutdown))
    , m_queueModel(std::make_unique<KRQueueModel>(m_queue))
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
    while (m_queue.size() > 1)
        m_queue.pop_back();
    // A cancelled worker never waits for the main thread, so it ends without this thread's event
    // loop; the calls it has posted are dropped with this object.
    joinWorker();
    releasePowerLock();
}

QAbstractItemModel* KRSyncManager::queueModel() const
{
    return m_queueModel.get();
}

int64_t KRSyncManager::now2001() const
{
    return m_clock->nowSeconds() - KRTask::referenceEpoch;
}

size_t KRSyncManager::pendingRequests()
{
    std::lock_guard<std::mutex> guard(m_tasksLock);
    return m_tasks.size();
}

bool KRSyncManager::hasWaitingRetry() const
{
    std::lock_guard<std::mutex> guard(m_tasksLock);
    return std::any_of(m_tasks.begin(), m_tasks.end(), [](const auto& task) { return task->d_isRetry(); });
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
    case KROrder::Stop:
        break;
    }
    auto task = std::make_unique<KRTask>(
        code, profile, std::move(request.files), request.isManual, now2001() + request.delay);
    std::lock_guard<std::mutex> guard(m_tasksLock);
    m_tasks.push_back(std::move(task));
}

void KRSyncManager::checkTask()
{
    if (m_tearingDown)
        return;
    // A task waits here until its time: a retry comes 11 to 13 seconds after the failure it
    // follows, not at once against a server that has just refused. A time further ahead than any
    // retry waits means the clock was set back; such a task is due.
    constexpr int64_t longestWait = 60;
    const int64_t now = now2001();
    std::vector<std::unique_ptr<KRTask>> requests;
    {
        std::lock_guard<std::mutex> guard(m_tasksLock);
        auto due = std::stable_partition(m_tasks.begin(), m_tasks.end(),
            [&](const auto& task) { return task->d_time() <= now || task->d_time() - now > longestWait; });
        std::move(m_tasks.begin(), due, std::back_inserter(requests));
        m_tasks.erase(m_tasks.begin(), due);
    }
    for (auto& task : requests) {
        if (task->d_action() == KRTask::Upload || task->d_action() == KRTask::Download)
            start(std::move(task));
        else
            stop(*task);
    }
}

void KRSyncManager::start(std::unique_ptr<KRTask> task)
{
    m_queue.push_back(std::move(task));
    reloadQueue();
    if (m_queue.size() != 1)
        return;
    updatePowerLock();
    startWorker(m_queue.front().get());
}

void KRSyncManager::stop(const KRTask& task)
{
    KRProfile* profile = task.d_profile();
    if (!m_queue.empty() && m_queue.front()->d_profile() == profile && m_runningTask == m_queue.front().get()) {
        cancelRun();
        removeProfile(profile);
    } else {
        // A head that has not started (a failure alert is open) goes with the profile's other tasks.
        if (!m_queue.empty() && m_queue.front()->d_profile() == profile)
            m_queue.pop_front();
        removeProfile(profile);
        stopProfile(profile, task.isContinuousSync());
        // Its waiting retry may have been the last queued work.
        updatePowerLock();
    }
    reloadQueue();
}

void KRSyncManager::removeProfile(KRProfile* profile)
{
    if (!m_queue.empty()) {
        auto waiting = std::remove_if(
            m_queue.begin() + 1, m_queue.end(), [&](const auto& task) { return task->d_profile() == profile; });
        m_queue.erase(waiting, m_queue.end());
    }
    m_scheduler.remove(profile);
    {
        std::lock_guard<std::mutex> guard(m_tasksLock);
        std::erase_if(m_tasks, [&](const auto& task) { return task->d_profile() == profile; });
    }
    reloadQueue();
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
    while (m_queue.size() > 1)
        m_queue.pop_back();
    {
        // A retry waiting for its time is queued work too; other requests stay.
        std::lock_guard<std::mutex> guard(m_tasksLock);
        std::erase_if(m_tasks, [](const auto& task) { return task->d_isRetry(); });
    }
    reloadQueue();
    updatePowerLock();
}

void KRSyncManager::cancelRun()
{
    m_cancelFlag.store(1, std::memory_order_relaxed);
    m_hostKeyQuestion.cancel();
    m_logInQuestion.cancel();
}

void KRSyncManager::reloadQueue()
{
    std::vector<const KRTask*> retries;
    {
        std::lock_guard<std::mutex> guard(m_tasksLock);
        for (const auto& task : m_tasks) {
            if (task->d_isRetry())
                retries.push_back(task.get());
        }
    }
    m_queueModel->reload(retries);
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
            .head = m_queue.empty() ? nullptr : m_queue.front().get(),
            .nextBackup = KRStatusReporter::nextBackupLine(m_scheduler.profiles(), m_clock->nowSeconds()) },
        m_counters);
}
