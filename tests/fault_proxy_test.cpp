// Broken connections: a relay between the client and Debian's rsync daemon cuts the connection at
// chosen byte offsets, in either direction, during a download and during an upload, in protocols
// 29 and 30.
//
// A complete run through the relay first shows where the phases lie on the wire: the greeting,
// the file list, the file data, the end. Each cut must then end the operation at once with the
// engine's socket error (or, when nothing more was needed, succeed with a complete mirror); every
// file under its final name holds either its old or its new content; nothing outside the
// destination changes; and a run over an intact connection completes the mirror exactly.
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/cut_proxy.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/tree.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using kestrune::test::CutProxy;
using kestrune::test::diffTrees;
using kestrune::test::LogCapture;
using kestrune::test::makeDirs;
using kestrune::test::makeSymlink;
using kestrune::test::NodeInfo;
using kestrune::test::randomBytes;
using kestrune::test::snapshotTree;
using kestrune::test::SuiteDaemon;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

using Tree = std::map<std::string, NodeInfo>;

constexpr int64_t kOld = 1500000000;
constexpr int64_t kNew = 1600000000;
// A cut connection shows at once; anything near the stall time-out is a hang.
constexpr double kPromptSeconds = 10;

const std::string& bigOld()
{
    static const std::string bytes = randomBytes(400000, 1);
    return bytes;
}

std::string bigNew()
{
    std::string bytes = bigOld();
    bytes.replace(1000, 100, randomBytes(100, 5));
    bytes.insert(200000, "a few inserted bytes");
    return bytes;
}

const std::string& freshData()
{
    static const std::string bytes = randomBytes(300000, 2);
    return bytes;
}

// What the destination holds before the mirror: an older copy of one file, one file that is up
// to date, one that the mirror deletes.
void writeOldTree(const std::string& root)
{
    writeFile(root + "/big.bin", bigOld(), kOld);
    writeFile(root + "/keep.txt", "unchanged\n", kOld);
    writeFile(root + "/stale.txt", "gone on the other side\n", kOld);
}

// What the source holds: the mirror's result.
void writeNewTree(const std::string& root)
{
    writeFile(root + "/big.bin", bigNew(), kNew);
    writeFile(root + "/keep.txt", "unchanged\n", kOld);
    writeFile(root + "/fresh.bin", freshData(), kNew);
    for (int i = 0; i < 20; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "small/f%02d.txt", i);
        writeFile(root + "/" + name, "small file " + std::to_string(i) + "\n", kNew - i);
    }
    makeSymlink(root + "/link", "keep.txt");
    makeDirs(root + "/empty-folder");
}

void clearFolder(const std::string& path)
{
    fs::create_directories(path);
    for (const auto& entry : fs::directory_iterator(path))
        fs::remove_all(entry.path());
}

