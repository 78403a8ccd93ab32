/*
 * Numbers the sent lists one after another and maps an index back to its list and entry. add and
 * releaseOldest move the two ends of the live range, and find and entryAt depend on the ranges
 * staying free of gaps.
 */
#include "rsync/sent_file_lists.h"

#include <algorithm>

namespace rsync {

void SentFileLists::add(std::unique_ptr<FileEntry> folder, EntryList entries)
{
    List& list = lists.emplace_back();
    list.first = nextFirst;
    list.folder = std::move(folder);
    list.entries = std::move(entries);
    entryCount += list.entries.size();
    // Skips one index for the next list's folder: three entries from 1 end at 4, so 4 names that
    // folder and its entries start at 5.
    nextFirst = list.end() + 1;
}

const SentFileLists::List* SentFileLists::find(int index) const
{
    if (index < firstLive)
        return nullptr;
    // The first list whose end lies beyond `index`: the ranges [first - 1, end) of the live
    // lists follow one another without a gap.
    auto it = std::upper_bound(
        lists.begin(), lists.end(), index, [](int value, const List& list) { return value < list.end(); });
    return it == lists.end() ? nullptr : &*it;
}

FileEntry SentFileLists::entryAt(const List& list, int index)
{
    if (index < list.first) {
        const FileEntry& folder = *list.folder;
        FileEntry copy(folder.name, folder.isDirectory(), folder.size, folder.mtime, folder.mode);
        if (folder.hasDiskName())
            copy.setDiskName(folder.diskName());
        return copy;
    }
    // at() throws for an index past the list's end.
    return list.entries.at(static_cast<size_t>(index - list.first));
}

void SentFileLists::releaseOldest()
{
    entryCount -= lists.front().entries.size();
    // Has to be read before the pop destroys the list.
    firstLive = lists.front().end();
    lists.pop_front();
}

} // namespace rsync
