/*
 * Turns what the user does on a profile page into changes to the profile, and from there into
 * orders for the sync side. A handler typically copies the page's widgets into the profile with
 * retrieveValues(), saves it or checks the local folder, and then queues a KRTaskRequest with the
 * sync manager. Pages are passed in by reference, and callbacks that may fire later hold them
 * through a QPointer, since a page can be destroyed in the meantime. Starts from the page, the
 * preview, login and program start meet in startProfile(), so the folder check applies to them
 * all.
 */
#include "ui/profile/profile_controller.h"

#include "platform/login_item.h"
#include "profiles/private_key_check.h"
#include "profiles/util.h"
#include "sync/task_requester.h"
#include "ui/browser/remote_browser.h"
#include "ui/browser/server_discovery.h"
#include "ui/profile/page_rules.h"
#include "ui/profile/preview_dialog.h"
#include "ui/profile/private_key_dialog.h"
#include "ui/profile/profile_view.h"
#include "ui/profile/scheduler.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

KRProfileController::KRProfileController(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m(std::move(dependencies))
{
    // Returns an empty string when cancelled, which onLocalDir takes as "change nothing".
    chooseFolder = [](QWidget* parent, const QString& current) {
        return QFileDialog::getExistingDirectory(parent, QString(), current, QFileDialog::ShowDirsOnly);
    };
    askPrivateKey = &KRPrivateKeyDialog::ask;
}

KRProfileController::~KRProfileController()
{
    // The scheduler is created with the main window as its parent, not this controller, so it is
    // deleted here. The QPointer is null if it has already been destroyed, and deleting null does
    // nothing.
    delete m_scheduler.data();
}

KRProfileView* KRProfileController::createPage(KRProfile& profile, QWidget* parent)
{
    return new KRProfileView(profile, this, parent);
}

QWidget* KRProfileController::window() const
{
    // Asked again at each use, so nothing is cached. Without a callback the dialogs simply get no
    // parent.
    return m.mainWindow ? m.mainWindow() : nullptr;
}

void KRProfileController::onModeButtons(KRProfileView& view)
{
    KRProfile& profile = view.profile();
    // The page's single choice is stored as two values, mode and monitoring. Both are worked out
    // before either setter runs, because the old monitoring flag is one of the inputs.
    const KRProfileForm::StoredMode stored = KRProfileForm::storedModeOf(view.selectedMode(), profile.d_monitoring());
    profile.setD_mode(stored.mode);
    profile.setD_monitoring(stored.monitoring);
    view.d_backupOptionsButton->setEnabled(KRProfileForm::isScheduled(view.selectedMode()));
    // "Propagate Deletion" stays as it is: every mode can delete on the receiving side.
    view.summarizeBackupOptions(profile);
    profile.saveToDefaults();
    if (m.refreshTab)
        m.refreshTab(profile);
}

// Expects the "Over SSH" box to be in its new state already, and must run once per change. The SSH
// and daemon forms each remember their own remote folder: the text on screen belongs to the form
// being left, so it is stored there before the other form's folder replaces it. A second call
// without a toggle would store the new form's folder under the old one. The port goes back to 22
// or 873 whatever was typed, so callers that know a port set it afterwards.
void KRProfileController::onUsingSSH(KRProfileView& view)
{
    KRProfile& profile = view.profile();
    if (view.d_usingSSHButton->isChecked()) {
        view.d_privateKeyButton->setEnabled(true);
        view.d_privateKeyButton->setChecked(profile.d_privateKey());
        view.d_portText->setText(QStringLiteral("22"));
        profile.setD_remoteDirRSYNC(view.d_remoteDirText->text());
        view.d_remoteDirText->setText(profile.d_remoteDirSSH());
    } else {
        view.d_privateKeyButton->setEnabled(false);
        view.d_privateKeyButton->setChecked(false);
        view.d_portText->setText(QStringLiteral("873"));
        profile.setD_remoteDirSSH(view.d_remoteDirText->text());
        view.d_remoteDirText->setText(profile.d_remoteDirRSYNC());
    }
}

void KRProfileController::onPrivateKey(KRProfileView& view)
{
    // Switching the button off leaves the stored key as it is. From here on, each exit without a
    // saved key switches the button off again.
    if (!view.d_privateKeyButton->isChecked())
        return;
    KRProfile& profile = view.profile();
    view.retrieveValues();
    const std::optional<KRPrivateKeyDialog::Answer> pasted
        = askPrivateKey(window(), { profile.getPrivateKey(), view.d_passwordText->text() });
    if (!pasted) {
        view.d_privateKeyButton->setChecked(false);
        return;
    }
    // The dialog returns only a key it accepted; checked again for a replaced dialog.
    const KRPrivateKeyCheck::Result result
        = KRPrivateKeyCheck::check(pasted->key.toUtf8(), pasted->passphrase.toUtf8());
    if (result.outcome != KRPrivateKeyCheck::Outcome::Accepted) {
        KRUtil::alertWithMessage(tr("Private key not loaded"), result.refusal);
        view.d_privateKeyButton->setChecked(false);
        return;
    }
    QString error;
    if (!profile.setPrivateKey(pasted->key, &error)) {
        KRUtil::alertWithMessage(tr("Failed to save private key."), error);
        view.d_privateKeyButton->setChecked(false);
        return;
    }
    // An encrypted key's passphrase is the profile's password.
    if (KRPrivateKeyCheck::isEncrypted(pasted->key.toUtf8()) && pasted->passphrase != view.d_passwordText->text()) {
        // The field comes first because retrieveValues() reads the page, and saving last stores
        // the new password. For an unencrypted key the returned passphrase is ignored, as the
        // dialog hands back whatever its hidden field held.
        view.d_passwordText->setText(pasted->passphrase);
        view.retrieveValues();
        profile.saveToDefaults();
    }
}

void KRProfileController::onLocalDir(KRProfileView& view)
{
    const QString chosen = chooseFolder(window(), view.d_localDirText->text());
    if (chosen.isEmpty())
        return;
    // canonicalFilePath() resolves symbolic links but is empty for a path that does not exist; the
    // path as chosen is used then.
    const QString path = QDir::cleanPath(
        QFileInfo(chosen).canonicalFilePath().isEmpty() ? chosen : QFileInfo(chosen).canonicalFilePath());
    KRProfile& profile = view.profile();
    view.d_localDirText->setText(path);
    // Set before refreshTab, which is handed the profile and not the page.
    profile.setD_localDir(path);
    // What lets a start at login find the folder again.
    KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(path));
    if (m.refreshTab)
        m.refreshTab(profile);
    controlTextDidChange(view, nullptr);
}

