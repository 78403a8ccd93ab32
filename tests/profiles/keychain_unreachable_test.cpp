// Runs with DBUS_SESSION_BUS_ADDRESS pointing at no bus: the secret store cannot be reached.
#include "platform/keychain.h"
#include "profiles/profile.h"

#include <gtest/gtest.h>

namespace {

TEST(KeychainUnreachable, ReadsGiveNothingAndWritesFailWithoutTheSecret)
{
    ASSERT_TRUE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").contains(QStringLiteral("nonexistent")));
    const QString secret = QStringLiteral("do-not-print-me");
    QString error;
    EXPECT_EQ(KRKeychain::instance().getPassword(QStringLiteral("Profile1"), QStringLiteral("Kestrune"), &error),
        std::nullopt);
    EXPECT_FALSE(error.isEmpty());

    EXPECT_FALSE(
        KRKeychain::instance().storePassword(QStringLiteral("Profile1"), secret, QStringLiteral("Kestrune"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(secret));
}

TEST(KeychainUnreachable, ProfileLoadsWithAnEmptyPasswordAndReportsAFailedKeyWrite)
{
    KRProfile saved { QStringLiteral("1") };
    saved.setD_server(QStringLiteral("host.example.org"));
    saved.setD_password(QStringLiteral("do-not-print-me"));
    saved.saveToDefaults();

    std::unique_ptr<KRProfile> loaded = KRProfile::initWithID(QStringLiteral("1"));
    EXPECT_EQ(loaded->d_server(), QStringLiteral("host.example.org"));
    EXPECT_EQ(loaded->d_password(), QString());
    EXPECT_EQ(loaded->getPrivateKey(), QString());

    const QString key = QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIB\n");
    QString error;
    EXPECT_FALSE(loaded->setPrivateKey(key, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(QStringLiteral("MIIEpAIB")));
}

} // namespace
