// The application delegate as the UI tests start it: alerts answered by the test, results sent
// to a notifier that shows nothing, a recording power lock and no system bus.
#pragma once

#include "sync/sync_fixture.h"
#include "ui/app_delegate.h"
#include "ui/desktop_notifier.h"

#include <QDBusConnection>
#include <functional>
#include <memory>

class NoNotifications : public KRDesktopNotifier {
public:
    void notify(const QString&, const KRResultNotice&) override { }
};

// `notifier` gets what the application itself says in notifications (not the strip's results);
// `clock`, when given, is the sync manager's and the health checks' clock.
inline std::unique_ptr<KRAppDelegate> startOffscreenApplication(KRAlertPresenter* alerts,
    std::function<void()> terminate, std::shared_ptr<KRDesktopNotifier> notifier = nullptr,
    rsync::Clock* clock = nullptr)
{
    KRAppDelegate::Options options;
    options.alerts = alerts;
    options.terminate = std::move(terminate);
    options.tray.surface = KRTrayPresence::Surface::Notifications;
    options.tray.notifier = notifier ? std::move(notifier) : std::make_shared<NoNotifications>();
    options.sync.power = std::make_unique<kestrune::test::RecordingPowerLock>();
    options.sync.shutdown = std::make_unique<KRShutdownWatcher>(QDBusConnection(QStringLiteral("none")));
    options.sync.clock = clock;
    auto delegate = std::make_unique<KRAppDelegate>(std::move(options));
    delegate->applicationDidFinishLaunching(false);
    return delegate;
}
