/*
 * Builds the page of one profile and moves values between its widgets and the profile. The
 * constructor creates the widgets, fills them with setValues and only then connects the signals of
 * the fields and modes, so the first fill sets off no handler. User actions go on to the
 * controller, while the profile's own signals and two timers lead to setEditable, refreshSchedule
 * and refreshLastRun. Which controls are usable depends on the field texts, the selected mode and
 * whether the profile runs. setValues and setEditable both change enabled states, so for a running
 * profile the lock has to come after the fill.
 */
#include "ui/profile/profile_view.h"

#include "profiles/backup_schedule.h"
#include "profiles/profile.h"
#include "profiles/run_health.h"
#include "rsync/clock.h"
#include "ui/profile/backup_options.h"
#include "ui/profile/path_field.h"
#include "ui/profile/profile_controller.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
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

// Q_INIT_RESOURCE declares a function by the resource's name and therefore can't be used inside a
// namespace, which is why this stands outside the anonymous one below. Without the call, icons
// linked in from a static library may not be registered and the buttons would come up blank.
static void initProfileIcons()
{
    Q_INIT_RESOURCE(profile_icons);
}

namespace {

// The widest the form grows; beyond it the page keeps margins on both sides.
constexpr int maximumFormWidth = 960;

// Works on its own copy, so the caller's font is unchanged: 10 pt becomes 8.5 pt. The font must be
// sized in points, because pointSizeF() gives -1 for one sized in pixels.
QFont smallFont(QFont font)
{
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

// The image name is completed to a resource path: "find_server" becomes ":/icons/find_server.svg",
// which must exist in the resources registered by initProfileIcons. The icon size set here is a
// starting value that withButton replaces to suit the field's height.
QToolButton* iconButton(QWidget* parent, const char* image, const QString& name)
{
    auto* button = new QToolButton(parent);
    button->setIcon(QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(image))));
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(false);
    button->setAccessibleName(name);
    return button;
}

QCheckBox* checkBox(QWidget* parent, const QString& title, const QString& toolTip)
{
    auto* box = new QCheckBox(title, parent);
    box->setFont(smallFont(box->font()));
    box->setToolTip(toolTip);
    return box;
}

// A field with its button on the right.
QWidget* withButton(QWidget* parent, QLineEdit* field, QToolButton* button)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The field and the button arrive as children of another widget; from here on the row owns
    // them and deletes them with itself.
    field->setParent(row);
    button->setParent(row);
    // As tall as the field, so that the row keeps the height of the other rows and the label sits
    // level with the text.
    const int height = field->sizeHint().height();
    // The icon size is set before the button is measured, since sizeHint() depends on it. For a
    // field 26 pixels high the icon is 20 pixels square and the button at least 30 wide and 26
    // high, more if the style asks for it.
    button->setIconSize(QSize(height - 6, height - 6));
    button->setFixedSize(button->sizeHint().expandedTo(QSize(height + 4, height)));
    layout->addWidget(field, 1);
    layout->addWidget(button);
    return row;
}

