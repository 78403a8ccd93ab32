// Start-up and shut-down hooks, the program name, alerts, SSH host-key approval and folder
// bookmarks. Class operations only; the state they keep is process-wide.
//
// Alerts reach the user through the KRAlertPresenter that the user interface installs; without
// one an alert goes to the program's warning output and a question is answered with its second
// button. Everything but checkHostKey runs on the main thread.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

class KRAlertPresenter;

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
    // Whether the SSH connection to `server`, which showed the host key `key`, may go on. The
    // first key seen for a server is stored ("Server_%@") and trusted; the same key again passes;
    // a different one is put to the user, and replaces the stored key only when the user accepts
    // it. Runs on the main thread; called from another thread it moves there through a
    // KRMainThreadQuestion while the caller waits (the main thread must run its event loop).
    static bool checkHostKey(const QString& key, const QString& server);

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
