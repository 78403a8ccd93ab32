// The remote folder browser against the real rsync daemon and sshd of tests/support, on the
// offscreen platform: the module list and a module's folders, the SSH home and "/", what the tree
// leaves out, choosing a folder, failures, Cancel while connecting, and expanding a folder while
// the server is slow. Screenshots of the three states go to SCREENSHOT_DIR.
#include "profiles/profile.h"
#include "profiles/scripted_alerts.h"
#include "profiles/settings_store.h"
#include "profiles/util.h"
#include "rsync/socket_io.h"
#include "rsync/unique_fd.h"
#include "support/loopback.h"
#include "support/rsync_daemon.h"
#include "support/ssh_server.h"
#include "ui/browser/remote_browser.h"
#include "ui/browser/remote_tree_model.h"
#include "ui/dialog_checks.h"
#include "ui/log_bridge.h"

#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using kestrune::test::AccountFolder;
using kestrune::test::DaemonModule;
using kestrune::test::RsyncDaemon;
using kestrune::test::SshServer;
using kestrune::test::SuiteDaemon;
namespace fs = std::filesystem;
using rsync::UniqueFd;

namespace {

// Checks the condition before turning the event loop, so one that already holds returns true
// without processing events. Otherwise it alternates short rounds of event handling with 5 ms
// sleeps until the condition holds or more than `millis` have passed. Signals queued from other
// threads are delivered here, which is why the tests wait with this and not with a plain sleep.
bool waitFor(const std::function<bool()>& done, int millis)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > millis)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Creates missing parent folders, so a path such as "2014/beach.jpg" also makes "2014". The stream
// is a temporary that closes at the end of its own statement. The fixed time must be set after
// that, because a later write would replace it with the current time.
void writeFile(const fs::path& path, const std::string& text, long long mtime)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    const struct utimbuf times {
        static_cast<time_t>(mtime), static_cast<time_t>(mtime)
    };
    ::utime(path.c_str(), &times);
}

// Makes the folder first, since saving an image does not create missing directories.
void saveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    widget->grab().save(QStringLiteral(SCREENSHOT_DIR "/%1.png").arg(name));
}

// What a user's double-click sends: a press and release, then a press reported as a double-click.
void doubleClick(QTreeView* view, const QModelIndex& index)
{
    // visualRect() answers in viewport coordinates, so the clicks below go to the viewport and not
    // to the view itself. The row has to be scrolled into sight for the point to hit it.
    const QPoint point = view->visualRect(index).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, point);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, point);
}

// The names of the rows below `parent`, in the order shown.
QStringList rowNames(KRRemoteTreeModel* model, const QModelIndex& parent = QModelIndex())
{
    QStringList names;
    for (int row = 0; row < model->rowCount(parent); ++row)
        names << model->index(row, KRRemoteTreeModel::PathColumn, parent).data().toString();
    return names;
}

// Gives the first row with this text, or an invalid index when there is none. The model takes an
// invalid index as the top level, so callers that go on to use the result as a parent should check
// isValid() first.
QModelIndex rowNamed(KRRemoteTreeModel* model, const QString& name, const QModelIndex& parent = QModelIndex())
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, KRRemoteTreeModel::PathColumn, parent);
        if (index.data().toString() == name)
            return index;
    }
    return QModelIndex();
}

// A browser shown as the dialog the profile page opens, with what it reported when it closed.
struct OpenBrowser {
    // `result` holds -1 until the dialog reports that it finished. After that it is the dialog's
    // code: 1 for a chosen folder, 0 for a dismissed dialog.
    explicit OpenBrowser(const KRBrowserConnectionInfo& info)
        : browser(new KRRemoteBrowser(info))
    {
        QObject::connect(browser, &QDialog::finished, browser, [this](int code) { result = code; });
        browser->show();
    }
    // The QPointer turns null when the dialog has already been deleted, and deleting null does
    // nothing, so a test may delete the dialog itself.
    ~OpenBrowser() { delete browser.data(); }

    // True as soon as the state leaves Connecting, which includes Failed. Tests that need a tree
    // therefore check for Browsing separately.
    bool connected(int millis = 20000)
    {
        return waitFor([this] { return browser->state() != KRRemoteBrowser::Connecting; }, millis);
    }
    // Expands `index` and waits for its listing to arrive.
    bool expand(const QModelIndex& index)
    {
        // The count is taken and the signal connected before the folder is expanded, so that a
        // listing that arrives quickly is still noticed. A failed listing ends the wait as well:
        // the case with the removed folder relies on a true result here.
        int before = listings;
        auto connection = QObject::connect(browser, &KRRemoteBrowser::listingFinished, [this] { ++listings; });
        browser->listView()->expand(index);
        const bool done = waitFor([&] { return listings > before; }, 20000);
        // Without this, each further call would leave one more connection behind, and a single
        // listing would be counted several times.
        QObject::disconnect(connection);
        return done;
    }

    // Guarded pointer, because the dialog can be gone before this struct is.
    QPointer<KRRemoteBrowser> browser;
    int result = -1;
    int listings = 0;
};

