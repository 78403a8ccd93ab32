#include "sync/sync_run.h"

#include "profiles/main_thread_question.h"
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/known_hosts.h"
#include "rsync/log.h"
#include "rsync/mount_point.h"
#include "rsync/restore.h"
#include "rsync/rsync_client.h"
#include "rsync/ssh_io.h"
#include "rsync/work_folder.h"
#include "sync/restore_request.h"
#include "sync/restore_undo.h"
#include "sync/retention.h"
#include "sync/run_target.h"
#include "sync/snapshot_listing.h"
#include "sync/task.h"
#include "sync/transport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace {

// The last component of every listed path that is not a folder, in order.
QStringList lastComponents(const std::vector<std::string>& paths)
{
    QStringList names;
    for (const std::string& path : paths) {
        if (path.empty() || path.back() == '/')
            continue;
        const size_t slash = path.rfind('/');
        names.append(QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1)));
    }
    return names;
}

kestrune::TransportTarget transportTarget(const KRRunSettings& settings)
{
    return { .usingSSH = settings.usingSSH,
        .server = settings.server.c_str(),
        // The default port leaves the choice to ~/.ssh/config (a host alias may name another).
        .port = settings.usingSSH && settings.port == 22 ? 0 : settings.port,
        .username = settings.username.c_str(),
        .password = settings.password.c_str(),
        .module = settings.module.c_str(),
        .privateKey = settings.privateKey.c_str() };
}

void fail(KRRunOutcome& outcome, const QString& category, const QString& message)
{
    outcome.messageID = category;
    outcome.message = message;
}

// The paths of a restore come from listings of the server: each must stay inside the folder it
// is restored from and into, and out of the work folder there. "" is the whole folder.
void requirePlainPath(const QString& path)
{
    const QString trimmed = path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
    bool plain = !path.startsWith(QLatin1Char('/')) && !path.contains(QChar(0));
    if (trimmed.isEmpty()) {
        plain = plain && path.isEmpty();
    } else {
        const QStringList parts = trimmed.split(QLatin1Char('/'));
        plain = plain && parts.first() != QLatin1String(rsync::kWorkFolderName);
        for (const QString& part : parts)
            plain = plain && !part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..");
    }
    if (!plain)
        rsync::raise("SYNC_RESTORE", rsync::LOG_ERROR,
            "The path '" + path.toStdString()
                + "' cannot be restored: a path in a backup is relative, without \".\" or \"..\" parts, and "
                  "outside the .kestrune work folder. Choose the files again in the restore window");
}

// A restore request is checked before anything is connected or made.
void requireRestorable(const KRRestoreRequest& request)
{
    requirePlainPath(request.remoteFolder);
    for (const QString& path : request.paths)
        requirePlainPath(path);
    if (request.besideStamp.contains(QLatin1Char('/')))
        rsync::raise("SYNC_RESTORE", rsync::LOG_ERROR,
            "A restored version cannot be named after '" + request.besideStamp.toStdString()
                + "'. Choose the version again in the restore window");
}

void makeFolder(const std::string& path)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        rsync::raise("SYNC_LOCAL_DIR", rsync::LOG_ERROR,
            "The folder '" + path + "' cannot be made: " + error.message() + ". Choose another folder to restore into");
}

// A restore's stamp: the local time now, one second on while a restore of that name is there.
QString restoreStamp(const QString& destination, int64_t now)
{
    const QString folder = KRRestoreUndo::recordFolder(destination);
    for (;; ++now) {
        const QString stamp = KRRestoreUndo::stampOf(QDateTime::fromSecsSinceEpoch(now));
        if (!QFile::exists(folder + QLatin1Char('/') + stamp)
            && !QFile::exists(folder + QLatin1Char('/') + stamp + ".list"))
            return stamp;
    }
}

// One requested path: where it lands (relative to the destination) and where it comes from
// (relative to the restored folder on the server).
struct RestorePlace {
    QString local;
    QString remote;
    bool isFolder;
};

