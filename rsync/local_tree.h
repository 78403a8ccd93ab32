// Builds the local side's file list from the disk, in transfer order, filtered by the include
// and exclude patterns.
#pragma once

#include "rsync/rsync_client.h"

#include <string>
#include <vector>

namespace rsync {

class Stream;

// Scans one directory: `root` has no trailing "/"; `relDir` is "" or "./" for the root itself,
// else a directory entry name such as "photos/2014/". Accepted non-directories are appended to
// `files` in byte order; accepted subdirectories are pushed onto `dirStack` last-first, so that
// popping from the end visits them in byte order. Rejected entries are dropped, names starting
// with ".kestrune" are never listed, and an unreadable directory counts as empty. With
// `convertNames`, names are composed to NFC before they are listed and looked up.
void scanDirectory(const std::string& root, const std::string& relDir, FileList& files, FileList& dirStack,
    const std::vector<std::string>& includes, const std::vector<std::string>& excludes, bool convertNames,
    const std::string* diskDir = nullptr);

// Walks the tree below `root` one folder at a time, appending to `list` in transfer order. An
// entry, once appended, keeps its place: everything after it comes later in transfer order, so
// a caller may send the list while the walk goes on.
class TreeScan {
public:
    TreeScan(std::string root, const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
        bool convertNames, FileList& list);

    // Scans the next folder, the root first; false when the whole tree is listed.
    bool next();
    // True when folders remain to be scanned.
    bool hasMore() const { return !rootScanned || !dirStack.empty(); }

private:
    const std::string root;
    const std::vector<std::string>& includes;
    const std::vector<std::string>& excludes;
    const bool convertNames;
    FileList& list;
    FileList dirStack;
    bool rootScanned = false;
};

// Appends the whole tree below `root` to `list` (after whatever it holds) in transfer order: each
// directory entry is followed by its files, then by its subdirectories with their contents.
// After each directory, `stream` (if not null) is checked for cancellation.
void scanLocalTree(const std::string& root, const std::vector<std::string>& includes,
    const std::vector<std::string>& excludes, bool convertNames, FileList& list, Stream* stream);

} // namespace rsync
