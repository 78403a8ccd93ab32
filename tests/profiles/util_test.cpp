#include "profiles/util.h"
#include "scripted_alerts.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QDir>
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
    const std::vector<LogRecord> expected { { "KESTRUNE", rsync::LOG_INFO, name.toStdString() + " initialized" } };
    EXPECT_EQ(log.records, expected);

    // After a cleanup the library can be taken again.
    KRUtil::init();
    KRUtil::cleanup();
    EXPECT_EQ(log.records.size(), 2u);
}

// Runs checkHostKey on a worker thread while this, the main thread, keeps its event loop going.
bool checkFromWorker(const QString& key, const QString& server)
{
    std::atomic<bool> done { false };
    bool accepted = false;
    std::thread worker([&] {
        accepted = KRUtil::checkHostKey(key, server);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    return accepted;
}

using HostKeyTest = UtilTest;

TEST_F(HostKeyTest, FirstKeyIsTrustedAndStoredThenTheSameKeyPassesSilently)
{
    EXPECT_TRUE(checkFromWorker(QStringLiteral("aa:bb"), QStringLiteral("one.example.org")));
    EXPECT_TRUE(checkFromWorker(QStringLiteral("cc:dd"), QStringLiteral("two.example.org")));
    EXPECT_EQ(rawSettings().value(QStringLiteral("Server_one.example.org")).toString(), QStringLiteral("aa:bb"));
    EXPECT_EQ(rawSettings().value(QStringLiteral("Server_two.example.org")).toString(), QStringLiteral("cc:dd"));

    EXPECT_TRUE(checkFromWorker(QStringLiteral("aa:bb"), QStringLiteral("one.example.org")));
    EXPECT_TRUE(alerts.questions.empty());
}

TEST_F(HostKeyTest, ChangedKeyIsAskedOnTheMainThreadAndTheAnswerDecides)
{
    struct Case {
        const char* name;
        int answer;
        bool accepted;
        QString storedAfter;
    };
    const Case cases[] = {
        { "accept", KRAlertPresenter::firstButton, true, "11:22" },
        { "reject", KRAlertPresenter::secondButton, false, "aa:bb" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rawSettings().setValue(QStringLiteral("Server_host"), QStringLiteral("aa:bb"));
        alerts.questions.clear();
        alerts.answer = c.answer;

        EXPECT_EQ(checkFromWorker(QStringLiteral("11:22"), QStringLiteral("host")), c.accepted);
        ASSERT_EQ(alerts.questions.size(), 1u);
        const ScriptedAlerts::Shown& question = alerts.questions.front();
        EXPECT_TRUE(question.onMainThread);
        EXPECT_EQ(question.message, QStringLiteral("The host key for 'host' has been changed"));
        EXPECT_EQ(question.text,
            QStringLiteral("The new hash key is '11:22'.\nThe old hash key is 'aa:bb'.\nDo you accept the new key?"));
        EXPECT_EQ(question.firstLabel, QStringLiteral("Accept"));
        EXPECT_EQ(question.secondLabel, QStringLiteral("Reject"));
        EXPECT_EQ(question.defaultButton, KRAlertPresenter::secondButton) << "Enter never accepts a changed key";
        EXPECT_EQ(rawSettings().value(QStringLiteral("Server_host")).toString(), c.storedAfter);

        // The stored key decides the next connection: an accepted key passes silently, a rejected
        // one is asked about again.
        alerts.answer = KRAlertPresenter::secondButton;
        EXPECT_EQ(checkFromWorker(QStringLiteral("11:22"), QStringLiteral("host")), c.accepted);
        EXPECT_EQ(alerts.questions.size(), c.accepted ? 1u : 2u);
    }
}

TEST_F(HostKeyTest, WithoutAnyoneToAskAChangedKeyIsRejected)
{
    KRUtil::setAlertPresenter(nullptr);
    rawSettings().setValue(QStringLiteral("Server_host"), QStringLiteral("aa:bb"));
    EXPECT_FALSE(checkFromWorker(QStringLiteral("11:22"), QStringLiteral("host")));
    EXPECT_EQ(rawSettings().value(QStringLiteral("Server_host")).toString(), QStringLiteral("aa:bb"));
}

class BookmarkTest : public UtilTest {
protected:
    void SetUp() override
    {
        UtilTest::SetUp();
        ASSERT_TRUE(root.isValid());
        folder = root.filePath(QStringLiteral("My Folder"));
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    QTemporaryDir root;
    QString folder;
};

TEST_F(BookmarkTest, SavedBookmarkGivesTheFolderBack)
{
    ASSERT_TRUE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(folder + QLatin1Char('/'))));
    const QVariant data = rawSettings().value(QStringLiteral("Bookmark[%1]/Bookmark").arg(folder));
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
        QDir().mkpath(folder);
        ASSERT_TRUE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(folder)));
        c.change(folder);

        EXPECT_TRUE(KRUtil::startAccessingDir(folder).isEmpty());
        ASSERT_EQ(alerts.alerts.size(), 1u);
        EXPECT_EQ(alerts.alerts.front().message, c.message.arg(folder));
        EXPECT_FALSE(alerts.alerts.front().text.isEmpty());
    }
}

TEST_F(BookmarkTest, UnreadableFolderIsAlerted)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every folder, so an unreadable one cannot be made";
    ASSERT_TRUE(KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(folder)));
    QFile::setPermissions(folder, QFileDevice::WriteOwner);
    EXPECT_TRUE(KRUtil::startAccessingDir(folder).isEmpty());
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
    EXPECT_TRUE(rawSettings().allKeys().isEmpty());
}

} // namespace
