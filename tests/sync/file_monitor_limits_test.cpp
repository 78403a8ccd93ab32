// The folder monitor at the kernel's inotify limits: a watch limit reached while the tree is
// walked (the folders left over are scanned instead), and an event queue that overflows. Both lower a system-wide
// setting for a moment, so they need root, run alone (RUN_SERIAL), and put the setting back whatever happens.
#include "platform/inotify_folder_watcher.h"
#include "profiles/profile.h"
#include "support/log_capture.h"
#include "support/scripted_io.h"
#include "support/tree.h"
#include "sync/file_monitor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using kestrune::test::FakeClock;
using kestrune::test::LogCapture;
using kestrune::test::makeDirs;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

const char* const kMaxWatches = "/proc/sys/fs/inotify/max_user_watches";
const char* const kMaxQueuedEvents = "/proc/sys/fs/inotify/max_queued_events";

class RecordingRequester : public KRTaskRequester {
public:
    void perform(KRTaskRequest request) override
    {
        requests.push_back(request.files ? std::optional(*request.files) : std::nullopt);
    }

    std::vector<std::optional<KRFileSet>> requests;
};

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

std::optional<long> readSetting(const char* path)
{
    std::ifstream in(path);
    long value;
    if (!(in >> value))
        return std::nullopt;
    return value;
}

bool writeSetting(const char* path, long value)
{
    std::ofstream out(path);
    out << value << "\n";
    out.flush();
    return bool(out);
}

// Sets a kernel setting for its lifetime and puts the old value back, however the test ends.
class SettingOverride {
public:
    explicit SettingOverride(const char* path)
        : path(path)
        , saved(readSetting(path))
    {
    }
    SettingOverride(const SettingOverride&) = delete;
    SettingOverride& operator=(const SettingOverride&) = delete;
    ~SettingOverride() { restore(); }

    // False when the setting cannot be read or written (not root, read-only /proc).
    bool usable() const { return geteuid() == 0 && saved && writeSetting(path, *saved); }
    bool set(long value) { return writeSetting(path, value); }
    void restore()
    {
        if (saved)
            writeSetting(path, *saved);
    }
    long original() const { return *saved; }

private:
    const char* path;
    std::optional<long> saved;
};

// The watches in use by every inotify instance this process can see (a lower bound for the
// user's count).
long visibleWatches()
{
    long count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* process = proc ? ::readdir(proc.get()) : nullptr) {
        const std::string fdinfo = std::string("/proc/") + process->d_name + "/fdinfo";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdinfo.c_str()), ::closedir);
        while (const dirent* fd = fds ? ::readdir(fds.get()) : nullptr) {
            std::ifstream in(fdinfo + "/" + fd->d_name);
            for (std::string line; std::getline(in, line);)
                count += line.rfind("inotify wd:", 0) == 0;
        }
    }
    return count;
}

// How many more watches the user may add now: adds watches to `folders` until the kernel refuses.
int watchHeadroom(const std::vector<std::string>& folders)
{
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return -1;
    int added = 0;
    for (const std::string& folder : folders) {
        if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE) < 0)
            break;
        ++added;
    }
    ::close(fd);
    return added;
}

class FileMonitorLimitsTest : public ::testing::Test {
protected:
    std::unique_ptr<KRFileMonitor> makeMonitor()
    {
        profile.setD_localDir(QString::fromStdString(folder.path()));
        return std::make_unique<KRFileMonitor>(profile, clock);
    }

    // Folders d0 ... d9 below the root, each with a folder "sub"; returns them all.
    std::vector<std::string> makeTree()
    {
        std::vector<std::string> folders;
        for (int i = 0; i < 10; ++i) {
            const std::string top = folder / ("d" + std::to_string(i));
            makeDirs(top + "/sub");
            folders.push_back(top);
            folders.push_back(top + "/sub");
        }
        return folders;
    }

