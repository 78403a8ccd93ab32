// The profile page on the offscreen platform: what typing does to the fields, the enabling
// rules, the SSH switch, mode changes, the backup summary and sheet, the folder checks of Start,
// pasted keys, and the start at login.
#include "page_fixture.h"
#include "profiles/backup_schedule.h"
#include "rsync/clock.h"
#include "support/scoped_environment.h"
#include "ui/dialog_checks.h"
#include "ui/profile/private_key_dialog.h"
#include "ui/profile/scheduler.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <pwd.h>
#include <unistd.h>

namespace kestrune::test {
namespace {

void type(QLineEdit* field, const QString& text)
{
    field->setFocus();
    QTest::keyClicks(field, text);
}

TEST_F(PageTest, NumericFieldsDropNonDigitsAsTheyAreTyped)
{
    KRProfileView& view = addProfile();
    struct Case {
        QLineEdit* field;
        const char* typed;
        const char* shown;
    };
    const Case cases[] = {
        { view.d_portText, "8a7b3", "873" },
        { view.d_downloadLimitText, "1,5 KB", "15" },
        { view.d_uploadLimitText, "-20", "20" },
        { view.d_maxDeleteText, "50 files", "50" },
        { view.d_serverText, "8a7b3", "8a7b3" },
        { view.d_includePatternsText, "*.jpg 1", "*.jpg 1" },
    };
    for (const Case& c : cases) {
        c.field->clear();
        type(c.field, QString::fromLatin1(c.typed));
        EXPECT_EQ(c.field->text(), QString::fromLatin1(c.shown)) << c.typed;
    }
    // An empty limit reads back as 0: unlimited.
    view.d_downloadLimitText->clear();
    view.retrieveValues();
    EXPECT_EQ(view.profile().d_downloadLimit(), 0);
    EXPECT_EQ(view.profile().d_port(), 873);
    // A blank deletion limit is the default rule, 0 a limit of its own.
    view.d_maxDeleteText->clear();
    view.retrieveValues();
    EXPECT_EQ(view.profile().d_maxDelete(), -1);
    type(view.d_maxDeleteText, QStringLiteral("0"));
    view.retrieveValues();
    EXPECT_EQ(view.profile().d_maxDelete(), 0);
}

TEST_F(PageTest, ButtonsFollowWhatIsFilledIn)
{
    KRProfileView& view = addProfile();
    EXPECT_FALSE(view.d_remoteDirButton->isEnabled());
    EXPECT_FALSE(view.d_startStopButton->isEnabled());
    struct Case {
        const char *server, *user, *remote, *local;
        bool remoteButton, start;
    };
    const Case cases[] = {
        { "127.0.0.1", "me", "", "", true, false },
        { "127.0.0.1", "me", "files", "/tmp", true, true },
        // No user name: a daemon module without log-in, or over SSH the login name.
        { "127.0.0.1", "  ", "files", "/tmp", true, true },
        { "", "me", "files", "/tmp", false, false },
        { "127.0.0.1", "me", "files", " ", true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + "|" + c.user + "|" + c.remote + "|" + c.local);
        view.d_serverText->setText(QString::fromLatin1(c.server));
        view.d_usernameText->setText(QString::fromLatin1(c.user));
        view.d_remoteDirText->setText(QString::fromLatin1(c.remote));
        view.d_localDirText->clear();
        // The last key typed decides, as it does for the user.
        type(view.d_localDirText, QString::fromLatin1(c.local));
        if (!*c.local)
            controller->controlTextDidChange(view, view.d_localDirText);
        EXPECT_EQ(view.d_remoteDirButton->isEnabled(), c.remoteButton);
        EXPECT_EQ(view.d_startStopButton->isEnabled(), c.start);
        // Over SSH the key box goes with Start; without SSH it stays off.
        EXPECT_EQ(view.d_privateKeyButton->isEnabled(), c.start);
    }
    view.d_usingSSHButton->click();
    type(view.d_serverText, QStringLiteral("x"));
    EXPECT_FALSE(view.d_privateKeyButton->isEnabled());
}

TEST_F(PageTest, SSHSwitchRemembersOneRemoteFolderPerTransport)
{
    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_usingSSH(true);
        p.setD_privateKey(true);
        p.setD_remoteDir(QStringLiteral("/home/me/photos"));
    });
    EXPECT_TRUE(view.d_privateKeyButton->isChecked());
    view.d_usingSSHButton->click();
    EXPECT_EQ(view.d_portText->text(), QStringLiteral("873"));
    EXPECT_EQ(view.d_remoteDirText->text(), QString());
    EXPECT_FALSE(view.d_privateKeyButton->isEnabled());
    EXPECT_FALSE(view.d_privateKeyButton->isChecked());
    view.d_remoteDirText->setText(QStringLiteral("photos/2014"));

    view.d_usingSSHButton->click();
    EXPECT_EQ(view.d_portText->text(), QStringLiteral("22"));
    EXPECT_EQ(view.d_remoteDirText->text(), QStringLiteral("/home/me/photos"));
    EXPECT_TRUE(view.d_privateKeyButton->isEnabled());
    EXPECT_TRUE(view.d_privateKeyButton->isChecked());

    view.d_usingSSHButton->click();
    EXPECT_EQ(view.d_remoteDirText->text(), QStringLiteral("photos/2014"));
    view.retrieveValues();
    EXPECT_FALSE(view.profile().d_usingSSH());
    // Read only while SSH is on: switching SSH off keeps the stored choice.
    EXPECT_TRUE(view.profile().d_privateKey());
    EXPECT_EQ(view.profile().d_remoteDir(), QStringLiteral("photos/2014"));
}

