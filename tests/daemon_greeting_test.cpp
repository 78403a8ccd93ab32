// The daemon greeting against a scripted daemon: version agreement, the exact bytes the client
// sends, the log-in answer, the daemon's error and listing lines, and hostile input.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "rsync/daemon_greeting.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "rsync/stream.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The application's log bridge: every record of ERROR and above throws with its bare text.
struct ThrowingLogReceiver {
    // Throwing from inside the log call unwinds through daemonGreeting to the catch in greet, so
    // the first error ends the exchange at that point. Records below LOG_ERROR are dropped and the
    // greeting goes on.
    void receive(const char* category, int level, const char* text)
    {
        if (level >= rsync::LOG_ERROR)
            throw rsync::Exception(category, level, text);
    }
};

// greet calls this before each exchange. The receiver is static because logOutport keeps a pointer
// to it across tests, and the flag limits connect to one call however many exchanges a run makes.
void installLogBridge()
{
    static ThrowingLogReceiver receiver;
    static bool installed = false;
    if (!installed) {
        rsync::logOutport.connect(&receiver, &ThrowingLogReceiver::receive);
        installed = true;
    }
}

// A daemon that replays fixed bytes and records what the client sends. Running out of bytes is
// the daemon ending the connection, which the transport leaves to the stream to explain.
class ScriptedDaemon : public rsync::IO {
public:
    // The log-in data default to empty, so a test names only what its script asks for. An empty
    // module makes the client send an empty module line, which shows up as a bare "\n" in the
    // expected bytes.
    explicit ScriptedDaemon(
        std::string script, std::string user = "", std::string password = "", std::string module = "")
        : script(std::move(script))
        , user(std::move(user))
        , password(std::move(password))
        , module(std::move(module))
    {
    }

    void start(const char*) override { }
    void close() override { }
    // The parameters hide the members of the same names, so without this-> each assignment would
    // copy a parameter onto itself and the client would get no log-in data.
    void getConnectInfo(std::string& user, std::string& password, std::string& module) override
    {
        user = this->user;
        password = this->password;
        module = this->module;
    }
    // Hands out at most size bytes and moves position on, so a long script arrives over several
    // calls. The end check comes first: at the end of the script the answer is kEnded, not a count
    // of 0.
    int read(char* buffer, int size) override
    {
        if (position >= script.size())
            return kEnded;
        const size_t count = std::min(static_cast<size_t>(size), script.size() - position);
        std::memcpy(buffer, script.data() + position, count);
        position += count;
        return static_cast<int>(count);
    }
    // Takes the whole buffer every time, so the client never meets a partial write, and sent holds
    // its bytes in order across calls.
    int write(const char* data, int size) override
    {
        sent.append(data, static_cast<size_t>(size));
        return size;
    }
    void flushInput() override { }
    bool checkClosed() override { return false; }
    bool waitForRead(int) override { return true; }
    bool waitForWrite(int) override { return true; }

    std::string script;
    // Counts the bytes handed to the stream, not the bytes the greeting has parsed: the stream may
    // read ahead of the line being handled.
    size_t position = 0;
    std::string sent;

private:
    std::string user;
    std::string password;
    std::string module;
};

// What one exchange left behind. category and message stay empty unless failed is set, while sent
// and consumed are filled in either way, so a test can also check what went out before a failure.
struct Outcome {
    // Goes in as the version the client offers and comes out as the agreed one. After a failure it
    // is no agreed version, so the refusal cases do not look at it.
    int protocol = 0;
    std::string sent;
    std::vector<std::string> lines;
    size_t consumed = 0;
    bool failed = false;
    std::string category;
    std::string message;
};

// The quoted path has a blank in it, so the tests also see that it travels as one argument. The
// leading program name is not among the arguments expected on the wire.
constexpr const char* kCommand = "rsync --server --sender -tude. . \"My Files\"";

// Runs one greeting over a fresh stream and turns an exception into a result. Only
// rsync::Exception is caught; any other type escapes to the test framework. The daemon stays with
// the caller, who can still read its script afterwards.
Outcome greet(ScriptedDaemon& daemon, int offered, bool listing = false, const char* command = kCommand)
{
    installLogBridge();
    Outcome outcome;
    outcome.protocol = offered;
    rsync::Stream stream(&daemon, nullptr);
    try {
        // The pointer selects the mode: with a vector the daemon's text lines are collected for a
        // listing, with null the exchange goes on to send the transfer's arguments.
        rsync::daemonGreeting(stream, command, &outcome.protocol, listing ? &outcome.lines : nullptr);
    } catch (const rsync::Exception& e) {
        outcome.failed = true;
        outcome.category = e.category;
        outcome.message = e.message;
    }
    // Copied after the catch block, so that a failed exchange reports its traffic as well.
    outcome.sent = daemon.sent;
    outcome.consumed = daemon.position;
    return outcome;
}

