// Watches a profile's local folder while the profile runs with automatic upload, and asks for one
// upload of the changed files once the changes have settled.
//
// Changes arrive through addModifiedPath, from the folder watcher (inotify on the folder and every
// folder below it) or from a test. A change is kept when the profile's include patterns admit it
// and no exclude pattern (nor the work folder ".kestrune") matches any part of it. Once a second
// checkLocalChanges looks at the pending set: after 3 quiet seconds, or 60 seconds after the first
// pending change however busy the folder stays, it asks the requester for an "UPLOAD" restricted
// to the pending paths (existing folders left out: their files come as changes of their own). A
// queue overflow of the watcher leaves the empty path in the set, which turns the next request
// into an upload of the whole folder.
//
// Everything runs on the thread that owns the monitor (the main thread): the timer, the watcher's
// socket notifier, and the calls into the requester. The pending set and the change times are
// guarded by a lock of their own all the same, so pendingChanges and the change times may be read
// from any thread.
//
// The profile must outlive the monitor; the requester must stay alive while the monitor is
// started.
#pragma once

#include "platform/folder_watcher.h"
#include "rsync/clock.h"
#include "sync/task_requester.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KRProfile;

class KRFileMonitor : public QObject {
    Q_OBJECT

public:
    // An unstarted monitor of `profile`. `clock` stamps the change times; it must outlive the
    // monitor.
    explicit KRFileMonitor(KRProfile& profile, rsync::Clock& clock = rsync::Clock::system(), QObject* parent = nullptr);
    ~KRFileMonitor() override;

    // Reads the profile's folder and patterns (later edits take effect at the next start), starts
    // the 1-second check timer and the folder watcher. Logs "Monitoring the directory '...'", or
    // "Failed to monitor the directory '...'" when the folder cannot be watched (the timer runs
    // all the same). Starting a started monitor stops it first.
    void start(KRTaskRequester* manager);
    // Ends the watcher and the timer; does nothing when not started. Pending changes are dropped
    // with the monitor, never sent.
    void stop();

    // One changed path: absolute, below the monitored folder; "" asks for a rescan of the whole
    // folder at the next request.
    void addModifiedPath(const QString& path);
    // The same for a path as the file system stores it: bytes that need not be UTF-8. The watcher
    // reports through this one, so that a name such as "caf\xE9.txt" (Latin-1) reaches the
    // upload as it is, not as a replacement character.
    void addModifiedNativePath(const std::string& path);
    // The timer's action: sends the pending changes when they are due. Public so that tests can
    // drive it with their own clock.
    void checkLocalChanges();

    // The monitored folder without a trailing "/"; empty before start.
    QString rootDir() const { return m_rootDir; }
    // True while the folder watcher runs (started, and the folder could be watched).
    bool isWatching() const { return m_watcher != nullptr; }
    // The paths waiting for the next request ("" is the rescan marker).
    KRFileSet pendingChanges() const;
    // Whole seconds since 2001-01-01 UTC of the first and of the latest admitted change since the
    // last request; the first is 0 while nothing is pending.
    int64_t firstChangeTime() const;
    int64_t lastChangeTime() const;

private:
    bool admits(const std::string& rel) const;
    bool isExcluded(const std::string& rel) const;
    int64_t now() const;

    KRProfile& m_profile;
    rsync::Clock& m_clock;
    KRTaskRequester* m_syncManager = nullptr;
    bool m_started = false;
    QString m_rootDir;
    std::string m_rootPath; // m_rootDir as the file system spells it
    std::vector<std::string> m_includePatterns;
    std::vector<std::string> m_excludePatterns;
    QTimer m_timer;
    std::unique_ptr<KRFolderWatcher> m_watcher;

    mutable std::mutex m_lock;
    KRFileSet m_localChanges;
    int64_t m_firstChangeTime = 0;
    int64_t m_lastChangeTime = 0;
};
