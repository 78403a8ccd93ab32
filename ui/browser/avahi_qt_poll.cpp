/*
 * Gives Avahi a table of functions for socket watches and time-outs and serves them with Qt
 * notifiers and timers. Avahi creates, updates and frees these objects through the table; Qt's
 * signals call back into Avahi with the object and its userdata. Such a callback may free the very
 * object that fired, which shapes the order of steps here.
 */
#include "ui/browser/avahi_qt_poll.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <avahi-common/timeval.h>
#include <sys/time.h>

struct AvahiWatch {
    int fd;
    AvahiWatchEvent wanted;
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback;
    void* userdata;
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;

    void fire(AvahiWatchEvent event)
    {
        // Stored before the call, because the callback may ask watchGetEvents() what happened.
        happened = event;
        callback(this, fd, event, userdata);
        // The callback may have freed the watch; nothing of it is touched afterwards.
    }

    void update(AvahiWatchEvent event)
    {
        wanted = event;
        readNotifier->setEnabled((event & AVAHI_WATCH_IN) != 0);
        writeNotifier->setEnabled((event & AVAHI_WATCH_OUT) != 0);
    }
};

struct AvahiTimeout {
    QTimer timer;
    AvahiTimeoutCallback callback;
    void* userdata;

    // Replaces any earlier deadline; a null `tv` leaves the time-out disarmed. Microseconds are
    // rounded up so that it does not fire early: 1500 ahead gives (1500 + 999) / 1000 = 2 ms. A
    // time already past gives 0 and fires on the next pass of the event loop.
    void arm(const struct timeval* tv)
    {
        timer.stop();
        if (tv == nullptr)
            return;
        const AvahiUsec left = avahi_age(tv);
        // avahi_age is the time since tv: negative while tv is in the future.
        const qint64 millis = left >= 0 ? 0 : (-left + 999) / 1000;
        timer.start(static_cast<int>(std::min<qint64>(millis, INT32_MAX)));
    }
};

namespace {

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void* userdata)
{
    auto* watch = new AvahiWatch { fd, event, static_cast<AvahiWatchEvent>(0), callback, userdata, nullptr, nullptr };
    watch->readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    watch->writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(watch->readNotifier.get(), &QSocketNotifier::activated, [watch] { watch->fire(AVAHI_WATCH_IN); });
    QObject::connect(
        watch->writeNotifier.get(), &QSocketNotifier::activated, [watch] { watch->fire(AVAHI_WATCH_OUT); });
    // A new QSocketNotifier starts enabled, so the one that was not asked for must be switched off
    // here.
    watch->update(event);
    return watch;
}

void watchUpdate(AvahiWatch* watch, AvahiWatchEvent event)
{
    watch->update(event);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* watch)
{
    return watch->happened;
}

void watchFree(AvahiWatch* watch)
{
    // Freed from inside its own notifier's signal: let the notifiers go from the event loop.
    watch->readNotifier->setEnabled(false);
    watch->writeNotifier->setEnabled(false);
    // release() takes the notifiers out of the watch first; otherwise `delete watch` would destroy
    // a notifier while its signal is still being delivered.
    watch->readNotifier.release()->deleteLater();
    watch->writeNotifier.release()->deleteLater();
    delete watch;
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback, void* userdata)
{
    auto* timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer.setSingleShot(true);
    QObject::connect(&timeout->timer, &QTimer::timeout, [timeout] { timeout->callback(timeout, timeout->userdata); });
    timeout->arm(tv);
    return timeout;
}

void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv)
{
    timeout->arm(tv);
}

void timeoutFree(AvahiTimeout* timeout)
{
    delete timeout;
}

} // namespace

KRAvahiQtPoll::KRAvahiQtPoll()
    : m_api { this, watchNew, watchUpdate, watchGetEvents, watchFree, timeoutNew, timeoutUpdate, timeoutFree }
{
}

KRAvahiQtPoll::~KRAvahiQtPoll() = default;
