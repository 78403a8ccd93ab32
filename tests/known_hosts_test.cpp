// The known_hosts store against files written by OpenSSH's own tools (ssh-keyscan, ssh-keygen -H,
// -F, -R) for real sshd host keys on loopback, and the handshake asking for a known key type.
#include "rsync/known_hosts.h"
#include "rsync/ssh_io.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/ssh_server.h"
#include "support/tree.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using kestrune::test::fingerprintOfPublicKey;
using kestrune::test::readFile;
using kestrune::test::ScopedEnvironmentVariable;
using kestrune::test::sha1FingerprintOfPublicKey;
using kestrune::test::SshServer;
using kestrune::test::SshServerOptions;
using kestrune::test::TempDir;
using kestrune::test::writeFile;
using rsync::HostKeyStatus;

// Standard output of a shell command, and its exit status.
std::string shell(const std::string& command, int* status = nullptr)
{
    // Collects standard output alone. Callers that care about the error stream fold it in with
    // 2>&1 or drop it with 2>/dev/null in the command itself.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // When the pipe can't be opened the result is empty and *status is left as it was. Callers
    // preset it to -1, so a command that was not started still fails their comparison with 0.
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // pclose waits for the command and returns a wait status, not an exit code. The exit code can
    // be read from it only after a normal exit; a command ended by a signal is reported as -1.
    const int result = ::pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return out;
}

std::string singleQuoted(const std::string& text)
{
    return "'" + text + "'";
}

// Captures the offered key and refuses it, which ends the connection before the log-in.
struct OfferCapture {
    // Stores the offer before answering, so the key is still there after the refusal has ended the
    // connection.
    bool approve(const rsync::HostKeyOffer& offer)
    {
        offers.push_back(offer);
        return answer;
    }
    // Ignores its arguments and gives the same list for whatever server is asked about.
    std::vector<std::string> types(const char*, int) { return preferred; }
    bool answer = false;
    std::vector<std::string> preferred;
    std::vector<rsync::HostKeyOffer> offers;
};

// Runs a real handshake just far enough to see the host key. The result is a default offer with an
// empty key when the connection failed before a key was shown, so callers that depend on the key
// check for that.
rsync::HostKeyOffer offerOf(const SshServer& server, std::vector<std::string> preferred = {})
{
    kestrune::test::LogCapture quiet;
    // Declared before io, so it is destroyed after it: the outports keep a pointer to this object.
    OfferCapture capture;
    capture.preferred = std::move(preferred);
    rsync::SSHIO io;
    io.hostKeyOutport.connect(&capture, &OfferCapture::approve);
    // With no preferred types the outport stays unconnected and the handshake follows its own
    // order. The handshake test below compares these two situations.
    if (!capture.preferred.empty())
        io.hostKeyTypesOutport.connect(&capture, &OfferCapture::types);
    // Refusing the key makes connect throw, which is the expected end here. A connection that
    // fails earlier is swallowed too and shows up as an empty offer.
    try {
        io.connect("127.0.0.1", server.port(), SshServer::kUser, SshServer::kPassword, "");
    } catch (const rsync::Exception&) {
    }
    return capture.offers.empty() ? rsync::HostKeyOffer {} : capture.offers.front();
}

// Covers both path rules and the host names used in the files. A trailing slash in a variable must
// not lead to a double slash in the path, and a relative XDG_CONFIG_HOME counts as unset, so both
// of these cases fall back on .config in the home folder.
TEST(KnownHostsPaths, OwnFileInTheConfigFolderUserFileInTheHome)
{
    const struct {
        const char* configHome;
        const char* home;
        const char* own;
        const char* user;
    } cases[] = {
        { "/cfg", "/home/u", "/cfg/kestrune/known_hosts", "/home/u/.ssh/known_hosts" },
        { "/cfg/", "/home/u/", "/cfg/kestrune/known_hosts", "/home/u/.ssh/known_hosts" },
        { "relative/cfg", "/home/u", "/home/u/.config/kestrune/known_hosts", "/home/u/.ssh/known_hosts" },
        { nullptr, "/home/u", "/home/u/.config/kestrune/known_hosts", "/home/u/.ssh/known_hosts" },
    };
    for (const auto& c : cases) {
        // A null configHome means that the variable is unset, and the trace needs a readable label
        // in its place.
        SCOPED_TRACE(c.configHome ? c.configHome : "(unset)");
        ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", c.configHome);
        ScopedEnvironmentVariable home("HOME", c.home);
        std::string error;
        EXPECT_EQ(rsync::ownKnownHostsPath(error), c.own);
        EXPECT_EQ(error, "");
        EXPECT_EQ(rsync::userKnownHostsPath(), c.user);
    }
    // The host is lower-cased. Port 22 leaves the bare name, while another port puts the host in
    // brackets with the port behind it, for an IPv4 and an IPv6 address alike.
    EXPECT_EQ(rsync::knownHostsName("Example.ORG", 22), "example.org");
    EXPECT_EQ(rsync::knownHostsName("127.0.0.1", 2222), "[127.0.0.1]:2222");
    EXPECT_EQ(rsync::knownHostsName("::1", 2222), "[::1]:2222");
}

