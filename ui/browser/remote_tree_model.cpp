/*
 * Adapts a tree of KRListEntry nodes to Qt's item model interface. Each valid index carries a
 * pointer to its entry and the invalid index stands for the root, so entry() and indexOf() convert
 * between the two and the other methods build on them. Expanding a folder leads through
 * fetchMore() to the listingWanted signal; whoever handles it has to call addListing() with the
 * same entry, which inserts the rows and ends the loading state.
 */
#include "ui/browser/remote_tree_model.h"

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QPalette>

void krInitBrowserResources()
{
    // The initialiser of the static runs once, on the first call. Q_INIT_RESOURCE must be used
    // outside any namespace, so this function has to stay global.
    static const bool registered = [] {
        Q_INIT_RESOURCE(browser_icons);
        return true;
    }();
    (void)registered;
}

KRRemoteTreeModel::KRRemoteTreeModel(std::unique_ptr<KRListEntry> root, QObject* parent)
    : QAbstractItemModel(parent)
    , m_root(std::move(root))
{
    // Must come before the icons: their ":/browser/" paths resolve only once the resources are
    // registered.
    krInitBrowserResources();
    m_folderIcon = QIcon(QStringLiteral(":/browser/folder.svg"));
    m_fileIcon = QIcon(QStringLiteral(":/browser/file_generic.svg"));
}

KRRemoteTreeModel::~KRRemoteTreeModel() = default;

KRListEntry* KRRemoteTreeModel::entry(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<KRListEntry*>(index.internalPointer()) : m_root.get();
}

// Uses column 0, since only first-column indexes have children here. The root and null both give
// the invalid index.
QModelIndex KRRemoteTreeModel::indexOf(KRListEntry* item) const
{
    if (item == nullptr || item == m_root.get())
        return QModelIndex();
    return createIndex(item->row(), 0, item);
}

void KRRemoteTreeModel::addListing(KRListEntry* item, const std::vector<KRListedItem>& items)
{
    const QModelIndex parentIndex = indexOf(item);
    item->setLoading(false);
    // A listing that did not start in fetchMore(), such as one for the root, is begun here.
    if (!item->isListed())
        item->beginListing();
    for (const KRListedItem& listed : items) {
        // Names that are not shown must be left out before beginInsertRows(), as each announced
        // row has to appear.
        if (!item->shows(listed.name))
            continue;
        // New rows go to the end: with 2 children present, the next one is announced as row 2,
        // first and last being equal because one row is added at a time.
        const int row = static_cast<int>(item->children().size());
        beginInsertRows(parentIndex, row, row);
        item->append(listed);
        endInsertRows();
    }
    // Redraws the folder's own row so that the loading note disappears; the root has no row to
    // redraw.
    if (parentIndex.isValid())
        emit dataChanged(parentIndex.siblingAtColumn(0), parentIndex.siblingAtColumn(ColumnCount - 1));
}

// 0 gives "1970-01-01 00:00" where local time is UTC.
QString KRRemoteTreeModel::formatTime(long long secondsSince1970)
{
    return QDateTime::fromSecsSinceEpoch(secondsSince1970).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QModelIndex KRRemoteTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    const KRListEntry* parentEntry = entry(parent);
    if (row < 0 || column < 0 || column >= ColumnCount || row >= static_cast<int>(parentEntry->children().size()))
        return QModelIndex();
    return createIndex(row, column, parentEntry->children()[row].get());
}

QModelIndex KRRemoteTreeModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return QModelIndex();
    // For a top-level row the parent is the root, which indexOf() turns into the invalid index.
    return indexOf(entry(index)->parent());
}

int KRRemoteTreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    return static_cast<int>(entry(parent)->children().size());
}

int KRRemoteTreeModel::columnCount(const QModelIndex&) const
{
    return ColumnCount;
}

// A folder reports children even before it is listed, so that the view offers to expand it; that
// is what leads to fetchMore().
bool KRRemoteTreeModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return !m_root->children().empty();
    return parent.column() == 0 && entry(parent)->d_isDir();
}

bool KRRemoteTreeModel::canFetchMore(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return false;
    const KRListEntry* item = entry(parent);
    return item->d_isDir() && !item->isListed();
}

void KRRemoteTreeModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    KRListEntry* item = entry(parent);
    // Listed once per dialog: a listing that fails keeps what arrived and is not asked again.
    item->beginListing();
    // The loading mark is set before the signal, so a receiver that calls addListing() from within
    // it still leaves the row in its finished state.
    item->setLoading(true);
    emit dataChanged(parent.siblingAtColumn(0), parent.siblingAtColumn(ColumnCount - 1));
    emit listingWanted(item);
}

QVariant KRRemoteTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const KRListEntry* item = entry(index);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case PathColumn:
            return item->d_name();
        case SizeColumn:
            if (item->isLoading())
                return tr("Loading…");
            return item->d_isDir() ? QString() : QString::number(item->d_size());
        case TimeColumn:
            return item->d_isDir() ? QString() : formatTime(item->d_time());
        }
        return QVariant();
    case Qt::DecorationRole:
        if (index.column() == PathColumn)
            return item->d_isDir() ? m_folderIcon : m_fileIcon;
        return QVariant();
    case Qt::ForegroundRole:
        if (index.column() == SizeColumn && item->isLoading())
            return QApplication::palette().color(QPalette::Disabled, QPalette::Text);
        // Greys out the rows that flags() makes unselectable.
        if (!item->d_isDir() && !m_filesSelectable)
            return QApplication::palette().color(QPalette::Disabled, QPalette::Text);
        return QVariant();
    case Qt::FontRole:
        if (index.column() == SizeColumn && item->isLoading()) {
            QFont font;
            font.setItalic(true);
            return font;
        }
        return QVariant();
    case Qt::TextAlignmentRole:
        if (index.column() != PathColumn)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    }
    return QVariant();
}

QVariant KRRemoteTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return QVariant();
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignCenter);
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case PathColumn:
        return tr("Path");
    case SizeColumn:
        return tr("Size");
    case TimeColumn:
        return tr("Modified Time");
    }
    return QVariant();
}

Qt::ItemFlags KRRemoteTreeModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Only folders can be chosen; files are shown for orientation.
    return entry(index)->d_isDir() || m_filesSelectable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsEnabled;
}
