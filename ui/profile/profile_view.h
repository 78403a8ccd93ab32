// The page of one profile: a fixed-size form, centred in the page, with the connection fields,
// the local folder, the sync mode, a link summing up the backup options, the advanced options and
// the Start/Stop button. The profile fills it and reads it back (KRProfilePage); the reactions to
// the user are the controller's (profile_controller.h), which the form calls when it has one.
#pragma once

#include "profiles/profile_page.h"
#include "ui/profile/page_rules.h"

#include <QWidget>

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

class KRProfileView : public QWidget, public KRProfilePage {
    Q_OBJECT
public:
    static constexpr QSize formSize { 520, 530 };

    // initWithProfile. `profile` and `controller` (may be null) must outlive the page.
    KRProfileView(KRProfile& profile, KRProfileController* controller, QWidget* parent = nullptr);

    void setValues(const KRProfilePageValues& values) override;
    KRProfilePageValues values() const override;
    // Editable with "Start" (true) or locked while the profile runs with "Stop" (false).
    void setEnabled(bool flag) override;

    // Cell 2's title and the options link, from the profile's backup options.
    void summarizeBackupOptions(const KRProfile& profile);
    KRPageRules::Validity canConnect() const;
    // The selected cell of the mode matrix: row and column.
    int selectedRow() const;
    int selectedColumn() const;
    void selectCell(int row, int column);

    KRProfile& profile() const { return m_profile; }
    QWidget* form() const { return m_form; }

    QLineEdit* d_serverText = nullptr;
    QToolButton* d_serverButton = nullptr;
    QLineEdit* d_usernameText = nullptr;
    QLineEdit* d_passwordText = nullptr;
    QLineEdit* d_remoteDirText = nullptr;
    QToolButton* d_remoteDirButton = nullptr;
    QLineEdit* d_localDirText = nullptr;
    QToolButton* d_localDirButton = nullptr;
    QButtonGroup* d_modeButtons = nullptr;
    QRadioButton* d_modeCells[4] {};
    QPushButton* d_backupOptionsButton = nullptr;
    QPushButton* d_startStopButton = nullptr;
    QGroupBox* d_advancedOptionsBox = nullptr;
    QLineEdit* d_portText = nullptr;
    QLineEdit* d_includePatternsText = nullptr;
    QLineEdit* d_excludePatternsText = nullptr;
    QLineEdit* d_downloadLimitText = nullptr;
    QLineEdit* d_uploadLimitText = nullptr;
    QCheckBox* d_usingSSHButton = nullptr;
    QCheckBox* d_privateKeyButton = nullptr;
    QCheckBox* d_propagateDeletionButton = nullptr;
    // Above the server field: what ~/.ssh/config makes of the server name, when it changes it.
    QLabel* d_sshRouteLabel = nullptr;

    // Shows or hides the ~/.ssh/config note for the server, port, user and "Over SSH" shown.
    void refreshSshRoute();

private:
    QLineEdit* createTextInput(
        QWidget* parent, const QString& title, const QRect& labelFrame, const QRect& inputFrame, bool smallFont);
    void connectController(KRProfileController* controller);

    KRProfile& m_profile;
    QWidget* m_form = nullptr;
    // The server field's last two texts, to tell a paste (several characters at once) from typing.
    QString m_serverTextNow;
    QString m_serverTextBefore;
};
