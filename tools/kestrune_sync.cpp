// kestrune-sync: the command-line face of the engine. Parses the command line, arranges for
// SIGINT and SIGTERM to cancel the running operation, starts the SSH library for an SSH remote,
// and runs the command.
#include "rsync/ssh_io.h"
#include "tools/output_format.h"
#include "tools/sync_command.h"
#include "tools/sync_options.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrune::cli;

static_assert(std::atomic<int>::is_always_lock_free, "the cancel flag is set from a signal handler");

// The engine's cancel flag: set here, read by the engine.
std::atomic<int> cancelFlag { 0 };

// The first signal asks the engine to stop at its next cancel check; a second one ends the
// program at once for an operation that does not get there (a connect waits up to 10 s).
void onTerminationSignal(int)
{
    if (cancelFlag.exchange(1, std::memory_order_relaxed) != 0)
        ::_exit(kExitCancelled);
}

void installSignalHandlers()
{
    struct sigaction action { };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    ParseResult parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
    case ParseResult::Action::Help:
        std::fputs(usageText(), stdout);
        return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
    case ParseResult::Action::Version:
        std::printf("kestrune-sync %s build %s\n", KESTRUNE_VERSION, KESTRUNE_BUILD);
        return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
    case ParseResult::Action::UsageError:
        std::fprintf(stderr, "kestrune-sync: USAGE: %s\nTry 'kestrune-sync --help' for more information.\n",
            escapeControls(parsed.error).c_str());
        return kExitUsage;
    case ParseResult::Action::Run:
        break;
    }
    installSignalHandlers();
    if (parsed.options.remote.kind != TransportKind::Ssh)
        return runCommand(parsed.options, &cancelFlag);

    if (!startSshLibrary())
        return kExitFailure;
    const int status = runCommand(parsed.options, &cancelFlag);
    rsync::releaseSshLibrary();
    return status;
}
