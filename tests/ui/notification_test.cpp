// Desktop notifications against a notification service: a small org.freedesktop.Notifications on
// the private session bus that the test runs in (private_bus.sh), on a connection of its own, that
// records every Notify call and invokes actions as a user's click does. The runs are real: the
// rsync daemon serves the profiles' downloads.
#include "offscreen_application.h"
#include "profiles/profile.h"
#include "profiles/settings_store.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"
#include "sync/sync_fixture.h"
#include "sync/sync_manager.h"
#include "ui/desktop_notifier.h"
#include "ui/profile/profile_controller.h"
#include "ui/status_presenter.h"
#include "ui/tray_presence.h"
#include "ui/window_controller.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QUrl>
#include <QVariantMap>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace kestrune::test;

// The same string serves as bus name and as interface name in the signals below.
const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString servicePath = QStringLiteral("/org/freedesktop/Notifications");

// Plays the server's side within the test process. Its slots are exported as D-Bus methods under
// the interface name given by Q_CLASSINFO, and they run when the event loop handles the incoming
// call. Tests must therefore wait before they look at calls.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString application;
        // 0 asks for a new notification; any other value is the id of the one to replace.
        uint replaces = 0;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        // What the service answered.
        uint id = 0;

        // The keys of the action list (key, label, key, label…).
        QStringList actionKeys() const
        {
            QStringList keys;
            // The list alternates key and label. A key without a label at the end is left out,
            // which is why the first test also compares the list's size with twice the number of
            // keys.
            for (qsizetype i = 0; i + 1 < actions.size(); i += 2)
                keys << actions[i];
            return keys;
        }
        // -1 means that the hint was not sent, which keeps it apart from a real urgency of 0.
        int urgency() const { return hints.contains(QStringLiteral("urgency")) ? hints.value("urgency").toInt() : -1; }
    };

    explicit NotificationService(QStringList capabilities)
        : m_capabilities(std::move(capabilities))
        , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-service")))
    {
        // The object is registered before the name, so whoever sees the name on the bus can
        // already call Notify.
        m_bus.registerObject(servicePath, this, QDBusConnection::ExportAllSlots);
        m_bus.registerService(serviceName);
    }
    ~NotificationService() override
    {
        // The name is given up first, so no new caller is led to an object that is about to
        // vanish. The next service in this process can then claim it.
        m_bus.unregisterService(serviceName);
        m_bus.unregisterObject(servicePath);
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-service"));
    }
    bool registered() const { return m_bus.isConnected() && m_bus.interface()->isServiceRegistered(serviceName); }

    // The user clicks `key` on the notification `id`; the server then closes it, as most servers
    // do, or keeps it (a resident notification).
    void invoke(uint id, const QString& key, bool thenClose = true)
    {
        // The action goes out before the closing, so the notification is still open when the
        // program hears of the choice.
        emitSignal(QStringLiteral("ActionInvoked"), { id, key });
        if (thenClose)
            close(id);
    }
    // The user dismisses the notification `id`.
    void close(uint id) { emitSignal(QStringLiteral("NotificationClosed"), { id, 2u }); }

    QList<Call> calls;

public slots:
    QStringList GetCapabilities() { return m_capabilities; }
    uint Notify(const QString& application, uint replaces, const QString&, const QString& summary, const QString& body,
        const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        // A replacement keeps its id and a new notification gets the next number, starting at 1
        // because 0 means none. Calls replacing 0, 0 and 1 are answered with 1, 2 and 1.
        const uint id = replaces != 0 ? replaces : ++m_lastId;
        calls.append({ application, replaces, summary, body, actions, hints, timeout, id });
        return id;
    }

private:
    void emitSignal(const QString& name, const QVariantList& arguments)
    {
        QDBusMessage signal = QDBusMessage::createSignal(servicePath, serviceName, name);
        // The argument types form the D-Bus signature, so ids must be passed as uint. With an int
        // the signal would not match a slot that takes uint.
        signal.setArguments(arguments);
        m_bus.send(signal);
    }

    QStringList m_capabilities;
    QDBusConnection m_bus;
    uint m_lastId = 0;
};

