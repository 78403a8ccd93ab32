// One entry of an rsync file list, and the two orders the engine sorts lists in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rsync {

// Mode tests shared by every engine operation. They look at single bits, not at the exact
// file-type field, so that every part of the engine classifies a mode the same way.
inline bool isDirectoryMode(uint32_t mode)
{
    return (mode & 0x4000) && !(mode & 0x8000);
}
inline bool isSymlinkMode(uint32_t mode)
{
    return (mode & 0xA000) == 0xA000;
}
inline bool isRegularMode(uint32_t mode)
{
    return (mode & 0xC000) == 0x8000;
}

struct FileEntry {
    // A directory gets size 0 and the directory bit; its name is not changed here (see
    // applyDirectoryNameRule).
    FileEntry(std::string name, bool isDir, uint64_t size, int64_t mtime, uint32_t mode);

    bool isDirectory() const { return isDirectoryMode(mode); }
    bool isSymlink() const { return isSymlinkMode(mode); }
    bool isRegular() const { return isRegularMode(mode); }

    // A directory's name ends with exactly one "/": "photos" becomes "photos/", "." becomes "./".
    void applyDirectoryNameRule();
    void setLinkTarget(std::string target) { linkTarget = std::make_unique<std::string>(std::move(target)); }

    std::string name;
    uint64_t size;
    int64_t mtime;
    uint32_t mode;
    std::unique_ptr<std::string> linkTarget; // present only for symbolic links
    // Path relative to the local root as stored on disk, set only where it differs from `name`
    // (a decomposed name that is listed in composed form). Local file operations use localName().
    // Rare, so it lives outside the entry: a list holds one entry per file.
    void setDiskName(std::string stored) { diskNameStore = std::make_unique<std::string>(std::move(stored)); }
    const std::string& diskName() const { return diskNameStore ? *diskNameStore : noName(); }
    bool hasDiskName() const { return diskNameStore && !diskNameStore->empty(); }

    const std::string& localName() const { return hasDiskName() ? *diskNameStore : name; }

private:
    static const std::string& noName();
    std::unique_ptr<std::string> diskNameStore;
};

// The order in which the server indexes its list: inside each directory its plain entries in
// byte order, then its subdirectories in byte order, each followed at once by its contents.
bool transferOrderLess(const FileEntry* a, const FileEntry* b);
// The same order on bare names (a directory's name ends with "/").
bool transferOrderLess(std::string_view x, std::string_view y);

// Non-directories before directories, then bytewise by name.
bool listingOrderLess(const FileEntry* a, const FileEntry* b);

} // namespace rsync
