// Profiles set up and run from their page against the real peers on loopback: the rsync daemon
// for Upload, Download, Backup with snapshots and Stop; sshd for an Upload with a pasted ed25519
// key. The page's controls are typed into and clicked as a user would.
#include "page_fixture.h"
#include "profiles/backup_schedule.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/rsync_daemon.h"
#include "support/ssh_server.h"
#include "support/tree.h"
#include "sync/sync_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <filesystem>

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

// Drives profile pages through their widgets while a real sync manager does the work against
// servers on loopback. SetUp replaces the page controller with one built on that manager and
// answers its folder and key dialogs from queues. A test then adds a page, types into its fields,
// clicks Start and waits for outcomes, which the manager's harness gathers across runs, before it
// compares the served and local files and the page's texts. Outcome and page are awaited
// separately, so a test waits for the button to read Start again before it uses the page further.
class PageRunTest : public PageTest {
protected:
    // The manager has to exist before the controller, which receives a reference to it. The base
    // class's set-up comes earlier still, since the controller built here takes the place of an
    // existing one.
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        PageTest::SetUp();
        run = std::make_unique<ManagerUnderTest>(clock);
        // The page's requests go to the real manager from here on.
        controller = std::make_unique<KRProfileController>(KRProfileController::Dependencies {
            profiles, *run->manager, &loginItem, [this] { return window.get(); }, {} });
        // With the queue empty the answer is an empty path, so a dialog the test did not expect
        // neither blocks nor picks a folder.
        controller->chooseFolder
            = [this](QWidget*, const QString&) { return chosenFolders.empty() ? QString() : takeFirst(chosenFolders); };
        // Only the key is replaced; the passphrase goes back as the page handed it over, so it has
        // to be on the page before the key button is clicked. An empty queue answers with no value
        // at all.
        controller->askPrivateKey
            = [this](QWidget*, const KRPrivateKeyDialog::Answer& current) -> std::optional<KRPrivateKeyDialog::Answer> {
            if (pastedKeys.empty())
                return std::nullopt;
            return KRPrivateKeyDialog::Answer { takeFirst(pastedKeys), current.passphrase };
        };
    }

    void TearDown() override
    {
        // googletest calls TearDown even when SetUp ended early, so the manager may never have
        // been made.
        if (run)
            run->manager->stopAllTasks();
        PageTest::TearDown();
        // Released last, because the controller was built on this manager and the base class's
        // clean-up may still use it.
        run.reset();
    }

    // Sends real key events after clearing the old text. Setting the text directly would not emit
    // textEdited and would bypass the field's validator. An empty text sends no keys and leaves
    // the field cleared.
    static void fill(QLineEdit* field, const QString& text)
    {
        field->clear();
        field->setFocus();
        QTest::keyClicks(field, text);
    }

    // Fills an empty page for the daemon as a user would, with the mode given.
    void fillForDaemon(KRProfileView& view, int port, const QString& remote, const std::string& local, KRSyncMode mode,
        const QString& user = QStringLiteral("anna"))
    {
        // The button is a toggle, so it is clicked only when SSH is on; a click without the check
        // could switch SSH on instead.
        if (view.d_usingSSHButton->isChecked())
            view.d_usingSSHButton->click();
        fill(view.d_serverText, QStringLiteral("127.0.0.1"));
        fill(view.d_usernameText, user);
        fill(view.d_remoteDirText, remote);
        fill(view.d_localDirText, QString::fromStdString(local));
        fill(view.d_portText, QString::number(port));
        // The mode's numeric value is the index into the page's choices, so the order of the
        // buttons and of the enumeration must stay the same.
        view.d_modeChoices[size_t(mode)]->click();
    }

    // The button's text serves as the sign that the run is over for the page: it reads Stop from
    // the click on Start until the profile is released. Returns false when the time runs out, so
    // callers assert on it.
    bool waitForPageUnlocked(KRProfileView& view, int timeoutMs = 60000)
    {
        return waitUntil([&] { return view.d_startStopButton->text() == QStringLiteral("Start"); }, timeoutMs);
    }

    // Declared before the manager that is built on it, so it is destroyed after it. Tests change
    // it while the manager is in use, and the manager sees the new time.
    SettableClock clock;
    std::unique_ptr<ManagerUnderTest> run;
};

