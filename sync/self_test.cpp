/*
 * Runs upload and download scenarios through the real sync manager and reports one line for each.
 * run() calls the scenarios in order; each writes a local tree, makes temporary profiles with
 * profileFor, runs them with perform, mostly by way of roundTrip, and judges the result with
 * compareTrees. The manager's taskFinished signal appends to m_finished while the waiting code
 * spins the event loop, and the growing list is the sign that a run has ended. m_counter is shared
 * by profile names and copy folders, so neither repeats within one test object.
 */
#include "sync/self_test.h"

#include "profiles/profile.h"
#include "profiles/profile_form.h"
#include "profiles/settings_store.h"
#include "rsync/log.h"
#include "sync/sync_manager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QThread>
#include <cstdio>

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The same seed gives the same bytes each time, which lets two trees written separately compare as
// equal. `size` must be a multiple of 4, as in 70000 / 4 = 17500 words: a remainder would stay
// uninitialized.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Every file and folder below `root` (without the work folder ".kestrune") with its content's
// digest; folders map to "/".
QMap<QString, QByteArray> treeOf(const QString& root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        // Only the work folder at the root is left out; perform creates it in each local folder,
        // so it says nothing about the transfer.
        if (relative == QLatin1String(".kestrune") || relative.startsWith(QLatin1String(".kestrune/")))
            continue;
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            // A hex digest never contains "/", so a folder and a file of the same name cannot
            // compare as equal.
            tree.insert(relative, "/");
            continue;
        }
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
        tree.insert(relative, hash.result().toHex());
    }
    return tree;
}

// Compares in both directions: the first loop finds what is missing or changed in `actual`, the
// second what it has too much. Returns the first difference in path order, or an empty string when
// the trees match. Times and permissions are not looked at.
QString compareTrees(const QString& expected, const QString& actual)
{
    const QMap<QString, QByteArray> a = treeOf(expected);
    const QMap<QString, QByteArray> b = treeOf(actual);
    for (auto it = a.begin(); it != a.end(); ++it) {
        if (!b.contains(it.key()))
            return QStringLiteral("'%1' is missing").arg(it.key());
        if (b.value(it.key()) != it.value())
            return QStringLiteral("'%1' differs").arg(it.key());
    }
    for (auto it = b.begin(); it != b.end(); ++it) {
        if (!a.contains(it.key()))
            return QStringLiteral("'%1' should not be there").arg(it.key());
    }
    return QString();
}

// The tree most scenarios start from.
bool writeSampleTree(const QString& root)
{
    return writeFile(root + QStringLiteral("/a.txt"), "alpha\n")
        && writeFile(root + QStringLiteral("/b.tmp"), "scratch")
        && writeFile(root + QStringLiteral("/docs/readme.md"), "# readme\n")
        && writeFile(root + QStringLiteral("/docs/draft.tmp"), "draft")
        && writeFile(root + QStringLiteral("/keep/data.bin"), randomBytes(70000, 1))
        && writeFile(root + QStringLiteral("/keep/deeper/note.txt"), "note")
        && QDir().mkpath(root + QStringLiteral("/empty"));
}

} // namespace

// Spaces around the value and its case do not matter, so " Yes " turns the test on; a missing
// setting or any other text, such as "on", leaves it off.
bool KRSelfTest::isRequested()
{
    const std::optional<QString> value = KRSettingsStore().string(QStringLiteral("runTests"));
    if (!value)
        return false;
    const QString text = value->trimmed().toLower();
    return text == QLatin1String("1") || text == QLatin1String("true") || text == QLatin1String("yes");
}

// Listens from construction on. The list holds the ids of the manager's finished runs in order of
// arrival and is not cleared, so waiting code has to remember its size beforehand.
KRSelfTest::KRSelfTest(const KRProfile& first, KRSyncManager& manager, QObject* parent)
    : QObject(parent)
    , m_first(first)
    , m_manager(manager)
{
    connect(&m_manager, &KRSyncManager::taskFinished, this, [this](const QString& id) { m_finished.append(id); });
}

KRSelfTest::~KRSelfTest() = default;

QString KRSelfTest::folder(const QString& name) const
{
    return m_root.filePath(name);
}