// Shorthand for scripts that need no user, password or module; all three are empty here.
Outcome greet(const std::string& script, int offered, bool listing = false)
{
    ScriptedDaemon daemon(script);
    return greet(daemon, offered, listing);
}

// The base64 of RFC 4648 without padding, written out here so that the check does not lean on
// the encoder the code uses.
std::string base64WithoutPadding(const unsigned char* bytes, size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each step takes up to three bytes. A 16-byte digest makes five full groups of 4 characters
    // and a last group of one byte with 2 characters, 22 in all.
    for (size_t i = 0; i < length; i += 3) {
        const size_t n = std::min<size_t>(3, length - i);
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (n > 1)
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (n > 2)
            group |= bytes[i + 2];
        // n bytes give n + 1 characters, taken from the top of the 24-bit group six bits at a
        // time. For the single byte 0xFF the group is 0xFF0000: shifts of 18 and 12 give 63 and
        // 48, hence "/w".
        for (size_t k = 0; k <= n; ++k)
            out += alphabet[(group >> (18 - 6 * k)) & 0x3F];
    }
    return out;
}

// Works out the log-in answer with OpenSSL directly, for inputs that have no precomputed answer in
// the tables.
std::string expectedAuth(int protocol, const std::string& password, const std::string& challenge)
{
    // The four zero bytes need the count constructor: a "\0\0\0\0" literal converted to a string
    // would stop at its first NUL and add nothing.
    const std::string input = (protocol < 30 ? std::string(4, '\0') : std::string()) + password + challenge;
    unsigned char digest[16];
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    if (protocol < 30)
        MD4(bytes, input.size(), digest);
    else
        MD5(bytes, input.size(), digest);
    return base64WithoutPadding(digest, sizeof(digest));
}

