// A full local disk during a download: the local folder is a 2 MiB tmpfs and the server offers
// more. The download must end with a clear error, leave no half-written file under a final name
// and no pending file, and complete once there is space again. Needs root for the mount; skips
// with the reason otherwise. Without root, /dev/full stands in for the pending file.
#include "rsync/delta.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/log_capture.h"
#include "support/rsync_daemon.h"
#include "support/scripted_io.h"
#include "support/tree.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>

namespace {

namespace fs = std::filesystem;
using kestrune::test::diffTrees;
using kestrune::test::LogCapture;
using kestrune::test::makeDirs;
using kestrune::test::randomBytes;
using kestrune::test::ScriptedIO;
using kestrune::test::snapshotTree;
using kestrune::test::SuiteDaemon;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

constexpr int64_t kTime = 1600000000;

// A tmpfs of `size` at `path` for the life of the object.
class SmallDisk {
public:
    SmallDisk(std::string path, const std::string& size)
        : path(std::move(path))
    {
        makeDirs(this->path);
        if (::mount("tmpfs", this->path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
            mounted = true;
        else
            error = std::strerror(errno);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }

    bool grow(const std::string& size)
    {
        return ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }

    bool mounted = false;
    std::string error;

private:
    std::string path;
};

struct Outcome {
    std::string category;
    std::string message;
};

class FullDisk : public testing::Test {
protected:
    static void SetUpTestSuite() { daemon.start({ { "files" } }); }
    static void TearDownTestSuite() { daemon.stop(); }

    void SetUp() override { KESTRUNE_REQUIRE_SUITE_DAEMON(daemon); }

    Outcome download(const std::string& local, int throwFrom) const
    {
        Outcome outcome;
        LogCapture log(rsync::LOG_DEBUG, throwFrom);
        rsync::SocketIO io;
        io.setConnectInfo("127.0.0.1", daemon->port(), "", "", "files");
        rsync::Client client(&io, "rsync", 30, nullptr);
        client.setDeleteMode(true);
        makeDirs(local + "/.kestrune");
        try {
            client.download((local + "/").c_str(), "full/", (local + "/.kestrune/part").c_str(), nullptr);
        } catch (const rsync::Exception& e) {
            outcome.category = e.category;
            outcome.message = e.message;
        }
        io.close();
        return outcome;
    }

    static SuiteDaemon daemon;
};

SuiteDaemon FullDisk::daemon;

// The write error itself ends the operation, whatever the receiver does with its record: no
// truncated file is put in place.
TEST_F(FullDisk, DownloadStopsCleanlyAndCompletesOnceThereIsSpace)
{
    const std::string remote = daemon->modulePath("files") + "/full";
    fs::remove_all(remote);
    writeFile(remote + "/a.txt", randomBytes(10000, 1), kTime);
    writeFile(remote + "/big.bin", randomBytes(3 * 1024 * 1024, 2), kTime);
    writeFile(remote + "/z.txt", "after the big one\n", kTime);

    struct Case {
        const char* bridge;
        int throwFrom;
        const char* message;
    };
    const Case cases[] = {
        { "throws from ERROR", rsync::LOG_ERROR, "No space left on device" },
        { "throws from FATAL", rsync::LOG_FATAL, "No space left on device" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bridge);
        TempDir work("kestrune-full");
        const std::string local = work.path() + "/local";
        SmallDisk disk(local, "2m");
        if (!disk.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs as the local folder (" << disk.error
                         << "); the full-disk case needs root";

        const Outcome full = download(local, c.throwFrom);
        EXPECT_EQ(full.category, "RSYNC_FILE") << full.message;
        EXPECT_NE(full.message.find(c.message), std::string::npos) << full.message;
        EXPECT_FALSE(fs::exists(local + "/big.bin")) << "a half-written file under its final name";
        EXPECT_FALSE(fs::exists(local + "/.kestrune/part")) << "the pending file was left behind";
        EXPECT_EQ(diffTrees(snapshotTree(remote), snapshotTree(local)).find("a.txt"), std::string::npos)
            << "the file before the big one is complete";

        ASSERT_TRUE(disk.grow("16m"));
        const Outcome again = download(local, c.throwFrom);
        EXPECT_EQ(again.category, "") << again.message;
        EXPECT_EQ(diffTrees(snapshotTree(remote), snapshotTree(local)), "");
    }
}

// Every write to /dev/full fails with "No space left on device". The file must not count as
// received whatever the log receiver does with the write error: its digest matches what arrived,
// so only the failed write tells that the stored copy is short.
TEST(FullDevice, DataThatCannotBeStoredIsNeverReceived)
{
    const std::string data = "data the disk has no room for";
    rsync::FileDigest digest(rsync::Checksum::Md5Protocol30, 0);
    digest.update(data.data(), data.size());
    unsigned char sum[16];
    digest.final(sum);
    auto intBytes = [](int32_t value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
        return bytes;
    };
    // Item flags (transfer), an empty block-sum header, one literal token, the end, the digest.
    const std::string wire = std::string("\x00\x80", 2) + intBytes(0) + intBytes(0) + intBytes(0) + intBytes(0)
        + intBytes(static_cast<int32_t>(data.size())) + data + intBytes(0)
        + std::string(reinterpret_cast<char*>(sum), 16);

    for (int throwFrom : { rsync::LOG_ERROR, rsync::LOG_FATAL }) {
        SCOPED_TRACE(throwFrom == rsync::LOG_ERROR ? "throws from ERROR" : "throws from FATAL");
        LogCapture log(rsync::LOG_DEBUG, throwFrom);
        ScriptedIO io;
        io.feed(wire);
        rsync::Client client(&io, "rsync", 30, nullptr);
        int64_t written = 0;
        std::string category;
        try {
            client.receiveFile("full.bin", "/dev/full", nullptr, written);
        } catch (const rsync::Exception& e) {
            category = e.category;
        }
        EXPECT_EQ(category, "RSYNC_FILE");
    }
}

} // namespace
