// Pinned snapshots ("Keep forever"): thinning never removes them.
//
// A pin lives on the server, beside the snapshot it pins, as the symbolic link
// "<snapshot>.keep-forever" pointing to "<snapshot>": every computer that backs up into the same
// folder sees it in the listing it already makes before thinning, a person looking at the folder
// sees it next to the snapshot, and removing the link unpins.
#pragma once

#include <QString>
#include <atomic>
#include <optional>
#include <string>

namespace rsync {
class IO;
} // namespace rsync

class KRSnapshotPins {
public:
    KRSnapshotPins() = delete;

    // The name of the link that pins `snapshot`.
    static QString linkName(const QString& snapshot);
    // The snapshot a listed link pins: its name is "<snapshot name>.keep-forever" and it points to
    // that snapshot. None for anything else.
    static std::optional<QString> pinnedBy(const QString& listedName, const QString& linkTarget);

    // Pins or unpins `snapshot` in `backupFolder` on the server, over `io`. Failures end with
    // rsync::Exception.
    static void setPinned(rsync::IO* io, const std::string& backupFolder, const QString& snapshot, bool pinned,
        std::atomic<int>* cancelFlag);
};
