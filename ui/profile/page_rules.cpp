/*
 * Holds the decisions of the profile page as functions of plain values, without state or a
 * required order. parseServerText() first tries the short forms made of a host and a port, then
 * hands whatever is left to the command line's own address parser. sshRouteNote() plans the route
 * a run would take and compares it with what the fields say.
 */
#include "ui/profile/page_rules.h"

#include "rsync/ssh_config.h"
#include "tools/remote_address.h"

#include <QHostAddress>
#include <pwd.h>
#include <unistd.h>

QString KRPageRules::digitsOnly(const QString& text)
{
    QString digits;
    for (QChar c : text) {
        // The range is compared directly because QChar::isDigit() would also accept the decimal
        // digits of other scripts.
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    }
    return digits;
}

KRPageRules::Validity KRPageRules::validity(const QString& server, const QString& remoteDir, const QString& localDir)
{
    const bool canConnect = !server.trimmed().isEmpty();
    return { canConnect, canConnect && !remoteDir.trimmed().isEmpty() && !localDir.trimmed().isEmpty() };
}

std::optional<KRPageRules::ServerText> KRPageRules::parseServerText(const QString& text)
{
    // A bare IPv6 address has to be turned away before the code below splits at the first colon:
    // "fe80::1" would come apart after "fe80".
    const std::string typed = text.trimmed().toStdString();
    if (typed.empty() || QHostAddress(QString::fromStdString(typed)).protocol() == QAbstractSocket::IPv6Protocol)
        return std::nullopt;

    // "host:port", "[IPv6]" and "[IPv6]:port": a server and perhaps its port, nothing else.
    if (typed.find_first_of("@/") == std::string::npos) {
        std::string host;
        std::string portText;
        if (typed.front() == '[') {
            const size_t close = typed.find(']');
            if (close == std::string::npos)
                return std::nullopt;
            // "[::1]:873" gives the host "::1", the rest ":873" and the port text "873". A rest of
            // ":" alone is refused, as is text after the bracket that does not start with a colon.
            host = typed.substr(1, close - 1);
            const std::string rest = typed.substr(close + 1);
            if (!rest.empty() && (rest.size() < 2 || rest.front() != ':'))
                return std::nullopt;
            portText = rest.empty() ? std::string() : rest.substr(1);
            if (QHostAddress(QString::fromStdString(host)).protocol() != QAbstractSocket::IPv6Protocol)
                return std::nullopt;
        } else {
            const size_t colon = typed.find(':');
            if (colon == std::string::npos)
                return std::nullopt;
            // Digits after the colon are read as a port, so "host:2024" is never a folder named
            // 2024. With "host:docs" the host is cleared, which sends the text on to the SSH form.
            host = typed.substr(0, colon);
            portText = typed.substr(colon + 1);
            // "host:path" and "host:" are the SSH form below.
            if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos)
                host.clear();
        }
        if (!host.empty()) {
            int port = 0;
            // A number outside 1..65535 ends the parse here; "host:99999" does not fall through to
            // become an SSH path.
            if (!portText.empty() && !kestrune::cli::parseInteger(portText, 1, 65535, port))
                return std::nullopt;
            if (host.find_first_of(" \t[]") != std::string::npos)
                return std::nullopt;
            // usingSSH stays unset, because a host with a port does not tell which transport is
            // meant.
            ServerText found;
            found.server = QString::fromStdString(host);
            if (port > 0)
                found.port = port;
            return found;
        }
    }

    // parseRemote() returns an error text, so an empty result is the success case.
    kestrune::cli::RemoteLocation location;
    if (!kestrune::cli::parseRemote(typed, location).empty())
        return std::nullopt;
    ServerText found;
    found.server = QString::fromStdString(location.host);
    if (!location.user.empty())
        found.username = QString::fromStdString(location.user);
    if (location.kind == kestrune::cli::TransportKind::Daemon) {
        found.usingSSH = false;
        found.port = location.port;
        if (!location.module.empty())
            found.remoteDir = QString::fromStdString(
                location.path.empty() ? location.module : location.module + "/" + location.path);
    } else {
        found.usingSSH = true;
        if (!location.path.empty())
            found.remoteDir = QString::fromStdString(location.path);
    }
    return found;
}

std::optional<KROrder> KRPageRules::orderForMode(int mode)
{
    switch (mode) {
    case 1:
        return KROrder::Backup;
    case 2:
        return KROrder::Upload;
    case 3:
        return KROrder::Download;
    default:
        return std::nullopt;
    }
}

QString KRPageRules::sshRouteNote(const QString& server, int port, const QString& username)
{
    const std::string name = server.trimmed().toStdString();
    // These characters separate the names in a list of servers, for which no single route can be
    // described.
    if (name.empty() || name.find_first_of(",; \t") != std::string::npos)
        return {};
    const std::string user = username.trimmed().toStdString();
    const rsync::SshRoute route = rsync::planUserSshRoute(name, port == 22 ? 0 : port, user, false);
    // Without a user name the login name is the expected one, so a route that uses it does not
    // count as changed by the file.
    std::string expectedUser = user;
    if (expectedUser.empty()) {
        const passwd* account = ::getpwuid(::getuid());
        expectedUser = account && account->pw_name ? account->pw_name : "";
    }
    // The plan got 0 for port 22, but the comparison needs the real number: if the file sets 2222
    // for this host, 2222 differs from 22 and the note appears.
    const int expectedPort = port > 0 ? port : 22;
    if (route.server == name && route.port == expectedPort && route.user == expectedUser && route.jumps.empty())
        return {};
    return QString::fromStdString(rsync::describeSshRoute(route));
}