// Sees the service's signals on the program's own connection: once it has, so has the notifier.
class SignalWatch : public QObject {
    Q_OBJECT
public:
    SignalWatch()
    {
        // Listens on the shared session connection, not on the service's own, so the signal has
        // really crossed the bus when the count rises.
        QDBusConnection::sessionBus().connect(serviceName, servicePath, serviceName,
            QStringLiteral("NotificationClosed"), this, SLOT(closed(uint, uint)));
    }
    int closedCount = 0;
public slots:
    void closed(uint, uint) { ++closedCount; }
};

void requireBus()
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside a private session bus (private_bus.sh)";
}

// Sends four notices to a server with actions and again to one without. The offered actions depend
// on the server, while text, timeout and urgency must be the same in both rounds.
TEST(Notifications, EachKindOfResultOffersWhatItLeadsToWhereTheServerHasActions)
{
    requireBus();
    using Kind = KRResultNotice::Kind;
    // "default" is the key of a click on the notification itself, "show" that of a button. Both
    // are offered whenever the notice belongs to a profile.
    const QStringList show { "default", "show" };
    struct Case {
        const char* name;
        KRResultNotice notice;
        // With a server that lists "actions".
        QStringList actions;
        // 0 keeps the notification until the user dismisses it, which is expected of a failure
        // alone.
        int timeout;
        int urgency;
    };
    const Case cases[] = {
        { "a failure can be tried again and stays", { "Photos: auth failed", "1", Kind::Failure },
            show + QStringList { "retry" }, 0, 2 },
        { "a download's folder can be opened", { "Downloaded 'a.jpg'", "2", Kind::Download },
            show + QStringList { "open-folder" }, KRDesktopNotifier::resultTimeoutMs, -1 },
        { "a cancelled run shows its profile", { "Operation cancelled", "3", Kind::Other }, show,
            KRDesktopNotifier::resultTimeoutMs, -1 },
        { "a message about no profile leads nowhere", { "Kestrune keeps running" }, {},
            KRDesktopNotifier::resultTimeoutMs, -1 },
    };
    for (const bool withActions : { true, false }) {
        SCOPED_TRACE(withActions ? "a server with actions" : "a server without actions");
        // Each round has a service of its own, which frees the bus name when the round ends. The
        // notifier is declared after it and so goes first.
        NotificationService service(
            withActions ? QStringList { "body", "actions" } : QStringList { "body", "body-markup" });
        ASSERT_TRUE(service.registered());
        KRDesktopNotifier notifier;
        for (const Case& c : cases)
            notifier.notify(QStringLiteral("Kestrune"), c.notice);
        // The exact count also makes the indexing below valid, and the calls arrive in the order
        // of the table.
        ASSERT_TRUE(waitUntil([&] { return service.calls.size() == qsizetype(std::size(cases)); }, 10000));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            const NotificationService::Call& call = service.calls[i];
            EXPECT_EQ(call.application, QStringLiteral("Kestrune"));
            EXPECT_EQ(call.body, cases[i].notice.text);
            EXPECT_EQ(call.actionKeys(), withActions ? cases[i].actions : QStringList());
            EXPECT_EQ(call.actions.size(), call.actionKeys().size() * 2) << "every action has a label";
            EXPECT_EQ(call.timeout, cases[i].timeout);
            EXPECT_EQ(call.urgency(), cases[i].urgency);
        }
    }
}

