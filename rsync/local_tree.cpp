/*
 * Lists a folder tree from disk in transfer order without recursion. scanDirectory reads one
 * folder, sorts its entries, hands accepted files to `files` and pushes accepted subfolders on a
 * stack in reverse, so that popping gives depth-first order. TreeScan keeps that stack between
 * calls and offers two ways through it: repeated next() puts the whole tree into one list, while
 * next() once, then addRootFolders(), then repeated nextFolder() gives a list per folder with
 * numbered folders. The two ways must not be mixed, as only the second keeps stackNumbers in step
 * with dirStack.
 */
#include "rsync/local_tree.h"

#include "rsync/file_system.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/stream.h"
#include "rsync/wildcard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace rsync {

namespace {

constexpr char kWorkFolderPrefix[] = ".kestrune";
constexpr size_t kLinkBufferSize = 8192;

bool isExcluded(const std::string& name, const std::vector<std::string>& excludes)
{
    return !excludes.empty() && matchPatternList(name, excludes, false);
}

bool hasAnchoredPattern(const std::vector<std::string>& patterns)
{
    return std::any_of(patterns.begin(), patterns.end(),
        [](const std::string& pattern) { return !pattern.empty() && pattern[0] == '/'; });
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

void scanDirectory(const std::string& root, const std::string& relDir, FileList& files, FileList& dirStack,
    const std::vector<std::string>& includes, const std::vector<std::string>& excludes, bool convertNames,
    const std::string* diskDir, std::vector<std::string>* failures)
{
    const bool isRoot = relDir.empty() || relDir == "./";
    const std::string listedDir = isRoot ? "" : relDir;
    // The folder as stored on disk, which differs from its listed name when that was composed.
    const std::string storedDir = isRoot ? "" : (diskDir && !diskDir->empty() ? *diskDir : relDir);
    const std::string dirPath = root + "/" + storedDir;

    // A folder or entry that cannot be read is left out of the list, and the caller is told, so
    // that the server is not asked to delete its copy. One that vanished meanwhile is simply gone.
    auto readFailed = [&](const std::string& path, int error) {
        if (error == ENOENT)
            return;
        RSYNC_LOG(LOG_WARNING, "RSYNC_SCAN") << "Can't read '" << escapeName(path) << "': " << std::strerror(error);
        if (failures)
            failures->push_back(path);
    };

    std::unique_ptr<DIR, DirCloser> dir(::opendir(dirPath.c_str()));
    if (!dir) {
        readFailed(dirPath, errno);
        return;
    }
    const int folderFd = ::dirfd(dir.get());

    FileList entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only an errno cleared
        // beforehand tells them apart. After an error the entries read so far are still listed.
        errno = 0;
        dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0)
                readFailed(dirPath, errno);
            break;
        }
        const std::string stored = item->d_name;
        // The comparison covers the 9 characters of the prefix, so a name like ".kestrune-old" is
        // skipped as well.
        if (stored == "." || stored == ".." || stored.compare(0, sizeof kWorkFolderPrefix - 1, kWorkFolderPrefix) == 0)
            continue;
        const std::string name = convertNames ? toListedName(stored) : stored;
        // Linux file systems keep names as they were written, so the file is found under its
        // stored name; only the listed name is composed. It is looked up in the open folder, not
        // through the whole path again.
        struct stat st;
        if (::fstatat(folderFd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            readFailed(dirPath + stored, errno);
            continue;
        }
        // Some file systems report no type here; the lstat mode decides then.
        bool isDir = item->d_type == DT_DIR || (item->d_type == DT_UNKNOWN && S_ISDIR(st.st_mode));
        auto entry = std::make_unique<FileEntry>(listedDir + name, isDir, static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtime), static_cast<uint32_t>(st.st_mode));
        // A difference in a parent's name counts too, since either one makes the listed path
        // differ from the path on disk.
        if (storedDir != listedDir || stored != name)
            entry->setDiskName(storedDir + stored);

