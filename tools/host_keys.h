// Host keys of SSH servers, trusted on first use.
//
// The fingerprints kestrune-sync has seen live in the user's configuration folder,
// $XDG_CONFIG_HOME/kestrune/known_hosts (~/.config/kestrune/known_hosts by default), one
// "HOST:PORT FINGERPRINT" line per server; other lines are kept as they are. The folder is made
// private (0700), the file is written whole to a private temporary file and renamed over the old
// one, under a lock on the folder, so that runs side by side never see half a file nor lose each
// other's entries.
#pragma once

#include <string>
#include <vector>

namespace kestrune::cli {

// "HOST:PORT" as stored: an IPv6 address in brackets, a host name in lower case.
std::string hostKeyName(const std::string& host, int port);

// The known_hosts file of the current user. XDG_CONFIG_HOME counts when it is an absolute path;
// otherwise the folder is .config in the home ($HOME, else the account's home). Empty, with the
// reason in `error`, when no home can be found.
std::string knownHostsPath(std::string& error);

class KnownHosts {
public:
    explicit KnownHosts(std::string path = {});

    // Reads the file; a missing file (or folder) is an empty store. Returns an empty string on
    // success, otherwise the reason.
    std::string load();
    // The fingerprint stored for `name` (hostKeyName), "" when there is none.
    std::string find(const std::string& name) const;
    // Stores `fingerprint` for `name`, replacing what was stored for it, and writes the file,
    // creating its folder when missing. Entries other runs added meanwhile are kept. Returns an
    // empty string on success, otherwise the reason.
    std::string remember(const std::string& name, const std::string& fingerprint);

    const std::string& path() const { return file; }

private:
    std::string read(std::vector<std::string>& into) const;

    std::string file;
    std::vector<std::string> lines;
};

// The receiver of rsync::SSHIO::hostKeyOutport for one connection to `port`.
//
// An unknown server's key is remembered (a WARNING record says so); the same key again passes
// silently. A different key ends the connection before the log-in with "SSH_HOSTKEY" naming both
// fingerprints, unless `acceptChanged` is set: then the new key replaces the old one (a WARNING
// record says so). A key that cannot be remembered ends the connection with "HOST_KEYS".
class HostKeyApproval {
public:
    HostKeyApproval(KnownHosts& store, int port, bool acceptChanged);

    bool approve(const char* server, const char* fingerprint);

private:
    KnownHosts& store;
    int port;
    bool acceptChanged;
};

} // namespace kestrune::cli
