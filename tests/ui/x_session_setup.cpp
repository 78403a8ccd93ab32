// Writes the settings the X session test starts the program with, through the same code the
// program uses: x_session_setup MODE LOCAL_DIR SERVER PORT REMOTE_DIR AUTOSTART [...] stores one
// profile per six arguments (over the rsync daemon, no SSH) and a bookmark of each local folder.
// HOME and XDG_CONFIG_HOME must point where the program will look.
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
    if (arguments.isEmpty() || arguments.size() % 6 != 0) {
        std::fputs("usage: x_session_setup MODE LOCAL_DIR SERVER PORT REMOTE_DIR AUTOSTART [...]\n", stderr);
        return 2;
    }
    KRSettingsStore store;
    QString list;
    for (int i = 0; i < arguments.size(); i += 6) {
        const QString id = QString::number(i / 6 + 1);
        list += QLatin1Char(' ') + id;
        const QString local = arguments[i + 1];
        QDir().mkpath(local);
        store.setDictionary(QStringLiteral("Profile_") + id,
            { { QStringLiteral("Mode"), arguments[i].toInt() }, { QStringLiteral("LocalDir"), local },
                { QStringLiteral("Server"), arguments[i + 2] }, { QStringLiteral("Port"), arguments[i + 3].toInt() },
                { QStringLiteral("RemoteDir"), arguments[i + 4] }, { QStringLiteral("UsingSSH"), false },
                { QStringLiteral("AutoStart"), arguments[i + 5] == QLatin1String("1") } });
        if (!KRUtil::saveBookmarkForDir(QUrl::fromLocalFile(local)))
            return 1;
    }
    store.setString(QStringLiteral("Profiles"), list);
    return 0;
}
