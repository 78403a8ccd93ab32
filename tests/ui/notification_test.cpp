// The no-tray path against a notification service: a small org.freedesktop.Notifications on the
// private session bus that the test runs in (private_bus.sh) records what it is sent.
#include "sync/sync_fixture.h"
#include "ui/status_presenter.h"
#include "ui/tray_presence.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QVariantMap>
#include <gtest/gtest.h>

namespace {

using kestrune::test::waitUntil;

class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList received;
    QString application;
    int timeout = 0;

public slots:
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
        const QStringList&, const QVariantMap&, int expireTimeout)
    {
        application = appName;
        timeout = expireTimeout;
        received << summary + ": " + body;
        return static_cast<uint>(received.size());
    }
};

TEST(Notifications, WithoutATrayCompletionMessagesReachTheNotificationService)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "run inside a private session bus (private_bus.sh)";
    NotificationService service;
    ASSERT_TRUE(bus.registerObject(
        QStringLiteral("/org/freedesktop/Notifications"), &service, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    // The offscreen platform has no tray, so the tray presence picks notifications by itself.
    KRStatusPresenter view;
    KRTrayPresence tray(view);
    EXPECT_FALSE(tray.hasTray());
    EXPECT_EQ(tray.results(), KRTrayPresence::Results::Notifications);
    view.setBalloon(QStringLiteral("Downloaded 'photos' (3 files)"));
    view.setBalloon(QStringLiteral("Connection refused"));
    ASSERT_TRUE(waitUntil([&] { return service.received.size() == 2; }, 10000));
    EXPECT_EQ(
        service.received, QStringList({ "Kestrune: Downloaded 'photos' (3 files)", "Kestrune: Connection refused" }));
    EXPECT_EQ(service.application, QStringLiteral("Kestrune"));
    EXPECT_GT(service.timeout, 0);
    EXPECT_EQ(tray.balloon(), nullptr);

    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

} // namespace

#include "notification_test.moc"
