#include "ui/profile/profile_view.h"

#include "profiles/profile.h"
#include "ui/profile/backup_options.h"
#include "ui/profile/geometry.h"
#include "ui/profile/profile_controller.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

static void initProfileIcons()
{
    Q_INIT_RESOURCE(profile_icons);
}

namespace {

constexpr int formHeight = 530;
constexpr int boxHeight = 230;

QRect inForm(int x, int y, int w, int h)
{
    return fromLowerLeft(formHeight, x, y, w, h);
}

QRect inBox(int x, int y, int w, int h)
{
    return fromLowerLeft(boxHeight, x, y, w, h);
}

QFont smallFont(QFont font)
{
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

QToolButton* iconButton(QWidget* parent, const char* image, const QRect& frame)
{
    auto* button = new QToolButton(parent);
    button->setIcon(QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(image))));
    button->setIconSize(QSize(22, 22));
    button->setGeometry(frame);
    return button;
}

QCheckBox* checkBox(QWidget* parent, const QString& title, const QRect& frame, const QString& toolTip)
{
    auto* box = new QCheckBox(title, parent);
    box->setFont(smallFont(box->font()));
    box->setGeometry(frame);
    box->setToolTip(toolTip);
    return box;
}

// "directory.Otherwise" and "patern" are the tool tip users have always read; keep them.
const QString patternHelp = QStringLiteral(
    "If a pattern starts with /, then it will match files or directories directly under the local or remote "
    "directory.Otherwise, the patern can't contain / and is used to match files or directories in any "
    "subdirectories.");

} // namespace

