// kestrune: the desktop program. One per user session: a second start hands its arguments to the
// running one and ends.
#include "rsync/log.h"
#include "ui/app_delegate.h"
#include "ui/log_bridge.h"
#include "ui/log_keeper.h"
#include "ui/single_instance.h"

#include <QApplication>
#include <QUrl>
#include <cstdio>

namespace {

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

bool launchedAtLogin(const QStringList& arguments)
{
    return std::any_of(arguments.begin(), arguments.end(),
        [](const QString& argument) { return argument.contains(QLatin1String("launchedAtLogin")); });
}

} // namespace

int main(int argc, char** argv)
{
    if (!hasDisplay()) {
        std::fputs("kestrune: no display (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                   "The desktop program needs a graphical session. Without one, use the command-line tool:\n"
                   "    ./scripts/run --sync --help      (or build/tools/kestrune-sync --help)\n",
            stderr);
        return 1;
    }
    installLogBridge();
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    application.setDesktopFileName(QStringLiteral("kestrune"));
    application.setWindowIcon(QIcon(QStringLiteral(":/icons/kestrune.svg")));

    const QStringList arguments = application.arguments().mid(1);
    if (KRSingleInstance::sendToRunning(arguments))
        return 0;
    KRSingleInstance instance;
    KRLogKeeper::instance();

    KRAppDelegate::Options options;
    options.updateFeed = QUrl(QStringLiteral(KESTRUNE_UPDATE_FEED));
    KRAppDelegate delegate(std::move(options));
    QObject::connect(&instance, &KRSingleInstance::argumentsReceived, &delegate, &KRAppDelegate::handleArguments);
    if (!instance.listen()) {
        RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE")
            << "Could not listen for a second start: a second start will run a second Kestrune";
    }
    delegate.applicationDidFinishLaunching(launchedAtLogin(arguments));
    application.exec();
    return 0;
}
