// A list of paths kept for a report after a run: one entry per file a transfer touched.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rsync {

// Paths in the order they were added. Each is stored as the length it shares with the one before
// it and the bytes that differ, so a run that touches a whole tree keeps little more than the
// final names. The bytes go into chunks of fixed size, so a growing list never holds two copies.
class PathList {
public:
    void push_back(std::string_view path);
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    void clear();
    std::vector<std::string> toVector() const;

private:
    static constexpr size_t kChunkSize = 65536;
    std::vector<std::string> chunks;
    std::string last;
    size_t count = 0;
};

} // namespace rsync
