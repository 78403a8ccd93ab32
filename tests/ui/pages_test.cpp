// The queue and log pages offscreen: the text of an empty queue, a waiting retry cancelled from
// its row's menu or with Stop on its profile's page (end to end, with the real rsync daemon as the
// server that comes back), and the log's following, selection, keys, copying and tool tips.
// Every case saves pictures of the pages beside the test binary (queue-*.png, log-*.png).
#include "offscreen_application.h"
#include "profiles/alert_presenter.h"
#include "profiles/profile.h"
#include "profiles/settings_store.h"
#include "rsync/log.h"
#include "support/loopback.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"
#include "sync/queue_model.h"
#include "sync/sync_fixture.h"
#include "sync/sync_manager.h"
#include "sync/task_queue.h"
#include "ui/log_keeper.h"
#include "ui/log_page.h"
#include "ui/profile/profile_controller.h"
#include "ui/queue_page.h"
#include "ui/tray_presence.h"
#include "ui/window_controller.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QToolTip>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace kestrune::test;

// Pictures go to screenshots/ in the working folder (the test's build folder under ctest), as
// every other page's and dialog's do.
QString picturePath(const char* name)
{
    // mkpath also succeeds when the folder already exists, so every picture can ask for it and no
    // case depends on another having run before.
    QDir().mkpath(QStringLiteral("screenshots"));
    return QStringLiteral("screenshots/") + QString::fromLatin1(name);
}

// The widget renders itself into the picture, so nothing is read from a screen. A picture that
// cannot be written fails the case without ending it.
void savePicture(QWidget& widget, const char* name)
{
    EXPECT_TRUE(widget.grab().save(picturePath(name))) << name;
}

// The page's context menu for `row` as a picture, with the rows behind it.
void saveMenuPicture(QWidget& page, QMenu& menu, int row, const char* name)
{
    // Takes the first table found below the page and uses it unchecked, so the page handed in must
    // contain one.
    QTableView* table = page.findChild<QTableView*>();
    QImage picture = page.grab().toImage();
    // The menu is drawn without ever being shown, so it must be given its proper size before it is
    // grabbed.
    menu.adjustSize();
    // visualRect answers in the viewport's coordinates, while the picture has the page's. mapTo
    // below converts between them, so that the menu's top left corner lands in the middle of the
    // row's second cell.
    const QRect cell = table->visualRect(table->model()->index(row, 1));
    QPainter painter(&picture);
    painter.drawPixmap(table->viewport()->mapTo(&page, cell.center()), menu.grab());
    // The painter has to let go of the image before the image is saved.
    painter.end();
    EXPECT_TRUE(picture.save(picturePath(name))) << name;
}

