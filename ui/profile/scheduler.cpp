/*
 * Fills a sheet from the profile's current options and writes the controls back when the user
 * saves. The constructor builds the widgets, loads their state and then connects the two schedule
 * boxes, whose clicks go through onBackupMode. That method keeps one of the two boxes checked and
 * enables the controls that belong to it. Until save runs the profile is only read, so cancel has
 * nothing to undo. save packs the schedule through KRBackupOptions::encode into a second and a
 * flag, the same two values the constructor loads from.
 */
#include "ui/profile/scheduler.h"

#include "profiles/backup_schedule.h"
#include "profiles/profile.h"
#include "ui/profile/backup_options.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeZone>
#include <QVBoxLayout>

namespace {

QCheckBox* smallCheckBox(const QString& title, QWidget* parent)
{
    auto* box = new QCheckBox(title, parent);
    QFont font = box->font();
    // Scales from the box's own font, so the size follows the platform's setting: 10 pt becomes
    // 8.5 pt.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    box->setFont(font);
    box->setToolTip(QString());
    return box;
}

} // namespace

KRScheduler::KRScheduler(KRProfile& profile, QWidget* parent)
    : QDialog(parent)
    , d_profile(profile)
{
    setWindowTitle(tr("Backup Options"));
    setWindowModality(Qt::WindowModal);

    auto* layout = new QVBoxLayout(this);
    auto* box = new QGroupBox(tr("Backup Options"), this);
    layout->addWidget(box, 1);
    auto* rows = new QVBoxLayout(box);

    d_snapshotButton = smallCheckBox(tr("Create space-efficient incremental snapshots"), box);
    d_autoStartButton = smallCheckBox(tr("Start profile on login"), box);
    // Lines of its own rather than wrapped: a wrapped label lets the sheet shrink below its text.
    d_thinningLabel = new QLabel(tr("Each backup thins the snapshots out: it keeps every one of the last day,\n"
                                    "then one a day, and beyond 30 days one a week.\n"
                                    "Snapshots kept forever are never removed."),
        box);
    d_thinningLabel->setFont(d_snapshotButton->font());
    d_showSnapshotsButton = new QPushButton(tr("Show Snapshots…"), box);
    // The restore window lists what the saved profile backs up to.
    if (profile.d_snapshot()) {
        d_showSnapshotsButton->setToolTip(tr("See which snapshots the next backup removes, and keep any forever"));
    } else {
        // Follows the profile as it was when the sheet opened, not the box: ticking snapshots here
        // shows the button, but it stays disabled for as long as this sheet is open.
        d_showSnapshotsButton->setEnabled(false);
        d_showSnapshotsButton->setToolTip(tr("Save with snapshots on and back up once to see the snapshots"));
    }
    // Signal to signal: the sheet opens nothing itself and stays open, so whoever listens decides
    // what to show.
    connect(d_showSnapshotsButton, &QPushButton::clicked, this, &KRScheduler::snapshotsRequested);
    auto* thinningRow = new QHBoxLayout;
    // Indented to the snapshot box's text, which it explains.
    thinningRow->setContentsMargins(24, 0, 0, 0);
    thinningRow->addWidget(d_thinningLabel, 1);
    thinningRow->addWidget(d_showSnapshotsButton, 0, Qt::AlignTop);
    rows->addWidget(d_snapshotButton);
    rows->addLayout(thinningRow);
    rows->addWidget(d_autoStartButton);
    rows->addSpacing(8);

    auto* hourlyRow = new QHBoxLayout;
    d_hourlyBackupButton = smallCheckBox(tr("Full backup every hour:"), box);
    d_hourlyStepper = new QSpinBox(box);
    // With the field read-only the value moves by stepping, 0, 5, 10 up to 55, and stops at either
    // end because wrapping is off by default.
    d_hourlyStepper->setRange(0, 55);
    d_hourlyStepper->setSingleStep(5);
    d_hourlyStepper->setAlignment(Qt::AlignRight);
    if (auto* field = d_hourlyStepper->findChild<QLineEdit*>())
        field->setReadOnly(true);
    d_hourlyLabel = new QLabel(QStringLiteral("minutes after the hour"), box);
    d_hourlyLabel->setFont(d_hourlyBackupButton->font());
    d_hourlyLabel->setBuddy(d_hourlyStepper);
    hourlyRow->addWidget(d_hourlyBackupButton);
    hourlyRow->addWidget(d_hourlyStepper);
    hourlyRow->addWidget(d_hourlyLabel);
    hourlyRow->addStretch(1);
    rows->addLayout(hourlyRow);

    auto* dailyRow = new QHBoxLayout;
    d_customBackupButton = smallCheckBox(tr("Full backup at a specific time: "), box);
    d_backupTimePicker = new QDateTimeEdit(box);
    // The stored second is shown and read back as UTC, so the local zone never shifts it: 34200
    // appears as 09:30 in every zone. Loading and saving must use the same spec.
    d_backupTimePicker->setTimeSpec(Qt::UTC);
    d_backupTimePicker->setDisplayFormat(tr("HH:mm"));
    d_backupTimePicker->setAlignment(Qt::AlignCenter);
    dailyRow->addWidget(d_customBackupButton);
    dailyRow->addWidget(d_backupTimePicker);
    dailyRow->addStretch(1);
    rows->addLayout(dailyRow);

    // The days under the daily time, indented to its box's text, four to a row.
    auto* days = new QGridLayout;
    days->setContentsMargins(24, 0, 0, 0);
    days->setHorizontalSpacing(12);
    const char* names[7] = { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };
    for (int i = 0; i < 7; ++i) {
        d_dayButtons[i] = smallCheckBox(QString::fromLatin1(names[i]), box);
        // Four to a row: Friday (4) starts the second row at column 0 and Sunday (6) lands in
        // column 2.
        days->addWidget(d_dayButtons[i], i / 4, i % 4);
    }
    // The empty fifth column takes the spare width, which keeps the day boxes packed to the left.
    days->setColumnStretch(4, 1);
    rows->addLayout(days);
    rows->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    cancelButton = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    saveButton = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    saveButton->setDefault(true);
    layout->addWidget(buttons);

    d_snapshotButton->setChecked(profile.d_snapshot());
    const auto showThinning = [this](bool snapshots) {
        d_thinningLabel->setVisible(snapshots);
        d_showSnapshotsButton->setVisible(snapshots);
    };
    // Called by hand because the box was set before the connection below existed, and toggled
    // reports changes only.
    showThinning(profile.d_snapshot());
    connect(d_snapshotButton, &QCheckBox::toggled, this, showThinning);
    d_autoStartButton->setChecked(profile.d_autoStart());
    const int flag = profile.d_backupFlag();
    d_hourlyBackupButton->setChecked(flag & KRBackupSchedule::hourlyBit);
    d_customBackupButton->setChecked(!(flag & KRBackupSchedule::hourlyBit));
    d_hourlyStepper->setValue(KRBackupOptions::sheetMinute(profile.d_backupSecond()));
    d_backupTimePicker->setDateTime(QDateTime::fromSecsSinceEpoch(profile.d_backupSecond(), Qt::UTC));
    for (int i = 0; i < 7; ++i)
        d_dayButtons[i]->setChecked(flag & (2 << i));
    // Nothing is clicked while loading, so this call sets the first enabled states.
    onBackupMode(d_hourlyBackupButton);

    // Uses clicked, not toggled: setChecked inside onBackupMode does not emit clicked, so the
    // handler cannot call itself through the other box.
    connect(d_hourlyBackupButton, &QCheckBox::clicked, this, [this] { onBackupMode(d_hourlyBackupButton); });
    connect(d_customBackupButton, &QCheckBox::clicked, this, [this] { onBackupMode(d_customBackupButton); });
    connect(cancelButton, &QPushButton::clicked, this, &KRScheduler::cancel);
    connect(saveButton, &QPushButton::clicked, this, &KRScheduler::save);
    // Escape and the window's close button end the sheet as Cancel does.
    connect(buttons, &QDialogButtonBox::rejected, this, &KRScheduler::cancel);
}

