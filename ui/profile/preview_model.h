// The list a preview shows: what a Start would upload, download and delete, one row per path, in
// the order the engine decided them, with counts and bytes by action. Rows only grow while the
// preview runs (append), so that a view sorted or filtered through a proxy keeps its place.
// Main thread only.
#pragma once

#include "rsync/preview.h"

#include <QAbstractTableModel>
#include <QString>
#include <vector>

class KRPreviewModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NameColumn, ActionColumn, SizeColumn, TimeColumn, ColumnCount };
    // What a proxy sorts by: the path, the action's text, the size and the time as numbers (a
    // folder's size sorts below every file's).
    static constexpr int SortRole = Qt::UserRole;

    // `download`: the receiving side is the local folder (a deletion is local), otherwise the
    // server.
    explicit KRPreviewModel(bool download, QObject* parent = nullptr);

    void append(const std::vector<rsync::PreviewItem>& items);
    void clear();

    const rsync::PreviewSummary& summary() const { return m_summary; }
    const rsync::PreviewItem& item(int row) const { return m_items[static_cast<size_t>(row)]; }

    // "Upload", "Upload, replaces", "Download", "Download, replaces", "Delete on the server",
    // "Delete locally".
    QString actionText(const rsync::PreviewItem& item) const;
    // One phrase per action that occurs, with its count and bytes ("Upload 3 files, 1.5 KB"), or
    // that nothing would change.
    QString summaryText() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    bool m_download;
    std::vector<rsync::PreviewItem> m_items;
    rsync::PreviewSummary m_summary;
};