// Copies the connection through the form's stored values, then points the copy at test folders.
// Monitoring and snapshots start switched off; a scenario that needs otherwise changes the profile
// afterwards.
std::unique_ptr<KRProfile> KRSelfTest::profileFor(const QString& remoteName, const QString& local, int mode)
{
    auto profile = std::make_unique<KRProfile>(QStringLiteral("selftest%1").arg(++m_counter));
    QVariantMap stored;
    for (const auto& [key, value] : KRProfileForm::toStored(m_first))
        stored.insert(key, value);
    KRProfileForm::fromStored(stored, KRProfileForm::connectionKeys(), *profile);
    profile->setD_password(m_first.d_password());
    QString remote = m_first.d_remoteDir();
    // Trailing slashes are cut, but a lone "/" stays. "/data//" gives
    // "/data/kestrune-selftest-upload", "/" gives "/kestrune-selftest-upload", and an empty folder
    // gives the bare name, which must not turn into a path from the root.
    while (remote.endsWith(QLatin1Char('/')) && remote.size() > 1)
        remote.chop(1);
    const QString separator = remote.isEmpty() || remote.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    profile->setD_remoteDir(remote + separator + QStringLiteral("kestrune-selftest-") + remoteName);
    profile->setD_localDir(local);
    profile->setD_mode(mode);
    profile->setD_monitoring(false);
    profile->setD_snapshot(false);
    return profile;
}

