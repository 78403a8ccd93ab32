#include "profiles/main_thread_question.h"

#include <QCoreApplication>
#include <QThread>
#include <condition_variable>
#include <mutex>

// Shared by the object and the calls it has queued; everything is guarded by `lock`, our own
// rather than only the event queue's, so that ThreadSanitizer sees the hand-over too.
struct KRMainThreadQuestion::State {
    mutable std::mutex lock;
    std::condition_variable changed;
    bool cancelled = false;
    bool waiting = false;
    // The question of the waiting ask(), taken by the main thread when it runs it.
    std::function<bool()> question;
    std::optional<bool> answer;
    // Counts the questions asked, so that the answer to an abandoned one is never taken for the
    // answer to the next.
    unsigned serial = 0;

    // On the main thread: runs the question numbered `asked` unless it was cancelled or abandoned.
    void run(unsigned asked)
    {
        std::function<bool()> pending;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (cancelled || serial != asked || !question)
                return;
            pending = std::move(question);
            question = nullptr;
        }
        // Without the lock: a question may show a modal dialog, during which the asking thread
        // can be cancelled.
        const bool result = pending();
        {
            std::lock_guard<std::mutex> guard(lock);
            if (serial != asked)
                return;
            answer = result;
        }
        changed.notify_all();
    }
};

KRMainThreadQuestion::KRMainThreadQuestion()
    : m_state(std::make_shared<State>())
{
}

KRMainThreadQuestion::~KRMainThreadQuestion()
{
    cancel();
}

std::optional<bool> KRMainThreadQuestion::ask(std::function<bool()> question)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        if (isCancelled())
            return std::nullopt;
        return question();
    }
    unsigned asked = 0;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->cancelled)
            return std::nullopt;
        asked = ++m_state->serial;
        m_state->question = std::move(question);
        m_state->answer.reset();
    }
    QMetaObject::invokeMethod(
        application, [state = m_state, asked] { state->run(asked); }, Qt::QueuedConnection);

    std::unique_lock<std::mutex> guard(m_state->lock);
    m_state->waiting = true;
    m_state->changed.wait(guard, [&] { return m_state->answer.has_value() || m_state->cancelled; });
    m_state->waiting = false;
    std::optional<bool> answer = m_state->cancelled ? std::nullopt : m_state->answer;
    // Abandons the question: an answer that comes later is dropped, a question not yet run is not.
    ++m_state->serial;
    m_state->question = nullptr;
    m_state->answer.reset();
    return answer;
}

void KRMainThreadQuestion::cancel()
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->cancelled = true;
    }
    m_state->changed.notify_all();
}

void KRMainThreadQuestion::reset()
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->cancelled = false;
}

bool KRMainThreadQuestion::isCancelled() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->cancelled;
}

bool KRMainThreadQuestion::isWaiting() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->waiting;
}
