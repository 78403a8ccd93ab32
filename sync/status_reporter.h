// What the status view shows while the queue works, condensed once a second: the icon state, the
// line of the running transfer with its rate and time left, and the bar; and the short phrases
// for lists of file names that completion shows.
//
// Main thread only. The view must outlive the reporter.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

class KRProfile;
class KRStatusView;
class KRTask;
struct KRTransferCounters;

class KRStatusReporter {
public:
    explicit KRStatusReporter(KRStatusView& view);

    // What the queue is doing now.
    struct QueueState {
        // Queued work or a waiting retry.
        bool hasWork = false;
        // Backup profiles on the schedule.
        bool hasSchedule = false;
        // The head of the queue; none when the queue is empty.
        const KRTask* head = nullptr;
        // The schedule's line (nextBackupLine()); shown while the queue is idle, each time it changes.
        QString nextBackup;
    };
    // Once a second: the icon state (an error state stays), and the transfer line and bar while the
    // head transfers.
    void update(const QueueState& queue, const KRTransferCounters& counters);
    // A run starts: its rate is measured afresh.
    void startRun() { m_samples.clear(); }

    // "Next backup: <day> <time>" of the soonest backup among the scheduled profiles
    // (profiles/backup_schedule.h); "" when none is planned.
    static QString nextBackupLine(const std::vector<KRProfile*>& scheduled, int64_t now);

    // Short phrases for lists of file names.
    static QString getDescription(const QStringList& names);
    static QString truncate(const QString& name);
    // The status line and bar fraction of a running transfer from one reading of the engine's
    // counters: appends `logical` to `samples` (one per second) and, from the fifth sample on,
    // adds the rate over the samples and the time left; keeps the newest 20 samples.
    static QString describeTransfer(const KRTask& task, int64_t total, int64_t logical, int64_t skipped,
        std::vector<int64_t>& samples, double* fraction);

private:
    KRStatusView& m_view;
    // The logical byte count of the running transfer, one reading a second.
    std::vector<int64_t> m_samples;
    // The schedule's line as last seen: a line that has not changed does not replace a newer message.
    QString m_nextBackup;
};
