// The task queue on its own: what the end of a run does to the queue and the requests (the retry
// decision and its timing, a final failure dropping the profile's work), when requests are due,
// and the rows the queue page shows. The runs themselves are in sync_manager_test.
#include "profiles/profile.h"
#include "sync/queue_model.h"
#include "sync/task_queue.h"
#include "sync_fixture.h"

#include <QAbstractItemModel>

using namespace kestrune::test;

namespace {

class TaskQueueTest : public ::testing::Test {
protected:
    void SetUp() override { clock.setLocal("2014-03-03 09:30"); }

    std::unique_ptr<KRTask> upload(KRProfile& profile, int delay = 0)
    {
        return std::make_unique<KRTask>(KRTask::Upload, &profile, nullptr, true, queue.now2001() + delay);
    }

    QStringList rows() const
    {
        QStringList shown;
        const QAbstractItemModel* model = queue.model();
        for (int row = 0; row < model->rowCount(); ++row)
            shown << model->index(row, 0).data().toString() + " " + model->index(row, 1).data().toString();
        return shown;
    }

    SettableClock clock;
    KRTaskQueue queue { clock };
    KRProfile alpha { QStringLiteral("1") };
    KRProfile beta { QStringLiteral("2") };
};

TEST_F(TaskQueueTest, TheEndOfARunRetriesTransientFailuresThreeTimesInARow)
{
    alpha.setD_localDir(QStringLiteral("/home/u/alpha"));
    beta.setD_localDir(QStringLiteral("/home/u/beta"));
    struct Case {
        const char* outcome;
        int retriesBefore;
        bool retrying;
        int retriesAfter;
    };
    const Case cases[] = {
        { "DONE", 2, false, 0 },
        { "SOCKET_CONNECT", 0, true, 1 },
        { "SSH_INIT", 1, true, 2 },
        { "SSH_CREATE", 2, true, 3 },
        { "SSH_EXEC", 2, true, 3 },
        { "SOCKET_CONNECT", 3, false, 3 },
        { "SSH_AUTH", 0, false, 0 },
        { "RSYNC_ERROR", 0, false, 0 },
        { "RSYNC_CANCEL", 0, false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.outcome) + " after " + std::to_string(c.retriesBefore));
        alpha.setD_retries(c.retriesBefore);
        auto files = std::make_unique<KRFileSet>(KRFileSet { "a.txt" });
        ASSERT_TRUE(queue.append(std::make_unique<KRTask>(KRTask::Upload, &alpha, std::move(files), false, 0)));
        queue.append(upload(beta));
        queue.append(upload(alpha));
        const KRTaskQueue::Completed completed = queue.complete(QString::fromLatin1(c.outcome));
        ASSERT_NE(completed.task, nullptr);
        EXPECT_EQ(completed.retrying, c.retrying);
        EXPECT_EQ(alpha.d_retries(), c.retriesAfter);
        EXPECT_EQ(queue.hasWaitingRetry(), c.retrying);
        const bool dropped = !c.retrying && QLatin1String(c.outcome) != QLatin1String("DONE");
        EXPECT_EQ(queue.tasks().size(), dropped ? 1u : 2u) << "a final failure drops the profile's waiting task";
        EXPECT_EQ(queue.head()->d_profile(), &beta);
        if (c.retrying) {
            EXPECT_EQ(completed.task->d_includedFiles(), nullptr) << "the retry takes over the files";
            EXPECT_EQ(rows(),
                QStringList({ "Uploading /home/u/beta", "Upload /home/u/alpha", "Upload (retry) /home/u/alpha" }));
            const QString dueAt
                = QStringLiteral("Tried again at 09:30:%1,").arg(KRTaskQueue::retryDelay + c.retriesAfter);
            EXPECT_TRUE(queue.model()->index(2, 0).data(Qt::ToolTipRole).toString().startsWith(dueAt));
            EXPECT_TRUE(queue.takeDueRequests().empty()) << "a retry waits for its time";
            clock.fixedSeconds += KRTaskQueue::retryDelay + c.retriesAfter - 1;
            EXPECT_TRUE(queue.takeDueRequests().empty());
            clock.fixedSeconds += 1;
            const auto due = queue.takeDueRequests();
            ASSERT_EQ(due.size(), 1u) << "due 10 s plus the attempt number after the failure";
            EXPECT_TRUE(due[0]->d_isRetry());
            ASSERT_NE(due[0]->d_includedFiles(), nullptr);
            EXPECT_EQ(*due[0]->d_includedFiles(), KRFileSet({ "a.txt" }));
            clock.setLocal("2014-03-03 09:30");
        }
        queue.dropWaiting(true);
        queue.complete(QStringLiteral("DONE"));
        ASSERT_TRUE(queue.tasks().empty());
    }
}

