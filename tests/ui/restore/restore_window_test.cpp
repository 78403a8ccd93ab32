// The restore window against the real rsync daemon of tests/support, on the offscreen platform:
// the snapshots newest first with their dates in words, the chosen snapshot's tree, the filter,
// the review of a restore (its kinds from the server's dry run, another folder, the run queued,
// nothing changed before it), the versions of a file (grouped, the current one marked, restored
// beside, opened read-only), snapshots kept forever and those the next thinning removes, an
// Upload profile's one copy, a server that is not there, and closing
// while the connection is busy. Screenshots of the window and its dialogs go to SCREENSHOT_DIR.
#include "profiles/profile.h"
#include "profiles/scripted_alerts.h"
#include "profiles/util.h"
#include "support/loopback.h"
#include "support/rsync_daemon.h"
#include "support/ssh_server.h"
#include "sync/restore_undo.h"
#include "sync/retention.h"
#include "ui/browser/browser_connection.h"
#include "ui/browser/remote_tree_model.h"
#include "ui/dialog_checks.h"
#include "ui/log_bridge.h"
#include "ui/restore/restore_review.h"
#include "ui/restore/restore_review_model.h"
#include "ui/restore/restore_window.h"
#include "ui/restore/snapshot_time.h"
#include "ui/restore/versions_dialog.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTreeView>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <utime.h>

using kestrune::test::SuiteDaemon;
namespace fs = std::filesystem;
using rsync::RestoreKind;

namespace {

// The snapshots of the backup folder "thinned", oldest first, and the time their thinning is
// reckoned at: a mix of the last day, the last month and older.
constexpr const char* kThinned[] = { "2024-0901-10", "2024-0905-10", "2024-0910-10", "2024-1001-10", "2024-1003-10",
    "2024-1110-10", "2024-1110-22", "2024-1201-10", "2024-1215-10", "2024-1215-20", "2024-1219-10", "2024-1220-09" };
// Noon in the zone the test runs in. The newest snapshot, 2024-1220-09, is then three hours old
// whatever that zone is, since snapshot names are read as local time too.
const int64_t kThinnedNow = QDateTime(QDate(2024, 12, 20), QTime(12, 0)).toSecsSinceEpoch();

// Times of the files: the older snapshot's, the newer one's, and a local edit after both.
constexpr long long kOld = 1733700000;
// The three times lie 100000 seconds apart, almost 28 hours, so no comparison of older and newer
// hangs on rounding of file times.
constexpr long long kNew = 1733800000;
// Later than both snapshots, which is what makes a restore of docs/a.txt count as replacing a
// newer local file.
constexpr long long kEdited = 1733900000;

// Polls a condition while running this thread's event loop, so that queued signals and timers are
// delivered between two checks. The condition is tested before the clock, so one that already
// holds returns true at once. False means the time ran out.
bool waitFor(const std::function<bool()>& done, int millis = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > millis)
            return false;
        // This returns as soon as no events are pending, so the short sleep after it keeps the
        // loop from using a whole processor while a worker thread or the server is busy.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Waits for `signal` of `sender` after `start` ran.
template <typename Sender, typename Signal>
bool emitted(Sender* sender, Signal signal, const std::function<void()>& start = {})
{
    // The listener is connected before `start` runs, because the action may emit the signal before
    // it returns. Without a `start`, a signal sent before this call is missed and the wait runs
    // into its limit.
    bool seen = false;
    auto connection = QObject::connect(sender, signal, [&seen] { seen = true; });
    if (start)
        start();
    const bool done = waitFor([&] { return seen; });
    // The lambda refers to a local variable of this function, so the connection must end before
    // the return, also after a timeout. A later signal would otherwise write to a variable that is
    // gone.
    QObject::disconnect(connection);
    return done;
}

// Size and modification time are what the tests tell versions apart by, so each test file is
// written with a chosen time instead of the current one.
void writeFile(const fs::path& path, const std::string& text, long long mtime)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement. The bytes are on the file
    // before utime() runs; a later flush would set the modification time to now again.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Access time and modification time get the same value, in whole seconds.
    const struct utimbuf times {
        static_cast<time_t>(mtime), static_cast<time_t>(mtime)
    };
    ::utime(path.c_str(), &times);
}

// A file that cannot be opened yields a text no test expects as content, so a comparison fails
// with a readable message and a missing file is not confused with an empty one.
std::string readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "(missing)";
    return file.readAll().toStdString();
}

// Reads the children of one parent that the model holds at this moment, without fetching more. An
// invalid parent means the top level.
QStringList rowNames(QAbstractItemModel* model, const QModelIndex& parent = QModelIndex())
{
    QStringList names;
    for (int row = 0; row < model->rowCount(parent); ++row)
        names << model->index(row, KRRemoteTreeModel::PathColumn, parent).data().toString();
    // Sorted, so that the callers compare which names are there and not the order the model shows
    // them in.
    names.sort();
    return names;
}

// A name that is not found gives an invalid index. Used as a parent, that index means the top
// level, so a mistyped folder name would make a later lookup search there.
QModelIndex rowNamed(QAbstractItemModel* model, const QString& name, const QModelIndex& parent = QModelIndex())
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, KRRemoteTreeModel::PathColumn, parent);
        if (index.data().toString() == name)
            return index;
    }
    return QModelIndex();
}

// What the review plans, by final path.
std::map<std::string, RestoreKind> planned(const KRRestoreReviewModel& model)
{
    // Keyed by path, so a comparison does not depend on the order of the rows. Should two rows
    // share a path, the later one's kind would stand and the map would come out smaller than
    // expected.
    std::map<std::string, RestoreKind> kinds;
    for (int row = 0; row < model.rowCount(); ++row)
        kinds[model.finalPath(row).toStdString()] = model.item(row).kind;
    return kinds;
}

// Stands in for the desktop's file opener.
class UrlOpener : public QObject {
    Q_OBJECT
public:
    // Filled in the order of the calls, so a test can check both which file was opened and that it
    // was opened once.
    QList<QUrl> urls;
    // QDesktopServices finds this method by its name through the meta-object, which is why it is
    // invokable and the class carries Q_OBJECT. Without them the handler set with "open" could not
    // be called.
    Q_INVOKABLE void open(const QUrl& url) { urls << url; }
};

// The words depend on today's date, so the expectation is computed with the functions the texts
// test pins down, not written out. The name must be a valid snapshot's, since the optional time is
// used unchecked.
QString snapshotWords(const char* name)
{
    return krSnapshotTimeText(*krSnapshotTime(QString::fromLatin1(name)), QDateTime::currentSecsSinceEpoch());
}