// Writes the high half of each byte first and keeps leading zeros, so 0x0A becomes "0a" and a
// 16-byte digest always has 32 characters.
std::string hex(const unsigned char* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

struct VersionCase {
    const char* name;
    std::string greeting;
    int offered;
    int agreed; // 0: refused
    const char* category;
    // Compared as a prefix, so a row may give just the start of the text. For accepted greetings
    // neither this nor category is looked at.
    const char* message;
};

TEST(DaemonGreetingVersion, AgreesOnTheLowerVersionAndRefusesOldOrMissingGreetings)
{
    const char* noGreeting = "Greeting not received from the daemon";
    // The "s" suffix in the NUL row makes a std::string before '\0' is appended, so the NUL really
    // reaches the client. The huge number has 23 digits, more than 64 bits can hold, and must
    // still count as newer than 30.
    const VersionCase cases[] = {
        { "newer daemon", "@RSYNCD: 31.0\n", 30, 30, "", "" },
        { "rsync 3.2+ greeting with digest list", "@RSYNCD: 32.0 sha512 sha256 sha1 md5 md4\n", 30, 30, "", "" },
        { "same version", "@RSYNCD: 30.0\n", 30, 30, "", "" },
        { "daemon at 29", "@RSYNCD: 29.0\n", 30, 29, "", "" },
        { "client offers 29 to a 30 daemon", "@RSYNCD: 30.0\n", 29, 29, "", "" },
        { "client offers 29 to a 32 daemon", "@RSYNCD: 32.0\n", 29, 29, "", "" },
        { "carriage return dropped", "@RSYNCD: 29.0\r\n", 30, 29, "", "" },
        { "NUL ends a line", "@RSYNCD: 29"s + '\0', 30, 29, "", "" },
        { "huge number does not overflow", "@RSYNCD: 99999999999999999999999\n", 30, 30, "", "" },
        { "daemon at 27", "@RSYNCD: 27.0\n", 30, 0, "RSYNCD_PROTOCOL",
            "Incompatible protocol 27: the daemon needs rsync 2.6.4 or later (protocol 29) on the server" },
        { "daemon at 28", "@RSYNCD: 28\n", 29, 0, "RSYNCD_PROTOCOL", "Incompatible protocol 28" },
        { "version 0", "@RSYNCD: 0.0\n", 30, 0, "RSYNCD_GREETING", noGreeting },
        { "no digits", "@RSYNCD: x\n", 30, 0, "RSYNCD_GREETING", noGreeting },
        { "negative", "@RSYNCD: -30\n", 30, 0, "RSYNCD_GREETING", noGreeting },
        { "missing @", "RSYNCD: 30.0\n", 30, 0, "RSYNCD_GREETING", noGreeting },
        { "other protocol", "SSH-2.0-OpenSSH_9.2\n", 30, 0, "RSYNCD_GREETING",
            "Greeting not received from the daemon: it sent 'SSH-2.0-OpenSSH_9.2'; check that the server and port "
            "are those of an rsync daemon" },
        { "control characters quoted escaped", "\x1b[2J\tHello\n", 30, 0, "RSYNCD_GREETING",
            "Greeting not received from the daemon: it sent '\\x1B[2J\\tHello'; check that the server and port are "
            "those of an rsync daemon" },
        { "empty line", "\n", 30, 0, "RSYNCD_GREETING", noGreeting },
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The OK line lets an accepted greeting run to its end instead of failing on a closed
        // connection. In the refused rows it is there too, so the refusal has to come from the
        // greeting itself.
        const Outcome outcome = greet(c.greeting + "@RSYNCD: OK\n", c.offered);
        if (c.agreed == 0) {
            EXPECT_TRUE(outcome.failed);
            EXPECT_EQ(outcome.category, c.category);
            // The texts go on with what was received and what to check; the cases with a whole text
            // show those.
            EXPECT_TRUE(outcome.message.starts_with(c.message)) << outcome.message;
        } else {
            EXPECT_FALSE(outcome.failed) << outcome.message;
            EXPECT_EQ(outcome.protocol, c.agreed);
        }
    }
}

TEST(DaemonGreetingVersion, ClientNeverAnnouncesAVersionItCannotSpeak)
{
    // Above 30 the client still announces 30 (and agrees at most on it).
    Outcome outcome = greet("@RSYNCD: 32.0\n@RSYNCD: OK\n", 31);
    EXPECT_FALSE(outcome.failed) << outcome.message;
    // Checks the announcement apart from the agreed version below: agreeing on 30 would not by
    // itself show that 31 was kept off the wire.
    EXPECT_TRUE(outcome.sent.starts_with("@RSYNCD: 30.0\n"));
    EXPECT_EQ(outcome.protocol, 30);

    // Below 29 nothing is sent at all.
    outcome = greet("@RSYNCD: 32.0\n@RSYNCD: OK\n", 28);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.category, "RSYNCD_PROTOCOL");
    EXPECT_EQ(outcome.message, "Incompatible protocol 28");
    EXPECT_EQ(outcome.sent, "");
}

// ---------------------------------------------------------------------------------------------

TEST(DaemonGreetingExchange, SendsVersionModuleLogInAndArgumentsPerProtocol)
{
    const std::string challenge = "Wh7yV0oZr9";
    struct Case {
        // The client offers 30 in both rows, so the daemon's version alone decides the agreed
        // protocol, and with it the digest and the byte that ends each argument: NUL at 30,
        // newline at 29.
        int daemonVersion;
        std::string auth; // known answer for "s3cret" + challenge
        // The closing empty argument doubles the last terminator. The "s" suffix on the values
        // keeps the embedded NULs, which a plain C string would cut off at the first one.
        std::string arguments;
    };
    const Case cases[] = {
        { 30, "Mu9796eHIN4Nu15FbKfoNQ", "--server\0--sender\0-tude.\0.\0photos/My Files\0\0"s },
        { 29, "KKJ4rJkqq22vrpnKVmj3iw", "--server\n--sender\n-tude.\n.\nphotos/My Files\n\n"s },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.daemonVersion);
        ScriptedDaemon daemon(
            "@RSYNCD: " + std::to_string(c.daemonVersion) + ".0\n@RSYNCD: AUTHREQD " + challenge + "\n@RSYNCD: OK\n",
            "alice", "s3cret", "photos");
        const Outcome outcome = greet(daemon, 30);
        ASSERT_FALSE(outcome.failed) << outcome.message;
        EXPECT_EQ(outcome.protocol, c.daemonVersion);
        // The order matters: version line, module line, user with answer, then arguments. The
        // version line says 30.0 even to the daemon at 29, because it carries the client's offer
        // and not the agreed version.
        EXPECT_EQ(outcome.sent, "@RSYNCD: 30.0\nphotos\nalice " + c.auth + "\n" + c.arguments);
        // Everything up to and including the OK line must have been taken from the daemon.
        EXPECT_EQ(outcome.consumed, daemon.script.size());
    }
}

