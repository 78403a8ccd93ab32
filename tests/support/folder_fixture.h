// A GoogleTest fixture for code that works on local files: a fresh temporary folder per test
// (`root`, removed afterwards with everything in it) and a LogCapture, `receiver`, that collects
// the engine's records from INFO up and never throws unless a test lowers receiver.throwFrom.
//
//     using LocalFileTest = kestrune::test::FolderFixture;
//
//     TEST_F(LocalFileTest, ...)
//     {
//         makeFile("data", "content", 1300000000);
//         ...
//         EXPECT_TRUE(receiver.records.empty());
//     }
#pragma once

#include "rsync/log.h"
#include "support/log_capture.h"
#include "support/tree.h"

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::test {

class FolderFixture : public ::testing::Test {
protected:
    std::string path(const std::string& relative) const { return root + "/" + relative; }

    // The parent must exist. mtime 0 leaves the time as written.
    void makeFile(const std::string& relative, const std::string& content = "", int64_t mtime = 0)
    {
        std::ofstream(path(relative), std::ios::binary) << content;
        if (mtime != 0) {
            struct timespec times[2] = { { static_cast<time_t>(mtime), 0 }, { static_cast<time_t>(mtime), 0 } };
            ASSERT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, 0), 0);
        }
    }
    void makeDir(const std::string& relative) { ASSERT_EQ(::mkdir(path(relative).c_str(), 0755), 0); }
    void makeLink(const std::string& relative, const std::string& target)
    {
        ASSERT_EQ(::symlink(target.c_str(), path(relative).c_str()), 0);
    }
    std::string readFile(const std::string& relative) const { return kestrune::test::readFile(path(relative)); }

    TempDir folder { "kestrune-local" };
    const std::string root = folder.path();
    LogCapture receiver { rsync::LOG_INFO, 100 };
};

} // namespace kestrune::test
