// The folder monitor at the kernel's inotify limits: a watch limit reached while the tree is
// walked, and an event queue that overflows. Both lower a system-wide setting for a moment, so
// they need root, run alone (RUN_SERIAL), and put the setting back whatever happens.
#include "profiles/profile.h"
#include "support/log_capture.h"
#include "support/scripted_io.h"
#include "support/tree.h"
#include "sync/file_monitor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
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

    TempDir folder { "kestrune-monitor" };
    KRProfile profile;
    FakeClock clock;
    RecordingRequester requester;
};

TEST_F(FileMonitorLimitsTest, WatchLimitIsReportedOnceAndTheRestStaysWatched)
{
    SettingOverride limit(kMaxWatches);
    if (!limit.usable())
        GTEST_SKIP() << "needs root and a writable " << kMaxWatches;

    std::vector<std::string> folders;
    for (int i = 0; i < 10; ++i) {
        makeDirs(folder / ("d" + std::to_string(i) + "/sub"));
        folders.push_back(folder / ("d" + std::to_string(i)));
        folders.push_back(folder / ("d" + std::to_string(i) + "/sub"));
    }
    // Leave room for exactly one more watch, the root's: measure the room under a small limit
    // (watches of processes this test cannot see count too), then take away all but one.
    const long trial = visibleWatches() + 8;
    ASSERT_TRUE(limit.set(trial));
    const int headroom = watchHeadroom(folders);
    if (headroom < 1 || headroom >= int(folders.size()))
        GTEST_SKIP() << "could not measure the free inotify watches (" << headroom << ")";
    ASSERT_TRUE(limit.set(trial - headroom + 1));

    LogCapture log(rsync::LOG_INFO);
    auto monitor = makeMonitor();
    monitor->start(&requester);
    limit.restore();

    ASSERT_TRUE(monitor->isWatching());
    int warnings = 0;
    for (const auto& record : log.records) {
        if (record.level != rsync::LOG_WARNING)
            continue;
        ++warnings;
        EXPECT_EQ(record.category, "FILE_MONITOR");
        EXPECT_NE(record.text.find("limit of inotify watches is reached"), std::string::npos) << record;
        EXPECT_NE(record.text.find("'" + folder.path() + "/d"), std::string::npos) << record;
        EXPECT_NE(record.text.find("sysctl fs.inotify.max_user_watches=524288"), std::string::npos) << record;
    }
    EXPECT_EQ(warnings, 1);

    // The root is still watched.
    writeFile(folder / "top.txt", "x");
    EXPECT_TRUE(spinUntil([&] { return monitor->pendingChanges().count("top.txt") == 1; }, 3000));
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
