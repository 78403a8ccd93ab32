#include "profiles/util.h"

#include "profiles/alert_presenter.h"
#include "profiles/bookmark.h"
#include "profiles/main_thread_question.h"
#include "profiles/settings_store.h"
#include "rsync/log.h"
#include "rsync/ssh_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QtDebug>

namespace {

KRAlertPresenter* presenter = nullptr;
bool initialised = false;
bool sshLibraryReady = false;

bool isMainThread()
{
    QCoreApplication* application = QCoreApplication::instance();
    return application == nullptr || QThread::currentThread() == application->thread();
}

QString bookmarkKey(const QString& path)
{
    return QStringLiteral("Bookmark[%1]").arg(path);
}

} // namespace

void KRUtil::init()
{
    if (initialised)
        return;
    initialised = true;
    try {
        rsync::initSshLibrary();
        sshLibraryReady = true;
    } catch (const rsync::Exception& failure) {
        qCritical("Libssh2 initialization failed: %s", failure.message.c_str());
    }
    RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE") << getProgramName().toStdString() << " initialized";
}

void KRUtil::cleanup()
{
    if (!initialised)
        return;
    if (sshLibraryReady)
        rsync::releaseSshLibrary();
    sshLibraryReady = false;
    initialised = false;
}

QString KRUtil::getProgramName()
{
    return QStringLiteral("Kestrune for Linux %1 build %2")
        .arg(QStringLiteral(KESTRUNE_VERSION), QStringLiteral(KESTRUNE_BUILD_NUMBER));
}

void KRUtil::setAlertPresenter(KRAlertPresenter* newPresenter)
{
    presenter = newPresenter;
}

void KRUtil::alertWithMessage(const QString& message, const QString& text)
{
    if (presenter != nullptr)
        presenter->showAlert(message, text);
    else
        qWarning("%s: %s", qUtf8Printable(message), qUtf8Printable(text));
}

void KRUtil::beginAlertSheet(const QString& message, const QString& text, std::function<void(int)> onEnd)
{
    if (presenter != nullptr) {
        presenter->beginSheet(message, text, std::move(onEnd));
        return;
    }
    qWarning("%s: %s", qUtf8Printable(message), qUtf8Printable(text));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [onEnd = std::move(onEnd)] { onEnd(KRAlertPresenter::firstButton); },
        Qt::QueuedConnection);
}

bool KRUtil::checkHostKey(const QString& key, const QString& server)
{
    // Off the main thread the whole check moves there while the calling thread waits; callers
    // that can be stopped ask through a KRMainThreadQuestion of their own, which they cancel.
    if (!isMainThread())
        return KRMainThreadQuestion().ask([&] { return checkHostKey(key, server); }).value_or(false);

    // The decision: on the main thread from here on.
    const QString name = QStringLiteral("Server_%1").arg(server);
    KRSettingsStore store;
    const std::optional<QString> stored = store.string(name);
    if (!stored) {
        store.setString(name, key);
        return true;
    }
    if (*stored == key)
        return true;

    int answer = KRAlertPresenter::secondButton;
    if (presenter != nullptr) {
        answer = presenter->ask({ .message = QStringLiteral("The host key for '%1' has been changed").arg(server),
            .informativeText
            = QStringLiteral("The new hash key is '%1'.\nThe old hash key is '%2'.\nDo you accept the new key?")
                  .arg(key, *stored),
            .firstLabel = QStringLiteral("Accept"),
            .secondLabel = QStringLiteral("Reject"),
            .defaultButton = KRAlertPresenter::secondButton });
    }
    if (answer != KRAlertPresenter::firstButton)
        return false;
    store.setString(name, key);
    return true;
}

bool KRUtil::saveBookmarkForDir(const QUrl& dir)
{
    const QString path = QDir::cleanPath(dir.toLocalFile());
    QString error = QStringLiteral("Only a local folder can be bookmarked");
    const QByteArray data = dir.isLocalFile() ? KRBookmark::create(path, &error) : QByteArray();
    if (data.isEmpty()) {
        alertWithMessage(QStringLiteral("Unable to create a security-scoped bookmark for '%1'").arg(path), error);
        return false;
    }
    KRSettingsStore().setDictionary(bookmarkKey(path), { { QStringLiteral("Bookmark"), data } });
    return true;
}

QUrl KRUtil::startAccessingDir(const QString& path)
{
    const std::optional<QVariantMap> entry = KRSettingsStore().dictionary(bookmarkKey(QDir::cleanPath(path)));
    if (!entry) {
        RSYNC_LOG(rsync::LOG_WARNING, "KESTRUNE") << "No security-scoped bookmark saved";
        return {};
    }
    const auto data = entry->constFind(QStringLiteral("Bookmark"));
    if (data == entry->constEnd()) {
        RSYNC_LOG(rsync::LOG_WARNING, "KESTRUNE") << "No security-scoped bookmark found";
        return {};
    }
    const KRBookmark::Resolution folder = KRBookmark::resolve(data->toByteArray());
    if (folder.path.isEmpty()) {
        alertWithMessage(
            QStringLiteral("Unable to access '%1'.  Please select a valid local directory.").arg(path), folder.error);
        return {};
    }
    if (!folder.error.isEmpty()) {
        alertWithMessage(
            QStringLiteral("Unable to resolve the security-scoped bookmark for '%1'").arg(folder.path), folder.error);
        return {};
    }
    if (!KRBookmark::isAccessible(folder.path)) {
        alertWithMessage(
            QStringLiteral("Unable to access '%1' via the security-scoped bookmark").arg(folder.path), QString());
        return {};
    }
    return QUrl::fromLocalFile(folder.path);
}

void KRUtil::stopAccessingUDir(const QUrl&)
{
    // Without a sandbox, access was never taken; the call point stays for the profile's stop.
}
