// One request for work: an upload or download of a profile's folder (or of some of its files), a
// restore of paths from the server into a local folder, or a stop request. Tasks wait in the sync manager's lists; the
// one at the head of the queue runs.
#pragma once
#include "sync/task_requester.h"

#include <QString>
#include <cstdint>
#include <memory>

class KRProfile;

class KRTask {
public:
    enum Action { Stop = 0, Upload = 1, Download = 2, Restore = 3 };

    // Seconds between 1970-01-01 and 2001-01-01, both UTC: task times count from the latter.
    static constexpr int64_t referenceEpoch = 978307200;

    // initWithAction: takes over `includedFiles` (none: the whole folder). `time` is in seconds
    // since 2001-01-01.
    KRTask(int action, KRProfile* profile, std::unique_ptr<KRFileSet> includedFiles, bool isManual, int64_t time);
    // initWithTask: the same action, profile, flag and time; the included files move to the copy.
    // A Restore of `request` (asked for by the user).
    KRTask(KRProfile* profile, std::shared_ptr<const KRRestoreRequest> request, int64_t time);
    explicit KRTask(KRTask& source);
    KRTask(const KRTask&) = delete;
    KRTask& operator=(const KRTask&) = delete;

    // "Upload"/"upload", "Download"/"download" or "Restore"/"restore" followed by `suffix` (a
    // suffix that begins with "e" or "i" takes the place of Restore's final "e": "Restored",
    // "Restoring"); any other action is reported ("UNKNOWN_ACTION", WARNING) and gives
    // "<unknown action>".
    QString getActionName(bool capital, const QString& suffix) const;
    // The local folder the task writes or reads: a restore's destination, otherwise the profile's
    // folder.
    QString getLocalPath() const;
    // A full backup that makes a snapshot: an upload of a Backup profile with snapshots and no
    // included files.
    bool isSnapshot() const;
    // A Backup profile that watches its folder.
    bool isContinuousSync() const;

    int d_action() const { return m_action; }
    KRProfile* d_profile() const { return m_profile; }
    const KRFileSet* d_includedFiles() const { return m_includedFiles.get(); }
    // What a Restore brings back; null for the other actions.
    const KRRestoreRequest* d_restore() const { return m_restore.get(); }
    bool d_isManual() const { return m_isManual; }
    int64_t d_time() const { return m_time; }
    void setD_time(int64_t value) { m_time = value; }
    // A copy that completion queued to try a failed run again; it waits in the requests until its
    // time and counts as queued work meanwhile.
    bool d_isRetry() const { return m_isRetry; }
    void setD_isRetry(bool value) { m_isRetry = value; }

private:
    int m_action;
    KRProfile* m_profile;
    std::unique_ptr<KRFileSet> m_includedFiles;
    std::shared_ptr<const KRRestoreRequest> m_restore;
    bool m_isManual;
    int64_t m_time;
    bool m_isRetry = false;
};
