/*
 * Builds list entries, gives directory names and disk names their closing slash, and compares
 * entries for two sort orders. Both orders look at the name as it stands, and the transfer order
 * tells a directory only by that slash, so applyDirectoryNameRule() has to run before a list is
 * sorted. The comparisons change nothing and keep no state.
 */
#include "rsync/file_entry.h"

#include <algorithm>
#include <cstring>

namespace rsync {

FileEntry::FileEntry(std::string name, bool isDir, uint64_t size, int64_t mtime, uint32_t mode)
    : name(std::move(name))
    , size(isDir ? 0 : size)
    , mtime(mtime)
    , mode(isDir ? (mode | 0x4000) : mode)
{
}

void FileEntry::applyDirectoryNameRule()
{
    if (!isDirectory())
        return;
    if (name.empty() || name.back() != '/')
        name += '/';
    // localName() may return either name, so both get the slash. hasDiskName() rules out an empty
    // string, which back() needs.
    if (hasDiskName() && diskNameStore->back() != '/')
        *diskNameStore += '/';
}

const std::string& FileEntry::noName()
{
    // Static because diskName() hands out a reference that must outlive the call.
    static const std::string empty;
    return empty;
}

bool transferOrderLess(const FileEntry* a, const FileEntry* b)
{
    return transferOrderLess(std::string_view(a->name), std::string_view(b->name));
}

bool transferOrderLess(std::string_view x, std::string_view y)
{
    // The end of a name counts as the byte 0.
    auto byteAt = [](std::string_view s, size_t i) -> unsigned char {
        return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
    };

    size_t k = 0;
    while (k < x.size() || k < y.size()) {
        if (byteAt(x, k) != byteAt(y, k))
            break;
        ++k;
    }
    if (k >= x.size() && k >= y.size())
        return false;

    // A directory sorts right before everything it contains.
    if (k == x.size() && k > 0 && x[k - 1] == '/')
        return true;
    if (k == y.size() && k > 0 && y[k - 1] == '/')
        return false;

    // Entries of the current level come before whatever lies deeper.
    bool deepX = x.find('/', k) != std::string_view::npos;
    bool deepY = y.find('/', k) != std::string_view::npos;
    // "b.txt" against "a/x" differs at byte 0; only the second has a slash from there on, so
    // "b.txt" comes first although "a" is the smaller byte.
    if (deepX != deepY)
        return !deepX;

    return byteAt(x, k) < byteAt(y, k);
}

bool listingOrderLess(const FileEntry* a, const FileEntry* b)
{
    bool dirA = a->isDirectory();
    bool dirB = b->isDirectory();
    if (dirA != dirB)
        return !dirA;
    size_t common = std::min(a->name.size(), b->name.size());
    int order = common == 0 ? 0 : std::memcmp(a->name.data(), b->name.data(), common);
    if (order != 0)
        return order < 0;
    // With equal bytes so far the shorter name wins: "ab" before "abc".
    return a->name.size() < b->name.size();
}

} // namespace rsync