TEST(QueuePage, SaysWhenNothingIsQueuedAndCancelsAWaitingRetryFromItsMenu)
{
    SettableClock clock;
    clock.setLocal("2014-03-03 09:30");
    KRTaskQueue queue(clock);
    KRProfile documents(QStringLiteral("1"));
    documents.setD_localDir(QStringLiteral("/home/anna/Documents"));
    KRProfile photos(QStringLiteral("2"));
    photos.setD_localDir(QStringLiteral("/home/anna/Pictures/Holidays/2024 Lofoten with a name long enough to elide"));
    std::vector<KRProfile*> cancelled;
    // Does what the page leaves to its owner: the page only names the profile, and the queue drops
    // that profile's tasks. The model therefore changes while the menu's action is still running.
    KRQueuePage page(queue.model(), [&](KRProfile* profile) {
        cancelled.push_back(profile);
        queue.removeProfile(profile);
    });
    page.resize(640, 300);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    // With no rows the page shows its text in place of the table. The two swap as the model fills
    // and empties, which the end of the case checks in the other direction.
    EXPECT_FALSE(page.showsTable());
    EXPECT_TRUE(page.placeholder()->isVisible());
    EXPECT_TRUE(page.placeholder()->text().contains(QStringLiteral("Nothing is queued")));
    savePicture(page, "queue-empty.png");

    const auto task = [&](KRProfile& profile) {
        return std::make_unique<KRTask>(KRTask::Upload, &profile, nullptr, true, queue.now2001());
    };
    // The first Documents task fails to connect and stays as a waiting retry. Photos, appended
    // next, becomes the running row 0, the second Documents task waits in row 1, and the retry is
    // listed last, in row 2. That makes three rows.
    queue.append(task(documents));
    queue.complete(QStringLiteral("SOCKET_CONNECT"));
    queue.append(task(photos));
    queue.append(task(documents));
    ASSERT_EQ(queue.model()->rowCount(), 3);
    EXPECT_TRUE(page.showsTable());
    EXPECT_TRUE(page.table()->isVisible());
    savePicture(page, "queue-rows.png");

    struct Row {
        int row;
        const char* operation;
        bool menu;
    };
    for (const Row& r :
        { Row { 0, "Uploading", false }, Row { 1, "Upload", false }, Row { 2, "Upload (retry)", true } }) {
        SCOPED_TRACE(r.operation);
        EXPECT_EQ(page.table()->model()->index(r.row, 0).data().toString(), QLatin1String(r.operation));
        // createMenu hands the menu over to the caller and returns null for a row that offers
        // nothing, so the pointer itself is the answer tested here.
        std::unique_ptr<QMenu> menu(page.createMenu(r.row));
        EXPECT_EQ(menu != nullptr, r.menu) << "only a waiting retry can be cancelled from its row";
    }
    // The menu key opens the menu of the row chosen with the keyboard.
    page.table()->setFocus();
    // The event below is placed near the table's top left corner, away from row 2. A menu can only
    // come from the current row: row 0 has none to offer.
    page.table()->setCurrentIndex(page.table()->model()->index(2, 0));
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(2, 2), page.table()->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(page.table(), &key);
    // sendEvent returns once the event is handled, so the menu must have been opened without
    // waiting for a choice. It is looked up as a child of the table.
    QMenu* opened = page.table()->findChild<QMenu*>();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->isVisible());
    opened->close();

    std::unique_ptr<QMenu> menu(page.createMenu(2));
    ASSERT_EQ(menu->actions().size(), 1);
    QAction* cancel = menu->actions().front();
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    saveMenuPicture(page, *menu, 2, "queue-menu.png");

    // A retry that went while the menu was open is not cancelled a second time.
    std::unique_ptr<QMenu> stale(page.createMenu(2));
    // Both menus were made while the retry still waited. Triggering the first takes the retry away
    // and leaves the second pointing at a row that no longer exists.
    cancel->trigger();
    EXPECT_EQ(cancelled, std::vector<KRProfile*>({ &documents }));
    EXPECT_FALSE(queue.hasWaitingRetry());
    EXPECT_EQ(queue.model()->rowCount(), 1) << "the profile's other waiting task went with the retry";
    // The action has to look again at what its row holds when it is triggered. Without that the
    // callback would run twice, or for another profile's task.
    stale->actions().front()->trigger();
    EXPECT_EQ(cancelled.size(), 1u);

    // Only the Photos task is left, so finishing it empties the queue.
    queue.complete(QStringLiteral("DONE"));
    EXPECT_FALSE(page.showsTable()) << "the text comes back with the empty queue";
}

