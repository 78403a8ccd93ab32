// The built-in self test against the real rsync daemon: every scenario passes against a module
// that can be written, and the scenarios fail, each with its line, when the server side cannot
// be written.
#include "profiles/memory_keychain.h"
#include "profiles/scripted_alerts.h"
#include "profiles/settings_store.h"
#include "profiles/util.h"
#include "support/rsync_daemon.h"
#include "sync/self_test.h"
#include "sync/sync_fixture.h"

#include <filesystem>
#include <unistd.h>

namespace kestrune::test {
namespace {

// Runs KRSelfTest against a local rsync daemon, once with a module it can write and once with a
// read-only folder, and checks the result lines. The fixture puts an in-memory keychain and
// scripted alerts in place of the global ones, so no run touches the user's keychain or waits for
// an answer. Each test starts the daemon first, because the profile handed to the self test needs
// its port. A separate test covers the setting that requests a self test.
class SelfTestRun : public testing::Test {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_RSYNC_DAEMON();
        KRKeychain::setInstance(&keychain);
        KRUtil::setAlertPresenter(&alerts);
    }
    void TearDown() override
    {
        // The installed pointers lead to members of this fixture, so they must be cleared before
        // the fixture is destroyed.
        KRUtil::setAlertPresenter(nullptr);
        KRKeychain::setInstance(nullptr);
    }

    // The port comes from the running daemon, and "/files/" names the module both tests serve. The
    // local folder is a path that should not exist: all scenarios must pass without it.
    static std::unique_ptr<KRProfile> firstProfile(int port)
    {
        auto holder = std::make_unique<KRProfile>(QStringLiteral("1"));
        KRProfile& profile = *holder;
        profile.setD_server(QStringLiteral("127.0.0.1"));
        profile.setD_port(port);
        profile.setD_usingSSH(false);
        profile.setD_remoteDir(QStringLiteral("/files/"));
        profile.setD_localDir(QStringLiteral("/nonexistent"));
        return holder;
    }

    MemoryKeychain keychain;
    ScriptedAlerts alerts;
    SettableClock clock;
};

TEST_F(SelfTestRun, EveryScenarioPassesAgainstAWritableServer)
{
    // Declared before the manager and the self test, so it is destroyed after them and outlives
    // whatever they still do.
    RsyncDaemon daemon({ { "files" } });
    ManagerUnderTest run(clock);
    const auto first = firstProfile(daemon.port());
    KRSelfTest test(*first, *run.manager);
    test.setRunTimeout(120000);
    EXPECT_TRUE(test.run()) << test.lines().join(QLatin1Char('\n')).toStdString();
    // An assertion, since the loop below would pass without checking anything if no lines came
    // back.
    ASSERT_EQ(test.lines().size(), 6);
    for (const QString& line : test.lines())
        EXPECT_TRUE(line.startsWith(QStringLiteral("PASSED "))) << line.toStdString();
    // The test folders sit beside the profile's remote folder.
    EXPECT_TRUE(std::filesystem::is_directory(daemon.modulePath("files") + "/kestrune-selftest-upload"));
    // A passing self test must not have shown the user an alert.
    EXPECT_TRUE(alerts.alerts.empty());
}

TEST_F(SelfTestRun, FailsWithALinePerScenarioWhenTheServerCannotBeWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to serve the module as nobody";
    RsyncDaemon daemon({ { "files", {}, {}, true } });
    // Mode 0555 takes away write permission, but root ignores mode bits; the refusal depends on
    // the module being served under another user.
    std::filesystem::permissions(daemon.modulePath("files"), std::filesystem::perms(0555));
    ManagerUnderTest run(clock);
    const auto first = firstProfile(daemon.port());
    KRSelfTest test(*first, *run.manager);
    test.setRunTimeout(60000);
    EXPECT_FALSE(test.run());
    ASSERT_EQ(test.lines().size(), 6);
    for (const QString& line : test.lines()) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("FAILED "))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1Char('\n'))) << "one line per scenario";
        EXPECT_TRUE(line.contains(QStringLiteral("Permission denied"))) << "the reason is named";
    }
}

TEST(SelfTestSwitch, ReadFromTheSettingsStore)
{
    const std::pair<const char*, bool> cases[]
        = { { "1", true }, { "true", true }, { "YES", true }, { "0", false }, { "false", false }, { "", false } };
    for (const auto& [value, on] : cases) {
        // Written through a temporary store, so isRequested must find the value in the shared
        // settings and not in an object.
        KRSettingsStore().setString(QStringLiteral("runTests"), QString::fromLatin1(value));
        EXPECT_EQ(KRSelfTest::isRequested(), on) << value;
    }
    // Checks the missing key and also leaves no request behind for later tests.
    KRSettingsStore().remove(QStringLiteral("runTests"));
    EXPECT_FALSE(KRSelfTest::isRequested());
}

} // namespace
} // namespace kestrune::test
