// The reactions to the user on the profile pages: choosing the mode, switching SSH, pasting a
// private key, choosing the local folder, starting and stopping, backing up now, the backup
// options sheet, the filtering of numeric fields, the start of Backup profiles at login and the
// re-arming of schedules at program start. It makes the pages (createPage) but does not keep
// them: the window's page stack owns them. Each handler acts on the profile of the page it is
// given. Main thread only.
#pragma once

#include "profiles/profile.h"
#include "ui/profile/private_key_dialog.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KRLoginItem;
class KRProfileView;
class KRScheduler;
class KRTaskRequester;
class QLineEdit;
class QWidget;

class KRProfileController : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        // The application's profile list; it outlives the controller.
        std::vector<std::unique_ptr<KRProfile>>& profiles;
        KRTaskRequester& syncManager;
        // The autostart entry; null leaves the login item alone.
        KRLoginItem* loginItem = nullptr;
        // The main window: the parent of the sheet and the dialogs, hidden at a start at login.
        // May be null.
        std::function<QWidget*()> mainWindow;
        // Refreshes the tab of a profile after its local folder changed. May be empty.
        std::function<void(KRProfile&)> refreshTab;
    };

    explicit KRProfileController(Dependencies dependencies, QObject* parent = nullptr);
    ~KRProfileController() override;

    // A new page for `profile`, filled from it and wired to this controller; the caller owns it.
    KRProfileView* createPage(KRProfile& profile, QWidget* parent = nullptr);

    // The modal steps, replaceable for tests. chooseFolder: the chosen folder's path, empty when
    // cancelled. askPrivateKey: the key and passphrase after "OK", none after "Cancel"; it is given
    // the stored key and the password field's text (the passphrase of an encrypted key).
    std::function<QString(QWidget* parent, const QString& current)> chooseFolder;
    std::function<std::optional<KRPrivateKeyDialog::Answer>(QWidget* parent, const KRPrivateKeyDialog::Answer& current)>
        askPrivateKey;

    void onModeButtons(KRProfileView& view);
    void onUsingSSH(KRProfileView& view);
    void onPrivateKey(KRProfileView& view);
    void onLocalDir(KRProfileView& view);
    // The remote folder browser with the page's connection values; a chosen folder fills the field.
    void onRemoteDir(KRProfileView& view);
    // Server discovery; a chosen server fills the field, and an rsync daemon switches the page to
    // the daemon form with its port.
    void onFindServer(KRProfileView& view);
    // An address in the server field ("host:port", "rsync://user@host/module/path",
    // "user@host:path", ...) is split: the field keeps the host, the other fields and "Over SSH"
    // take what the address names. Other texts stay as they are.
    void onServerText(KRProfileView& view);
    void onStartStop(KRProfileView& view);
    // The preview of the page's values (copied into the profile first): what Start would do.
    // Its "Start" starts the profile as the page's Start button does.
    void onPreview(KRProfileView& view);
    // Checks the local folder, marks the profile started and queues its action; false (after an
    // alert) when the folder check failed.
    bool startProfile(KRProfile& profile);
    void stopProfile(KRProfile& profile);
    // One full backup of a started Backup profile now; its schedule stays as it is.
    void onBackUpNow(KRProfileView& view);
    // Whether `path` is a folder, creating it with its parents when `create`; alerts otherwise.
    static bool checkDirectory(const QString& path, bool create);
    void onBackupOptions(KRProfileView& view);
    void schedulerClosed(KRProfileView& view, int returnCode);
    // Launched at login: hides the main window and starts every stopped Backup profile that
    // starts at login and whose local folder can be reached again.
    void autoStart();
    // At every program start, at login or not: starts again every stopped Backup profile whose
    // schedule was armed when the program last ended (KRProfile::wasArmed) and whose local folder
    // can be reached.
    void rearmSchedules();
    // `field` null: after a folder was chosen.
    void controlTextDidChange(KRProfileView& view, QLineEdit* field);

    KRScheduler* d_scheduler() const;

private:
    QWidget* window() const;
    // Regains access to the profile's local folder and starts it; skipped silently without it.
    void startFromSettings(KRProfile& profile);

    Dependencies m;
    QPointer<KRScheduler> m_scheduler;
};
