/*
 * Keeps tasks from the moment they are asked for until their run has ended. A caller passes them
 * to request(), moves the due ones on with takeDueRequests() and append(), and calls complete()
 * when the head's run ends. The retry count kept in the profile links one failed run to the next.
 * The requests' lock is not recursive, so it must be released before reload() or removeProfile(),
 * which take it themselves.
 */
#include "sync/task_queue.h"

#include "profiles/profile.h"
#include "rsync/clock.h"
#include "sync/queue_model.h"

#include <algorithm>
#include <iterator>

const char* const KRTaskQueue::retriedCategories[4] = { "SOCKET_CONNECT", "SSH_INIT", "SSH_CREATE", "SSH_EXEC" };

bool KRTaskQueue::isRetried(const QString& category)
{
    return std::any_of(std::begin(retriedCategories), std::end(retriedCategories),
        [&](const char* retried) { return category == QLatin1String(retried); });
}

// The model is declared after the queue it is given, so it is built later and destroyed first.
KRTaskQueue::KRTaskQueue(rsync::Clock& clock)
    : m_clock(clock)
    , m_model(std::make_unique<KRQueueModel>(m_queue))
{
}

// Defined here because deleting the model needs its complete type, which the header only declares.
KRTaskQueue::~KRTaskQueue() = default;

int64_t KRTaskQueue::now2001() const
{
    return m_clock.nowSeconds() - KRTask::referenceEpoch;
}

QAbstractItemModel* KRTaskQueue::model() const
{
    return m_model.get();
}

void KRTaskQueue::request(std::unique_ptr<KRTask> task)
{
    // Read before the move below, which leaves `task` null.
    const bool retry = task->d_isRetry();
    {
        std::lock_guard<std::mutex> guard(m_requestsLock);
        m_requests.push_back(std::move(task));
    }
    if (retry)
        reload();
}

std::vector<std::unique_ptr<KRTask>> KRTaskQueue::takeDueRequests()
{
    // A retry comes 11 to 13 seconds after the failure it follows, not at once against a server
    // that has just refused.
    constexpr int64_t longestWait = 60;
    const int64_t now = now2001();
    std::vector<std::unique_ptr<KRTask>> due;
    std::lock_guard<std::mutex> guard(m_requestsLock);
    // With now at 1000, times up to 1000 and from 1061 on are due, while 1001 to 1060 wait. The
    // stable partition keeps both groups in the order they were requested.
    auto end = std::stable_partition(m_requests.begin(), m_requests.end(),
        [&](const auto& task) { return task->d_time() <= now || task->d_time() - now > longestWait; });
    // The move leaves null pointers at the front; they are erased under the same lock, so other
    // readers of the requests never meet one.
    std::move(m_requests.begin(), end, std::back_inserter(due));
    m_requests.erase(m_requests.begin(), end);
    return due;
}

size_t KRTaskQueue::pendingRequests() const
{
    std::lock_guard<std::mutex> guard(m_requestsLock);
    return m_requests.size();
}

bool KRTaskQueue::hasWaitingRetry() const
{
    std::lock_guard<std::mutex> guard(m_requestsLock);
    return std::any_of(m_requests.begin(), m_requests.end(), [](const auto& task) { return task->d_isRetry(); });
}

bool KRTaskQueue::hurryRetry(const KRProfile* profile)
{
    const int64_t now = now2001();
    std::lock_guard<std::mutex> guard(m_requestsLock);
    for (const auto& task : m_requests) {
        if (task->d_isRetry() && task->d_profile() == profile) {
            // Only the time changes: the retry stays among the requests until the next
            // takeDueRequests() finds it due.
            task->setD_time(now);
            return true;
        }
    }
    return false;
}

bool KRTaskQueue::append(std::unique_ptr<KRTask> task)
{
    m_queue.push_back(std::move(task));
    reload();
    return m_queue.size() == 1;
}

void KRTaskQueue::dropHead()
{
    if (!m_queue.empty())
        m_queue.pop_front();
    reload();
}

std::vector<KRProfile*> KRTaskQueue::dropWaiting(bool retries)
{
    // The head stays because it may be running.
    while (m_queue.size() > 1)
        m_queue.pop_back();
    std::vector<KRProfile*> profiles;
    if (retries) {
        // Only the retries: other requests (a stop) stay.
        std::lock_guard<std::mutex> guard(m_requestsLock);
        // The predicate runs once per request, so a profile is listed once for each of its
        // retries.
        std::erase_if(m_requests, [&](const auto& task) {
            if (task->d_isRetry())
                profiles.push_back(task->d_profile());
            return task->d_isRetry();
        });
    }
    reload();
    return profiles;
}

void KRTaskQueue::removeProfile(KRProfile* profile)
{
    // On an empty queue, begin() + 1 below would be out of range.
    if (!m_queue.empty()) {
        auto waiting = std::remove_if(
            m_queue.begin() + 1, m_queue.end(), [&](const auto& task) { return task->d_profile() == profile; });
        m_queue.erase(waiting, m_queue.end());
    }
    {
        std::lock_guard<std::mutex> guard(m_requestsLock);
        std::erase_if(m_requests, [&](const auto& task) { return task->d_profile() == profile; });
    }
    reload();
}

KRTaskQueue::Completed KRTaskQueue::complete(const QString& messageID)
{
    Completed completed;
    // Without a head the result holds a null task, which the caller must expect.
    if (m_queue.empty())
        return completed;
    // Ownership moves to the result before the pop, so the reference taken below stays valid.
    completed.task = std::move(m_queue.front());
    m_queue.pop_front();
    KRTask& task = *completed.task;
    KRProfile* profile = task.d_profile();
    if (messageID == QLatin1String("DONE")) {
        profile->setD_retries(0);
    } else if (task.d_action() == KRTask::Restore) {
        // A restore is the user's one request: a failed one is reported, not tried again, and
        // it leaves the profile's own work (its backups) alone.
    } else if (profile->d_retries() < maxRetries && isRetried(messageID)) {
        // Counted first because the new count is part of the wait: a count of 1 becomes 2, and the
        // retry is due 12 s from now. At 3 this branch is closed.
        profile->setD_retries(profile->d_retries() + 1);
        task.setD_time(now2001() + profile->d_retries() + retryDelay);
        // Copied after the time is set, so the copy carries the new one; the flag goes on the copy
        // alone.
        auto copy = std::make_unique<KRTask>(task);
        copy->setD_isRetry(true);
        std::lock_guard<std::mutex> guard(m_requestsLock);
        m_requests.push_back(std::move(copy));
        completed.retrying = true;
    } else {
        removeProfile(profile);
    }
    reload();
    return completed;
}

void KRTaskQueue::reload()
{
    std::vector<const KRTask*> retries;
    {
        std::lock_guard<std::mutex> guard(m_requestsLock);
        for (const auto& task : m_requests) {
            if (task->d_isRetry())
                retries.push_back(task.get());
        }
    }
    // Called after the lock is released. The pointers stay valid because requests are removed on
    // the main thread only.
    m_model->reload(retries);
}
