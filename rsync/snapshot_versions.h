// The dated snapshot folders of a backup and the versions of one file across them.
//
// A backup with snapshots keeps folders named "yyyy-MMdd-HH" (local time of the run) beside a
// link "latest" to the newest complete one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rsync {

// Whether `name` has the form of a snapshot folder's name: "yyyy-MMdd-HH" in digits.
bool isSnapshotName(std::string_view name);

// A snapshot is pinned ("keep forever": thinning never removes it) by the symbolic link
// "<snapshot>.keep-forever" pointing to "<snapshot>", beside it in the backup folder: every
// computer that backs up into the same folder sees it in the listing it makes before thinning, a
// person looking at the folder sees it next to the snapshot, and removing the link unpins.

// The name of the link that pins `snapshot`.
std::string pinLinkName(std::string_view snapshot);
// The snapshot a listed link pins: its name is "<snapshot name>.keep-forever" and it points to
// that snapshot. None for anything else: a link that points elsewhere pins nothing, its name
// alone could be anyone's mistake.
std::optional<std::string> pinnedSnapshot(std::string_view linkName, std::string_view linkTarget);

// A backup folder's snapshots, newest first, the folder "latest" points to (when it does) and the
// snapshots pinned (sorted; a pin of a snapshot no longer there is listed too).
struct SnapshotList {
    std::vector<std::string> names;
    std::optional<std::string> latest;
    std::vector<std::string> pinned;
};

// One snapshot's copy of a file.
struct SnapshotCopy {
    std::string snapshot;
    int64_t size = 0;
    int64_t mtime = 0;
};

// A distinct version of a file: copies of the same size and time count once.
struct FileVersion {
    int64_t size = 0;
    int64_t mtime = 0;
    // The newest and oldest snapshot that hold this version, and how many do.
    std::string newest;
    std::string oldest;
    int copies = 0;
};

// The versions among `copies` (any order), newest version (by the newest snapshot that holds it)
// first.
std::vector<FileVersion> groupVersions(const std::vector<SnapshotCopy>& copies);

} // namespace rsync