// The daemon and the folders it serves are shared by the suite, while the local folder, the alerts
// and the queue are new for each test. A test that changes something on the server therefore has
// to put it back, as the one that pins a snapshot does.
class RestoreWindowTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        installLogBridge();
        // Two modules: "backup" can be written to, "sealed" is read-only for clients. Its snapshot
        // can be listed like any other, but a pin sent through the daemon is refused.
        daemon.start({ { "backup" }, { "sealed", {}, {}, false, { "read only = yes" } } });
        // Without a daemon there is no module path to fill. SetUp() checks the daemon again before
        // each test.
        if (!daemon)
            return;
        // Twelve snapshots to thin: one pinned on the server, one with a link that points elsewhere.
        const fs::path thinned = fs::path(daemon->modulePath("backup")) / "thinned";
        // Thinning goes by the names of the snapshots, so one small file in each is enough.
        for (const char* name : kThinned)
            writeFile(thinned / name / "f.txt", "f", kOld);
        // A pin is a link beside the snapshot, named after it with ".keep-forever" added, whose
        // target is that same snapshot's name.
        fs::create_directory_symlink("2024-1003-10", thinned / "2024-1003-10.keep-forever");
        // The name would pin 2024-1110-22, but the target is 2024-1110-10, so this link must count
        // for neither of them.
        fs::create_directory_symlink("2024-1110-10", thinned / "2024-1110-22.keep-forever");
        // Written straight to the disk under the module, past the daemon, so the read-only setting
        // does not stand in the way.
        writeFile(fs::path(daemon->modulePath("sealed")) / "home/2024-1209-18/f.txt", "f", kOld);
        // Two snapshots and "latest"; docs/b.txt is the same in both.
        const fs::path home = fs::path(daemon->modulePath("backup")) / "home";
        // The two snapshots differ on purpose. docs/a.txt has another size and time in each and
        // gives two versions, docs/b.txt keeps both and gives one, and notes.txt and
        // docs/.settings exist in the newer snapshot alone.
        writeFile(home / "2024-1209-18/docs/a.txt", "the first a", kOld);
        writeFile(home / "2024-1209-18/docs/b.txt", "b", kOld);
        writeFile(home / "2024-1209-18/photo.jpg", "jpeg", kOld);
        writeFile(home / "2024-1210-09/docs/a.txt", "the second a", kNew);
        writeFile(home / "2024-1210-09/docs/b.txt", "b", kOld);
        writeFile(home / "2024-1210-09/photo.jpg", "jpeg", kOld);
        writeFile(home / "2024-1210-09/notes.txt", "notes from the server", kNew);
        writeFile(home / "2024-1210-09/docs/.settings", "dot", kNew);
        // A relative link, which the daemon can follow inside its module. The window lists it as a
        // row of its own but gives the snapshot it points to as that row's folder.
        fs::create_directory_symlink("2024-1210-09", home / "latest");
    }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override
    {
        KESTRUNE_REQUIRE_SUITE_DAEMON(daemon);
        KRUtil::setAlertPresenter(&alerts);
        ASSERT_TRUE(local.isValid());
        // a.txt edited since the backups, b.txt as backed up, notes.txt older, photo.jpg gone.
        const fs::path folder = local.path().toStdString();
        // Differs from both backed-up versions in size and time: 16 bytes against 11 and 12, and
        // later than either. It is therefore none of the versions, and restoring over it replaces
        // a newer file.
        writeFile(folder / "docs/a.txt", "a edited locally", kEdited);
        // Size and time both match the snapshots' copies, which makes it identical in a review and
        // the current file in the list of versions.
        writeFile(folder / "docs/b.txt", "b", kOld);
        // Older than the server's notes.txt, so restoring that one replaces an older file.
        writeFile(folder / "notes.txt", "old notes", kOld);
    }
    // The presenter is a plain pointer to a member of this fixture and has to be cleared before
    // the fixture is destroyed.
    void TearDown() override { KRUtil::setAlertPresenter(nullptr); }

    // A Backup profile with snapshots (or an Upload profile of `remoteDir`) over the daemon.
    std::unique_ptr<KRProfile> profile(int mode = KRProfile::Backup, const QString& remoteDir = "backup/home")
    {
        auto made = std::make_unique<KRProfile>(QStringLiteral("restore"));
        made->setD_server(QStringLiteral("127.0.0.1"));
        made->setD_port(daemon->port());
        // Without SSH the first part of the remote folder is the daemon's module: "backup/home" is
        // the folder "home" in module "backup".
        made->setD_usingSSH(false);
        made->setD_remoteDir(remoteDir);
        made->setD_localDir(local.path());
        made->setD_mode(mode);
        // With snapshots the remote folder holds dated folders; without them it is itself the one
        // copy of the files. The window lists it accordingly.
        made->setD_snapshot(mode == KRProfile::Backup);
        return made;
    }

    // A window whose restores land in `queued`, once its list is there.
    std::unique_ptr<KRRestoreWindow> openWindow(KRProfile* of)
    {
        // The callback stores the request and runs nothing. This is why the tests can check that
        // local files are unchanged after a click on Restore, and why those about undoing write
        // the results of a run themselves.
        auto window = std::make_unique<KRRestoreWindow>(of, [this](KRProfile* profile, KRRestoreRequest request) {
            queued.push_back({ profile, std::move(request) });
        });
        // A list that is already there would not be announced again, so the count is looked at
        // first. Otherwise the window is shown from inside emitted(), after the listener is
        // connected. The signal also comes when the listing failed, so a test still has to check
        // the count or the message.
        const bool listed = window->snapshotCount() > 0
            || emitted(window.get(), &KRRestoreWindow::snapshotsListed, [&] { window->show(); });
        // Not an ASSERT, which would return without a value from a function that has to return the
        // window.
        EXPECT_TRUE(listed);
        window->show();
        return window;
    }

    // Waits until the chosen snapshot's top listing is there.
    static bool treeListed(KRRestoreWindow& window)
    {
        // Polls the model instead of waiting for a signal, since the listing may be complete
        // before this call. The model pointer can still be null, so it is tested first. An empty
        // snapshot would time out here.
        return waitFor([&] { return window.treeModel() != nullptr && window.treeModel()->rowCount() > 0; });
    }

    // A folder's contents are fetched when it is expanded, so its children can be looked up only
    // after this returned true. The index must be one of filterModel(), the model the view shows.
    static bool expand(KRRestoreWindow& window, const QModelIndex& index)
    {
        return emitted(&window, &KRRestoreWindow::listingFinished, [&] { window.treeView()->expand(index); });
    }

    // Adds the whole row to the selection and leaves earlier rows selected, so several calls build
    // up a selection of many. The index has to come from filterModel() here too.
    static void select(KRRestoreWindow& window, const QModelIndex& index)
    {
        window.treeView()->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    QString localPath(const char* relative) const { return local.filePath(QString::fromLatin1(relative)); }

    // One daemon serves the whole suite, as starting it for each test would be slow and the
    // folders are filled just once.
    static SuiteDaemon daemon;
    // Stands for the profile's local folder and is deleted with the fixture, so nothing a test
    // leaves there reaches the next one.
    QTemporaryDir local;
    ScriptedAlerts alerts;
    // The profile is a borrowed pointer, owned by the test that made it; the requests are in the
    // order of the clicks.
    std::vector<std::pair<KRProfile*, KRRestoreRequest>> queued;
};

