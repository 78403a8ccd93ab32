// The application and its main window offscreen, on the real sync manager: the stored window
// size, the pages and tabs, the header with its menu button, the menu's enabling rules, adding and
// removing profiles, quitting with and without running tasks, closing and showing the window and
// what closing does without a tray, the Ctrl keys, the log page's controls, the start at login,
// a second start's --quit and --new-profile, and the question buttons of the real alerts.
#include "offscreen_application.h"
#include "profiles/alert_presenter.h"
#include "profiles/profile.h"
#include "profiles/settings_store.h"
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "sync/sync_fixture.h"
#include "sync/sync_manager.h"
#include "ui/app_delegate.h"
#include "ui/desktop_notifier.h"
#include "ui/image_text_cell.h"
#include "ui/log_keeper.h"
#include "ui/log_page.h"
#include "ui/profile/profile_controller.h"
#include "ui/profile/profile_view.h"
#include "ui/status_strip.h"
#include "ui/tab_bar.h"
#include "ui/window_controller.h"
#include "ui/window_position.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <functional>
#include <gtest/gtest.h>

namespace {

using kestrune::test::RecordingPowerLock;
using kestrune::test::waitUntil;
using MenuItem = KRAppDelegate::MenuItem;

// Takes the place of the dialogs, so a question returns at once instead of waiting in a modal
// loop. Tests fill `answers` before the action that asks and compare the recorded texts
// afterwards.
class ScriptedAlerts : public KRAlertPresenter {
public:
    void showAlert(const QString& message, const QString& text) override { alerts << message + " | " + text; }
    int ask(const KRQuestion& question) override
    {
        // An empty informative text still gets its separators, which gives "...? |  | OK |
        // Cancel". The default button and the warning flag are not recorded.
        asked << QStringList { question.message, question.informativeText, question.firstLabel, question.secondLabel }
                     .join(QStringLiteral(" | "));
        // Answers are used up from the front. When none is left the second button is returned,
        // which is Cancel or No for the questions met here, so an unplanned question confirms
        // nothing.
        return answers.isEmpty() ? secondButton : answers.takeFirst();
    }
    QStringList alerts;
    QStringList asked;
    QList<int> answers;
};

// Keeps a notification as "summary: text", so tests can compare or filter plain strings.
class RecordingNotifier : public KRDesktopNotifier {
public:
    void notify(const QString& summary, const KRResultNotice& notice) override
    {
        received << summary + ": " + notice.text;
    }
    QStringList received;
};

// Gives every test its own settings, folders and delegate. The usual order is storeProfiles(),
// further settings if needed, then start(), because the delegate builds its profiles and window
// from what is stored by then.
class Application : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary store only supplies the file name. Removing the file keeps profiles and
        // window sizes of an earlier test out of this one.
        QFile::remove(KRSettingsStore().fileName());
        // The log keeper is one instance for the whole process, so its records would otherwise
        // carry over between tests.
        KRLogKeeper::instance().clear();
    }
    // The delegate was given a plain pointer to `alerts` and a callback that uses `terminated`, so
    // it has to go while the fixture still exists.
    void TearDown() override { delegate.reset(); }

    // Stores profiles whose local folders end in the given names.
    void storeProfiles(const QStringList& names)
    {
        KRSettingsStore store;
        QString list;
        // Ids start at 1 while tabs and profiles are indexed from 0, so names[1] is stored as
        // Profile_2. Every id is preceded by a space: three names give " 1 2 3".
        for (int i = 0; i < names.size(); ++i) {
            const QString id = QString::number(i + 1);
            list += QLatin1Char(' ') + id;
            store.setDictionary(QStringLiteral("Profile_") + id,
                { { QStringLiteral("LocalDir"), folders.filePath(names[i]) }, { QStringLiteral("Mode"), 2 },
                    { QStringLiteral("UsingSSH"), false } });
            // The folder is created for real, so LocalDir names an existing directory.
            QDir().mkpath(folders.filePath(names[i]));
        }
        store.setString(QStringLiteral("Profiles"), list);
    }

    // A test that depends on the time passes its own clock; the others leave it null.
    void start(rsync::Clock* clock = nullptr)
    {
        // The quit callback merely counts, so the delegate and the test live on after a quit and
        // can check what follows.
        delegate = startOffscreenApplication(
            &alerts, [this] { ++terminated; }, notifier, clock);
    }

    // Dereferences the controller, which is null between the closing of a window and the next
    // showing. Tests that close the window wait for that null first and check for a new window
    // before calling this again.
    KRWindowController& window() { return *delegate->windowController(); }

    QStringList tabTexts()
    {
        QStringList texts;
        for (int i = 0; i < window().tabBar()->count(); ++i)
            texts << window().tabBar()->item(i)->text();
        return texts;
    }

    // The text "(none)" stands for a null current profile, which is the state while the Queue or
    // Log page is selected.
    QString currentName()
    {
        const KRProfile* profile = window().d_currentProfile();
        return profile ? profile->getDisplayName() : QStringLiteral("(none)");
    }

    // Selects a tab as a click does.
    void selectTab(int index)
    {
        // The bar's selection and the window's handler are called one after the other, so tab,
        // page and current profile change together.
        window().tabBar()->selectTab(index);
        window().onSelectTab(index);
    }

    // The directory and the profile folders in it are deleted along with the fixture.
    QTemporaryDir folders;
    ScriptedAlerts alerts;
    // Shared with the delegate, so the recorded notifications outlast a delegate that is reset and
    // started again within one test.
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    int terminated = 0;
    // Declared last and therefore destroyed first, before the members it uses.
    std::unique_ptr<KRAppDelegate> delegate;
};

TEST(WindowPosition, StoredSizeIsUsedOnlyWhenLargeEnough)
{
    // The stored text is "x y width height". A width of 400 or a height of 300 is refused while
    // 401 by 301 passes, and a refused text falls back to 640 by 640 as a whole. Fractions are cut
    // off, a fifth number is ignored, and an unreadable position spoils a good size too.
    const struct {
        std::optional<QString> stored;
        QSize size;
    } cases[] = {
        { QStringLiteral("100 100 800 700"), { 800, 700 } },
        { QStringLiteral("100 100 400 700"), { 640, 640 } },
        { QStringLiteral("100 100 800 300"), { 640, 640 } },
        { QStringLiteral("100 100 401 301"), { 401, 301 } },
        { QStringLiteral("-20 5 801.9 700.2 17"), { 801, 700 } },
        { QStringLiteral("100 100 800"), { 640, 640 } },
        { QStringLiteral("a b 800 700"), { 640, 640 } },
        { QStringLiteral(""), { 640, 640 } },
        { std::nullopt, { 640, 640 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("(missing)")).toStdString());
        EXPECT_EQ(KRWindowPosition::sizeFrom(c.stored), c.size);
    }
    // Fractions are cut towards zero, not rounded down: -20.2 becomes -20 and 800.6 becomes 800.
    EXPECT_EQ(KRWindowPosition::format(QRectF(10.9, -20.2, 800.6, 700)), QStringLiteral("10 -20 800 700"));
}

TEST(MenuValidation, AddIsAlwaysThereRemoveNeedsTwoProfilesAndAProfilePage)
{
    // The columns after the item are whether a window exists, how many profiles there are, and
    // whether a profile page is selected. With a window, Remove needs both two profiles and a
    // selected one; without a window the selection is not considered.
    const struct {
        MenuItem item;
        bool window;
        int profiles;
        bool current;
        bool enabled;
    } cases[] = {
        { MenuItem::AddProfile, true, 0, false, true },
        { MenuItem::AddProfile, false, 3, false, true },
        { MenuItem::RemoveProfile, true, 2, true, true },
        { MenuItem::RemoveProfile, true, 1, true, false },
        { MenuItem::RemoveProfile, true, 3, false, false },
        // Without a window, Remove shows one, and a new window selects the first profile.
        { MenuItem::RemoveProfile, false, 3, false, true },
        { MenuItem::RemoveProfile, false, 1, false, false },
        { MenuItem::Show, false, 0, false, true },
        { MenuItem::Quit, false, 0, false, true },
        { MenuItem::About, false, 0, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.item));
        EXPECT_EQ(KRAppDelegate::isMenuItemEnabled(c.item, c.window, c.profiles, c.current), c.enabled);
    }
}