    // Lowers the limit so that exactly `room` more watches fit: measures the room under a small
    // limit (watches of processes this test cannot see count too), then takes away the rest.
    // Empty when it worked, otherwise why not.
    std::string leaveRoomFor(SettingOverride& limit, const std::vector<std::string>& folders, int room)
    {
        const long trial = visibleWatches() + 8;
        if (!limit.set(trial))
            return "cannot write the limit";
        const int headroom = watchHeadroom(folders);
        if (headroom < room || headroom >= int(folders.size()))
            return "could not measure the free inotify watches (" + std::to_string(headroom) + ")";
        return limit.set(trial - headroom + room) ? std::string() : "cannot write the limit";
    }

    static std::vector<kestrune::test::LogRecord> warnings(const LogCapture& log)
    {
        std::vector<kestrune::test::LogRecord> found;
        for (const auto& record : log.records) {
            if (record.level >= rsync::LOG_WARNING)
                found.push_back(record);
        }
        return found;
    }

    TempDir folder { "kestrune-monitor" };
    KRProfile profile;
    FakeClock clock;
    RecordingRequester requester;
};

TEST_F(FileMonitorLimitsTest, FoldersBeyondTheWatchLimitAreScannedAndTheLimitIsLoggedOnce)
{
    SettingOverride limit(kMaxWatches);
    if (!limit.usable())
        GTEST_SKIP() << "needs root and a writable " << kMaxWatches;
    const std::vector<std::string> folders = makeTree();
    if (const std::string why = leaveRoomFor(limit, folders, 1); !why.empty())
        GTEST_SKIP() << why;

    LogCapture log(rsync::LOG_INFO);
    auto monitor = makeMonitor();
    monitor->start(&requester);
    limit.restore();
    ASSERT_TRUE(monitor->isWatching());

    // The root is watched; the folders below it are scanned, as the log says once.
    writeFile(folder / "top.txt", "x");
    writeFile(folder / "d3/sub/deep.txt", "x");
    writeFile(folder / "d7/moved.tmp", "x");
    ASSERT_EQ(::rename((folder / "d7/moved.tmp").c_str(), (folder / "d7/saved.txt").c_str()), 0);
    EXPECT_TRUE(spinUntil(
        [&] {
            const KRFileSet pending = monitor->pendingChanges();
            return pending.count("top.txt") && pending.count("d3/sub/deep.txt") && pending.count("d7/saved.txt");
        },
        15000))
        << "pending: " << monitor->pendingChanges().size();

    const auto logged = warnings(log);
    ASSERT_EQ(logged.size(), 1u);
    const std::string& text = logged[0].text;
    EXPECT_EQ(logged[0].category, "FILE_MONITOR");
    for (const std::string& part : { std::string("limit of inotify watches is reached"),
             std::string("20 of the 21 folders"), "starting with '" + folder.path() + "/d",
             std::string("scanned for changes instead"), std::string("changes there are seen within 2 seconds"),
             std::string("sudo sysctl fs.inotify.max_user_watches=524288"), std::string("/etc/sysctl.d/") })
        EXPECT_NE(text.find(part), std::string::npos) << part << " is missing in: " << text;

    // The scanned changes make one upload like any other.
    for (int second = 0; second < 4; ++second) {
        clock.advanceMillis(1000);
        monitor->checkLocalChanges();
    }
    ASSERT_EQ(requester.requests.size(), 1u);
    ASSERT_TRUE(requester.requests[0].has_value());
    EXPECT_TRUE(requester.requests[0]->count("d3/sub/deep.txt"));
    EXPECT_TRUE(requester.requests[0]->count("d7/saved.txt"));
}

