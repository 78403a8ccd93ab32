/*
 * Turns a state, a message, a progress value and balloon texts into a painted strip, a tray icon
 * and balloons or desktop notifications. The setters store what they are given, and tick() later
 * compares it with the clock and the pointer to age the text, pick the icon, close balloons and
 * detect hovering. Timed and hover balloons share one pointer; m_balloonTime tells them apart,
 * being set for a timed balloon and empty for a hover one.
 */
#include "ui/status_widget.h"

#include "rsync/log.h"
#include "ui/desktop_notifier.h"

#include <QCursor>
#include <QDateTime>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

namespace {

const QString busyImages[4] = { QStringLiteral("state_busy_1"), QStringLiteral("state_busy_2"),
    QStringLiteral("state_busy_3"), QStringLiteral("state_busy_4") };

const QIcon& stateIcon(const QString& name)
{
    // Loaded once per name: a tick that changes the icon must not parse SVG again.
    static QHash<QString, QIcon> icons;
    auto found = icons.find(name);
    if (found == icons.end())
        found = icons.insert(name, QIcon(QStringLiteral(":/icons/%1.svg").arg(name)));
    // The reference points into the hash, and a later insertion may move the entries, so use it at
    // once instead of keeping it.
    return *found;
}

} // namespace

KRStatusWidget::KRStatusWidget()
    : KRStatusWidget(Options {})
{
}

KRStatusWidget::KRStatusWidget(Options options)
    : m_options(std::move(options))
{
    setObjectName(QStringLiteral("KestruneStatusStrip"));
    setFixedHeight(stripHeight);
    setMinimumWidth(200);
    // setBalloon() calls the notifier unchecked when there is no tray, so one has to exist from
    // here on.
    if (!m_options.notifier)
        m_options.notifier = std::make_shared<KRDesktopNotifier>();
    m_messageTime = now();
    // Set before createTrayIcon(), which takes the first icon from this name.
    m_iconName = QStringLiteral("state_free");

    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    // TrayIcon creates the icon even when no tray is reported, Automatic only when one is, and
    // Notifications not at all.
    if (m_options.surface == Surface::TrayIcon || (m_options.surface == Surface::Automatic && trayAvailable))
        createTrayIcon();
    if (m_options.surface == Surface::Automatic) {
        if (trayAvailable) {
            RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE")
                << "System tray found: results are shown in a balloon under the icon";
        } else {
            RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << "No system tray: results are shown as desktop notifications, "
                                                      "start Kestrune again to show its window";
        }
    }

    connect(&m_timer, &QTimer::timeout, this, &KRStatusWidget::tick);
    if (m_options.startTimer)
        m_timer.start(tickMs);
}

KRStatusWidget::~KRStatusWidget()
{
    // The balloon is not given this widget as its parent, so it has to be closed here.
    closeBalloon();
}

qint64 KRStatusWidget::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentMSecsSinceEpoch();
}

void KRStatusWidget::createTrayIcon()
{
    m_tray = new QSystemTrayIcon(this);
    m_tray->setToolTip(QString());
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            onMouseDown();
        else if (reason == QSystemTrayIcon::Context)
            closeBalloon();
    });
    m_tray->setIcon(stateIcon(m_iconName));
    // The menu may have been set before the icon existed, as when a tray host turns up late.
    if (m_menu)
        m_tray->setContextMenu(m_menu);
    m_tray->show();
}

void KRStatusWidget::setTrayMenu(QMenu* menu)
{
    m_menu = menu;
    if (m_tray)
        m_tray->setContextMenu(menu);
}

void KRStatusWidget::setMessage(const QString& message)
{
    m_message = message;
    m_messageTime = now();
    // Repeating a message renews its time without a repaint. Once the text has expired,
    // m_shownText is empty, so the same message differs from it and appears again.
    if (m_shownText != message) {
        m_shownText = message;
        update(textRect());
    }
}

void KRStatusWidget::refreshMessage()
{
    // Extends the life of a text still on show; one that has already expired stays cleared.
    m_messageTime = now();
}

void KRStatusWidget::setProgress(double fraction)
{
    // Brings the value to -1 or the range 0 to 1: -0.3 becomes -1 and 1.7 becomes 1. Equal values
    // then compare equal below and cost no repaint.
    const double value = fraction < 0 ? -1 : std::min(fraction, 1.0);
    if (value == m_progress)
        return;
    m_progress = value;
    update(progressRect());
}

std::optional<double> KRStatusWidget::progress() const
{
    if (m_progress < 0)
        return std::nullopt;
    return m_progress;
}