QLabel* formLabel(const QString& title, QWidget* parent, bool small)
{
    auto* label = new QLabel(title, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (small)
        label->setFont(smallFont(label->font()));
    return label;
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

    // The form, as wide as the page up to a limit, centred beyond it.
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(this);
    content->setMaximumWidth(maximumFormWidth);
    // The stretch factors 1, 100 and 1 give the form nearly the whole width until it reaches its
    // maximum. What is left over is then split evenly: a page 1200 wide leaves 120 on each side of
    // a form of 960.
    outer->addStretch(1);
    outer->addWidget(content, 100);
    outer->addStretch(1);

    auto* page = new QVBoxLayout(content);
    auto* top = new QHBoxLayout;
    page->addLayout(top);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    top->addLayout(form, 1);

    d_serverText = new QLineEdit(content);
    d_serverButton = iconButton(content, "find_server", tr("Find Server"));
    form->addRow(formLabel(tr("Server"), content, false), withButton(content, d_serverText, d_serverButton));
    d_sshRouteLabel = new QLabel(content);
    d_sshRouteLabel->setFont(smallFont(d_sshRouteLabel->font()));
    d_sshRouteLabel->setForegroundRole(QPalette::PlaceholderText);
    d_sshRouteLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Elided to whatever width the form gives it.
    d_sshRouteLabel->setMinimumWidth(1);
    // The Ignored policy keeps the length of the note out of the layout's sums. Otherwise a long
    // note would widen the page that it is supposed to be cut to fit.
    d_sshRouteLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    d_sshRouteLabel->hide();
    form->addRow(QString(), d_sshRouteLabel);
    d_usernameText = new QLineEdit(content);
    form->addRow(formLabel(tr("Username"), content, false), d_usernameText);
    d_passwordText = new QLineEdit(content);
    d_passwordText->setEchoMode(QLineEdit::Password);
    form->addRow(formLabel(tr("Password"), content, false), d_passwordText);
    d_remoteDirText = new KRPathField(content);
    d_remoteDirButton = iconButton(content, "folder_remote", tr("Choose Remote Folder"));
    form->addRow(formLabel(tr("Remote Dir"), content, false), withButton(content, d_remoteDirText, d_remoteDirButton));
    d_localDirText = new KRPathField(content);
    d_localDirButton = iconButton(content, "folder_local", tr("Local Dir"));
    d_localDirButton->setText(tr("Local Dir"));
    d_localDirButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    form->addRow(formLabel(tr("Local Dir"), content, false), withButton(content, d_localDirText, d_localDirButton));

    // The four modes side by side.
    auto* modes = new QWidget(content);
    auto* choices = new QHBoxLayout(modes);
    choices->setContentsMargins(0, 0, 0, 0);
    choices->setSpacing(16);
    d_modeButtons = new QButtonGroup(this);
    // The enum value serves both as the index into d_modeChoices and as the button's id in the
    // group, so the four modes must have the values 0 to 3. The order of this list only decides
    // how the choices stand on the page. selectedMode turns the id back into a mode, and a
    // negative id would be mistaken there for no choice.
    for (KRSyncMode mode : { KRSyncMode::Download, KRSyncMode::Upload, KRSyncMode::Backup, KRSyncMode::AutoUpload }) {
        auto* choice = new QRadioButton(KRProfileForm::modeTitle(mode), modes);
        d_modeChoices[static_cast<size_t>(mode)] = choice;
        d_modeButtons->addButton(choice, static_cast<int>(mode));
        choices->addWidget(choice);
    }
    choices->addStretch(1);
    modes->setToolTip(QStringList {
        tr("Select the sync mode to use:"),
        QStringLiteral("• Download: one-time sync from the remote directory to the local directory."),
        QStringLiteral("• Upload: one-time sync from the local directory to the remote directory."),
        // "direcotry" (sic): the tool tip as users have always read it; keep it.
        QStringLiteral("• Backup: repeatedly sync from the local direcotry to the remote directory at preset times "
                       "and when files change."),
        QStringLiteral("• Auto Upload: similar to Backup, but upload new or modified files immediately once detected."),
    }
                          .join(QLatin1Char('\n')));
    form->addRow(formLabel(tr("Sync Mode"), content, false), modes);

    // What the scheduled modes add under them: the options, when the next backup runs, Back up now.
    auto* schedule = new QWidget(content);
    auto* scheduleLayout = new QVBoxLayout(schedule);
    scheduleLayout->setContentsMargins(0, 0, 0, 0);
    // A push button dressed as a link, so that it keeps the keyboard focus, the clicked signal and
    // the disabled state of a button. The style sheet needs its own disabled colour because it
    // overrides the one the platform would use.
    d_backupOptionsButton = new QPushButton(schedule);
    d_backupOptionsButton->setFlat(true);
    d_backupOptionsButton->setCursor(Qt::PointingHandCursor);
    d_backupOptionsButton->setStyleSheet(QStringLiteral(
        "QPushButton { border: none; color: #1a55d6; text-decoration: underline; text-align: left; padding: 0; }"
        "QPushButton:disabled { color: #8a9bbf; }"));
    d_backupOptionsButton->setToolTip(tr("Click to schedule backup times and set up other backup options"));
    auto* link = new QHBoxLayout;
    link->addWidget(d_backupOptionsButton);
    link->addStretch(1);
    scheduleLayout->addLayout(link);
    d_nextBackupLabel = new QLabel(schedule);
    d_nextBackupLabel->setObjectName(QStringLiteral("NextBackup"));
    d_nextBackupLabel->setWordWrap(true);
    d_backUpNowButton = new QPushButton(tr("Back up now"), schedule);
    d_backUpNowButton->setToolTip(tr("Make one full backup now; the schedule stays as it is."));
    auto* next = new QHBoxLayout;
    next->addWidget(d_nextBackupLabel, 1);
    next->addWidget(d_backUpNowButton);
    scheduleLayout->addLayout(next);
    form->addRow(QString(), schedule);
    // Kept so that refreshSchedule can show or hide the link, the schedule line and the button
    // together by their common parent.
    m_scheduleRow = schedule;

    // How the last run went, in every mode.
    auto* lastRun = new QHBoxLayout;
    d_lastRunLabel = new QLabel(content);
    d_lastRunLabel->setObjectName(QStringLiteral("LastRun"));
    d_lastRunLabel->setWordWrap(true);
    // The text tells how a run went and may hold characters such as "<"; as plain text they are
    // shown as they are and not read as markup.
    d_lastRunLabel->setTextFormat(Qt::PlainText);
    d_lastRunLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    d_lastRunLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The target "log" is never opened: a QLabel only emits linkActivated for it, unless told to
    // open external links.
    d_showLogLink = new QLabel(QStringLiteral("<a href=\"log\">%1</a>").arg(tr("Show log")), content);
    d_showLogLink->setObjectName(QStringLiteral("ShowLog"));
    d_showLogLink->setTextFormat(Qt::RichText);
    d_showLogLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    d_showLogLink->setToolTip(tr("Show the log with the records of the failed run"));
    // This link and the Restore button leave the page through signals and not through the
    // controller, so they work on a page built with a null controller too.
    connect(d_showLogLink, &QLabel::linkActivated, this, [this] { emit showLogRequested(); });
    lastRun->addWidget(d_lastRunLabel, 1);
    lastRun->addWidget(d_showLogLink, 0, Qt::AlignTop);
    form->addRow(QString(), lastRun);

    // Start/Stop beside the connection fields, at the top of its column.
    auto* actions = new QVBoxLayout;
    d_startStopButton = new QPushButton(tr("Start"), content);
    // Three times the width of the caption in the button's own font, so the minimum follows both
    // the font and the translation and doesn't change when setEditable swaps the caption.
    d_startStopButton->setMinimumWidth(d_startStopButton->fontMetrics().horizontalAdvance(tr("Start")) * 3);
    actions->addWidget(d_startStopButton);
    // Getting files back from what the profile sent to the server.
    d_restoreButton = new QPushButton(tr("Restore…"), content);
    d_restoreButton->setToolTip(tr("Browse what the server holds for this profile and get files back"));
    connect(d_restoreButton, &QPushButton::clicked, this, [this] { emit restoreRequested(); });
    actions->addWidget(d_restoreButton);
    d_previewButton = new QPushButton(tr("Preview…"), content);
    d_previewButton->setToolTip(tr("List what Start would upload, download and delete, without changing anything"));
    actions->addWidget(d_previewButton);
    actions->addStretch(1);
    top->addSpacing(12);
    top->addLayout(actions);

    d_advancedOptionsBox = new QGroupBox(tr("Advanced Options"), content);
    auto* box = new QHBoxLayout(d_advancedOptionsBox);
    auto* fields = new QFormLayout;
    fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    fields->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    fields->setRowWrapPolicy(QFormLayout::DontWrapRows);
    // Rows appear in the order of the calls below. The field is returned unconnected; its edits
    // are reported by connectController.
    const auto addField = [&](const QString& title) {
        auto* field = new QLineEdit(d_advancedOptionsBox);
        fields->addRow(formLabel(title, d_advancedOptionsBox, true), field);
        return field;
    };
    d_portText = addField(tr("Port"));
    d_includePatternsText = addField(tr("Sync only\nthese files/dirs"));
    d_excludePatternsText = addField(tr("Don't sync\nthese files/dirs"));
    d_downloadLimitText = addField(tr("Max download speed (KB/s)"));
    d_uploadLimitText = addField(tr("Max upload speed (KB/s)"));
    d_maxDeleteText = addField(tr("Max deletions"));
    d_maxDeleteText->setPlaceholderText(tr("Half, at most 1000"));
    box->addLayout(fields, 3);
    box->addSpacing(16);
    auto* switches = new QVBoxLayout;
    d_usingSSHButton = checkBox(d_advancedOptionsBox, tr("Over SSH"),
        QStringLiteral("If checked, connect through an SSH channel.  Otherwise, the rsync daemon must be set up "
                       "properly on the server side."));
    d_privateKeyButton = checkBox(d_advancedOptionsBox, tr("Public Key Authentication"),
        QStringLiteral("Log in to the server using a private key.  Enter the passphrase in the password text field "
                       "(which can be blank)."));
    d_propagateDeletionButton = checkBox(
        d_advancedOptionsBox, tr("Propagate Deletion"), tr("Delete files that do not exist on the other side."));
    for (QCheckBox* each : { d_usingSSHButton, d_privateKeyButton, d_propagateDeletionButton })
        switches->addWidget(each);
    switches->addStretch(1);
    box->addLayout(switches, 2);
    page->addSpacing(8);
    page->addWidget(d_advancedOptionsBox);
    page->addStretch(1);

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
    d_maxDeleteText->setToolTip(tr("With Propagate Deletion: a run that would delete more files than this on the "
                                   "other side deletes none of them and asks first. Blank means more than half of "
                                   "the files there, or more than 1000, whichever is fewer."));
    // The icon-only buttons say what they do, to the pointer and to screen readers.
    const std::pair<QToolButton*, QString> iconButtons[] = {
        { d_serverButton, tr("Find servers on the local network") },
        { d_remoteDirButton, tr("Browse the folders on the server") },
        { d_localDirButton, tr("Choose the local folder") },
    };
    // Replaces the accessible names given by iconButton, so that the tool tip and the screen
    // reader say the same.
    for (const auto& [button, text] : iconButtons) {
        button->setToolTip(text);
        button->setAccessibleName(text);
    }

    // Needs every widget above to exist, since it ends by reading the fields back to set the
    // buttons. It runs before the connections below, so no handler sees a half-filled page.
    setValues(KRProfileForm::toPage(profile));
    // runningChanged only reports later changes, so a profile that already runs has to be locked
    // here. A stopped one needs no call, because setValues has already set its buttons.
    if (profile.d_isRunning())
        setEditable(false);
    d_backupOptionsButton->setEnabled(!profile.d_isRunning() && KRProfileForm::isScheduled(selectedMode()));
    summarizeBackupOptions(profile);
    // This and the other connections name the page as receiver, so Qt drops them when the page is
    // destroyed and the profile can live on.
    connect(&profile, &KRProfile::runningChanged, this, &KRProfileView::onRunningChanged);
    // Changing the mode toggles two buttons, the old one off and the new one on. Only the second
    // is acted on, which gives one refresh for each change.
    connect(d_modeButtons, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            refreshSchedule();
    });
    // The timer is only connected here; refreshSchedule decides when it runs.
    connect(&m_scheduleTimer, &QTimer::timeout, this, &KRProfileView::refreshSchedule);
    refreshSchedule();
    connect(&profile, &KRProfile::runHistoryChanged, this, &KRProfileView::refreshLastRun);
    connect(&m_lastRunTimer, &QTimer::timeout, this, &KRProfileView::refreshLastRun);
    m_lastRunTimer.start(60000);
    connectController(controller);
}