// The cases share one daemon and one set of files, set up once for the suite. A case that changes
// the files has to put them back before the next one runs.
class RemoteBrowserDaemon : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        installLogBridge();
        // Two modules, deliberately not in alphabetical order: the first case expects the tree to
        // show them in this order.
        daemon.start({ { "photos" }, { "docs" } });
        // modulePath() below needs a running daemon. When there is none, the check in SetUp()
        // deals with it for each case.
        if (!daemon)
            return;
        const fs::path photos = daemon->modulePath("photos");
        // The sizes and times are fixed so that tests can compare the columns with exact values.
        // The next names cover what the tree leaves out: a leading dot, a "$" and a double quote.
        writeFile(photos / "2014/beach.jpg", std::string(1234, 'x'), 1400000000);
        writeFile(photos / "cover.png", std::string(42, 'c'), 1500000000);
        writeFile(photos / ".thumbs", "", 1500000000);
        writeFile(photos / "price$list", "", 1500000000);
        writeFile(photos / "say \"cheese\"", "", 1500000000);
        fs::create_directories(photos / "2015");
        // Stays empty, because a later case deletes it with fs::remove(), which only removes a
        // directory that has nothing in it.
        fs::create_directories(photos / "gone");
    }
    static void TearDownTestSuite() { daemon.stop(); }
    void SetUp() override { KESTRUNE_REQUIRE_SUITE_DAEMON(daemon); }

    // Connection values for talking to the daemon directly, without SSH and without a user name.
    // Cases copy them and change single fields, such as the port.
    KRBrowserConnectionInfo info() const
    {
        KRBrowserConnectionInfo values;
        values.server = QStringLiteral("127.0.0.1");
        values.port = daemon->port();
        values.usingSSH = false;
        return values;
    }

    static SuiteDaemon daemon;
};

SuiteDaemon RemoteBrowserDaemon::daemon;

