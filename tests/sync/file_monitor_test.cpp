// The folder monitor: which changes it admits, when it asks for an upload and what the request
// carries (with a fake clock), and the real inotify watcher on a temporary folder.
#include "profiles/profile.h"
#include "support/log_capture.h"
#include "support/scripted_io.h"
#include "support/tree.h"
#include "sync/file_monitor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace {

using kestrune::test::FakeClock;
using kestrune::test::LogCapture;
using kestrune::test::LogRecord;
using kestrune::test::makeDirs;
using kestrune::test::makeSymlink;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

// What a test keeps of one request, held by value so that it can still be compared after perform()
// has returned and the monitor has cleared its pending changes.
struct Request {
    KROrder order;
    KRProfile* profile;
    std::optional<KRFileSet> files; // none: the whole folder
    bool isManual;
    int delay;
};

// Records requests and carries out none of them, so a test can count what the monitor asked for
// and no transfer changes the folder in between.
class RecordingRequester : public KRTaskRequester {
public:
    void perform(KRTaskRequest r) override
    {
        // A missing set must stay distinct from an empty one: none means the whole folder, while
        // an empty set would name no file at all.
        requests.push_back(
            { r.order, r.profile, r.files ? std::optional(*r.files) : std::nullopt, r.isManual, r.delay });
    }

    std::vector<Request> requests;
};

// Runs the event loop until `done` holds or `timeoutMs` passes; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // processEvents() returns as soon as nothing is pending, so this polls instead of sleeping.
    // The 20 ms cap ends a pass that keeps finding events, so that the condition and the deadline
    // are looked at again.
    while (!done() && elapsed.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more so that a condition met during the last pass counts even when the deadline
    // has gone by meanwhile.
    return done();
}

// Keeps the event loop turning for the full time, since the condition cannot hold. Used to let
// watcher events arrive, and to show that no further request follows.
void spinFor(int ms)
{
    spinUntil([] { return false; }, ms);
}

// The monitor works with the fixture's own profile, clock and requester. Tests hold the monitor in
// a local variable, so it is destroyed before these members and before the temporary folder is
// removed.
class FileMonitorTest : public ::testing::Test {
protected:
    // Fills the profile before the monitor is built and started. Without `useClock` the monitor
    // runs on the fake clock, where time stands still until a test advances it; tests that wait
    // for real events pass the system clock.
    std::unique_ptr<KRFileMonitor> startMonitor(
        const QString& includes = QString(), const QString& excludes = QString(), rsync::Clock* useClock = nullptr)
    {
        profile.setD_localDir(QString::fromStdString(folder.path()));
        profile.setD_includePatterns(includes);
        profile.setD_excludePatterns(excludes);
        // Both branches name an existing clock, so the monitor is given that very object and sees
        // later advances of the fake one.
        auto monitor = std::make_unique<KRFileMonitor>(profile, useClock ? *useClock : clock);
        monitor->start(&requester);
        return monitor;
    }

    // Gives the absolute path that addModifiedPath() is called with. It decodes `rel` as UTF-8, so
    // it does not suit names that are other bytes; the path need not exist.
    QString pathOf(const std::string& rel) const { return QString::fromStdString(folder / rel); }

    // Advances the fake clock a second at a time, checking after each step.
    void tick(KRFileMonitor& monitor, int seconds = 1)
    {
        // Stepping by single seconds matters: one big jump would check once and hide a request
        // that came too early. The clock moves before the check, so after tick(3) a change made
        // just before has been quiet for 3 seconds.
        for (int i = 0; i < seconds; ++i) {
            clock.advanceMillis(1000);
            monitor.checkLocalChanges();
        }
    }

    TempDir folder { "kestrune-monitor" };
    KRProfile profile;
    FakeClock clock;
    RecordingRequester requester;
};