// With a null controller nothing here is connected, so the ~/.ssh/config note doesn't follow edits
// either. The lambdas hold the bare pointer and are tied to the page's lifetime, not the
// controller's, so the controller must live as long as the page can emit signals.
void KRProfileView::connectController(KRProfileController* controller)
{
    if (!controller)
        return;
    // idClicked, clicked and textEdited come from the user only, not from setChecked or setText.
    // That lets setValues, or a controller changing the page, do so without calling the controller
    // again.
    connect(d_modeButtons, &QButtonGroup::idClicked, this, [this, controller] { controller->onModeButtons(*this); });
    connect(d_usingSSHButton, &QCheckBox::clicked, this, [this, controller] { controller->onUsingSSH(*this); });
    connect(d_privateKeyButton, &QCheckBox::clicked, this, [this, controller] { controller->onPrivateKey(*this); });
    connect(d_localDirButton, &QToolButton::clicked, this, [this, controller] { controller->onLocalDir(*this); });
    connect(d_remoteDirButton, &QToolButton::clicked, this, [this, controller] { controller->onRemoteDir(*this); });
    connect(d_serverButton, &QToolButton::clicked, this, [this, controller] { controller->onFindServer(*this); });
    connect(d_startStopButton, &QPushButton::clicked, this, [this, controller] { controller->onStartStop(*this); });
    connect(d_backUpNowButton, &QPushButton::clicked, this, [this, controller] { controller->onBackUpNow(*this); });
    connect(d_previewButton, &QPushButton::clicked, this, [this, controller] { controller->onPreview(*this); });
    connect(
        d_backupOptionsButton, &QPushButton::clicked, this, [this, controller] { controller->onBackupOptions(*this); });
    // toggled and textChanged also fire for changes made by code, unlike the signals above, so the
    // note follows the fields whoever changes them.
    connect(d_usingSSHButton, &QCheckBox::toggled, this, &KRProfileView::refreshSshRoute);
    for (QLineEdit* field : { d_serverText, d_usernameText, d_portText })
        connect(field, &QLineEdit::textChanged, this, &KRProfileView::refreshSshRoute);
    // Both texts are kept because the textEdited handler below can't tell from its argument what
    // the field held before the edit.
    connect(d_serverText, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_serverTextBefore = m_serverTextNow;
        m_serverTextNow = text;
    });
    // A paste is taken apart at once, typing when the field is left or Return is pressed.
    connect(d_serverText, &QLineEdit::editingFinished, this, [this, controller] { controller->onServerText(*this); });
    connect(d_serverText, &QLineEdit::textEdited, this, [this, controller](const QString& text) {
        // textChanged may come before or after textEdited.
        const QString& before = m_serverTextNow == text ? m_serverTextBefore : m_serverTextNow;
        // Growth by more than one character counts as a paste. With "na" as the text before, "nas"
        // grows it by 1 and waits for editingFinished, while "nas.local" grows it by 7 and goes to
        // the controller now.
        if (text.size() - before.size() > 1)
            controller->onServerText(*this);
    });
    for (QLineEdit* field : std::initializer_list<QLineEdit*> { d_serverText, d_usernameText, d_passwordText,
             d_remoteDirText, d_localDirText, d_portText, d_includePatternsText, d_excludePatternsText,
             d_downloadLimitText, d_uploadLimitText, d_maxDeleteText }) {
        // The server field has two textEdited handlers. Qt calls them in the order of connection,
        // so the paste check above runs first and this one sees the fields as onServerText left
        // them.
        connect(field, &QLineEdit::textEdited, this,
            [this, controller, field] { controller->controlTextDidChange(*this, field); });
    }
}

