// The user's OpenSSH client configuration (~/.ssh/config), read the way `ssh` reads it for the
// keywords a connection here needs: Host (patterns with "*", "?" and "!", several per line),
// HostName ("%h" is the name given), Port, User, IdentityFile ("~", "%d", "%u", "%r", "%h"; several
// add up), IdentitiesOnly, ProxyJump (hops separated by ",", or "none"), ConnectTimeout and Include
// (globs; relative names are below ~/.ssh). For each keyword the first value that applies wins.
// Other keywords are ignored; Match blocks are skipped (noted in SshConfig::matchBlocks).
//
// Parsing and resolving are plain functions of their input; only Include and loadUserSshConfig()
// read files.
#pragma once

#include "rsync/ssh_io.h"

#include <string>
#include <vector>

namespace rsync {

struct SshConfigEntry {
    std::string keyword; // lower case
    std::vector<std::string> arguments;
    // Host pattern lists that must all match (an Include inside a Host block adds a level).
    std::vector<std::string> guards;
};

struct SshConfig {
    std::vector<SshConfigEntry> entries;
    // How many Match blocks were skipped.
    int matchBlocks = 0;
};

// Parses configuration text. `home` expands "~" and locates relative Include names (home/.ssh);
// `depth` bounds nested includes.
SshConfig parseSshConfig(const std::string& text, const std::string& home, int depth = 0);
// Reads home/.ssh/config; an empty configuration when there is none.
SshConfig loadSshConfig(const std::string& home);

// Whether a Host line's patterns ("a b !c*") take `host`: one pattern matches and no negated one
// does, case-insensitively.
bool hostPatternsMatch(const std::string& patterns, const std::string& host);

struct SshHostSettings {
    std::string hostName; // the host itself when the file names none
    int port = 0; // 0: not in the file
    std::string user; // empty: not in the file
    std::vector<std::string> identityFiles; // expanded
    bool identitiesOnly = false;
    std::vector<std::string> proxyJump; // the hops as written, "[user@]host[:port]"; empty: none
    int connectTimeout = 0; // seconds; 0: not in the file
};

// What the configuration says for `host`. `remoteUser` (the user given for the connection, else
// the file's User, else `localUser`) fills "%r".
SshHostSettings resolveSshHost(const SshConfig& config, const std::string& host, const std::string& home,
    const std::string& localUser, const std::string& remoteUser = {});

// "[user@]host[:port]" (an IPv6 host in brackets); false for an empty host or a bad port.
bool parseJumpHop(const std::string& text, std::string& user, std::string& host, int& port);

// A connection as the configuration shapes it: values given by the caller (a non-empty user, a
// port other than 0) win over the file's.
struct SshRoute {
    std::string server;
    int port = 22;
    std::string user;
    std::vector<std::string> identityFiles;
    bool identitiesOnly = false;
    std::vector<SshHop> jumps;
    int connectTimeout = 0;
};

// Resolves `server` (one name; a list of several is passed through) with `config`.
SshRoute planSshRoute(const SshConfig& config, const std::string& server, int port, const std::string& user,
    const std::string& home, const std::string& localUser);

// The same with the user's own configuration: HOME (else the password database) and the login
// name of this process. With `noteSkipped` skipped Match blocks are noted in one INFO record (a
// caller that plans the same connection again leaves that to the second call).
SshRoute planUserSshRoute(const std::string& server, int port, const std::string& user, bool noteSkipped = true);

// "user@host:port via user@jump:port" for messages and the profile page.
std::string describeSshRoute(const SshRoute& route);

} // namespace rsync
