#include "sync/queue_model.h"

KRQueueModel::KRQueueModel(const std::deque<std::unique_ptr<KRTask>>& queue, QObject* parent)
    : QAbstractTableModel(parent)
    , queue(queue)
{
}

void KRQueueModel::reload()
{
    beginResetModel();
    endResetModel();
}

int KRQueueModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(queue.size());
}

int KRQueueModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant KRQueueModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(queue.size()))
        return {};
    const KRTask& task = *queue[index.row()];
    if (index.column() == Operation)
        return task.getActionName(true, index.row() == 0 ? QStringLiteral("ing") : QString());
    return task.getLocalPath();
}

QVariant KRQueueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    return section == Operation ? QStringLiteral("Operation") : QStringLiteral("Path");
}
