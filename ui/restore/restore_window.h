// The restore window of one profile: on the left what the server holds (each dated snapshot and
// "latest" with its date in words, newest first, or the server's one copy), on the right the
// chosen one as a tree listed as it opens, with a filter for the names shown. From there: the
// versions of a file, the review of a restore (which queues the run), and undoing the last
// restore. Each snapshot kept forever (pinned) says so, and each that the next backup's thinning
// would remove is marked; the selected snapshot can be kept forever or let go. Everything the
// server is asked runs on the window's own connection thread; the
// window never waits for it, and closing it lets the connection go at any time.
#pragma once

#include "sync/restore_undo.h"
#include "ui/restore/restore_context.h"

#include <QSet>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

class KRBrowserConnection;
class KRProfile;
class KRRemoteTreeModel;
class KRRestoreReview;
class KRVersionsDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QSortFilterProxyModel;
class QTreeView;
struct KRBackupListing;

class KRRestoreWindow : public QWidget {
    Q_OBJECT
public:
    using Queue = std::function<void(KRProfile*, KRRestoreRequest)>;

    // Opens the restore window of `profile`, or raises the one already open.
    static KRRestoreWindow* open(KRProfile* profile, Queue queue);
    // The open window of `profile`, if any.
    static KRRestoreWindow* of(const KRProfile* profile);

    KRRestoreWindow(KRProfile* profile, Queue queue, QWidget* parent = nullptr);
    ~KRRestoreWindow() override;

    // What the list on the left holds: the text shown and the folder on the server it stands for
    // ("2024-1209-18/", or "" for the server's copy).
    int snapshotCount() const;
    QString snapshotText(int row) const;
    QString snapshotFolder(int row) const;
    void selectSnapshot(int row);

    QListWidget* snapshotList() const { return m_snapshots; }
    QTreeView* treeView() const { return m_tree; }
    // The tree of the chosen snapshot, and the filter in front of it.
    KRRemoteTreeModel* treeModel() const { return m_model; }
    QSortFilterProxyModel* filterModel() const { return m_filter; }
    QLineEdit* filterField() const { return m_filterField; }
    QString messageText() const;
    QPushButton* restoreButton() const { return m_restoreButton; }
    QPushButton* versionsButton() const { return m_versionsButton; }
    QPushButton* undoButton() const { return m_undoButton; }
    // "Keep Forever" or "Stop Keeping Forever" for the selected snapshot.
    QPushButton* pinButton() const { return m_pinButton; }

    // Whether the snapshot in `row` is kept forever, and whether the next backup's thinning would
    // remove it.
    bool isPinned(int row) const;
    bool isRemovedNext(int row) const;
    // The time the thinning marks are reckoned at (seconds since 1970); the clock's when unset.
    void setNow(std::optional<int64_t> now);
    // Keeps the selected snapshot forever, or lets it go: the server's pin changes, then the list.
    void togglePinOfSelection();
    // The list's context menu for the selected snapshot (not yet shown), or null.
    QMenu* snapshotMenu();

    // The selected paths, relative to the chosen snapshot (a folder ends in "/").
    QStringList selectedPaths() const;
    // The review of restoring the selection, or the versions of the selected file (not yet shown).
    KRRestoreReview* reviewSelection();
    KRVersionsDialog* versionsOfSelection();
    // The versions of a local file of the profile's folder (an absolute path); null with a message
    // when it is not inside the folder.
    KRVersionsDialog* versionsOfLocalFile(const QString& path);
    // Puts back what the last restore into the profile's folder replaced, after asking.
    void undoLastRestore();
    // Looks again whether there is a restore to undo.
    void refreshUndo();

signals:
    // The list of snapshots (or its failure) has arrived.
    void snapshotsListed();
    // A listing of the tree has arrived.
    void listingFinished();
    // A change of a pin has ended (or failed).
    void pinChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void connected(const std::optional<QString>& error);
    void snapshotsArrived(KRBackupListing listing);
    void showSnapshot(int row);
    void list(KRRemoteTreeModel* model, class KRListEntry* entry);
    void selectionChanged();
    void chooseLocalFile();
    void showMessage(const QString& text);
    QString snapshotFromText() const;
    // The newest restore recorded in the profile's folder or in another folder this window
    // restored into.
    std::optional<KRRestoreUndo> lastRestore() const;
    QString snapshotName(const QListWidgetItem* item) const;
    void showMarks();
    void updatePinButton();

    KRRestoreContext m_context;
    // Folders other than the profile's that restores were queued into from this window, newest
    // last: their restores can be undone here too.
    QStringList m_otherDestinations;
    std::unique_ptr<KRBrowserConnection> m_connection;
    QLabel* m_message;
    QListWidget* m_snapshots;
    QLineEdit* m_filterField;
    QTreeView* m_tree;
    KRRemoteTreeModel* m_model = nullptr;
    QSortFilterProxyModel* m_filter;
    QPushButton* m_versionsButton;
    QPushButton* m_localVersionsButton;
    QPushButton* m_undoButton;
    QPushButton* m_restoreButton;
    QPushButton* m_pinButton;
    // The listed snapshots, oldest first, and which are kept forever.
    QStringList m_names;
    QSet<QString> m_pinned;
    QSet<QString> m_removedNext;
    std::optional<int64_t> m_now;
    bool m_pinning = false;
};