TEST(DaemonGreetingExchange, WithoutLogInTheArgumentsFollowTheModuleLine)
{
    ScriptedDaemon daemon("@RSYNCD: 31.0\n@RSYNCD: OK\n", "", "", "music");
    // Offering 29 to a daemon at 31 agrees on 29, hence the newlines between the arguments
    // expected below.
    const Outcome outcome = greet(daemon, 29, false, "rsync --server -tude. . \"\"");
    ASSERT_FALSE(outcome.failed) << outcome.message;
    // Every path goes with the module's name in front, which the daemon cuts off again: the empty
    // path (the module's top folder) is "music/", never the empty argument that would end the
    // list; then the empty terminating argument.
    EXPECT_EQ(outcome.sent, "@RSYNCD: 29.0\nmusic\n--server\n-tude.\n.\nmusic/\n\n");
}

TEST(DaemonGreetingExchange, DaemonErrorLineEndsTheGreeting)
{
    // An OK line follows the error on purpose: a client that read on past @ERROR would find it and
    // send its arguments.
    const Outcome outcome = greet("@RSYNCD: 30.0\n@ERROR: auth failed on module photos\n@RSYNCD: OK\n", 30);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.category, "RSYNCD_ERROR");
    EXPECT_EQ(outcome.message,
        "Failed to establish the connection: auth failed on module photos; check the user name and the password");
    // The second newline is the empty module line, which goes out before the daemon's error is
    // handled.
    EXPECT_EQ(outcome.sent, "@RSYNCD: 30.0\n\n") << "no arguments after an error";
}

TEST(DaemonGreetingExchange, DaemonClosingBeforeOkIsExplainedByItsLastWords)
{
    // The scripts stop without an OK or EXIT line. The last text line, if there is one, becomes
    // the explanation, with its line ending removed and control characters escaped; otherwise the
    // plain socket error remains.
    const struct {
        const char* name;
        std::string script;
        const char* category;
        const char* message;
    } cases[] = {
        { "control characters escaped", "@RSYNCD: 30.0\nmodule \x1b[1mlocked\x1b[0m during the backup\r\n",
            "RSYNC_ERROR",
            "The server ended the connection after reporting: module \\x1B[1mlocked\\x1B[0m during the backup" },
        { "one line", "@RSYNCD: 30.0\nmax connections (2) reached -- try again later\n", "RSYNC_ERROR",
            "The server ended the connection after reporting: max connections (2) reached -- try again later" },
        { "no words", "@RSYNCD: 30.0\n", "RSYNC_SOCKET", "Socket was closed unexpectedly" },
        { "no greeting at all", "", "RSYNC_SOCKET", "Socket was closed unexpectedly" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = greet(c.script, 30);
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.category, c.category);
        EXPECT_EQ(outcome.message, c.message);
    }
}

TEST(DaemonGreetingExchange, MotdIsSkippedInATransferAndCollectedInAListing)
{
    // The empty line and the leading blanks are there to show that a listing keeps each line as it
    // came, without trimming or skipping.
    const std::string motd = "Welcome to the archive\n\n  maintenance on Sunday\n";
    const std::string daemonBytes = "@RSYNCD: 30.0\n" + motd;

    const Outcome transfer = greet(daemonBytes + "@RSYNCD: OK\n", 30, false);
    ASSERT_FALSE(transfer.failed) << transfer.message;
    // With an empty module the path goes out without a prefix. The two NULs are the end of the
    // path and the empty argument that closes the list.
    EXPECT_TRUE(transfer.sent.ends_with("My Files\0\0"s));

    // A listing ends at EXIT: no arguments are sent, and nothing is read after it (the daemon
    // closes there, and a read past the script fails).
    const std::string modules = "photos\tHoliday photos\nmusic         \n@RSYNCD: EXIT\n";
    const Outcome listing = greet(daemonBytes + modules, 30, true);
    ASSERT_FALSE(listing.failed) << listing.message;
    EXPECT_EQ(listing.lines,
        (std::vector<std::string> {
            "Welcome to the archive", "", "  maintenance on Sunday", "photos\tHoliday photos", "music         " }));
    EXPECT_EQ(listing.sent, "@RSYNCD: 30.0\n\n");
    // Script and consumption match exactly, so the EXIT line itself was read.
    EXPECT_EQ(listing.consumed, daemonBytes.size() + modules.size());
}

