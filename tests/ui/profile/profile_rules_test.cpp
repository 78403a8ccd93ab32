// The rules behind the profile page and the backup options sheet, as tables: the summary of the
// backup options, the stored schedule, the numeric fields, the page's validity and the mode matrix.
#include "support/scoped_environment.h"
#include "ui/profile/backup_options.h"
#include "ui/profile/page_rules.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Calls the static rules of KRBackupOptions and KRPageRules with tables of inputs and compares the
// answers, with no page or running profile behind them. The backup tests share one stored form, a
// flag whose bit 0 means hourly and whose bits 1 to 7 are Monday to Sunday, and a second: encode
// makes the pair, summary puts the flag into words and sheetMinute turns the second back into a
// minute. The page tests pass field texts straight in. The route note also depends on the ssh
// configuration under HOME, so its test points HOME at a folder of its own.
TEST(BackupSummary, WordsForFlagsMonitoringAndSnapshots)
{
    struct Case {
        int flag;
        bool monitoring;
        bool snapshot;
        const char* summary;
    };
    // The day bits decide the word: 254 is 2+4+8+16+32+64+128, so daily; 62 is 2 to 32, Monday to
    // Friday; 192 is 64+128, the weekend; 18 is 2+16, a mix that falls back to weekly. Bit 0 wins
    // over the days, so 255 and 63 are hourly.
    const Case cases[] = {
        { 254, false, false, "daily" },
        { 62, false, false, "weekdays" },
        { 192, false, false, "weekend" },
        { 18, false, false, "weekly" },
        { 255, false, false, "hourly" },
        { 1, false, false, "hourly" },
        // A daily schedule without days (never stored by the sheet) and bits above Sunday.
        { 0, false, false, "weekly" },
        { 254 | 256, false, false, "daily" },
        { 63, false, false, "hourly" },
        { 254, true, true, "full sync daily snapshot" },
        { 1, true, true, "full sync hourly snapshot" },
        { 1, false, true, "hourly snapshot" },
        { 62, true, false, "full sync weekdays" },
    };
    for (const Case& c : cases) {
        // The flag alone names the failing row; rows that share a flag, such as 254, are told
        // apart by the summary in the failure text.
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(KRBackupOptions::summary(c.flag, c.monitoring, c.snapshot), QString::fromLatin1(c.summary));
    }
}

TEST(BackupSheet, MinuteShownForStoredSeconds)
{
    // The minute within the hour is rounded down to a step of five: 57 minutes give 55, and 299
    // seconds, 4 minutes 59, give 0. Whole hours drop out, so 4200 seconds give 10. A negative
    // second wraps into the hour before: -60 is minute 59, shown as 55.
    const std::pair<int, int> cases[] = {
        { 0, 0 },
        { 15 * 60, 15 },
        { 57 * 60, 55 },
        { 59 * 60 + 59, 55 },
        { 3600 + 10 * 60, 10 },
        { 299, 0 },
        { 86400, 0 },
        { -60, 55 },
    };
    for (const auto& [second, minute] : cases)
        EXPECT_EQ(KRBackupOptions::sheetMinute(second), minute) << second;
}

