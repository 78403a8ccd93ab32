// Server discovery's dialog through the service-browser seam: a scripted browser reports what a
// multicast-DNS service would (nothing, a batch of servers, late arrivals, resolutions that fail,
// stop or never answer). The real Avahi daemon is exercised by avahi_discovery_test.
#include "ui/browser/avahi_service_browser.h"
#include "ui/browser/server_discovery.h"
#include "ui/dialog_checks.h"

#include <QDir>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Records what the dialog asks of it and answers nothing by itself. A test plays the service's
// part by calling find() or by emitting searchCompleted, resolved or resolveFailed on it, so the
// order of events is always the test's choice.
class ScriptedBrowser : public KRServiceBrowser {
public:
    bool start() override
    {
        // Counted before the answer, so a refused start shows up in the count as well.
        ++starts;
        return available;
    }
    QString unavailableText() const override { return QStringLiteral("No discovery here."); }
    void stop() override { ++stops; }
    // Only the name is kept and no answer follows: the resolution stays pending until the test
    // emits one or the dialog's own limit runs out.
    void resolve(const KRFoundService& service) override { resolving.push_back(service.name); }
    void cancelResolve() override { ++cancelledResolves; }

    // Reports one service the way a browser does in the middle of a batch. It does not end the
    // batch; a test that wants the list emits searchCompleted afterwards.
    void find(const QString& name, bool rsync = false)
    {
        emit serviceFound({ name, rsync ? QStringLiteral("_rsync._tcp") : QStringLiteral("_ssh._tcp"),
            QStringLiteral("local"), 2, 0 });
    }

    bool available = true;
    int starts = 0;
    int stops = 0;
    int cancelledResolves = 0;
    std::vector<QString> resolving;
};

// The last answer the dialog delivered. The call count tells "never called" from a call that
// happened to carry default values, and it exposes a second delivery.
struct Chosen {
    QString host;
    int port = 0;
    bool rsync = false;
    int calls = 0;
};

// A discovery dialog with a scripted browser and short limits, and what it reported.
struct OpenDiscovery {
    // Both limits are in milliseconds. At 5000 they stay out of the way of tests that emit their
    // events immediately; a test about a limit passes a short one, such as 300.
    explicit OpenDiscovery(bool available = true, int searchLimit = 5000, int resolveLimit = 5000)
    {
        auto scripted = std::make_unique<ScriptedBrowser>();
        scripted->available = available;
        // Taken before the move below, which hands the browser to the dialog. The pointer is
        // therefore only good while the dialog lives.
        browser = scripted.get();
        dialog = std::make_unique<KRServerDiscovery>(
            std::move(scripted),
            [this](QString host, int port, bool rsync) {
                // The right-hand side is built from the old value before it is assigned, so the
                // count survives the overwrite: a second delivery would leave calls at 2.
                chosen = { host, port, rsync, chosen.calls + 1 };
            },
            nullptr, searchLimit, resolveLimit);
        // This lambda and the one above hold the address of this object, so an OpenDiscovery has
        // to stay where it was built.
        QObject::connect(dialog.get(), &QDialog::finished, [this](int code) { result = code; });
        dialog->show();
    }

    ScriptedBrowser* browser;
    std::unique_ptr<KRServerDiscovery> dialog;
    Chosen chosen;
    // Stays at -1 while the dialog is open. The tests expect 0 after Cancel and 1 after a
    // successful resolution.
    int result = -1;
};

void saveScreenshot(QWidget* widget, const QString& name)
{
    // Runs the event loop for a moment so that the widget is laid out and painted before it is
    // grabbed.
    QTest::qWait(50);
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    widget->grab().save(QStringLiteral(SCREENSHOT_DIR "/%1.png").arg(name));
}

// Shared by the empty search and the timed-out one, which must show the same advice.
const QString notFoundText
    = QStringLiteral("Please make sure that the server announces its SSH server or rsync daemon on the local "
                     "network (Avahi does this on many Linux systems), or type its name or address.");