// A pasted address is taken apart at once; a typed one when the field is left. The form decides
// "Over SSH", and the switch keeps the other transport's remote folder as it always does.
TEST_F(PageTest, PastedAddressesFillTheFields)
{
    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_usingSSH(true);
        p.setD_remoteDir(QStringLiteral("/home/me/photos"));
        p.setD_localDir(QStringLiteral("/tmp"));
    });
    QGuiApplication::clipboard()->setText(QStringLiteral("rsync://alice@[::1]:8873/photos/2024"));
    view.d_serverText->setFocus();
    view.d_serverText->selectAll();
    view.d_serverText->paste();
    EXPECT_EQ(view.d_serverText->text(), QStringLiteral("::1"));
    EXPECT_EQ(view.d_usernameText->text(), QStringLiteral("alice"));
    EXPECT_EQ(view.d_portText->text(), QStringLiteral("8873"));
    EXPECT_EQ(view.d_remoteDirText->text(), QStringLiteral("photos/2024"));
    EXPECT_FALSE(view.d_usingSSHButton->isChecked());
    EXPECT_TRUE(view.d_startStopButton->isEnabled());
    screenshot(view, QStringLiteral("page_after_paste"));

    // Typed one key at a time: nothing happens until the field is done with.
    view.d_serverText->clear();
    type(view.d_serverText, QStringLiteral("bob@nas:backups/laptop"));
    EXPECT_EQ(view.d_serverText->text(), QStringLiteral("bob@nas:backups/laptop"));
    EXPECT_FALSE(view.d_usingSSHButton->isChecked());
    emit view.d_serverText->editingFinished();
    EXPECT_EQ(view.d_serverText->text(), QStringLiteral("nas"));
    EXPECT_EQ(view.d_usernameText->text(), QStringLiteral("bob"));
    EXPECT_TRUE(view.d_usingSSHButton->isChecked());
    EXPECT_EQ(view.d_portText->text(), QStringLiteral("22"));
    EXPECT_EQ(view.d_remoteDirText->text(), QStringLiteral("backups/laptop"));

    // "host:port" sets the port only; a plain name and an IPv6 address without brackets stay.
    view.d_serverText->setText(QStringLiteral("nas.local:2222"));
    emit view.d_serverText->editingFinished();
    EXPECT_EQ(view.d_serverText->text(), QStringLiteral("nas.local"));
    EXPECT_EQ(view.d_portText->text(), QStringLiteral("2222"));
    EXPECT_TRUE(view.d_usingSSHButton->isChecked());
    EXPECT_EQ(view.d_usernameText->text(), QStringLiteral("bob"));
    for (const QString& kept : { QStringLiteral("nas.local"), QStringLiteral("2001:db8::1") }) {
        view.d_serverText->setText(kept);
        emit view.d_serverText->editingFinished();
        EXPECT_EQ(view.d_serverText->text(), kept);
        EXPECT_EQ(view.d_portText->text(), QStringLiteral("2222"));
    }
    view.retrieveValues();
    EXPECT_EQ(view.profile().d_server(), QStringLiteral("2001:db8::1"));
    EXPECT_EQ(view.profile().d_remoteDir(), QStringLiteral("backups/laptop"));
}

// Over SSH, a server name that ~/.ssh/config turns into another host, port, user or jump hosts is
// shown above the server field as the file has it; other names, or the daemon, show nothing.
TEST_F(PageTest, AnSshAliasShowsWhatTheConfigurationMakesOfIt)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral(".ssh")));
    QFile config(home.path() + QStringLiteral("/.ssh/config"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("Host nas\n  HostName nas.home.arpa\n  Port 2222\n  User anna\n  ProxyJump gate.example.org\n");
    config.close();
    ScopedEnvironmentVariable homeVariable("HOME", home.path().toLocal8Bit().constData());
    // A hop without a user of its own logs in as this computer's user, as ssh does.
    const std::string me = ::getpwuid(::getuid())->pw_name;

    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_server(QStringLiteral("nas"));
        p.setD_username(QString());
        p.setD_usingSSH(true);
        p.setD_port(22);
        p.setD_remoteDir(QStringLiteral("backup"));
        p.setD_localDir(QStringLiteral("/home/anna/Documents"));
    });
    EXPECT_FALSE(view.d_sshRouteLabel->isHidden());
    EXPECT_EQ(view.d_sshRouteLabel->toolTip().toStdString(),
        "~/.ssh/config: anna@nas.home.arpa:2222 via " + me + "@gate.example.org:22");
    screenshot(view, QStringLiteral("page_ssh_alias"));

    type(view.d_usernameText, QStringLiteral("bob"));
    EXPECT_EQ(view.d_sshRouteLabel->toolTip().toStdString(),
        "~/.ssh/config: bob@nas.home.arpa:2222 via " + me + "@gate.example.org:22");
    view.d_serverText->clear();
    type(view.d_serverText, QStringLiteral("plain.example.net"));
    EXPECT_TRUE(view.d_sshRouteLabel->isHidden());
    view.d_serverText->setText(QStringLiteral("nas"));
    EXPECT_FALSE(view.d_sshRouteLabel->isHidden());
    view.d_usingSSHButton->click();
    EXPECT_TRUE(view.d_sshRouteLabel->isHidden()) << "a daemon connection reads no SSH configuration";
}

