#include "tools/sync_options.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::cli {

namespace {

constexpr const char* kDaemonScheme = "rsync://";
constexpr const char* kRemoteForm = "REMOTE must be rsync://[USER@]HOST[:PORT]/MODULE[/PATH]";

// Longest password file we read; a password is one line, anything this long is not one.
constexpr size_t kMaxPasswordFileBytes = 64 * 1024;

bool isDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A decimal integer in [low, high], digits only.
bool parseInteger(const std::string& text, int low, int high, int& value)
{
    if (!isDigits(text))
        return false;
    long long parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// Splits a path at "/" and drops empty and "." components.
std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string component = path.substr(start, end - start);
        if (!component.empty() && component != ".")
            components.push_back(component);
        start = end + 1;
    }
    return components;
}

bool hasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Host and optional port of an authority without its user part. IPv6 literals come in brackets.
std::string parseHostPort(const std::string& text, std::string& host, int& port)
{
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return "the IPv6 address in REMOTE lacks its closing ']'";
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return "unexpected text after the IPv6 address in REMOTE";
            portText = rest.substr(1);
            if (portText.empty())
                return "the port in REMOTE is empty";
        }
        if (host.find(':') == std::string::npos)
            return "brackets in REMOTE are for IPv6 addresses only";
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            if (portText.find(':') != std::string::npos)
                return "an IPv6 address in REMOTE must be written in brackets, as in rsync://[::1]/MODULE";
            if (portText.empty())
                return "the port in REMOTE is empty";
        }
    }
    if (host.empty())
        return "REMOTE names no host";
    if (hasControlCharacter(host) || host.find_first_of(" \t/@[]") != std::string::npos)
        return "the host in REMOTE contains characters a host name cannot have";
    if (!portText.empty() && !parseInteger(portText, 1, 65535, port))
        return "the port in REMOTE must be a number from 1 to 65535";
    return {};
}

std::string parseDaemonRemote(const std::string& rest, RemoteLocation& location)
{
    location = RemoteLocation {};
    location.kind = TransportKind::Daemon;
    location.port = kDaemonPort;

    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        location.user = authority.substr(0, at);
        // Checked before anything else: a password in the URL must not reach any message.
        if (location.user.find(':') != std::string::npos)
            return "a password in REMOTE is not accepted; use --password-file FILE or KESTRUNE_PASSWORD";
        if (location.user.empty())
            return "the user name before '@' in REMOTE is empty";
        if (hasControlCharacter(location.user) || location.user.find_first_of(" \t") != std::string::npos)
            return "the user name in REMOTE contains blanks or control characters";
        authority = authority.substr(at + 1);
    }
    std::string error = parseHostPort(authority, location.host, location.port);
    if (!error.empty())
        return error;

    std::vector<std::string> components = pathComponents(path);
    if (!components.empty()) {
        location.module = components.front();
        for (size_t i = 1; i < components.size(); ++i) {
            if (i > 1)
                location.path += '/';
            location.path += components[i];
        }
    }
    if (hasControlCharacter(location.module))
        return "the module name in REMOTE contains control characters";
    return {};
}

// "[USER@]HOST:PATH"; the ":" comes before any "/", which tells it from a local path.
bool looksLikeSshRemote(const std::string& text)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    size_t slash = text.find('/');
    return slash == std::string::npos || colon < slash;
}

std::string parseSshRemote(const std::string& text, RemoteLocation& location)
{
    location = RemoteLocation {};
    location.kind = TransportKind::Ssh;
    location.port = kSshPort;

    size_t hostStart = 0;
    size_t at = text.find('@');
    if (at != std::string::npos && at < text.find_first_of(":[")) {
        location.user = text.substr(0, at);
        if (location.user.empty())
            return "the user name before '@' in REMOTE is empty";
        hostStart = at + 1;
    }
    size_t colon;
    if (text.compare(hostStart, 1, "[") == 0) {
        size_t close = text.find(']', hostStart);
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return kRemoteForm;
        location.host = text.substr(hostStart + 1, close - hostStart - 1);
        colon = close + 1;
    } else {
        colon = text.find(':', hostStart);
        location.host = text.substr(hostStart, colon - hostStart);
    }
    location.path = text.substr(colon + 1);
    if (location.host.empty())
        return "REMOTE names no host";
    return {};
}