TEST_F(FileMonitorTest, AdmitsWhatThePatternsLetThrough)
{
    struct Case {
        const char* includes;
        const char* excludes;
        const char* rel;
        bool admitted;
    };
    // None of these paths exists on disk; the decision rests on the name alone. In the last rows
    // the text splits into "*.tmp", "*.log" and "/cache". The slash ties the last one to the root,
    // so "cache/z" is refused and "x/cache/z" is admitted.
    const Case cases[] = {
        { "", "", "notes.txt", true },
        // The work folder, at the top only.
        { "", "", ".kestrune", false },
        { "", "", ".kestrune/part/a", false },
        { "", "", "sub/.kestrune/a", true },
        // Includes match partially: the folders on the way count.
        { "/Documents", "", "Documents/a.txt", true },
        { "/Documents", "", "Documents", true },
        { "/Documents", "", "Music/a.mp3", false },
        { "/Documents/Work", "", "Documents/Play/a.txt", false },
        { "*.txt", "", "a/b/c.txt", true },
        { "*.txt", "", "a/b/c.md", false },
        // An unanchored exclude hits any whole component and everything below it.
        { "", ".git", "repo/.git/objects/ab", false },
        { "", ".git", ".git", false },
        { "", ".git", "repo/.gitignore", true },
        { "", "*.o", "src/x.o", false },
        { "", "/build", "build/x.o", false },
        { "", "/build", "src/build/x.o", true },
        { "/Documents", "*.bak", "Documents/a.bak", false },
        // Blank, tab, ";" and "," separate; empty pieces are dropped.
        { " /Documents,/Music ", "", "Music/a.mp3", true },
        { "", "*.tmp;\t*.log,, /cache ", "a.tmp", false },
        { "", "*.tmp;\t*.log,, /cache ", "x/y.log", false },
        { "", "*.tmp;\t*.log,, /cache ", "cache/z", false },
        { "", "*.tmp;\t*.log,, /cache ", "x/cache/z", true },
    };
    clock.advanceMillis(5000);
    // Change times are the clock's seconds less a fixed offset. Nothing moves the fake clock
    // inside the loop, so one value serves all the rows.
    const int64_t expectedTime = clock.nowSeconds() - 978307200;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("includes '") + c.includes + "' excludes '" + c.excludes + "' path " + c.rel);
        // A new monitor for each row, so that neither pending names nor times carry over from the
        // row before.
        auto monitor = startMonitor(c.includes, c.excludes);
        monitor->addModifiedPath(pathOf(c.rel));
        // A refused path must leave no trace: a time set without a pending name would start the
        // quiet period for nothing.
        EXPECT_EQ(monitor->pendingChanges(), c.admitted ? KRFileSet { c.rel } : KRFileSet {});
        EXPECT_EQ(monitor->firstChangeTime(), c.admitted ? expectedTime : 0);
        EXPECT_EQ(monitor->lastChangeTime(), c.admitted ? expectedTime : 0);
    }
}

TEST_F(FileMonitorTest, LogsStartStopAndEveryChangeButTheRootItself)
{
    LogCapture log(rsync::LOG_TRACE);
    // The trailing slash is the point here and the reason startMonitor() is not used: rootDir()
    // must come back without it.
    profile.setD_localDir(QString::fromStdString(folder.path() + "/"));
    auto monitor = std::make_unique<KRFileMonitor>(profile, clock);
    monitor->start(&requester);
    EXPECT_TRUE(monitor->isWatching());
    EXPECT_EQ(monitor->rootDir().toStdString(), folder.path());

    // The root has no name relative to itself, and the expected log holds no record for it. The
    // next path lies in the work folder: it would not be admitted, yet it is traced.
    monitor->addModifiedPath(QString::fromStdString(folder.path()));
    monitor->addModifiedPath(pathOf(".kestrune/part"));
    monitor->stop();
    // Stopping again, and then destroying the stopped monitor, must not log a second "Stopped"
    // record.
    monitor->stop();
    monitor.reset();

    const std::vector<LogRecord> expected = {
        { "FILE_MONITOR", rsync::LOG_INFO, "Monitoring the directory '" + folder.path() + "'" },
        { "FILE_MONITOR", rsync::LOG_TRACE, ".kestrune/part changed" },
        { "FILE_MONITOR", rsync::LOG_INFO, "Stopped monitoring the directory '" + folder.path() + "'" },
    };
    EXPECT_EQ(log.records, expected);
}

