/*
 * Checks how a profile object travels between memory, an INI settings file, a keychain and the
 * values of an edit page. The ProfileTest cases begin with cleared settings and an in-memory
 * keychain, then compare what the profile code writes with raw QSettings reads, and what it loads
 * with raw QSettings writes. Run state is driven through start and stop, partly with a clock that
 * moves only when a test moves it. The ProfileForm and ProfileFolder cases need no fixture,
 * because they convert values on profiles that they never save.
 */
#include "memory_keychain.h"
#include "profiles/profile.h"
#include "profiles/profile_form.h"
#include "profiles/settings_store.h"
#include "rsync/clock.h"
#include "support/scoped_environment.h"

#include <QFile>
#include <QSettings>
#include <ctime>
#include <gtest/gtest.h>

namespace {

// QSettings cannot be copied, so the returned object is built directly in the caller. Used as a
// temporary, it is destroyed at the end of the statement, and its destructor writes pending
// changes to the file. That is why one-line writes through this helper are visible to the next
// reader.
QSettings rawSettings()
{
    return QSettings(
        QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kestrune"), QStringLiteral("Kestrune"));
}

// Reads the INI file as plain text, past the QSettings parser, so a test can judge quoting and
// look for text that must not be there.
QString settingsFileText()
{
    QFile file(rawSettings().fileName());
    // A file that cannot be opened gives an empty text. The password check would pass on that, but
    // the positive checks made on the same text would fail first.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

class FixedClock : public rsync::Clock {
public:
    explicit FixedClock(int64_t seconds)
        : seconds(seconds)
    {
    }
    // Seconds become microseconds in 64 bits: 1710235200 turns into 1710235200000000, far below
    // the int64_t limit.
    int64_t nowMicros() override { return seconds * 1000000; }
    // Returns at once and leaves the time as it is, so waiting code neither slows a test down nor
    // shifts its expected times.
    void sleepMillis(int) override { }
    // Public and writable on purpose of use: a test adds to it to let time pass between two calls.
    int64_t seconds;
};

class ProfileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The settings file outlives a single test, so identifiers and lists left by an earlier
        // one would change which identifier a new profile gets. Many tests here rely on the first
        // one being 1.
        rawSettings().clear();
        KRKeychain::setInstance(&keychain);
    }
    // GoogleTest builds a new fixture object per test, and the keychain is a member of it. The
    // global pointer must be taken back before that member is destroyed, or it would dangle.
    void TearDown() override { KRKeychain::setInstance(nullptr); }

    // Keeps two states apart: nullopt removes the key, while an empty string stores the key with
    // an empty value. Loading treats them differently, since a missing list means a first launch
    // and an empty one means no profiles.
    static void setProfiles(const std::optional<QString>& list)
    {
        if (list)
            rawSettings().setValue(QStringLiteral("Profiles"), *list);
        else
            rawSettings().remove(QStringLiteral("Profiles"));
    }
    // Reads through the settings store that the profiles use; nullopt means the key is absent, so
    // a comparison with a string also proves that the list exists.
    static std::optional<QString> storedProfiles() { return KRSettingsStore().string(QStringLiteral("Profiles")); }

    MemoryKeychain keychain;
};

// Every stored property away from its initial value, with texts that INI files treat specially.
void fillEveryStoredProperty(KRProfile& profile)
{
    profile.setD_server(QStringLiteral("backup.example.org"));
    profile.setD_username(QStringLiteral("ålice"));
    // In an INI value an unquoted comma splits a list, a semicolon starts a comment and quotes
    // need escaping. This text would lose something if it went through the file carelessly; the
    // profile is expected to put it in the keychain instead.
    profile.setD_password(QStringLiteral("pa ss, \"word\"; =x"));
    profile.setD_remoteDir(QStringLiteral("/srv/photos/2014"));
    profile.setD_localDir(QStringLiteral("/home/alice/My Pictures"));
    profile.setD_module(QStringLiteral("photos"));
    profile.setD_mode(KRProfile::Download);
    profile.setD_port(2222);
    // SSH is on in a new profile, so off is the value that shows a real round trip. The private
    // key flag below is still stored as true, independent of this one.
    profile.setD_usingSSH(false);
    profile.setD_privateKey(true);
    profile.setD_propagateDeletion(true);
    profile.setD_snapshot(true);
    profile.setD_monitoring(false);
    profile.setD_autoStart(true);
    profile.setD_excludePatterns(QStringLiteral("*.tmp, *.bak;\t.cache"));
    // QSettings marks its special value types with a leading @, so a plain text that begins with
    // it must be escaped on writing and restored on reading.
    profile.setD_includePatterns(QStringLiteral("@special #not a comment"));
    profile.setD_downloadLimit(300);
    // A negative number shows that the sign survives, and differs from the limit above so that
    // swapped keys would be noticed.
    profile.setD_uploadLimit(-1);
    profile.setD_backupSecond(9000);
    profile.setD_backupFlag(10);
    profile.setD_maxDelete(250);
    profile.setD_localMountPoint(true);
}

TEST_F(ProfileTest, SavedProfileLoadsBackWithEveryStoredKey)
{
    // A null identifier asks for a new profile. With cleared settings it becomes 1 and is put on
    // the stored list before anything else is saved.
    std::unique_ptr<KRProfile> saved = KRProfile::initWithID(QString());
    fillEveryStoredProperty(*saved);
    // These four values are moved off their initial state before saving. Otherwise the zero and
    // empty checks after loading would pass even if they had been stored.
    saved->setD_retries(3);
    saved->setD_nextBackupTime(12345);
    saved->setD_deletionLimitLifted(true);
    saved->setD_remoteDirSSH(QStringLiteral("ssh text"));
    saved->saveToDefaults();

    // A second object with the same identifier has only the settings and the keychain to take its
    // values from, so equality below means they were really written and read.
    std::unique_ptr<KRProfile> loaded = KRProfile::initWithID(saved->d_id());
    EXPECT_EQ(loaded->d_server(), saved->d_server());
    EXPECT_EQ(loaded->d_username(), saved->d_username());
    EXPECT_EQ(loaded->d_password(), saved->d_password());
    EXPECT_EQ(loaded->d_remoteDir(), saved->d_remoteDir());
    EXPECT_EQ(loaded->d_localDir(), saved->d_localDir());
    EXPECT_EQ(loaded->d_module(), saved->d_module());
    EXPECT_EQ(loaded->d_mode(), saved->d_mode());
    EXPECT_EQ(loaded->d_port(), saved->d_port());
    EXPECT_EQ(loaded->d_usingSSH(), saved->d_usingSSH());
    EXPECT_EQ(loaded->d_privateKey(), saved->d_privateKey());
    EXPECT_EQ(loaded->d_propagateDeletion(), saved->d_propagateDeletion());
    EXPECT_EQ(loaded->d_snapshot(), saved->d_snapshot());
    EXPECT_EQ(loaded->d_monitoring(), saved->d_monitoring());
    EXPECT_EQ(loaded->d_autoStart(), saved->d_autoStart());
    EXPECT_EQ(loaded->d_excludePatterns(), saved->d_excludePatterns());
    EXPECT_EQ(loaded->d_includePatterns(), saved->d_includePatterns());
    EXPECT_EQ(loaded->d_downloadLimit(), saved->d_downloadLimit());
    EXPECT_EQ(loaded->d_uploadLimit(), saved->d_uploadLimit());
    EXPECT_EQ(loaded->d_backupSecond(), saved->d_backupSecond());
    EXPECT_EQ(loaded->d_backupFlag(), saved->d_backupFlag());
    // Compared with the number itself: if the setter had dropped the value, saved and loaded would
    // still agree with each other.
    EXPECT_EQ(loaded->d_maxDelete(), 250);
    EXPECT_TRUE(loaded->d_localMountPoint());
    // Run-time state is never stored.
    EXPECT_EQ(loaded->d_retries(), 0);
    EXPECT_EQ(loaded->d_nextBackupTime(), 0);
    EXPECT_FALSE(loaded->d_deletionLimitLifted());
    EXPECT_EQ(loaded->d_remoteDirSSH(), QString());
    EXPECT_FALSE(loaded->d_isRunning());
}

TEST_F(ProfileTest, SettingsFileHoldsEveryKeyReadablyAndNoPassword)
{
    std::unique_ptr<KRProfile> profile = KRProfile::initWithID(QString());
    fillEveryStoredProperty(*profile);
    profile->saveToDefaults();

    QSettings settings = rawSettings();
    // The settings group has an underscore, Profile_1, while the keychain item checked below is
    // named Profile1. Changing either name would cut existing profiles off from their stored data.
    settings.beginGroup(QStringLiteral("Profile_1"));
    QStringList keys = settings.childKeys();
    // Both lists are sorted because only the set of keys matters here; the written order has its
    // own test on KRProfileForm.
    keys.sort();
    QStringList expected { "Server", "Username", "RemoteDir", "LocalDir", "Module", "Mode", "Port", "UsingSSH",
        "PrivateKey", "PropagateDeletion", "SnapShot", "Monitoring", "AutoStart", "ExcludePatterns", "IncludePatterns",
        "DownloadLimit", "UploadLimit", "BackupSecond", "BackupFlag", "MaxDelete", "LocalMountPoint" };
    expected.sort();
    EXPECT_EQ(keys, expected);
    settings.endGroup();

    const QString text = settingsFileText();
    EXPECT_TRUE(text.contains(QStringLiteral("[Profile_1]"))) << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("Server=backup.example.org"))) << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("Port=2222"))) << qPrintable(text);
    // The list begins with a blank, since each identifier is appended as a blank plus its number.
    // QSettings puts quotes around such a value to keep the leading blank.
    EXPECT_TRUE(text.contains(QStringLiteral("Profiles=\" 1\""))) << qPrintable(text);
    // Only a fragment without special characters is searched for. The full password contains
    // quotes, which the INI format would escape, so a search for the whole text could miss it.
    EXPECT_FALSE(text.contains(QStringLiteral("pa ss"))) << "the password reached the settings file";
    EXPECT_EQ(keychain.items.at({ QStringLiteral("Kestrune"), QStringLiteral("Profile1") }), profile->d_password());
}

