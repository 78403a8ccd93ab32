// Scale against the real rsync daemon (CTest label "scale", left out of the default run; run them
// with ./scripts/test -L scale): a download and uploads of 100 000 files (as one list, and as a
// list per folder), a download of a million files (its memory against that of a tenth of them),
// and a download and an upload of a file larger than 4 GiB, whole and as a delta with changes past
// the 4 GiB mark (offsets beyond 2^32 and the wide length forms of both protocols). Every result is
// compared with its source, and each operation runs in a child process whose peak resident memory
// must stay bounded. The figures are printed as "SCALE ..." lines.
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrune::test::diffTrees;
using kestrune::test::LogCapture;
using kestrune::test::makeDirs;
using kestrune::test::snapshotTree;
using kestrune::test::SuiteDaemon;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

constexpr int64_t kTime = 1600000000;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
// Past 2^32 by a few mebibytes and an odd remainder.
constexpr int64_t kBigSize = (int64_t(1) << 32) + 3 * 1024 * 1024 + 4321;
constexpr int64_t kChunk = 4 * 1024 * 1024;
// What the client may hold at most: the file list of 100 000 entries, or the sums of a 4 GiB
// file's blocks, and its buffers. Neither comes near the size of the data.
constexpr long kManyFilesRssLimitKiB = 256 * 1024;
constexpr long kBigFileRssLimitKiB = 128 * 1024;
// The million-entry tree: ten top folders ("t0".."t9") of 1000 folders of 100 files, so that one
// top folder holds a tenth of it.
constexpr int kTops = 10;
constexpr int kFoldersPerTop = 1000;
constexpr int kFilesPerLeaf = 100;
constexpr int kMillion = kTops * kFoldersPerTop * kFilesPerLeaf;
// A download of ten times the entries may need at most this many times the memory the smaller
// one added to the program (the lists grow with the entries; buffers do not), and never less
// than the smaller one's floor: what a list that grew faster than its entries, or a second copy
// of it, would exceed.
constexpr long kGrowthFactorLimit = 12;
constexpr long kGrowthFloorKiB = 2 * 1024;

// Deterministic bytes for the big file: 64-bit xorshift, 8 bytes per step.
void fillChunk(char* buffer, int64_t length, uint64_t& state)
{
    for (int64_t i = 0; i < length; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(buffer + i, &state, static_cast<size_t>(std::min<int64_t>(8, length - i)));
    }
}

void writeBigFile(const std::string& path, int64_t size, uint64_t seed)
{
    fs::create_directories(fs::path(path).parent_path());
    std::vector<char> buffer(kChunk);
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << path;
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (int64_t done = 0; done < size; done += kChunk) {
        const int64_t n = std::min(kChunk, size - done);
        fillChunk(buffer.data(), n, state);
        ASSERT_EQ(std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out), static_cast<size_t>(n));
    }
    std::fclose(out);
}

// Overwrites `text` at `offset` and sets the modification time.
void patch(const std::string& path, int64_t offset, const std::string& text, int64_t mtime)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1) << path;
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
    ::close(fd);
    struct timespec times[2] = { { static_cast<time_t>(mtime), 0 }, { static_cast<time_t>(mtime), 0 } };
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Empty when both files hold the same bytes and modification time; else the first difference.
std::string compareFiles(const std::string& expected, const std::string& actual)
{
    struct stat a { };
    struct stat b { };
    if (::stat(expected.c_str(), &a) != 0 || ::stat(actual.c_str(), &b) != 0)
        return "missing file";
    if (a.st_size != b.st_size)
        return "size " + std::to_string(b.st_size) + " instead of " + std::to_string(a.st_size);
    if (a.st_mtime != b.st_mtime)
        return "mtime " + std::to_string(b.st_mtime) + " instead of " + std::to_string(a.st_mtime);
    FILE* x = std::fopen(expected.c_str(), "rb");
    FILE* y = std::fopen(actual.c_str(), "rb");
    std::vector<char> p(kChunk);
    std::vector<char> q(kChunk);
    std::string result;
    for (int64_t at = 0; result.empty();) {
        const size_t n = std::fread(p.data(), 1, p.size(), x);
        const size_t m = std::fread(q.data(), 1, q.size(), y);
        if (n != m || std::memcmp(p.data(), q.data(), n) != 0)
            result = "content differs in the 4 MiB from offset " + std::to_string(at);
        if (n == 0)
            break;
        at += static_cast<int64_t>(n);
    }
    std::fclose(x);
    std::fclose(y);
    return result;
}

