/*
 * Provides the program-wide services: start and end of the SSH library, alerts and questions to
 * the user, the decision on a server's host key, log-in answers and folder bookmarks. Dialogs go
 * through one installed presenter, and without it the functions log, refuse or answer with a fixed
 * button. Host key and log-in questions may come from another thread; they call themselves again
 * on the main thread while the caller waits. Host key decisions and bookmarks also use the
 * settings store.
 */
#include "profiles/util.h"

#include "profiles/alert_presenter.h"
#include "profiles/bookmark.h"
#include "profiles/main_thread_question.h"
#include "profiles/settings_store.h"
#include "rsync/known_hosts.h"
#include "rsync/log.h"
#include "rsync/ssh_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QtDebug>

namespace {

// Null until setAlertPresenter is called, so each use tests it first. It is not deleted here:
// whoever installs a presenter keeps it alive while it is installed.
KRAlertPresenter* presenter = nullptr;
bool initialised = false;
// Kept apart from initialised, so that cleanup releases the SSH library only if its start
// succeeded.
bool sshLibraryReady = false;

bool isMainThread()
{
    QCoreApplication* application = QCoreApplication::instance();
    // Without an application object there is no main thread to hand work to, so the current thread
    // counts as the main one.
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
    // Set before the attempt: after a failed start of the SSH library, a further init does nothing
    // until cleanup has reset the flag.
    initialised = true;
    try {
        rsync::initSshLibrary();
        sshLibraryReady = true;
    } catch (const rsync::Exception& failure) {
        // The failure is logged and not passed on, so the program continues without the library.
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
    // Queued rather than called directly, so that onEnd runs from the event loop after this
    // function has returned, as a caller expects of a sheet. The answer without a presenter is the
    // first button.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [onEnd = std::move(onEnd)] { onEnd(KRAlertPresenter::firstButton); },
        Qt::QueuedConnection);
}

int KRUtil::askQuestion(const KRQuestion& question)
{
    if (presenter == nullptr) {
        qWarning("%s: %s", qUtf8Printable(question.message), qUtf8Printable(question.informativeText));
        // With nobody to ask, the answer is the second button, unlike the sheet above, which
        // reports the first.
        return KRAlertPresenter::secondButton;
    }
    return presenter->ask(question);
}

int KRUtil::askQuestion(const KRQuestion& question, const KRQuestionAction& extra)
{
    // The fallback drops the extra action and gives the plain question's answer.
    if (presenter == nullptr)
        return askQuestion(question);
    return presenter->askWithAction(question, extra);
}

bool KRUtil::checkHostKey(const rsync::HostKeyOffer& offer)
{
    // Off the main thread the whole check moves there while the calling thread waits; callers
    // that can be stopped ask through a KRMainThreadQuestion of their own, which they cancel.
    if (!isMainThread())
        return KRMainThreadQuestion().ask([&] { return checkHostKey(offer); }).value_or(false);

    // The decision: on the main thread from here on.
    const QString server = QString::fromStdString(offer.server);
    const QString name = QString::fromStdString(rsync::knownHostsName(offer.server, offer.port));
    const QString offered = QString::fromStdString(rsync::describeHostKey(offer.key));
    // Earlier versions kept one SHA-1 fingerprint per host name in the settings; it counts until
    // the key it stands for has been written to the known_hosts file.
    const QString oldName = QStringLiteral("Server_%1").arg(server);
    // Created after the move to the main thread, since a store instance belongs to one thread.
    KRSettingsStore settings;
    const std::optional<QString> oldKey = settings.string(oldName);

    std::string error;
    rsync::KnownHostsStore store = rsync::KnownHostsStore::forCurrentUser(error);
    // load runs only if the store could be set up, so the first error is the one reported.
    if (error.empty())
        error = store.load();
    // An unreadable store ends in a refusal. Going on with an empty one would present a changed or
    // revoked key as merely unknown.
    if (!error.empty()) {
        alertWithMessage(QStringLiteral("Unable to read the known SSH host keys"), QString::fromStdString(error));
        return false;
        return false;
    }
    const rsync::HostKeyVerdict verdict = store.check(offer, oldKey ? oldKey->toStdString() : std::string());
    const QString known = QString::fromStdString(verdict.known);
    const QString where = verdict.where.empty() ? QStringLiteral("the settings of an earlier version")
                                                : QString::fromStdString(verdict.where);

    // Starts true when the verdict rests on the old settings entry, so that a key accepted through
    // it is written to the known_hosts file without a question.
    bool remember = verdict.oldEntry;
    switch (verdict.status) {
    case rsync::HostKeyStatus::Trusted:
        break;
    case rsync::HostKeyStatus::Revoked:
        alertWithMessage(QStringLiteral("The host key for '%1' has been revoked").arg(name),
            QStringLiteral("The server offers the %1, which %2 lists as revoked. The connection is refused.")
                .arg(offered, where));
        // Refused without a question, and the old settings entry is left in place.
        return false;
    case rsync::HostKeyStatus::Changed:
    // Both cases need the user's consent and differ in wording and in the warning flag: a changed
    // key is shown beside the known one, an unknown key with server and port.
    case rsync::HostKeyStatus::Unknown: {
        const bool changed = verdict.status == rsync::HostKeyStatus::Changed;
        const QString message = changed
            ? QStringLiteral("The host key for '%1' has been changed").arg(name)
            : QStringLiteral("The host key for '%1' (port %2) is not known yet").arg(server).arg(offer.port);
        const QString text = changed
            ? QStringLiteral("The server now offers the %1.\nKnown is the %2 (%3).\nSomeone may be intercepting "
                             "the connection. Do you accept the new key?")
                  .arg(offered, known, where)
            : QStringLiteral("Server: %1\nPort: %2\nKey: %3\nCompare the fingerprint with the server's own before "
                             "accepting. Accept remembers the key for this server.")
                  .arg(server)
                  .arg(offer.port)
                  .arg(offered);
        // Reject answers Enter as well as Escape: only a deliberate click accepts a key.
        int answer = KRAlertPresenter::secondButton;
        if (presenter != nullptr) {
            answer = presenter->ask({ .message = message,
                .informativeText = text,
                .firstLabel = QStringLiteral("Accept"),
                .secondLabel = QStringLiteral("Reject"),
                .defaultButton = KRAlertPresenter::secondButton,
                .warning = changed });
        }
        // Any answer but the first button refuses, and so does a missing presenter, because answer
        // then keeps its initial value.
        if (answer != KRAlertPresenter::firstButton)
            return false;
        remember = true;
        break;
    }
    }
    if (remember) {
        error = store.trust(offer);
        if (!error.empty()) {
            alertWithMessage(
                QStringLiteral("Unable to remember the host key for '%1'").arg(name), QString::fromStdString(error));
            // The key was accepted, so the connection goes on although it could not be saved.
            // Returning here also keeps the old settings entry, which is removed only further
            // down.
            return true;
        }
    }
    // Reached only with an accepted key that needed no writing or has just been written, so the
    // old fingerprint is no longer needed.
    if (oldKey)
        settings.remove(oldName);
    return true;
}

bool KRUtil::answerLogInQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
{
    if (!isMainThread())
        return KRMainThreadQuestion().ask([&] { return answerLogInQuestion(question, answers); }).value_or(false);

    QList<KRAlertPresenter::Prompt> prompts;
    for (const rsync::KeyboardQuestion::Prompt& prompt : question.prompts)
        prompts.append({ QString::fromStdString(prompt.text), prompt.echo });
    QString instruction = QString::fromStdString(question.name);
    // The name and the instruction share one text, with a line break between them only when both
    // are present.
    if (!question.instruction.empty())
        instruction += (instruction.isEmpty() ? QString() : QStringLiteral("\n"))
            + QString::fromStdString(question.instruction);
    const QString title = QStringLiteral("Log-in to %1").arg(QString::fromStdString(question.server));
    std::optional<QStringList> given;
    if (presenter != nullptr)
        given = presenter->askForAnswers(title, instruction, prompts);
    // There must be one answer for each prompt, in the same order. A cancelled dialog, a missing
    // presenter or a different count returns false and leaves answers untouched.
    if (!given || given->size() != prompts.size())
        return false;
    for (const QString& answer : *given)
        answers.push_back(answer.toStdString());
    return true;
}

bool KRUtil::saveBookmarkForDir(const QUrl& dir)
{
    // startAccessingDir cleans its path in the same way, so "/a/b/" and "/a/b" lead to the same
    // key, "Bookmark[/a/b]". Changing only one of the two would make saved bookmarks impossible to
    // find.
    const QString path = QDir::cleanPath(dir.toLocalFile());
    // This text is the reason shown for a URL that is not local; for a local folder, create
    // receives the variable to report its own.
    QString error = QStringLiteral("Only a local folder can be bookmarked");
    const QByteArray data = dir.isLocalFile() ? KRBookmark::create(path, &error) : QByteArray();
    if (data.isEmpty()) {
        alertWithMessage(QStringLiteral("Unable to create a security-scoped bookmark for '%1'").arg(path), error);
        return false;
    }
    KRSettingsStore().setDictionary(bookmarkKey(path), { { QStringLiteral("Bookmark"), data } });
    return true;
}

// Each failure returns an empty URL, which callers have to test for. A bookmark that was never
// saved is only logged, while one that no longer leads to a usable folder is also shown to the
// user.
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
    // Without a resolved path the message can name only the requested one; the checks below name
    // the folder that was found.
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
    // Returns the resolved folder, which need not be spelled like the path passed in.
    return QUrl::fromLocalFile(folder.path);
}

void KRUtil::stopAccessingUDir(const QUrl&)
{
    // Without a sandbox, access was never taken; the call point stays for the profile's stop.
}