TEST(CloseDecision, WithoutATrayQuitsUnlessAProfileNeedsTheProgram)
{
    using Need = KRAppDelegate::BackgroundNeed;
    using Action = KRAppDelegate::CloseAction;
    using Reason = KRAppDelegate::StayReason;
    // Flags left out of these initialisers keep their defaults, so each need differs from the idle
    // one in a single reason.
    const Need idle { .name = QStringLiteral("idle") };
    const Need schedule { .name = QStringLiteral("Backups"), .armedSchedule = true };
    const Need watching { .name = QStringLiteral("Photos"), .autoUpload = true };
    const Need running { .name = QStringLiteral("Music"), .running = true };
    const Need queued { .name = QStringLiteral("Papers"), .queued = true };
    // Besides the action, the table fixes which profile is named when several need the program.
    // Running work is named before an armed schedule or Auto Upload, queued work before a
    // schedule, and of two equal reasons the earlier in the list wins.
    const struct {
        const char* name;
        bool tray;
        std::vector<Need> profiles;
        Action action;
        QString profile;
        Reason reason;
    } cases[] = {
        { "a tray: hide, whatever runs", true, { running, schedule }, Action::Hide, {}, Reason::None },
        { "a tray and nothing to do: hide still", true, { idle }, Action::Hide, {}, Reason::None },
        { "no tray, nothing armed or running: quit", false, { idle, idle }, Action::Quit, {}, Reason::None },
        { "no tray, no profiles: quit", false, {}, Action::Quit, {}, Reason::None },
        { "an armed schedule keeps it", false, { idle, schedule }, Action::StayAndNotify, "Backups", Reason::Schedule },
        { "Auto Upload keeps it", false, { watching, idle }, Action::StayAndNotify, "Photos", Reason::AutoUpload },
        { "queued work keeps it", false, { idle, queued }, Action::StayAndNotify, "Papers", Reason::Queued },
        { "the running profile is named before a schedule", false, { schedule, watching, running },
            Action::StayAndNotify, "Music", Reason::Running },
        { "queued before a schedule", false, { schedule, queued }, Action::StayAndNotify, "Papers", Reason::Queued },
        { "of two schedules the first", false, { schedule, Need { .name = "Later", .armedSchedule = true } },
            Action::StayAndNotify, "Backups", Reason::Schedule },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decision takes just the tray flag and the list of needs, so it can be checked
        // without a delegate or a window.
        const auto decision = KRAppDelegate::decideOnClose(c.tray, c.profiles);
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.profileName, c.profile);
        EXPECT_EQ(decision.reason, c.reason);
        const QString notice = KRAppDelegate::stayNotice(decision);
        // A notice text exists only for the action that stays and notifies; hiding and quitting
        // must yield an empty one.
        if (c.action == Action::StayAndNotify) {
            EXPECT_TRUE(notice.contains(c.profile)) << notice.toStdString();
            EXPECT_TRUE(notice.contains(QLatin1String("start Kestrune again"))) << notice.toStdString();
        } else {
            EXPECT_TRUE(notice.isEmpty());
        }
    }
}

TEST_F(Application, WindowOpensCentredAtTheStoredSizeWithItsPagesAndTitle)
{
    storeProfiles({ "alpha", "beta", "gamma" });
    // Just the size is taken from this entry. The window is centred, so the stored 100 100 has no
    // effect on where it opens.
    KRSettingsStore().setString(QStringLiteral("Position"), QStringLiteral("100 100 800 700"));
    start();
    EXPECT_EQ(window().size(), QSize(800, 700));
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // Centred up to the window frame's margins.
    EXPECT_LE((window().geometry().center() - screenCentre).manhattanLength(), 10);
    EXPECT_EQ(window().windowTitle(), QStringLiteral("Kestrune %1").arg(QStringLiteral(KESTRUNE_VERSION)));

    EXPECT_EQ(tabTexts(), QStringList({ "alpha", "beta", "gamma", "Queue", "Log" }));
    // Three profile pages are followed by Queue at index 3 and Log at index 4, the same order as
    // the tabs.
    EXPECT_EQ(window().pages()->count(), 5);
    EXPECT_EQ(window().pages()->widget(3)->objectName(), QStringLiteral("Queue"));
    EXPECT_EQ(window().pages()->widget(4)->objectName(), QStringLiteral("Log"));
    EXPECT_EQ(currentName(), QStringLiteral("alpha"));
    EXPECT_EQ(window().tabBar()->selectedIndex(), 0);

    // The header: the tab bar along its lower edge, the menu button at its right end, beside it.
    window().show();
    // The geometry checks below need a laid-out window, and the frame margins are read from its
    // native window, so it has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    QWidget* header = window().tabBar()->parentWidget();
    const QRect bar = window().tabBar()->geometry();
    const QRect button = window().menuButton()->geometry();
    // QRect::bottom() is top + height - 1, so a bar that ends on the header's lower edge has its
    // bottom at the header's height less one.
    EXPECT_EQ(bar.bottom(), header->height() - 1);
    EXPECT_GT(bar.width(), 600);
    EXPECT_LE(bar.right(), button.left());
    EXPECT_LE(button.right(), header->width());
    EXPECT_GE(button.right(), header->width() - 10);
    EXPECT_EQ(window().menuButton()->toolTip(), QStringLiteral("Main menu"));
    EXPECT_EQ(window().menuButton()->accessibleName(), QStringLiteral("Main menu"));
    // The title is shown by whoever frames the window: the header only when nothing does.
    const bool framed = !window().windowHandle()->frameMargins().isNull();
    // The title's visibility is awaited because it may settle a little after the window is shown.
    EXPECT_TRUE(waitUntil([&] { return window().headerTitle()->isVisible() == !framed; }, 3000)) << framed;
    EXPECT_EQ(window().headerTitle()->text(), window().windowTitle());

    // Asks for less than the window allows, so its minimum size has to hold.
    window().resize(100, 100);
    EXPECT_GE(window().width(), 600);
    EXPECT_GE(window().height(), 580);
}

// A size stored on a larger screen (or at a smaller scale) is cut to the screen, and the header
// stays on it.
TEST_F(Application, AStoredSizeLargerThanTheScreenIsCutToIt)
{
    storeProfiles({ "alpha" });
    KRSettingsStore().setString(QStringLiteral("Position"), QStringLiteral("0 0 5000 4000"));
    start();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // On a screen smaller than the window's minimum the minimum wins, so the limit is the larger
    // of the two.
    EXPECT_LE(window().width(), std::max(available.width(), window().minimumWidth()));
    EXPECT_LE(window().height(), std::max(available.height(), window().minimumHeight()));
    EXPECT_GE(window().geometry().top(), available.top());
    EXPECT_GE(window().geometry().left(), available.left());
}

