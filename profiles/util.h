// Start-up and shut-down hooks, the program name, alerts, SSH host-key approval and folder
// bookmarks. Class operations only; the state they keep is process-wide.
//
// Alerts reach the user through the KRAlertPresenter that the user interface installs; without
// one an alert goes to the program's warning output and a question is answered with its second
// button. Everything but checkHostKey and answerLogInQuestion runs on the main thread.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <string>
#include <vector>

class KRAlertPresenter;
struct KRQuestion;
struct KRQuestionAction;
namespace rsync {
struct HostKeyOffer;
struct KeyboardQuestion;
} // namespace rsync

class KRUtil {
public:
    KRUtil() = delete;

    // Initialises the SSH library and logs the program name; further calls do nothing until
    // cleanup(). A failed initialisation goes to the system log; the program runs on without SSH.
    static void init();
    // Releases the SSH library if init() took it; further calls do nothing.
    static void cleanup();

    // "Kestrune for Linux <version> build <build number>".
    static QString getProgramName();

    // Not owned; nullptr removes it. Set it before anything can alert and keep it until the end.
    static void setAlertPresenter(KRAlertPresenter* presenter);

    // A modal alert with the single button "Ok".
    static void alertWithMessage(const QString& message, const QString& text);

    // The alert of a failed task, as a sheet: `onEnd` runs once it is dismissed. Without a
    // presenter the alert goes to the warning output and `onEnd` runs from the event loop with
    // the first button. Main thread only.
    static void beginAlertSheet(const QString& message, const QString& text, std::function<void(int)> onEnd);
    // A modal question (see KRAlertPresenter::ask): the button chosen, the second one when there
    // is no presenter. Main thread only.
    static int askQuestion(const KRQuestion& question);
    // The same with a third button that runs `extra.action` and leaves the question open.
    static int askQuestion(const KRQuestion& question, const KRQuestionAction& extra);
    // Whether the SSH connection that showed `offer` may go on (see rsync/known_hosts.h for the
    // files). A key listed for the server in Kestrune's known_hosts or the user's
    // ~/.ssh/known_hosts passes silently; a revoked one is refused with an alert. An unknown or
    // changed key is put to the user (Accept or Reject; Reject answers Enter and Escape), and is
    // written to Kestrune's file when accepted. An old "Server_<host>" fingerprint in the settings
    // still counts for its host and moves into the file with the first key it matches. Without a
    // presenter nobody can accept, so only known keys pass. Runs on the main thread; called from
    // another thread it moves there through a KRMainThreadQuestion while the caller waits (the
    // main thread must run its event loop).
    static bool checkHostKey(const rsync::HostKeyOffer& offer);
    // The further questions of a keyboard-interactive log-in (a one-time code after the
    // password), put to the user: true with one answer per prompt in `answers`, false when the
    // user cancels or nobody can be asked. Called off the main thread it moves there in the same
    // way as checkHostKey.
    static bool answerLogInQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers);

    // Stores the folder's bookmark under "Bookmark[<path>]"; alerts and returns false when the
    // folder cannot be bookmarked.
    static bool saveBookmarkForDir(const QUrl& dir);
    // The bookmarked folder at `path`, ready to use, or an empty URL. A missing bookmark is
    // logged as a WARNING, since the caller goes on without the folder; a folder that is gone,
    // replaced or unreadable is alerted.
    static QUrl startAccessingDir(const QString& path);
    // Gives back what startAccessingDir() handed out; an empty URL is ignored.
    static void stopAccessingUDir(const QUrl& dir);
};
