// One profile: a local folder paired with a folder on a server, how to reach the server, which
// way to copy, what to filter and when to back up, plus the state the task queue and the worker
// need while it is started.
//
// The settings are stored in the settings store: the profile list "Profiles" (' 1 2 5': each
// identifier after one blank) and one dictionary "Profile_<id>" of 21 keys per profile, with
// "LastRuns_<id>" beside it for how its runs went (run_health.h). The
// password is in the keychain as "Profile<id>" under the service "Kestrune"; a private key is
// shared by every profile with the same user and server, as "PrivateKey[<user>@<server>]".
//
// Properties carry their stored names: d_server() reads, setD_server() writes; the stored keys and
// the page's values are converted in profile_form.h. A profile owns no widget: its page belongs to
// the window and follows runningChanged(). All operations run on the main thread; while a profile
// is started the worker reads its connection and filter properties (the page is disabled then, so
// they do not change) and writes d_lastSnapshot.
#pragma once

#include "profiles/run_health.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace rsync {
class Clock;
}

class KRFileMonitor;

class KRProfile : public QObject {
    Q_OBJECT

public:
    enum Mode { Backup = 1, Upload = 2, Download = 3 };

    // Makes the fresh, unstarted folder monitor each new profile gets. The folder monitor lives
    // in the layer above, which installs this; the profile only holds it.
    using FileMonitorFactory = std::function<std::shared_ptr<KRFileMonitor>(KRProfile&)>;

    // Every profile of "Profiles" in order; when the key is missing, one new profile (which
    // stores "Profiles" as ' 1').
    static std::vector<std::unique_ptr<KRProfile>> loadProfiles();
    // With an identifier: the stored profile of that identifier. Without: a new profile with the
    // smallest identifier that "Profiles" does not use, added to "Profiles" at once.
    static std::unique_ptr<KRProfile> initWithID(const QString& identifier);

    // A profile with the initial values and `identifier`, untouched by the settings store.
    explicit KRProfile(const QString& identifier = QString());
    ~KRProfile() override;

    // Reads "Profile_<id>" (present keys only) and the password; a mode outside 1..3 becomes 1,
    // server and user name lose surrounding white space.
    void loadFromDefaults();
    // Replaces "Profile_<id>" with all 21 keys and stores the password, replacing the keychain
    // item. A failed keychain write is not reported to the caller, only noted in the warning
    // output (without the password).
    void saveToDefaults();
    // Drops the identifier from "Profiles" and deletes "Profile_<id>"; the keychain items and any
    // bookmark stay.
    void remove();

    // The last component of the local folder; "new" without one.
    QString getDisplayName() const;
    // The name of the tab icon: "continuous_upload", "manual_upload" or "manual_download" after
    // the mode, with "_inactive" while the profile is stopped.
    QString getDisplayIconName() const;

    // The private key stored for this profile's user and server; "" when there is none.
    QString getPrivateKey() const;
    // Stores the key for this profile's user and server, replacing an existing one.
    bool setPrivateKey(const QString& key, QString* error);

    // Marks the profile started (runningChanged(true)). Over the daemon, d_module becomes the
    // first component of the remote folder; in Backup mode the next backup time is computed and
    // the settings store notes that the schedule is armed. Nothing happens when it is running
    // already.
    void start(rsync::Clock& clock);
    void start();
    // Gives back the local folder's access and marks the profile stopped (runningChanged(false));
    // a Backup profile's schedule is noted as no longer armed.
    void stop();
    // Whether the schedule of this profile was armed (started in Backup mode and not stopped since)
    // when the program last ran: the program starts such a profile again.
    bool wasArmed() const;

    // Moves d_nextBackupTime on to the next scheduled backup after it, by the clock
    // (backup_schedule.h).
    void calculateNextBackupTime(rsync::Clock& clock);
    void calculateNextBackupTime();

    static void setFileMonitorFactory(FileMonitorFactory factory);

    // The rules of the page translation, shared with the page's own checks.
    // The remote folder or local folder as typed: precomposed, without trailing slashes ("/"
    // stays).
    static QString normalizedFolder(const QString& typed);
    // The daemon module of a remote folder: its first component, skipping a leading "/" when more
    // follows ("/photos/2014" and "photos/2014" give "photos", "/" gives "/").
    static QString moduleOf(const QString& remoteDir);
    // The remote folder as a daemon reads it: inside the module the greeting chose, so without the
    // module's own component ("/photos/2014" is "2014" in "photos"); the module's top is ".".
    static QString pathInModule(const QString& remoteDir);