// Runs two sshd servers for each test. The first one is asked for its key; the second lends a
// different key of the same type and a different port.
class KnownHostsTest : public testing::Test {
protected:
    void SetUp() override
    {
        KESTRUNE_REQUIRE_SSH_SERVER();
        server = std::make_unique<SshServer>();
        other = std::make_unique<SshServer>();
        offer = offerOf(*server);
        // An empty key means that the handshake never got as far as showing one, and the checks in
        // the tests would then have nothing to compare.
        ASSERT_FALSE(offer.key.empty());
        name = "[127.0.0.1]:" + std::to_string(server->port());
        scan = shell("ssh-keyscan -t ed25519 -p " + std::to_string(server->port()) + " 127.0.0.1 2>/dev/null");
        ASSERT_NE(scan.find(name + " ssh-ed25519 "), std::string::npos) << scan;
    }

    // Writes both files anew and loads a fresh store, so one case leaves nothing behind for the
    // next. A null `shown` means the offer taken in SetUp. Loading has to succeed for each text
    // passed in, including the one with a broken key: a bad line is no load error.
    rsync::HostKeyVerdict check(const std::string& userText, const std::string& ownText = {},
        const std::string& oldFingerprint = {}, const rsync::HostKeyOffer* shown = nullptr)
    {
        writeFile(userFile, userText);
        writeFile(ownFile, ownText);
        rsync::KnownHostsStore store(ownFile, userFile);
        EXPECT_EQ(store.load(), "");
        return store.check(shown ? *shown : offer, oldFingerprint);
    }

    std::unique_ptr<SshServer> server;
    std::unique_ptr<SshServer> other;
    rsync::HostKeyOffer offer;
    std::string name;
    std::string scan;
    // Has to stay above the two paths, because members are initialized in order of declaration and
    // both paths are built from it.
    TempDir dir;
    std::string userFile = dir / "ssh/known_hosts";
    std::string ownFile = dir / "kestrune/known_hosts";
};

// The key comes from the handshake, while the expected values come from the server's public key
// file, so the two routes have to agree on type, current fingerprint and old SHA-1 fingerprint.
TEST_F(KnownHostsTest, FingerprintsAreOpenSshs)
{
    EXPECT_EQ(rsync::hostKeyType(offer.key), "ssh-ed25519");
    EXPECT_EQ(rsync::describeHostKey(offer.key), fingerprintOfPublicKey(server->hostPublicKeyPath()));
    EXPECT_EQ(rsync::oldHostKeyFingerprint(offer.key), sha1FingerprintOfPublicKey(server->hostPublicKeyPath()));
}