RestorePlace placeOf(const QString& path, const QString& besideStamp)
{
    const bool isFolder = path.isEmpty() || path.endsWith(QLatin1Char('/'));
    if (isFolder || besideStamp.isEmpty())
        return { path, path, isFolder };
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const std::string beside = rsync::besideName(name.toStdString(), besideStamp.toStdString());
    return { path.left(slash + 1) + QString::fromStdString(beside), path, false };
}

// Collects what a restore reports for one requested path.
struct RestoreItems {
    void onItem(const rsync::RestoreItem& item) { items.push_back(item); }
    std::vector<rsync::RestoreItem> items;
};

// Whether the restore got to `item` at `relative`: the local entry moved aside (replaced), or
// a file created where none was. A file takes its final name only when it is complete.
std::optional<KRRestoreUndo::Entry> doneEntry(
    const rsync::RestoreItem& item, const QString& destination, const QString& aside, const QString& relative)
{
    if (item.kind == rsync::RestoreKind::Identical)
        return std::nullopt;
    struct stat status { };
    KRRestoreUndo::Entry entry { item.kind != rsync::RestoreKind::New, relative, -1, -1 };
    if (entry.replaced && ::lstat(QFile::encodeName(aside + QLatin1Char('/') + relative).constData(), &status) != 0)
        return std::nullopt;
    if (::lstat(QFile::encodeName(destination + QLatin1Char('/') + relative).constData(), &status) == 0) {
        entry.size = status.st_size;
        entry.mtime = status.st_mtime;
    } else if (!entry.replaced) {
        return std::nullopt;
    }
    return entry;
}

} // namespace

void KRTransferCounters::reset()
{
    for (std::atomic<int64_t>* counter : { &total, &physical, &logical, &skipped })
        counter->store(0, std::memory_order_relaxed);
}

void KRSyncRun::requireReadableFolder(const std::string& path)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        rsync::raise("SYNC_LOCAL_DIR", rsync::LOG_ERROR,
            error == ENOENT ? "The local folder '" + path + "' does not exist"
                            : "The local folder '" + path + "' cannot be read: " + std::strerror(error));
    }
    if (!S_ISDIR(status.st_mode))
        rsync::raise("SYNC_LOCAL_DIR", rsync::LOG_ERROR, "The local path '" + path + "' is not a folder");
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        const int error = errno;
        rsync::raise("SYNC_LOCAL_DIR", rsync::LOG_ERROR,
            "The local folder '" + path + "' cannot be read: " + std::strerror(error));
    }
    ::closedir(dir);
}

KRSyncRun::KRSyncRun(const KRTask& task, KRRunSettings settings, Shared shared)
    : m_task(task)
    , m_settings(std::move(settings))
    , m_shared(std::move(shared))
{
}

bool KRSyncRun::cancelled() const
{
    return m_shared.cancelFlag->load(std::memory_order_relaxed) != 0;
}

bool KRSyncRun::approveHostKey(const rsync::HostKeyOffer& offer)
{
    // A stop cancels the question: it is then not shown at all, or its answer is dropped.
    const std::optional<bool> approved = m_shared.hostKeyQuestion->ask([offer] { return KRUtil::checkHostKey(offer); });
    return approved.value_or(false);
}

bool KRSyncRun::answerQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
{
    // The dialog's answers land in storage of their own: a cancelled wait leaves this call while
    // the dialog may still be open.
    auto given = std::make_shared<std::vector<std::string>>();
    const std::optional<bool> answered
        = m_shared.logInQuestion->ask([question, given] { return KRUtil::answerLogInQuestion(question, *given); });
    if (!answered.value_or(false))
        return false;
    answers = std::move(*given);
    return true;
}

