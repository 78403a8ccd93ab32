// A server that stops answering: the rsync daemon's connection processes are stopped with
// SIGSTOP in the middle of a download (the client waits to read) and of an upload (the client
// waits to write). A cancel request during the stall ends the operation within a second or two;
// without one the stall rules end it. The two minutes of the stall run on a clock that goes 60
// times faster than real time; the rules themselves are covered by the stream's unit tests.
#include "rsync/clock.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrune::test::LogCapture;
using kestrune::test::makeDirs;
using kestrune::test::randomBytes;
using kestrune::test::RsyncDaemon;
using kestrune::test::SuiteDaemon;
using kestrune::test::TempDir;
using kestrune::test::writeFile;
using SteadyClock = std::chrono::steady_clock;

// Larger than every socket buffer on the way, so that a stopped server blocks the client.
constexpr size_t kFileSize = 48 * 1024 * 1024;
constexpr int kSpeedUp = 60;

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Real time, kSpeedUp times faster; sleeps are real.
class FastClock : public rsync::Clock {
public:
    int64_t nowMicros() override
    {
        const auto real = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
        return kBase + real * kSpeedUp;
    }
    void sleepMillis(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    static constexpr int64_t kBase = 1700000000LL * 1000000;
    SteadyClock::time_point start = SteadyClock::now();
};

// The processes the daemon forked for connections: its process group without itself.
std::vector<pid_t> connectionProcesses(const RsyncDaemon& daemon)
{
    pid_t leader = 0;
    std::ifstream(daemon.root() + "/rsyncd.pid") >> leader;
    std::vector<pid_t> found;
    if (leader <= 0)
        return found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid pgrp ...; comm may hold blanks, so parse after the last ")".
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t group = 0;
        rest >> state >> parent >> group;
        const pid_t pid = std::stoi(name);
        if (group == leader && pid != leader)
            found.push_back(pid);
    }
    return found;
}

// Stops the daemon's connection processes and lets them go on again at the end of the scope.
class StoppedServer {
public:
    explicit StoppedServer(const RsyncDaemon& daemon)
        : daemon(daemon)
    {
    }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;
    ~StoppedServer()
    {
        for (pid_t pid : stopped)
            ::kill(pid, SIGCONT);
    }

    // Called on the engine's thread at the chosen moment.
    void stop()
    {
        if (!stopped.empty())
            return;
        stopped = connectionProcesses(daemon);
        for (pid_t pid : stopped)
            ::kill(pid, SIGSTOP);
        stoppedAt = SteadyClock::now();
        done = true;
    }

    std::atomic<bool> done { false };
    SteadyClock::time_point stoppedAt;
    std::vector<pid_t> stopped;

private:
    const RsyncDaemon& daemon;
};

// Stops the server when the download has sent its requests.
struct StopAtDownloadStart {
    void onStatus(const char* text)
    {
        if (std::string(text) == "Download starting...")
            server->stop();
    }
    StoppedServer* server;
};

// Hands the upload the file's bytes and stops the server once data flows.
struct StopDuringUploadData {
    int read(int, char* buffer, int length)
    {
        server->stop();
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(length));
        return n < 0 ? 0 : static_cast<int>(n);
    }
    StoppedServer* server;
    int fd;
};

enum class Operation { Download, Upload };
enum class Ending { Cancel, StallRules };

class StoppedServerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { daemon.start({ { "files" } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override { KESTRUNE_REQUIRE_SUITE_DAEMON(daemon); }

    static SuiteDaemon daemon;
};

SuiteDaemon StoppedServerTest::daemon;

TEST_F(StoppedServerTest, CancelOrTheStallRulesEndTheOperation)
{
    struct Case {
        Operation operation;
        Ending ending;
        const char* category;
        const char* text;
    };
    const Case cases[] = {
        { Operation::Download, Ending::Cancel, "RSYNC_CANCEL", "The operation was cancelled by user" },
        { Operation::Upload, Ending::Cancel, "RSYNC_CANCEL", "The operation was cancelled by user" },
        { Operation::Download, Ending::StallRules, "STREAM_TIMEOUT",
            "The rsync channel has been blocked for more than 120 seconds (read" },
        { Operation::Upload, Ending::StallRules, "STREAM_TIMEOUT",
            "The rsync channel has been blocked for more than 120 seconds (writeAll" },
    };
    const std::string content = randomBytes(kFileSize, 7);
    for (const Case& c : cases) {
        const bool download = c.operation == Operation::Download;
        SCOPED_TRACE(std::string(download ? "download" : "upload") + (c.ending == Ending::Cancel ? ", cancel" : ""));
        const std::string remote = daemon->modulePath("files") + "/stalled";
        fs::remove_all(remote);
        TempDir work("kestrune-stall");
        const std::string local = work.path() + "/local";
        makeDirs(local + "/.kestrune");
        writeFile((download ? remote : local) + "/big.bin", content);
        if (!download)
            makeDirs(remote);

        StoppedServer server(*daemon);
        LogCapture log;
        rsync::SocketIO io;
        io.setConnectInfo("127.0.0.1", daemon->port(), "", "", "files");
        std::atomic<int> cancelFlag { 0 };
        rsync::Client client(&io, "rsync", 30, &cancelFlag);
        FastClock fastClock;
        if (c.ending == Ending::StallRules)
            client.getStream().setClock(&fastClock);
        StopAtDownloadStart atStart { &server };
        const int fd = ::open((local + "/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
        StopDuringUploadData duringData { &server, fd };
        if (download)
            client.statusOutport.connect(&atStart, &StopAtDownloadStart::onStatus);
        else
            client.readOutport.connect(&duringData, &StopDuringUploadData::read);

        // Another thread asks to cancel a second after the server stopped.
        std::atomic<bool> finished { false };
        SteadyClock::time_point cancelledAt {};
        std::thread canceller([&] {
            if (c.ending != Ending::Cancel)
                return;
            while (!server.done && !finished)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (finished)
                return;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            cancelledAt = SteadyClock::now();
            cancelFlag.store(1);
        });

        std::string category;
        std::string message;
        try {
            if (download)
                client.download((local + "/").c_str(), "stalled/", (local + "/.kestrune/part").c_str(), nullptr);
            else
                client.upload((local + "/").c_str(), "stalled/", nullptr);
        } catch (const rsync::Exception& e) {
            category = e.category;
            message = e.message;
        }
        const auto endedAt = SteadyClock::now();
        finished = true;
        canceller.join();
        io.close();
        if (fd != -1)
            ::close(fd);

        ASSERT_TRUE(server.done) << "the server was never stopped";
        EXPECT_FALSE(server.stopped.empty()) << "no connection process found";
        EXPECT_EQ(category, c.category) << message;
        EXPECT_EQ(message.rfind(c.text, 0), 0u) << message;
        if (c.ending == Ending::Cancel) {
            ASSERT_NE(cancelledAt, SteadyClock::time_point {});
            EXPECT_LT(secondsBetween(cancelledAt, endedAt), 2.0);
        } else {
            // 120 seconds of stall are two real seconds; the first wait that times out starts it.
            const double stalled = secondsBetween(server.stoppedAt, endedAt);
            EXPECT_GT(stalled, 1.5);
            EXPECT_LT(stalled, 10.0);
        }
        if (download) {
            EXPECT_FALSE(fs::exists(local + "/big.bin")) << "a partial file under its final name";
            EXPECT_FALSE(fs::exists(local + "/.kestrune/part")) << "the pending file was left behind";
        }
    }
}

} // namespace
