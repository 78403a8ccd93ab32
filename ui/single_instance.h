// One Kestrune per user session. The first start listens on a local socket named after the user
// ($XDG_RUNTIME_DIR/kestrune.socket, or kestrune-<uid> in the temporary folder without one); a
// later start connects, hands over its arguments (URLs such as kestrune://launchedAtLogin) and
// exits. The running program gets them through argumentsReceived().
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>

class KRSingleInstance : public QObject {
    Q_OBJECT
public:
    explicit KRSingleInstance(QObject* parent = nullptr);

    static QString serverName();

    // True when a running instance took `arguments`; this process should then end.
    static bool sendToRunning(const QStringList& arguments, int timeoutMs = 3000);
    // Becomes the running instance. A socket left behind by a crashed instance is replaced.
    bool listen();

signals:
    void argumentsReceived(const QStringList& arguments);

private:
    void readConnection(QLocalSocket* socket);

    QLocalServer m_server;
};
