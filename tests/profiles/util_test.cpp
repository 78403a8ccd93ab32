/*
 * Checks KRUtil against real settings and files: setup and cleanup, the decision on a server's
 * host key, and bookmarks that give access to folders. The fixtures build on each other: UtilTest
 * clears the settings and installs the scripted alerts, HostKeyTest adds two known_hosts files,
 * and BookmarkTest adds a folder. A test scripts an answer, calls KRUtil, then compares the
 * questions, log records and stored data. Settings, files and the installed presenter outlive a
 * single test, so SetUp has to reset them first.
 */
#include "profiles/util.h"
#include "rsync/known_hosts.h"
#include "scripted_alerts.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using kestrune::test::LogCapture;
using kestrune::test::LogRecord;

namespace {

// Opens the settings directly, so a test can plant or inspect entries without going through
// KRUtil. A QSettings cannot be copied; the returned object is built in place, and as a temporary
// it writes its changes when the statement ends.
QSettings rawSettings()
{
    return QSettings(
        QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kestrune"), QStringLiteral("Kestrune"));
}

class UtilTest : public testing::Test {
protected:
    void SetUp() override
    {
        rawSettings().clear();
        // KRUtil is given the address of a fixture member. TearDown takes it back before the
        // fixture is destroyed, or later calls would reach a dead object.
        KRUtil::setAlertPresenter(&alerts);
    }
    void TearDown() override { KRUtil::setAlertPresenter(nullptr); }

    ScriptedAlerts alerts;
};

TEST(KRUtil, InitLogsTheProgramNameOnceAndCleanupIsOnce)
{
    const QString name = KRUtil::getProgramName();
    EXPECT_EQ(name, QStringLiteral("Kestrune for Linux " KESTRUNE_VERSION " build " KESTRUNE_BUILD_NUMBER));

    LogCapture log(rsync::LOG_INFO);
    KRUtil::init();
    KRUtil::init();
    KRUtil::cleanup();
    KRUtil::cleanup();
    // Two inits and two cleanups leave a single record: the repeated init and both cleanups add
    // nothing to the log.
    const std::vector<LogRecord> expected { { "KESTRUNE", rsync::LOG_INFO, name.toStdString() + " initialized" } };
    EXPECT_EQ(log.records, expected);

    // After a cleanup the library can be taken again.
    KRUtil::init();
    KRUtil::cleanup();
    EXPECT_EQ(log.records.size(), 2u);
}

// Runs checkHostKey on a worker thread while this, the main thread, keeps its event loop going.
bool checkFromWorker(const rsync::HostKeyOffer& offer)
{
    // Both threads touch this flag while they run, so it is atomic. The plain result beside it is
    // written before the flag is set and read only after the join.
    std::atomic<bool> done { false };
    bool accepted = false;
    std::thread worker([&] {
        accepted = KRUtil::checkHostKey(offer);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // A question from the worker has to appear on the main thread, which can show it only
        // while it handles events. Joining at once would leave the two threads waiting for each
        // other.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    return accepted;
}

// An ed25519 public key blob whose 32 key bytes are all `fill`.
std::string ed25519Key(char fill)
{
    // The length is given because the text holds zero bytes, at which a plain C string would end.
    // It is 4 length bytes, the 11 letters of the type name and 4 more length bytes, 19 in all;
    // with the key bytes the blob has 51.
    return std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, fill);
}

class HostKeyTest : public UtilTest {
protected:
    void SetUp() override
    {
        UtilTest::SetUp();
        // The path is cleared whether a folder or a file stands there, since each of the two calls
        // handles just one kind.
        QDir(QString::fromStdString(ownFile)).removeRecursively();
        QFile::remove(QString::fromStdString(ownFile));
        QFile::remove(QString::fromStdString(userFile));
    }

    // A missing file and an empty one both read as "", so a comparison with "" means that no key
    // is stored, not that the file exists.
    static std::string read(const std::string& path)
    {
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }
    // Creates the parent folder when needed and replaces the old content. A failed ASSERT leaves
    // only this helper, and the calling test goes on.
    static void write(const std::string& path, const std::string& text)
    {
        QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }
    // "NAME ssh-ed25519 BASE64\n"
    static std::string line(const std::string& name, const std::string& key)
    {
        return name + " ssh-ed25519 " + QByteArray::fromStdString(key).toBase64().toStdString() + "\n";
    }

    // Both paths come from the environment that main() sets, read when the fixture is built for
    // each test.
    const std::string ownFile = qEnvironmentVariable("XDG_CONFIG_HOME").toStdString() + "/kestrune/known_hosts";
    const std::string userFile = qEnvironmentVariable("HOME").toStdString() + "/.ssh/known_hosts";
    // The two offers differ in the key alone, so the second one looks like the same server with a
    // new key.
    const rsync::HostKeyOffer offer { "Host.example.org", 2222, ed25519Key('a') };
    const rsync::HostKeyOffer changed { "Host.example.org", 2222, ed25519Key('b') };
    // The form used in the file: host in lower case, in brackets with its port. The offer's
    // capital H must still lead to this entry.
    const std::string name = "[host.example.org]:2222";
};

TEST_F(HostKeyTest, FirstContactIsAskedAndOnlyAnAcceptedKeyIsRemembered)
{
    const QString fingerprint = QString::fromStdString(rsync::describeHostKey(offer.key));
    ASSERT_TRUE(fingerprint.startsWith(QStringLiteral("ED25519 key SHA256:")));

    alerts.answer = KRAlertPresenter::secondButton;
    EXPECT_FALSE(checkFromWorker(offer));
    ASSERT_EQ(alerts.questions.size(), 1u);
    // This reference points into the vector. The next question may move the vector's storage, so
    // it is used only before another check runs.
    const ScriptedAlerts::Shown& question = alerts.questions.front();
    EXPECT_TRUE(question.onMainThread);
    EXPECT_EQ(question.message, QStringLiteral("The host key for 'Host.example.org' (port 2222) is not known yet"));
    EXPECT_EQ(question.text,
        QStringLiteral("Server: Host.example.org\nPort: 2222\nKey: %1\nCompare the fingerprint with the server's own "
                       "before accepting. Accept remembers the key for this server.")
            .arg(fingerprint));
    EXPECT_EQ(question.firstLabel, QStringLiteral("Accept"));
    EXPECT_EQ(question.secondLabel, QStringLiteral("Reject"));
    EXPECT_EQ(question.defaultButton, KRAlertPresenter::secondButton) << "Enter never trusts a new key";
    EXPECT_FALSE(question.warning);
    EXPECT_EQ(read(ownFile), "") << "a rejected key is not remembered";

    alerts.answer = KRAlertPresenter::firstButton;
    EXPECT_TRUE(checkFromWorker(offer));
    EXPECT_EQ(alerts.questions.size(), 2u);
    // The accepted key is the file's whole content, so the rejection before it left no trace.
    EXPECT_EQ(read(ownFile), line(name, offer.key));
    EXPECT_TRUE(checkFromWorker(offer));
    EXPECT_EQ(alerts.questions.size(), 2u) << "a remembered key is not asked about again";

    // Without a presenter an unknown key is refused. Another host is used because the first is now
    // remembered and would be accepted with no question at all.
    KRUtil::setAlertPresenter(nullptr);
    EXPECT_FALSE(checkFromWorker({ "other.example.org", 22, offer.key })) << "nobody to accept it";
}

TEST_F(HostKeyTest, AChangedKeyIsAskedAndTheAnswerDecides)
{
    struct Case {
        const char* name;
        bool inUsersFile;
        int answer;
    };
    const Case cases[] = {
        { "own file, accepted", false, KRAlertPresenter::firstButton },
        { "own file, rejected", false, KRAlertPresenter::secondButton },
        { "the user's ~/.ssh/known_hosts, accepted", true, KRAlertPresenter::firstButton },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so SetUp is run by hand to remove the files of the case
        // before. It does not touch the recorded questions, which are cleared separately.
        SetUp();
        const std::string listed = line(name, offer.key);
        write(c.inUsersFile ? userFile : ownFile, listed);
        alerts.questions.clear();
        alerts.answer = c.answer;
        const bool accept = c.answer == KRAlertPresenter::firstButton;

        EXPECT_EQ(checkFromWorker(changed), accept);
        ASSERT_EQ(alerts.questions.size(), 1u);
        const ScriptedAlerts::Shown& question = alerts.questions.front();
        EXPECT_TRUE(question.onMainThread);
        EXPECT_EQ(question.message, QStringLiteral("The host key for '[host.example.org]:2222' has been changed"));
        // The place after the known key is a file path and a line number. The planted entry is the
        // first line, hence the 1.
        EXPECT_EQ(question.text,
            QStringLiteral("The server now offers the %1.\nKnown is the %2 (%3:1).\nSomeone may be intercepting the "
                           "connection. Do you accept the new key?")
                .arg(QString::fromStdString(rsync::describeHostKey(changed.key)),
                    QString::fromStdString(rsync::describeHostKey(offer.key)),
                    QString::fromStdString(c.inUsersFile ? userFile : ownFile)));
        EXPECT_EQ(question.firstLabel, QStringLiteral("Accept"));
        EXPECT_EQ(question.secondLabel, QStringLiteral("Reject"));
        EXPECT_EQ(question.defaultButton, KRAlertPresenter::secondButton) << "Enter never accepts a changed key";
        EXPECT_TRUE(question.warning) << "a changed key is asked with the warning icon";
        // With the entry in the program's own file, accepting replaces the line and rejecting
        // keeps it. With the entry in the user's file, accepting writes a new line to the own
        // file, which would otherwise stay empty.
        EXPECT_EQ(read(ownFile),
            c.inUsersFile ? (accept ? line(name, changed.key) : "") : line(name, (accept ? changed : offer).key));
        if (c.inUsersFile) {
            EXPECT_EQ(read(userFile), listed) << "the user's file is only read";
        }

        // What was decided holds for the next connection.
        alerts.answer = KRAlertPresenter::secondButton;
        // The scripted button now rejects, so acceptance can come only from the remembered key,
        // even while the user's file still lists the old one. After a rejection the same key is
        // asked about again, which makes two questions.
        EXPECT_EQ(checkFromWorker(changed), accept);
        EXPECT_EQ(alerts.questions.size(), accept ? 1u : 2u);
    }
}

// Three scenes in one test: an old entry that matches the offered key, one that does not, and a
// revoked key. SetUp between them clears settings and files.
TEST_F(HostKeyTest, OldSettingsEntriesMoveIntoTheFileAndRevokedKeysAreRefused)
{
    // The old entry is named after the host as it was given, capital letter included and without
    // the port, unlike the name in the file.
    const QString oldName = QStringLiteral("Server_Host.example.org");
    rawSettings().setValue(oldName, QString::fromStdString(rsync::oldHostKeyFingerprint(offer.key)));
    EXPECT_TRUE(checkFromWorker(offer));
    EXPECT_TRUE(alerts.questions.empty()) << "the old fingerprint vouches for the key";
    EXPECT_EQ(read(ownFile), line(name, offer.key));
    EXPECT_FALSE(rawSettings().contains(oldName)) << "moved once";

    SetUp();
    rawSettings().setValue(oldName, QString::fromStdString(rsync::oldHostKeyFingerprint(offer.key)));
    alerts.answer = KRAlertPresenter::secondButton;
    // The stored fingerprint belongs to the first key, so offering the other one counts as a
    // change and is asked about.
    EXPECT_FALSE(checkFromWorker(changed));
    ASSERT_EQ(alerts.questions.size(), 1u);
    EXPECT_TRUE(alerts.questions.front().text.contains(
        QStringLiteral("Known is the SHA-1 fingerprint %1 (the settings of an earlier version)")
            .arg(QString::fromStdString(rsync::oldHostKeyFingerprint(offer.key)))))
        << alerts.questions.front().text.toStdString();
    EXPECT_TRUE(rawSettings().contains(oldName)) << "a rejected key leaves the old entry";

    SetUp();
    alerts.questions.clear();
    // The same key is listed twice, first as revoked and then as a normal entry. The revocation
    // has to win over the valid line.
    write(userFile, "@revoked " + line(name, offer.key) + line(name, offer.key));
    // The script would accept if it were asked, so the refusal cannot come from the button.
    alerts.answer = KRAlertPresenter::firstButton;
    EXPECT_FALSE(checkFromWorker(offer));
    EXPECT_TRUE(alerts.questions.empty()) << "never put to the user";
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(
        alerts.alerts.front().message, QStringLiteral("The host key for '[host.example.org]:2222' has been revoked"));
    EXPECT_EQ(read(ownFile), "");
}

class BookmarkTest : public UtilTest {
protected:
    void SetUp() override
    {
        UtilTest::SetUp();
        ASSERT_TRUE(root.isValid());
        // The blank in the name takes part in the settings key, the URL and the stored path.
        folder = root.filePath(QStringLiteral("My Folder"));
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    QTemporaryDir root;
    QString folder;
};

TEST_F(BookmarkTest, SavedBookmarkGivesTheFolderBack)
{
    // The folder is saved with a trailing slash, but the settings key and the URL given back have
    // none. Both spellings must lead to one bookmark.
    ASSERT_TRUE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(folder + QLatin1Char('/'))));
    const QVariant data = rawSettings().value(QStringLiteral("Bookmark[%1]/Bookmark").arg(folder));
    // Only the end of the stored data is checked: it is the folder's path in UTF-8.
    EXPECT_TRUE(data.toByteArray().endsWith(folder.toUtf8())) << data.toByteArray().constData();

    const QUrl url = KRUtil::startAccessingDir(folder);
    EXPECT_EQ(url, QUrl::fromLocalFile(folder));
    KRUtil::stopAccessingUDir(url);
    EXPECT_TRUE(alerts.alerts.empty());
}

TEST_F(BookmarkTest, MissingBookmarkIsOneWarningRecordAndTheCallerGoesOn)
{
    struct Case {
        const char* name;
        bool storeOtherEntry;
        const char* record;
    };
    const Case cases[] = {
        { "never saved", false, "No security-scoped bookmark saved" },
        { "dictionary without its entry", true, "No security-scoped bookmark found" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rawSettings().clear();
        if (c.storeOtherEntry)
            rawSettings().setValue(QStringLiteral("Bookmark[%1]/Other").arg(folder), QStringLiteral("x"));
        // Throws on ERROR, as the application's log bridge does: a record that stopped the caller
        // would end here instead of giving back an empty folder.
        LogCapture log(rsync::LOG_DEBUG, rsync::LOG_ERROR);
        QUrl url;
        // The URL starts out empty, so the emptiness check below would also pass after an
        // exception. This line is what tells the two apart.
        EXPECT_NO_THROW(url = KRUtil::startAccessingDir(folder));
        EXPECT_TRUE(url.isEmpty());
        const std::vector<LogRecord> expected { { "KESTRUNE", rsync::LOG_WARNING, c.record } };
        EXPECT_EQ(log.records, expected);
        EXPECT_TRUE(alerts.alerts.empty());
    }
}

TEST_F(BookmarkTest, ChangedFolderIsAlertedAndGivesNothing)
{
    struct Case {
        const char* name;
        // Run between saving the bookmark and using it, on the bookmarked path.
        std::function<void(const QString&)> change;
        QString message;
    };
    const Case cases[] = {
        { "folder removed", [](const QString& path) { QDir(path).removeRecursively(); },
            "Unable to access '%1'.  Please select a valid local directory." },
        { "folder replaced by another one",
            [](const QString& path) {
                // The new folder exists before the old one goes, so it cannot reuse its inode.
                QDir().mkpath(path + QStringLiteral(".new"));
                QDir(path).removeRecursively();
                QDir().rename(path + QStringLiteral(".new"), path);
            },
            "Unable to resolve the security-scoped bookmark for '%1'" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.alerts.clear();
        // The first case has removed the folder. It is made again and saved again, so that each
        // bookmark belongs to the folder that is about to change.
        QDir().mkpath(folder);
        ASSERT_TRUE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(folder)));
        c.change(folder);

        EXPECT_TRUE(KRUtil::startAccessingDir(folder).isEmpty());
        ASSERT_EQ(alerts.alerts.size(), 1u);
        // A missing path and a path that now holds another folder give different messages, so an
        // existing folder of the same name is not enough.
        EXPECT_EQ(alerts.alerts.front().message, c.message.arg(folder));
        EXPECT_FALSE(alerts.alerts.front().text.isEmpty());
    }
}

TEST_F(BookmarkTest, UnreadableFolderIsAlerted)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every folder, so an unreadable one cannot be made";
    ASSERT_TRUE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(folder)));
    // Write permission alone lets the owner neither list nor enter the folder, while the folder
    // itself still exists.
    QFile::setPermissions(folder, QFileDevice::WriteOwner);
    EXPECT_TRUE(KRUtil::startAccessingDir(folder).isEmpty());
    // Permissions are restored before the ASSERT below, which could end the test early and leave
    // the folder closed.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts.front().message,
        QStringLiteral("Unable to access '%1' via the security-scoped bookmark").arg(folder));
}

TEST_F(BookmarkTest, FolderThatCannotBeBookmarkedIsAlertedAndNothingIsStored)
{
    const QString missing = root.filePath(QStringLiteral("missing"));
    EXPECT_FALSE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(missing)));
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts.front().message,
        QStringLiteral("Unable to create a security-scoped bookmark for '%1'").arg(missing));
    EXPECT_FALSE(alerts.alerts.front().text.isEmpty());
    // A failed save must not leave a partial entry behind. SetUp emptied the settings, so any key
    // here would come from this call.
    EXPECT_TRUE(rawSettings().allKeys().isEmpty());
}

} // namespace