TEST_F(FileMonitorLimitsTest, NewFoldersBelowScannedOnesAreFollowedAndBusyFoldersTakeWatches)
{
    SettingOverride limit(kMaxWatches);
    if (!limit.usable())
        GTEST_SKIP() << "needs root and a writable " << kMaxWatches;
    const std::vector<std::string> folders = makeTree();
    // The root and one folder below it.
    if (const std::string why = leaveRoomFor(limit, folders, 2); !why.empty())
        GTEST_SKIP() << why;

    LogCapture log(rsync::LOG_INFO);
    std::set<std::string> seen;
    KRInotifyFolderWatcher watcher(folder.path(), [&](const std::string& path) { seen.insert(path); });
    ASSERT_TRUE(watcher.start());
    const auto watched = std::find_if(folders.begin(), folders.end(), [&](auto& f) { return watcher.isWatched(f); });
    const auto scanned = std::find_if(folders.begin(), folders.end(), [&](auto& f) { return !watcher.isWatched(f); });
    ASSERT_NE(watched, folders.end());
    ASSERT_NE(scanned, folders.end());
    EXPECT_EQ(watcher.watchedFolders(), 2u);
    EXPECT_EQ(watcher.scannedFolders(), 19u);

    // While the limit holds, a tree made below a scanned folder is scanned too, and what it
    // already holds is reported.
    const std::string fresh = *scanned + "/new";
    makeDirs(fresh + "/deeper");
    writeFile(fresh + "/deeper/early.txt", "x");
    const bool early = spinUntil([&] { return seen.count(fresh + "/deeper/early.txt") == 1; }, 15000);
    const size_t scannedThen = watcher.scannedFolders();

    // The busy folder took the watch of the quiet one, which is scanned from then on.
    const bool moved = spinUntil([&] { return watcher.isWatched(*scanned); }, 3000) && !watcher.isWatched(*watched);
    writeFile(*watched + "/after.txt", "x");
    const bool quietSeen = spinUntil([&] { return seen.count(*watched + "/after.txt") == 1; }, 15000);
    const size_t watchedThen = watcher.watchedFolders();
    limit.restore();
    ASSERT_TRUE(early);
    EXPECT_EQ(scannedThen, 21u);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(quietSeen);
    EXPECT_EQ(watchedThen, 2u);
    writeFile(fresh + "/deeper/late.txt", "x");
    EXPECT_TRUE(spinUntil([&] { return seen.count(fresh + "/deeper/late.txt") == 1; }, 15000));

    // With watches free again, a scanned folder that changes takes a free one.
    const std::string last = folders.back();
    ASSERT_FALSE(watcher.isWatched(last));
    writeFile(last + "/first.txt", "x");
    ASSERT_TRUE(spinUntil([&] { return seen.count(last + "/first.txt") == 1; }, 15000));
    EXPECT_TRUE(spinUntil([&] { return watcher.isWatched(last); }, 3000));
    EXPECT_GE(watcher.watchedFolders(), 3u);

    EXPECT_EQ(warnings(log).size(), 1u) << "the limit is logged once, however many folders are scanned";
}

TEST_F(FileMonitorLimitsTest, QueueOverflowAsksForTheWholeFolderAndWatchesWhatWasMissed)
{
    SettingOverride queue(kMaxQueuedEvents);
    if (!queue.usable())
        GTEST_SKIP() << "needs root and a writable " << kMaxQueuedEvents;

    // The queue length is taken when the watcher starts.
    ASSERT_TRUE(queue.set(16));
    auto monitor = makeMonitor();
    monitor->start(&requester);
    queue.restore();
    ASSERT_TRUE(monitor->isWatching());

    for (int i = 0; i < 40; ++i)
        writeFile(folder / ("f" + std::to_string(i)), "x");
    makeDirs(folder / "late"); // its creation is lost with the overflow
    ASSERT_TRUE(spinUntil([&] { return monitor->pendingChanges().count("") == 1; }, 3000));

    writeFile(folder / "late/a.txt", "a");
    ASSERT_TRUE(spinUntil([&] { return monitor->pendingChanges().count("late/a.txt") == 1; }, 3000));

    for (int second = 0; second < 3; ++second) {
        clock.advanceMillis(1000);
        monitor->checkLocalChanges();
    }
    ASSERT_EQ(requester.requests.size(), 1u);
    EXPECT_FALSE(requester.requests[0].has_value()) << "expected an upload of the whole folder";
}

} // namespace
