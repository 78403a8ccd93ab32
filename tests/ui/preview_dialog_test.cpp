// The preview of a profile: its list model as tables, and the dialog from the profile page against
// the real rsync daemon of tests/support on the offscreen platform (a download and an upload
// mirror with deletion listed, nothing changed on either side, Start from the dialog running the
// profile), and the deletion question's "Preview…", which leaves the question open. Screenshots
// go to SCREENSHOT_DIR.
#include "support/loopback.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"
#include "sync/sync_fixture.h"
#include "ui/app_delegate.h"
#include "ui/browser/browser_connection.h"
#include "ui/dialog_checks.h"
#include "ui/profile/page_fixture.h"
#include "ui/profile/preview_dialog.h"
#include "ui/profile/preview_model.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTest>
#include <map>

namespace kestrune::test {
namespace {

using rsync::PreviewAction;
using rsync::PreviewItem;

TEST(PreviewModel, SummarySaysCountsAndBytesPerActionOnTheRightSide)
{
    // The values after the action say whether the item is a folder, whether it replaces something,
    // its size in bytes and its time. 1500 and 548 add up to 2048 bytes, the 2.0 KB expected
    // below, while 1500 alone gives 1.5 KB.
    const PreviewItem file { "a.txt", PreviewAction::Upload, false, false, 1500, 1 };
    const PreviewItem replaced { "b.txt", PreviewAction::Upload, false, true, 548, 1 };
    const PreviewItem folder { "docs/", PreviewAction::Upload, true, false, 4096, 1 };
    const PreviewItem fetched { "c.txt", PreviewAction::Download, false, false, 1, 1 };
    const PreviewItem gone { "old.txt", PreviewAction::Delete, false, false, 10, 1 };
    // As the server's dry run reports a deletion: without its size.
    const PreviewItem goneRemote { "old.txt", PreviewAction::Delete, false, false, 0, 1 };
    // The download flag decides which side a deletion is named on: the server for an upload, this
    // computer for a download. When no deleted item has a size, the bytes are left out instead of
    // being shown as 0.
    const struct Case {
        const char* name;
        bool download;
        std::vector<PreviewItem> items;
        QString summary;
    } cases[] = {
        { "nothing", false, {}, "Nothing to do: both sides are already in step." },
        // A folder counts as an item but adds no bytes.
        { "upload", false, { file, replaced, folder }, "Upload 3 items, 2.0 KB" },
        { "upload with deletion", false, { file, gone },
            "Upload 1 item, 1.5 KB · Delete 1 item on the server, 10 bytes" },
        { "download with deletion", true, { fetched, gone },
            "Download 1 item, 1 byte · Delete 1 item locally, 10 bytes" },
        { "deletion without sizes", false, { goneRemote }, "Delete 1 item on the server" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KRPreviewModel model(c.download);
        // In two batches, as they arrive.
        const auto half = c.items.begin() + static_cast<std::ptrdiff_t>(c.items.size() / 2);
        // Half is rounded down: three items arrive as one and two, a single item as an empty batch
        // and then itself, and no items as two empty batches. An empty batch must therefore change
        // nothing.
        model.append({ c.items.begin(), half });
        model.append({ half, c.items.end() });
        EXPECT_EQ(model.rowCount(), static_cast<int>(c.items.size()));
        EXPECT_EQ(model.summaryText(), c.summary);
    }
    KRPreviewModel upload(false);
    upload.append({ replaced, goneRemote, folder });
    // The size column is blank both for a deletion without a known size and for a folder, although
    // the folder's item carries 4096.
    const struct Row {
        QString action;
        QString size;
    } rows[] = { { "Upload, replaces", "548 bytes" }, { "Delete on the server", "" }, { "Upload", "" } };
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(upload.index(row, KRPreviewModel::ActionColumn).data().toString(), rows[row].action);
        EXPECT_EQ(upload.index(row, KRPreviewModel::SizeColumn).data().toString(), rows[row].size);
    }
}

// Sizes and times sort as numbers (a text sort puts "1000 bytes" before "200 bytes"), folders
// before files by size; the filter matches any part of the path, in any case.
TEST(PreviewModel, SortsByNumbersAndFiltersByName)
{
    KRPreviewModel model(false);
    // Sizes and times are chosen so that the orders can be told apart: as text 1000 comes before
    // 200, and the folder has the largest size but must still come first.
    model.append({
        { "big.bin", PreviewAction::Upload, false, false, 1000, 300 },
        { "Docs/", PreviewAction::Upload, true, false, 4096, 100 },
        { "docs/small.txt", PreviewAction::Upload, false, false, 200, 200 },
    });
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    // The proxy sorts by a role of its own, because the text shown in a cell, such as a size with
    // its unit, does not sort as a number.
    proxy.setSortRole(KRPreviewModel::SortRole);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    proxy.setFilterKeyColumn(KRPreviewModel::NameColumn);
    const auto names = [&] {
        QStringList shown;
        for (int row = 0; row < proxy.rowCount(); ++row)
            shown << proxy.index(row, KRPreviewModel::NameColumn).data().toString();
        return shown;
    };
    // By time the order is 100, 200, 300. By size the folder leads and then 200 comes before 1000.
    // The filter DOCS finds both the folder and the file in it, because it matches the whole path
    // and ignores case.
    const struct Case {
        int column;
        QString filter;
        QStringList expected;
    } cases[] = {
        { KRPreviewModel::SizeColumn, "", { "Docs/", "docs/small.txt", "big.bin" } },
        { KRPreviewModel::TimeColumn, "", { "Docs/", "docs/small.txt", "big.bin" } },
        { KRPreviewModel::NameColumn, "", { "Docs/", "big.bin", "docs/small.txt" } },
        { KRPreviewModel::SizeColumn, "DOCS", { "Docs/", "docs/small.txt" } },
        { KRPreviewModel::SizeColumn, "small", { "docs/small.txt" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.toStdString() + " by column " + std::to_string(c.column));
        // A fixed string is searched for anywhere in the path and none of its characters act as a
        // pattern. The empty string lets every row through.
        proxy.setFilterFixedString(c.filter);
        proxy.sort(c.column, Qt::AscendingOrder);
        EXPECT_EQ(names(), c.expected);
    }
}

class PreviewDialogTest : public PageTest {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        PageTest::SetUp();
        run = std::make_unique<ManagerUnderTest>(clock);
        // The window is reached through a function, so it is looked up when the controller needs
        // it and not when the controller is made. The controller also refers to the manager owned
        // by run, which must therefore exist first.
        controller = std::make_unique<KRProfileController>(KRProfileController::Dependencies {
            profiles, *run->manager, &loginItem, [this] { return window.get(); }, {} });
    }

    void TearDown() override
    {
        // googletest calls TearDown even when SetUp ended early, and then there is no manager to
        // stop.
        if (run)
            run->manager->stopAllTasks();
        // The controller and the pages refer to the manager, so they are taken down while it still
        // exists, and it is destroyed last.
        PageTest::TearDown();
        run.reset();
    }

    static void fill(QLineEdit* field, const QString& text)
    {
        // The text is typed key by key as a user would, so the field reports edits and the page
        // reacts to them. Setting the text directly would not send the same signals.
        field->clear();
        field->setFocus();
        QTest::keyClicks(field, text);
    }

    void fillForDaemon(KRProfileView& view, int port, const QString& remote, const std::string& local, KRSyncMode mode)
    {
        // click() toggles, so it is used only when SSH is on; a second click would switch it back
        // on.
        if (view.d_usingSSHButton->isChecked())
            view.d_usingSSHButton->click();
        fill(view.d_serverText, QStringLiteral("127.0.0.1"));
        fill(view.d_remoteDirText, remote);
        fill(view.d_localDirText, QString::fromStdString(local));
        fill(view.d_portText, QString::number(port));
        // The mode buttons are indexed by the value of KRSyncMode, so their order has to match the
        // enumeration.
        view.d_modeChoices[size_t(mode)]->click();
    }

    // Clicks the page's "Preview…" and waits until the dialog's listing has ended.
    KRPreviewDialog* preview(KRProfileView& view)
    {
        EXPECT_TRUE(view.d_previewButton->isEnabled());
        view.d_previewButton->click();
        // The dialog is found through its profile, and there is none if the click opened nothing.
        // Callers must check for null before using the result.
        KRPreviewDialog* dialog = KRPreviewDialog::of(view.profile());
        if (dialog == nullptr)
            return nullptr;
        // A listing that failed or was cancelled counts as finished too, so callers still have to
        // look at the status text. After a timeout the dialog is returned all the same, with the
        // failure recorded.
        EXPECT_TRUE(waitUntil([&] { return dialog->isFinished(); }, 60000));
        return dialog;
    }

    // What the dialog lists: path → action text.
    static std::map<std::string, std::string> listed(const KRPreviewDialog& dialog)
    {
        // Sorted by path, so the order in which the items arrived does not matter to the
        // comparison.
        std::map<std::string, std::string> items;
        const KRPreviewModel& model = *dialog.model();
        for (int row = 0; row < model.rowCount(); ++row)
            items[model.item(row).path] = model.actionText(model.item(row)).toStdString();
        return items;
    }

    // Declared before run, which is built on it, so that the clock is destroyed after the manager.
    SettableClock clock;
    std::unique_ptr<ManagerUnderTest> run;
};

constexpr int64_t kOld = 1400000000;
// 100000 seconds after kOld, a little over a day, so which file is newer is beyond doubt.
constexpr int64_t kNew = 1400100000;

// The same two folders previewed both ways with Propagate Deletion on: the side that receives gets
// what it lacks and what is newer on the other side, and loses what the other side does not have.
TEST_F(PreviewDialogTest, ListsWhatADownloadAndAnUploadMirrorWouldDoAndChangesNothing)
{
    // same.txt is in neither list, because it is equal on both sides. Folders are items of their
    // own, so each case has three deletions: a file, a folder and the file in that folder.
    const struct Case {
        const char* name;
        KRSyncMode mode;
        std::map<std::string, std::string> expected;
    } cases[] = {
        { "download", KRSyncMode::Download,
            {
                { "changed.txt", "Download, replaces" },
                { "serveronly.txt", "Download" },
                { "serverdir/", "Download" },
                { "serverdir/y.txt", "Download" },
                { "localonly.txt", "Delete locally" },
                { "localdir/", "Delete locally" },
                { "localdir/x.txt", "Delete locally" },
            } },
        { "upload", KRSyncMode::Upload,
            {
                { "changed.txt", "Upload, replaces" },
                { "localonly.txt", "Upload" },
                { "localdir/", "Upload" },
                { "localdir/x.txt", "Upload" },
                { "serveronly.txt", "Delete on the server" },
                { "serverdir/", "Delete on the server" },
                { "serverdir/y.txt", "Delete on the server" },
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server and folder, so nothing from the download case can show up
        // in the upload case.
        RsyncDaemon daemon({ { "files" } });
        TempDir local("kestrune-preview");
        const std::string served = daemon.modulePath("files") + "/mirror";
        const bool download = c.mode == KRSyncMode::Download;
        // The same text and the same time on both sides, so there is nothing to send.
        writeFile(local / "same.txt", "same", kOld);
        writeFile(served + "/same.txt", "same", kOld);
        // Newer, and of another size, on the side that sends.
        writeFile(local / "changed.txt", download ? "old" : "the newer local text", download ? kOld : kNew);
        writeFile(served + "/changed.txt", download ? "the newer server text" : "old", download ? kNew : kOld);
        writeFile(local / "localonly.txt", "l", kOld);
        writeFile(local / "localdir/x.txt", "x", kOld);
        writeFile(served + "/serveronly.txt", "s", kOld);
        writeFile(served + "/serverdir/y.txt", "y", kOld);
        // Both trees are recorded before the dialog is opened. Comparing them afterwards shows
        // that the listing wrote and deleted nothing on either side.
        const auto localBefore = snapshotTree(local.path());
        const auto servedBefore = snapshotTree(served);

        KRProfileView& page = addProfile();
        fillForDaemon(page, daemon.port(), QStringLiteral("/files/mirror"), local.path(), c.mode);
        // Clicked only when it is off, because a click toggles it.
        if (!page.d_propagateDeletionButton->isChecked())
            page.d_propagateDeletionButton->click();
        KRPreviewDialog* dialog = preview(page);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->statusText().contains(QStringLiteral("Delete 3 items")))
            << dialog->statusText().toStdString();
        EXPECT_FALSE(dialog->statusText().contains(QStringLiteral("failed"))) << dialog->statusText().toStdString();
        EXPECT_EQ(listed(*dialog), c.expected);
        EXPECT_EQ(diffTrees(localBefore, snapshotTree(local.path())), "") << "nothing local changed";
        EXPECT_EQ(diffTrees(servedBefore, snapshotTree(served)), "") << "nothing on the server changed";
        EXPECT_TRUE(run->outcomes.isEmpty()) << "no run";

        // The filter narrows the list to the names that match.
        dialog->filterField()->setText(QStringLiteral("DIR/"));
        // Four paths contain dir/ when case is ignored: the two folders and the one file in each
        // of them.
        EXPECT_EQ(dialog->proxy()->rowCount(), 4);
        dialog->close();
        // Closing only schedules the dialog's deletion. Deferred deletions are sent by hand here,
        // since no event loop runs between the cases, and only then can the profile be found
        // without a dialog.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(KRPreviewDialog::of(page.profile()), nullptr);
    }
}

// A Backup with snapshots previews the upload into the snapshot its next run makes: what the
// snapshot before it holds unchanged is linked, not sent.
TEST_F(PreviewDialogTest, ABackupPreviewsItsNextSnapshot)
{
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-preview-backup");
    const std::string backups = daemon.modulePath("files") + "/laptop";
    writeFile(local / "same.txt", "same", kOld);
    writeFile(local / "new.txt", "new", kNew);
    // The earlier snapshot holds same.txt with the text and time of the local file, and latest
    // points to it. new.txt has no counterpart there and is the only file left to send.
    writeFile(backups + "/2014-0301-10/same.txt", "same", kOld);
    makeSymlink(backups + "/latest", "2014-0301-10");
    const auto servedBefore = snapshotTree(backups);
    clock.setLocal("2014-03-03 09:30");

    // The snapshot setting is made on the profile itself, before its page is built from it.
    KRProfileView& page = addProfile([](KRProfile& profile) { profile.setD_snapshot(true); });
    fillForDaemon(page, daemon.port(), QStringLiteral("/files/laptop"), local.path(), KRSyncMode::Backup);
    KRPreviewDialog* dialog = preview(page);
    ASSERT_NE(dialog, nullptr);
    const auto items = listed(*dialog);
    // Only these two paths are asked for, so other entries in the list, such as folders, do not
    // affect the case.
    EXPECT_EQ(items.count("new.txt"), 1u) << dialog->statusText().toStdString();
    EXPECT_EQ(items.count("same.txt"), 0u) << "linked to the earlier snapshot";
    EXPECT_EQ(diffTrees(servedBefore, snapshotTree(backups)), "") << "no snapshot made";
}

// "Start" in the dialog starts the profile as the page's Start does; while it runs the page's
// "Preview…" is off, as it is while the fields cannot connect.
TEST_F(PreviewDialogTest, StartFromThePreviewRunsTheProfile)
{
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-preview-start");
    writeFile(local / "a.txt", "alpha", kOld);
    writeFile(local / "docs/b.txt", "beta", kOld);
    KRProfileView& page = addProfile();
    fillForDaemon(page, daemon.port(), QStringLiteral("/files/started"), local.path(), KRSyncMode::Upload);
    KRPreviewDialog* dialog = preview(page);
    ASSERT_NE(dialog, nullptr);
    // Two files and the folder docs/ make three rows.
    EXPECT_EQ(dialog->model()->rowCount(), 3) << dialog->statusText().toStdString();
    EXPECT_FALSE(std::filesystem::exists(daemon.modulePath("files") + "/started")) << "nothing made on the server";
    // click() on a disabled button would do nothing, and the wait for an outcome below would only
    // run into its time limit.
    ASSERT_TRUE(dialog->startButton()->isEnabled());
    dialog->startButton()->click();
    // Checked straight after the click, with no events handled in between: the page must switch
    // the button off as part of starting.
    EXPECT_FALSE(page.d_previewButton->isEnabled()) << "off while the profile runs";
    ASSERT_TRUE(run->waitForOutcomes(1));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("DONE")) << run->manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(daemon.modulePath("files") + "/started")), "");
    // The outcome can be reported before the page has its buttons back, so the return of Start is
    // waited for separately.
    ASSERT_TRUE(waitUntil([&] { return page.d_startStopButton->text() == QStringLiteral("Start"); }, 60000));
    EXPECT_TRUE(page.d_previewButton->isEnabled());

