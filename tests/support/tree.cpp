/*
 * Builds folders and files for tests, records what a folder holds and words the differences
 * between two such records. snapshotTree() lets walk() fill a map from relative path to NodeInfo,
 * and diffTrees() compares two of these maps, so trees under different roots can be compared.
 * Building steps such as writeFile() and makeSymlink() throw when they cannot create their entry,
 * while a snapshot leaves out folders it cannot open and entries it cannot stat.
 */
#include "support/tree.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    root = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Tests may leave folders without write permission behind.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator enters a folder on the next increment, so a folder with mode 0500 has
        // become 0700 by then and its entries can be removed. Links are passed over because
        // fs::permissions follows them and would change a folder outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // Errors go into `ignored`, since an exception leaving a destructor would end the test
    // program.
    fs::remove_all(root, ignored);
}

void makeDirs(const std::string& path)
{
    fs::create_directories(path);
}

// The mode is set with chmod after writing, so the umask does not affect it. An `mtime` of 0
// leaves the time of writing in place.
void writeFile(const std::string& path, const std::string& content, int64_t mtime, unsigned mode)
{
    fs::create_directories(fs::path(path).parent_path());
    {
        // The inner block closes the stream before the time is set; a later flush would move the
        // modification time to now again.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + path);
        out << content;
    }
    ::chmod(path.c_str(), mode);
    if (mtime != 0) {
        // Access and modification time both get the whole second, with no nanoseconds.
        struct timespec times[2] = { { static_cast<time_t>(mtime), 0 }, { static_cast<time_t>(mtime), 0 } };
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

// The target is stored as given and need not exist; a relative one counts from the link's own
// folder. An entry already at `path` makes the call throw.
void makeSymlink(const std::string& path, const std::string& target)
{
    fs::create_directories(fs::path(path).parent_path());
    if (::symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot link " + path);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // Each number yields four bytes, lowest first, so a seed gives the same bytes on every
    // machine. For size 6 the second number fills bytes 4 and 5 and the rest of it is dropped.
    for (size_t i = 0; i < size; i += 4) {
        uint32_t value = generator();
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>(value >> (8 * k));
    }
    return bytes;
}

namespace {

void walk(const std::string& root, const std::string& relative, std::map<std::string, NodeInfo>& into)
{
    std::string dirPath = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr)
        return;
    while (dirent* item = ::readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + rel;
        struct stat st;
        // lstat describes a link itself, so links to folders are recorded and not entered, and a
        // link that points upwards cannot cause endless recursion.
        if (::lstat(full.c_str(), &st) != 0)
            continue;
        // '?' remains for entries that are no file, folder or link, such as sockets. The mask
        // 07777 keeps the set-id and sticky bits along with the permissions.
        NodeInfo info { '?', static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime),
            static_cast<unsigned>(st.st_mode & 07777), "" };
        if (S_ISREG(st.st_mode)) {
            info.type = 'f';
            info.content = readFile(full);
        } else if (S_ISDIR(st.st_mode)) {
            info.type = 'd';
            // A folder's size depends on the file system and says nothing about its contents.
            info.size = 0;
        } else if (S_ISLNK(st.st_mode)) {
            info.type = 'l';
            char target[8192];
            // readlink adds no terminating zero, so the returned length decides how much is kept;
            // a failure leaves the content empty.
            ssize_t length = ::readlink(full.c_str(), target, sizeof target);
            info.content.assign(target, length > 0 ? static_cast<size_t>(length) : 0);
        }
        into[rel] = info;
        if (info.type == 'd')
            walk(root, rel, into);
    }
    ::closedir(dir);
}

} // namespace

std::map<std::string, NodeInfo> snapshotTree(const std::string& root, const std::string& skip)
{
    std::map<std::string, NodeInfo> result;
    walk(root, "", result);
    if (!skip.empty()) {
        for (auto it = result.begin(); it != result.end();) {
            // The slash keeps similar names: skipping "a" drops "a" and "a/b" but not "ab".
            if (it->first == skip || it->first.rfind(skip + "/", 0) == 0)
                it = result.erase(it);
            else
                ++it;
        }
    }
    return result;
}

// An empty result means the trees match in everything compared; otherwise there is one line per
// difference.
std::string diffTrees(const std::map<std::string, NodeInfo>& expected, const std::map<std::string, NodeInfo>& actual,
    bool compareTimes, bool comparePermissions)
{
    std::ostringstream out;
    for (const auto& [name, want] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) {
            out << "missing: " << name << "\n";
            continue;
        }
        const NodeInfo& got = found->second;
        // With different types the remaining fields have no common meaning, so the type line
        // stands alone.
        if (got.type != want.type) {
            out << "type of " << name << ": " << got.type << " instead of " << want.type << "\n";
            continue;
        }
        if (got.content != want.content)
            out << "content of " << name << " differs (" << got.content.size() << " bytes instead of "
                << want.content.size() << ")\n";
        if (want.type == 'f' && got.size != want.size)
            out << "size of " << name << ": " << got.size << " instead of " << want.size << "\n";
        if (compareTimes && want.type == 'f' && got.mtime != want.mtime)
            out << "mtime of " << name << ": " << got.mtime << " instead of " << want.mtime << "\n";
        // Modes are printed in octal, as chmod takes them, and the stream goes back to decimal for
        // the sizes and times that follow.
        if (comparePermissions && want.type != 'l' && got.permissions != want.permissions)
            out << "permissions of " << name << ": " << std::oct << got.permissions << " instead of "
                << want.permissions << std::dec << "\n";
    }
    // The first loop sees expected names alone, so extra entries need this second pass.
    for (const auto& [name, got] : actual) {
        if (expected.find(name) == expected.end())
            out << "unexpected: " << name << "\n";
    }
    return out.str();
}

} // namespace kestrune::test
