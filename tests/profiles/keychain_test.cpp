// Runs inside a private session bus with an unlocked gnome-keyring (private_keyring.sh).
#include "platform/keychain.h"
#include "profiles/profile.h"

#include <QFile>
#include <QSettings>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

const QString service = QStringLiteral("Kestrune");

// Accounts of their own per test, so the cases never see each other's items when the binary
// runs them in one keyring.
QString freshId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

QString settingsFileText()
{
    QSettings settings(
        QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kestrune"), QStringLiteral("Kestrune"));
    settings.sync();
    QFile file(settings.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

TEST(Keychain, StoreReplacesTheSecretAndGetReadsIt)
{
    KRKeychain& keychain = KRKeychain::instance();
    const QString account = QStringLiteral("Profile") + freshId();
    QString error;

    EXPECT_EQ(keychain.getPassword(account, service, &error), std::nullopt);
    EXPECT_TRUE(error.isEmpty()) << "a missing item is no failure: " << qPrintable(error);

    ASSERT_TRUE(keychain.storePassword(account, QStringLiteral("first"), service, &error)) << qPrintable(error);
    const QString second = QStringLiteral("zweites Passwort: äöü \u20ac\n-----BEGIN KEY-----\nABC\n");
    ASSERT_TRUE(keychain.storePassword(account, second, service, &error)) << qPrintable(error);
    EXPECT_EQ(keychain.getPassword(account, service, &error), second);

    EXPECT_EQ(keychain.getPassword(account, QStringLiteral("Other"), &error), std::nullopt)
        << "the service is part of the item's name";
}

TEST(Keychain, ProfilePasswordLivesInTheKeyringOnly)
{
    const QString password = QStringLiteral("s3cr3t-") + freshId();
    std::unique_ptr<KRProfile> saved = KRProfile::initWithID(QString());
    saved->setD_server(QStringLiteral("host.example.org"));
    saved->setD_password(password);
    saved->saveToDefaults();

    QString error;
    EXPECT_EQ(KRKeychain::instance().getPassword(QStringLiteral("Profile") + saved->d_id(), service, &error), password);
    EXPECT_FALSE(settingsFileText().contains(password));
    EXPECT_EQ(KRProfile::initWithID(saved->d_id())->d_password(), password);

    saved->setD_password(QStringLiteral("changed"));
    saved->saveToDefaults();
    EXPECT_EQ(KRProfile::initWithID(saved->d_id())->d_password(), QStringLiteral("changed"));

    saved->remove();
    EXPECT_EQ(KRKeychain::instance().getPassword(QStringLiteral("Profile") + saved->d_id(), service, &error),
        QStringLiteral("changed"))
        << "removing a profile keeps its keychain item";
}

TEST(Keychain, ProfilesWithTheSameUserAndServerShareOnePrivateKey)
{
    const QString user = QStringLiteral("alice-") + freshId();
    const QString key = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n"
                                       "-----END OPENSSH PRIVATE KEY-----\n");
    KRProfile first { QStringLiteral("1") };
    KRProfile second { QStringLiteral("2") };
    KRProfile otherServer { QStringLiteral("3") };
    for (KRProfile* profile : { &first, &second, &otherServer }) {
        profile->setD_username(user);
        profile->setD_server(QStringLiteral("host.example.org"));
    }
    otherServer.setD_server(QStringLiteral("other.example.org"));

    EXPECT_EQ(second.getPrivateKey(), QString());
    QString error;
    ASSERT_TRUE(first.setPrivateKey(key, &error)) << qPrintable(error);
    EXPECT_EQ(second.getPrivateKey(), key);
    EXPECT_EQ(otherServer.getPrivateKey(), QString());
    EXPECT_EQ(KRKeychain::instance().getPassword(
                  QStringLiteral("PrivateKey[%1@host.example.org]").arg(user), service, &error),
        key);

    ASSERT_TRUE(second.setPrivateKey(QStringLiteral("replaced"), &error)) << qPrintable(error);
    EXPECT_EQ(first.getPrivateKey(), QStringLiteral("replaced"));
}

} // namespace