// The million-entry tree's file at (top, folder, file): its path below the tree and its time. The
// files are empty: they hold no blocks, so writing and removing a million of them costs inodes
// only (blocks of a disk mounted with discard take minutes to give back).
std::string millionPath(int top, int folder, int file)
{
    char name[64];
    std::snprintf(name, sizeof name, "t%d/f%03d/e%02d", top, folder, file);
    return name;
}

int64_t millionTime(int top, int folder, int file)
{
    return kTime + (top * kFoldersPerTop + folder) % 977 + file;
}

// Writes the files of top folders [firstTop, lastTop] below root with one descriptor each.
void writeMillionTree(const std::string& root, int firstTop, int lastTop)
{
    for (int top = firstTop; top <= lastTop; ++top) {
        for (int folder = 0; folder < kFoldersPerTop; ++folder) {
            const std::string leaf = root + "/" + millionPath(top, folder, 0).substr(0, 7);
            makeDirs(leaf);
            for (int file = 0; file < kFilesPerLeaf; ++file) {
                const std::string path = root + "/" + millionPath(top, folder, file);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_NE(fd, -1) << path;
                const time_t when = static_cast<time_t>(millionTime(top, folder, file));
                const struct timespec times[2] = { { when, 0 }, { when, 0 } };
                ::futimens(fd, times);
                ::close(fd);
            }
        }
    }
}

// Empty when root holds exactly the files of top folders [firstTop, lastTop] (besides the
// client's work folder .kestrune), empty and with their time; otherwise the first difference.
// `prefix` ("t0/") is the path of root in the tree when root holds one top folder's contents.
// Walks the tree without keeping it: a map of a million entries would cost more than the run.
std::string checkMillionTree(const std::string& root, const std::string& prefix, int firstTop, int lastTop)
{
    int64_t files = 0;
    int64_t folders = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = prefix + it->path().lexically_relative(root).string();
        if (relative == prefix + ".kestrune") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            ++folders;
            continue;
        }
        int top = -1;
        int folder = -1;
        int file = -1;
        char tail = 0;
        if (!it->is_regular_file() || std::sscanf(relative.c_str(), "t%d/f%d/e%d%c", &top, &folder, &file, &tail) != 3
            || top < firstTop || top > lastTop || millionPath(top, folder, file) != relative)
            return "unexpected entry " + relative;
        struct stat info { };
        if (::stat(it->path().c_str(), &info) != 0 || info.st_size != 0
            || info.st_mtime != millionTime(top, folder, file))
            return "wrong size or time on " + relative;
        ++files;
    }
    const int tops = lastTop - firstTop + 1;
    const int64_t wantFolders = int64_t(tops) * kFoldersPerTop + (prefix.empty() ? tops : 0);
    if (files != int64_t(tops) * kFoldersPerTop * kFilesPerLeaf || folders != wantFolders)
        return std::to_string(files) + " files in " + std::to_string(folders) + " folders";
    return "";
}

// One engine operation in a child process, so that its peak resident memory is its own.
struct Transfer {
    std::string failure; // "CATEGORY: message", empty on success
    int files = -1;
    int64_t physical = 0;
    int64_t logical = 0;
    long peakKiB = 0;
    long startKiB = 0;
    double seconds = 0;
};

struct TransferReport {
    char failure[512];
    int files;
    int64_t physical;
    int64_t logical;
    long peakKiB;
    long startKiB;
};

