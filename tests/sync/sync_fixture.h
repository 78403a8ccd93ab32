// What the sync manager's tests share: a status view and power lock that record what they are
// told, a clock the test sets, profiles pointing at a real rsync daemon, and waiting on the
// event loop.
#pragma once
#include "platform/power_inhibitor.h"
#include "platform/shutdown_watcher.h"
#include "profiles/profile.h"
#include "rsync/clock.h"
#include "sync/status_view.h"
#include "sync/sync_manager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>

namespace kestrune::test {

class RecordingStatusView : public KRStatusView {
public:
    int getState() const override { return state; }
    void setState(int value) override { state = value; }
    void setMessage(const QString& text) override { messages.append(text); }
    void refreshMessage() override { ++refreshes; }
    void setProgress(double fraction) override { progress = fraction; }
    void setBalloon(const KRResultNotice& notice) override { balloons.append(notice.text); }

    int state = Idle;
    QStringList messages;
    QStringList balloons;
    int refreshes = 0;
    double progress = -1;
};

class RecordingPowerLock : public KRPowerInhibitor {
public:
    bool acquire(QString* error) override
    {
        ++acquired;
        if (!refusal.isEmpty()) {
            *error = refusal;
            return false;
        }
        held = true;
        return true;
    }
    void release() override { held = false; }
    bool isHeld() const override { return held; }

    bool held = false;
    int acquired = 0;
    // Not empty: every attempt fails with this reason.
    QString refusal;
};

// Real time unless the test sets one; the engine keeps its own clock.
class SettableClock : public rsync::Clock {
public:
    int64_t nowMicros() override
    {
        const int64_t fixed = fixedSeconds.load();
        return fixed != 0 ? fixed * 1000000 : rsync::Clock::system().nowMicros();
    }
    void sleepMillis(int ms) override { rsync::Clock::system().sleepMillis(ms); }
    // A local date and time such as "2014-03-03 09:30".
    void setLocal(const char* text)
    {
        fixedSeconds
            = QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm")).toSecsSinceEpoch();
    }

    std::atomic<int64_t> fixedSeconds { 0 };
};

// Runs the event loop until `done` holds or `timeoutMs` has passed; returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return done();
}

// A manager with recording services and no shutdown notices.
struct ManagerUnderTest {
    explicit ManagerUnderTest(SettableClock& clock)
    {
        auto lock = std::make_unique<RecordingPowerLock>();
        power = lock.get();
        KRSyncServices services;
        services.clock = &clock;
        services.power = std::move(lock);
        services.shutdown = std::make_unique<KRShutdownWatcher>(QDBusConnection(QStringLiteral("none")));
        manager = std::make_unique<KRSyncManager>(&status, std::move(services));
        QObject::connect(manager.get(), &KRSyncManager::taskFinished,
            [this](const QString& messageID) { outcomes.append(messageID); });
    }

    // Waits until `count` runs have finished in all.
    bool waitForOutcomes(qsizetype count, int timeoutMs = 60000)
    {
        return waitUntil([&] { return outcomes.size() >= count; }, timeoutMs);
    }

    RecordingStatusView status;
    RecordingPowerLock* power = nullptr;
    std::unique_ptr<KRSyncManager> manager;
    QStringList outcomes;
};

} // namespace kestrune::test