QString KRSelfTest::perform(KRProfile& profile, KROrder order)
{
    // Read ahead of the request, so that even a run that ends at once is counted; the id of the
    // first run to finish then stands at index `before`.
    const qsizetype before = m_finished.size();
    QDir().mkpath(profile.d_localDir() + QStringLiteral("/.kestrune"));
    profile.start();
    m_manager.perform(KRTaskRequest::byUser(order, &profile));
    QElapsedTimer timer;
    timer.start();
    // Handling events here lets queued signals reach this thread during the wait; the short sleep
    // keeps the loop from taking a whole core.
    while (m_finished.size() == before && timer.elapsed() < m_timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    if (m_finished.size() == before) {
        m_manager.perform(KRTaskRequest::byUser(KROrder::Stop, &profile));
        return QStringLiteral("no answer within %1 s").arg(m_timeoutMs / 1000);
    }
    const QString id = m_finished.at(before);
    if (id == QLatin1String("DONE"))
        return QString();
    return QStringLiteral("%1: %2").arg(id, m_manager.d_message());
}

// On a failed upload the result is a null string; on a failed download the folder is returned all
// the same. Callers therefore go by `error`, not by the path. `options` reach the upload profile
// only.
QString KRSelfTest::roundTrip(
    const QString& source, const QString& remoteName, QString* error, const std::function<void(KRProfile&)>& options)
{
    auto upload = profileFor(remoteName, source, KRProfile::Upload);
    // The server folder has a fixed name and may hold files of an earlier run; without deletion
    // they would come back with the download and count as entries that should not be there.
    upload->setD_propagateDeletion(true);
    if (options)
        options(*upload);
    *error = perform(*upload, KROrder::Upload);
    if (!error->isEmpty()) {
        error->prepend(QStringLiteral("upload: "));
        return QString();
    }
    const QString copy = folder(QStringLiteral("copy%1").arg(++m_counter));
    auto download = profileFor(remoteName, copy, KRProfile::Download);
    *error = perform(*download, KROrder::Download);
    if (!error->isEmpty())
        error->prepend(QStringLiteral("download: "));
    return copy;
}

KRSelfTest::Outcome KRSelfTest::uploadAndCompare()
{
    const QString source = folder(QStringLiteral("upload"));
    if (!writeSampleTree(source))
        return { false, QStringLiteral("the local test folder could not be written") };
    QString error;
    const QString copy = roundTrip(source, QStringLiteral("upload"), &error);
    if (!error.isEmpty())
        return { false, error };
    const QString difference = compareTrees(source, copy);
    return { difference.isEmpty(), difference };
}

KRSelfTest::Outcome KRSelfTest::patterns()
{
    const QString source = folder(QStringLiteral("patterns"));
    if (!writeSampleTree(source))
        return { false, QStringLiteral("the local test folder could not be written") };
    QString error;
    // Patterns are set for the upload only, so a file they fail to hold back reaches the server
    // and shows up in the copy. "*.tmp" has to catch files at any depth, "/empty" just the folder
    // at the root.
    const QString copy = roundTrip(source, QStringLiteral("patterns"), &error,
        [](KRProfile& profile) { profile.setD_excludePatterns(QStringLiteral("*.tmp /empty")); });
    if (!error.isEmpty())
        return { false, error };
    // What should have travelled: the tree without what the patterns keep back.
    const QString expected = folder(QStringLiteral("patterns-expected"));
    writeSampleTree(expected);
    QFile::remove(expected + QStringLiteral("/b.tmp"));
    QFile::remove(expected + QStringLiteral("/docs/draft.tmp"));
    QDir(expected + QStringLiteral("/empty")).removeRecursively();
    const QString difference = compareTrees(expected, copy);
    return { difference.isEmpty(), difference };
}

KRSelfTest::Outcome KRSelfTest::deletions()
{
    const QString source = folder(QStringLiteral("deletions"));
    if (!writeSampleTree(source))
        return { false, QStringLiteral("the local test folder could not be written") };
    QString error;
    roundTrip(source, QStringLiteral("deletions"), &error);
    if (!error.isEmpty())
        return { false, error };
    // Three of the sample's ten entries go (a.txt, keep/deeper and its note) and one comes. The
    // second trip uses the same server folder but a new local one, so an entry the upload did not
    // delete returns as "'a.txt' should not be there".
    QFile::remove(source + QStringLiteral("/a.txt"));
    QDir(source + QStringLiteral("/keep/deeper")).removeRecursively();
    writeFile(source + QStringLiteral("/added.txt"), "added");
    const QString copy = roundTrip(source, QStringLiteral("deletions"), &error);
    if (!error.isEmpty())
        return { false, error };
    const QString difference = compareTrees(source, copy);
    return { difference.isEmpty(), difference };
}

KRSelfTest::Outcome KRSelfTest::downloadDeletes()
{
    const QString source = folder(QStringLiteral("mirror"));
    if (!writeSampleTree(source))
        return { false, QStringLiteral("the local test folder could not be written") };
    auto upload = profileFor(QStringLiteral("mirror"), source, KRProfile::Upload);
    upload->setD_propagateDeletion(true);
    QString error = perform(*upload, KROrder::Upload);
    if (!error.isEmpty())
        return { false, QStringLiteral("upload: ") + error };
    // roundTrip downloads into a fresh folder, where nothing could be deleted, so this scenario
    // does both steps itself and puts stale files in the local folder first.
    const QString local = folder(QStringLiteral("mirror-local"));
    writeFile(local + QStringLiteral("/stale.txt"), "only here");
    writeFile(local + QStringLiteral("/docs/old.md"), "only here");
    auto download = profileFor(QStringLiteral("mirror"), local, KRProfile::Download);
    download->setD_propagateDeletion(true);
    // Two of the three local entries go: more than the default limit allows, so allowed by name.
    download->setD_maxDelete(2);
    error = perform(*download, KROrder::Download);
    if (!error.isEmpty())
        return { false, QStringLiteral("download: ") + error };
    const QString difference = compareTrees(source, local);
    return { difference.isEmpty(), difference };
}

KRSelfTest::Outcome KRSelfTest::largeAndDelta()
{
    const QString source = folder(QStringLiteral("large"));
    QByteArray big = randomBytes(24 << 20, 2);
    if (!writeFile(source + QStringLiteral("/large.bin"), big))
        return { false, QStringLiteral("the local test folder could not be written") };
    QString error;
    QString copy = roundTrip(source, QStringLiteral("large"), &error);
    if (!error.isEmpty())
        return { false, error };
    QString difference = compareTrees(source, copy);
    if (!difference.isEmpty())
        return { false, QStringLiteral("first transfer: ") + difference };
    // A change in the middle and a few bytes more at the end travel as a delta against the copy
    // on the server.
    const QByteArray patch = randomBytes(4096, 3);
    // Replaces as many bytes as it inserts: 4096 bytes from offset 12582912 on, half of 25165824.
    // Only the "tail" lengthens the file, by 4 bytes to 25165828.
    big.replace(big.size() / 2, patch.size(), patch);
    big.append("tail");
    writeFile(source + QStringLiteral("/large.bin"), big);
    // Edited a minute after the first version, as a user's edit would be.
    QFile edited(source + QStringLiteral("/large.bin"));
    // setFileTime needs an open file, and ReadWrite keeps the content where WriteOnly alone would
    // truncate it.
    if (!edited.open(QIODevice::ReadWrite)
        || !edited.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime))
        return { false, QStringLiteral("the local test file could not be changed") };
    edited.close();
    copy = roundTrip(source, QStringLiteral("large"), &error);
    if (!error.isEmpty())
        return { false, QStringLiteral("delta transfer: ") + error };
    difference = compareTrees(source, copy);
    return { difference.isEmpty(), difference.isEmpty() ? QString() : QStringLiteral("delta transfer: ") + difference };
}

