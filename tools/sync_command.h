// Runs one parsed kestrune-sync command through the engine.
#pragma once

#include "tools/sync_options.h"

#include <atomic>
#include <string>

namespace kestrune::cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

// The log-in data of one run, wiped when it ends.
struct Credentials {
    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials();

    std::string password; // the daemon or SSH account password, or the private key's passphrase
    std::string privateKey; // SSH: the text of the --key file; empty for password log-in
};

// The login name of the user running the program; empty when the account cannot be found.
std::string currentLoginName();

// Initialises the SSH library (rsync::initSshLibrary) once, before the first SSH command; reports a
// failure and returns false. rsync::releaseSshLibrary ends it at exit.
bool startSshLibrary();

// Connects the log printer, runs the command and returns the exit status. `cancelFlag` is the
// engine's cancel flag; the signal handlers set it, the engine reads it.
int runCommand(const SyncOptions& options, std::atomic<int>* cancelFlag);

// "kestrune-sync: CATEGORY: text" on standard error, the text escaped.
void reportFailure(const char* category, const std::string& text);

} // namespace kestrune::cli
