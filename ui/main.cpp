// kestrune: the desktop program. One per user session: a second start hands its arguments to the
// running one and ends. `kestrune --quit` asks the running one to quit and needs no display;
// `kestrune --new-profile` adds a profile in the running one, or starts with a new profile.
#include "platform/autostart_entry.h"
#include "rsync/log.h"
#include "ui/app_delegate.h"
#include "ui/demo.h"
#include "ui/log_bridge.h"
#include "ui/log_keeper.h"
#include "ui/single_instance.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QUrl>
#include <cstdio>
#include <cstring>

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

// `kestrune --quit`: hands the request to the running program; without one there is nothing to do.
int quitRunning(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (KRSingleInstance::sendToRunning({ QStringLiteral("--quit") })) {
        std::puts("kestrune: asked the running Kestrune to quit");
        return 0;
    }
    std::puts("kestrune: Kestrune is not running; nothing to quit");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quit") == 0)
            return quitRunning(argc, argv);
    }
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
    // The demo runs beside a running Kestrune, with settings of its own: it neither hands over to
    // the running one nor answers later starts.
    const bool demoMode = arguments.contains(QLatin1String("--demo"));
    if (!demoMode && KRSingleInstance::sendToRunning(arguments))
        return 0;
    KRSingleInstance instance;
    KRLogKeeper::instance();
    std::unique_ptr<KRDemo> demo;
    if (demoMode) {
        QString error;
        demo = KRDemo::start(KRDemo::Options(), &error);
        if (!demo) {
            std::fprintf(stderr, "kestrune: %s\n", qUtf8Printable(error));
            QMessageBox::critical(nullptr, QObject::tr("Kestrune demo"), error);
            return 1;
        }
        KRDemo::quitOnSignals();
    }

    KRAppDelegate::Options options;
    options.updateFeed = QUrl(QStringLiteral(KESTRUNE_UPDATE_FEED));
    // The demo's profile lives in its own settings and never changes the user's login item.
    KRAutostartEntry loginItem(QCoreApplication::applicationFilePath());
    if (!demoMode)
        options.loginItem = &loginItem;
    KRAppDelegate delegate(std::move(options));
    QObject::connect(&instance, &KRSingleInstance::argumentsReceived, &delegate, &KRAppDelegate::handleArguments);
    if (!demoMode && !instance.listen()) {
        RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE")
            << "Could not listen for a second start: a second start will run a second Kestrune";
    }
    delegate.applicationDidFinishLaunching(launchedAtLogin(arguments));
    if (arguments.contains(QLatin1String("--new-profile")))
        delegate.handleArguments({ QStringLiteral("--new-profile") });
    return application.exec();
}
