// SSH host keys the user trusts, in OpenSSH's known_hosts format.
//
// Two files are read: Kestrune's own, $XDG_CONFIG_HOME/kestrune/known_hosts
// (~/.config/kestrune/known_hosts by default), which the program and kestrune-sync share and
// write, and the user's ~/.ssh/known_hosts, which is only read. Both hold lines of the form
//
//     [@marker] HOSTS KEYTYPE BASE64-KEY [comment]
//
// where HOSTS is a comma-separated list of names ("host" for port 22, "[host]:port" for any other
// port), patterns with "*" and "?", negated patterns ("!name") or one hashed name
// ("|1|salt|hash", HMAC-SHA1 of the name as `ssh-keygen -H` writes it). The marker "@revoked"
// refuses a key; lines with any other marker ("@cert-authority") are ignored. Kestrune writes
// plain names, so `ssh-keygen -F` and `ssh-keygen -R` work on its file.
//
// Kestrune's file once held "HOST:PORT SHA1-FINGERPRINT" lines (colon-separated upper-case hex
// pairs). Such an old line cannot be turned into a key, only compared with one: a key whose SHA-1
// fingerprint matches is trusted, and trust() then writes the key as a proper line and drops the
// old one. The program's own old entries are handed to check() the same way.
//
// Plain C++, no Qt; not thread-safe (one store per connection). Writing takes a lock on the
// folder and replaces the file whole (a private temporary file renamed over it), so runs side by
// side keep each other's entries.
#pragma once

#include <string>
#include <vector>

namespace rsync {

// The host key a server showed during the handshake.
struct HostKeyOffer {
    // The host name or address as it was connected to.
    std::string server;
    int port = 22;
    // The public key in SSH wire format (the blob that known_hosts holds in base64).
    std::string key;
};

// The key type named at the start of a key blob ("ssh-ed25519", "ecdsa-sha2-nistp256",
// "ssh-rsa"); empty for a malformed blob.
std::string hostKeyType(const std::string& key);
// OpenSSH's fingerprint: "SHA256:" and the base64 of the SHA-256 of the blob, without padding.
std::string hostKeyFingerprint(const std::string& key);
// The key as OpenSSH words it in its messages: "ED25519 key SHA256:...".
std::string describeHostKey(const std::string& key);
// The fingerprint Kestrune used to store: SHA-1 of the blob as 20 upper-case hex pairs joined by
// ":".
std::string oldHostKeyFingerprint(const std::string& key);
// The name of a server in known_hosts: the host in lower case for port 22, "[host]:port"
// otherwise.
std::string knownHostsName(const std::string& host, int port);

enum class HostKeyStatus {
    // A line lists this key for the host (or an old fingerprint matches it).
    Trusted,
    // Nothing is known about the host.
    Unknown,
    // The host is listed, with other keys only.
    Changed,
    // A "@revoked" line lists this key for the host: never to be accepted.
    Revoked,
};

struct HostKeyVerdict {
    HostKeyStatus status = HostKeyStatus::Unknown;
    // Changed: the key listed for the host (describeHostKey), preferring one of the offered type,
    // or "SHA-1 fingerprint XX:..." for an old entry.
    std::string known;
    // "FILE:LINE" of the line that decided (Trusted, Changed, Revoked); empty for an old entry
    // handed to check().
    std::string where;
    // Decided by an old fingerprint entry; trust() writes the key as a proper line.
    bool oldEntry = false;
};

// $XDG_CONFIG_HOME/kestrune/known_hosts when XDG_CONFIG_HOME is an absolute path, otherwise
// ~/.config/kestrune/known_hosts ($HOME, else the account's home). Empty, with the reason in
// `error`, when there is no home.
std::string ownKnownHostsPath(std::string& error);
// ~/.ssh/known_hosts; empty when there is no home.
std::string userKnownHostsPath();

class KnownHostsStore {
public:
    // `ownFile` is read and written, `userFile` only read; an empty path is no file.
    explicit KnownHostsStore(std::string ownFile = {}, std::string userFile = {});
    // The current user's two files (ownKnownHostsPath, userKnownHostsPath).
    static KnownHostsStore forCurrentUser(std::string& error);

    // Reads both files; a missing file is an empty one. Returns "" or the reason the own file
    // cannot be read. A user file that cannot be read is skipped (`userFileProblem` says why).
    std::string load();

    // What the files say about `offer`. `oldFingerprint`, when given, is an old-style SHA-1
    // fingerprint stored elsewhere for the host; like the own file's old lines it counts only when
    // no proper line lists the host.
    HostKeyVerdict check(const HostKeyOffer& offer, const std::string& oldFingerprint = {}) const;
    // The key types the files list for the host, first seen first (revoked keys left out): the
    // types worth asking the server for first.
    std::vector<std::string> knownTypes(const std::string& host, int port) const;

    // Writes "NAME TYPE BASE64" for the offer into the own file, creating the file and its
    // folder (private) when missing. Lines of the own file for the same name and key type, and
    // old fingerprint lines for the server, are dropped; every other line stays. Returns "" or
    // the reason.
    std::string trust(const HostKeyOffer& offer);

    const std::string& ownFile() const { return own; }
    const std::string& userFile() const { return user; }
    const std::string& userFileProblem() const { return userProblem; }

private:
    struct Entry {
        bool revoked = false;
        // Old "HOST:PORT FINGERPRINT" line: `hosts` holds HOST:PORT, `oldFingerprint` the hex.
        bool old = false;
        std::string hosts;
        std::string key;
        std::string oldFingerprint;
        std::string where;
    };

    static std::string readEntries(const std::string& path, bool withOldLines, std::vector<Entry>& into);

    std::string own;
    std::string user;
    std::string userProblem;
    std::vector<Entry> entries;
};

} // namespace rsync
