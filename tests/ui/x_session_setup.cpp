// Writes the settings the X session test starts the program with, through the same code the
// program uses: x_session_setup MODE LOCAL_DIR SERVER PORT REMOTE_DIR AUTOSTART [KEY=VALUE...] [...]
// stores one profile per six arguments (over the rsync daemon, no SSH) and a bookmark of each local
// folder. KEY=VALUE arguments after a profile's six set more of its stored keys ("SnapShot=1",
// "DownloadLimit=200"). HOME and XDG_CONFIG_HOME must point where the program will look.
#include "profiles/settings_store.h"
#include "profiles/util.h"

#include <QCoreApplication>
#include <QDir>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const auto usage = [] {
        std::fputs(
            "usage: x_session_setup MODE LOCAL_DIR SERVER PORT REMOTE_DIR AUTOSTART [KEY=VALUE...] [...]\n", stderr);
        return 2;
    };
    if (arguments.isEmpty())
        return usage();
    KRSettingsStore store;
    QString list;
    int count = 0;
    for (qsizetype i = 0; i < arguments.size();) {
        if (arguments.size() - i < 6)
            return usage();
        const QString id = QString::number(++count);
        list += QLatin1Char(' ') + id;
        const QString local = arguments[i + 1];
        QDir().mkpath(local);
        QList<QPair<QString, QVariant>> stored { { QStringLiteral("Mode"), arguments[i].toInt() },
            { QStringLiteral("LocalDir"), local }, { QStringLiteral("Server"), arguments[i + 2] },
            { QStringLiteral("Port"), arguments[i + 3].toInt() }, { QStringLiteral("RemoteDir"), arguments[i + 4] },
            { QStringLiteral("UsingSSH"), false },
            { QStringLiteral("AutoStart"), arguments[i + 5] == QLatin1String("1") } };
        for (i += 6; i < arguments.size() && arguments[i].contains(QLatin1Char('=')); ++i) {
            const QString key = arguments[i].section(QLatin1Char('='), 0, 0);
            const QString value = arguments[i].section(QLatin1Char('='), 1);
            bool number = false;
            const int asInt = value.toInt(&number);
            stored.append({ key, number ? QVariant(asInt) : QVariant(value) });
        }
        store.setDictionary(QStringLiteral("Profile_") + id, stored);
        if (!KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(local)))
            return 1;
    }
    store.setString(QStringLiteral("Profiles"), list);
    return 0;
}