SuiteDaemon RestoreWindowTest::daemon;

// Follows one restore from the list to the queue: choose rows, review them against the profile's
// folder and against another one, then click Restore and check that the disk is as before.
TEST_F(RestoreWindowTest, ListsTheSnapshotsNewestFirstAndReviewsARestoreOfTheSelection)
{
    auto backup = profile();
    auto window = openWindow(backup.get());
    // Two snapshots make three rows, because "latest" has its own row at the top.
    ASSERT_EQ(window->snapshotCount(), 3) << window->messageText().toStdString();
    EXPECT_EQ(window->snapshotText(0), "Latest: " + snapshotWords("2024-1210-09"));
    EXPECT_EQ(window->snapshotText(1), snapshotWords("2024-1210-09"));
    EXPECT_EQ(window->snapshotText(2), snapshotWords("2024-1209-18"));
    // The row for "latest" already names the snapshot behind the link, so the request queued below
    // holds a fixed folder and not the word "latest".
    EXPECT_EQ(window->snapshotFolder(0), "2024-1210-09/");
    EXPECT_EQ(window->snapshotFolder(2), "2024-1209-18/");

    ASSERT_TRUE(treeListed(*window));
    QAbstractItemModel* tree = window->filterModel();
    EXPECT_EQ(rowNames(tree), (QStringList { "docs", "notes.txt", "photo.jpg" }));
    // Sizes in words as in the review; a folder has none.
    EXPECT_EQ(tree->index(1, KRRemoteTreeModel::SizeColumn).data().toString(), "21 bytes");
    EXPECT_EQ(tree->index(0, KRRemoteTreeModel::SizeColumn).data().toString(), "");
    EXPECT_FALSE(window->restoreButton()->isEnabled()) << "nothing selected yet";

    // The folder, and a file inside it that the folder takes along, and two files.
    const QModelIndex docs = rowNamed(tree, QStringLiteral("docs"));
    // a.txt has no row before the folder is listed, so this must succeed before it can be looked
    // up.
    ASSERT_TRUE(expand(*window, docs));
    EXPECT_EQ(rowNames(tree, docs), (QStringList { ".settings", "a.txt", "b.txt" })) << "dot files are restorable";
    select(*window, docs);
    select(*window, rowNamed(tree, QStringLiteral("a.txt"), docs));
    select(*window, rowNamed(tree, QStringLiteral("notes.txt")));
    select(*window, rowNamed(tree, QStringLiteral("photo.jpg")));
    // docs/a.txt was selected too but is left out, since "docs/" already brings it along. The
    // trailing slash marks a folder.
    EXPECT_EQ(window->selectedPaths(), (QStringList { "docs/", "notes.txt", "photo.jpg" }));
    EXPECT_TRUE(window->restoreButton()->isEnabled());
    EXPECT_FALSE(window->versionsButton()->isEnabled()) << "versions are of one file";
    kestrune::test::saveScreenshot(*window, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("restore_window"));

    KRRestoreReview* review = window->reviewSelection();
    ASSERT_NE(review, nullptr);
    // Showing the review is what starts the server's dry run, so it happens inside emitted() and
    // the model is read after the plan is finished.
    ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->show(); }));
    // Each kind follows from the files of SetUp(). The local a.txt is later than the snapshot's,
    // notes.txt is earlier, b.txt has the same size and time, and .settings and photo.jpg do not
    // exist locally. The status text is printed in case the plan failed.
    EXPECT_EQ(planned(*review->model()),
        (std::map<std::string, RestoreKind> {
            { localPath("docs/.settings").toStdString(), RestoreKind::New },
            { localPath("docs/a.txt").toStdString(), RestoreKind::ReplacesNewer },
            { localPath("docs/b.txt").toStdString(), RestoreKind::Identical },
            { localPath("notes.txt").toStdString(), RestoreKind::ReplacesOlder },
            { localPath("photo.jpg").toStdString(), RestoreKind::New },
        }))
        << review->statusText().toStdString();
    // The newer local file at risk is docs/a.txt, and its kind sorts before the others, so it
    // stands in row 0.
    EXPECT_EQ(
        review->model()->index(0, KRRestoreReviewModel::ChangeColumn).data().toString(), "Replaces newer local file");
    EXPECT_TRUE(review->noteText().contains(".kestrune/restored-over/")) << review->noteText().toStdString();
    EXPECT_TRUE(review->restoreButton()->isEnabled());

    // Another folder: everything is new there.
    QTemporaryDir elsewhere;
    // A new destination needs a new dry run, so the old plan must not be read until the signal
    // came again.
    ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->setDestination(elsewhere.path()); }));
    for (int row = 0; row < review->model()->rowCount(); ++row) {
        EXPECT_EQ(review->model()->item(row).kind, RestoreKind::New) << row;
        EXPECT_TRUE(review->model()->finalPath(row).startsWith(elsewhere.path()));
    }
    // The loop above would also pass on an empty plan; the count shows that the same five files
    // were planned.
    EXPECT_EQ(review->model()->rowCount(), 5);
    // An empty destination means the profile's own folder again, which the queued request confirms
    // below with local.path().
    ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->setDestination(QString()); }));

    // Restore queues the run for the profile; the review itself changed nothing.
    QTest::mouseClick(review->restoreButton(), Qt::LeftButton);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first, backup.get());
    EXPECT_EQ(queued[0].second.remoteFolder, "2024-1210-09/");
    // The request carries the paths as they were selected, not the five files the review found in
    // them.
    EXPECT_EQ(queued[0].second.paths, (QStringList { "docs/", "notes.txt", "photo.jpg" }));
    EXPECT_EQ(queued[0].second.destination, local.path());
    // An empty stamp asks for the files' own places; the versions dialog fills it for a restore
    // beside a file.
    EXPECT_TRUE(queued[0].second.besideStamp.isEmpty());
    EXPECT_EQ(readFile(localPath("docs/a.txt")), "a edited locally");
    EXPECT_EQ(readFile(localPath("notes.txt")), "old notes");
    EXPECT_FALSE(QFileInfo::exists(localPath("photo.jpg")));
    // No run took place, so the folder for overwritten files must not have been created either.
    EXPECT_FALSE(QFileInfo::exists(localPath(".kestrune")));
    EXPECT_TRUE(window->isVisible()) << "the window stays open";
}

