#include "support/rsync_daemon.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune::test {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
// rsync takes about 0.4 s to leave after SIGTERM; nothing it does then matters to a test whose
// folder is removed next, so a short grace is followed by SIGKILL.
constexpr auto kStopGrace = std::chrono::milliseconds(100);
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr int kStartAttempts = 5;

// A closing descriptor whatever way the scope is left.
std::string userName()
{
    if (const passwd* entry = ::getpwuid(::geteuid()))
        return entry->pw_name;
    return std::to_string(::geteuid());
}

std::string groupName()
{
    if (const group* entry = ::getgrgid(::getegid()))
        return entry->gr_name;
    return std::to_string(::getegid());
}

} // namespace

void SuiteDaemon::start(std::vector<DaemonModule> modules, std::string motd)
{
    if (!RsyncDaemon::installed() || daemon)
        return;
    try {
        daemon = std::make_unique<RsyncDaemon>(std::move(modules), std::move(motd));
    } catch (const std::exception& e) {
        error = e.what();
    }
}

bool RsyncDaemon::installed()
{
    return ::access(kProgram, X_OK) == 0;
}

std::string RsyncDaemon::skipReason()
{
    return std::string(kProgram) + " is not installed (Debian package rsync); the daemon tests need it as their peer";
}

RsyncDaemon::RsyncDaemon(std::vector<DaemonModule> modules, std::string motd)
    : modules(std::move(modules))
{
    std::string pattern = (fs::temp_directory_path() / "kestrune-rsyncd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    rootPath = pattern;

    try {
        for (const DaemonModule& module : this->modules)
            fs::create_directories(modulePath(module.name));
        writeConfiguration(motd);
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            if (startOnce())
                return;
        }
        throw std::runtime_error("The rsync daemon did not start.\nOutput:\n" + outputText() + "Log:\n" + logText());
    } catch (...) {
        stop();
        std::error_code ignored;
        fs::remove_all(rootPath, ignored);
        throw;
    }
}

RsyncDaemon::~RsyncDaemon()
{
    stop();
    std::error_code ignored;
    fs::remove_all(rootPath, ignored);
}

std::string RsyncDaemon::modulePath(const std::string& module) const
{
    return (fs::path(rootPath) / "modules" / module).string();
}

std::string RsyncDaemon::logText() const
{
    return readTextFile(fs::path(rootPath) / "rsyncd.log");
}

std::string RsyncDaemon::outputText() const
{
    return readTextFile(fs::path(rootPath) / "daemon.out");
}

void RsyncDaemon::writeConfiguration(const std::string& motd) const
{
    const fs::path root(rootPath);
    std::ostringstream conf;
    conf << "use chroot = no\n"
         << "pid file = " << (root / "rsyncd.pid").string() << "\n"
         << "log file = " << (root / "rsyncd.log").string() << "\n"
         << "munge symlinks = no\n";
    // As root the daemon would switch to nobody; as anyone else it cannot change identity at all
    // (naming even one's own ids makes it fail on setgroups), and it runs as the test already.
    if (::geteuid() == 0)
        conf << "uid = " << userName() << "\n"
             << "gid = " << groupName() << "\n";
    if (!motd.empty()) {
        writeTextFile(root / "motd", motd, fs::perms::owner_read | fs::perms::owner_write);
        conf << "motd file = " << (root / "motd").string() << "\n";
    }
    for (const DaemonModule& module : modules) {
        conf << "\n[" << module.name << "]\n"
             << "    path = " << modulePath(module.name) << "\n"
             << "    read only = no\n";
        if (module.asNobody && ::geteuid() == 0)
            conf << "    uid = nobody\n"
                 << "    gid = nogroup\n";
        if (!module.authUser.empty()) {
            const fs::path secrets = root / ("secrets-" + module.name);
            writeTextFile(secrets, module.authUser + ":" + module.password + "\n",
                fs::perms::owner_read | fs::perms::owner_write);
            conf << "    auth users = " << module.authUser << "\n"
                 << "    secrets file = " << secrets.string() << "\n"
                 << "    strict modes = yes\n";
        }
    }
    writeTextFile(root / "rsyncd.conf", conf.str(), fs::perms::owner_read | fs::perms::owner_write);
}

bool RsyncDaemon::startOnce()
{
    const fs::path root(rootPath);
    std::error_code ignored;
    fs::remove(root / "rsyncd.pid", ignored);
    listeningPort = pickFreeLoopbackPort();

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    const std::string config = "--config=" + (root / "rsyncd.conf").string();
    const std::string port = "--port=" + std::to_string(listeningPort);
    const std::string output = (root / "daemon.out").string();
    std::vector<std::string> arguments = { kProgram, "--daemon", "--no-detach", config, "--address=127.0.0.1", port };
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == -1)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        // Its own process group, so that stopping it reaches the connection processes it forks;
        // and no daemon outlives a test binary that crashed.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(126);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out == -1 || in == -1)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0U, 0);
        ::execv(kProgram, argv.data());
        ::_exit(127);
    }
    ::setpgid(child, child);
    pid = child;

    const auto deadline = SteadyClock::now() + kStartTimeout;
    while (SteadyClock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Most likely someone took the port between our pick and the daemon's bind.
            pid = -1;
            return false;
        }
        if (loopbackServerGreets(listeningPort, "@RSYNCD: "))
            return true;
        std::this_thread::sleep_for(kPollStep);
    }
    throw std::runtime_error("The rsync daemon did not answer on 127.0.0.1:" + std::to_string(listeningPort)
        + " within 10 seconds.\nOutput:\n" + outputText() + "Log:\n" + logText());
}

void RsyncDaemon::stop()
{
    if (pid <= 0)
        return;
    if (::kill(-pid, SIGTERM) != 0)
        ::kill(pid, SIGTERM);
    const auto deadline = SteadyClock::now() + kStopGrace;
    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped == -1 && errno != EINTR))
            break;
        if (SteadyClock::now() >= deadline) {
            if (::kill(-pid, SIGKILL) != 0)
                ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
}

} // namespace kestrune::test