TEST_F(FileMonitorTest, MissingFolderIsReportedAndChangesStillCount)
{
    LogCapture log(rsync::LOG_INFO);
    profile.setD_localDir(pathOf("missing"));
    // Built by hand because startMonitor() would point the profile at the folder that exists.
    KRFileMonitor monitor(profile, clock);
    monitor.start(&requester);

    EXPECT_FALSE(monitor.isWatching());
    ASSERT_FALSE(log.records.empty());
    // Just the last record is compared, which leaves room for others logged before it.
    EXPECT_EQ(log.records.back(),
        (LogRecord {
            "FILE_MONITOR", rsync::LOG_INFO, "Failed to monitor the directory '" + folder / "missing" + "'" }));
    // Names are relative to the monitored root, here "missing", so the request carries "a.txt".
    monitor.addModifiedPath(pathOf("missing/a.txt"));
    tick(monitor, 3);
    ASSERT_EQ(requester.requests.size(), 1u);
    EXPECT_EQ(requester.requests[0].files, KRFileSet { "a.txt" });
}

TEST_F(FileMonitorTest, AsksOnceTheChangesHaveBeenQuietForThreeSeconds)
{
    auto monitor = startMonitor();
    monitor->addModifiedPath(pathOf("a.txt"));
    const int64_t first = monitor->firstChangeTime();
    monitor->checkLocalChanges();
    tick(*monitor, 2);
    // Counted from the first change, this is second 2. The checks at seconds 3 and 4 find too
    // short a quiet time, and the one at second 5 sends both names. The first change time stays at
    // 0 throughout.
    monitor->addModifiedPath(pathOf("b.txt")); // the quiet period starts again
    tick(*monitor, 2);
    EXPECT_TRUE(requester.requests.empty());
    EXPECT_EQ(monitor->firstChangeTime(), first);

    tick(*monitor);
    ASSERT_EQ(requester.requests.size(), 1u);
    const Request& request = requester.requests[0];
    EXPECT_EQ(request.order, KROrder::Upload);
    EXPECT_EQ(request.profile, &profile);
    EXPECT_EQ(request.files, (KRFileSet { "a.txt", "b.txt" }));
    EXPECT_FALSE(request.isManual);
    EXPECT_EQ(request.delay, 0);
    EXPECT_TRUE(monitor->pendingChanges().empty());
    EXPECT_EQ(monitor->firstChangeTime(), 0);
    // Sending clears the first change time but leaves the last one standing, at the time of b.txt.
    EXPECT_EQ(monitor->lastChangeTime(), first + 2);

    tick(*monitor, 10);
    EXPECT_EQ(requester.requests.size(), 1u);
}

TEST_F(FileMonitorTest, FolderThatNeverSettlesIsSentEveryMinute)
{
    auto monitor = startMonitor();
    std::vector<int> requestSeconds;
    // A copy that writes every second for a little over two minutes, then stops.
    for (int second = 0; second < 135; ++second) {
        // Changes come at seconds 0 to 124. The batch begun at 0 goes at 60, the one begun at 61
        // goes at 121. The last begins at 122, ends with the change at 124 and goes after three
        // quiet seconds, at 127.
        if (second < 125)
            monitor->addModifiedPath(pathOf("big.iso"));
        // Checked after the change of the same second, so the change at second 60 still belongs to
        // the first request and the next batch starts at 61.
        monitor->checkLocalChanges();
        if (requester.requests.size() > requestSeconds.size())
            requestSeconds.push_back(second);
        clock.advanceMillis(1000);
    }
    EXPECT_EQ(requestSeconds, (std::vector<int> { 60, 121, 127 }));
    for (const Request& request : requester.requests)
        EXPECT_EQ(request.files, KRFileSet { "big.iso" });
}

