// A question that another thread puts to the main thread, and that thread's wait for the answer.
// The main thread never waits: the question runs from its event loop like any queued call. The
// asking thread waits until the answer has come or until cancel(), whichever is first.
//
// One object per asking side (a run of the sync worker, a browser connection). ask() from one
// thread at a time; cancel(), reset() and isWaiting() from any thread. The object must outlive
// every ask(); a question still queued when the object has gone finds its state cancelled and
// does not run.
#pragma once

#include <functional>
#include <memory>
#include <optional>

class KRMainThreadQuestion {
public:
    KRMainThreadQuestion();
    // Cancels: a question not yet run never runs.
    ~KRMainThreadQuestion();
    KRMainThreadQuestion(const KRMainThreadQuestion&) = delete;
    KRMainThreadQuestion& operator=(const KRMainThreadQuestion&) = delete;

    // Runs `question` on the main thread and returns its answer; none when cancelled first, and
    // then `question` either never runs or its answer is dropped. Without an application, or on
    // the main thread itself, `question` runs at once.
    std::optional<bool> ask(std::function<bool()> question);

    // Ends a waiting ask() without an answer, and makes every later one return none at once until
    // reset(). A cancelled question that has not started on the main thread does not start.
    void cancel();
    // Takes the cancel back, for the next run.
    void reset();
    bool isCancelled() const;
    // An ask() waits for the main thread.
    bool isWaiting() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