TEST_F(KnownHostsTest, UsersFileDecidesPlainHashedRevokedAndChanged)
{
    const std::string key = scan.substr(scan.find(' ') + 1);
    // A public key file holds type, key and a comment; the first two fields are what a known_hosts
    // line needs.
    const std::string otherKey = shell("cut -d' ' -f1,2 " + singleQuoted(other->hostPublicKeyPath()));
    // The same server listed under another port, and under other names.
    const std::string otherPort = "[127.0.0.1]:" + std::to_string(other->port());

    // ssh-keygen -H rewrites the file in place, so it works on a copy and the result is read back
    // afterwards.
    writeFile(dir / "hashed", scan);
    int status = -1;
    shell("ssh-keygen -q -H -f " + singleQuoted(dir / "hashed") + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    const std::string hashed = readFile(dir / "hashed");
    // Both checks make sure that the host name is really hidden, with |1| as the mark of a hashed
    // name at the very start. Trusted in the table below can then only come from comparing hashes.
    ASSERT_EQ(hashed.find("127.0.0.1"), std::string::npos) << hashed;
    ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;

    // Besides the ways to write a name, the cases fix which line wins. A matching key beats a
    // different key listed for the same host, a revoked line beats a matching one, and a negated
    // name cancels the pattern beside it. A line whose key can't be read counts as absent, which
    // gives Unknown and not Changed.
    const struct {
        const char* what;
        std::string user;
        HostKeyStatus status;
    } cases[] = {
        { "ssh-keyscan's line", scan, HostKeyStatus::Trusted },
        { "hashed by ssh-keygen -H", hashed, HostKeyStatus::Trusted },
        { "in a list of names with a comment", "# mine\nalpha," + name + ",beta " + key, HostKeyStatus::Trusted },
        { "a pattern", "[127.0.0.?]:* " + key, HostKeyStatus::Trusted },
        { "a negated name", "[127.0.0.?]:*,!" + name + " " + key, HostKeyStatus::Unknown },
        { "another port", otherPort + " " + key, HostKeyStatus::Unknown },
        { "port 22 is written without brackets", "127.0.0.1 " + key, HostKeyStatus::Unknown },
        { "another key", name + " " + otherKey + "\n", HostKeyStatus::Changed },
        { "another key, hashed elsewhere", hashed + name + " " + otherKey + "\n", HostKeyStatus::Trusted },
        { "revoked", "@revoked " + name + " " + key + scan, HostKeyStatus::Revoked },
        { "a certificate authority is no host key", "@cert-authority " + name + " " + key, HostKeyStatus::Unknown },
        { "a broken key", name + " ssh-ed25519 AAAA%%%\n", HostKeyStatus::Unknown },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const rsync::HostKeyVerdict verdict = check(c.user);
        EXPECT_EQ(verdict.status, c.status);
        if (c.status == HostKeyStatus::Changed) {
            // A changed key is explained by the key on file, not the one offered, and by the place
            // of its line, counted from 1. The line stands first in its file here, hence ":1".
            EXPECT_EQ(verdict.known, fingerprintOfPublicKey(other->hostPublicKeyPath()));
            EXPECT_EQ(verdict.where, userFile + ":1");
        }
    }

    // A revoked key stays refused whatever else lists it, Kestrune's file included.
    EXPECT_EQ(check("@revoked * " + key, scan).status, HostKeyStatus::Revoked);
}

// Follows one store through trusting a key, replacing it and trusting the first again, and then
// lets ssh-keygen work on the file it wrote.
TEST_F(KnownHostsTest, TrustedKeysAreWrittenSoThatSshKeygenFindsAndRemovesThem)
{
    // A comment and a line for another host with the very same key. Neither lists the server under
    // test, so the first check gives Unknown, and both must survive the writing byte for byte.
    const std::string keep = "# kept\n[::1]:2222 " + scan.substr(scan.find(' ') + 1);
    writeFile(ownFile, keep);
    rsync::KnownHostsStore store(ownFile, userFile);
    // The user's file is not written in this test, and the load must still succeed with the
    // store's own file alone.
    ASSERT_EQ(store.load(), "");
    ASSERT_EQ(store.check(offer).status, HostKeyStatus::Unknown);
    // trust returns an error text that is empty on success, and updates both the file and the
    // lines the store holds in memory.
    ASSERT_EQ(store.trust(offer), "");
    EXPECT_EQ(store.check(offer).status, HostKeyStatus::Trusted) << "the store reads what it wrote";
    EXPECT_EQ(readFile(ownFile), keep + scan) << "the line is ssh-keyscan's";
    struct stat status { };
    ASSERT_EQ(::stat(ownFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A changed key replaces the line of its type.
    const rsync::HostKeyOffer changed { offer.server, offer.port, offerOf(*other).key };
    EXPECT_EQ(store.check(changed).status, HostKeyStatus::Changed);
    ASSERT_EQ(store.trust(changed), "");
    EXPECT_EQ(store.check(changed).status, HostKeyStatus::Trusted);
    // Shows that the old line is gone. Had it stayed beside the new one, the match would win and
    // this would be Trusted.
    EXPECT_EQ(store.check(offer).status, HostKeyStatus::Changed);
    // Puts the first key back, since the lookup below searches for the line in `scan`.
    ASSERT_EQ(store.trust(offer), "");

    int found = -1;
    const std::string lookup = shell("ssh-keygen -F " + singleQuoted(name) + " -f " + singleQuoted(ownFile), &found);
    EXPECT_EQ(found, 0) << lookup;
    // ssh-keygen -F prints a comment line above the entry, so the entry is searched for within the
    // output.
    EXPECT_NE(lookup.find(scan), std::string::npos) << lookup;
    int removed = -1;
    shell("ssh-keygen -R " + singleQuoted(name) + " -f " + singleQuoted(ownFile) + " 2>&1", &removed);
    EXPECT_EQ(removed, 0);
    // The file was changed behind the store's back, so it has to be loaded again before the check
    // can see the removal.
    ASSERT_EQ(store.load(), "");
    EXPECT_EQ(store.check(offer).status, HostKeyStatus::Unknown);
    EXPECT_NE(readFile(ownFile).find("[::1]:2222"), std::string::npos);
}

// Old lines hold "host:port fingerprint" without brackets, key type or key. They can confirm an
// offered key but can't be turned into a proper line until that key is seen.
TEST_F(KnownHostsTest, OldFingerprintLinesMoveIntoProperOnesWithTheKeyTheyMatch)
{
    const std::string sha1 = rsync::oldHostKeyFingerprint(offer.key);
    // Replaces the first two digits with 00, or with 11 when they are 00 already, so the result
    // differs from the real fingerprint but keeps its length and form.
    const std::string wrong = std::string(sha1.starts_with("00") ? "11" : "00") + sha1.substr(2);
    const std::string oldLine = "127.0.0.1:" + std::to_string(server->port()) + " " + sha1;
    const std::string otherOldLine = "example.org:22 " + wrong;

    // The verdict is Trusted on the strength of the SHA-1 line, and oldEntry tells the caller that
    // the entry is still in the old form.
    rsync::HostKeyVerdict verdict = check("", oldLine + "\n" + otherOldLine + "\n");
    EXPECT_EQ(verdict.status, HostKeyStatus::Trusted);
    EXPECT_TRUE(verdict.oldEntry);
    rsync::KnownHostsStore store(ownFile, userFile);
    ASSERT_EQ(store.load(), "");
    ASSERT_EQ(store.trust(offer), "");
    // The matching old line is replaced by a proper one at the end of the file. The line of
    // example.org stays as it was, because its key has not been seen.
    EXPECT_EQ(readFile(ownFile), otherOldLine + "\n" + scan);
    EXPECT_FALSE(store.check(offer).oldEntry);

    verdict = check("", "127.0.0.1:" + std::to_string(server->port()) + " " + wrong + "\n");
    EXPECT_EQ(verdict.status, HostKeyStatus::Changed);
    // An old line gives no key to describe, so the message names the stored SHA-1 fingerprint
    // itself.
    EXPECT_EQ(verdict.known, "SHA-1 fingerprint " + wrong);

    // The program's old fingerprint, handed in, counts only while no line lists the host.
    EXPECT_EQ(check("", "", sha1).status, HostKeyStatus::Trusted);
    EXPECT_EQ(check("", "", wrong).status, HostKeyStatus::Changed);
    EXPECT_EQ(check(scan, "", wrong).status, HostKeyStatus::Trusted);
}

TEST(KnownHostsHandshake, TheServerShowsTheKeyTypeTheFilesKnow)
{
    KESTRUNE_REQUIRE_SSH_SERVER();
    // This server has an ECDSA host key beside its ed25519 one, so the client's wish decides which
    // of them is shown.
    SshServer server(SshServerOptions { .ecdsaHostKey = true });
    EXPECT_EQ(rsync::hostKeyType(offerOf(server).key), "ssh-ed25519") << "ed25519 comes first otherwise";
    const rsync::HostKeyOffer ecdsa = offerOf(server, { "ecdsa-sha2-nistp256" });
    // Comparing the fingerprint, and not just the type, proves that the key shown is the one in
    // the server's ECDSA file.
    EXPECT_EQ(rsync::describeHostKey(ecdsa.key), fingerprintOfPublicKey(server.root() + "/host_ecdsa.pub"));
}

} // namespace
