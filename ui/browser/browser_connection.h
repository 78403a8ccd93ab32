// The remote browser's connection: one thread of its own that connects to the server, makes the
// first listing and then lists one folder after another on request, over one transport that only
// this thread ever touches (it creates and destroys it).
//
// Results come back on the main thread through the callbacks given, posted without waiting. Once
// the connection object is destroyed (Cancel, a choice, the dialog closing) no callback runs
// again: destruction sets the cancel flag, wakes a waiting host-key question, and returns at once;
// the thread ends on its own (a listing stops within 100 ms, a connect in progress at its time-out)
// and is joined on the main thread when it has ended, or at the latest when the application object
// is destroyed.
#pragma once

#include "rsync/preview.h"
#include "rsync/restore.h"
#include "rsync/snapshot_versions.h"
#include "sync/run_settings.h"
#include "ui/browser/list_entry.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct KRBrowserConnectionInfo {
    QString server;
    int port = 22;
    QString username;
    QString password;
    bool usingSSH = true;
    // Over SSH: the private key text, or "" for password log-in. Unused against a daemon.
    QString privateKey;
    // Where the tree starts: a folder path ("/", "/home/user/", "" for the login folder), or ""
    // against a daemon for its module list.
    QString top;
    // Connect only: no first listing, `connected` gets an empty one (or the failure). Against a
    // daemon, which takes a connection per operation, the first operation asked for connects.
    bool connectOnly = false;
};

struct KRListing {
    // Every entry received, in the order received (including those a failure cut short).
    std::vector<KRListedItem> items;
    // The engine's message when the listing (or the connection before it) failed.
    std::optional<QString> error;
};

// The dated folders of a backup, its "latest" and its pinned snapshots.
struct KRBackupListing {
    rsync::SnapshotList snapshots;
    std::optional<QString> error;
};

// One file's copies across the snapshots of a backup.
struct KRVersionListing {
    std::vector<rsync::SnapshotCopy> copies;
    std::optional<QString> error;
};

// What a restore would do, path by path (paths relative to the restored place).
struct KRRestorePlan {
    std::vector<rsync::RestoreItem> items;
    std::optional<QString> error;
};

class KRBrowserConnection {
public:
    using Done = std::function<void(KRListing)>;

    // Starts the thread: connect, then list `info.top` (over SSH) or the modules (daemon).
    // `connected` runs on the main thread with the first listing or the connection's failure.
    KRBrowserConnection(const KRBrowserConnectionInfo& info, Done connected);
    KRBrowserConnection(const KRBrowserConnection&) = delete;
    KRBrowserConnection& operator=(const KRBrowserConnection&) = delete;
    ~KRBrowserConnection();

    // Queues a listing of the folder `path` (a path as KRListEntry::d_path gives it) in daemon
    // module `module` (ignored over SSH). Listings run one at a time, in the order asked.
    void list(const QString& path, const std::optional<QString>& module, Done done);

    // The operations of the restore window, queued with the listings and run one at a time in
    // the order asked. Paths are as KRListEntry::d_path gives them (against a daemon starting with
    // the module's name); a folder ends in "/", a file does not.

    // The snapshots in the backup folder `backupRoot`.
    void listSnapshots(
        const QString& backupRoot, const std::optional<QString>& module, std::function<void(KRBackupListing)> done);
    // The copies of `relativePath` (a file, relative to each snapshot) in the snapshots of
    // `backupRoot`.
    void listVersions(const QString& backupRoot, const QString& relativePath, const std::optional<QString>& module,
        std::function<void(KRVersionListing)> done);
    // Pins (keeps forever) or unpins the snapshot `snapshot` of the backup folder `backupRoot`.
    // `done` gets the failure, if any.
    void setPinned(const QString& backupRoot, const QString& snapshot, bool pinned,
        const std::optional<QString>& module, std::function<void(std::optional<QString> error)> done);
    // A dry run of restoring `remotePath` into `localPath` (the folder or file it would become):
    // nothing is fetched, nothing local changes.
    void planRestore(const QString& remotePath, const QString& localPath, const std::optional<QString>& module,
        std::function<void(KRRestorePlan)> done);
    // Fetches `remotePath` into `localPath`, where nothing is yet (a copy to look at).
    void fetchCopy(const QString& remotePath, const QString& localPath, const std::optional<QString>& module,
        std::function<void(std::optional<QString> error)> done);

    // What the next Start of a profile with `settings` would do (sync/run_preview.h): a download
    // or an upload, at `now` (seconds since 1970). The items come in batches to `items` as the
    // engine decides them, then `done` once with the failure, if any. Nothing changes on either
    // side. The settings' own module is used against a daemon.
    void preview(KRRunSettings settings, bool download, int64_t now,
        std::function<void(std::vector<rsync::PreviewItem>)> items,
        std::function<void(std::optional<QString> error)> done);

    // `path` as the server reads it: over SSH as it is; against a daemon inside its module, as
    // pathInModule does for folders, with a file keeping its name ("photos/a.jpg" is "a.jpg").
    static QString serverPath(const QString& path, bool usingSSH);

    // The folder a daemon is asked for, inside its module: "photos/2014/" is "2014/", the module's
    // own top is ".".
    static QString pathInModule(const QString& path);

    // Threads of released connections that have not ended yet (for tests).
    static int runningThreads();

private:
    struct State;
    std::shared_ptr<State> m_state;
};
