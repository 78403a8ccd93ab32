#include "rsync/entry_list.h"

#include "rsync/log.h"

#include <algorithm>
#include <cstring>

namespace rsync {

namespace {

// The longest piece of a name kept: a record and its name fit in one arena block. Names from
// the wire are at most a few KiB, local ones at most PATH_MAX.
constexpr size_t kMaxPieceLength = 60000;
// A record's numbers at their longest: size and time ten bytes each, mode and folder five, the
// length of the name three.
constexpr size_t kMaxHeaderLength = 33;

void checkPieceLength(std::string_view piece)
{
    if (piece.size() > kMaxPieceLength)
        raise("RSYNC_FILELIST", LOG_FATAL,
            "A name in the file list is too long to keep: " + std::to_string(piece.size()) + " bytes");
}

// Unsigned LEB128: seven bits a byte, low bits first, the top bit set on all but the last byte.
size_t putVarint(char* out, uint64_t value)
{
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<char>(value);
    return n;
}

uint64_t getVarint(const char*& in)
{
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*in++);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
}

// Times before 1970 stay short: the sign goes into the lowest bit.
uint64_t zigzag(int64_t value)
{
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

int64_t unzigzag(uint64_t value)
{
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

} // namespace

uint32_t EntryList::Arena::allocate(size_t length)
{
    if (used + length > capacity) {
        if (blocks.size() > 0xFFFF)
            raise("RSYNC_FILELIST", LOG_FATAL, "The file list has more names than this client can keep");
        // A short list stays small: the first blocks are smaller, up to the full block size.
        const size_t grown = blocks.size() < 6 ? kFirstBlockSize << blocks.size() : kBlockSize;
        capacity = std::max(length, std::min(kBlockSize, grown));
        blocks.push_back(std::unique_ptr<char[]>(new char[capacity]));
        used = 0;
    }
    const uint32_t position = static_cast<uint32_t>(((blocks.size() - 1) << 16) | used);
    used += length;
    return position;
}

void EntryList::Arena::clear()
{
    blocks.clear();
    blocks.shrink_to_fit();
    used = 0;
    capacity = 0;
}

void EntryList::clear()
{
    records.clear();
    records.shrink_to_fit();
    folders.clear();
    folders.shrink_to_fit();
    arena.clear();
    linkTargets.clear();
    diskNames.clear();
    addedSizes.clear();
}

uint32_t EntryList::folderFor(std::string_view prefix)
{
    // Entries of one folder arrive together, so comparing with the folder of the entry before is
    // enough; a folder met again after its subfolders gets a second record, which costs little.
    if (!folders.empty()) {
        const Folder& last = folders.back();
        if (last.length == prefix.size()
            && (prefix.empty() || std::string_view(arena.at(last.position), last.length) == prefix))
            return static_cast<uint32_t>(folders.size() - 1);
    }
    Folder folder { 0, static_cast<uint16_t>(prefix.size()) };
    if (!prefix.empty()) {
        folder.position = arena.allocate(prefix.size());
        std::memcpy(arena.at(folder.position), prefix.data(), prefix.size());
    }
    folders.push_back(folder);
    return static_cast<uint32_t>(folders.size() - 1);
}

void EntryList::add(const FileEntry& entry)
{
    const std::string_view name = entry.name;
    // The folder part ends at the last "/" before the final name; a directory's own "/" at the
    // end belongs to the final name.
    const std::string_view trimmed = name.empty() || name.back() != '/' ? name : name.substr(0, name.size() - 1);
    const size_t slash = trimmed.rfind('/');
    const size_t split = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view prefix = name.substr(0, split);
    const std::string_view base = name.substr(split);
    checkPieceLength(prefix);
    checkPieceLength(base);

    uint8_t extras = 0;
    if (entry.linkTarget)
        extras |= kHasLinkTarget;
    if (entry.hasDiskName())
        extras |= kHasDiskName;

    // Size, time, mode with the extras below it, folder, length of the base, then the base.
    char header[kMaxHeaderLength];
    size_t length = putVarint(header, entry.size);
    length += putVarint(header + length, zigzag(entry.mtime));
    length += putVarint(header + length, (static_cast<uint64_t>(entry.mode) << 2) | extras);
    length += putVarint(header + length, folderFor(prefix));
    length += putVarint(header + length, base.size());

    const uint32_t record = arena.allocate(length + base.size());
    char* out = arena.at(record);
    std::memcpy(out, header, length);
    if (!base.empty())
        std::memcpy(out + length, base.data(), base.size());

    if (entry.linkTarget)
        linkTargets.emplace(record, *entry.linkTarget);
    if (entry.hasDiskName())
        diskNames.emplace(record, entry.diskName());
    records.push_back(record);
}

EntryList::Fields EntryList::decode(uint32_t record) const
{
    const char* in = arena.at(record);
    Fields fields {};
    fields.size = getVarint(in);
    fields.mtime = unzigzag(getVarint(in));
    const uint64_t modeAndExtras = getVarint(in);
    fields.mode = static_cast<uint32_t>(modeAndExtras >> 2);
    fields.extras = static_cast<uint8_t>(modeAndExtras & 3);
    fields.folder = static_cast<uint32_t>(getVarint(in));
    const size_t baseLength = getVarint(in);
    fields.base = std::string_view(in, baseLength);
    return fields;
}

void EntryList::appendName(uint32_t record, std::string& out) const
{
    const Fields fields = decode(record);
    const Folder& folder = folders[fields.folder];
    if (folder.length > 0)
        out.append(arena.at(folder.position), folder.length);
    out.append(fields.base);
}

std::string EntryList::name(size_t index) const
{
    std::string out;
    appendName(records[index], out);
    return out;
}

uint64_t EntryList::fileSize(size_t index) const
{
    const uint32_t record = records[index];
    const uint64_t listed = decode(record).size;
    if (addedSizes.empty())
        return listed;
    auto it = addedSizes.find(record);
    return it == addedSizes.end() ? listed : listed + it->second;
}

void EntryList::addToFileSize(size_t index, uint64_t more)
{
    addedSizes[records[index]] += more;
}

const std::string* EntryList::linkTarget(size_t index) const
{
    const uint32_t record = records[index];
    return (decode(record).extras & kHasLinkTarget) ? &linkTargets.at(record) : nullptr;
}

const std::string* EntryList::diskName(size_t index) const
{
    const uint32_t record = records[index];
    return (decode(record).extras & kHasDiskName) ? &diskNames.at(record) : nullptr;
}

FileEntry EntryList::at(size_t index) const
{
    const uint32_t record = records[index];
    const Fields fields = decode(record);
    FileEntry entry(name(index), false, fileSize(index), fields.mtime, fields.mode);
    if (fields.extras & kHasLinkTarget)
        entry.setLinkTarget(linkTargets.at(record));
    if (fields.extras & kHasDiskName)
        entry.setDiskName(diskNames.at(record));
    return entry;
}

void EntryList::sortFrom(size_t from)
{
    if (records.size() <= from + 1)
        return;
    std::string x;
    std::string y;
    auto less = [&](uint32_t a, uint32_t b) {
        x.clear();
        appendName(a, x);
        y.clear();
        appendName(b, y);
        return transferOrderLess(x, y);
    };
    const auto begin = records.begin() + static_cast<std::ptrdiff_t>(from);
    if (!std::is_sorted(begin, records.end(), less))
        std::stable_sort(begin, records.end(), less);
}

} // namespace rsync