// The remote folder as the profile's page stores it, with or without a leading or a trailing "/":
// each names module "backup" first, and the snapshots, a review and the versions are found.
TEST_F(RestoreWindowTest, TheRemoteFolderWithOrWithoutSlashes)
{
    // The fourth spelling, "backup/home", is the default of profile() and is covered by the other
    // tests. The review and the versions are asked for as well, since each builds its own paths
    // from this text.
    for (const char* remoteDir : { "/backup/home", "/backup/home/", "backup/home/" }) {
        SCOPED_TRACE(remoteDir);
        auto backup = profile(KRProfile::Backup, QString::fromLatin1(remoteDir));
        auto window = openWindow(backup.get());
        ASSERT_EQ(window->snapshotCount(), 3) << window->messageText().toStdString();
        ASSERT_TRUE(treeListed(*window));
        // Row 1 is notes.txt, after the folder docs. The next line checks this, so a changed order
        // fails there and not in the review.
        select(*window, window->filterModel()->index(1, 0));
        ASSERT_EQ(window->selectedPaths(), QStringList { "notes.txt" });
        KRRestoreReview* review = window->reviewSelection();
        ASSERT_NE(review, nullptr);
        ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->show(); }));
        EXPECT_EQ(planned(*review->model()),
            (std::map<std::string, RestoreKind> {
                { localPath("notes.txt").toStdString(), RestoreKind::ReplacesOlder } }))
            << review->statusText().toStdString();
        review->close();
        KRVersionsDialog* versions = window->versionsOfSelection();
        ASSERT_NE(versions, nullptr);
        ASSERT_TRUE(emitted(versions, &KRVersionsDialog::versionsListed, [&] { versions->show(); }));
        // notes.txt is in 2024-1210-09 alone. The link "latest" leads to the same snapshot and
        // must not count as a second one.
        EXPECT_EQ(versions->statusText(), "One version, kept in one snapshot.");
        versions->close();
    }
}

TEST_F(RestoreWindowTest, AnOlderSnapshotAndTheFilter)
{
    auto backup = profile();
    auto window = openWindow(backup.get());
    ASSERT_EQ(window->snapshotCount(), 3);
    ASSERT_TRUE(treeListed(*window));
    // Row 2 is 2024-1209-18, the older snapshot, after the row for "latest" and the newer one.
    window->selectSnapshot(2);
    ASSERT_TRUE(treeListed(*window));
    QAbstractItemModel* tree = window->filterModel();
    EXPECT_EQ(rowNames(tree), (QStringList { "docs", "photo.jpg" })) << "notes.txt came later";

    // Names of the folder shown, in any case; a folder stays while something listed in it matches.
    const QModelIndex docs = rowNamed(tree, QStringLiteral("docs"));
    // The filter looks at rows already listed. Without this step the model would not know b.txt,
    // and the case "b.t" could not keep docs.
    ASSERT_TRUE(expand(*window, docs));
    struct Case {
        const char* filter;
        QStringList top;
    };
    // The cases run one after another on the same tree, so the empty filter at the end also shows
    // that rows hidden before come back.
    const Case cases[] = {
        { "PHO", { "photo.jpg" } },
        { "b.t", { "docs" } },
        { "nothing", {} },
        { "", { "docs", "photo.jpg" } },
    };
    for (const Case& c : cases) {
        window->filterField()->setText(QString::fromLatin1(c.filter));
        EXPECT_EQ(rowNames(tree), c.top) << c.filter;
    }
}

TEST_F(RestoreWindowTest, VersionsOfAFileAreGroupedAndOneIsRestoredBesideOrOpened)
{
    auto backup = profile();
    auto window = openWindow(backup.get());
    ASSERT_TRUE(treeListed(*window));
    QAbstractItemModel* tree = window->filterModel();
    const QModelIndex docs = rowNamed(tree, QStringLiteral("docs"));
    ASSERT_TRUE(expand(*window, docs));
    select(*window, rowNamed(tree, QStringLiteral("a.txt"), docs));
    ASSERT_TRUE(window->versionsButton()->isEnabled());

    KRVersionsDialog* versions = window->versionsOfSelection();
    ASSERT_NE(versions, nullptr);
    ASSERT_TRUE(emitted(versions, &KRVersionsDialog::versionsListed, [&] { versions->show(); }));
    // Three rows in the window but two versions here: "latest" adds nothing to the snapshot it
    // points to.
    ASSERT_EQ(versions->versions().size(), 2u) << versions->statusText().toStdString();
    EXPECT_EQ(versions->versions()[0].mtime, kNew);
    EXPECT_EQ(versions->versions()[1].mtime, kOld);
    EXPECT_FALSE(versions->currentRow().has_value()) << "the local a.txt was edited since";
    EXPECT_EQ(versions->model()->index(1, KRVersionsDialog::SnapshotsColumn).data().toString(),
        snapshotWords("2024-1209-18"));

    // The older one beside the current file: its name carries the snapshot's time.
    versions->view()->setCurrentIndex(versions->model()->index(1, 0));
    // The chosen version is not the local file, so putting it in place would change something. The
    // next test has the opposite case.
    EXPECT_TRUE(versions->inPlaceButton()->isEnabled());
    KRRestoreReview* beside = versions->reviewSelected(true);
    ASSERT_TRUE(emitted(beside, &KRRestoreReview::planFinished, [&] { beside->show(); }));
    // No local file has the stamped name, so the plan holds a single new file and the edited a.txt
    // is not touched.
    EXPECT_EQ(planned(*beside->model()),
        (std::map<std::string, RestoreKind> {
            { localPath("docs/a (2024-12-09 18.00).txt").toStdString(), RestoreKind::New } }))
        << beside->statusText().toStdString();
    kestrune::test::saveScreenshot(*beside, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("restore_review_beside"));
    QTest::mouseClick(beside->restoreButton(), Qt::LeftButton);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].second.remoteFolder, "2024-1209-18/");
    // The path stays the one in the snapshot, and the stamp travels beside it. Together they give
    // the name the review showed: docs/a.txt with "2024-12-09 18.00" becomes docs/a (2024-12-09
    // 18.00).txt.
    EXPECT_EQ(queued[0].second.paths, QStringList { "docs/a.txt" });
    EXPECT_EQ(queued[0].second.besideStamp, "2024-12-09 18.00");

    // Open: a read-only copy of that version, handed to the desktop.
    UrlOpener opener;
    // Takes over the opening of local files, so that no program of the desktop starts and the URL
    // can be checked.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    QString opened;
    QString error;
    // emitted() would tell that the signal came but not what it carried, so the path and the error
    // are caught here.
    auto connection
        = QObject::connect(versions, &KRVersionsDialog::copyOpened, [&](const QString& path, const QString& failure) {
              opened = path;
              error = failure;
          });
    QTest::mouseClick(versions->openButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !opened.isEmpty(); }));
    // The lambda writes to two local strings that are destroyed before the window is, so it is
    // disconnected here.
    QObject::disconnect(connection);
    // The opener is a local object; the handler must not stay registered after it is gone.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(readFile(opened), "the first a");
    // None of the three write bits may be set, so an editor cannot save into the temporary copy as
    // if it were the real file.
    EXPECT_EQ(QFileInfo(opened).permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther), 0);
    EXPECT_EQ(opener.urls, QList<QUrl> { QUrl::fromLocalFile(opened) });
}