KRSelfTest::Outcome KRSelfTest::continuousUpload()
{
    const QString source = folder(QStringLiteral("continuous"));
    if (!writeSampleTree(source))
        return { false, QStringLiteral("the local test folder could not be written") };
    auto backup = profileFor(QStringLiteral("continuous"), source, KRProfile::Backup);
    backup->setD_monitoring(true);
    backup->setD_propagateDeletion(true);
    // Two runs are expected from here: index `before` is the requested backup, `before + 1` the
    // upload that follows the saved file.
    const qsizetype before = m_finished.size();
    QString error = perform(*backup, KROrder::Backup);
    if (!error.isEmpty()) {
        m_manager.perform(KRTaskRequest::byUser(KROrder::Stop, backup.get()));
        return { false, QStringLiteral("first backup: ") + error };
    }
    // A file saved while the profile runs goes up by itself.
    writeFile(source + QStringLiteral("/fresh.txt"), "saved while watched");
    QElapsedTimer timer;
    timer.start();
    while (m_finished.size() < before + 2 && timer.elapsed() < m_timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    // Result and message are read before the Stop below, since the stop could change the manager's
    // message.
    const bool uploaded = m_finished.size() >= before + 2 && m_finished.at(before + 1) == QLatin1String("DONE");
    const QString failure
        = m_finished.size() >= before + 2 ? m_manager.d_message() : QStringLiteral("nothing uploaded");
    m_manager.perform(KRTaskRequest::byUser(KROrder::Stop, backup.get()));
    // The timer still runs from the wait above, so the limit covers both waits together: 320 s
    // with the default 300000 ms. The download starts after this wait, to keep the watching
    // profile from overlapping it.
    while (backup->d_isRunning() && timer.elapsed() < m_timeoutMs + 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    if (!uploaded)
        return { false, QStringLiteral("automatic upload: ") + failure };
    const QString copy = folder(QStringLiteral("continuous-copy"));
    auto download = profileFor(QStringLiteral("continuous"), copy, KRProfile::Download);
    error = perform(*download, KROrder::Download);
    if (!error.isEmpty())
        return { false, QStringLiteral("download: ") + error };
    const QString difference = compareTrees(source, copy);
    return { difference.isEmpty(), difference };
}

// A failed scenario does not keep the later ones from running; each uses server and local folders
// of its own. Also returns false, before any scenario starts, when the temporary folder could not
// be made.
bool KRSelfTest::run()
{
    if (!m_root.isValid()) {
        const QString line = QStringLiteral("FAILED setup: no local test folder");
        m_lines.append(line);
        std::printf("%s\n", qPrintable(line));
        return false;
    }
    struct Scenario {
        const char* name;
        Outcome (KRSelfTest::*run)();
    };
    const Scenario scenarios[] = {
        { "upload", &KRSelfTest::uploadAndCompare },
        { "include and exclude patterns", &KRSelfTest::patterns },
        { "upload with deletions", &KRSelfTest::deletions },
        { "download with deletions", &KRSelfTest::downloadDeletes },
        { "large file and delta transfer", &KRSelfTest::largeAndDelta },
        { "continuous upload", &KRSelfTest::continuousUpload },
    };
    bool allPassed = true;
    for (const Scenario& scenario : scenarios) {
        const Outcome outcome = (this->*scenario.run)();
        const QString name = QString::fromLatin1(scenario.name);
        // simplified() folds line breaks in a reason into spaces, which keeps each result on one
        // line.
        const QString line = outcome.passed ? QStringLiteral("PASSED %1").arg(name)
                                            : QStringLiteral("FAILED %1: %2").arg(name, outcome.reason.simplified());
        allPassed = allPassed && outcome.passed;
        m_lines.append(line);
        RSYNC_LOG(rsync::LOG_INFO, "SELF_TEST") << line.toStdString();
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    }
    return allPassed;
}
