// The file lists of a download in incremental recursion: the server sends the top folder's list
// first and then one list per folder, while the files of the earlier ones are already moving.
#pragma once

#include "rsync/entry_list.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace rsync {

// The file indexes that carry the lists of incremental recursion, in both directions: a value at
// or below kFolderListBase announces the list of the folder numbered (kFolderListBase - value);
// kEndOfLists says that no list follows.
constexpr int32_t kFolderListBase = -101;
constexpr int32_t kEndOfLists = -2;

// The lists the server has sent and the client has not finished yet, oldest first, each with its
// range of file indices, and the folders whose lists are still to come.
//
// Both sides number the entries the same way: the first list begins at index 1, and every later
// list one past the index after the previous list's last entry (the index between them stands
// for the announced folder itself). A folder index counts the folders in the order both sides
// hold them: list by list in order of arrival, each list in its sorted order; the top folder "."
// of the first list is folder 0.
//
// Everything here comes from the server: an announcement or an index that fits no folder or no
// live list ends the operation with FATAL "RSYNC_INDEX". A finished list is released whole.
class IncrementalLists {
public:
    // What the download keeps per entry of a live list.
    static constexpr uint8_t kAwaited = 1; // a request is out and its answer has not arrived
    static constexpr uint8_t kNoBasis = 2; // the local folder has nothing under this name
    static constexpr uint8_t kRetried = 4; // asked for again, whole, after a failed digest

    struct List {
        int32_t first = 0;
        EntryList entries;
        std::vector<uint8_t> states;
        // Requests for this list not sent yet or not answered yet.
        int64_t outstanding = 0;
        // Its entries have been decided.
        bool decided = false;

        bool holds(int index) const { return index >= first && static_cast<size_t>(index - first) < entries.size(); }
        uint8_t& state(int index) { return states[static_cast<size_t>(index - first)]; }
    };

    // The folder a list announcement (a file index below kFolderListBase) names, by listed name
    // ("photos/2014/"). Each folder of a received list may be announced once, and none after the
    // server's end of the lists.
    std::string claimFolder(int32_t announcement);
    static bool isAnnouncement(int32_t index) { return index <= kFolderListBase; }

    // Takes the next list, sorted, and registers its folders; returns it (valid until released).
    // A name listed twice ends the operation.
    List& add(EntryList entries);
    // The live list that holds `index`; ends the operation when none does.
    List& holding(int32_t index);

    bool empty() const { return live.empty(); }
    size_t size() const { return live.size(); }
    List& oldest() { return live.front(); }
    List& newest() { return live.back(); }
    void releaseOldest() { live.pop_front(); }

    // The server said that no list follows; a later announcement ends the operation.
    void endOfLists();
    bool ended() const { return listsEnded; }
    // Folders of the received lists whose own list never came.
    int64_t unlistedFolders() const { return static_cast<int64_t>(folderNames.size()) - listedFolders; }

private:
    std::deque<List> live;
    // Listed names of every folder received, by folder index; a name is dropped once its list
    // is announced.
    std::vector<std::string> folderNames;
    std::vector<bool> listed;
    int64_t listedFolders = 0;
    int32_t nextFirst = 1;
    bool listsEnded = false;
};

} // namespace rsync
