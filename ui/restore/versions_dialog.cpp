/*
 * Asks the server once, on construction, which snapshots hold a file, groups the answer into
 * distinct versions and shows one table row for each. A row's number is also its index in
 * m_versions; the marking, the buttons and both actions depend on this, so the table must not be
 * reordered on its own. Restoring only builds a request and a review for the chosen version, while
 * opening fetches a temporary copy. The server's answers come through callbacks that first check
 * whether the dialog still exists.
 */
#include "ui/restore/versions_dialog.h"

#include "profiles/profile.h"
#include "rsync/restore.h"
#include "ui/browser/browser_connection.h"
#include "ui/browser/remote_tree_model.h"
#include "ui/restore/restore_review.h"
#include "ui/restore/restore_review_model.h"
#include "ui/restore/snapshot_time.h"
#include "ui/restore/wrapped_size.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The folder the copies "Open" fetches go to; it goes when the program ends.
QTemporaryDir& copiesFolder()
{
    // Created on the first call, not at program start. The X's are replaced to make the name
    // unique, and creation can fail, so callers check isValid().
    static QTemporaryDir folder(QDir::temp().filePath(QStringLiteral("kestrune-versions-XXXXXX")));
    return folder;
}

QString snapshotText(const std::string& name, int64_t now)
{
    // A name that gives no time is shown as it is.
    const std::optional<int64_t> time = krSnapshotTime(QString::fromStdString(name));
    return time ? krSnapshotTimeText(*time, now) : QString::fromStdString(name);
}

} // namespace

