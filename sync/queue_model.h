// The queue page's table: one row per task of the sync manager's queue, in queue order, then one
// per retry waiting for its time. Column "Operation" shows the action ("Uploading" for the task in
// row 0, "Upload", "Download" or "Restore" for the waiting ones, "Upload (retry)" for a retry that
// waits), column "Path" the local folder (a restore's destination). The operation is centred; a
// retry's tool tip says when it runs and how to drop it.
#pragma once
#include "sync/task.h"

#include <QAbstractTableModel>
#include <deque>
#include <memory>
#include <vector>

class KRQueueModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Operation = 0, Path = 1 };
    // Of every cell of a row: the row's profile (a KRProfile*, as quintptr) and whether the row is
    // a retry waiting for its time.
    enum Role { ProfileRole = Qt::UserRole, IsRetryRole };

    // `queue` must outlive the model; reload() after every change of it or of the waiting retries.
    explicit KRQueueModel(const std::deque<std::unique_ptr<KRTask>>& queue, QObject* parent = nullptr);

    // `waitingRetries` are copied: the rows do not refer to tasks that may go before the next reload.
    void reload(const std::vector<const KRTask*>& waitingRetries = {});

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row {
        QString operation;
        QString path;
        const KRProfile* profile;
        bool isRetry;
        // When a retry is due, in seconds since 2001-01-01.
        int64_t time;
    };

    const std::deque<std::unique_ptr<KRTask>>& queue;
    std::vector<Row> rows;
};
