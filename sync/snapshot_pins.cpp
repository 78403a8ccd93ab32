/*
 * Wraps the engine's pin functions for callers that use Qt strings: linkName() and pinnedBy() only
 * convert, while setPinned() works on the server through a client of its own.
 */
#include "sync/snapshot_pins.h"

#include "rsync/rsync_client.h"
#include "rsync/snapshot_versions.h"

QString KRSnapshotPins::linkName(const QString& snapshot)
{
    return QString::fromStdString(rsync::pinLinkName(snapshot.toStdString()));
}

std::optional<QString> KRSnapshotPins::pinnedBy(const QString& listedName, const QString& linkTarget)
{
    const std::optional<std::string> pinned = rsync::pinnedSnapshot(listedName.toStdString(), linkTarget.toStdString());
    if (!pinned)
        return std::nullopt;
    return QString::fromStdString(*pinned);
}

void KRSnapshotPins::setPinned(
    rsync::IO* io, const std::string& backupFolder, const QString& snapshot, bool pinned, std::atomic<int>* cancelFlag)
{
    rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, cancelFlag);
    // Nothing is caught here, so an exception from the client reaches the caller.
    client.setSnapshotPinned(backupFolder.c_str(), snapshot.toStdString(), pinned);
}