// The download fetches what the upload has just stored, so the second half depends on the first
// and the original folder is the measure for both.
TEST_F(PageRunTest, UploadAndDownloadFromThePage)
{
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-page-upload");
    writeFile(local / "a.txt", "alpha", 1400000000);
    writeFile(local / "docs/b.txt", randomBytes(300000, 7), 1400000100);

    KRProfileView& upload = addProfile();
    // The first part of the remote folder is the daemon's module and the rest a folder inside it,
    // so the files arrive in mirror below the folder served as "files".
    fillForDaemon(upload, daemon.port(), QStringLiteral("/files/mirror/"), local.path(), KRSyncMode::Upload);
    EXPECT_EQ(upload.d_portText->text(), QString::number(daemon.port()));
    ASSERT_TRUE(upload.d_startStopButton->isEnabled());
    upload.d_startStopButton->click();
    // Checked without waiting: the click itself must turn the button to Stop and lock the fields,
    // before the run has reported anything.
    EXPECT_EQ(upload.d_startStopButton->text(), QStringLiteral("Stop"));
    EXPECT_FALSE(upload.d_localDirText->isEnabled());
    ASSERT_TRUE(run->waitForOutcomes(1));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("DONE")) << run->manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(daemon.modulePath("files") + "/mirror")), "");
    ASSERT_TRUE(waitForPageUnlocked(upload));
    EXPECT_TRUE(upload.d_localDirText->isEnabled());
    // The balloon names files without their folders, so docs/b.txt appears as 'b.txt'.
    EXPECT_EQ(run->status.balloons.last(), QStringLiteral("Uploaded 'a.txt', and 'b.txt'"));
    // What was typed is what is stored.
    KRProfile stored(upload.profile().d_id());
    stored.loadFromDefaults();
    // The slash typed at the end is gone in the stored form, while the one in front is kept.
    EXPECT_EQ(stored.d_remoteDir(), QStringLiteral("/files/mirror"));
    EXPECT_EQ(stored.d_port(), daemon.port());
    EXPECT_FALSE(stored.d_usingSSH());

    TempDir parent("kestrune-page-download");
    // Neither "new" nor "copy" exists yet, so the download has to create both levels.
    const std::string copy = parent / "new/copy";
    KRProfileView& download = addProfile();
    fillForDaemon(download, daemon.port(), QStringLiteral("/files/mirror"), copy, KRSyncMode::Download);
    download.d_startStopButton->click();
    // Outcomes add up over the test; the second run is complete when there are two, not one more
    // wait for the first.
    ASSERT_TRUE(run->waitForOutcomes(2));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("DONE")) << run->manager->d_message().toStdString();
    EXPECT_TRUE(fs::is_directory(copy + "/.kestrune"));
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(copy)), "");
    ASSERT_TRUE(waitForPageUnlocked(download));
    EXPECT_EQ(run->status.balloons.last(), QStringLiteral("Downloaded 'a.txt', and 'b.txt'"));
    EXPECT_TRUE(alerts.alerts.empty());
}