void KRProfileController::onRemoteDir(KRProfileView& view)
{
    KRProfile& profile = view.profile();
    // The browser connects with the profile's values, so what was just typed has to be copied
    // there first.
    view.retrieveValues();
    QPointer<KRProfileView> page(&view);
    KRRemoteBrowser::run(window(), profile, [this, page](const QString& dir) {
        if (!page)
            return;
        page->d_remoteDirText->setText(dir);
        controlTextDidChange(*page, nullptr);
    });
}

void KRProfileController::onFindServer(KRProfileView& view)
{
    QPointer<KRProfileView> page(&view);
    KRServerDiscovery::run(window(), [this, page](const QString& host, int port, bool rsyncDaemon) {
        if (!page)
            return;
        page->d_serverText->setText(host);
        // The form is switched before the port is written, because onUsingSSH resets it. For a
        // daemon on port 8730 found while SSH is on, the field goes to 873 and then to 8730.
        if (rsyncDaemon && page->d_usingSSHButton->isChecked()) {
            page->d_usingSSHButton->setChecked(false);
            onUsingSSH(*page);
        }
        // A port of 0 or less keeps the one shown. So does an SSH server's port while the page is
        // in the daemon form, where it would not apply.
        if (port > 0 && (rsyncDaemon || page->d_usingSSHButton->isChecked()))
            page->d_portText->setText(QString::number(port));
        controlTextDidChange(*page, nullptr);
    });
}