TEST(Notifications, AProfilesNewResultTakesThePlaceOfItsShownOne)
{
    requireBus();
    NotificationService service({ "actions" });
    KRDesktopNotifier notifier;
    SignalWatch watch;
    using Kind = KRResultNotice::Kind;
    // Sent at once, as results can come: each still knows the id it replaces.
    notifier.notify(QStringLiteral("Kestrune"), { "Photos: refused", "1", Kind::Failure });
    // The test does not wait for the service's answers between these calls. The third notice must
    // still carry the id given to the first, although it is requested before the test has seen any
    // answer.
    notifier.notify(QStringLiteral("Kestrune"), { "Downloaded 'a'", "2", Kind::Download });
    notifier.notify(QStringLiteral("Kestrune"), { "Uploaded 'b'", "1", Kind::Other });
    notifier.notify(QStringLiteral("Kestrune"), QStringLiteral("Kestrune keeps running"));
    notifier.notify(QStringLiteral("Kestrune"), QStringLiteral("Kestrune keeps running"));
    ASSERT_TRUE(waitUntil([&] { return service.calls.size() == 5; }, 10000));
    EXPECT_EQ(service.calls[0].replaces, 0u);
    EXPECT_EQ(service.calls[1].replaces, 0u) << "another profile's result is a notification of its own";
    // Both belong to profile "1". The service's answers are 1, 2, 1, 3 and 4: the third call
    // reuses the first id, and the two messages without a profile get numbers of their own.
    EXPECT_EQ(service.calls[2].replaces, service.calls[0].id);
    EXPECT_EQ(service.calls[3].replaces, 0u);
    EXPECT_EQ(service.calls[4].replaces, 0u) << "messages about no profile replace nothing";

    // Dismissed by the user: the profile's next result is new, not the replacement of a closed one.
    service.close(service.calls[1].id);
    ASSERT_TRUE(waitUntil([&] { return watch.closedCount == 1; }, 10000));
    // The watch and the notifier receive the same signal separately. This lets the notifier's
    // handling run as well, should the watch have been served first.
    QCoreApplication::processEvents();
    notifier.notify(QStringLiteral("Kestrune"), { "Downloaded 'c'", "2", Kind::Download });
    ASSERT_TRUE(waitUntil([&] { return service.calls.size() == 6; }, 10000));
    // Profile "2" had id 2 until it was closed. Sending that id again would ask the server to
    // replace something no longer shown.
    EXPECT_EQ(service.calls[5].replaces, 0u);
}

TEST(Notifications, OnlyOurOwnNotificationsActionsAreTaken)
{
    requireBus();
    NotificationService service({ "actions" });
    KRDesktopNotifier notifier;
    QList<std::pair<KRDesktopNotifier::Action, QString>> chosen;
    QObject::connect(
        &notifier, &KRDesktopNotifier::actionInvoked, [&](KRDesktopNotifier::Action action, const QString& profileId) {
            chosen.append({ action, profileId });
        });
    notifier.notify(QStringLiteral("Kestrune"), { "Photos: refused", "7", KRResultNotice::Kind::Failure });
    ASSERT_TRUE(waitUntil([&] { return service.calls.size() == 1; }, 10000));
    const uint ours = service.calls[0].id;
    // Another program's notification, and a key we never offered: both go by.
    service.invoke(ours + 100, QStringLiteral("default"));
    // Kept open, so that the "retry" that follows still refers to a notification that is on
    // display.
    service.invoke(ours, QStringLiteral("inline-reply"), false);
    service.invoke(ours, QStringLiteral("retry"));
    // Signals from one connection arrive in the order sent. Once "retry" has come through, the two
    // before it have been dealt with, so a list with a single entry proves that they were ignored.
    ASSERT_TRUE(waitUntil([&] { return !chosen.isEmpty(); }, 10000));
    EXPECT_EQ(chosen,
        (QList<std::pair<KRDesktopNotifier::Action, QString>> {
            { KRDesktopNotifier::Action::RetryNow, QStringLiteral("7") } }));
}