    page.d_serverText->setFocus();
    // Empties the field by keyboard, as a user would. With no server the page has nothing to
    // connect to.
    page.d_serverText->selectAll();
    QTest::keyClick(page.d_serverText, Qt::Key_Backspace);
    EXPECT_FALSE(page.d_previewButton->isEnabled()) << "off while the fields cannot connect";
}

// A server that is not there: the dialog says so and what to check, and keeps Close.
TEST_F(PreviewDialogTest, AFailedPreviewSaysWhatToCheck)
{
    TempDir local("kestrune-preview-fail");
    KRProfileView& page = addProfile();
    // The port was just found to be free, so nothing answers there and the connection fails.
    fillForDaemon(page, pickFreeLoopbackPort(), QStringLiteral("/files/x"), local.path(), KRSyncMode::Upload);
    KRPreviewDialog* dialog = preview(page);
    ASSERT_NE(dialog, nullptr);
    // Only the beginning is compared, because the reason after it comes from the failed connection
    // and may vary.
    EXPECT_TRUE(dialog->statusText().startsWith(QStringLiteral("The preview failed: ")))
        << dialog->statusText().toStdString();
    EXPECT_TRUE(dialog->statusText().contains(QStringLiteral("Check the profile's server")));
    EXPECT_TRUE(dialog->closeButton()->isVisible());
    EXPECT_FALSE(dialog->cancelButton()->isVisible());
}