TEST_F(Application, MenuItemsFollowTheWindowTheProfilesAndTheSelectedPage)
{
    storeProfiles({ "alpha" });
    start();
    QMenu* menu = delegate->statusMenu();
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text() + " " + action->shortcut().toString());
    // Text and shortcut are joined by a space, so an entry without a shortcut ends in one, as
    // "Restore " does.
    EXPECT_EQ(titles,
        QStringList({ "Show Ctrl+S", "Quit Ctrl+Q", "-", "alpha — not run yet ", "-", "Restore ", "Add Profile Ctrl+N",
            "Remove Profile Ctrl+R", "-", "About " }));

    // The menu is validated before each look, because the enabled state would otherwise be the one
    // left by the last validation.
    const auto enabled = [&](MenuItem item) {
        delegate->validateMenu();
        return delegate->menuAction(item)->isEnabled();
    };
    EXPECT_FALSE(enabled(MenuItem::RemoveProfile)) << "one profile only";
    delegate->onMenuAdd();
    EXPECT_TRUE(enabled(MenuItem::RemoveProfile));
    // The tabs are now alpha, new, Queue and Log, so index 2 is the Queue page.
    selectTab(2);
    EXPECT_EQ(currentName(), QStringLiteral("(none)"));
    EXPECT_FALSE(enabled(MenuItem::RemoveProfile)) << "the queue page is selected";

    window().close();
    // The controller goes away through the event loop and not inside close(), hence the wait.
    ASSERT_TRUE(waitUntil([&] { return delegate->windowController() == nullptr; }, 5000));
    EXPECT_TRUE(enabled(MenuItem::AddProfile));
    EXPECT_TRUE(enabled(MenuItem::RemoveProfile));
    EXPECT_TRUE(enabled(MenuItem::Show));
    // Without a window, Add and Remove show it first, then act.
    delegate->onMenuAdd();
    ASSERT_NE(delegate->windowController(), nullptr);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(delegate->profiles().size(), 3u);
    EXPECT_EQ(currentName(), QStringLiteral("new"));
    window().close();
    ASSERT_TRUE(waitUntil([&] { return delegate->windowController() == nullptr; }, 5000));
    // Without this scripted answer the question would be answered with Cancel and nothing would be
    // removed.
    alerts.answers = { KRAlertPresenter::firstButton };
    delegate->onMenuRemove();
    ASSERT_NE(delegate->windowController(), nullptr);
    EXPECT_TRUE(window().isVisible());
    // One stored profile and two added ones make three, less the removed one. The new window had
    // selected the first profile, so alpha went and both added ones remain.
    EXPECT_EQ(delegate->profiles().size(), 2u);
    EXPECT_EQ(tabTexts(), QStringList({ "new", "new", "Queue", "Log" }));
}

TEST_F(Application, TheHeaderMenuAndThePlusButtonReachTheirActions)
{
    storeProfiles({ "alpha" });
    start();
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    QStringList titles;
    for (QAction* action : window().menu()->actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text() + " " + action->shortcut().toString());
    // The separator takes a place too: New Profile is action 0, Remove Profile 1 and Quit 4, the
    // indexes used below.
    EXPECT_EQ(titles, QStringList({ "New Profile Ctrl+N", "Remove Profile Ctrl+R", "-", "About ", "Quit Ctrl+Q" }));

    // F10 opens the menu, as the button does. Keys reach an active window only: a compositor
    // without a seat (weston's headless back end) activates none, the offscreen platform does.
    if (window().isActiveWindow()) {
        QTest::keyClick(&window(), Qt::Key_F10);
        ASSERT_TRUE(waitUntil([&] { return window().menu()->isVisible(); }, 5000));
        window().menu()->close();
    }

    // The button opens the menu; Remove follows the rule of the tray menu.
    QTest::mouseClick(window().menuButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window().menu()->isVisible(); }, 5000));
    EXPECT_FALSE(window().menu()->actions().at(1)->isEnabled()) << "one profile only";
    window().menu()->actions().at(0)->trigger();
    window().menu()->close();
    EXPECT_EQ(tabTexts(), QStringList({ "alpha", "new", "Queue", "Log" }));
    // The menu is not opened again before this check, so the state must already have followed the
    // added profile.
    EXPECT_TRUE(window().menu()->actions().at(1)->isEnabled());

    QToolButton* plus = window().tabBar()->addButton();
    ASSERT_NE(plus, nullptr);
    EXPECT_EQ(plus->accessibleName(), QStringLiteral("New Profile"));
    EXPECT_FALSE(plus->toolTip().isEmpty());
    QTest::mouseClick(plus, Qt::LeftButton);
    EXPECT_EQ(delegate->profiles().size(), 3u);
    // The added profile is the third, and its tab is selected right away.
    EXPECT_EQ(window().tabBar()->selectedIndex(), 2);

    alerts.answers = { KRAlertPresenter::firstButton };
    // A triggered action takes the same path as a click on the entry, including the question
    // answered in advance above.
    window().menu()->actions().at(1)->trigger();
    EXPECT_EQ(delegate->profiles().size(), 2u);
    window().menu()->actions().at(4)->trigger();
    EXPECT_EQ(terminated, 1);
}

TEST_F(Application, ManyProfilesInANarrowWindowLeaveQueueAndLogWhole)
{
    QStringList names;
    // Fourteen long names cannot fit beside Queue and Log at this width, so some profile tabs have
    // to be hidden.
    for (int i = 0; i < 14; ++i)
        names << QStringLiteral("profile-with-a-long-name-%1").arg(i);
    storeProfiles(names);
    start();
    window().resize(700, 600);
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    KRTabBar* bar = window().tabBar();
    // Queue's index equals the number of profiles: with 16 tabs it is 14, Log is 15 and the last
    // profile is 13.
    const int queue = bar->count() - 2;
    const QRect queueTab = bar->item(queue)->geometry();
    EXPECT_TRUE(bar->listButton()->isVisible());
    EXPECT_LT(bar->listButton()->geometry().right(), queueTab.left());
    // Hidden tabs are skipped; each one that is shown must end before Queue begins.
    for (int i = 0; i < queue; ++i) {
        if (!bar->item(i)->isHidden()) {
            EXPECT_LT(bar->item(i)->geometry().right(), queueTab.left()) << i;
        }
    }
    EXPECT_LE(bar->item(queue + 1)->geometry().right(), bar->width());
    EXPECT_LE(bar->geometry().right(), window().menuButton()->geometry().left());

    // Where Queue and Log meet, a click chooses Queue, which is drawn on top there.
    const QRect logTab = bar->item(queue + 1)->geometry();
    // The click lands halfway between Queue's right edge and Log's left edge.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint((queueTab.right() + logTab.left()) / 2, 18));
    EXPECT_EQ(window().pages()->currentWidget()->objectName(), QStringLiteral("Queue"));

    // The keys walk into the hidden profiles and bring them into view.
    selectTab(0);
    QTest::keyClick(&window(), Qt::Key_PageUp, Qt::ControlModifier);
    QTest::keyClick(&window(), Qt::Key_PageUp, Qt::ControlModifier);
    QTest::keyClick(&window(), Qt::Key_PageUp, Qt::ControlModifier);
    // Three steps back from tab 0 wrap to Log at 15, then reach Queue at 14 and the last profile
    // at 13.
    EXPECT_EQ(bar->selectedIndex(), queue - 1);
    EXPECT_FALSE(bar->item(queue - 1)->isHidden());
}

TEST_F(Application, AddingAndRemovingProfilesKeepsTabsPagesAndSelectionInStep)
{
    storeProfiles({ "alpha", "beta", "gamma" });
    start();

    delegate->onMenuAdd();
    // A new profile goes behind the existing ones but before Queue and Log, here at index 3.
    EXPECT_EQ(tabTexts(), QStringList({ "alpha", "beta", "gamma", "new", "Queue", "Log" }));
    EXPECT_EQ(window().tabBar()->selectedIndex(), 3);
    EXPECT_EQ(window().pages()->currentIndex(), 3);
    EXPECT_EQ(window().d_currentProfile(), delegate->profiles().back().get());
    // The new id 4 is appended to the stored list at once, without waiting for the program to end.
    EXPECT_EQ(KRSettingsStore().string(QStringLiteral("Profiles")), QStringLiteral(" 1 2 3 4"));

    // Cancel keeps everything.
    selectTab(1);
    // The second button is Cancel, so the six tabs must stay as they are.
    alerts.answers = { KRAlertPresenter::secondButton };
    delegate->onMenuRemove();
    EXPECT_EQ(tabTexts().size(), 6);
    ASSERT_EQ(alerts.asked.size(), 1);
    EXPECT_EQ(alerts.asked.first(),
        QStringLiteral("Are you sure that you want to remove this profile (the local and remote directories will "
                       "*not* be deleted)? |  | OK | Cancel"));

    // The steps build on each other: `select` refers to the tabs the step before left behind. Each
    // removal leaves the same index selected, which then shows the next profile or, if there is
    // none, the Queue page.
    const struct {
        const char* name;
        int select;
        QStringList tabs;
        int selectedAfter;
        const char* currentAfter;
    } steps[] = {
        { "the second of four: the next one moves up and is selected", 1, { "alpha", "gamma", "new", "Queue", "Log" },
            1, "gamma" },
        { "the last profile page: the queue page is selected", 2, { "alpha", "gamma", "Queue", "Log" }, 2, "(none)" },
        { "the first: the next profile is selected", 0, { "gamma", "Queue", "Log" }, 0, "gamma" },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        selectTab(step.select);
        // Every removal asks anew and uses up one answer, so it is set again for each step.
        alerts.answers = { KRAlertPresenter::firstButton };
        delegate->onMenuRemove();
        EXPECT_EQ(tabTexts(), step.tabs);
        EXPECT_EQ(window().pages()->count(), step.tabs.size());
        EXPECT_EQ(window().tabBar()->selectedIndex(), step.selectedAfter);
        EXPECT_EQ(window().pages()->currentIndex(), step.selectedAfter);
        EXPECT_EQ(currentName(), QLatin1String(step.currentAfter));
    }
    // Ids are not renumbered. Gamma keeps its 3 although it is now the first and only profile.
    EXPECT_EQ(KRSettingsStore().string(QStringLiteral("Profiles")), QStringLiteral(" 3"));
    // Removing beta deleted its own settings as well as its entry in the list.
    EXPECT_FALSE(KRSettingsStore().dictionary(QStringLiteral("Profile_2")).has_value());

    // With the queue page selected there is nothing to remove and nothing is asked.
    alerts.asked.clear();
    // With gamma alone left, index 1 is the Queue page.
    selectTab(1);
    window().removeProfile();
    EXPECT_TRUE(alerts.asked.isEmpty());
}