// Enables the private key box from the values even if the profile runs, so a caller filling the
// page of a running profile has to lock it again with setEditable(false), as the constructor does.
void KRProfileView::setValues(const KRProfilePageValues& values)
{
    d_serverText->setText(values.server);
    d_usernameText->setText(values.username);
    d_passwordText->setText(values.password);
    d_remoteDirText->setText(values.remoteDir);
    d_localDirText->setText(values.localDir);
    // Once the page is connected, a change of mode here runs refreshSchedule at once, while the
    // fields below still hold their old values. That does no harm as long as refreshSchedule reads
    // only the mode and the profile.
    selectMode(values.mode);
    d_portText->setText(values.port);
    d_usingSSHButton->setChecked(values.usingSSH);
    d_privateKeyButton->setChecked(values.privateKey);
    d_privateKeyButton->setEnabled(values.privateKeyEnabled);
    d_propagateDeletionButton->setChecked(values.propagateDeletion);
    d_excludePatternsText->setText(values.excludePatterns);
    d_includePatternsText->setText(values.includePatterns);
    d_downloadLimitText->setText(values.downloadLimit);
    d_uploadLimitText->setText(values.uploadLimit);
    d_maxDeleteText->setText(values.maxDelete);
    // Has to follow the setText calls, because canConnect reads the widgets and not the values
    // passed in.
    const KRPageRules::Validity validity = canConnect();
    // While the profile runs this button is Stop and must stay usable, even if the fields shown
    // would not allow a start.
    d_startStopButton->setEnabled(validity.canStart || m_profile.d_isRunning());
    refreshConnectButtons();
    refreshSshRoute();
}