KRProfileView::KRProfileView(KRProfile& profile, KRProfileController* controller, QWidget* parent)
    : QWidget(parent)
    , m_profile(profile)
{
    initProfileIcons();
    setObjectName(QStringLiteral("ProfileView"));
    // The form keeps its size and stays in the middle of the page.
    m_form = new QWidget(this);
    m_form->setFixedSize(formSize);
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(m_form, 0, 0, Qt::AlignCenter);

    d_serverText = createTextInput(m_form, tr("Server"), inForm(0, 468, 100, 30), inForm(110, 480, 200, 22), false);
    d_serverButton = iconButton(m_form, "find_server", inForm(320, 477, 28, 28));
    d_sshRouteLabel = new QLabel(m_form);
    d_sshRouteLabel->setGeometry(inForm(110, 504, 400, 20));
    d_sshRouteLabel->setFont(smallFont(d_sshRouteLabel->font()));
    d_sshRouteLabel->setForegroundRole(QPalette::PlaceholderText);
    d_sshRouteLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    d_sshRouteLabel->hide();
    d_startStopButton = new QPushButton(tr("Start"), m_form);
    d_startStopButton->setGeometry(inForm(360, 475, 150, 30));
    d_usernameText = createTextInput(m_form, tr("Username"), inForm(0, 428, 100, 30), inForm(110, 440, 200, 22), false);
    d_passwordText = createTextInput(m_form, tr("Password"), inForm(0, 388, 100, 30), inForm(110, 400, 200, 22), false);
    d_passwordText->setEchoMode(QLineEdit::Password);
    d_remoteDirText
        = createTextInput(m_form, tr("Remote Dir"), inForm(0, 348, 100, 30), inForm(110, 360, 200, 22), false);
    d_remoteDirButton = iconButton(m_form, "folder_remote", inForm(320, 357, 28, 28));
    d_localDirText
        = createTextInput(m_form, tr("Local Dir"), inForm(0, 308, 100, 30), inForm(110, 320, 200, 22), false);
    d_localDirButton = iconButton(m_form, "folder_local", inForm(320, 317, 28, 28));
    d_localDirButton->setText(tr("Local Dir"));
    d_localDirButton->setToolButtonStyle(Qt::ToolButtonIconOnly);

    auto* modeLabel = new QLabel(tr("Sync Mode"), m_form);
    modeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    modeLabel->setGeometry(inForm(0, 258, 100, 30));
    auto* matrix = new QWidget(m_form);
    matrix->setGeometry(inForm(110, 255, 250, 50));
    auto* grid = new QGridLayout(matrix);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(5);
    d_modeButtons = new QButtonGroup(this);
    const char* titles[4] = { "Download", "Upload", "Backup", "" };
    for (int i = 0; i < 4; ++i) {
        d_modeCells[i] = new QRadioButton(QString::fromLatin1(titles[i]), matrix);
        d_modeButtons->addButton(d_modeCells[i], i);
        grid->addWidget(d_modeCells[i], i / 2, i % 2, Qt::AlignLeft);
    }
    // The fourth cell only keeps the matrix square.
    d_modeCells[3]->setEnabled(false);
    d_modeCells[3]->setAttribute(Qt::WA_DontShowOnScreen);
    d_modeCells[3]->hide();
    matrix->setToolTip(QStringList {
        tr("Select the sync mode to use:"),
        QStringLiteral("• Download: one-time sync from the remote directory to the local directory."),
        QStringLiteral("• Upload: one-time sync from the local directory to the remote directory."),
        // "direcotry" (sic): the tool tip as users have always read it; keep it.
        QStringLiteral("• Backup: repeatedly sync from the local direcotry to the remote directory at preset times "
                       "and when files change."),
        QStringLiteral("• Auto Upload: similar to Backup, but upload new or modified files immediately once detected."),
    }
                           .join(QLatin1Char('\n')));

    d_backupOptionsButton = new QPushButton(m_form);
    d_backupOptionsButton->setFlat(true);
    d_backupOptionsButton->setCursor(Qt::PointingHandCursor);
    d_backupOptionsButton->setStyleSheet(QStringLiteral(
        "QPushButton { border: none; color: #1a55d6; text-decoration: underline; text-align: left; padding: 0; }"
        "QPushButton:disabled { color: #8a9bbf; }"));
    d_backupOptionsButton->setToolTip(tr("Click to schedule backup times and set up other backup options"));

    d_advancedOptionsBox = new QGroupBox(tr("Advanced Options"), m_form);
    d_advancedOptionsBox->setGeometry(inForm(5, 10, 510, boxHeight));
    QWidget* box = d_advancedOptionsBox;
    d_portText = createTextInput(box, tr("Port"), inBox(10, 158, 100, 30), inBox(120, 170, 180, 22), true);
    d_includePatternsText = createTextInput(
        box, tr("Sync only\nthese files/dirs"), inBox(10, 128, 100, 30), inBox(120, 130, 180, 22), true);
    d_excludePatternsText = createTextInput(
        box, tr("Don't sync\nthese files/dirs"), inBox(10, 88, 100, 30), inBox(120, 90, 180, 22), true);
    d_downloadLimitText
        = createTextInput(box, tr("Max download speed (KB/s)"), inBox(10, 45, 100, 33), inBox(120, 50, 180, 22), true);
    d_uploadLimitText
        = createTextInput(box, tr("Max upload speed (KB/s)"), inBox(10, 5, 100, 33), inBox(120, 10, 180, 22), true);
    d_usingSSHButton = checkBox(box, tr("Over SSH"), inBox(320, 167, 170, 30),
        QStringLiteral("If checked, connect through an SSH channel.  Otherwise, the rsync daemon must be set up "
                       "properly on the server side."));
    d_privateKeyButton = checkBox(box, tr("Public Key Authentication"), inBox(320, 127, 170, 30),
        QStringLiteral("Log in to the server using a private key.  Enter the passphrase in the password text field "
                       "(which can be blank)."));
    d_propagateDeletionButton = checkBox(box, tr("Propagate Deletion"), inBox(320, 87, 170, 30),
        tr("Delete files that do not exist on the other side."));

    d_serverText->setToolTip(QStringLiteral(
        "The host name or ip address of the computer that you want to sync with.  Click the button to the right to "
        "search the local network for servers that announce themselves."));
    d_usernameText->setToolTip(QStringLiteral(
        "The account name that you use to log in to the server.  Could be your full name (first name, space, and "
        "last name), or short name (the one without space)."));
    d_passwordText->setToolTip(tr("The password that you use to log in to the server."));
    d_remoteDirText->setToolTip(QStringLiteral(
        "The directory on the server to sync with.  Click the button to the right to use the selection dialog."));
    d_localDirText->setToolTip(QStringLiteral(
        "The local directory that you want to sync with the remote directory.  Click the button to the right to use "
        "the selection dialog."));
    d_portText->setToolTip(QStringLiteral(
        "The port on which the SSH or rsync daemon is listening on the server.  The default is 22 for an SSH daemon "
        "and 873 for an rsync daemon."));
    d_includePatternsText->setToolTip(
        tr("A space-separated list of wildcard patterns (e.g., /dir1/dir2 file*).  ") + patternHelp);
    d_excludePatternsText->setToolTip(
        tr("A space-separated list of wildcard patterns (e.g., *.jpg .hg).  ") + patternHelp);
    d_downloadLimitText->setToolTip(QStringLiteral("0 or blank means unlimited."));
    d_uploadLimitText->setToolTip(QStringLiteral("0 or blank means unlimited."));
    // The icon-only buttons say what they do, to the pointer and to screen readers.
    const std::pair<QToolButton*, QString> iconButtons[] = {
        { d_serverButton, tr("Find servers on the local network") },
        { d_remoteDirButton, tr("Browse the folders on the server") },
        { d_localDirButton, tr("Choose the local folder") },
    };
    for (const auto& [button, text] : iconButtons) {
        button->setToolTip(text);
        button->setAccessibleName(text);
    }

    if (profile.d_isRunning())
        setEnabled(false);
    d_backupOptionsButton->setEnabled(profile.d_mode() == KRProfile::Backup);
    summarizeBackupOptions(profile);
    connectController(controller);
}

