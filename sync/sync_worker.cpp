// One run of a task on the worker thread: transport and clients from the profile's settings, the
// snapshot folder and its link bases, the transfer, the "latest" link and retention.
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "rsync/work_folder.h"
#include "sync/snapshot_listing.h"
#include "sync/sync_manager.h"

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

} // namespace

bool KRSyncManager::approveHostKey(const std::string& server, const std::string& fingerprint)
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
    callOnMainThread(
        [this, question, server = QString::fromStdString(server), key = QString::fromStdString(fingerprint)] {
            bool stopping = false;
            {
                std::lock_guard<std::mutex> guard(m_runLock);
                stopping = question->abandoned || m_tearingDown || m_cancelFlag.load(std::memory_order_relaxed) != 0;
            }
            // A stop in progress rejects without asking. Otherwise, on the main thread, this looks
            // up the stored key and, when it has changed, asks there.
            const bool approved = !stopping && KRUtil::checkHostKey(key, server);
            {
                std::lock_guard<std::mutex> guard(m_runLock);
                question->answered = true;
                question->approved = approved;
            }
            m_runChanged.notify_all();
        });
    std::unique_lock<std::mutex> lock(m_runLock);
    m_awaitingHostKey = true;
    m_runChanged.wait(
        lock, [&] { return question->answered || m_cancelFlag.load(std::memory_order_relaxed) != 0; });
    m_awaitingHostKey = false;
    if (!question->answered) {
        question->abandoned = true;
        return false;
    }
    return question->approved;
}

void KRSyncManager::sync(KRTask* task, KRRunSettings settings)
{
    const std::string local = rsync::withSlash(settings.localDir);
    const std::string remote = rsync::withSlash(settings.remoteDir);

    for (std::atomic<int64_t>* counter : { &m_totalBytes, &m_physicalBytes, &m_logicalBytes, &m_skippedBytes })
        counter->store(0, std::memory_order_relaxed);
    m_messageID = QStringLiteral("DONE");
    m_message.clear();
    m_updatedFiles.clear();
    m_deletedFiles.clear();
    m_runSnapshot.reset();
    KRSnapshotListing listing;
    std::vector<std::string> linkBases;
    // The snapshot folder this run writes; it becomes m_runSnapshot only once "latest" points to it.
    std::optional<QString> snapshot;

    const std::string temp = rsync::pendingFilePath(local);
    std::unique_ptr<rsync::IO> io;
    // A local class, so that the transport's port can reach the manager's private check.
    struct HostKeyReceiver {
        KRSyncManager* manager;
        bool approve(const char* server, const char* fingerprint)
        {
            return manager->approveHostKey(server, fingerprint);
        }
    } hostKeys { this };
    auto fail = [this](const QString& category, const QString& message) {
        m_isSyncing = false;
        m_messageID = category;
        m_message = message;
    };
    try {
        if (task->d_action() == KRTask::Upload)
            requireReadableFolder(settings.localDir);
        postMessage(
            QStringLiteral("Connecting to %1:%2...").arg(QString::fromStdString(settings.server)).arg(settings.port));

        if (settings.usingSSH) {
            auto ssh = std::make_unique<rsync::SSHIO>();
            ssh->hostKeyOutport.connect(&hostKeys, &HostKeyReceiver::approve);
            ssh->connect(settings.server.c_str(), settings.port, settings.username.c_str(), settings.password.c_str(),
                settings.privateKey.c_str());
            io = std::move(ssh);
        } else {
            auto socket = std::make_unique<rsync::SocketIO>();
            socket->setConnectInfo(settings.server.c_str(), settings.port, settings.username.c_str(),
                settings.password.c_str(), settings.module.c_str());
            io = std::move(socket);
        }

        std::string target = remote;
        if (settings.makesSnapshots && task->d_includedFiles()) {
            if (!settings.lastSnapshot)
                rsync::raise("SYNC_MANAGER", rsync::LOG_FATAL,
                    "Incremental backup is performed without a completed full backup");
            target = remote + *settings.lastSnapshot + "/";
        } else if (settings.makesSnapshots) {
            const std::string name = QDateTime::fromSecsSinceEpoch(m_clock->nowSeconds())
                                         .toString(QLatin1String(snapshotFormat))
                                         .toStdString();
            target = remote + name + "/";
            snapshot = QString::fromStdString(name);
            rsync::Client lister(io.get(), "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
            lister.entryOutport.connect(&listing, &KRSnapshotListing::onEntry);
            lister.listRemoteDirectory(remote.c_str());
            linkBases = listing.linkBases(*snapshot);
        }

        rsync::Client client(io.get(), "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
        client.setStatistics(&m_totalBytes, &m_physicalBytes, &m_logicalBytes, &m_skippedBytes);
        client.setDeleteMode(settings.propagateDeletion);
        client.setBandwidthLimits(settings.downloadLimit, settings.uploadLimit);
        client.setExcludePatterns(settings.excludePatterns);
        client.setIncludePatterns(settings.includePatterns);
        for (const std::string& base : linkBases)
            client.addLinkDest(base.c_str());
        if (const KRFileSet* files = task->d_includedFiles()) {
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

        m_isSyncing = true;
        if (task->d_action() == KRTask::Download) {
            if (task->d_isManual()) {
                RSYNC_LOG(rsync::LOG_INFO, "RSYNC_START")
                    << "Downloading '" << settings.localDir << "' from '" << target << "'";
            }
            client.download(local.c_str(), remote.c_str(), temp.c_str(), nullptr);
        } else {
            if (task->d_isManual()) {
                RSYNC_LOG(rsync::LOG_INFO, "RSYNC_START")
                    << "Uploading '" << settings.localDir << "' to '" << target << "'";
            }
            client.upload(local.c_str(), target.c_str(), task->d_includedFiles());
        }
        m_isSyncing = false;

        // Reached only when the upload ended without an error or a cancel: a failed or partial
        // snapshot never becomes "latest" nor the base of the incremental uploads that follow.
        if (snapshot) {
            rsync::Client linker(io.get(), "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
            linker.createRemoteSymlink((remote + "latest").c_str(), snapshot->toStdString().c_str());
            m_runSnapshot = snapshot;
        }
        if (listing.names().size() >= 11)
            cleanBackups(listing.names(), settings, io.get());

        m_updatedFiles = lastComponents(client.getUpdatedFiles());
        m_deletedFiles = lastComponents(client.getDeletedFiles());
    } catch (const rsync::Exception& failure) {
        // A host-key question cut short by a stop ends the run as the stop, not as a rejected key.
        if (std::strcmp(failure.category, "SSH_HOSTKEY") == 0 && m_cancelFlag.load(std::memory_order_relaxed) != 0)
            fail(QStringLiteral("RSYNC_CANCEL"), QStringLiteral("The operation was cancelled by user"));
        else
            fail(QString::fromLatin1(failure.category), QString::fromStdString(failure.message));
    } catch (const std::exception& failure) {
        // Not the engine's way of failing (memory, most likely); reported like an engine error
        // rather than ending the process.
        fail(QStringLiteral("SYNC_MANAGER"), QString::fromLocal8Bit(failure.what()));
    }

    io.reset();
    callOnMainThread([this] { finish(); });
    {
        std::lock_guard<std::mutex> guard(m_runLock);
        m_workerBusy = false;
    }
    m_runChanged.notify_all();
}
