// The rules behind the profile page and the backup options sheet, as tables: the summary of the
// backup options, the stored schedule, the numeric fields, the page's validity, the mode matrix
// and which pasted keys are accepted (keys made by the system's ssh-keygen and openssl).
#include "ui/profile/backup_options.h"
#include "ui/profile/page_rules.h"
#include "ui/profile/private_key_check.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(BackupSummary, WordsForFlagsMonitoringAndSnapshots)
{
    struct Case {
        int flag;
        bool monitoring;
        bool snapshot;
        const char* summary;
    };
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
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(KRBackupOptions::summary(c.flag, c.monitoring, c.snapshot), QString::fromLatin1(c.summary));
    }
    EXPECT_EQ(KRBackupOptions::backupCellTitle(true), QStringLiteral("Auto Upload"));
    EXPECT_EQ(KRBackupOptions::backupCellTitle(false), QStringLiteral("Backup"));
}

TEST(BackupSheet, MinuteShownForStoredSeconds)
{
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
    constexpr int monday = 1, wednesday = 4, saturday = 32, sunday = 64;
    struct Case {
        const char* what;
        bool hourly;
        int minute;
        int64_t picker;
        int days;
        int flag;
        int second;
    };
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

TEST(PageRules, ConnectAndStartNeedTheirFields)
{
    struct Case {
        const char *server, *user, *remote, *local;
        bool canConnect, canStart;
    };
    const Case cases[] = {
        { "host", "me", "", "", true, false },
        { "host", "me", "dir", "/tmp", true, true },
        { "  ", "me", "dir", "/tmp", false, false },
        { "host", " \t", "dir", "/tmp", false, false },
        { "host", "me", " ", "/tmp", true, false },
        { "host", "me", "dir", "  ", true, false },
        { "", "", "dir", "/tmp", false, false },
    };
    for (const Case& c : cases) {
        const KRPageRules::Validity v = KRPageRules::validity(QString::fromLatin1(c.server),
            QString::fromLatin1(c.user), QString::fromLatin1(c.remote), QString::fromLatin1(c.local));
        EXPECT_EQ(v.canConnect, c.canConnect) << c.server << "|" << c.user << "|" << c.remote << "|" << c.local;
        EXPECT_EQ(v.canStart, c.canStart) << c.server << "|" << c.user << "|" << c.remote << "|" << c.local;
    }
}

TEST(PageRules, ModeMatrixCellsAndActions)
{
    EXPECT_EQ(KRPageRules::modeForCell(0, 0), 3);
    EXPECT_EQ(KRPageRules::modeForCell(0, 1), 2);
    EXPECT_EQ(KRPageRules::modeForCell(1, 0), 1);
    EXPECT_EQ(KRPageRules::modeForCell(1, 1), 1);
    EXPECT_EQ(KRPageRules::orderForMode(1), KROrder::Backup);
    EXPECT_EQ(KRPageRules::orderForMode(2), KROrder::Upload);
    EXPECT_EQ(KRPageRules::orderForMode(3), KROrder::Download);
    EXPECT_EQ(KRPageRules::orderForMode(0), std::nullopt);
    EXPECT_EQ(KRPageRules::orderForMode(4), std::nullopt);
}

// Keys as the system's tools write them, made once for all cases.
class PastedKeys : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")).isEmpty())
            return;
        folder = new QTemporaryDir;
        struct Spec {
            const char* name;
            QStringList arguments;
        };
        const Spec specs[] = {
            { "rsa_pem", { "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "" } },
            { "rsa_pem_pass", { "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret words" } },
            { "dsa_pem", { "-t", "dsa", "-m", "PEM", "-N", "" } },
            { "dsa_pem_pass", { "-t", "dsa", "-m", "PEM", "-N", "dsa pass" } },
            { "ec_pem_pass", { "-t", "ecdsa", "-m", "PEM", "-N", "ec pass" } },
            { "ed25519", { "-t", "ed25519", "-N", "" } },
            { "ed25519_pass", { "-t", "ed25519", "-N", "pass phrase" } },
            { "ecdsa_pass", { "-t", "ecdsa", "-b", "384", "-N", "ecdsa" } },
            { "rsa_openssh_pass", { "-t", "rsa", "-b", "2048", "-N", "rsa" } },
            { "ed25519_cbc", { "-t", "ed25519", "-Z", "aes256-cbc", "-a", "4", "-N", "cbc" } },
        };
        for (const Spec& spec : specs) {
            const QString path = folder->filePath(QString::fromLatin1(spec.name));
            QStringList arguments = spec.arguments;
            arguments << QStringLiteral("-q") << QStringLiteral("-C") << QStringLiteral("test") << QStringLiteral("-f")
                      << path;
            QProcess keygen;
            keygen.start(QStringLiteral("ssh-keygen"), arguments);
            if (!keygen.waitForFinished(60000) || keygen.exitCode() != 0)
                continue;
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                keys[spec.name] = file.readAll();
        }
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override
    {
        if (keys.size() < 10)
            GTEST_SKIP() << "ssh-keygen could not make the test keys";
    }
    static QByteArray key(const char* name) { return keys.at(name); }

    static inline QTemporaryDir* folder = nullptr;
    static inline std::map<std::string, QByteArray> keys;
};

TEST_F(PastedKeys, AcceptedWithTheRightPassphraseOnly)
{
    using O = KRPrivateKeyCheck::Outcome;
    struct Case {
        const char* key;
        const char* passphrase;
        O outcome;
    };
    const Case cases[] = {
        { "rsa_pem", "", O::Accepted },
        { "rsa_pem", "ignored", O::Accepted },
        { "rsa_pem_pass", "secret words", O::Accepted },
        { "rsa_pem_pass", "secret word", O::PemUnreadable },
        { "rsa_pem_pass", "", O::PemUnreadable },
        { "dsa_pem", "", O::Accepted },
        { "dsa_pem_pass", "dsa pass", O::Accepted },
        { "dsa_pem_pass", "rsa pass", O::PemUnreadable },
        { "ec_pem_pass", "ec pass", O::Accepted },
        { "ec_pem_pass", "", O::PemUnreadable },
        { "ed25519", "", O::Accepted },
        { "ed25519", "anything", O::Accepted },
        { "ed25519_pass", "pass phrase", O::Accepted },
        { "ed25519_pass", "pass phrases", O::WrongPassphrase },
        { "ed25519_pass", "", O::WrongPassphrase },
        { "ecdsa_pass", "ecdsa", O::Accepted },
        { "ecdsa_pass", "ECDSA", O::WrongPassphrase },
        { "rsa_openssh_pass", "rsa", O::Accepted },
        { "ed25519_cbc", "cbc", O::Accepted },
        { "ed25519_cbc", "cbd", O::WrongPassphrase },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " with '" + c.passphrase + "'");
        const KRPrivateKeyCheck::Result result = KRPrivateKeyCheck::check(key(c.key), c.passphrase);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.refusal.isEmpty(), c.outcome == O::Accepted);
    }
}

