#include "platform/inotify_folder_watcher.h"

#include "rsync/local_guard.h"
#include "rsync/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The watcher hands on what it collected at most once per this interval.
constexpr int kLatencyMs = 1000;

// The scanned folders are looked at a slice per tick. A pass takes at least kMinScanPassMs, so
// that a few scanned folders cost next to nothing, and longer when the folders are so many that
// a pass would cost more than kScanCpuShare of one core.
constexpr int kScanTickMs = 250;
constexpr int64_t kMinScanPassMs = 2000;
constexpr double kScanCpuShare = 0.003;
// The cost per entry assumed until a scan has been measured, and the entries of the slice that
// measures it once the limit is met.
constexpr double kInitialScanNsPerEntry = 2000;
constexpr size_t kCalibrationEntries = 2000;
// The limit suggested in the log: the usual raised value, or more when the tree needs it.
constexpr long kSuggestedWatches = 524288;

const char* const kCategory = "FILE_MONITOR";

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t threadCpuNs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

long currentWatchLimit()
{
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    long value = 0;
    in >> value;
    return value;
}

} // namespace

KRInotifyFolderWatcher::KRInotifyFolderWatcher(std::string root, Deliver deliver)
    : root(std::move(root))
    , workDir(this->root + "/.kestrune")
    , deliver(std::move(deliver))
    , scanNsPerEntry(kInitialScanNsPerEntry)
{
    latency.setSingleShot(true);
    QObject::connect(&latency, &QTimer::timeout, &latency, [this] { onLatencyElapsed(); });
    scanTimer.setInterval(kScanTickMs);
    QObject::connect(&scanTimer, &QTimer::timeout, &scanTimer, [this] { onScanTick(); });
}

bool KRInotifyFolderWatcher::start()
{
    fd = rsync::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        RSYNC_LOG(rsync::LOG_WARNING, kCategory)
            << "Cannot watch for changes in '" << rsync::escapeName(root) << "': " << std::strerror(error)
            << (error == EMFILE ? " (the system's limit of inotify instances, fs.inotify.max_user_instances, "
                                  "may be reached)"
                                : "");
        return false;
    }
    if (follow(root) == Follow::Lost)
        return false;
    watchTree(root, false);
    notifier = std::make_unique<QSocketNotifier>(fd.get(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { readEvents(); });
    return true;
}

bool KRInotifyFolderWatcher::isWatched(const std::string& dir) const
{
    return std::any_of(folders.begin(), folders.end(), [&](const auto& folder) { return folder.second.path == dir; });
}

int64_t KRInotifyFolderWatcher::scanPassMs() const
{
    const double entries = double(scan.entryCount() + scan.folderCount());
    return std::max(kMinScanPassMs, int64_t(entries * scanNsPerEntry / kScanCpuShare / 1e6));
}

void KRInotifyFolderWatcher::readEvents()
{
    alignas(struct inotify_event) char buffer[64 * 1024];
    bool overflow = false;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW)
                overflow = true;
            else
                handle(*event);
        }
    }
    if (overflow) {
        // Folders created while events were lost have no watch yet.
        rescan = true;
        watchTree(root, false);
    }
    if (!latency.isActive())
        flush();
}

void KRInotifyFolderWatcher::handle(const struct inotify_event& event)
{
    if (event.mask & IN_IGNORED) {
        folders.erase(event.wd);
        return;
    }
    if (event.len == 0)
        return; // about a watched folder itself; its parent reports the same change by name
    const auto folder = folders.find(event.wd);
    if (folder == folders.end())
        return; // a watch already dropped
    folder->second.lastChange = ++changes;
    std::string path = folder->second.path + "/" + event.name;
    if (event.mask & IN_ISDIR) {
        if (event.mask & (IN_MOVED_FROM | IN_DELETE))
            dropTree(path);
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && path != workDir && follow(path) != Follow::Lost)
            watchTree(path, true);
    }
    collected.insert(std::move(path));
}