// The program with two download profiles against the real daemon, its results going to the
// recording service; what the user chooses on them comes back to the profile.
class NotificationActions : public ::testing::Test {
protected:
    // The settings must be complete before the delegate is created and launched, as its profiles
    // come from them. The service is a member and so is already on the bus when the notifier is
    // made.
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        requireBus();
        daemon = std::make_unique<RsyncDaemon>(std::vector<DaemonModule> { { "photos" } });
        writeFile(daemon->modulePath("photos") + "/a.jpg", "jpeg");
        // Removes what an earlier test saved, through a temporary store that is gone before the
        // new one below is opened.
        QFile::remove(KRSettingsStore().fileName());
        local = std::make_unique<TempDir>("kestrune-notify");
        KRSettingsStore store;
        // Each profile gets a local folder named after its id. Only the path is stored and the
        // folder is not created, so a later test can take its absence as proof that the profile
        // never ran.
        for (const char* id : { "1", "2" }) {
            store.setDictionary(QStringLiteral("Profile_") + QLatin1String(id),
                { { QStringLiteral("LocalDir"), QString::fromStdString(*local / id) },
                    { QStringLiteral("Mode"), KRProfile::Download }, { QStringLiteral("UsingSSH"), false },
                    { QStringLiteral("Server"), QStringLiteral("127.0.0.1") },
                    { QStringLiteral("RemoteDir"), QStringLiteral("photos") } });
        }
        // The ids in this list, separated by spaces, must match the endings of the "Profile_" keys
        // written above.
        store.setString(QStringLiteral("Profiles"), QStringLiteral(" 1 2"));

        KRAppDelegate::Options options;
        options.alerts = &alerts;
        // A request to quit does nothing, so it cannot end the test program.
        options.terminate = [] {};
        // The offscreen platform has no tray: the tray presence picks notifications by itself.
        options.tray.surface = KRTrayPresence::Surface::Automatic;
        options.tray.notifier = std::make_shared<KRDesktopNotifier>();
        options.openFolder = [this](const QUrl& folder) { openedFolders << folder; };
        options.sync.power = std::make_unique<RecordingPowerLock>();
        // A connection name that was never opened gives a disconnected bus, so no shutdown signal
        // of the machine can reach the test.
        options.sync.shutdown = std::make_unique<KRShutdownWatcher>(QDBusConnection(QStringLiteral("none")));
        delegate = std::make_unique<KRAppDelegate>(std::move(options));
        delegate->applicationDidFinishLaunching(false);
        // The tests below wait for calls to the service, which come only if results go to
        // notifications. A different choice stops the set-up here rather than in a long timeout.
        ASSERT_EQ(delegate->trayPresence().results(), KRTrayPresence::Results::Notifications);
        // The daemon's port is known only at run time, so it is set on the loaded profiles instead
        // of being stored with the settings.
        for (const auto& profile : delegate->profiles())
            profile->setD_port(daemon->port());
        QObject::connect(&delegate->syncManager(), &KRSyncManager::taskFinished,
            [this](const QString& messageID) { outcomes << messageID; });
    }
    // The delegate's callbacks write to outcomes and openedFolders, which are declared after it
    // and would be destroyed before it. Resetting it here ends the callbacks while those lists
    // still exist.
    void TearDown() override { delegate.reset(); }

    // The index counts from 0, so profile(1) is the one with id "2".
    KRProfile& profile(int index) { return *delegate->profiles()[index]; }

    // Waits for the next notification and returns it.
    NotificationService::Call nextNotification()
    {
        // Only calls that arrive after this point count, so this must follow the triggering step
        // directly, with no event processing in between. On a timeout the test is marked as failed
        // and an empty Call with id 0 is returned.
        const qsizetype before = service.calls.size();
        EXPECT_TRUE(waitUntil([&] { return service.calls.size() > before; }, 30000));
        return service.calls.size() > before ? service.calls.last() : NotificationService::Call {};
    }

    // Records messages instead of opening a dialog, and answers every question with the second
    // button, so nothing waits for a user.
    class Alerts : public KRAlertPresenter {
    public:
        void showAlert(const QString& message, const QString&) override { shown << message; }
        int ask(const KRQuestion&) override { return secondButton; }
        QStringList shown;
    } alerts;
    NotificationService service { { "actions", "body" } };
    std::unique_ptr<RsyncDaemon> daemon;
    std::unique_ptr<TempDir> local;
    std::unique_ptr<KRAppDelegate> delegate;
    QStringList outcomes;
    QList<QUrl> openedFolders;
};

