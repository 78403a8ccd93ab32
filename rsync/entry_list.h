// A whole file list packed for size, for the transfers that hold one entry per file of a tree.
#pragma once

#include "rsync/file_entry.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rsync {

// Holds entries in the order they were added (or sorted into). Each entry is one packed record
// in a byte arena, its numbers in variable-length form and the last part of its name, plus its
// 4-byte position: under 30 bytes for a typical file. The folder part of the name
// ("photos/2014/") is stored once for a run of entries in the same folder. Link targets and
// disk names are rare and sit in side tables. The storage grows in blocks, so a growing list
// never holds two copies of itself.
//
// Entries are addressed by index; reading a field decodes the record and reading the name builds
// it, so a caller that needs an entry several times takes it once with at().
class EntryList {
public:
    EntryList() = default;
    EntryList(const EntryList&) = delete;
    EntryList& operator=(const EntryList&) = delete;
    EntryList(EntryList&&) = default;
    EntryList& operator=(EntryList&&) = default;

    size_t size() const { return records.size(); }
    bool empty() const { return records.empty(); }
    void clear();

    // Appends a copy of `entry`, its name, link target and disk name as they stand.
    void add(const FileEntry& entry);

    // The entry as a FileEntry of its own.
    FileEntry at(size_t index) const;
    std::string name(size_t index) const;
    uint64_t fileSize(size_t index) const;
    int64_t mtime(size_t index) const { return decode(records[index]).mtime; }
    uint32_t mode(size_t index) const { return decode(records[index]).mode; }
    bool isDirectory(size_t index) const { return isDirectoryMode(mode(index)); }
    // Null unless the entry is a symbolic link with a target.
    const std::string* linkTarget(size_t index) const;
    // Null unless the entry is stored on disk under another name (see FileEntry::diskName).
    const std::string* diskName(size_t index) const;
    void addToFileSize(size_t index, uint64_t more);

    // Sorts the entries from `from` on into transfer order; entries with equal names keep their
    // order. A list that is in order already (the usual case) is only checked.
    void sortFrom(size_t from);

private:
    // A record as decoded; `base` is the rest of the name, after the folder part.
    struct Fields {
        uint64_t size;
        int64_t mtime;
        uint32_t mode;
        uint32_t folder;
        uint8_t extras;
        std::string_view base;
    };
    struct Folder {
        uint32_t position;
        uint16_t length;
    };
    static constexpr uint8_t kHasLinkTarget = 1;
    static constexpr uint8_t kHasDiskName = 2;

    // Bytes in blocks of up to 64 KiB; a position is the block number in its upper 16 bits and
    // the offset in the lower. A piece never straddles two blocks.
    class Arena {
    public:
        // Room for `length` bytes (at most kBlockSize), at the returned position.
        uint32_t allocate(size_t length);
        char* at(uint32_t position) { return blocks[position >> 16].get() + (position & 0xFFFF); }
        const char* at(uint32_t position) const { return blocks[position >> 16].get() + (position & 0xFFFF); }
        void clear();

        static constexpr size_t kBlockSize = 65536;

    private:
        static constexpr size_t kFirstBlockSize = 1024;
        std::vector<std::unique_ptr<char[]>> blocks;
        size_t used = 0; // in the last block
        size_t capacity = 0; // of the last block
    };

    Fields decode(uint32_t record) const;
    void appendName(uint32_t record, std::string& out) const;
    uint32_t folderFor(std::string_view prefix);

    // The position of each entry's record in the arena, which also keys the side tables: sorting
    // moves positions, never records.
    std::deque<uint32_t> records;
    std::vector<Folder> folders;
    Arena arena;
    std::unordered_map<uint32_t, std::string> linkTargets;
    std::unordered_map<uint32_t, std::string> diskNames;
    // What addToFileSize added, by record: only folders' sizes grow, after the list is complete.
    std::unordered_map<uint32_t, uint64_t> addedSizes;
};

} // namespace rsync