TEST_F(RemoteBrowserDaemon, ListsModulesThenAModuleAndChoosesAFolderByDoubleClick)
{
    OpenBrowser open(info());
    // Read before the test first turns the event loop through connected(), so the dialog still
    // shows its initial message.
    EXPECT_EQ(open.browser->messageText(), "Connecting to 127.0.0.1");
    saveScreenshot(open.browser, QStringLiteral("browser_connecting"));
    ASSERT_TRUE(open.connected());
    ASSERT_EQ(open.browser->state(), KRRemoteBrowser::Browsing) << open.browser->informativeText().toStdString();
    EXPECT_EQ(open.browser->messageText(), "Connected to 127.0.0.1.  Select a directory to sync with:");

    KRRemoteTreeModel* model = open.browser->model();
    // The modules keep the order in which the daemon was given them; sorted by name, "docs" would
    // come first.
    EXPECT_EQ(rowNames(model), (QStringList { "photos", "docs" }));
    const QModelIndex photos = rowNamed(model, QStringLiteral("photos"));
    EXPECT_TRUE(model->hasChildren(photos)) << "a module is a folder";
    EXPECT_EQ(model->entry(photos)->d_module(), QStringLiteral("photos"));

    ASSERT_TRUE(open.expand(photos));
    // Folders first; hidden names and names with "$" or a double quote are left out.
    EXPECT_EQ(rowNames(model, photos), (QStringList { "2014", "2015", "gone", "cover.png" }));
    // "cover.png" was written with 42 bytes and the time 1500000000, which are the values the size
    // and time columns have to show.
    const QModelIndex cover = rowNamed(model, QStringLiteral("cover.png"), photos);
    EXPECT_EQ(cover.siblingAtColumn(KRRemoteTreeModel::SizeColumn).data().toString(), "42");
    // The expected text is built from the same timestamp in local time, so the check does not
    // depend on the time zone of the machine.
    EXPECT_EQ(cover.siblingAtColumn(KRRemoteTreeModel::TimeColumn).data().toString(),
        QDateTime::fromSecsSinceEpoch(1500000000).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    EXPECT_FALSE(model->flags(cover) & Qt::ItemIsSelectable) << "files cannot be chosen";
    const QModelIndex year = rowNamed(model, QStringLiteral("2014"), photos);
    EXPECT_EQ(year.siblingAtColumn(KRRemoteTreeModel::SizeColumn).data().toString(), "") << "folders show no size";
    EXPECT_EQ(model->entry(year)->d_module(), QStringLiteral("photos"));

    // Deeper folders are listed inside the module they live in.
    ASSERT_TRUE(open.expand(year));
    EXPECT_EQ(rowNames(model, year), (QStringList { "beach.jpg" }));
    saveScreenshot(open.browser, QStringLiteral("browser_browsing"));

    // A double-click on a file chooses nothing; on a folder it closes the dialog with its path.
    QTreeView* view = open.browser->listView();
    // Starts without a selection, so the folder expanded above cannot be what the double-click on
    // the file chooses.
    view->selectionModel()->clear();
    // Brings the row into view; the click position is computed from where the row is drawn.
    view->scrollTo(cover);
    doubleClick(view, cover);
    EXPECT_EQ(open.result, -1);
    // Lets the double-click interval run out, so the first press on the folder is not joined with
    // the clicks on the file.
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    view->setCurrentIndex(year);
    doubleClick(view, year);
    ASSERT_TRUE(waitFor([&] { return open.result != -1; }, 2000));
    EXPECT_EQ(open.result, 1);
    // The path starts with the module name and has no slash at the end: module "photos" and folder
    // "2014" give "photos/2014".
    EXPECT_EQ(open.browser->d_selectedDir(), "photos/2014");
}

TEST_F(RemoteBrowserDaemon, AFailedListingKeepsTheTreeAndShowsTheMessage)
{
    OpenBrowser open(info());
    ASSERT_TRUE(open.connected());
    ASSERT_EQ(open.browser->state(), KRRemoteBrowser::Browsing);
    KRRemoteTreeModel* model = open.browser->model();
    const QModelIndex photos = rowNamed(model, QStringLiteral("photos"));
    ASSERT_TRUE(open.expand(photos));
    const QModelIndex gone = rowNamed(model, QStringLiteral("gone"), photos);
    ASSERT_TRUE(gone.isValid());

    // The tree already shows "gone" from the listing above, so expanding it now asks the daemon
    // for a folder that no longer exists.
    fs::remove(daemon->modulePath("photos") + "/gone");
    // True although the listing fails, since expand() waits for the listing to finish, whatever
    // its outcome.
    ASSERT_TRUE(open.expand(gone));
    EXPECT_EQ(open.browser->state(), KRRemoteBrowser::Browsing);
    EXPECT_NE(open.browser->messageText(), "Connected to 127.0.0.1.  Select a directory to sync with:");
    EXPECT_TRUE(open.browser->messageText().contains(QStringLiteral("gone")))
        << open.browser->messageText().toStdString();
    // No rows and nothing more to fetch: together they keep a failed folder from being requested
    // again each time the view asks.
    EXPECT_EQ(model->rowCount(gone), 0);
    EXPECT_FALSE(model->canFetchMore(gone)) << "a failed folder is not listed again";
    // The four are "2014", "2015", "gone" and "cover.png"; the failed folder keeps its own row.
    EXPECT_EQ(rowNames(model, photos).size(), 4) << "the rest of the tree stays";
    // Puts the folder back, because the other cases share this module and expect to see it.
    fs::create_directories(daemon->modulePath("photos") + "/gone");
}

TEST_F(RemoteBrowserDaemon, AServerThatRefusesShowsConnectionError)
{
    KRBrowserConnectionInfo values = info();
    // A port picked as free has no listener, so the connection is refused quickly and the test
    // need not wait for a time-out.
    values.port = kestrune::test::pickFreeLoopbackPort();
    OpenBrowser open(values);
    ASSERT_TRUE(open.connected());
    EXPECT_EQ(open.browser->state(), KRRemoteBrowser::Failed);
    EXPECT_EQ(open.browser->messageText(), "Connection error");
    EXPECT_TRUE(open.browser->informativeText().contains(QStringLiteral("Failed to connect to '127.0.0.1:")))
        << open.browser->informativeText().toStdString();
    EXPECT_EQ(open.browser->listView(), nullptr);
    EXPECT_TRUE(open.browser->chooseButton()->isHidden()) << "nothing to choose from";
    saveScreenshot(open.browser, QStringLiteral("browser_failed"));
    // With "Choose" hidden, Enter has to dismiss the dialog: the result is 0 and no folder is
    // reported.
    QTest::keyClick(open.browser, Qt::Key_Return);
    EXPECT_EQ(open.result, 0);
    EXPECT_EQ(open.browser->d_selectedDir(), "");
}

// "Choose" is the default button: Enter in the tree chooses the selected folder, once. The line
// above the tree shows where the selection is, elided in the middle, the whole of it as tool tip.
TEST_F(RemoteBrowserDaemon, EnterChoosesTheSelectedFolderWhoseLocationIsShown)
{
    OpenBrowser open(info());
    // Counts the signal itself. The `result` of OpenBrowser only keeps the last code and could not
    // tell one finish from two.
    int finished = 0;
    QObject::connect(open.browser, &QDialog::finished, [&] { ++finished; });
    ASSERT_TRUE(open.connected());
    ASSERT_EQ(open.browser->state(), KRRemoteBrowser::Browsing) << open.browser->informativeText().toStdString();
    // The port is part of the expected text because the test daemon does not run on 873, the
    // default port that location() leaves out.
    const QString daemonRoot = QStringLiteral("rsync://127.0.0.1:%1/").arg(daemon->port());
    QPushButton* choose = open.browser->chooseButton();
    ASSERT_NE(choose, nullptr);
    EXPECT_EQ(choose->text(), QStringLiteral("Choose"));
    EXPECT_TRUE(choose->isDefault());
    EXPECT_FALSE(choose->isEnabled()) << "nothing selected yet";
    // With nothing selected, the line shows the place the tree starts from.
    EXPECT_EQ(open.browser->shownLocation(), daemonRoot);

    KRRemoteTreeModel* model = open.browser->model();
    QTreeView* view = open.browser->listView();
    const QModelIndex photos = rowNamed(model, QStringLiteral("photos"));
    ASSERT_TRUE(open.expand(photos));
    const QModelIndex year = rowNamed(model, QStringLiteral("2014"), photos);
    view->setCurrentIndex(year);
    EXPECT_TRUE(choose->isEnabled());
    EXPECT_EQ(open.browser->shownLocation(), daemonRoot + "photos/2014");
    QLabel* locationLine = nullptr;
    // Finds the line by its tool tip, which carries the full location even when the visible text
    // is elided.
    for (QLabel* label : open.browser->findChildren<QLabel*>()) {
        if (label->toolTip() == daemonRoot + "photos/2014")
            locationLine = label;
    }
    ASSERT_NE(locationLine, nullptr) << "the whole location is the tool tip";
    // The smallest size the dialog allows is where the location is most likely to need eliding.
    // Fonts differ between machines, so the check accepts either an ellipsis or a text that fits
    // whole.
    open.browser->resize(open.browser->minimumSizeHint());
    QApplication::processEvents();
    EXPECT_TRUE(locationLine->text().contains(QStringLiteral("…")) || locationLine->text() == locationLine->toolTip())
        << qPrintable(locationLine->text());
    // Whichever of the two it is, the drawn text may not be wider than the label.
    EXPECT_LE(locationLine->fontMetrics().horizontalAdvance(locationLine->text()), locationLine->width());
    kestrune::test::expectNothingClipped(*open.browser);
    // Grows the dialog to at least 500 by 400; a side that is already longer keeps its length.
    open.browser->resize(open.browser->size().expandedTo(QSize(500, 400)));
    kestrune::test::saveScreenshot(*open.browser, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("browser_chosen"));
    {
        SCOPED_TRACE("large font");
        // The font belongs to the whole application, so the old one is kept here and set again at
        // the end of the block. Otherwise later cases would run with the enlarged font.
        const QFont font = QApplication::font();
        QFont larger = font;
        larger.setPointSizeF(font.pointSizeF() * 1.8);
        QApplication::setFont(larger);
        QApplication::processEvents();
        kestrune::test::expectNothingClipped(*open.browser);
        open.browser->resize(open.browser->sizeHint());
        kestrune::test::saveScreenshot(
            *open.browser, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("browser_chosen_large_font"));
        QApplication::setFont(font);
        QApplication::processEvents();
    }

    // The key goes to the tree and not to the button, so this covers Enter travelling from the
    // tree to the default button.
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return open.result != -1; }, 2000));
    // One more round of events gives a second finish, if one were queued, the chance to arrive
    // before the count is checked.
    QApplication::processEvents();
    EXPECT_EQ(open.result, 1);
    EXPECT_EQ(finished, 1) << "chosen once";
    EXPECT_EQ(open.browser->d_selectedDir(), "photos/2014");
}