// A loopback listener that never answers: a daemon greeting to it waits until cancelled.
struct SilentServer {
    // Nothing takes up the server's connections, so a client can connect but never receives a
    // byte. The port is chosen by the system and read by the tests.
    SilentServer() { EXPECT_TRUE(server.listen(QHostAddress::LocalHost)); }
    QTcpServer server;
};

TEST_F(Application, QuitAsksOnlyWhileTasksRunAndNoKeepsThemRunning)
{
    SilentServer silent;
    storeProfiles({ "alpha", "beta" });
    start();

    // Nothing runs yet, so quitting goes straight to the callback. That just counts, and the same
    // delegate serves the rest of the test.
    delegate->onMenuQuit();
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(alerts.asked.isEmpty());

    KRProfile& profile = *delegate->profiles().front();
    // Server, port and module point the profile at the silent listener, so its run stays busy for
    // as long as the test needs.
    profile.setD_server(QStringLiteral("127.0.0.1"));
    profile.setD_port(silent.server.serverPort());
    profile.setD_remoteDir(QStringLiteral("module"));
    ASSERT_TRUE(delegate->profileController().startProfile(profile));
    // Starting a profile only begins the work; the manager reports a running task some time later.
    ASSERT_TRUE(waitUntil([&] { return delegate->syncManager().isRunning(); }, 5000));

    alerts.answers = { KRAlertPresenter::secondButton };
    delegate->onMenuQuit();
    // The answer No leaves the count at 1, so the callback was not reached a second time.
    EXPECT_EQ(terminated, 1);
    ASSERT_EQ(alerts.asked.size(), 1);
    EXPECT_EQ(alerts.asked.first(),
        QStringLiteral(
            "Kestrune is currently running one or more sync tasks. | Do you really to want to quit? | Yes | No"));
    EXPECT_TRUE(delegate->syncManager().isRunning());

    alerts.answers = { KRAlertPresenter::firstButton };
    // The key takes the same path as the menu item, and this time the answer is Yes.
    QTest::keyClick(&window(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(terminated, 2);
    // The cancelled run reports back through the event loop.
    EXPECT_TRUE(waitUntil([&] { return !delegate->syncManager().isRunning(); }, 5000));
}

TEST_F(Application, RemovingARunningProfileQueuesItsStopAndKeepsItAliveMeanwhile)
{
    SilentServer silent;
    storeProfiles({ "alpha", "beta" });
    start();
    // This reference is used to set up and start the run. After the removal the object lives on
    // only until its run has been stopped, so it must not be touched once the retired count is
    // zero.
    KRProfile& profile = *delegate->profiles().front();
    profile.setD_server(QStringLiteral("127.0.0.1"));
    profile.setD_port(silent.server.serverPort());
    profile.setD_remoteDir(QStringLiteral("module"));
    ASSERT_TRUE(delegate->profileController().startProfile(profile));
    ASSERT_TRUE(waitUntil([&] { return delegate->syncManager().isRunning(); }, 5000));

    alerts.answers = { KRAlertPresenter::firstButton };
    delegate->onMenuRemove();
    // The profile leaves the list at once, while its object is still counted as retired because
    // the run refers to it.
    EXPECT_EQ(delegate->profiles().size(), 1u);
    EXPECT_EQ(delegate->syncManager().pendingRequests(), 1u) << "the STOP";
    EXPECT_EQ(delegate->retiredProfileCount(), 1u);
    // The STOP cancels the run; then nothing refers to the profile any more and it goes.
    EXPECT_TRUE(waitUntil([&] { return !delegate->syncManager().isRunning(); }, 15000));
    // The count drops after the run has ended, which is why the two waits come in this order.
    EXPECT_TRUE(waitUntil([&] { return delegate->retiredProfileCount() == 0; }, 5000));
}

// The pages from the keyboard alone, wrapping at both ends, and the names a screen reader gets.
TEST_F(Application, CtrlTabAndCtrlPageKeysWalkThePagesBothWays)
{
    storeProfiles({ "alpha", "beta" });
    start();
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    // The steps continue from one another over four pages: alpha 0, beta 1, Queue 2 and Log 3. Qt
    // reports Shift+Tab as Key_Backtab, so the backward step uses that key.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int expected;
    } steps[] = {
        { Qt::Key_Tab, Qt::ControlModifier, 1 },
        { Qt::Key_PageDown, Qt::ControlModifier, 2 },
        { Qt::Key_Tab, Qt::ControlModifier, 3 },
        { Qt::Key_Tab, Qt::ControlModifier, 0 }, // past Log back to the first profile
        { Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 3 },
        { Qt::Key_PageUp, Qt::ControlModifier, 2 },
        { Qt::Key_PageUp, Qt::ControlModifier, 1 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key | step.modifiers).toString().toStdString());
        QTest::keyClick(&window(), step.key, step.modifiers);
        // Tab and page are checked separately, since one could move without the other.
        EXPECT_EQ(window().tabBar()->selectedIndex(), step.expected);
        EXPECT_EQ(window().pages()->currentIndex(), step.expected);
    }
    EXPECT_EQ(currentName(), QStringLiteral("beta")) << "the current profile follows the page";
    EXPECT_FALSE(window().tabBar()->accessibleName().isEmpty());
    ASSERT_NE(window().statusStrip(), nullptr);
    EXPECT_FALSE(window().statusStrip()->accessibleName().isEmpty());
    EXPECT_EQ(tabTexts(), (QStringList { "alpha", "beta", "Queue", "Log" }));
    // The accessible name must match the visible text of every tab, Queue and Log included.
    for (int i = 0; i < window().tabBar()->count(); ++i)
        EXPECT_EQ(window().tabBar()->item(i)->accessibleName(), window().tabBar()->item(i)->text());
}

// "Show log" beside a failed run on a profile page selects the Log page and its tab.
TEST_F(Application, ShowLogOnAProfilePageSelectsTheLogPage)
{
    storeProfiles({ "alpha", "beta" });
    start();
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    // Page 1 belongs to beta and is not the page on show.
    auto* page = window().pages()->widget(1)->findChild<KRProfileView*>();
    ASSERT_NE(page, nullptr);
    page->profile().recordFailure(rsync::Clock::system().nowSeconds(), QStringLiteral("Connection refused"));
    // isHidden() asks about the link itself. isVisible() would be false in any case here, because
    // the page lies behind the selected one.
    ASSERT_FALSE(page->d_showLogLink->isHidden());
    // The signal is emitted directly in place of a mouse click on the link.
    emit page->d_showLogLink->linkActivated(QStringLiteral("log"));
    EXPECT_EQ(window().pages()->currentWidget(), static_cast<QWidget*>(window().logPage()));
    EXPECT_EQ(window().tabBar()->selectedIndex(), 3);
    EXPECT_EQ(window().d_currentProfile(), nullptr);
}

