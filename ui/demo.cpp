/*
 * Builds a download set-up in one temporary folder: sample files, a daemon that serves them, and a
 * settings folder holding the profile that fetches them. start() keeps a fixed order, because the
 * daemon's configuration names the sample folder and the profile needs the port the daemon got.
 * The process-wide keychain and settings path are replaced only after the steps that can report an
 * error. Signals take a separate route: the handler writes to a pipe, the event loop reads it and
 * quits, and the demo's owner can then destroy it.
 */
#include "ui/demo.h"

#include "platform/keychain.h"
#include "profiles/profile.h"
#include "profiles/profile_form.h"
#include "profiles/settings_store.h"
#include "rsync/log.h"

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

bool writeFile(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

// A picture worth opening: a gradient with the file's name on it.
QByteArray picture(const QString& title, const QColor& from, const QColor& to)
{
    QImage image(640, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 640, 400);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(36);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, title);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

class MemoryKeychain : public KRKeychain {
public:
    std::optional<QString> getPassword(const QString& account, const QString& service, QString*) override
    {
        // The newline keeps pairs apart that would otherwise join to the same key: "ab" with "c"
        // and "a" with "bc". A missing entry gives nullopt, which differs from a stored empty
        // password.
        const auto found = items.constFind(service + QLatin1Char('\n') + account);
        return found == items.constEnd() ? std::nullopt : std::optional<QString>(*found);
    }
    bool storePassword(const QString& account, const QString& password, const QString& service, QString*) override
    {
        items.insert(service + QLatin1Char('\n') + account, password);
        return true;
    }

private:
    QHash<QString, QString> items;
};

int signalPipe[2] = { -1, -1 };

// Runs in signal context, where Qt calls are not allowed but write() is. If the pipe is full the
// byte is dropped, which does no harm: one unread byte is enough to wake the notifier.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Port 0 lets the kernel choose a free port; the probe closes on return so that the daemon can
// bind it.
int freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

std::unique_ptr<KRDemo> KRDemo::start(const Options& options, QString* error)
{
    // A value with a slash is tested as a path, as in "/usr/bin/rsync"; a bare "rsync" is looked
    // up in PATH. Both leave an empty string when nothing can be run.
    const QString program = options.rsyncProgram.contains(QLatin1Char('/'))
        ? (QFileInfo(options.rsyncProgram).isExecutable() ? options.rsyncProgram : QString())
        : QStandardPaths::findExecutable(options.rsyncProgram);
    if (program.isEmpty()) {
        *error = QCoreApplication::translate("KRDemo",
            "The demo needs the rsync program to run a small server on this computer, and it is not "
            "installed.\n\nInstall Debian's rsync package (sudo apt install rsync) and start the demo again. "
            "Kestrune itself does not need rsync.");
        return nullptr;
    }
    std::unique_ptr<KRDemo> demo(new KRDemo);
    if (!demo->m_dir.isValid()) {
        *error = QCoreApplication::translate("KRDemo", "The demo could not create a temporary folder: %1")
                     .arg(demo->m_dir.errorString());
        return nullptr;
    }
    demo->m_localDir = options.localDir.isEmpty() ? QDir::homePath() + QStringLiteral("/Kestrune/Demo")
                                                  : QDir::cleanPath(options.localDir);
    // Returning here destroys the half-built demo: its destructor stops a daemon left running, and
    // m_dir removes the temporary folder.
    if (!demo->makeSample(error) || !demo->startDaemon(program, error))
        return nullptr;
    // The global keychain gets a plain pointer while the demo keeps ownership, so the destructor
    // has to withdraw it before m_keychain goes.
    demo->m_keychain = std::make_unique<MemoryKeychain>();
    KRKeychain::setInstance(demo->m_keychain.get());
    demo->writeProfile();
    RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE")
        << "Demo: an rsync daemon on 127.0.0.1:" << demo->m_port
        << " serves the sample folder; the profile downloads it into " << demo->m_localDir.toStdString();
    return demo;
}

KRDemo::~KRDemo()
{
    // A start that failed earlier never installed a keychain, so it must leave the current one
    // alone.
    if (m_keychain)
        KRKeychain::setInstance(nullptr);
    // The daemon has to be gone before m_dir deletes the folder it serves from and logs to. It
    // gets SIGTERM, then SIGKILL after three seconds, so this can block for about six seconds.
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
}

void KRDemo::quitOnSignals()
{
    // A second call finds the pipe open and does nothing; if the pipe cannot be made, the signals
    // keep their current handling. O_NONBLOCK lets the draining loop end, and O_CLOEXEC keeps the
    // daemon from inheriting the pipe.
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char byte;
        // Empties the pipe, since the notifier would fire again while bytes remain; read() returns
        // -1 once nothing is left.
        while (::read(signalPipe[0], &byte, 1) > 0) { }
        QCoreApplication::quit();
    });
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

QString KRDemo::sampleDir() const
{
    return m_dir.filePath(QStringLiteral("sample"));
}

QString KRDemo::settingsDir() const
{
    return m_dir.filePath(QStringLiteral("config"));
}