void KRProfileController::onServerText(KRProfileView& view)
{
    const std::optional<KRPageRules::ServerText> found = KRPageRules::parseServerText(view.d_serverText->text());
    if (!found)
        return;
    view.d_serverText->setText(found->server);
    // The form is settled first: onUsingSSH overwrites the port and the remote folder, so the
    // address's own values must be written after it. An address that does not say which form it
    // means leaves the box alone.
    if (found->usingSSH && *found->usingSSH != view.d_usingSSHButton->isChecked()) {
        view.d_usingSSHButton->setChecked(*found->usingSSH);
        onUsingSSH(view);
    }
    if (found->port)
        view.d_portText->setText(QString::number(*found->port));
    if (found->username)
        view.d_usernameText->setText(*found->username);
    if (found->remoteDir)
        view.d_remoteDirText->setText(*found->remoteDir);
    controlTextDidChange(view, nullptr);
}

void KRProfileController::onStartStop(KRProfileView& view)
{
    KRProfile& profile = view.profile();
    if (profile.d_isRunning()) {
        stopProfile(profile);
        return;
    }
    view.retrieveValues();
    // Saved before the folder check, so the typed values are kept even when the start is refused.
    profile.saveToDefaults();
    if (startProfile(profile)) {
        // A folder typed rather than chosen gets its bookmark once it has been checked; a chosen
        // one gets it again, for the folder as it is now.
        KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(QDir::cleanPath(profile.d_localDir())));
    }
}

void KRProfileController::onPreview(KRProfileView& view)
{
    KRProfile& profile = view.profile();
    if (profile.d_isRunning())
        return;
    view.retrieveValues();
    // Asked before open(), after which a dialog would be there in either case. One that was
    // already showing gets no second connection, which would answer a single Start request twice.
    const bool shown = KRPreviewDialog::of(profile) != nullptr;
    KRPreviewDialog* dialog = KRPreviewDialog::open(profile, window(), true);
    if (shown)
        return;
    QPointer<KRProfileView> page(&view);
    // onStartStop stops a running profile, so a Start request that arrives after the profile was
    // started elsewhere must be dropped here.
    connect(dialog, &KRPreviewDialog::startRequested, this, [this, page] {
        if (page && !page->profile().d_isRunning())
            onStartStop(*page);
    });
}

bool KRProfileController::startProfile(KRProfile& profile)
{
    const QString local = profile.d_localDir();
    // A download writes into the local folder, so it may be created: for "/data/in" first that
    // folder, then "/data/in/.kestrune/". In the other modes a missing folder is an error.
    if (profile.d_mode() == KRProfile::Download) {
        if (!checkDirectory(local, true) || !checkDirectory(local + QStringLiteral("/.kestrune/"), true))
            return false;
    } else if (!checkDirectory(local, false)) {
        return false;
    }
    profile.start();
    // Not every mode has to have an order. Without one the profile is still marked started and the
    // result is true, but nothing is queued here.
    if (const std::optional<KROrder> order = KRPageRules::orderForMode(profile.d_mode()))
        m.syncManager.perform(KRTaskRequest::byUser(*order, &profile));
    return true;
}

void KRProfileController::stopProfile(KRProfile& profile)
{
    m.syncManager.perform(KRTaskRequest::byUser(KROrder::Stop, &profile));
}

void KRProfileController::onBackUpNow(KRProfileView& view)
{
    KRProfile& profile = view.profile();
    if (!profile.d_isRunning() || profile.d_mode() != KRProfile::Backup)
        return;
    // A full upload asked for by the user: the same run as a scheduled backup (snapshots
    // included), without moving the profile's next scheduled time.
    m.syncManager.perform(KRTaskRequest::byUser(KROrder::Upload, &profile));
}

bool KRProfileController::checkDirectory(const QString& path, bool create)
{
    const QFileInfo info(path);
    QString problem;
    // A file in the folder's place is refused even with `create`; it is never replaced.
    if (info.exists()) {
        if (info.isDir())
            return true;
        problem = QStringLiteral("'%1' is a file.").arg(path);
    } else if (create) {
        if (QDir().mkpath(path))
            return true;
        problem = tr("Failed to create the directory '%1'.").arg(path);
    } else {
        problem = tr("The local path '%1' doesn't exist.").arg(path);
    }
    KRUtil::alertWithMessage(tr("Directory error"), problem);
    return false;
}

