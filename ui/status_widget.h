// The status display the sync manager drives (KRStatusView): a 40-pixel strip for the bottom of
// the main window with a one-line text and a thin progress bar, and the tray icon with its menu
// and the balloon under it.
//
// One 0.5-second tick ages everything: the strip's text is emptied once it is more than 10 s old
// (the message itself is kept for the hover balloon), the icon shows the state (busy animates at
// two frames a second), and a timed balloon closes 10 s after it opened. The tick changes a widget
// only when what it shows changes, so an idle program does not repaint.
//
// Without a system tray (a desktop without a tray host) there is no icon and no balloon: the
// timed balloons go to desktop notifications instead, and the strip works as always. Every 10 s
// the view looks again, and takes the tray as soon as a tray host has come up.
#pragma once

#include "sync/status_view.h"
#include "ui/balloon.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class KRDesktopNotifier;
class QMenu;
class QSystemTrayIcon;

class KRStatusWidget : public QWidget, public KRStatusView {
    Q_OBJECT
public:
    static constexpr int tickMs = 500;
    static constexpr qint64 messageLifetimeMs = 10000;
    static constexpr qint64 balloonLifetimeMs = 10000;
    static constexpr int stripHeight = 40;
    // Without a tray, how often (in ticks) to look whether a tray host has appeared.
    static constexpr int trayCheckTicks = 20;

    enum class Surface { Automatic, TrayIcon, Notifications };
    struct Options {
        Surface surface = Surface::Automatic;
        // Milliseconds of a monotonic or wall clock; the current time when empty.
        std::function<qint64()> now;
        // The desktop notifications of the no-tray surface; a real one when empty.
        std::shared_ptr<KRDesktopNotifier> notifier;
        // Tests drive tick() themselves.
        bool startTimer = true;
    };

    explicit KRStatusWidget(Options options);
    KRStatusWidget();
    ~KRStatusWidget() override;

    void setTrayMenu(QMenu* menu);

    int getState() const override { return m_state; }
    void setState(int state) override { m_state = state; }
    void setMessage(const QString& message) override;
    void refreshMessage() override;
    void setProgress(double fraction) override;
    void setBalloon(const QString& text) override;

    // The timer's work.
    void tick();

    // The tray icon's mouse: a press closes any balloon and opens the menu; entering shows the
    // last message in a hover balloon, leaving closes a hover balloon (a timed one stays).
    void onMouseDown();
    void onMouseEntered();
    void onMouseExited();

    // What is shown, for the window, the tests and screenshots.
    bool hasTrayIcon() const { return m_tray != nullptr; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    QString iconName() const { return m_iconName; }
    QString statusText() const { return m_shownText; }
    const QString& message() const { return m_message; }
    std::optional<double> progress() const;
    KRBalloon* balloon() const { return m_balloon; }
    bool isTimedBalloon() const { return m_balloon && m_balloonTime.has_value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 now() const;
    void createTrayIcon();
    void createBalloon(const QString& text);
    void closeBalloon();
    void showIcon(const QString& name);
    QRect progressRect() const;
    QRect textRect() const;

    Options m_options;
    QTimer m_timer;
    QString m_message;
    QString m_shownText;
    qint64 m_messageTime = 0;
    int m_state = Idle;
    int m_imageIndex = 0;
    QString m_iconName;
    double m_progress = -1;
    QSystemTrayIcon* m_tray = nullptr;
    QPointer<QMenu> m_menu;
    QPointer<KRBalloon> m_balloon;
    std::optional<qint64> m_balloonTime;
    bool m_hovering = false;
    int m_ticksWithoutTray = 0;
};