// Follows every folder below `top` (which is followed already): watched where the limit allows,
// scanned otherwise. With `reportContents` every other entry found is collected: a new folder may
// have been filled before its watch or scan existed.
void KRInotifyFolderWatcher::watchTree(const std::string& top, bool reportContents)
{
    std::vector<std::string> pending { top };
    std::vector<std::pair<std::string, bool>> listing; // name, is a folder
    inWalk = true;
    // The first listings of the folders to scan give the first measure of a scan's cost.
    const int64_t cpuBefore = threadCpuNs();
    const size_t scannedBefore = scan.entryCount() + scan.folderCount();
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        listing.clear();
        if (const auto* scanned = scan.entriesOf(dir)) {
            // As the scan took it when it was followed; what appeared since, its next turn finds.
            for (const KRFolderScan::Entry& entry : *scanned)
                listing.emplace_back(entry.name, entry.folder);
        } else {
            std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
            if (!stream)
                continue; // gone again, or not readable: its watch reports what it can
            while (const struct dirent* entry = ::readdir(stream.get())) {
                std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                const bool folder
                    = entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && isDirectory(dir + "/" + name));
                listing.emplace_back(std::move(name), folder);
            }
        }
        for (auto& [name, folder] : listing) {
            std::string path = dir + "/" + name;
            if (!folder) {
                if (reportContents)
                    collected.insert(std::move(path));
            } else if (path != workDir && follow(path) != Follow::Lost) {
                pending.push_back(std::move(path));
            }
        }
    }
    inWalk = false;
    walkMetLimit = false;
    const size_t scannedAfter = scan.entryCount() + scan.folderCount();
    if (scannedAfter > scannedBefore + 1000)
        noteScanCost(threadCpuNs() - cpuBefore, scannedAfter - scannedBefore);
    reportLimit();
}

// Watches `dir`, or when the limit of watches is reached, marks it for scanning: the walk takes
// its first listing (watchTree). A folder that was scanned and now gets a watch stops being
// scanned, after one last look for what changed since its last turn.
KRInotifyFolderWatcher::Follow KRInotifyFolderWatcher::follow(const std::string& dir)
{
    if (!walkMetLimit && addWatch(dir)) {
        if (scan.contains(dir)) {
            scan.scanNow(
                dir, [this](const std::string& path, KRFolderScan::Change change) { onScanChange(path, change); });
            scan.remove(dir);
        }
        return Follow::Watched;
    }
    if (!walkMetLimit && errno != ENOSPC)
        return Follow::Lost;
    walkMetLimit = inWalk;
    if (firstUnwatched.empty() && !limitReported)
        firstUnwatched = dir;
    if (!scan.contains(dir)) {
        scan.add(dir);
        if (!scan.contains(dir))
            return Follow::Lost; // not listable either
    }
    if (!scanTimer.isActive())
        scanTimer.start();
    return Follow::Scanned;
}

// Adds a watch; false with errno set when there is none. The root itself may be a link to the
// real folder; links below it are not followed.
bool KRInotifyFolderWatcher::addWatch(const std::string& dir)
{
    const uint32_t mask = kWatchMask | (dir == root ? 0 : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), mask);
    if (wd >= 0) {
        folders[wd] = { dir, ++changes };
        return true;
    }
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
        RSYNC_LOG(rsync::LOG_INFO, kCategory)
            << "The folder '" << rsync::escapeName(dir) << "' vanished before it could be watched";
    } else if (error != ENOSPC) {
        RSYNC_LOG(rsync::LOG_WARNING, kCategory)
            << "Cannot watch the folder '" << rsync::escapeName(dir) << "': " << std::strerror(error);
    }
    errno = error;
    return false;
}

// Moves the watched folder (other than the root) that has been quiet the longest over to the
// scan. False when there is none to move.
bool KRInotifyFolderWatcher::releaseQuietestWatch()
{
    auto quietest = folders.end();
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if (it->second.path != root
            && (quietest == folders.end() || it->second.lastChange < quietest->second.lastChange))
            quietest = it;
    }
    if (quietest == folders.end())
        return false;
    // Listed before the watch goes: a change in between differs from the listing and is found by
    // the folder's first turn.
    scan.add(quietest->second.path);
    ::inotify_rm_watch(fd.get(), quietest->first);
    folders.erase(quietest);
    return true;
}

// Forgets the watches and scans of a folder that moved away or was deleted, and of every folder
// below it.
void KRInotifyFolderWatcher::dropTree(const std::string& dir)
{
    const std::string below = dir + "/";
    for (auto it = folders.begin(); it != folders.end();) {
        if (it->second.path == dir || it->second.path.compare(0, below.size(), below) == 0) {
            ::inotify_rm_watch(fd.get(), it->first);
            it = folders.erase(it);
        } else {
            ++it;
        }
    }
    scan.removeTree(dir);
    busyScanned.erase(dir);
}

