/*
 * Keeps the previewed items in the order they arrive, together with running totals, and presents
 * them as a flat table. append() updates the rows and the totals in one go, so summaryText() never
 * has to walk the list, however long it grows. data() gives display texts and, under SortRole, the
 * raw values behind them, which lets a proxy sort sizes and times as numbers.
 */
#include "ui/profile/preview_model.h"

#include "ui/browser/remote_tree_model.h"
#include "ui/restore/restore_review_model.h"

#include <QApplication>
#include <QIcon>
#include <QPalette>
#include <QStringList>
#include <QStyle>

namespace {

// A folder has no size of its own, and a deletion the server reports comes without one.
bool showsSize(const rsync::PreviewItem& item)
{
    // A deletion with size 0 shows a blank, because the size may be unknown. An upload or download
    // of 0 bytes is a real empty file and shows its size.
    return !item.isDir && !(item.action == rsync::PreviewAction::Delete && item.size == 0);
}

} // namespace

KRPreviewModel::KRPreviewModel(bool download, QObject* parent)
    : QAbstractTableModel(parent)
    , m_download(download)
{
}

void KRPreviewModel::append(const std::vector<rsync::PreviewItem>& items)
{
    // An empty batch would announce a last row before the first, which beginInsertRows() does not
    // allow.
    if (items.empty())
        return;
    const int first = rowCount();
    // The range includes its last row: with 3 rows present, 2 new items are rows 3 to 4. Views
    // must hear of it before the list changes.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(items.size()) - 1);
    for (const rsync::PreviewItem& item : items) {
        m_items.push_back(item);
        m_summary.add(item);
    }
    endInsertRows();
}

void KRPreviewModel::clear()
{
    beginResetModel();
    m_items.clear();
    // The totals go with the rows; left alone, they would go on counting items that are no longer
    // listed.
    m_summary = rsync::PreviewSummary();
    endResetModel();
}

QString KRPreviewModel::actionText(const rsync::PreviewItem& item) const
{
    switch (item.action) {
    case rsync::PreviewAction::Upload:
        return item.replaces ? tr("Upload, replaces") : tr("Upload");
    case rsync::PreviewAction::Download:
        return item.replaces ? tr("Download, replaces") : tr("Download");
    case rsync::PreviewAction::Delete:
        // An item does not say on which side it is deleted. The direction given to the constructor
        // decides: a download deletes here, everything else on the server.
        return m_download ? tr("Delete locally") : tr("Delete on the server");
    }
    return QString();
}

QString KRPreviewModel::summaryText() const
{
    // The totals are arrays indexed by the action's enum value.
    const auto count = [this](rsync::PreviewAction action) { return m_summary.count[static_cast<int>(action)]; };
    const auto bytes = [this](rsync::PreviewAction action) {
        return KRRestoreReviewModel::bytesText(m_summary.bytes[static_cast<int>(action)]);
    };
    const auto entries = [](int64_t n) { return n == 1 ? tr("1 item") : tr("%1 items").arg(n); };
    QStringList parts;
    // An action without items adds no part. One upload and two deletions without sizes give
    // "Upload 1 item" with its bytes, then "Delete 2 items on the server".
    if (const int64_t n = count(rsync::PreviewAction::Upload))
        parts << tr("Upload %1, %2").arg(entries(n), bytes(rsync::PreviewAction::Upload));
    if (const int64_t n = count(rsync::PreviewAction::Download))
        parts << tr("Download %1, %2").arg(entries(n), bytes(rsync::PreviewAction::Download));
    // The server's dry run names what it would delete without sizes: no bytes are shown then.
    if (const int64_t n = count(rsync::PreviewAction::Delete)) {
        // The %1 stays open in this text until the number of items is filled in below.
        const QString where = m_download ? tr("Delete %1 locally") : tr("Delete %1 on the server");
        parts << (m_summary.bytes[static_cast<int>(rsync::PreviewAction::Delete)] > 0
                ? tr("%1, %2").arg(where.arg(entries(n)), bytes(rsync::PreviewAction::Delete))
                : where.arg(entries(n)));
    }
    if (parts.isEmpty())
        return tr("Nothing to do: both sides are already in step.");
    return parts.join(QStringLiteral(" · "));
}

int KRPreviewModel::rowCount(const QModelIndex& parent) const
{
    // A table's cells have no children, so a valid parent has no rows; otherwise a view could take
    // the model for a tree.
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

int KRPreviewModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant KRPreviewModel::data(const QModelIndex& index, int role) const
{
    // The row is checked before item() is asked for it.
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const rsync::PreviewItem& row = item(index.row());
    const QString path = QString::fromStdString(row.path);
    switch (role) {
    case Qt::DisplayRole:
    // The tool tip repeats the cell's text, which makes a path readable that the column cuts
    // short.
    case Qt::ToolTipRole:
        switch (index.column()) {
        case NameColumn:
            return path;
        case ActionColumn:
            return actionText(row);
        case SizeColumn:
            return showsSize(row) ? KRRestoreReviewModel::bytesText(row.size) : QString();
        case TimeColumn:
            // A time of 0 or less counts as unknown and leaves the cell blank instead of showing a
            // date around 1970.
            return row.mtime > 0 ? KRRemoteTreeModel::formatTime(row.mtime) : QString();
        }
        return QVariant();
    case SortRole:
        switch (index.column()) {
        case NameColumn:
            return path;
        case ActionColumn:
            return actionText(row);
        case SizeColumn:
            // As texts, "1023.9 MB" would sort before "2 KB". Folders get -1, which puts them
            // below even empty files in ascending order.
            return row.isDir ? qint64(-1) : qint64(row.size);
        case TimeColumn:
            // Unknown times keep their raw value and so sort before all known ones.
            return qint64(row.mtime);
        }
        return QVariant();
    case Qt::DecorationRole:
        if (index.column() != NameColumn)
            return QVariant();
        // Taken from the application's style at each call, so the icons follow a change of style.
        return QApplication::style()->standardIcon(row.isDir ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    case Qt::ForegroundRole:
        // Deletions stand out: they are what a user most wants to check before starting.
        if (row.action == rsync::PreviewAction::Delete && index.column() == ActionColumn)
            return QColor(0xb3, 0x26, 0x1e);
        return QVariant();
    case Qt::TextAlignmentRole:
        // Aligned right so that sizes can be compared down the column.
        if (index.column() == SizeColumn)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    }
    return QVariant();
}

QVariant KRPreviewModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and other roles get no value, which leaves them to the view's defaults.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case NameColumn:
        return tr("Name");
    case ActionColumn:
        return tr("Action");
    case SizeColumn:
        return tr("Size");
    case TimeColumn:
        return tr("Modified Time");
    }
    return QVariant();
}
