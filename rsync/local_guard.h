// Keeps the local changes of a transfer inside the local folder, whatever names the server sends,
// and makes names safe to print.
//
// The server chooses every name in a received list. A name could climb out of the folder
// (absolute, ".."), reach into the work folder ".kestrune", or pass through a symbolic link that
// the local folder holds or that the transfer itself just created ("a" -> "/etc", then
// "a/passwd"). checkReceivedName refuses the first kinds as the list arrives; LocalGuard checks,
// before each local operation, that the path below the folder runs through real folders only,
// and performs the operation without following a link in its last component.
#pragma once

#include "rsync/local_file.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace rsync {

// The name with C0 and C1 control characters, DEL, backslashes and bytes that are not UTF-8
// escaped ("\n", "\t", "\r", "\\", "\xNN", "\u0085"), so that a name cannot forge or garble a
// log line. Everything else, non-ASCII UTF-8 included, stays as it is.
std::string escapeName(const std::string& name);
// The first few paths, escaped and quoted, for a record: "'a', 'b' and 3 more".
std::string quotePaths(const std::vector<std::string>& paths);

// Why a received name may not be used below the local folder, or null when it may: an absolute
// name, an empty, "." or ".." component, a NUL byte, or the work folder ".kestrune" and
// anything in it. `mayBeRoot` admits the transfer root "." (or "./") itself.
const char* unsafeNameReason(const std::string& name, bool mayBeRoot);

// FATAL "RSYNC_UNSAFE_NAME" (which always ends the operation) for an unsafe name.
void checkReceivedName(const std::string& name, bool mayBeRoot);

// Local operations on paths relative to one root folder. Every operation first checks with
// lstat that each component of the relative path above its last one is a folder and not a
// symbolic link, and ends the operation with FATAL "RSYNC_UNSAFE_PATH" otherwise; a component
// that does not exist yet passes (nothing can be reached through it). The root itself is the
// user's choice and is not examined. A trailing "/" on a relative path is ignored.
//
// A folder found real stays trusted until an operation of this guard removes or replaces it or
// anything above it, so each folder costs one lstat per transfer rather than one per operation
// below it. The guard assumes that it alone changes the tree during the transfer.
class LocalGuard {
public:
    explicit LocalGuard(std::string root);

    const std::string& root() const { return rootPath; }

    // The full path of `rel` once its parents have been checked.
    std::string path(const std::string& rel) const;
    // For a full path inside the root, the check of path(); other paths are returned unchanged.
    std::string fullPath(const std::string& path) const;

    // mkdir with permission 0777, which the umask narrows. False with errno set on failure.
    bool makeDirectory(const std::string& rel) const;
    // Unlinks a file or link, or removes an empty folder; never follows a link. Failures are
    // ignored.
    void removePath(const std::string& rel) const;
    // Removes `rel` only when it still is what the listing saw: a real folder when `isFolder`,
    // anything but a folder otherwise. False when it was something else.
    bool removeIfKind(const std::string& rel, bool isFolder) const;
    // What lstat says is at `rel`: 'd' folder, 'l' link, 'f' regular file, '?' other, 0 nothing.
    char kindOf(const std::string& rel) const;
    // A link with the target text as given. False with errno set on failure; nothing is logged.
    bool createSymlink(const std::string& rel, const std::string& target) const;
    // chmod, skipped for a link (a link's own mode means nothing, and chmod would follow it);
    // false and WARNING "RSYNC_CHMOD" on failure.
    bool setMode(const std::string& rel, uint32_t mode) const;
    // Access and modification time of `rel` itself, never of a link's target; false
    // and WARNING "RSYNC_CHANGETIME" on failure.
    bool setModifiedTime(const std::string& rel, int64_t time) const;
    // Moves the file `from` (a full path) to `rel`, removing what was there first. Returns
    // whether the rename succeeded; on failure errno says why the move or the removal failed.
    bool replaceFile(const std::string& from, const std::string& rel) const;
    // Moves `rel`, whatever it is (a folder with everything in it), to the full path `to`, which
    // must not exist: what is there is never replaced. False with errno set on failure (EXDEV
    // when `to` lies on another file system).
    bool moveOut(const std::string& rel, const std::string& to) const;

private:
    void checkParents(const std::string& rel) const;
    // Drops `rel` and everything below it from the trusted folders.
    void forget(const std::string& rel) const;

    std::string rootPath;
    // Relative paths without a trailing "/" of folders checked by lstat.
    mutable std::set<std::string> trustedFolders;
};

// Opens `path` for reading when it is a regular file reached without a link in its last
// component (a FIFO would block, a device could be anything); `size` gets its length. Nothing
// is logged on failure.
bool openRegularFile(const std::string& path, LocalFile& file, uint64_t& size);

} // namespace rsync
