/*
 * Decides from device and inode numbers, folder contents and the fstab table whether a folder is a
 * mount point with nothing mounted on it. unmountedMountPoint first rules out mounted and
 * non-empty folders, then looks for a sign that a drive belongs there: the caller's memory, then
 * fstab. A folder that cannot be opened counts as not empty and yields no reason.
 */
#include "rsync/mount_point.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>

namespace rsync {

namespace {

std::string withoutTrailingSlashes(std::string path)
{
    // Stops at one character so that "/" survives; "/mnt/data//" becomes "/mnt/data".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Empty but for the work folder ".kestrune".
bool isEmptyFolder(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        // The work folder of a download is made before the transfer starts.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0
            && std::strcmp(entry->d_name, ".kestrune") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// Whether `fstab` names `folder` (resolved) as the place of a file system.
bool listedInFstab(const std::string& folder, const char* fstab)
{
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr)
        return false;
    FILE* file = ::setmntent(fstab, "r");
    if (file == nullptr)
        return false;
    bool listed = false;
    mntent entry {};
    char buffer[4096];
    while (!listed && ::getmntent_r(file, &entry, buffer, sizeof buffer) != nullptr) {
        // Swap entries and those with "none" as their directory name no place in the tree.
        if (std::strcmp(entry.mnt_type, "swap") == 0 || std::strcmp(entry.mnt_dir, "none") == 0)
            continue;
        listed = withoutTrailingSlashes(entry.mnt_dir) == resolved;
    }
    ::endmntent(file);
    return listed;
}

} // namespace

bool isMountPoint(const std::string& folder)
{
    const std::string path = withoutTrailingSlashes(folder);
    struct stat own { };
    struct stat parent { };
    // Appending "/.." instead of cutting the last component finds the real parent when the folder
    // is a symbolic link.
    if (::stat(path.c_str(), &own) != 0 || ::stat((path + "/..").c_str(), &parent) != 0)
        return false;
    // The parent of "/" is "/" itself, so the devices match there and only the equal inode marks
    // it as a mount point.
    return own.st_dev != parent.st_dev || own.st_ino == parent.st_ino;
}

std::string unmountedMountPoint(const std::string& folder, bool wasMountPoint, const char* fstab)
{
    const std::string path = withoutTrailingSlashes(folder);
    if (isMountPoint(path) || !isEmptyFolder(path))
        return {};
    if (wasMountPoint)
        return "it is empty and no drive is mounted there, while one was at the last successful run";
    if (listedInFstab(path, fstab))
        return std::string("it is empty and the drive that ") + fstab + " mounts there is not mounted";
    return {};
}

} // namespace rsync