        if (entry->isSymlink()) {
            char target[kLinkBufferSize];
            ssize_t length = ::readlinkat(folderFd, item->d_name, target, sizeof target);
            if (length < 0) {
                readFailed(dirPath + stored, errno);
                continue;
            }
            if (length == 0) {
                RSYNC_LOG(LOG_INFO, "RSYNC_SYMLINK") << "Skip broken symlink '" << escapeName(dirPath + stored) << "'";
                continue;
            }
            entry->setLinkTarget(std::string(target, static_cast<size_t>(length)));
        }
        entry->applyDirectoryNameRule();
        entries.push_back(std::move(entry));
    }
    // Closed before the caller moves on to subfolders, so a walk holds one folder open at a time,
    // however deep the tree is.
    dir.reset();

    std::sort(
        entries.begin(), entries.end(), [](const std::unique_ptr<FileEntry>& a, const std::unique_ptr<FileEntry>& b) {
            return listingOrderLess(a.get(), b.get());
        });

    for (auto& entry : entries) {
        if (entry->isDirectory())
            continue;
        if (matchPatternList(entry->name, includes, true) && !isExcluded(entry->name, excludes))
            files.push_back(std::move(entry));
    }

    // Folders are tested against the includes only when one of these is anchored. With just
    // "*.jpg", a folder "photos/" would fail the test and the pictures in it would never be
    // reached.
    bool anchoredIncludes = hasAnchoredPattern(includes);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::unique_ptr<FileEntry>& entry = *it;
        // Files accepted above were moved out and left null pointers behind.
        if (!entry || !entry->isDirectory())
            continue;
        if ((!anchoredIncludes || matchPatternList(entry->name, includes, true)) && !isExcluded(entry->name, excludes))
            dirStack.push_back(std::move(entry));
    }
    // Whatever is left in `entries` was rejected and goes with it.
}

// Both pattern lists are kept as references, so they must outlive the scan.
TreeScan::TreeScan(std::string root, const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
    bool convertNames, EntryList& list)
    : root(std::move(root))
    , includes(includes)
    , excludes(excludes)
    , convertNames(convertNames)
    , list(list)
{
}

// Each call scans one folder. With z.txt, a/ and b/ in the root, and f and c/ in a/, the list
// grows by z.txt, then a/ and a/f, then a/c/, then b/.
bool TreeScan::next()
{
    // One folder's accepted files, on their way into `list`.
    FileList files;
    if (!rootScanned) {
        rootScanned = true;
        scanDirectory(root, "", files, dirStack, includes, excludes, convertNames, nullptr, &readFailures);
    } else {
        if (dirStack.empty())
            return false;
        // Popped before the scan pushes its subfolders on the same stack. The local `dir` keeps
        // alive the names that are passed on by reference.
        std::unique_ptr<FileEntry> dir = std::move(dirStack.back());
        dirStack.pop_back();
        list.add(*dir);
        scanDirectory(
            root, dir->name, files, dirStack, includes, excludes, convertNames, &dir->diskName(), &readFailures);
    }
    for (const auto& entry : files)
        list.add(*entry);
    return true;
}

void TreeScan::addRootFolders()
{
    // The root's subfolders lie on the stack last-first.
    numberNewFolders(0, list);
}

// Runs from the top of the stack down, which is transfer order. The root's subfolders a, b, c lie
// as c, b, a and get 3, 2, 1, so a is folder 1. The resize keeps the numbers of the folders below
// `from`.
void TreeScan::numberNewFolders(size_t from, EntryList& out)
{
    stackNumbers.resize(dirStack.size());
    for (size_t i = dirStack.size(); i-- > from;) {
        out.add(*dirStack[i]);
        stackNumbers[i] = foldersNumbered++;
    }
}

std::unique_ptr<FileEntry> TreeScan::nextFolder(EntryList& out, int& number)
{
    if (dirStack.empty())
        return nullptr;
    std::unique_ptr<FileEntry> dir = std::move(dirStack.back());
    dirStack.pop_back();
    // After the pop, the stack size is the index the folder had.
    number = stackNumbers[dirStack.size()];
    stackNumbers.pop_back();

    FileList files;
    // Marks where the new subfolders start. If the root has three folders, those found in folder 1
    // are numbered from 4 on, and the older ones below the mark keep their numbers.
    const size_t pending = dirStack.size();
    scanDirectory(root, dir->name, files, dirStack, includes, excludes, convertNames, &dir->diskName(), &readFailures);
    for (const auto& entry : files)
        out.add(*entry);
    numberNewFolders(pending, out);
    return dir;
}

void scanLocalTree(const std::string& root, const std::vector<std::string>& includes,
    const std::vector<std::string>& excludes, bool convertNames, FileList& list, Stream* stream,
    std::vector<std::string>* failures)
{
    // The walk fills its own list first, and `list` receives copies only after the last folder.
    EntryList walked;
    TreeScan scan(root, includes, excludes, convertNames, walked);
    while (scan.next()) {
        if (stream)
            stream->checkCancel();
    }
    for (size_t i = 0; i < walked.size(); ++i)
        list.push_back(std::make_unique<FileEntry>(walked.at(i)));
    if (failures)
        *failures = scan.failures();
}

} // namespace rsync