// A run that cannot connect, then a good one: the page shows the failure with "Show log", then
// the success, and a page made anew from the stored profile shows the same.
TEST_F(PageRunTest, TheLastRunLineShowsAFailureThenASuccessAcrossAReload)
{
    // The engine's records go to a receiver, as in the program, so failures carry their bare text.
    LogCapture log;
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-page-health");
    writeFile(local / "a.txt", "alpha");

    KRProfileView& page = addProfile();
    EXPECT_EQ(page.d_lastRunLabel->text(), QStringLiteral("No backup yet")) << "a new profile is a Backup";
    // isHidden looks at the link's own state. isVisible would also be false merely because the
    // page around it is not on the screen.
    EXPECT_TRUE(page.d_showLogLink->isHidden());
    // No server listens on the port picked here, so each attempt is refused at once.
    fillForDaemon(page, pickFreeLoopbackPort(), QStringLiteral("/files/health"), local.path(), KRSyncMode::Upload);
    // The retries come at once on the test's clock, a little ahead of the page's.
    clock.fixedSeconds = rsync::Clock::system().nowSeconds();
    page.d_startStopButton->click();
    // Each of the first three failures is followed by a step of the clock, 11, 12 and then 13
    // seconds, which makes the next attempt due. The step must come after the outcome, since the
    // wait for a retry starts there. The fourth failure ends the run, stamped at most about 36
    // seconds ahead, which still reads as "just now".
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(run->waitForOutcomes(attempt));
        clock.fixedSeconds += 10 + attempt;
    }
    ASSERT_TRUE(run->waitForOutcomes(4));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("SOCKET_CONNECT"));
    ASSERT_TRUE(waitForPageUnlocked(page));
    // Copied now, because the next run gives the manager a new message and the stored history is
    // compared with this one at the end.
    const QString reason = run->manager->d_message();
    EXPECT_TRUE(reason.startsWith(QStringLiteral("Failed to connect to '127.0.0.1:"))) << reason.toStdString();
    const QString failure = QStringLiteral("Last run failed just now: ") + reason;
    EXPECT_EQ(page.d_lastRunLabel->text(), failure);
    EXPECT_FALSE(page.d_showLogLink->isHidden());
    int logRequests = 0;
    QObject::connect(&page, &KRProfileView::showLogRequested, [&] { ++logRequests; });
    // Stands in for a click on the link's words, whose position inside the label depends on the
    // font.
    emit page.d_showLogLink->linkActivated(QStringLiteral("log"));
    EXPECT_EQ(logRequests, 1);
    screenshot(page, QStringLiteral("page_last_run_failed"));

    const QString id = page.profile().d_id();
    {
        // The page is made from this profile, so the profile is declared first and destroyed last.
        // The inner scope ends both before the original page runs again.
        const std::unique_ptr<KRProfile> stored = KRProfile::initWithID(id);
        const std::unique_ptr<KRProfileView> reloaded(controller->createPage(*stored));
        EXPECT_EQ(reloaded->d_lastRunLabel->text(), failure);
        EXPECT_FALSE(reloaded->d_showLogLink->isHidden());
    }

    // The time held for the retries is given up before the good run, whose line is expected to say
    // today.
    clock.fixedSeconds = 0;
    fill(page.d_portText, QString::number(daemon.port()));
    page.d_startStopButton->click();
    // Four failed attempts came before, so the good run is the fifth outcome.
    ASSERT_TRUE(run->waitForOutcomes(5));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("DONE")) << run->manager->d_message().toStdString();
    ASSERT_TRUE(waitForPageUnlocked(page));
    // The time of day in the middle varies from run to run, so the line is checked at its start
    // and its end.
    EXPECT_TRUE(page.d_lastRunLabel->text().startsWith(QStringLiteral("Last run: today ")))
        << page.d_lastRunLabel->text().toStdString();
    EXPECT_TRUE(page.d_lastRunLabel->text().endsWith(QStringLiteral(" (1 file)")));
    EXPECT_TRUE(page.d_showLogLink->isHidden());
    const std::unique_ptr<KRProfile> stored = KRProfile::initWithID(id);
    const std::unique_ptr<KRProfileView> reloaded(controller->createPage(*stored));
    // The reloaded page is compared with the live one and not with a fixed text, which shows that
    // the file count and the time were stored too.
    EXPECT_EQ(reloaded->d_lastRunLabel->text(), page.d_lastRunLabel->text());
    EXPECT_TRUE(reloaded->d_showLogLink->isHidden());
    EXPECT_EQ(stored->d_runHistory().lastFailureText, reason) << "the failure stays on record";
    screenshot(page, QStringLiteral("page_last_run_succeeded"));
}

