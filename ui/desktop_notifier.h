// Desktop notifications through org.freedesktop.Notifications on the session bus: where the
// balloon goes when the desktop has no system tray.
#pragma once

#include <QString>

class KRDesktopNotifier {
public:
    virtual ~KRDesktopNotifier() = default;
    // Sends without waiting for the answer; a missing service is noted in the log once.
    virtual void notify(const QString& summary, const QString& body);
};
