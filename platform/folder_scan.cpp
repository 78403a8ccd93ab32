#include "platform/folder_scan.h"

#include "rsync/unique_fd.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace {

uint64_t mix(uint64_t hash, uint64_t value)
{
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

uint64_t signatureOf(const struct stat& st)
{
    uint64_t hash = mix(mix(0, st.st_ino), st.st_mode);
    if (S_ISDIR(st.st_mode))
        return hash;
    hash = mix(hash, uint64_t(st.st_size));
    hash = mix(mix(hash, uint64_t(st.st_mtim.tv_sec)), uint64_t(st.st_mtim.tv_nsec));
    return mix(mix(hash, uint64_t(st.st_ctim.tv_sec)), uint64_t(st.st_ctim.tv_nsec));
}

// A folder's own times move whenever an entry is added, removed or renamed; a stat of the folder
// that finds them unmoved saves listing it again. Not so while they are younger than a few
// seconds: a file system's clock may not have ticked between the listing and a change right after
// it, so such a folder gets 0, which matches nothing.
constexpr time_t kSettledSeconds = 2;

uint64_t folderSignature(const struct stat& st)
{
    if (std::time(nullptr) - std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) < kSettledSeconds)
        return 0;
    uint64_t hash = mix(mix(0, st.st_ino), st.st_mode);
    hash = mix(mix(hash, uint64_t(st.st_mtim.tv_sec)), uint64_t(st.st_mtim.tv_nsec));
    return mix(mix(hash, uint64_t(st.st_ctim.tv_sec)), uint64_t(st.st_ctim.tv_nsec)) | 1;
}

// Lists `dir` with one lstat per entry, sorted by name, and takes the folder's own signature
// first. False when `dir` cannot be listed (gone, no longer a folder, or not readable); links are
// not followed, not even for `dir` itself.
bool list(const std::string& dir, uint64_t& signature, std::vector<KRFolderScan::Entry>& entries)
{
    entries.clear();
    rsync::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return false;
    struct stat own;
    if (::fstat(fd.get(), &own) != 0)
        return false;
    signature = folderSignature(own);
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(fd.get()), ::closedir);
    if (!stream)
        return false;
    fd.release(); // the stream closes it now
    while (const struct dirent* entry = ::readdir(stream.get())) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        struct stat st;
        if (::fstatat(::dirfd(stream.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the listing: the next turn no longer lists it either
        entries.push_back({ name, signatureOf(st), S_ISDIR(st.st_mode) });
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return true;
}

// Stats the entries of `dir` as last listed, when the folder's own signature shows that its names
// are the same. False when a listing is needed.
bool restat(const std::string& dir, uint64_t signature, std::vector<KRFolderScan::Entry>& entries)
{
    struct stat st;
    if (signature == 0 || ::lstat(dir.c_str(), &st) != 0 || folderSignature(st) != signature)
        return false;
    std::string path = dir + "/";
    for (KRFolderScan::Entry& entry : entries) {
        // A folder entry can only become something else, or another folder, by a removal or a
        // rename, which the folder's own times show; its contents are its own turn's business.
        if (entry.folder)
            continue;
        path.resize(dir.size() + 1);
        path += entry.name;
        if (::lstat(path.c_str(), &st) != 0)
            return false; // removed since the folder's stat: list it
        entry.signature = signatureOf(st);
    }
    return true;
}

} // namespace

const std::vector<KRFolderScan::Entry>& KRFolderScan::add(const std::string& dir)
{
    static const std::vector<Entry> none;
    Folder found;
    if (!list(dir, found.signature, found.entries))
        return none;
    auto [folder, added] = folders.try_emplace(dir);
    if (!added)
        entries -= folder->second.entries.size();
    entries += found.entries.size();
    folder->second = std::move(found);
    return folder->second.entries;
}

void KRFolderScan::remove(const std::string& dir)
{
    const auto folder = folders.find(dir);
    if (folder == folders.end())
        return;
    entries -= folder->second.entries.size();
    folders.erase(folder);
}

void KRFolderScan::removeTree(const std::string& dir)
{
    // The folders below `dir` sort between "dir/" and "dir0", '0' being the character after '/'.
    const auto first = folders.lower_bound(dir);
    const auto last = folders.lower_bound(dir + "0");
    for (auto it = first; it != last;) {
        const std::string& path = it->first;
        if (path == dir || (path.size() > dir.size() && path[dir.size()] == '/')) {
            entries -= it->second.entries.size();
            it = folders.erase(it);
        } else {
            ++it;
        }
    }
}

size_t KRFolderScan::scanSome(size_t entryBudget, const Report& report)
{
    size_t looked = 0;
    for (size_t turns = folders.size(); turns > 0 && looked < entryBudget; --turns) {
        auto folder = folders.lower_bound(cursor);
        if (folder == folders.end())
            folder = folders.begin();
        if (folder == folders.end())
            break;
        // The cursor moves on first: reporting may add or remove folders, this one included.
        auto next = std::next(folder);
        cursor = next == folders.end() ? std::string() : next->first;
        looked += 1 + folder->second.entries.size();
        scanFolder(folder, report);
    }
    return looked;
}

void KRFolderScan::scanNow(const std::string& dir, const Report& report)
{
    const auto folder = folders.find(dir);
    if (folder != folders.end())
        scanFolder(folder, report);
}

void KRFolderScan::scanFolder(Folders::iterator folder, const Report& report)
{
    const std::string dir = folder->first;
    std::vector<Entry> now = folder->second.entries;
    if (!restat(dir, folder->second.signature, now) && !list(dir, folder->second.signature, now)) {
        removeTree(dir);
        return;
    }
    std::vector<Entry> before = std::exchange(folder->second.entries, now);
    entries += now.size();
    entries -= before.size();
    // Reporting may change the scan (a new folder is added, a vanished one removed), which
    // invalidates `folder` but not the two lists compared here.
    auto was = before.cbegin();
    auto is = now.cbegin();
    while (was != before.cend() || is != now.cend()) {
        const bool gone = is == now.cend() || (was != before.cend() && was->name < is->name);
        const bool appeared = !gone && (was == before.cend() || is->name < was->name);
        if (gone) {
            report(dir + "/" + was->name, was->folder ? Change::FolderVanished : Change::Entry);
            ++was;
            continue;
        }
        if (appeared) {
            report(dir + "/" + is->name, is->folder ? Change::FolderAppeared : Change::Entry);
            ++is;
            continue;
        }
        if (was->signature != is->signature) {
            const std::string path = dir + "/" + is->name;
            if (was->folder)
                report(path, Change::FolderVanished);
            report(path, is->folder ? Change::FolderAppeared : Change::Entry);
        }
        ++was;
        ++is;
    }
}