TEST(RemoteBrowserLocation, ShowsTheServerAndPathAsUsersWriteThem)
{
    struct Case {
        bool ssh;
        const char* server;
        int port;
        const char* user;
        const char* path;
        const char* shown;
    };
    // The rows fix these rules: over SSH an empty path is shown as "~" and the port is not shown,
    // even when it is 2222. An IPv6 address gets brackets. A daemon URL leaves out the user, and
    // names the port only when it is not 873. A trailing slash is dropped, except where "/" is the
    // whole path.
    const Case cases[] = {
        { true, "host", 22, "anna", "", "anna@host:~" },
        { true, "host", 2222, "anna", "photos/2014/", "anna@host:photos/2014" },
        { true, "::1", 22, "", "/", "[::1]:/" },
        { false, "127.0.0.1", 873, "", "", "rsync://127.0.0.1/" },
        { false, "127.0.0.1", 8873, "anna", "photos/2014/", "rsync://127.0.0.1:8873/photos/2014" },
    };
    for (const Case& c : cases) {
        KRBrowserConnectionInfo values;
        values.usingSSH = c.ssh;
        values.server = QString::fromLatin1(c.server);
        values.port = c.port;
        values.username = QString::fromLatin1(c.user);
        EXPECT_EQ(KRRemoteBrowser::location(values, QString::fromLatin1(c.path)), QString::fromLatin1(c.shown));
    }
}

