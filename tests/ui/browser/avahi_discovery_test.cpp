// Server discovery against a real avahi-daemon: private_avahi.sh runs this binary beside one in a
// network namespace of its own, and avahi-publish announces the services each case needs. The
// dialog's Avahi client runs in the Qt event loop of the test. (The dialog without a daemon is a
// case of server_discovery_test, in a process that never reaches this daemon's bus.)
#include "ui/browser/avahi_service_browser.h"
#include "ui/browser/server_discovery.h"

#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// One avahi-publish process announcing a service while it lives.
class Publisher {
public:
    Publisher(const QString& name, const QString& type, int port)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("avahi-publish"), { QStringLiteral("-s"), name, type, QString::number(port) });
    }
    ~Publisher() { end(); }

    // Whether the daemon has registered the service.
    bool established()
    {
        return QTest::qWaitFor(
            [this] {
                output += process.readAll();
                return output.contains("Established under name");
            },
            10000);
    }
    void end()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        process.waitForFinished(3000);
    }

    QProcess process;
    QByteArray output;
};

struct OpenDiscovery {
    explicit OpenDiscovery(int resolveLimit = KRServerDiscovery::resolveLimitMillis)
        : dialog(std::make_unique<KRServerDiscovery>(
            std::make_unique<KRAvahiBrowser>(),
            [this](QString host, int port, bool rsync) {
                chosenHost = host;
                chosenPort = port;
                chosenRsync = rsync;
            },
            nullptr, KRServerDiscovery::searchLimitMillis, resolveLimit))
    {
        dialog->show();
    }
    bool settled(int millis = 15000)
    {
        return QTest::qWaitFor([this] { return dialog->state() != KRServerDiscovery::Searching; }, millis);
    }

    std::unique_ptr<KRServerDiscovery> dialog;
    QString chosenHost;
    int chosenPort = 0;
    bool chosenRsync = false;
};

// How many services the daemon reports right now (its cache keeps a withdrawn one for a moment).
int visibleServices()
{
    KRAvahiBrowser browser;
    int found = 0;
    bool completed = false;
    QObject::connect(&browser, &KRServiceBrowser::serviceFound, [&] { ++found; });
    QObject::connect(&browser, &KRServiceBrowser::searchCompleted, [&] { completed = true; });
    if (!browser.start() || !QTest::qWaitFor([&] { return completed; }, 10000))
        return -1;
    return found;
}

class AvahiDiscovery : public testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("KRTEST_PRIVATE_AVAHI") != QLatin1String("1"))
            GTEST_SKIP() << "no private avahi-daemon: "
                         << (qEnvironmentVariableIsSet("KRTEST_AVAHI_SKIP")
                                    ? qEnvironmentVariable("KRTEST_AVAHI_SKIP").toStdString()
                                    : std::string("run this binary through private_avahi.sh"));
        waitUntilQuiet();
    }
    // Each case starts on a network without announced services.
    static void waitUntilQuiet()
    {
        ASSERT_TRUE(QTest::qWaitFor([] { return visibleServices() == 0; }, 15000))
            << "services of an earlier case are still announced";
    }
};

// None, one and eight announced services (one of the eight an rsync daemon).
TEST_F(AvahiDiscovery, ListsTheAnnouncedServers)
{
    struct Case {
        int count;
        const char* message;
        bool scroller;
    };
    const Case cases[] = {
        { 0, "Failed to find any servers", false },
        { 1, "Found 1 server", false },
        { 8, "Found 8 servers", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        waitUntilQuiet();
        std::vector<std::unique_ptr<Publisher>> publishers;
        for (int i = 0; i < c.count; ++i) {
            const bool rsync = i == 3;
            publishers.push_back(std::make_unique<Publisher>(QStringLiteral("server %1").arg(i),
                rsync ? QStringLiteral("_rsync._tcp") : QStringLiteral("_ssh._tcp"), rsync ? 873 : 2200 + i));
            ASSERT_TRUE(publishers.back()->established()) << publishers.back()->output.toStdString();
        }
        OpenDiscovery open;
        ASSERT_TRUE(open.settled());
        EXPECT_EQ(open.dialog->messageText(), c.message);
        EXPECT_EQ(static_cast<int>(open.dialog->serverButtons().size()), c.count);
        EXPECT_EQ(open.dialog->hasVerticalScroller(), c.scroller);
        if (c.count == 8) {
            int rsyncDaemons = 0;
            for (const KRFoundService& service : open.dialog->foundServices())
                rsyncDaemons += service.isRsyncDaemon() ? 1 : 0;
            EXPECT_EQ(rsyncDaemons, 1);
        }
    }
}

TEST_F(AvahiDiscovery, ChoosingAServerResolvesItToAHostName)
{
    for (bool rsync : { false, true }) {
        SCOPED_TRACE(rsync ? "rsync daemon" : "SSH server");
        waitUntilQuiet();
        Publisher publisher(QStringLiteral("the server"),
            rsync ? QStringLiteral("_rsync._tcp") : QStringLiteral("_ssh._tcp"), rsync ? 8873 : 2222);
        ASSERT_TRUE(publisher.established()) << publisher.output.toStdString();
        OpenDiscovery open;
        ASSERT_TRUE(open.settled());
        ASSERT_EQ(open.dialog->serverButtons().size(), 1u);
        QTest::mouseClick(open.dialog->serverButtons()[0], Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !open.chosenHost.isEmpty(); }, 12000))
            << open.dialog->messageText().toStdString() << ": " << open.dialog->informativeText().toStdString();
        EXPECT_TRUE(open.chosenHost.endsWith(QLatin1String(".local"))) << open.chosenHost.toStdString();
        EXPECT_EQ(open.chosenPort, rsync ? 8873 : 2222);
        EXPECT_EQ(open.chosenRsync, rsync);
    }
}

// The service goes away between the list and the click: its resolution fails (or goes
// unanswered until the limit), and the dialog says so.
TEST_F(AvahiDiscovery, AServerThatWentAwayFailsToResolve)
{
    auto publisher = std::make_unique<Publisher>(QStringLiteral("short-lived"), QStringLiteral("_ssh._tcp"), 2223);
    ASSERT_TRUE(publisher->established()) << publisher->output.toStdString();
    OpenDiscovery open(3000);
    ASSERT_TRUE(open.settled());
    ASSERT_EQ(open.dialog->serverButtons().size(), 1u);
    publisher.reset();
    waitUntilQuiet();
    open.dialog->serverSelected(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return open.dialog->state() != KRServerDiscovery::Resolving; }, 12000));
    EXPECT_EQ(open.dialog->state(), KRServerDiscovery::ResolveFailed);
    EXPECT_EQ(open.dialog->messageText(), "Server Error");
    EXPECT_EQ(open.dialog->informativeText(),
        "Could not find the information about the server 'short-lived'.  Please verify that its power is on.");
    EXPECT_TRUE(open.dialog->cancelButton()->isEnabled());
    EXPECT_TRUE(open.chosenHost.isEmpty());
}

} // namespace