// A run that fails, its retry waiting, and the user saying no more: with Stop on the profile's
// page or Cancel in the retry's row. The server is back by then, so a retry that ran would upload.
class WaitingRetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        daemon = std::make_unique<RsyncDaemon>(std::vector<DaemonModule> { { "files" } });
        // Settings left by an earlier run would add their own profiles. The file has to go before
        // the new values are written, and both must be done before the application starts and
        // reads them.
        QFile::remove(KRSettingsStore().fileName());
        local = std::make_unique<TempDir>("kestrune-retry");
        writeFile(*local / "f.txt", "data");
        KRSettingsStore store;
        store.setDictionary(QStringLiteral("Profile_1"),
            { { QStringLiteral("LocalDir"), QString::fromStdString(local->path()) }, { QStringLiteral("Mode"), 2 },
                { QStringLiteral("UsingSSH"), false }, { QStringLiteral("Server"), QStringLiteral("127.0.0.1") },
                { QStringLiteral("RemoteDir"), QStringLiteral("files/x") } });
        // The number listed here belongs to the dictionary stored as Profile_1 above. No port is
        // stored, because failAndWaitForTheRetry sets it before each run.
        store.setString(QStringLiteral("Profiles"), QStringLiteral(" 1"));

        KRAppDelegate::Options options;
        options.alerts = &alerts;
        options.terminate = [] {};
        options.tray.surface = KRTrayPresence::Surface::Notifications;
        options.tray.notifier = std::make_shared<NoNotifications>();
        // Options hold only the addresses of the clock and of the alerts, so both fixture members
        // must outlive the delegate.
        options.sync.clock = &clock;
        options.sync.power = std::make_unique<RecordingPowerLock>();
        options.sync.shutdown = std::make_unique<KRShutdownWatcher>(QDBusConnection(QStringLiteral("none")));
        delegate = std::make_unique<KRAppDelegate>(std::move(options));
        delegate->applicationDidFinishLaunching(false);
        // Each finished run appends its message, in order. The helpers compare the length of this
        // list before and after to see whether a run ended, so nothing may clear it between them.
        QObject::connect(&delegate->syncManager(), &KRSyncManager::taskFinished,
            [this](const QString& messageID) { outcomes << messageID; });
        clock.setLocal("2014-03-03 09:30");
    }

    // The delegate goes while the whole fixture still exists. Left to the members' destruction,
    // outcomes would be gone first, being declared last, and the connection made in SetUp writes
    // to it.
    void TearDown() override { delegate.reset(); }

    // Relies on the single profile stored in SetUp; front() on an empty list is undefined.
    KRProfile& profile() { return *delegate->profiles().front(); }
    KRWindowController& window() { return *delegate->windowController(); }

    // Starts the profile against a port nobody listens on and waits for its retry; then the server
    // comes back.
    void failAndWaitForTheRetry()
    {
        profile().setD_port(pickFreeLoopbackPort());
        // Earlier rounds have left their outcomes in the list, so the wait is for one more than
        // there were, not for a fixed count.
        const qsizetype before = outcomes.size();
        // A failed ASSERT leaves only this helper. The calling case goes on with the failure
        // recorded.
        ASSERT_TRUE(delegate->profileController().startProfile(profile()));
        ASSERT_TRUE(waitUntil([&] { return outcomes.size() > before; }, 30000));
        ASSERT_EQ(outcomes.last(), QStringLiteral("SOCKET_CONNECT"));
        ASSERT_TRUE(delegate->syncManager().hasWaitingRetry());
        // The port changes only after the failure. The retry that waits uses the profile's new
        // port when it runs, so it would now succeed, and a retry that was not cancelled becomes
        // visible as an upload.
        profile().setD_port(daemon->port());
    }

    // The Start/Stop button of the profile's page.
    QPushButton* startStopButton()
    {
        // The button is recognised by its text, which changes between the two words, so it is
        // looked up afresh each time. Page 0 of the stack is the profile's page; null means that
        // neither word was found there.
        for (QPushButton* button : window().pages()->widget(0)->findChildren<QPushButton*>()) {
            if (button->text() == QLatin1String("Stop") || button->text() == QLatin1String("Start"))
                return button;
        }
        return nullptr;
    }

    // After the retry's time: whether a run came (it would upload f.txt).
    bool aRetryRan()
    {
        const qsizetype before = outcomes.size();
        // The retry's time is reached by moving the test's clock on, while the wait below runs in
        // real time. When no retry comes, the full 1.5 seconds pass before the answer is no.
        clock.fixedSeconds += 30;
        waitUntil([&] { return outcomes.size() > before; }, 1500);
        // The file is checked as well, so an upload that reached the server counts even if its end
        // has not been reported yet.
        return outcomes.size() > before || std::filesystem::exists(daemon->modulePath("files") + "/x/f.txt");
    }

    class Alerts : public KRAlertPresenter {
    public:
        void showAlert(const QString&, const QString&) override { }
        // Every question gets its second answer, so no run can stop and wait for a user.
        int ask(const KRQuestion&) override { return secondButton; }
    } alerts;
    SettableClock clock;
    std::unique_ptr<RsyncDaemon> daemon;
    std::unique_ptr<TempDir> local;
    std::unique_ptr<KRAppDelegate> delegate;
    QStringList outcomes;
};

