// The versions of one file across the snapshots of a backup: each distinct version (size and
// time) once, newest first, with the snapshots that hold it and the current local file's version
// marked. A version can be restored beside the current file or in its place (through the review),
// or opened read-only from a temporary copy.
#pragma once

#include "rsync/snapshot_versions.h"
#include "ui/restore/restore_context.h"

#include <QDialog>
#include <QStandardItemModel>
#include <optional>

class KRRestoreReview;
struct KRVersionListing;
class QLabel;
class QPushButton;
class QTreeView;

class KRVersionsDialog : public QDialog {
    Q_OBJECT
public:
    enum Column { TimeColumn, SizeColumn, SnapshotsColumn, ColumnCount };

    // `relativePath`: the file, relative to the profile's folder and to each snapshot.
    KRVersionsDialog(const KRRestoreContext& context, const QString& relativePath, QWidget* parent = nullptr);
    ~KRVersionsDialog() override;

    const std::vector<rsync::FileVersion>& versions() const { return m_versions; }
    // The row of the version the local file has now, if any.
    std::optional<int> currentRow() const { return m_currentRow; }
    QStandardItemModel* model() const { return m_model; }
    QTreeView* view() const { return m_view; }
    QString statusText() const;
    QPushButton* besideButton() const { return m_besideButton; }
    QPushButton* inPlaceButton() const { return m_inPlaceButton; }
    QPushButton* openButton() const { return m_openButton; }

    // "2024-12-09 18.00": the name a version restored beside the current file gets from its
    // snapshot's time.
    static QString besideStamp(int64_t snapshotTime);

    // Tall enough for the wrapped texts at the narrowest width.
    QSize minimumSizeHint() const override;

    // The review of restoring the selected version (beside the current file or in its place).
    KRRestoreReview* reviewSelected(bool beside);
    // Looks again which version the local file has (a restore may have changed it).
    void markCurrent();

signals:
    void versionsListed();
    // The copy "Open" fetched is ready at `path` (or failed: `error`).
    void copyOpened(const QString& path, const QString& error);

private:
    void listed(KRVersionListing listing);
    void selectionChanged();
    void openSelected();
    std::optional<int> selectedRow() const;

    KRRestoreContext m_context;
    QString m_relativePath;
    std::vector<rsync::FileVersion> m_versions;
    std::optional<int> m_currentRow;
    QStandardItemModel* m_model;
    QTreeView* m_view;
    QLabel* m_status;
    QPushButton* m_besideButton;
    QPushButton* m_inPlaceButton;
    QPushButton* m_openButton;
};