TEST_F(RestoreWindowTest, TheVersionsOfALocalFileMarkTheCurrentOne)
{
    auto backup = profile();
    auto window = openWindow(backup.get());
    // Takes a full local path and needs no selection in the tree; the dialog works out the path
    // below the profile's folder.
    KRVersionsDialog* versions = window->versionsOfLocalFile(localPath("docs/b.txt"));
    ASSERT_NE(versions, nullptr);
    ASSERT_TRUE(emitted(versions, &KRVersionsDialog::versionsListed, [&] { versions->show(); }));
    // The same size and time in both snapshots: one version, kept twice, the current file's.
    ASSERT_EQ(versions->versions().size(), 1u) << versions->statusText().toStdString();
    EXPECT_EQ(versions->versions()[0].copies, 2);
    EXPECT_EQ(versions->currentRow(), std::optional<int>(0));
    EXPECT_TRUE(versions->model()->index(0, 0).data().toString().endsWith("(your current file)"));
    EXPECT_FALSE(versions->inPlaceButton()->isEnabled()) << "it is in place already";

    // An edited file is none of its versions until a restore puts the older one back; the window
    // looks again after each restore.
    KRVersionsDialog* ofA = window->versionsOfLocalFile(localPath("docs/a.txt"));
    // The first dialog is still open: one window can show the versions of several files at a time.
    ASSERT_TRUE(emitted(ofA, &KRVersionsDialog::versionsListed, [&] { ofA->show(); }));
    ASSERT_EQ(ofA->versions().size(), 2u) << ofA->statusText().toStdString();
    EXPECT_EQ(ofA->currentRow(), std::nullopt);
    // Puts the older version's bytes and time in place by hand, as a restore would: 11 bytes at
    // kOld, which match row 1.
    writeFile(localPath("docs/a.txt").toStdString(), "the first a", kOld);
    // No restore ran, so the window is told to look again by hand. The call renews the undo button
    // and also the marks of the open versions dialogs.
    window->refreshUndo();
    EXPECT_EQ(ofA->currentRow(), std::optional<int>(1));
    EXPECT_TRUE(ofA->model()->index(1, 0).data().toString().endsWith("(your current file)"));
    EXPECT_FALSE(ofA->model()->index(0, 0).data().toString().endsWith("(your current file)"));
    EXPECT_TRUE(ofA->model()->index(1, 0).data(Qt::FontRole).value<QFont>().bold());

    // A file outside the profile's folder has no versions here: the user is told why.
    QTemporaryDir other;
    EXPECT_EQ(window->versionsOfLocalFile(other.filePath(QStringLiteral("x.txt"))), nullptr);
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts[0].message, "That file is not in this profile's folder");
}

TEST_F(RestoreWindowTest, AnUploadProfileRestoresFromTheServersOneCopy)
{
    // Points at one dated folder of the shared tree, which serves here as a plain copy without
    // snapshots around it.
    auto upload = profile(KRProfile::Upload, QStringLiteral("backup/home/2024-1210-09"));
    auto window = openWindow(upload.get());
    ASSERT_EQ(window->snapshotCount(), 1);
    EXPECT_EQ(window->snapshotText(0), "The server's copy");
    // The copy is the remote folder itself, so there is nothing to add to its path. The queued
    // request at the end carries the same empty folder.
    EXPECT_EQ(window->snapshotFolder(0), "");
    EXPECT_FALSE(window->versionsButton()->isVisible());
    ASSERT_TRUE(treeListed(*window));
    QAbstractItemModel* tree = window->filterModel();
    EXPECT_EQ(rowNames(tree), (QStringList { "docs", "notes.txt", "photo.jpg" }));
    select(*window, rowNamed(tree, QStringLiteral("photo.jpg")));
    KRRestoreReview* review = window->reviewSelection();
    ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->show(); }));
    EXPECT_EQ(planned(*review->model()),
        (std::map<std::string, RestoreKind> { { localPath("photo.jpg").toStdString(), RestoreKind::New } }));
    QTest::mouseClick(review->restoreButton(), Qt::LeftButton);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].second.remoteFolder, "");
}

TEST_F(RestoreWindowTest, AServerThatIsNotThereIsSaidAndClosingNeverWaits)
{
    auto backup = profile();
    // Nothing listens on a port just found free, so connecting fails quickly instead of running
    // into a timeout.
    backup->setD_port(kestrune::test::pickFreeLoopbackPort());
    // openWindow() passes although the server is missing, because a failed listing also ends with
    // the signal.
    auto window = openWindow(backup.get());
    // Against a daemon the first listing is what connects.
    EXPECT_TRUE(window->messageText().startsWith("The snapshots could not be listed: Failed to connect"))
        << window->messageText().toStdString();
    EXPECT_EQ(window->snapshotCount(), 0);
    EXPECT_FALSE(window->restoreButton()->isEnabled());
    window.reset();

    // Closed while its first listing runs: the window goes at once, the thread ends by itself.
    auto working = profile();
    // Several rounds, as each one may catch the connection at another stage.
    for (int round = 0; round < 3; ++round) {
        auto closing = std::make_unique<KRRestoreWindow>(working.get(), [](KRProfile*, KRRestoreRequest) {});
        closing->show();
        // One pass of the event loop lets the shown window begin its work; the next line destroys
        // it without waiting for the result.
        QApplication::processEvents();
        closing.reset();
    }
    // The count covers the threads of the windows above, the failed one included. Waiting for zero
    // here also keeps them from running on into the next test.
    EXPECT_TRUE(waitFor([] { return KRBrowserConnection::runningThreads() == 0; }));
}

