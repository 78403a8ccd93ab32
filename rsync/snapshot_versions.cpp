/*
 * Recognises snapshot folder names and the links that pin them, and condenses a file's copies into
 * distinct versions. pinLinkName and pinnedSnapshot share one suffix, so a name built by the first
 * is accepted by the second. groupVersions merges copies through a map and then sorts the result
 * for display order.
 */
#include "rsync/snapshot_versions.h"

#include <algorithm>
#include <map>
#include <utility>

namespace rsync {

bool isSnapshotName(std::string_view name)
{
    constexpr std::string_view shape = "dddd-dddd-dd";
    if (name.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        // Only the form is tested, not the calendar: "2024-9999-99" passes.
        if (shape[i] == 'd' ? !digit : name[i] != shape[i])
            return false;
    }
    return true;
}

namespace {

constexpr std::string_view kPinSuffix = ".keep-forever";

} // namespace

std::string pinLinkName(std::string_view snapshot)
{
    return std::string(snapshot) + std::string(kPinSuffix);
}

std::optional<std::string> pinnedSnapshot(std::string_view linkName, std::string_view linkTarget)
{
    if (!linkName.ends_with(kPinSuffix))
        return std::nullopt;
    const std::string_view snapshot = linkName.substr(0, linkName.size() - kPinSuffix.size());
    // The target is compared as text, so "./2024-0131-08" or an absolute path to the same folder
    // does not pin it.
    if (!isSnapshotName(snapshot) || linkTarget != snapshot)
        return std::nullopt;
    return std::string(snapshot);
}

std::vector<FileVersion> groupVersions(const std::vector<SnapshotCopy>& copies)
{
    // Snapshot names sort in time order, so the newest and oldest holder are the greatest and the
    // least name.
    std::map<std::pair<int64_t, int64_t>, FileVersion> bySizeAndTime;
    for (const SnapshotCopy& copy : copies) {
        FileVersion& version = bySizeAndTime[{ copy.size, copy.mtime }];
        // A count of zero marks an entry the map has just created. Without this start value the
        // default empty string would stay the least name and end up as oldest.
        if (version.copies == 0) {
            version.size = copy.size;
            version.mtime = copy.mtime;
            version.newest = copy.snapshot;
            version.oldest = copy.snapshot;
        }
        version.newest = std::max(version.newest, copy.snapshot);
        version.oldest = std::min(version.oldest, copy.snapshot);
        ++version.copies;
    }

    std::vector<FileVersion> versions;
    versions.reserve(bySizeAndTime.size());
    for (auto& [key, version] : bySizeAndTime)
        versions.push_back(std::move(version));
    std::sort(versions.begin(), versions.end(), [](const FileVersion& a, const FileVersion& b) {
        if (a.newest != b.newest)
            return a.newest > b.newest;
        // Two versions can share a newest snapshot; the later modification time then goes first.
        return a.mtime > b.mtime;
    });
    return versions;
}

} // namespace rsync
