// Desktop notifications through org.freedesktop.Notifications on the session bus: where the
// balloon goes when the desktop has no system tray, or a tray that does not say where its icon is.
//
// A notification about a profile leads somewhere where the server offers actions (its
// capabilities list "actions"): "Show" (also a click on its body), "Retry now" on a failure and
// "Open folder" after a download; the choice comes back as `actionInvoked`. A failure stays until
// the user dismisses it, and each new notification of a profile takes the place of that profile's
// previous one instead of piling up. A server without actions gets the text alone.
//
// Calls are made without waiting, one at a time, in the order they were asked for: the answer to
// one (the id a later one of the same profile replaces) is known before the next goes out. A
// missing service or bus is noted in the log once. Main thread only.
#pragma once

#include "sync/status_view.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>

class QDBusServiceWatcher;

class KRDesktopNotifier : public QObject {
    Q_OBJECT
public:
    enum class Action { Show, RetryNow, OpenFolder };

    // A failure stays; any other notification goes after the balloon's time.
    static constexpr int resultTimeoutMs = 10000;

    // The notification's action list (key, label, key, label…) for a server that has actions.
    static QStringList actionsFor(const KRResultNotice& notice);
    // The action an invoked key stands for; none for a key this program never offers.
    static std::optional<Action> actionOf(const QString& key);

    // Talks to the service on `bus` (the session bus unless given); nothing is sent before the
    // first notification.
    explicit KRDesktopNotifier(std::optional<QDBusConnection> bus = std::nullopt);
    ~KRDesktopNotifier() override;

    // Sends `notice.text` under `summary`.
    virtual void notify(const QString& summary, const KRResultNotice& notice);
    // A message of the program about no profile.
    void notify(const QString& summary, const QString& body) { notify(summary, KRResultNotice(body)); }

signals:
    // The user chose `action` on a notification about the profile `profileId`.
    void actionInvoked(KRDesktopNotifier::Action action, const QString& profileId);

private slots:
    void onActionInvoked(uint id, const QString& key);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Waiting {
        QString summary;
        KRResultNotice notice;
    };

    void sendNext();
    void askCapabilities();
    void send(const Waiting& waiting);
    void forgetServer();
    void logOnce(bool& told, const QString& text);
    QDBusConnection& bus();

    // Taken on first use: a notifier that never sends never touches the session bus.
    std::optional<QDBusConnection> m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_listening = false;
    // What the server can do, once it has answered.
    std::optional<bool> m_serverHasActions;
    // A call is out: the next waits for its answer.
    bool m_calling = false;
    std::deque<Waiting> m_waiting;
    // The profile's notification that is still shown, and the profile of each of ours.
    QHash<QString, uint> m_shownOfProfile;
    QHash<uint, QString> m_profileOf;
    bool m_toldNoBus = false;
    bool m_toldFailure = false;
};
