/*
 * Shows what a run of the profile would do, filled by a connection that belongs to the dialog. The
 * constructor builds the widgets and then calls begin(), whose callbacks append rows to the model;
 * the table sees them through a proxy that sorts and filters. Completion, failure and cancelling
 * all meet in end(), which drops the connection, records the outcome and emits listingEnded.
 * refreshStatus() derives the status line from that recorded state, so the state has to be set
 * before it is called.
 */
#include "ui/profile/preview_dialog.h"

#include "profiles/profile.h"
#include "rsync/clock.h"
#include "sync/run_settings.h"
#include "ui/browser/browser_connection.h"
#include "ui/browser/remote_browser.h"
#include "ui/browser/spinner.h"
#include "ui/profile/preview_model.h"
#include "ui/restore/wrapped_size.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// The registry behind open() and of(), keyed by the profile's address. The constructor enters a
// dialog and the destructor takes it out; the QPointer does not keep a dialog alive.
QHash<const KRProfile*, QPointer<KRPreviewDialog>>& openDialogs()
{
    static QHash<const KRProfile*, QPointer<KRPreviewDialog>> dialogs;
    return dialogs;
}

// Where the profile's remote folder is, as the remote browser names it ("rsync://host/module/path",
// "user@host:path").
QString remoteLocation(const KRProfile& profile)
{
    // "/module/path" becomes "module/path" for a daemon. Over SSH the leading slash stays, since
    // it makes the path absolute.
    QString path = profile.d_remoteDir();
    // A daemon's path starts with its module, after the address's own "/".
    while (!profile.d_usingSSH() && path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return KRRemoteBrowser::location(KRRemoteBrowser::connectionInfo(profile), path);
}

} // namespace

