/*
 * Takes and drops logind's sleep lock, with the descriptor in `lock` as the only record of it:
 * held means that it is valid. acquire() fills it only after the connection, the reply and the
 * descriptor have each been checked, so a failed call leaves nothing held.
 */
#include "platform/logind_inhibitor.h"

#include <QDBusMessage>
#include <QDBusReply>

KRLogindInhibitor::KRLogindInhibitor(const QDBusConnection& bus)
    : bus(bus)
{
}

KRLogindInhibitor::~KRLogindInhibitor()
{
    release();
}

bool KRLogindInhibitor::acquire(QString* error)
{
    // Calls are not counted: after two successful acquire() calls, one release() gives up the
    // lock.
    if (isHeld())
        return true;
    if (!bus.isConnected()) {
        if (error)
            *error = QStringLiteral("Cannot reach systemd-logind: the system bus is not available (%1)")
                         .arg(bus.lastError().message());
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << QStringLiteral("Kestrune") << QStringLiteral("Kestrune client running")
         << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call);
    if (!reply.isValid()) {
        if (error)
            *error = QStringLiteral("systemd-logind refused to inhibit sleep: %1").arg(reply.error().message());
        return false;
    }
    // A valid reply only shows that the call succeeded with the expected type; the descriptor
    // inside is checked separately.
    if (!reply.value().isValid()) {
        if (error)
            *error = QStringLiteral("systemd-logind returned no inhibitor descriptor");
        return false;
    }
    lock = reply.value();
    return true;
}

void KRLogindInhibitor::release()
{
    // The last copy of the descriptor closes it.
    lock = QDBusUnixFileDescriptor();
}

bool KRLogindInhibitor::isHeld() const
{
    return lock.isValid();
}
