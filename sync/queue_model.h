// The queue page's table: one row per task of the sync manager's queue, in queue order. Column
// "Operation" shows the action ("Uploading" for the running task in row 0, "Upload" or "Download"
// for the waiting ones), column "Path" the local folder.
#pragma once
#include "sync/task.h"

#include <QAbstractTableModel>
#include <deque>
#include <memory>

class KRQueueModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Operation = 0, Path = 1 };

    // `queue` must outlive the model; reload() after every change of it.
    explicit KRQueueModel(const std::deque<std::unique_ptr<KRTask>>& queue, QObject* parent = nullptr);

    void reload();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const std::deque<std::unique_ptr<KRTask>>& queue;
};
