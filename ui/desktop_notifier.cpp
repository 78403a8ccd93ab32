#include "ui/desktop_notifier.h"

#include "rsync/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

void KRDesktopNotifier::notify(const QString& summary, const QString& body)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("Notify"));
    call << QStringLiteral("Kestrune") << 0u << QStringLiteral("kestrune") << summary << body << QStringList()
         << QVariantMap() << 10000;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        static bool told = false;
        if (!told) {
            RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << "No session bus: desktop notifications are not shown";
        }
        told = true;
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* finished) {
        static bool told = false;
        if (finished->isError() && !told) {
            told = true;
            RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE")
                << "Desktop notification failed: " << finished->error().message().toStdString();
        }
        finished->deleteLater();
    });
}