    const QString& d_id() const { return m_id; }
    void setD_id(const QString& value) { m_id = value; }
    bool d_isRunning() const { return m_isRunning; }
    int d_retries() const { return m_retries; }
    void setD_retries(int value) { m_retries = value; }
    const QUrl& d_localDirURL() const { return m_localDirURL; }
    void setD_localDirURL(const QUrl& value) { m_localDirURL = value; }
    const QString& d_server() const { return m_server; }
    void setD_server(const QString& value) { m_server = value; }
    const QString& d_username() const { return m_username; }
    void setD_username(const QString& value) { m_username = value; }
    const QString& d_password() const { return m_password; }
    void setD_password(const QString& value) { m_password = value; }
    const QString& d_remoteDir() const { return m_remoteDir; }
    void setD_remoteDir(const QString& value) { m_remoteDir = value; }
    const QString& d_remoteDirSSH() const { return m_remoteDirSSH; }
    void setD_remoteDirSSH(const QString& value) { m_remoteDirSSH = value; }
    const QString& d_remoteDirRSYNC() const { return m_remoteDirRSYNC; }
    void setD_remoteDirRSYNC(const QString& value) { m_remoteDirRSYNC = value; }
    const QString& d_localDir() const { return m_localDir; }
    void setD_localDir(const QString& value) { m_localDir = value; }
    const QString& d_module() const { return m_module; }
    void setD_module(const QString& value) { m_module = value; }
    int d_mode() const { return m_mode; }
    void setD_mode(int value) { m_mode = value; }
    int d_port() const { return m_port; }
    void setD_port(int value) { m_port = value; }
    bool d_usingSSH() const { return m_usingSSH; }
    void setD_usingSSH(bool value) { m_usingSSH = value; }
    bool d_privateKey() const { return m_privateKey; }
    void setD_privateKey(bool value) { m_privateKey = value; }
    bool d_propagateDeletion() const { return m_propagateDeletion; }
    void setD_propagateDeletion(bool value) { m_propagateDeletion = value; }
    bool d_snapshot() const { return m_snapshot; }
    void setD_snapshot(bool value) { m_snapshot = value; }
    bool d_monitoring() const { return m_monitoring; }
    void setD_monitoring(bool value) { m_monitoring = value; }
    bool d_autoStart() const { return m_autoStart; }
    void setD_autoStart(bool value) { m_autoStart = value; }
    const QString& d_excludePatterns() const { return m_excludePatterns; }
    void setD_excludePatterns(const QString& value) { m_excludePatterns = value; }
    const QString& d_includePatterns() const { return m_includePatterns; }
    void setD_includePatterns(const QString& value) { m_includePatterns = value; }
    int d_downloadLimit() const { return m_downloadLimit; }
    void setD_downloadLimit(int value) { m_downloadLimit = value; }
    int d_uploadLimit() const { return m_uploadLimit; }
    void setD_uploadLimit(int value) { m_uploadLimit = value; }
    int d_backupSecond() const { return m_backupSecond; }
    void setD_backupSecond(int value) { m_backupSecond = value; }
    int d_backupFlag() const { return m_backupFlag; }
    void setD_backupFlag(int value) { m_backupFlag = value; }
    // How many entries a mirror may delete: -1 for the default rule (half of the entries, at most
    // 1000; see rsync::DeletionLimit), otherwise that many.
    int d_maxDelete() const { return m_maxDelete; }
    void setD_maxDelete(int value) { m_maxDelete = value; }
    // Whether the local folder was a mount point at the last successful run: an empty folder
    // without its drive is then taken for the missing drive it is.
    bool d_localMountPoint() const { return m_localMountPoint; }
    void setD_localMountPoint(bool value) { m_localMountPoint = value; }
    // Sets it and writes that one key into a stored profile, leaving the other keys and the
    // password as they are stored.
    void storeLocalMountPoint(bool value);
    // Not stored: the next run of this profile deletes whatever the mirror needs (the user said
    // "Delete anyway"); cleared when that run ends.
    bool d_deletionLimitLifted() const { return m_deletionLimitLifted; }
    void setD_deletionLimitLifted(bool value) { m_deletionLimitLifted = value; }
    // Seconds since 1970; 0 while none is computed.
    int64_t d_nextBackupTime() const { return m_nextBackupTime; }
    void setD_nextBackupTime(int64_t value) { m_nextBackupTime = value; }
    const std::shared_ptr<KRFileMonitor>& d_fileMonitor() const { return m_fileMonitor; }
    void setD_fileMonitor(std::shared_ptr<KRFileMonitor> value) { m_fileMonitor = std::move(value); }
    // The snapshot folder of this run's last full backup; none before it.
    const std::optional<QString>& d_lastSnapshot() const { return m_lastSnapshot; }
    void setD_lastSnapshot(const std::optional<QString>& value) { m_lastSnapshot = value; }

    // How its runs have gone (run_health.h), as loaded and recorded since.
    const KRRunHistory& d_runHistory() const { return m_runHistory; }
    // A run that ended at `time`: succeeded with `files` transferred, or failed for `reason`. Each
    // writes "LastRuns_<id>" at once and emits runHistoryChanged().
    void recordSuccess(int64_t time, int files);
    void recordFailure(int64_t time, const QString& reason);
    // The user was told at `time` that the profile is overdue.
    void recordOverdueNotice(int64_t time);

signals:
    // After start() (true) and stop() (false).
    void runningChanged(bool running);
    // After a record*() call.
    void runHistoryChanged();

private:
    QString m_id;
    bool m_isRunning = false;
    int m_retries = 0;
    QUrl m_localDirURL;
    QString m_server;
    QString m_username;
    QString m_password;
    QString m_remoteDir;
    QString m_remoteDirSSH;
    QString m_remoteDirRSYNC;
    QString m_localDir;
    QString m_module;
    int m_mode = Backup;
    int m_port = 22;
    bool m_usingSSH = true;
    bool m_privateKey = false;
    bool m_propagateDeletion = false;
    bool m_snapshot = false;
    bool m_monitoring = true;
    bool m_autoStart = false;
    QString m_excludePatterns;
    QString m_includePatterns;
    int m_downloadLimit = 0;
    int m_uploadLimit = 0;
    int m_backupSecond = 0;
    int m_backupFlag = 1;
    int m_maxDelete = -1;
    bool m_localMountPoint = false;
    bool m_deletionLimitLifted = false;
    int64_t m_nextBackupTime = 0;
    std::shared_ptr<KRFileMonitor> m_fileMonitor;
    std::optional<QString> m_lastSnapshot;
    KRRunHistory m_runHistory;
    // After remove(): the record is no longer written.
    bool m_removed = false;

    void saveRunHistory();
};
