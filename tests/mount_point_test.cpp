// A local folder whose drive is not mounted is no empty folder: a tmpfs mounted and unmounted on
// a temporary folder stands for the drive.
#include "rsync/log.h"
#include "rsync/mount_point.h"
#include "rsync/rsync_client.h"
#include "support/scripted_io.h"
#include "support/tree.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

namespace {

using kestrune::test::TempDir;
using kestrune::test::writeFile;

// A tmpfs on `folder` for the life of the object (when this machine lets us mount).
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& folder)
        : folder(folder)
        , mounted(::mount("kestrune-test", folder.c_str(), "tmpfs", 0, "size=1m") == 0)
    {
    }
    ~TmpfsMount() { unmount(); }
    void unmount()
    {
        if (mounted)
            ::umount2(folder.c_str(), MNT_DETACH);
        mounted = false;
    }
    bool ok() const { return mounted; }

private:
    std::string folder;
    bool mounted;
};

TEST(MountPointTest, AnEmptyFolderIsTakenForAnUnmountedDriveOnlyWithAReason)
{
    TempDir scratch;
    const std::string drive = scratch / "drive";
    kestrune::test::makeDirs(drive);
    const std::string fstab = scratch / "fstab";
    writeFile(fstab, "# comment\nUUID=1234 " + drive + " ext4 defaults 0 2\n/dev/sdb2 none swap sw 0 0\n");
    const std::string otherFstab = scratch / "fstab-other";
    writeFile(otherFstab, "UUID=1234 /srv/elsewhere ext4 defaults 0 2\n");

    {
        TmpfsMount mount(drive);
        if (!mount.ok())
            GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        EXPECT_TRUE(rsync::isMountPoint(drive));
        EXPECT_TRUE(rsync::isMountPoint(drive + "/"));
        // Mounted, even empty, is fine.
        EXPECT_EQ(rsync::unmountedMountPoint(drive, true, fstab.c_str()), "");
    }
    EXPECT_FALSE(rsync::isMountPoint(drive));
    EXPECT_TRUE(rsync::isMountPoint("/"));

    const struct {
        const char* name;
        bool wasMountPoint;
        const std::string& fstab;
        const char* content; // a file put into the folder first, or null
        const char* reason; // a part of the reason, or "" for none
    } cases[] = {
        { "empty, no reason to expect a drive", false, otherFstab, nullptr, "" },
        { "empty, a mount point last time", true, otherFstab, nullptr, "at the last successful run" },
        { "empty, listed in fstab", false, fstab, nullptr, "mounts there is not mounted" },
        { "only the work folder", true, otherFstab, ".kestrune/part", "at the last successful run" },
        { "holds a file", true, fstab, "a.txt", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = scratch / (std::string("case-") + c.name);
        kestrune::test::makeDirs(folder);
        if (c.content)
            writeFile(folder + "/" + c.content, "x");
        // The fstab case asks about the folder that fstab names; the others about their own.
        const std::string& table = &c.fstab == &fstab ? fstab : otherFstab;
        const std::string path = &c.fstab == &fstab && !c.content ? drive : folder;
        const std::string reason = rsync::unmountedMountPoint(path, c.wasMountPoint, table.c_str());
        if (*c.reason == '\0')
            EXPECT_EQ(reason, "");
        else
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

TEST(MountPointTest, AMirrorFromOrIntoAnUnmountedDriveEndsBeforeConnecting)
{
    TempDir scratch;
    const std::string drive = scratch / "drive";
    kestrune::test::makeDirs(drive);
    {
        TmpfsMount mount(drive);
        if (!mount.ok())
            GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        EXPECT_TRUE(rsync::isMountPoint(drive));
    }
    // The download's work folder is there, as the program makes it before the run.
    kestrune::test::makeDirs(drive + "/.kestrune");
    for (const bool upload : { true, false }) {
        SCOPED_TRACE(upload ? "upload" : "download");
        kestrune::test::ScriptedIO io;
        rsync::Client client(&io, "rsync", 30, nullptr);
        client.setDeleteMode(true);
        client.setLocalWasMountPoint(true);
        try {
            if (upload)
                client.upload((drive + "/").c_str(), "dest/", nullptr);
            else
                client.download((drive + "/").c_str(), "src/", (drive + "/.kestrune/part").c_str(), nullptr);
            ADD_FAILURE() << "no error";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, "RSYNC_LOCALDIR");
            EXPECT_EQ(e.message,
                "The local folder '" + drive
                    + "' is taken for a drive that is not mounted (it is empty and no drive is mounted there, while "
                      "one was at the last successful run); mount it and try again");
        }
        EXPECT_EQ(io.startCalls, 0);
        EXPECT_EQ(io.written, "");
    }
}

} // namespace
