#include "ui/tray_presence.h"

#include "rsync/log.h"
#include "ui/balloon.h"
#include "ui/desktop_notifier.h"
#include "ui/status_presenter.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolTip>
#include <utility>

namespace {

const QIcon& stateIcon(const QString& name)
{
    // Loaded once per name: a tick that changes the icon must not parse SVG again.
    static QHash<QString, QIcon> icons;
    auto found = icons.find(name);
    if (found == icons.end())
        found = icons.insert(name, QIcon(QStringLiteral(":/icons/%1.svg").arg(name)));
    return *found;
}

} // namespace

KRTrayPresence::Results KRTrayPresence::resultsFor(bool hasIcon, bool wayland, bool placeKnown, int ticksSinceIcon)
{
    if (!hasIcon || wayland)
        return Results::Notifications;
    if (placeKnown)
        return Results::Balloon;
    return ticksSinceIcon >= placementTicks ? Results::Notifications : Results::Undecided;
}

KRTrayPresence::KRTrayPresence(KRStatusPresenter& presenter)
    : KRTrayPresence(presenter, Options {})
{
}

KRTrayPresence::KRTrayPresence(KRStatusPresenter& presenter, Options options)
    : m_presenter(presenter)
    , m_options(std::move(options))
{
    if (!m_options.notifier)
        m_options.notifier = std::make_shared<KRDesktopNotifier>();
    connect(m_options.notifier.get(), &KRDesktopNotifier::actionInvoked, this, &KRTrayPresence::actionRequested);
    const QString platform = m_options.platform.isEmpty() ? QGuiApplication::platformName() : m_options.platform;
    m_wayland = platform.startsWith(QLatin1String("wayland"));

    connect(&m_presenter, &KRStatusPresenter::balloonRequested, this, &KRTrayPresence::showResult);
    connect(&m_presenter, &KRStatusPresenter::ticked, this, &KRTrayPresence::tick);
    connect(&m_presenter, &KRStatusPresenter::iconChanged, this, [this](const QString& name) {
        if (m_tray)
            m_tray->setIcon(stateIcon(name));
    });
    connect(&m_presenter, &KRStatusPresenter::toolTipChanged, this, [this](const QString& text) {
        if (m_tray && !m_balloon)
            m_tray->setToolTip(text);
    });

    if (m_options.surface == Surface::TrayIcon
        || (m_options.surface == Surface::Automatic && QSystemTrayIcon::isSystemTrayAvailable())) {
        createTrayIcon();
    } else {
        m_results = Results::Notifications;
        RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << "No system tray: results are shown as desktop notifications, "
                                                  "start Kestrune again to show its window";
    }
}

KRTrayPresence::~KRTrayPresence()
{
    closeBalloon();
}

void KRTrayPresence::createTrayIcon()
{
    m_tray = new QSystemTrayIcon(this);
    m_tray->setToolTip(m_presenter.toolTip());
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            onMouseDown();
        else if (reason == QSystemTrayIcon::Context)
            closeBalloon();
    });
    m_tray->setIcon(stateIcon(m_presenter.iconName()));
    if (m_menu)
        m_tray->setContextMenu(m_menu);
    m_tray->show();
    m_ticksWithIcon = 0;
    m_results = Results::Undecided;
    decideResults();
}

void KRTrayPresence::setTrayMenu(QMenu* menu)
{
    m_menu = menu;
    if (!menu)
        return;
    // Whichever way the menu opens (a click, or the tray's own context menu), no balloon covers it;
    // a result that came meanwhile shows when it closes.
    connect(menu, &QMenu::aboutToShow, this, &KRTrayPresence::closeBalloon, Qt::UniqueConnection);
    connect(menu, &QMenu::aboutToHide, this, &KRTrayPresence::showWaitingResult, Qt::UniqueConnection);
    if (m_tray)
        m_tray->setContextMenu(menu);
}

QRect KRTrayPresence::iconPlace() const
{
    if (!m_tray)
        return QRect();
    const QRect icon = m_options.iconGeometry ? m_options.iconGeometry() : m_tray->geometry();
    // A StatusNotifierItem tray reports no place at all; a place off every screen is no better.
    // An XEmbed icon that the tray has not taken in yet is a window of its own at the origin of
    // the screen: not a place either.
    if (icon.isEmpty() || icon.topLeft() == QPoint(0, 0) || !QGuiApplication::screenAt(icon.center()))
        return QRect();
    return icon;
}

