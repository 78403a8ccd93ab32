// The review a restore shows before anything changes: what the restore does to each local path
// (from the dry run), with counts and bytes by kind. Main thread only.
#pragma once

#include "rsync/restore.h"

#include <QAbstractTableModel>
#include <QString>
#include <vector>

class KRRestoreReviewModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ChangeColumn, PathColumn, SizeColumn, TimeColumn, ColumnCount };

    explicit KRRestoreReviewModel(QObject* parent = nullptr);

    // The plan of a restore into `destination` (a local folder); each item's path is relative to
    // it. Rows go in the order a reviewer needs them: what replaces a newer local file first,
    // then what replaces an older one, then new files, then the identical ones skipped; by path
    // within each.
    void setPlan(const QString& destination, std::vector<rsync::RestoreItem> items);

    const rsync::RestoreSummary& summary() const { return m_summary; }
    const rsync::RestoreItem& item(int row) const { return m_items[static_cast<size_t>(row)]; }
    // The local path the row's file ends up at.
    QString finalPath(int row) const;

    // "New", "Replaces newer local file", "Replaces older local file", "Identical (skipped)".
    static QString kindText(rsync::RestoreKind kind);
    // One line per kind that occurs, with its count and bytes ("2 new files, 1.5 MB"); "Nothing to
    // restore: every file is already there as it is on the server." when nothing changes.
    QString summaryText() const;
    // "512 bytes", "1.5 KB", "20.0 MB" (1024-based, as the file managers of the desktop show).
    static QString bytesText(int64_t bytes);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QString m_destination;
    std::vector<rsync::RestoreItem> m_items;
    rsync::RestoreSummary m_summary;
};
