// The program in the system tray: the icon with the presenter's state and tool tip, its menu, the
// balloon under it (a result for 10 s, or the last message while the pointer is over the icon;
// never over the open menu), and the desktop notifications that take the results where a balloon
// has no place.
//
// A balloon needs the icon's place on the screen. An XEmbed tray (trayer, and the trays of older
// panels) tells it; a StatusNotifierItem tray (KDE Plasma, Xfce) and every Wayland session do
// not. Results therefore go to a balloon only once the icon's place is known, and to desktop
// notifications where it stays unknown (or where there is no tray at all); the log says once
// which of the two the session uses. Without a tray the view looks again every 10 s and takes the
// tray as soon as a tray host has come up.
//
// What the user chooses from a result (a click on its balloon, an action of a notification) comes
// out as `actionRequested`.
//
// It ages on the presenter's tick (no timer of its own). Main thread only.
#pragma once

#include "ui/balloon.h"
#include "ui/desktop_notifier.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>

class KRStatusPresenter;
class QMenu;
class QSystemTrayIcon;

class KRTrayPresence : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 balloonLifetimeMs = 10000;
    // Without a tray, how often (in ticks) to look whether a tray host has appeared.
    static constexpr int trayCheckTicks = 20;
    // How long (in ticks) a new icon may take to be placed in an XEmbed tray before its place
    // counts as unknown.
    static constexpr int placementTicks = 6;

    enum class Surface { Automatic, TrayIcon, Notifications };
    // Where results are shown.
    enum class Results { Undecided, Balloon, Notifications };

    struct Options {
        Surface surface = Surface::Automatic;
        // The desktop notifications; a real one when empty.
        std::shared_ptr<KRDesktopNotifier> notifier;
        // The icon's place on the screen, empty while unknown; QSystemTrayIcon::geometry() when
        // unset.
        std::function<QRect()> iconGeometry;
        // The windowing system; QGuiApplication::platformName() when empty.
        QString platform;
    };

    // Where results go: a balloon needs an icon with a known place, and no Wayland session gives
    // one. Undecided while a new icon may still be placed.
    static Results resultsFor(bool hasIcon, bool wayland, bool placeKnown, int ticksSinceIcon);

    // `presenter` must outlive the tray presence.
    KRTrayPresence(KRStatusPresenter& presenter, Options options);
    explicit KRTrayPresence(KRStatusPresenter& presenter);
    ~KRTrayPresence() override;

    void setTrayMenu(QMenu* menu);

    // Whether the program has an icon in a tray (the window's close then keeps it running).
    bool hasTray() const { return m_tray != nullptr; }
    // The desktop notifications this presence sends to; other notices of the program go there too.
    KRDesktopNotifier& notifier() const { return *m_options.notifier; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    Results results() const { return m_results; }
    KRBalloon* balloon() const { return m_balloon; }
    bool isTimedBalloon() const { return m_balloon && m_balloonTime.has_value(); }

    // A result: a balloon for 10 s (once the menu has closed), or a desktop notification.
    void showResult(const KRResultNotice& notice, qint64 at);
    // The presenter's tick.
    void tick(qint64 now);

    // The tray icon's mouse: a press closes any balloon and opens the menu; entering shows the
    // last message in a hover balloon (never over the open menu), leaving closes a hover balloon
    // (a timed one stays).
    void onMouseDown();
    void onMouseEntered();
    void onMouseExited();

signals:
    // From a result about the profile `profileId`: a click on its balloon shows the profile, a
    // notification's action does what it says.
    void actionRequested(KRDesktopNotifier::Action action, const QString& profileId);

private:
    void createTrayIcon();
    QRect iconPlace() const;
    void decideResults();
    // `profileId`: the profile a click on the balloon shows; none for empty.
    void createBalloon(const QString& text, const QString& profileId = {});
    void closeBalloon();
    void showWaitingResult();
    bool menuIsOpen() const;

    KRStatusPresenter& m_presenter;
    Options m_options;
    bool m_wayland = false;
    QSystemTrayIcon* m_tray = nullptr;
    QPointer<QMenu> m_menu;
    QPointer<KRBalloon> m_balloon;
    std::optional<qint64> m_balloonTime;
    // A result that came while the menu was open.
    std::optional<KRResultNotice> m_waitingResult;
    bool m_hovering = false;
    int m_ticksWithoutTray = 0;
    int m_ticksWithIcon = 0;
    Results m_results = Results::Undecided;
};
