// `kestrune --demo`: the real rsync daemon it starts, the profile it shows, and what it leaves behind.
#include "offscreen_application.h"
#include "platform/keychain.h"
#include "profiles/alert_presenter.h"
#include "profiles/profile.h"
#include "profiles/settings_store.h"
#include "support/tree.h"
#include "sync/sync_fixture.h"
#include "sync/sync_manager.h"
#include "ui/app_delegate.h"
#include "ui/demo.h"
#include "ui/desktop_notifier.h"
#include "ui/profile/profile_controller.h"
#include "ui/profile/profile_view.h"
#include "ui/tab_bar.h"
#include "ui/window_controller.h"

#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

namespace {

using kestrune::test::RecordingPowerLock;
using kestrune::test::waitUntil;

// Stands in for the alert windows, which would wait for a user. Alerts are collected as "message |
// text" so that a failing test can print them, and each question gets the second button.
class Alerts : public KRAlertPresenter {
public:
    void showAlert(const QString& message, const QString& text) override { shown << message + " | " + text; }
    int ask(const KRQuestion&) override { return secondButton; }
    QStringList shown;
};

// Waits at most one second for a connection on the local host. The tests use both outcomes: true
// while the daemon runs, false once it has ended.
bool acceptsConnections(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(1000);
}

// Keeps the settings location under control. The QSettings path is global to the process and a
// running demo moves the settings elsewhere, so the path is set before each test and again after
// it.
class Demo : public ::testing::Test {
protected:
    void SetUp() override
    {
        userConfig = QDir::homePath() + QStringLiteral("/.config");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userConfig);
        // Each test begins without stored profiles. The file removed is the one below the home
        // directory the process runs with.
        QFile::remove(KRSettingsStore().fileName());
    }
    void TearDown() override
    {
        // The application goes first, before the settings path is set again under it and while the
        // alert presenter it was given still exists.
        delegate.reset();
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userConfig);
    }

    void startApplication()
    {
        delegate = startOffscreenApplication(&alerts, [] {});
    }

    QString userConfig;
    QTemporaryDir home;
    Alerts alerts;
    std::unique_ptr<KRAppDelegate> delegate;
};

