// Runs inside a private session bus (private_keyring.sh), where a fake systemd-logind answers.
#include "platform/logind_inhibitor.h"
#include "platform/shutdown_watcher.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QThread>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace {

// org.freedesktop.login1.Manager's Inhibit on a bus of the test's own: hands out the write end
// of a pipe, so the test sees on the read end when the caller closes its lock.
class FakeLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }

    std::mutex lock;
    QStringList arguments;
    std::vector<int> readEnds;
    bool refuse = false;

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        std::lock_guard<std::mutex> guard(lock);
        arguments = { what, who, why, mode };
        if (refuse) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Permission denied"));
            return {};
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        readEnds.push_back(ends[0]);
        QDBusUnixFileDescriptor handed(ends[1]);
        ::close(ends[1]);
        return handed;
    }
};

// Whether every copy of the write end is closed, waiting up to `ms` for it.
bool writeEndClosed(int readEnd, int ms)
{
    pollfd entry { readEnd, POLLIN, 0 };
    return ::poll(&entry, 1, ms) == 1 && (entry.revents & POLLHUP);
}

class PowerInhibitorTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private session bus";
        thread.start();
        fake.moveToThread(&thread);
        ASSERT_TRUE(
            service.registerObject(QStringLiteral("/org/freedesktop/login1"), &fake, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
    }
    void TearDown() override
    {
        service.unregisterService(QStringLiteral("org.freedesktop.login1"));
        service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        thread.quit();
        thread.wait();
    }

    QThread thread;
    FakeLogind fake;
    QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind"));
};

TEST_F(PowerInhibitorTest, AcquireTakesOneLockAndReleaseClosesIt)
{
    KRLogindInhibitor inhibitor(QDBusConnection::sessionBus());
    QString error;
    ASSERT_TRUE(inhibitor.acquire(&error)) << qPrintable(error);
    ASSERT_TRUE(inhibitor.acquire(&error)) << "holding it already is success";
    EXPECT_TRUE(inhibitor.isHeld());
    {
        std::lock_guard<std::mutex> guard(fake.lock);
        EXPECT_EQ(fake.arguments, QStringList({ "idle:sleep", "Kestrune", "Kestrune client running", "block" }));
        ASSERT_EQ(fake.readEnds.size(), 1u) << "a second acquire must not take a second lock";
    }
    EXPECT_FALSE(writeEndClosed(fake.readEnds[0], 0)) << "the lock must stay open while held";

    inhibitor.release();
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(writeEndClosed(fake.readEnds[0], 5000));
    inhibitor.release();
}

TEST_F(PowerInhibitorTest, DestroyingTheInhibitorReleasesTheLock)
{
    {
        KRLogindInhibitor inhibitor(QDBusConnection::sessionBus());
        ASSERT_TRUE(inhibitor.acquire(nullptr));
    }
    std::lock_guard<std::mutex> guard(fake.lock);
    ASSERT_EQ(fake.readEnds.size(), 1u);
    EXPECT_TRUE(writeEndClosed(fake.readEnds[0], 5000));
}

TEST_F(PowerInhibitorTest, RefusalIsReportedWithTheReason)
{
    fake.refuse = true;
    KRLogindInhibitor inhibitor(QDBusConnection::sessionBus());
    QString error;
    EXPECT_FALSE(inhibitor.acquire(&error));
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(error.contains(QStringLiteral("Permission denied"))) << qPrintable(error);
}

// logind announces a power-off with PrepareForShutdown(true); only logind's own name is heard.
TEST_F(PowerInhibitorTest, ShutdownNoticeComesOnlyFromLogindAndOnlyWhenStarting)
{
    KRShutdownWatcher watcher(QDBusConnection::sessionBus());
    ASSERT_TRUE(watcher.isWatching());
    int notices = 0;
    QObject::connect(&watcher, &KRShutdownWatcher::shutdownRequested, [&] { ++notices; });

    auto announce = [](QDBusConnection bus, bool starting) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForShutdown"));
        signal << starting;
        ASSERT_TRUE(bus.send(signal));
    };
    auto settle = [] {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };

    QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    announce(impostor, true);
    settle();
    EXPECT_EQ(notices, 0) << "another sender with logind's path is not logind";

    announce(service, false);
    settle();
    EXPECT_EQ(notices, 0) << "false calls a shutdown off";

    announce(service, true);
    settle();
    EXPECT_EQ(notices, 1);
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

TEST(PowerInhibitor, MissingLogindIsReportedNotFatal)
{
    struct Case {
        const char* name;
        QDBusConnection bus;
    };
    const Case cases[] = {
        { "bus without logind", QDBusConnection::sessionBus() },
        { "no bus at all",
            QDBusConnection::connectToBus(
                QStringLiteral("unix:path=/nonexistent/kestrune-bus"), QStringLiteral("nowhere")) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KRLogindInhibitor inhibitor(c.bus);
        QString error;
        EXPECT_FALSE(inhibitor.acquire(&error));
        EXPECT_FALSE(inhibitor.isHeld());
        EXPECT_FALSE(error.isEmpty());
        inhibitor.release();
    }
}

TEST(PowerInhibitor, RealLogindGrantsAndTakesBackTheLock)
{
    QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected() || !system.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")))
        GTEST_SKIP() << "no systemd-logind on this machine's system bus";
    KRLogindInhibitor inhibitor;
    QString error;
    ASSERT_TRUE(inhibitor.acquire(&error)) << qPrintable(error);
    EXPECT_TRUE(inhibitor.isHeld());
    inhibitor.release();
    EXPECT_FALSE(inhibitor.isHeld());
}

} // namespace

#include "power_inhibitor_test.moc"
