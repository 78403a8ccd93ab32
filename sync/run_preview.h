// What the next Start of a profile would do, from its run settings: the same direction, target
// folder (for a Backup with snapshots the new dated folder, its unchanged files linked to the
// earlier ones), filters and delete mode as the run, with nothing transferred and nothing changed
// on either side. The deletion limit does not apply: the preview shows every deletion the mirror
// needs. Runs on the thread that owns `io`.
#pragma once

#include "rsync/preview.h"
#include "sync/run_settings.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace rsync {
class IO;
} // namespace rsync

struct KRRunPreview {
    // `download` previews a download into settings.localDir, otherwise an upload from it; `now`
    // (seconds since 1970) names the snapshot folder a Backup would make. Each item goes to
    // `onItem` as the engine decides it. Failures end with rsync::Exception; a missing local
    // folder for an upload fails as the run does.
    static void run(rsync::IO* io, std::atomic<int>* cancel, const KRRunSettings& settings, bool download, int64_t now,
        const std::function<void(const rsync::PreviewItem&)>& onItem);
};