// ---- Command line ----

enum class OptionId {
    Delete,
    Include,
    Exclude,
    BwlimitDown,
    BwlimitUp,
    Protocol,
    RsyncPath,
    PasswordFile,
    Quiet,
    Verbose,
    Stats,
    Progress,
    NoProgress,
    Help,
    Version,
};

struct OptionSpec {
    const char* name; // with its dashes
    const char* shortName; // nullptr when there is none
    OptionId id;
    bool takesValue;
    bool transferOnly; // meaningful for download and upload only
};

constexpr OptionSpec kOptions[] = {
    { "--delete", nullptr, OptionId::Delete, false, true },
    { "--include", nullptr, OptionId::Include, true, true },
    { "--exclude", nullptr, OptionId::Exclude, true, true },
    { "--bwlimit-down", nullptr, OptionId::BwlimitDown, true, true },
    { "--bwlimit-up", nullptr, OptionId::BwlimitUp, true, true },
    { "--protocol", nullptr, OptionId::Protocol, true, false },
    { "--rsync-path", nullptr, OptionId::RsyncPath, true, false },
    { "--password-file", nullptr, OptionId::PasswordFile, true, false },
    { "--quiet", "-q", OptionId::Quiet, false, false },
    { "--verbose", "-v", OptionId::Verbose, false, false },
    { "--stats", nullptr, OptionId::Stats, false, true },
    { "--progress", nullptr, OptionId::Progress, false, true },
    { "--no-progress", nullptr, OptionId::NoProgress, false, false },
    { "--help", "-h", OptionId::Help, false, false },
    { "--version", nullptr, OptionId::Version, false, false },
};

const OptionSpec* findOption(const std::string& name)
{
    for (const OptionSpec& spec : kOptions)
        if (name == spec.name || (spec.shortName != nullptr && name == spec.shortName))
            return &spec;
    return nullptr;
}

// Options that would carry a password: refused by name, whatever follows them.
bool isPasswordOption(const std::string& name)
{
    return name == "-p" || name.starts_with("--pass") || name.starts_with("--pw") || name == "--secret";
}

struct CommandSpec {
    const char* word;
    Command command;
    int arguments;
};

constexpr CommandSpec kCommands[] = {
    { "download", Command::Download, 2 },
    { "upload", Command::Upload, 2 },
    { "list", Command::List, 1 },
    { "modules", Command::Modules, 1 },
    { "rmdir", Command::Rmdir, 1 },
    { "symlink", Command::Symlink, 2 },
};

ParseResult usageError(std::string text)
{
    ParseResult result;
    result.action = ParseResult::Action::UsageError;
    result.error = std::move(text);
    return result;
}

void appendPatterns(std::string& list, const std::string& text)
{
    if (!list.empty())
        list += ';';
    list += text;
}

std::string trimLocalDir(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The remote argument of a command: the daemon form only, for now.
std::string parseCommandRemote(const std::string& text, RemoteLocation& location)
{
    std::string error = parseRemote(text, location);
    if (!error.empty())
        return error;
    if (location.kind == TransportKind::Ssh)
        return "the SSH form [USER@]HOST:PATH is not available yet; use rsync://[USER@]HOST[:PORT]/MODULE[/PATH] "
               "with an rsync daemon";
    return {};
}

} // namespace

std::string parseRemote(const std::string& text, RemoteLocation& location)
{
    if (text.starts_with(kDaemonScheme))
        return parseDaemonRemote(text.substr(std::strlen(kDaemonScheme)), location);
    if (text.find("://") != std::string::npos)
        return "REMOTE must use the rsync:// scheme";
    if (looksLikeSshRemote(text))
        return parseSshRemote(text, location);
    return kRemoteForm;
}