// The entry point the profile page calls: the profile's values, a window-modal dialog on the page's
// window, the chosen folder handed back, nothing after Cancel, and the dialog gone once closed.
TEST_F(RemoteBrowserDaemon, RunHandsTheChosenFolderToTheCaller)
{
    // The dialog takes its connection from this profile. The remote folder is relative, and the
    // tree still starts at the module list, where "docs" is picked below.
    KRProfile profile(QStringLiteral("41"));
    profile.setD_server(QStringLiteral("127.0.0.1"));
    profile.setD_port(daemon->port());
    profile.setD_usingSSH(false);
    profile.setD_remoteDir(QStringLiteral("photos/2015"));
    QWidget window;
    window.show();

    for (bool choose : { true, false }) {
        SCOPED_TRACE(choose ? "chosen" : "cancelled");
        // A list and not a single string, so that a callback made twice, or one made after Cancel,
        // shows up in the comparison.
        std::vector<QString> chosen;
        // Nothing in this test deletes the dialog. The guarded pointer turning null is how the
        // test sees that the dialog has deleted itself.
        QPointer<KRRemoteBrowser> browser
            = KRRemoteBrowser::run(&window, profile, [&](const QString& path) { chosen.push_back(path); });
        ASSERT_NE(browser, nullptr);
        EXPECT_EQ(browser->windowModality(), Qt::WindowModal);
        EXPECT_EQ(browser->parentWidget(), &window);
        ASSERT_TRUE(waitFor([&] { return browser->state() != KRRemoteBrowser::Connecting; }, 20000));
        ASSERT_EQ(browser->state(), KRRemoteBrowser::Browsing) << browser->informativeText().toStdString();
        if (choose) {
            const QModelIndex docs = rowNamed(browser->model(), QStringLiteral("docs"));
            browser->listView()->setCurrentIndex(docs);
            // Calls the choosing step directly; the mouse and the Enter key have cases of their
            // own.
            browser->dirSelected();
        } else {
            browser->cancelButton()->click();
        }
        ASSERT_TRUE(waitFor([&] { return browser == nullptr; }, 2000)) << "the dialog deletes itself";
        EXPECT_EQ(chosen, choose ? std::vector<QString> { QStringLiteral("docs") } : std::vector<QString> {});
    }
}

