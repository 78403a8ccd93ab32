// The backup options sheet of one profile: snapshots (with how they are thinned and the way to
// see them), start at login and the schedule (every hour at a minute, or at a time of day on
// chosen weekdays). Whether the folder is watched as well is
// the page's choice between Backup and Auto Upload. A window-modal dialog on the main window, laid
// out to fit its texts; it ends with 0 (Cancel, nothing changed) or 1 (Save, the profile's options
// written, not yet saved to the settings store).
#pragma once

#include <QDialog>
#include <array>

class KRProfile;
class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QPushButton;
class QSpinBox;

class KRScheduler : public QDialog {
    Q_OBJECT
public:
    // initWithProfile. `profile` must outlive the sheet.
    KRScheduler(KRProfile& profile, QWidget* parent = nullptr);

    // The two schedule boxes are a pair: the one clicked decides the other.
    void onBackupMode(QCheckBox* sender);
    void cancel();
    void save();

signals:
    // "Show Snapshots…": the profile's restore window, where snapshots are kept forever.
    void snapshotsRequested();

public:
    QCheckBox* d_snapshotButton = nullptr;
    // How snapshots are thinned, and the button to the snapshots: shown while snapshots are on.
    QLabel* d_thinningLabel = nullptr;
    QPushButton* d_showSnapshotsButton = nullptr;
    QCheckBox* d_autoStartButton = nullptr;
    QCheckBox* d_hourlyBackupButton = nullptr;
    QLabel* d_hourlyLabel = nullptr;
    // The minute: the stepper's own field shows it and cannot be typed into.
    QSpinBox* d_hourlyStepper = nullptr;
    QCheckBox* d_customBackupButton = nullptr;
    QDateTimeEdit* d_backupTimePicker = nullptr;
    std::array<QCheckBox*, 7> d_dayButtons {};
    QPushButton* cancelButton = nullptr;
    QPushButton* saveButton = nullptr;

private:
    KRProfile& d_profile;
};