TEST_F(RestoreWindowTest, UndoLastRestoreAsksThenPutsBackWhatItReplacedAndSaysWhatItCouldNot)
{
    auto backup = profile();
    auto window = openWindow(backup.get());
    EXPECT_FALSE(window->undoButton()->isEnabled()) << "nothing restored here yet";

    // What a restore leaves: notes.txt replaced (the old one kept aside), photo.jpg created, and a
    // replaced docs/a.txt whose kept copy has gone missing since.
    const QString stamp = KRRestoreUndo::stampOf(QDateTime::currentDateTime());
    // The kept files lie in a folder named after the restore's stamp, under the same relative
    // paths they had in the profile's folder.
    const fs::path aside = (KRRestoreUndo::recordFolder(local.path()) + "/" + stamp).toStdString();
    writeFile(aside / "notes.txt", "notes before the restore", kOld);
    writeFile(localPath("notes.txt").toStdString(), "notes from the server", kNew);
    writeFile(localPath("photo.jpg").toStdString(), "jpeg", kOld);
    QString error;
    // Each entry says whether a file was replaced (true) or created (false), then its path, size
    // and time as the restore left it: 21 bytes for "notes from the server", 4 for "jpeg", 16 for
    // the a.txt of SetUp(). The size and time let the undo tell whether a file changed since.
    ASSERT_TRUE(KRRestoreUndo::write(local.path(), stamp,
        { { true, QStringLiteral("notes.txt"), 21, kNew }, { false, QStringLiteral("photo.jpg"), 4, kOld },
            { true, QStringLiteral("docs/a.txt"), 16, kEdited } },
        &error))
        << error.toStdString();
    // The record was written behind the window's back, so the button is off until the window looks
    // again.
    window->refreshUndo();
    EXPECT_TRUE(window->undoButton()->isEnabled());

    // Cancel keeps everything as it is.
    alerts.answer = KRAlertPresenter::secondButton;
    // The scripted answer is the second button, which is also the default, so confirming without
    // reading does not undo anything.
    window->undoLastRestore();
    ASSERT_EQ(alerts.questions.size(), 1u);
    EXPECT_EQ(alerts.questions[0].firstLabel, "&Undo Restore");
    EXPECT_EQ(alerts.questions[0].defaultButton, KRAlertPresenter::secondButton);
    // Two replaced files are announced, docs/a.txt among them: that its kept copy is missing comes
    // out when the undo runs, not in the question.
    EXPECT_EQ(alerts.questions[0].text,
        "The 2 files it replaced go back where they were. The file it created is removed unless it changed since.");
    EXPECT_EQ(readFile(localPath("notes.txt")), "notes from the server");

    alerts.answer = KRAlertPresenter::firstButton;
    window->undoLastRestore();
    EXPECT_EQ(readFile(localPath("notes.txt")), "notes before the restore");
    // Removed because its size and time are still those of the record.
    EXPECT_FALSE(QFileInfo::exists(localPath("photo.jpg")));
    EXPECT_EQ(readFile(localPath("docs/a.txt")), "a edited locally") << "what could not be put back stays";
    // One alert for the whole undo, naming the file that had no kept copy, while the other two
    // were still dealt with.
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_TRUE(alerts.alerts[0].message.startsWith("Some files of the restore"))
        << alerts.alerts[0].message.toStdString();
    EXPECT_TRUE(alerts.alerts[0].text.contains("docs/a.txt")) << alerts.alerts[0].text.toStdString();
}

// A restore queued into another folder is the one undone next, once it is newer than the last
// restore into the profile's own folder.
TEST_F(RestoreWindowTest, ARestoreIntoAnotherFolderCanBeUndoneFromTheWindow)
{
    auto backup = profile();
    auto window = openWindow(backup.get());
    ASSERT_TRUE(treeListed(*window));
    select(*window, rowNamed(window->filterModel(), QStringLiteral("notes.txt")));
    KRRestoreReview* review = window->reviewSelection();
    ASSERT_NE(review, nullptr);
    ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->show(); }));
    QTemporaryDir elsewhere;
    // The first plan is for the profile's folder. The destination is changed after it, and Restore
    // is clicked once the second plan is there.
    ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->setDestination(elsewhere.path()); }));
    QTest::mouseClick(review->restoreButton(), Qt::LeftButton);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].second.destination, elsewhere.path());

    // What the run leaves there: notes.txt created.
    writeFile((elsewhere.path() + "/notes.txt").toStdString(), "notes from the server", kNew);
    QString error;
    // The record lies in the other folder, and the profile's own has none. The window can find it
    // because it remembers where the queued restore went. The single entry is a created file, so
    // undoing it means removing it.
    ASSERT_TRUE(KRRestoreUndo::write(elsewhere.path(), KRRestoreUndo::stampOf(QDateTime::currentDateTime()),
        { { false, QStringLiteral("notes.txt"), 21, kNew } }, &error))
        << error.toStdString();
    window->refreshUndo();
    ASSERT_TRUE(window->undoButton()->isEnabled());
    alerts.answer = KRAlertPresenter::firstButton;
    window->undoLastRestore();
    EXPECT_FALSE(QFileInfo::exists(elsewhere.path() + "/notes.txt"));
    EXPECT_EQ(readFile(localPath("notes.txt")), "old notes") << "the profile's folder is untouched";
}

TEST_F(RestoreWindowTest, OneWindowPerProfile)
{
    auto backup = profile();
    // open() gives back a window this test does not own, so it is closed below and not deleted
    // here.
    KRRestoreWindow* first = KRRestoreWindow::open(backup.get(), [](KRProfile*, KRRestoreRequest) {});
    KRRestoreWindow* again = KRRestoreWindow::open(backup.get(), [](KRProfile*, KRRestoreRequest) {});
    EXPECT_EQ(first, again);
    EXPECT_EQ(KRRestoreWindow::of(backup.get()), first);
    // Becomes null when the window is deleted, which lets the test watch for that without touching
    // a dead object.
    QPointer<KRRestoreWindow> gone(first);
    first->close();
    // The deletion may come later than close(), from the event loop, so it is waited for. After it
    // the profile must have no window on record, and not a stale pointer.
    EXPECT_TRUE(waitFor([&] { return gone == nullptr; }));
    EXPECT_EQ(KRRestoreWindow::of(backup.get()), nullptr);
}

// The rows of the window, by snapshot name: kept forever, removed by the next backup.
struct Marks {
    // Taken from what the window reports for its rows, not from the links on the disk.
    QSet<QString> pinned;
    QSet<QString> removed;
};
// Gathers the marks of the listed rows into two sets, so a test can compare them whole with the
// plan. The rows must have a folder name, which an Upload profile's single row lacks.
Marks marksOf(const KRRestoreWindow& window)
{
    Marks marks;
    for (int row = 0; row < window.snapshotCount(); ++row) {
        // Cuts the trailing "/" so that the names match those in kThinned and in the plan.
        const QString name = window.snapshotFolder(row).chopped(1);
        if (window.isPinned(row))
            marks.pinned.insert(name);
        if (window.isRemovedNext(row))
            marks.removed.insert(name);
    }
    return marks;
}

// Finds the first row of a snapshot by its name without the slash, and gives -1 if it is not
// listed. Where "latest" exists, its row comes first and names the same folder.
int rowOf(const KRRestoreWindow& window, const QString& name)
{
    for (int row = 0; row < window.snapshotCount(); ++row) {
        if (window.snapshotFolder(row) == name + QLatin1Char('/'))
            return row;
    }
    return -1;
}

// What the next backup's run removes, from the same names and pins.
QSet<QString> planned(const QSet<QString>& pinned)
{
    QStringList names;
    for (const char* name : kThinned)
        names << QString::fromLatin1(name);
    QSet<QString> removed;
    // Runs the retention plan itself at the fixed time, so the expected sets need no list written
    // by hand and stay right if the thinning rules change.
    for (const KRRetention::Step& step : KRRetention::plan(names, kThinnedNow, pinned)) {
        // The plan also has steps that do not remove a snapshot; those are passed over.
        if (step.action == KRRetention::Step::Remove)
            removed.insert(step.name);
    }
    return removed;
}

