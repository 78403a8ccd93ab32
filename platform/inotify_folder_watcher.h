// The folder watcher on inotify. Every folder below the root gets a watch of its own, added at
// start and as folders appear; symbolic links are not followed, and nothing below the root's
// ".kestrune" is watched. The paths of changed entries are handed on as absolute paths, byte for
// byte as the kernel names them: the first batch after a quiet second at once, later ones at most
// once a second, so a file written in many small pieces costs one call per second rather than one
// per write. A queue overflow is handed on as "" and makes the watcher walk the tree again for
// folders it missed.
//
// Runs on the thread that creates it, which needs a Qt event loop (a socket notifier and a timer).
#pragma once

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

private:
    void readEvents();
    void handle(const struct inotify_event& event);
    void watchTree(const std::string& top, bool reportContents);
    bool addWatch(const std::string& dir, bool followLink);
    void dropTree(const std::string& dir);
    void onLatencyElapsed();
    void flush();

    const std::string root;
    const std::string workDir;
    const Deliver deliver;
    rsync::UniqueFd fd;
    std::unordered_map<int, std::string> folders;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer latency;
    std::set<std::string> collected;
    bool rescan = false;
    bool limitReported = false;
};