TEST(BackupSheet, StoredFlagAndSecond)
{
    // The day boxes count from bit 0, while the flag keeps that bit for hourly, so the days move
    // up by one place: Monday and Wednesday are 1|4 = 5 in the boxes and 10 = 2|8 in the flag.
    constexpr int monday = 1, wednesday = 4, saturday = 32, sunday = 64;
    struct Case {
        const char* what;
        bool hourly;
        int minute;
        // Wide enough for a full date and time in seconds, as the rows with negative and very
        // large values need.
        int64_t picker;
        int days;
        int flag;
        int second;
    };
    // An hourly schedule takes its second from the minute, 15 * 60 = 900, and ignores the picker's
    // 7200. A daily one reduces the picker to a time of day: -3600 becomes 86400 - 3600 = 82800,
    // and 1700000000 leaves 80000. The exact multiples -86400 and 86400 are expected as 86400, the
    // end of the day, and not as 0.
    const Case cases[] = {
        { "hourly at minute 15", true, 15, 7200, 0, 1, 900 },
        { "hourly keeps the day boxes", true, 0, 0, monday | sunday, 1 | 2 | 128, 0 },
        { "daily without days is every day", false, 0, 2 * 3600 + 1800, 0, 254, 9000 },
        { "daily on chosen days", false, 0, 9000, monday | wednesday, 2 | 8, 9000 },
        { "weekend", false, 0, 60, saturday | sunday, 192, 60 },
        { "picker before 1970", false, 0, -3600, 0, 254, 82800 },
        { "picker a whole day before", false, 0, -86400, 0, 254, 86400 },
        { "picker the next day", false, 0, 86400 + 120, 0, 254, 120 },
        { "picker at midnight ending the day", false, 0, 86400, 0, 254, 86400 },
        { "picker years later", false, 0, 1700000000, 0, 254, 1700000000 % 86400 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KRBackupOptions::Stored stored = KRBackupOptions::encode(c.hourly, c.minute, c.picker, c.days);
        EXPECT_EQ(stored.flag, c.flag);
        EXPECT_EQ(stored.second, c.second);
    }
}

TEST(PageRules, NumericFieldsKeepDigitsOnly)
{
    // Characters are dropped one by one and nothing is read as a number, so the minus sign
    // vanishes and "1.5e3" becomes 153, not 1500.
    const std::pair<const char*, const char*> cases[] = {
        { "8a7b3", "873" },
        { "", "" },
        { " 22 ", "22" },
        { "-5", "5" },
        { "1.5e3", "153" },
        { "abc", "" },
    };
    for (const auto& [typed, kept] : cases)
        EXPECT_EQ(KRPageRules::digitsOnly(QString::fromUtf8(typed)), QString::fromUtf8(kept)) << typed;
    // Digits of other scripts are not port numbers.
    EXPECT_EQ(KRPageRules::digitsOnly(QStringLiteral("٣2")), QStringLiteral("2"));
}

// The user name is not needed: a daemon module without log-in takes none, and over SSH
// ~/.ssh/config or the login name supplies it.
TEST(PageRules, ConnectAndStartNeedTheirFields)
{
    struct Case {
        const char *server, *remote, *local;
        bool canConnect, canStart;
    };
    // A server is enough to connect, while a start also needs both folders. Text of spaces alone
    // counts as empty in each of the three fields.
    const Case cases[] = {
        { "host", "", "", true, false },
        { "host", "dir", "/tmp", true, true },
        { "  ", "dir", "/tmp", false, false },
        { "host", " ", "/tmp", true, false },
        { "host", "dir", "  ", true, false },
        { "", "dir", "/tmp", false, false },
    };
    for (const Case& c : cases) {
        const KRPageRules::Validity v = KRPageRules::validity(
            QString::fromLatin1(c.server), QString::fromLatin1(c.remote), QString::fromLatin1(c.local));
        EXPECT_EQ(v.canConnect, c.canConnect) << c.server << "|" << c.remote << "|" << c.local;
        EXPECT_EQ(v.canStart, c.canStart) << c.server << "|" << c.remote << "|" << c.local;
    }
}

// What a pasted address fills in; texts that are no such address stay as they are (none).
TEST(PageRules, ServerTextSplitsPastedAddresses)
{
    struct Case {
        const char* text;
        bool found;
        const char* server;
        int port; // 0: not named
        const char* user; // null: not named
        const char* remoteDir; // null: not named
        int usingSSH; // -1: not named
    };
    const Case cases[] = {
        { "nas.local:8873", true, "nas.local", 8873, nullptr, nullptr, -1 },
        { "[::1]:8873", true, "::1", 8873, nullptr, nullptr, -1 },
        { "[fe80::1]", true, "fe80::1", 0, nullptr, nullptr, -1 },
        { "rsync://alice@[::1]:8873/photos/2024", true, "::1", 8873, "alice", "photos/2024", 0 },
        { "rsync://nas/backups", true, "nas", 873, nullptr, "backups", 0 },
        { "rsync://127.0.0.1", true, "127.0.0.1", 873, nullptr, nullptr, 0 },
        { "  rsync://nas:10873/m/a//b/  ", true, "nas", 10873, nullptr, "m/a/b", 0 },
        { "bob@nas:backups/laptop", true, "nas", 0, "bob", "backups/laptop", 1 },
        { "nas:/srv/data", true, "nas", 0, nullptr, "/srv/data", 1 },
        { "bob@[::1]:data", true, "::1", 0, "bob", "data", 1 },
        { "nas:", true, "nas", 0, nullptr, nullptr, 1 },
        // Left alone: a plain host, an IPv6 address without brackets, and what is none of the forms.
        { "nas.local", false, "", 0, nullptr, nullptr, -1 },
        { "", false, "", 0, nullptr, nullptr, -1 },
        { "2001:db8::1", false, "", 0, nullptr, nullptr, -1 },
        { "::1", false, "", 0, nullptr, nullptr, -1 },
        { "nas:99999", false, "", 0, nullptr, nullptr, -1 },
        { "[nas]:873", false, "", 0, nullptr, nullptr, -1 },
        { "[::1", false, "", 0, nullptr, nullptr, -1 },
        { "http://nas/x", false, "", 0, nullptr, nullptr, -1 },
        { "rsync://", false, "", 0, nullptr, nullptr, -1 },
        { "rsync://a:pw@nas/m", false, "", 0, nullptr, nullptr, -1 },
        { "@nas:x", false, "", 0, nullptr, nullptr, -1 },
        { "my host:x", false, "", 0, nullptr, nullptr, -1 },
        { "/home/me", false, "", 0, nullptr, nullptr, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<KRPageRules::ServerText> found = KRPageRules::parseServerText(QString::fromUtf8(c.text));
        // A mismatch ends the whole test here, because the lines below read the result and would
        // have nothing to read.
        ASSERT_EQ(found.has_value(), c.found);
        if (!found)
            continue;
        EXPECT_EQ(found->server, QString::fromUtf8(c.server));
        EXPECT_EQ(found->port.value_or(0), c.port);
        // A missing name is compared as a marker text, so a name that is present but empty would
        // not pass for one that is absent.
        EXPECT_EQ(found->username.value_or(QStringLiteral("(none)")),
            c.user ? QString::fromUtf8(c.user) : QStringLiteral("(none)"));
        EXPECT_EQ(found->remoteDir.value_or(QStringLiteral("(none)")),
            c.remoteDir ? QString::fromUtf8(c.remoteDir) : QStringLiteral("(none)"));
        // The condition asks whether the choice was named at all, not whether it is true; a named
        // "no SSH" must come out as 0 and not as -1.
        EXPECT_EQ(found->usingSSH ? int(*found->usingSSH) : -1, c.usingSSH);
    }
}

TEST(PageRules, OrderOfEachStoredMode)
{
    EXPECT_EQ(KRPageRules::orderForMode(1), KROrder::Backup);
    EXPECT_EQ(KRPageRules::orderForMode(2), KROrder::Upload);
    EXPECT_EQ(KRPageRules::orderForMode(3), KROrder::Download);
    // Numbers just outside 1 to 3 have no order, so a stored value of 0 or 4 is not mapped to a
    // neighbouring mode.
    EXPECT_EQ(KRPageRules::orderForMode(0), std::nullopt);
    EXPECT_EQ(KRPageRules::orderForMode(4), std::nullopt);
}

// The note above the server field says what ~/.ssh/config makes of the name, as a run connects,
// and nothing where the file changes nothing.
TEST(SshRouteNote, SaysWhatTheConfigurationMakesOfAnAlias)
{
    // mkdtemp writes the final name over the X letters, so this must be an array that can be
    // changed and not a pointer to a literal.
    char folder[] = "/tmp/kestrune-sshnote-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string home = folder;
    std::filesystem::create_directories(home + "/.ssh");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the first note is asked for.
    std::ofstream(home + "/.ssh/config") << "Host work\n  HostName build.example.org\n  Port 2222\n  User alice\n"
                                         << "Host inner\n  HostName 10.1.2.3\n  ProxyJump bob@gate:2200\n"
                                         << "Host *.example.org\n  User carol\n";
    kestrune::test::ScopedEnvironmentVariable homeVariable("HOME", home.c_str());
    struct Case {
        const char* server;
        int port;
        const char* user;
        QString note;
    };
    // Port 22 counts as not given: "work" with 22 takes 2222 from the file, while 2022 stays. An
    // empty user is filled in the same way, by alice or by carol through the pattern. When the
    // outcome equals what was typed, as for carol on host.example.org, the note is empty; so it is
    // for a list of two names.
    const Case cases[] = {
        { "work", 22, "", QStringLiteral("alice@build.example.org:2222") },
        // Given values win over the file's.
        { "work", 2022, "dave", QStringLiteral("dave@build.example.org:2022") },
        { "inner", 22, "eve", QStringLiteral("eve@10.1.2.3:22 via bob@gate:2200") },
        { "host.example.org", 22, "", QStringLiteral("carol@host.example.org:22") },
        { "host.example.org", 22, "carol", QString() },
        { "plain.example.net", 22, "", QString() },
        { "plain.example.net", 2200, "frank", QString() },
        { "work, inner", 22, "", QString() },
        { "", 22, "", QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.user);
        EXPECT_EQ(
            KRPageRules::sshRouteNote(QString::fromLatin1(c.server), c.port, QString::fromLatin1(c.user)), c.note);
    }
    // Port 0 and a null user name must not count as a difference worth a note either.
    EXPECT_EQ(KRPageRules::sshRouteNote(QStringLiteral("plain.example.net"), 0, QString()), QString());
    std::filesystem::remove_all(home);
}

} // namespace