QLineEdit* KRProfileView::createTextInput(
    QWidget* parent, const QString& title, const QRect& labelFrame, const QRect& inputFrame, bool small)
{
    auto* label = new QLabel(title, parent);
    // Label frames reach above their fields: the text sits at the top, level with the field's.
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setContentsMargins(0, 3, 0, 0);
    label->setWordWrap(true);
    if (small)
        label->setFont(smallFont(label->font()));
    label->setGeometry(labelFrame);
    auto* input = new QLineEdit(parent);
    input->setGeometry(inputFrame);
    return input;
}

void KRProfileView::connectController(KRProfileController* controller)
{
    if (!controller)
        return;
    connect(d_modeButtons, &QButtonGroup::idClicked, this, [this, controller] { controller->onModeButtons(*this); });
    connect(d_usingSSHButton, &QCheckBox::clicked, this, [this, controller] { controller->onUsingSSH(*this); });
    connect(d_privateKeyButton, &QCheckBox::clicked, this, [this, controller] { controller->onPrivateKey(*this); });
    connect(d_localDirButton, &QToolButton::clicked, this, [this, controller] { controller->onLocalDir(*this); });
    connect(d_remoteDirButton, &QToolButton::clicked, this, [this, controller] { controller->onRemoteDir(*this); });
    connect(d_serverButton, &QToolButton::clicked, this, [this, controller] { controller->onFindServer(*this); });
    connect(d_startStopButton, &QPushButton::clicked, this, [this, controller] { controller->onStartStop(*this); });
    connect(
        d_backupOptionsButton, &QPushButton::clicked, this, [this, controller] { controller->onBackupOptions(*this); });
    connect(d_usingSSHButton, &QCheckBox::toggled, this, &KRProfileView::refreshSshRoute);
    for (QLineEdit* field : { d_serverText, d_usernameText, d_portText })
        connect(field, &QLineEdit::textChanged, this, &KRProfileView::refreshSshRoute);
    connect(d_serverText, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_serverTextBefore = m_serverTextNow;
        m_serverTextNow = text;
    });
    // A paste is taken apart at once, typing when the field is left or Return is pressed.
    connect(d_serverText, &QLineEdit::editingFinished, this, [this, controller] { controller->onServerText(*this); });
    connect(d_serverText, &QLineEdit::textEdited, this, [this, controller](const QString& text) {
        // textChanged may come before or after textEdited.
        const QString& before = m_serverTextNow == text ? m_serverTextBefore : m_serverTextNow;
        if (text.size() - before.size() > 1)
            controller->onServerText(*this);
    });
    for (QLineEdit* field : { d_serverText, d_usernameText, d_passwordText, d_remoteDirText, d_localDirText, d_portText,
             d_includePatternsText, d_excludePatternsText, d_downloadLimitText, d_uploadLimitText }) {
        connect(field, &QLineEdit::textEdited, this,
            [this, controller, field] { controller->controlTextDidChange(*this, field); });
    }
}

void KRProfileView::setValues(const KRProfilePageValues& values)
{
    d_serverText->setText(values.server);
    d_usernameText->setText(values.username);
    d_passwordText->setText(values.password);
    d_remoteDirText->setText(values.remoteDir);
    d_localDirText->setText(values.localDir);
    selectCell(values.modeRow, values.modeColumn);
    d_portText->setText(values.port);
    d_usingSSHButton->setChecked(values.usingSSH);
    d_privateKeyButton->setChecked(values.privateKey);
    d_privateKeyButton->setEnabled(values.privateKeyEnabled);
    d_propagateDeletionButton->setChecked(values.propagateDeletion);
    d_excludePatternsText->setText(values.excludePatterns);
    d_includePatternsText->setText(values.includePatterns);
    d_downloadLimitText->setText(values.downloadLimit);
    d_uploadLimitText->setText(values.uploadLimit);
    const KRPageRules::Validity validity = canConnect();
    d_remoteDirButton->setEnabled(validity.canConnect);
    d_startStopButton->setEnabled(validity.canStart || m_profile.d_isRunning());
    refreshSshRoute();
}