TEST_F(PageTest, ModeChangesAreSavedAndGateTheOptions)
{
    KRProfileView& view = addProfile([](KRProfile& p) { p.setD_propagateDeletion(true); });
    // A new profile is mode 1 with "Monitoring": Auto Upload.
    EXPECT_TRUE(view.d_modeChoices[size_t(KRSyncMode::AutoUpload)]->isChecked());
    EXPECT_TRUE(view.d_backupOptionsButton->isEnabled());
    EXPECT_TRUE(view.d_propagateDeletionButton->isChecked());
    for (QRadioButton* choice : view.d_modeChoices)
        EXPECT_FALSE(choice->isHidden()) << choice->text().toStdString();
    struct Case {
        KRSyncMode mode;
        const char* title;
        int stored;
        bool monitoring;
        bool scheduled;
    };
    const Case cases[] = {
        { KRSyncMode::Upload, "Upload", KRProfile::Upload, true, false },
        { KRSyncMode::Download, "Download", KRProfile::Download, true, false },
        { KRSyncMode::Backup, "Backup", KRProfile::Backup, false, true },
        { KRSyncMode::Upload, "Upload", KRProfile::Upload, false, false },
        { KRSyncMode::AutoUpload, "Auto Upload", KRProfile::Backup, true, true },
        { KRSyncMode::Backup, "Backup", KRProfile::Backup, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QRadioButton* choice = view.d_modeChoices[size_t(c.mode)];
        EXPECT_EQ(choice->text(), QString::fromLatin1(c.title));
        choice->click();
        EXPECT_EQ(view.selectedMode(), c.mode);
        EXPECT_EQ(view.profile().d_mode(), c.stored);
        EXPECT_EQ(view.profile().d_monitoring(), c.monitoring);
        EXPECT_EQ(view.d_backupOptionsButton->isEnabled(), c.scheduled);
        EXPECT_EQ(view.d_nextBackupLabel->isVisibleTo(&view), c.scheduled);
        EXPECT_EQ(view.d_backUpNowButton->isVisibleTo(&view), c.scheduled);
        EXPECT_EQ(view.d_backupOptionsButton->isVisibleTo(&view), c.scheduled);
        // What a mode sends to the server can be got back from there.
        EXPECT_EQ(view.d_restoreButton->isVisibleTo(&view), c.mode != KRSyncMode::Download);
        EXPECT_TRUE(view.d_propagateDeletionButton->isChecked()) << "every mode keeps Propagate Deletion";
        KRProfile stored(view.profile().d_id());
        stored.loadFromDefaults();
        EXPECT_EQ(stored.d_mode(), c.stored);
        EXPECT_EQ(stored.d_monitoring(), c.monitoring);
        EXPECT_EQ(KRProfileForm::modeOf(stored.d_mode(), stored.d_monitoring()), c.mode);
    }
    // Not started, a scheduled mode says that nothing is planned yet, and cannot back up now.
    EXPECT_EQ(view.d_nextBackupLabel->text(), QStringLiteral("Not scheduled until you press Start"));
    EXPECT_FALSE(view.d_backUpNowButton->isEnabled());
}

TEST_F(PageTest, SummaryLinkFollowsTheOptions)
{
    KRProfileView& view = addProfile();
    view.show();
    struct Case {
        int flag;
        bool monitoring;
        bool snapshot;
        const char* title;
    };
    const Case cases[] = {
        { 254, false, false, "(daily)" },
        { 1, true, true, "(full sync hourly snapshot)" },
        { 254, true, true, "(full sync daily snapshot)" },
        { 62, false, true, "(weekdays snapshot)" },
        { 18, true, false, "(full sync weekly)" },
    };
    for (const Case& c : cases) {
        KRProfile& profile = view.profile();
        profile.setD_backupFlag(c.flag);
        profile.setD_monitoring(c.monitoring);
        profile.setD_snapshot(c.snapshot);
        view.selectMode(KRProfileForm::modeOf(profile.d_mode(), c.monitoring));
        view.summarizeBackupOptions(profile);
        QCoreApplication::sendPostedEvents();
        view.layout()->activate();
        QCoreApplication::processEvents();
        EXPECT_EQ(view.d_backupOptionsButton->text(), QString::fromLatin1(c.title));
        // The whole title fits, and the link does not run into the Advanced Options box.
        EXPECT_GE(view.d_backupOptionsButton->width(),
            view.d_backupOptionsButton->fontMetrics().horizontalAdvance(view.d_backupOptionsButton->text()))
            << c.title;
        const QRect link
            = QRect(view.d_backupOptionsButton->mapTo(&view, QPoint()), view.d_backupOptionsButton->size());
        const QRect box = QRect(view.d_advancedOptionsBox->mapTo(&view, QPoint()), view.d_advancedOptionsBox->size());
        EXPECT_LT(link.bottom(), box.top()) << c.title;
    }
}

TEST_F(PageTest, StartChecksTheLocalFolderFirst)
{
    QTemporaryDir temp;
    const QString file = temp.filePath(QStringLiteral("plain"));
    QFile(file).open(QIODevice::WriteOnly);
    struct Case {
        const char* what;
        int mode;
        QString local;
        QString alert;
        std::optional<KROrder> order;
    };
    const QString missing = temp.filePath(QStringLiteral("new/deeper"));
    const QString underFile = file + QStringLiteral("/inside");
    const Case cases[] = {
        { "download into a missing folder", KRProfile::Download, missing, QString(), KROrder::Download },
        { "upload from that folder", KRProfile::Upload, missing, QString(), KROrder::Upload },
        { "upload from a missing folder", KRProfile::Upload, temp.filePath(QStringLiteral("gone")),
            QStringLiteral("The local path '%1' doesn't exist.").arg(temp.filePath(QStringLiteral("gone"))),
            std::nullopt },
        { "backup of a file", KRProfile::Backup, file, QStringLiteral("'%1' is a file.").arg(file), std::nullopt },
        { "download below a file", KRProfile::Download, underFile,
            QStringLiteral("Failed to create the directory '%1'.").arg(underFile), std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KRProfileView& view = addProfile([&](KRProfile& p) {
            p.setD_server(QStringLiteral("127.0.0.1"));
            p.setD_username(QStringLiteral("me"));
            p.setD_remoteDir(QStringLiteral("files"));
            p.setD_localDir(c.local);
            p.setD_mode(c.mode);
        });
        alerts.alerts.clear();
        requester.requests.clear();
        view.d_startStopButton->click();
        KRProfile& profile = view.profile();
        if (c.alert.isEmpty()) {
            EXPECT_TRUE(alerts.alerts.empty());
            ASSERT_EQ(requester.requests.size(), 1u);
            EXPECT_EQ(requester.requests[0].order, c.order);
            EXPECT_EQ(requester.requests[0].profile, &profile);
            EXPECT_TRUE(requester.requests[0].isManual);
            EXPECT_TRUE(profile.d_isRunning());
            EXPECT_EQ(view.d_startStopButton->text(), QStringLiteral("Stop"));
            EXPECT_FALSE(view.d_serverText->isEnabled());
            if (c.mode == KRProfile::Download) {
                EXPECT_TRUE(QFileInfo(c.local + QStringLiteral("/.kestrune")).isDir());
            }
            // Stop asks the queue; the page unlocks when the profile stops.
            view.d_startStopButton->click();
            ASSERT_EQ(requester.requests.size(), 2u);
            EXPECT_EQ(requester.requests[1].order, KROrder::Stop);
            EXPECT_TRUE(profile.d_isRunning());
            profile.stop();
            EXPECT_EQ(view.d_startStopButton->text(), QStringLiteral("Start"));
            EXPECT_TRUE(view.d_serverText->isEnabled());
        } else {
            ASSERT_EQ(alerts.alerts.size(), 1u);
            EXPECT_EQ(alerts.alerts[0].message, QStringLiteral("Directory error"));
            EXPECT_EQ(alerts.alerts[0].text, c.alert);
            EXPECT_TRUE(requester.requests.empty());
            EXPECT_FALSE(profile.d_isRunning());
            EXPECT_EQ(view.d_startStopButton->text(), QStringLiteral("Start"));
        }
    }
}

TEST_F(PageTest, LockedPageWhileRunning)
{
    KRProfileView& view = addProfile([](KRProfile& p) { p.setD_usingSSH(true); });
    view.setEditable(false);
    for (QWidget* control : std::initializer_list<QWidget*> { view.d_serverText, view.d_passwordText,
             view.d_localDirButton, view.d_modeChoices[0], view.d_portText, view.d_usingSSHButton,
             view.d_privateKeyButton, view.d_propagateDeletionButton, view.d_backupOptionsButton })
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    view.setEditable(true);
    EXPECT_TRUE(view.d_privateKeyButton->isEnabled());
    EXPECT_TRUE(view.d_backupOptionsButton->isEnabled());
    view.d_modeChoices[1]->click();
    view.setEditable(false);
    view.setEditable(true);
    EXPECT_FALSE(view.d_backupOptionsButton->isEnabled());
}

// After Start a Backup page says when the next backup runs; "Back up now" asks for one full upload
// and leaves the schedule alone; Stop disarms it. (The run itself: profile_run_test.)
TEST_F(PageTest, StartedBackupShowsTheNextBackupAndBacksUpNow)
{
    QTemporaryDir local;
    KRProfileView& view = addProfile([&](KRProfile& p) {
        p.setD_server(QStringLiteral("127.0.0.1"));
        p.setD_remoteDir(QStringLiteral("files"));
        p.setD_localDir(local.path());
        p.setD_monitoring(false);
        p.setD_backupFlag(KRBackupSchedule::hourlyBit);
        p.setD_backupSecond(0);
    });
    KRProfile& profile = view.profile();
    ASSERT_EQ(view.selectedMode(), KRSyncMode::Backup);
    EXPECT_FALSE(view.d_backUpNowButton->isEnabled());
    view.d_startStopButton->click();
    ASSERT_TRUE(profile.d_isRunning());
    ASSERT_EQ(requester.requests.size(), 1u);
    EXPECT_EQ(requester.requests[0].order, KROrder::Backup);
    const QString expected = KRBackupSchedule::nextBackupText(
        true, profile.d_backupFlag(), profile.d_nextBackupTime(), rsync::Clock::system().nowSeconds());
    EXPECT_TRUE(expected.startsWith(QStringLiteral("Next backup: "))) << expected.toStdString();
    EXPECT_EQ(view.d_nextBackupLabel->text(), expected);
    EXPECT_TRUE(profile.wasArmed());

    const int64_t next = profile.d_nextBackupTime();
    ASSERT_TRUE(view.d_backUpNowButton->isEnabled());
    view.d_backUpNowButton->click();
    ASSERT_EQ(requester.requests.size(), 2u);
    EXPECT_EQ(requester.requests[1].order, KROrder::Upload);
    EXPECT_EQ(requester.requests[1].profile, &profile);
    EXPECT_TRUE(requester.requests[1].isManual);
    EXPECT_EQ(profile.d_nextBackupTime(), next);

    profile.stop();
    EXPECT_FALSE(profile.wasArmed());
    EXPECT_FALSE(view.d_backUpNowButton->isEnabled());
    EXPECT_EQ(view.d_nextBackupLabel->text(), QStringLiteral("Not scheduled until you press Start"));
}

// A schedule armed when the program ended is armed again at its next start, login or not; a
// stopped one, another mode's or one whose folder is gone stays off.
TEST_F(PageTest, ArmedSchedulesAreArmedAgainAtProgramStart)
{
    QTemporaryDir local;
    const auto stored = [&](int mode, bool armed, const QString& folder) {
        profiles.push_back(KRProfile::initWithID(QString()));
        KRProfile& profile = *profiles.back();
        profile.setD_mode(mode);
        profile.setD_localDir(folder);
        profile.saveToDefaults();
        if (armed) {
            // As Start does: the folder's bookmark, then the run; the program ends without a stop.
            QDir().mkpath(folder);
            KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(folder));
            profile.start();
        }
        // The next program run reads the profile afresh.
        profiles.back() = KRProfile::initWithID(profile.d_id());
        return profiles.back().get();
    };
    KRProfile* armedBackup = stored(KRProfile::Backup, true, local.path());
    KRProfile* stoppedBackup = stored(KRProfile::Backup, false, local.path());
    KRProfile* upload = stored(KRProfile::Upload, true, local.path());
    KRProfile* missingFolder = stored(KRProfile::Backup, true, local.filePath(QStringLiteral("gone")));
    ASSERT_TRUE(QDir(local.filePath(QStringLiteral("gone"))).removeRecursively());
    requester.requests.clear();
    controller->rearmSchedules();
    EXPECT_TRUE(armedBackup->d_isRunning());
    EXPECT_FALSE(stoppedBackup->d_isRunning());
    EXPECT_FALSE(upload->d_isRunning());
    EXPECT_FALSE(missingFolder->d_isRunning());
    ASSERT_EQ(requester.requests.size(), 1u);
    EXPECT_EQ(requester.requests[0].order, KROrder::Backup);
    EXPECT_EQ(requester.requests[0].profile, armedBackup);
    EXPECT_NE(armedBackup->d_nextBackupTime(), 0);
    // The folder that is gone is named, once.
    EXPECT_LE(alerts.alerts.size(), 1u);
}

class KeyPasteTest : public PageTest {
protected:
    static QByteArray makeKey(const QStringList& arguments)
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("key"));
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"), arguments + QStringList { "-q", "-f", path });
        if (!keygen.waitForFinished(60000) || keygen.exitCode() != 0)
            return {};
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(KeyPasteTest, PastedKeysAreCheckedBeforeTheyAreStored)
{
    const QByteArray pem = makeKey({ "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "open sesame" });
    const QByteArray ed = makeKey({ "-t", "ed25519", "-N", "" });
    if (pem.isEmpty() || ed.isEmpty())
        GTEST_SKIP() << "ssh-keygen could not make the test keys";
    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_usingSSH(true);
        p.setD_server(QStringLiteral("127.0.0.1"));
        p.setD_username(QStringLiteral("me"));
    });
    const auto stored = [this] {
        return keychain.items[{ QStringLiteral("Kestrune"), QStringLiteral("PrivateKey[me@127.0.0.1]") }];
    };
    struct Case {
        const char* what;
        std::optional<QString> pasted;
        const char* password;
        bool checked;
        QString keyAfter;
        const char* alert;
    };
    const Case cases[] = {
        { "PEM RSA with its pass phrase", QString::fromLatin1(pem), "open sesame", true, QString::fromLatin1(pem), "" },
        { "the same with a wrong pass phrase", QString::fromLatin1(pem), "open", false, QString::fromLatin1(pem),
            "That does not look like a valid RSA private key file." },
        { "cancelled", std::nullopt, "", false, QString::fromLatin1(pem), "" },
        { "random text", QStringLiteral("not a key at all"), "", false, QString::fromLatin1(pem),
            "That is definitely not a valid private key file." },
        { "OpenSSH ed25519", QString::fromLatin1(ed), "", true, QString::fromLatin1(ed), "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alerts.alerts.clear();
        shownKeys.clear();
        if (c.pasted)
            pastedKeys.push_back(*c.pasted);
        view.d_passwordText->setText(QString::fromLatin1(c.password));
        view.d_privateKeyButton->setChecked(false);
        view.d_privateKeyButton->click();
        ASSERT_EQ(shownKeys.size(), 1);
        EXPECT_EQ(view.d_privateKeyButton->isChecked(), c.checked);
        EXPECT_EQ(stored(), c.keyAfter);
        if (*c.alert) {
            ASSERT_EQ(alerts.alerts.size(), 1u);
            EXPECT_EQ(alerts.alerts[0].message, QStringLiteral("Private key not loaded"));
            EXPECT_TRUE(alerts.alerts[0].text.startsWith(QString::fromLatin1(c.alert)))
                << qPrintable(alerts.alerts[0].text);
        } else {
            EXPECT_TRUE(alerts.alerts.empty());
        }
    }
    // The dialog opens with the stored key; unchecking asks nothing.
    shownKeys.clear();
    pastedKeys.push_back(QString::fromLatin1(ed));
    view.d_privateKeyButton->setChecked(false);
    view.d_privateKeyButton->click();
    EXPECT_TRUE(shownKeys.value(0) == QString::fromLatin1(ed));
    shownKeys.clear();
    view.d_privateKeyButton->click();
    EXPECT_TRUE(shownKeys.isEmpty());
}

// An encrypted key's passphrase, given in the dialog, becomes the profile's password, where the
// log-in reads it; an unencrypted key leaves the password alone.
TEST_F(KeyPasteTest, TheDialogsPassphraseIsKeptAsThePassword)
{
    const QByteArray encrypted = makeKey({ "-t", "ed25519", "-N", "open sesame" });
    const QByteArray plain = makeKey({ "-t", "ed25519", "-N", "" });
    if (encrypted.isEmpty() || plain.isEmpty())
        GTEST_SKIP() << "ssh-keygen could not make the test keys";
    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_usingSSH(true);
        p.setD_server(QStringLiteral("127.0.0.1"));
        p.setD_username(QStringLiteral("me"));
    });
    const struct {
        const char* what;
        QByteArray key;
        const char* typed;
        const char* passwordAfter;
    } cases[] = {
        { "encrypted", encrypted, "open sesame", "open sesame" },
        { "not encrypted", plain, "ignored", "open sesame" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->askPrivateKey = [&](QWidget*, const KRPrivateKeyDialog::Answer&) {
            return std::optional<KRPrivateKeyDialog::Answer>({ QString::fromLatin1(c.key), QLatin1String(c.typed) });
        };
        view.d_privateKeyButton->setChecked(false);
        view.d_privateKeyButton->click();
        EXPECT_TRUE(view.d_privateKeyButton->isChecked());
        EXPECT_EQ(view.d_passwordText->text(), QLatin1String(c.passwordAfter));
        EXPECT_EQ(KRProfile::initWithID(view.profile().d_id())->d_password(), QLatin1String(c.passwordAfter))
            << "stored with the profile";
    }
}

TEST_F(PageTest, BackupSheetSavesTheScheduleAndTheLoginItem)
{
    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_backupFlag(1);
        p.setD_backupSecond(57 * 60);
        p.setD_monitoring(false);
    });
    KRProfile& profile = view.profile();
    view.d_backupOptionsButton->click();
    KRScheduler* sheet = controller->d_scheduler();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), window.get());
    EXPECT_EQ(sheet->d_hourlyStepper->value(), 55);
    EXPECT_TRUE(sheet->d_hourlyBackupButton->isChecked());
    EXPECT_FALSE(sheet->d_customBackupButton->isChecked());
    EXPECT_FALSE(sheet->d_backupTimePicker->isEnabled());
    EXPECT_FALSE(sheet->d_dayButtons[0]->isEnabled());

    // Cancel changes nothing.
    sheet->d_snapshotButton->setChecked(true);
    sheet->cancelButton->click();
    EXPECT_FALSE(profile.d_snapshot());
    EXPECT_EQ(loginItem.changes, 0);

    // Daily at 02:30 on Monday and Wednesday, with snapshots and start at login, in Auto Upload
    // (the page's choice, not the sheet's).
    view.d_modeChoices[size_t(KRSyncMode::AutoUpload)]->click();
    view.d_backupOptionsButton->click();
    sheet = controller->d_scheduler();
    sheet->d_customBackupButton->click();
    EXPECT_FALSE(sheet->d_hourlyBackupButton->isChecked());
    EXPECT_TRUE(sheet->d_backupTimePicker->isEnabled());
    EXPECT_FALSE(sheet->d_hourlyStepper->isEnabled());
    sheet->d_backupTimePicker->setTime(QTime(2, 30));
    sheet->d_dayButtons[0]->setChecked(true);
    sheet->d_dayButtons[2]->setChecked(true);
    sheet->d_snapshotButton->setChecked(true);
    sheet->d_autoStartButton->setChecked(true);
    sheet->saveButton->click();
    EXPECT_EQ(profile.d_backupFlag(), 2 | 8);
    EXPECT_EQ(profile.d_backupSecond(), 2 * 3600 + 30 * 60);
    EXPECT_TRUE(profile.d_snapshot());
    EXPECT_TRUE(profile.d_autoStart());
    EXPECT_EQ(view.d_backupOptionsButton->text(), QStringLiteral("(full sync weekly snapshot)"));
    EXPECT_TRUE(profile.d_monitoring());
    EXPECT_EQ(view.selectedMode(), KRSyncMode::AutoUpload);
    EXPECT_TRUE(loginItem.enabled);
    KRProfile stored(profile.d_id());
    stored.loadFromDefaults();
    EXPECT_EQ(stored.d_backupFlag(), 10);
    EXPECT_TRUE(stored.d_autoStart());

    // Every hour at minute 0, no day and no start at login, in Backup: the login item goes off again.
    view.d_modeChoices[size_t(KRSyncMode::Backup)]->click();
    view.d_backupOptionsButton->click();
    sheet = controller->d_scheduler();
    EXPECT_EQ(sheet->d_backupTimePicker->time(), QTime(2, 30));
    EXPECT_TRUE(sheet->d_dayButtons[2]->isChecked());
    sheet->d_hourlyBackupButton->click();
    sheet->d_hourlyStepper->setValue(0);
    sheet->d_dayButtons[0]->setChecked(false);
    sheet->d_dayButtons[2]->setChecked(false);
    sheet->d_autoStartButton->setChecked(false);
    sheet->saveButton->click();
    EXPECT_EQ(profile.d_backupFlag(), 1);
    EXPECT_EQ(profile.d_backupSecond(), 0);
    EXPECT_EQ(view.d_backupOptionsButton->text(), QStringLiteral("(hourly snapshot)"));
    EXPECT_FALSE(loginItem.enabled);
}

