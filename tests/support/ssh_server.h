// A real OpenSSH server (Debian's /usr/sbin/sshd) on 127.0.0.1 for integration tests, logging in
// a dedicated test account whose shell finds `rsync` on its PATH.
//
// Needs root: the account is created once (useradd) and its password set (chpasswd), and sshd
// must run as root to switch to it. The constructor writes host key and sshd_config into a fresh
// folder below a root-owned 0755 folder (sshd's StrictModes checks every folder above the
// authorized keys file), starts `sshd -D -e -f CONF` on a free loopback port and returns once the
// port answers "SSH-2.0". The destructor stops the server and every process it started for a
// connection, and removes the folder. A server that cannot be started throws std::runtime_error
// with its own output.
//
//     void SetUp() override
//     {
//         KESTRUNE_REQUIRE_SSH_SERVER();
//         server = std::make_unique<SshServer>(SshServerOptions { .password = false, .publicKey = true });
//     }
#pragma once

#include "support/server_process.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrune::test {

struct SshServerOptions {
    bool password = true;
    bool keyboardInteractive = false;
    bool publicKey = false;
    // Accept ssh-rsa (SHA-1) signatures for public-key log-in, as servers before OpenSSH 8.8 did.
    bool acceptSshRsa = false;
    // An ECDSA host key besides the ed25519 one (host_ecdsa.pub in root()).
    bool ecdsaHostKey = false;
    // Non-empty: keyboard-interactive log-in asks two questions, the password ("Password: ") and
    // then "Verification code: ", whose answer must be this. sshd then runs in a mount namespace
    // of its own where a PAM stack written for the test stands in for /etc/pam.d/sshd.
    std::string verificationCode = {};
    // sshd's RekeyLimit, e.g. "8M": the server renews the session keys after that much data.
    std::string rekeyLimit = {};
    // Written to standard error before every command of the account runs, as a chatty shell
    // start-up script or banner does (a ForceCommand wrapper that then executes the command with
    // the account's shell); empty for none.
    std::string stderrNoise = {};
    // sshd's LogLevel; DEBUG1 shows the forwarding requests ("direct-tcpip") it serves.
    std::string logLevel = "VERBOSE";
    // The same on standard output, as a start-up file with an `echo` does for non-interactive
    // log-ins: it reaches the client ahead of the remote rsync's protocol greeting.
    std::string stdoutNoise = {};
};

class SshServer {
public:
    static constexpr const char* kProgram = "/usr/sbin/sshd";
    static constexpr const char* kUser = "kestrunetest";
    // A throw-away account's password on a server that only listens on loopback.
    static constexpr const char* kPassword = "Kestrune-Test-Pass-1";

    // Whether this process can run the server (root, sshd, ssh-keygen, rsync); tests skip with
    // skipReason() otherwise.
    static bool available();
    static std::string skipReason();
    // Whether a server with a verification code can run here: it needs a mount namespace of its
    // own (unshare --mount, which a container may not allow).
    static bool privateMountsAvailable();

    explicit SshServer(SshServerOptions options = {});
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;
    ~SshServer();

    int port() const { return process.port(); }
    // The folder holding configuration, keys and the server's output.
    const std::string& root() const { return rootPath; }
    // The server's ed25519 host public key file (OpenSSH one-line format).
    std::string hostPublicKeyPath() const;
    // What sshd printed (LogLevel VERBOSE): accepted and failed log-ins among it.
    std::string logText() const;

    // Generates a key with ssh-keygen (type "ed25519", "ecdsa" or "rsa"; PEM or OpenSSH format),
    // authorises it for the test account and returns the private key's text.
    // `keyOptions` goes before the key in authorized_keys, e.g. a forced command:
    // `command="/usr/bin/rrsync -ro DIR",restrict`.
    std::string addKey(
        const std::string& type, const std::string& passphrase, bool pem, const std::string& keyOptions = {});
    // The private key file of the latest addKey() (its public key is beside it, with ".pub").
    std::string lastKeyPath() const;

    // The processes sshd started for connections (and what they run), by id.
    std::vector<pid_t> connectionProcesses() const;

private:
    void writeConfiguration(int port) const;
    ServerLaunch launch() const;
    void stop();

    SshServerOptions options;
    std::string rootPath;
    ServerProcess process;
    int keyCount = 0;
    std::string lastKey;
};

// The fingerprint of the key in an OpenSSH public key file (such as hostPublicKeyPath()) as
// `ssh-keygen -l` words it: "ED25519 key SHA256:...".
std::string fingerprintOfPublicKey(const std::string& path);
// The SHA-1 of the key blob in such a file, as colon-separated upper-case hex pairs: the notation
// of the fingerprints Kestrune stored before it kept known_hosts lines.
std::string sha1FingerprintOfPublicKey(const std::string& path);

// A fresh folder in the test account's home; what the account's rsync reads and writes. Files a
// test writes there as root must be handed over before the account changes or removes them.
class AccountFolder {
public:
    AccountFolder();
    AccountFolder(const AccountFolder&) = delete;
    AccountFolder& operator=(const AccountFolder&) = delete;
    ~AccountFolder();

    const std::string& path() const { return folder; }
    std::string operator/(const std::string& relative) const { return folder + "/" + relative; }
    // Gives everything below the folder to the test account.
    void handOver() const;

private:
    std::string folder;
};

// Whether the server's log shows `text` within a few seconds (sshd writes it when it gets to it).
bool logShows(const SshServer& server, const std::string& text);

} // namespace kestrune::test

// Skips the current test when a server asking a verification code cannot be run here.
#define KESTRUNE_REQUIRE_VERIFICATION_CODE_SERVER()                                                                    \
    do {                                                                                                               \
        KESTRUNE_REQUIRE_SSH_SERVER();                                                                                 \
        if (!::kestrune::test::SshServer::privateMountsAvailable())                                                    \
            GTEST_SKIP() << "unshare --mount fails here: no private PAM stack for sshd";                               \
    } while (false)

// Skips the current test (from its body or SetUp) when the OpenSSH server cannot be run here.
#define KESTRUNE_REQUIRE_SSH_SERVER()                                                                                  \
    do {                                                                                                               \
        if (!::kestrune::test::SshServer::available())                                                                 \
            GTEST_SKIP() << ::kestrune::test::SshServer::skipReason();                                                 \
    } while (false)
