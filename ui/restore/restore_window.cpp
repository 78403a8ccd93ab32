/*
 * Builds the window from which a profile's files are restored: a list of snapshots (or the one
 * server copy) beside a filtered tree of what the chosen row holds. The constructor makes the
 * connection and asks for the snapshots; answers come back as callbacks that check the window
 * still exists. Choosing a row runs showSnapshot(), which puts a new tree model under the filter,
 * and list() fills it folder by folder. The selection, as paths relative to the snapshot, goes
 * into the review or versions dialog together with the shared m_context. A null m_connection means
 * offline, and selectionChanged() and updatePinButton() disable their buttons by it.
 */
#include "ui/restore/restore_window.h"

#include "profiles/alert_presenter.h"
#include "profiles/profile.h"
#include "profiles/util.h"
#include "sync/restore_undo.h"
#include "sync/retention.h"
#include "ui/browser/browser_connection.h"
#include "ui/browser/remote_browser.h"
#include "ui/browser/remote_tree_model.h"
#include "ui/restore/restore_review.h"
#include "ui/restore/restore_review_model.h"
#include "ui/restore/snapshot_time.h"
#include "ui/restore/versions_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The registry behind one window per profile, keyed by the profile's address. The QPointer values
// turn null when a window is destroyed, so a leftover entry reads as no window.
QHash<const KRProfile*, QPointer<KRRestoreWindow>>& openWindows()
{
    static QHash<const KRProfile*, QPointer<KRRestoreWindow>> windows;
    return windows;
}

// The tree as the restore shows it: sizes in words, as the review and the versions give them
// (the folder browser shows the server's byte counts).
class KRSizeInWordsFilter : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    // Rewrites only the displayed text of the size column. Folders, rows still loading and every
    // other role fall through to the base class. The index belongs to the filter, so it is mapped
    // to the source before the tree is asked for its entry.
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role == Qt::DisplayRole && index.column() == KRRemoteTreeModel::SizeColumn) {
            const auto* tree = qobject_cast<const KRRemoteTreeModel*>(sourceModel());
            const KRListEntry* entry = tree != nullptr ? tree->entry(mapToSource(index)) : nullptr;
            if (entry != nullptr && !entry->d_isDir() && !entry->isLoading())
                return KRRestoreReviewModel::bytesText(entry->d_size());
        }
        return QSortFilterProxyModel::data(index, role);
    }
};

// Makes a folder path ready to have a name appended: "a/b" becomes "a/b/", "a/b/" stays as it is.
// An empty path stays empty, since a lone slash would turn it into the root.
QString withSlash(const QString& path)
{
    return path.isEmpty() || path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// The roles of a snapshot's row: its date in words without the marks, and the marks.
constexpr int kWordsRole = Qt::UserRole + 1;
// showMarks() writes both marks on each pass over the list; isPinned() and isRemovedNext() read
// them back. Qt::UserRole itself holds the row's folder, so these roles must stay clear of it.
constexpr int kPinnedRole = Qt::UserRole + 2;
constexpr int kRemovedRole = Qt::UserRole + 3;

} // namespace

