// Checks an update feed (an RSS "appcast") once a day and reports a newer version than the
// running one. It never downloads anything but the feed: offering the new version is the
// caller's business.
//
// An item's version is its enclosure's sparkle:shortVersionString or sparkle:version attribute,
// or a <sparkle:shortVersionString>/<sparkle:version> element; its link is the item's <link>,
// else the enclosure's url.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>

class KRUpdateChecker : public QObject {
    Q_OBJECT
public:
    static constexpr int intervalSeconds = 86400;

    struct Offer {
        QVersionNumber version;
        QString title;
        QUrl link;
    };

    // An empty `feed` checks nothing: one INFO record says so.
    KRUpdateChecker(QUrl feed, QVersionNumber running, QObject* parent = nullptr);

    // Checks now, then once every interval; the first check after `firstDelayMs`.
    void start(int firstDelayMs);
    void checkNow();

    // The newest item of a feed, if it has any with a version.
    static std::optional<Offer> newestIn(const QByteArray& feed);

signals:
    void newerVersionAvailable(const KRUpdateChecker::Offer& offer);
    // After every check, whatever its outcome; `error` is empty when the feed was read.
    void checkFinished(const QString& error);

private:
    QUrl m_feed;
    QVersionNumber m_running;
    QNetworkAccessManager* m_network = nullptr;
    QTimer m_timer;
};

Q_DECLARE_METATYPE(KRUpdateChecker::Offer)
