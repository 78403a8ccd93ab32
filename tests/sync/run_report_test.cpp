// What the user is told after a run, for every kind of ending: the status line, the balloon, the
// failure alert and the log record, and that every failure names its profile.
#include "profiles/profile.h"
#include "sync/run_report.h"
#include "sync/task.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

// Feeds tables of run endings to KRRunReport::of and compares the report it returns with the texts
// written in each table. Each case builds a fresh profile and a task on it, then hands over the
// task, the outcome and the retry flag; no transfer takes place. One table covers uploads,
// downloads and backups, the other restores, whose wording also depends on the destination and on
// how many local files were replaced. The messageID of an outcome decides between success,
// cancellation and failure, so the helper lambdas differ mainly in whether they set it.
TEST(RunReport, TextsForEveryEnding)
{
    // Serves as the failure message of the last case, not as the expected record field below. It
    // must come back unaltered in the alert text and, behind the profile's name, in the balloon.
    const QString record = QStringLiteral("ERROR 09:30:00 RSYNCD_ERROR Failed to establish the connection: auth failed "
                                          "on module photos; check the user name and the password");
    // Every field, in the order of KRRunReport.
    struct Texts {
        QString status;
        QString balloon;
        // False for the cancelled run too, although its outcome carries a messageID just as a
        // failure does.
        bool failed;
        // Download is expected for the successful download alone; successful uploads and backups
        // and the cancelled run get Other.
        KRResultNotice::Kind kind;
        QString alertMessage;
        QString alertText;
        // Filled for manual runs that succeed; the scheduled, cancelled and failed cases expect an
        // empty string.
        QString record;
    };
    struct Case {
        const char* name;
        int mode;
        bool manual;
        KRRunOutcome outcome;
        // With another attempt to come, status and balloon still tell of the failure, but both
        // alert texts stay empty.
        bool retrying;
        Texts expected;
    };
    // Leaves messageID unset, which marks a success even when both lists are empty.
    const auto done = [](QStringList updated, QStringList deleted) {
        KRRunOutcome outcome;
        outcome.updatedFiles = std::move(updated);
        outcome.deletedFiles = std::move(deleted);
        return outcome;
    };
    // Also builds the cancelled outcome: the category RSYNC_CANCEL, not the helper, keeps that
    // case from being a failure.
    const auto failed = [](const char* category, const QString& message) {
        KRRunOutcome outcome;
        outcome.messageID = QString::fromLatin1(category);
        outcome.message = message;
        return outcome;
    };
    // Shared by the retried and the final attempt, so the two cases differ in the retry flag
    // alone.
    const QString refused = QStringLiteral("ERROR 09:30:00 SOCKET_CONNECT Failed to connect to 127.0.0.1:873");
    const QString path = QStringLiteral("/home/u/Photos");
    using Kind = KRResultNotice::Kind;
    // The first case lists two uploads and one deletion, so the balloon names the three files
    // while the record only counts them, with "files" for 2 and "file" for 1. With nothing to do,
    // a manual run names the side that is up to date: the local folder for a download, the remote
    // one for an upload. A scheduled run stays silent then, and shows a balloon without a record
    // once it has sent a file. The "Photos: " prefix comes from the end of the local folder's
    // path.
    const Case cases[] = {
        { "a manual upload that sent and deleted", KRProfile::Upload, true, done({ "a.txt", "b.txt" }, { "c.txt" }),
            false,
            { path + " uploaded", "Uploaded 'a.txt', and 'b.txt'; Deleted 'c.txt'", false, Kind::Other, "", "",
                "Uploaded 2 files.  Deleted 1 file" } },
        { "a manual download with nothing to do", KRProfile::Download, true, done({}, {}), false,
            { path + " downloaded", "Local dir '/home/u/Photos' is up-to-date", false, Kind::Download, "", "",
                "Downloaded 0 files" } },
        { "a manual upload with nothing to do", KRProfile::Upload, true, done({}, {}), false,
            { path + " uploaded", "Remote dir 'photos/2024' is up-to-date", false, Kind::Other, "", "",
                "Uploaded 0 files" } },
        { "a scheduled backup with nothing to do", KRProfile::Backup, false, done({}, {}), false,
            { path + " uploaded", "", false, Kind::Other, "", "", "" } },
        { "a scheduled backup that sent one file", KRProfile::Backup, false, done({ "x" }, {}), false,
            { path + " uploaded", "Uploaded 'x'", false, Kind::Other, "", "", "" } },
        { "cancelled", KRProfile::Upload, true, failed("RSYNC_CANCEL", "The operation was cancelled by user"), false,
            { "Operation cancelled", "Operation cancelled", false, Kind::Other, "", "", "" } },
        { "a refused connection that is tried again", KRProfile::Upload, true, failed("SOCKET_CONNECT", refused), true,
            { "An error occurred when uploading " + path, "Photos: " + refused, true, Kind::Failure, "", "", "" } },
        { "the last refused connection", KRProfile::Upload, true, failed("SOCKET_CONNECT", refused), false,
            { "An error occurred when uploading " + path, "Photos: " + refused, true, Kind::Failure,
                "Photos: Failed to upload '/home/u/Photos'", refused, "" } },
        { "a daemon that refuses the log-in says what to check", KRProfile::Download, false,
            failed("RSYNCD_ERROR", record), false,
            { "An error occurred when downloading " + path, "Photos: " + record, true, Kind::Failure,
                "Photos: Failed to download '/home/u/Photos'", record, "" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KRProfile profile(QStringLiteral("1"));
        profile.setD_mode(c.mode);
        profile.setD_localDir(path);
        profile.setD_remoteDir(QStringLiteral("photos/2024"));
        // A backup runs as an upload task, which is why its expected status says "uploaded".
        const int action = c.mode == KRProfile::Download ? KRTask::Download : KRTask::Upload;
        const KRTask task(action, &profile, nullptr, c.manual, 0);
        const KRRunReport report = KRRunReport::of(task, c.outcome, c.retrying);
        // Qt compares a null and an empty QString as equal, so "" in the table matches a field
        // that was left unset.
        EXPECT_EQ(report.status, c.expected.status);
        EXPECT_EQ(report.balloon, c.expected.balloon);
        EXPECT_EQ(report.failed, c.expected.failed);
        EXPECT_EQ(report.kind, c.expected.kind);
        EXPECT_EQ(report.alertMessage, c.expected.alertMessage);
        EXPECT_EQ(report.alertText, c.expected.alertText);
        EXPECT_EQ(report.record, c.expected.record);
    }
}

// A restore's texts name the profile and where the files went (the home folder as "~"); its
// failures read as a download's do, with "restore" for the action; a stop says what came back
// before it and that undo still covers it.
TEST(RunReport, TextsOfARestore)
{
    // Read at run time because the expected texts shorten this very path to "~"; a fixed path
    // would match on one machine only.
    const QString home = QDir::homePath();
    // The two counts are independent: restored(3, 2) lists f0, f1 and f2 and reports that two
    // local files had to make way.
    const auto restored = [](qsizetype files, qsizetype replaced) {
        KRRunOutcome outcome;
        for (qsizetype i = 0; i < files; ++i)
            outcome.updatedFiles.append(QStringLiteral("f%1").arg(i));
        outcome.replacedFiles = replaced;
        return outcome;
    };
    const auto failed = [](const char* category, const QString& message) {
        KRRunOutcome outcome;
        outcome.messageID = QString::fromLatin1(category);
        outcome.message = message;
        return outcome;
    };
    const QString refused = QStringLiteral("ERROR 09:30:00 SOCKET_CONNECT Failed to connect to 127.0.0.1:873");
    struct Case {
        const char* name;
        // Goes into the restore request, not into the profile. The /srv/copy case keeps the two
        // apart: the balloon still starts with "Documents", from the profile's local folder, but
        // names /srv/copy as the target.
        QString destination;
        KRRunOutcome outcome;
        QString status;
        QString balloon;
        bool failed;
        QString alertMessage;
        QString record;
    };
    // The number of replaced files selects "file is" and "it" or "files are" and "them"; with none
    // replaced, the undo hint is left out. An empty restore still has a record, "Restored 0
    // files", unlike its status, which says there was nothing to restore. A failure gives the full
    // path, without the "~" of the success texts.
    const Case cases[] = {
        { "twelve files, none replaced", home + "/Documents", restored(12, 0), "Restored 12 files to ~/Documents",
            "Documents: Restored 12 files to ~/Documents", false, "", "Restored 12 files" },
        { "one file that replaced one", home + "/Documents", restored(1, 1), "Restored 1 file to ~/Documents",
            "Documents: Restored 1 file to ~/Documents; 1 replaced file is kept in .kestrune/restored-over (Undo "
            "last restore puts it back)",
            false, "", "Restored 1 file" },
        { "into another folder outside the home folder", "/srv/copy", restored(3, 2), "Restored 3 files to /srv/copy",
            "Documents: Restored 3 files to /srv/copy; 2 replaced files are kept in .kestrune/restored-over (Undo "
            "last restore puts them back)",
            false, "", "Restored 3 files" },
        { "everything already there", home + "/Documents", restored(0, 0),
            "Nothing to restore: every file is already as in the backup",
            "Documents: Nothing to restore: every file is already as in the backup", false, "", "Restored 0 files" },
        { "cancelled before any file", home + "/Documents",
            failed("RSYNC_CANCEL", "The operation was cancelled by user"), "Restore cancelled",
            "Documents: Restore cancelled; nothing was restored", false, "",
            "Restore cancelled; nothing was restored" },
        { "cancelled after two files, one of them replacing a local one", home + "/Documents",
            [&] {
                // Neither helper alone can describe a stop halfway: this outcome needs the files
                // already restored as well as the cancel category.
                KRRunOutcome outcome = restored(2, 1);
                outcome.messageID = QStringLiteral("RSYNC_CANCEL");
                return outcome;
            }(),
            "Restore cancelled",
            "Documents: Restore cancelled after 2 files; 1 replaced file is kept in .kestrune/restored-over (Undo "
            "last restore puts it back)",
            false, "", "Restore cancelled after 2 files" },
        { "the server cannot be reached: alerted at once", home + "/Documents", failed("SOCKET_CONNECT", refused),
            "An error occurred when restoring " + home + "/Documents", "Documents: " + refused, true,
            "Documents: Failed to restore '" + home + "/Documents'", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KRProfile profile(QStringLiteral("1"));
        profile.setD_mode(KRProfile::Backup);
        // Turned on so that the isSnapshot check below proves something: the restore has to
        // override the profile's own setting.
        profile.setD_snapshot(true);
        profile.setD_localDir(home + "/Documents");
        // This constructor takes no action and no manual flag; the request alone makes the task a
        // restore.
        const KRTask task(&profile,
            std::make_shared<const KRRestoreRequest>(
                KRRestoreRequest { QStringLiteral("latest/"), { QStringLiteral("a/") }, c.destination, "" }),
            0);
        EXPECT_FALSE(task.isSnapshot()) << "a restore of a snapshot profile makes no snapshot";
        const KRRunReport report = KRRunReport::of(task, c.outcome, false);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.balloon, c.balloon);
        EXPECT_EQ(report.failed, c.failed);
        EXPECT_EQ(report.alertMessage, c.alertMessage);
        // Not a column of the table because it follows from the outcome: the failure's message
        // word for word, or nothing.
        EXPECT_EQ(report.alertText, c.failed ? c.outcome.message : QString());
        EXPECT_EQ(report.record, c.record);
    }
}

} // namespace