TEST_F(ProfileTest, SavingReplacesTheWholeDictionary)
{
    // Plants a key that no profile writes. If saving merged its keys into the group instead of
    // replacing the group, this one would survive.
    rawSettings().setValue(QStringLiteral("Profile_4/Obsolete"), QStringLiteral("x"));
    // Built straight from an identifier and saved without loading, so the keys written hold
    // initial values. BackupFlag being present shows that defaults are stored too, not just
    // changed values.
    KRProfile(QStringLiteral("4")).saveToDefaults();
    EXPECT_FALSE(rawSettings().contains(QStringLiteral("Profile_4/Obsolete")));
    EXPECT_TRUE(rawSettings().contains(QStringLiteral("Profile_4/BackupFlag")));
}

TEST_F(ProfileTest, PartialOrOddDictionaryKeepsInitialValuesAndRepairs)
{
    // The fields after the stored pairs are the expected values once the profile is loaded.
    struct Case {
        const char* name;
        QList<QPair<QString, QString>> stored;
        int mode;
        QString server;
        QString username;
        int port;
        bool usingSSH;
        bool autoStart;
    };
    // Modes outside 1 to 3 become 1, so 0, 4 and -1 all load as a backup while 2 is kept. Blanks,
    // tabs and line ends around server and user name are cut. Booleans accept words as well as
    // numbers, and a number other than 0, such as 7, is true.
    const Case cases[] = {
        { "nothing stored", {}, 1, "", "", 22, true, false },
        { "mode 0", { { "Mode", "0" } }, 1, "", "", 22, true, false },
        { "mode 4", { { "Mode", "4" } }, 1, "", "", 22, true, false },
        { "mode -1", { { "Mode", "-1" } }, 1, "", "", 22, true, false },
        { "mode 2 kept", { { "Mode", "2" } }, 2, "", "", 22, true, false },
        { "blanks around server and user", { { "Server", " \thost.example.org \n" }, { "Username", "  bob " } }, 1,
            "host.example.org", "bob", 22, true, false },
        { "booleans as numbers", { { "UsingSSH", "0" }, { "AutoStart", "7" } }, 1, "", "", 22, false, true },
        { "booleans as words", { { "UsingSSH", "false" }, { "AutoStart", "true" } }, 1, "", "", 22, false, true },
        { "port alone", { { "Port", "873" } }, 1, "", "", 873, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys from the previous case would otherwise stay in Profile_9 and hide a default that
        // this case expects.
        rawSettings().clear();
        // Values are written as strings, as they look when read from an INI file, so loading has
        // to do the conversion to int and bool.
        for (const auto& [key, value] : c.stored)
            rawSettings().setValue(QStringLiteral("Profile_9/") + key, value);
        std::unique_ptr<KRProfile> profile = KRProfile::initWithID(QStringLiteral("9"));
        EXPECT_EQ(profile->d_mode(), c.mode);
        EXPECT_EQ(profile->d_server(), c.server);
        EXPECT_EQ(profile->d_username(), c.username);
        EXPECT_EQ(profile->d_port(), c.port);
        EXPECT_EQ(profile->d_usingSSH(), c.usingSSH);
        EXPECT_EQ(profile->d_autoStart(), c.autoStart);
        // None of the cases stores the keys checked from here on, so a partial dictionary must
        // leave them at their initial values and not turn them into 0 or false.
        EXPECT_TRUE(profile->d_monitoring());
        EXPECT_EQ(profile->d_backupFlag(), 1);
        // Profiles stored before the deletion limit keep its default rule.
        EXPECT_EQ(profile->d_maxDelete(), -1);
        EXPECT_FALSE(profile->d_localMountPoint());
        EXPECT_EQ(profile->d_password(), QString());
    }
}

// The identifier is the smallest number from 1 upwards that no piece of the list stands for, and
// it is appended at the end without sorting. For " 1 2 5 4" the numbers 1 and 2 are taken and 3 is
// free, so the list becomes " 1 2 5 4 3".
TEST_F(ProfileTest, NewProfileTakesTheSmallestFreeIdentifierAndRecordsItAtOnce)
{
    struct Case {
        const char* name;
        std::optional<QString> list;
        QString id;
        QString listAfter;
    };
    // Pieces count by their leading number: x gives 0 and blocks nothing, while 1abc gives 1, so
    // with 2 also taken the next identifier is 3. Odd pieces stay in the list as they were.
    const Case cases[] = {
        { "no list", std::nullopt, "1", " 1" },
        { "empty list", QString(), "1", " 1" },
        { "gap", QStringLiteral(" 1 3"), "2", " 1 3 2" },
        { "out of order", QStringLiteral(" 2 1"), "3", " 2 1 3" },
        { "not a number counts as 0", QStringLiteral(" x 1"), "2", " x 1 2" },
        { "leading number of a piece", QStringLiteral(" 1abc 2"), "3", " 1abc 2 3" },
        { "several gaps", QStringLiteral(" 1 2 5 4"), "3", " 1 2 5 4 3" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setProfiles(c.list);
        std::unique_ptr<KRProfile> profile = KRProfile::initWithID(QString());
        EXPECT_EQ(profile->d_id(), c.id);
        EXPECT_EQ(storedProfiles(), c.listAfter);
        // An identifier can therefore be on the list without a dictionary. Loading such a profile
        // must work, and gives the initial values.
        EXPECT_FALSE(KRSettingsStore().dictionary(QStringLiteral("Profile_") + c.id).has_value())
            << "the dictionary is written only when the profile is saved";
    }
}

// Only a missing list creates a first profile. A list that is empty or holds nothing but blanks
// loads no profiles, so a user who removed the last one does not get a new one at the next start.
TEST_F(ProfileTest, LoadProfilesFollowsTheStoredList)
{
    struct Case {
        const char* name;
        std::optional<QString> list;
        QStringList ids;
        std::optional<QString> listAfter;
    };
    // Empty pieces between double blanks are skipped, and the stored text itself is not tidied.
    // Identifiers are texts here: x loads as a profile although it is not a number.
    const Case cases[] = {
        { "first launch", std::nullopt, { "1" }, QStringLiteral(" 1") },
        { "in stored order", QStringLiteral(" 5 2 x"), { "5", "2", "x" }, QStringLiteral(" 5 2 x") },
        { "double blanks", QStringLiteral("  3  1 "), { "3", "1" }, QStringLiteral("  3  1 ") },
        { "empty", QString(), {}, QString() },
        { "blanks only", QStringLiteral("   "), {}, QStringLiteral("   ") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rawSettings().clear();
        setProfiles(c.list);
        // Written in each case, but only the list " 5 2 x" names profile 2. In the others it must
        // have no effect, because the list and not the existing groups decides what is loaded.
        rawSettings().setValue(QStringLiteral("Profile_2/Server"), QStringLiteral("two.example.org"));
        const std::vector<std::unique_ptr<KRProfile>> profiles = KRProfile::loadProfiles();
        QStringList ids;
        for (const auto& profile : profiles) {
            ids.append(profile->d_id());
            if (profile->d_id() == QLatin1String("2")) {
                EXPECT_EQ(profile->d_server(), QStringLiteral("two.example.org"));
            }
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(storedProfiles(), c.listAfter);
    }
}

TEST_F(ProfileTest, RemoveDropsListEntryAndDictionaryButKeepsTheKeychainItems)
{
    // The identifiers share their first digit on purpose. Cutting the text " 1" wherever it occurs
    // would also damage " 10" and " 11", so removal has to compare whole pieces.
    setProfiles(QStringLiteral(" 1 10 11"));
    for (const char* id : { "1", "10" }) {
        KRProfile profile { QString::fromLatin1(id) };
        profile.setD_username(QStringLiteral("alice"));
        profile.setD_server(QStringLiteral("host"));
        profile.setD_password(QStringLiteral("secret"));
        profile.saveToDefaults();
    }
    // Loaded again from the settings so that user name and server are set. The private key item is
    // named after them, as PrivateKey[alice@host], not after the identifier.
    std::unique_ptr<KRProfile> first = KRProfile::initWithID(QStringLiteral("1"));
    ASSERT_TRUE(first->setPrivateKey(QStringLiteral("KEY"), nullptr));

    first->remove();

    EXPECT_EQ(storedProfiles(), QStringLiteral(" 10 11"));
    EXPECT_FALSE(KRSettingsStore().dictionary(QStringLiteral("Profile_1")).has_value());
    EXPECT_TRUE(KRSettingsStore().dictionary(QStringLiteral("Profile_10")).has_value());
    // Two different items must remain: the password under the profile's identifier and the key
    // under user and host, which another profile with the same login could share.
    EXPECT_EQ(keychain.items.count({ QStringLiteral("Kestrune"), QStringLiteral("Profile1") }), 1u);
    EXPECT_EQ(keychain.items.count({ QStringLiteral("Kestrune"), QStringLiteral("PrivateKey[alice@host]") }), 1u);
}

// The name is the last component of the local folder, with a trailing slash ignored. An empty
// folder shows as new, and the root as a single slash. The icon follows the mode, and _inactive is
// added while the profile is not running.
TEST_F(ProfileTest, DisplayNameAndIconFollowFolderModeAndState)
{
    struct Case {
        QString localDir;
        int mode;
        bool running;
        QString name;
        QString icon;
    };
    const Case cases[] = {
        { "/Users/a/Documents", 1, true, "Documents", "continuous_upload" },
        { "/Users/a/Documents/", 1, false, "Documents", "continuous_upload_inactive" },
        { "", 2, true, "new", "manual_upload" },
        { "/", 2, false, "/", "manual_upload_inactive" },
        { "relative/dir", 3, true, "dir", "manual_download" },
        { "/x", 3, false, "x", "manual_download_inactive" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.localDir + QLatin1Char(' ') + c.icon));
        KRProfile profile;
        profile.setD_localDir(c.localDir);
        profile.setD_mode(c.mode);
        // With SSH on, starting does not derive a module from the remote folder, so these cases
        // depend on folder, mode and run state alone.
        profile.setD_usingSSH(true);
        if (c.running)
            profile.start();
        EXPECT_EQ(profile.getDisplayName(), c.name);
        EXPECT_EQ(profile.getDisplayIconName(), c.icon);
    }
}

// The module is the first component of the remote folder, with a leading slash skipped:
// /photos/2014 gives photos. A folder without a component, "/" or empty, is taken over as it is.
TEST_F(ProfileTest, StartOverTheDaemonTakesTheModuleFromTheRemoteFolder)
{
    struct Case {
        QString remoteDir;
        QString module;
    };
    const Case cases[] = {
        { "/photos", "photos" },
        { "photos/2014", "photos" },
        { "/photos/2014", "photos" },
        { "photos", "photos" },
        { "/", "/" },
        { "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.remoteDir));
        KRProfile daemon;
        daemon.setD_usingSSH(false);
        daemon.setD_mode(KRProfile::Upload);
        // An old value makes the empty case meaningful: the module must become empty, not merely
        // stay unset.
        daemon.setD_module(QStringLiteral("stale"));
        daemon.setD_remoteDir(c.remoteDir);
        daemon.start();
        EXPECT_EQ(daemon.d_module(), c.module);

        // SSH is on by default, so this profile differs from the one above in the connection and
        // keeps its module untouched.
        KRProfile ssh;
        ssh.setD_mode(KRProfile::Upload);
        ssh.setD_module(QStringLiteral("kept"));
        ssh.setD_remoteDir(c.remoteDir);
        ssh.start();
        EXPECT_EQ(ssh.d_module(), QStringLiteral("kept"));
    }
}

TEST_F(ProfileTest, StartAndStopHappenOnceAndOnlyBackupSchedules)
{
    // The schedule works on local time, and the expected minute is fixed. In a zone with a
    // half-hour offset, 09:20 UTC would read as :50 and the next :15 would come 25 minutes later
    // instead of 55.
    const kestrune::test::ScopedTimeZone utc("UTC");
    FixedClock clock(1710235200); // 2024-03-12 09:20:00 UTC
    KRProfile backup;
    backup.setD_backupFlag(1);
    backup.setD_backupSecond(15 * 60);
    // A leftover time from before the start; it must be replaced and not taken as an existing
    // schedule.
    backup.setD_nextBackupTime(99);
    backup.start(clock);
    EXPECT_TRUE(backup.d_isRunning());
    // Flag 1 is the hourly schedule and the offset is 15 minutes. From 09:20 the next run is
    // 10:15, which is 55 minutes on.
    EXPECT_EQ(backup.d_nextBackupTime(), 1710235200 + 55 * 60) << "this hour's :15 has passed";

    // Two hours on it is 11:20. If the second start computed the schedule again, the result would
    // be 12:15, so the unchanged value proves that it returned early.
    clock.seconds += 7200;
    backup.start(clock);
    EXPECT_EQ(backup.d_nextBackupTime(), 1710235200 + 55 * 60) << "a second start changes nothing";

    backup.stop();
    EXPECT_FALSE(backup.d_isRunning());
    backup.stop();
    EXPECT_FALSE(backup.d_isRunning());

    KRProfile upload;
    upload.setD_mode(KRProfile::Upload);
    upload.start(clock);
    EXPECT_TRUE(upload.d_isRunning());
    // Upload runs once on demand, so starting it leaves the next backup time at 0.
    EXPECT_EQ(upload.d_nextBackupTime(), 0);
}

TEST_F(ProfileTest, StartAndStopSignalTheRunStateAndArmTheScheduleAcrossRuns)
{
    FixedClock clock(1710235200);
    for (const int mode : { int(KRProfile::Backup), int(KRProfile::Upload), int(KRProfile::Download) }) {
        SCOPED_TRACE(mode);
        KRProfile profile(QStringLiteral("7"));
        profile.setD_mode(mode);
        std::vector<bool> running;
        // The signal is recorded rather than the state, since a repeated start or stop leaves the
        // same state and only an extra signal would give it away.
        QObject::connect(&profile, &KRProfile::runningChanged, [&](bool value) { running.push_back(value); });
        profile.start(clock);
        profile.start(clock);
        // Asserted, not expected, because reading the first element of an empty vector below would
        // throw.
        ASSERT_EQ(running.size(), 1) << "a second start signals nothing";
        EXPECT_TRUE(running.at(0));
        // What the next program start reads: a new profile object of the same identifier.
        EXPECT_EQ(KRProfile(QStringLiteral("7")).wasArmed(), mode == KRProfile::Backup);
        // The mark belongs to one identifier; starting 7 must not make 8 resume.
        EXPECT_FALSE(KRProfile(QStringLiteral("8")).wasArmed());
        profile.stop();
        profile.stop();
        ASSERT_EQ(running.size(), 2);
        EXPECT_FALSE(running.at(1));
        // Stopping takes the mark away, so a profile that was stopped stays stopped at the next
        // program start.
        EXPECT_FALSE(KRProfile(QStringLiteral("7")).wasArmed());
    }

    // Saving replaces the dictionary but keeps the armed schedule; removing the profile drops it.
    std::unique_ptr<KRProfile> armed = KRProfile::initWithID(QString());
    armed->start(clock);
    armed->saveToDefaults();
    EXPECT_TRUE(KRProfile::initWithID(armed->d_id())->wasArmed());
    armed->remove();
    // Identifiers are reused, since the smallest free one is taken. A mark that stayed behind
    // would start a later profile that nobody had started.
    EXPECT_FALSE(KRProfile(armed->d_id()).wasArmed());
}

// Every stored combination of "Mode" and "Monitoring" shows as one of the four modes, and the
// mode chosen on the page stores the same combination again.
TEST(ProfileForm, ModeMappingBetweenStoredKeysAndThePage)
{
    // Two stored keys become four modes: mode 1 is split by Monitoring into AutoUpload and Backup,
    // while 2 and 3 ignore it.
    struct Case {
        int storedMode;
        bool monitoring;
        KRSyncMode shown;
        int savedMode;
    };
    const Case cases[] = {
        { 1, true, KRSyncMode::AutoUpload, 1 },
        { 1, false, KRSyncMode::Backup, 1 },
        { 2, true, KRSyncMode::Upload, 2 },
        { 2, false, KRSyncMode::Upload, 2 },
        { 3, true, KRSyncMode::Download, 3 },
        { 3, false, KRSyncMode::Download, 3 },
        // Out of range reads as Backup, as loading repairs it.
        { 0, true, KRSyncMode::AutoUpload, 1 },
        { 4, false, KRSyncMode::Backup, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.storedMode << "/" << c.monitoring);
        const KRSyncMode shown = KRProfileForm::modeOf(c.storedMode, c.monitoring);
        EXPECT_EQ(shown, c.shown);
        const KRProfileForm::StoredMode saved = KRProfileForm::storedModeOf(shown, c.monitoring);
        // The round trip returns the repaired mode and not the raw one: a stored 0 comes back as
        // 1. The extra parentheses keep the macro from splitting the braces at the comma.
        EXPECT_EQ(saved, (KRProfileForm::StoredMode { c.savedMode, c.monitoring }));
    }
    // Choosing a mode on the page: the scheduled ones set "Monitoring", the one-time ones keep it.
    EXPECT_EQ(KRProfileForm::storedModeOf(KRSyncMode::Backup, true), (KRProfileForm::StoredMode { 1, false }));
    EXPECT_EQ(KRProfileForm::storedModeOf(KRSyncMode::AutoUpload, false), (KRProfileForm::StoredMode { 1, true }));
    EXPECT_EQ(KRProfileForm::storedModeOf(KRSyncMode::Download, false), (KRProfileForm::StoredMode { 3, false }));
    EXPECT_EQ(KRProfileForm::storedModeOf(KRSyncMode::Upload, true), (KRProfileForm::StoredMode { 2, true }));
}

TEST(ProfileForm, StoredKeysAreListedOnceInTheirWrittenOrder)
{
    const QStringList expected { "Server", "Username", "RemoteDir", "LocalDir", "Module", "Mode", "Port", "UsingSSH",
        "PrivateKey", "PropagateDeletion", "SnapShot", "Monitoring", "AutoStart", "ExcludePatterns", "IncludePatterns",
        "DownloadLimit", "UploadLimit", "BackupSecond", "BackupFlag", "MaxDelete", "LocalMountPoint" };
    EXPECT_EQ(KRProfileForm::storedKeys(), expected);
    KRProfile profile;
    fillEveryStoredProperty(profile);
    // Gives key and value pairs in the listed order, so an entry added to one list must take the
    // same place in the other.
    const auto stored = KRProfileForm::toStored(profile);
    // The loop below indexes both lists by the same number, so their lengths must agree before it
    // runs.
    ASSERT_EQ(stored.size(), expected.size());
    for (qsizetype i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i].first, expected[i]);

    // A copy of the connection alone takes the connection keys and nothing else.
    QVariantMap map;
    for (const auto& [key, value] : stored)
        map.insert(key, value);
    KRProfile copy;
    // Keys that are in the map but not in the given list are passed over, which is how the copied
    // profile keeps its own folders and mode.
    KRProfileForm::fromStored(map, KRProfileForm::connectionKeys(), copy);
    EXPECT_EQ(copy.d_server(), profile.d_server());
    EXPECT_EQ(copy.d_username(), profile.d_username());
    EXPECT_EQ(copy.d_port(), profile.d_port());
    EXPECT_EQ(copy.d_usingSSH(), profile.d_usingSSH());
    EXPECT_EQ(copy.d_privateKey(), profile.d_privateKey());
    EXPECT_EQ(copy.d_remoteDir(), QString());
    // The source is set to Download, so the initial Backup here shows that the mode was not
    // copied.
    EXPECT_EQ(copy.d_mode(), KRProfile::Backup);
    EXPECT_FALSE(copy.d_propagateDeletion());
    EXPECT_EQ(copy.d_excludePatterns(), QString());
}

TEST(ProfileForm, PageIsFilledFromTheProfile)
{
    struct Case {
        int mode;
        bool monitoring;
        bool usingSSH;
        KRSyncMode shown;
        bool privateKeyShown;
    };
    // The stored key flag is true in all four cases; the page shows it only together with SSH, so
    // the last case shows false and a disabled box.
    const Case cases[] = {
        { KRProfile::Backup, true, true, KRSyncMode::AutoUpload, true },
        { KRProfile::Backup, false, true, KRSyncMode::Backup, true },
        { KRProfile::Upload, true, true, KRSyncMode::Upload, true },
        { KRProfile::Download, false, false, KRSyncMode::Download, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        KRProfile profile;
        fillEveryStoredProperty(profile);
        profile.setD_mode(c.mode);
        profile.setD_monitoring(c.monitoring);
        profile.setD_usingSSH(c.usingSSH);
        const KRProfilePageValues shown = KRProfileForm::toPage(profile);
        EXPECT_EQ(shown.mode, c.shown);
        EXPECT_EQ(shown.privateKey, c.privateKeyShown);
        EXPECT_EQ(shown.privateKeyEnabled, c.usingSSH);
        EXPECT_EQ(shown.port, QStringLiteral("2222"));
        // For this limit -1 is shown as a number, unlike the deletion limit, where -1 is shown as
        // a blank field.
        EXPECT_EQ(shown.uploadLimit, QStringLiteral("-1"));
        EXPECT_EQ(shown.maxDelete, QStringLiteral("250"));
        EXPECT_EQ(shown.password, profile.d_password());
        EXPECT_EQ(shown.localDir, profile.d_localDir());
        EXPECT_EQ(shown.excludePatterns, profile.d_excludePatterns());

        // Shown and read back unchanged, the profile stores what it stored before.
        KRProfile back;
        fillEveryStoredProperty(back);
        // Starts in a different mode than the page shows, so equality at the end requires fromPage
        // to have written the mode.
        back.setD_mode(c.mode == KRProfile::Backup ? KRProfile::Upload : KRProfile::Backup);
        // Must match beforehand, because upload and download leave Monitoring as they find it.
        back.setD_monitoring(c.monitoring);
        back.setD_usingSSH(c.usingSSH);
        KRProfileForm::fromPage(shown, back);
        // With SSH off the page shows the key box unticked although true is stored. The comparison
        // holds only because fromPage does not write that false back.
        EXPECT_EQ(KRProfileForm::toStored(back), KRProfileForm::toStored(profile));
    }
}

// Only some texts are trimmed. Server and user name lose outer blanks, while password and patterns
// keep theirs, because a blank can be part of them.
TEST(ProfileForm, PageValuesAreCleanedWhenCopiedIntoTheProfile)
{
    KRProfile profile;
    profile.setD_privateKey(true);

    KRProfilePageValues typed;
    typed.server = QStringLiteral("  host.example.org\t");
    typed.username = QStringLiteral(" bob ");
    typed.password = QStringLiteral(" keep blanks ");
    typed.remoteDir = QStringLiteral("backup//");
    // Typed as e followed by a combining accent, and expected back as the single composed
    // character without the trailing slash. The two spellings look alike but differ as strings.
    typed.localDir = QStringLiteral("/home/bob/Cafe\u0301/");
    typed.mode = KRSyncMode::Upload;
    // Number fields are read by their leading digits after blanks: this gives 2222, " 12 files"
    // gives 12, and abc gives 0.
    typed.port = QStringLiteral(" 2222x");
    typed.usingSSH = false;
    typed.privateKey = false;
    typed.propagateDeletion = true;
    typed.excludePatterns = QStringLiteral(" *.tmp ");
    typed.downloadLimit = QStringLiteral("abc");
    typed.uploadLimit = QStringLiteral("50");
    typed.maxDelete = QStringLiteral(" 12 files");

    KRProfileForm::fromPage(typed, profile);
    EXPECT_EQ(profile.d_server(), QStringLiteral("host.example.org"));
    EXPECT_EQ(profile.d_username(), QStringLiteral("bob"));
    EXPECT_EQ(profile.d_password(), QStringLiteral(" keep blanks "));
    EXPECT_EQ(profile.d_remoteDir(), QStringLiteral("backup"));
    EXPECT_EQ(profile.d_localDir(), QStringLiteral("/home/bob/Caf\u00e9"));
    EXPECT_EQ(profile.d_mode(), KRProfile::Upload);
    EXPECT_EQ(profile.d_port(), 2222);
    EXPECT_FALSE(profile.d_usingSSH());
    EXPECT_TRUE(profile.d_privateKey()) << "the key box is read only while SSH is on";
    EXPECT_TRUE(profile.d_propagateDeletion());
    EXPECT_EQ(profile.d_excludePatterns(), QStringLiteral(" *.tmp "));
    EXPECT_EQ(profile.d_downloadLimit(), 0);
    EXPECT_EQ(profile.d_uploadLimit(), 50);
    EXPECT_EQ(profile.d_maxDelete(), 12);
    // A blank limit must not be read like other number fields, where text without digits gives 0;
    // here it means -1.
    typed.maxDelete = QStringLiteral("  ");
    KRProfileForm::fromPage(typed, profile);
    EXPECT_EQ(profile.d_maxDelete(), -1) << "blank is the default rule";
    EXPECT_EQ(KRProfileForm::toPage(profile).maxDelete, QString()) << "and shows blank";

    struct ModeCase {
        KRSyncMode mode;
        int stored;
        bool monitoring;
    };
    // The order matters, as the same profile is reused: Backup sets Monitoring to false and Upload
    // keeps that, then AutoUpload sets it to true and Download keeps that.
    for (const ModeCase& m : { ModeCase { KRSyncMode::Backup, 1, false }, ModeCase { KRSyncMode::Upload, 2, false },
             ModeCase { KRSyncMode::AutoUpload, 1, true }, ModeCase { KRSyncMode::Download, 3, true } }) {
        typed.mode = m.mode;
        KRProfileForm::fromPage(typed, profile);
        EXPECT_EQ(profile.d_mode(), m.stored) << static_cast<int>(m.mode);
        EXPECT_EQ(profile.d_monitoring(), m.monitoring) << static_cast<int>(m.mode);
    }
}

// Slashes are cut from the end as long as more than one character is left, so "///" ends as "/"
// and the root never becomes an empty path.
TEST(ProfileFolder, TrailingSlashesGoAndSlashStays)
{
    EXPECT_EQ(KRProfile::normalizedFolder(QStringLiteral("backup//")), QStringLiteral("backup"));
    EXPECT_EQ(KRProfile::normalizedFolder(QStringLiteral("/")), QStringLiteral("/"));
    EXPECT_EQ(KRProfile::normalizedFolder(QStringLiteral("///")), QStringLiteral("/"));
    EXPECT_EQ(KRProfile::normalizedFolder(QStringLiteral("/a/b")), QStringLiteral("/a/b"));
}

} // namespace