void KRScheduler::onBackupMode(QCheckBox* sender)
{
    // The clicked box has already changed state and the other takes the opposite. Clicking a box
    // that is on therefore turns it off and switches to the other mode, and the pair is never both
    // on or both off.
    if (sender == d_hourlyBackupButton)
        d_customBackupButton->setChecked(!d_hourlyBackupButton->isChecked());
    else
        d_hourlyBackupButton->setChecked(!d_customBackupButton->isChecked());
    const bool hourly = d_hourlyBackupButton->isChecked();
    d_hourlyLabel->setEnabled(hourly);
    d_hourlyStepper->setEnabled(hourly);
    const bool daily = d_customBackupButton->isChecked();
    d_backupTimePicker->setEnabled(daily);
    // Disabled boxes keep their check marks, so switching to hourly and back loses no chosen days.
    for (QCheckBox* day : d_dayButtons)
        day->setEnabled(daily);
}

void KRScheduler::cancel()
{
    // The same value as QDialog::Rejected; the profile has not been written to.
    done(0);
}

void KRScheduler::save()
{
    d_profile.setD_snapshot(d_snapshotButton->isChecked());
    d_profile.setD_autoStart(d_autoStartButton->isChecked());
    // Bit i stands for day i counted from Monday: Monday and Wednesday give 1 + 4 = 5.
    int days = 0;
    for (int i = 0; i < 7; ++i) {
        if (d_dayButtons[i]->isChecked())
            days |= 1 << i;
    }
    // Hands over the minute, the time and the days whichever mode is on. The picker displays HH:mm
    // but keeps its date, so its seconds still include the day it was loaded with.
    const KRBackupOptions::Stored stored = KRBackupOptions::encode(d_hourlyBackupButton->isChecked(),
        d_hourlyStepper->value(), d_backupTimePicker->dateTime().toSecsSinceEpoch(), days);
    d_profile.setD_backupSecond(stored.second);
    d_profile.setD_backupFlag(stored.flag);
    // Comes after the setters, so code that reacts to the dialog finishing finds the profile
    // already updated.
    done(1);
}