TEST_F(FileMonitorTest, RescanWaitsForAnAdmittedChangeThenAsksForTheWholeFolder)
{
    auto monitor = startMonitor();
    // An empty path stands for a rescan and is kept as the name "". By itself it starts no quiet
    // period, and neither does the refused path after it, so even 100 seconds bring no request.
    monitor->addModifiedPath(QString());
    monitor->addModifiedPath(pathOf(".kestrune/part"));
    tick(*monitor, 100);
    EXPECT_TRUE(requester.requests.empty());
    EXPECT_EQ(monitor->pendingChanges(), KRFileSet { "" });

    monitor->addModifiedPath(pathOf("a.txt"));
    tick(*monitor, 3);
    ASSERT_EQ(requester.requests.size(), 1u);
    EXPECT_EQ(requester.requests[0].order, KROrder::Upload);
    // The rescan mark outweighs the names: a.txt sets off the request but is not listed, as the
    // whole folder includes it.
    EXPECT_FALSE(requester.requests[0].files.has_value());
    EXPECT_TRUE(monitor->pendingChanges().empty());
}

TEST_F(FileMonitorTest, ExistingFoldersAreLeftOutOfTheRequest)
{
    makeDirs(folder / "empty");
    makeDirs(folder / "target");
    writeFile(folder / "kept.txt", "x");
    makeSymlink(folder / "link", "target");
    auto monitor = startMonitor();

    // A new empty folder alone: admitted, but nothing to send.
    monitor->addModifiedPath(pathOf("empty"));
    EXPECT_NE(monitor->firstChangeTime(), 0);
    tick(*monitor, 3);
    EXPECT_TRUE(requester.requests.empty());
    // The batch is dropped although no request was made; otherwise the folder would be looked at
    // again on later checks.
    EXPECT_TRUE(monitor->pendingChanges().empty());
    EXPECT_EQ(monitor->firstChangeTime(), 0);

    // Files, links (even to folders) and paths that are gone (deleted files) stay.
    for (const char* rel : { "empty", "target", "kept.txt", "link", "deleted.txt", "deleted-folder" })
        monitor->addModifiedPath(pathOf(rel));
    tick(*monitor, 3);
    ASSERT_EQ(requester.requests.size(), 1u);
    EXPECT_EQ(requester.requests[0].files, (KRFileSet { "deleted-folder", "deleted.txt", "kept.txt", "link" }));
}

// The real watcher with the real clock: events come within about a second, and the request
// 3 quiet seconds after the last one.
TEST_F(FileMonitorTest, SavingOneFileAsksOnceForThatFile)
{
    // Nothing here calls checkLocalChanges(): the monitor's own checks run from the event loop, so
    // the test must keep it turning.
    auto monitor = startMonitor(QString(), QString(), &rsync::Clock::system());
    ASSERT_TRUE(monitor->isWatching());
    QElapsedTimer elapsed;
    elapsed.start();
    writeFile(folder / "a.txt", "hello");

    ASSERT_TRUE(spinUntil([&] { return !requester.requests.empty(); }, 8000));
    // Less than the nominal 3 seconds because change times count in seconds: a change at 10.9 may
    // count as 10 and be due at 13.0, just 2.1 seconds later.
    EXPECT_GE(elapsed.elapsed(), 2000);
    EXPECT_EQ(requester.requests[0].files, KRFileSet { "a.txt" });
    spinFor(1500);
    EXPECT_EQ(requester.requests.size(), 1u);
}

