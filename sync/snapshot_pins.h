// Pinned snapshots ("Keep forever"): thinning never removes them. The rule of the pin link is the
// engine's (rsync/snapshot_versions.h), shared with kestrune-sync; this is its Qt face.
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
