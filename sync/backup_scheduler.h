// The Backup profiles on the schedule, and the check every 10 s that asks for a full upload of
// each one whose time has come and moves it on to its next time.
//
// Main thread only. A listed profile must stay alive until it is removed; the requester must
// outlive the scheduler.
#pragma once

#include <QObject>
#include <QTimer>
#include <vector>

class KRProfile;
class KRTaskRequester;

namespace rsync {
class Clock;
} // namespace rsync

class KRBackupScheduler : public QObject {
    Q_OBJECT
public:
    // Starts the 10 s check on the calling thread.
    KRBackupScheduler(KRTaskRequester& requester, rsync::Clock& clock, QObject* parent = nullptr);

    // Lists `profile` once; a second call does nothing.
    void add(KRProfile* profile);
    void remove(KRProfile* profile);
    const std::vector<KRProfile*>& profiles() const { return m_profiles; }

    // Asks for the full upload of every listed Backup profile that is due now.
    void check();

private:
    KRTaskRequester& m_requester;
    rsync::Clock& m_clock;
    std::vector<KRProfile*> m_profiles;
    QTimer m_timer;
};
