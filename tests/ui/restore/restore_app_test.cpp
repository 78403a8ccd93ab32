// Getting a file back through the whole program, against the real rsync daemon: "Restore…" on the
// profile's page opens the restore window (the tray's entry raises the same one), the review's
// Restore queues a run that brings the deleted file back and keeps the replaced one aside, and the
// window's undo puts everything back.
#include "offscreen_application.h"
#include "platform/shutdown_watcher.h"
#include "profiles/alert_presenter.h"
#include "profiles/profile.h"
#include "profiles/settings_store.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"
#include "sync/sync_fixture.h"
#include "sync/sync_manager.h"
#include "ui/app_delegate.h"
#include "ui/browser/remote_tree_model.h"
#include "ui/restore/restore_review.h"
#include "ui/restore/restore_window.h"
#include "ui/window_controller.h"

#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <utime.h>

using namespace kestrune::test;
namespace fs = std::filesystem;

namespace {

// Runs the whole program in one process on a prepared backup and takes a file through restore and
// undo. The fixture serves a dated snapshot from a daemon, writes a local folder that has since
// diverged, stores a matching profile and only then launches the delegate, which reads it. The
// test goes from the page's button to the restore window, from there to the review and its plan,
// and waits for the sync manager's outcome before it compares files. The helpers write files with
// a given time and read them back.
void writeAt(const fs::path& path, const std::string& text, long long mtime)
{
    fs::create_directories(path.parent_path());
    // The stream closes at the end of this statement. Still open, it could write later and replace
    // the time set below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const struct utimbuf times {
        static_cast<time_t>(mtime), static_cast<time_t>(mtime)
    };
    ::utime(path.c_str(), &times);
}

// A file that is missing reads as an empty text, so a comparison fails with a clear message and
// nothing is thrown.
std::string contents(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class RestoreApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        daemon = std::make_unique<RsyncDaemon>(std::vector<DaemonModule> { { "backup" } });
        const fs::path snapshot = fs::path(daemon->modulePath("backup")) / "home/2024-1209-18";
        writeAt(snapshot / "docs/report.txt", "the report as backed up", 1733700000);
        writeAt(snapshot / "docs/plan.txt", "the plan as backed up", 1733700000);
        // The target is relative to the link's own folder, so it resolves inside the module
        // wherever the daemon keeps it.
        fs::create_directory_symlink("2024-1209-18", snapshot.parent_path() / "latest");

        // The report was deleted since; the plan was edited.
        QFile::remove(KRSettingsStore().fileName());
        local = std::make_unique<TempDir>("kestrune-restore");
        // Edited 200000 seconds after the backed-up version, so the local plan is the newer of the
        // two; the report is not written here at all.
        writeAt(*local / "docs/plan.txt", "the plan edited", 1733900000);
        KRSettingsStore store;
        // The number in the key is the profile's id and has to match the one in the "Profiles"
        // list below. Mode 1 is Backup, and "backup/home" is the module followed by the folder
        // that holds the snapshots.
        store.setDictionary(QStringLiteral("Profile_1"),
            { { QStringLiteral("LocalDir"), QString::fromStdString(local->path()) }, { QStringLiteral("Mode"), 1 },
                { QStringLiteral("UsingSSH"), false }, { QStringLiteral("Server"), QStringLiteral("127.0.0.1") },
                { QStringLiteral("RemoteDir"), QStringLiteral("backup/home") } });
        store.setString(QStringLiteral("Profiles"), QStringLiteral(" 1"));

        KRAppDelegate::Options options;
        options.alerts = &alerts;
        // Quitting does nothing here, since it would otherwise end the test program.
        options.terminate = [] {};
        options.tray.surface = KRTrayPresence::Surface::Notifications;
        options.tray.notifier = std::make_shared<NoNotifications>();
        // Only the address is passed on for the clock and the alerts, so both must outlive the
        // delegate; they are declared before it and TearDown releases it first.
        options.sync.clock = &clock;
        options.sync.power = std::make_unique<RecordingPowerLock>();
        // No bus connection has this name, so Qt gives a disconnected one and the watcher gets no
        // signals from the system.
        options.sync.shutdown = std::make_unique<KRShutdownWatcher>(QDBusConnection(QStringLiteral("none")));
        delegate = std::make_unique<KRAppDelegate>(std::move(options));
        delegate->applicationDidFinishLaunching(false);
        QObject::connect(&delegate->syncManager(), &KRSyncManager::taskFinished,
            [this](const QString& messageID) { outcomes << messageID; });
        // The profile object exists only after the launch, so the remaining settings are made on
        // it directly.
        profile().setD_port(daemon->port());
        profile().setD_snapshot(true);
    }

    void TearDown() override
    {
        // The window belongs to a profile that the delegate owns, so it goes first. The delegate
        // is null when SetUp ended early, and then there is no profile to ask for.
        if (KRRestoreWindow* window = delegate ? KRRestoreWindow::of(&profile()) : nullptr)
            delete window;
        delegate.reset();
    }

    // Valid only after the launch has loaded the stored profile; on an empty list front() would be
    // undefined.
    KRProfile& profile() { return *delegate->profiles().front(); }

    // Finds a button on the first page by its visible text and returns null when there is none,
    // which the caller has to check.
    QPushButton* pageButton(const QString& text)
    {
        for (QPushButton* button : delegate->windowController()->pages()->widget(0)->findChildren<QPushButton*>()) {
            if (button->text() == text)
                return button;
        }
        return nullptr;
    }

    class Alerts : public KRAlertPresenter {
    public:
        void showAlert(const QString& message, const QString& text) override { shown << message + ": " + text; }
        // Each question is answered at once with the first button, so no dialog can hold up the
        // test.
        int ask(const KRQuestion&) override { return firstButton; }
        QStringList shown;
    } alerts;
    SettableClock clock;
    std::unique_ptr<RsyncDaemon> daemon;
    std::unique_ptr<TempDir> local;
    std::unique_ptr<KRAppDelegate> delegate;
    QStringList outcomes;
};

