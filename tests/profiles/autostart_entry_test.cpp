/*
 * Checks how KRAutostartEntry writes, quotes, judges and removes the desktop entry in the
 * autostart folder below XDG_CONFIG_HOME. The tests switch an entry with setEnabled() and then
 * look at the file itself as well as at isEnabled(). SetUp() deletes that autostart folder before
 * each test, so the variable must name a folder kept for tests.
 */
#include "platform/autostart_entry.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

QString configHome()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME");
}

QString entryPath()
{
    return configHome() + QStringLiteral("/autostart/kestrune.desktop");
}

QStringList entryLines()
{
    QFile file(entryPath());
    // A missing entry gives an empty list, on which contains() is false and value(0) is an empty
    // string, so the checks fail without reading out of range.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

class AutostartEntryTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Stops before the removal below: with the variable empty, the path would be "/autostart"
        // at the root of the file system.
        ASSERT_FALSE(configHome().isEmpty());
        QDir(configHome() + QStringLiteral("/autostart")).removeRecursively();
    }
};

TEST_F(AutostartEntryTest, EnableWritesTheEntryAndDisableRemovesIt)
{
    KRAutostartEntry entry(QStringLiteral("/usr/bin/kestrune"));
    EXPECT_EQ(entry.filePath(), entryPath());
    EXPECT_FALSE(entry.isEnabled());

    QString error;
    ASSERT_TRUE(entry.setEnabled(true, &error)) << qPrintable(error);
    EXPECT_TRUE(entry.isEnabled());
    const QStringList lines = entryLines();
    EXPECT_EQ(lines.value(0), QStringLiteral("[Desktop Entry]"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Type=Application")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=/usr/bin/kestrune kestrune://launchedAtLogin")))
        << qPrintable(lines.join(QLatin1Char('\n')));

    ASSERT_TRUE(entry.setEnabled(true, &error)) << "enabling twice keeps one entry";
    ASSERT_TRUE(entry.setEnabled(false, &error)) << qPrintable(error);
    EXPECT_FALSE(QFile::exists(entryPath()));
    EXPECT_FALSE(entry.isEnabled());
    EXPECT_TRUE(entry.setEnabled(false, &error)) << "disabling what is not there is no failure";
}

TEST_F(AutostartEntryTest, ProgramPathIsQuotedForTheCommandLine)
{
    struct Case {
        QString program;
        QString exec;
    };
    // A space forces quotes, while a percent sign is only doubled, as a single one starts a field
    // code in Exec. In the last case one backslash becomes two by quoting and four in the file,
    // and "$" ends up with two before it.
    const Case cases[] = {
        { "/opt/my apps/kestrune", R"(Exec="/opt/my apps/kestrune" kestrune://launchedAtLogin)" },
        { "/opt/100%/kestrune", "Exec=/opt/100%%/kestrune kestrune://launchedAtLogin" },
        // Quoting escapes the backslash, and the entry's value syntax escapes it once more.
        { R"(/opt/a\b$/kestrune)", R"(Exec="/opt/a\\\\b\\$/kestrune" kestrune://launchedAtLogin)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.program));
        KRAutostartEntry entry(c.program);
        ASSERT_TRUE(entry.setEnabled(true, nullptr));
        EXPECT_TRUE(entryLines().contains(c.exec)) << qPrintable(entryLines().join(QLatin1Char('\n')));
    }
}

TEST_F(AutostartEntryTest, EntrySwitchedOffByTheDesktopCountsAsDisabled)
{
    const char* switchedOff[] = { "Hidden=true", "X-GNOME-Autostart-enabled=false" };
    for (const char* line : switchedOff) {
        SCOPED_TRACE(line);
        KRAutostartEntry entry(QStringLiteral("/usr/bin/kestrune"));
        ASSERT_TRUE(entry.setEnabled(true, nullptr));
        QFile file(entryPath());
        ASSERT_TRUE(file.open(QIODevice::Append | QIODevice::Text));
        // The file still exists with its Exec line, so isEnabled() has to read the contents and
        // not just look for the file.
        file.write(QByteArray(line) + '\n');
        file.close();
        EXPECT_FALSE(entry.isEnabled());
        // Enabling again rewrites the entry as ours.
        ASSERT_TRUE(entry.setEnabled(true, nullptr));
        EXPECT_TRUE(entry.isEnabled());
    }
}

TEST_F(AutostartEntryTest, UnwritableAutostartFolderIsReported)
{
    QDir().mkpath(configHome());
    // A plain file where the folder should be makes creating the entry fail even for a user whom
    // permissions would not stop.
    QFile blocker(configHome() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    KRAutostartEntry entry(QStringLiteral("/usr/bin/kestrune"));
    QString error;
    EXPECT_FALSE(entry.setEnabled(true, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(entry.isEnabled());
    // SetUp() removes only a folder of this name, so a file left here would block the tests that
    // follow.
    QFile::remove(configHome() + QStringLiteral("/autostart"));
}

} // namespace