std::string describeRemote(const RemoteLocation& location)
{
    std::string host = location.host.find(':') != std::string::npos ? "[" + location.host + "]" : location.host;
    std::string user = location.user.empty() ? std::string() : location.user + "@";
    if (location.kind == TransportKind::Ssh)
        return user + host + ":" + location.path;
    std::string text = std::string(kDaemonScheme) + user + host;
    if (location.port != kDaemonPort)
        text += ":" + std::to_string(location.port);
    text += "/" + location.module;
    if (!location.path.empty())
        text += "/" + location.path;
    return text;
}

std::string remoteFolderPath(const RemoteLocation& location)
{
    return location.path.empty() ? std::string("./") : location.path + "/";
}

ParseResult parseCommandLine(const std::vector<std::string>& args)
{
    ParseResult result;
    if (args.empty()) {
        result.action = ParseResult::Action::Help;
        return result;
    }

    SyncOptions& options = result.options;
    std::vector<std::string> words;
    std::string transferOption; // the first transfer-only option seen
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }

        size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
        std::string name = arg.substr(0, equals);
        const OptionSpec* spec = findOption(name);
        if (spec == nullptr) {
            if (isPasswordOption(name))
                return usageError("a password is never accepted on the command line; use --password-file FILE or "
                                  "the environment variable KESTRUNE_PASSWORD");
            return usageError("unknown option '" + name + "'");
        }

        std::string value;
        if (spec->takesValue) {
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return usageError(std::string("option ") + spec->name + " needs a value");
            }
        } else if (equals != std::string::npos) {
            return usageError(std::string("option ") + spec->name + " takes no value");
        }
        if (spec->transferOnly && transferOption.empty())
            transferOption = spec->name;

        switch (spec->id) {
        case OptionId::Delete:
            options.deleteMode = true;
            break;
        case OptionId::Include:
            appendPatterns(options.includePatterns, value);
            break;
        case OptionId::Exclude:
            appendPatterns(options.excludePatterns, value);
            break;
        case OptionId::BwlimitDown:
        case OptionId::BwlimitUp: {
            int limit = 0;
            if (!parseInteger(value, 0, INT_MAX, limit))
                return usageError(std::string("option ") + spec->name
                    + " needs a whole number of kilobytes per second (0 for no limit)");
            (spec->id == OptionId::BwlimitDown ? options.downloadLimit : options.uploadLimit) = limit;
            break;
        }
        case OptionId::Protocol:
            if (value != "29" && value != "30")
                return usageError("option --protocol must be 29 or 30");
            options.protocol = value == "29" ? 29 : 30;
            break;
        case OptionId::RsyncPath:
            if (value.empty())
                return usageError("option --rsync-path needs a program name");
            options.rsyncPath = value;
            break;
        case OptionId::PasswordFile:
            if (value.empty())
                return usageError("option --password-file needs a file name");
            options.passwordFile = value;
            break;
        case OptionId::Quiet:
            quiet = true;
            break;
        case OptionId::Verbose:
            verbose = true;
            break;
        case OptionId::Stats:
            options.stats = true;
            break;
        case OptionId::Progress:
            options.progress = ProgressMode::On;
            break;
        case OptionId::NoProgress:
            options.progress = ProgressMode::Off;
            break;
        case OptionId::Help:
            help = true;
            break;
        case OptionId::Version:
            version = true;
            break;
        }
    }

    // --help and --version win over everything else on the line, as users expect.
    if (help) {
        result.action = ParseResult::Action::Help;
        return result;
    }
    if (version) {
        result.action = ParseResult::Action::Version;
        return result;
    }
    if (quiet && verbose)
        return usageError("--quiet and --verbose exclude each other");
    options.verbosity = quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;

    if (words.empty())
        return usageError("no command given (download, upload, list, modules, rmdir or symlink)");
    const CommandSpec* command = nullptr;
    for (const CommandSpec& spec : kCommands)
        if (words[0] == spec.word)
            command = &spec;
    if (command == nullptr)
        return usageError("unknown command '" + words[0] + "'");
    options.command = command->command;

    const int given = static_cast<int>(words.size()) - 1;
    if (given < command->arguments)
        return usageError(std::string(command->word) + " needs "
            + (command->arguments == 1 ? "one argument" : "two arguments") + ", see --help");
    if (given > command->arguments)
        return usageError(std::string("too many arguments for ") + command->word);

    const bool transfer = command->command == Command::Download || command->command == Command::Upload;
    if (!transfer && !transferOption.empty())
        return usageError(transferOption + " applies only to download and upload");

    std::string error;
    switch (command->command) {
    case Command::Download:
        error = parseCommandRemote(words[1], options.remote);
        options.localDir = words[2];
        break;
    case Command::Upload:
        options.localDir = words[1];
        error = parseCommandRemote(words[2], options.remote);
        break;
    case Command::List:
    case Command::Rmdir:
        error = parseCommandRemote(words[1], options.remote);
        break;
    case Command::Modules:
        error = parseCommandRemote(words[1], options.remote);
        if (error.empty() && !options.remote.module.empty())
            error = "modules takes rsync://HOST[:PORT]/ without a module";
        break;
    case Command::Symlink:
        error = parseCommandRemote(words[1], options.remote);
        options.linkTarget = words[2];
        if (error.empty() && options.linkTarget.empty())
            error = "symlink needs a non-empty TARGET";
        break;
    }
    if (!error.empty())
        return usageError(error);

    if (command->command != Command::Modules && options.remote.module.empty())
        return usageError(std::string(command->word) + " needs a module: rsync://HOST[:PORT]/MODULE[/PATH]");
    if ((command->command == Command::Rmdir || command->command == Command::Symlink) && options.remote.path.empty())
        return usageError(std::string(command->word) + " needs a path below the module's top");
    if (transfer) {
        if (options.localDir.empty())
            return usageError("LOCAL_DIR is empty");
        options.localDir = trimLocalDir(options.localDir);
    }

    result.action = ParseResult::Action::Run;
    return result;
}