// A module without "auth users" takes no log-in, so the page starts with the user name left empty;
// a module that wants one refuses the empty name, and the daemon's words reach the user.
TEST_F(PageRunTest, AnEmptyUserNameServesModulesWithoutLogIn)
{
    // A module given by name alone has no log-in; the second one also has a user and a password.
    RsyncDaemon daemon({ { "open" }, { "locked", "anna", "secret" } });
    writeFile(daemon.modulePath("open") + "/a.txt", "alpha", 1400000000);
    writeFile(daemon.modulePath("open") + "/docs/b.txt", randomBytes(70000, 3), 1400000100);
    TempDir parent("kestrune-page-nouser");

    KRProfileView& open = addProfile();
    // The module's name alone, without a slash in front or a folder behind it, stands for the
    // whole module.
    fillForDaemon(open, daemon.port(), QStringLiteral("open"), parent / "open", KRSyncMode::Download, QString());
    ASSERT_TRUE(open.d_startStopButton->isEnabled());
    EXPECT_TRUE(open.d_remoteDirButton->isEnabled());
    open.d_startStopButton->click();
    ASSERT_TRUE(run->waitForOutcomes(1));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("DONE")) << run->manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(daemon.modulePath("open")), snapshotTree(parent / "open")), "");
    ASSERT_TRUE(waitForPageUnlocked(open));

    KRProfileView& locked = addProfile();
    fillForDaemon(locked, daemon.port(), QStringLiteral("locked"), parent / "locked", KRSyncMode::Download, QString());
    // The password is the right one, so the refusal can come only from the missing user name.
    fill(locked.d_passwordText, QStringLiteral("secret"));
    locked.d_startStopButton->click();
    ASSERT_TRUE(run->waitForOutcomes(2));
    EXPECT_NE(run->outcomes.last(), QStringLiteral("DONE"));
    EXPECT_TRUE(run->manager->d_message().contains(
        QStringLiteral("auth failed on module locked; check the user name and the password")))
        << run->manager->d_message().toStdString();
    ASSERT_TRUE(waitForPageUnlocked(locked));
}

// Two runs in different hours must leave two folders, the older one untouched, with "latest" moved
// to the newer.
TEST_F(PageRunTest, BackupWithSnapshotsTwiceGivesTwoDatedFolders)
{
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-page-backup");
    writeFile(local / "same.txt", "unchanged", 1400000000);
    writeFile(local / "edit.txt", "first", 1400000000);
    makeDirs(daemon.modulePath("files") + "/backup");

    // Snapshots and watching are set on the profile itself, before the page's fields are filled.
    // With watching on, Start runs a backup at once and does not wait for the schedule.
    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_snapshot(true);
        p.setD_monitoring(true);
    });
    fillForDaemon(view, daemon.port(), QStringLiteral("/files/backup"), local.path(), KRSyncMode::AutoUpload);
    // Also confirms that the mode's value picks the button with the right words.
    EXPECT_EQ(view.d_modeChoices[size_t(KRSyncMode::AutoUpload)]->text(), QStringLiteral("Auto Upload"));
    // The snapshot folder is named by year, month and day, and hour, so 09:30 on 3 March 2014
    // gives 2014-0303-09. The minutes are left out, which is why the second run is set to 10:05; a
    // time before ten would give the same name again.
    clock.setLocal("2014-03-03 09:30");
    view.d_startStopButton->click();
    ASSERT_TRUE(run->waitForOutcomes(1));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("DONE")) << run->manager->d_message().toStdString();
    // A Backup profile stays started until it is stopped.
    EXPECT_EQ(view.d_startStopButton->text(), QStringLiteral("Stop"));
    view.d_startStopButton->click();
    ASSERT_TRUE(waitForPageUnlocked(view, 20000));

    // Both the length, 6 bytes instead of 5, and the time differ from the first version, so
    // rsync's comparison by size and time sees the change.
    writeFile(local / "edit.txt", "second", 1400000500);
    clock.setLocal("2014-03-03 10:05");
    view.d_startStopButton->click();
    // Counts the successes and not the outcomes as a whole, so a message caused by the Stop in
    // between cannot be taken for the second backup.
    ASSERT_TRUE(waitUntil([&] { return run->outcomes.count(QStringLiteral("DONE")) >= 2; }, 60000))
        << run->outcomes.join(QLatin1Char(' ')).toStdString();
    const std::string served = daemon.modulePath("files") + "/backup";
    EXPECT_EQ(readFile(served + "/2014-0303-09/edit.txt"), "first");
    EXPECT_EQ(readFile(served + "/2014-0303-10/edit.txt"), "second");
    // The link holds the bare folder name, relative to its own place, so it stays right however
    // the client reaches the module.
    EXPECT_EQ(fs::read_symlink(served + "/latest").string(), "2014-0303-10");
    view.d_startStopButton->click();
    ASSERT_TRUE(waitForPageUnlocked(view, 20000));
}