KRVersionsDialog::KRVersionsDialog(const KRRestoreContext& context, const QString& relativePath, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
    , m_relativePath(relativePath)
    , m_model(new QStandardItemModel(0, ColumnCount, this))
    , m_view(new QTreeView(this))
    , m_status(new QLabel(this))
{
    setWindowTitle(tr("Versions of %1").arg(QFileInfo(relativePath).fileName()));
    m_model->setHorizontalHeaderLabels({ tr("Modified Time"), tr("Size"), tr("Kept in Snapshots") });

    auto* heading = new QLabel(relativePath, this);
    // Plain text, because a path containing something like "<b>" would otherwise be taken for
    // markup. The status label needs the same, as it shows error texts and paths.
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    m_status->setWordWrap(true);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setText(tr("Looking for the versions on the server…"));

    // The model has to be set before selectionModel() is used below: setModel() installs a new
    // selection model, and a connection made to an earlier one would never fire for this table.
    m_view->setModel(m_model);
    m_view->setRootIsDecorated(false);
    m_view->setUniformRowHeights(true);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    QHeaderView* header = m_view->header();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(TimeColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(SizeColumn, QHeaderView::ResizeToContents);
    connect(
        m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &KRVersionsDialog::selectionChanged);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The action role leaves the dialog open after a click, so several versions can be looked at
    // or restored in turn. Only Close ends it, through rejected().
    m_openButton = buttons->addButton(tr("&Open"), QDialogButtonBox::ActionRole);
    m_openButton->setToolTip(tr("Open a read-only copy of this version"));
    m_besideButton = buttons->addButton(tr("Restore &Beside…"), QDialogButtonBox::ActionRole);
    m_besideButton->setToolTip(tr("Restore this version next to the current file, with its date in the name"));
    m_inPlaceButton = buttons->addButton(tr("Restore in &Place…"), QDialogButtonBox::ActionRole);
    m_inPlaceButton->setToolTip(tr("Put this version where the current file is; the current file is kept aside"));
    connect(m_openButton, &QPushButton::clicked, this, &KRVersionsDialog::openSelected);
    connect(m_besideButton, &QPushButton::clicked, this, [this] {
        if (KRRestoreReview* review = reviewSelected(true))
            review->open();
    });
    connect(m_inPlaceButton, &QPushButton::clicked, this, [this] {
        if (KRRestoreReview* review = reviewSelected(false))
            review->open();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(m_status);
    layout->addWidget(m_view, 1);
    layout->addWidget(buttons);
    resize(QSize(fontMetrics().averageCharWidth() * 120, fontMetrics().height() * 22));
    // The list is what the dialog is for: arrow keys choose a version from the start.
    m_view->setFocus();
    // Nothing is selected yet, so this disables the three action buttons until a version is
    // chosen. It uses the buttons and must stay after their creation.
    selectionChanged();

    if (m_context.connection != nullptr) {
        // The dialog can be closed and destroyed before the answer comes. The guarded pointer is
        // then null and the answer is dropped.
        QPointer<KRVersionsDialog> self(this);
        m_context.connection->listVersions(
            m_context.backupRoot, relativePath, m_context.module, [self](KRVersionListing listing) {
                if (self != nullptr)
                    self->listed(std::move(listing));
            });
    }
}

KRVersionsDialog::~KRVersionsDialog() = default;

QSize KRVersionsDialog::minimumSizeHint() const
{
    return krWrappedMinimumSize(*this, QDialog::minimumSizeHint(), 60);
}

QString KRVersionsDialog::besideStamp(int64_t snapshotTime)
{
    // Formats in local time, matching krSnapshotTime(), so the hour in the stamp is the hour in
    // the snapshot's name. The dot keeps a colon out of the file name.
    return QDateTime::fromSecsSinceEpoch(snapshotTime).toString(QStringLiteral("yyyy-MM-dd HH.mm"));
}

QString KRVersionsDialog::statusText() const
{
    return m_status->text();
}

void KRVersionsDialog::listed(KRVersionListing listing)
{
    // The signal is sent on failure too, so whoever waits for the listing learns that it has
    // ended. The table then stays empty and the buttons stay disabled.
    if (listing.error) {
        m_status->setText(tr("The versions could not be listed: %1").arg(*listing.error));
        emit versionsListed();
        return;
    }
    m_versions = rsync::groupVersions(listing.copies);
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    for (const rsync::FileVersion& version : m_versions) {
        QString held = snapshotText(version.newest, now);
        // A version found in several snapshots shows its range, oldest first, such as "Mon 9 Dec
        // 18:00 – Today 14:00 (5 snapshots)". A single copy shows just its own time.
        if (version.copies > 1)
            held = tr("%1 – %2 (%3 snapshots)").arg(snapshotText(version.oldest, now), held).arg(version.copies);
        QList<QStandardItem*> cells { new QStandardItem(KRRemoteTreeModel::formatTime(version.mtime)),
            new QStandardItem(KRRestoreReviewModel::bytesText(version.size)), new QStandardItem(held) };
        cells[SizeColumn]->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_model->appendRow(cells);
    }
    // Runs once all the rows exist, since it writes into the cells of each version, and before a
    // row is selected below, so that the In Place button is judged against a known current row.
    markCurrent();
    if (m_versions.empty())
        m_status->setText(tr("No snapshot on the server holds this file."));
    else if (m_versions.size() == 1)
        m_status->setText(m_versions.front().copies == 1
                ? tr("One version, kept in one snapshot.")
                : tr("One version, kept in %1 snapshots.").arg(m_versions.front().copies));
    else
        m_status->setText(tr("%1 different versions, newest first.").arg(m_versions.size()));
    updateGeometry();
    // Selects the first row, which enables Open and Restore Beside at once. Restore in Place stays
    // off if that row is the current file's version.
    if (!m_versions.empty())
        m_view->setCurrentIndex(m_model->index(0, 0));
    emit versionsListed();
}

void KRVersionsDialog::markCurrent()
{
    const QString localDir = m_context.profile ? m_context.profile->d_localDir() : QString();
    const QFileInfo local(QDir(localDir).filePath(m_relativePath));
    // Forgets the earlier match first: the local file may have been changed or removed since, and
    // then no row may be current.
    m_currentRow.reset();
    for (size_t row = 0; row < m_versions.size(); ++row) {
        const rsync::FileVersion& version = m_versions[row];
        // A missing file, or a folder of that name, matches nothing. Otherwise size and
        // modification time in whole seconds decide; the contents are not read.
        const bool current = local.isFile()
            && rsync::classifyRestore(
                   true, local.size(), local.lastModified().toSecsSinceEpoch(), version.size, version.mtime)
                == rsync::RestoreKind::Identical;
        if (current)
            m_currentRow = static_cast<int>(row);
        // The text is built afresh from the version's time instead of being added to the cell's
        // text, so repeated calls do not pile up "(your current file)".
        QString time = KRRemoteTreeModel::formatTime(version.mtime);
        if (current)
            time = tr("%1 (your current file)").arg(time);
        m_model->item(static_cast<int>(row), TimeColumn)->setText(time);
        for (int column = 0; column < ColumnCount; ++column) {
            QStandardItem* cell = m_model->item(static_cast<int>(row), column);
            cell->setToolTip(cell->text());
            QFont font = cell->font();
            // Set either way, so a row that was current before loses its bold type.
            font.setBold(current);
            cell->setFont(font);
        }
    }
    // The current row may have changed while the selection did not, so the buttons are updated
    // here without a selection signal.
    selectionChanged();
}

std::optional<int> KRVersionsDialog::selectedRow() const
{
    const QModelIndexList rows = m_view->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first().row();
}

void KRVersionsDialog::selectionChanged()
{
    // When no row is current, m_currentRow is empty and differs from any selected row, so Restore
    // in Place is enabled for every version.
    const bool chosen = selectedRow().has_value();
    m_openButton->setEnabled(chosen);
    m_besideButton->setEnabled(chosen);
    // The current file's own version is there already.
    m_inPlaceButton->setEnabled(chosen && selectedRow() != m_currentRow);
}

KRRestoreReview* KRVersionsDialog::reviewSelected(bool beside)
{
    const std::optional<int> row = selectedRow();
    if (!row)
        return nullptr;
    const rsync::FileVersion& version = m_versions[static_cast<size_t>(*row)];
    KRRestoreRequest request;
    // A version can be in several snapshots; it is taken from the newest of them. The trailing
    // slash marks a folder, as in "2024-1209-18/", and the path below is relative to it.
    request.remoteFolder = QString::fromStdString(version.newest) + QLatin1Char('/');
    request.paths = QStringList { m_relativePath };
    // The stamp is the snapshot's time, or the file's own modification time when the name gives
    // none. In place, besideStamp is left unset, and that alone tells the two requests apart.
    const std::optional<int64_t> taken = krSnapshotTime(QString::fromStdString(version.newest));
    if (beside)
        request.besideStamp = besideStamp(taken.value_or(version.mtime));
    auto* review = new KRRestoreReview(
        m_context, std::move(request), snapshotText(version.newest, QDateTime::currentSecsSinceEpoch()), this);
    // The review deletes itself when closed, so callers must not keep the pointer past that. One
    // that is never shown goes with this dialog, its parent.
    review->setAttribute(Qt::WA_DeleteOnClose);
    review->setWindowModality(Qt::WindowModal);
    return review;
}

void KRVersionsDialog::openSelected()
{
    const std::optional<int> row = selectedRow();
    if (!row || m_context.connection == nullptr || !copiesFolder().isValid())
        return;
    const rsync::FileVersion& version = m_versions[static_cast<size_t>(*row)];
    // One folder per snapshot, so that versions of one name do not meet.
    const QString folder = QDir(copiesFolder().path()).filePath(QString::fromStdString(version.newest));
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QFileInfo(m_relativePath).fileName());
    if (QFileInfo::exists(path)) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
        emit copyOpened(path, QString());
        return;
    }
    m_status->setText(tr("Fetching a copy to open…"));
    QPointer<KRVersionsDialog> self(this);
    // backupRoot is joined to the snapshot's name without a separator, so it has to bring its own.
    // The local path is captured by value because the callback runs after this method has
    // returned.
    m_context.connection->fetchCopy(
        m_context.backupRoot + QString::fromStdString(version.newest) + QLatin1Char('/') + m_relativePath, path,
        m_context.module, [self, path](std::optional<QString> error) {
            if (self == nullptr)
                return;
            if (error) {
                // Whatever part of the copy had arrived is removed; otherwise the next Open would
                // find the file and show it as a complete copy.
                QFile::remove(path);
                self->m_status->setText(tr("The copy could not be fetched: %1").arg(*error));
                emit self->copyOpened(path, *error);
                return;
            }
            // Read-only: it is a look at the past, not a place to work in.
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
            self->m_status->setText(tr("Opened a read-only copy: %1").arg(QDir::toNativeSeparators(path)));
            QDesktopServices::openUrl(QUrl::fromLocalFile(path));
            emit self->copyOpened(path, QString());
        });
}