void KRProfileView::refreshSshRoute()
{
    const QString note = d_usingSSHButton->isChecked()
        ? KRPageRules::sshRouteNote(d_serverText->text(), d_portText->text().toInt(), d_usernameText->text())
        : QString();
    if (note.isEmpty()) {
        d_sshRouteLabel->hide();
        return;
    }
    const QString text = tr("~/.ssh/config: %1").arg(note);
    d_sshRouteLabel->setToolTip(text);
    d_sshRouteLabel->setText(
        d_sshRouteLabel->fontMetrics().elidedText(text, Qt::ElideMiddle, d_sshRouteLabel->width()));
    d_sshRouteLabel->show();
}

KRProfilePageValues KRProfileView::values() const
{
    KRProfilePageValues values;
    values.server = d_serverText->text();
    values.username = d_usernameText->text();
    values.password = d_passwordText->text();
    values.remoteDir = d_remoteDirText->text();
    values.localDir = d_localDirText->text();
    values.modeRow = selectedRow();
    values.modeColumn = selectedColumn();
    values.port = d_portText->text();
    values.usingSSH = d_usingSSHButton->isChecked();
    values.privateKey = d_privateKeyButton->isChecked();
    values.privateKeyEnabled = d_privateKeyButton->isEnabled();
    values.propagateDeletion = d_propagateDeletionButton->isChecked();
    values.excludePatterns = d_excludePatternsText->text();
    values.includePatterns = d_includePatternsText->text();
    values.downloadLimit = d_downloadLimitText->text();
    values.uploadLimit = d_uploadLimitText->text();
    return values;
}

int KRProfileView::selectedRow() const
{
    return std::max(d_modeButtons->checkedId(), 0) / 2;
}

int KRProfileView::selectedColumn() const
{
    return std::max(d_modeButtons->checkedId(), 0) % 2;
}

void KRProfileView::selectCell(int row, int column)
{
    const int cell = row * 2 + column;
    if (cell >= 0 && cell < 3)
        d_modeCells[cell]->setChecked(true);
}

void KRProfileView::setEnabled(bool flag)
{
    d_startStopButton->setText(flag ? tr("Start") : tr("Stop"));
    for (QWidget* control : std::initializer_list<QWidget*> { d_serverText, d_usernameText, d_passwordText,
             d_remoteDirText, d_localDirText, d_remoteDirButton, d_localDirButton, d_serverButton, d_portText,
             d_includePatternsText, d_excludePatternsText, d_downloadLimitText, d_uploadLimitText, d_usingSSHButton,
             d_propagateDeletionButton })
        control->setEnabled(flag);
    for (int i = 0; i < 3; ++i)
        d_modeCells[i]->setEnabled(flag);
    d_backupOptionsButton->setEnabled(flag && selectedRow() == 1);
    if (!flag)
        d_privateKeyButton->setEnabled(false);
    else if (d_usingSSHButton->isChecked())
        d_privateKeyButton->setEnabled(true);
}

KRPageRules::Validity KRProfileView::canConnect() const
{
    return KRPageRules::validity(d_serverText->text(), d_remoteDirText->text(), d_localDirText->text());
}

void KRProfileView::summarizeBackupOptions(const KRProfile& profile)
{
    d_modeCells[2]->setText(KRBackupOptions::backupCellTitle(profile.d_monitoring()));
    const QString text = KRBackupOptions::summary(profile.d_backupFlag(), profile.d_monitoring(), profile.d_snapshot());
    d_backupOptionsButton->setText(QStringLiteral("(%1)").arg(text));
    const int width = d_backupOptionsButton->fontMetrics().horizontalAdvance(d_backupOptionsButton->text()) + 8;
    // At its place beside cell 2, moved right when this font draws the cell's title wider, and
    // level with the cell's text.
    QRect frame = inForm(profile.d_monitoring() ? 205 : 175, 257, width, 30);
    QWidget* matrix = d_modeCells[2]->parentWidget();
    matrix->layout()->activate();
    const QRect cell = d_modeCells[2]->geometry().translated(matrix->pos());
    const int cellEnd = cell.x() + d_modeCells[2]->sizeHint().width() + 6;
    frame.moveLeft(std::max(frame.x(), cellEnd));
    frame.moveTop(cell.center().y() - frame.height() / 2);
    d_backupOptionsButton->setGeometry(frame);
}