// Cancel stops the listing at once: the dialog says the list is incomplete, and nothing arrives
// after it, also once the connection's thread has ended.
TEST_F(PreviewDialogTest, CancelStopsTheListingAtOnce)
{
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-preview-cancel");
    for (int i = 0; i < 50; ++i)
        writeFile(local / ("f" + std::to_string(i)), "x", kOld);
    KRProfileView& page = addProfile();
    fillForDaemon(page, daemon.port(), QStringLiteral("/files/cancelled"), local.path(), KRSyncMode::Upload);
    // preview() is not used here, since it would wait until the listing has ended and leave
    // nothing to cancel.
    page.d_previewButton->click();
    KRPreviewDialog* dialog = KRPreviewDialog::of(page.profile());
    ASSERT_NE(dialog, nullptr);
    // No events have been waited for since the click, so the listing is still under way.
    EXPECT_TRUE(dialog->isListing());
    EXPECT_TRUE(dialog->cancelButton()->isVisible());
    saveScreenshot(*dialog, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("preview_connecting"));
    dialog->cancelButton()->click();
    // The dialog ends with the click itself and does not wait for the connection's thread to stop.
    EXPECT_TRUE(dialog->isFinished());
    EXPECT_TRUE(dialog->statusText().startsWith(QStringLiteral("Cancelled: the list is incomplete.")))
        << dialog->statusText().toStdString();
    // The thread ends some time after the click. Only once none is left, and the events it had
    // already posted have been handled, does an empty list show that late results are dropped.
    ASSERT_TRUE(waitUntil([] { return KRBrowserConnection::runningThreads() == 0; }, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog->model()->rowCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(daemon.modulePath("files") + "/cancelled"));
}

// The dialog with a list, at the normal and a large font: laid out, nothing clipped.
TEST_F(PreviewDialogTest, TheDialogIsLaidOutAtNormalAndLargeFont)
{
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-preview-shot");
    const std::string served = daemon.modulePath("files") + "/photos";
    // The list gets all three kinds of row: new files in a folder, notes.txt replacing an older
    // one, and two files that exist only on the server and would be deleted. The long name is
    // there to strain the layout.
    for (const char* name : { "2024/beach.jpg", "2024/family dinner with a rather long name.jpg", "notes.txt" })
        writeFile(local / name, std::string(3000, 'x'), kNew);
    writeFile(served + "/notes.txt", "old", kOld);
    for (const char* name : { "2023/old-1.jpg", "2023/old-2.jpg" })
        writeFile(served + "/" + name, std::string(120000, 'y'), kOld);
    // Everything inside runs once for each font size, with a page of its own each time. A failed
    // ASSERT leaves only the current round.
    atNormalAndLargeFont([&](const QString& suffix) {
        KRProfileView& page = addProfile();
        fillForDaemon(page, daemon.port(), QStringLiteral("/files/photos"), local.path(), KRSyncMode::Upload);
        if (!page.d_propagateDeletionButton->isChecked())
            page.d_propagateDeletionButton->click();
        KRPreviewDialog* dialog = preview(page);
        ASSERT_NE(dialog, nullptr);
        saveScreenshot(*dialog, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("preview") + suffix);
        expectNothingClipped(*dialog);
        dialog->close();
        // The closed dialog is really deleted before the next round, so the pictures and checks
        // there are of a new dialog.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
}

// The deletion question: "Preview…" runs its action and the question stays open and answerable.
TEST(DeletionQuestion, PreviewLeavesTheQuestionOpen)
{
    int previews = 0;
    const KRQuestion question { "The mirror of “Photos” stopped before deleting",
        "The mirror would delete 900 of 1000 entries on the server, more than the 500 allowed; nothing was deleted.",
        "Delete anyway", "Cancel", KRAlertPresenter::secondButton, true };
    // The extra button comes with its own action and is not one of the question's two answers.
    std::unique_ptr<QMessageBox> box
        = KRAppDelegate::questionBox(nullptr, question, { QStringLiteral("Preview…"), [&previews] { ++previews; } });
    // open() returns at once, where exec() would block until the question is answered, so the test
    // can press the buttons itself.
    box->open();
    QApplication::processEvents();
    saveScreenshot(*box, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("deletion_question"));
    QPushButton* previewButton = nullptr;
    QPushButton* deleteButton = nullptr;
    // The buttons are told apart by their texts, so these must match the question and the extra
    // action given above.
    for (QPushButton* button : box->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Preview…"))
            previewButton = button;
        if (button->text() == QStringLiteral("Delete anyway"))
            deleteButton = button;
    }
    ASSERT_NE(previewButton, nullptr);
    ASSERT_NE(deleteButton, nullptr);
    previewButton->click();
    QApplication::processEvents();
    EXPECT_EQ(previews, 1);
    EXPECT_TRUE(box->isVisible()) << "the question stays";
    // The preview must not count as an answer, or whoever asked would take it for a choice between
    // the two.
    EXPECT_EQ(box->clickedButton(), nullptr);
    deleteButton->click();
    EXPECT_FALSE(box->isVisible());
    // Delete anyway is the question's first button, so answerOf must translate the click into
    // firstButton.
    EXPECT_EQ(KRAppDelegate::answerOf(*box), KRAlertPresenter::firstButton);
}

} // namespace
} // namespace kestrune::test
