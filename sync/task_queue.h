// The work the sync manager has been asked for: the requests that wait for their time (retries
// among them), the queue of tasks whose head runs, and what the end of a run does to them — the
// task leaves the queue, a transient connection failure queues a retry, and a final failure drops
// the profile's other work.
//
// Main thread only, except that the requests are kept under a lock of their own (they are
// counted from tests and the application while the main thread may change them). The worker that
// runs the head and everything the user sees stay with the sync manager; this class only keeps
// the lists and the queue page's table in step with them.
#pragma once
#include "sync/task.h"

#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class KRProfile;
class KRQueueModel;
class QAbstractItemModel;

namespace rsync {
class Clock;
} // namespace rsync

class KRTaskQueue {
public:
    // The transient connection failures that are tried again, and how often in a row.
    static const char* const retriedCategories[4];
    static constexpr int maxRetries = 3;
    // Seconds added to the attempt number: the first retry waits 11 s, the third 13 s.
    static constexpr int retryDelay = 10;

    static bool isRetried(const QString& category);

    // `clock` must outlive the queue.
    explicit KRTaskQueue(rsync::Clock& clock);
    ~KRTaskQueue();
    KRTaskQueue(const KRTaskQueue&) = delete;
    KRTaskQueue& operator=(const KRTaskQueue&) = delete;

    // Seconds since 2001-01-01 00:00 UTC on the queue's clock.
    int64_t now2001() const;

    // The queue page's table (sync/queue_model.h): the queue, then the waiting retries.
    QAbstractItemModel* model() const;

    // Requests: tasks that wait for their time before they join the queue (or, for a stop, are
    // carried out).
    void request(std::unique_ptr<KRTask> task);
    // Takes the requests that are due, in the order they were made. A time further ahead than any
    // retry waits means the clock was set back; such a request is due.
    std::vector<std::unique_ptr<KRTask>> takeDueRequests();
    size_t pendingRequests() const;
    bool hasWaitingRetry() const;
    // Makes the profile's waiting retry due now (the user asked to try again at once); false when
    // none waits.
    bool hurryRetry(const KRProfile* profile);
    // A task in the queue or a retry waiting for its time.
    bool hasWork() const { return !m_queue.empty() || hasWaitingRetry(); }

    // The queue. Its head is the task that runs (or waits while a failure alert is open).
    const std::deque<std::unique_ptr<KRTask>>& tasks() const { return m_queue; }
    KRTask* head() const { return m_queue.empty() ? nullptr : m_queue.front().get(); }
    // Appends `task`; true when it became the head.
    bool append(std::unique_ptr<KRTask> task);
    // Drops the head (a stopped profile's task that has not started).
    void dropHead();
    // Drops the tasks behind the head; with `retries`, the waiting retries too (quitting), and
    // returns the profiles whose retries went.
    std::vector<KRProfile*> dropWaiting(bool retries);
    // Drops the profile's tasks behind the head and all its requests.
    void removeProfile(KRProfile* profile);

    // What the end of the head's run did to the queue.
    struct Completed {
        std::unique_ptr<KRTask> task;
        // A copy waits to try the failed run again; the profile keeps its work.
        bool retrying = false;
    };
    // Takes the head off after its run ended with `messageID` ("DONE", "RSYNC_CANCEL" or a
    // failure's category). A success sets the profile's retry count back to 0. A failure in a
    // retried category, while the profile has retries left, counts the attempt and requests a copy
    // of the task (which takes over its files) 10 s plus the attempt number from now. Any other
    // failure or a cancel drops the profile's other tasks and requests. A Restore is never tried
    // again and its end leaves the profile's other work as it is.
    Completed complete(const QString& messageID);

    // Tells the queue page's table after a change of the lists made from outside.
    void reload();

private:
    rsync::Clock& m_clock;
    std::deque<std::unique_ptr<KRTask>> m_queue;
    mutable std::mutex m_requestsLock;
    std::vector<std::unique_ptr<KRTask>> m_requests;
    std::unique_ptr<KRQueueModel> m_model;
};
