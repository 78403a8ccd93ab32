// Reading ~/.ssh/config: host patterns, first value wins, tokens, Include, ProxyJump chains.
#include "rsync/ssh_config.h"
#include "support/log_capture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrune::test::failureOf;

// Passed in as the home folder, so "~" and "%d" expand to a fixed path and the expected key files
// can be spelled out in full.
constexpr const char* kHome = "/home/ann";

TEST(SshConfigHostPatterns, MatchLikeOpenSsh)
{
    struct Case {
        const char* patterns;
        const char* host;
        bool matches;
    };
    // A matching negation vetoes the whole list: for "* !secret" the star accepts "secret", yet
    // the result is false. "?" needs exactly one character, so "web?" refuses "web".
    const Case cases[] = {
        { "*", "anything", true },
        { "web", "web", true },
        { "web", "web2", false },
        { "WEB", "web", true },
        { "web?", "web2", true },
        { "web?", "web", false },
        { "*.example.org", "a.example.org", true },
        { "*.example.org", "example.org", false },
        { "a b c", "b", true },
        { "a,b", "b", true },
        { "* !secret", "secret", false },
        { "* !secret", "public", true },
        { "!secret", "public", false }, // a negation alone matches nothing
        { "web* !web3", "web3", false },
        { "10.0.0.*", "10.0.0.7", true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(rsync::hostPatternsMatch(c.patterns, c.host), c.matches) << c.patterns << " / " << c.host;
}

TEST(SshConfigResolve, FirstValueWinsAndIdentityFilesAddUp)
{
    // Three Host blocks apply to "box": its own, the shared one and "*". Single values stick at
    // the first one found, so Port is 2222 and not 2, while each block's IdentityFile is appended
    // in file order.
    const rsync::SshConfig config = rsync::parseSshConfig(R"(
# A comment, then keywords in any case, "=" or blanks
Host box
    HostName %h.lan
    Port=2222
    User   alice
    IdentityFile ~/.ssh/box_key
    IdentitiesOnly yes
    ConnectTimeout 7
    ServerAliveInterval 30

Host box other
    HostName ignored.example
    Port 2
    User bob
    IdentityFile "%d/keys/%r@%h"

Match host box
    User nobody-from-match
    IdentityFile /never

Host *
    User fallback
    ProxyJump none
    IdentityFile ~/.ssh/id_ed25519
)",
        kHome);
    // The Match block is counted but its settings are dropped: "/never" is missing from the list
    // for "box" below, although the block names that host.
    EXPECT_EQ(config.matchBlocks, 1);

    const rsync::SshHostSettings box = rsync::resolveSshHost(config, "box", kHome, "local");
    EXPECT_EQ(box.hostName, "box.lan");
    EXPECT_EQ(box.port, 2222);
    EXPECT_EQ(box.user, "alice");
    // In IdentityFile, "%h" gives the name asked for, "box", not the resolved "box.lan"; "%r"
    // gives the user found in the config.
    EXPECT_EQ(box.identityFiles,
        (std::vector<std::string> {
            "/home/ann/.ssh/box_key", "/home/ann/keys/alice@box", "/home/ann/.ssh/id_ed25519" }));
    EXPECT_TRUE(box.identitiesOnly);
    EXPECT_EQ(box.connectTimeout, 7);
    // "none" yields an empty value, not a hop of that name.
    EXPECT_TRUE(box.proxyJump.empty());

    const rsync::SshHostSettings other = rsync::resolveSshHost(config, "other", kHome, "local", "carol");
    EXPECT_EQ(other.hostName, "ignored.example");
    EXPECT_EQ(other.port, 2);
    // Passing "carol" changes only the "%r" expansion; the resolved user is still the file's.
    EXPECT_EQ(other.user, "bob");
    // The user given for the connection fills %r, not the file's.
    EXPECT_EQ(
        other.identityFiles, (std::vector<std::string> { "/home/ann/keys/carol@other", "/home/ann/.ssh/id_ed25519" }));
    EXPECT_FALSE(other.identitiesOnly);

    const rsync::SshHostSettings unknown = rsync::resolveSshHost(config, "127.0.0.1", kHome, "local");
    EXPECT_EQ(unknown.hostName, "127.0.0.1");
    // Only "Host *" matches here and it sets no Port; 0 stands for unset, and the default of 22
    // appears only once a route is planned.
    EXPECT_EQ(unknown.port, 0);
    EXPECT_EQ(unknown.user, "fallback");
}

TEST(SshConfigRoute, GivenValuesWinAndJumpHostsAreLookedUpToo)
{
    const rsync::SshConfig config = rsync::parseSshConfig(R"(
Host inner
    HostName 10.1.0.5
    User deploy
    Port 2200
    ProxyJump bastion,gate:2022
Host bastion
    HostName 127.0.0.9
    User jumper
    IdentityFile ~/.ssh/jump
    ProxyJump edge
Host gate
    HostName gate.lan
    Port 99
Host edge
    HostName 127.0.0.8
Host direct
    ProxyJump none
Host *
    ProxyJump edge
)",
        kHome);

    // Port 0 and an empty user mean "not given", so the config supplies both.
    rsync::SshRoute route = rsync::planSshRoute(config, "inner", 0, "", kHome, "ann");
    // Bastion's own ProxyJump puts edge in front of it. Gate also matches the "Host *" jump, but
    // edge is not inserted again before it. The explicit 2022 beats gate's Port 99, and hops
    // without a User get the local "ann".
    EXPECT_EQ(rsync::describeSshRoute(route),
        "deploy@10.1.0.5:2200 via ann@127.0.0.8:22, jumper@127.0.0.9:22, ann@gate.lan:2022");
    // Must stop the test on a mismatch, because jumps[1], the bastion, is indexed next.
    ASSERT_EQ(route.jumps.size(), 3u);
    EXPECT_EQ(route.jumps[1].login.identityFiles, (std::vector<std::string> { "/home/ann/.ssh/jump" }));
    for (const rsync::SshHop& hop : route.jumps)
        EXPECT_FALSE(hop.login.passwordAllowed) << hop.host;

    route = rsync::planSshRoute(config, "inner", 2201, "root", kHome, "ann");
    EXPECT_EQ(route.port, 2201);
    EXPECT_EQ(route.user, "root");

    route = rsync::planSshRoute(config, "direct", 0, "", kHome, "ann");
    // The earlier "none" counts as the first value, so the "edge" under "Host *" no longer
    // applies.
    EXPECT_EQ(rsync::describeSshRoute(route), "ann@direct:22");

    // Several servers are taken as they are.
    route = rsync::planSshRoute(config, "inner;direct", 0, "", kHome, "ann");
    // Not even "Host *" is applied to such a list, otherwise a "via" part would show up.
    EXPECT_EQ(rsync::describeSshRoute(route), "ann@inner;direct:22");

    // Parsing accepts the malformed hop; the error comes only when a route that uses it is
    // planned.
    const rsync::SshConfig broken = rsync::parseSshConfig("Host x\n ProxyJump a:notaport\n", kHome);
    kestrune::test::LogCapture log;
    EXPECT_EQ(failureOf([&] { rsync::planSshRoute(broken, "x", 0, "", kHome, "ann"); }),
        "SSH_CONFIG: The ProxyJump hop 'a:notaport' is not [USER@]HOST[:PORT]");
}