// Brings an existing window to the front rather than making a second one. In that case the queue
// passed in is dropped and the window keeps the one it was made with. A new window deletes itself
// on closing, which also takes it out of the registry.
KRRestoreWindow* KRRestoreWindow::open(KRProfile* profile, Queue queue)
{
    KRRestoreWindow* window = of(profile);
    if (window == nullptr) {
        window = new KRRestoreWindow(profile, std::move(queue));
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// Returns null both for a profile without an entry and for an entry whose window is gone, because
// value() gives an empty QPointer for a missing key.
KRRestoreWindow* KRRestoreWindow::of(const KRProfile* profile)
{
    return openWindows().value(profile).data();
}

KRRestoreWindow::KRRestoreWindow(KRProfile* profile, Queue queue, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_message(new QLabel(this))
    , m_snapshots(new QListWidget(this))
    , m_filterField(new QLineEdit(this))
    , m_tree(new QTreeView(this))
    , m_filter(new KRSizeInWordsFilter(this))
{
    // Registered before anything else is set up, so that of() finds the window from here on. The
    // destructor takes the entry out again.
    openWindows().insert(profile, this);
    // The profile going (removed from the list) takes its window with it.
    connect(profile, &QObject::destroyed, this, &QWidget::close);

    m_context.profile = profile;
    // A restore into another folder is remembered, so that it can be undone from here as well.
    m_context.queue = [this, window = QPointer<KRRestoreWindow>(this), queue = std::move(queue)](
                          KRProfile* restored, KRRestoreRequest request) {
        // The request may be queued after the window has gone, so the members are touched only
        // while the QPointer holds; the queue itself is called either way. Cleaning both paths
        // makes "/home/u/docs/" and "/home/u/docs" count as the same folder. Removing before
        // appending keeps a destination in the list once.
        if (window && QDir::cleanPath(request.destination) != QDir::cleanPath(restored->d_localDir())) {
            m_otherDestinations.removeAll(request.destination);
            m_otherDestinations.append(request.destination);
        }
        queue(restored, std::move(request));
    };
    // Both conditions are needed: a profile in another mode, or a backup without snapshots, gets
    // the single row for the server's copy and no version or pin buttons.
    m_context.snapshots = profile->d_mode() == KRProfile::Backup && profile->d_snapshot();
    m_context.backupRoot = withSlash(profile->d_remoteDir());
    // Without SSH the module is the first non-empty part of the remote path: "backup/laptop/docs"
    // and "/backup/laptop" both give "backup".
    if (!profile->d_usingSSH())
        m_context.module = profile->d_remoteDir().section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
    else
        m_context.module = QStringLiteral("SSH");
    setWindowTitle(tr("Restore – %1").arg(profile->getDisplayName()));

    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* heldLabel = new QLabel(m_context.snapshots ? tr("Snapshots on the server") : tr("On the server"), this);
    heldLabel->setBuddy(m_snapshots);
    m_snapshots->setAccessibleName(heldLabel->text());
    m_snapshots->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(m_snapshots, &QListWidget::currentRowChanged, this, &KRRestoreWindow::showSnapshot);

    m_filterField->setPlaceholderText(tr("Filter names"));
    m_filterField->setClearButtonEnabled(true);
    m_filterField->setAccessibleName(tr("Filter names"));
    m_filter->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_filter->setFilterKeyColumn(KRRemoteTreeModel::PathColumn);
    // A folder stays while something listed below it matches.
    m_filter->setRecursiveFilteringEnabled(true);
    connect(m_filterField, &QLineEdit::textChanged, m_filter, &QSortFilterProxyModel::setFilterFixedString);

    // The view keeps this filter as its model for good; showSnapshot() only swaps the source
    // beneath it.
    m_tree->setModel(m_filter);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tree->setUniformRowHeights(true);
    m_tree->setAccessibleName(tr("Files and folders"));
    m_tree->header()->setStretchLastSection(false);
    m_tree->header()->setMinimumSectionSize(60);
    // Must follow setModel(), which creates the selection model connected here. Giving the view
    // another model would replace that object and lose this connection.
    connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &KRRestoreWindow::selectionChanged);

    auto* left = new QWidget(this);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(heldLabel);
    leftLayout->addWidget(m_snapshots, 1);
    auto* right = new QWidget(this);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(m_filterField);
    rightLayout->addWidget(m_tree, 1);
    auto* splitter = new QSplitter(this);
    splitter->addWidget(left);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    splitter->setChildrenCollapsible(false);

    m_versionsButton = new QPushButton(tr("&Versions…"), this);
    m_versionsButton->setToolTip(tr("Every version of the selected file kept in the snapshots"));
    m_localVersionsButton = new QPushButton(tr("Versions of a &Local File…"), this);
    m_localVersionsButton->setToolTip(tr("Choose a file of %1 to see its versions").arg(profile->d_localDir()));
    m_undoButton = new QPushButton(tr("&Undo Last Restore…"), this);
    connect(m_versionsButton, &QPushButton::clicked, this, [this] {
        if (KRVersionsDialog* dialog = versionsOfSelection())
            dialog->open();
    });
    connect(m_localVersionsButton, &QPushButton::clicked, this, &KRRestoreWindow::chooseLocalFile);
    connect(m_undoButton, &QPushButton::clicked, this, &KRRestoreWindow::undoLastRestore);
    m_pinButton = new QPushButton(tr("Keep Forever"), this);
    connect(m_pinButton, &QPushButton::clicked, this, &KRRestoreWindow::togglePinOfSelection);
    m_versionsButton->setVisible(m_context.snapshots);
    m_localVersionsButton->setVisible(m_context.snapshots);
    m_pinButton->setVisible(m_context.snapshots);
    if (m_context.snapshots) {
        m_snapshots->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(m_snapshots, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
            // The menu acts on the current row, so the row under the pointer is made current
            // first. A click on empty space leaves the current row, and the menu is then for that
            // one.
            if (QListWidgetItem* item = m_snapshots->itemAt(at))
                m_snapshots->setCurrentItem(item);
            if (QMenu* menu = snapshotMenu())
                menu->popup(m_snapshots->viewport()->mapToGlobal(at));
        });
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    m_restoreButton = buttons->addButton(tr("&Restore…"), QDialogButtonBox::AcceptRole);
    m_restoreButton->setDefault(true);
    connect(m_restoreButton, &QPushButton::clicked, this, [this] {
        if (KRRestoreReview* review = reviewSelection())
            review->open();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close);

    auto* actions = new QHBoxLayout;
    actions->addWidget(m_pinButton);
    actions->addWidget(m_versionsButton);
    actions->addWidget(m_localVersionsButton);
    actions->addWidget(m_undoButton);
    actions->addStretch(1);
    actions->addWidget(buttons);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_message);
    layout->addWidget(splitter, 1);
    layout->addLayout(actions);
    resize(QSize(fontMetrics().averageCharWidth() * 120, fontMetrics().height() * 32));

    // The connection does not exist yet, so selectionChanged() starts the restore, version and pin
    // buttons disabled. Undo works on local folders and can be offered without a connection.
    refreshUndo();
    selectionChanged();

    KRBrowserConnectionInfo info = KRRemoteBrowser::connectionInfo(*profile);
    info.connectOnly = true;
    showMessage(tr("Connecting to %1…").arg(info.server));
    // The callbacks hold this guarded pointer instead of a bare this, and check it before they
    // touch the window.
    QPointer<KRRestoreWindow> self(this);
    m_connection = std::make_unique<KRBrowserConnection>(info, [self](KRListing listing) {
        if (self != nullptr)
            self->connected(listing.error);
    });
    // A borrowed pointer: m_connection owns the object, so whoever resets it must clear this one
    // too, as connected() does on failure.
    m_context.connection = m_connection.get();
    // Asked at once: it runs as soon as the connection stands.
    if (m_context.snapshots) {
        m_connection->listSnapshots(m_context.backupRoot, m_context.module, [self](KRBackupListing listing) {
            if (self != nullptr)
                self->snapshotsArrived(std::move(listing));
        });
    } else {
        auto* item = new QListWidgetItem(tr("The server's copy"), m_snapshots);
        // An empty folder makes showSnapshot() list the backup root itself, because the folder is
        // simply appended to it.
        item->setData(Qt::UserRole, QString());
        item->setToolTip(QDir::toNativeSeparators(profile->d_remoteDir()));
        // Fires showSnapshot(), which builds a tree only when there is a connection and reads the
        // row's folder. It therefore has to come after both are set.
        m_snapshots->setCurrentRow(0);
    }
}

KRRestoreWindow::~KRRestoreWindow()
{
    // The connection goes first: no answer reaches the dialogs that go with the window.
    m_connection.reset();
    // Searched by value because the window keeps no key, and the profile may already be destroyed.
    // Entries whose window is gone are swept out on the way. erase() returns the next position, so
    // the loop advances by itself only when nothing was erased.
    for (auto found = openWindows().begin(); found != openWindows().end();) {
        if (found.value() == this || found.value() == nullptr)
            found = openWindows().erase(found);
        else
            ++found;
    }
}

void KRRestoreWindow::showMessage(const QString& text)
{
    m_message->setText(text);
}

QString KRRestoreWindow::messageText() const
{
    return m_message->text();
}

// Receives the outcome of the connect attempt, with no error meaning success. On failure the owner
// and the borrowed pointer are cleared before selectionChanged() runs, since that reads
// m_connection to decide which buttons to disable. snapshotsListed is emitted here too, so that a
// listener learns that the wait is over.
void KRRestoreWindow::connected(const std::optional<QString>& error)
{
    if (!error) {
        showMessage(m_context.snapshots ? tr("Listing the snapshots…") : tr("Choose what to restore."));
        return;
    }
    showMessage(tr("Could not connect to the server: %1\nCheck the server settings on the profile's page, then "
                   "open Restore again.")
                    .arg(*error));
    m_connection.reset();
    m_context.connection = nullptr;
    selectionChanged();
    emit snapshotsListed();
}

// Turns the server's answer into rows, then into marks, then into a first selection. The order
// matters: showMarks() needs the rows, m_names and m_pinned filled, and selecting a row updates
// the pin button from m_pinned. snapshotsListed is emitted on the error path as well.
void KRRestoreWindow::snapshotsArrived(KRBackupListing listing)
{
    if (listing.error) {
        showMessage(tr("The snapshots could not be listed: %1\nCheck the server settings on the profile's page and "
                       "that the server is running, then open Restore again.")
                        .arg(*listing.error));
        emit snapshotsListed();
        return;
    }
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    const auto timeText = [now](const QString& name) {
        // A folder name that does not parse as a snapshot time is shown as it is, so the row can
        // still be chosen.
        const std::optional<int64_t> time = krSnapshotTime(name);
        return time ? krSnapshotTimeText(*time, now) : name;
    };
    const auto addRow = [this](const QString& words, const QString& folder) {
        auto* item = new QListWidgetItem(words, m_snapshots);
        // The folder is stored with its slash because it is used as a path prefix; snapshotName()
        // takes the slash off again.
        item->setData(Qt::UserRole, folder + QLatin1Char('/'));
        item->setData(kWordsRole, words);
    };
    // This row carries the folder of the snapshot that "latest" stands for, not a folder of its
    // own. Pinning or marking it therefore acts on that snapshot, and a row listing the same name
    // shows the same mark.
    if (listing.snapshots.latest) {
        const QString target = QString::fromStdString(*listing.snapshots.latest);
        addRow(tr("Latest: %1").arg(timeText(target)), target);
    }
    // Prepending reverses the listing: names arriving as c, b, a are shown in that order but kept
    // here as a, b, c, which is the order handed to KRRetention::plan().
    m_names.clear();
    for (const std::string& name : listing.snapshots.names) {
        const QString folder = QString::fromStdString(name);
        addRow(timeText(folder), folder);
        m_names.prepend(folder);
    }
    m_pinned.clear();
    for (const std::string& name : listing.snapshots.pinned)
        m_pinned.insert(QString::fromStdString(name));
    showMarks();
    if (m_snapshots->count() == 0) {
        showMessage(tr("The server holds no snapshots of this profile yet. Back up once, then restore from here."));
    } else {
        showMessage(tr("Choose a snapshot, then the files and folders to restore."));
        m_snapshots->setCurrentRow(0);
    }
    emit snapshotsListed();
}

int KRRestoreWindow::snapshotCount() const
{
    return m_snapshots->count();
}

// The text as displayed, including a mark such as "kept forever". Like the other accessors that
// take a row, it needs one from 0 to snapshotCount() - 1, because item() gives null outside that
// range.
QString KRRestoreWindow::snapshotText(int row) const
{
    return m_snapshots->item(row)->text();
}

// Relative to the backup root and ending in a slash; empty for the server's copy.
QString KRRestoreWindow::snapshotFolder(int row) const
{
    return m_snapshots->item(row)->data(Qt::UserRole).toString();
}

// Goes through the same signal as a click, so showSnapshot() follows. Choosing the row that is
// already current does not list it again.
void KRRestoreWindow::selectSnapshot(int row)
{
    m_snapshots->setCurrentRow(row);
}

// Names the source for the review's text. It takes the stored words rather than the row's text, so
// the marks do not get into the sentence.
QString KRRestoreWindow::snapshotFromText() const
{
    const QListWidgetItem* item = m_snapshots->currentItem();
    if (item == nullptr)
        return QString();
    return m_context.snapshots ? item->data(kWordsRole).toString() : tr("the server's copy");
}

// The bare folder name by which m_names, m_pinned and m_removedNext know a snapshot: a row holding
// "x/" gives "x". The result is empty without a row or for the server's copy, and callers take
// that as nothing to pin.
QString KRRestoreWindow::snapshotName(const QListWidgetItem* item) const
{
    if (item == nullptr || !m_context.snapshots)
        return QString();
    QString folder = item->data(Qt::UserRole).toString();
    folder.chop(1);
    return folder;
}

bool KRRestoreWindow::isPinned(int row) const
{
    return m_snapshots->item(row)->data(kPinnedRole).toBool();
}

bool KRRestoreWindow::isRemovedNext(int row) const
{
    return m_snapshots->item(row)->data(kRemovedRole).toBool();
}

// Fixes the time the thinning plan is made for; no value goes back to the clock. Only the marks
// follow it, since the dates in words are worked out from the clock when the listing arrives.
void KRRestoreWindow::setNow(std::optional<int64_t> now)
{
    m_now = now;
    showMarks();
}

// Works the marks out afresh from m_names, m_pinned and the time, so it has to run again after one
// of them changes. Each row's text is rebuilt from its stored words, never from its present text,
// otherwise the marks would pile up.
void KRRestoreWindow::showMarks()
{
    // The same plan the next backup's run makes from its own listing.
    m_removedNext.clear();
    const int64_t now = m_now.value_or(QDateTime::currentSecsSinceEpoch());
    for (const KRRetention::Step& step : KRRetention::plan(m_names, now, m_pinned)) {
        if (step.action == KRRetention::Step::Remove)
            m_removedNext.insert(step.name);
    }
    const QString rule = tr("Each backup keeps every snapshot of the last day, then one a day, and beyond 30 days one "
                            "a week; snapshots kept forever are never removed.");
    int widest = 0;
    for (int row = 0; row < m_snapshots->count(); ++row) {
        QListWidgetItem* item = m_snapshots->item(row);
        const QString name = snapshotName(item);
        const QString words = item->data(kWordsRole).toString();
        const bool pinned = m_pinned.contains(name);
        const bool removed = m_removedNext.contains(name);
        item->setData(kPinnedRole, pinned);
        item->setData(kRemovedRole, removed);
        QFont font = m_snapshots->font();
        font.setItalic(removed);
        item->setFont(font);
        item->setForeground(removed ? m_snapshots->palette().brush(QPalette::PlaceholderText)
                                    : m_snapshots->palette().brush(QPalette::Text));
        // Kept forever is tested first, so a pinned row never shows the removal text.
        if (pinned) {
            item->setText(tr("%1 – kept forever").arg(words));
            item->setToolTip(tr("%1\nKept forever: no backup removes this snapshot. Choose \"Stop Keeping Forever\" to "
                                "let the thinning treat it like the others.")
                                 .arg(name));
        } else if (removed) {
            item->setText(tr("%1 – removed by the next backup").arg(words));
            item->setToolTip(
                tr("%1\nRemoved by the next backup. %2 Choose \"Keep Forever\" to keep this one.").arg(name, rule));
        } else {
            item->setText(words);
            item->setToolTip(name);
        }
        // Measured with the row's own font, since a row about to be removed is in italics and can
        // differ in width from the upright text.
        QFontMetrics metrics(font);
        widest = std::max(widest, metrics.horizontalAdvance(item->text()));
    }
    // As wide as its longest date: a date cut short reads as another one.
    m_snapshots->setMinimumWidth(widest + 2 * m_snapshots->frameWidth()
        + m_snapshots->fontMetrics().averageCharWidth() * 2 + m_snapshots->verticalScrollBar()->sizeHint().width());
    updatePinButton();
}

// Sets the wording from whether the current snapshot is pinned. The button is off without a
// connection, without a named snapshot, and while an earlier request is unanswered; m_pinning is
// what prevents two requests at once.
void KRRestoreWindow::updatePinButton()
{
    const QString name = snapshotName(m_snapshots->currentItem());
    const bool pinned = m_pinned.contains(name);
    m_pinButton->setText(pinned ? tr("Stop Keeping Forever") : tr("Keep Forever"));
    m_pinButton->setToolTip(pinned ? tr("Let the thinning of later backups remove this snapshot like any other")
                                   : tr("Never let a backup's thinning remove this snapshot"));
    m_pinButton->setEnabled(m_connection != nullptr && !name.isEmpty() && !m_pinning);
}

// Copies its wording and state from the pin button, so updatePinButton() must have run for the
// current row, as it does through selectionChanged(). Null when the current row is no named
// snapshot. The menu deletes itself on closing.
QMenu* KRRestoreWindow::snapshotMenu()
{
    if (snapshotName(m_snapshots->currentItem()).isEmpty())
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* action = menu->addAction(m_pinButton->text(), this, &KRRestoreWindow::togglePinOfSelection);
    action->setToolTip(m_pinButton->toolTip());
    action->setEnabled(m_pinButton->isEnabled());
    return menu;
}

// Asks the server to pin or release the current snapshot and changes m_pinned only once it has
// agreed. The checks repeat those of the button, because this can also be called without it.
void KRRestoreWindow::togglePinOfSelection()
{
    const QString name = snapshotName(m_snapshots->currentItem());
    if (name.isEmpty() || !m_connection || m_pinning)
        return;
    const bool pin = !m_pinned.contains(name);
    // In the list's words.
    const std::optional<int64_t> time = krSnapshotTime(name);
    const QString words = time ? krSnapshotTimeText(*time, QDateTime::currentSecsSinceEpoch()) : name;
    m_pinning = true;
    updatePinButton();
    showMessage(
        pin ? tr("Keeping the snapshot of %1 forever…").arg(words) : tr("Letting the snapshot of %1 go…").arg(words));
    QPointer<KRRestoreWindow> self(this);
    // The name, the words and the direction are captured by value: the user may choose another row
    // before the answer comes, and it must still apply to the snapshot that was asked about.
    m_connection->setPinned(
        m_context.backupRoot, name, pin, m_context.module, [self, name, words, pin](std::optional<QString> error) {
            if (self == nullptr)
                return;
            // Cleared on success and on failure, and before updatePinButton() below, which would
            // otherwise leave the button disabled. After an error m_pinned is unchanged, so the
            // button offers the same action again.
            self->m_pinning = false;
            if (error) {
                self->showMessage((pin ? tr("The snapshot of %1 could not be kept forever: %2")
                                       : tr("The snapshot of %1 could not be let go: %2"))
                                      .arg(words, *error)
                    + QLatin1Char('\n')
                    + tr("Check that the server lets this account write to the backup folder, then try again."));
            } else {
                if (pin)
                    self->m_pinned.insert(name);
                else
                    self->m_pinned.remove(name);
                self->showMessage(pin ? tr("The snapshot of %1 is kept forever: no backup removes it.").arg(words)
                                      : tr("The snapshot of %1 is no longer kept forever: later backups thin it out "
                                           "like the others.")
                                            .arg(words));
                // The whole plan is made again, because releasing a snapshot can mark it for
                // removal.
                self->showMarks();
            }
            self->updatePinButton();
            emit self->pinChanged();
        });
}

// Replaces the tree with one for the given row. A row of -1 or a missing connection leaves the
// tree empty. m_model changes at once while the old model lives on until the event loop deletes
// it, so that late answers can be told apart by comparing with m_model.
void KRRestoreWindow::showSnapshot(int row)
{
    KRRemoteTreeModel* old = m_model;
    m_model = nullptr;
    if (row >= 0 && row < m_snapshots->count() && m_connection) {
        // The root's path is the backup root plus the row's folder: "backup/laptop/" and "x/" give
        // "backup/laptop/x/". selectedPaths() later cuts exactly this prefix off.
        auto root = std::make_unique<KRListEntry>(
            QString(), m_context.backupRoot + snapshotFolder(row), true, 0, 0, m_context.module);
        // A backup's dot files are as much worth getting back as any.
        root->setShowsHidden(true);
        // Taken before the move, after which the model owns the entry and root is empty.
        KRListEntry* top = root.get();
        m_model = new KRRemoteTreeModel(std::move(root), this);
        m_model->setFilesSelectable(true);
        connect(m_model, &KRRemoteTreeModel::listingWanted, this,
            [this, model = m_model](KRListEntry* entry) { list(model, entry); });
        // The top folder is requested here directly; the requests for folders below it come
        // through listingWanted.
        top->beginListing();
        list(m_model, top);
    }
    // The filter lets go of the old model here, before it is handed to deleteLater() below. A null
    // model empties the tree.
    m_filter->setSourceModel(m_model);
    if (m_model != nullptr) {
        // The header has its sections once a model gives them.
        QHeaderView* header = m_tree->header();
        header->setSectionResizeMode(KRRemoteTreeModel::PathColumn, QHeaderView::Stretch);
        header->setSectionResizeMode(KRRemoteTreeModel::SizeColumn, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(KRRemoteTreeModel::TimeColumn, QHeaderView::ResizeToContents);
    }
    if (old != nullptr)
        old->deleteLater();
    selectionChanged();
}

// Asks for one folder's content and adds it when it arrives. The entry is a bare pointer owned by
// the model, so the callback may use it only after checking the model. Both checks are needed: a
// replaced model can still be alive, waiting for its deferred deletion, and then only the
// comparison with m_model turns the answer away.
void KRRestoreWindow::list(KRRemoteTreeModel* model, KRListEntry* entry)
{
    if (!m_connection)
        return;
    QPointer<KRRestoreWindow> self(this);
    QPointer<KRRemoteTreeModel> shown(model);
    m_connection->list(entry->d_path(), entry->d_module(), [self, shown, entry](KRListing listing) {
        // A snapshot left in the meantime took its tree (and the entry) with it.
        if (self == nullptr || shown == nullptr || self->m_model != shown)
            return;
        // Whatever arrived is added even when there was an error, so a partly readable folder
        // shows what could be read and the message says it is incomplete.
        shown->addListing(entry, listing.items);
        if (listing.error)
            self->showMessage(tr("This folder could not be listed completely: %1").arg(*listing.error));
        emit self->listingFinished();
    });
}

// The selection as paths relative to the snapshot's top: with the top "backup/laptop/x/", the
// entry "backup/laptop/x/docs/a.txt" gives "docs/a.txt". A trailing slash marks a folder, and the
// callers rely on that, so it is removed from anything that is not one.
QStringList KRRestoreWindow::selectedPaths() const
{
    if (m_model == nullptr)
        return {};
    const QString top = m_model->root()->d_path();
    QStringList paths;
    const QModelIndexList rows = m_tree->selectionModel()->selectedRows(KRRemoteTreeModel::PathColumn);
    for (const QModelIndex& row : rows) {
        const KRListEntry* entry = m_model->entry(m_filter->mapToSource(row));
        QString path = entry->d_path().mid(top.size());
        if (!entry->d_isDir() && path.endsWith(QLatin1Char('/')))
            path.chop(1);
        paths << path;
    }
    // Sorting puts a folder directly before everything inside it, so comparing with the last path
    // kept is enough: "docs/", "docs/a.txt", "docs/b/" and "notes.txt" come down to "docs/" and
    // "notes.txt".
    std::sort(paths.begin(), paths.end());
    // A folder restored whole takes what is selected inside it along.
    QStringList kept;
    for (const QString& path : std::as_const(paths)) {
        if (kept.isEmpty() || !kept.last().endsWith(QLatin1Char('/')) || !path.startsWith(kept.last()))
            kept << path;
    }
    return kept;
}

// Sets the buttons by the connection and the reduced selection. Versions needs exactly one path
// that is not a folder; a folder selected together with a file inside it counts as the folder
// alone.
void KRRestoreWindow::selectionChanged()
{
    updatePinButton();
    const QStringList paths = selectedPaths();
    const bool online = m_connection != nullptr;
    m_restoreButton->setEnabled(online && !paths.isEmpty());
    m_versionsButton->setEnabled(
        online && m_context.snapshots && paths.size() == 1 && !paths.first().endsWith(QLatin1Char('/')));
    m_localVersionsButton->setEnabled(online && m_context.snapshots);
}

// Prepares the review without opening it; the caller does that. Returns null when there is nothing
// to restore or no connection. The request carries the snapshot's folder and the paths below it,
// and no destination is set here.
KRRestoreReview* KRRestoreWindow::reviewSelection()
{
    const QStringList paths = selectedPaths();
    if (paths.isEmpty() || !m_connection || m_snapshots->currentRow() < 0)
        return nullptr;
    KRRestoreRequest request;
    request.remoteFolder = snapshotFolder(m_snapshots->currentRow());
    request.paths = paths;
    auto* review = new KRRestoreReview(m_context, std::move(request), snapshotFromText(), this);
    review->setAttribute(Qt::WA_DeleteOnClose);
    review->setWindowModality(Qt::WindowModal);
    // A restore run changes what there is to undo.
    connect(review, &QDialog::accepted, this, &KRRestoreWindow::refreshUndo);
    return review;
}

// Checks for a single path but not for its kind: it relies on selectionChanged() enabling the
// button only for a file.
KRVersionsDialog* KRRestoreWindow::versionsOfSelection()
{
    const QStringList paths = selectedPaths();
    if (paths.size() != 1 || !m_connection)
        return nullptr;
    auto* dialog = new KRVersionsDialog(m_context, paths.first(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    return dialog;
}

// Takes a local path and looks it up by its place below the profile's folder, which is how the
// snapshots hold it. Returns null after an alert when the file lies outside, and silently without
// a connection or profile.
KRVersionsDialog* KRRestoreWindow::versionsOfLocalFile(const QString& path)
{
    if (!m_connection || m_context.profile == nullptr)
        return nullptr;
    const QDir folder(m_context.profile->d_localDir());
    const QString relative = folder.relativeFilePath(QFileInfo(path).absoluteFilePath());
    // For the folder /home/u/docs, /home/u/docs/a/b.txt gives "a/b.txt" and passes, while
    // /home/u/other.txt gives "../other.txt" and is refused. The slash in the test lets a name
    // like "..notes" through. An absolute result means there is no relative way, as between two
    // Windows drives.
    if (relative.isEmpty() || relative.startsWith(QLatin1String("../")) || relative == QLatin1String("..")
        || QDir::isAbsolutePath(relative)) {
        KRUtil::alertWithMessage(tr("That file is not in this profile's folder"),
            tr("Choose a file inside %1: only its files are backed up by this profile.")
                .arg(QDir::toNativeSeparators(folder.path())));
        return nullptr;
    }
    auto* dialog = new KRVersionsDialog(m_context, relative, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    return dialog;
}

void KRRestoreWindow::chooseLocalFile()
{
    if (m_context.profile == nullptr)
        return;
    const QString path
        = QFileDialog::getOpenFileName(this, tr("Versions of a Local File"), m_context.profile->d_localDir());
    // Cancelling the file dialog gives an empty path.
    if (path.isEmpty())
        return;
    if (KRVersionsDialog* dialog = versionsOfLocalFile(path))
        dialog->open();
}

// Looks for the newest restore in the profile's folder and in the other destinations used through
// this window. On equal times the one found first stays, so the profile's own folder wins.
std::optional<KRRestoreUndo> KRRestoreWindow::lastRestore() const
{
    if (!m_context.profile)
        return std::nullopt;
    std::optional<KRRestoreUndo> newest = KRRestoreUndo::last(m_context.profile->d_localDir());
    for (const QString& folder : m_otherDestinations) {
        std::optional<KRRestoreUndo> candidate = KRRestoreUndo::last(folder);
        if (candidate && (!newest || candidate->when() > newest->when()))
            newest = std::move(candidate);
    }
    return newest;
}

// Brings the undo button and the open versions dialogs in line with what is on the disk now. It
// reads the state anew each time, so it can be called whenever a restore might have run.
void KRRestoreWindow::refreshUndo()
{
    // A restore may have changed which version a local file has.
    for (KRVersionsDialog* dialog : findChildren<KRVersionsDialog*>())
        dialog->markCurrent();
    const std::optional<KRRestoreUndo> last = lastRestore();
    m_undoButton->setEnabled(last.has_value());
    if (last) {
        const QString when = krSnapshotTimeText(last->when().toSecsSinceEpoch(), QDateTime::currentSecsSinceEpoch());
        m_undoButton->setText(tr("&Undo Restore of %1…").arg(when));
        m_undoButton->setToolTip(tr("Put back the files the restore of %1 replaced").arg(when));
    } else {
        m_undoButton->setText(tr("&Undo Last Restore…"));
        m_undoButton->setToolTip(tr("No restore of this profile to undo"));
    }
}

// Looks the last restore up again rather than trusting the button, which may be out of date; if
// none is left, only the button is refreshed.
void KRRestoreWindow::undoLastRestore()
{
    const std::optional<KRRestoreUndo> last = lastRestore();
    if (!last) {
        refreshUndo();
        return;
    }
    const QString when = krSnapshotTimeText(last->when().toSecsSinceEpoch(), QDateTime::currentSecsSinceEpoch());
    KRQuestion question;
    question.message = tr("Undo the restore of %1?").arg(when);
    // Only the counts above zero get a sentence: 3 replaced and 1 created give "The 3 files it
    // replaced go back where they were. The file it created is removed unless it changed since."
    const qsizetype replaced = last->replaced().size();
    const qsizetype created = last->created().size();
    QStringList parts;
    if (replaced == 1)
        parts << tr("The file it replaced goes back where it was.");
    else if (replaced > 1)
        parts << tr("The %1 files it replaced go back where they were.").arg(replaced);
    if (created == 1)
        parts << tr("The file it created is removed unless it changed since.");
    else if (created > 1)
        parts << tr("The %1 files it created are removed unless they changed since.").arg(created);
    question.informativeText = parts.join(QLatin1Char(' '));
    question.firstLabel = tr("&Undo Restore");
    question.secondLabel = tr("Cancel");
    // Cancel is the default, so confirming by reflex does not change any files.
    question.defaultButton = KRAlertPresenter::secondButton;
    if (KRUtil::askQuestion(question) != KRAlertPresenter::firstButton)
        return;
    // Returns the problems as text; an empty string means that all went well.
    const QString problems = last->undo();
    if (problems.isEmpty())
        showMessage(tr("The restore of %1 is undone: the files it replaced are back.").arg(when));
    else
        KRUtil::alertWithMessage(tr("Some files of the restore of %1 could not be put back").arg(when),
            tr("%1\nThey are still in .kestrune/restored-over/ in the folder.").arg(problems));
    // Runs after a failure too, so the button then shows whichever restore is the newest one left.
    refreshUndo();
}

void KRRestoreWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A restore run may have ended since the window was last looked at.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        refreshUndo();
}
