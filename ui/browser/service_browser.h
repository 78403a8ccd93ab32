// The boundary between server discovery and the multicast-DNS service it uses: browse for SSH
// servers and rsync daemons on the local network, and resolve one to a host name. KRAvahiBrowser
// is the real one; tests can put a scripted one in its place. Main thread only: every signal is
// emitted from the event loop.
#pragma once

#include <QObject>
#include <QString>

struct KRFoundService {
    QString name;
    // "_ssh._tcp" or "_rsync._tcp".
    QString type;
    QString domain;
    // Where the service was seen (the multicast-DNS service's own interface and protocol numbers).
    int interfaceIndex = -1;
    int protocol = -1;

    bool isRsyncDaemon() const { return type == QLatin1String("_rsync._tcp"); }
    bool sameService(const KRFoundService& other) const
    {
        return name == other.name && type == other.type && domain == other.domain;
    }
};

class KRServiceBrowser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts browsing both service types in "local". False when the discovery service cannot be
    // reached; unavailableText() then says why in a sentence for the user.
    virtual bool start() = 0;
    virtual QString unavailableText() const = 0;
    // Ends the search; no serviceFound or searchCompleted follows.
    virtual void stop() = 0;
    // Resolves one service; exactly one of resolved or resolveFailed follows unless the browser is
    // destroyed first. A resolution that does not answer is the caller's to time out (cancelResolve).
    virtual void resolve(const KRFoundService& service) = 0;
    virtual void cancelResolve() = 0;

signals:
    // One service seen for the first time (the same name on several interfaces comes once).
    void serviceFound(const KRFoundService& service);
    // Everything found so far has been reported ("no more coming" for now).
    void searchCompleted();
    // The search could not go on (the service failed).
    void searchFailed(const QString& message);
    void resolved(const KRFoundService& service, const QString& hostName, int port);
    // `stopped`: the resolution was cut off (the service went away) rather than unanswered.
    void resolveFailed(const KRFoundService& service, bool stopped);
};