TEST(SshConfigInclude, GlobsBelowDotSshAndTheBlockAroundThemApply)
{
    const fs::path home = fs::temp_directory_path() / ("kestrune-sshconfig-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / ".ssh/conf.d");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // config is loaded.
    auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    write(home / ".ssh/config", "Include conf.d/*.conf\nHost guarded\n  Include ~/.ssh/inner\nHost *\n  Port 1\n");
    write(home / ".ssh/conf.d/b.conf", "Host beta\n  HostName 127.0.0.3\n");
    // Written after b.conf, so the order of creation differs from the sorted order that the port
    // check expects.
    write(home / ".ssh/conf.d/a.conf", "Host beta alpha\n  Port 2002\n");
    write(home / ".ssh/conf.d/ignored.txt", "Host beta\n  Port 9\n");
    // Inside "Host guarded": applies to guarded only, even though its own block says "*".
    write(home / ".ssh/inner", "Host *\n  User insider\n");

    const rsync::SshConfig config = rsync::loadSshConfig(home.string());
    const rsync::SshHostSettings beta = rsync::resolveSshHost(config, "beta", home.string(), "ann");
    EXPECT_EQ(beta.hostName, "127.0.0.3");
    EXPECT_EQ(beta.port, 2002); // a.conf before b.conf, both before the file's own "Host *"
    EXPECT_EQ(beta.user, "");
    EXPECT_EQ(rsync::resolveSshHost(config, "guarded", home.string(), "ann").user, "insider");
    // The "Host *" after the nested Include still applies to guarded, so the included file does
    // not disturb the blocks that follow.
    EXPECT_EQ(rsync::resolveSshHost(config, "guarded", home.string(), "ann").port, 1);

    // A home without a config file gives an empty config, not an error.
    EXPECT_TRUE(rsync::loadSshConfig((home / "nowhere").string()).entries.empty());
    fs::remove_all(home);
}

} // namespace
