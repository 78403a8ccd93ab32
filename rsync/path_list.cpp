#include "rsync/path_list.h"

#include <algorithm>

namespace rsync {

namespace {

// Unsigned LEB128: seven bits a byte, low bits first, the top bit set on all but the last byte.
void putLength(std::string& out, size_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

size_t getLength(const std::string& in, size_t& at)
{
    size_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        value |= static_cast<size_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
}

} // namespace

void PathList::push_back(std::string_view path)
{
    const size_t limit = std::min(path.size(), last.size());
    size_t shared = 0;
    while (shared < limit && path[shared] == last[shared])
        ++shared;
    std::string item;
    putLength(item, shared);
    putLength(item, path.size() - shared);
    item.append(path.substr(shared));
    // An item never straddles two chunks; one longer than a chunk gets a chunk of its own.
    if (chunks.empty() || chunks.back().size() + item.size() > kChunkSize) {
        chunks.emplace_back();
        chunks.back().reserve(std::max(kChunkSize, item.size()));
    }
    chunks.back().append(item);
    last.assign(path);
    ++count;
}

void PathList::clear()
{
    chunks.clear();
    chunks.shrink_to_fit();
    last.clear();
    count = 0;
}

std::vector<std::string> PathList::toVector() const
{
    std::vector<std::string> paths;
    paths.reserve(count);
    std::string path;
    for (const std::string& chunk : chunks) {
        for (size_t at = 0; at < chunk.size();) {
            const size_t shared = getLength(chunk, at);
            const size_t differing = getLength(chunk, at);
            path.resize(shared);
            path.append(chunk, at, differing);
            at += differing;
            paths.push_back(path);
        }
    }
    return paths;
}

} // namespace rsync