Transfer transferInChild(
    const std::function<int(rsync::Client&, std::atomic<int64_t>*, std::atomic<int64_t>*)>& operation, int port,
    int protocol)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return Transfer { "pipe failed" };
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The child starts with the parent's pages, some of them freed but kept by malloc: they
        // go back to the system, and the peak restarts from what is left.
        ::malloc_trim(0);
        if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", clear);
            std::fclose(clear);
        }
        TransferReport report {};
        rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        report.startKiB = usage.ru_maxrss;
        std::atomic<int64_t> physical { 0 }, logical { 0 };
        try {
            LogCapture log(rsync::LOG_WARNING);
            rsync::SocketIO io;
            io.setConnectInfo("127.0.0.1", port, "", "", "files");
            std::atomic<int> cancel { 0 };
            rsync::Client client(&io, "rsync", protocol, &cancel);
            client.setQuiet(true);
            report.files = operation(client, &physical, &logical);
            io.close();
        } catch (const rsync::Exception& e) {
            std::snprintf(report.failure, sizeof report.failure, "%s: %s", e.category, e.message.c_str());
        }
        report.physical = physical;
        report.logical = logical;
        ::getrusage(RUSAGE_SELF, &usage);
        report.peakKiB = usage.ru_maxrss;
        (void)!::write(pipeFds[1], &report, sizeof report);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    TransferReport report {};
    const ssize_t got = ::read(pipeFds[0], &report, sizeof report);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Transfer run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != static_cast<ssize_t>(sizeof report) || !WIFEXITED(status))
        return Transfer { "the child process died (status " + std::to_string(status) + ")" };
    run.failure = report.failure;
    run.files = report.files;
    run.physical = report.physical;
    run.logical = report.logical;
    run.peakKiB = report.peakKiB;
    run.startKiB = report.startKiB;
    return run;
}

void printFigures(const std::string& what, int protocol, const Transfer& run)
{
    std::printf("SCALE %s (protocol %d): %.1f s, %d files, %lld bytes represented, %lld bytes on the wire, "
                "peak RSS %.1f MiB (%.1f MiB at the start)\n",
        what.c_str(), protocol, run.seconds, run.files, static_cast<long long>(run.logical),
        static_cast<long long>(run.physical), run.peakKiB / 1024.0, run.startKiB / 1024.0);
    std::fflush(stdout);
}

