// One run of a task on the worker thread: transport and clients from the profile's settings, the
// snapshot folder and its link bases, the transfer, the "latest" link and retention.
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "rsync/work_folder.h"
#include "sync/snapshot_listing.h"
#include "sync/sync_manager.h"
#include "sync/transport.h"

#include <QDateTime>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

const char* const snapshotFormat = "yyyy-MMdd-HH";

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

// An upload of a folder that is not there (an unmounted drive) must not pass for an upload of an
// empty one: it fails before anything is connected, naming the folder.
void requireReadableFolder(const std::string& path)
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

kestrune::TransportTarget transportTarget(const KRRunSettings& settings)
{
    return { .usingSSH = settings.usingSSH,
        .server = settings.server.c_str(),
        .port = settings.port,
        .username = settings.username.c_str(),
        .password = settings.password.c_str(),
        .module = settings.module.c_str(),
        .privateKey = settings.privateKey.c_str() };
}

} // namespace

bool KRSyncManager::approveHostKey(const rsync::HostKeyOffer& offer)
{
    struct Question {
        bool answered = false;
        bool approved = false;
        bool abandoned = false;
    };
    auto question = std::make_shared<Question>();
    if (m_cancelFlag.load(std::memory_order_relaxed) != 0)
        return false;
    // Not a blocking call: a main thread that is itself waiting for this worker (stopping) would
    // not get to it.
    callOnMainThread([this, question, offer] {
        bool stopping = false;
        {
            std::lock_guard<std::mutex> guard(m_runLock);
            stopping = question->abandoned || m_tearingDown || m_cancelFlag.load(std::memory_order_relaxed) != 0;
        }
        // A stop in progress rejects without asking. Otherwise, on the main thread, this looks
        // up the stored key and, when it has changed, asks there.
        const bool approved = !stopping && KRUtil::checkHostKey(offer);
        {
            std::lock_guard<std::mutex> guard(m_runLock);
            question->answered = true;
            question->approved = approved;
        }
        m_runChanged.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_runLock);
    m_awaitingHostKey = true;
    m_runChanged.wait(lock, [&] { return question->answered || m_cancelFlag.load(std::memory_order_relaxed) != 0; });
    m_awaitingHostKey = false;
    if (!question->answered) {
        question->abandoned = true;
        return false;
    }
    return question->approved;
}

bool KRSyncManager::answerQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
{
    struct Reply {
        bool answered = false;
        bool given = false;
        bool abandoned = false;
        std::vector<std::string> answers;
    };
    auto reply = std::make_shared<Reply>();
    if (m_cancelFlag.load(std::memory_order_relaxed) != 0)
        return false;
    callOnMainThread([this, reply, question] {
        bool stopping = false;
        {
            std::lock_guard<std::mutex> guard(m_runLock);
            stopping = reply->abandoned || m_tearingDown || m_cancelFlag.load(std::memory_order_relaxed) != 0;
        }
        std::vector<std::string> given;
        const bool ok = !stopping && KRUtil::answerLogInQuestion(question, given);
        {
            std::lock_guard<std::mutex> guard(m_runLock);
            reply->answered = true;
            reply->given = ok;
            reply->answers = std::move(given);
        }
        m_runChanged.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_runLock);
    m_runChanged.wait(lock, [&] { return reply->answered || m_cancelFlag.load(std::memory_order_relaxed) != 0; });
    if (!reply->answered) {
        reply->abandoned = true;
        return false;
    }
    answers = std::move(reply->answers);
    return reply->given;
}

// Where a run writes: the remote folder itself, or a snapshot folder below it.
struct KRSyncManager::RunTarget {
    // The folder the transfer writes into, ending in "/".
    std::string folder;
    // The snapshot folder this run creates; it becomes m_runSnapshot only once "latest" points to
    // it.
    std::optional<QString> newSnapshot;
    // Earlier snapshots the server may hard-link unchanged files from.
    std::vector<std::string> linkBases;
};

void KRSyncManager::sync(KRTask* task, KRRunSettings settings)
{
    resetRunOutcome();
    std::unique_ptr<rsync::IO> io;
    try {
        if (task->d_action() == KRTask::Upload)
            requireReadableFolder(settings.localDir);
        postMessage(
            QStringLiteral("Connecting to %1:%2...").arg(QString::fromStdString(settings.server)).arg(settings.port));
        // The log-in's questions to the user: the host key, and a one-time code or the like.
        struct LogInQuestions {
            KRSyncManager* manager;
            bool approve(const rsync::HostKeyOffer& offer) { return manager->approveHostKey(offer); }
            bool answerQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
            {
                return manager->answerQuestion(question, answers);
            }
        } questions { this };
        io = kestrune::openTransport(transportTarget(settings), &questions, &LogInQuestions::approve);
        runOver(io.get(), *task, settings);
    } catch (const rsync::Exception& failure) {
        // A host-key question cut short by a stop ends the run as the stop, not as a rejected key.
        if (std::strcmp(failure.category, "SSH_HOSTKEY") == 0 && m_cancelFlag.load(std::memory_order_relaxed) != 0)
            failRun(QStringLiteral("RSYNC_CANCEL"), QStringLiteral("The operation was cancelled by user"));
        else
            failRun(QString::fromLatin1(failure.category), QString::fromStdString(failure.message));
    } catch (const std::exception& failure) {
        // Not the engine's way of failing (memory, most likely); reported like an engine error
        // rather than ending the process.
        failRun(QStringLiteral("SYNC_MANAGER"), QString::fromLocal8Bit(failure.what()));
    }

    io.reset();
    callOnMainThread([this] { finish(); });
    {
        std::lock_guard<std::mutex> guard(m_runLock);
        m_workerBusy = false;
    }
    m_runChanged.notify_all();
}

void KRSyncManager::resetRunOutcome()
{
    for (std::atomic<int64_t>* counter : { &m_totalBytes, &m_physicalBytes, &m_logicalBytes, &m_skippedBytes })
        counter->store(0, std::memory_order_relaxed);
    m_messageID = QStringLiteral("DONE");
    m_message.clear();
    m_updatedFiles.clear();
    m_deletedFiles.clear();
    m_runSnapshot.reset();
}

void KRSyncManager::failRun(const QString& category, const QString& message)
{
    m_isSyncing = false;
    m_messageID = category;
    m_message = message;
}

void KRSyncManager::runOver(rsync::IO* io, const KRTask& task, const KRRunSettings& settings)
{
    KRSnapshotListing listing;
    const RunTarget target = chooseTarget(io, task, settings, listing);

    rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
    configureClient(client, task, settings, target.linkBases);
    m_isSyncing = true;
    transfer(client, task, settings, target.folder);
    m_isSyncing = false;

    // Reached only when the upload ended without an error or a cancel: a failed or partial
    // snapshot never becomes "latest" nor the base of the incremental uploads that follow.
    if (target.newSnapshot) {
        rsync::Client linker(io, "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
        linker.createRemoteSymlink(
            (rsync::withSlash(settings.remoteDir) + "latest").c_str(), target.newSnapshot->toStdString().c_str());
        m_runSnapshot = target.newSnapshot;
    }
    if (listing.names().size() >= 11)
        cleanBackups(listing.names(), settings, io);

    m_updatedFiles = lastComponents(client.getUpdatedFiles());
    m_deletedFiles = lastComponents(client.getDeletedFiles());
}

KRSyncManager::RunTarget KRSyncManager::chooseTarget(
    rsync::IO* io, const KRTask& task, const KRRunSettings& settings, KRSnapshotListing& listing)
{
    const std::string remote = rsync::withSlash(settings.remoteDir);
    if (!settings.makesSnapshots)
        return { remote, std::nullopt, {} };
    // Changes picked up by the folder monitor go into the last completed snapshot.
    if (task.d_includedFiles()) {
        if (!settings.lastSnapshot)
            rsync::raise(
                "SYNC_MANAGER", rsync::LOG_FATAL, "Incremental backup is performed without a completed full backup");
        return { remote + *settings.lastSnapshot + "/", std::nullopt, {} };
    }
    const std::string name
        = QDateTime::fromSecsSinceEpoch(m_clock->nowSeconds()).toString(QLatin1String(snapshotFormat)).toStdString();
    rsync::Client lister(io, "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
    lister.entryOutport.connect(&listing, &KRSnapshotListing::onEntry);
    lister.listRemoteDirectory(remote.c_str());
    const QString snapshot = QString::fromStdString(name);
    return { remote + name + "/", snapshot, listing.linkBases(snapshot) };
}

void KRSyncManager::configureClient(
    rsync::Client& client, const KRTask& task, const KRRunSettings& settings, const std::vector<std::string>& linkBases)
{
    client.setStatistics(&m_totalBytes, &m_physicalBytes, &m_logicalBytes, &m_skippedBytes);
    client.setDeleteMode(settings.propagateDeletion);
    client.setBandwidthLimits(settings.downloadLimit, settings.uploadLimit);
    for (const std::string& base : linkBases)
        client.addLinkDest(base.c_str());
    if (const KRFileSet* files = task.d_includedFiles()) {
        std::vector<std::string> included;
        for (const std::string& file : *files)
            included.push_back(file.starts_with('/') ? file : "/" + file);
        client.setIncludedFiles(included);
        // The folder monitor has applied the exclusions already.
        client.setExcludePatterns("");
    } else {
        client.setIncludePatterns(settings.includePatterns);
        client.setExcludePatterns(settings.excludePatterns);
    }
}

void KRSyncManager::transfer(
    rsync::Client& client, const KRTask& task, const KRRunSettings& settings, const std::string& target)
{
    const std::string local = rsync::withSlash(settings.localDir);
    if (task.d_action() == KRTask::Download) {
        if (task.d_isManual()) {
            RSYNC_LOG(rsync::LOG_INFO, "RSYNC_START")
                << "Downloading '" << settings.localDir << "' from '" << target << "'";
        }
        const std::string temp = rsync::pendingFilePath(local);
        client.download(local.c_str(), rsync::withSlash(settings.remoteDir).c_str(), temp.c_str(), nullptr);
        return;
    }
    if (task.d_isManual()) {
        RSYNC_LOG(rsync::LOG_INFO, "RSYNC_START") << "Uploading '" << settings.localDir << "' to '" << target << "'";
    }
    client.upload(local.c_str(), target.c_str(), task.d_includedFiles());
}
