// The remote browser's tree as an item model: three columns (name, size, modification time) over
// a KRListEntry tree that the model owns. Folders are listed on demand: when the view expands a
// folder that has not been listed, fetchMore() marks it as loading and emits listingWanted; the
// browser hands the result back with addListing(). Main thread only.
#pragma once

#include "ui/browser/list_entry.h"

#include <QAbstractItemModel>
#include <QIcon>
#include <memory>
#include <optional>

// Registers the dialogs' images (":/browser/..."); they live in a static library, whose resource
// initialiser the linker would otherwise drop. Repeated calls do nothing.
void krInitBrowserResources();

class KRRemoteTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { PathColumn, SizeColumn, TimeColumn, ColumnCount };

    // `root` is the invisible top item; its children are the top-level rows.
    explicit KRRemoteTreeModel(std::unique_ptr<KRListEntry> root, QObject* parent = nullptr);
    ~KRRemoteTreeModel() override;

    KRListEntry* root() const { return m_root.get(); }
    KRListEntry* entry(const QModelIndex& index) const;
    QModelIndex indexOf(KRListEntry* entry) const;

    // Appends the rows of a finished listing below `entry` (rows that arrived before a failure
    // too) and ends its loading state.
    void addListing(KRListEntry* entry, const std::vector<KRListedItem>& items);

    // Whether files can be selected (and are drawn as plainly as folders), as the restore window
    // needs; the folder browser lets only folders be chosen.
    void setFilesSelectable(bool value) { m_filesSelectable = value; }

    // "yyyy-MM-dd HH:mm" in local time.
    static QString formatTime(long long secondsSince1970);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void listingWanted(KRListEntry* entry);

private:
    std::unique_ptr<KRListEntry> m_root;
    QIcon m_folderIcon;
    QIcon m_fileIcon;
    bool m_filesSelectable = false;
};
