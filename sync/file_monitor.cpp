/*
 * Collects changed paths below a profile's local folder and turns them into upload requests. Paths
 * come from the folder watcher or through addModifiedPath, are made relative to the root, pass the
 * include and exclude patterns and gather in a set. A timer hands the set to the requester once
 * the changes have paused or waited long enough. One lock guards the set and its two times; the
 * root and the patterns are read without it, so start fills them in before it creates the watcher.
 */
#include "sync/file_monitor.h"

#include "platform/inotify_folder_watcher.h"
#include "profiles/profile.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/wildcard.h"
#include "sync/task.h"

#include <QFile>
#include <sys/stat.h>
#include <utility>

namespace {

constexpr int kCheckIntervalMs = 1000;
constexpr int64_t kQuietSeconds = 3;
constexpr int64_t kCeilingSeconds = 60;

const char* const kCategory = "FILE_MONITOR";

bool isDirectory(const std::string& path)
{
    // lstat does not follow links, so a link to a folder is no directory here. A path that is gone
    // gives false as well, which keeps deleted files in the upload request.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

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
    // Relative paths are cut at the root's length plus one for the "/", so a trailing "/" must go:
    // with "/data/docs", "/data/docs/a/b.txt" becomes "a/b.txt".
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    m_rootDir = root;
    m_rootPath = QFile::encodeName(root).toStdString();
    m_includePatterns = rsync::splitWords(m_profile.d_includePatterns().toStdString(), rsync::kPatternSeparators);
    m_excludePatterns = rsync::splitWords(m_profile.d_excludePatterns().toStdString(), rsync::kPatternSeparators);
    // Being anchored, this keeps out the work folder at the top level and everything below it;
    // otherwise a download's own pending file would count as a local change.
    m_excludePatterns.push_back("/.kestrune");
    m_syncManager = manager;
    m_started = true;
    m_timer.start();

    m_watcher = std::make_unique<KRInotifyFolderWatcher>(
        m_rootPath, [this](const std::string& path) { addModifiedNativePath(path); });
    const std::string shown = root.toStdString();
    if (m_watcher->start()) {
        RSYNC_LOG(rsync::LOG_INFO, kCategory) << "Monitoring the directory '" << shown << "'";
    } else {
        // The timer keeps running without a watcher, so paths passed to addModifiedPath still lead
        // to uploads.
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
    // Zero means that no batch is open. The first change fixes this time until the batch is taken,
    // while each later one moves only the last time.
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
        // Waits while the last change is under 3 s old and the first under 60 s. With changes from
        // 100 to 158, the check at 159 waits, but the one at 160 goes ahead although only 2 s were
        // quiet.
        if (time - kQuietSeconds < m_lastChangeTime && time - kCeilingSeconds < m_firstChangeTime)
            return;
        // The swap leaves an empty set behind, so changes arriving from here on form a new batch.
        changes.swap(m_localChanges);
        m_firstChangeTime = 0;
    }
    // The requester is called without the lock held, so that it may call back into the monitor.
    if (!m_syncManager)
        return;
    if (changes.count(std::string())) {
        m_syncManager->perform(KRTaskRequest::automatic(KROrder::Upload, &m_profile));
        return;
    }
    auto files = std::make_unique<KRFileSet>();
    for (const std::string& rel : changes) {
        if (!isDirectory(m_rootPath + "/" + rel))
            files->insert(rel);
    }
    if (!files->empty())
        m_syncManager->perform(KRTaskRequest::automatic(KROrder::Upload, &m_profile, std::move(files)));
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
    // Partial matches count for includes only: with "/src/lib" included, "src" is admitted as a
    // step on the way, while the same pattern as an exclude leaves "src" alone.
    return rsync::matchPatternList(rel, m_includePatterns, true) && !isExcluded(rel);
}

// An anchored pattern is matched against the whole path; any other against the path and each tail
// of it that starts after a "/", so '.git' keeps out 'repo/.git/objects/ab' as well.
bool KRFileMonitor::isExcluded(const std::string& rel) const
{
    for (const std::string& pattern : m_excludePatterns) {
        // front() needs a non-empty pattern, which holds because splitWords drops empty pieces.
        if (pattern.front() == '/') {
            if (rsync::matchAnchored(rel, pattern, false))
                return true;
            continue;
        }
        // Matching from each tail also lets a pattern of several components apply at any depth:
        // "build/tmp" excludes "a/build/tmp/x" at the tail starting at 2.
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
    return m_clock.nowSeconds() - KRTask::referenceEpoch;
}
