// The sync manager end to end against a real rsync daemon: profiles started through perform(),
// snapshots with hard links and "latest", retention, retries, stopping, and the texts the user
// sees.
#include "../profiles/scripted_alerts.h"
#include "profiles/settings_store.h"
#include "profiles/util.h"
#include "rsync/socket_io.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/rsync_daemon.h"
#include "support/ssh_server.h"
#include "support/tree.h"
#include "sync/restore_undo.h"
#include "sync/snapshot_listing.h"
#include "sync/snapshot_pins.h"
#include "sync_fixture.h"

#include <QAbstractItemModel>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrune::test;

namespace {

// Gives a test its own rsync daemon with one module, alerts answered from a script, and a clock
// the test can hold still. Tests build their ManagerUnderTest inside the body, so the manager is
// destroyed before these members. That order matters because the manager keeps a pointer to the
// clock and raises its alerts through the presenter set here.
class SyncManagerTest : public ::testing::Test {
protected:
    // GoogleTest skips the body when this ends in a skip or a fatal failure, so the body can rely
    // on `daemon` being there. The presenter is process-wide state and gets the address of a
    // fixture member, which ties this call to the one in TearDown().
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        daemon = std::make_unique<RsyncDaemon>(std::vector<DaemonModule> { { "files" } });
        KRUtil::setAlertPresenter(&alerts);
    }

    // Runs after the test body, when its local managers and profiles are gone but `alerts` still
    // exists. Without the reset the process-wide presenter would point into a destroyed fixture as
    // soon as the next test begins.
    void TearDown() override { KRUtil::setAlertPresenter(nullptr); }

    // A daemon profile for `local` and the module's folder `remote` ("/files/...").
    std::unique_ptr<KRProfile> makeProfile(int mode, const std::string& local, const std::string& remote)
    {
        // The counter goes up first, so a test's profiles are "1", "2" and so on. Settings are
        // stored and reloaded by this id, so two profiles of one test must not share it.
        // GoogleTest makes a new fixture for each test, which starts the numbering at 1 again.
        auto profile = std::make_unique<KRProfile>(QStringLiteral("%1").arg(++profiles));
        profile->setD_mode(mode);
        profile->setD_server(QStringLiteral("127.0.0.1"));
        profile->setD_port(daemon->port());
        profile->setD_usingSSH(false);
        profile->setD_localDir(QString::fromStdString(local));
        profile->setD_remoteDir(QString::fromStdString(remote));
        return profile;
    }

    // Maps a path inside the module to its place on disk, so that a test can look at the server's
    // side without the protocol: the remote folder "/files/mirror" is served("mirror"). With no
    // argument it is the module's root, without a trailing slash.
    std::string served(const std::string& relative = "") const
    {
        return daemon->modulePath("files") + (relative.empty() ? "" : "/" + relative);
    }

    std::unique_ptr<RsyncDaemon> daemon;
    ScriptedAlerts alerts;
    // Runs on real time until a test calls setLocal() or writes fixedSeconds; writing 0 there
    // returns it to real time.
    SettableClock clock;
    int profiles = 0;
};

// Three runs on one manager: an upload, the same upload with nothing left to send, and a download
// of the result into a folder holding a stray file. The outcomes pile up over the runs, so the
// waits ask for 1, 2 and 3 finished runs in all.
TEST_F(SyncManagerTest, UploadAndDownloadProfilesMirrorTheirFoldersAndStop)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-upload");
    // The files get fixed modification times. rsync takes a file of equal size and time as
    // unchanged, which is what leaves the second upload nothing to do.
    writeFile(local / "a.txt", "alpha", 1400000000);
    writeFile(local / "docs/b.txt", std::string(200000, 'b'), 1400000100);

    auto upload = makeProfile(KRProfile::Upload, local.path(), "/files/mirror");
    upload->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, upload.get()));
    ASSERT_TRUE(run.waitForOutcomes(1)) << "the upload did not finish";
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(served("mirror"))), "");
    EXPECT_FALSE(upload->d_isRunning()) << "a one-time profile stops with its run";
    // The notice names files without their folder: docs/b.txt appears as 'b.txt'.
    EXPECT_EQ(run.status.balloons.last(), "Uploaded 'a.txt', and 'b.txt'");
    EXPECT_EQ(run.status.messages.last(), QString::fromStdString(local.path()) + " uploaded");
    EXPECT_TRUE(run.status.messages.contains(QStringLiteral("Connecting to 127.0.0.1:%1...").arg(daemon->port())));
    EXPECT_FALSE(run.power->held) << "the power lock goes with the last task";
    // Counts attempts to take the lock, not the time it is held, so one run must ask exactly once.
    EXPECT_EQ(run.power->acquired, 1);

    // Nothing to do: a manual run says so.
    upload->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, upload.get()));
    ASSERT_TRUE(run.waitForOutcomes(2));
    // The same request as before but a different notice: with no file sent there are no names to
    // list, so the text speaks of the folder instead.
    EXPECT_EQ(run.status.balloons.last(), "Remote dir '/files/mirror' is up-to-date");

    TempDir copy("kestrune-download");
    // The working folder exists only on the local side. The checks below expect it to survive a
    // download that propagates deletions, to be left out of the "Deleted" text and not to count as
    // a difference between the trees.
    makeDirs(copy / ".kestrune");
    writeFile(copy / "stale.txt", "gone soon");
    auto download = makeProfile(KRProfile::Download, copy.path(), "/files/mirror");
    download->setD_propagateDeletion(true);
    // The one local entry goes: more than half, so allowed by the profile's own limit.
    download->setD_maxDelete(1);
    download->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Download, download.get()));
    ASSERT_TRUE(run.waitForOutcomes(3));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(served("mirror")), snapshotTree(copy.path())), "");
    EXPECT_EQ(run.status.balloons.last(), "Downloaded 'a.txt', and 'b.txt'; Deleted 'stale.txt'");
    EXPECT_EQ(run.status.messages.last(), QString::fromStdString(copy.path()) + " downloaded");
    EXPECT_FALSE(download->d_isRunning());
}

// A mirror that would delete most of the server's folder stops before deleting and asks once
// with the numbers; "Delete anyway" runs it again without the limit, "Cancel" leaves everything.
TEST_F(SyncManagerTest, AMirrorThatWouldDeleteMostOfTheServerAsksFirst)
{
    // The loop goes through two runs that stop at the deletion limit, and the second answer sets
    // off a third run without it. Cancel has to come first: it leaves the server as it was apart
    // from the copied new file, while "Delete anyway" uses up the files both passes need.
    ManagerUnderTest run(clock);
    // Ten files on the server against f0 and new.txt locally means f1 to f9 would go: 9 deletions.
    // The 5 allowed fit half the entries rounded down, in the first pass from 10 entries and in
    // the second from 11, since new.txt has arrived by then.
    for (int i = 0; i < 10; ++i)
        writeFile(served("guard/f" + std::to_string(i)), "x", 1400000000);
    TempDir local("kestrune-guard");
    writeFile(local / "f0", "x", 1400000000);
    writeFile(local / "new.txt", "new", 1400000000);
    auto upload = makeProfile(KRProfile::Upload, local.path(), "/files/guard");
    upload->setD_propagateDeletion(true);
    // "Preview…" beside the answers asks the user interface for the profile's preview.
    alerts.pressExtra = true;
    // Collects the profiles passed with the signal, so the loop can check that the preview is
    // asked for the profile in question and not merely that some signal came.
    std::vector<KRProfile*> previews;
    QObject::connect(run.manager.get(), &KRSyncManager::previewRequested,
        [&previews](KRProfile* profile) { previews.push_back(profile); });

    for (const int answer : { KRAlertPresenter::secondButton, KRAlertPresenter::firstButton }) {
        SCOPED_TRACE(answer == KRAlertPresenter::firstButton ? "Delete anyway" : "Cancel");
        alerts.answer = answer;
        // Both counts are taken before the run because the recorded lists keep growing over the
        // passes. The second pass starts with one question and one outcome already there and waits
        // for the second of each.
        const size_t asked = alerts.questions.size();
        const qsizetype before = run.outcomes.size();
        // The profile is one-time and stops with its run, so it is started again for each pass.
        upload->start(clock);
        run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, upload.get()));
        ASSERT_TRUE(run.waitForOutcomes(before + 1));
        EXPECT_EQ(run.outcomes.last(), "DELETE_LIMIT");
        // The end of the run and the question are waited for separately, so the test does not
        // depend on the question having been recorded by the time taskFinished is emitted.
        ASSERT_TRUE(waitUntil([&] { return alerts.questions.size() > asked; }, 10000));
        const ScriptedAlerts::Shown& question = alerts.questions.back();
        EXPECT_TRUE(question.message.contains(QStringLiteral("stopped before deleting")))
            << question.message.toStdString();
        // The second time, the new file copied the first time is on the server too.
        const QString numbers = QStringLiteral("The mirror would delete 9 of %1 entries on the server, more than the 5 "
                                               "allowed; nothing was deleted")
                                    .arg(asked == 0 ? 10 : 11);
        EXPECT_TRUE(question.text.startsWith(numbers)) << question.text.toStdString();
        EXPECT_EQ(question.firstLabel, "Delete anyway");
        EXPECT_EQ(question.secondLabel, "Cancel");
        EXPECT_EQ(alerts.extraLabels.back(), QStringLiteral("Preview…"));
        EXPECT_EQ(previews.back(), upload.get());
        // The default is the harmless answer, so confirming the dialog without reading it deletes
        // nothing.
        EXPECT_EQ(question.defaultButton, KRAlertPresenter::secondButton);
        EXPECT_TRUE(question.warning);
        EXPECT_TRUE(fs::exists(served("guard/f9"))) << "nothing deleted before the answer";
        EXPECT_EQ(readFile(served("guard/new.txt")), "new") << "what is new is copied";
        EXPECT_TRUE(alerts.alerts.empty()) << "the question replaces the failure alert";
    }
    // "Delete anyway": one more run, without the limit.
    ASSERT_TRUE(run.waitForOutcomes(3));
    // The third outcome needs no further perform() from the test: the two passes account for two,
    // and the manager starts the last run itself from the answer.
    EXPECT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(served("guard"))), "");
    EXPECT_FALSE(upload->d_deletionLimitLifted()) << "lifted for that one run only";
    // Still the two questions of the loop: the run without the limit goes through its 9 deletions
    // without asking again.
    EXPECT_EQ(alerts.questions.size(), 2u);
}

