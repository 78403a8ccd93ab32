/*
 * Reports what a run would transfer or delete, one item at a time, through the caller's function.
 * It settles the remote folder first; if that is to be a new snapshot, one client lists the
 * existing ones to find the folders to link against. A second client then takes the run's settings
 * and previews in the direction asked for.
 */
#include "sync/run_preview.h"

#include "rsync/rsync_client.h"
#include "rsync/work_folder.h"
#include "sync/run_target.h"
#include "sync/snapshot_listing.h"
#include "sync/sync_run.h"

#include <vector>

void KRRunPreview::run(rsync::IO* io, std::atomic<int>* cancel, const KRRunSettings& settings, bool download,
    int64_t now, const std::function<void(const rsync::PreviewItem&)>& onItem)
{
    const std::string local = rsync::withSlash(settings.localDir);
    if (!download)
        KRSyncRun::requireReadableFolder(settings.localDir);
    const KRRunTarget target = download
        ? KRRunTarget { rsync::withSlash(settings.remoteDir), std::nullopt }
        : KRRunTarget::choose(settings.remoteDir, settings.makesSnapshots, false, settings.lastSnapshot, now);
    std::vector<std::string> linkBases;
    // A download's target carries no new snapshot, so only an upload can reach this extra listing.
    if (target.newSnapshot) {
        KRSnapshotListing listing;
        rsync::Client lister(io, "rsync", rsync::Client::kDefaultProtocol, cancel);
        lister.entryOutport.connect(&listing, &KRSnapshotListing::onEntry);
        lister.listRemoteDirectory(rsync::withSlash(settings.remoteDir).c_str());
        linkBases = listing.linkBases(*target.newSnapshot);
    }

    // The outport takes an object and a member function, so this adapter forwards to the
    // std::function. Declared before the client, it outlives it.
    struct Receiver {
        const std::function<void(const rsync::PreviewItem&)>* onItem;
        void onPreviewItem(const rsync::PreviewItem& item) { (*onItem)(item); }
    } receiver { &onItem };
    rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, cancel);
    client.previewItemOutport.connect(&receiver, &Receiver::onPreviewItem);
    client.setDeleteMode(settings.propagateDeletion);
    client.setLocalWasMountPoint(settings.localWasMountPoint);
    client.setIncludePatterns(settings.includePatterns);
    client.setExcludePatterns(settings.excludePatterns);
    for (const std::string& base : linkBases)
        client.addLinkDest(base.c_str());
    if (download)
        client.previewDownload(local.c_str(), target.folder.c_str());
    else
        client.previewUpload(local.c_str(), target.folder.c_str());
}
