// The services around the window: a second start reaching the first over the local socket, and
// the update check against a feed served on loopback.
#include "sync/sync_fixture.h"
#include "ui/log_bridge.h"
#include "ui/log_keeper.h"
#include "ui/single_instance.h"
#include "ui/update_checker.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <thread>

namespace {

using kestrune::test::waitUntil;

// A single process plays both starts: the listening side lives on the test's thread and each later
// start runs on a thread of its own.
TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst)
{
    // Nothing in this process listens yet, so the call has to report failure. A program already
    // serving the same name would make this expectation fail.
    EXPECT_FALSE(KRSingleInstance::sendToRunning({ QStringLiteral("x") }, 500)) << "nobody is running yet";
    // A socket file left behind by a crashed instance does not stop the next one.
    QFile stale(KRSingleInstance::serverName());
    // Opening for writing creates an ordinary empty file at the path serverName() returns, and
    // closing leaves it there, so listen() below has to cope with a name already taken.
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    KRSingleInstance first;
    ASSERT_TRUE(first.listen());
    QList<QStringList> received;
    // The connection is made before any thread starts, so no hand-over can arrive unseen.
    QObject::connect(
        &first, &KRSingleInstance::argumentsReceived, [&](const QStringList& arguments) { received << arguments; });

    // The empty list is a case of its own: a start without arguments must still be announced.
    for (const QStringList& arguments :
        { QStringList { QStringLiteral("kestrune://launchedAtLogin") }, QStringList {} }) {
        // The second start blocks on the socket; the first needs its event loop meanwhile.
        std::atomic<int> handedOver { -1 };
        // The value -1 means the call has not returned yet, so the wait below can tell a slow call
        // from a failed one, which stores 0.
        std::thread second([&] { handedOver = KRSingleInstance::sendToRunning(arguments) ? 1 : 0; });
        const bool done = waitUntil([&] { return handedOver.load() >= 0; }, 10000);
        // The join comes before the assertion because a failing ASSERT_TRUE returns from the test,
        // and destroying a thread that is still joinable terminates the process.
        second.join();
        ASSERT_TRUE(done);
        EXPECT_EQ(handedOver.load(), 1);
    }
    // A finished send does not prove that the signal has been emitted, so the arrival is awaited
    // separately. Both entries must exist before they are indexed.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, 5000));
    EXPECT_EQ(received[0], QStringList({ "kestrune://launchedAtLogin" }));
    EXPECT_EQ(received[1], QStringList());
}

// Serves one fixed HTTP response to every request, on loopback.
class FeedServer {
public:
    explicit FeedServer(QByteArray body)
    {
        // Without a port argument the system picks a free one, which url() reads back.
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, [this, body] {
            // One newConnection signal may stand for several waiting sockets, so the loop takes
            // them until none is left.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, body] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // Counts answered requests, not connections.
                    ++requests;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    // Pending bytes are still written before the socket closes, so the response
                    // arrives whole.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.serverPort())); }

    QTcpServer server;
    int requests = 0;
};

// The texts go into the XML unescaped, so they must not contain markup characters. The link
// element and the enclosure address differ, which shows which of them was read.
QByteArray appcast(const QList<QPair<QByteArray, QByteArray>>& items)
{
    QByteArray feed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>Kestrune</title>)";
    for (const auto& [version, link] : items)
        feed += "<item><title>Kestrune " + version + "</title><link>" + link
            + "</link><enclosure url=\"http://127.0.0.1/kestrune.tar.gz\" sparkle:version=\"" + version
            + "\" length=\"1\" type=\"application/octet-stream\"/></item>";
    return feed + "</channel></rss>";
}

TEST(UpdateChecker, FeedsAreReadForTheirNewestVersion)
{
    // In the first case the segments count as numbers: 10 beats 9 and 2, so 0.10.1 wins although
    // 0.9 sorts higher as text.
    const struct {
        const char* name;
        QByteArray feed;
        QString version; // empty: none
        QString link;
    } cases[] = {
        { "newest of several, in any order",
            appcast({ { "0.2.0", "http://127.0.0.1/a" }, { "0.10.1", "http://127.0.0.1/b" },
                { "0.9", "http://127.0.0.1/c" } }),
            "0.10.1", "http://127.0.0.1/b" },
        { "version as an element, link from the enclosure",
            R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>
<sparkle:version>31</sparkle:version><sparkle:shortVersionString>1.2</sparkle:shortVersionString>
<enclosure url="http://127.0.0.1/k.tgz"/></item></channel></rss>)",
            "1.2", "http://127.0.0.1/k.tgz" },
        { "items without a version are skipped", "<rss><channel><item><title>news</title></item></channel></rss>", "",
            "" },
        { "not XML", "<html><body>Not found", "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto newest = KRUpdateChecker::newestIn(c.feed);
        if (c.version.isEmpty()) {
            EXPECT_FALSE(newest.has_value());
            continue;
        }
        // The lines below dereference the result, so a missing one must end the test here.
        ASSERT_TRUE(newest.has_value());
        EXPECT_EQ(newest->version.toString(), c.version);
        EXPECT_EQ(newest->link.toString(), c.link);
    }
}

TEST(UpdateChecker, OffersOnlyANewerVersionFromTheLoopbackFeed)
{
    // Against the feed's 0.2.0 the three running versions are older, equal and newer.
    const struct {
        const char* running;
        bool offered;
    } cases[] = { { "0.1.0", true }, { "0.2.0", false }, { "0.3", false } };
    FeedServer feed(appcast({ { "0.2.0", "http://127.0.0.1/download" } }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running);
        KRUpdateChecker checker(feed.url(), QVersionNumber::fromString(QLatin1String(c.running)));
        QSignalSpy offers(&checker, &KRUpdateChecker::newerVersionAvailable);
        QSignalSpy finished(&checker, &KRUpdateChecker::checkFinished);
        checker.start(0);
        // Waits for the end of the check, not for an offer, since two of the three cases make
        // none.
        ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }, 10000));
        EXPECT_EQ(finished.at(0).at(0).toString(), QString());
        // The offer is counted right after the check ends, so it has to be emitted no later than
        // checkFinished.
        ASSERT_EQ(offers.size(), c.offered ? 1 : 0);
        if (c.offered) {
            const auto offer = offers.at(0).at(0).value<KRUpdateChecker::Offer>();
            EXPECT_EQ(offer.version.toString(), QStringLiteral("0.2.0"));
            EXPECT_EQ(offer.link, QUrl(QStringLiteral("http://127.0.0.1/download")));
        }
    }
    EXPECT_EQ(feed.requests, 3) << "only the feed itself is fetched, once per check";
}

TEST(UpdateChecker, WithoutAFeedNothingIsFetchedAndTheLogSaysSo)
{
    KRLogKeeper& log = KRLogKeeper::instance();
    installLogBridge();
    // Records still queued from earlier tests are delivered first and then cleared, so they cannot
    // count below.
    QCoreApplication::sendPostedEvents();
    log.clear();
    KRUpdateChecker checker(QUrl(), QVersionNumber(0, 1));
    QSignalSpy finished(&checker, &KRUpdateChecker::checkFinished);
    checker.start(0);
    checker.checkNow();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.size(), 0);
    // One record is expected although both start() and checkNow() ran.
    ASSERT_EQ(log.d_logs().size(), 1u);
    EXPECT_EQ(log.d_logs()[0].d_message(), QStringLiteral("No update feed is configured: updates are not checked"));
    EXPECT_EQ(log.d_logs()[0].d_level(), 2);
}

} // namespace