// A local folder that held a mounted drive at the last successful run and is now an empty folder
// of its parent's disk is the drive missing: the run fails naming it and deletes nothing.
TEST_F(SyncManagerTest, AnEmptyFolderWhereADriveWasMountedIsTakenForTheMissingDrive)
{
    // The first run succeeds with a tmpfs mounted on the folder and records that a drive was
    // there. The drive is then unmounted and the same upload repeated, with deletions on, so that
    // treating the empty folder as the source would wipe the server's copy.
    ManagerUnderTest run(clock);
    TempDir scratch("kestrune-mount");
    const std::string drive = scratch / "drive";
    makeDirs(drive);
    // Mounting needs privileges an ordinary test run lacks, so a refusal skips the test instead of
    // failing it.
    if (::mount("kestrune-test", drive.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    // Gone before the scratch folder, whatever the test comes to.
    struct Unmount {
        std::string path;
        // Locals are destroyed in reverse order, which puts this ahead of the scratch folder even
        // when an ASSERT leaves the body early. After the explicit unmount further down the call
        // merely fails, and its result is ignored. MNT_DETACH lets the unmount go through while
        // something still has the mount open.
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount { drive };
    // Both sides get the same names, sizes and times, so the first run has nothing to copy or
    // delete and serves to record the mount. The three server files are also what the second run
    // would remove if it went ahead.
    for (const char* name : { "a", "b", "c" }) {
        writeFile(drive + "/" + name, "x", 1400000000);
        writeFile(served(std::string("drive/") + name), "x", 1400000000);
    }
    auto upload = makeProfile(KRProfile::Upload, drive, "/files/drive");
    upload->setD_propagateDeletion(true);
    // Not the deletion limit: the folder itself stops the run.
    upload->setD_maxDelete(1000);
    // Stored under its id before the run, so that the profile can be loaded again below as a
    // separate object.
    upload->saveToDefaults();
    upload->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, upload.get()));
    ASSERT_TRUE(run.waitForOutcomes(1));
    EXPECT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_TRUE(upload->d_localMountPoint());
    // Reads the flag through a new object made from the stored settings. The check on `upload`
    // itself would pass even if the flag lived in memory only.
    EXPECT_TRUE(KRProfile::initWithID(upload->d_id())->d_localMountPoint()) << "kept across restarts";

    // Takes a, b and c away with the tmpfs and uncovers the empty folder made by makeDirs(). The
    // path still exists and is a folder, so a plain existence test would not notice the missing
    // drive.
    ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0);
    upload->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, upload.get()));
    ASSERT_TRUE(run.waitForOutcomes(2));
    // The limit of 1000 would have let the 3 deletions pass, so this code shows that the check of
    // the folder stopped the run.
    EXPECT_EQ(run.outcomes.last(), "RSYNC_LOCALDIR");
    EXPECT_EQ(run.manager->d_message().toStdString(),
        "The local folder '" + drive
            + "' is taken for a drive that is not mounted (it is empty and no drive is mounted there, while one was "
              "at the last successful run); mount it and try again");
    for (const char* name : { "a", "b", "c" })
        EXPECT_TRUE(fs::exists(served(std::string("drive/") + name))) << name;
}

// Names Linux allows arrive through a profile run, and the folders a run creates get the other
// side's permissions, in both directions.
TEST_F(SyncManagerTest, NamesLinuxAllowsAndFolderPermissionsCrossThroughProfileRuns)
{
    // The names go from the server into a new folder and from there back to a second server
    // folder. Comparing the two server folders at the end covers both directions at once.
    ManagerUnderTest run(clock);
    writeFile(served("odd/Maildir/cur/1234.M5P6.host:2,S"), "mail", 1400000000);
    writeFile(served("odd/logs/10:30:00.log"), "log", 1400000001);
    writeFile(served("odd/what?.jpg"), "photo", 1400000002);
    // The two folders get different modes, neither of them the usual 0755, so a folder created
    // with default permissions would show up in the comparison.
    ASSERT_EQ(::chmod(served("odd/Maildir").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(served("odd/logs").c_str(), 0750), 0);

    TempDir copy("kestrune-names");
    makeDirs(copy / ".kestrune");
    auto download = makeProfile(KRProfile::Download, copy.path(), "/files/odd");
    download->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Download, download.get()));
    ASSERT_TRUE(run.waitForOutcomes(1));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(served("odd")), snapshotTree(copy.path()), true, true), "");

    // Gives the top folder the same mode as its subfolder logs, so that the two can be compared
    // with each other after the upload.
    ASSERT_EQ(::chmod(copy.path().c_str(), 0750), 0);
    auto upload = makeProfile(KRProfile::Upload, copy.path(), "/files/back");
    upload->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, upload.get()));
    ASSERT_TRUE(run.waitForOutcomes(2));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(served("odd")), snapshotTree(served("back"))), "");
    struct stat top { };
    struct stat logs { };
    ASSERT_EQ(::stat(served("back").c_str(), &top), 0);
    ASSERT_EQ(::stat(served("back/logs").c_str(), &logs), 0);
    // Compares the two server folders with each other instead of with 0750, so the check holds
    // whatever the daemon does alike to both modes. The top folder is the one the run creates for
    // the profile itself, the other comes from the file list. The mask 07777 drops the file type
    // and keeps the permission bits.
    EXPECT_EQ(top.st_mode & 07777, logs.st_mode & 07777) << "both are 0750 locally";
}

// A remote folder typed for a new profile is made with the folders above it.
TEST_F(SyncManagerTest, AnUploadMakesItsMissingRemoteFolders)
{
    // None of backups, laptop and home exists in the new module. rsync by itself creates just the
    // last part of a missing destination, so the manager has to see to the folders above it.
    ManagerUnderTest run(clock);
    TempDir local("kestrune-upload");
    writeFile(local / "a.txt", "alpha", 1400000000);

    auto upload = makeProfile(KRProfile::Upload, local.path(), "/files/backups/laptop/home");
    upload->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, upload.get()));
    ASSERT_TRUE(run.waitForOutcomes(1)) << "the upload did not finish";
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(diffTrees(snapshotTree(local.path()), snapshotTree(served("backups/laptop/home"))), "");
    EXPECT_EQ(run.status.balloons.last(), "Uploaded 'a.txt'");
}

// Two scheduled uploads in different hours make two snapshots. The folder name comes from the
// local time with the minutes dropped: 2014-03-03 09:30 becomes 2014-0303-09 and 10:05 becomes
// 2014-0303-10. Two runs within one hour would share a folder, so the clock has to move between
// them.
TEST_F(SyncManagerTest, SnapshotBackupsHardLinkUnchangedFilesAndMoveLatest)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-backup");
    writeFile(local / "same.txt", "unchanged", 1400000000);
    writeFile(local / "edit.txt", "first", 1400000000);
    makeDirs(served("backup"));

    auto profile = makeProfile(KRProfile::Backup, local.path(), "/files/backup");
    profile->setD_snapshot(true);
    // Decides what the Backup order does next: with monitoring it begins with a full upload,
    // without it the profile is just registered. The automatic Upload requests below play the part
    // of the schedule.
    profile->setD_monitoring(false);
    profile->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Backup, profile.get()));
    EXPECT_EQ(run.manager->d_backupProfiles().size(), 1u);
    // Gives work that may have been posted a chance to reach the queue. Without this the check
    // that the queue is empty would prove little.
    QCoreApplication::processEvents();
    EXPECT_TRUE(run.manager->d_queue().empty()) << "without monitoring the first backup waits for the schedule";

    clock.setLocal("2014-03-03 09:30");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(1));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(run.status.messages.last(), "Snapshot created for " + QString::fromStdString(local.path()));

    // Both the size (5 to 6 bytes) and the time change, so rsync sends this file again. same.txt
    // is left alone and is therefore the one that may be linked.
    writeFile(local / "edit.txt", "second", 1400000500);
    clock.setLocal("2014-03-03 10:05");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(2));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();

    const std::string first = served("backup/2014-0303-09");
    const std::string second = served("backup/2014-0303-10");
    EXPECT_EQ(readFile(first + "/edit.txt"), "first");
    EXPECT_EQ(readFile(second + "/edit.txt"), "second");
    // Two paths with the same inode number in the served folder are one file on disk, so the
    // second snapshot stores same.txt without using space for it again.
    struct stat a { };
    struct stat b { };
    ASSERT_EQ(::stat((first + "/same.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((second + "/same.txt").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "an unchanged file is a hard link into the earlier snapshot";
    // The link holds a bare name, so it stays valid when the backup folder is moved or reached by
    // another path.
    EXPECT_EQ(fs::read_symlink(served("backup/latest")).string(), "2014-0303-10");
    EXPECT_EQ(profile->d_lastSnapshot(), QStringLiteral("2014-0303-10"));
    EXPECT_TRUE(profile->d_isRunning()) << "a Backup profile stays started";
}

// One good snapshot sets the marks at 2014-0303-09. Two uploads that fail on the local folder and
// one that is cancelled follow, and after each of them both the "latest" link and the profile's
// last snapshot must still name that first one. If either moved early, later runs would build on a
// snapshot that is not whole.
TEST_F(SyncManagerTest, LatestAndTheLastSnapshotMoveOnlyAfterACompleteUpload)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-vanish");
    writeFile(local / "f.txt", "data", 1400000000);
    makeDirs(served("snap"));
    auto profile = makeProfile(KRProfile::Backup, local.path(), "/files/snap");
    profile->setD_snapshot(true);
    profile->setD_monitoring(false);
    profile->start(clock);
    clock.setLocal("2014-03-03 09:30");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(1));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    ASSERT_EQ(fs::read_symlink(served("snap/latest")).string(), "2014-0303-09");

    const QString path = QString::fromStdString(local.path());
    // One way to spoil the local folder, with the text it must lead to. `snapshot` is the folder
    // name the run would have used at `time`, so the test can check that it was not created.
    struct Case {
        const char* name;
        std::function<void()> breakFolder;
        QString message;
        const char* time;
        const char* snapshot;
    };
    const std::vector<Case> cases = {
        { "the folder is gone (an unmounted drive)", [&] { fs::remove_all(local.path()); },
            "The local folder '" + path + "' does not exist", "2014-03-03 10:05", "2014-0303-10" },
        { "a file in its place",
            [&] {
                fs::remove_all(local.path());
                writeFile(local.path(), "not a folder");
            },
            "The local path '" + path + "' is not a folder", "2014-03-03 11:05", "2014-0303-11" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakFolder();
        // The first, good run has already recorded "Snapshot created for ..." and "Connecting to
        // ...". Looking only at what comes after this count keeps those texts from spoiling the
        // two checks below.
        const qsizetype messages = run.status.messages.size();
        // Started again for each case, so that a stop by an earlier failed run does not carry
        // over.
        profile->start(clock);
        clock.setLocal(c.time);
        run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
        // The size is read after perform() has returned. This counts right as long as perform()
        // does not finish a run before it returns; the outcome has to arrive while the wait runs
        // the event loop.
        ASSERT_TRUE(run.waitForOutcomes(run.outcomes.size() + 1));
        EXPECT_EQ(run.outcomes.last(), "SYNC_LOCAL_DIR");
        EXPECT_EQ(run.manager->d_message(), c.message);
        ASSERT_FALSE(alerts.alerts.empty());
        EXPECT_EQ(alerts.alerts.back().text, c.message) << "the user is told which folder is missing";
        const QStringList shown = run.status.messages.mid(messages);
        EXPECT_FALSE(shown.contains("Snapshot created for " + path));
        EXPECT_TRUE(shown.filter("Connecting to").isEmpty()) << "nothing is connected for a missing folder";
        EXPECT_EQ(fs::read_symlink(served("snap/latest")).string(), "2014-0303-09");
        EXPECT_FALSE(fs::exists(served(std::string("snap/") + c.snapshot)));
        EXPECT_EQ(profile->d_lastSnapshot(), QStringLiteral("2014-0303-09"));
        // Clears whichever state the case left, nothing at all or a file in the folder's place,
        // and writeFile() then makes the folder anew. The next case starts from the same tree.
        fs::remove_all(local.path());
        writeFile(local / "f.txt", "data", 1400000000);
    }

    // A cancelled snapshot upload leaves both where they were too.
    writeFile(local / "big.bin", randomBytes(4 << 20, 11));
    // The limit slows down 4 MiB of random data, which compression could not shorten, so the
    // transfer is still going on when Stop arrives.
    profile->setD_uploadLimit(256);
    profile->start(clock);
    const qsizetype messages = run.status.messages.size();
    clock.setLocal("2014-03-03 12:05");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
    // Stop must meet a running transfer. A task dropped while it waits in the queue reports no
    // outcome, and the wait for RSYNC_CANCEL below would then time out.
    ASSERT_TRUE(waitUntil([&] { return run.manager->d_isSyncing(); }, 20000));
    run.manager->perform(KRTaskRequest::byUser(KROrder::Stop, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(run.outcomes.size() + 1, 30000));
    EXPECT_EQ(run.outcomes.last(), "RSYNC_CANCEL");
    EXPECT_EQ(fs::read_symlink(served("snap/latest")).string(), "2014-0303-09");
    EXPECT_EQ(profile->d_lastSnapshot(), QStringLiteral("2014-0303-09"));
    EXPECT_FALSE(run.status.messages.mid(messages).contains("Snapshot created for " + path));
}

// Three requests: changes with no snapshot to put them in, a full snapshot, and changes again. A
// request that carries a file set writes into the last completed snapshot and leaves "latest" and
// the snapshot's name alone.
TEST_F(SyncManagerTest, ChangedFilesOfASnapshotProfileGoIntoItsLastSnapshot)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-changes");
    writeFile(local / "f.txt", "data", 1400000000);
    makeDirs(served("inc"));
    auto profile = makeProfile(KRProfile::Backup, local.path(), "/files/inc");
    profile->setD_snapshot(true);
    profile->setD_monitoring(false);
    profile->start(clock);
    // Builds the set of changed names that the file monitor would report. A request without such a
    // set is a full upload.
    const auto changed = [](const char* name) { return std::make_unique<KRFileSet>(KRFileSet { name }); };

    // Changes before any complete snapshot have nowhere to go.
    clock.setLocal("2014-03-03 09:15");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get(), changed("f.txt")));
    ASSERT_TRUE(run.waitForOutcomes(1));
    // The request is refused instead of being turned into a full backup. The empty folder checked
    // below shows that the refusal comes before anything is written to the server.
    EXPECT_EQ(run.outcomes.last(), "SYNC_MANAGER");
    EXPECT_TRUE(run.manager->d_message().endsWith("Incremental backup is performed without a completed full backup"))
        << run.manager->d_message().toStdString();
    EXPECT_TRUE(fs::is_empty(served("inc"))) << "nothing is written for changes without a snapshot";

    // Started again after the refused request, so that the full upload does not depend on what the
    // failure did to the profile.
    profile->start(clock);
    clock.setLocal("2014-03-03 09:30");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(2));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();

    writeFile(local / "new.txt", "fresh", 1400000500);
    // Differs from the server's copy but is not in the set. It would be sent if the run compared
    // the whole folder and not just the reported names.
    writeFile(local / "f.txt", "edited but not reported", 1400000500);
    clock.setLocal("2014-03-03 10:05");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get(), changed("new.txt")));
    ASSERT_TRUE(run.waitForOutcomes(3));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    // The clock says 10:05, yet the file lands in the 09 folder: the target is taken from the last
    // snapshot, not from the hour.
    EXPECT_EQ(readFile(served("inc/2014-0303-09/new.txt")), "fresh");
    EXPECT_EQ(readFile(served("inc/2014-0303-09/f.txt")), "data") << "only the reported files are sent";
    EXPECT_FALSE(fs::exists(served("inc/2014-0303-10"))) << "changes make no snapshot of their own";
    EXPECT_EQ(fs::read_symlink(served("inc/latest")).string(), "2014-0303-09");
    EXPECT_EQ(profile->d_lastSnapshot(), QStringLiteral("2014-0303-09"));
    EXPECT_EQ(run.manager->d_updatedFiles(), QStringList({ "new.txt" }));
}

