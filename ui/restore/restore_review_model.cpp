/*
 * Holds the items of one restore plan and presents them as a flat table with a summary. setPlan
 * replaces everything at once: it sorts the items, recounts the totals and resets the views. Rows
 * therefore refer to the sorted order, not to the order in which the items were given. The display
 * texts are worked out on each request from the stored items and the destination.
 */
#include "ui/restore/restore_review_model.h"

#include "ui/browser/remote_tree_model.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <algorithm>

namespace {

// Where a kind goes in the review: what loses the newest local data first.
int reviewOrder(rsync::RestoreKind kind)
{
    switch (kind) {
    case rsync::RestoreKind::ReplacesNewer:
        return 0;
    case rsync::RestoreKind::ReplacesOlder:
        return 1;
    case rsync::RestoreKind::New:
        return 2;
    case rsync::RestoreKind::Identical:
        return 3;
    }
    // Reached by a value outside the enumerators, which sorts last. Without a default case,
    // compilers can warn when a new kind is not handled above.
    return 4;
}

} // namespace

KRRestoreReviewModel::KRRestoreReviewModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

void KRRestoreReviewModel::setPlan(const QString& destination, std::vector<rsync::RestoreItem> items)
{
    beginResetModel();
    m_destination = destination;
    m_items = std::move(items);
    // Kind comes before path: "z" that replaces a newer file is listed above a new "a". Within a
    // kind the paths compare byte by byte, so "B.txt" precedes "a.txt".
    std::stable_sort(m_items.begin(), m_items.end(), [](const rsync::RestoreItem& a, const rsync::RestoreItem& b) {
        const int orderA = reviewOrder(a.kind);
        const int orderB = reviewOrder(b.kind);
        return orderA != orderB ? orderA < orderB : a.path < b.path;
    });
    // Starts from zero for each plan, and inside the reset, so that views and listeners see rows
    // and totals that match.
    m_summary = rsync::RestoreSummary();
    for (const rsync::RestoreItem& item : m_items)
        m_summary.add(item);
    endResetModel();
}

QString KRRestoreReviewModel::finalPath(int row) const
{
    // Item paths are relative to the destination, so this needs the destination handed over in the
    // same setPlan call.
    return QDir(m_destination).filePath(QString::fromStdString(item(row).path));
}

QString KRRestoreReviewModel::kindText(rsync::RestoreKind kind)
{
    switch (kind) {
    case rsync::RestoreKind::New:
        return tr("New");
    case rsync::RestoreKind::ReplacesNewer:
        return tr("Replaces newer local file");
    case rsync::RestoreKind::ReplacesOlder:
        return tr("Replaces older local file");
    case rsync::RestoreKind::Identical:
        return tr("Identical (skipped)");
    }
    return QString();
}

QString KRRestoreReviewModel::bytesText(int64_t bytes)
{
    if (bytes < 1024)
        return bytes == 1 ? tr("1 byte") : tr("%1 bytes").arg(bytes);
    static const char* const units[] = { "KB", "MB", "GB", "TB" };
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // 1536 bytes give "1.5 KB" and 1048576 give "1.0 MB". The limit on unit keeps the index inside
    // the table: beyond TB the number just grows, as in "5120.0 TB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString KRRestoreReviewModel::summaryText() const
{
    // The totals are indexed by the numeric value of the kind, so the enumerators and the arrays
    // in the summary have to stay in step.
    const auto count = [this](rsync::RestoreKind kind) { return m_summary.count[static_cast<int>(kind)]; };
    const auto bytes = [this](rsync::RestoreKind kind) { return bytesText(m_summary.bytes[static_cast<int>(kind)]); };
    const auto files = [](int64_t n) { return n == 1 ? tr("1 file") : tr("%1 files").arg(n); };
    QStringList lines;
    // A kind with no files gets no line; the number is tested and used in one go.
    if (const int64_t n = count(rsync::RestoreKind::New))
        lines << tr("New: %1, %2").arg(files(n), bytes(rsync::RestoreKind::New));
    if (const int64_t n = count(rsync::RestoreKind::ReplacesNewer))
        lines << tr("Replace a newer local file: %1, %2").arg(files(n), bytes(rsync::RestoreKind::ReplacesNewer));
    if (const int64_t n = count(rsync::RestoreKind::ReplacesOlder))
        lines << tr("Replace an older local file: %1, %2").arg(files(n), bytes(rsync::RestoreKind::ReplacesOlder));
    if (const int64_t n = count(rsync::RestoreKind::Identical))
        lines << tr("Identical, skipped: %1, %2").arg(files(n), bytes(rsync::RestoreKind::Identical));
    // Follows the "Identical" line when every file matches, and stands alone when the plan is
    // empty.
    if (m_summary.changed() == 0)
        lines << tr("Nothing to restore: every file is already there as it is on the server.");
    return lines.join(QLatin1Char('\n'));
}

int KRRestoreReviewModel::rowCount(const QModelIndex& parent) const
{
    // A table has no children, so a valid parent must report zero or views would treat cells as
    // having rows below them.
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

int KRRestoreReviewModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant KRRestoreReviewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const rsync::RestoreItem& row = item(index.row());
    // The tooltip repeats the cell in full, which helps where a view cuts long paths short.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case ChangeColumn:
            return kindText(row.kind);
        case PathColumn:
            return finalPath(index.row());
        case SizeColumn:
            // A link gets an empty size cell instead of a byte count.
            return row.isLink ? QString() : bytesText(row.size);
        case TimeColumn:
            return KRRemoteTreeModel::formatTime(row.mtime);
        }
    }
    // Greys out the rows the restore would skip.
    if (role == Qt::ForegroundRole && row.kind == rsync::RestoreKind::Identical)
        return QApplication::palette().color(QPalette::Disabled, QPalette::Text);
    if (role == Qt::TextAlignmentRole && index.column() == SizeColumn)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return QVariant();
}

QVariant KRRestoreReviewModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and other roles are left to the view's defaults.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case ChangeColumn:
        return tr("Change");
    case PathColumn:
        return tr("Restored As");
    case SizeColumn:
        return tr("Size");
    case TimeColumn:
        return tr("Modified Time");
    }
    return QVariant();
}
