// The command line of kestrune-sync: commands, options and remote locations.
//
// Parsing only looks at the words; nothing is opened or connected here, so every usage error is
// found before any work starts. Error texts never repeat a value that could be a password: an
// unknown option is named without its "=VALUE", and a REMOTE carrying "USER:PASSWORD@" is refused
// without being echoed.
#pragma once

#include <string>
#include <vector>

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

enum class Command { Download, Upload, List, Modules, Rmdir, Symlink };

enum class Verbosity { Quiet, Normal, Verbose };

enum class ProgressMode { Auto, On, Off };

struct SyncOptions {
    Command command = Command::List;
    RemoteLocation remote;
    std::string localDir; // download and upload: as given, trailing "/" removed (except for "/")
    std::string linkTarget; // symlink

    bool deleteMode = false;
    std::string includePatterns; // the text form; repeated options are joined with ";"
    std::string excludePatterns;
    int downloadLimit = 0; // KB/s, 0 = none
    int uploadLimit = 0;
    int protocol = 30;
    std::string rsyncPath = "rsync";
    std::string passwordFile; // empty: take KESTRUNE_PASSWORD
    std::string keyFile; // SSH: log in with this private key; the password is its passphrase
    bool acceptNewHostKey = false; // SSH: replace a remembered host key that differs
    Verbosity verbosity = Verbosity::Normal;
    bool stats = false;
    ProgressMode progress = ProgressMode::Auto;
};

struct ParseResult {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::UsageError;
    SyncOptions options;
    std::string error; // for UsageError
};

// Parses the arguments after the program name. No arguments at all asks for the help.
ParseResult parseCommandLine(const std::vector<std::string>& args);

// The --help text.
const char* usageText();

// Reads the first line of a password file, without its line end. Refuses a file that other
// users may access. Returns an empty string on success, otherwise the reason.
std::string readPasswordFile(const std::string& path, std::string& password);

// Reads a private key file (OpenSSH or PEM text) whole, with the same checks as a password file.
// Returns an empty string on success, otherwise the reason (never a part of the key).
std::string readKeyFile(const std::string& path, std::string& key);

// Overwrites a secret's bytes and empties it.
void wipe(std::string& secret);

} // namespace kestrune::cli
