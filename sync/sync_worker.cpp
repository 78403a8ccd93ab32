// One run of a task on the worker thread: transport and clients from the profile's settings, the
// snapshot folder and its link bases, the transfer, the "latest" link and retention.
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "sync/snapshot_listing.h"
#include "sync/sync_manager.h"

#include <QDateTime>

namespace {

const char* const snapshotFormat = "yyyy-MMdd-HH";

std::string withSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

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

// Answers the transport's host-key question through the stored keys and, for a changed key, the
// user.
struct HostKeyReceiver {
    bool approve(const char* server, const char* fingerprint)
    {
        return KRUtil::checkHostKey(QString::fromUtf8(fingerprint), QString::fromUtf8(server));
    }
};

} // namespace

void KRSyncManager::sync(KRTask* task, KRRunSettings settings)
{
    const std::string local = withSlash(settings.localDir);
    const std::string remote = withSlash(settings.remoteDir);

    m_totalBytes = m_physicalBytes = m_logicalBytes = m_skippedBytes = 0;
    m_messageID = QStringLiteral("DONE");
    m_message.clear();
    m_updatedFiles.clear();
    m_deletedFiles.clear();
    m_runSnapshot.reset();
    KRSnapshotListing listing;
    std::vector<std::string> linkBases;

    postMessage(
        QStringLiteral("Connecting to %1:%2...").arg(QString::fromStdString(settings.server)).arg(settings.port));

    const std::string temp = local + ".kestrune/part";
    std::unique_ptr<rsync::IO> io;
    HostKeyReceiver hostKeys;
    auto fail = [this](const QString& category, const QString& message) {
        m_isSyncing = false;
        m_messageID = category;
        m_message = message;
        m_runSnapshot.reset();
    };
    try {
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
            m_runSnapshot = QString::fromStdString(name);
            rsync::Client lister(io.get(), "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
            lister.entryOutport.connect(&listing, &KRSnapshotListing::onEntry);
            lister.listRemoteDirectory(remote.c_str());
            linkBases = listing.linkBases(*m_runSnapshot);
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

        if (m_runSnapshot) {
            rsync::Client linker(io.get(), "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
            linker.createRemoteSymlink((remote + "latest").c_str(), m_runSnapshot->toStdString().c_str());
        }
        if (listing.names().size() >= 11)
            cleanBackups(listing.names(), settings, io.get());

        m_updatedFiles = lastComponents(client.getUpdatedFiles());
        m_deletedFiles = lastComponents(client.getDeletedFiles());
    } catch (const rsync::Exception& failure) {
        fail(QString::fromLatin1(failure.category), QString::fromStdString(failure.message));
    } catch (const std::exception& failure) {
        // Not the engine's way of failing (memory, most likely); reported like an engine error
        // rather than ending the process.
        fail(QStringLiteral("SYNC_MANAGER"), QString::fromLocal8Bit(failure.what()));
    }

    io.reset();
    QMetaObject::invokeMethod(this, &KRSyncManager::finish, Qt::QueuedConnection);
    m_workerBusy = false;
}
