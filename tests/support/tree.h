// Folder trees for tests: build one on disk, snapshot it, compare two snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kestrune::test {

// A fresh folder under the system's temp folder, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kestrune-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return root; }
    std::string operator/(const std::string& relative) const { return root + "/" + relative; }

private:
    std::string root;
};

// Writers: parents are created as needed (mode 0755). mtime 0 leaves the time as written.
void writeFile(const std::string& path, const std::string& content, int64_t mtime = 0, unsigned mode = 0644);
void makeDirs(const std::string& path);
void makeSymlink(const std::string& path, const std::string& target);
std::string readFile(const std::string& path);
// Deterministic pseudo-random bytes.
std::string randomBytes(size_t size, uint32_t seed);

// What a test compares of one entry. Directories have empty content; links their target.
struct NodeInfo {
    char type; // 'f' file, 'd' directory, 'l' symbolic link, '?' other
    uint64_t size;
    int64_t mtime;
    unsigned permissions; // mode & 07777
    std::string content; // file bytes, or link target

    bool operator==(const NodeInfo&) const = default;
};

// Every entry below `root` by relative name (directories without a trailing "/"), not
// following links. Names in `skip` (top-level) are left out, e.g. ".kestrune".
std::map<std::string, NodeInfo> snapshotTree(const std::string& root, const std::string& skip = ".kestrune");

// Empty when equal; otherwise one line per difference. With compareTimes false mtimes are
// ignored; only file times are compared (a transfer touches folder times while it fills them).
std::string diffTrees(const std::map<std::string, NodeInfo>& expected, const std::map<std::string, NodeInfo>& actual,
    bool compareTimes = true, bool comparePermissions = false);

} // namespace kestrune::test