// The whole demo as a newcomer meets it: one "Demo" page showing where it downloads, a Start that
// mirrors the sample from the daemon, and the user's own settings untouched throughout.
TEST_F(Demo, ShowsOnlyTheDemoProfileAndItsDownloadMirrorsTheSample)
{
    {
        // Stands for settings the user already had. The store goes out of scope before the file is
        // read below.
        KRSettingsStore user;
        user.setString(QStringLiteral("Profiles"), QStringLiteral(" 1"));
        user.setDictionary(QStringLiteral("Profile_1"),
            { { QStringLiteral("LocalDir"), home.filePath(QStringLiteral("mine")) }, { QStringLiteral("Mode"), 2 } });
    }
    const QString userFile = KRSettingsStore().fileName();
    const QByteArray userSettings = [&] {
        QFile file(userFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // With an empty snapshot the comparison at the end of the test would prove nothing.
    ASSERT_FALSE(userSettings.isEmpty());

    QString error;
    KRDemo::Options options;
    options.localDir = home.filePath(QStringLiteral("Kestrune/Demo"));
    std::unique_ptr<KRDemo> demo = KRDemo::start(options, &error);
    ASSERT_TRUE(demo) << error.toStdString();
    // From here on a newly opened store lies in the demo's folder. The application must therefore
    // start after the demo, or it would load the user's profile instead.
    EXPECT_TRUE(KRSettingsStore().fileName().startsWith(demo->settingsDir()));

    startApplication();
    KRWindowController& window = *delegate->windowController();
    ASSERT_EQ(window.tabBar()->count(), 3);
    EXPECT_EQ(window.tabBar()->item(0)->text(), QStringLiteral("Demo"));
    ASSERT_EQ(delegate->profiles().size(), 1u);
    // Refers to an object the delegate owns, so it must not be used after the delegate is reset
    // below.
    KRProfile& profile = *delegate->profiles().front();
    EXPECT_EQ(profile.d_mode(), KRProfile::Download);
    EXPECT_FALSE(profile.d_propagateDeletion());
    EXPECT_EQ(profile.d_username(), QString()) << "the demo's module takes no log-in";
    auto* page = window.pages()->findChild<KRProfileView*>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(&page->profile(), &profile);
    EXPECT_EQ(page->values().localDir, options.localDir) << "the page shows where it downloads";
    EXPECT_EQ(page->selectedMode(), KRSyncMode::Download);
    EXPECT_TRUE(page->d_startStopButton->isEnabled()) << "the demo is ready to Start";

    ASSERT_TRUE(delegate->profileController().startProfile(profile));
    ASSERT_TRUE(waitUntil([&] { return !profile.d_isRunning(); }, 30000));
    // Checked before the trees are compared, so that an alert from a failed sync is printed as the
    // cause of the difference.
    EXPECT_TRUE(alerts.shown.isEmpty()) << alerts.shown.join(QLatin1Char('\n')).toStdString();
    const std::string differences
        = kestrune::test::diffTrees(kestrune::test::snapshotTree(demo->sampleDir().toStdString()),
            kestrune::test::snapshotTree(options.localDir.toStdString()), false);
    EXPECT_EQ(differences, "");
    EXPECT_TRUE(QFileInfo::exists(options.localDir + QStringLiteral("/Pictures/sea.png")));

    // Whatever the demo stored went to its own settings and a keychain in memory, which go with it.
    profile.setD_password(QStringLiteral("demo secret"));
    profile.saveToDefaults();
    QString keychainError;
    EXPECT_EQ(
        KRKeychain::instance().getPassword(QStringLiteral("Profiledemo"), QStringLiteral("Kestrune"), &keychainError),
        QStringLiteral("demo secret"));
    // Kept for its address alone; it is compared after the demo has ended and never dereferenced.
    KRKeychain* demoKeychain = &KRKeychain::instance();
    delegate->windowShouldClose();
    // The application is taken down before the demo because it works with the demo's settings and
    // keychain. The folder's name is copied in between, as the demo cannot be asked for it
    // afterwards.
    delegate.reset();
    const QString demoSettings = demo->settingsDir();
    demo.reset();
    EXPECT_FALSE(QFileInfo::exists(demoSettings));
    EXPECT_NE(&KRKeychain::instance(), demoKeychain) << "the user's keychain is back";
    QFile file(userFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared byte for byte, so even a rewrite with the same profiles but another layout would be
    // noticed.
    EXPECT_EQ(file.readAll(), userSettings);
}

TEST_F(Demo, TheDaemonAndTheTemporaryFolderEndWithTheDemo)
{
    QString error;
    KRDemo::Options options;
    options.localDir = home.filePath(QStringLiteral("Demo"));
    std::unique_ptr<KRDemo> demo = KRDemo::start(options, &error);
    ASSERT_TRUE(demo) << error.toStdString();
    // Port, process id and folder are copied now, since they are needed after the demo object is
    // gone.
    const int port = demo->port();
    const qint64 pid = demo->daemonPid();
    const QString sample = demo->sampleDir();
    ASSERT_TRUE(acceptsConnections(port));
    EXPECT_TRUE(QFileInfo::exists(sample + QStringLiteral("/README.txt")));
    EXPECT_FALSE(QFileInfo::exists(options.localDir)) << "nothing is downloaded before Start";

    demo.reset();
    EXPECT_FALSE(acceptsConnections(port));
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that was
    // not yet waited for still counts as existing, so the demo has to reap the daemon as well as
    // stop it.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the daemon is still running";
    EXPECT_FALSE(QFileInfo::exists(sample));
}

TEST_F(Demo, WithoutRsyncItSaysWhatToInstallAndStartsNothing)
{
    // One program is an absolute path to a missing file, the other a bare name that has to be
    // searched for. Both must end in the same advice.
    for (const QString& program : { QStringLiteral("/nonexistent/rsync"), QStringLiteral("kestrune-no-such-rsync") }) {
        SCOPED_TRACE(program.toStdString());
        const QString settingsBefore = KRSettingsStore().fileName();
        QString error;
        KRDemo::Options options;
        options.rsyncProgram = program;
        EXPECT_EQ(KRDemo::start(options, &error), nullptr);
        EXPECT_TRUE(error.contains(QStringLiteral("sudo apt install rsync"))) << error.toStdString();
        // A start that fails must leave the settings where they were, or the application would go
        // on with the wrong store.
        EXPECT_EQ(KRSettingsStore().fileName(), settingsBefore) << "the settings store moved";
    }
}

} // namespace
