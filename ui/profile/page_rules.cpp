#include "ui/profile/page_rules.h"

#include "rsync/ssh_config.h"

#include <pwd.h>
#include <unistd.h>

QString KRPageRules::digitsOnly(const QString& text)
{
    QString digits;
    for (QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    }
    return digits;
}

KRPageRules::Validity KRPageRules::validity(
    const QString& server, const QString& username, const QString& remoteDir, const QString& localDir)
{
    const bool canConnect = !server.trimmed().isEmpty() && !username.trimmed().isEmpty();
    return { canConnect, canConnect && !remoteDir.trimmed().isEmpty() && !localDir.trimmed().isEmpty() };
}

int KRPageRules::modeForCell(int row, int column)
{
    switch (row * 2 + column) {
    case 0:
        return 3;
    case 1:
        return 2;
    default:
        return 1;
    }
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
    if (name.empty() || name.find_first_of(",; \t") != std::string::npos)
        return {};
    const std::string user = username.trimmed().toStdString();
    const rsync::SshRoute route = rsync::planUserSshRoute(name, port == 22 ? 0 : port, user, false);
    std::string expectedUser = user;
    if (expectedUser.empty()) {
        const passwd* account = ::getpwuid(::getuid());
        expectedUser = account && account->pw_name ? account->pw_name : "";
    }
    const int expectedPort = port > 0 ? port : 22;
    if (route.server == name && route.port == expectedPort && route.user == expectedUser && route.jumps.empty())
        return {};
    return QString::fromStdString(rsync::describeSshRoute(route));
}
