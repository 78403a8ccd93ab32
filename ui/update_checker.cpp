/*
 * Fetches the feed over the network and compares its newest item with the running version. start()
 * arms a one-off first check and the repeating timer, and both lead to checkNow(). The reply
 * arrives later on the event loop, where newestIn() parses it without touching the object's state.
 * A newer version is announced before checkFinished() closes the check.
 */
#include "ui/update_checker.h"

#include "rsync/log.h"

#include <QNetworkReply>
#include <QXmlStreamReader>

namespace {

// Compared as a plain string with the namespace the parser resolved, so the prefix a feed picks
// does not matter.
const QString sparkle = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

} // namespace

KRUpdateChecker::KRUpdateChecker(QUrl feed, QVersionNumber running, QObject* parent)
    : QObject(parent)
    , m_feed(std::move(feed))
    , m_running(std::move(running))
{
    m_timer.setInterval(intervalSeconds * 1000);
    connect(&m_timer, &QTimer::timeout, this, &KRUpdateChecker::checkNow);
}

void KRUpdateChecker::start(int firstDelayMs)
{
    if (m_feed.isEmpty()) {
        RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << "No update feed is configured: updates are not checked";
        return;
    }
    RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << "Checking for updates daily at " << m_feed.toString().toStdString();
    // The repeating timer first fires a whole interval after its start, so the first check needs
    // its own shot.
    QTimer::singleShot(firstDelayMs, this, &KRUpdateChecker::checkNow);
    m_timer.start();
}

void KRUpdateChecker::checkNow()
{
    if (m_feed.isEmpty())
        return;
    if (m_network == nullptr)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(m_feed);
    // A transfer that stalls for 30 seconds is aborted and ends in the error branch below.
    request.setTransferTimeout(30000);
    QNetworkReply* reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // Deletion is deferred because this runs inside the reply's own signal and the reply is
        // still read below.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << "Update check failed: " << reply->errorString().toStdString();
            emit checkFinished(reply->errorString());
            return;
        }
        const std::optional<Offer> newest = newestIn(reply->readAll());
        // Versions compare number by number, so 1.10 is newer than 1.9; an equal version is not
        // reported.
        if (newest && newest->version > m_running) {
            RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE")
                << "Kestrune " << newest->version.toString().toStdString() << " is available";
            emit newerVersionAvailable(*newest);
        }
        emit checkFinished(QString());
    });
}

std::optional<KRUpdateChecker::Offer> KRUpdateChecker::newestIn(const QByteArray& feed)
{
    std::optional<Offer> newest;
    QXmlStreamReader xml(feed);
    Offer item;
    bool inItem = false;
    const auto finishItem = [&] {
        // Items without a version are passed over, and of two equal versions the earlier in the
        // feed stays.
        if (!item.version.isNull() && (!newest || item.version > newest->version))
            newest = item;
    };
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("item")) {
            finishItem();
            // Outside an item, the channel's own title and link must not be taken for an offer's.
            inItem = false;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("item")) {
            inItem = true;
            item = Offer {};
            continue;
        }
        if (!inItem)
            continue;
        if (xml.name() == QLatin1String("title") && xml.namespaceUri().isEmpty()) {
            item.title = xml.readElementText();
        } else if (xml.name() == QLatin1String("link") && xml.namespaceUri().isEmpty()) {
            item.link = QUrl(xml.readElementText().trimmed());
        } else if (xml.name() == QLatin1String("enclosure")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            QString version = attributes.value(sparkle, QStringLiteral("shortVersionString")).toString();
            if (version.isEmpty())
                version = attributes.value(sparkle, QStringLiteral("version")).toString();
            if (item.version.isNull())
                item.version = QVersionNumber::fromString(version);
            // Only fills a gap: a link element read earlier is kept, and one read later overwrites
            // this url.
            if (item.link.isEmpty())
                item.link = QUrl(attributes.value(QStringLiteral("url")).toString());
        } else if (xml.namespaceUri() == sparkle
            && (xml.name() == QLatin1String("shortVersionString") || xml.name() == QLatin1String("version"))) {
            const QVersionNumber version = QVersionNumber::fromString(xml.readElementText().trimmed());
            // With 2.0 already read from the enclosure, a version element of 210 changes nothing,
            // while a shortVersionString of 2.1 replaces it.
            if (item.version.isNull() || xml.name() == QLatin1String("shortVersionString"))
                item.version = version;
        }
    }
    // A malformed or truncated feed offers nothing, even when complete items came before the
    // error.
    if (xml.hasError())
        return std::nullopt;
    return newest;
}
