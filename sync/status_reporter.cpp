/*
 * Turns the queue's state and the transfer counters into calls on the status view, and lists of
 * file names into short phrases. Each update() sets the icon first, then looks at the schedule's
 * line, and leaves early with the bar hidden unless the head is transferring. Only then does it
 * take a sample, through describeTransfer(), so startRun() has to come between two runs or the
 * rate would mix their byte counts.
 */
#include "sync/status_reporter.h"

#include "profiles/backup_schedule.h"
#include "profiles/profile.h"
#include "sync/status_view.h"
#include "sync/sync_run.h"
#include "sync/task.h"
#include "sync/transfer_text.h"

#include <algorithm>

namespace {

// "'a'", "'a', and 'b'", "'a', 'b', and 'c'".
QString quotedList(const QStringList& names, bool shortened)
{
    QString text;
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += i + 1 == names.size() ? QStringLiteral(", and ") : QStringLiteral(", ");
        text += QLatin1Char('\'') + (shortened ? KRStatusReporter::truncate(names[i]) : names[i]) + QLatin1Char('\'');
    }
    return text;
}

} // namespace

KRStatusReporter::KRStatusReporter(KRStatusView& view)
    : m_view(view)
{
}

void KRStatusReporter::update(const QueueState& queue, const KRTransferCounters& counters)
{
    if (m_view.getState() != KRStatusView::Error) {
        int state = KRStatusView::Idle;
        if (queue.hasWork)
            state = KRStatusView::Busy;
        else if (queue.hasSchedule)
            state = KRStatusView::Scheduled;
        m_view.setState(state);
    }
    if (queue.nextBackup != m_nextBackup) {
        m_nextBackup = queue.nextBackup;
        // Both tests are needed: a waiting retry counts as work even when the queue has no head.
        if (queue.head == nullptr && !queue.hasWork && !m_nextBackup.isEmpty())
            m_view.setMessage(m_nextBackup);
    }
    if (queue.head == nullptr) {
        m_view.setProgress(-1);
        return;
    }
    if (!counters.isSyncing.load()) {
        m_view.refreshMessage();
        m_view.setProgress(-1);
        return;
    }

    // The engine writes these on the worker thread; the values are only shown.
    double fraction = 0;
    // Each call adds one sample, so an extra call within the second would make the rate come out
    // too low.
    const QString message = describeTransfer(*queue.head, counters.total.load(std::memory_order_relaxed),
        counters.logical.load(std::memory_order_relaxed), counters.skipped.load(std::memory_order_relaxed), m_samples,
        &fraction);
    m_view.setMessage(message);
    m_view.setProgress(fraction);
}

QString KRStatusReporter::nextBackupLine(const std::vector<KRProfile*>& scheduled, int64_t now)
{
    const KRProfile* soonest = nullptr;
    for (const KRProfile* profile : scheduled) {
        // A next backup time of 0 means none is set; let through, it would win as the soonest.
        if (!profile->d_isRunning() || profile->d_mode() != KRProfile::Backup || profile->d_nextBackupTime() == 0
            || !KRBackupSchedule::plansBackups(profile->d_backupFlag()))
            continue;
        if (!soonest || profile->d_nextBackupTime() < soonest->d_nextBackupTime())
            soonest = profile;
    }
    if (!soonest)
        return {};
    return KRBackupSchedule::nextBackupText(true, soonest->d_backupFlag(), soonest->d_nextBackupTime(), now);
}

QString KRStatusReporter::getDescription(const QStringList& names)
{
    constexpr qsizetype limit = 84;
    if (names.isEmpty())
        return {};
    // Full names are tried before shortened ones. Sixteen one-letter names take 82 characters and
    // fit; seventeen take 87 and become "'a' and 16 other files".
    if (names.size() <= 19) {
        for (bool shortened : { false, true }) {
            QString text = quotedList(names, shortened);
            if (text.size() <= limit)
                return text;
        }
    }
    QString text = QLatin1Char('\'') + truncate(names.first()) + QLatin1Char('\'');
    if (names.size() > 1)
        text += QStringLiteral(" and %1 other files").arg(names.size() - 1);
    if (text.size() <= limit)
        return text;
    return names.size() == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(names.size());
}

QString KRStatusReporter::truncate(const QString& name)
{
    // The separator is the whole sequence " ._-", so ordinary names stay as they are.
    const QStringList pieces = name.split(QStringLiteral(" ._-"));
    // Only a middle piece is dropped, so two pieces stay whole: "a ._-b ._-c" becomes "a...c", but
    // "a ._-b" is unchanged.
    if (pieces.size() < 3)
        return name;
    return QStringLiteral("%1...%2").arg(pieces.first(), pieces.last());
}

QString KRStatusReporter::describeTransfer(const KRTask& task, int64_t total, int64_t logical, int64_t skipped,
    std::vector<int64_t>& samples, double* fraction)
{
    // Until the engine has counted the transfer the bar stands at its start.
    *fraction = total > 0 ? static_cast<double>(skipped + logical) / static_cast<double>(total) : 0.0;

    QString message = task.isSnapshot()
        ? QStringLiteral("Snapshotting %1").arg(task.getLocalPath())
        : QStringLiteral("%1 %2").arg(task.getActionName(true, QStringLiteral("ing")), task.getLocalPath());

    samples.push_back(logical);
    const size_t count = samples.size();
    if (count >= 5) {
        // Five samples span four seconds: 0, 10, 20, 30, 40 give 40 / 4 = 10 bytes a second.
        const float rate = static_cast<float>(samples.back() - samples.front()) / static_cast<float>(count - 1);
        // Trimmed after the rate is taken: the next call brings the 20 kept samples back to 21, so
        // the rate settles on the last 20 seconds.
        if (count >= 21)
            samples.erase(samples.begin(), samples.end() - 20);
        // A stall shows neither rate nor time left.
        if (rate > 0) {
            // Bounded so that a crawl over a huge transfer cannot overflow the conversion.
            const double remaining = std::min(static_cast<double>(total - skipped - logical) / rate, 1e15);
            // Skipped bytes count as done: with total 1000, skipped 600, logical 100 and a rate of
            // 50, 300 bytes remain, which is 6 seconds.
            message += QStringLiteral(" %1 %2").arg(QString::fromStdString(kestrune::formatRate(rate)),
                QString::fromStdString(kestrune::formatRemaining(static_cast<int64_t>(remaining))));
        }
    }
    return message;
}