// The counterpart of setValues: texts are returned as typed, without trimming or checking, and a
// locked field still gives its text. The enabled state of the private key box is part of the
// values, so a round trip through both methods keeps it.
KRProfilePageValues KRProfileView::values() const
{
    KRProfilePageValues values;
    values.server = d_serverText->text();
    values.username = d_usernameText->text();
    values.password = d_passwordText->text();
    values.remoteDir = d_remoteDirText->text();
    values.localDir = d_localDirText->text();
    values.mode = selectedMode();
    values.port = d_portText->text();
    values.usingSSH = d_usingSSHButton->isChecked();
    values.privateKey = d_privateKeyButton->isChecked();
    values.privateKeyEnabled = d_privateKeyButton->isEnabled();
    values.propagateDeletion = d_propagateDeletionButton->isChecked();
    values.excludePatterns = d_excludePatternsText->text();
    values.includePatterns = d_includePatternsText->text();
    values.downloadLimit = d_downloadLimitText->text();
    values.uploadLimit = d_uploadLimitText->text();
    values.maxDelete = d_maxDeleteText->text();
    return values;
}

// Takes the whole page, not just the fields that were edited, so the page must be filled before
// this is called.
void KRProfileView::retrieveValues()
{
    KRProfileForm::fromPage(values(), m_profile);
}

