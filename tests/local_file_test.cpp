// LocalFile, the engine's handle on one open local file: reading, writing, seeking, failures
// and who closes the descriptor.
#include "rsync/file_system.h"
#include "rsync/local_file.h"
#include "rsync/log.h"
#include "support/folder_fixture.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace {

using LocalFileTest = kestrune::test::FolderFixture;

TEST_F(LocalFileTest, WritesPrivatelyReadsFromAnOffsetAndTruncatesOnReopen)
{
    {
        // The inner block closes the file before its mode is checked and it is opened again for
        // reading.
        rsync::LocalFile out(path("data"), true);
        ASSERT_TRUE(out.isOpen());
        EXPECT_EQ(out.write("hello world", 11), 11);
        // A write of no bytes returns 0 and must leave the file alone; the 5 bytes read further
        // down confirm the length of 11.
        EXPECT_EQ(out.write("ignored", 0), 0);
    }
    struct stat st;
    ASSERT_EQ(::stat(path("data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    rsync::LocalFile in(path("data"), false);
    ASSERT_TRUE(in.isOpen());
    EXPECT_EQ(in.path(), path("data"));
    // Offset 6 of the 11 bytes is the "w", so a read with room for 32 returns the 5 bytes left,
    // and the next one returns 0 for the end of the file.
    EXPECT_EQ(in.seek(6, SEEK_SET), 6);
    char buffer[32];
    ASSERT_EQ(in.read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(in.read(buffer, sizeof buffer), 0);

    // Opening for writing truncates.
    rsync::LocalFile again(path("data"), true);
    again.close();
    EXPECT_EQ(rsync::fileSize(path("data")), 0u);
    EXPECT_TRUE(receiver.records.empty());
}

// Without a descriptor, read and write report 0 bytes and seek reports -1, with no exception and
// no log record.
TEST_F(LocalFileTest, ClosedFileDoesNothing)
{
    rsync::LocalFile file;
    char buffer[4];
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(file.write("x", 1), 0);
    EXPECT_EQ(file.seek(0, SEEK_SET), -1);
    EXPECT_TRUE(receiver.records.empty());
}

TEST_F(LocalFileTest, OpenFailureEndsTheOperationOnlyWhenAsked)
{
    const std::string missing = path("missing");
    rsync::LocalFile quiet;
    // The last argument chooses how a failure is told: false gives a plain return value, true logs
    // an error and ends the operation with an exception.
    EXPECT_FALSE(quiet.open(missing, false, false));
    EXPECT_TRUE(receiver.records.empty());

    rsync::LocalFile loud;
    EXPECT_EQ(kestrune::test::failureOf([&] { loud.open(missing, false, true); }),
        "RSYNC_OPEN: Failed to open '" + missing + "': No such file or directory");
    // The path is kept after a failed open although there is no descriptor.
    EXPECT_EQ(loud.path(), missing);
    EXPECT_FALSE(loud.isOpen());
    ASSERT_EQ(receiver.records.size(), 1u);
    EXPECT_EQ(receiver.records[0].level, rsync::LOG_ERROR);
}

// The message is the system's text for ELOOP, the error of an open that refuses a symlink as the
// last part of the path. The refusal has to come before truncation, which the untouched target
// confirms.
TEST_F(LocalFileTest, WritingNeverFollowsASymlink)
{
    makeFile("target", "keep me");
    makeLink("link", "target");

    rsync::LocalFile file;
    EXPECT_EQ(kestrune::test::failureOf([&] { file.open(path("link"), true, true); }),
        "RSYNC_OPEN: Failed to open '" + path("link") + "': Too many levels of symbolic links");
    EXPECT_EQ(readFile("target"), "keep me");

    // Reading through a link is fine.
    rsync::LocalFile reader(path("link"), false);
    EXPECT_TRUE(reader.isOpen());
}

// A descriptor opened for one direction fails with EBADF in the other, which gives a dependable
// read or write error without a faulty disk.
TEST_F(LocalFileTest, ReadAndWriteErrorsEndTheOperation)
{
    makeFile("file", "content");
    rsync::LocalFile reader(path("file"), false);
    EXPECT_EQ(kestrune::test::failureOf([&] { reader.write("abc", 3); }),
        "RSYNC_FILE: Error writing '" + path("file") + "': Bad file descriptor");
    rsync::LocalFile writer(path("other"), true);
    char buffer[8];
    EXPECT_EQ(kestrune::test::failureOf([&] { writer.read(buffer, sizeof buffer); }),
        "RSYNC_FILE: Error reading from '" + path("other") + "': Bad file descriptor");
    EXPECT_EQ(receiver.records.size(), 2u);
    EXPECT_EQ(readFile("file"), "content");
}

TEST_F(LocalFileTest, OwnershipMovesAndTheDescriptorIsClosedOnce)
{
    makeFile("file", "abc");
    int fd;
    {
        rsync::LocalFile first(path("file"), false);
        fd = first.descriptor();
        ASSERT_GE(fd, 0);
        // The descriptor must be closed on exec, so that programs started later do not inherit it.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

        // After the move `first` must no longer own the number; otherwise both destructors would
        // close it.
        rsync::LocalFile second(std::move(first));
        EXPECT_FALSE(first.isOpen());
        EXPECT_EQ(second.descriptor(), fd);
        char buffer[4];
        EXPECT_EQ(second.read(buffer, sizeof buffer), 3);
    }
    // errno is cleared so that EBADF can only come from this call. The check needs the number to
    // be still unused, so nothing may open a file between the end of the block and here.
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