// Names are bytes that need not be UTF-8; the request carries them as stored, so the upload finds
// the files, and the trace record shows them escaped.
TEST_F(FileMonitorTest, ReportsNamesByteForByteAsTheyAreStored)
{
    LogCapture log(rsync::LOG_TRACE);
    // A lone E9 byte is not valid UTF-8, and the other name writes its accents as separate
    // combining characters. Decoding the first or normalizing the second would give a name that is
    // not on disk.
    const std::string latin1 = "caf\xE9.txt";
    const std::string decomposed = "Re\xCC\x81sume\xCC\x81/notes.txt";
    makeDirs(folder / "Re\xCC\x81sume\xCC\x81");
    auto monitor = startMonitor(QString(), QString(), &rsync::Clock::system());
    ASSERT_TRUE(monitor->isWatching());
    writeFile(folder / latin1, "latin-1");
    writeFile(folder / decomposed, "decomposed");

    ASSERT_TRUE(spinUntil([&] { return !requester.requests.empty(); }, 8000));
    EXPECT_EQ(requester.requests[0].files, (KRFileSet { decomposed, latin1 }));
    EXPECT_NE(std::find(log.records.begin(), log.records.end(),
                  LogRecord { "FILE_MONITOR", rsync::LOG_TRACE, "caf\\xE9.txt changed" }),
        log.records.end());
}

TEST_F(FileMonitorTest, FollowsFoldersAsTheyAppearMoveAndGo)
{
    TempDir outside { "kestrune-outside" };
    // These exist before the monitor starts, so their later removal is a change to a known entry.
    // Both temporary folders lie under the system's temp folder, which lets rename() move trees
    // between them.
    writeFile(folder / "old.txt", "old");
    writeFile(folder / "gone/x.txt", "x");
    writeFile(outside / "incoming/f.txt", "f");
    writeFile(outside / "incoming/nested/g.txt", "g");
    auto monitor = startMonitor(QString(), QString(), &rsync::Clock::system());
    ASSERT_TRUE(monitor->isWatching());

    // A burst of writes, a folder tree made and filled at once, one moved in with files inside,
    // one moved away and written to there, a deletion, and the work folder.
    for (int round = 0; round < 4; ++round) {
        // Four rounds take about 600 ms, well within the quiet period, so the burst ends up in one
        // request with each name once.
        writeFile(folder / "a.txt", std::string(round + 1, 'a'));
        writeFile(folder / "b.txt", std::string(round + 1, 'b'));
        spinFor(150);
    }
    makeDirs(folder / "sub/deeper");
    // Written right after its folder was made, possibly before a watch was in place there, so the
    // monitor has to look into new folders for what they already hold.
    writeFile(folder / "sub/deeper/new.txt", "new");
    ASSERT_EQ(std::rename((outside / "incoming").c_str(), (folder / "moved").c_str()), 0);
    ASSERT_EQ(std::rename((folder / "gone").c_str(), (outside / "gone").c_str()), 0);
    // Written after the folder has left the tree: a watch still followed under the old name would
    // report "gone/y.txt", which the expected set does not have.
    writeFile(outside / "gone/y.txt", "y");
    ASSERT_EQ(std::remove((folder / "old.txt").c_str()), 0);
    writeFile(folder / ".kestrune/part/tmp", "part");
    spinFor(300);
    // The new folders are watched by now.
    writeFile(folder / "sub/deeper/later.txt", "later");
    writeFile(folder / "moved/nested/later.txt", "later");
    writeFile(folder / ".kestrune/part/tmp2", "part");

    ASSERT_TRUE(spinUntil([&] { return !requester.requests.empty(); }, 8000));
    spinFor(1000);
    ASSERT_EQ(requester.requests.size(), 1u);
    // The new folders themselves are missing because existing folders are left out. "gone" is
    // listed as a path that no longer exists, and stands for x.txt inside it too.
    const KRFileSet expected { "a.txt", "b.txt", "gone", "moved/f.txt", "moved/nested/g.txt", "moved/nested/later.txt",
        "old.txt", "sub/deeper/later.txt", "sub/deeper/new.txt" };
    EXPECT_EQ(requester.requests[0].files, expected);
}

} // namespace
