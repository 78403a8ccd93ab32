// The private-key dialog on the offscreen platform with real keys from ssh-keygen: "Choose File…"
// reads the key file, an encrypted key brings up the passphrase field, a refused key keeps its text
// and shows why, and the field never shows more of a key than its BEGIN and END lines.
#include "ui/dialog_checks.h"
#include "ui/profile/private_key_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using kestrune::test::atNormalAndLargeFont;
using kestrune::test::expectNothingClipped;
using kestrune::test::saveScreenshot;

class PrivateKeyDialogTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new QTemporaryDir;
        plain = makeKey("plain", { "-t", "ed25519", "-N", "" });
        encrypted = makeKey("encrypted", { "-t", "ed25519", "-N", "open sesame" });
        pemEncrypted = makeKey("pem", { "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "open sesame" });
        pemPlain = makeKey("pem_plain", { "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "" });
    }
    static void TearDownTestSuite() { delete folder; }
    void SetUp() override
    {
        if (plain.isEmpty() || encrypted.isEmpty() || pemEncrypted.isEmpty() || pemPlain.isEmpty())
            GTEST_SKIP() << "ssh-keygen could not make the test keys";
    }

    // A key file written by ssh-keygen into the suite's folder; its path is keyPath(name).
    static QString makeKey(const QString& name, const QStringList& arguments)
    {
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"), arguments + QStringList { "-q", "-f", keyPath(name) });
        if (!keygen.waitForFinished(60000) || keygen.exitCode() != 0)
            return {};
        QFile file(keyPath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    static QString keyPath(const QString& name) { return folder->filePath(name); }

    static QString firstLine(const QString& key) { return key.section(QLatin1Char('\n'), 0, 0); }
    static QString lastLine(const QString& key) { return key.trimmed().section(QLatin1Char('\n'), -1); }
    static QString bodyLine(const QString& key) { return key.section(QLatin1Char('\n'), 1, 1); }

    static QTemporaryDir* folder;
    static QString plain, encrypted, pemEncrypted, pemPlain;
};

QTemporaryDir* PrivateKeyDialogTest::folder = nullptr;
QString PrivateKeyDialogTest::plain;
QString PrivateKeyDialogTest::encrypted;
QString PrivateKeyDialogTest::pemEncrypted;
QString PrivateKeyDialogTest::pemPlain;

TEST_F(PrivateKeyDialogTest, ChooseFileStartsInSshFolderAndFillsTheField)
{
    const QString ssh = QDir::home().filePath(QStringLiteral(".ssh"));
    QDir(ssh).removeRecursively();
    EXPECT_EQ(KRPrivateKeyDialog::startFolder(), QDir::homePath()) << "no ~/.ssh: the home folder";
    ASSERT_TRUE(QDir().mkpath(ssh));
    EXPECT_EQ(KRPrivateKeyDialog::startFolder(), ssh);

    KRPrivateKeyDialog dialog({ QString(), QString() });
    QStringList asked;
    QString file = keyPath(QStringLiteral("plain"));
    dialog.chooseFile = [&](QWidget*, const QString& start) {
        asked << start;
        return file;
    };
    dialog.show();
    dialog.chooseFileButton()->click();
    EXPECT_EQ(asked, QStringList { ssh });
    EXPECT_EQ(dialog.keyField()->key(), plain);
    // The key's first and last lines show; its body does not.
    const QString shown = dialog.keyField()->toPlainText();
    EXPECT_TRUE(shown.startsWith(firstLine(plain))) << qPrintable(shown);
    EXPECT_TRUE(shown.endsWith(lastLine(plain))) << qPrintable(shown);
    EXPECT_FALSE(shown.contains(bodyLine(plain).left(12)));

    // A file that cannot be read: the reason shows and the key stays.
    file = folder->filePath(QStringLiteral("missing"));
    dialog.chooseFileButton()->click();
    EXPECT_TRUE(dialog.refusal().startsWith(QStringLiteral("Unable to read '%1'").arg(file)))
        << qPrintable(dialog.refusal());
    EXPECT_EQ(dialog.keyField()->key(), plain);
    // Cancelled: nothing changes.
    file.clear();
    dialog.chooseFileButton()->click();
    EXPECT_EQ(dialog.keyField()->key(), plain);

    // A key file dropped on the field (or pasted as a file) is read as well.
    auto* dropped = new QMimeData; // the clipboard's from here on
    dropped->setUrls({ QUrl::fromLocalFile(keyPath(QStringLiteral("encrypted"))) });
    QGuiApplication::clipboard()->setMimeData(dropped);
    dialog.keyField()->setFocus();
    QTest::keyClick(dialog.keyField(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(dialog.keyField()->key(), encrypted);
}

TEST_F(PrivateKeyDialogTest, AnEncryptedKeyBringsUpThePassphraseField)
{
    struct Case {
        const char* what;
        const QString& key;
        bool encrypted;
    };
    const Case cases[] = {
        { "OpenSSH without passphrase", plain, false },
        { "OpenSSH with passphrase", encrypted, true },
        { "PEM RSA with passphrase", pemEncrypted, true },
        { "PEM RSA without passphrase", pemPlain, false },
    };
    KRPrivateKeyDialog dialog({ QString(), QStringLiteral("old password") });
    dialog.show();
    EXPECT_FALSE(dialog.passphraseField()->isVisible()) << "no key, no passphrase";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QGuiApplication::clipboard()->setText(c.key);
        dialog.keyField()->setFocus();
        QTest::keyClick(dialog.keyField(), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(dialog.keyField()->key(), c.key) << "Ctrl+V replaces the whole key";
        EXPECT_EQ(dialog.passphraseField()->isVisible(), c.encrypted);
    }
    // The passphrase starts as the profile's password, where it is kept.
    EXPECT_EQ(dialog.passphraseField()->text(), QStringLiteral("old password"));
}

TEST_F(PrivateKeyDialogTest, ARefusedKeyStaysWithTheReasonUntilItIsAccepted)
{
    KRPrivateKeyDialog dialog({ QStringLiteral("not a key at all"), QString() });
    dialog.show();
    QPushButton* ok = dialog.buttons()->button(QDialogButtonBox::Ok);
    ok->click();
    EXPECT_TRUE(dialog.isVisible()) << "a refused key does not close the dialog";
    EXPECT_TRUE(dialog.refusal().startsWith(QStringLiteral("That is definitely not a valid private key file.")))
        << qPrintable(dialog.refusal());
    EXPECT_EQ(dialog.keyField()->key(), QStringLiteral("not a key at all"));
    saveScreenshot(dialog, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("key_dialog_refused"));

    // An encrypted key with the wrong passphrase: refused, kept, the passphrase field has the focus.
    dialog.keyField()->setKey(encrypted);
    EXPECT_EQ(dialog.refusal(), QString()) << "a new key clears the old reason";
    dialog.passphraseField()->setText(QStringLiteral("open"));
    ok->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.refusal().startsWith(QStringLiteral("The passphrase does not unlock")))
        << qPrintable(dialog.refusal());
    EXPECT_EQ(dialog.keyField()->key(), encrypted);
    EXPECT_EQ(dialog.focusWidget(), dialog.passphraseField());
    saveScreenshot(dialog, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("key_dialog_passphrase"));

    // Typing the right one, Enter accepts the key with it.
    dialog.passphraseField()->clear();
    QTest::keyClicks(dialog.passphraseField(), QStringLiteral("open sesame"));
    EXPECT_EQ(dialog.refusal(), QString()) << "typing clears the reason";
    QTest::keyClick(dialog.passphraseField(), Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.answer(), (KRPrivateKeyDialog::Answer { encrypted, QStringLiteral("open sesame") }));
}

TEST_F(PrivateKeyDialogTest, TheFieldCannotBeEditedInPlaceAndShowsOnlyTheArmour)
{
    KRPrivateKeyDialog dialog({ pemPlain, QString() });
    dialog.show();
    KRKeyField* field = dialog.keyField();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("xyz"));
    EXPECT_EQ(field->key(), pemPlain) << "typing does not change the key";
    field->selectAll();
    field->copy();
    EXPECT_FALSE(QGuiApplication::clipboard()->text().contains(bodyLine(pemPlain).left(12)))
        << "copying gives the masked text";
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->key(), QString());

    struct Case {
        const char* what;
        QString key;
        QString shown;
    };
    const QString dots(8, QChar(0x2022));
    const Case cases[] = {
        { "a key: armour shown, at most three masked lines between",
            QStringLiteral(
                "-----BEGIN X PRIVATE KEY-----\r\nabc\r\nd\r\ne\r\nf\r\n-----END X PRIVATE KEY-----\r\n\r\n"),
            QStringLiteral("-----BEGIN X PRIVATE KEY-----\n%1\n%1\n%1\n-----END X PRIVATE KEY-----").arg(dots) },
        { "one line of something else is masked", QStringLiteral("hunter2"), dots },
        { "first and last lines that are not armour are masked", QStringLiteral("secret\nsecret"), dots + '\n' + dots },
        { "empty", QString(), QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KRKeyField::maskedText(c.key), c.shown);
    }
}

TEST_F(PrivateKeyDialogTest, IsLaidOutAtAnySizeAndFont)
{
    atNormalAndLargeFont([&](const QString& suffix) {
        KRPrivateKeyDialog dialog({ encrypted, QString() });
        dialog.keyField()->setKey(QStringLiteral("not a key"));
        dialog.accept();
        dialog.keyField()->setKey(encrypted);
        dialog.accept();
        expectNothingClipped(dialog);
        dialog.resize(dialog.sizeHint());
        saveScreenshot(dialog, QStringLiteral(SCREENSHOT_DIR), QStringLiteral("key_dialog") + suffix);
    });
}

} // namespace