// "Back up now" on a started Backup page: one full backup at once, a snapshot like a scheduled one,
// and the schedule as it was.
TEST_F(PageRunTest, BackUpNowRunsOneBackupAndLeavesTheScheduleAlone)
{
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-page-now");
    writeFile(local / "note.txt", "now", 1400000000);
    makeDirs(daemon.modulePath("files") + "/backup");

    // An hourly schedule at second 0 falls due on the full hour, and watching is left off so that
    // Start itself transfers nothing.
    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_snapshot(true);
        p.setD_backupFlag(KRBackupSchedule::hourlyBit);
        p.setD_backupSecond(0);
    });
    fillForDaemon(view, daemon.port(), QStringLiteral("/files/backup"), local.path(), KRSyncMode::Backup);
    // The snapshot's name comes from the manager's clock, which never reaches the next backup.
    clock.setLocal("2014-03-03 09:30");
    view.d_startStopButton->click();
    KRProfile& profile = view.profile();
    ASSERT_TRUE(profile.d_isRunning());
    EXPECT_FALSE(profile.d_monitoring());
    const int64_t next = profile.d_nextBackupTime();
    // Without this check the later comparison would also pass for a profile that had no schedule
    // at all.
    ASSERT_NE(next, 0);
    EXPECT_TRUE(view.d_nextBackupLabel->text().startsWith(QStringLiteral("Next backup: ")))
        << view.d_nextBackupLabel->text().toStdString();
    EXPECT_TRUE(run->outcomes.isEmpty()) << "Backup without watching runs nothing at Start";

    ASSERT_TRUE(view.d_backUpNowButton->isEnabled());
    view.d_backUpNowButton->click();
    ASSERT_TRUE(run->waitForOutcomes(1));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("DONE")) << run->manager->d_message().toStdString();
    const std::string served = daemon.modulePath("files") + "/backup";
    EXPECT_EQ(readFile(served + "/2014-0303-09/note.txt"), "now");
    EXPECT_EQ(fs::read_symlink(served + "/latest").string(), "2014-0303-09");
    EXPECT_EQ(profile.d_nextBackupTime(), next) << "the schedule is not moved";
    EXPECT_TRUE(profile.d_isRunning()) << "the profile stays on its schedule";
    // The list holds pointers, so this compares identity: the manager still keeps this very
    // profile, and keeps it once.
    EXPECT_EQ(run->manager->d_backupProfiles(), std::vector<KRProfile*> { &profile });
    EXPECT_EQ(view.d_startStopButton->text(), QStringLiteral("Stop"));
    view.d_startStopButton->click();
    ASSERT_TRUE(waitForPageUnlocked(view, 20000));
    EXPECT_FALSE(profile.wasArmed());
}

