#include "rsync/incremental_lists.h"

#include "rsync/local_guard.h"
#include "rsync/log.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace rsync {

std::string IncrementalLists::claimFolder(int32_t announcement)
{
    const int64_t folder = static_cast<int64_t>(kFolderListBase) - announcement;
    if (listsEnded)
        raise("RSYNC_INDEX", LOG_FATAL,
            "The server announced the list of folder " + std::to_string(folder) + " after its last list");
    if (folder < 0 || folder >= static_cast<int64_t>(folderNames.size()))
        raise("RSYNC_INDEX", LOG_FATAL,
            "The server announced the list of folder " + std::to_string(folder) + ", which it never listed");
    const auto at = static_cast<size_t>(folder);
    if (listed[at])
        raise("RSYNC_INDEX", LOG_FATAL,
            "The server announced the list of folder " + std::to_string(folder) + " a second time");
    listed[at] = true;
    ++listedFolders;
    std::string name;
    name.swap(folderNames[at]);
    return name;
}

IncrementalLists::List& IncrementalLists::add(EntryList entries)
{
    // The next list starts one past the index after this one's last entry; an index beyond what
    // the protocol's 32-bit numbers hold ends the run instead of wrapping.
    const int64_t next = static_cast<int64_t>(nextFirst) + static_cast<int64_t>(entries.size()) + 1;
    if (next > std::numeric_limits<int32_t>::max())
        raise("RSYNC_INDEX", LOG_FATAL, "The server's lists hold more entries than file indices can number");
    // A name twice in one list would give one folder two lists, the second of which would take
    // the first one's entries for vanished.
    std::string previous;
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string name = entries.name(i);
        if (i > 0 && name == previous)
            raise("RSYNC_FILELIST", LOG_FATAL, "The server listed '" + escapeName(name) + "' twice");
        previous = std::move(name);
    }
    List list;
    list.first = nextFirst;
    nextFirst = static_cast<int32_t>(next);
    const bool first = folderNames.empty();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries.isDirectory(i))
            continue;
        folderNames.push_back(entries.name(i));
        // The top folder's contents are this list itself.
        const bool top = first && i == 0;
        listed.push_back(top);
        if (top) {
            folderNames.back().clear();
            ++listedFolders;
        }
    }
    list.states.assign(entries.size(), 0);
    list.entries = std::move(entries);
    live.push_back(std::move(list));
    return live.back();
}

IncrementalLists::List& IncrementalLists::holding(int32_t index)
{
    // The live lists are in the order of their indices: the last one that starts at or before
    // `index` is the only one that can hold it.
    auto after = std::upper_bound(
        live.begin(), live.end(), index, [](int32_t value, const List& list) { return value < list.first; });
    if (after != live.begin() && std::prev(after)->holds(index))
        return *std::prev(after);
    raise("RSYNC_INDEX", LOG_FATAL, "Received an index outside every list in use: " + std::to_string(index));
}

void IncrementalLists::endOfLists()
{
    if (listsEnded)
        raise("RSYNC_INDEX", LOG_FATAL, "The server ended its lists a second time");
    listsEnded = true;
}

} // namespace rsync