// While snapshots are on, the sheet says how they are thinned and leads to them through the page's
// own way to the restore window; a profile not yet saved with snapshots has none to show.
TEST_F(PageTest, BackupSheetExplainsThinningAndShowsTheSnapshots)
{
    KRProfileView& view = addProfile([](KRProfile& p) {
        p.setD_snapshot(true);
        p.setD_monitoring(false);
    });
    int restores = 0;
    QObject::connect(&view, &KRProfileView::restoreRequested, [&restores] { ++restores; });
    view.d_backupOptionsButton->click();
    KRScheduler* sheet = controller->d_scheduler();
    ASSERT_NE(sheet, nullptr);
    QApplication::processEvents();
    EXPECT_TRUE(sheet->d_thinningLabel->isVisible());
    EXPECT_TRUE(sheet->d_thinningLabel->text().contains("kept forever"));
    ASSERT_TRUE(sheet->d_showSnapshotsButton->isVisible());
    ASSERT_TRUE(sheet->d_showSnapshotsButton->isEnabled());
    sheet->d_showSnapshotsButton->click();
    EXPECT_EQ(restores, 1);
    sheet->d_snapshotButton->click();
    EXPECT_FALSE(sheet->d_thinningLabel->isVisible());
    EXPECT_FALSE(sheet->d_showSnapshotsButton->isVisible());
    sheet->cancelButton->click();

    KRProfileView& plain = addProfile([](KRProfile& p) { p.setD_snapshot(false); });
    KRScheduler unsaved(plain.profile());
    unsaved.show();
    EXPECT_FALSE(unsaved.d_showSnapshotsButton->isVisible());
    unsaved.d_snapshotButton->click();
    EXPECT_TRUE(unsaved.d_showSnapshotsButton->isVisible());
    EXPECT_FALSE(unsaved.d_showSnapshotsButton->isEnabled());
    EXPECT_TRUE(unsaved.d_showSnapshotsButton->toolTip().contains("Save with snapshots on"));

    atNormalAndLargeFont([&](const QString& suffix) {
        KRScheduler shown(view.profile());
        shown.show();
        QApplication::processEvents();
        screenshot(shown, "sheet_snapshots" + suffix);
        // At its smallest the sheet still shows the whole explanation and button.
        shown.resize(shown.minimumSizeHint());
        QApplication::processEvents();
        for (QWidget* part :
            { static_cast<QWidget*>(shown.d_thinningLabel), static_cast<QWidget*>(shown.d_showSnapshotsButton) }) {
            EXPECT_GE(part->width(), part->sizeHint().width());
            EXPECT_GE(part->height(), part->sizeHint().height());
        }
    });
}

