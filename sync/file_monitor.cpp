#include "sync/file_monitor.h"

#include "profiles/profile.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/unique_fd.h"
#include "rsync/wildcard.h"

#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace {

// Seconds from 1970-01-01 to 2001-01-01 UTC.
constexpr int64_t kSecondsTo2001 = 978307200;
constexpr int kCheckIntervalMs = 1000;
constexpr int64_t kQuietSeconds = 3;
constexpr int64_t kCeilingSeconds = 60;
// The watcher hands on what it collected at most once per this interval.
constexpr int kLatencyMs = 1000;

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

const char* const kCategory = "FILE_MONITOR";

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// inotify on a folder tree. Every folder below the root gets a watch of its own, added at start
// and as folders appear; symbolic links are not followed, and nothing below the root's
// ".kestrune" is watched. The paths of changed entries are collected and handed on as absolute
// paths, byte for byte as the kernel names them: the first batch after a quiet second at once,
// later ones at most once a second, so a file written in many small pieces costs one call per
// second rather than one per write. A queue overflow is handed on as "" and makes the watcher
// walk the tree again for folders it missed.
class KRFileMonitor::FolderWatcher {
public:
    using Deliver = std::function<void(const std::string& path)>;

    FolderWatcher(std::string root, Deliver deliver)
        : root(std::move(root))
        , workDir(this->root + "/.kestrune")
        , deliver(std::move(deliver))
    {
        latency.setSingleShot(true);
        QObject::connect(&latency, &QTimer::timeout, &latency, [this] { onLatencyElapsed(); });
    }

    // False when inotify is not available or the root folder cannot be watched.
    bool start()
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

private:
    void readEvents()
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

    void handle(const struct inotify_event& event)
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
    void watchTree(const std::string& top, bool reportContents)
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

    bool addWatch(const std::string& dir, bool followLink)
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
    void dropTree(const std::string& dir)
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

    void onLatencyElapsed()
    {
        if (rescan || !collected.empty())
            flush();
    }

    void flush()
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

    const std::string root;
    const std::string workDir;
    const Deliver deliver;
    rsync::UniqueFd fd;
    std::unordered_map<int, std::string> folders;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer latency;
    std::set<std::string> collected;
    bool rescan = false;
    bool limitReported = false;
};

KRFileMonitor::KRFileMonitor(KRProfile& profile, rsync::Clock& clock, QObject* parent)
    : QObject(parent)
    , m_profile(profile)
    , m_clock(clock)
{
    m_timer.setInterval(kCheckIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &KRFileMonitor::checkLocalChanges);
}

KRFileMonitor::~KRFileMonitor()
{
    stop();
}

void KRFileMonitor::start(KRTaskRequester* manager)
{
    stop();

    QString root = m_profile.d_localDir();
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    m_rootDir = root;
    m_rootPath = QFile::encodeName(root).toStdString();
    m_includePatterns = rsync::splitWords(m_profile.d_includePatterns().toStdString(), rsync::kPatternSeparators);
    m_excludePatterns = rsync::splitWords(m_profile.d_excludePatterns().toStdString(), rsync::kPatternSeparators);
    m_excludePatterns.push_back("/.kestrune");
    m_syncManager = manager;
    m_started = true;
    m_timer.start();

    m_watcher
        = std::make_unique<FolderWatcher>(m_rootPath, [this](const std::string& path) { addModifiedNativePath(path); });
    const std::string shown = root.toStdString();
    if (m_watcher->start()) {
        RSYNC_LOG(rsync::LOG_INFO, kCategory) << "Monitoring the directory '" << shown << "'";
    } else {
        m_watcher.reset();
        RSYNC_LOG(rsync::LOG_INFO, kCategory) << "Failed to monitor the directory '" << shown << "'";
    }

    std::lock_guard lock(m_lock);
    m_localChanges.clear();
    m_firstChangeTime = 0;
    m_lastChangeTime = 0;
}

void KRFileMonitor::stop()
{
    if (!m_started)
        return;
    m_started = false;
    RSYNC_LOG(rsync::LOG_INFO, kCategory) << "Stopped monitoring the directory '" << m_rootDir.toStdString() << "'";
    m_watcher.reset();
    m_timer.stop();
}

void KRFileMonitor::addModifiedPath(const QString& path)
{
    addModifiedNativePath(QFile::encodeName(path).toStdString());
}

void KRFileMonitor::addModifiedNativePath(const std::string& path)
{
    if (path == m_rootPath)
        return;
    if (path.empty()) {
        std::lock_guard lock(m_lock);
        m_localChanges.insert(std::string());
        return;
    }
    // Paths outside the root yield a meaningless rel; it passes or fails the filters as it is.
    const std::string rel = path.size() > m_rootPath.size() ? path.substr(m_rootPath.size() + 1) : std::string();
    RSYNC_LOG(rsync::LOG_TRACE, kCategory) << rsync::escapeName(rel) << " changed";
    if (!admits(rel))
        return;
    const int64_t time = now();
    std::lock_guard lock(m_lock);
    m_localChanges.insert(rel);
    if (m_firstChangeTime == 0)
        m_firstChangeTime = time;
    m_lastChangeTime = time;
}

void KRFileMonitor::checkLocalChanges()
{
    const int64_t time = now();
    KRFileSet changes;
    {
        std::lock_guard lock(m_lock);
        if (m_firstChangeTime == 0)
            return;
        if (time - kQuietSeconds < m_lastChangeTime && time - kCeilingSeconds < m_firstChangeTime)
            return;
        changes.swap(m_localChanges);
        m_firstChangeTime = 0;
    }
    // The requester is called without the lock held, so that it may call back into the monitor.
    if (!m_syncManager)
        return;
    if (changes.count(std::string())) {
        m_syncManager->perform(QStringLiteral("UPLOAD"), &m_profile, nullptr, false, 0);
        return;
    }
    auto files = std::make_unique<KRFileSet>();
    for (const std::string& rel : changes) {
        if (!isDirectory(m_rootPath + "/" + rel))
            files->insert(rel);
    }
    if (!files->empty())
        m_syncManager->perform(QStringLiteral("UPLOAD"), &m_profile, std::move(files), false, 0);
}

KRFileSet KRFileMonitor::pendingChanges() const
{
    std::lock_guard lock(m_lock);
    return m_localChanges;
}

int64_t KRFileMonitor::firstChangeTime() const
{
    std::lock_guard lock(m_lock);
    return m_firstChangeTime;
}

int64_t KRFileMonitor::lastChangeTime() const
{
    std::lock_guard lock(m_lock);
    return m_lastChangeTime;
}

bool KRFileMonitor::admits(const std::string& rel) const
{
    return rsync::matchPatternList(rel, m_includePatterns, true) && !isExcluded(rel);
}

// An anchored pattern is matched against the whole path; any other against the path and each tail
// of it that starts after a "/", so '.git' keeps out 'repo/.git/objects/ab' as well.
bool KRFileMonitor::isExcluded(const std::string& rel) const
{
    for (const std::string& pattern : m_excludePatterns) {
        if (pattern.front() == '/') {
            if (rsync::matchAnchored(rel, pattern, false))
                return true;
            continue;
        }
        for (size_t tail = 0;;) {
            if (rsync::matchAnchored(rel.substr(tail), pattern, false))
                return true;
            const size_t slash = rel.find('/', tail);
            if (slash == std::string::npos)
                break;
            tail = slash + 1;
        }
    }
    return false;
}

int64_t KRFileMonitor::now() const
{
    return m_clock.nowSeconds() - kSecondsTo2001;
}
