#include "platform/inotify_folder_watcher.h"

#include "rsync/local_guard.h"
#include "rsync/log.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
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

const char* const kCategory = "FILE_MONITOR";

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

KRInotifyFolderWatcher::KRInotifyFolderWatcher(std::string root, Deliver deliver)
    : root(std::move(root))
    , workDir(this->root + "/.kestrune")
    , deliver(std::move(deliver))
{
    latency.setSingleShot(true);
    QObject::connect(&latency, &QTimer::timeout, &latency, [this] { onLatencyElapsed(); });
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
    // The root itself may be a link to the real folder; links below it are not followed.
    if (!addWatch(root, true))
        return false;
    watchTree(root, false);
    notifier = std::make_unique<QSocketNotifier>(fd.get(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { readEvents(); });
    return true;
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
    std::string path = folder->second + "/" + event.name;
    if (event.mask & IN_ISDIR) {
        if (event.mask & IN_MOVED_FROM)
            dropTree(path);
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && path != workDir && addWatch(path, false))
            watchTree(path, true);
    }
    collected.insert(std::move(path));
}

// Watches every folder below `top` (which is watched already). With `reportContents` every
// other entry found is collected: a new folder may have been filled before its watch existed.
void KRInotifyFolderWatcher::watchTree(const std::string& top, bool reportContents)
{
    std::vector<std::string> pending { top };
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
        if (!stream)
            continue; // gone again, or not readable: its watch reports what it can
        while (const struct dirent* entry = ::readdir(stream.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = dir + "/" + name;
            const bool folder = entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && isDirectory(path));
            if (!folder) {
                if (reportContents)
                    collected.insert(std::move(path));
            } else if (path != workDir && addWatch(path, false)) {
                pending.push_back(std::move(path));
            }
        }
    }
}

bool KRInotifyFolderWatcher::addWatch(const std::string& dir, bool followLink)
{
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kWatchMask | (followLink ? 0 : IN_DONT_FOLLOW));
    if (wd >= 0) {
        folders[wd] = dir;
        return true;
    }
    const int error = errno;
    if (error == ENOSPC) {
        if (!limitReported) {
            RSYNC_LOG(rsync::LOG_WARNING, kCategory)
                << "The system's limit of inotify watches is reached, so changes in '" << rsync::escapeName(dir)
                << "' and in further folders are not seen; raise fs.inotify.max_user_watches, for example with "
                   "'sysctl fs.inotify.max_user_watches=524288'";
            limitReported = true;
        }
    } else if (error == ENOENT || error == ENOTDIR) {
        RSYNC_LOG(rsync::LOG_INFO, kCategory)
            << "The folder '" << rsync::escapeName(dir) << "' vanished before it could be watched";
    } else {
        RSYNC_LOG(rsync::LOG_WARNING, kCategory)
            << "Cannot watch the folder '" << rsync::escapeName(dir) << "': " << std::strerror(error);
    }
    return false;
}

// Forgets the watches of a folder that moved away, and of every folder below it.
void KRInotifyFolderWatcher::dropTree(const std::string& dir)
{
    const std::string below = dir + "/";
    for (auto it = folders.begin(); it != folders.end();) {
        if (it->second == dir || it->second.compare(0, below.size(), below) == 0) {
            ::inotify_rm_watch(fd.get(), it->first);
            it = folders.erase(it);
        } else {
            ++it;
        }
    }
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
