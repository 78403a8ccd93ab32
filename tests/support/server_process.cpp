/*
 * Starts a server program as a child process, waits until it greets on a loopback port, and stops
 * it again. Each attempt picks a port, forks, and polls for either an early exit or the greeting.
 * The process id links the steps: it is set after the fork and becomes -1 once the child is gone,
 * which makes a further stop do nothing.
 */
#include "support/server_process.h"

#include "support/loopback.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStartPollStep = std::chrono::milliseconds(20);
constexpr auto kStopPollStep = std::chrono::milliseconds(5);
constexpr int kStartAttempts = 5;

std::string diagnosticsOf(const ServerLaunch& launch)
{
    return launch.diagnostics ? launch.diagnostics() : std::string();
}

} // namespace

void ServerProcess::start(ServerLaunch settings)
{
    // Has to come before the new settings are stored, since stopping uses the group flag and grace
    // period of the process that is running.
    stop();
    launch = std::move(settings);
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // False means the child exited early, for instance because its port was taken meanwhile,
        // and a new port is tried. A timeout throws instead and ends the attempts.
        if (startOnce())
            return;
    }
    throw std::runtime_error(launch.name + " did not start.\n" + diagnosticsOf(launch));
}

bool ServerProcess::startOnce()
{
    listeningPort = pickFreeLoopbackPort();
    spawn(launch.command(listeningPort));

    const auto deadline = SteadyClock::now() + kStartTimeout;
    while (SteadyClock::now() < deadline) {
        int status = 0;
        if (::waitpid(processId, &status, WNOHANG) == processId) {
            // The child has been reaped, so its id may be reused and must not be signalled later.
            processId = -1;
            return false;
        }
        if (loopbackServerGreets(listeningPort, launch.greeting))
            return true;
        std::this_thread::sleep_for(kStartPollStep);
    }
    const std::string address = "127.0.0.1:" + std::to_string(listeningPort);
    // Ends the child before the diagnostics are gathered, so they include what it printed while
    // stopping.
    stop();
    throw std::runtime_error(
        launch.name + " did not answer on " + address + " within 10 seconds.\n" + diagnosticsOf(launch));
}

void ServerProcess::spawn(std::vector<std::string> arguments)
{
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    // The pointers refer to the strings in arguments, which must stay unchanged until execv().
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const char* output = launch.outputPath.c_str();
    const bool ownGroup = launch.ownProcessGroup;

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == -1)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        if (ownGroup)
            ::setpgid(0, 0);
        // No server outlives a test binary that crashed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would come; a changed
        // parent id reveals that.
        if (::getppid() != parent)
            ::_exit(126);
        // Appending keeps the output of earlier attempts for the diagnostics.
        const int out = ::open(output, O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out == -1 || in == -1)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Set from both sides, so that the group exists before either goes on.
    if (ownGroup)
        ::setpgid(child, child);
    processId = child;
}

void ServerProcess::stop()
{
    if (processId <= 0)
        return;
    auto signal = [this](int number) {
        // A negative id addresses the whole group; if that fails, the process alone is signalled.
        if (!launch.ownProcessGroup || ::kill(-processId, number) != 0)
            ::kill(processId, number);
    };
    signal(SIGTERM);
    const auto deadline = SteadyClock::now() + launch.stopGrace;
    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(processId, &status, WNOHANG);
        // An error other than EINTR, such as no such child, also ends the wait.
        if (reaped == processId || (reaped == -1 && errno != EINTR))
            break;
        if (SteadyClock::now() >= deadline) {
            // The grace period is over: SIGKILL cannot be ignored, so the blocking wait that
            // follows can reap the child.
            signal(SIGKILL);
            ::waitpid(processId, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kStopPollStep);
    }
    processId = -1;
}

} // namespace kestrune::test