// A pin made in the window is a link on the server's disk; the marks follow the thinning plan of
// the listed names and pins, before and after a pin and an unpin through the context menu.
TEST_F(RestoreWindowTest, KeepForeverPinsOnTheServerAndTheMarksFollowTheThinningPlan)
{
    auto backup = profile(KRProfile::Backup, QStringLiteral("backup/thinned"));
    auto window = openWindow(backup.get());
    // The marks are reckoned from this time. With the real clock the snapshots would grow older
    // with each day and the expected marks would change.
    window->setNow(kThinnedNow);
    // The twelve folders and nothing else: the two ".keep-forever" links are not listed as
    // snapshots, and this folder has no "latest".
    ASSERT_EQ(window->snapshotCount(), 12);

    // The link that points elsewhere pins nothing; its snapshot goes like any other.
    Marks marks = marksOf(*window);
    EXPECT_EQ(marks.pinned, QSet<QString>({ "2024-1003-10" }));
    // Planned with the pins the window itself reports. The exact pins are checked on the line
    // above, so a wrong pin cannot hide in a matching plan.
    EXPECT_EQ(marks.removed, planned(marks.pinned));
    EXPECT_TRUE(marks.removed.contains("2024-1110-22"));
    EXPECT_TRUE(marks.removed.contains("2024-0905-10"));
    const int kept = rowOf(*window, "2024-1003-10");
    EXPECT_TRUE(window->snapshotText(kept).contains("kept forever")) << window->snapshotText(kept).toStdString();
    const int doomed = rowOf(*window, "2024-0905-10");
    EXPECT_TRUE(window->snapshotText(doomed).contains("removed by the next backup"));
    EXPECT_TRUE(window->snapshotList()->item(doomed)->font().italic());
    EXPECT_TRUE(window->snapshotList()->item(doomed)->toolTip().contains("one a week"));

    window->selectSnapshot(doomed);
    EXPECT_EQ(window->pinButton()->text(), "Keep Forever");
    // The pin is made on the server while the window goes on working, so the test waits for the
    // signal. It also comes after a refusal, hence the look at the disk next.
    ASSERT_TRUE(emitted(window.get(), &KRRestoreWindow::pinChanged, [&] { window->pinButton()->click(); }));
    const fs::path link = fs::path(daemon->modulePath("backup")) / "thinned/2024-0905-10.keep-forever";
    ASSERT_TRUE(fs::is_symlink(link)) << window->messageText().toStdString();
    // The target has to be the snapshot's own name. As the link set up for 2024-1110-22 shows,
    // another target would not count as a pin.
    EXPECT_EQ(fs::read_symlink(link), "2024-0905-10");
    marks = marksOf(*window);
    EXPECT_EQ(marks.pinned, QSet<QString>({ "2024-1003-10", "2024-0905-10" }));
    // Planned again with both pins and compared as a whole, so a mark left over from before the
    // pin would show up on any row.
    EXPECT_EQ(marks.removed, planned(marks.pinned));
    EXPECT_FALSE(marks.removed.contains("2024-0905-10"));
    EXPECT_EQ(window->pinButton()->text(), "Stop Keeping Forever");
    kestrune::test::saveScreenshot(*window, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("snapshots_kept"));

    // The listing of a window opened afterwards says the same: the pin is the server's.
    window.reset();
    window = openWindow(backup.get());
    // The fixed time belongs to a window, not to the program, so the new one needs it as well.
    window->setNow(kThinnedNow);
    EXPECT_EQ(marksOf(*window).pinned, QSet<QString>({ "2024-1003-10", "2024-0905-10" }));

    window->selectSnapshot(rowOf(*window, "2024-0905-10"));
    // The menu is handed over to the caller, which has to delete it.
    std::unique_ptr<QMenu> menu(window->snapshotMenu());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().first()->text(), "Stop Keeping Forever");
    ASSERT_TRUE(emitted(window.get(), &KRRestoreWindow::pinChanged, [&] { menu->actions().first()->trigger(); }));
    EXPECT_FALSE(fs::is_symlink(link));
    // Taking the pin away removes the link and not the snapshot. It also leaves the shared folder
    // as the suite set it up, for the tests that follow.
    EXPECT_TRUE(fs::is_directory(fs::path(daemon->modulePath("backup")) / "thinned/2024-0905-10"));
    marks = marksOf(*window);
    EXPECT_EQ(marks.pinned, QSet<QString>({ "2024-1003-10" }));
    EXPECT_TRUE(marks.removed.contains("2024-0905-10"));
}

// A server that refuses the link leaves the snapshot as it was and says what to do.
TEST_F(RestoreWindowTest, AServerThatRefusesThePinIsSaid)
{
    auto backup = profile(KRProfile::Backup, QStringLiteral("sealed/home"));
    auto window = openWindow(backup.get());
    // One row for one snapshot, since this folder has no "latest" link.
    ASSERT_EQ(window->snapshotCount(), 1);
    window->selectSnapshot(0);
    // The signal reports the end of the attempt, not its success; the lines below tell that it
    // failed.
    ASSERT_TRUE(emitted(window.get(), &KRRestoreWindow::pinChanged, [&] { window->pinButton()->click(); }));
    EXPECT_TRUE(window->messageText().contains("could not be kept forever")) << window->messageText().toStdString();
    EXPECT_TRUE(window->messageText().contains("write to the backup folder"));
    EXPECT_FALSE(window->isPinned(0));
    EXPECT_EQ(window->pinButton()->text(), "Keep Forever");
    // Still enabled, so the user can try again once the server allows writing.
    EXPECT_TRUE(window->pinButton()->isEnabled());
    // Looks at the module's folder on the disk: a link made there would lead to an existing folder
    // and so be found.
    EXPECT_FALSE(fs::exists(fs::path(daemon->modulePath("sealed")) / "home/2024-1209-18.keep-forever"));
}

TEST_F(RestoreWindowTest, PicturesOfKeptAndRemovedSnapshots)
{
    auto backup = profile(KRProfile::Backup, QStringLiteral("backup/thinned"));
    // Runs the body once for each font size, with a suffix that keeps the pictures apart. The
    // window is opened inside it, so that it is laid out with that font from the start.
    kestrune::test::atNormalAndLargeFont([&](const QString& suffix) {
        auto window = openWindow(backup.get());
        window->setNow(kThinnedNow);
        window->selectSnapshot(rowOf(*window, "2024-1003-10"));
        ASSERT_TRUE(treeListed(*window));
        // Lets pending layout and painting finish, as the picture and the check for clipped texts
        // go by the current geometry.
        QApplication::processEvents();
        kestrune::test::saveScreenshot(*window, QStringLiteral(SCREENSHOT_DIR), "thinning" + suffix);
        kestrune::test::expectNothingClipped(*window);
    });
}