// A daily Backup without a completed backup for three days: the tray's icon and tool tip and the
// profile's tab say so, and one desktop notification a day tells it, across a restart too.
TEST_F(Application, AnOverdueBackupMarksTrayAndTabAndIsNotifiedOnceADay)
{
    storeProfiles({ "alpha", "beta" });
    kestrune::test::SettableClock clock;
    clock.setLocal("2024-03-14 16:30"); // a Thursday
    {
        KRSettingsStore store;
        // Replaces what storeProfiles() wrote for beta, and has to happen before start() reads the
        // settings.
        store.setDictionary(QStringLiteral("Profile_2"),
            { { QStringLiteral("LocalDir"), folders.filePath(QStringLiteral("beta")) }, { QStringLiteral("Mode"), 1 },
                { QStringLiteral("Monitoring"), false }, { QStringLiteral("BackupFlag"), 254 },
                { QStringLiteral("UsingSSH"), false } });
        // Three days are 3 * 86400 = 259200 seconds, so from Thursday 16:30 the last success falls
        // on Monday 16:30, the time the notice below must name.
        store.setDictionary(QStringLiteral("LastRuns_2"),
            { { QStringLiteral("LastSuccess"), QVariant::fromValue<qlonglong>(clock.fixedSeconds - 3 * 86400) },
                { QStringLiteral("LastSuccessFiles"), 4 } });
    }
    start(&clock);
    KRProfile& beta = *delegate->profiles()[1];
    // Draws the expected healthy tab picture from the icon file at the tab's own size, so the
    // tab's image can be compared with it pixel by pixel.
    const QImage healthy = KRImageTextCell::fitImage(
        QIcon(QStringLiteral(":/icons/continuous_upload.svg")).pixmap(KRImageTextCell::maxImageSide))
                               .toImage();
    beta.start(clock);
    // The check is called by hand after each change of the clock, so the test does not depend on a
    // timer.
    delegate->checkHealth();
    const QString expected = QStringLiteral("Backup overdue: beta: no backup since Monday 16:30");
    EXPECT_EQ(notifier->received, QStringList { expected });
    EXPECT_NE(window().tabBar()->item(1)->image().toImage(), healthy) << "the tab shows the attention mark";
    // The presenter is brought up to date by an explicit tick before its icon and tool tip are
    // read.
    delegate->statusPresenter().tick();
    EXPECT_EQ(delegate->statusPresenter().iconName(), QStringLiteral("state_error"));
    EXPECT_EQ(delegate->statusPresenter().toolTip(), QStringLiteral("Kestrune — beta: no backup since Monday 16:30"));

    // Checks a minute and an hour on, and one just short of a day, tell nothing new.
    for (const int64_t step : { 60, 3600, 86400 - 3661 }) {
        clock.fixedSeconds += step;
        delegate->checkHealth();
    }
    EXPECT_EQ(notifier->received.size(), 1);
    clock.fixedSeconds += 1;
    delegate->checkHealth();
    EXPECT_EQ(notifier->received.size(), 2) << "a day after the first notice, the next";

    // A restart within the day tells nothing again: the record keeps the last notice.
    delegate.reset();
    clock.fixedSeconds += 3600;
    start(&clock);
    // The profile is a new object after the restart, so it is fetched from the new delegate and
    // started again.
    delegate->profiles()[1]->start(clock);
    delegate->checkHealth();
    EXPECT_EQ(notifier->received.size(), 2);

    // A completed backup ends it all.
    delegate->profiles()[1]->recordSuccess(clock.fixedSeconds, 2);
    delegate->checkHealth();
    delegate->statusPresenter().tick();
    EXPECT_EQ(delegate->statusPresenter().iconName(), QStringLiteral("state_free"));
    EXPECT_EQ(delegate->statusPresenter().toolTip(), QStringLiteral("Kestrune — idle"));
    EXPECT_EQ(window().tabBar()->item(1)->image().toImage(), healthy);
}

// The tray menu has one line per profile with how it stands, rewritten each time the menu opens;
// a line shows the window at its profile.
TEST_F(Application, TheTrayMenuListsEachProfileWithItsState)
{
    // In Qt menus an ampersand marks the shortcut letter, so R&D has to appear as "R&&D" to be
    // shown as written.
    storeProfiles({ "alpha", "R&D", "gamma" });
    kestrune::test::SettableClock clock;
    clock.setLocal("2024-03-14 16:30");
    start(&clock);
    auto& profiles = delegate->profiles();
    profiles[0]->recordSuccess(clock.fixedSeconds - 3600, 3);
    profiles[1]->recordFailure(clock.fixedSeconds - 2 * 3600, QStringLiteral("Connection refused"));
    delegate->validateMenu();
    QStringList lines;
    QAction* gammaLine = nullptr;
    for (QAction* action : delegate->statusMenu()->actions()) {
        // Profile lines carry a negative number as their data. The other entries do not, so this
        // picks out the lines without relying on their position.
        if (!action->isSeparator() && action->data().toInt() < 0) {
            lines << action->text();
            // The lines come in profile order, so the last assignment leaves gamma's action here.
            gammaLine = action;
            EXPECT_TRUE(action->isEnabled());
        }
    }
    EXPECT_EQ(lines,
        QStringList(
            { "alpha — last run: today 15:30 (3 files)", "R&&D — last run failed 2 h ago", "gamma — not run yet" }));
    window().close();
    ASSERT_TRUE(waitUntil([&] { return delegate->windowController() == nullptr; }, 5000));
    ASSERT_NE(gammaLine, nullptr);
    // The menu is not opened again after the window has closed; the line found earlier must still
    // work and bring up a new window.
    gammaLine->trigger();
    ASSERT_TRUE(waitUntil([&] { return delegate->windowController() != nullptr; }, 5000));
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(currentName(), QStringLiteral("gamma"));
    EXPECT_EQ(window().tabBar()->selectedIndex(), 2);
}