TEST_F(PastedKeys, RefusalsNameWhatIsWrongAndWhatIsAccepted)
{
    using O = KRPrivateKeyCheck::Outcome;
    static const QByteArray begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    static const QByteArray end = "-----END OPENSSH PRIVATE KEY-----\n";
    // The key's text with one byte of its binary form changed, chosen by `pick` from the binary
    // form and the public key's 32 bytes.
    auto damaged = [](const QByteArray& text, auto pick) {
        QByteArray blob = QByteArray::fromBase64(text.mid(begin.size(), text.indexOf(end) - begin.size()));
        const QByteArray publicKey = blob.mid(blob.indexOf("ssh-ed25519") + 11 + 4, 32);
        const qsizetype at = pick(blob, publicKey);
        blob[at] = char(blob[at] ^ 1);
        return begin + blob.toBase64() + "\n" + end;
    };
    const QByteArray ed = key("ed25519_pass");
    // The sealed part follows the public key and its own length. A damaged check number cannot be
    // told from a wrong pass phrase; a damaged secret can.
    const QByteArray badCheck
        = damaged(ed, [](const QByteArray& blob, const QByteArray& pub) { return blob.indexOf(pub) + 32 + 4 + 1; });
    const QByteArray badSecret
        = damaged(ed, [](const QByteArray& blob, const QByteArray& pub) { return blob.indexOf(pub) + 32 + 4 + 80; });
    const QByteArray truncated = ed.left(ed.size() / 2) + "\n" + end;
    // A plain key whose secret seed no longer belongs to its public key.
    const QByteArray wrongSeed = damaged(
        key("ed25519"), [](const QByteArray& blob, const QByteArray& pub) { return blob.lastIndexOf(pub) - 1; });
    struct Case {
        const char* what;
        QByteArray text;
        O outcome;
        const char* phrase;
    };
    const Case cases[] = {
        { "random text", "hello, this is not a key", O::NotAKey, "definitely not a valid private key file" },
        { "a public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGQ test", O::NotAKey, "Accepted are PEM RSA" },
        { "a certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", O::NotAKey,
            "OpenSSH ed25519" },
        { "cut OpenSSH key", truncated, O::OpenSSHMalformed, "not look like a valid OpenSSH private key" },
        { "encrypted key with a damaged check number", badCheck, O::WrongPassphrase, "passphrase does not unlock" },
        { "encrypted key with a damaged secret", badSecret, O::OpenSSHMalformed, "not look like a valid OpenSSH" },
        { "OpenSSH key with a foreign secret", wrongSeed, O::OpenSSHMalformed, "not look like a valid OpenSSH" },
        { "garbled PEM RSA", "-----BEGIN RSA PRIVATE KEY-----\nabcd\n-----END RSA PRIVATE KEY-----\n", O::PemUnreadable,
            "valid RSA private key file" },
        { "garbled PEM DSA", "-----BEGIN DSA PRIVATE KEY-----\nabcd\n-----END DSA PRIVATE KEY-----\n", O::PemUnreadable,
            "valid DSA private key file" },
        { "a DSA key under the RSA marker", QByteArray(key("dsa_pem")).replace("DSA PRIVATE", "RSA PRIVATE"),
            O::PemUnreadable, "RSA" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KRPrivateKeyCheck::Result result = KRPrivateKeyCheck::check(c.text, "pass phrase");
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_TRUE(result.refusal.contains(QString::fromLatin1(c.phrase))) << qPrintable(result.refusal);
        // The refusal never repeats the key.
        EXPECT_FALSE(result.refusal.contains(QStringLiteral("AAAA")));
    }
}

TEST(KeyDerivation, KnownAnswer)
{
    // bcrypt_pbkdf("password", "salt", 4 rounds, 32 bytes), the value published with the algorithm.
    const QByteArray derived = KRPrivateKeyCheck::bcryptPbkdf("password", "salt", 32, 4);
    EXPECT_EQ(derived.toHex(), QByteArray("5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"));
}

} // namespace
