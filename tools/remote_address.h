// Remote locations as kestrune-sync's command line names them: an rsync daemon's module
// (rsync://...) or a folder reached over SSH (HOST:PATH). Parsing looks at the text only.
#pragma once

#include <string>

namespace kestrune::cli {

// How a remote location is reached: an rsync daemon over TCP, or the remote rsync program run over
// SSH.
enum class TransportKind { Daemon, Ssh };

constexpr int kDaemonPort = 873;
constexpr int kSshPort = 22;

struct RemoteLocation {
    TransportKind kind = TransportKind::Daemon;
    std::string user; // empty: none given
    std::string host; // without the brackets of an IPv6 literal
    int port = kDaemonPort; // SSH: from --port
    // Daemon: the module ("" when none is given, as for a module listing) and the path below its
    // top with empty and "." components dropped and no leading or trailing "/" ("" is the top).
    // SSH: no module; the path after the ":" with empty and "." components, a leading "~" and a
    // trailing "/" dropped: relative to the account's home ("" is the home) unless it starts with
    // "/" ("/" is the root).
    std::string module;
    std::string path;
};

// Parses "rsync://[USER@]HOST[:PORT][/MODULE[/PATH]]" or the SSH form "[USER@]HOST:PATH" (port
// 22; HOST may be a bracketed IPv6 address). Returns an empty string on success, otherwise the
// reason (without the text itself). An SSH path may not hold characters the remote shell would
// interpret, as the server command line passes through it.
std::string parseRemote(const std::string& text, RemoteLocation& location);

// "rsync://user@host:port/module/path" or "user@host:path (port N)" for messages; brackets an
// IPv6 host.
std::string describeRemote(const RemoteLocation& location);

// The location's path as a folder path for the engine, ending in "/": "./" for the module's top
// or the home.
std::string remoteFolderPath(const RemoteLocation& location);

// A decimal integer in [low, high], digits only (a port, an option's number).
bool parseInteger(const std::string& text, int low, int high, int& value);

} // namespace kestrune::cli
