/*
 * Queues each notice and works through the queue in sendNext(), which lets one D-Bus call out at a
 * time; both reply handlers clear m_calling and call sendNext() again, even after an error. The
 * first pass asks for the server's capabilities, and the notice waits until that answer is in. Two
 * maps tie ids and profiles together: one finds the id to replace, the other turns a signal back
 * into a profile. A change of the service's owner empties both and makes the next pass ask again.
 */
#include "ui/desktop_notifier.h"

#include "rsync/log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// The key of a click on the notification's body.
const QString defaultKey = QStringLiteral("default");
const QString showKey = QStringLiteral("show");
const QString retryKey = QStringLiteral("retry");
const QString openFolderKey = QStringLiteral("open-folder");

// The urgency hint's "critical": servers keep such a notification and draw it apart.
constexpr uchar criticalUrgency = 2;

} // namespace

QStringList KRDesktopNotifier::actionsFor(const KRResultNotice& notice)
{
    // A choice is reported together with a profile, so a notice without one offers none. A failure
    // gives default, Show, show, Show, retry, Retry now.
    if (notice.profileId.isEmpty())
        return {};
    // "default" is the body; most servers show no button for it, so "Show" is offered as one too.
    QStringList actions { defaultKey, tr("Show"), showKey, tr("Show") };
    if (notice.kind == KRResultNotice::Kind::Failure)
        actions << retryKey << tr("Retry now");
    else if (notice.kind == KRResultNotice::Kind::Download)
        actions << openFolderKey << tr("Open folder");
    return actions;
}

std::optional<KRDesktopNotifier::Action> KRDesktopNotifier::actionOf(const QString& key)
{
    if (key == defaultKey || key == showKey)
        return Action::Show;
    if (key == retryKey)
        return Action::RetryNow;
    if (key == openFolderKey)
        return Action::OpenFolder;
    return std::nullopt;
}

KRDesktopNotifier::KRDesktopNotifier(std::optional<QDBusConnection> bus)
    : m_bus(std::move(bus))
{
}

KRDesktopNotifier::~KRDesktopNotifier() = default;

QDBusConnection& KRDesktopNotifier::bus()
{
    if (!m_bus)
        m_bus = QDBusConnection::sessionBus();
    return *m_bus;
}

void KRDesktopNotifier::notify(const QString& summary, const KRResultNotice& notice)
{
    if (!bus().isConnected()) {
        logOnce(m_toldNoBus, QStringLiteral("No session bus: desktop notifications are not shown"));
        return;
    }
    if (!m_listening) {
        m_listening = true;
        // Subscribed before the first notification goes out, so that no choice is missed.
        bus().connect(
            service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
        bus().connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
            SLOT(onNotificationClosed(uint, uint)));
        // Another server (a desktop restarted, a different notification daemon) knows neither our
        // ids nor has the same capabilities.
        m_watcher = new QDBusServiceWatcher(service, bus(), QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &KRDesktopNotifier::forgetServer);
    }
    m_waiting.push_back({ summary, notice });
    sendNext();
}

void KRDesktopNotifier::sendNext()
{
    // Not a loop: each reply continues the queue. While the capabilities are unknown the front
    // notice stays in place, and the reply to askCapabilities() comes back here to send it.
    if (m_calling || m_waiting.empty())
        return;
    if (!m_serverHasActions) {
        askCapabilities();
        return;
    }
    const Waiting next = std::move(m_waiting.front());
    m_waiting.pop_front();
    send(next);
}

void KRDesktopNotifier::askCapabilities()
{
    m_calling = true;
    auto* watcher = new QDBusPendingCallWatcher(
        bus().asyncCall(QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"))),
        this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QStringList> reply = *finished;
        // A server that cannot say is sent plain notifications.
        m_serverHasActions = !reply.isError() && reply.value().contains(QLatin1String("actions"));
        m_calling = false;
        sendNext();
    });
}

void KRDesktopNotifier::send(const Waiting& waiting)
{
    const KRResultNotice& notice = waiting.notice;
    const bool failure = notice.kind == KRResultNotice::Kind::Failure;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kestrune"));
    if (failure)
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(criticalUrgency));
    // 0 asks for a new notification; another value replaces the one with that id.
    const uint replaces = notice.profileId.isEmpty() ? 0 : m_shownOfProfile.value(notice.profileId, 0);

    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The C++ types written here form the D-Bus signature, so the id has to stay uint and the
    // timeout int. A timeout of 0 means no expiry. m_serverHasActions holds a value because
    // sendNext() checked it.
    call << QStringLiteral("Kestrune") << replaces << QStringLiteral("kestrune") << waiting.summary << notice.text
         << (*m_serverHasActions ? actionsFor(notice) : QStringList()) << hints << (failure ? 0 : resultTimeoutMs);
    m_calling = true;
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    // The profile id is copied into the handler because `waiting` is gone by the time the reply
    // arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, profileId = notice.profileId](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<uint> reply = *finished;
            if (reply.isError()) {
                logOnce(m_toldFailure, QStringLiteral("Desktop notification failed: %1").arg(reply.error().message()));
            } else if (!profileId.isEmpty()) {
                const uint id = reply.value();
                // The old id is removed before the new one is inserted: a server that replaces in
                // place returns the same id, say 7 for 7, and the opposite order would delete the
                // fresh entry.
                m_profileOf.remove(m_shownOfProfile.value(profileId, 0));
                m_shownOfProfile.insert(profileId, id);
                m_profileOf.insert(id, profileId);
            }
            m_calling = false;
            sendNext();
        });
}

void KRDesktopNotifier::onActionInvoked(uint id, const QString& key)
{
    // The signal goes to every client of the server: only our own notifications count.
    const auto profile = m_profileOf.constFind(id);
    if (profile == m_profileOf.constEnd())
        return;
    if (const std::optional<Action> action = actionOf(key))
        emit actionInvoked(*action, *profile);
}

void KRDesktopNotifier::onNotificationClosed(uint id, uint)
{
    // take() yields an empty string for other programs' notifications. The comparison lets a close
    // drop the profile's entry only if it still holds this id.
    const QString profileId = m_profileOf.take(id);
    if (!profileId.isEmpty() && m_shownOfProfile.value(profileId) == id)
        m_shownOfProfile.remove(profileId);
}

void KRDesktopNotifier::forgetServer()
{
    // Back to unknown rather than false, so the next notice asks the new server. Notices still in
    // m_waiting are kept.
    m_serverHasActions.reset();
    m_shownOfProfile.clear();
    m_profileOf.clear();
}

void KRDesktopNotifier::logOnce(bool& told, const QString& text)
{
    // Each cause has its own flag, so a missing bus does not silence a later failed call.
    if (told)
        return;
    told = true;
    RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << text.toStdString();
}
