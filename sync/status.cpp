// The status line, progress bar and icon state, condensed from the queue once a second.
#include "sync/status_view.h"
#include "sync/sync_manager.h"

#include <algorithm>
#include <cinttypes>

QString KRSyncManager::formatRate(float rate)
{
    if (rate > 1048576)
        return QString::asprintf(" %.2fMB/s", rate / 1048576);
    if (rate > 1024)
        return QString::asprintf(" %.0fKB/s", rate / 1024);
    if (rate > 0)
        return QString::asprintf(" %.0fB/s", rate);
    return {};
}

QString KRSyncManager::formatRemaining(int64_t seconds)
{
    seconds = std::max<int64_t>(seconds, 0);
    if (seconds >= 86401)
        return QString::asprintf(" %" PRId64 "H", seconds / 3600);
    if (seconds >= 3600)
        return QString::asprintf(" %" PRId64 ":%02d:%02d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
            static_cast<int>(seconds % 60));
    return QString::asprintf(" %02d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
}

void KRSyncManager::updateStatus()
{
    if (m_statusView->getState() != KRStatusView::Error) {
        int state = KRStatusView::Idle;
        if (isRunning())
            state = KRStatusView::Busy;
        else if (!m_backupProfiles.empty())
            state = KRStatusView::Scheduled;
        m_statusView->setState(state);
    }
    if (m_queue.empty()) {
        m_statusView->setProgress(-1);
        return;
    }
    if (!m_isSyncing.load()) {
        m_statusView->refreshMessage();
        m_statusView->setProgress(-1);
        return;
    }

    // The engine writes these on the worker thread; the values are only shown.
    double fraction = 0;
    const QString message = describeTransfer(*m_queue.front(), m_totalBytes.load(std::memory_order_relaxed),
        m_logicalBytes.load(std::memory_order_relaxed), m_skippedBytes.load(std::memory_order_relaxed),
        m_logicalByteArray, &fraction);
    m_statusView->setMessage(message);
    m_statusView->setProgress(fraction);
}

QString KRSyncManager::describeTransfer(const KRTask& task, int64_t total, int64_t logical, int64_t skipped,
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
        const float rate = static_cast<float>(samples.back() - samples.front()) / static_cast<float>(count - 1);
        message += formatRate(rate);
        if (count >= 21)
            samples.erase(samples.begin(), samples.end() - 20);
        if (rate > 0) {
            // Bounded so that a crawl over a huge transfer cannot overflow the conversion.
            const double remaining = std::min(static_cast<double>(total - skipped - logical) / rate, 1e15);
            message += formatRemaining(static_cast<int64_t>(remaining));
        }
    }
    return message;
}