TEST_F(WaitingRetry, StopOnTheProfilesPageAndCancelInTheRowEndIt)
{
    KRQueuePage& queue = *window().queuePage();
    struct Case {
        const char* name;
        std::function<void()> cancel;
    };
    const Case cases[] = {
        { "Stop on the profile's page",
            [&] {
                QPushButton* button = startStopButton();
                ASSERT_NE(button, nullptr);
                ASSERT_EQ(button->text(), QStringLiteral("Stop")) << "the page offers Stop while the retry waits";
                ASSERT_TRUE(button->isEnabled());
                // click() works although another page may be in front, but it does nothing on a
                // disabled button, which is why isEnabled is asserted first.
                button->click();
            } },
        { "Cancel in the retry's row",
            [&] {
                // The retry is listed after the other tasks, so it is looked for in the last row.
                // With one row in the queue, that is row 0.
                const int last = queue.table()->model()->rowCount() - 1;
                std::unique_ptr<QMenu> menu(queue.createMenu(last));
                ASSERT_NE(menu, nullptr);
                menu->actions().front()->trigger();
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        failAndWaitForTheRetry();
        EXPECT_TRUE(queue.showsTable());
        EXPECT_TRUE(queue.table()->model()->index(0, 0).data().toString().endsWith(QStringLiteral("(retry)")));
        // The queue and log pages are brought to the front only for the pictures. The cancelling
        // below does not depend on which page is shown.
        window().pages()->setCurrentWidget(&queue);
        savePicture(window(), "queue-window-retry.png");
        window().pages()->setCurrentWidget(window().logPage());
        savePicture(window(), "log-window.png");
        c.cancel();
        // The stop is carried out with the next look at the requests (every 100 ms).
        EXPECT_TRUE(waitUntil([&] { return !delegate->syncManager().hasWaitingRetry(); }, 2000));
        EXPECT_FALSE(queue.showsTable());
        EXPECT_FALSE(profile().d_isRunning());
        EXPECT_EQ(startStopButton()->text(), QStringLiteral("Start"));
        EXPECT_FALSE(aRetryRan());
    }

    // What both prevented: left alone, the retry reaches the server that is back.
    failAndWaitForTheRetry();
    clock.fixedSeconds += 30;
    // Each of the three calls of failAndWaitForTheRetry has added one failed run, and the two
    // cancelled retries added nothing. The fourth outcome is therefore the retry that was left
    // alone.
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 4; }, 30000));
    EXPECT_EQ(outcomes.last(), QStringLiteral("DONE"));
    EXPECT_EQ(readFile(daemon->modulePath("files") + "/x/f.txt"), "data");
}

class LogPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is one instance shared by the whole process, so records of other cases would
        // shift the row numbers used here. It is emptied before and after each case.
        store.clear();
        page.resize(560, 260);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    }
    void TearDown() override { store.clear(); }

    void addRecords(int count, const QString& stem = QStringLiteral("record"))
    {
        for (int i = 0; i < count; ++i)
            store.add(KRLog(QStringLiteral("%1 %2").arg(stem).arg(i), rsync::LOG_INFO, QStringLiteral("SYNC_TEST")));
        // Lets the page handle the new rows before the caller looks at the scroll bar.
        QCoreApplication::processEvents();
    }

    QScrollBar* bar() { return page.table()->verticalScrollBar(); }

    KRLogKeeper& store = KRLogKeeper::instance();
    KRLogPage page { store };
};

TEST_F(LogPage, FollowsNewRecordsAtTheEndAndStaysWhereTheUserScrolled)
{
    addRecords(60);
    // Without more rows than fit in the small page, the value and the maximum would both be 0 and
    // the checks on following would prove nothing.
    ASSERT_GT(bar()->maximum(), 0);
    EXPECT_EQ(bar()->value(), bar()->maximum()) << "at the end from the start";
    addRecords(5);
    EXPECT_EQ(bar()->value(), bar()->maximum()) << "new records are followed";
    EXPECT_TRUE(page.isFollowing());

    bar()->setValue(bar()->maximum() / 2);
    // The position itself is compared, not its relation to the end: the maximum grows with the
    // added records while the value must not move.
    const int where = bar()->value();
    addRecords(5);
    EXPECT_EQ(bar()->value(), where) << "scrolled up, the view stays put";
    EXPECT_FALSE(page.isFollowing());
    savePicture(page, "log-scrolled-up.png");

    page.table()->setFocus();
    // Returning to the end by key must switch following on again, just as scrolling away switched
    // it off.
    QTest::keyClick(page.table(), Qt::Key_End, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar()->value(), bar()->maximum());
    addRecords(5);
    EXPECT_EQ(bar()->value(), bar()->maximum()) << "back at the end, it follows again";
}