// After a first run that sends the file, the same unchanged folder is uploaded once as scheduled
// and once by hand. Both end well and show the same status message; the difference is that the
// manual run gets an answer in a balloon while the scheduled one stays quiet.
TEST_F(SyncManagerTest, AnUnchangedFolderIsUpToDateForAManualRunOnly)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-same");
    writeFile(local / "f.txt", "data", 1400000000);
    auto profile = makeProfile(KRProfile::Backup, local.path(), "/files/same");
    profile->setD_monitoring(false);
    profile->start(clock);
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(1));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(run.status.balloons, QStringList({ "Uploaded 'f.txt'" })) << "a scheduled run shows what it sent";

    struct Case {
        const char* name;
        bool manual;
        QStringList balloons;
    };
    // The profile is of the Backup kind and stays started after a run, so the cases need no new
    // start().
    const std::vector<Case> cases = {
        { "scheduled", false, {} },
        { "manual", true, { "Remote dir '/files/same' is up-to-date" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = run.status.balloons.size();
        run.manager->perform(c.manual ? KRTaskRequest::byUser(KROrder::Upload, profile.get())
                                      : KRTaskRequest::automatic(KROrder::Upload, profile.get()));
        ASSERT_TRUE(run.waitForOutcomes(run.outcomes.size() + 1));
        ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
        // Guards the balloon checks: had a file been sent, the notice would name it and the
        // comparison would test something else.
        ASSERT_TRUE(run.manager->d_updatedFiles().isEmpty()) << "nothing was uploaded";
        // Compares the whole list of balloons added by this case, so an unexpected extra one fails
        // as well as a missing one.
        EXPECT_EQ(run.status.balloons.mid(before), c.balloons);
        EXPECT_EQ(run.status.messages.last(), QString::fromStdString(local.path()) + " uploaded");
    }
}

// A snapshot run ends by thinning out old snapshots. The list has close pairs at several ages, and
// the full set of names left over is compared, so a folder wrongly kept is caught as well as one
// wrongly removed.
TEST_F(SyncManagerTest, RetentionRemovesExactlyTheThinnedOutSnapshots)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-retention");
    writeFile(local / "f.txt", "data", 1400000000);
    // Seen from 2014-02-20 12:00, 2014-0210-13 falls on the same day as the kept 2014-0210-01 and
    // goes. 2013-1203-01 is two days after the kept 2013-1201-01 and goes, while 2013-1208-01, a
    // week after it, stays. The two folders of the 20th itself both stay. 2014-1301-01 has the
    // shape of a snapshot name but month 13.
    const std::vector<std::string> existing
        = { "2013-1201-01", "2013-1203-01", "2013-1208-01", "2013-1220-01", "2014-0115-01", "2014-0210-01",
              "2014-0210-13", "2014-0211-01", "2014-0219-01", "2014-0220-01", "2014-0220-10", "2014-1301-01" };
    for (const std::string& name : existing)
        writeFile(served("kept/" + name + "/f.txt"), "old", 1390000000);

    auto profile = makeProfile(KRProfile::Backup, local.path(), "/files/kept");
    profile->setD_snapshot(true);
    profile->setD_monitoring(false);
    profile->start(clock);
    // The ages of the snapshots are counted from this fixed time, so the result does not change
    // with the day the test runs.
    clock.setLocal("2014-02-20 12:00");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(1));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();

    // Twelve folders less the two removed, plus the new 2014-0220-12 and the "latest" link, leave
    // twelve names.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(served("kept")))
        left.insert(entry.path().filename().string());
    const std::set<std::string> expected
        = { "2013-1201-01", "2013-1208-01", "2013-1220-01", "2014-0115-01", "2014-0210-01", "2014-0211-01",
              "2014-0219-01", "2014-0220-01", "2014-0220-10", "2014-1301-01", "2014-0220-12", "latest" };
    EXPECT_EQ(left, expected) << "removed: 2013-1203-01 and 2014-0210-13 only; the invalid date is kept";
}

// Follows one profile through a refused connection, its retries, the final failure and a later
// success, and checks after each stage what the user is shown and what is stored. The clock stands
// still during the failures, so a retry falls due only when the test moves the time.
TEST_F(SyncManagerTest, RefusedConnectionIsRetriedThreeTimesThenAlerted)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-refused");
    writeFile(local / "f.txt", "data");
    auto profile = makeProfile(KRProfile::Upload, local.path(), "/files/x");
    // A free port has no listener, so the connection is refused at once rather than timing out.
    profile->setD_port(pickFreeLoopbackPort());
    profile->start(clock);
    clock.setLocal("2014-03-03 09:30");
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, profile.get()));
    // Each round waits for a failure, sees that the next attempt does not come by itself, and then
    // moves the clock on by 11, 12 and 13 seconds. That makes one first attempt and three retries,
    // so the fourth outcome is due after the loop.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(run.waitForOutcomes(attempt));
        // A wait that is expected to time out. With the clock at rest the half second of real time
        // must not bring the retry closer.
        EXPECT_FALSE(run.waitForOutcomes(attempt + 1, 500)) << "a retry waits for its time";
        EXPECT_EQ(run.manager->pendingRequests(), 1u);
        EXPECT_TRUE(run.power->held) << "the machine stays awake between the attempts";
        clock.fixedSeconds += 10 + attempt;
    }
    ASSERT_TRUE(run.waitForOutcomes(4));
    EXPECT_FALSE(run.power->held);
    // One lock covers all four attempts: it is not given back and taken again between them.
    EXPECT_EQ(run.power->acquired, 1);
    EXPECT_EQ(run.outcomes, QStringList(4, QStringLiteral("SOCKET_CONNECT")));
    ASSERT_EQ(alerts.alerts.size(), 1u) << "only the final failure is alerted";
    const QString name = profile->getDisplayName();
    EXPECT_EQ(alerts.alerts[0].message, name + ": Failed to upload '" + QString::fromStdString(local.path()) + "'")
        << "the alert names the profile";
    EXPECT_EQ(alerts.alerts[0].text, run.manager->d_message());
    EXPECT_EQ(run.status.messages.last(), "An error occurred when uploading " + QString::fromStdString(local.path()));
    // The balloons count each of the four failures, in contrast to the single alert above.
    EXPECT_EQ(run.status.balloons.size(), 4) << "each failure shows its text";
    EXPECT_EQ(run.status.balloons.last(), name + ": " + run.manager->d_message());
    EXPECT_FALSE(profile->d_isRunning()) << "the final failure stops the profile";
    EXPECT_EQ(profile->d_retries(), 3);
    // Lets anything the final failure may have posted run first, so that an unwanted fifth attempt
    // would show in the two checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(run.manager->pendingRequests(), 0u);
    EXPECT_TRUE(run.manager->d_queue().empty());

    // The failure is kept for the page, in the words of the alert, across a reload.
    const int64_t failedAt = clock.fixedSeconds;
    // A second object with the same id reads the history from the stored settings, so the values
    // cannot come from the memory of `profile`.
    auto reloaded = std::make_unique<KRProfile>(profile->d_id());
    reloaded->loadFromDefaults();
    EXPECT_TRUE(reloaded->d_runHistory().lastRunFailed);
    EXPECT_EQ(reloaded->d_runHistory().lastFailure, failedAt);
    EXPECT_EQ(reloaded->d_runHistory().lastFailureText, alerts.alerts[0].text);
    EXPECT_EQ(reloaded->d_runHistory().lastSuccess, 0);
    // The current time is passed in, so the age is exact: two times 3600 seconds after the failure
    // reads "2 h ago".
    EXPECT_EQ(KRRunHealth::lastRunText(reloaded->d_runHistory(), false, failedAt + 2 * 3600),
        "Last run failed 2 h ago: " + run.manager->d_message());

    // A success sets the count back and is recorded over the failure, which stays known.
    clock.fixedSeconds = 0;
    profile->setD_port(daemon->port());
    // Set to a value other than zero beforehand, so that the 0 expected after the success shows a
    // reset.
    profile->setD_retries(2);
    profile->start(clock);
    // The clock is back on real time, so the recorded success cannot be compared with a fixed
    // value. It must lie between this moment and the one read after the run.
    const int64_t before = rsync::Clock::system().nowSeconds();
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(5));
    EXPECT_EQ(run.outcomes.last(), "DONE");
    EXPECT_EQ(profile->d_retries(), 0);
    reloaded = std::make_unique<KRProfile>(profile->d_id());
    reloaded->loadFromDefaults();
    const KRRunHistory& history = reloaded->d_runHistory();
    EXPECT_FALSE(history.lastRunFailed);
    EXPECT_GE(history.lastSuccess, before);
    EXPECT_LE(history.lastSuccess, rsync::Clock::system().nowSeconds());
    EXPECT_EQ(history.lastSuccessFiles, 1);
    EXPECT_EQ(history.lastFailure, failedAt);
    EXPECT_TRUE(KRRunHealth::lastRunText(history, false, history.lastSuccess).endsWith(QStringLiteral("(1 file)")));
}