void KRInotifyFolderWatcher::onScanTick()
{
    if (scan.folderCount() == 0) {
        scanTimer.stop();
        return;
    }
    const size_t total = scan.entryCount() + scan.folderCount();
    const size_t budget = std::max<size_t>(1, size_t(double(total) * kScanTickMs / double(scanPassMs())));
    const int64_t before = threadCpuNs();
    const size_t looked = scan.scanSome(
        budget, [this](const std::string& path, KRFolderScan::Change change) { onScanChange(path, change); });
    noteScanCost(threadCpuNs() - before, looked);

    // The folders in use take a watch, so that a further change there is seen at once.
    for (const std::string& dir : std::exchange(busyScanned, {})) {
        if (scan.contains(dir) && follow(dir) != Follow::Watched && releaseQuietestWatch())
            follow(dir);
    }
    if (!latency.isActive())
        flush();
}

void KRInotifyFolderWatcher::onScanChange(const std::string& path, KRFolderScan::Change change)
{
    busyScanned.insert(path.substr(0, path.rfind('/')));
    switch (change) {
    case KRFolderScan::Change::Entry:
        break;
    case KRFolderScan::Change::FolderAppeared:
        if (path != workDir && follow(path) != Follow::Lost)
            watchTree(path, true);
        break;
    case KRFolderScan::Change::FolderVanished:
        dropTree(path);
        break;
    }
    collected.insert(path);
}

void KRInotifyFolderWatcher::noteScanCost(int64_t cpuNs, size_t entries)
{
    if (entries == 0 || cpuNs <= 0)
        return;
    // A moving average over roughly the last ten measurements: one slow slice (a cold cache)
    // neither stalls the passes nor is forgotten at once.
    const double perEntry = double(cpuNs) / double(entries);
    scanNsPerEntry = entries >= 1000 || scanNsPerEntry == kInitialScanNsPerEntry
        ? perEntry
        : 0.9 * scanNsPerEntry + 0.1 * perEntry;
}

void KRInotifyFolderWatcher::reportLimit()
{
    if (limitReported || firstUnwatched.empty() || scan.folderCount() == 0)
        return;
    limitReported = true;
    // The first listings cost more than the turns that follow, most of which find their folder's
    // times unmoved and only stat its entries: one slice now gives the pace the log states.
    const int64_t before = threadCpuNs();
    const size_t looked = scan.scanSome(kCalibrationEntries,
        [this](const std::string& path, KRFolderScan::Change change) { onScanChange(path, change); });
    noteScanCost(threadCpuNs() - before, looked);
    const size_t scanned = scan.folderCount();
    const long limit = currentWatchLimit();
    long suggested = kSuggestedWatches;
    while (suggested < limit + long(scanned) * 2)
        suggested *= 2;
    const int64_t seconds = (scanPassMs() + 999) / 1000;
    RSYNC_LOG(rsync::LOG_WARNING, kCategory)
        << "The system's limit of inotify watches is reached: " << scanned << " of the " << scanned + folders.size()
        << " folders in '" << rsync::escapeName(root) << "', starting with '"
        << rsync::escapeName(std::exchange(firstUnwatched, {}))
        << "', cannot be watched, so they are scanned for changes instead, and changes there are seen within "
        << seconds << " seconds rather than at once. To see them at once, raise fs.inotify.max_user_watches, "
        << "for example with 'sudo sysctl fs.inotify.max_user_watches=" << suggested
        << "' (and the line 'fs.inotify.max_user_watches=" << suggested
        << "' in a file in /etc/sysctl.d/ to keep it after a restart)";
}

void KRInotifyFolderWatcher::onLatencyElapsed()
{
    if (rescan || !collected.empty())
        flush();
}

void KRInotifyFolderWatcher::flush()
{
    const bool wantRescan = std::exchange(rescan, false);
    const std::set<std::string> paths = std::exchange(collected, {});
    if (!wantRescan && paths.empty())
        return;
    latency.start(kLatencyMs);
    if (wantRescan)
        deliver(std::string());
    for (const std::string& path : paths)
        deliver(path);
}