void KRProfileView::refreshSshRoute()
{
    // toInt() gives 0 for a port that is blank or not a number, so sshRouteNote has to accept 0 as
    // no usable port. Without SSH the note is empty and the label is hidden.
    const QString note = d_usingSSHButton->isChecked()
        ? KRPageRules::sshRouteNote(d_serverText->text(), d_portText->text().toInt(), d_usernameText->text())
        : QString();
    if (note.isEmpty()) {
        d_sshRouteLabel->hide();
        return;
    }
    const QString text = tr("~/.ssh/config: %1").arg(note);
    d_sshRouteLabel->setToolTip(text);
    // The label itself holds only the shortened text, from which the full one can't be recovered.
    // The property keeps it for resizeEvent, which shortens it anew for each width.
    d_sshRouteLabel->setProperty("fullText", text);
    // The floor of 100 pixels matters before the layout has given the label its width; without it
    // the note could be cut down to almost nothing.
    d_sshRouteLabel->setText(
        d_sshRouteLabel->fontMetrics().elidedText(text, Qt::ElideMiddle, std::max(d_sshRouteLabel->width(), 100)));
    d_sshRouteLabel->show();
}

void KRProfileView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // isHidden() tells whether the label itself was hidden. isVisible() would also be false while
    // the page is not on screen, and the note would then miss a change of width.
    if (!d_sshRouteLabel->isHidden()) {
        const QString text = d_sshRouteLabel->property("fullText").toString();
        d_sshRouteLabel->setText(
            d_sshRouteLabel->fontMetrics().elidedText(text, Qt::ElideMiddle, std::max(d_sshRouteLabel->width(), 100)));
    }
}

KRSyncMode KRProfileView::selectedMode() const
{
    // checkedId() is -1 when no choice is checked, which can't be turned into a mode; Download
    // stands in for it.
    const int id = d_modeButtons->checkedId();
    return id < 0 ? KRSyncMode::Download : static_cast<KRSyncMode>(id);
}

void KRProfileView::selectMode(KRSyncMode mode)
{
    // The group is exclusive, so checking one choice clears the others. This emits idToggled but
    // not idClicked: the schedule is refreshed and the controller is not called.
    d_modeChoices[static_cast<size_t>(mode)]->setChecked(true);
}

void KRProfileView::setEditable(bool flag)
{
    // Only the caption changes here. Whether the button can be pressed is left alone, so that Stop
    // stays usable while the rest is locked.
    d_startStopButton->setText(flag ? tr("Start") : tr("Stop"));
    for (QWidget* control : std::initializer_list<QWidget*> { d_serverText, d_usernameText, d_passwordText,
             d_remoteDirText, d_localDirText, d_remoteDirButton, d_localDirButton, d_serverButton, d_portText,
             d_includePatternsText, d_excludePatternsText, d_downloadLimitText, d_uploadLimitText, d_maxDeleteText,
             d_usingSSHButton, d_propagateDeletionButton })
        control->setEnabled(flag);
    for (QRadioButton* choice : d_modeChoices)
        choice->setEnabled(flag);
    d_backupOptionsButton->setEnabled(flag && KRProfileForm::isScheduled(selectedMode()));
    // Must come after the loop, which enables the remote folder button whatever the fields hold;
    // this disables it again when they are not enough to connect. It also asks the profile whether
    // it runs, so unlocking while the profile still runs leaves both buttons disabled.
    if (flag)
        refreshConnectButtons();
    else
        d_previewButton->setEnabled(false);
    // The private key box is usable only together with Over SSH. On unlocking without SSH it is
    // left as it is, so the lock's disabled state remains.
    if (!flag)
        d_privateKeyButton->setEnabled(false);
    else if (d_usingSSHButton->isChecked())
        d_privateKeyButton->setEnabled(true);
    refreshSchedule();
}