TEST_F(PageTest, StartAtLoginFindsFoldersChosenOrTypedBefore)
{
    QTemporaryDir chosen;
    QTemporaryDir typed;
    QTemporaryDir neverStarted;
    KRProfileView& first = addProfile([](KRProfile& p) { p.setD_autoStart(true); });
    chosenFolders.push_back(chosen.path());
    first.d_localDirButton->click();
    EXPECT_EQ(first.d_localDirText->text(), QFileInfo(chosen.path()).canonicalFilePath());
    EXPECT_EQ(tabRefreshes, 1);

    KRProfileView& second = addProfile([&](KRProfile& p) {
        p.setD_autoStart(true);
        p.setD_server(QStringLiteral("127.0.0.1"));
        p.setD_username(QStringLiteral("me"));
        p.setD_remoteDir(QStringLiteral("files"));
        p.setD_localDir(typed.path());
    });
    second.d_startStopButton->click();
    second.profile().stop();

    addProfile([&](KRProfile& p) {
        p.setD_autoStart(true);
        p.setD_localDir(neverStarted.path());
    });
    addProfile([&](KRProfile& p) {
        p.setD_mode(KRProfile::Upload);
        p.setD_autoStart(true);
        p.setD_localDir(typed.path());
    });
    requester.requests.clear();
    window->show();
    controller->autoStart();
    EXPECT_FALSE(window->isVisible());
    ASSERT_EQ(requester.requests.size(), 2u);
    EXPECT_EQ(requester.requests[0].profile, profiles[0].get());
    EXPECT_EQ(requester.requests[1].profile, profiles[1].get());
    EXPECT_EQ(requester.requests[0].order, KROrder::Backup);
    EXPECT_FALSE(profiles[2]->d_isRunning());
    EXPECT_FALSE(profiles[3]->d_isRunning());
    EXPECT_TRUE(alerts.alerts.empty());
}

