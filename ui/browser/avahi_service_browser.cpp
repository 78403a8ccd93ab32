/*
 * Finds SSH and rsync servers announced on the local network and turns a chosen one into a host
 * name and port. start() makes a client and one browser per service type; onBrowse() reports each
 * new service once, and resolve() starts a single resolver whose answer comes through onResolve().
 * The callbacks get the Impl as userdata, so it must stay at its address until its destructor has
 * freed the Avahi objects.
 */
#include "ui/browser/avahi_service_browser.h"

#include "ui/browser/avahi_qt_poll.h"

#include <QPointer>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <vector>

namespace {
const char* const kServiceTypes[] = { "_ssh._tcp", "_rsync._tcp" };
const char* const kDomain = "local";
}

struct KRAvahiBrowser::Impl {
    KRAvahiBrowser* owner;
    KRAvahiQtPoll poll;
    AvahiClient* client = nullptr;
    std::vector<AvahiServiceBrowser*> browsers;
    // Browsers that have not yet reported "all for now".
    int pendingBrowsers = 0;
    AvahiServiceResolver* resolver = nullptr;
    KRFoundService resolving;
    std::vector<KRFoundService> seen;

    // Resolver and browsers go before the client they were made with, since freeing the client
    // also frees what belongs to it. The poll is a member and is destroyed after this body, so it
    // outlives the client.
    ~Impl()
    {
        freeResolver();
        freeBrowsers();
        if (client != nullptr)
            avahi_client_free(client);
    }

    void freeResolver()
    {
        if (resolver != nullptr)
            avahi_service_resolver_free(resolver);
        resolver = nullptr;
    }

    void freeBrowsers()
    {
        for (AvahiServiceBrowser* browser : browsers)
            avahi_service_browser_free(browser);
        browsers.clear();
    }

    QString lastError() const { return QString::fromUtf8(avahi_strerror(avahi_client_errno(client))); }

    static void onClient(AvahiClient* client, AvahiClientState state, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        if (self->client == nullptr)
            self->client = client; // called from inside avahi_client_new
        if (state != AVAHI_CLIENT_FAILURE)
            return;
        // The daemon went away: whatever was running has stopped.
        if (self->resolver != nullptr) {
            // Here the second argument of resolveFailed is true, because the client itself is
            // lost; when only the one resolver fails it is false.
            self->freeResolver();
            emit self->owner->resolveFailed(self->resolving, true);
        }
        if (!self->browsers.empty()) {
            self->freeBrowsers();
            emit self->owner->searchFailed(self->lastError());
        }
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            KRFoundService service { QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain),
                interface, protocol };
            // One service can be announced on several interfaces and protocols; only the first
            // that sameService() does not recognise is kept and reported.
            for (const KRFoundService& known : self->seen)
                if (known.sameService(service))
                    return;
            self->seen.push_back(service);
            emit self->owner->serviceFound(service);
            return;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // Each service type reports by itself, so with two browsers the count goes from 2 to 1
            // to 0 and the signal comes with the second report. Reports after that are ignored.
            if (self->pendingBrowsers > 0 && --self->pendingBrowsers == 0)
                emit self->owner->searchCompleted();
            return;
        case AVAHI_BROWSER_FAILURE: {
            // The error text is read before anything is freed. A failure of one browser ends the
            // search for both service types.
            const QString message = self->lastError();
            self->freeBrowsers();
            emit self->owner->searchFailed(message);
            return;
        }
        // A service that goes away is not reported and stays in `seen`, so it is not announced
        // again if it returns during this search.
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            return;
        }
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
        const char*, const char*, const char*, const char* hostName, const AvahiAddress*, uint16_t port,
        AvahiStringList*, AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        if (resolver != self->resolver)
            return;
        // Freed before the signals, so that a slot may call resolve() at once without its new
        // resolver being freed here afterwards.
        self->freeResolver();
        if (event == AVAHI_RESOLVER_FOUND)
            emit self->owner->resolved(self->resolving, QString::fromUtf8(hostName), port);
        else
            emit self->owner->resolveFailed(self->resolving, false);
    }
};

KRAvahiBrowser::KRAvahiBrowser(QObject* parent)
    : KRServiceBrowser(parent)
{
}

KRAvahiBrowser::~KRAvahiBrowser() = default;

bool KRAvahiBrowser::start()
{
    // A second start() begins afresh: the earlier Impl is destroyed with its client, and the list
    // of services already seen is empty again.
    m_impl = std::make_unique<Impl>();
    m_impl->owner = this;
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL a missing daemon fails here at once instead of waiting for one.
    AvahiClient* client
        = avahi_client_new(m_impl->poll.api(), static_cast<AvahiClientFlags>(0), &Impl::onClient, m_impl.get(), &error);
    if (client == nullptr) {
        m_impl.reset();
        m_unavailable = error == AVAHI_ERR_NO_DAEMON
            ? tr("The Avahi service discovery daemon is not running on this computer, so servers on the local "
                 "network cannot be found. Type the server's name instead.")
            : tr("Servers on the local network cannot be found: the Avahi service discovery daemon could not be "
                 "reached (%1).")
                  .arg(QString::fromUtf8(avahi_strerror(error)));
        return false;
    }
    m_impl->client = client;
    for (const char* type : kServiceTypes) {
        AvahiServiceBrowser* browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type,
            kDomain, static_cast<AvahiLookupFlags>(0), &Impl::onBrowse, m_impl.get());
        if (browser == nullptr) {
            // lastError() asks the client, so the text must be taken before the reset frees it,
            // along with any browser already made.
            m_unavailable = tr("Servers on the local network cannot be found: %1.").arg(m_impl->lastError());
            m_impl.reset();
            return false;
        }
        m_impl->browsers.push_back(browser);
    }
    m_impl->pendingBrowsers = static_cast<int>(m_impl->browsers.size());
    return true;
}

// Ends only the browsing. The client stays, so a service found earlier can still be resolved.
void KRAvahiBrowser::stop()
{
    if (m_impl)
        m_impl->freeBrowsers();
}

void KRAvahiBrowser::resolve(const KRFoundService& service)
{
    if (!m_impl || m_impl->client == nullptr) {
        // Queued, so that the failure arrives after resolve() has returned, as a real answer
        // would. The service is captured by value because the caller's reference may be gone by
        // then.
        QMetaObject::invokeMethod(
            this, [this, service] { emit resolveFailed(service, true); }, Qt::QueuedConnection);
        return;
    }
    // One resolver runs at a time: a new request drops the previous one without a signal for it.
    m_impl->freeResolver();
    m_impl->resolving = service;
    const QByteArray name = service.name.toUtf8();
    const QByteArray type = service.type.toUtf8();
    const QByteArray domain = service.domain.toUtf8();
    m_impl->resolver = avahi_service_resolver_new(m_impl->client, service.interfaceIndex, service.protocol,
        name.constData(), type.constData(), domain.constData(), AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
        &Impl::onResolve, m_impl.get());
    if (m_impl->resolver == nullptr)
        QMetaObject::invokeMethod(
            this, [this, service] { emit resolveFailed(service, false); }, Qt::QueuedConnection);
}

void KRAvahiBrowser::cancelResolve()
{
    if (m_impl)
        m_impl->freeResolver();
}
