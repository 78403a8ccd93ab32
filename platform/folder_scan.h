// Seeing changes in folders that have no inotify watch: each folder's entries are listed and
// stat'ed (never read), and compared with what the previous look found. A folder whose own times
// have not moved since its last listing is not listed again: its entries are stat'ed by name. A changed entry is one
// whose type, inode, mode, size, modification or change time differs; for a folder entry only
// its type and inode count (and its mode where the folder is listed), since the folder's own
// contents are looked at on its own turn.
//
// The folders are visited in path order, a slice at a time, so that the cost of a pass can be
// spread over many small calls; a folder added or removed between slices is picked up or skipped
// where the order puts it. Not thread-safe: one thread owns a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class KRFolderScan {
public:
    enum class Change {
        Entry, // a file, link or other entry appeared, changed or vanished
        FolderAppeared, // a folder appeared (or an entry became one); the caller decides how to follow it
        FolderVanished, // a folder vanished (or became something else); it and its subfolders left the scan
    };
    // Called with the absolute path of each change found.
    using Report = std::function<void(const std::string& path, Change change)>;

    struct Entry {
        std::string name;
        uint64_t signature;
        bool folder;
    };

    // Starts scanning `dir` (absolute, no trailing "/"), remembering what is in it now, and
    // returns what was found (sorted by name; empty when `dir` cannot be listed, which then
    // stays unscanned). Nothing is reported for what is already there.
    const std::vector<Entry>& add(const std::string& dir);
    // Stops scanning `dir`; the folders below it stay as they are.
    void remove(const std::string& dir);
    // Stops scanning `dir` and every scanned folder below it.
    void removeTree(const std::string& dir);
    bool contains(const std::string& dir) const { return folders.count(dir) != 0; }
    // What `dir`'s last turn found; null when `dir` is not scanned.
    const std::vector<Entry>* entriesOf(const std::string& dir) const
    {
        const auto folder = folders.find(dir);
        return folder == folders.end() ? nullptr : &folder->second.entries;
    }

    // Looks at the folders that come next in the order until about `entryBudget` entries (a
    // folder counts as one more) have been stat'ed or every folder has had its turn, and reports
    // what changed since each folder's previous turn. A folder that can no longer be listed
    // leaves the scan silently: whoever watches or scans its parent reports it. Returns the
    // entries looked at.
    size_t scanSome(size_t entryBudget, const Report& report);
    // Looks at `dir` at once, if it is scanned, and reports what changed.
    void scanNow(const std::string& dir, const Report& report);

    size_t folderCount() const { return folders.size(); }
    size_t entryCount() const { return entries; }

private:
    struct Folder {
        // The folder's own inode and times at its last listing; 0 when they were too fresh to tell.
        uint64_t signature = 0;
        std::vector<Entry> entries;
    };
    using Folders = std::map<std::string, Folder>;

    void scanFolder(Folders::iterator folder, const Report& report);

    Folders folders;
    size_t entries = 0;
    // Where the next slice starts: the path of the next folder in the order.
    std::string cursor;
};