// Every mode at a small and a large window, with paths longer than their fields: the labels and
// buttons get the room their texts need, the form stays inside the page, and the paths elide in the
// middle with the whole path in the tool tip. Run with QT_SCALE_FACTOR=2 or a large font as well.
TEST_F(PageTest, EveryModeFitsSmallAndLargeWindows)
{
    const QString longPath = QStringLiteral("/home/anna/Documents/Projects/2024/Customers/Northwind Traders/"
                                            "Quarterly reports and the drafts before them");
    const QFont normal = QApplication::font();
    QFont large = normal;
    large.setPointSizeF(normal.pointSizeF() * 1.8);
    for (const QFont& font : { normal, large }) {
        QApplication::setFont(font);
        const bool isLarge = font == large;
        for (KRSyncMode mode :
            { KRSyncMode::Download, KRSyncMode::Upload, KRSyncMode::Backup, KRSyncMode::AutoUpload }) {
            KRProfileView& view = addProfile([&](KRProfile& p) {
                p.setD_server(QStringLiteral("backup.example.org"));
                p.setD_username(QStringLiteral("anna"));
                p.setD_remoteDir(longPath);
                p.setD_localDir(longPath);
                const KRProfileForm::StoredMode stored = KRProfileForm::storedModeOf(mode, true);
                p.setD_mode(stored.mode);
                p.setD_monitoring(stored.monitoring);
                p.setD_snapshot(true);
                p.setD_backupFlag(62);
                p.setD_backupSecond(9000);
            });
            if (KRProfileForm::isScheduled(mode))
                view.profile().start();
            view.show();
            const QSize minimum = view.minimumSizeHint();
            if (!isLarge) {
                // A window of 700 x 600 has room for the page with the header and the status strip.
                EXPECT_LE(minimum.width(), 640) << KRProfileForm::modeTitle(mode).toStdString();
                EXPECT_LE(minimum.height(), 480) << KRProfileForm::modeTitle(mode).toStdString();
            }
            for (const QSize size : { QSize(700, 600), QSize(1200, 800), minimum }) {
                view.resize(size.expandedTo(minimum));
                QCoreApplication::processEvents();
                const QString name = QStringLiteral("page_%1_%2x%3%4")
                                         .arg(KRProfileForm::modeTitle(mode).remove(QLatin1Char(' ')).toLower())
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(isLarge ? QStringLiteral("_large") : QString());
                screenshot(view, name);
                SCOPED_TRACE(name.toStdString());
                for (QWidget* child : view.findChildren<QWidget*>()) {
                    if (!child->isVisibleTo(&view) || child == view.d_sshRouteLabel || child == view.d_nextBackupLabel)
                        continue;
                    const QRect frame(child->mapTo(&view, QPoint()), child->size());
                    EXPECT_TRUE(view.rect().contains(frame)) << child->metaObject()->className();
                    if (qobject_cast<QLabel*>(child) || qobject_cast<QAbstractButton*>(child)) {
                        EXPECT_GE(child->width(), child->minimumSizeHint().width())
                            << child->metaObject()->className() << " "
                            << child->property("text").toString().toStdString();
                        EXPECT_GE(child->height(), child->minimumSizeHint().height())
                            << child->metaObject()->className() << " "
                            << child->property("text").toString().toStdString();
                    }
                }
                if (size.width() <= 700) {
                    EXPECT_TRUE(view.d_localDirText->isElided());
                }
                EXPECT_EQ(
                    view.d_localDirText->isElided(), view.d_localDirText->displayedText().contains(QChar(0x2026)));
                EXPECT_TRUE(view.d_localDirText->displayedText().startsWith(QStringLiteral("/home")));
                EXPECT_TRUE(view.d_localDirText->displayedText().endsWith(QStringLiteral("them")));
            }
            view.profile().stop();
        }
    }
    QApplication::setFont(normal);

    // The tool tip of an elided path starts with the whole path and keeps the field's help; the
    // field shows the whole text while it is edited.
    KRProfileView& view = *pages.back();
    view.resize(700, 600);
    QCoreApplication::processEvents();
    ASSERT_TRUE(view.d_localDirText->isElided());
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), view.d_localDirText->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(view.d_localDirText, &help);
    EXPECT_TRUE(QToolTip::text().startsWith(longPath + QStringLiteral("\n\n"))) << QToolTip::text().toStdString();
    EXPECT_TRUE(QToolTip::text().endsWith(view.d_localDirText->toolTip()));
    QToolTip::hideText();
    view.activateWindow();
    view.d_localDirText->setEnabled(true);
    view.d_localDirText->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(view.d_localDirText->hasFocus());
    EXPECT_EQ(view.d_localDirText->displayedText(), longPath);
}