// A stop in the middle of a file must end as a cancellation, without an alert and without a
// partial file that could pass for the real one.
TEST_F(PageRunTest, StopDuringALongTransfer)
{
    RsyncDaemon daemon({ { "files" } });
    TempDir local("kestrune-page-stop");
    // 8 << 20 is 8388608 bytes, enough with the upload limit set below to keep the transfer going
    // until Stop is clicked.
    writeFile(local / "big.bin", randomBytes(8 << 20, 3), 1400000000);
    KRProfileView& view = addProfile();
    fillForDaemon(view, daemon.port(), QStringLiteral("/files/slow"), local.path(), KRSyncMode::Upload);
    fill(view.d_uploadLimitText, QStringLiteral("200"));
    view.d_startStopButton->click();
    ASSERT_TRUE(waitUntil([&] { return run->manager->d_isSyncing(); }, 20000));
    // qWait keeps the event loop running, so the transfer moves on during the pause; a plain sleep
    // would hold up events on this thread.
    QTest::qWait(1500);
    view.d_startStopButton->click();
    ASSERT_TRUE(run->waitForOutcomes(1, 20000));
    EXPECT_EQ(run->outcomes.last(), QStringLiteral("RSYNC_CANCEL"));
    ASSERT_TRUE(waitForPageUnlocked(view, 20000));
    EXPECT_TRUE(run->status.balloons.contains(QStringLiteral("Operation cancelled")));
    EXPECT_TRUE(alerts.alerts.empty()) << "a stop is not an error";
    EXPECT_FALSE(fs::exists(daemon.modulePath("files") + "/slow/big.bin")) << "no half file under its name";
}

TEST_F(PageRunTest, UploadOverSshWithAPastedEd25519Key)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    // Password log-in is switched off, so a wrong or unused key cannot be hidden by the password
    // field's text.
    SshServer server(SshServerOptions { .password = false, .publicKey = true });
    const std::string key = server.addKey("ed25519", "key words", false);
    AccountFolder remote;
    remote.handOver();
    TempDir local("kestrune-page-ssh");
    writeFile(local / "over-ssh.txt", "secure", 1400000000);

    KRProfileView& view = addProfile();
    // A new profile starts with SSH on, which is why this test fills the fields itself: the daemon
    // helper would switch it off.
    ASSERT_TRUE(view.d_usingSSHButton->isChecked());
    fill(view.d_serverText, QStringLiteral("127.0.0.1"));
    fill(view.d_usernameText, QString::fromLatin1(SshServer::kUser));
    // These are the words the key was made with; the page's password field doubles as the key's
    // passphrase.
    fill(view.d_passwordText, QStringLiteral("key words"));
    // Shell characters in the folder name reach the server as they are typed.
    const std::string folder = "it's $HOME; a `copy` & (more)";
    fill(view.d_remoteDirText, QString::fromStdString(remote / folder));
    fill(view.d_localDirText, QString::fromStdString(local.path()));
    fill(view.d_portText, QString::number(server.port()));
    view.d_modeChoices[size_t(KRSyncMode::Upload)]->click();
    pastedKeys.push_back(QString::fromStdString(key));
    view.d_privateKeyButton->click();
    // The button stays checked when the key was accepted. If not, the first alert's text is
    // printed, with a guard for the case that there is none.
    ASSERT_TRUE(view.d_privateKeyButton->isChecked())
        << (alerts.alerts.empty() ? "" : alerts.alerts[0].text.toStdString());
    view.d_startStopButton->click();
    ASSERT_TRUE(run->waitForOutcomes(1));
    ASSERT_EQ(run->outcomes.last(), QStringLiteral("DONE")) << run->manager->d_message().toStdString();
    // The parentheses join the folder and file names first, so the odd name is one path below the
    // remote folder and is looked up literally.
    EXPECT_EQ(readFile(remote / (folder + "/over-ssh.txt")), "secure");
    ASSERT_TRUE(waitForPageUnlocked(view));
    EXPECT_EQ(run->status.balloons.last(), QStringLiteral("Uploaded 'over-ssh.txt'"));
    EXPECT_NE(server.logText().find("Accepted publickey"), std::string::npos) << "logged in with the key";
}

} // namespace
} // namespace kestrune::test
