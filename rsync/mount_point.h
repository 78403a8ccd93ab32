// A local folder whose drive is not mounted looks like an empty folder: the mount point itself,
// left behind on the file system below. A mirror must not take it for an emptied folder (an
// upload would delete the server's copy; a download would fill the wrong disk).
#pragma once

#include <string>

namespace rsync {

// Whether `folder` is the top of a mounted file system: on another device than its parent (or
// "/").
bool isMountPoint(const std::string& folder);

// Empty when `folder` is not an unmounted mount point; otherwise why it is taken for one. It is
// one when it is empty, on the same device as its parent, and either it was a mount point the
// last time (`wasMountPoint`, which the caller remembers) or `fstab` mounts a file system there.
std::string unmountedMountPoint(const std::string& folder, bool wasMountPoint, const char* fstab = "/etc/fstab");

} // namespace rsync