TEST_F(PageTest, Screenshots)
{
    KRProfileView& idle = addProfile([](KRProfile& p) {
        p.setD_server(QStringLiteral("backup.example.org"));
        p.setD_username(QStringLiteral("anna"));
        p.setD_remoteDir(QStringLiteral("/srv/backup/anna"));
        p.setD_localDir(QStringLiteral("/home/anna/Documents"));
        p.setD_mode(KRProfile::Upload);
        p.setD_monitoring(false);
    });
    screenshot(idle, QStringLiteral("page_idle"));
    KRProfileView& running = addProfile([](KRProfile& p) {
        p.setD_server(QStringLiteral("127.0.0.1"));
        p.setD_username(QStringLiteral("anna"));
        p.setD_remoteDir(QStringLiteral("photos"));
        p.setD_localDir(QStringLiteral("/home/anna/Pictures"));
        p.setD_usingSSH(false);
        p.setD_port(873);
        p.setD_backupFlag(254);
        p.setD_monitoring(false);
    });
    running.profile().start();
    screenshot(running, QStringLiteral("page_running"));
    KRProfileView& autoUpload = addProfile([](KRProfile& p) {
        p.setD_server(QStringLiteral("nas.local"));
        p.setD_username(QStringLiteral("anna"));
        p.setD_remoteDir(QStringLiteral("/volume1/work"));
        p.setD_localDir(QStringLiteral("/home/anna/work"));
        p.setD_monitoring(true);
        p.setD_snapshot(true);
        p.setD_backupFlag(1);
        p.setD_includePatterns(QStringLiteral("/src /docs"));
        p.setD_excludePatterns(QStringLiteral("*.o .git"));
        p.setD_uploadLimit(500);
    });
    screenshot(autoUpload, QStringLiteral("page_auto_upload"));
    KRScheduler sheet(autoUpload.profile());
    sheet.show();
    screenshot(sheet, QStringLiteral("sheet_hourly"));
    autoUpload.profile().setD_backupFlag(62);
    autoUpload.profile().setD_backupSecond(9000);
    KRScheduler daily(autoUpload.profile());
    daily.show();
    screenshot(daily, QStringLiteral("sheet_daily"));
    KRPrivateKeyDialog dialog(
        { QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"),
            QString() });
    dialog.show();
    screenshot(dialog, QStringLiteral("key_dialog"));
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral(SCREENSHOT_DIR "/page_idle.png")));
}