// A dark desktop palette must not put light text on the light pages (the header and tabs are
// drawn light whatever the palette).
TEST_F(Application, PagesStayLegibleWithADarkPalette)
{
    storeProfiles({ "alpha" });
    QPalette dark;
    for (const auto role : { QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button })
        dark.setColor(role, QColor(40, 40, 40));
    for (const auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        dark.setColor(role, QColor(230, 230, 230));
    // The palette belongs to the whole process, so the old one is kept and put back at the end for
    // the tests that follow.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(dark);
    // The dark palette is set before the window is built, so the pages have to choose their own
    // colours while it is in force.
    start();
    const QColor page = window().pages()->palette().color(QPalette::Window);
    EXPECT_GT(page.lightness(), 200) << "the page opens into the light selected tab";
    // Lightness runs from 0 to 255. The palette's light text at 230 on a page above 200 would
    // differ by 29 at most and fail, while dark text passes.
    const auto differs = [](const QColor& text, const QColor& ground) {
        return std::abs(text.lightness() - ground.lightness()) > 120;
    };
    QWidget* profilePage = window().pages()->widget(0);
    QLabel* summary = profilePage->findChild<QLabel*>();
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(differs(summary->palette().color(QPalette::WindowText), page));
    // With one profile, index 2 is the Log page.
    QCheckBox* verbose = window().pages()->widget(2)->findChild<QCheckBox*>();
    ASSERT_NE(verbose, nullptr);
    EXPECT_TRUE(differs(verbose->palette().color(QPalette::WindowText), page));
    const QPalette log = window().logTable()->palette();
    EXPECT_TRUE(differs(log.color(QPalette::Text), log.color(QPalette::Base)));
    // The header's buttons draw their symbols dark on the light header.
    const QPalette plus = window().tabBar()->addButton()->palette();
    // The ground colour has a lightness of about 227, so the symbol colour has to be below about
    // 107.
    EXPECT_TRUE(differs(plus.color(QPalette::ButtonText), QColor(224, 227, 231)));
    QApplication::setPalette(before);
}

TEST_F(Application, ClosingDropsTheWindowAndShowBuildsANewOneAtTheSavedSizeShowingTheStatus)
{
    storeProfiles({ "alpha", "beta" });
    start();
    window().resize(780, 650);
    ASSERT_NE(window().statusStrip(), nullptr);
    EXPECT_EQ(window().statusStrip()->window(), &window());
    // The window's page stack owns the pages; what they show goes back to the profiles at closing.
    ASSERT_EQ(window().pages()->findChildren<KRProfileView*>().size(), 2);
    // A QPointer turns null when its object is destroyed, so it can show later that the page
    // really went.
    QPointer<KRProfileView> firstPage = window().pages()->widget(0)->findChild<KRProfileView*>();
    ASSERT_FALSE(firstPage.isNull());
    EXPECT_EQ(&firstPage->profile(), delegate->profiles().front().get());
    // Setting the text neither presses Enter nor moves the focus, so closing the window must carry
    // the pending text over to the profile.
    firstPage->d_includePatternsText->setText(QStringLiteral("*.typed"));

    window().close();
    ASSERT_TRUE(waitUntil([&] { return delegate->windowController() == nullptr; }, 5000));
    const QStringList saved = KRSettingsStore().string(QStringLiteral("Position")).value_or(QString()).split(' ');
    // The saved text has four parts, and the last two are the size the window had when it closed.
    ASSERT_EQ(saved.size(), 4);
    EXPECT_EQ(saved.mid(2), QStringList({ "780", "650" }));
    EXPECT_TRUE(firstPage.isNull()) << "the page went with the window";
    EXPECT_EQ(delegate->profiles().front()->d_includePatterns(), QStringLiteral("*.typed"));

    // The status goes on without a window; the new window's strip shows it at once.
    delegate->statusPresenter().setMessage(QStringLiteral("still here"));
    // Both values are set while no window exists. The presenter belongs to the delegate and keeps
    // them for the strip that is built later.
    delegate->statusPresenter().setProgress(0.25);
    delegate->onMenuShow();
    ASSERT_NE(delegate->windowController(), nullptr);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().size(), QSize(780, 650));
    EXPECT_EQ(tabTexts(), QStringList({ "alpha", "beta", "Queue", "Log" }));
    ASSERT_NE(window().statusStrip(), nullptr);
    EXPECT_EQ(window().statusStrip()->window(), &window());
    EXPECT_EQ(window().statusStrip()->statusText(), QStringLiteral("still here"));
    // The number 0.25 has an exact binary form, so a plain comparison is enough.
    EXPECT_EQ(window().statusStrip()->progress(), 0.25);
}

// Offscreen there is no tray: closing quits unless a profile needs the program, and the program
// that stays says so once.
TEST_F(Application, ClosingWithoutATrayQuitsOrStaysForAnArmedScheduleAndSaysSoOnce)
{
    storeProfiles({ "alpha", "Backups" });
    // Turns the second profile into a Backup before the start, since an armed backup schedule is
    // what must keep the program alive.
    KRSettingsStore().setDictionary(QStringLiteral("Profile_2"),
        { { QStringLiteral("LocalDir"), folders.filePath(QStringLiteral("Backups")) },
            { QStringLiteral("Mode"), KRProfile::Backup }, { QStringLiteral("UsingSSH"), false } });
    start();
    // The whole test rests on this: with a tray, closing would hide the program and say nothing.
    ASSERT_FALSE(delegate->trayPresence().hasTray());
    KRProfile& backup = *delegate->profiles()[1];
    ASSERT_EQ(backup.d_mode(), KRProfile::Backup);
    ASSERT_TRUE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(backup.d_localDir())));
    ASSERT_TRUE(delegate->profileController().startProfile(backup));
    ASSERT_TRUE(backup.d_isRunning());

    // The second round repeats the closing to show that the program stays again but does not
    // repeat its notice.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        delegate->onMenuShow();
        window().close();
        ASSERT_TRUE(waitUntil([&] { return delegate->windowController() == nullptr; }, 5000));
        EXPECT_EQ(terminated, 0);
    }
    // The run's own result (it fails: the profile names no server) goes to the notifications too.
    const auto notices = [&] { return notifier->received.filter(QStringLiteral("Kestrune keeps running:")); };
    ASSERT_EQ(notices().size(), 1) << "said once";
    EXPECT_EQ(notices().first().toStdString(),
        QStringLiteral("Kestrune keeps running: The backup schedule of “Backups” is armed. Kestrune keeps running "
                       "without a window; start Kestrune again to show it.")
            .toStdString());

    // A second start shows the window again; with the schedule stopped, closing quits.
    delegate->handleArguments({});
    ASSERT_NE(delegate->windowController(), nullptr);
    EXPECT_TRUE(window().isVisible());
    // Running or queued work would keep the program as well, so the tasks are stopped along with
    // the schedule before the last close.
    delegate->syncManager().stopAllTasks();
    backup.stop();
    window().close();
    ASSERT_TRUE(waitUntil([&] { return terminated == 1; }, 5000));
    EXPECT_EQ(notices().size(), 1);
}

// What a later start hands over: --new-profile adds a profile to the shown window, --quit quits as
// the menu does (asking while tasks run).
TEST_F(Application, ASecondStartsNewProfileAndQuitReachTheRunningProgram)
{
    storeProfiles({ "alpha" });
    start();
    window().close();
    ASSERT_TRUE(waitUntil([&] { return delegate->windowController() == nullptr; }, 5000));
    // Without a tray, closing this idle program has already reached the quit callback. The count
    // is set back so that the checks below see new calls only.
    terminated = 0;

    delegate->handleArguments({ QStringLiteral("--new-profile") });
    ASSERT_NE(delegate->windowController(), nullptr);
    EXPECT_TRUE(window().isVisible());
    // The window comes back with the stored profile first and the added one behind it, and the
    // added one is selected.
    EXPECT_EQ(tabTexts(), QStringList({ "alpha", "new", "Queue", "Log" }));
    EXPECT_EQ(currentName(), QStringLiteral("new"));
    EXPECT_EQ(terminated, 0);

    delegate->handleArguments({ QStringLiteral("--quit") });
    EXPECT_EQ(terminated, 1);
    // No task runs, so the hand-over quits without a question.
    EXPECT_TRUE(alerts.asked.isEmpty());
}