TEST(ServerDiscovery, SearchingShowsTheSpinnerThenNothingFound)
{
    OpenDiscovery open;
    // The test never calls start() itself; opening the dialog must do so, and just once.
    EXPECT_EQ(open.browser->starts, 1);
    EXPECT_EQ(open.dialog->state(), KRServerDiscovery::Searching);
    EXPECT_EQ(open.dialog->messageText(), "Finding available servers");
    EXPECT_EQ(open.dialog->informativeText(), "We are now attempting to search servers that support Kestrune.\n");
    saveScreenshot(open.dialog.get(), QStringLiteral("discovery_searching"));

    emit open.browser->searchCompleted();
    EXPECT_EQ(open.dialog->state(), KRServerDiscovery::NotFound);
    EXPECT_EQ(open.dialog->messageText(), "Failed to find any servers");
    EXPECT_EQ(open.dialog->informativeText(), notFoundText);
    EXPECT_TRUE(open.dialog->serverButtons().empty());
    // Cancelling closes the dialog with 0 and must not reach the callback.
    open.dialog->cancelButton()->click();
    EXPECT_EQ(open.result, 0);
    EXPECT_EQ(open.chosen.calls, 0);
}

// The list: its title by count, one button per service in the order found, a scroller past seven.
TEST(ServerDiscovery, ListsWhatWasFoundWithAScrollerPastSevenEntries)
{
    struct Case {
        int count;
        const char* message;
        bool scroller;
    };
    // One entry checks the singular title, and 7 and 8 sit on either side of the point where the
    // scroller appears.
    const Case cases[] = {
        { 1, "Found 1 server", false },
        { 2, "Found 2 servers", false },
        { 7, "Found 7 servers", false },
        { 8, "Found 8 servers", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        OpenDiscovery open;
        // Every third service, starting with the second, is an rsync daemon: with 8 entries those
        // are host-1, host-4 and host-7. The mix lets the button texts prove both order and kind.
        for (int i = 0; i < c.count; ++i)
            open.browser->find(QStringLiteral("host-%1").arg(i), i % 3 == 1);
        EXPECT_EQ(open.dialog->state(), KRServerDiscovery::Searching) << "the list waits for the end of the batch";
        emit open.browser->searchCompleted();
        EXPECT_EQ(open.dialog->state(), KRServerDiscovery::Listed);
        EXPECT_EQ(open.dialog->messageText(), c.message);
        EXPECT_EQ(open.dialog->informativeText(), "Select the one you wish to connect to.");
        const auto buttons = open.dialog->serverButtons();
        ASSERT_EQ(static_cast<int>(buttons.size()), c.count);
        EXPECT_EQ(buttons[0]->text(), "host-0  (SSH)");
        if (c.count > 1) {
            EXPECT_EQ(buttons[1]->text(), "host-1  (rsync daemon)");
        }
        // Pending layout work has to run before the dialog can tell whether the list needs
        // scrolling.
        QApplication::processEvents();
        EXPECT_EQ(open.dialog->hasVerticalScroller(), c.scroller);
        if (c.count == 8)
            saveScreenshot(open.dialog.get(), QStringLiteral("discovery_list"));
    }
}

// Laid out, not placed: the texts and the list keep their room at the smallest size, with a large
// font as well, and the dialog can grow.
TEST(ServerDiscovery, IsLaidOutAtAnySizeAndFont)
{
    kestrune::test::atNormalAndLargeFont([](const QString& suffix) {
        {
            // The inner block closes this dialog before the one with the list is opened.
            OpenDiscovery open;
            emit open.browser->searchCompleted();
            kestrune::test::expectNothingClipped(*open.dialog);
            // expectNothingClipped leaves the dialog at twice its smallest size, so it is shrunk
            // again for the picture.
            open.dialog->resize(open.dialog->minimumSize());
            kestrune::test::saveScreenshot(
                *open.dialog, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("discovery_not_found") + suffix);
        }
        OpenDiscovery open;
        // Nine entries are past the limit of seven, so a scroller is due at both font sizes, and
        // the long names put pressure on the width.
        for (int i = 0; i < 9; ++i)
            open.browser->find(QStringLiteral("a-rather-long-host-name-%1").arg(i), i % 3 == 1);
        emit open.browser->searchCompleted();
        kestrune::test::expectNothingClipped(*open.dialog);
        open.dialog->resize(open.dialog->minimumSize());
        QApplication::processEvents();
        EXPECT_TRUE(open.dialog->hasVerticalScroller());
        kestrune::test::saveScreenshot(
            *open.dialog, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("discovery_list") + suffix);
    });
}

TEST(ServerDiscovery, AServiceFoundLaterJoinsTheList)
{
    OpenDiscovery open;
    open.browser->find(QStringLiteral("first"));
    emit open.browser->searchCompleted();
    // No second searchCompleted follows: once the list is shown, a new service must appear in it,
    // and in the title's count, straight away.
    open.browser->find(QStringLiteral("second"), true);
    EXPECT_EQ(open.dialog->messageText(), "Found 2 servers");
    ASSERT_EQ(open.dialog->serverButtons().size(), 2u);
    EXPECT_EQ(open.dialog->serverButtons()[1]->text(), "second  (rsync daemon)");
}

TEST(ServerDiscovery, ChoosingAServiceResolvesItAndReportsHostPortAndKind)
{
    // The service of interest is the second of two, so a dialog that resolved the first entry,
    // whatever was clicked, would fail here.
    for (bool rsync : { false, true }) {
        SCOPED_TRACE(rsync ? "rsync daemon" : "SSH server");
        OpenDiscovery open;
        open.browser->find(QStringLiteral("alpha"));
        open.browser->find(QStringLiteral("beta"), rsync);
        emit open.browser->searchCompleted();
        QTest::mouseClick(open.dialog->serverButtons()[1], Qt::LeftButton);
        EXPECT_EQ(open.dialog->state(), KRServerDiscovery::Resolving);
        ASSERT_EQ(open.browser->resolving.size(), 1u);
        EXPECT_EQ(open.browser->resolving[0], "beta");
        EXPECT_FALSE(open.dialog->cancelButton()->isEnabled()) << "Cancel waits for the resolution";
        EXPECT_TRUE(open.dialog->serverButtons().empty()) << "a spinner replaces the list";

        // The answer carries the dialog's own record of the service. Its host, "beta.local",
        // differs from the service name "beta", which proves that the callback gets the resolved
        // host and port.
        emit open.browser->resolved(open.dialog->foundServices()[1], QStringLiteral("beta.local"), rsync ? 873 : 22);
        EXPECT_EQ(open.result, 1);
        EXPECT_EQ(open.dialog->state(), KRServerDiscovery::Resolved);
        EXPECT_EQ(open.chosen.calls, 1);
        EXPECT_EQ(open.chosen.host, "beta.local");
        EXPECT_EQ(open.chosen.port, rsync ? 873 : 22);
        EXPECT_EQ(open.chosen.rsync, rsync);
    }
}

// A failed resolution: the service's answer (not found, stopped) or no answer within the limit.
TEST(ServerDiscovery, AFailedResolutionShowsServerErrorAndEnablesCancel)
{
    enum class Ending { NotResolved, Stopped, NoAnswer };
    struct Case {
        const char* name;
        Ending ending;
        const char* text;
    };
    // Silence is reported with the same text as a service that was not found; only a stopped
    // resolution has a text of its own.
    const Case cases[] = {
        { "not resolved", Ending::NotResolved,
            "Could not find the information about the server 'gamma'.  Please verify that its power is on." },
        { "stopped", Ending::Stopped, "Service resolution for 'gamma' was stopped!" },
        { "no answer", Ending::NoAnswer,
            "Could not find the information about the server 'gamma'.  Please verify that its power is on." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the resolve limit is short. The search limit keeps its 5000 ms, so it does not
        // interfere with the wait below.
        OpenDiscovery open(true, 5000, 300);
        open.browser->find(QStringLiteral("gamma"));
        emit open.browser->searchCompleted();
        open.dialog->serverSelected(0);
        ASSERT_EQ(open.dialog->state(), KRServerDiscovery::Resolving);
        if (c.ending == Ending::NoAnswer) {
            // Half of the 300 ms limit: the dialog must still be waiting here, which rules out a
            // failure reported at once.
            QTest::qWait(150);
            EXPECT_EQ(open.dialog->state(), KRServerDiscovery::Resolving);
            ASSERT_TRUE(QTest::qWaitFor([&] { return open.dialog->state() != KRServerDiscovery::Resolving; }, 2000));
            // When the dialog gives up on its own it also has to call off the pending request in
            // the browser.
            EXPECT_EQ(open.browser->cancelledResolves, 1);
        } else {
            // The second argument tells a stopped resolution (true) from one that found nothing
            // (false).
            emit open.browser->resolveFailed(open.dialog->foundServices()[0], c.ending == Ending::Stopped);
        }
        EXPECT_EQ(open.dialog->state(), KRServerDiscovery::ResolveFailed);
        EXPECT_EQ(open.dialog->messageText(), "Server Error");
        EXPECT_EQ(open.dialog->informativeText(), c.text);
        EXPECT_TRUE(open.dialog->cancelButton()->isEnabled());
        EXPECT_EQ(open.chosen.calls, 0);
        // A late answer after the failure changes nothing.
        emit open.browser->resolved(open.dialog->foundServices()[0], QStringLiteral("gamma.local"), 22);
        EXPECT_EQ(open.chosen.calls, 0);
        open.dialog->cancelButton()->click();
        EXPECT_EQ(open.result, 0);
    }
}

TEST(ServerDiscovery, ASearchThatNeverCompletesTimesOut)
{
    OpenDiscovery open(true, 300);
    // The batch never ends, so this service is not listed: the time-out shows the nothing-found
    // text although one server was reported.
    open.browser->find(QStringLiteral("half-reported"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return open.dialog->state() != KRServerDiscovery::Searching; }, 3000));
    EXPECT_EQ(open.dialog->state(), KRServerDiscovery::TimedOut);
    EXPECT_EQ(open.dialog->messageText(), "Failed to find any servers");
    EXPECT_EQ(open.dialog->informativeText(), notFoundText);
    // Giving up also ends the browser's search, exactly once.
    EXPECT_EQ(open.browser->stops, 1);
    // A completion after the time-out is left alone.
    emit open.browser->searchCompleted();
    EXPECT_EQ(open.dialog->state(), KRServerDiscovery::TimedOut);
}

TEST(ServerDiscovery, AListShownBeforeTheLimitStaysWhenTheSearchEnds)
{
    OpenDiscovery open(true, 300);
    open.browser->find(QStringLiteral("early"));
    emit open.browser->searchCompleted();
    // The limit still applies after the list is shown, but then it only stops the browser. The
    // state does not change, so the stop count is the one sign to wait for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return open.browser->stops == 1; }, 3000)) << "the search ends at the limit";
    EXPECT_EQ(open.dialog->state(), KRServerDiscovery::Listed);
    EXPECT_EQ(open.dialog->serverButtons().size(), 1u);
}

TEST(ServerDiscovery, WithoutADiscoveryServiceItSaysSoAtOnce)
{
    // Here start() returns false and no signal is emitted, so the state and the browser's own
    // explanation must be in place as soon as the dialog is open.
    OpenDiscovery open(false);
    EXPECT_EQ(open.dialog->state(), KRServerDiscovery::Unavailable);
    EXPECT_EQ(open.dialog->messageText(), "Server discovery is not available");
    EXPECT_EQ(open.dialog->informativeText(), "No discovery here.");
    saveScreenshot(open.dialog.get(), QStringLiteral("discovery_unavailable"));
}

// The real Avahi client without a daemon on the bus: the dialog says so at once instead of searching
// for 30 seconds. No other case of this binary uses the system bus; the D-Bus library reads the bus
// address once per process, at its first use.
TEST(AvahiDiscoveryWithoutDaemon, SaysAtOnceThatDiscoveryIsUnavailable)
{
    // A null value means the variable was not set, as opposed to set but empty; the restore below
    // keeps that difference.
    const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    const QString missingBus = QDir::temp().filePath(QStringLiteral("kestrune-no-bus-here"));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(missingBus));
    // The dialog is never shown, so the attempt to reach the bus has to happen during
    // construction, while the changed address is in force. The variable is put back right after
    // it.
    KRServerDiscovery dialog(std::make_unique<KRAvahiBrowser>(), nullptr);
    if (saved.isNull())
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
    EXPECT_EQ(dialog.state(), KRServerDiscovery::Unavailable);
    EXPECT_EQ(dialog.messageText(), "Server discovery is not available");
    EXPECT_TRUE(dialog.informativeText().contains(QLatin1String("Avahi"))) << dialog.informativeText().toStdString();
}

} // namespace