TEST(DaemonGreetingExchange, BoundsWhatAHostileDaemonCanMakeItHold)
{
    constexpr size_t limit = 64 * 1024;

    // A line at the limit is fine; one byte more is refused before the rest is read.
    Outcome outcome = greet("@RSYNCD: 30.0\n" + std::string(limit, 'm') + "\n@RSYNCD: EXIT\n", 30, true);
    ASSERT_FALSE(outcome.failed) << outcome.message;
    // at() throws on an empty listing, so a lost line is reported as a test failure rather than
    // read out of bounds.
    EXPECT_EQ(outcome.lines.at(0).size(), limit);

    // Four times the limit leaves plenty unread: with pieces of 64 KiB, a client that first
    // gathered the whole line would consume about 256 KiB and break the bound checked below.
    ScriptedDaemon endless("@RSYNCD: 30.0\n" + std::string(4 * limit, 'm') + "\n@RSYNCD: OK\n");
    outcome = greet(endless, 30);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.category, "RSYNCD_GREETING");
    EXPECT_EQ(outcome.message, "The daemon sent a line longer than 65536 bytes");
    // The stream reads in pieces of 64 KiB: no further than the piece that crosses the limit.
    EXPECT_LE(outcome.consumed, 2 * limit);

    // The first line is bounded too.
    outcome = greet("@RSYNCD: 30" + std::string(2 * limit, '0') + "\n", 30);
    EXPECT_EQ(outcome.category, "RSYNCD_GREETING");
    EXPECT_EQ(outcome.message, "The daemon sent a line longer than 65536 bytes");

    // Short lines without an end: the listing is capped as a whole.
    std::string flood = "@RSYNCD: 30.0\n";
    // 600000 lines of 7 bytes are 4200000 bytes, just over the cap of 4194304. The six visible
    // characters alone would make 3600000, so the cap has to count more than the text of each
    // line.
    for (int i = 0; i < 600000; ++i)
        flood += "module\n";
    outcome = greet(flood, 30, true);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.category, "RSYNCD_GREETING");
    EXPECT_EQ(outcome.message, "The daemon's listing is longer than 4194304 bytes");
}

// ---------------------------------------------------------------------------------------------

// MD5(password challenge) from 30; MD4(00 00 00 00 password challenge) below, which is what
// Debian's rsync 3.x daemon accepts for a protocol-29 log-in.
TEST(DaemonGreetingAuth, AnswerIsUnpaddedBase64OfTheDigestOfPasswordThenChallenge)
{
    struct Case {
        int protocol;
        std::string password;
        std::string challenge;
        std::string answer; // computed with the openssl command-line tool
    };
    // The rows with an empty password and challenge pin down the prefix: at 30 the digest is that
    // of no input at all, at 29 that of the four zero bytes alone.
    const Case cases[] = {
        { 30, "s3cret", "Wh7yV0oZr9", "Mu9796eHIN4Nu15FbKfoNQ" },
        { 29, "s3cret", "Wh7yV0oZr9", "KKJ4rJkqq22vrpnKVmj3iw" },
        { 30, "", "abc", "kAFQmDzST7DWlj99KOF/cg" },
        { 29, "", "abc", "KA9NqWjvF7LKL7XSiYdL6Q" },
        { 30, "", "", "1B2M2Y8AsgTpgAmY7PhCfg" },
        { 29, "", "", "GwawA31EvMkfCyZT5OXM1Q" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + " '" + c.password + "' '" + c.challenge + "'");
        EXPECT_EQ(rsync::daemonAuthResponse(c.protocol, c.password, c.challenge), c.answer);
    }

    // Longer than one digest block, with bytes outside ASCII.
    const std::string password = "p\xC3\xA4ss w\xC3\xB6rd " + std::string(70, '#');
    // The password has 82 bytes and the challenge 92, so the input spans several 64-byte blocks.
    // The bytes above 0x7F must be digested as they are.
    const std::string challenge = std::string(90, 'c') + "\x01\xFF";
    for (int protocol : { 29, 30 }) {
        SCOPED_TRACE(protocol);
        const std::string answer = rsync::daemonAuthResponse(protocol, password, challenge);
        // 16 bytes are 128 bits, which take 22 characters of six bits; padding would make it 24.
        EXPECT_EQ(answer.size(), 22u);
        EXPECT_EQ(answer, expectedAuth(protocol, password, challenge));
    }
}

