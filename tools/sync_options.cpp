/*
 * Turns the words of a command line into a ParseResult: run a command, print the help or version,
 * or report a usage error. The work goes in stages. One pass applies the options and collects the
 * other words, the first of those words picks the command, its arguments fill SyncOptions, and the
 * last checks compare options, command and transport. Two tables describe the options and the
 * commands, and the stages look their rules up there. Helpers return an empty string for success
 * or the error text, and the first error ends the parsing. The help text stands at the end as one
 * literal.
 */
#include "tools/sync_options.h"

#include "rsync/local_guard.h"

#include <climits>

namespace kestrune::cli {

namespace {

// One identifier for each row of kOptions. Their order carries no meaning, because rows are found
// by name and applyOption switches on the identifier. A new option needs an identifier here, a row
// in the table and a case in that switch, which has no default branch to catch a forgotten one.
enum class OptionId {
    Delete,
    MaxDelete,
    Include,
    Exclude,
    BwlimitDown,
    BwlimitUp,
    Protocol,
    ChecksumChoice,
    RsyncPath,
    PasswordFile,
    Port,
    Key,
    AcceptNewHostKey,
    Quiet,
    Verbose,
    Stats,
    Progress,
    NoProgress,
    Local,
    Help,
    Version,
    To,
    DryRun,
};

// One row of the option table. scanArguments reads the flags to decide whether to take a value and
// which restriction to remember; the restriction itself is enforced later, once the command and
// the form of REMOTE are known.
struct OptionSpec {
    const char* name; // with its dashes
    const char* shortName; // nullptr when there is none
    OptionId id;
    // The value comes after "=" or as the next word. An option without a value is refused when "="
    // follows its name, so --delete=yes is a usage error.
    bool takesValue;
    // restore accepts these options as well, such as --exclude or --dry-run, apart from --delete
    // and --max-delete, which parseCommandLine refuses for it with a message of their own.
    bool transferOnly; // meaningful for download and upload only
    bool sshOnly; // meaningful for the SSH form only
};

// The columns after the identifier are takesValue, transferOnly and sshOnly, all plain booleans,
// so a swapped pair still compiles. --no-progress is not marked transfer-only although --progress
// is: it can be given with any command.
constexpr OptionSpec kOptions[] = {
    { "--delete", nullptr, OptionId::Delete, false, true, false },
    { "--max-delete", nullptr, OptionId::MaxDelete, true, true, false },
    { "--include", nullptr, OptionId::Include, true, true, false },
    { "--exclude", nullptr, OptionId::Exclude, true, true, false },
    { "--bwlimit-down", nullptr, OptionId::BwlimitDown, true, true, false },
    { "--bwlimit-up", nullptr, OptionId::BwlimitUp, true, true, false },
    { "--protocol", nullptr, OptionId::Protocol, true, false, false },
    { "--checksum-choice", nullptr, OptionId::ChecksumChoice, true, true, false },
    { "--rsync-path", nullptr, OptionId::RsyncPath, true, false, false },
    { "--password-file", nullptr, OptionId::PasswordFile, true, false, false },
    { "--port", nullptr, OptionId::Port, true, false, true },
    { "--key", nullptr, OptionId::Key, true, false, true },
    { "--accept-new-host-key", nullptr, OptionId::AcceptNewHostKey, false, false, true },
    { "--quiet", "-q", OptionId::Quiet, false, false, false },
    { "--verbose", "-v", OptionId::Verbose, false, false, false },
    { "--stats", nullptr, OptionId::Stats, false, true, false },
    { "--progress", nullptr, OptionId::Progress, false, true, false },
    { "--no-progress", nullptr, OptionId::NoProgress, false, false, false },
    { "--local", nullptr, OptionId::Local, true, false, false },
    { "--help", "-h", OptionId::Help, false, false, false },
    { "--version", nullptr, OptionId::Version, false, false, false },
    { "--to", nullptr, OptionId::To, true, false, false },
    { "--dry-run", "-n", OptionId::DryRun, false, true, false },
};

// Matches the whole name, long or short, so abbreviations such as --del and joined short options
// such as -qv are unknown. The result points into the constant table and stays valid for the whole
// run; nullptr means no such option.
const OptionSpec* findOption(const std::string& name)
{
    // The test for nullptr has to come before the comparison with the short name, since comparing
    // a std::string with a null pointer is undefined.
    for (const OptionSpec& spec : kOptions)
        if (name == spec.name || (spec.shortName != nullptr && name == spec.shortName))
            return &spec;
    return nullptr;
}

// Options that would carry a password: refused by name, whatever follows them.
bool isPasswordOption(const std::string& name)
{
    // This is asked only after findOption has failed, which is why the broad --pass prefix does
    // not hit --password-file. The name arrives without its "=VALUE" part, so --password=x is
    // recognised by "--password" alone.
    return name == "-p" || name.starts_with("--pass") || name.starts_with("--pw") || name == "--secret";
}

// One row of the command table. findCommand checks the number of arguments against it, and
// readCommandArguments relies on that check when it indexes the words.
struct CommandSpec {
    const char* word;
    Command command;
    // Counts the words after the command, REMOTE included: 1 for list, 2 for download. For restore
    // the 2 stands for REMOTE and the first PATH.
    int arguments;
    bool moreAllowed; // `arguments` is the least number; more may follow
};

constexpr CommandSpec kCommands[] = {
    { "download", Command::Download, 2, false },
    { "upload", Command::Upload, 2, false },
    { "list", Command::List, 1, false },
    { "modules", Command::Modules, 1, false },
    { "rmdir", Command::Rmdir, 1, false },
    { "symlink", Command::Symlink, 2, false },
    { "snapshots", Command::Snapshots, 1, false },
    { "versions", Command::Versions, 2, false },
    { "restore", Command::Restore, 2, true },
};

// Builds a new result instead of changing the one being filled, so options applied before the
// error was found do not reach the caller.
ParseResult usageError(std::string text)
{
    ParseResult result;
    result.action = ParseResult::Action::UsageError;
    result.error = std::move(text);
    return result;
}

// Repeated --include or --exclude options add up to one list: "*.o" and then "*.tmp" give
// "*.o;*.tmp". The separator goes in only when the list already holds something, so a single
// option is kept exactly as typed.
void appendPatterns(std::string& list, const std::string& text)
{
    if (!list.empty())
        list += ';';
    list += text;
}

// Drops trailing slashes but keeps the last remaining character, so "/data//" becomes "/data"
// while "/" and "///" both end as "/". An empty string comes back empty; callers refuse it before
// they get here.
std::string trimLocalDir(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// What rmdir and symlink need of their path: an entry below a folder they can name to the server.
std::string checkEntryPath(const char* command, const RemoteLocation& remote)
{
    const std::string& path = remote.path;
    if (remote.kind == TransportKind::Daemon) {
        // Without a path the daemon form names the module itself, and there is no entry inside it
        // for the command to work on.
        if (path.empty())
            return std::string(command) + " needs a path below the module's top";
    } else {
        // The search for a second slash starts at index 1, past the leading one. "/docs" has none
        // and is refused, "/srv/docs" has one at index 4 and passes, and "docs" passes because it
        // does not start at the root.
        if (path.empty())
            return std::string(command) + " needs a PATH: [USER@]HOST:PATH";
        // The server is given the entry's folder; "/" cannot be given that way.
        if (path.starts_with('/') && path.find('/', 1) == std::string::npos)
            return std::string(command) + " over SSH cannot work on '/' or an entry directly in it";
    }
    // Looks only at the last component: ".." and "docs/.." are refused, while a name such as "a.."
    // is not, because its dots do not follow a slash.
    if (path == ".." || path.ends_with("/.."))
        return std::string(command) + " cannot work on a path ending in '..'";
    return {};
}

// A restore's PATH: a relative path below the remote folder, which also names where it lands
// below --to, so it may not climb out of either.
std::string checkRestorePath(const std::string& path)
{
    // The checks work on a trimmed copy, so "docs//" is judged as "docs" while the error message
    // still quotes the path as it was typed.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // The loop above stops at one character, so only a word that was empty from the start gets
    // here as empty. Such a word can come from a quoted "" in the shell.
    if (trimmed.empty())
        return "restore needs non-empty PATHs (\".\" for the whole folder)";
    // The whole remote folder is accepted here, before the name check below has a say about ".".
    if (trimmed == "." || trimmed == "./")
        return {};
    // A null pointer means the name is acceptable; otherwise the text returned becomes the middle
    // of the error message.
    if (const char* reason = rsync::unsafeNameReason(trimmed, false))
        return "cannot restore '" + path + "': " + reason + "; PATH is relative to REMOTE, as in docs/ or docs/a.txt";
    return {};
}

} // namespace

namespace {

// What the options say beyond SyncOptions itself, for the checks that need the command first.
struct OptionScan {
    // words[0] is the command, and findCommand and readCommandArguments count from there. Options
    // are already taken out, so their place on the line does not shift the arguments.
    std::vector<std::string> words; // the command and its arguments
    // Kept as a name instead of a flag so that the usage error can say which option does not fit
    // the command. Later options of the same kind do not replace it.
    std::string transferOption; // the first transfer-only option seen
    std::string sshOption; // the first SSH-only option seen
    int sshPort = kSshPort;
    // Tells a typed --port from the default, even when both are the same number. The SSH log-in
    // lets a port from ~/.ssh/config apply only when this is false.
    bool sshPortGiven = false;
    // Both flags are collected first and turned into one verbosity after the scan, so giving the
    // two together is noticed in whichever order they stand.
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    // Remembered so that --to with another command is refused by name instead of being ignored.
    std::string restoreOption; // the first restore-only option seen
};

// Applies one recognised option with its value. "" on success, otherwise the usage error.
std::string applyOption(const OptionSpec& spec, const std::string& value, SyncOptions& options, OptionScan& scan)
{
    // Only the value itself is judged here; whether the option fits the command is decided after
    // the scan. When an option is repeated the last value wins, except for the patterns, which
    // accumulate. The cases return early on a bad value, so the code after the switch runs only
    // for accepted options.
    switch (spec.id) {
    case OptionId::Delete:
        options.deleteMode = true;
        break;
    case OptionId::MaxDelete: {
        // The number goes into a local variable first, and the option is set only once it has
        // parsed. An unset limit therefore stays different from a limit of 0, which allows no
        // deletion at all.
        int limit = 0;
        if (!parseInteger(value, 0, INT_MAX, limit))
            return "option --max-delete needs a whole number of deletions (0 for none)";
        options.maxDelete = limit;
        break;
    }
    case OptionId::Include:
        appendPatterns(options.includePatterns, value);
        break;
    case OptionId::Exclude:
        appendPatterns(options.excludePatterns, value);
        break;
    case OptionId::BwlimitDown:
    // Both directions share the parsing and the message. The conditional expression below selects
    // the field itself, not a copy, so the assignment goes to downloadLimit or uploadLimit
    // depending on which option was given.
    case OptionId::BwlimitUp: {
        int limit = 0;
        if (!parseInteger(value, 0, INT_MAX, limit))
            return std::string("option ") + spec.name
                + " needs a whole number of kilobytes per second (0 for no limit)";
        (spec.id == OptionId::BwlimitDown ? options.downloadLimit : options.uploadLimit) = limit;
        break;
    }
    case OptionId::Protocol:
        // Compares the text, not a number, so spellings such as "030" are refused as well.
        if (value != "29" && value != "30")
            return "option --protocol must be 29 or 30";
        options.protocol = value == "29" ? 29 : 30;
        break;
    case OptionId::ChecksumChoice:
        if (value == "auto") {
            // Clears the choice, which makes auto the same as not giving the option and lets it
            // undo an earlier one: "--checksum-choice md5 --checksum-choice auto" ends without a
            // fixed checksum.
            options.checksumChoice.reset();
            break;
        }
        // Unknown names are turned away here, so checksumNamed below is called only with xxh128,
        // xxh3 or xxh64.
        if (value != "xxh128" && value != "xxh3" && value != "xxh64" && value != "md5")
            return "option --checksum-choice must be auto, xxh128, xxh3, xxh64 or md5";
        // "md5" keeps the protocol's own wire: no negotiation at all.
        options.checksumChoice = value == "md5" ? rsync::Checksum::Md5Protocol30 : rsync::checksumNamed(value);
        break;
    case OptionId::RsyncPath:
        // An empty value is possible, as in "--rsync-path=" or with a quoted "" as the next word,
        // because the scan only makes sure that a value was given.
        if (value.empty())
            return "option --rsync-path needs a program name";
        options.rsyncPath = value;
        break;
    case OptionId::PasswordFile:
        // An empty file name counts as "no option" when the password is read, and the environment
        // variable would be used in its place. Refusing it here keeps a mistyped option from
        // changing where the password comes from.
        if (value.empty())
            return "option --password-file needs a file name";
        options.passwordFile = value;
        break;
    case OptionId::Port:
        // The number is written straight into the scan result. A failed parse ends in a usage
        // error, so a value left there by a bad number is not used.
        if (!parseInteger(value, 1, 65535, scan.sshPort))
            return "option --port must be a number from 1 to 65535";
        scan.sshPortGiven = true;
        break;
    case OptionId::Key:
        // As with the password file, an empty name later means that no key was given, and the
        // log-in would go on without one.
        if (value.empty())
            return "option --key needs a file name";
        options.keyFile = value;
        break;
    case OptionId::AcceptNewHostKey:
        options.acceptNewHostKey = true;
        break;
    case OptionId::Local:
        // parseCommandLine and the running command both take a non-empty localFile as the sign
        // that --local was given, so an empty one must not get through.
        if (value.empty())
            return "option --local needs a file name";
        options.localFile = value;
        break;
    case OptionId::Quiet:
        scan.quiet = true;
        break;
    case OptionId::Verbose:
        scan.verbose = true;
        break;
    case OptionId::Stats:
        options.stats = true;
        break;
    case OptionId::Progress:
        // Of --progress and --no-progress the later one decides. The former still counts as a
        // transfer-only option, so "list --progress --no-progress" is refused.
        options.progress = ProgressMode::On;
        break;
    case OptionId::NoProgress:
        options.progress = ProgressMode::Off;
        break;
    case OptionId::Help:
        scan.help = true;
        break;
    case OptionId::Version:
        scan.version = true;
        break;
    case OptionId::To:
        if (value.empty())
            return "option --to needs a folder";
        options.restoreTo = value;
        break;
    case OptionId::DryRun:
        options.dryRun = true;
        break;
    }
    // Done after the switch so that the name is recorded only when --to had a usable value.
    if (spec.id == OptionId::To && scan.restoreOption.empty())
        scan.restoreOption = spec.name;
    return {};
}

// Goes through the words once: options are applied, everything else is collected as the command
// and its arguments. "" on success, otherwise the usage error.
std::string scanArguments(const std::vector<std::string>& args, SyncOptions& options, OptionScan& scan)
{
    // Set by "--". From then on words starting with a dash are arguments, which is how a local
    // folder named "-old" can be given: download REMOTE -- -old.
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty word and a lone "-" count as arguments, not options. Keeping the empty word
        // matters: it holds its place in the argument count, and the later checks can then say
        // which argument is empty.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            scan.words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }

        // Only the long form may carry "=". The first one splits the word, so "--exclude=a=b"
        // gives the name "--exclude" and the value "a=b". With no "=" the position is npos, and
        // substr then returns the whole word as the name.
        size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
        std::string name = arg.substr(0, equals);
        const OptionSpec* spec = findOption(name);
        if (spec == nullptr) {
            if (isPasswordOption(name))
                return "a password is never accepted on the command line; use --password-file FILE or the "
                       "environment variable KESTRUNE_PASSWORD";
            return "unknown option '" + name + "'";
        }

        std::string value;
        // Without "=" the next word is taken whatever it looks like, and the index moves past it.
        // "--exclude --delete" thus excludes the pattern "--delete" and does not turn deletion on,
        // and a "--" taken this way does not end the options.
        if (spec->takesValue) {
            if (equals != std::string::npos)
                value = arg.substr(equals + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                return std::string("option ") + spec->name + " needs a value";
        } else if (equals != std::string::npos) {
            return std::string("option ") + spec->name + " takes no value";
        }
        // The restrictions are only noted here, because the command and REMOTE may still come
        // later on the line.
        if (spec->transferOnly && scan.transferOption.empty())
            scan.transferOption = spec->name;
        if (spec->sshOnly && scan.sshOption.empty())
            scan.sshOption = spec->name;

        std::string error = applyOption(*spec, value, options, scan);
        if (!error.empty())
            return error;
    }
    return {};
}

// The command named by the first word, with the right number of arguments after it.
std::string findCommand(const std::vector<std::string>& words, const CommandSpec*& command)
{
    if (words.empty())
        return "no command given (download, upload, list, modules, rmdir, symlink, snapshots, versions or restore)";
    // Points into the constant table after a match, so the caller may keep the pointer. Command
    // words are matched whole and in lower case, as the table spells them.
    command = nullptr;
    for (const CommandSpec& spec : kCommands)
        if (words[0] == spec.word)
            command = &spec;
    if (command == nullptr)
        return "unknown command '" + words[0] + "'";

    // The command word itself is not counted. The list is known to hold at least that word here,
    // so the result is never negative: "download REMOTE" gives 1 and fails against the 2 it needs.
    const int given = static_cast<int>(words.size()) - 1;
    if (given < command->arguments && command->moreAllowed)
        return std::string(command->word) + " needs REMOTE and at least one PATH, see --help";
    if (given < command->arguments)
        return std::string(command->word) + " needs " + (command->arguments == 1 ? "one argument" : "two arguments")
            + ", see --help";
    // For restore extra words are further PATHs, so only the other commands have an upper bound:
    // "list REMOTE docs" gives 2 against 1 and is refused.
    if (given > command->arguments && !command->moreAllowed)
        return std::string("too many arguments for ") + command->word;
    return {};
}

// Reads the command's arguments into the options: the remote location, the local folder, the
// link target.
std::string readCommandArguments(const std::vector<std::string>& words, SyncOptions& options)
{
    std::string error;
    // Indexing words[1] and words[2] relies on findCommand having checked the count, and the
    // switch relies on options.command being set already. A new command needs a case here, or its
    // arguments are left unread.
    switch (options.command) {
    case Command::Download:
        error = parseRemote(words[1], options.remote);
        options.localDir = words[2];
        break;
    case Command::Upload:
        options.localDir = words[1];
        error = parseRemote(words[2], options.remote);
        break;
    case Command::List:
    case Command::Rmdir:
    case Command::Snapshots:
        error = parseRemote(words[1], options.remote);
        break;
    case Command::Versions:
        error = parseRemote(words[1], options.remote);
        options.relativePath = words[2];
        // The path is looked up inside each snapshot, so "/docs/a.odt" means the same as
        // "docs/a.odt". A path of slashes alone becomes empty and is caught by the check that
        // follows.
        while (options.relativePath.starts_with('/'))
            options.relativePath.erase(0, 1);
        if (error.empty() && options.relativePath.empty())
            error = "versions needs the file's path inside the backup, such as docs/report.odt";
        break;
    case Command::Modules:
        error = parseRemote(words[1], options.remote);
        // A parse error of REMOTE takes precedence over these checks, since the transport and
        // module are judged only when it parsed.
        if (error.empty() && options.remote.kind == TransportKind::Ssh)
            error = "modules lists the modules of an rsync daemon and takes rsync://HOST[:PORT]/, not the SSH form";
        else if (error.empty() && !options.remote.module.empty())
            error = "modules takes rsync://HOST[:PORT]/ without a module";
        break;
    case Command::Symlink:
        error = parseRemote(words[1], options.remote);
        options.linkTarget = words[2];
        if (error.empty() && options.linkTarget.empty())
            error = "symlink needs a non-empty TARGET";
        break;
    case Command::Restore:
        error = parseRemote(words[1], options.remote);
        // The PATHs start at index 2, after the command and REMOTE, and the loop ends at the first
        // bad one. Each is stored as typed, because the trailing slash is passed on in the remote
        // path; the restore trims it for the local side.
        for (size_t i = 2; i < words.size() && error.empty(); ++i) {
            error = checkRestorePath(words[i]);
            options.restorePaths.push_back(words[i]);
        }
        break;
    }
    return error;
}

// The checks that need both the command and the transport: SSH-only options, the module a daemon
// command needs, the entry an rmdir or symlink works on, the local folder of a transfer.
std::string checkCommandAgainstTransport(const CommandSpec& command, const OptionScan& scan, SyncOptions& options)
{
    const bool ssh = options.remote.kind == TransportKind::Ssh;
    // For SSH the port comes from the scan, not from REMOTE. Whether it was typed is passed along
    // too, so that a host alias can supply its own port when it was not.
    if (ssh) {
        options.remote.port = scan.sshPort;
        options.portGiven = scan.sshPortGiven;
    } else if (!scan.sshOption.empty()) {
        return scan.sshOption == "--port"
            ? "--port applies only to the SSH form [USER@]HOST:PATH; an rsync:// REMOTE carries its own port, as in "
              "rsync://HOST:PORT/MODULE"
            : scan.sshOption + " applies only to the SSH form [USER@]HOST:PATH";
    }
    if (!ssh && command.command != Command::Modules && options.remote.module.empty())
        return std::string(command.word) + " needs a module: rsync://HOST[:PORT]/MODULE[/PATH]";
    if (command.command == Command::Rmdir || command.command == Command::Symlink) {
        std::string error = checkEntryPath(command.word, options.remote);
        if (!error.empty())
            return error;
    }
    // The empty check has to come before the trimming, which would pass an empty name through
    // unchanged.
    if (command.command == Command::Download || command.command == Command::Upload) {
        if (options.localDir.empty())
            return "LOCAL_DIR is empty";
        options.localDir = trimLocalDir(options.localDir);
    }
    // The folder is trimmed because the restore joins it with "/" and each PATH: "out/" and "docs"
    // become "out/docs", without a doubled slash.
    if (command.command == Command::Restore) {
        if (options.restoreTo.empty())
            return "restore needs --to DIR, the folder the paths are restored into (DIR/PATH)";
        options.restoreTo = trimLocalDir(options.restoreTo);
    } else if (!scan.restoreOption.empty()) {
        return scan.restoreOption + " applies only to restore";
    }
    return {};
}

} // namespace

// Runs the stages in a fixed order, each depending on the one before: options, then the command,
// then its arguments, then the checks that need all of them. An empty command line asks for the
// help and is not an error.
ParseResult parseCommandLine(const std::vector<std::string>& args)
{
    ParseResult result;
    if (args.empty()) {
        result.action = ParseResult::Action::Help;
        return result;
    }

    SyncOptions& options = result.options;
    OptionScan scan;
    // Errors of the scan are returned before --help is looked at, so "--port 0 --help" reports the
    // port.
    std::string error = scanArguments(args, options, scan);
    if (!error.empty())
        return usageError(error);

    // --help and --version win over everything else on the line, as users expect.
    if (scan.help) {
        result.action = ParseResult::Action::Help;
        return result;
    }
    // When both are given, --help wins over --version. Neither needs a command, which is why they
    // are answered before findCommand could complain about a missing one.
    if (scan.version) {
        result.action = ParseResult::Action::Version;
        return result;
    }
    if (scan.quiet && scan.verbose)
        return usageError("--quiet and --verbose exclude each other");
    options.verbosity = scan.quiet ? Verbosity::Quiet : scan.verbose ? Verbosity::Verbose : Verbosity::Normal;

    const CommandSpec* command = nullptr;
    error = findCommand(scan.words, command);
    if (!error.empty())
        return usageError(error);
    // Must be set before readCommandArguments, which chooses by options.command how to read the
    // words.
    options.command = command->command;

    const bool transfer = command->command == Command::Download || command->command == Command::Upload;
    // Comes before the general check, which lets restore use the transfer options. maxDelete
    // counts as given even when it is 0, so "--max-delete 0" is refused here too.
    if (command->command == Command::Restore && (options.deleteMode || options.maxDelete))
        return usageError("restore never deletes anything; --delete and --max-delete do not apply to it");
    if (!transfer && command->command != Command::Restore && !scan.transferOption.empty())
        return usageError(scan.transferOption + " applies only to download, upload and restore");

    if (!options.localFile.empty() && command->command != Command::Versions)
        return usageError("--local applies only to versions");

    // The transport checks run only after REMOTE has been read without error, because they rely on
    // its kind, module and path.
    error = readCommandArguments(scan.words, options);
    if (error.empty())
        error = checkCommandAgainstTransport(*command, scan, options);
    if (!error.empty())
        return usageError(error);

    // Set only after every check has passed, so a result with this action carries complete
    // options.
    result.action = ParseResult::Action::Run;
    return result;
}

// The text is a string literal, so the pointer stays valid for the whole run and the caller must
// not free it. Port numbers, defaults and option names in it are typed by hand, so a change to the
// tables or checks above has to be repeated here.
const char* usageText()
{
    // In a raw string a backslash is printed as it stands, so \n in the text shows as two
    // characters. The literal ends at the first closing parenthesis directly followed by a double
    // quote, a pair the help text therefore cannot contain.
    return R"(Usage: kestrune-sync [options] download REMOTE LOCAL_DIR [--dry-run]
       kestrune-sync [options] upload LOCAL_DIR REMOTE [--dry-run]
       kestrune-sync [options] list REMOTE
       kestrune-sync [options] modules rsync://HOST[:PORT]/
       kestrune-sync [options] rmdir REMOTE
       kestrune-sync [options] symlink REMOTE_LINK TARGET
       kestrune-sync [options] snapshots REMOTE
       kestrune-sync [options] versions [--local FILE] REMOTE RELATIVE_PATH
       kestrune-sync [options] restore REMOTE PATH... --to DIR [--dry-run]

Kestrune's own rsync client (protocol 29 or 30): mirrors folders with the delta algorithm,
moving only what changed. No rsync program runs on this machine.

Commands:
  download REMOTE LOCAL_DIR   Mirror the remote folder into LOCAL_DIR. LOCAL_DIR and its work
                              folder LOCAL_DIR/.kestrune are created when missing. A file is
                              fetched when the local copy is missing or more than a second older
                              than the remote one (sizes are not compared).
                              With --dry-run: print what it would do (see Preview).
  upload LOCAL_DIR REMOTE     Mirror the existing folder LOCAL_DIR into the remote folder.
                              An empty LOCAL_DIR where /etc/fstab mounts a drive that is not
                              mounted ends download and upload (RSYNC_LOCALDIR).
                              With --dry-run: print what it would do (see Preview).
  list REMOTE                 Print the entries of one remote folder, folders first, one a line:
                                TYPE SIZE YYYY-MM-DD HH:MM:SS NAME [-> TARGET]
                              TYPE is d (folder), l (symbolic link) or f (anything else); "." is
                              the folder itself; times are local.
  modules rsync://HOST[:PORT]/
                              Print the modules the daemon offers, one a line (daemon only).
  rmdir REMOTE                Delete the remote folder and everything below it.
  symlink REMOTE_LINK TARGET  Create or replace the remote symbolic link REMOTE_LINK; TARGET is
                              stored as given (usually a name relative to the link's folder).
  snapshots REMOTE            Print the snapshots of the backup folder REMOTE (folders named
                              yyyy-MMdd-HH), newest first, one a line:
                                YYYY-MM-DD HH:00  NAME  [(latest)]
                              The one the link "latest" points to is marked (latest).
  versions REMOTE RELATIVE_PATH
                              Print the distinct versions of the file RELATIVE_PATH (its path
                              inside each snapshot) across the snapshots of REMOTE, newest first:
                                YYYY-MM-DD HH:MM SIZE NEWEST ... OLDEST, N snapshots
                              (modification time, local; copies of the same size and time count
                              once). --local FILE marks the version that matches FILE.
  restore REMOTE PATH... --to DIR [--dry-run]
                              Get files back from the remote folder (a dated snapshot, for
                              example). Each PATH is relative to REMOTE (docs/, docs/a.txt, or
                              "." for all of it; a folder with or without the trailing "/") and
                              lands at DIR/PATH. First the review, one line per file or link:
                                new|replaces newer|replaces older|identical PATH (SIZE)
                              and a line with the counts and bytes of each kind. A file is
                              fetched when its size or time differs from the local one; nothing
                              local is ever deleted. Each local file that is replaced is first
                              moved to DIR/.kestrune/restored-over/YYYY-MM-DD HH.MM.SS/PATH, and
                              DIR/.kestrune/restored-over/YYYY-MM-DD HH.MM.SS.list records what
                              was created and replaced, so that the kestrune program's "Undo last
                              restore" can put everything back.

REMOTE:
  rsync://[USER@]HOST[:PORT]/MODULE[/PATH]
      A folder on an rsync daemon (TCP, port 873 unless PORT is given). Without PATH the command
      works on the module's top. An IPv6 address goes in brackets: rsync://[::1]:8873/files/docs
  [USER@]HOST:PATH
      A folder reached over SSH (port 22 unless --port is given): kestrune-sync logs in as USER
      (by default the current user's login name) and runs the remote rsync program there. HOST
      may be a host alias of ~/.ssh/config, whose HostName, Port, User, IdentityFile,
      IdentitiesOnly, ProxyJump (jump hosts) and ConnectTimeout apply; USER and --port win over
      the file. Public-key log-in comes first: the key of --key, then the identities of the
      agent that SSH_AUTH_SOCK names, then the IdentityFile keys; then the password. PATH
      is relative to the account's home unless it starts with "/"; an empty PATH is the home. An
      IPv6 address goes in brackets: alice@[::1]:backups/docs. PATH may hold blanks, quotes and
      any other character but control characters: it reaches the remote program as it is, never
      expanded or run by the remote shell.

Options:
  --delete               download, upload: delete on the receiving side what no longer exists
                         on the sending side. Excluded entries are never deleted. A mirror that
                         would delete more than half of the receiving side's entries, or more
                         than 1000 of them (whichever is fewer), copies what is new, deletes
                         nothing and fails with the numbers (exit status 1).
  --max-delete N         download, upload: with --delete, allow up to N deletions instead of
                         that rule (N may be above it or below; 0 allows none).
  --include PATTERNS     download, upload: transfer only entries matching a pattern (and the
                         folders leading to them).
  --exclude PATTERNS     download, upload: leave out entries matching a pattern.
                         PATTERNS is a list separated by ";", ",", blanks or tabs (so a pattern
                         cannot hold a blank); repeating the option adds to the list. "*"
                         matches any run of characters within a name. A pattern starting with
                         "/" is anchored at the top of the mirrored folder and matched component
                         by component; any other pattern is matched against an entry's own name.
                         The work folder .kestrune is never transferred.
  --bwlimit-down KBPS    download, restore: ask the server to send at most KBPS kilobytes per second.
  --bwlimit-up KBPS      upload: send at most KBPS kilobytes per second.
                         For both, 0 (the default) means no limit.
  --protocol 29|30       The protocol version to offer (default 30).
  --checksum-choice auto|xxh128|xxh3|xxh64|md5
                         The checksum for blocks and whole files. auto (the default) agrees on
                         the best one with a server that can negotiate (rsync 3.2 or later:
                         xxh128 first) and otherwise uses the protocol's own (MD5 at 30, MD4 at
                         29). md5 never negotiates; any other choice is the only one offered,
                         and a server that cannot agree on it ends the run.
  --rsync-path PROGRAM   The remote rsync program: the first word of the server command line
                         (default rsync). Over SSH PROGRAM is split at blanks, so it may carry
                         options of its own: --rsync-path "rsync --protocol=29". Each of its
                         words reaches the server as it is: shell syntax ($HOME, ;, quotes) is
                         not interpreted.
  --password-file FILE   Read the password from the first line of FILE, which others must not
                         be able to access (chmod 600): the daemon password, the SSH account's
                         password, or with --key the key's passphrase. Without this option the
                         password is taken from the environment variable KESTRUNE_PASSWORD. A
                         password is never accepted on the command line or in REMOTE.
  --port PORT            SSH: the server's port (default 22, or the Port of ~/.ssh/config for
                         HOST). An rsync:// REMOTE carries its
                         port itself (rsync://HOST:PORT/MODULE), so --port is refused with it.
  --key FILE             SSH: log in with the private key in FILE (OpenSSH or PEM format, not
                         accessible to others), before the agent, instead of the password; its
                         passphrase, if it has one, comes from --password-file or
                         KESTRUNE_PASSWORD. Ed25519 and ECDSA keys work with every server; RSA
                         keys only with servers that still accept ssh-rsa signatures.
  --accept-new-host-key  SSH: accept a host key that differs from the one known for the
                         server, and remember the new one instead (see Host keys). A revoked
                         key stays refused.
  --local FILE           versions: mark the version that has FILE's size and modification time.
  --to DIR               restore: the folder the paths are restored into (made when missing).
  -n, --dry-run          download, upload: print the preview only (see Preview); restore: print
                         the review only. Nothing is transferred, nothing changes on either
                         side.
  --stats                download, upload, restore: after a successful run print one line on standard
                         output:
                           files=N deleted=N total=N physical=N logical=N skipped=N
                         files: files transferred; deleted: entries deleted on the receiving
                         side; total: bytes the listed entries hold; physical: file data bytes
                         that crossed the wire; logical: file bytes written or represented by
                         block references; skipped: bytes of files found unchanged.
  --progress             download, upload, restore: show a live line on standard error, redrawn a few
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

Preview (download and upload with --dry-run):
  One line per path the run would change, folders ending in "/", on standard output:
    upload|download [replace] PATH (SIZE)
    delete PATH
  "replace": a copy on the receiving side is replaced. An upload's lines are the server's own
  dry run. Deletions are listed only with --delete; the deletion limit is not applied. Then:
    N to upload|download (BYTES), N to delete (BYTES); dry run, nothing was changed
  Nothing is transferred; nothing changes locally or on the server.

Host keys (SSH):
  A host key is trusted when a line of $XDG_CONFIG_HOME/kestrune/known_hosts
  (~/.config/kestrune/known_hosts when XDG_CONFIG_HOME is not set to an absolute path), shared with
  the kestrune program, or of OpenSSH's ~/.ssh/known_hosts lists it for the server. Both are in
  OpenSSH's known_hosts format: "HOST KEYTYPE KEY" for port 22, "[HOST]:PORT KEYTYPE KEY" for
  other ports; hashed names, patterns and "@revoked" lines are understood, other markers are
  ignored. ~/.ssh/known_hosts is only read; `ssh-keygen -F` and `ssh-keygen -R` work on both.
  The first connection to a server neither file lists remembers its key in Kestrune's file and
  says so on standard error, with the fingerprint as OpenSSH shows it:
    WARNING SSH_HOSTKEY Remembering the host key of [HOST]:PORT: ED25519 key SHA256:...
  Later connections go on silently while the key stays the same. A different key ends the run
  before the log-in with SSH_HOSTKEY, both fingerprints and the line that lists the known key: it
  may mean that someone intercepts the connection. When the server's key was replaced on
  purpose, --accept-new-host-key accepts and remembers the new one. A revoked key is never
  accepted. Lines "HOST:PORT FINGERPRINT" that earlier versions wrote still vouch for the key whose
  SHA-1 fingerprint they hold, and are replaced by a proper line on the next connection.
  Keys are checked under the HostName and Port a host alias of ~/.ssh/config stands for, and each
  jump host's under its own name and port.

Log-in questions (SSH):
  A server whose keyboard-interactive log-in asks more than the password (a one-time code) gets
  the password for its first question; further questions are read from the terminal (/dev/tty),
  hidden while typed where the server asks for that. Without a terminal the run fails with
  SSH_AUTH naming the question.

Exit status:
  0    success
  1    the operation failed (connection, host key, log-in, server, local file system), or
       ended incomplete (RSYNC_PARTIAL): some paths could not be read or written, the rest
       was transferred, and nothing was deleted on the strength of an incomplete list
  2    usage error (unknown option, missing or extra argument, malformed REMOTE)
  130  cancelled by SIGINT or SIGTERM: the operation stops at its next cancel check and reports
       RSYNC_CANCEL; a second signal ends the program at once

Environment:
  KESTRUNE_PASSWORD      the password (or with --key the key's passphrase) when --password-file
                         is not given
  XDG_CONFIG_HOME        the folder holding kestrune/known_hosts (default ~/.config)
  HOME                   the home holding .ssh/config and .ssh/known_hosts
  SSH_AUTH_SOCK          the SSH agent whose identities are offered
)";
}

} // namespace kestrune::cli