// "Retry now": the waiting retry of that profile becomes due at once, and it stays the only run.
TEST_F(TaskQueueTest, AHurriedRetryIsDueAtOnceAndOnlyThatProfilesRetry)
{
    for (KRProfile* profile : { &alpha, &beta }) {
        ASSERT_TRUE(queue.append(upload(*profile)));
        ASSERT_TRUE(queue.complete(QStringLiteral("SOCKET_CONNECT")).retrying);
    }
    EXPECT_FALSE(queue.hurryRetry(nullptr));
    EXPECT_TRUE(queue.takeDueRequests().empty());
    EXPECT_TRUE(queue.hurryRetry(&beta));
    const auto due = queue.takeDueRequests();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0]->d_profile(), &beta);
    EXPECT_TRUE(due[0]->d_isRetry());
    EXPECT_FALSE(queue.hurryRetry(&beta)) << "it has left the requests";
    EXPECT_TRUE(queue.hasWaitingRetry()) << "alpha's retry still waits for its time";
    queue.dropWaiting(true);
}

TEST_F(TaskQueueTest, StoppingAProfileDropsItsWaitingTasksAndRetriesButNotTheRunningOne)
{
    alpha.setD_localDir(QStringLiteral("/a"));
    beta.setD_localDir(QStringLiteral("/b"));
    queue.append(upload(alpha));
    queue.append(upload(beta));
    queue.append(upload(alpha));
    queue.complete(QStringLiteral("SOCKET_CONNECT"));
    queue.append(upload(beta));
    EXPECT_EQ(rows(), QStringList({ "Uploading /b", "Upload /a", "Upload /b", "Upload (retry) /a" }));

    queue.removeProfile(&alpha);
    EXPECT_EQ(rows(), QStringList({ "Uploading /b", "Upload /b" }));
    EXPECT_FALSE(queue.hasWaitingRetry());
    queue.removeProfile(&beta);
    EXPECT_EQ(rows(), QStringList({ "Uploading /b" })) << "the running task ends through its cancel";

    // Quitting drops the retries, but a stop still waiting to be carried out stays.
    queue.complete(QStringLiteral("SOCKET_CONNECT"));
    queue.request(std::make_unique<KRTask>(KRTask::Stop, &alpha, nullptr, true, 0));
    EXPECT_TRUE(queue.hasWaitingRetry());
    queue.dropWaiting(true);
    EXPECT_FALSE(queue.hasWork());
    EXPECT_EQ(queue.pendingRequests(), 1u);
}

// A restore is the user's one request: its failure is reported and never tried again, and
// however it ends, the profile's own work stays queued.
TEST_F(TaskQueueTest, ARestoreIsNeverRetriedAndLeavesTheProfilesWorkQueued)
{
    alpha.setD_localDir(QStringLiteral("/home/u/alpha"));
    for (const char* outcome : { "SOCKET_CONNECT", "SSH_EXEC", "RSYNC_ERROR", "RSYNC_CANCEL", "DONE" }) {
        SCOPED_TRACE(outcome);
        auto request = std::make_shared<const KRRestoreRequest>(
            KRRestoreRequest { QStringLiteral("2024-1209-18/"), { QStringLiteral("docs/") }, "/tmp/elsewhere", "" });
        queue.append(std::make_unique<KRTask>(&alpha, request, queue.now2001()));
        queue.append(upload(alpha));
        EXPECT_EQ(rows(), QStringList({ "Restoring /tmp/elsewhere", "Upload /home/u/alpha" }));
        const KRTaskQueue::Completed completed = queue.complete(QString::fromLatin1(outcome));
        EXPECT_FALSE(completed.retrying);
        EXPECT_FALSE(queue.hasWaitingRetry());
        EXPECT_EQ(alpha.d_retries(), 0);
        EXPECT_EQ(rows(), QStringList({ "Uploading /home/u/alpha" }));
        queue.complete(QStringLiteral("DONE"));
    }
}

TEST_F(TaskQueueTest, RequestsAreDueAtTheirTimeOrWhenTheClockWasSetBack)
{
    queue.request(upload(alpha, 5));
    queue.request(upload(beta));
    queue.request(upload(alpha, 61));
    auto due = queue.takeDueRequests();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0]->d_profile(), &beta);
    EXPECT_EQ(due[1]->d_time() - queue.now2001(), 61) << "further ahead than any wait: the clock went back";
    EXPECT_EQ(queue.pendingRequests(), 1u);
    clock.fixedSeconds += 5;
    EXPECT_EQ(queue.takeDueRequests().size(), 1u);
    EXPECT_EQ(queue.pendingRequests(), 0u);
}

} // namespace
