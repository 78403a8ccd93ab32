// Runs one parsed kestrune-sync command through the engine.
#pragma once

#include "tools/sync_options.h"

#include <memory>
#include <string>

namespace rsync {
class IO;
}

namespace kestrune::cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

// The transport for a remote location, with its log-in data. Null (and a reason) for a kind that
// has no transport yet; this is where the SSH transport will be created.
std::unique_ptr<rsync::IO> openTransport(const RemoteLocation& remote, const std::string& password, std::string& error);

// Connects the log printer, runs the command and returns the exit status. `cancelFlag` is the
// engine's cancel flag; the signal handlers set it, the engine reads it.
int runCommand(const SyncOptions& options, int* cancelFlag);

// "kestrune-sync: CATEGORY: text" on standard error, the text escaped.
void reportFailure(const char* category, const std::string& text);

} // namespace kestrune::cli
