/*
 * Turns the outcome of an ended run into the texts and flags shown to the user. KRRunReport::of
 * tells the outcomes apart by message id and action and returns at the first that fits: a
 * completed restore, another completed run, a cancelled restore, another cancel, and last a
 * failure. Restores go to helpers of their own, which fill the same report. No state is kept
 * between calls; a field that a case leaves alone keeps its default.
 */
#include "sync/run_report.h"

#include "profiles/profile.h"
#include "sync/status_reporter.h"
#include "sync/task.h"

#include <QDir>

namespace {

QString fileCount(qsizetype count)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

// "Documents: text": which profile a failure belongs to.
QString ofProfile(const KRTask& task, const QString& text)
{
    // Both arguments go into a single arg() call, so a "%1" inside a profile name or message stays
    // as it is instead of being taken for a placeholder.
    return QStringLiteral("%1: %2").arg(task.d_profile()->getDisplayName(), text);
}

// "~/Documents" for a folder in the home folder; others as they are.
QString shortPath(const QString& path)
{
    const QString home = QDir::homePath();
    if (path == home)
        return QStringLiteral("~");
    // The slash belongs to the test: with the home folder "/home/user", "/home/user/Docs" becomes
    // "~/Docs" while "/home/user2" stays whole.
    if (home != QLatin1String("/") && path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

// "; 3 replaced files are kept in .kestrune/restored-over (…)", or nothing when none was replaced.
QString keptAside(qsizetype replaced)
{
    // Callers append the result without a check of their own, which works because zero gives an
    // empty string.
    if (replaced == 1)
        return QStringLiteral("; 1 replaced file is kept in .kestrune/restored-over (Undo last restore puts it back)");
    if (replaced > 1)
        return QStringLiteral("; %1 replaced files are kept in .kestrune/restored-over (Undo last restore puts them "
                              "back)")
            .arg(replaced);
    return QString();
}

// A stopped restore: what came back before the stop, and that undo still covers it.
void reportCancelledRestore(const KRTask& task, const KRRunOutcome& outcome, KRRunReport& report)
{
    const qsizetype restored = outcome.updatedFiles.size();
    report.status = QStringLiteral("Restore cancelled");
    // The record is filled although the run did not finish, unlike for other cancelled runs. Three
    // files back and one replaced give "Restore cancelled after 3 files", which the balloon
    // repeats behind the profile's name and before the note on the kept file.
    report.record = restored == 0 ? QStringLiteral("Restore cancelled; nothing was restored")
                                  : QStringLiteral("Restore cancelled after %1").arg(fileCount(restored));
    report.balloon = ofProfile(task, report.record) + keptAside(outcome.replacedFiles);
}

// A restore that ended well: how many files came back, and where what they replaced is kept.
void reportRestore(const KRTask& task, const KRRunOutcome& outcome, KRRunReport& report)
{
    const qsizetype restored = outcome.updatedFiles.size();
    report.record = QStringLiteral("Restored %1").arg(fileCount(restored));
    // With no file restored the record still says "Restored 0 files", while the status and balloon
    // say that everything already matched.
    if (restored == 0) {
        report.status = QStringLiteral("Nothing to restore: every file is already as in the backup");
        report.balloon = ofProfile(task, report.status);
        return;
    }
    report.status = QStringLiteral("Restored %1 to %2").arg(fileCount(restored), shortPath(task.getLocalPath()));
    report.balloon = ofProfile(task, report.status) + keptAside(outcome.replacedFiles);
}

} // namespace

KRRunReport KRRunReport::of(const KRTask& task, const KRRunOutcome& outcome, bool retrying)
{
    const KRProfile& profile = *task.d_profile();
    const QString localPath = task.getLocalPath();
    KRRunReport report;
    if (outcome.messageID == QLatin1String("DONE") && task.d_action() == KRTask::Restore) {
        reportRestore(task, outcome, report);
        return report;
    }
    if (outcome.messageID == QLatin1String("DONE")) {
        if (task.d_action() == KRTask::Download)
            report.kind = KRResultNotice::Kind::Download;
        report.status = task.isSnapshot() ? QStringLiteral("Snapshot created for %1").arg(localPath)
                                          : QStringLiteral("%1 %2").arg(localPath, task.getActionName(false, "ed"));
        QString updated;
        if (!outcome.updatedFiles.isEmpty())
            updated = task.getActionName(true, QStringLiteral("ed "))
                + KRStatusReporter::getDescription(outcome.updatedFiles);
        QString deleted;
        if (!outcome.deletedFiles.isEmpty())
            deleted = QStringLiteral("Deleted %1").arg(KRStatusReporter::getDescription(outcome.deletedFiles));
        // With both parts a "; " joins them; with one, the sum is just that part, since the other
        // is empty. When nothing changed, only a manual run gets a balloon, so automatic runs end
        // silently.
        if (!updated.isEmpty() && !deleted.isEmpty())
            report.balloon = updated + QStringLiteral("; %1").arg(deleted);
        else if (!updated.isEmpty() || !deleted.isEmpty())
            report.balloon = updated + deleted;
        else if (task.d_isManual())
            report.balloon = profile.d_mode() == KRProfile::Download
                ? QStringLiteral("Local dir '%1' is up-to-date").arg(localPath)
                : QStringLiteral("Remote dir '%1' is up-to-date").arg(profile.d_remoteDir());
        if (task.d_isManual()) {
            report.record
                = QStringLiteral("%1 %2").arg(task.getActionName(true, "ed"), fileCount(outcome.updatedFiles.size()));
            if (!outcome.deletedFiles.isEmpty())
                report.record += QStringLiteral(".  Deleted %1").arg(fileCount(outcome.deletedFiles.size()));
        }
        return report;
    }
    if (outcome.messageID == QLatin1String("RSYNC_CANCEL") && task.d_action() == KRTask::Restore) {
        reportCancelledRestore(task, outcome, report);
        return report;
    }
    if (outcome.messageID == QLatin1String("RSYNC_CANCEL")) {
        report.status = QStringLiteral("Operation cancelled");
        report.balloon = report.status;
        return report;
    }
    report.failed = true;
    report.kind = KRResultNotice::Kind::Failure;
    report.status = QStringLiteral("An error occurred when %1 %2").arg(task.getActionName(false, "ing"), localPath);
    report.balloon = ofProfile(task, outcome.message);
    // A run that will be tried again shows its error in the status and balloon, but leaves the
    // alert empty so that the queue need not wait for the user.
    if (!retrying) {
        report.alertMessage
            = ofProfile(task, QStringLiteral("Failed to %1 '%2'").arg(task.getActionName(false, QString()), localPath));
        report.alertText = outcome.message;
        // Only the headline changes for the deletion limit; alertText keeps the outcome's own
        // message.
        if (outcome.messageID == QLatin1String("DELETE_LIMIT")) {
            report.alertMessage = ofProfile(task,
                QStringLiteral("The %1 of '%2' stopped before deleting")
                    .arg(task.getActionName(false, QString()), localPath));
            report.asksToDelete = true;
        }
    }
    return report;
}