void KRProfileController::onBackupOptions(KRProfileView& view)
{
    // At most one options dialog exists at a time; opening it for another profile discards the
    // previous one.
    delete m_scheduler.data();
    m_scheduler = new KRScheduler(view.profile(), window());
    // The snapshots are the restore window's, as the page's Restore… opens it.
    connect(m_scheduler.data(), &KRScheduler::snapshotsRequested, &view, &KRProfileView::restoreRequested);
    QPointer<KRProfileView> page(&view);
    connect(m_scheduler.data(), &QDialog::finished, this, [this, page](int code) {
        if (page)
            schedulerClosed(*page, code);
    });
    // open() returns at once, so the outcome arrives through finished, connected above.
    m_scheduler->open();
}

void KRProfileController::schedulerClosed(KRProfileView& view, int returnCode)
{
    // 0 is QDialog::Rejected: nothing is saved and the login item stays as it is.
    if (returnCode == 0)
        return;
    KRProfile& profile = view.profile();
    view.retrieveValues();
    profile.saveToDefaults();
    view.summarizeBackupOptions(profile);
    if (!m.loginItem)
        return;
    // All profiles share one login item, wanted as long as at least one of them starts at login.
    // With three profiles of which one has the flag, clearing that flag turns the item off.
    bool anyAutoStart = false;
    for (const auto& each : m.profiles)
        anyAutoStart = anyAutoStart || each->d_autoStart();
    QString error;
    // setEnabled runs only when the state differs, so closing the sheet without such a change
    // cannot raise this alert.
    if (m.loginItem->isEnabled() != anyAutoStart && !m.loginItem->setEnabled(anyAutoStart, &error))
        KRUtil::alertWithMessage(tr("Failed to change the login item"), error);
}

void KRProfileController::autoStart()
{
    if (QWidget* main = window())
        main->hide();
    for (const auto& profile : m.profiles) {
        if (!profile->d_isRunning() && profile->d_mode() == KRProfile::Backup && profile->d_autoStart())
            startFromSettings(*profile);
    }
}

void KRProfileController::rearmSchedules()
{
    for (const auto& profile : m.profiles) {
        // Profiles already started, for instance by autoStart(), are skipped, so none is started
        // twice.
        if (!profile->d_isRunning() && profile->d_mode() == KRProfile::Backup && profile->wasArmed())
            startFromSettings(*profile);
    }
}

void KRProfileController::startFromSettings(KRProfile& profile)
{
    const QUrl folder = KRUtil::startAccessingDir(profile.d_localDir());
    // Set even when empty, so the profile does not keep a folder URL from an earlier access.
    profile.setD_localDirURL(folder);
    if (!folder.isEmpty())
        startProfile(profile);
}

void KRProfileController::controlTextDidChange(KRProfileView& view, QLineEdit* field)
{
    if (field == view.d_portText || field == view.d_downloadLimitText || field == view.d_uploadLimitText
        || field == view.d_maxDeleteText) {
        // Written back only when something was removed, as setText would otherwise move the cursor
        // to the end at each keystroke: "22a" becomes "22", while "22" is left untouched.
        const QString digits = KRPageRules::digitsOnly(field->text());
        if (digits != field->text())
            field->setText(digits);
        return;
    }
    // Reached for the other fields and for null, since these texts decide whether the profile can
    // connect and start.
    const KRPageRules::Validity validity = view.canConnect();
    view.refreshConnectButtons();
    view.d_startStopButton->setEnabled(validity.canStart);
    // The key is used only over SSH.
    view.d_privateKeyButton->setEnabled(validity.canStart && view.d_usingSSHButton->isChecked());
}

KRScheduler* KRProfileController::d_scheduler() const
{
    // Null before the options are first opened and after the dialog has been destroyed.
    return m_scheduler.data();
}
