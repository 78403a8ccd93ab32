// The file lists an upload with incremental recursion has sent and the server has not finished
// with, each with the range of file indexes it holds.
#pragma once

#include "rsync/entry_list.h"
#include "rsync/file_entry.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace rsync {

// Every list is the contents of one folder. The sender numbers the entries: the first list
// starts at kFirstIndex, each later list one past the end of the list before it, and the index
// just before a list's first names the list's folder (for the first list, the root). So the
// indexes from 0 to the end of the newest list are all taken. The server finishes lists in the
// order they were sent, so they are released oldest first; an index of a released list is never
// valid again. Not thread-safe: the upload's thread alone uses it.
class SentFileLists {
public:
    static constexpr int kFirstIndex = 1;

    struct List {
        int first = 0; // the index of entries[0]; first - 1 names `folder`
        std::unique_ptr<FileEntry> folder;
        EntryList entries;

        int end() const { return first + static_cast<int>(entries.size()); }
    };

    // Takes a list that went on the wire after the ones held.
    void add(std::unique_ptr<FileEntry> folder, EntryList entries);
    // The live list that holds `index` (as an entry or as its folder), or null: released, or
    // never sent.
    const List* find(int index) const;
    // The entry `index` names in `list` (which holds it).
    static FileEntry entryAt(const List& list, int index);
    // Whether `index` belonged to a list that has been released.
    bool isReleased(int index) const { return index >= 0 && index < firstLive; }
    const List& oldest() const { return lists.front(); }
    void releaseOldest();

    bool empty() const { return lists.empty(); }
    size_t count() const { return lists.size(); }
    // Entries in the live lists, plus one for each list: an empty folder's list counts too.
    size_t weight() const { return entryCount + lists.size(); }

private:
    std::deque<List> lists;
    int nextFirst = kFirstIndex;
    // The lowest index of the oldest live list (its folder's).
    int firstLive = 0;
    size_t entryCount = 0;
};

} // namespace rsync