std::string readPasswordFile(const std::string& path, std::string& password)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return "cannot open the password file: " + std::string(std::strerror(errno));
    struct stat status { };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return "the password file is not a regular file";
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        return "the password file must not be accessible to other users (chmod 600)";
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return "cannot read the password file: " + std::string(std::strerror(error));
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > kMaxPasswordFileBytes) {
            ::close(fd);
            return "the password file is too large to hold a password";
        }
    }
    ::close(fd);
    size_t end = content.find('\n');
    if (end != std::string::npos)
        content.resize(end);
    if (!content.empty() && content.back() == '\r')
        content.pop_back();
    password = std::move(content);
    return {};
}

} // namespace kestrune::cli

namespace kestrune::cli {

const char* usageText()
{
    return R"(Usage: kestrune-sync [options] download REMOTE LOCAL_DIR
       kestrune-sync [options] upload LOCAL_DIR REMOTE
       kestrune-sync [options] list REMOTE
       kestrune-sync [options] modules rsync://HOST[:PORT]/
       kestrune-sync [options] rmdir REMOTE
       kestrune-sync [options] symlink REMOTE_LINK TARGET

Kestrune's own rsync client (protocol 29 or 30): mirrors folders with the delta algorithm,
moving only what changed. No rsync program runs on this machine.

Commands:
  download REMOTE LOCAL_DIR   Mirror the remote folder into LOCAL_DIR. LOCAL_DIR and its work
                              folder LOCAL_DIR/.kestrune are created when missing. A file is
                              fetched when the local copy is missing or more than a second older
                              than the remote one (sizes are not compared).
  upload LOCAL_DIR REMOTE     Mirror the existing folder LOCAL_DIR into the remote folder.
  list REMOTE                 Print the entries of one remote folder, folders first, one a line:
                                TYPE SIZE YYYY-MM-DD HH:MM:SS NAME [-> TARGET]
                              TYPE is d (folder), l (symbolic link) or f (anything else); "." is
                              the folder itself; times are local.
  modules rsync://HOST[:PORT]/
                              Print the modules the daemon offers, one a line.
  rmdir REMOTE                Delete the remote folder and everything below it.
  symlink REMOTE_LINK TARGET  Create or replace the remote symbolic link REMOTE_LINK; TARGET is
                              stored as given (usually a name relative to the link's folder).

REMOTE:
  rsync://[USER@]HOST[:PORT]/MODULE[/PATH]
      A folder on an rsync daemon (TCP, port 873 unless PORT is given). Without PATH the command
      works on the module's top. An IPv6 address goes in brackets: rsync://[::1]:8873/files/docs
  [USER@]HOST:PATH
      The SSH form: not available yet.

Options:
  --delete               download, upload: delete on the receiving side what no longer exists
                         on the sending side. Excluded entries are never deleted.
  --include PATTERNS     download, upload: transfer only entries matching a pattern (and the
                         folders leading to them).
  --exclude PATTERNS     download, upload: leave out entries matching a pattern.
                         PATTERNS is a list separated by ";", ",", blanks or tabs (so a pattern
                         cannot hold a blank); repeating the option adds to the list. "*"
                         matches any run of characters within a name. A pattern starting with
                         "/" is anchored at the top of the mirrored folder and matched component
                         by component; any other pattern is matched against an entry's own name.
                         The work folder .kestrune is never transferred.
  --bwlimit-down KBPS    download: ask the server to send at most KBPS kilobytes per second.
  --bwlimit-up KBPS      upload: send at most KBPS kilobytes per second.
                         For both, 0 (the default) means no limit.
  --protocol 29|30       The protocol version to offer (default 30).
  --rsync-path PROGRAM   The remote rsync program: the first word of the server command line
                         (default rsync).
  --password-file FILE   Read the daemon password from the first line of FILE, which others
                         must not be able to access (chmod 600). Without this option the password
                         is taken from the environment variable KESTRUNE_PASSWORD. A password is
                         never accepted on the command line or in REMOTE.
  --stats                download, upload: after a successful run print one line on standard
                         output:
                           files=N deleted=N total=N physical=N logical=N skipped=N
                         files: files transferred; deleted: entries deleted on the receiving
                         side; total: bytes the listed entries hold; physical: file data bytes
                         that crossed the wire; logical: file bytes written or represented by
                         block references; skipped: bytes of files found unchanged.
  --progress             download, upload: show a live line on standard error, redrawn a few
                         times a second: bytes done of total, rate, time left, current file.
                         On by default when standard output and standard error are terminals;
                         this option forces it on.
  --no-progress          Never show the progress line.
  -q, --quiet            Print only warnings (and the error that ends an operation).
  -v, --verbose          Print debug records too.
  -h, --help             Print this help and exit.
  --version              Print the version and exit.
  Options may stand before or after the command's arguments; "--" ends the options. Values are
  given as "--option VALUE" or "--option=VALUE".

Output:
  Engine records go to standard error as LEVEL CATEGORY TEXT, from INFO up (DEBUG up with
  --verbose, WARNING up with --quiet). Listings, module names and the --stats line go to standard
  output. Control characters in names are shown escaped (\n, \t, \xNN, \u0085); in listings a
  backslash is shown as \\.
  The first ERROR ends the operation and is reported on standard error as
    kestrune-sync: CATEGORY: text

Exit status:
  0    success
  1    the operation failed (connection, log-in, server, local file system)
  2    usage error (unknown option, missing or extra argument, malformed REMOTE)
  130  cancelled by SIGINT or SIGTERM: the operation stops at its next cancel check and reports
       RSYNC_CANCEL; a second signal ends the program at once

Environment:
  KESTRUNE_PASSWORD      the daemon password when --password-file is not given
)";
}

} // namespace kestrune::cli