KRRunOutcome KRSyncRun::run()
{
    m_shared.counters->reset();
    KRRunOutcome outcome;
    std::unique_ptr<rsync::IO> io;
    try {
        if (m_task.d_action() == KRTask::Upload)
            requireReadableFolder(m_settings.localDir);
        if (m_task.d_action() == KRTask::Restore)
            requireRestorable(*m_task.d_restore());
        m_shared.postMessage(QStringLiteral("Connecting to %1:%2...")
                                 .arg(QString::fromStdString(m_settings.server))
                                 .arg(m_settings.port));
        io = kestrune::openTransport(transportTarget(m_settings), this, &KRSyncRun::approveHostKey);
        runOver(io.get(), outcome);
    } catch (const rsync::Exception& error) {
        m_shared.counters->isSyncing = false;
        // A host-key or log-in question cut short by a stop ends the run as the stop, not as a
        // rejected key or a failed log-in.
        if ((std::strcmp(error.category, "SSH_HOSTKEY") == 0 || std::strcmp(error.category, "SSH_AUTH") == 0)
            && cancelled())
            fail(outcome, QStringLiteral("RSYNC_CANCEL"), QStringLiteral("The operation was cancelled by user"));
        else
            fail(outcome, QString::fromLatin1(error.category), QString::fromStdString(error.message));
    } catch (const std::exception& error) {
        m_shared.counters->isSyncing = false;
        // Not the engine's way of failing (memory, most likely); reported like an engine error
        // rather than ending the process.
        fail(outcome, QStringLiteral("SYNC_MANAGER"), QString::fromLocal8Bit(error.what()));
    }
    return outcome;
}

void KRSyncRun::runOver(rsync::IO* io, KRRunOutcome& outcome)
{
    if (m_task.d_action() == KRTask::Restore) {
        restore(io, outcome);
        return;
    }
    const KRRunTarget target = KRRunTarget::choose(m_settings.remoteDir, m_settings.makesSnapshots,
        m_task.d_includedFiles() != nullptr, m_settings.lastSnapshot, m_shared.clock->nowSeconds());
    KRSnapshotListing listing;
    const std::vector<std::string> linkBases
        = target.newSnapshot ? listSnapshots(io, target, listing) : std::vector<std::string>();

    rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, m_shared.cancelFlag);
    configureClient(client, linkBases);
    m_shared.counters->isSyncing = true;
    transfer(client, target.folder);
    m_shared.counters->isSyncing = false;

    // Reached only when the upload ended without an error or a cancel: a failed or partial
    // snapshot never becomes "latest" nor the base of the incremental uploads that follow.
    if (target.newSnapshot) {
        rsync::Client linker(io, "rsync", rsync::Client::kDefaultProtocol, m_shared.cancelFlag);
        linker.createRemoteSymlink(
            (rsync::withSlash(m_settings.remoteDir) + "latest").c_str(), target.newSnapshot->toStdString().c_str());
        outcome.snapshot = target.newSnapshot;
    }
    cleanBackups(io, listing);

    outcome.localMountPoint = rsync::isMountPoint(m_settings.localDir);
    outcome.updatedFiles = lastComponents(client.getUpdatedFiles());
    outcome.deletedFiles = lastComponents(client.getDeletedFiles());
}

std::vector<std::string> KRSyncRun::listSnapshots(rsync::IO* io, const KRRunTarget& target, KRSnapshotListing& listing)
{
    rsync::Client lister(io, "rsync", rsync::Client::kDefaultProtocol, m_shared.cancelFlag);
    lister.entryOutport.connect(&listing, &KRSnapshotListing::onEntry);
    lister.listRemoteDirectory(rsync::withSlash(m_settings.remoteDir).c_str());
    return listing.linkBases(*target.newSnapshot);
}

