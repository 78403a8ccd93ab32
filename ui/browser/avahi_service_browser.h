// Service discovery through the Avahi daemon (the system bus's org.freedesktop.Avahi), with the Qt
// event loop driving the Avahi client: its watches become socket notifiers, its time-outs timers.
#pragma once

#include "ui/browser/service_browser.h"

#include <memory>

class KRAvahiBrowser : public KRServiceBrowser {
    Q_OBJECT
public:
    explicit KRAvahiBrowser(QObject* parent = nullptr);
    ~KRAvahiBrowser() override;

    bool start() override;
    QString unavailableText() const override { return m_unavailable; }
    void stop() override;
    void resolve(const KRFoundService& service) override;
    void cancelResolve() override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    QString m_unavailable;
};