// The parent and canStart count when a dialog is made; one that is already open keeps its own and
// goes on with its listing.
KRPreviewDialog* KRPreviewDialog::open(KRProfile& profile, QWidget* parent, bool canStart)
{
    KRPreviewDialog* dialog = of(profile);
    if (dialog == nullptr) {
        dialog = new KRPreviewDialog(profile, canStart, parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

KRPreviewDialog* KRPreviewDialog::of(const KRProfile& profile)
{
    // A profile without an entry yields a null QPointer, and so nullptr.
    return openDialogs().value(&profile).data();
}

KRPreviewDialog::KRPreviewDialog(KRProfile& profile, bool canStart, QWidget* parent)
    : QDialog(parent)
    , m_profile(profile)
    , m_canStart(canStart)
    , m_download(profile.d_mode() == KRProfile::Download)
    , m_model(new KRPreviewModel(m_download, this))
    , m_proxy(new QSortFilterProxyModel(this))
    , m_heading(new QLabel(this))
    , m_where(new QLabel(this))
    , m_filterField(new QLineEdit(this))
    , m_table(new QTableView(this))
    , m_spinner(new KRSpinner(this))
    , m_status(new QLabel(this))
    , m_cancelButton(new QPushButton(tr("Cancel"), this))
    , m_startButton(nullptr)
    , m_closeButton(nullptr)
{
    // Registered before anything else is set up, so of() finds the dialog from here on.
    openDialogs().insert(&profile, this);
    setWindowTitle(tr("Preview of %1").arg(profile.getDisplayName()));

    QFont bold = m_heading->font();
    bold.setBold(true);
    m_heading->setFont(bold);
    m_heading->setText(tr("What Start would do now"));
    m_where->setTextFormat(Qt::PlainText);
    m_where->setWordWrap(true);
    m_where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const QString local = QDir::toNativeSeparators(profile.d_localDir());
    const QString remote = remoteLocation(profile);
    // The sentences are joined from the settings as they are now; later changes to the profile do
    // not alter this text.
    QString where
        = m_download ? tr("Download from %1 into %2.").arg(remote, local) : tr("Upload %1 to %2.").arg(local, remote);
    if (profile.d_mode() == KRProfile::Backup && profile.d_snapshot())
        where += QLatin1Char(' ') + tr("A Backup writes a new dated snapshot there; unchanged files are linked.");
    if (profile.d_propagateDeletion())
        where += QLatin1Char(' ')
            + (m_download ? tr("Local files the server does not have are deleted.")
                          : tr("Files on the server that are not here are deleted."));
    where += QLatin1Char(' ') + tr("Nothing changes until you start.");
    m_where->setText(where);

    m_filterField->setPlaceholderText(tr("Filter names"));
    m_filterField->setClearButtonEnabled(true);
    m_filterField->setAccessibleName(tr("Filter names"));
    m_proxy->setSourceModel(m_model);
    m_proxy->setSortRole(KRPreviewModel::SortRole);
    m_proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_proxy->setFilterKeyColumn(KRPreviewModel::NameColumn);
    // The name column holds the whole path, so typing a folder's name keeps everything below it.
    // The text is matched literally: "*" is no wildcard.
    connect(m_filterField, &QLineEdit::textChanged, m_proxy, &QSortFilterProxyModel::setFilterFixedString);

    m_table->setModel(m_proxy);
    m_table->setSortingEnabled(true);
    // Column -1 keeps the order in which the items arrive until a header is clicked. It has to
    // follow setSortingEnabled(true), which sorts by the header's current column at once.
    m_table->sortByColumn(-1, Qt::AscendingOrder);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 8);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    QHeaderView* header = m_table->horizontalHeader();
    // Setting the mode of a single section needs that section to exist, so the model must be on
    // the table by now. The name takes the width the other columns leave.
    header->setSectionResizeMode(KRPreviewModel::NameColumn, QHeaderView::Stretch);
    // Widths from the widest texts a column can hold rather than from its rows: measuring every row
    // as a long list grows would hold up the window.
    const QFontMetrics metrics = m_table->fontMetrics();
    const int padding = metrics.averageCharWidth() * 3;
    const std::pair<int, QStringList> widest[] = {
        { KRPreviewModel::ActionColumn,
            { tr("Upload, replaces"), tr("Download, replaces"), tr("Delete on the server"), tr("Delete locally") } },
        { KRPreviewModel::SizeColumn, { QStringLiteral("1023.9 MB"), tr("Size") } },
        { KRPreviewModel::TimeColumn, { QStringLiteral("2024-12-09 18:00"), tr("Modified Time") } },
    };
    for (const auto& [column, texts] : widest) {
        // With a widest text of 120 pixels and an average character of 7, the column gets 120 + 21
        // = 141 pixels. The user can still drag it.
        int width = 0;
        for (const QString& text : texts)
            width = std::max(width, metrics.horizontalAdvance(text));
        header->setSectionResizeMode(column, QHeaderView::Interactive);
        header->resizeSection(column, width + padding);
    }
    m_table->setMinimumHeight(m_table->fontMetrics().height() * 8);

    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setTextFormat(Qt::PlainText);
    // A square as high as one line of the status text, so the row does not grow because of it.
    m_spinner->setFixedSize(m_status->fontMetrics().height(), m_status->fontMetrics().height());
    m_cancelButton->setToolTip(tr("Stop comparing; what is listed so far stays"));
    connect(m_cancelButton, &QPushButton::clicked, this, &KRPreviewDialog::cancel);

    auto* buttons = new QDialogButtonBox(this);
    // Without canStart the start button stays null, which refreshStart() and callers of
    // startButton() have to expect.
    if (m_canStart) {
        m_startButton = buttons->addButton(tr("Start"), QDialogButtonBox::AcceptRole);
        m_startButton->setToolTip(tr("Start the profile as its Start button does"));
        connect(m_startButton, &QPushButton::clicked, this, [this] {
            // The signal goes out while the dialog is still open; accept() then closes it, and a
            // dialog made by open() is deleted after that.
            emit startRequested();
            accept();
        });
        connect(&profile, &KRProfile::runningChanged, this, &KRPreviewDialog::refreshStart);
    }
    m_closeButton = buttons->addButton(QDialogButtonBox::Close);
    // Enter closes the dialog rather than starting the profile.
    m_closeButton->setDefault(true);
    connect(m_closeButton, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_heading);
    layout->addWidget(m_where);
    layout->addWidget(m_filterField);
    layout->addWidget(m_table, 1);
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(m_spinner, 0, Qt::AlignTop);
    statusRow->addWidget(m_status, 1);
    statusRow->addWidget(m_cancelButton, 0, Qt::AlignTop);
    layout->addLayout(statusRow);
    layout->addWidget(buttons);

    const int em = fontMetrics().averageCharWidth();
    // At least 100 average characters wide and 28 lines high, more if the contents ask for it.
    // With 7 pixels a character that is 700 pixels.
    resize(std::max(sizeHint().width(), em * 100), std::max(sizeHint().height(), fontMetrics().height() * 28));
    refreshStart();
    // Comes last because begin() and its callbacks use the spinner, the status line and the model.
    begin();
}

// The callbacks' QPointer is still set while this body runs; it clears in the base class
// destructors, when the members are already gone. The connection therefore has to go first.
KRPreviewDialog::~KRPreviewDialog()
{
    // No answer reaches the dialog once it is going.
    m_connection.reset();
    openDialogs().remove(&m_profile);
}

void KRPreviewDialog::begin()
{
    // A copy of the settings, so the listing keeps the values it started with.
    KRRunSettings settings = KRRunSettings::of(m_profile);
    // A stopped profile's module may be that of an earlier remote folder: the one named now counts.
    if (!settings.usingSSH)
        settings.module = KRProfile::moduleOf(m_profile.d_remoteDir()).toStdString();
    KRBrowserConnectionInfo info = KRRemoteBrowser::connectionInfo(m_profile);
    info.connectOnly = true;
    m_spinner->startAnimation();
    m_status->setText(tr("Connecting to %1…").arg(info.server));
    // Each callback holds this guard instead of a bare pointer, so one that runs after the
    // dialog's end finds null and returns.
    QPointer<KRPreviewDialog> self(this);
    m_connection = std::make_unique<KRBrowserConnection>(info, [self](KRListing listing) {
        if (self == nullptr)
            return;
        // An error here means no listing will follow, so the dialog ends now. Otherwise the status
        // line moves from connecting to comparing.
        if (listing.error) {
            self->end(listing.error, false);
            return;
        }
        self->refreshStatus();
    });
    m_connection->preview(
        std::move(settings), m_download, rsync::Clock::system().nowSeconds(),
        [self](std::vector<rsync::PreviewItem> items) {
            if (self == nullptr)
                return;
            // Items come in batches. The model has to take them before the status line is
            // refreshed, as the counts shown come from the model.
            self->m_model->append(items);
            self->refreshStatus();
        },
        [self](std::optional<QString> error) {
            // The end of the listing, with or without an error. Cancelling does not come through
            // here but calls end() itself.
            if (self != nullptr)
                self->end(error, false);
        });
}

void KRPreviewDialog::cancel()
{
    // The connection is null once the listing has ended, so a second cancel neither changes the
    // recorded outcome nor emits listingEnded again.
    if (m_connection == nullptr)
        return;
    end(std::nullopt, true);
}

void KRPreviewDialog::end(const std::optional<QString>& error, bool cancelled)
{
    // Let go at once: the connection's thread ends on its own, and no answer comes after this.
    m_connection.reset();
    // These three fields choose the text in refreshStatus(), so they are set before it runs.
    m_finished = true;
    m_error = error;
    m_cancelled = cancelled;
    m_spinner->stopAnimation();
    m_spinner->hide();
    m_cancelButton->hide();
    refreshStatus();
    // Emitted last: a receiver already sees isListing() false, isFinished() true and the final
    // status text.
    emit listingEnded(error);
}

void KRPreviewDialog::refreshStatus()
{
    // A failure outranks the other states and hides the counts, though rows listed before it stay
    // in the table.
    if (m_error) {
        m_status->setText(tr("The preview failed: %1").arg(*m_error) + QLatin1Char('\n')
            + tr("Check the profile's server, folders and log-in, then open the preview again."));
        m_status->setStyleSheet(QStringLiteral("color: #b3261e;"));
        return;
    }
    // Cancelled is asked before finished because end() sets m_finished in both cases; the other
    // way round a cancelled list would look complete.
    const QString summary = m_model->summaryText();
    if (m_cancelled)
        m_status->setText(tr("Cancelled: the list is incomplete.") + QLatin1Char('\n') + summary);
    else if (m_finished)
        m_status->setText(summary);
    else if (m_model->rowCount() == 0)
        m_status->setText(tr("Comparing the local folder with the server…"));
    else
        m_status->setText(tr("Comparing the local folder with the server…") + QLatin1Char('\n') + summary);
}

void KRPreviewDialog::refreshStart()
{
    // There is no button when the dialog was made without canStart, and none yet while the
    // constructor is still building.
    if (m_startButton == nullptr)
        return;
    // A profile that runs already is stopped from its page, not started again.
    m_startButton->setEnabled(!m_profile.d_isRunning());
}

QSize KRPreviewDialog::minimumSizeHint() const
{
    // Labels that wrap need more height the narrower they get, so the base class's hint is
    // adjusted for them.
    return krWrappedMinimumSize(*this, QDialog::minimumSizeHint(), 60);
}

QString KRPreviewDialog::statusText() const
{
    return m_status->text();
}