class Scale : public testing::Test {
protected:
    static void SetUpTestSuite() { daemon.start({ { "files" } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override { KESTRUNE_REQUIRE_SUITE_DAEMON(daemon); }

    void TearDown() override
    {
        if (daemon)
            fs::remove_all(daemon->modulePath("files") + "/" + remoteFolder);
    }

    // Mirrors the remote folder, or `below` inside it ("t0/"), into `local`.
    Transfer download(int protocol, const std::string& local, const std::string& below = "")
    {
        makeDirs(local + "/.kestrune");
        const std::string remote = remoteFolder + "/" + below;
        return transferInChild(
            [&](rsync::Client& client, std::atomic<int64_t>* physical, std::atomic<int64_t>* logical) {
                client.setStatistics(nullptr, physical, logical, nullptr);
                client.setDeleteMode(true);
                return client.download(
                    (local + "/").c_str(), remote.c_str(), (local + "/.kestrune/part").c_str(), nullptr);
            },
            daemon->port(), protocol);
    }

    Transfer upload(int protocol, const std::string& local, bool incremental = true)
    {
        const std::string remote = remoteFolder + "/";
        return transferInChild(
            [&](rsync::Client& client, std::atomic<int64_t>* physical, std::atomic<int64_t>* logical) {
                client.setStatistics(nullptr, physical, logical, nullptr);
                client.setDeleteMode(true);
                client.setIncrementalRecursion(incremental);
                return client.upload((local + "/").c_str(), remote.c_str(), nullptr);
            },
            daemon->port(), protocol);
    }

    std::string remotePath() const { return daemon->modulePath("files") + "/" + remoteFolder; }

    static SuiteDaemon daemon;
    std::string remoteFolder = "scale";
};

SuiteDaemon Scale::daemon;

TEST_F(Scale, HundredThousandFilesDownloadAndUpload)
{
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file) {
            char name[64];
            std::snprintf(name, sizeof name, "/d%03d/file-%04d.txt", folder, file);
            writeFile(remotePath() + name, "content of " + std::string(name) + "\n", kTime + file);
        }
    }
    TempDir work("kestrune-scale");
    const std::string local = work.path() + "/local";

    const Transfer down = download(30, local);
    printFigures("download of 100000 files", 30, down);
    ASSERT_EQ(down.failure, "");
    EXPECT_EQ(down.files, kFolders * kFilesPerFolder);
    EXPECT_LT(down.peakKiB, kManyFilesRssLimitKiB);
    EXPECT_EQ(diffTrees(snapshotTree(remotePath()), snapshotTree(local)), "");

    const Transfer again = download(30, local);
    printFigures("second download of 100000 files (nothing changed)", 30, again);
    ASSERT_EQ(again.failure, "");
    EXPECT_EQ(again.files, 0);

    // The same tree goes up into an empty folder of the module: as one list, and at protocol 30
    // also a list per folder.
    const struct {
        int protocol;
        bool incremental;
        const char* what;
    } uploads[] = {
        { 29, false, "upload of 100000 files" },
        { 30, false, "upload of 100000 files as one list" },
        { 30, true, "upload of 100000 files, a list per folder" },
    };
    for (const auto& u : uploads) {
        SCOPED_TRACE(u.what);
        fs::remove_all(remotePath());
        makeDirs(remotePath());
        const Transfer up = upload(u.protocol, local, u.incremental);
        printFigures(u.what, u.protocol, up);
        ASSERT_EQ(up.failure, "");
        EXPECT_EQ(up.files, kFolders * kFilesPerFolder);
        EXPECT_LT(up.peakKiB, kManyFilesRssLimitKiB);
        EXPECT_EQ(diffTrees(snapshotTree(local), snapshotTree(remotePath())), "");
    }
}

// A million files in 11 000 folders: a tenth of the tree, then all of it, then all of it again
// with nothing changed. The memory the whole tree adds to the program may grow with the entries,
// not faster.
TEST_F(Scale, MillionEntryTreeDownload)
{
    writeMillionTree(remotePath(), 0, kTops - 1);
    TempDir work("kestrune-scale");
    const std::string tenth = work.path() + "/tenth";
    const std::string local = work.path() + "/local";

    const Transfer small = download(30, tenth, "t0/");
    printFigures("download of 100000 files in 1000 folders", 30, small);
    ASSERT_EQ(small.failure, "");
    EXPECT_EQ(small.files, kMillion / kTops);
    EXPECT_EQ(checkMillionTree(tenth, "t0/", 0, 0), "");
    fs::remove_all(tenth);

    const Transfer whole = download(30, local);
    printFigures("download of 1000000 files in 10010 folders", 30, whole);
    ASSERT_EQ(whole.failure, "");
    EXPECT_EQ(whole.files, kMillion);
    EXPECT_EQ(checkMillionTree(local, "", 0, kTops - 1), "");

    const long smallGrowth = std::max(small.peakKiB - small.startKiB, kGrowthFloorKiB);
    const long wholeGrowth = whole.peakKiB - whole.startKiB;
    std::printf("SCALE memory added by the tree: %ld KiB for 100000 entries, %ld KiB for 1000000 (%.1f bytes an "
                "entry)\n",
        small.peakKiB - small.startKiB, wholeGrowth, wholeGrowth * 1024.0 / kMillion);
    EXPECT_LE(wholeGrowth, kGrowthFactorLimit * smallGrowth)
        << "ten times the entries took " << wholeGrowth << " KiB against " << smallGrowth << " KiB";

    const Transfer again = download(30, local);
    printFigures("second download of 1000000 files (nothing changed)", 30, again);
    ASSERT_EQ(again.failure, "");
    EXPECT_EQ(again.files, 0);
    EXPECT_LE(again.peakKiB - again.startKiB, kGrowthFactorLimit * smallGrowth);
}

// The remote file arrives whole under protocol 29 (its size in the long form with the -1
// marker), then changes past 4 GiB come as a delta under protocol 30, built from blocks of the
// local copy at offsets beyond 2^32.
TEST_F(Scale, FileLargerThanFourGiBDownload)
{
    const std::string remoteFile = remotePath() + "/big.bin";
    writeBigFile(remoteFile, kBigSize, 1);
    patch(remoteFile, 0, "start", kTime);
    TempDir work("kestrune-scale");
    const std::string local = work.path() + "/local";

    const Transfer whole = download(29, local);
    printFigures("download of a " + std::to_string(kBigSize) + "-byte file", 29, whole);
    ASSERT_EQ(whole.failure, "");
    EXPECT_EQ(whole.files, 1);
    EXPECT_EQ(whole.logical, kBigSize);
    EXPECT_LT(whole.peakKiB, kBigFileRssLimitKiB);
    EXPECT_EQ(compareFiles(remoteFile, local + "/big.bin"), "");

    for (int64_t at : { int64_t(1000), (int64_t(1) << 32) + 5000, kBigSize - 100 })
        patch(remoteFile, at, "changed on the server at " + std::to_string(at), kTime + 100);
    const Transfer delta = download(30, local);
    printFigures("delta download of the same file, changed past 4 GiB", 30, delta);
    ASSERT_EQ(delta.failure, "");
    EXPECT_EQ(delta.files, 1);
    EXPECT_EQ(delta.logical, kBigSize);
    EXPECT_LT(delta.physical, 16 * 1024 * 1024) << "the unchanged blocks come from the local copy";
    EXPECT_LT(delta.peakKiB, kBigFileRssLimitKiB);
    EXPECT_EQ(compareFiles(remoteFile, local + "/big.bin"), "");
}

// The local file goes up whole under protocol 30, then changes past 4 GiB go up as a delta
// under protocol 29 against the server's sums of blocks beyond 2^32.
TEST_F(Scale, FileLargerThanFourGiBUpload)
{
    TempDir work("kestrune-scale");
    const std::string local = work.path() + "/local";
    const std::string localFile = local + "/big.bin";
    writeBigFile(localFile, kBigSize, 2);
    patch(localFile, 0, "start", kTime);
    makeDirs(remotePath());

    const Transfer whole = upload(30, local);
    printFigures("upload of a " + std::to_string(kBigSize) + "-byte file", 30, whole);
    ASSERT_EQ(whole.failure, "");
    EXPECT_EQ(whole.files, 1);
    EXPECT_EQ(whole.logical, kBigSize);
    EXPECT_LT(whole.peakKiB, kBigFileRssLimitKiB);
    EXPECT_EQ(compareFiles(localFile, remotePath() + "/big.bin"), "");

    for (int64_t at : { int64_t(2000), (int64_t(1) << 32) + 7000, kBigSize - 50 })
        patch(localFile, at, "changed locally at " + std::to_string(at), kTime + 200);
    const Transfer delta = upload(29, local);
    printFigures("delta upload of the same file, changed past 4 GiB", 29, delta);
    ASSERT_EQ(delta.failure, "");
    EXPECT_EQ(delta.files, 1);
    EXPECT_EQ(delta.logical, kBigSize);
    EXPECT_LT(delta.physical, 16 * 1024 * 1024) << "the unchanged blocks are references to the server's copy";
    EXPECT_LT(delta.peakKiB, kBigFileRssLimitKiB);
    EXPECT_EQ(compareFiles(localFile, remotePath() + "/big.bin"), "");
}

} // namespace