TEST_F(NotificationActions, RetryNowRunsAFailedProfileAgainAndItsResultReplacesTheFailure)
{
    // A module the daemon does not have: a final failure, not one tried again by itself.
    profile(1).setD_remoteDir(QStringLiteral("albums"));
    // The call returns once the run is started. Its result comes later as a notification, which
    // the next line waits for.
    ASSERT_TRUE(delegate->profileController().startProfile(profile(1)));
    const NotificationService::Call failure = nextNotification();
    ASSERT_EQ(outcomes, QStringList { "RSYNCD_ERROR" });
    EXPECT_TRUE(failure.body.startsWith(QStringLiteral("2: "))) << failure.body.toStdString();
    EXPECT_TRUE(failure.actionKeys().contains(QStringLiteral("retry")));
    EXPECT_EQ(failure.timeout, 0) << "a failure stays until dismissed";
    EXPECT_FALSE(profile(1).d_isRunning()) << "the failure stopped the profile";

    // The user puts the folder right and chooses "Retry now" on a server that keeps the
    // notification after an action.
    profile(1).setD_remoteDir(QStringLiteral("photos"));
    // The failure stays on display, so the next result must carry its id. After a closing it would
    // be a new notification with replaces at 0.
    service.invoke(failure.id, QStringLiteral("retry"), false);
    const NotificationService::Call result = nextNotification();
    EXPECT_EQ(outcomes, (QStringList { "RSYNCD_ERROR", "DONE" }));
    // The file on disk shows that the retry was a real transfer and not just another message.
    EXPECT_TRUE(std::filesystem::exists(*local / "2/a.jpg"));
    EXPECT_EQ(result.replaces, failure.id) << "the new result takes the failure's place";
    EXPECT_EQ(result.actionKeys(), (QStringList { "default", "show", "open-folder" }));
    // The failure had a timeout of 0. The success that replaces it must expire, or it would stay
    // until dismissed.
    EXPECT_GT(result.timeout, 0);
    EXPECT_FALSE(std::filesystem::exists(*local / "1")) << "the other profile was not run";
}

TEST_F(NotificationActions, ShowAndOpenFolderLeadToTheProfileThatDownloaded)
{
    ASSERT_TRUE(delegate->profileController().startProfile(profile(1)));
    const NotificationService::Call result = nextNotification();
    ASSERT_EQ(outcomes, QStringList { "DONE" });
    // The first profile is current at this point, so the later change to the second can only come
    // from the click.
    ASSERT_EQ(delegate->windowController()->d_currentProfile(), &profile(0));

    // "Open folder" asks for the profile's local folder; a click on the body shows its page.
    service.invoke(result.id, QStringLiteral("open-folder"), false);
    ASSERT_TRUE(waitUntil([&] { return !openedFolders.isEmpty(); }, 10000));
    EXPECT_EQ(openedFolders, QList<QUrl> { QUrl::fromLocalFile(profile(1).d_localDir()) });

    // With the window hidden first, its being visible afterwards shows that the click brought it
    // back.
    delegate->windowController()->hide();
    service.invoke(result.id, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return delegate->windowController()->d_currentProfile() == &profile(1); }, 10000));
    EXPECT_TRUE(delegate->windowController()->isVisible());
    // Still the one result of the download: neither opening the folder nor showing the page may
    // start a run.
    EXPECT_EQ(outcomes.size(), 1) << "showing runs nothing";
}

} // namespace

#include "notification_test.moc"