// A module that refuses the direction or the log-in: the alert shows the daemon's reason (or names
// the setting where the daemon gives none) and what to check, under the profile's name, and a
// refusal is not retried like a connection failure.
TEST_F(SyncManagerTest, RefusalsAreAlertedInTheDaemonsWordsAndNotRetried)
{
    // A second daemon with one module for each kind of refusal: one that takes uploads only, one
    // that gives downloads only, and one that asks for a log-in. The fixture's own daemon is not
    // used, which is why the loop changes the port of each profile.
    RsyncDaemon refusing({ { "dropbox", "", "", false, { "write only = yes", "read only = no" } },
        { "shelf", "", "", false, { "read only = yes" } }, { "locked", "anna", "secret" } });
    writeFile(refusing.modulePath("dropbox") + "/secret.txt", "s");
    ManagerUnderTest run(clock);
    TempDir local("kestrune-refusal");
    writeFile(local / "f.txt", "data");
    // Each row gives the direction, the module, and the code and reason expected in the record.
    // `password` has a default, so just the row about the log-in sets it.
    const struct {
        const char* what;
        int mode;
        const char* remote;
        const char* outcome;
        QString text;
        const char* password = "";
    } cases[] = {
        { "download from a write-only module", KRProfile::Download, "/dropbox", "RSYNCD_CLOSED",
            QStringLiteral("The daemon ended the session right after accepting it, without giving the reason; a "
                           "module with \"write only = yes\" refuses downloads and listings like this: check the "
                           "module's settings or the daemon's log") },
        { "upload to a read-only module", KRProfile::Upload, "/shelf", "RSYNC_ERROR",
            QStringLiteral("ERROR: module is read only") },
        { "a wrong password", KRProfile::Download, "/locked", "RSYNCD_ERROR",
            QStringLiteral("Failed to establish the connection: auth failed on module locked; check the user name and "
                           "the password"),
            "wrong" },
    };
    qsizetype finished = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto profile = makeProfile(c.mode, local.path(), c.remote);
        profile->setD_port(refusing.port());
        profile->setD_username(QStringLiteral("anna"));
        profile->setD_password(QString::fromLatin1(c.password));
        profile->start(clock);
        // Emptied for each case, so that the check for exactly one alert speaks of this case
        // alone.
        alerts.alerts.clear();
        run.manager->perform(
            KRTaskRequest::byUser(c.mode == KRProfile::Upload ? KROrder::Upload : KROrder::Download, profile.get()));
        ASSERT_TRUE(run.waitForOutcomes(++finished));
        // A refused connection would be repeated, as the test above shows. Here the half second
        // also comes with a retry count that must still be 0, since a retry waiting for its time
        // would stay silent just as long.
        EXPECT_FALSE(run.waitForOutcomes(finished + 1, 500)) << "a refusal is not tried again";
        EXPECT_EQ(run.outcomes.last(), c.outcome);
        // The record as the log shows it: level, time, category, text.
        const QString message = run.manager->d_message();
        // Only the end is compared because the record begins with its level and time.
        EXPECT_TRUE(message.endsWith(QStringLiteral(" %1 %2").arg(QLatin1String(c.outcome), c.text)))
            << message.toStdString();
        ASSERT_EQ(alerts.alerts.size(), 1u);
        EXPECT_EQ(alerts.alerts[0].text, message);
        EXPECT_TRUE(alerts.alerts[0].message.startsWith(profile->getDisplayName() + ": Failed to "));
        EXPECT_EQ(run.status.balloons.last(), profile->getDisplayName() + ": " + message);
        EXPECT_EQ(profile->d_retries(), 0);
        // Runs what is still posted while the profile exists; the request holds a plain pointer to
        // it, and it is destroyed at the end of this round.
        QCoreApplication::processEvents();
    }
    // The refused download left nothing locally and the refused upload nothing on the server.
    EXPECT_FALSE(std::filesystem::exists(local / "secret.txt"));
    EXPECT_FALSE(std::filesystem::exists(refusing.modulePath("shelf") + "/f.txt"));
}

// A retry that waits for its time is held apart from the normal queue but has to count as work
// everywhere: for quitting, for the power lock, for the queue page and for the status. Each case
// sets up such a retry with a manager of its own, checks this, and then either drops it or lets it
// run.
TEST_F(SyncManagerTest, AWaitingRetryIsQueuedWorkUntilItIsDropped)
{
    TempDir local("kestrune-retry");
    writeFile(local / "f.txt", "data");
    const QString path = QString::fromStdString(local.path());
    // `drop` ends the wait in one of the ways open to the user. An empty function marks the
    // control case, where the retry must go through.
    struct Case {
        const char* name;
        std::function<void(ManagerUnderTest&, KRProfile&)> drop;
    };
    const std::vector<Case> cases = {
        { "the profile is stopped",
            [](ManagerUnderTest& run, KRProfile& profile) {
                // perform() hands the request over and checkTask() takes it up without the event
                // loop. The checks that follow the drop run at once, so the stop must have taken
                // effect by the time this returns.
                run.manager->perform(KRTaskRequest::byUser(KROrder::Stop, &profile));
                run.manager->checkTask();
            } },
        { "all tasks are stopped (quit)", [](ManagerUnderTest& run, KRProfile&) { run.manager->stopAllTasks(); } },
        // What the two above prevent: the retry reaches the server once it is back.
        { "nothing is dropped", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerUnderTest run(clock);
        auto profile = makeProfile(KRProfile::Upload, local.path(), "/files/x");
        profile->setD_port(pickFreeLoopbackPort());
        profile->start(clock);
        clock.setLocal("2014-03-03 09:30");
        run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, profile.get()));
        ASSERT_TRUE(run.waitForOutcomes(1));
        ASSERT_EQ(run.outcomes.last(), "SOCKET_CONNECT");
        // The retry is not in d_queue() but among the pending requests. The checks below show that
        // isRunning() and the queue model include it nevertheless.
        ASSERT_TRUE(run.manager->d_queue().empty());

        EXPECT_TRUE(run.manager->isRunning()) << "quitting asks first: the retry would be lost";
        EXPECT_TRUE(run.power->held);
        EXPECT_TRUE(profile->d_isRunning()) << "the page offers Stop while the retry waits";
        QAbstractItemModel* queue = run.manager->queueModel();
        ASSERT_EQ(queue->rowCount(), 1) << "the queue page shows the waiting retry";
        EXPECT_EQ(queue->data(queue->index(0, 0)).toString(), "Upload (retry)");
        EXPECT_EQ(queue->data(queue->index(0, 1)).toString(), path);
        // Set to Idle by hand, so that Busy can come only from updateStatus() and not from an
        // earlier change.
        run.status.state = KRStatusView::Idle;
        run.manager->updateStatus();
        EXPECT_EQ(run.status.state, KRStatusView::Busy);

        // The server is back before the retry's time.
        profile->setD_port(daemon->port());
        if (!c.drop) {
            // Past the waiting time of a first retry. The profile now points to the real daemon,
            // so the same request that failed before succeeds.
            clock.fixedSeconds += 11;
            ASSERT_TRUE(run.waitForOutcomes(2));
            EXPECT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
            EXPECT_EQ(readFile(served("x/f.txt")), "data");
            EXPECT_FALSE(profile->d_isRunning());
            EXPECT_FALSE(run.power->held);
            fs::remove_all(served("x"));
            continue;
        }
        c.drop(run, *profile);
        EXPECT_FALSE(profile->d_isRunning()) << "the one-time profile is stopped with its retry";
        EXPECT_FALSE(run.manager->isRunning());
        EXPECT_FALSE(run.power->held);
        EXPECT_EQ(queue->rowCount(), 0);
        EXPECT_EQ(run.manager->pendingRequests(), 0u);
        run.manager->updateStatus();
        EXPECT_EQ(run.status.state, KRStatusView::Idle);
        // Moves well past the time the retry was due. Without this, silence would just mean that
        // it is still waiting.
        clock.fixedSeconds += 60;
        EXPECT_FALSE(run.waitForOutcomes(2, 1000)) << "the dropped retry never runs";
        EXPECT_FALSE(fs::exists(served("x")));
    }
}

// Without logind every attempt to keep the machine awake fails the same way; the log says so once
// per program run, and again only for another reason.
TEST_F(SyncManagerTest, AFailedPowerLockIsLoggedOncePerReason)
{
    TempDir local("kestrune-awake");
    writeFile(local / "f.txt", "data");
    ManagerUnderTest run(clock);
    auto profile = makeProfile(KRProfile::Upload, local.path(), "/files/x");
    profile->setD_port(pickFreeLoopbackPort());
    // Counts the records about the power lock over the whole log, so the numbers in the table are
    // running totals.
    const auto sleepRecords = [](const LogCapture& log) {
        return std::count_if(log.records.begin(), log.records.end(),
            [](const LogRecord& record) { return record.category == "SYNC_SLEEP"; });
    };
    LogCapture log(rsync::LOG_INFO, rsync::LOG_ERROR);
    // `retries` presets the profile's count: from 2 one more retry is left, so the first row makes
    // two runs, and from 3 the failure is final at once. The outcomes therefore add up to 2, 3 and
    // 4. The records stay at 1 while the reason is the same and reach 2 with the new reason.
    const struct {
        const char* reason;
        int retries;
        qsizetype outcomes;
        long records;
    } steps[] = {
        { "the bus is gone (test)", 2, 2, 1 }, // a run and its retry
        { "the bus is gone (test)", 3, 3, 1 },
        { "the policy refuses (test)", 3, 4, 2 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.reason);
        run.power->refusal = QString::fromLatin1(step.reason);
        profile->setD_retries(step.retries);
        profile->start(clock);
        const int attempts = run.power->acquired;
        run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
        // With a retry to come, this waits for the first failure and then sets the clock a minute
        // ahead, which makes the retry due. The clock stands still from here on.
        if (step.retries < KRTaskQueue::maxRetries) {
            ASSERT_TRUE(run.waitForOutcomes(step.outcomes - 1));
            clock.fixedSeconds = clock.nowSeconds() + 60;
        }
        ASSERT_TRUE(run.waitForOutcomes(step.outcomes));
        QCoreApplication::processEvents();
        // Shows that the lock was really asked for again, so an unchanged number of records means
        // a repeated reason was left out of the log and not that nothing failed.
        EXPECT_GT(run.power->acquired, attempts) << "every run tries again";
        EXPECT_EQ(sleepRecords(log), step.records);
    }
}

