#include "sync/snapshot_pins.h"

#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "rsync/work_folder.h"
#include "sync/snapshot_listing.h"

namespace {

const QString kSuffix = QStringLiteral(".keep-forever");

} // namespace

QString KRSnapshotPins::linkName(const QString& snapshot)
{
    return snapshot + kSuffix;
}

std::optional<QString> KRSnapshotPins::pinnedBy(const QString& listedName, const QString& linkTarget)
{
    if (!listedName.endsWith(kSuffix))
        return std::nullopt;
    const QString snapshot = listedName.chopped(kSuffix.size());
    // A link that points elsewhere pins nothing: its name alone could be anyone's mistake.
    if (!KRSnapshotListing::isSnapshotName(snapshot) || linkTarget != snapshot)
        return std::nullopt;
    return snapshot;
}

void KRSnapshotPins::setPinned(
    rsync::IO* io, const std::string& backupFolder, const QString& snapshot, bool pinned, std::atomic<int>* cancelFlag)
{
    // Only a snapshot's own name reaches the server's filter rules and link names.
    if (!KRSnapshotListing::isSnapshotName(snapshot))
        rsync::raise("SYNC_PIN", rsync::LOG_ERROR, "'" + snapshot.toStdString() + "' is not a snapshot folder's name");
    const std::string link = rsync::withSlash(backupFolder) + linkName(snapshot).toStdString();
    rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, cancelFlag);
    if (pinned)
        client.createRemoteSymlink(link.c_str(), snapshot.toStdString().c_str());
    else
        client.deleteRemoteDirectory(link.c_str());
}
