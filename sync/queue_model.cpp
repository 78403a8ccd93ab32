/*
 * Feeds a table view from copies. reload() turns the queue and the waiting retries into rows, and
 * the other methods answer from those rows alone, so a change of the queue stays unseen until the
 * next reload(). The profile is the exception to the copying: a row holds just its pointer.
 */
#include "sync/queue_model.h"

#include <QDateTime>

KRQueueModel::KRQueueModel(const std::deque<std::unique_ptr<KRTask>>& queue, QObject* parent)
    : QAbstractTableModel(parent)
    , queue(queue)
{
}

void KRQueueModel::reload(const std::vector<const KRTask*>& waitingRetries)
{
    // The rows may change only between the begin and end calls, which make attached views drop
    // their indexes and read everything anew.
    beginResetModel();
    rows.clear();
    for (size_t i = 0; i < queue.size(); ++i) {
        const KRTask& task = *queue[i];
        rows.push_back({ task.getActionName(true, i == 0 ? QStringLiteral("ing") : QString()), task.getLocalPath(),
            task.d_profile(), false, task.d_time() });
    }
    for (const KRTask* task : waitingRetries)
        rows.push_back({ task->getActionName(true, QStringLiteral(" (retry)")), task->getLocalPath(), task->d_profile(),
            true, task->d_time() });
    endResetModel();
}

int KRQueueModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int KRQueueModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant KRQueueModel::data(const QModelIndex& index, int role) const
{
    // An index kept from before a reload may point past the end of a shorter list.
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size()))
        return {};
    const Row& row = rows[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return index.column() == Operation ? row.operation : row.path;
    case Qt::ToolTipRole:
        // The path column elides long folders.
        if (index.column() == Path)
            return row.path;
        // The row's time counts from 2001, so referenceEpoch is added to reach the 1970 base that
        // fromSecsSinceEpoch() expects.
        if (row.isRetry)
            return QStringLiteral("Tried again at %1, after the connection failed. Cancel in this row's menu or Stop "
                                  "on the profile's page drops it.")
                .arg(QDateTime::fromSecsSinceEpoch(row.time + KRTask::referenceEpoch)
                         .toLocalTime()
                         .toString(QStringLiteral("HH:mm:ss")));
        return {};
    case Qt::TextAlignmentRole:
        return index.column() == Operation ? QVariant::fromValue(Qt::Alignment(Qt::AlignCenter))
                                           : QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case ProfileRole:
        return QVariant::fromValue(reinterpret_cast<quintptr>(row.profile));
    case IsRetryRole:
        return row.isRetry;
    default:
        return {};
    }
}

QVariant KRQueueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    return section == Operation ? QStringLiteral("Operation") : QStringLiteral("Path");
}