// Two uploads are queued and the first one is slowed down. Stopping it must end that run as
// cancelled, not as failed, and hand over to the second, so the outcomes come in the order of the
// queue.
TEST_F(SyncManagerTest, StoppingTheRunningProfileCancelsWithoutAlertAndTheNextTaskRuns)
{
    ManagerUnderTest run(clock);
    TempDir slow("kestrune-slow");
    writeFile(slow / "big.bin", randomBytes(4 << 20, 7));
    TempDir quick("kestrune-quick");
    writeFile(quick / "small.txt", "small");

    auto first = makeProfile(KRProfile::Upload, slow.path(), "/files/slow");
    first->setD_uploadLimit(256);
    auto second = makeProfile(KRProfile::Upload, quick.path(), "/files/quick");
    first->start(clock);
    second->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, first.get()));
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, second.get()));
    ASSERT_TRUE(waitUntil([&] { return run.manager->d_isSyncing(); }, 20000));

    // The running task stays in the list as its first row with the wording of an activity,
    // "Uploading"; a waiting one carries the name of the order, "Upload".
    QAbstractItemModel* queue = run.manager->queueModel();
    ASSERT_EQ(queue->rowCount(), 2) << "the second task waits behind the first";
    EXPECT_EQ(queue->data(queue->index(0, 0)).toString(), "Uploading");
    EXPECT_EQ(queue->data(queue->index(1, 0)).toString(), "Upload");
    EXPECT_EQ(queue->data(queue->index(1, 1)).toString(), QString::fromStdString(quick.path()));
    EXPECT_EQ(queue->headerData(0, Qt::Horizontal).toString(), "Operation");

    run.manager->perform(KRTaskRequest::byUser(KROrder::Stop, first.get()));
    // One wait covers both outcomes: the cancel and the upload that moves up after it.
    ASSERT_TRUE(run.waitForOutcomes(2, 30000));
    EXPECT_EQ(run.outcomes, QStringList({ "RSYNC_CANCEL", "DONE" }));
    EXPECT_TRUE(run.status.balloons.contains("Operation cancelled"));
    EXPECT_TRUE(alerts.alerts.empty()) << "a cancel is never alerted";
    EXPECT_FALSE(first->d_isRunning());
    EXPECT_EQ(readFile(served("quick/small.txt")), "small");
}

// A restore through the manager against the daemon: from a dated snapshot folder into the
// profile's folder (a deleted file comes back, a changed one is replaced and kept aside, nothing
// local goes), undone; then into a folder that is not there yet, beside the current file, with
// nothing left to do, and with a path that leads outside.
TEST_F(SyncManagerTest, ARestoreBringsBackWhatWasLostAndIsUndoneFromItsRecord)
{
    ManagerUnderTest run(clock);
    // Fixes the name of the folder that replaced files are moved to: 09:30 on that day becomes
    // "2024-12-10 09.30.00", with dots in place of the colons.
    clock.setLocal("2024-12-10 09:30");
    const std::string snapshot = "backup/2024-1209-18/";
    writeFile(served(snapshot + "docs/a.txt"), "alpha as backed up", 1400000000);
    writeFile(served(snapshot + "docs/b.txt"), "beta", 1400000000);
    writeFile(served(snapshot + "docs/sub/c.txt"), "gamma", 1400000000);
    writeFile(served(snapshot + "other.txt"), "not asked for", 1400000000);
    TempDir local("kestrune-restore");
    // The local text is 18 bytes long, just like the one in the backup, so the file counts as
    // changed by its time alone. docs/sub/c.txt has the same size and time on both sides and must
    // be left alone, which is why the restore speaks of 2 files and not 3.
    writeFile(local / "docs/a.txt", "alpha edited since", 1500000000);
    writeFile(local / "docs/sub/c.txt", "gamma", 1400000000);
    writeFile(local / "docs/mine.txt", "only here", 1500000000);
    auto backup = makeProfile(KRProfile::Backup, local.path(), "/files/backup");
    backup->setD_snapshot(true);
    const QString name = backup->getDisplayName();
    LogCapture log(rsync::LOG_INFO);
    // Sends one restore request for the snapshot and returns its outcome. The request names the
    // snapshot folder, the paths in it, the destination and a text for putting copies beside
    // existing files. A run that does not end gives a text no check expects, so the comparison
    // fails with a readable reason.
    const auto restore = [&](const std::string& path, const std::string& destination, const char* beside = "") {
        const qsizetype before = run.outcomes.size();
        run.manager->perform(KRTaskRequest::restoring(backup.get(),
            { "2024-1209-18/", { QString::fromStdString(path) }, QString::fromStdString(destination), beside }));
        return run.waitForOutcomes(before + 1) ? run.outcomes.last() : QStringLiteral("(not finished)");
    };

    // A folder named without its "/" is restored as that folder all the same.
    for (const char* folder : { "docs/", "docs" }) {
        // The undo at the end of the first pass brings the tree back to its starting state and
        // removes the folder of replaced files. The second pass needs both: the clock stands
        // still, so it uses the same folder name.
        SCOPED_TRACE(folder);
        ASSERT_EQ(restore(folder, local.path()), "DONE") << run.manager->d_message().toStdString();
        EXPECT_EQ(readFile(local / "docs/a.txt"), "alpha as backed up");
        EXPECT_EQ(readFile(local / "docs/b.txt"), "beta");
        EXPECT_EQ(readFile(local / "docs/mine.txt"), "only here") << "a restore deletes nothing";
        EXPECT_FALSE(fs::exists(local / "other.txt")) << "only what was asked for comes";
        const std::string aside = local / ".kestrune/restored-over/2024-12-10 09.30.00";
        EXPECT_EQ(readFile(aside + "/docs/a.txt"), "alpha edited since");
        EXPECT_EQ(snapshotTree(aside, "").size(), 2u) << "only the replaced file is kept, in its folder";
        // One line for each restored file: what was done, the path, then size and time. The time
        // 1400000000 is that of the backup, not of the local file, so the line describes what the
        // restore put there.
        EXPECT_EQ(readFile(aside + ".list"),
            "replaced\tdocs/a.txt\t18\t1400000000\n"
            "created\tdocs/b.txt\t4\t1400000000\n");
        EXPECT_EQ(run.status.balloons.last(),
            name + ": Restored 2 files to " + QString::fromStdString(local.path())
                + "; 1 replaced file is kept in .kestrune/restored-over (Undo last restore puts it back)");
        EXPECT_EQ(run.status.messages.last(), "Restored 2 files to " + QString::fromStdString(local.path()));
        EXPECT_NE(std::find(log.records.begin(), log.records.end(),
                      LogRecord { "RSYNC_FINISH", rsync::LOG_INFO, "Restored 2 files" }),
            log.records.end());
        EXPECT_FALSE(backup->d_isRunning()) << "a restore neither starts nor stops the profile";
        EXPECT_FALSE(backup->d_lastSnapshot().has_value());

        // The record is looked up by the destination folder. Undoing puts back the file that was
        // replaced, removes the one that was created and clears the record, so a second lookup
        // finds nothing. An empty text from undo() means success.
        const std::optional<KRRestoreUndo> undo = KRRestoreUndo::last(QString::fromStdString(local.path()));
        ASSERT_TRUE(undo.has_value());
        EXPECT_EQ(undo->undo(), "");
        EXPECT_EQ(readFile(local / "docs/a.txt"), "alpha edited since");
        EXPECT_FALSE(fs::exists(local / "docs/b.txt"));
        EXPECT_EQ(readFile(local / "docs/sub/c.txt"), "gamma");
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_FALSE(KRRestoreUndo::last(QString::fromStdString(local.path())).has_value());
    }

    TempDir elsewhere("kestrune-restore-to");
    // Neither folder of this path exists yet. The restored file keeps its path from the backup
    // under it, docs/sub/c.txt, and with nothing replaced the notice ends after the destination.
    const std::string into = elsewhere / "not/there";
    ASSERT_EQ(restore("docs/sub/", into), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(readFile(into + "/docs/sub/c.txt"), "gamma");
    EXPECT_EQ(run.status.balloons.last(), name + ": Restored 1 file to " + QString::fromStdString(into));

    // With the last argument the file is put under a new name, the text going before the
    // extension: a.txt becomes "a (2024-12-09 18.00).txt". The current a.txt stays in place, so
    // the record lists a created file and no undo of a replaced one is involved.
    ASSERT_EQ(restore("docs/a.txt", local.path(), "2024-12-09 18.00"), "DONE");
    EXPECT_EQ(readFile(local / "docs/a (2024-12-09 18.00).txt"), "alpha as backed up");
    EXPECT_EQ(readFile(local / "docs/a.txt"), "alpha edited since");
    const std::optional<KRRestoreUndo> beside = KRRestoreUndo::last(QString::fromStdString(local.path()));
    ASSERT_TRUE(beside.has_value());
    EXPECT_EQ(beside->created(), QStringList { "docs/a (2024-12-09 18.00).txt" });

    // The same request as the one that filled this folder: the size and time of c.txt now match,
    // so the run ends well without a file to restore.
    ASSERT_EQ(restore("docs/sub/", into), "DONE");
    EXPECT_EQ(run.status.balloons.last(), name + ": Nothing to restore: every file is already as in the backup");

    // Paths from a listing that lead elsewhere are refused before anything is connected or made.
    for (const char* hostile : { "../../", "/etc/", "docs/../../x", ".kestrune/part", "docs//a.txt" }) {
        // The samples climb out at once, start at the root, go down before climbing out, name the
        // working folder, and contain an empty part. The last one would stay inside, yet it is
        // refused too, so the check is about the form of the path and not just where it ends.
        SCOPED_TRACE(hostile);
        const size_t alerted = alerts.alerts.size();
        ASSERT_EQ(restore(hostile, elsewhere / "refused"), "SYNC_RESTORE");
        ASSERT_EQ(alerts.alerts.size(), alerted + 1);
        EXPECT_EQ(alerts.alerts.back().message,
            name + ": Failed to restore '" + QString::fromStdString(elsewhere / "refused") + "'");
        EXPECT_TRUE(
            alerts.alerts.back().text.startsWith(QStringLiteral("The path '%1' cannot be restored").arg(hostile)))
            << alerts.alerts.back().text.toStdString();
        // The destination does not exist beforehand, so its absence shows that the refusal came
        // before the run prepared anything.
        EXPECT_FALSE(fs::exists(elsewhere / "refused"));
    }
}

// Stop while a restore runs: what came already stays with its record, the file on its way is
// not under its final name half-written, the profile stays started, and undo puts back every
// local file as it was.
TEST_F(SyncManagerTest, StoppingARestorePartWayKeepsWhatItMovedAsideForUndo)
{
    // The three files are chosen by name: rsync works through them in sorted order, so a.txt comes
    // through quickly, big.bin is slow under the limit, and z.txt is still to come when the
    // restore is stopped.
    ManagerUnderTest run(clock);
    const std::map<std::string, std::string> before { { "a.txt", "old a" }, { "big.bin", "old big" },
        { "z.txt", "old z" } };
    // The underscore keeps the name apart from the fixture's served() function, which the lines
    // below also call.
    const std::map<std::string, std::string> served_ { { "a.txt", "restored a" },
        { "big.bin", randomBytes(1 << 20, 3) }, { "z.txt", "restored z" } };
    TempDir local("kestrune-restore-stop");
    for (const auto& [path, content] : before)
        writeFile(local / path, content, 1500000000);
    for (const auto& [path, content] : served_)
        writeFile(served("up/" + path), content, 1400000000);
    auto backup = makeProfile(KRProfile::Backup, local.path(), "/files/up");
    backup->setD_downloadLimit(256);
    backup->start(clock);

    // The server's copy itself, whole.
    run.manager->perform(
        KRTaskRequest::restoring(backup.get(), { "", { "" }, QString::fromStdString(local.path()), "" }));
    // The wait is for the content, since a file of that name exists from the start. Stopping after
    // this point guarantees that there is something to undo.
    ASSERT_TRUE(waitUntil([&] { return readFile(local / "a.txt") == "restored a"; }, 30000));
    QAbstractItemModel* queue = run.manager->queueModel();
    ASSERT_EQ(queue->rowCount(), 1);
    EXPECT_EQ(queue->data(queue->index(0, 0)).toString(), "Restoring");
    EXPECT_EQ(queue->data(queue->index(0, 1)).toString(), QString::fromStdString(local.path()));
    run.manager->perform(KRTaskRequest::byUser(KROrder::Stop, backup.get()));
    ASSERT_TRUE(run.waitForOutcomes(1, 30000));
    EXPECT_EQ(run.outcomes.last(), "RSYNC_CANCEL");
    // It says what came back before the stop, and that undo covers it.
    EXPECT_TRUE(run.status.balloons.last().contains(": Restore cancelled after 1 file; 1 replaced file is kept"))
        << run.status.balloons.last().toStdString();
    EXPECT_TRUE(alerts.alerts.empty());
    EXPECT_TRUE(backup->d_isRunning()) << "stopping the restore leaves the profile's own work";

    // This test leaves the clock on real time, so the name of the folder with the replaced files
    // is worked out from the time in the record instead of being written down here.
    const std::optional<KRRestoreUndo> record = KRRestoreUndo::last(QString::fromStdString(local.path()));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->replaced().contains("a.txt"));
    // All three files existed locally, so what the restore brought is recorded as replaced and
    // never as created.
    EXPECT_TRUE(record->created().isEmpty());
    // Each file is whole: the old one, or the restored one with the old kept aside.
    const std::string aside = local / ".kestrune/restored-over/" + KRRestoreUndo::stampOf(record->when()).toStdString();
    // Allows for either state of a file, because the moment of the stop is not exact, but demands
    // that the file, the copy kept aside and the record agree. A half-written big.bin would match
    // neither text and fail.
    for (const auto& [path, content] : before) {
        SCOPED_TRACE(path);
        const std::string now = readFile(local / path);
        if (now == content) {
            EXPECT_FALSE(fs::exists(aside + "/" + path));
            EXPECT_FALSE(record->replaced().contains(QString::fromStdString(path)));
        } else {
            EXPECT_EQ(now, served_.at(path));
            EXPECT_EQ(readFile(aside + "/" + path), content);
            EXPECT_TRUE(record->replaced().contains(QString::fromStdString(path)));
        }
    }
    EXPECT_EQ(record->undo(), "");
    for (const auto& [path, content] : before)
        EXPECT_EQ(readFile(local / path), content) << path;
    // Exactly the three files again: no partial file of the interrupted transfer is left among
    // them.
    EXPECT_EQ(snapshotTree(local.path()).size(), before.size());
}

