/*
 * Runs an rsync daemon out of a temporary folder that holds its configuration, logs and module
 * folders. The constructor builds the folder, writes the configuration, then hands a launch
 * description to the server process, which calls back for the command line and for diagnostics.
 * The folder path is the shared state: it must be set before anything else runs, and the process
 * must be stopped before the folder goes. The suite wrapper turns a failed start into a stored
 * message.
 */
#include "support/rsync_daemon.h"

#include "support/loopback.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace kestrune::test {

namespace {

namespace fs = std::filesystem;

// Falls back to the numeric id when the user database has no entry for it.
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
    // When the constructor throws, the pointer stays null and the message is kept, so each test of
    // the suite can report it.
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
    // mkdtemp() replaces the six X characters in place, which is why it gets a writable string
    // that then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "kestrune-rsyncd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    rootPath = pattern;

    // A constructor that throws does not get its destructor run, so the folder has to be removed
    // here. The process is stopped first, while the folder it writes to still exists.
    try {
        // The parameter of the same name has been moved from; the member holds the modules.
        for (const DaemonModule& module : this->modules)
            fs::create_directories(modulePath(module.name));
        writeConfiguration(motd);
        // On failure the exception text already contains the logs, read before the handler below
        // deletes them.
        process.start(launch());
    } catch (...) {
        process.stop();
        std::error_code ignored;
        fs::remove_all(rootPath, ignored);
        throw;
    }
}

RsyncDaemon::~RsyncDaemon()
{
    process.stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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
    // Settings before the first [module] header are global, so these and the motd line have to
    // precede the module loop.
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
        // Overrides the global uid and gid for this module alone; without root the flag has no
        // effect.
        if (module.asNobody && ::geteuid() == 0)
            conf << "    uid = nobody\n"
                 << "    gid = nogroup\n";
        // With strict modes on, rsync rejects a secrets file that other users can read, hence the
        // owner-only permissions. User "ann" with password "pw" gives the line "ann:pw".
        if (!module.authUser.empty()) {
            const fs::path secrets = root / ("secrets-" + module.name);
            writeTextFile(secrets, module.authUser + ":" + module.password + "\n",
                fs::perms::owner_read | fs::perms::owner_write);
            conf << "    auth users = " << module.authUser << "\n"
                 << "    secrets file = " << secrets.string() << "\n"
                 << "    strict modes = yes\n";
        }
        for (const std::string& setting : module.settings)
            conf << "    " << setting << "\n";
    }
    writeTextFile(root / "rsyncd.conf", conf.str(), fs::perms::owner_read | fs::perms::owner_write);
}

ServerLaunch RsyncDaemon::launch() const
{
    const fs::path root(rootPath);
    ServerLaunch settings;
    settings.name = "The rsync daemon";
    // Called anew for each start attempt with that attempt's port, so the port appears on the
    // command line and not in the configuration file.
    settings.command = [root](int port) {
        // No pid file left from an attempt before: the file names the daemon running now.
        std::error_code ignored;
        fs::remove(root / "rsyncd.pid", ignored);
        return std::vector<std::string> { kProgram, "--daemon", "--no-detach",
            "--config=" + (root / "rsyncd.conf").string(), "--address=127.0.0.1", "--port=" + std::to_string(port) };
    };
    settings.outputPath = (root / "daemon.out").string();
    settings.greeting = "@RSYNCD: ";
    // Capturing this is sound because the process that keeps the callback is a member of this
    // object, which can be neither copied nor moved.
    settings.diagnostics = [this] { return "Output:\n" + outputText() + "Log:\n" + logText(); };
    // Its connection processes are in its group and go with it.
    settings.ownProcessGroup = true;
    // rsync takes about 0.4 s to leave after SIGTERM; nothing it does then matters to a test whose
    // folder is removed next, so a short grace is followed by SIGKILL.
    settings.stopGrace = std::chrono::milliseconds(100);
    return settings;
}

} // namespace kestrune::test
