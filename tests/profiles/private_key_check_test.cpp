// Which pasted private keys are accepted, with which pass phrase, and why the others are refused:
// keys made by the system's ssh-keygen, as tables.
#include "profiles/private_key_check.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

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
