#include "ui/profile/scheduler.h"

#include "profiles/backup_schedule.h"
#include "profiles/profile.h"
#include "ui/profile/backup_options.h"
#include "ui/profile/geometry.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeZone>

namespace {

constexpr int sheetWidth = 480;
constexpr int sheetHeight = 340;
constexpr int boxHeight = 270;

QCheckBox* smallCheckBox(const QString& title, QWidget* parent, const QRect& frame)
{
    auto* box = new QCheckBox(title, parent);
    QFont font = box->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    box->setFont(font);
    box->setGeometry(frame);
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
    resize(sheetWidth, sheetHeight);
    setMinimumSize(400, 300);

    box = new QGroupBox(tr("Backup Options"), this);
    box->setGeometry(fromLowerLeft(sheetHeight, 10, 50, 460, boxHeight));

    auto frame = [](int x, int y, int w, int h) { return fromLowerLeft(boxHeight, x, y, w, h); };
    d_monitoringButton = smallCheckBox(tr("Automatically upload new or modified files"), box, frame(10, 210, 300, 30));
    d_snapshotButton = smallCheckBox(tr("Create space-efficient incremental snapshots"), box, frame(10, 170, 400, 30));
    d_autoStartButton = smallCheckBox(tr("Start profile on login"), box, frame(10, 130, 300, 30));
    d_hourlyBackupButton = smallCheckBox(tr("Full backup every hour:"), box, frame(10, 90, 150, 30));

    d_hourlyStepper = new QSpinBox(box);
    d_hourlyStepper->setRange(0, 55);
    d_hourlyStepper->setSingleStep(5);
    d_hourlyStepper->setAlignment(Qt::AlignRight);
    d_hourlyStepper->setGeometry(frame(165, 92, 50, 26));
    if (auto* field = d_hourlyStepper->findChild<QLineEdit*>())
        field->setReadOnly(true);

    d_hourlyLabel = new QLabel(QStringLiteral("minutes after the hour"), box);
    d_hourlyLabel->setFont(d_hourlyBackupButton->font());
    d_hourlyLabel->setGeometry(frame(222, 90, 150, 30));

    d_customBackupButton = smallCheckBox(tr("Full backup at a specific time: "), box, frame(10, 50, 185, 30));
    d_backupTimePicker = new QDateTimeEdit(box);
    d_backupTimePicker->setTimeSpec(Qt::UTC);
    d_backupTimePicker->setDisplayFormat(tr("HH:mm"));
    d_backupTimePicker->setAlignment(Qt::AlignCenter);
    d_backupTimePicker->setGeometry(frame(200, 52, 80, 26));

    const char* names[7] = { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };
    const QRect dayFrames[7] = { frame(300, 50, 70, 30), frame(380, 50, 75, 30), frame(55, 10, 90, 30),
        frame(150, 10, 80, 30), frame(235, 10, 60, 30), frame(300, 10, 75, 30), frame(380, 10, 70, 30) };
    for (int i = 0; i < 7; ++i)
        d_dayButtons[i] = smallCheckBox(QString::fromLatin1(names[i]), box, dayFrames[i]);

    cancelButton = new QPushButton(tr("Cancel"), this);
    saveButton = new QPushButton(tr("Save"), this);
    saveButton->setDefault(true);

    d_monitoringButton->setChecked(profile.d_monitoring());
    d_snapshotButton->setChecked(profile.d_snapshot());
    d_autoStartButton->setChecked(profile.d_autoStart());
    const int flag = profile.d_backupFlag();
    d_hourlyBackupButton->setChecked(flag & KRBackupSchedule::hourlyBit);
    d_customBackupButton->setChecked(!(flag & KRBackupSchedule::hourlyBit));
    d_hourlyStepper->setValue(KRBackupOptions::sheetMinute(profile.d_backupSecond()));
    d_backupTimePicker->setDateTime(QDateTime::fromSecsSinceEpoch(profile.d_backupSecond(), Qt::UTC));
    for (int i = 0; i < 7; ++i)
        d_dayButtons[i]->setChecked(flag & (2 << i));
    onBackupMode(d_hourlyBackupButton);

    connect(d_hourlyBackupButton, &QCheckBox::clicked, this, [this] { onBackupMode(d_hourlyBackupButton); });
    connect(d_customBackupButton, &QCheckBox::clicked, this, [this] { onBackupMode(d_customBackupButton); });
    connect(cancelButton, &QPushButton::clicked, this, &KRScheduler::cancel);
    connect(saveButton, &QPushButton::clicked, this, &KRScheduler::save);
}

void KRScheduler::onBackupMode(QCheckBox* sender)
{
    if (sender == d_hourlyBackupButton)
        d_customBackupButton->setChecked(!d_hourlyBackupButton->isChecked());
    else
        d_hourlyBackupButton->setChecked(!d_customBackupButton->isChecked());
    const bool hourly = d_hourlyBackupButton->isChecked();
    d_hourlyLabel->setEnabled(hourly);
    d_hourlyStepper->setEnabled(hourly);
    const bool daily = d_customBackupButton->isChecked();
    d_backupTimePicker->setEnabled(daily);
    for (QCheckBox* day : d_dayButtons)
        day->setEnabled(daily);
}

void KRScheduler::cancel()
{
    done(0);
}

void KRScheduler::save()
{
    d_profile.setD_monitoring(d_monitoringButton->isChecked());
    d_profile.setD_snapshot(d_snapshotButton->isChecked());
    d_profile.setD_autoStart(d_autoStartButton->isChecked());
    int days = 0;
    for (int i = 0; i < 7; ++i) {
        if (d_dayButtons[i]->isChecked())
            days |= 1 << i;
    }
    const KRBackupOptions::Stored stored = KRBackupOptions::encode(d_hourlyBackupButton->isChecked(),
        d_hourlyStepper->value(), d_backupTimePicker->dateTime().toSecsSinceEpoch(), days);
    d_profile.setD_backupSecond(stored.second);
    d_profile.setD_backupFlag(stored.flag);
    done(1);
}

void KRScheduler::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // The box keeps its margins; the two buttons keep their distance from the right edge.
    box->setGeometry(10, 20, width() - 20, height() - 20 - 50);
    saveButton->setGeometry(width() - 95, height() - 35, 80, 25);
    cancelButton->setGeometry(width() - 200, height() - 35, 80, 25);
}