// A stop for a profile whose tasks are still waiting takes them out of the queue without touching
// the run in progress. Dropped tasks report no outcome, so the single DONE at the end belongs to
// the other profile.
TEST_F(SyncManagerTest, StoppingAWaitingProfileDropsItsTasksOnly)
{
    ManagerUnderTest run(clock);
    TempDir slow("kestrune-slow");
    writeFile(slow / "big.bin", randomBytes(2 << 20, 3));
    TempDir other("kestrune-other");
    writeFile(other / "x.txt", "x");

    auto running = makeProfile(KRProfile::Upload, slow.path(), "/files/slow");
    // The limit must keep the upload going while the stop is handled, but let 2 MiB finish within
    // the default time of waitForOutcomes().
    running->setD_uploadLimit(512);
    auto waiting = makeProfile(KRProfile::Upload, other.path(), "/files/other");
    running->start(clock);
    waiting->start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, running.get()));
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, waiting.get()));
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, waiting.get()));
    // The running task is still counted, so one running and two waiting make 3, and 1 is left
    // after the stop. Requests reach the queue through the event loop, hence the waits.
    ASSERT_TRUE(waitUntil([&] { return run.manager->d_queue().size() == 3; }, 5000));
    run.manager->perform(KRTaskRequest::byUser(KROrder::Stop, waiting.get()));
    ASSERT_TRUE(waitUntil([&] { return run.manager->d_queue().size() == 1; }, 5000));
    EXPECT_FALSE(waiting->d_isRunning());
    ASSERT_TRUE(run.waitForOutcomes(1));
    EXPECT_EQ(run.outcomes, QStringList({ "DONE" })) << "the running task of the other profile goes on";
    QCoreApplication::processEvents();
    EXPECT_FALSE(fs::exists(served("other")));
}

// What happens on quitting: the run in progress is cancelled and the two tasks behind it go
// without an outcome of their own.
TEST_F(SyncManagerTest, StopAllTasksCancelsTheRunAndDropsTheWaitingTasks)
{
    ManagerUnderTest run(clock);
    TempDir slow("kestrune-slow");
    writeFile(slow / "big.bin", randomBytes(4 << 20, 5));
    auto profile = makeProfile(KRProfile::Upload, slow.path(), "/files/all");
    profile->setD_uploadLimit(256);
    profile->start(clock);
    for (int i = 0; i < 3; ++i)
        run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, profile.get()));
    // Both conditions are needed: a run that can be cancelled, and the other two requests arrived
    // in the queue. Stopping earlier could miss one of them.
    ASSERT_TRUE(waitUntil([&] { return run.manager->d_isSyncing() && run.manager->d_queue().size() == 3; }, 20000));
    EXPECT_TRUE(run.manager->isRunning());
    EXPECT_TRUE(run.power->held) << "the machine stays awake while the queue is busy";
    run.manager->updateStatus();
    EXPECT_TRUE(run.status.messages.last().startsWith("Uploading " + QString::fromStdString(slow.path())))
        << run.status.messages.last().toStdString();
    // The recording view starts at -1, so a value from 0 upwards can only have been set by the
    // manager.
    EXPECT_GE(run.status.progress, 0.0) << "the bar shows during the transfer";
    EXPECT_LE(run.status.progress, 1.0);

    run.manager->stopAllTasks();
    // Checked with no event loop in between, so the waiting tasks must be gone by the time
    // stopAllTasks() returns.
    EXPECT_LE(run.manager->d_queue().size(), 1u) << "only the running task is left for completion";
    ASSERT_TRUE(run.waitForOutcomes(1, 15000));
    EXPECT_EQ(run.outcomes, QStringList({ "RSYNC_CANCEL" }));
    // Holds right after the one outcome, with nothing queued or pending that could start again.
    EXPECT_FALSE(run.manager->isRunning());
    EXPECT_FALSE(run.power->held);
}

// Runs on real time because it depends on the file monitor noticing changes. It covers the first
// full upload, a single saved file, a burst of files, and the end of monitoring when the profile
// is stopped.
TEST_F(SyncManagerTest, AutoUploadSendsChangedFilesSecondsAfterTheyChange)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-auto");
    writeFile(local / "first.txt", "first");
    auto profile = makeProfile(KRProfile::Backup, local.path(), "/files/auto");
    profile->setD_monitoring(true);
    profile->setD_excludePatterns(QStringLiteral("*.tmp"));
    profile->start(clock);
    // With monitoring on, this one order brings the full upload and sets up the monitor, so files
    // that were there before the start are not missed.
    run.manager->perform(KRTaskRequest::byUser(KROrder::Backup, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(1)) << "monitoring starts with a full upload";
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    ASSERT_NE(profile->d_fileMonitor(), nullptr);

    // One file that must go out, one that matches the exclude pattern and one in the working
    // folder. The exact list of uploaded files below fails if either of the other two is reported.
    writeFile(local / "saved.txt", "saved");
    writeFile(local / "scratch.tmp", "excluded");
    writeFile(local / ".kestrune/work", "never watched");
    ASSERT_TRUE(run.waitForOutcomes(2, 15000)) << "a saved file is uploaded within seconds";
    EXPECT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(run.manager->d_updatedFiles(), QStringList({ "saved.txt" }));
    EXPECT_EQ(readFile(served("auto/saved.txt")), "saved");
    EXPECT_FALSE(fs::exists(served("auto/scratch.tmp")));

    // Five files in a folder that does not exist yet. They must arrive as one run with five
    // updated files, so the new folder has to be noticed along with what is in it.
    for (int i = 0; i < 5; ++i)
        writeFile(local / ("burst/" + std::to_string(i) + ".txt"), "burst");
    ASSERT_TRUE(run.waitForOutcomes(3, 15000));
    EXPECT_EQ(run.manager->d_updatedFiles().size(), 5) << "a burst of changes is one upload";
    // Five quiet seconds also show that a finished upload does not set off another one.
    EXPECT_FALSE(run.waitForOutcomes(4, 5000)) << "and nothing more follows";

    run.manager->perform(KRTaskRequest::byUser(KROrder::Stop, profile.get()));
    // The stop is handled in the event loop, so the monitor can be checked only after the profile
    // reports that it has stopped.
    ASSERT_TRUE(waitUntil([&] { return !profile->d_isRunning(); }, 5000));
    EXPECT_EQ(profile->d_fileMonitor(), nullptr) << "stopping the profile stops its monitor";
    EXPECT_TRUE(run.manager->d_backupProfiles().empty());
}

// These tests use no fixture, since they need an SSH server and not the daemon. They set the alert
// presenter themselves and give the profile a fixed id.
TEST(SyncManagerSsh, UploadOverSshAsksAboutAnUnknownHostKeyOnce)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    ScriptedAlerts alerts;
    KRUtil::setAlertPresenter(&alerts);
    // Resets the presenter even when an ASSERT returns from the middle of the body. It is declared
    // after `alerts` and before the manager, so at the end the manager goes first, then the
    // presenter is reset, and the alerts it pointed to go last.
    struct Restore {
        ~Restore() { KRUtil::setAlertPresenter(nullptr); }
    } restore;
    AccountFolder remote;
    remote.handOver();
    TempDir local("kestrune-ssh");
    writeFile(local / "over-ssh.txt", "secure", 1400000000);

    SettableClock clock;
    ManagerUnderTest run(clock);
    KRProfile profile(QStringLiteral("9"));
    profile.setD_mode(KRProfile::Upload);
    profile.setD_server(QStringLiteral("127.0.0.1"));
    profile.setD_port(server.port());
    profile.setD_usingSSH(true);
    profile.setD_username(QString::fromLatin1(SshServer::kUser));
    profile.setD_password(QString::fromLatin1(SshServer::kPassword));
    profile.setD_localDir(QString::fromStdString(local.path()));
    // A path in the file system of the server. There is no module in front of it as in the daemon
    // profiles.
    profile.setD_remoteDir(QString::fromStdString(remote / "copy"));
    profile.start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, &profile));
    ASSERT_TRUE(run.waitForOutcomes(1));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(readFile(remote / "copy/over-ssh.txt"), "secure");
    ASSERT_EQ(alerts.questions.size(), 1u);
    EXPECT_EQ(alerts.questions[0].message,
        QStringLiteral("The host key for '127.0.0.1' (port %1) is not known yet").arg(server.port()));
    // The entry has the form of OpenSSH's own file, with the host in brackets followed by the
    // port, because the server does not listen on the standard one.
    const std::string knownHosts = qEnvironmentVariable("XDG_CONFIG_HOME").toStdString() + "/kestrune/known_hosts";
    EXPECT_NE(
        readFile(knownHosts).find("[127.0.0.1]:" + std::to_string(server.port()) + " ssh-ed25519 "), std::string::npos)
        << "the accepted key is remembered";

    // The same profile and server again: the host key is now found in known_hosts, so the number
    // of questions stays at 1.
    run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, &profile));
    ASSERT_TRUE(run.waitForOutcomes(2));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(alerts.questions.size(), 1u) << "a remembered key is not asked about again";
}