TEST_F(RestoreApp, RestoresADeletedFileOverAnEditedOneThenUndoesIt)
{
    QPushButton* restore = pageButton(QStringLiteral("Restore…"));
    ASSERT_NE(restore, nullptr);
    restore->click();
    KRRestoreWindow* window = KRRestoreWindow::of(&profile());
    ASSERT_NE(window, nullptr);
    // The listing comes from the daemon while events are processed, so the model may be missing or
    // empty at first.
    ASSERT_TRUE(waitUntil([&] { return window->treeModel() != nullptr && window->treeModel()->rowCount() > 0; }, 20000))
        << window->messageText().toStdString();

    // The tray's entry raises the same window.
    QMenu* restoreMenu = nullptr;
    for (QAction* action : delegate->statusMenu()->actions()) {
        if (action->menu() != nullptr && action->text() == QLatin1String("Restore"))
            restoreMenu = action->menu();
    }
    ASSERT_NE(restoreMenu, nullptr);
    // Brings the submenu up to date before its entries are counted; one profile gives one entry.
    delegate->validateMenu();
    ASSERT_EQ(restoreMenu->actions().size(), 1);
    restoreMenu->actions().front()->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(KRRestoreWindow::of(&profile()), window);

    // The view shows the filter model, so the index must come from there and not from the tree
    // model behind it.
    window->treeView()->selectionModel()->select(
        window->filterModel()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(window->selectedPaths(), QStringList { "docs/" });
    KRRestoreReview* review = window->reviewSelection();
    bool planned = false;
    // Connected before the review is shown, so a plan that finishes quickly is not missed.
    QObject::connect(review, &KRRestoreReview::planFinished, [&] { planned = true; });
    review->show();
    ASSERT_TRUE(waitUntil([&] { return planned; }, 20000));
    ASSERT_TRUE(review->restoreButton()->isEnabled()) << review->statusText().toStdString();
    review->restoreButton()->click();
    // A first outcome of whatever kind ends the wait; the file checks then decide, and print the
    // outcomes when the report is wrong.
    ASSERT_TRUE(waitUntil([&] { return !outcomes.isEmpty(); }, 30000));
    EXPECT_EQ(contents(*local / "docs/report.txt"), "the report as backed up") << outcomes.join(',').toStdString();
    // The backed-up plan replaces the local one although it is older.
    EXPECT_EQ(contents(*local / "docs/plan.txt"), "the plan as backed up");

    // The edited plan was kept aside; undo brings it back and takes the restored report away.
    ASSERT_TRUE(window->undoButton()->isEnabled());
    // The undo works on local files and is complete when the call returns, so the checks follow
    // without a wait.
    window->undoLastRestore();
    EXPECT_TRUE(alerts.shown.isEmpty()) << alerts.shown.join('\n').toStdString();
    EXPECT_EQ(contents(*local / "docs/plan.txt"), "the plan edited");
    EXPECT_FALSE(fs::exists(*local / "docs/report.txt"));
    // There was one restore to take back, and it cannot be undone twice.
    EXPECT_FALSE(window->undoButton()->isEnabled());
}

} // namespace
