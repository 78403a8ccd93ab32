// kestrune-sync's store of SSH host keys: where the file lives, how servers are named in it, and
// that remembering a key keeps what others wrote there.
#include "support/scoped_environment.h"
#include "support/tree.h"
#include "tools/host_keys.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

using namespace kestrune::cli;
using kestrune::test::readFile;
using kestrune::test::ScopedEnvironmentVariable;
using kestrune::test::TempDir;
using kestrune::test::writeFile;

TEST(HostKeysTest, ServersAreNamedInLowerCaseWithIpv6InBrackets)
{
    EXPECT_EQ(hostKeyName("Example.ORG", 22), "example.org:22");
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(hostKeyName("::1", 2222), "[::1]:2222");
}

TEST(HostKeysTest, FileLivesInTheConfigFolderAndFallsBackToTheHome)
{
    // A relative XDG_CONFIG_HOME is treated like an empty or unset one: the path falls back to
    // .config under HOME. A trailing slash is not doubled.
    const struct {
        const char* configHome;
        const char* home;
        const char* path;
    } cases[] = {
        { "/cfg", "/home/u", "/cfg/kestrune/known_hosts" },
        { "/cfg/", "/home/u", "/cfg/kestrune/known_hosts" },
        { "relative/cfg", "/home/u", "/home/u/.config/kestrune/known_hosts" },
        { "", "/home/u", "/home/u/.config/kestrune/known_hosts" },
        { nullptr, "/home/u", "/home/u/.config/kestrune/known_hosts" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configHome ? c.configHome : "(unset)");
        ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", c.configHome);
        ScopedEnvironmentVariable home("HOME", c.home);
        std::string error;
        EXPECT_EQ(knownHostsPath(error), c.path);
        EXPECT_EQ(error, "");
    }
}

TEST(HostKeysTest, RememberingAKeyKeepsOtherLinesAndTheFilePrivate)
{
    TempDir dir;
    const std::string file = dir / "config/kestrune/known_hosts";
    const std::string a = "AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA";
    const std::string b = "BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB";
    KnownHosts store(file);
    ASSERT_EQ(store.load(), "") << "a missing file is an empty store";
    EXPECT_EQ(store.find("h:22"), "");
    // Neither the file nor its folders exist yet, so they are created here, the file with mode
    // 0600 and the folder around it with 0700.
    ASSERT_EQ(store.remember("h:22", a), "");
    EXPECT_EQ(readFile(file), "h:22 " + a + "\n");
    struct stat status { };
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "config/kestrune").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Written meanwhile by someone else: a comment, another server, a duplicate of ours.
    writeFile(file, "# mine\nh:22 " + a + "\n  other:2222\t" + b + "  \nh:22 " + b + "\n", 0, 0600);
    // store has not loaded the file since it was rewritten, so remember must work from what is on
    // disk now. The first h:22 line is replaced where it stands, the later duplicate goes, and the
    // comment and the other server's line keep every byte.
    ASSERT_EQ(store.remember("h:22", b), "");
    EXPECT_EQ(readFile(file), "# mine\nh:22 " + b + "\n  other:2222\t" + b + "  \n");
    KnownHosts reread(file);
    ASSERT_EQ(reread.load(), "");
    EXPECT_EQ(reread.find("h:22"), b);
    // The lookup ignores the leading spaces, the tab and the trailing spaces around the two
    // fields.
    EXPECT_EQ(reread.find("other:2222"), b);
    // The port is part of the name, so a key for 2222 says nothing about 22.
    EXPECT_EQ(reread.find("other:22"), "");
    // A name that is not in the file yet is appended at the end.
    ASSERT_EQ(store.remember("new:22", a), "");
    EXPECT_EQ(readFile(file), "# mine\nh:22 " + b + "\n  other:2222\t" + b + "  \nnew:22 " + a + "\n");

    EXPECT_NE(KnownHosts(dir.path()).load(), "") << "a folder is no known hosts file";
}

} // namespace
