// The status line, progress bar and icon state, condensed from the queue once a second.
#include "sync/status_view.h"
#include "sync/sync_manager.h"
#include "sync/transfer_text.h"

#include <algorithm>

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
    if (!m_counters.isSyncing.load()) {
        m_statusView->refreshMessage();
        m_statusView->setProgress(-1);
        return;
    }

    // The engine writes these on the worker thread; the values are only shown.
    double fraction = 0;
    const QString message = describeTransfer(*m_queue.front(), m_counters.total.load(std::memory_order_relaxed),
        m_counters.logical.load(std::memory_order_relaxed), m_counters.skipped.load(std::memory_order_relaxed),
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
        if (count >= 21)
            samples.erase(samples.begin(), samples.end() - 20);
        // A stall shows neither rate nor time left.
        if (rate > 0) {
            // Bounded so that a crawl over a huge transfer cannot overflow the conversion.
            const double remaining = std::min(static_cast<double>(total - skipped - logical) / rate, 1e15);
            message += QStringLiteral(" %1 %2").arg(QString::fromStdString(kestrune::formatRate(rate)),
                QString::fromStdString(kestrune::formatRemaining(static_cast<int64_t>(remaining))));
        }
    }
    return message;
}
