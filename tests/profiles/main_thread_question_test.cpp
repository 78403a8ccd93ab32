// Another thread's question to the main thread: it runs there from the event loop, its answer
// comes back, and a cancel ends the wait whether the question has not run yet or is still open
// (a dialog), without the main thread ever waiting for the asker.
#include "profiles/main_thread_question.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

bool isMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Waits until `done` holds or 10 s have passed, running the event loop only when asked to.
bool waitUntil(const std::function<bool()>& done, bool runEvents)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) {
        if (runEvents)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

// Asks `question` through `helper` from a thread of its own.
class Asker {
public:
    Asker(KRMainThreadQuestion& helper, std::function<bool()> question)
        : m_thread([this, &helper, question = std::move(question)] {
            m_answer = helper.ask(question);
            m_finished = true;
        })
    {
    }
    ~Asker() { m_thread.join(); }

    bool finished() const { return m_finished; }
    // Read once finished() holds.
    std::optional<bool> answer() const { return m_answer; }

private:
    std::optional<bool> m_answer;
    std::atomic<bool> m_finished { false };
    std::thread m_thread;
};

TEST(MainThreadQuestion, RunsOnTheMainThreadAndHandsBackTheAnswer)
{
    for (const bool expected : { true, false }) {
        KRMainThreadQuestion helper;
        std::atomic<bool> ranOnMainThread { false };
        Asker asker(helper, [&] {
            ranOnMainThread = isMainThread();
            return expected;
        });
        ASSERT_TRUE(waitUntil([&] { return asker.finished(); }, true));
        EXPECT_TRUE(ranOnMainThread);
        EXPECT_EQ(asker.answer(), std::optional<bool>(expected));
    }
}

TEST(MainThreadQuestion, ACancelBeforeTheEventLoopRunsItMeansItIsNeverAsked)
{
    KRMainThreadQuestion helper;
    std::atomic<int> asked { 0 };
    {
        Asker asker(helper, [&] { return ++asked > 0; });
        // The main thread stays out of its event loop, as it does while it stops.
        ASSERT_TRUE(waitUntil([&] { return helper.isWaiting(); }, false));
        helper.cancel();
        ASSERT_TRUE(waitUntil([&] { return asker.finished(); }, false));
        EXPECT_EQ(asker.answer(), std::nullopt);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 0) << "a cancelled question is not shown";

    // Until reset, a further question is refused at once; afterwards it is asked again.
    {
        Asker refused(helper, [] { return true; });
        ASSERT_TRUE(waitUntil([&] { return refused.finished(); }, false));
        EXPECT_EQ(refused.answer(), std::nullopt);
    }
    helper.reset();
    Asker again(helper, [] { return true; });
    ASSERT_TRUE(waitUntil([&] { return again.finished(); }, true));
    EXPECT_EQ(again.answer(), std::optional<bool>(true));
}

TEST(MainThreadQuestion, ACancelWhileTheQuestionIsOpenDropsItsAnswer)
{
    KRMainThreadQuestion helper;
    std::atomic<bool> askerEndedWhileOpen { false };
    std::atomic<bool> asked { false };
    std::function<bool()> isFinished;
    {
        Asker asker(helper, [&] {
            asked = true;
            // A dialog would run a nested event loop here; the asker is stopped meanwhile.
            helper.cancel();
            askerEndedWhileOpen = waitUntil(isFinished, false);
            return true;
        });
        isFinished = [&] { return asker.finished(); };
        ASSERT_TRUE(waitUntil([&] { return asked.load(); }, true));
        EXPECT_TRUE(askerEndedWhileOpen) << "the asker waited for the open question";
        EXPECT_EQ(asker.answer(), std::nullopt);
    }
}

} // namespace
