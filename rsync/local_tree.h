// Builds the local side's file list from the disk, in transfer order, filtered by the include
// and exclude patterns.
#pragma once

#include "rsync/entry_list.h"
#include "rsync/rsync_client.h"

#include <string>
#include <vector>

namespace rsync {

class Stream;

// Scans one directory: `root` has no trailing "/"; `relDir` is "" or "./" for the root itself,
// else a directory entry name such as "photos/2014/". Accepted non-directories are appended to
// `files` in byte order; accepted subdirectories are pushed onto `dirStack` last-first, so that
// popping from the end visits them in byte order. Rejected entries are dropped and names starting
// with ".kestrune" are never listed. A folder or entry that cannot be read is left out, logged as a
// WARNING and its path appended to `failures` (if given); one that vanished meanwhile is left out
// silently. With `convertNames`, names are composed to NFC before they are listed and looked up.
void scanDirectory(const std::string& root, const std::string& relDir, FileList& files, FileList& dirStack,
    const std::vector<std::string>& includes, const std::vector<std::string>& excludes, bool convertNames,
    const std::string* diskDir = nullptr, std::vector<std::string>* failures = nullptr);

// Walks the tree below `root` one folder at a time, appending to `list` in transfer order. An
// entry, once appended, keeps its place: everything after it comes later in transfer order, so
// a caller may send the list while the walk goes on. `list` must outlive the walk.
//
// For a list per folder (incremental recursion), the root is scanned with next(), then
// addRootFolders() completes the root's list and nextFolder() lists one folder at a time. The
// walk then holds only the folders still to be listed.
class TreeScan {
public:
    TreeScan(std::string root, const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
        bool convertNames, EntryList& list);

    // Scans the next folder, the root first; false when the whole tree is listed.
    bool next();
    // True when folders remain to be scanned.
    bool hasMore() const { return !rootScanned || !dirStack.empty(); }

    // After next() has scanned the root: appends its subfolders to `list` in transfer order, so
    // that it holds the root's own list, and numbers them 1, 2, ... (the root is folder 0).
    void addRootFolders();
    // Lists the next folder still to be listed (depth first, in transfer order) into `out`: its
    // files, then its subfolders, which are numbered on from the folders listed before. Returns
    // the folder's entry, and its number (as its parent's list numbered it) in `number`; null
    // when none is left.
    std::unique_ptr<FileEntry> nextFolder(EntryList& out, int& number);
    // Paths that could not be read so far (each logged as a WARNING): the list is incomplete.
    const std::vector<std::string>& failures() const { return readFailures; }

private:
    // Appends the folders pushed on the stack from `from` on to `out`, in transfer order, and
    // numbers them.
    void numberNewFolders(size_t from, EntryList& out);

    const std::string root;
    const std::vector<std::string>& includes;
    const std::vector<std::string>& excludes;
    const bool convertNames;
    EntryList& list;
    FileList dirStack;
    // The number of each folder in dirStack, for lists per folder.
    std::vector<int> stackNumbers;
    int foldersNumbered = 1;
    std::vector<std::string> readFailures;
    bool rootScanned = false;
};

// Appends the whole tree below `root` to `list` (after whatever it holds) in transfer order: each
// directory entry is followed by its files, then by its subdirectories with their contents.
// After each directory, `stream` (if not null) is checked for cancellation. Paths that could not
// be read go to `failures` (if given).
void scanLocalTree(const std::string& root, const std::vector<std::string>& includes,
    const std::vector<std::string>& excludes, bool convertNames, FileList& list, Stream* stream,
    std::vector<std::string>* failures = nullptr);

} // namespace rsync