TEST_F(Application, CtrlKeysReachTheMenuActions)
{
    storeProfiles({ "alpha" });
    start();
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    // Ctrl+A selects a text field's text and adds nothing, in the field or outside it.
    QLineEdit* field = window().pages()->widget(0)->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("some text"));
    field->setFocus();
    // The key goes to the field here and to the window two lines further on, which covers both
    // places it can be pressed.
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(field->selectedText(), QStringLiteral("some text"));
    QTest::keyClick(&window(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(delegate->profiles().size(), 1u);
    // Ctrl+N adds, also from within a text field.
    QTest::keyClick(field, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(delegate->profiles().size(), 2u);
    alerts.answers = { KRAlertPresenter::firstButton };
    QTest::keyClick(&window(), Qt::Key_R, Qt::ControlModifier);
    // The added profile was the selected one, and the scripted OK removes it again.
    EXPECT_EQ(delegate->profiles().size(), 1u);
    // Ctrl+X is bound to no quitting action, so the count has to stay at zero.
    QTest::keyClick(&window(), Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(terminated, 0);
    QTest::keyClick(&window(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(terminated, 1);
}

TEST_F(Application, LogPageAppendsWithoutResetAndItsControlsWork)
{
    storeProfiles({ "alpha" });
    start();
    QTableView* table = window().logTable();
    QAbstractItemModel* model = table->model();
    KRLogKeeper& store = KRLogKeeper::instance();
    // Queued records are delivered and then cleared, and the spies are created only afterwards, so
    // neither the old records nor this reset is counted.
    QCoreApplication::sendPostedEvents();
    store.clear();

    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
    store.add(KRLog(QStringLiteral("plain"), rsync::LOG_INFO));
    store.add(KRLog(QStringLiteral("quiet"), rsync::LOG_DEBUG));
    store.add(KRLog(QStringLiteral("broken"), rsync::LOG_ERROR));
    EXPECT_EQ(resets.size(), 0);
    // One insertion per record without a reset shows that the table grows at its end instead of
    // being rebuilt.
    EXPECT_EQ(inserts.size(), 3);
    EXPECT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Time"));
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Message"));
    EXPECT_EQ(table->columnWidth(0), 80);

    // Colours as drawn: the error row's text is red, the debug row's grey, the info row's not tinted.
    selectTab(window().tabBar()->count() - 1);
    ASSERT_TRUE(table->isVisible());
    const QImage image = table->viewport()->grab().toImage();
    // Scans the first 80 pixels of a row's message cell and stops at the first pixel that fits, so
    // a few strokes of one letter are enough.
    const auto rowHasColour = [&](int row, auto predicate) {
        const QRect rect = table->visualRect(model->index(row, 1));
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x < rect.left() + 80; ++x)
                if (predicate(image.pixelColor(x, y)))
                    return true;
        return false;
    };
    // The limits leave room for the blended edges of letters: a strong red with little green and
    // blue counts.
    const auto red = [](const QColor& c) { return c.red() > 180 && c.green() < 80 && c.blue() < 80; };
    // Takes a middle brightness with red and blue nearly equal. The smoothed edges of black text
    // can pass as well, so this predicate tells nothing about the info row and is not used on it.
    const auto grey
        = [](const QColor& c) { return c.red() > 90 && c.red() < 200 && std::abs(c.red() - c.blue()) < 10; };
    EXPECT_TRUE(rowHasColour(2, red));
    EXPECT_FALSE(rowHasColour(0, red));
    EXPECT_FALSE(rowHasColour(1, red));
    EXPECT_TRUE(rowHasColour(1, grey));

    auto buttons = window().findChildren<QPushButton*>();
    // Buttons are found by their visible text. A null result means there is no such button, which
    // is checked before the first click.
    const auto button = [&](const char* text) {
        for (QPushButton* candidate : buttons)
            if (candidate->text() == QLatin1String(text))
                return candidate;
        return static_cast<QPushButton*>(nullptr);
    };
    ASSERT_NE(button("Copy to clipboard"), nullptr);
    button("Copy to clipboard")->click();
    const QString copied = QGuiApplication::clipboard()->text();
    // Each of the three records ends its own line, the debug one included.
    EXPECT_EQ(copied.count(QLatin1Char('\n')), 3);
    EXPECT_TRUE(copied.endsWith(QStringLiteral("    broken\n")));

    QCheckBox* verbose = nullptr;
    for (QCheckBox* candidate : window().findChildren<QCheckBox*>())
        if (candidate->text() == QLatin1String("Verbose logging"))
            verbose = candidate;
    ASSERT_NE(verbose, nullptr);
    EXPECT_EQ(verbose->text(), QStringLiteral("Verbose logging"));
    EXPECT_FALSE(verbose->isChecked());
    verbose->click();
    // The click changes the level of the whole process. The second click sets it back to info, so
    // later tests are not affected.
    EXPECT_EQ(rsync::getLogLevel(), rsync::LOG_DEBUG);
    verbose->click();
    EXPECT_EQ(rsync::getLogLevel(), rsync::LOG_INFO);

    // Clearing empties the model by a reset, the first of the two counted below.
    button("Clear")->click();
    EXPECT_EQ(model->rowCount(), 0);

    // The 10 001st record drops the oldest thousand at once; the newest is last.
    for (int i = 1; i <= KRLogKeeper::maxRecords + 1; ++i)
        store.add(KRLog(QString::number(i), rsync::LOG_INFO));
    // Dropping 1000 of 10001 records leaves 9001, numbered 1001 to 10001, so the last row is 9000.
    EXPECT_EQ(model->rowCount(), 9001);
    EXPECT_EQ(model->index(9000, 1).data().toString(), QStringLiteral("10001"));
    EXPECT_EQ(model->index(0, 1).data().toString(), QStringLiteral("1001"));
    EXPECT_EQ(resets.size(), 2) << "one for Clear, one for the drop";
    // The keeper outlives the test, so its thousands of records are removed here.
    store.clear();
}

TEST_F(Application, LaunchAtLoginHidesTheWindowAndStartsOnlyAutoStartBackups)
{
    storeProfiles({ "alpha", "beta", "gamma" });
    start();
    auto& profiles = delegate->profiles();
    // The first two profiles become backups and the third keeps its stored mode. With the flags
    // set below, just the first has both the mode and the automatic start.
    for (int i : { 0, 1 }) {
        profiles[i]->setD_mode(KRProfile::Backup);
        ASSERT_TRUE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(profiles[i]->d_localDir())));
    }
    profiles[0]->setD_autoStart(true);
    profiles[2]->setD_autoStart(true); // an Upload profile: not started at login
    // The window is visible after an ordinary start, so its disappearance below must come from the
    // hand-over.
    ASSERT_TRUE(window().isVisible());

    delegate->handleArguments({ QStringLiteral("kestrune://launchedAtLogin") });
    // The window is hidden here, not dropped: the controller still exists and can be asked.
    EXPECT_FALSE(window().isVisible());
    EXPECT_TRUE(profiles[0]->d_isRunning());
    EXPECT_FALSE(profiles[1]->d_isRunning());
    EXPECT_FALSE(profiles[2]->d_isRunning());

    // Any other hand-over shows the window.
    delegate->handleArguments({});
    EXPECT_TRUE(window().isVisible());
    // Ends the work begun by the first profile before the fixture is taken down.
    delegate->syncManager().stopAllTasks();
}

// Collects the addresses handed to the default browser.
class BrowserStandIn : public QObject {
    Q_OBJECT
public slots:
    // QDesktopServices calls this slot by its name, so it must stay a slot called `open` in a
    // class with Q_OBJECT, and the moc output has to be included at the end.
    void open(const QUrl& url) { opened << url; }

public:
    QList<QUrl> opened;
};

TEST_F(Application, AboutBoxNamesTheProgramLoadsOwnPagesInsideAndHandsOthersToTheBrowser)
{
    storeProfiles({ "alpha" });
    start();
    BrowserStandIn browser;
    // The handler holds for the whole process and for https addresses, so the click below ends in
    // this object instead of a real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    QString name;
    QUrl shownAfterInternal;
    QTimer look;
    look.setInterval(20);
    // The about box runs its own event loop, and onMenuAbout() does not return until it closes. A
    // timer started beforehand looks every 20 ms and does its work inside that loop.
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        // Stopped as soon as the dialog is found, so the checks and clicks happen once.
        look.stop();
        for (auto* label : dialog->findChildren<QLabel*>())
            if (label->text().startsWith(QLatin1String("Kestrune for Linux")))
                name = label->text();
        auto* page = dialog->findChild<QTextBrowser*>(QStringLiteral("AboutPage"));
        if (page != nullptr) {
            EXPECT_EQ(page->size(), QSize(400, 300));
            EXPECT_TRUE(page->toPlainText().contains(QLatin1String("Kestrune")));
            emit page->anchorClicked(QUrl(QStringLiteral("https://kestrune.invalid/")));
            // A relative address belongs to the program's own pages. The view must load it itself,
            // and its source then reads qrc:/about_licenses.html.
            emit page->anchorClicked(QUrl(QStringLiteral("about_licenses.html")));
            shownAfterInternal = page->source();
        }
        // Ends the dialog's loop and lets onMenuAbout() return. Without it the test would wait
        // here.
        dialog->accept();
    });
    look.start();
    delegate->onMenuAbout();
    // The handler points at a local object, so it is taken back before that object goes out of
    // scope.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    EXPECT_EQ(name, KRUtil::getProgramName());
    // Exactly one address may arrive, which also proves that the licences page was not handed
    // over.
    EXPECT_EQ(browser.opened, QList<QUrl>({ QUrl(QStringLiteral("https://kestrune.invalid/")) }));
    EXPECT_EQ(shownAfterInternal, QUrl(QStringLiteral("qrc:/about_licenses.html")));
}