// Over SSH the remote folder is the profile's own path: a restore from "latest" of a snapshot
// profile, of a folder and a file in one request, over one log-in.
TEST(SyncManagerSsh, ARestoreFromLatestOverSsh)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    ScriptedAlerts alerts;
    KRUtil::setAlertPresenter(&alerts);
    struct Restore {
        ~Restore() { KRUtil::setAlertPresenter(nullptr); }
    } restore;
    AccountFolder remote;
    writeFile(remote / "backup/2024-1209-18/docs/a.txt", "alpha", 1400000000);
    writeFile(remote / "backup/2024-1209-18/top.txt", "top", 1400000000);
    // The link holds the bare folder name, as a snapshot run leaves it on the server.
    makeSymlink(remote / "backup/latest", "2024-1209-18");
    remote.handOver();
    TempDir local("kestrune-ssh-restore");
    writeFile(local / "top.txt", "changed here", 1500000000);

    SettableClock clock;
    // Needed for the fixed folder name "2024-12-10 09.30.00" checked at the end.
    clock.setLocal("2024-12-10 09:30");
    ManagerUnderTest run(clock);
    KRProfile profile(QStringLiteral("9"));
    profile.setD_mode(KRProfile::Backup);
    profile.setD_snapshot(true);
    profile.setD_server(QStringLiteral("127.0.0.1"));
    profile.setD_port(server.port());
    profile.setD_usingSSH(true);
    profile.setD_username(QString::fromLatin1(SshServer::kUser));
    profile.setD_password(QString::fromLatin1(SshServer::kPassword));
    profile.setD_localDir(QString::fromStdString(local.path()));
    profile.setD_remoteDir(QString::fromStdString(remote / "backup"));
    // The slash after "latest" makes rsync go into the folder the link points to instead of
    // handling the link itself. The destination gets docs and top.txt directly, with no trace of
    // the snapshot's name.
    run.manager->perform(KRTaskRequest::restoring(
        &profile, { "latest/", { "docs/", "top.txt" }, QString::fromStdString(local.path()), "" }));
    ASSERT_TRUE(run.waitForOutcomes(1));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_EQ(alerts.questions.size(), 1u) << "one log-in, its host key asked about once";
    EXPECT_EQ(readFile(local / "docs/a.txt"), "alpha");
    EXPECT_EQ(readFile(local / "top.txt"), "top");
    EXPECT_EQ(readFile(local / ".kestrune/restored-over/2024-12-10 09.30.00/top.txt"), "changed here");
    const std::optional<KRRestoreUndo> record = KRRestoreUndo::last(QString::fromStdString(local.path()));
    ASSERT_TRUE(record.has_value());
    // docs/a.txt was not there before and is recorded as created; top.txt had a local version,
    // which is kept aside, and is recorded as replaced. An undo needs the difference to know what
    // to remove and what to put back.
    EXPECT_EQ(record->created(), QStringList { "docs/a.txt" });
    EXPECT_EQ(record->replaced(), QStringList { "top.txt" });
}

// The server offers only keyboard-interactive log-in: it asks for the password and then for a
// code. The profile's password answers the first prompt unseen, and the second has to reach the
// user on the main thread while the worker waits.
TEST(SyncManagerSsh, AOneTimeCodeAfterThePasswordIsAskedOnTheMainThread)
{
    KESTRUNE_REQUIRE_VERIFICATION_CODE_SERVER();
    const QString code = QStringLiteral("314159");
    SshServer server(
        SshServerOptions { .password = false, .keyboardInteractive = true, .verificationCode = code.toStdString() });
    AccountFolder remote;
    remote.handOver();
    TempDir local("kestrune-code");
    writeFile(local / "coded.txt", "otp", 1400000000);
    ScriptedAlerts alerts;
    KRUtil::setAlertPresenter(&alerts);
    struct Restore {
        ~Restore() { KRUtil::setAlertPresenter(nullptr); }
    } restore;

    // No value in `answers` stands for a dialog that was cancelled, which ends as a failed log-in.
    // The stopped case has a valid answer ready, so a question shown by mistake would let the run
    // succeed and be noticed.
    const struct {
        const char* name;
        std::optional<QStringList> answers;
        const char* outcome;
        // Stopped while the question waits for the main thread, which stays out of its event loop.
        bool stopped;
    } cases[] = {
        { "answered", QStringList { code }, "DONE", false },
        { "cancelled", std::nullopt, "SSH_AUTH", false },
        { "stopped while the question waits", QStringList { code }, "RSYNC_CANCEL", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.logInQuestions.clear();
        alerts.answers = c.answers;
        SettableClock clock;
        ManagerUnderTest run(clock);
        KRProfile profile(QStringLiteral("9"));
        profile.setD_mode(KRProfile::Upload);
        profile.setD_server(QStringLiteral("127.0.0.1"));
        profile.setD_port(server.port());
        profile.setD_usingSSH(true);
        profile.setD_username(QString::fromLatin1(SshServer::kUser));
        profile.setD_password(QString::fromLatin1(SshServer::kPassword));
        profile.setD_localDir(QString::fromStdString(local.path()));
        profile.setD_remoteDir(QString::fromStdString(remote / "coded"));
        profile.start(clock);
        run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, &profile));
        if (c.stopped) {
            // Starts the queued task directly, as the event loop must not run before the stop. If
            // it ran freely, the log-in question would be shown and answered before the test could
            // stop anything.
            run.manager->checkTask();
            QElapsedTimer waited;
            waited.start();
            // The host-key question comes first and is answered from the event loop; the log-in
            // question follows only after the password's round trip.
            while (!run.manager->d_awaitingLogInAnswer() && waited.elapsed() < 30000) {
                // Events are handled only while the host-key question is open. As soon as the
                // worker waits for the log-in answer the loop ends, with that question still
                // undelivered.
                if (run.manager->d_awaitingHostKey())
                    QCoreApplication::processEvents();
                QThread::msleep(10);
            }
            ASSERT_TRUE(run.manager->d_awaitingLogInAnswer());
            QElapsedTimer stopping;
            stopping.start();
            // Called on the thread that would have to show the question. If it waited for the
            // worker without first releasing it from its question, both would wait for each other;
            // the time limit turns that into a failure.
            run.manager->stopAllTasks();
            EXPECT_LT(stopping.elapsed(), 3000) << "the worker is not left waiting for the main thread";
        }
        ASSERT_TRUE(run.waitForOutcomes(1));
        EXPECT_EQ(run.outcomes.last(), c.outcome) << run.manager->d_message().toStdString();
        // Delivers whatever the worker had posted. For the stopped case this is the moment when an
        // outdated question would appear, so the check comes after it.
        QCoreApplication::processEvents();
        if (c.stopped) {
            EXPECT_TRUE(alerts.logInQuestions.empty()) << "a stopped run's question is never shown";
            continue;
        }
        ASSERT_EQ(alerts.logInQuestions.size(), 1u) << "the password answers the first question";
        const ScriptedAlerts::LogInQuestion& asked = alerts.logInQuestions.front();
        EXPECT_TRUE(asked.onMainThread);
        EXPECT_EQ(asked.title, QStringLiteral("Log-in to 127.0.0.1"));
        // One question with one prompt: the password prompt was not passed on to the user as well.
        ASSERT_EQ(asked.prompts.size(), 1);
        EXPECT_EQ(asked.prompts[0].text, QStringLiteral("Verification code: "));
        EXPECT_TRUE(asked.prompts[0].echo);
    }
    // Left on the server by the first case; the two that follow end without removing it.
    EXPECT_EQ(readFile(remote / "coded/coded.txt"), "otp");
}

// A login shell that prints for non-interactive log-ins: the alert quotes the text and says where
// to remove it, instead of a protocol complaint.
TEST(SyncManagerSsh, ShellOutputBeforeRsyncIsQuotedInTheAlert)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    // Over SSH the rsync protocol runs through the standard output of the remote command, so text
    // printed by the shell arrives ahead of the protocol's first bytes. The alert is expected to
    // quote it without the line break.
    SshServer server({ .stdoutNoise = "Last backup: never\n" });
    AccountFolder remote;
    remote.handOver();
    TempDir local("kestrune-chatty");
    ScriptedAlerts alerts;
    KRUtil::setAlertPresenter(&alerts);
    struct Restore {
        ~Restore() { KRUtil::setAlertPresenter(nullptr); }
    } restore;

    SettableClock clock;
    ManagerUnderTest run(clock);
    KRProfile profile(QStringLiteral("9"));
    profile.setD_mode(KRProfile::Download);
    profile.setD_server(QStringLiteral("127.0.0.1"));
    profile.setD_port(server.port());
    profile.setD_usingSSH(true);
    profile.setD_username(QString::fromLatin1(SshServer::kUser));
    profile.setD_password(QString::fromLatin1(SshServer::kPassword));
    profile.setD_localDir(QString::fromStdString(local.path()));
    profile.setD_remoteDir(QString::fromStdString(remote.path()));
    profile.start(clock);
    run.manager->perform(KRTaskRequest::byUser(KROrder::Download, &profile));
    ASSERT_TRUE(run.waitForOutcomes(1));
    EXPECT_EQ(run.outcomes.last(), "SSH_SHELL_OUTPUT") << run.manager->d_message().toStdString();
    const QString text = QStringLiteral(
        "The shell on the server printed text before rsync started: 'Last backup: never'; remove that output from "
        "the account's start-up files for non-interactive log-ins (such as ~/.bashrc), or print it only for "
        "interactive shells");
    const QString message = run.manager->d_message();
    // Compares the end, since the record starts with its level and time.
    EXPECT_TRUE(message.endsWith(" SSH_SHELL_OUTPUT " + text)) << message.toStdString();
    QCoreApplication::processEvents();
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts[0].text, message);
    // Another attempt would meet the same shell output, so the failure is not counted towards the
    // retries.
    EXPECT_EQ(profile.d_retries(), 0);
}

