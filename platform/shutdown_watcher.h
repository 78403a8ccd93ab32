// Tells when the system is about to power off or reboot: systemd-logind's PrepareForShutdown(true)
// signal on the system bus. A bus that is not connected, or no logind, means no notice.
#pragma once
#include <QDBusConnection>
#include <QObject>

class KRShutdownWatcher : public QObject {
    Q_OBJECT
public:
    // `bus` carries logind's signal; tests hand in a private bus. Watches from construction on.
    explicit KRShutdownWatcher(const QDBusConnection& bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    bool isWatching() const { return watching; }

Q_SIGNALS:
    void shutdownRequested();

private Q_SLOTS:
    void onPrepareForShutdown(bool starting);

private:
    QDBusConnection bus;
    bool watching = false;
};