// The real alerts: Enter answers with the question's default button, Escape with the second.
TEST_F(Application, QuestionEnterPressesTheAskedDefaultAndEscapeTheSecond)
{
    storeProfiles({ "alpha" });
    start();
    // Return and Enter are separate keys in Qt, the main one and the one on the number pad, so
    // both occur. Escape must give the second button even where the first is the default.
    const struct {
        const char* first;
        const char* second;
        int defaultButton;
        Qt::Key key;
        int expected;
    } cases[] = {
        { "Accept", "Reject", KRAlertPresenter::secondButton, Qt::Key_Return, KRAlertPresenter::secondButton },
        { "Accept", "Reject", KRAlertPresenter::secondButton, Qt::Key_Escape, KRAlertPresenter::secondButton },
        { "Yes", "No", KRAlertPresenter::firstButton, Qt::Key_Return, KRAlertPresenter::firstButton },
        { "Yes", "No", KRAlertPresenter::firstButton, Qt::Key_Escape, KRAlertPresenter::secondButton },
        { "OK", "Cancel", KRAlertPresenter::firstButton, Qt::Key_Enter, KRAlertPresenter::firstButton },
        { "Annehmen", "Ablehnen", KRAlertPresenter::secondButton, Qt::Key_Return, KRAlertPresenter::secondButton },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + std::to_string(c.key));
        QTimer press;
        press.setInterval(20);
        // ask() blocks in the box's own event loop, so the key is sent from a timer that waits
        // until the box is up.
        QObject::connect(&press, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                press.stop();
                QTest::keyClick(box, c.key);
            }
        });
        press.start();
        // The question goes to the delegate itself and not to the scripted alerts, so a real
        // message box opens.
        const int answer = delegate->ask({ .message = QStringLiteral("The host key for 'server' has been changed"),
            .informativeText = QStringLiteral("text"),
            .firstLabel = QLatin1String(c.first),
            .secondLabel = QLatin1String(c.second),
            .defaultButton = c.defaultButton });
        EXPECT_EQ(answer, c.expected);
    }
}

// Every dialog goes away with Escape alone: the about box, an alert, and a sheet on the window.
TEST_F(Application, EscapeClosesTheAboutBoxTheAlertAndTheSheet)
{
    storeProfiles({ "alpha" });
    start();
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    // The about box and the alert block until they are closed and then set `ended`. The sheet
    // returns at once and sets it from its callback, so the loop below treats all three alike by
    // waiting for the flag.
    const struct {
        const char* name;
        std::function<void(bool& ended)> open;
    } dialogs[] = {
        { "about",
            [&](bool& ended) {
                delegate->onMenuAbout();
                ended = true;
            } },
        { "alert",
            [&](bool& ended) {
                delegate->showAlert(QStringLiteral("message"), QStringLiteral("text"));
                ended = true;
            } },
        { "sheet",
            [&](bool& ended) {
                // The callback keeps a reference to the caller's flag, which therefore has to live
                // until the sheet has ended.
                delegate->beginSheet(QStringLiteral("message"), QStringLiteral("text"), [&](int) { ended = true; });
            } },
    };
    for (const auto& dialog : dialogs) {
        SCOPED_TRACE(dialog.name);
        bool escaped = false;
        bool forced = false;
        QElapsedTimer waited;
        waited.start();
        QTimer press;
        press.setInterval(20);
        // The first tick that finds a dialog sends one Escape. Later ticks just watch, and after
        // three seconds they close it by force so that a blocking call can return.
        QObject::connect(&press, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            if (!escaped) {
                escaped = true;
                // The key goes to the widget with the focus, as a typed key would, or to the
                // dialog itself when nothing in it has the focus.
                QTest::keyClick(modal->focusWidget() ? modal->focusWidget() : modal, Qt::Key_Escape);
            } else if (waited.elapsed() > 3000) {
                // Escape did nothing: close it so that the test ends, and fail.
                forced = true;
                modal->close();
            }
        });
        // Started before the dialog opens, because the blocking ones would leave no later chance.
        press.start();
        bool ended = false;
        dialog.open(ended);
        EXPECT_TRUE(waitUntil([&] { return ended; }, 5000));
        // Shows that a dialog really appeared and got the key, since `ended` alone would also be
        // true for one that never opened.
        EXPECT_TRUE(escaped);
        EXPECT_FALSE(forced) << "Escape did not close it";
    }
}

// The real alerts: the desktop's own Yes/No/OK/Cancel buttons, the warning icon for a question
// that accepts a risk, and the quit question that Enter answers with No, keeping the work running.
TEST_F(Application, RealQuestionsUseTheDesktopButtonsAndEnterDoesNotQuitRunningWork)
{
    SilentServer silent;
    storeProfiles({ "alpha" });
    // Passing null instead of the scripted alerts makes the delegate show real boxes, also for the
    // question it asks by itself on quitting.
    delegate = startOffscreenApplication(nullptr, [this] { ++terminated; });
    // Holds what the box showed, copied while it is open, because the box is closed by the time
    // ask() returns.
    struct Seen {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons standard;
        QString defaultText;
    };
    // Once the question is up: what it shows, then `key`.
    const auto answerWith = [](Qt::Key key, Seen& seen) {
        auto* press = new QTimer;
        press->setInterval(20);
        QObject::connect(press, &QTimer::timeout, [press, key, &seen] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            press->stop();
            press->deleteLater();
            // Read before the key is sent, since the key closes the box. A box without a default
            // button gives an empty text.
            seen = { box->icon(), box->standardButtons(), box->defaultButton() ? box->defaultButton()->text() : "" };
            QTest::keyClick(box, key);
        });
        press->start();
    };
    // Yes/No and OK/Cancel map to the standard buttons. Accept/Reject have no standard counterpart
    // here, so the set of standard buttons is empty.
    const struct {
        const char* first;
        const char* second;
        bool warning;
        QMessageBox::StandardButtons standard;
    } cases[] = {
        { "Yes", "No", false, QMessageBox::Yes | QMessageBox::No },
        { "OK", "Cancel", false, QMessageBox::Ok | QMessageBox::Cancel },
        { "Accept", "Reject", true, QMessageBox::NoButton },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Seen seen;
        answerWith(Qt::Key_Escape, seen);
        const int answer = delegate->ask({ .message = QStringLiteral("message"),
            .informativeText = QStringLiteral("text"),
            .firstLabel = QLatin1String(c.first),
            .secondLabel = QLatin1String(c.second),
            .defaultButton = KRAlertPresenter::secondButton,
            .warning = c.warning });
        EXPECT_EQ(answer, KRAlertPresenter::secondButton);
        EXPECT_EQ(seen.icon, c.warning ? QMessageBox::Warning : QMessageBox::Information);
        EXPECT_EQ(seen.standard, c.standard);
    }

    KRProfile& profile = *delegate->profiles().front();
    profile.setD_server(QStringLiteral("127.0.0.1"));
    profile.setD_port(silent.server.serverPort());
    profile.setD_remoteDir(QStringLiteral("module"));
    ASSERT_TRUE(delegate->profileController().startProfile(profile));
    ASSERT_TRUE(waitUntil([&] { return delegate->syncManager().isRunning(); }, 5000));
    Seen seen;
    // The answer is prepared before the menu action, which blocks in the question until the timer
    // presses Return.
    answerWith(Qt::Key_Return, seen);
    delegate->onMenuQuit();
    EXPECT_EQ(seen.standard, QMessageBox::Yes | QMessageBox::No);
    // The button's text may carry an ampersand for its shortcut letter, so it is removed before
    // the comparison.
    EXPECT_EQ(seen.defaultText.remove('&'), QStringLiteral("No"));
    EXPECT_EQ(terminated, 0) << "Enter keeps the work running";
    EXPECT_TRUE(delegate->syncManager().isRunning());
    // The run would wait for the silent server for ever, so it is cancelled, and its end is
    // awaited while the server and the delegate still exist.
    delegate->syncManager().stopAllTasks();
    EXPECT_TRUE(waitUntil([&] { return !delegate->syncManager().isRunning(); }, 5000));
}

} // namespace

#include "app_window_test.moc"