void KRStatusWidget::setBalloon(const QString& text)
{
    if (!m_tray) {
        m_options.notifier->notify(QStringLiteral("Kestrune"), text);
        return;
    }
    createBalloon(text);
    // Has to follow createBalloon(), which clears the time while closing the previous balloon.
    m_balloonTime = now();
}

void KRStatusWidget::tick()
{
    const qint64 current = now();
    // The comparison is strict: a message set at 0 survives a tick at 10000 and goes at 10500.
    if (current - m_messageTime > messageLifetimeMs && !m_shownText.isEmpty()) {
        m_shownText.clear();
        update(textRect());
    }

    switch (m_state) {
    case Error:
        showIcon(QStringLiteral("state_error"));
        break;
    case Idle:
        showIcon(QStringLiteral("state_free"));
        break;
    case Scheduled:
        // A still first frame; m_imageIndex is left alone, so the animation later resumes where it
        // stopped.
        showIcon(busyImages[0]);
        break;
    // Any other state counts as busy and steps through the frames 0, 1, 2, 3, 0.
    default:
        showIcon(busyImages[m_imageIndex]);
        m_imageIndex = (m_imageIndex + 1) % 4;
        break;
    }

    if (m_balloonTime && current - *m_balloonTime > balloonLifetimeMs)
        closeBalloon();
    // The guarded pointer becomes null when the balloon is deleted elsewhere; its time must not
    // outlive it.
    if (!m_balloon)
        m_balloonTime.reset();

    // A tray host that starts after the program (a panel coming up late at log-in) is picked up.
    if (!m_tray && m_options.surface == Surface::Automatic && ++m_ticksWithoutTray % trayCheckTicks == 0
        && QSystemTrayIcon::isSystemTrayAvailable()) {
        RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << "System tray found: results are shown in a balloon under the icon";
        createTrayIcon();
    }

    // The tray protocol reports clicks but not the pointer passing over the icon: look where it is.
    if (m_tray && m_tray->isVisible()) {
        const QRect icon = m_tray->geometry();
        // An empty rectangle means the icon's place is unknown, and then the pointer counts as
        // outside.
        const bool inside = !icon.isEmpty() && icon.contains(QCursor::pos());
        if (inside != m_hovering) {
            m_hovering = inside;
            if (inside)
                onMouseEntered();
            else
                onMouseExited();
        }
    }
}

void KRStatusWidget::onMouseDown()
{
    // The pointer is over the icon: a tick noticing it later must not count as entering and open
    // a hover balloon over the menu.
    m_hovering = m_tray != nullptr;
    closeBalloon();
    if (!m_menu)
        return;
    // With no usable icon rectangle the menu opens at the pointer, otherwise just below the icon's
    // left edge.
    const QRect icon = m_tray ? m_tray->geometry() : QRect();
    m_menu->popup(icon.isEmpty() ? QCursor::pos() : QPoint(icon.left(), icon.bottom() + 1));
}

void KRStatusWidget::onMouseEntered()
{
    // An open balloon is left alone, so hovering does not replace a timed one or cut its time
    // short.
    if (m_tray && !m_message.isEmpty() && !m_balloon)
        createBalloon(m_message);
}

void KRStatusWidget::onMouseExited()
{
    if (m_balloon && !m_balloonTime)
        closeBalloon();
}

void KRStatusWidget::createBalloon(const QString& text)
{
    // Closing first keeps it to one balloon and clears the time, so the new one counts as a hover
    // balloon until setBalloon() stamps it.
    closeBalloon();
    const QRect icon = m_tray ? m_tray->geometry() : QRect();
    m_balloon = new KRBalloon(text);
    m_balloon->showUnder(icon);
}

void KRStatusWidget::closeBalloon()
{
    if (m_balloon)
        m_balloon->close();
    m_balloon = nullptr;
    m_balloonTime.reset();
}

void KRStatusWidget::showIcon(const QString& name)
{
    if (name == m_iconName)
        return;
    // The name is kept even without a tray, so an icon created later starts with the current
    // state.
    m_iconName = name;
    if (m_tray)
        m_tray->setIcon(stateIcon(name));
}

QRect KRStatusWidget::textRect() const
{
    return QRect(5, 10, width() - 10, 20);
}

QRect KRStatusWidget::progressRect() const
{
    return QRect(5, height() - 10, width() - 10, 3);
}

void KRStatusWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(textRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        fontMetrics().elidedText(m_shownText, Qt::ElideMiddle, textRect().width()));
    if (m_progress < 0)
        return;
    const QRect bar = progressRect();
    painter.fillRect(bar, QColor(200, 200, 200));
    painter.fillRect(
        QRect(bar.left(), bar.top(), std::lround(bar.width() * m_progress), bar.height()), QColor(0x1e, 0x88, 0xe5));
}