TEST_F(RestoreWindowTest, PicturesAtNormalAndLargeFont)
{
    auto backup = profile();
    kestrune::test::atNormalAndLargeFont([&](const QString& suffix) {
        auto window = openWindow(backup.get());
        ASSERT_TRUE(treeListed(*window));
        QAbstractItemModel* tree = window->filterModel();
        const QModelIndex docs = rowNamed(tree, QStringLiteral("docs"));
        ASSERT_TRUE(expand(*window, docs));
        select(*window, rowNamed(tree, QStringLiteral("a.txt"), docs));
        select(*window, rowNamed(tree, QStringLiteral("notes.txt")));
        QApplication::processEvents();
        kestrune::test::saveScreenshot(*window, QStringLiteral(SCREENSHOT_DIR), "window" + suffix);
        // Added to the rows already selected, so the review of this picture holds all the kinds
        // the fixture can show: new, newer, older and identical.
        select(*window, docs);
        select(*window, rowNamed(tree, QStringLiteral("photo.jpg")));
        KRRestoreReview* review = window->reviewSelection();
        ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->show(); }));
        QApplication::processEvents();
        kestrune::test::saveScreenshot(*review, QStringLiteral(SCREENSHOT_DIR), "review" + suffix);
        kestrune::test::expectNothingClipped(*review);

        // Opened by its local path, so the selection made for the review does not matter here.
        KRVersionsDialog* versions = window->versionsOfLocalFile(localPath("docs/a.txt"));
        ASSERT_TRUE(emitted(versions, &KRVersionsDialog::versionsListed, [&] { versions->show(); }));
        QApplication::processEvents();
        kestrune::test::saveScreenshot(*versions, QStringLiteral(SCREENSHOT_DIR), "versions" + suffix);
        kestrune::test::expectNothingClipped(*versions);
    });
}

// Over SSH the window works on one logged-in session: its paths are the server's own.
TEST(RestoreWindowSsh, ListsReviewsAndFindsVersionsOverOneLogIn)
{
    // The fixture above is built on the daemon, so this test stands alone and sets up its own
    // server, alerts and folders.
    KESTRUNE_REQUIRE_SSH_SERVER();
    installLogBridge();
    KRUtil::init();
    kestrune::test::SshServer server;
    ScriptedAlerts alerts;
    // Answers the questions of the log-in in place of a user. They are counted at the end to tell
    // how often the window logged in.
    KRUtil::setAlertPresenter(&alerts);
    kestrune::test::AccountFolder account;
    writeFile(account / "backup/2024-1209-18/docs/a.txt", "the first a", kOld);
    writeFile(account / "backup/2024-1210-09/docs/a.txt", "the second a", kNew);
    fs::create_directory_symlink("2024-1210-09", account / "backup/latest");
    // Called once the whole tree is written; from here on the test changes the account's folder
    // only through the window.
    account.handOver();
    QTemporaryDir local;
    // The same bytes and time as in the older snapshot. A restore of the latest one therefore
    // replaces an older file, and the list of versions marks row 1.
    writeFile(fs::path(local.path().toStdString()) / "docs/a.txt", "the first a", kOld);

    KRProfile backup(QStringLiteral("restore-ssh"));
    backup.setD_server(QStringLiteral("127.0.0.1"));
    backup.setD_port(server.port());
    backup.setD_usingSSH(true);
    backup.setD_username(QString::fromLatin1(kestrune::test::SshServer::kUser));
    backup.setD_password(QString::fromLatin1(kestrune::test::SshServer::kPassword));
    // A full path on the server, without the module name a daemon's path begins with.
    backup.setD_remoteDir(QString::fromStdString(account / "backup"));
    backup.setD_localDir(local.path());
    backup.setD_mode(KRProfile::Backup);
    backup.setD_snapshot(true);
    std::vector<KRRestoreRequest> queued;
    // Declared after the profile and the queue it refers to, so it is destroyed before them.
    KRRestoreWindow window(&backup, [&](KRProfile*, KRRestoreRequest request) { queued.push_back(request); });
    ASSERT_TRUE(emitted(&window, &KRRestoreWindow::snapshotsListed, [&] { window.show(); }));
    ASSERT_EQ(window.snapshotCount(), 3) << window.messageText().toStdString();
    EXPECT_EQ(window.snapshotFolder(0), "2024-1210-09/");
    EXPECT_EQ(window.snapshotFolder(2), "2024-1209-18/");

    ASSERT_TRUE(waitFor([&] { return window.treeModel() != nullptr && window.treeModel()->rowCount() > 0; }));
    QAbstractItemModel* tree = window.filterModel();
    // The folder is selected without being expanded: the review finds the files inside by the
    // server's dry run, not by the rows of the tree.
    window.treeView()->selectionModel()->select(
        rowNamed(tree, QStringLiteral("docs")), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    KRRestoreReview* review = window.reviewSelection();
    ASSERT_TRUE(emitted(review, &KRRestoreReview::planFinished, [&] { review->show(); }));
    EXPECT_EQ(planned(*review->model()),
        (std::map<std::string, RestoreKind> {
            { local.filePath(QStringLiteral("docs/a.txt")).toStdString(), RestoreKind::ReplacesOlder } }))
        << review->statusText().toStdString();

    // The local file is the older version: it is the one marked.
    KRVersionsDialog* versions = window.versionsOfLocalFile(local.filePath(QStringLiteral("docs/a.txt")));
    ASSERT_TRUE(emitted(versions, &KRVersionsDialog::versionsListed, [&] { versions->show(); }));
    ASSERT_EQ(versions->versions().size(), 2u) << versions->statusText().toStdString();
    // Row 0 is the newer version; the local file has the size and time of the second.
    EXPECT_EQ(versions->currentRow(), std::optional<int>(1));

    // A pin is the account's own link, made over the same log-in.
    window.selectSnapshot(2);
    // Row 2 is 2024-1209-18. The signal is waited for as with the daemon, and the link is then
    // checked on the disk.
    ASSERT_TRUE(emitted(&window, &KRRestoreWindow::pinChanged, [&] { window.pinButton()->click(); }));
    const fs::path link = account / "backup/2024-1209-18.keep-forever";
    ASSERT_TRUE(fs::is_symlink(link)) << window.messageText().toStdString();
    EXPECT_EQ(fs::read_symlink(link), "2024-1209-18");
    EXPECT_TRUE(window.isPinned(2));
    // The listing, the tree, the review, the versions and the pin have all run by now, so a second
    // log-in by any of them would have asked again.
    EXPECT_EQ(alerts.questions.size(), 1u) << "one log-in: the host key is asked about once";
    // The alerts are a local object, so the presenter is cleared before it goes out of scope.
    KRUtil::setAlertPresenter(nullptr);
}

} // namespace

#include "restore_window_test.moc"
