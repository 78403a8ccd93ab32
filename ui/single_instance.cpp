/*
 * Passes a later start's arguments to the running program over a local socket, written and read as
 * one QStringList. A start calls sendToRunning() first and listen() only if that returned false,
 * because listen() removes a socket found at its name. Both ends must use the same serverName()
 * and the same QDataStream version.
 */
#include "ui/single_instance.h"

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <unistd.h>

KRSingleInstance::KRSingleInstance(QObject* parent)
    : QObject(parent)
{
    // Takes effect only when set before listen(); it limits the socket to the same user.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so all of them are taken.
        while (QLocalSocket* socket = m_server.nextPendingConnection())
            readConnection(socket);
    });
}

QString KRSingleInstance::serverName()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("kestrune.socket"));
    return QStringLiteral("kestrune-%1").arg(getuid());
}

// Each of the three waits has its own timeoutMs, so a call can block for up to three times that
// long.
bool KRSingleInstance::sendToRunning(const QStringList& arguments, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    out << arguments;
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance closes the connection once it has read everything.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

bool KRSingleInstance::listen()
{
    if (m_server.listen(serverName()))
        return true;
    if (m_server.serverError() != QAbstractSocket::AddressInUseError)
        return false;
    // Nobody answered sendToRunning(), so the socket file is a crashed instance's.
    QLocalServer::removeServer(serverName());
    return m_server.listen(serverName());
}

void KRSingleInstance::readConnection(QLocalSocket* socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        QDataStream stream(socket);
        // The list may arrive in pieces. An incomplete read is rolled back, leaving the bytes in
        // the socket for the next readyRead to try again from the start.
        stream.startTransaction();
        QStringList arguments;
        stream >> arguments;
        if (!stream.commitTransaction())
            return;
        // Closing before the signal ends the sender's wait without making it sit through the
        // receivers' work.
        socket->disconnectFromServer();
        emit argumentsReceived(arguments);
    });
}
