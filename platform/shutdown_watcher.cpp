#include "platform/shutdown_watcher.h"

KRShutdownWatcher::KRShutdownWatcher(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , bus(bus)
{
    // Only logind's own name is listened to: anyone on the bus can send a signal with that path.
    watching = this->bus.isConnected()
        && this->bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForShutdown"), this,
            SLOT(onPrepareForShutdown(bool)));
}

void KRShutdownWatcher::onPrepareForShutdown(bool starting)
{
    // The same signal with false says a shutdown was called off.
    if (starting)
        Q_EMIT shutdownRequested();
}