bool KRDemo::makeSample(QString* error)
{
    const QString root = sampleDir();
    const struct {
        const char* name;
        QByteArray contents;
    } files[] = {
        { "README.txt",
            "These files come from the small rsync server that `kestrune --demo` runs on this computer.\n"
            "Change the folder on the profile's page, press Start again, and only what changed moves.\n" },
        { "Notes/ideas.md", "# Ideas\n\n- Back up the photo library every night\n- Mirror the music folder\n" },
        { "Notes/shopping.txt", "bread\nmilk\ncoffee\n" },
        { "Pictures/dawn.png", picture(QStringLiteral("dawn"), QColor(255, 140, 60), QColor(90, 40, 120)) },
        { "Pictures/sea.png", picture(QStringLiteral("sea"), QColor(20, 120, 200), QColor(10, 40, 80)) },
        { "Pictures/forest.png", picture(QStringLiteral("forest"), QColor(40, 160, 70), QColor(10, 60, 30)) },
        // Large enough for the status strip to show progress for a moment.
        { "Archive/recordings.bin", QByteArray(16 * 1024 * 1024, '\0') },
    };
    for (const auto& file : files) {
        if (!writeFile(root + QLatin1Char('/') + QLatin1String(file.name), file.contents)) {
            *error = QCoreApplication::translate("KRDemo", "The demo could not write its sample folder in %1.")
                         .arg(m_dir.path());
            return false;
        }
    }
    return true;
}

bool KRDemo::startDaemon(const QString& program, QString* error)
{
    const QString run = m_dir.filePath(QStringLiteral("daemon"));
    QDir().mkpath(run);
    const QString config = run + QStringLiteral("/rsyncd.conf");
    const QString log = run + QStringLiteral("/rsyncd.log");
    // A daemon started by root would serve as nobody, who cannot read the private temporary
    // folder: it serves as whoever runs the demo. Any other user's daemon does that anyway.
    const QString owner
        = getuid() == 0 ? QStringLiteral("uid = %1\ngid = %2\n").arg(getuid()).arg(getgid()) : QString();
    // The arg() call with several strings fills all places in one pass, so a percent sign in a
    // folder's name is not taken for a placeholder. An empty owner makes %3 vanish.
    const QByteArray conf = QStringLiteral("use chroot = no\n"
                                           "pid file = %1/rsyncd.pid\n"
                                           "log file = %2\n"
                                           "%3"
                                           "[%4]\n"
                                           "    path = %5\n"
                                           "    comment = Kestrune demo\n"
                                           "    read only = yes\n")
                                .arg(run, log, owner, QLatin1String(module), sampleDir())
                                .toUtf8();
    if (!writeFile(config, conf)) {
        *error = QCoreApplication::translate("KRDemo", "The demo could not write its server's settings.");
        return false;
    }
    m_daemon.setProgram(program);
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    // Runs in the child between fork and exec. The kernel ties this signal to the thread that
    // started the child, not to the whole process, so that thread has to live as long as the demo.
    m_daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The port is free when probed; another program may take it before the daemon does, so try a
    // few.
    QString output;
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeLoopbackPort();
        // Without --no-detach the daemon would fork away, and m_daemon could no longer watch, stop
        // or identify it.
        m_daemon.setArguments(
            { QStringLiteral("--daemon"), QStringLiteral("--no-detach"), QStringLiteral("--config=") + config,
                QStringLiteral("--address=127.0.0.1"), QStringLiteral("--port=%1").arg(m_port) });
        m_daemon.start();
        if (!m_daemon.waitForStarted(5000)) {
            *error = QCoreApplication::translate("KRDemo", "The demo could not start %1: %2")
                         .arg(program, m_daemon.errorString());
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        // A successful connection ends the wait. If the daemon exits early, for example because
        // its port was taken, the loop stops without using up its five seconds and the next
        // attempt picks a new port.
        while (waited.elapsed() < 5000 && m_daemon.state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_port));
            if (probe.waitForConnected(200))
                return true;
            // Not only a pause: no event loop runs here, so this wait also lets state() notice an
            // exit.
            m_daemon.waitForFinished(50);
        }
        // The process must have ended before start() can be used on m_daemon again. Only the last
        // attempt's output is kept.
        m_daemon.kill();
        m_daemon.waitForFinished(3000);
        output = QString::fromLocal8Bit(m_daemon.readAll()).trimmed();
    }
    QFile logFile(log);
    if (logFile.open(QIODevice::ReadOnly))
        output += QLatin1Char('\n') + QString::fromLocal8Bit(logFile.readAll()).trimmed();
    *error = QCoreApplication::translate("KRDemo", "The demo's rsync server did not start:\n%1").arg(output.trimmed());
    return false;
}

void KRDemo::writeProfile()
{
    // The settings store of this process now lives in the temporary folder.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir());
    // QSettings::setPath has no effect on QSettings objects that already exist, so the store is
    // created after it.
    KRSettingsStore store;
    store.setString(QStringLiteral("Profiles"), QStringLiteral(" ") + QLatin1String(profileId));
    KRProfile profile { QString::fromLatin1(profileId) };
    profile.setD_server(QStringLiteral("127.0.0.1"));
    // The demo's module asks for no log-in.
    profile.setD_username(QString());
    profile.setD_port(m_port);
    profile.setD_usingSSH(false);
    profile.setD_remoteDir(QLatin1String(module));
    profile.setD_localDir(m_localDir);
    profile.setD_mode(KRProfile::Download);
    profile.setD_propagateDeletion(false);
    // The key must carry the same id that the "Profiles" entry lists, here "Profile_demo".
    store.setDictionary(QStringLiteral("Profile_") + QLatin1String(profileId), KRProfileForm::toStored(profile));
}