TEST(DaemonGreetingAuth, EmptyPasswordDigestsTheChallengeAlone)
{
    // The same answers as for the empty password and "abc" in the table above, here seen through a
    // whole exchange: an empty password still leads to an answer and not to a refusal.
    const std::pair<int, std::string> cases[] = { { 30, "kAFQmDzST7DWlj99KOF/cg" }, { 29, "KA9NqWjvF7LKL7XSiYdL6Q" } };
    for (const auto& [version, answer] : cases) {
        SCOPED_TRACE(version);
        ScriptedDaemon daemon(
            "@RSYNCD: " + std::to_string(version) + ".0\n@RSYNCD: AUTHREQD abc\n@RSYNCD: OK\n", "bob", "", "m");
        const Outcome outcome = greet(daemon, 30);
        ASSERT_FALSE(outcome.failed) << outcome.message;
        // The newlines on both sides make this match a complete line, so a longer answer or a
        // different user name would not pass.
        EXPECT_NE(outcome.sent.find("\nbob " + answer + "\n"), std::string::npos) << outcome.sent;
    }
}

TEST(DaemonDigest, Md4BeforeProtocol30AndMd5From30AcrossSplitUpdates)
{
    struct Case {
        int protocol;
        std::vector<std::string> pieces;
        const char* expected;
    };
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    // The empty piece must leave the digest unchanged, and a text cut in two must give the digest
    // of the whole. Versions 27 and 31 show that the choice is made by range, not by the exact
    // values 29 and 30.
    const Case cases[] = {
        { 29, { "a", "", "bc" }, "a448017aaf21d8525fc10ae87aa6729d" },
        { 30, { "a", "", "bc" }, "900150983cd24fb0d6963f7d28e17f72" },
        { 29, { fox.substr(0, 10), fox.substr(10) }, "1bee69a46ba811185c194762abaeae90" },
        { 30, { fox }, "9e107d9d372bb6826bd81d3542a419d6" },
        { 27, {}, "31d6cfe0d16ae931b73c59d7e0c089c0" },
        { 31, {}, "d41d8cd98f00b204e9800998ecf8427e" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        rsync::DigestContext context;
        unsigned char digest[16];
        // The same protocol has to go to all three calls, since it selects the algorithm working
        // on the context. A row without pieces goes straight from here to digestFinal and yields
        // the digest of empty input.
        rsync::digestInit(c.protocol, &context);
        for (const std::string& piece : c.pieces)
            rsync::digestUpdate(c.protocol, &context, piece.data(), piece.size());
        rsync::digestFinal(c.protocol, &context, digest);
        EXPECT_EQ(hex(digest, sizeof(digest)), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(DaemonGreetingSplit, BlanksSeparateAndDoubleQuotesGroup)
{
    using Args = std::vector<std::string>;
    // A quote groups only at the start of an argument and only if a closing one follows; otherwise
    // it is an ordinary character, as in a"b. A closing quote ends the argument even without a
    // blank, so "a b"c gives two. Tabs do not separate, and "" is an argument while blanks alone
    // give none.
    const std::pair<std::string, Args> cases[] = {
        { "rsync --server -tude. . \"My Files\"", { "rsync", "--server", "-tude.", ".", "My Files" } },
        { "rsync . \"\"", { "rsync", ".", "" } },
        { "\"\"", { "" } },
        { "   a    b   ", { "a", "b" } },
        { "", {} },
        { "   ", {} },
        { "a\tb", { "a\tb" } },
        { "rsync \"My Files", { "rsync", "\"My", "Files" } },
        { "a\"b c\"", { "a\"b", "c\"" } },
        { "\"a b\"c d", { "a b", "c", "d" } },
        { "\"x\"   \"y z\"", { "x", "y z" } },
        { "\"one\" \"two", { "one", "\"two" } },
    };
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(rsync::splitCommandLine(command), expected);
    }
}

} // namespace