// A relay in front of the daemon that holds every connection after the first until released:
// the first listing passes, later ones wait like a slow server.
class GatedRelay {
public:
    // Binds to port 0 on the loopback address, so the system picks a free port, and reads the
    // chosen one back with getsockname(). The thread starts last, when the listener it uses is
    // ready.
    explicit GatedRelay(int serverPort)
        : serverPort(serverPort)
    {
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener.get(), 8);
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        listeningPort = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    // The loops in the thread look at `stopping` at least every 50 ms, so the join is short. It
    // has to come before the members are destroyed, because the thread still uses the listener and
    // the flags.
    ~GatedRelay()
    {
        stopping = true;
        thread.join();
    }
    int port() const { return listeningPort; }
    void release() { released = true; }
    // The number of accepted connections now being held back. A test can wait for 1 to know that
    // the browser's request has arrived and is stuck.
    int held() const { return waiting.load(); }

private:
    // Handles one connection at a time: while one is held or relayed, further clients wait in the
    // listen queue. Both sockets are closed at the end of each round by their owners.
    void serve()
    {
        int served = 0;
        while (!stopping) {
            pollfd entry { listener.get(), POLLIN, 0 };
            // The 50 ms limit brings the loop back to check `stopping` even when no client
            // connects.
            if (::poll(&entry, 1, 50) != 1)
                continue;
            UniqueFd client(::accept(listener.get(), nullptr, nullptr));
            // The counter is compared before it is raised: the first connection sees 0 and passes,
            // the second sees 1 and is held. Once released, later connections pass without
            // waiting, as the flag is not reset.
            if (served++ > 0) {
                ++waiting;
                while (!released && !stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                --waiting;
            }
            UniqueFd server(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(serverPort));
            // If the daemon cannot be reached, the client is dropped, and the browser sees a
            // closed connection.
            if (::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                continue;
            relay(client.get(), server.get());
        }
    }
    // Copies bytes in both directions until one side closes, an error occurs or the relay is
    // stopped. The end of either side ends the whole connection; there is no half-closed state.
    void relay(int a, int b)
    {
        char buffer[65536];
        while (!stopping) {
            pollfd entries[2] = { { a, POLLIN, 0 }, { b, POLLIN, 0 } };
            if (::poll(entries, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // Any event counts, not just readable data: after a hang-up the read below returns
                // 0 and ends the relay.
                if (entries[i].revents == 0)
                    continue;
                const ssize_t got = ::read(entries[i].fd, buffer, sizeof(buffer));
                if (got <= 0)
                    return;
                // MSG_NOSIGNAL turns writing to a closed socket into an error; without it, SIGPIPE
                // would end the test process. A partial send is treated as the end of the
                // connection too.
                if (::send(i == 0 ? b : a, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                    return;
            }
        }
    }

    int serverPort;
    int listeningPort = 0;
    UniqueFd listener;
    // The flags and the counter are atomic because the test's thread and the relay's thread both
    // use them.
    std::atomic<bool> stopping { false };
    std::atomic<bool> released { false };
    std::atomic<int> waiting { 0 };
    std::thread thread;
};

TEST_F(RemoteBrowserDaemon, ExpandingASlowFolderKeepsTheWindowResponsive)
{
    // Declared before the browser, so it is destroyed after it and still runs while the dialog
    // closes.
    GatedRelay relay(daemon->port());
    KRBrowserConnectionInfo values = info();
    values.port = relay.port();
    OpenBrowser open(values);
    // The module list uses the first connection, which the relay lets through. Expanding the
    // folder opens the second, which is held.
    ASSERT_TRUE(open.connected());
    ASSERT_EQ(open.browser->state(), KRRemoteBrowser::Browsing) << open.browser->informativeText().toStdString();
    KRRemoteTreeModel* model = open.browser->model();
    const QModelIndex photos = rowNamed(model, QStringLiteral("photos"));

    // The timer fires only while the event loop turns, so its ticks show that the window is not
    // blocked.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    QElapsedTimer clock;
    clock.start();
    open.browser->listView()->expand(photos);
    // Measured around expand() alone: it may only start the listing, not wait for it. The relay is
    // still holding back its answer at this point.
    EXPECT_LT(clock.elapsed(), 200) << "expanding returns at once";
    ASSERT_TRUE(waitFor([&] { return relay.held() == 1; }, 5000));
    // Twenty ticks at 10 ms each take about 200 ms, all of them while the listing is still held.
    ASSERT_TRUE(waitFor([&] { return ticks >= 20; }, 5000)) << "the event loop turns while the server is slow";
    // The size column, which is blank for folders, carries the loading note until the listing
    // arrives.
    EXPECT_EQ(photos.siblingAtColumn(KRRemoteTreeModel::SizeColumn).data().toString(), "Loading…");
    saveScreenshot(open.browser, QStringLiteral("browser_loading"));

    relay.release();
    // Four rows, because the hidden name and the two with special characters are left out here as
    // well.
    ASSERT_TRUE(waitFor([&] { return model->rowCount(photos) == 4; }, 10000));
    EXPECT_EQ(photos.siblingAtColumn(KRRemoteTreeModel::SizeColumn).data().toString(), "");
}

// The top folder: the two hosted-service settings (off while empty), then the remote folder.
TEST(RemoteBrowserTopFolder, FollowsServerSettingsThenTheRemoteFolder)
{
    KRSettingsStore settings;
    struct Case {
        const char* name;
        const char* rootServer;
        const char* hostedDomain;
        const char* server;
        const char* remoteDir;
        const char* top;
    };
    // An empty result means the server's own starting point. A server equal to the root server
    // setting gives "/", even for a relative folder. For the hosted domain only the first label of
    // the name is used: "bob.eu.example.org" gives "bob", and the absolute folder "/x" does not
    // change that. The row with an empty server name makes sure that an unset setting does not
    // match it.
    const Case cases[] = {
        { "defaults, relative folder", "", "", "files.example.net", "photos", "" },
        { "defaults, absolute folder", "", "", "files.example.net", "/srv/photos", "/" },
        { "defaults match no server name", "", "", "", "photos", "" },
        { "root server, relative folder", "rsync.example.net", "", "rsync.example.net", "photos", "/" },
        { "hosted domain", "", ".example.org", "alice.example.org", "photos", "/strongspace/alice/" },
        { "hosted domain wins over absolute", "", ".example.org", "bob.eu.example.org", "/x", "/strongspace/bob/" },
        { "other server", "rsync.example.net", ".example.org", "example.com", "photos", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.setString(QLatin1String(KRRemoteBrowser::rootServerKey), QLatin1String(c.rootServer));
        settings.setString(QLatin1String(KRRemoteBrowser::hostedDomainKey), QLatin1String(c.hostedDomain));
        EXPECT_EQ(KRRemoteBrowser::topFolder(QLatin1String(c.server), QLatin1String(c.remoteDir)), c.top);
    }
    // The settings are stored outside this test, so they are removed again to keep the defaults
    // for other cases.
    settings.remove(QLatin1String(KRRemoteBrowser::rootServerKey));
    settings.remove(QLatin1String(KRRemoteBrowser::hostedDomainKey));
}

// Unlike the daemon suite, each case gets an SSH server of its own and starts without a stored
// host key, so what a case answers about the key does not carry over to the next.
class RemoteBrowserSsh : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        installLogBridge();
        KRUtil::init();
    }
    void SetUp() override
    {
        KESTRUNE_REQUIRE_SSH_SERVER();
        server = std::make_unique<SshServer>();
        // Questions about host keys are recorded and answered by the script, so no dialog waits
        // for a user.
        KRUtil::setAlertPresenter(&alerts);
        KRSettingsStore().remove(QStringLiteral("Server_127.0.0.1"));
    }
    // The presenter is a member of the fixture, so the pointer to it is cleared before the fixture
    // is destroyed.
    void TearDown() override { KRUtil::setAlertPresenter(nullptr); }

    // An empty `top` starts in the account's home folder, "/" at the root of the file system.
    KRBrowserConnectionInfo info(const QString& top) const
    {
        KRBrowserConnectionInfo values;
        values.server = QStringLiteral("127.0.0.1");
        values.port = server->port();
        values.username = QString::fromLatin1(SshServer::kUser);
        values.password = QString::fromLatin1(SshServer::kPassword);
        values.usingSSH = true;
        values.top = top;
        return values;
    }

    std::unique_ptr<SshServer> server;
    ScriptedAlerts alerts;
};

TEST_F(RemoteBrowserSsh, StartsInTheHomeFolderAndShowsLinksAsFolders)
{
    AccountFolder folder;
    writeFile(folder / "sub/inner.txt", "inside", 1400000000);
    writeFile(folder / "visible.txt", "12345", 1400000000);
    writeFile(folder / ".hidden", "", 1400000000);
    writeFile(folder / "cost$", "", 1400000000);
    // The target is relative and resolves from the folder that holds the link, so it leads to
    // "sub" next to it.
    fs::create_symlink("sub", folder / "link");
    folder.handOver();
    // Only the last part of the path, which is the name the folder has in the listing of the home
    // folder.
    const QString folderName = QString::fromStdString(fs::path(folder.path()).filename().string());

    OpenBrowser open(info(QString()));
    ASSERT_TRUE(open.connected());
    ASSERT_EQ(open.browser->state(), KRRemoteBrowser::Browsing) << open.browser->informativeText().toStdString();
    EXPECT_EQ(open.browser->messageText(),
        QStringLiteral("Connected to %1@127.0.0.1.  Select a directory to sync with:").arg(SshServer::kUser));
    // SetUp() removed the stored key, so this server is unknown and exactly one question is
    // expected. It is not a warning, unlike the one for a changed key.
    ASSERT_EQ(alerts.questions.size(), 1u) << "the first key seen is asked about";
    EXPECT_EQ(alerts.questions[0].message,
        QStringLiteral("The host key for '127.0.0.1' (port %1) is not known yet").arg(server->port()));
    EXPECT_FALSE(alerts.questions[0].warning);

    KRRemoteTreeModel* model = open.browser->model();
    const QModelIndex top = rowNamed(model, folderName);
    ASSERT_TRUE(top.isValid()) << rowNames(model).join(',').toStdString();
    // The home folder may hold other entries, so this checks each of them for a leading dot and
    // does not compare the whole list.
    for (const QString& name : rowNames(model))
        EXPECT_FALSE(name.startsWith('.')) << name.toStdString();
    // Over SSH there are no modules; entries carry this fixed name in the place of one.
    EXPECT_EQ(model->entry(top)->d_module(), QStringLiteral("SSH"));

    ASSERT_TRUE(open.expand(top));
    // The link comes after the real folder, although "link" sorts before "sub" by name, and still
    // before the file.
    EXPECT_EQ(rowNames(model, top), (QStringList { "sub", "link", "visible.txt" }));
    const QModelIndex link = rowNamed(model, QStringLiteral("link"), top);
    EXPECT_TRUE(model->hasChildren(link)) << "a link is shown as an expandable folder";
    EXPECT_TRUE(model->flags(link) & Qt::ItemIsSelectable);
    // Listing the link shows what is in its target, so "inner.txt" from "sub" appears below
    // "link".
    ASSERT_TRUE(open.expand(link));
    EXPECT_EQ(rowNames(model, link), (QStringList { "inner.txt" })) << open.browser->messageText().toStdString();

    open.browser->listView()->setCurrentIndex(link);
    open.browser->dirSelected();
    EXPECT_EQ(open.result, 1);
    // The chosen path keeps the name of the link and is not replaced by its target. It is relative
    // to the home folder.
    EXPECT_EQ(open.browser->d_selectedDir(), folderName + "/link");
}

TEST_F(RemoteBrowserSsh, StartsAtTheRootForAnAbsoluteFolder)
{
    OpenBrowser open(info(QStringLiteral("/")));
    ASSERT_TRUE(open.connected());
    ASSERT_EQ(open.browser->state(), KRRemoteBrowser::Browsing) << open.browser->informativeText().toStdString();
    KRRemoteTreeModel* model = open.browser->model();
    const QModelIndex home = rowNamed(model, QStringLiteral("home"));
    ASSERT_TRUE(home.isValid()) << rowNames(model).join(',').toStdString();
    EXPECT_TRUE(rowNamed(model, QStringLiteral("etc")).isValid());
    // An entry's own path ends in a slash, while the chosen folder checked at the end does not:
    // "/home/" becomes "/home". The leading slash stays and marks the path as absolute.
    EXPECT_EQ(model->entry(home)->d_path(), "/home/");
    ASSERT_TRUE(open.expand(home));
    EXPECT_TRUE(rowNamed(model, QString::fromLatin1(SshServer::kUser), home).isValid());
    open.browser->listView()->setCurrentIndex(home);
    open.browser->dirSelected();
    EXPECT_EQ(open.browser->d_selectedDir(), "/home");
}

// A changed host key is asked on the main thread while the connecting thread waits; a refusal
// ends in "Connection error" and keeps the stored key.
TEST_F(RemoteBrowserSsh, AChangedHostKeyIsAskedAndARefusalFailsTheConnection)
{
    // A made-up key that differs from the server's. Having a stored key at all is what turns the
    // question from "not known yet" into "has been changed".
    const QString oldKey = QStringLiteral("00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
    KRSettingsStore().setString(QStringLiteral("Server_127.0.0.1"), oldKey);
    // The second button is the refusal.
    alerts.answer = KRAlertPresenter::secondButton;
    OpenBrowser open(info(QString()));
    // The wait also turns the main thread's event loop, which has to run for the question of the
    // connecting thread to be answered.
    ASSERT_TRUE(open.connected());
    EXPECT_EQ(open.browser->state(), KRRemoteBrowser::Failed);
    ASSERT_EQ(alerts.questions.size(), 1u);
    EXPECT_TRUE(alerts.questions[0].onMainThread);
    EXPECT_EQ(alerts.questions[0].message,
        QStringLiteral("The host key for '[127.0.0.1]:%1' has been changed").arg(server->port()));
    EXPECT_TRUE(alerts.questions[0].warning) << "a changed key is a warning";
    EXPECT_EQ(KRSettingsStore().string(QStringLiteral("Server_127.0.0.1")), oldKey);
}

// Linux drops SYNs to a listener whose accept queue is full: the connect hangs until its time-out.
class FullBacklogListener {
public:
    // Listens with a backlog of 0 and never accepts, then opens up to 16 connections until one
    // hangs. A filler that connects becomes writable and poll() returns 1, so the loop goes on;
    // one whose SYN is dropped makes poll() run into its 300 ms limit and return 0, which sets
    // `stalled`.
    FullBacklogListener()
    {
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener.get(), 0);
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        for (int i = 0; i < 16 && !stalled; ++i) {
            // Non-blocking, so that connect() returns at once and poll() decides whether the
            // connection was made.
            UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
            pollfd entry { filler.get(), POLLOUT, 0 };
            stalled = ::poll(&entry, 1, 300) == 0;
            // The fillers stay open as long as the listener, which keeps the queue occupied during
            // the test.
            fillers.push_back(std::move(filler));
        }
    }
    int port() const { return ntohs(address.sin_port); }

    // Stays false if all 16 connections went through. The test checks it first, since without a
    // full queue the connection would not hang.
    bool stalled = false;

private:
    UniqueFd listener;
    sockaddr_in address {};
    std::vector<UniqueFd> fillers;
};

TEST(RemoteBrowserCancel, CancelWhileConnectingClosesAtOnceAndTheThreadEndsByItself)
{
    installLogBridge();
    KRUtil::init();
    FullBacklogListener listener;
    ASSERT_TRUE(listener.stalled) << "the accept backlog never filled";
    // The time-out applies to the whole process, so it is shortened to 2 seconds here and set back
    // by `restore`, also when a failed assertion leaves the test early.
    const int savedTimeout = rsync::connectSettings().timeoutSeconds;
    rsync::connectSettings().timeoutSeconds = 2;
    struct Restore {
        int seconds;
        ~Restore() { rsync::connectSettings().timeoutSeconds = seconds; }
    } restore { savedTimeout };

    // The thread count covers the whole process. Connections left from earlier cases have to end
    // first, or the check for exactly one thread would fail.
    ASSERT_TRUE(waitFor([] { return KRBrowserConnection::runningThreads() == 0; }, 5000));
    for (bool ssh : { true, false }) {
        SCOPED_TRACE(ssh ? "over SSH" : "against a daemon");
        KRBrowserConnectionInfo values;
        values.server = QStringLiteral("127.0.0.1");
        values.port = listener.port();
        values.usingSSH = ssh;
        OpenBrowser open(values);
        // Gives the connecting thread time to start and reach the hanging connect.
        QTest::qWait(200);
        ASSERT_EQ(open.browser->state(), KRRemoteBrowser::Connecting);
        EXPECT_EQ(KRBrowserConnection::runningThreads(), 1);

        QElapsedTimer clock;
        clock.start();
        open.browser->cancelButton()->click();
        EXPECT_LT(clock.elapsed(), 100) << "Cancel does not wait for the connection";
        // Checked without turning the event loop again: the click itself has to close the dialog.
        EXPECT_EQ(open.result, 0);
        EXPECT_FALSE(open.browser->isVisible());
        // The dialog is deleted while its thread is still connecting, so the thread may not depend
        // on it any more. The destructor of `open` then finds a null pointer.
        delete open.browser.data();

        // Four seconds leave room for the 2-second time-out to pass.
        EXPECT_TRUE(waitFor([] { return KRBrowserConnection::runningThreads() == 0; }, 4000))
            << "the connecting thread ends at its time-out";
        // The clock starts about 200 ms after the connection, so a thread that runs to its
        // 2-second time-out ends at roughly 1800 ms. A value below 1500 would mean the connection
        // had ended early and Cancel was not tested against a hanging one.
        EXPECT_GE(clock.elapsed(), 1500) << "it was still connecting when Cancel came";
    }
}

} // namespace
