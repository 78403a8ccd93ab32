// `kestrune --demo`: a way to see a Download work without a server of one's own. It starts the rsync
// daemon of this machine on the loopback interface, serving a small sample folder made in a
// temporary folder, and points the settings store at a temporary folder too, holding one Download
// profile that mirrors the sample into a folder under the home. Secrets go to a keychain in memory.
// The user's own profiles and keyring are neither shown nor changed. Destroying the demo stops the
// daemon and deletes the temporary folder; a daemon whose program dies without that gets SIGTERM
// from the kernel.
#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

class KRKeychain;

class KRDemo {
public:
    struct Options {
        // The daemon's program: a name searched in PATH or a path.
        QString rsyncProgram = QStringLiteral("rsync");
        // Where the profile downloads to; empty: ~/Kestrune/Demo.
        QString localDir;
    };

    static constexpr const char* module = "demo";
    static constexpr const char* profileId = "demo";

    // The running demo, or nullptr with a message for the user in `error`.
    static std::unique_ptr<KRDemo> start(const Options& options, QString* error);
    ~KRDemo();
    // SIGINT and SIGTERM end the event loop instead of the process, so that the demo is destroyed
    // and its temporary folder goes too (Ctrl+C in the terminal that started it).
    static void quitOnSignals();

    int port() const { return m_port; }
    QString sampleDir() const;
    QString localDir() const { return m_localDir; }
    QString settingsDir() const;
    qint64 daemonPid() const { return m_daemon.processId(); }

private:
    KRDemo() = default;
    bool makeSample(QString* error);
    bool startDaemon(const QString& program, QString* error);
    void writeProfile();

    std::unique_ptr<KRKeychain> m_keychain;
    QTemporaryDir m_dir { QDir::tempPath() + QStringLiteral("/kestrune-demo-XXXXXX") };
    QProcess m_daemon;
    int m_port = 0;
    QString m_localDir;
};
