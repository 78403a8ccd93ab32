// The page of one profile: the connection fields, the local folder, the four sync modes side by
// side, for the scheduled modes the summary of the backup options, when the next backup runs and
// "Back up now", the advanced options and the Start/Stop button. Built from layouts: it grows and
// shrinks with the window down to the size where everything shows.
//
// The window's page stack owns the page; the page shows one profile, which must outlive it, and
// follows the profile's runningChanged() signal. It fills itself from the profile and writes back
// through the form functions (profiles/profile_form.h); the reactions to the user are the
// controller's (profile_controller.h), which the page calls when it has one. Main thread only.
#pragma once

#include "profiles/profile_form.h"
#include "ui/profile/page_rules.h"
#include "ui/profile/path_field.h"

#include <QTimer>
#include <QWidget>
#include <array>

class KRProfile;
class KRProfileController;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;

class KRProfileView : public QWidget {
    Q_OBJECT
public:
    // initWithProfile: filled from `profile`, locked when it runs. `controller` may be null.
    KRProfileView(KRProfile& profile, KRProfileController* controller, QWidget* parent = nullptr);

    // Shows the values, then updates the remote-folder and start/stop buttons from whether the
    // page can connect and start.
    void setValues(const KRProfilePageValues& values);
    KRProfilePageValues values() const;
    // Copies the page into the profile (KRProfileForm::fromPage).
    void retrieveValues();
    // Editable with "Start" (true) or locked while the profile runs with "Stop" (false).
    void setEditable(bool flag);

    // The options link from the profile's backup options.
    void summarizeBackupOptions(const KRProfile& profile);
    // The schedule line: when the next backup runs, or why none is planned.
    void refreshSchedule();
    KRPageRules::Validity canConnect() const;
    KRSyncMode selectedMode() const;
    void selectMode(KRSyncMode mode);

    KRProfile& profile() const { return m_profile; }

    QLineEdit* d_serverText = nullptr;
    QToolButton* d_serverButton = nullptr;
    QLineEdit* d_usernameText = nullptr;
    QLineEdit* d_passwordText = nullptr;
    KRPathField* d_remoteDirText = nullptr;
    QToolButton* d_remoteDirButton = nullptr;
    KRPathField* d_localDirText = nullptr;
    QToolButton* d_localDirButton = nullptr;
    QButtonGroup* d_modeButtons = nullptr;
    // Indexed by KRSyncMode: Download, Upload, Backup, Auto Upload.
    std::array<QRadioButton*, 4> d_modeChoices {};
    QPushButton* d_backupOptionsButton = nullptr;
    // "Next backup: <day> <time>", or why none is planned; shown in the scheduled modes.
    QLabel* d_nextBackupLabel = nullptr;
    // One full backup now, leaving the schedule as it is; usable while a scheduled mode runs.
    QPushButton* d_backUpNowButton = nullptr;
    QPushButton* d_startStopButton = nullptr;
    // "Restore…", in the modes that send to the server.
    QPushButton* d_restoreButton = nullptr;
    // "Preview…": what Start would do; usable while the profile is stopped and the fields can
    // connect, as the remote folder button is.
    QPushButton* d_previewButton = nullptr;
    // Enables "Preview…" and the remote folder button from the fields and whether the profile runs.
    void refreshConnectButtons();
    QGroupBox* d_advancedOptionsBox = nullptr;
    QLineEdit* d_portText = nullptr;
    QLineEdit* d_includePatternsText = nullptr;
    QLineEdit* d_excludePatternsText = nullptr;
    QLineEdit* d_downloadLimitText = nullptr;
    QLineEdit* d_uploadLimitText = nullptr;
    QLineEdit* d_maxDeleteText = nullptr;
    QCheckBox* d_usingSSHButton = nullptr;
    QCheckBox* d_privateKeyButton = nullptr;
    QCheckBox* d_propagateDeletionButton = nullptr;
    // Below the server field: what ~/.ssh/config makes of the server name, when it changes it.
    QLabel* d_sshRouteLabel = nullptr;

    // How the last run went ("Last backup: today 14:00 (3 files)", or the last failure with its
    // reason), and the "Show log" link beside a failure.
    QLabel* d_lastRunLabel = nullptr;
    QLabel* d_showLogLink = nullptr;
    // The last-run line from the profile's record and the time now.
    void refreshLastRun();

    // Shows or hides the ~/.ssh/config note for the server, port, user and "Over SSH" shown.
    void refreshSshRoute();

signals:
    // "Show log" was clicked: the window selects its Log page.
    void showLogRequested();
    // "Restore…" was clicked: the restore window of the profile opens.
    void restoreRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void connectController(KRProfileController* controller);
    void onRunningChanged(bool running);

    KRProfile& m_profile;
    // The options link, the schedule line and "Back up now", shown in the scheduled modes only.
    QWidget* m_scheduleRow = nullptr;
    // Moves the schedule line on while the schedule is armed (the next time changes after each
    // scheduled backup).
    QTimer m_scheduleTimer;
    // Ages the last-run line ("5 min ago") once a minute.
    QTimer m_lastRunTimer;
    // The server field's last two texts, to tell a paste (several characters at once) from typing.
    QString m_serverTextNow;
    QString m_serverTextBefore;
};