// The last-run line in each state of the record, with the failure's Show log link and the overdue
// note of an armed Backup; each state is also saved as a picture.
TEST_F(PageTest, TheLastRunLineFollowsTheRecord)
{
    const int64_t now = rsync::Clock::system().nowSeconds();
    struct Case {
        const char* name;
        int mode;
        bool armed;
        std::function<void(KRProfile&)> record;
        QString text;
        bool red;
        bool link;
    };
    const Case cases[] = {
        { "never_run", KRProfile::Download, false, {}, QStringLiteral("Not run yet"), false, false },
        { "succeeded", KRProfile::Download, false, [&](KRProfile& p) { p.recordSuccess(now - 120, 3); },
            QStringLiteral("Last run: "), false, false },
        { "failed", KRProfile::Backup, false,
            [&](KRProfile& p) {
                p.recordFailure(now - 2 * 3600 - 5, QStringLiteral("the server refused the password"));
            },
            QStringLiteral("Last backup failed 2 h ago: the server refused the password"), true, true },
        { "overdue", KRProfile::Backup, true, [&](KRProfile& p) { p.recordSuccess(now - 3 * 86400, 5); },
            QStringLiteral("\nOverdue: no backup since "), true, false },
        { "armed_in_time", KRProfile::Backup, true, [&](KRProfile& p) { p.recordSuccess(now - 3600, 5); },
            QStringLiteral("Last backup: "), false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KRProfileView& page = addProfile([&](KRProfile& p) {
            p.setD_server(QStringLiteral("backup.example.org"));
            p.setD_username(QStringLiteral("anna"));
            p.setD_remoteDir(QStringLiteral("/srv/backup/anna"));
            p.setD_localDir(QStringLiteral("/home/anna/Documents"));
            p.setD_mode(c.mode);
            p.setD_monitoring(false);
            p.setD_backupFlag(254);
        });
        if (c.armed)
            page.profile().start();
        if (c.record)
            c.record(page.profile());
        const QString shown = page.d_lastRunLabel->text();
        EXPECT_TRUE(shown.contains(c.text)) << shown.toStdString();
        EXPECT_EQ(page.d_lastRunLabel->styleSheet().contains(QLatin1String("color")), c.red);
        EXPECT_EQ(!page.d_showLogLink->isHidden(), c.link);
        screenshot(page, QStringLiteral("page_last_run_%1").arg(QLatin1String(c.name)));
        page.profile().stop();
    }
}

// Buttons that show only an icon say what they do in a tool tip and to screen readers.
TEST_F(PageTest, IconOnlyButtonsHaveToolTipsAndAccessibleNames)
{
    KRProfileView& view = addProfile();
    int iconOnly = 0;
    for (QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
        auto* tool = qobject_cast<QToolButton*>(button);
        if (button->isHidden())
            continue;
        if (!button->text().isEmpty() && !(tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly))
            continue;
        ++iconOnly;
        EXPECT_FALSE(button->toolTip().isEmpty()) << button->metaObject()->className();
        EXPECT_FALSE(button->accessibleName().isEmpty()) << qPrintable(button->toolTip());
    }
    EXPECT_GE(iconOnly, 3) << "the server, remote folder and local folder buttons";
}

} // namespace
} // namespace kestrune::test
