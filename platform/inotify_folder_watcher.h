// The folder watcher on inotify. Every folder below the root gets a watch of its own, added at
// start and as folders appear; symbolic links are not followed, and nothing below the root's
// ".kestrune" is watched. The paths of changed entries are handed on as absolute paths, byte for
// byte as the kernel names them: the first batch after a quiet second at once, later ones at most
// once a second, so a file written in many small pieces costs one call per second rather than one
// per write. A queue overflow is handed on as "" and makes the watcher walk the tree again for
// folders it missed.
//
// Folders beyond the system's limit of watches (fs.inotify.max_user_watches) are scanned instead
// (KRFolderScan): a slice of them every quarter of a second, sized so that a whole pass costs at
// most about 0.3 % of one core, measured as it goes, and takes at least 2 seconds. Their changes
// are handed on as the watched folders' are, only later: within one pass. The limit is logged once,
// with how late changes are seen and the setting to raise. Folders that appear below a scanned
// folder are followed like any other: watched while the limit allows, scanned otherwise. A
// scanned folder whose contents change takes a watch: a free one, or else the one of the watched
// folder that has been quiet the longest, which is scanned from then on. So the folders in use
// hold the watches, and only the first change in a long quiet folder waits for the scan.
//
// Runs on the thread that creates it, which needs a Qt event loop (a socket notifier and a timer).
#pragma once

#include "platform/folder_scan.h"
#include "platform/folder_watcher.h"
#include "rsync/unique_fd.h"

#include <QSocketNotifier>
#include <QTimer>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

struct inotify_event;

class KRInotifyFolderWatcher : public KRFolderWatcher {
public:
    KRInotifyFolderWatcher(std::string root, Deliver deliver);
    KRInotifyFolderWatcher(const KRInotifyFolderWatcher&) = delete;
    KRInotifyFolderWatcher& operator=(const KRInotifyFolderWatcher&) = delete;

    bool start() override;

    // The folders watched and the folders scanned now.
    size_t watchedFolders() const { return folders.size(); }
    size_t scannedFolders() const { return scan.folderCount(); }
    bool isWatched(const std::string& dir) const;
    // How long a pass over the scanned folders takes at the current pace, in milliseconds.
    int64_t scanPassMs() const;

private:
    enum class Follow { Watched, Scanned, Lost };

    void readEvents();
    void handle(const struct inotify_event& event);
    void watchTree(const std::string& top, bool reportContents);
    Follow follow(const std::string& dir);
    bool addWatch(const std::string& dir);
    bool releaseQuietestWatch();
    void dropTree(const std::string& dir);
    void onScanTick();
    void onScanChange(const std::string& path, KRFolderScan::Change change);
    void noteScanCost(int64_t cpuNs, size_t entries);
    void reportLimit();
    void onLatencyElapsed();
    void flush();

    const std::string root;
    const std::string workDir;
    const Deliver deliver;
    rsync::UniqueFd fd;
    struct Watch {
        std::string path;
        // `changes` when the watch was added or last reported a change: the quietest makes way.
        uint64_t lastChange;
    };
    std::unordered_map<int, Watch> folders;
    uint64_t changes = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer latency;
    std::set<std::string> collected;
    bool rescan = false;

    KRFolderScan scan;
    QTimer scanTimer;
    // CPU time per entry of the scans so far, in nanoseconds: sets the pace of the passes.
    double scanNsPerEntry;
    // The first folder that found no free watch, until the limit is logged.
    std::string firstUnwatched;
    bool limitReported = false;
    // While a walk goes on, and once it has met the limit, its further folders are scanned
    // without asking for a watch first: the walk frees none.
    bool inWalk = false;
    bool walkMetLimit = false;
    // Scanned folders whose last turn found a change: at the end of the tick they take a watch.
    std::set<std::string> busyScanned;
};