void KRProfileView::refreshConnectButtons()
{
    const KRPageRules::Validity validity = canConnect();
    // Read from the profile and not passed in, because setValues calls this as well and knows
    // nothing of a change of state.
    const bool stopped = !m_profile.d_isRunning();
    d_remoteDirButton->setEnabled(validity.canConnect && stopped);
    // A preview needs the local folder as well, as Start does.
    d_previewButton->setEnabled(validity.canStart && stopped);
}

void KRProfileView::onRunningChanged(bool running)
{
    setEditable(!running);
}

KRPageRules::Validity KRProfileView::canConnect() const
{
    // Judges what the page shows now, including edits not yet copied into the profile.
    return KRPageRules::validity(d_serverText->text(), d_remoteDirText->text(), d_localDirText->text());
}

// The argument should be the page's own profile: the link's text comes from it, but
// refreshSchedule reads m_profile, and the two would otherwise describe different profiles.
void KRProfileView::summarizeBackupOptions(const KRProfile& profile)
{
    const QString text = KRBackupOptions::summary(profile.d_backupFlag(), profile.d_monitoring(), profile.d_snapshot());
    d_backupOptionsButton->setText(QStringLiteral("(%1)").arg(text));
    refreshSchedule();
}

void KRProfileView::refreshLastRun()
{
    const KRRunHistory& history = m_profile.d_runHistory();
    // The time is read once, so the health check and both texts agree on what is overdue and how
    // long ago things happened.
    const int64_t now = rsync::Clock::system().nowSeconds();
    const KRRunHealth::Assessment health = KRRunHealth::assess(m_profile, now);
    QString text = KRRunHealth::lastRunText(history, KRProfileForm::isScheduled(selectedMode()), now);
    // A failure takes precedence: the overdue line is added only when the assessment reports no
    // failure.
    if (!health.failed && health.overdueSince)
        text += QStringLiteral("\nOverdue: ") + KRRunHealth::overdueText(history.lastSuccess, now);
    d_lastRunLabel->setText(text);
    // An empty style sheet takes the red away again once the profile has recovered.
    d_lastRunLabel->setStyleSheet(health.unhealthy() ? QStringLiteral("color: #b3261e;") : QString());
    // Follows the recorded failure and not the colour, so a profile that is merely overdue gets no
    // link.
    d_showLogLink->setVisible(history.lastRunFailed);
}

// Brings everything that depends on the mode or the running state up to date, and can be called at
// any time. The mode shown decides what is visible, the profile's state what is active: with a
// scheduled mode selected and the profile stopped, the row is shown, "Back up now" is disabled and
// the timer is off.
void KRProfileView::refreshSchedule()
{
    // The last-run line says "backup" or "run" after the mode shown.
    refreshLastRun();
    const bool scheduled = KRProfileForm::isScheduled(selectedMode());
    // The profile's own mode counts once it runs: the page shows what the scheduler does.
    const bool armed = m_profile.d_isRunning() && m_profile.d_mode() == KRProfile::Backup;
    m_scheduleRow->setVisible(scheduled);
    // Only what the profile sends to the server can be got back from there.
    d_restoreButton->setVisible(selectedMode() != KRSyncMode::Download);
    d_backUpNowButton->setEnabled(armed);
    // The button states above are set before this return, so they are right in the unscheduled
    // modes too. The timer has to stop here, as it would go on refreshing a hidden row.
    if (!scheduled) {
        m_scheduleTimer.stop();
        return;
    }
    d_nextBackupLabel->setText(KRBackupSchedule::nextBackupText(
        armed, m_profile.d_backupFlag(), m_profile.d_nextBackupTime(), rsync::Clock::system().nowSeconds()));
    // Starting an active timer begins its interval again, so the check keeps repeated calls from
    // putting off the next tick. The timer itself calls this method every 10 seconds, and stops
    // here once the profile is no longer armed.
    if (armed && !m_scheduleTimer.isActive())
        m_scheduleTimer.start(10000);
    else if (!armed)
        m_scheduleTimer.stop();
}
