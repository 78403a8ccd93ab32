// What the user is told after a run, for every kind of ending: the status line, the balloon, the
// failure alert and the log record, and that every failure names its profile.
#include "profiles/profile.h"
#include "sync/run_report.h"
#include "sync/task.h"

#include <gtest/gtest.h>

namespace {

TEST(RunReport, TextsForEveryEnding)
{
    const QString record = QStringLiteral("ERROR 09:30:00 RSYNCD_ERROR Failed to establish the connection: auth failed "
                                          "on module photos; check the user name and the password");
    // Every field, in the order of KRRunReport.
    struct Texts {
        QString status;
        QString balloon;
        bool failed;
        KRResultNotice::Kind kind;
        QString alertMessage;
        QString alertText;
        QString record;
    };
    struct Case {
        const char* name;
        int mode;
        bool manual;
        KRRunOutcome outcome;
        bool retrying;
        Texts expected;
    };
    const auto done = [](QStringList updated, QStringList deleted) {
        KRRunOutcome outcome;
        outcome.updatedFiles = std::move(updated);
        outcome.deletedFiles = std::move(deleted);
        return outcome;
    };
    const auto failed = [](const char* category, const QString& message) {
        KRRunOutcome outcome;
        outcome.messageID = QString::fromLatin1(category);
        outcome.message = message;
        return outcome;
    };
    const QString refused = QStringLiteral("ERROR 09:30:00 SOCKET_CONNECT Failed to connect to 127.0.0.1:873");
    const QString path = QStringLiteral("/home/u/Photos");
    using Kind = KRResultNotice::Kind;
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
        const int action = c.mode == KRProfile::Download ? KRTask::Download : KRTask::Upload;
        const KRTask task(action, &profile, nullptr, c.manual, 0);
        const KRRunReport report = KRRunReport::of(task, c.outcome, c.retrying);
        EXPECT_EQ(report.status, c.expected.status);
        EXPECT_EQ(report.balloon, c.expected.balloon);
        EXPECT_EQ(report.failed, c.expected.failed);
        EXPECT_EQ(report.kind, c.expected.kind);
        EXPECT_EQ(report.alertMessage, c.expected.alertMessage);
        EXPECT_EQ(report.alertText, c.expected.alertText);
        EXPECT_EQ(report.record, c.expected.record);
    }
}

} // namespace