TEST_F(LogPage, KeysSelectRowsAndCtrlCCopiesThemWithLevelAndCategory)
{
    // Rows 0 to 3 have known levels and categories, the last of them no category at all. The 40
    // records after them make the list longer than a page, so that the paging keys have somewhere
    // to go.
    store.add(KRLog(QStringLiteral("Connecting"), rsync::LOG_INFO, QStringLiteral("SOCKET_CONNECT")));
    store.add(KRLog(QStringLiteral("Odd reply"), rsync::LOG_WARNING, QStringLiteral("RSYNC_PROTOCOL")));
    store.add(KRLog(QStringLiteral("Refused"), rsync::LOG_ERROR, QStringLiteral("SOCKET_CONNECT")));
    store.add(KRLog(QStringLiteral("From the program"), rsync::LOG_INFO));
    addRecords(40);
    QTableView* table = page.table();
    table->setFocus();
    const auto currentRow = [&] { return table->currentIndex().row(); };

    QTest::keyClick(table, Qt::Key_Home);
    EXPECT_EQ(currentRow(), 0);
    EXPECT_EQ(bar()->value(), 0);
    QTest::keyClick(table, Qt::Key_PageDown);
    const int page1 = currentRow();
    EXPECT_GT(page1, 3) << "PgDn moves a page on";
    QTest::keyClick(table, Qt::Key_PageUp);
    EXPECT_LT(currentRow(), page1);
    QTest::keyClick(table, Qt::Key_End);
    // With the 4 records and the 40 added after them, this is row 43.
    EXPECT_EQ(currentRow(), store.rowCount() - 1);
    EXPECT_EQ(bar()->value(), bar()->maximum());

    // Rows 1 to 3 with Shift, then row 0 added with Ctrl.
    table->selectionModel()->clear();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(store.index(1, 1)).center());
    QTest::keyClick(table, Qt::Key_Home);
    // visualRect follows the scrolling. After End, row 1 lay far above the viewport; Home has
    // brought the top back, so the position asked for now is one that can be clicked.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(store.index(1, 1)).center());
    QTest::keyClick(table, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(table, Qt::Key_Down, Qt::ShiftModifier);
    QTest::mouseClick(
        table->viewport(), Qt::LeftButton, Qt::ControlModifier, table->visualRect(store.index(0, 1)).center());
    // Row 0 was added last but comes first: the rows are given in the list's order, not in the
    // order of selecting.
    EXPECT_EQ(page.selectedRows(), std::vector<int>({ 0, 1, 2, 3 }));
    savePicture(page, "log-selection.png");

    // A known text is put in first, so that a copy that did nothing cannot pass for a successful
    // one.
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    const QString time = store.index(0, KRLogKeeper::TimeColumn).data().toString();
    const QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    // Every copied row ends with a line break, so splitting four rows gives five parts, the last
    // one empty. The record without a category leaves no gap between its level and its message.
    EXPECT_EQ(lines,
        QStringList({ time + " INFO SOCKET_CONNECT Connecting",
            store.index(1, 0).data().toString() + " WARNING RSYNC_PROTOCOL Odd reply",
            store.index(2, 0).data().toString() + " ERROR SOCKET_CONNECT Refused",
            store.index(3, 0).data().toString() + " INFO From the program", "" }));

    table->selectionModel()->clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept")) << "nothing selected, nothing copied";
}

TEST_F(LogPage, AMessageCutShortShowsItsWholeTextAsToolTip)
{
    const QString whole
        = QStringLiteral("Failed to establish the connection: auth failed on module photos; check the user "
                         "name and the password, or ask the server's administrator which user names the "
                         "module accepts");
    store.add(KRLog(QStringLiteral("short"), rsync::LOG_INFO, QStringLiteral("SYNC_TEST")));
    store.add(KRLog(whole, rsync::LOG_ERROR, QStringLiteral("RSYNCD_ERROR")));
    QCoreApplication::processEvents();
    QTableView* table = page.table();
    savePicture(page, "log-elided.png");

    struct Case {
        int row;
        bool tip;
    };
    for (const Case& c : { Case { 0, false }, Case { 1, true } }) {
        SCOPED_TRACE(c.row);
        // Qt shows one tool tip for the whole application. One left from the previous row would
        // make the check for a row without a tip fail.
        QToolTip::hideText();
        QCoreApplication::processEvents();
        const QPoint at = table->visualRect(store.index(c.row, KRLogKeeper::MessageColumn)).center();
        // The position is given twice, for the viewport and for the screen. The event goes to the
        // viewport because item views get their tool tip events there.
        QHelpEvent help(QEvent::ToolTip, at, table->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(table->viewport(), &help);
        EXPECT_EQ(QToolTip::isVisible(), c.tip);
        if (c.tip) {
            // Looks for the escaped message inside the tip, so markup around it does not matter.
            EXPECT_TRUE(QToolTip::text().contains(whole.toHtmlEscaped()));
        }
    }
    // Leaves no tip behind for the cases that follow.
    QToolTip::hideText();
}

} // namespace