// The daemon's name for a file it is receiving: ".NAME.XXXXXX" beside the final one.
bool isDaemonTemporary(const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.')
        return false;
    return std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

enum class Operation { Download, Upload };

struct Outcome {
    std::string category; // empty on success
    std::string message;
    double seconds = 0;
};

// The direction that carries the file list and the file data in an operation.
CutProxy::Direction sourceDirection(Operation operation)
{
    return operation == Operation::Download ? CutProxy::kToClient : CutProxy::kToServer;
}

// Where a cut lands: in `direction`, after `offset` bytes. With `mustFail` false the client may
// have everything it needs before the cut (the closing messages are lost).
struct CutPoint {
    std::string phase;
    CutProxy::Direction direction;
    int64_t offset;
    bool mustFail;
};

class BrokenConnection : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { daemon.start({ { "files" } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override
    {
        KESTRUNE_REQUIRE_SUITE_DAEMON(daemon);
        remoteRoot = daemon->modulePath("files") + "/mirror";
        local = work.path() + "/local";
        outside = work.path() + "/outside";
        writeFile(outside + "/untouched.txt", "outside the local folder\n", kOld);
    }

    // Source and destination as they are before the mirror.
    void prepare(Operation operation)
    {
        clearFolder(remoteRoot);
        clearFolder(local);
        if (operation == Operation::Download) {
            writeNewTree(remoteRoot);
            writeOldTree(local);
        } else {
            writeOldTree(remoteRoot);
            writeNewTree(local);
        }
    }

    std::string source(Operation operation) const { return operation == Operation::Download ? remoteRoot : local; }
    std::string destination(Operation operation) const { return operation == Operation::Download ? local : remoteRoot; }

    // One operation over `port` (the daemon's or a relay's), as the application runs it.
    Outcome run(Operation operation, int port) const
    {
        Outcome outcome;
        LogCapture log;
        rsync::SocketIO io;
        io.setConnectInfo("127.0.0.1", port, "", "", "files");
        std::atomic<int> cancel { 0 };
        rsync::Client client(&io, "rsync", GetParam(), &cancel);
        client.setDeleteMode(true);
        const auto start = std::chrono::steady_clock::now();
        try {
            if (operation == Operation::Download) {
                makeDirs(local + "/.kestrune");
                client.download((local + "/").c_str(), "mirror/", (local + "/.kestrune/part").c_str(), nullptr);
            } else {
                client.upload((local + "/").c_str(), "mirror/", nullptr);
            }
        } catch (const rsync::Exception& e) {
            outcome.category = e.category;
            outcome.message = e.message;
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        io.close();
        return outcome;
    }

    // The greeting, the file list, the file data and the end of each direction, found in a
    // complete run through a recording relay. The direction that carries them is cut at markers
    // (a listed name, bytes of a file, the data of the last file sent); the other direction at the
    // count it had reached when they passed, that is, at its next message, and 3 bytes before its
    // end, which the client may no longer need.
    std::vector<CutPoint> findCutPoints(Operation operation)
    {
        prepare(operation);
        CutProxy probe(daemon->port());
        const Outcome complete = run(operation, probe.port());
        EXPECT_EQ(complete.category, "") << complete.message;
        EXPECT_EQ(diffTrees(snapshotTree(source(operation)), snapshotTree(destination(operation))), "");

        const CutProxy::Direction carrier = sourceDirection(operation);
        const CutProxy::Direction other = carrier == CutProxy::kToClient ? CutProxy::kToServer : CutProxy::kToClient;
        const std::string carried = probe.passed(carrier);
        auto locate = [&](const std::string& what, const std::string& needle) -> int64_t {
            const size_t at = carried.find(needle);
            EXPECT_NE(at, std::string::npos) << what << " not found on the wire";
            return at == std::string::npos ? 0 : static_cast<int64_t>(at) + 3;
        };
        const int64_t inList = locate("a listed name", "keep.txt");
        const int64_t inData = locate("file data", freshData().substr(150000, 32));
        const int64_t inLastFile = locate("the last file's data", "small file 19\n");

        std::vector<CutPoint> points;
        for (auto direction : { carrier, other }) {
            const bool carries = direction == carrier;
            points.push_back({ "in the greeting", direction, 5, true });
            points.push_back(
                { "inside the file list", direction, carries ? inList : probe.otherPassedAt(carrier, inList), true });
            points.push_back({ "inside the file data", direction,
                carries ? inData : probe.otherPassedAt(carrier, inData), carries });
            points.push_back(
                { "near the end", direction, carries ? inLastFile : probe.passedCount(direction) - 3, carries });
        }
        return points;
    }

    // Every file the destination holds under its final name has its old or its new content, and
    // no name is there that neither side had. A receiving daemon writes into ".NAME.XXXXXX" and
    // may still be removing that file when the client has ended; it is no final name.
    static std::string mixedFiles(const Tree& before, const Tree& after, const Tree& now, bool daemonWrites)
    {
        std::string problems;
        for (const auto& [name, node] : now) {
            if (daemonWrites && isDaemonTemporary(name) && !before.count(name) && !after.count(name))
                continue;
            const auto old = before.find(name);
            const auto target = after.find(name);
            const bool wasOld
                = old != before.end() && old->second.type == node.type && old->second.content == node.content;
            const bool isNew
                = target != after.end() && target->second.type == node.type && target->second.content == node.content;
            if (!wasOld && !isNew)
                problems += name + " holds neither its old nor its new content\n";
        }
        return problems;
    }

    void cutEverywhere(Operation operation)
    {
        const std::vector<CutPoint> points = findCutPoints(operation);
        for (const CutPoint& point : points) {
            for (bool reset : { false, true }) {
                SCOPED_TRACE(
                    std::string(point.direction == CutProxy::kToClient ? "server to client, " : "client to server, ")
                    + point.phase + ", after " + std::to_string(point.offset) + " bytes"
                    + (reset ? ", reset" : ", closed"));
                prepare(operation);
                const Tree before = snapshotTree(destination(operation));
                const Tree after = snapshotTree(source(operation));
                const Tree outsideBefore = snapshotTree(outside);
                const Tree sourceBefore = after;

                Outcome outcome;
                bool cut = false;
                {
                    CutProxy proxy(daemon->port(), CutProxy::Cut { point.direction, point.offset, reset });
                    outcome = run(operation, proxy.port());
                    cut = proxy.cutDone();
                }
                EXPECT_LT(outcome.seconds, kPromptSeconds);
                const Tree now = snapshotTree(destination(operation));
                if (outcome.category.empty()) {
                    // Nothing after the cut was needed any more: then the mirror is complete.
                    EXPECT_FALSE(point.mustFail) << "the operation ignored a cut connection";
                    EXPECT_EQ(diffTrees(after, now), "");
                } else {
                    EXPECT_TRUE(cut);
                    EXPECT_EQ(outcome.category, "RSYNC_SOCKET") << outcome.message;
                    EXPECT_EQ(mixedFiles(before, after, now, operation == Operation::Upload), "");
                }
                EXPECT_FALSE(fs::exists(local + "/.kestrune/part")) << "the pending file was left behind";
                EXPECT_EQ(diffTrees(outsideBefore, snapshotTree(outside)), "");
                EXPECT_EQ(diffTrees(sourceBefore, snapshotTree(source(operation))), "");

                const Outcome again = run(operation, daemon->port());
                EXPECT_EQ(again.category, "") << again.message;
                EXPECT_EQ(diffTrees(snapshotTree(source(operation)), snapshotTree(destination(operation))), "");
            }
        }
    }

    static SuiteDaemon daemon;
    TempDir work { "kestrune-cut" };
    std::string remoteRoot;
    std::string local;
    std::string outside;
};

SuiteDaemon BrokenConnection::daemon;

TEST_P(BrokenConnection, DownloadSurvivesACutAnywhere)
{
    cutEverywhere(Operation::Download);
}

TEST_P(BrokenConnection, UploadSurvivesACutAnywhere)
{
    cutEverywhere(Operation::Upload);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BrokenConnection, testing::Values(29, 30),
    [](const testing::TestParamInfo<int>& info) { return "Protocol" + std::to_string(info.param); });

} // namespace
