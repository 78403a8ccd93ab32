// The command line of kestrune-sync: commands, options and remote locations.
//
// Parsing only looks at the words; nothing is opened or connected here, so every usage error is
// found before any work starts. Error texts never repeat a value that could be a password: an
// unknown option is named without its "=VALUE", and a REMOTE carrying "USER:PASSWORD@" is refused
// without being echoed.
#pragma once

#include "rsync/digest.h"
#include "tools/remote_address.h"
#include "tools/secret_file.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrune::cli {

enum class Command { Download, Upload, List, Modules, Rmdir, Symlink, Snapshots, Pin, Unpin, Versions, Restore };

enum class Verbosity { Quiet, Normal, Verbose };

enum class ProgressMode { Auto, On, Off };

struct SyncOptions {
    Command command = Command::List;
    RemoteLocation remote;
    std::string localDir; // download and upload: as given, trailing "/" removed (except for "/")
    std::string linkTarget; // symlink
    std::string snapshot; // pin and unpin: the snapshot folder's name, checked to be one
    std::string relativePath; // versions: the file's path inside each snapshot, no leading "/"
    std::string localFile; // versions --local: the local copy to find among the versions
    // restore: the paths below the remote folder, as given ("docs/", "docs/a.txt", "." for all of
    // it), the folder they land in (--to, trailing "/" removed) and --dry-run.
    std::vector<std::string> restorePaths;
    std::string restoreTo;
    bool dryRun = false;

    bool deleteMode = false;
    std::optional<int> maxDelete; // unset: the default deletion limit
    std::string includePatterns; // the text form; repeated options are joined with ";"
    std::string excludePatterns;
    int downloadLimit = 0; // KB/s, 0 = none
    int uploadLimit = 0;
    int protocol = 30;
    std::optional<rsync::Checksum> checksumChoice; // unset: negotiate (auto)
    std::string rsyncPath = "rsync";
    std::string passwordFile; // empty: take KESTRUNE_PASSWORD
    std::string keyFile; // SSH: log in with this private key; the password is its passphrase
    bool acceptNewHostKey = false; // SSH: replace a remembered host key that differs
    bool portGiven = false; // SSH: --port was given, so ~/.ssh/config's Port does not apply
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

} // namespace kestrune::cli