void KRSyncRun::configureClient(rsync::Client& client, const std::vector<std::string>& linkBases)
{
    KRTransferCounters& counters = *m_shared.counters;
    client.setStatistics(&counters.total, &counters.physical, &counters.logical, &counters.skipped);
    client.setDeleteMode(m_settings.propagateDeletion);
    rsync::DeletionLimit limit;
    limit.maxDeletions = m_settings.deletionLimitLifted ? rsync::DeletionLimit::kUnlimited
        : m_settings.maxDelete < 0                      ? rsync::DeletionLimit::kDefaultRule
                                                        : m_settings.maxDelete;
    limit.advice = "if these deletions are meant, choose \"Delete anyway\"";
    client.setDeletionLimit(limit);
    client.setLocalWasMountPoint(m_settings.localWasMountPoint);
    client.setBandwidthLimits(m_settings.downloadLimit, m_settings.uploadLimit);
    for (const std::string& base : linkBases)
        client.addLinkDest(base.c_str());
    if (const KRFileSet* files = m_task.d_includedFiles()) {
        std::vector<std::string> included;
        for (const std::string& file : *files)
            included.push_back(file.starts_with('/') ? file : "/" + file);
        client.setIncludedFiles(included);
        // The folder monitor has applied the exclusions already.
        client.setExcludePatterns("");
    } else {
        client.setIncludePatterns(m_settings.includePatterns);
        client.setExcludePatterns(m_settings.excludePatterns);
    }
}

void KRSyncRun::transfer(rsync::Client& client, const std::string& target)
{
    const std::string local = rsync::withSlash(m_settings.localDir);
    if (m_task.d_action() == KRTask::Download) {
        if (m_task.d_isManual()) {
            RSYNC_LOG(rsync::LOG_INFO, "RSYNC_START")
                << "Downloading '" << m_settings.localDir << "' from '" << target << "'";
        }
        const std::string temp = rsync::pendingFilePath(local);
        client.download(local.c_str(), rsync::withSlash(m_settings.remoteDir).c_str(), temp.c_str(), nullptr);
        return;
    }
    if (m_task.d_isManual()) {
        RSYNC_LOG(rsync::LOG_INFO, "RSYNC_START") << "Uploading '" << m_settings.localDir << "' to '" << target << "'";
    }
    client.upload(local.c_str(), target.c_str(), m_task.d_includedFiles());
}

void KRSyncRun::restore(rsync::IO* io, KRRunOutcome& outcome)
{
    const KRRestoreRequest& request = *m_task.d_restore();
    const QString destination = QDir::cleanPath(request.destination);
    const std::string local = rsync::withSlash(destination.toStdString());
    makeFolder(rsync::workFolderPath(local));
    const std::string temp = rsync::pendingFilePath(local);
    const QString stamp = restoreStamp(destination, m_shared.clock->nowSeconds());
    const QString aside = KRRestoreUndo::recordFolder(destination) + QLatin1Char('/') + stamp;
    std::string remoteFolder = rsync::withSlash(m_settings.remoteDir) + request.remoteFolder.toStdString();
    if (!request.remoteFolder.isEmpty())
        remoteFolder = rsync::withSlash(remoteFolder);
    RSYNC_LOG(rsync::LOG_INFO, "RSYNC_START")
        << "Restoring '" << destination.toStdString() << "' from '" << remoteFolder << "'";

    std::vector<KRRestoreUndo::Entry> done;
    // What the restore got to is recorded also when it ends early: what it moved aside stays
    // where undo finds it.
    const auto record = [&](const RestorePlace& place, const std::vector<rsync::RestoreItem>& items) {
        for (const rsync::RestoreItem& item : items) {
            const QString relative = place.isFolder ? place.local + QString::fromStdString(item.path) : place.local;
            if (std::optional<KRRestoreUndo::Entry> entry = doneEntry(item, destination, aside, relative))
                done.push_back(*entry);
        }
    };
    try {
        m_shared.counters->isSyncing = true;
        for (const QString& path : request.paths) {
            RestorePlace place = placeOf(path, request.besideStamp);
            // A folder named without its "/" is restored as that folder; where its replaced
            // files go depends on it, so the server is asked first.
            if (!place.isFolder
                && listsAsFolder(
                    io, remoteFolder + place.remote.toStdString(), local + place.local.toStdString(), temp))
                place = placeOf(path + QLatin1Char('/'), QString());
            // The engine moves what it replaces under its path relative to the restored place, the
            // file's own folder for a file.
            const QString placeAside = aside + QLatin1Char('/')
                + (place.isFolder ? place.local : place.local.left(place.local.lastIndexOf(QLatin1Char('/')) + 1));
            RestoreItems items;
            try {
                rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, m_shared.cancelFlag);
                KRTransferCounters& counters = *m_shared.counters;
                client.setStatistics(&counters.total, &counters.physical, &counters.logical, &counters.skipped);
                client.setBandwidthLimits(m_settings.downloadLimit, m_settings.uploadLimit);
                client.restoreItemOutport.connect(&items, &RestoreItems::onItem);
                rsync::RestoreOptions options;
                options.asideDir = QDir::cleanPath(placeAside).toStdString();
                client.restore((local + place.local.toStdString()).c_str(),
                    (remoteFolder + place.remote.toStdString()).c_str(), temp.c_str(), options);
            } catch (...) {
                record(place, items.items);
                throw;
            }
            record(place, items.items);
        }
        m_shared.counters->isSyncing = false;
    } catch (...) {
        // A restore that ends early still says what it got to: the files back so far and the
        // local ones kept aside, which undo puts back.
        tellRestored(done, outcome);
        if (!done.empty())
            writeRestoreRecord(destination, stamp, done);
        throw;
    }
    if (!done.empty())
        writeRestoreRecord(destination, stamp, done);
    tellRestored(done, outcome);
}

