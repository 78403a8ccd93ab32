/*
 * Holds the state, message and progress it is given and turns them into text, icon and tool tip
 * signals. A new message or progress value is passed on at once, while a changed state shows only
 * at the next tick. Each tick also asks the two sources afresh, so a run or a warning disappears
 * by itself once its source stops reporting it. showText() and showIcon() compare with what is
 * shown, so callers may repeat a value freely.
 */
#include "ui/status_presenter.h"

#include "profiles/profile.h"
#include "sync/task.h"

#include <QDateTime>
#include <cmath>

namespace {

const QString busyImages[4] = { QStringLiteral("state_busy_1"), QStringLiteral("state_busy_2"),
    QStringLiteral("state_busy_3"), QStringLiteral("state_busy_4") };

} // namespace

KRStatusPresenter::KRStatusPresenter()
    : KRStatusPresenter(Options {})
{
}

KRStatusPresenter::KRStatusPresenter(Options options)
    : m_options(std::move(options))
{
    m_messageTime = now();
    // Icon and tool tip start as the idle state would set them, so a first tick with nothing to
    // report emits no change.
    m_iconName = QStringLiteral("state_free");
    m_toolTip = toolTipFor(m_state, std::nullopt, std::nullopt);
    connect(&m_timer, &QTimer::timeout, this, &KRStatusPresenter::tick);
    if (m_options.startTimer)
        m_timer.start(tickMs);
}

KRStatusPresenter::~KRStatusPresenter() = default;

qint64 KRStatusPresenter::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentMSecsSinceEpoch();
}

std::optional<KRStatusPresenter::Run> KRStatusPresenter::runAtHead(const std::deque<std::unique_ptr<KRTask>>& queue)
{
    // Only the front task is looked at; a task without a profile gives an empty name, and the tool
    // tip then shows the activity alone.
    if (queue.empty())
        return std::nullopt;
    const KRTask& task = *queue.front();
    // The queue holds uploads, downloads and restores only; anything else is not named.
    if (task.d_action() != KRTask::Upload && task.d_action() != KRTask::Download && task.d_action() != KRTask::Restore)
        return std::nullopt;
    return Run { task.isSnapshot() ? QStringLiteral("Snapshotting") : task.getActionName(true, QStringLiteral("ing")),
        task.d_profile() ? task.d_profile()->getDisplayName() : QString() };
}

QString KRStatusPresenter::toolTipFor(
    int state, const std::optional<Run>& run, std::optional<double> progress, const QString& attention)
{
    // A run comes before a warning, and a warning before the state. A fraction of 0.999 gives 99%,
    // and values outside 0 to 1 are clamped.
    if (run) {
        QString text = run->profile.isEmpty() ? run->activity : run->activity + QLatin1Char(' ') + run->profile;
        if (progress) {
            // Whole percent, rounded down: 100% only once everything is there.
            const int percent = static_cast<int>(std::floor(std::clamp(*progress, 0.0, 1.0) * 100));
            text += QStringLiteral(", %1%").arg(percent);
        }
        return text;
    }
    if (!attention.isEmpty())
        return QStringLiteral("Kestrune — ") + attention;
    switch (state) {
    case Idle:
        return QStringLiteral("Kestrune — idle");
    case Scheduled:
        return QStringLiteral("Kestrune — waiting for scheduled backups");
    case Error:
        return QStringLiteral("Kestrune — the last run failed");
    default:
        return QStringLiteral("Kestrune — busy");
    }
}

void KRStatusPresenter::setMessage(const QString& message)
{
    m_message = message;
    // The age restarts even when the text is unchanged. If a tick has emptied the strip meanwhile,
    // the same message is shown again.
    m_messageTime = now();
    showText(message);
}

void KRStatusPresenter::refreshMessage()
{
    // Only prolongs a text still on show; one already emptied does not come back.
    m_messageTime = now();
}

void KRStatusPresenter::setProgress(double fraction)
{
    // All negative values become -1, meaning no progress, so going from -1 to -5 emits nothing.
    // Values above 1 count as 1.
    const double value = fraction < 0 ? -1 : std::min(fraction, 1.0);
    if (value == m_progress)
        return;
    m_progress = value;
    emit progressChanged(value);
}

std::optional<double> KRStatusPresenter::progress() const
{
    if (m_progress < 0)
        return std::nullopt;
    return m_progress;
}

void KRStatusPresenter::setBalloon(const QString& text)
{
    emit balloonRequested(text, now());
}

void KRStatusPresenter::tick()
{
    const qint64 current = now();
    // Exactly 10000 ms is still shown; the text goes at the first tick after that. Later ticks
    // repeat the call without effect.
    if (current - m_messageTime > messageLifetimeMs)
        showText(QString());

    const std::optional<Run> run = m_runSource ? m_runSource() : std::nullopt;
    const QString attention = m_attentionSource ? m_attentionSource() : QString();
    switch (m_state) {
    case Error:
        showIcon(QStringLiteral("state_error"));
        break;
    case Idle:
        showIcon(attention.isEmpty() ? QStringLiteral("state_free") : QStringLiteral("state_error"));
        break;
    case Scheduled:
        // Waiting shows the first busy image standing still; only the default case animates.
        showIcon(attention.isEmpty() ? busyImages[0] : QStringLiteral("state_error"));
        break;
    default:
        showIcon(busyImages[m_imageIndex]);
        // Wraps from 3 to 0, so at one image per 500 ms the cycle takes two seconds. The index is
        // kept between busy periods.
        m_imageIndex = (m_imageIndex + 1) % 4;
        break;
    }

    const QString toolTip = toolTipFor(m_state, run, progress(), attention);
    if (toolTip != m_toolTip) {
        m_toolTip = toolTip;
        emit toolTipChanged(toolTip);
    }
    // Carries the time read at the start of the tick, so listeners age their content by the same
    // clock reading as the message.
    emit ticked(current);
}

void KRStatusPresenter::showText(const QString& text)
{
    if (text == m_shownText)
        return;
    // Stored before the signal, so a receiver that calls statusText() gets the new text.
    m_shownText = text;
    emit statusTextChanged(text);
}

void KRStatusPresenter::showIcon(const QString& name)
{
    if (name == m_iconName)
        return;
    m_iconName = name;
    emit iconChanged(name);
}
