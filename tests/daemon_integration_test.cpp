// The daemon greeting over TCP against Debian's rsync daemon on loopback, offering protocol 29
// and 30: module listing with a message of the day, and the log-in to a protected module.
#include "rsync/daemon_greeting.h"
#include "rsync/log.h"
#include "rsync/socket_io.h"
#include "rsync/stream.h"
#include "support/rsync_daemon.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestrune::test::DaemonModule;
using kestrune::test::SuiteDaemon;

// The application's log bridge: every record of ERROR and above throws with its bare text.
struct ThrowingLogReceiver {
    void receive(const char* category, int level, const char* text)
    {
        if (level >= rsync::LOG_ERROR)
            throw rsync::Exception(category, level, text);
    }
};

void installLogBridge()
{
    static ThrowingLogReceiver receiver;
    static bool installed = false;
    if (!installed) {
        rsync::logOutport.connect(&receiver, &ThrowingLogReceiver::receive);
        installed = true;
    }
}

constexpr const char* kMotd = "Kestrune test daemon\nSecond line of the motd\n";
constexpr const char* kCommand = "rsync --server --sender -tude. . /";

// One daemon for the whole suite: two modules, one of them behind a log-in, and a motd.
class DaemonGreetingIntegration : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { daemon.start({ { "open" }, { "locked", "alice", "s3cret pass" } }, kMotd); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override
    {
        KESTRUNE_REQUIRE_SUITE_DAEMON(daemon);
        installLogBridge();
    }

    struct Session {
        rsync::SocketIO io;
        std::unique_ptr<rsync::Stream> stream;
        int protocol = 0;
    };

    // Connects and runs the greeting offering the test's protocol. Returns "" when it went
    // through, else the failure as "CATEGORY: message".
    std::string greet(Session& session, const char* user, const char* password, const char* module,
        std::vector<std::string>* lines = nullptr)
    {
        session.io.setConnectInfo("127.0.0.1", daemon->port(), user, password, module);
        session.stream = std::make_unique<rsync::Stream>(&session.io, nullptr);
        session.protocol = GetParam();
        try {
            session.io.start(kCommand);
            rsync::daemonGreeting(*session.stream, kCommand, &session.protocol, lines);
        } catch (const rsync::Exception& e) {
            return std::string(e.category) + ": " + e.message;
        }
        return "";
    }

    static SuiteDaemon daemon;
};

SuiteDaemon DaemonGreetingIntegration::daemon;

bool containsLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

TEST_P(DaemonGreetingIntegration, ListingCollectsModulesAndMotd)
{
    Session session;
    std::vector<std::string> lines;
    ASSERT_EQ(greet(session, "", "", "", &lines), "");
    EXPECT_EQ(session.protocol, GetParam());

    EXPECT_TRUE(containsLine(lines, "Kestrune test daemon")) << testing::PrintToString(lines);
    EXPECT_TRUE(containsLine(lines, "Second line of the motd")) << testing::PrintToString(lines);
    std::vector<std::string> names;
    for (const std::string& line : lines)
        names.push_back(line.substr(0, line.find_first_of(" \t\r\n")));
    EXPECT_NE(std::find(names.begin(), names.end(), "open"), names.end()) << testing::PrintToString(lines);
    EXPECT_NE(std::find(names.begin(), names.end(), "locked"), names.end()) << testing::PrintToString(lines);
    EXPECT_FALSE(containsLine(lines, "@")) << "protocol lines are not part of the listing";
}

TEST_P(DaemonGreetingIntegration, ModulesAcceptTheLogInAndStartTheServer)
{
    struct Case {
        const char* user;
        const char* password;
        const char* module;
    };
    const Case cases[] = { { "alice", "s3cret pass", "locked" }, { "", "", "open" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        Session session;
        ASSERT_EQ(greet(session, c.user, c.password, c.module), "") << daemon->logText();
        EXPECT_EQ(session.protocol, GetParam());
        // The server took our arguments and started: its first bytes (compatibility flags for
        // 30, checksum seed for 29) arrive instead of a closed connection.
        char byte = 0;
        EXPECT_NO_THROW(session.stream->readAll(&byte, 1));
    }
}

TEST_P(DaemonGreetingIntegration, RefusalsCarryTheDaemonsText)
{
    const std::string prefix = "RSYNCD_ERROR: Failed to establish the connection: ";
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* module;
        const char* daemonText;
    };
    const Case cases[] = {
        { "wrong password", "alice", "wrong", "locked", "auth failed on module locked" },
        { "empty password", "alice", "", "locked", "auth failed on module locked" },
        { "unknown user", "mallory", "s3cret pass", "locked", "auth failed on module locked" },
        { "unknown module", "alice", "s3cret pass", "nowhere", "Unknown module 'nowhere'" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        const std::string failure = greet(session, c.user, c.password, c.module);
        EXPECT_TRUE(failure.starts_with(prefix)) << failure;
        EXPECT_NE(failure.find(c.daemonText), std::string::npos) << failure;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, DaemonGreetingIntegration, testing::Values(29, 30),
    [](const testing::TestParamInfo<int>& info) { return "Protocol" + std::to_string(info.param); });

} // namespace