void KRSyncRun::tellRestored(const std::vector<KRRestoreUndo::Entry>& done, KRRunOutcome& outcome)
{
    // The engine has logged each file as it came, and each local one it moved aside.
    for (const KRRestoreUndo::Entry& entry : done) {
        outcome.updatedFiles.append(entry.path.mid(entry.path.lastIndexOf(QLatin1Char('/')) + 1));
        if (entry.replaced)
            ++outcome.replacedFiles;
    }
}

bool KRSyncRun::listsAsFolder(
    rsync::IO* io, const std::string& remotePath, const std::string& localPath, const std::string& temp)
{
    rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, m_shared.cancelFlag);
    client.setQuiet(true);
    rsync::RestoreOptions options;
    options.dryRun = true;
    client.restore(localPath.c_str(), remotePath.c_str(), temp.c_str(), options);
    return client.restoredFolder();
}

void KRSyncRun::writeRestoreRecord(
    const QString& destination, const QString& stamp, const std::vector<KRRestoreUndo::Entry>& done)
{
    QString error;
    if (!KRRestoreUndo::write(destination, stamp, done, &error)) {
        // The restore itself stands; only its undo is lost, which the user is told.
        RSYNC_LOG(rsync::LOG_WARNING, "SYNC_RESTORE")
            << "The record of this restore cannot be written, so it cannot be undone: " << error.toStdString();
    }
}

void KRSyncRun::cleanBackups(rsync::IO* io, const KRSnapshotListing& listing)
{
    const int64_t now = m_shared.clock->nowSeconds();
    for (const KRRetention::Step& step : KRRetention::plan(listing.names(), now, listing.pinned())) {
        if (step.action == KRRetention::Step::KeepUndated) {
            RSYNC_LOG(rsync::LOG_INFO, "SYNC_REMOVE")
                << "Kept remote backup '" << step.name.toStdString() << "': its name is not a valid date";
            continue;
        }
        removeRemoteDir(io, step.name);
    }
}

void KRSyncRun::removeRemoteDir(rsync::IO* io, const QString& name)
{
    m_shared.postMessage(QStringLiteral("Deleting old snapshot %1").arg(name));
    const std::string path = m_settings.remoteDir + "/" + name.toStdString();
    try {
        rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, m_shared.cancelFlag);
        client.deleteRemoteDirectory(path.c_str());
        RSYNC_LOG(rsync::LOG_INFO, "SYNC_REMOVE") << "Removed remote backup '" << name.toStdString() << "'";
    } catch (const rsync::Exception&) {
        RSYNC_LOG(rsync::LOG_INFO, "SYNC_REMOVE") << "Failed to remove remote backup '" << name.toStdString() << "'";
    }
}