// The settings hold an older key for this server, so the log-in stops at a question. Four endings
// are tried: two answers, and two stops that come while the worker has posted the question but the
// main thread has not shown it.
TEST(SyncManagerSsh, AChangedHostKeyIsAskedOnceAndAStopAnswersItAtOnce)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    SshServer server;
    AccountFolder remote;
    remote.handOver();
    TempDir local("kestrune-hostkey");
    writeFile(local / "f.txt", "data", 1400000000);
    ScriptedAlerts alerts;
    KRUtil::setAlertPresenter(&alerts);
    struct Restore {
        ~Restore() { KRUtil::setAlertPresenter(nullptr); }
    } restore;
    const QString keyName = QStringLiteral("Server_127.0.0.1");
    const QString oldKey = QStringLiteral("00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");

    // Accept and Reject are answers given in the dialog. Quit and StopProfile end the run before
    // the dialog can appear, which is why those cases expect no question.
    enum class Ending { Accept, Reject, Quit, StopProfile };
    struct Case {
        const char* name;
        Ending ending;
        const char* outcome;
        int questions;
    };
    const std::vector<Case> cases = {
        { "accepted", Ending::Accept, "DONE", 1 },
        { "rejected", Ending::Reject, "SSH_HOSTKEY", 1 },
        { "quitting while the question waits", Ending::Quit, "RSYNC_CANCEL", 0 },
        { "the profile is stopped while the question waits", Ending::StopProfile, "RSYNC_CANCEL", 0 },
    };
    const QString knownHosts = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/kestrune/known_hosts");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the old state back for each case. Accepting a key removes the old setting and
        // writes known_hosts, after which the following cases would find a known key and have
        // nothing to ask.
        QFile::remove(knownHosts);
        KRSettingsStore().setString(keyName, oldKey);
        alerts.questions.clear();
        alerts.alerts.clear();
        // The stop cases get the rejecting answer as well. It must not be used, and if it were,
        // the outcome would be SSH_HOSTKEY instead of RSYNC_CANCEL.
        alerts.answer = c.ending == Ending::Accept ? KRAlertPresenter::firstButton : KRAlertPresenter::secondButton;

        SettableClock clock;
        ManagerUnderTest run(clock);
        KRProfile profile(QStringLiteral("9"));
        profile.setD_mode(KRProfile::Upload);
        profile.setD_server(QStringLiteral("127.0.0.1"));
        profile.setD_port(server.port());
        profile.setD_usingSSH(true);
        profile.setD_username(QString::fromLatin1(SshServer::kUser));
        profile.setD_password(QString::fromLatin1(SshServer::kPassword));
        profile.setD_localDir(QString::fromStdString(local.path()));
        profile.setD_remoteDir(QString::fromStdString(remote / "hostkey"));
        profile.start(clock);
        run.manager->perform(KRTaskRequest::byUser(KROrder::Upload, &profile));

        if (c.ending == Ending::Quit || c.ending == Ending::StopProfile) {
            // The main thread stays out of its event loop, as it does while it stops: the question
            // the worker has posted cannot be shown before the stop.
            run.manager->checkTask();
            QElapsedTimer waited;
            waited.start();
            // Sleeps without handling events, so the question stays posted. d_awaitingHostKey()
            // tells that the worker has reached the point where it waits for an answer.
            while (!run.manager->d_awaitingHostKey() && waited.elapsed() < 30000)
                QThread::msleep(10);
            ASSERT_TRUE(run.manager->d_awaitingHostKey());
            QElapsedTimer stopping;
            stopping.start();
            if (c.ending == Ending::Quit) {
                run.manager->stopAllTasks();
                EXPECT_LT(stopping.elapsed(), 3000) << "the worker is not left waiting for the main thread";
            } else {
                run.manager->perform(KRTaskRequest::byUser(KROrder::Stop, &profile));
                // Handles the stop at once, without the event loop, which would deliver the posted
                // question first or alongside it.
                run.manager->checkTask();
            }
        }
        ASSERT_TRUE(run.waitForOutcomes(1));
        EXPECT_EQ(run.outcomes.last(), c.outcome) << run.manager->d_message().toStdString();
        // Delivers the question that may still be posted, so that the expected 0 in the stop cases
        // means it was dropped and not just that it was late.
        QCoreApplication::processEvents();
        ASSERT_EQ(alerts.questions.size(), static_cast<size_t>(c.questions));
        for (const ScriptedAlerts::Shown& question : alerts.questions) {
            EXPECT_EQ(question.message,
                QStringLiteral("The host key for '[127.0.0.1]:%1' has been changed").arg(server.port()));
            EXPECT_TRUE(question.onMainThread);
        }
        // An accepted key moves into known_hosts in place of the old entry.
        EXPECT_EQ(KRSettingsStore().string(keyName),
            c.ending == Ending::Accept ? std::optional<QString>() : std::optional<QString>(oldKey));
        // The file was removed at the start of the case, so its presence shows that this run wrote
        // it. In the other cases the old key stays in the settings and the next connection would
        // ask again.
        EXPECT_EQ(QFile::exists(knownHosts), c.ending == Ending::Accept);
        if (c.ending == Ending::Accept) {
            EXPECT_EQ(readFile(remote / "hostkey/f.txt"), "data");
        }
        if (c.ending == Ending::Quit || c.ending == Ending::StopProfile) {
            EXPECT_TRUE(alerts.alerts.empty()) << "a stop is no failure";
        }
    }
}

// Pins are links on the server: one made through the protocol keeps its snapshot through the
// thinning of a run, one whose link points elsewhere keeps nothing, and unpinning removes the link.
TEST_F(SyncManagerTest, APinnedSnapshotSurvivesThinningUntilUnpinned)
{
    ManagerUnderTest run(clock);
    TempDir local("kestrune-pins");
    writeFile(local / "f.txt", "data", 1400000000);
    const std::vector<std::string> existing
        = { "2013-1201-01", "2013-1203-01", "2013-1208-01", "2013-1220-01", "2014-0115-01", "2014-0210-01",
              "2014-0210-13", "2014-0211-01", "2014-0219-01", "2014-0220-01", "2014-0220-10" };
    for (const std::string& name : existing)
        writeFile(served("pins/" + name + "/f.txt"), "old", 1390000000);
    // Made directly on disk. It is named as a pin of 2014-0210-13 but points to 2014-0211-01, so
    // it must not protect the folder it is named after.
    fs::create_symlink("2014-0211-01", served("pins/2014-0210-13.keep-forever"));

    // Sets or removes a pin over a connection of its own to the daemon, with the folder given
    // relative to the module. The cancel flag stays 0, so the call runs to its end.
    auto pin = [&](const char* snapshot, bool pinned) {
        rsync::SocketIO io;
        io.setConnectInfo("127.0.0.1", daemon->port(), "", "", "files");
        std::atomic<int> cancel { 0 };
        KRSnapshotPins::setPinned(&io, "pins", QString::fromLatin1(snapshot), pinned, &cancel);
    };
    pin("2013-1203-01", true);
    ASSERT_TRUE(fs::is_symlink(served("pins/2013-1203-01.keep-forever")));
    // The target is the bare name of the folder beside the link, the same name the link itself
    // begins with.
    EXPECT_EQ(fs::read_symlink(served("pins/2013-1203-01.keep-forever")), "2013-1203-01");

    auto profile = makeProfile(KRProfile::Backup, local.path(), "/files/pins");
    profile->setD_snapshot(true);
    profile->setD_monitoring(false);
    profile->start(clock);
    clock.setLocal("2014-02-20 12:00");
    run.manager->perform(KRTaskRequest::automatic(KROrder::Upload, profile.get()));
    ASSERT_TRUE(run.waitForOutcomes(1));
    ASSERT_EQ(run.outcomes.last(), "DONE") << run.manager->d_message().toStdString();
    EXPECT_TRUE(fs::exists(served("pins/2013-1203-01"))) << "pinned: kept";
    EXPECT_FALSE(fs::exists(served("pins/2014-0210-13"))) << "a link to another folder pins nothing";

    // No backup run follows, so the folder must still be there afterwards; it merely loses its
    // protection from the next thinning.
    pin("2013-1203-01", false);
    EXPECT_FALSE(fs::is_symlink(served("pins/2013-1203-01.keep-forever")));
    EXPECT_TRUE(fs::exists(served("pins/2013-1203-01"))) << "unpinning removes the link only";
}

// Picks the earlier snapshots that a new one may link unchanged files to. The candidates run from
// the folder "latest" points to up to the one before the new name, and if there are more than ten
// the newest ten are used. They are written as "../name" because rsync takes relative link folders
// from the destination folder.
TEST(SnapshotListing, LinkBasesRunFromLatestToTheNewestAtMostTen)
{
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        const char* latest;
        const char* newName;
        std::vector<std::string> bases;
    };
    std::vector<std::string> fifteen;
    // The day is padded to two digits, giving 2014-0301-10 to 2014-0315-10, so the order by name
    // is also the order by date.
    for (int day = 1; day <= 15; ++day)
        fifteen.push_back(QStringLiteral("2014-03%1-10").arg(day, 2, 10, QLatin1Char('0')).toStdString());
    std::vector<std::string> tenNewest;
    // With "latest" at 2014-0303-10 there are 13 candidates, the 3rd to the 15th. The ten newest
    // begin at index 5, which is 2014-0306-10.
    for (int i = 5; i < 15; ++i)
        tenNewest.push_back("../" + fifteen[i]);
    // In the last case the new name is already in the list, as after an earlier run in the same
    // hour. The folder being written must not become a base for itself.
    const std::vector<Case> cases = {
        { "latest is the newest", { "2014-0301-10", "2014-0302-10" }, "2014-0302-10", "2014-0303-09",
            { "../2014-0302-10" } },
        { "latest far back: the ten newest", fifteen, "2014-0303-10", "2014-0316-10", tenNewest },
        { "no latest: from the oldest", { "2014-0301-10", "2014-0302-10" }, nullptr, "2014-0303-09",
            { "../2014-0301-10", "../2014-0302-10" } },
        { "same hour: stops before the folder being written", { "2014-0301-10", "2014-0303-09" }, "2014-0301-10",
            "2014-0303-09", { "../2014-0301-10" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KRSnapshotListing listing;
        // Feeds the listing the way rsync reports it: folders with a trailing slash and no link
        // target, the "latest" link with its target as the last argument.
        for (const std::string& folder : c.folders)
            listing.onEntry((folder + "/").c_str(), true, 0, 0, nullptr);
        if (c.latest)
            listing.onEntry("latest", false, 0, 0, c.latest);
        EXPECT_EQ(listing.linkBases(QString::fromLatin1(c.newName)), c.bases);
    }
}

// Each entry but the last breaks one condition: the folder itself, a leading dot, an hour of one
// digit, an extra letter, a plain file, and a link. Thinning works from such names, so anything
// that merely resembles a snapshot has to stay out.
TEST(SnapshotListing, OnlyFoldersNamedLikeSnapshotsCount)
{
    KRSnapshotListing listing;
    listing.onEntry("./", true, 0, 0, nullptr);
    listing.onEntry(".2014-0301-10/", true, 0, 0, nullptr);
    listing.onEntry("2014-0301-1/", true, 0, 0, nullptr);
    listing.onEntry("2014-0301-10x/", true, 0, 0, nullptr);
    listing.onEntry("2014-0301-11", false, 0, 0, nullptr);
    listing.onEntry("2014-0301-12", false, 0, 0, "2014-0301-10");
    listing.onEntry("2014-0301-10/", true, 0, 0, nullptr);
    EXPECT_EQ(listing.names(), QStringList({ "2014-0301-10" }));
    EXPECT_FALSE(listing.latest().has_value()) << "only a link named latest counts";
}

// A pin needs three things: a link, a name made of a snapshot name and the suffix, and a target
// equal to that snapshot name. The entries fail in turn by pointing to another folder, by an hour
// of one digit, and by being a folder. 2014-0305-10 counts although no such folder is listed.
TEST(SnapshotListing, APinIsALinkNamedAfterItsSnapshotPointingToIt)
{
    KRSnapshotListing listing;
    listing.onEntry("2014-0301-10/", true, 0, 0, nullptr);
    listing.onEntry("2014-0301-10.keep-forever", false, 0, 0, "2014-0301-10");
    listing.onEntry("2014-0302-10.keep-forever", false, 0, 0, "2014-0301-10");
    listing.onEntry("2014-0303-1.keep-forever", false, 0, 0, "2014-0303-1");
    listing.onEntry("2014-0304-10.keep-forever/", true, 0, 0, nullptr);
    listing.onEntry("2014-0305-10.keep-forever", false, 0, 0, "2014-0305-10");
    EXPECT_EQ(listing.pinned(), QSet<QString>({ "2014-0301-10", "2014-0305-10" }))
        << "a pin counts whether its snapshot is listed or not; a link to another folder or a folder pins nothing";
    // The pins themselves do not show up as snapshots, even the one that is a folder.
    EXPECT_EQ(listing.names(), QStringList({ "2014-0301-10" }));
}

} // namespace
