// The power inhibitor on systemd-logind: Inhibit("idle:sleep", "Kestrune", "Kestrune client
// running", "block") on the system bus. logind keeps the lock for as long as the descriptor it
// hands back stays open, so releasing is closing that descriptor; so is destroying the inhibitor.
// One thread at a time.
#pragma once

#include "platform/power_inhibitor.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>

class KRLogindInhibitor : public KRPowerInhibitor {
public:
    // `bus` carries the call to org.freedesktop.login1; tests hand in a private bus.
    explicit KRLogindInhibitor(const QDBusConnection& bus = QDBusConnection::systemBus());
    ~KRLogindInhibitor() override;

    KRLogindInhibitor(const KRLogindInhibitor&) = delete;
    KRLogindInhibitor& operator=(const KRLogindInhibitor&) = delete;

    bool acquire(QString* error) override;
    void release() override;
    bool isHeld() const override;

private:
    QDBusConnection bus;
    QDBusUnixFileDescriptor lock;
};