void KRTrayPresence::decideResults()
{
    if (m_results != Results::Undecided)
        return;
    m_results = resultsFor(m_tray != nullptr, m_wayland, !iconPlace().isEmpty(), m_ticksWithIcon);
    if (m_results == Results::Balloon) {
        RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << "System tray found: results are shown in a balloon under the icon";
    } else if (m_results == Results::Notifications) {
        RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE")
            << "Results are shown as desktop notifications: the tray does not say where its icon is";
    }
}

void KRTrayPresence::showResult(const KRResultNotice& notice, qint64 at)
{
    decideResults();
    // A tray that has gone away since leaves no place either.
    if (m_results != Results::Balloon || iconPlace().isEmpty()) {
        m_options.notifier->notify(QStringLiteral("Kestrune"), notice);
        return;
    }
    if (menuIsOpen()) {
        m_waitingResult = notice;
        return;
    }
    createBalloon(notice.text, notice.profileId);
    m_balloonTime = at;
}

void KRTrayPresence::showWaitingResult()
{
    if (!m_waitingResult)
        return;
    const KRResultNotice notice = *std::exchange(m_waitingResult, std::nullopt);
    // Its ten seconds start now; the menu is closing, not closed yet.
    createBalloon(notice.text, notice.profileId);
    m_balloonTime = m_presenter.now();
}

void KRTrayPresence::tick(qint64 now)
{
    if (m_balloonTime && now - *m_balloonTime > balloonLifetimeMs)
        closeBalloon();
    if (!m_balloon)
        m_balloonTime.reset();

    // A tray host that starts after the program (a panel coming up late at log-in) is picked up.
    if (!m_tray && m_options.surface == Surface::Automatic && ++m_ticksWithoutTray % trayCheckTicks == 0
        && QSystemTrayIcon::isSystemTrayAvailable()) {
        createTrayIcon();
    }
    if (m_tray && m_results == Results::Undecided) {
        ++m_ticksWithIcon;
        decideResults();
    }

    // The tray protocol reports clicks but not the pointer passing over the icon: look where it is.
    if (m_tray && m_tray->isVisible() && m_results == Results::Balloon) {
        const QRect icon = iconPlace();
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

void KRTrayPresence::onMouseDown()
{
    // The pointer is over the icon: a tick noticing it later must not count as entering.
    m_hovering = m_tray != nullptr;
    closeBalloon();
    if (!m_menu)
        return;
    const QRect icon = m_results == Results::Balloon ? iconPlace() : QRect();
    m_menu->popup(icon.isEmpty() ? QCursor::pos() : QPoint(icon.left(), icon.bottom() + 1));
}

void KRTrayPresence::onMouseEntered()
{
    if (m_tray && m_results == Results::Balloon && !m_presenter.message().isEmpty() && !m_balloon && !menuIsOpen())
        createBalloon(m_presenter.message());
}

void KRTrayPresence::onMouseExited()
{
    if (m_balloon && !m_balloonTime)
        closeBalloon();
}

bool KRTrayPresence::menuIsOpen() const
{
    return m_menu && m_menu->isVisible();
}

void KRTrayPresence::createBalloon(const QString& text, const QString& profileId)
{
    closeBalloon();
    // The tool tip would open over the balloon, both hanging under the icon: the balloon takes
    // its place while it shows.
    m_tray->setToolTip(QString());
    QToolTip::hideText();
    m_balloon = new KRBalloon(text);
    // A click on a result does what a notification's body does: it shows the profile.
    if (!profileId.isEmpty())
        m_balloon->setCursor(Qt::PointingHandCursor);
    connect(m_balloon, &KRBalloon::clicked, this, [this, profileId] {
        closeBalloon();
        if (!profileId.isEmpty())
            emit actionRequested(KRDesktopNotifier::Action::Show, profileId);
    });
    m_balloon->showUnder(iconPlace());
}

void KRTrayPresence::closeBalloon()
{
    if (m_balloon) {
        m_balloon->close();
        if (m_tray)
            m_tray->setToolTip(m_presenter.toolTip());
    }
    m_balloon = nullptr;
    m_balloonTime.reset();
}
