/*
 * Runs a real sshd as a child process and gives tests the keys, logs and folders they need against
 * it. The SshServer constructor prepares the account, fills a fresh folder below kConfigBase with
 * host keys and an empty authorized_keys, and passes launch() to ServerProcess, whose command
 * callback writes sshd_config anew for each port tried. Log, configuration and client keys share
 * that folder, so removing it clears them all. Connection processes are recognised in /proc by
 * their descent from the listener, so they must be killed before it. AccountFolder offers a folder
 * in the same account's home.
 */
#include "support/ssh_server.h"

#include "support/loopback.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune::test {

namespace {

namespace fs = std::filesystem;

// sshd's StrictModes accepts the authorized keys file only below folders that are owned by root
// (or the account) and writable by nobody else; the system's temp folder is world-writable.
constexpr const char* kConfigBase = "/run/kestrune-test";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kRsync = "/usr/bin/rsync";
constexpr int kAccountAttempts = 50;

struct Finished {
    // The exit code, or -1 when a signal ended the program; 127 also stands for a program that
    // could not be executed.
    int status;
    std::string output;
};

// Runs a program without a shell, feeding `input` to its standard input; returns its exit status
// (-1 when it did not exit normally) and what it printed on standard output and error.
Finished runProgram(std::vector<std::string> arguments, const std::string& input = "")
{
    // execv wants writable strings and a null pointer at the end. The pointers lead into
    // `arguments`, this call's own copy, which must stay unchanged until the fork.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    // Close-on-exec keeps the pipe ends out of the executed program, except for the copies dup2
    // makes, which lose the flag. A child that inherited in[1] would hold its own input open and
    // wait for an end of file that does not come.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    const pid_t child = ::fork();
    // _exit leaves without running the parent's exit handlers or flushing its buffered output a
    // second time.
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (child > 0 && !input.empty()) {
        // Small inputs only: they fit into the pipe before the program reads them.
        [[maybe_unused]] ssize_t written = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    // The write end is closed by now, also when there was no input, so a program that reads to the
    // end of its input, as chpasswd does, can finish.
    Finished result { -1, "" };
    char buffer[4096];
    ssize_t count;
    // Drained before waitpid: a program that prints more than the pipe holds blocks until someone
    // reads, and waiting for it first would hang both sides. A read interrupted by a signal is
    // repeated.
    while ((count = ::read(out[0], buffer, sizeof(buffer))) > 0 || (count == -1 && errno == EINTR)) {
        if (count > 0)
            result.output.append(buffer, static_cast<size_t>(count));
    }
    ::close(out[0]);
    if (child == -1)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    int status = 0;
    while (::waitpid(child, &status, 0) == -1 && errno == EINTR) { }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

// For steps that have no fallback: a non-zero status becomes an exception that carries the
// program's own output.
void mustRun(const std::vector<std::string>& arguments)
{
    const Finished finished = runProgram(arguments);
    if (finished.status != 0)
        throw std::runtime_error(
            arguments[0] + " failed (" + std::to_string(finished.status) + "): " + finished.output);
}

// The entry lives in getpwnam's static storage, which a later lookup may overwrite, so callers
// take what they need from it at once. Throws until prepareAccount() has created the account.
const passwd& account()
{
    const passwd* entry = ::getpwnam(SshServer::kUser);
    if (entry == nullptr)
        throw std::runtime_error(std::string("The test account ") + SshServer::kUser + " does not exist");
    return *entry;
}

// Process id to parent id, for every process this test can see.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> result;
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; process folders have names made
        // of digits alone.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readTextFile(entry.path() / "stat");
        // "pid (command) state ppid ...": the command may itself contain blanks and parentheses.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // Reading starts after the last parenthesis: "42 (a) b) S 7 ..." leaves " S 7 ...", so the
        // state is S and the parent 7, whatever the command is called.
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent)
            result[static_cast<pid_t>(std::stol(name))] = parent;
    }
    return result;
}

// The test account with its password, and the folders sshd and the fixtures need; once per
// process.
void prepareAccount()
{
    static std::once_flag once;
    // When the lambda throws, call_once leaves the flag unset, so the next server or folder tries
    // the preparation again.
    std::call_once(once, [] {
        // Test processes run side by side and may all get here at once: useradd and chpasswd
        // lock the account files and fail while another holds the lock, so each step is retried
        // and only its outcome counts.
        Finished last { 0, "" };
        for (int attempt = 0; attempt < kAccountAttempts; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::getpwnam(SshServer::kUser) == nullptr) {
                last = runProgram({ "/usr/sbin/useradd", "-m", "-s", "/bin/bash", SshServer::kUser });
                // The account database decides, not useradd's exit status: useradd also fails when
                // another test process created the account a moment earlier, and that is good
                // enough to go on to the password.
                if (::getpwnam(SshServer::kUser) == nullptr)
                    continue;
            }
            // chpasswd reads "user:password" lines from its standard input, and setting the same
            // password again does no harm when several processes do it.
            last = runProgram(
                { "/usr/sbin/chpasswd" }, std::string(SshServer::kUser) + ":" + SshServer::kPassword + "\n");
            if (last.status == 0)
                break;
        }
        // Reached after success or after the last attempt; `last` then holds the run whose output
        // explains the failure.
        if (last.status != 0 || ::getpwnam(SshServer::kUser) == nullptr)
            throw std::runtime_error(
                std::string("Cannot prepare the test account ") + SshServer::kUser + ": " + last.output);
        // sshd as Debian builds it refuses to start without its privilege separation folder
        // /run/sshd, which is missing where the system service has not run.
        fs::create_directories("/run/sshd");
        fs::create_directories(kConfigBase);
        // Set explicitly because create_directories applies the umask, which could leave the
        // folder closed to the account or writable by a group.
        fs::permissions(kConfigBase, fs::perms(0755));
    });
}

} // namespace

bool SshServer::available()
{
    return ::geteuid() == 0 && ::access(kProgram, X_OK) == 0 && ::access(kKeygen, X_OK) == 0
        && ::access(kRsync, X_OK) == 0;
}

bool SshServer::privateMountsAvailable()
{
    // Tries the real operation, since being root does not prove that a container allows it. The
    // answer is kept for the life of the process, so unshare runs once.
    static const bool available
        = std::system("/usr/bin/unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
    return available;
}

std::string SshServer::skipReason()
{
    // The missing root rights are reported first, because installing the packages would not help
    // without them.
    if (::geteuid() != 0)
        return "The OpenSSH server tests run as root: they create the test account and run sshd (CI runs as root)";
    return std::string("Needs ") + kProgram + ", " + kKeygen + " and " + kRsync
        + " (Debian packages openssh-server, openssh-client, rsync)";
}

SshServer::SshServer(SshServerOptions options)
    : options(std::move(options))
{
    prepareAccount();
    std::string pattern = std::string(kConfigBase) + "/sshd-XXXXXX";
    // mkdtemp replaces the X characters inside `pattern` and creates the folder with mode 0700, so
    // parallel tests get separate folders.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    rootPath = pattern;

    // The destructor does not run for an object whose constructor throws, so the handler below has
    // to stop the server and remove the folder itself before it passes the error on.
    try {
        // The account's sshd process reads the authorized keys file through this folder.
        fs::permissions(rootPath, fs::perms(0755));
        const fs::path root(rootPath);
        mustRun({ kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "kestrune-test-host", "-f",
            (root / "host_ed25519").string() });
        // The parameter has the same name as the member and was moved from in the initialiser
        // list; `this->` reaches the member that holds the values.
        if (this->options.ecdsaHostKey) {
            mustRun({ kKeygen, "-q", "-t", "ecdsa", "-N", "", "-C", "kestrune-test-host", "-f",
                (root / "host_ecdsa").string() });
        }
        // Created before sshd starts and given to the account, whose sshd process must read it
        // despite mode 0600. addKey() appends to this same file, so owner and mode stay as set
        // here.
        writeTextFile(root / "authorized_keys", "", fs::perms(0600));
        if (::chown((root / "authorized_keys").c_str(), account().pw_uid, account().pw_gid) != 0)
            throw std::runtime_error("chown authorized_keys: " + std::string(std::strerror(errno)));
        // The settings hold callbacks that capture `this`; the class cannot be copied, so the
        // pointer stays valid while `process` keeps them.
        process.start(launch());
    } catch (...) {
        stop();
        std::error_code ignored;
        fs::remove_all(rootPath, ignored);
        throw;
    }
}

SshServer::~SshServer()
{
    // The processes go first, as they still use the files in the folder that is removed next.
    stop();
    std::error_code ignored;
    fs::remove_all(rootPath, ignored);
}

std::string SshServer::hostPublicKeyPath() const
{
    return rootPath + "/host_ed25519.pub";
}

std::string SshServer::logText() const
{
    return readTextFile(fs::path(rootPath) / "sshd.log");
}

std::string SshServer::addKey(
    const std::string& type, const std::string& passphrase, bool pem, const std::string& keyOptions)
{
    // The counter keeps names apart, so a second key of one type does not make ssh-keygen ask
    // about overwriting: two ed25519 keys become key1_ed25519 and key2_ed25519.
    const std::string path = rootPath + "/key" + std::to_string(++keyCount) + "_" + type;
    lastKey = path;
    std::vector<std::string> arguments = { kKeygen, "-q", "-t", type, "-N", passphrase, "-C", "kestrune-test" };
    if (type == "rsa")
        arguments.insert(arguments.end(), { "-b", "2048" });
    if (pem)
        arguments.insert(arguments.end(), { "-m", "PEM" });
    arguments.insert(arguments.end(), { "-f", path });
    mustRun(arguments);

    // sshd reads this file at each public key log-in, so a key added while the server runs works
    // without a restart. Appending keeps the earlier keys valid.
    std::ofstream authorized(rootPath + "/authorized_keys", std::ios::app);
    if (!keyOptions.empty())
        authorized << keyOptions << ' ';
    authorized << readTextFile(path + ".pub");
    if (!authorized)
        throw std::runtime_error("Cannot extend authorized_keys");
    return readTextFile(path);
}

std::string SshServer::lastKeyPath() const
{
    return keyCount == 0 ? std::string() : lastKey;
}

// Works on one snapshot of /proc. With listener 100, session 120 (parent 100) and its command 130
// (parent 120), the walk from 130 goes 120, 100 and keeps it. The listener itself is left out,
// since its own walk starts at its parent.
std::vector<pid_t> SshServer::connectionProcesses() const
{
    std::vector<pid_t> found;
    if (!process.running())
        return found;
    const pid_t listener = process.pid();
    const std::map<pid_t, pid_t> parentOf = parents();
    for (const auto& [candidate, parent] : parentOf) {
        // Walk up to the listener; a short chain (listener, privileged and user process, the
        // user's command) ends at it.
        for (pid_t up = parent; up > 1;) {
            if (up == listener) {
                found.push_back(candidate);
                break;
            }
            const auto next = parentOf.find(up);
            // The parent ended while /proc was being read or is not visible here, so the chain
            // cannot be followed and the candidate is left out.
            if (next == parentOf.end())
                break;
            up = next->second;
        }
    }
    return found;
}

void SshServer::writeConfiguration(int port) const
{
    const fs::path root(rootPath);
    auto yesNo = [](bool value) { return value ? "yes" : "no"; };
    std::ostringstream conf;
    // PAM is on because it asks the keyboard-interactive questions, including those of the stack
    // that launch() mounts for a verification code.
    conf << "ListenAddress 127.0.0.1\n"
         << "Port " << port << "\n"
         << "HostKey " << (root / "host_ed25519").string() << "\n"
         << (options.ecdsaHostKey ? "HostKey " + (root / "host_ecdsa").string() + "\n" : std::string()) << "PidFile "
         << (root / "sshd.pid").string() << "\n"
         << "AuthorizedKeysFile " << (root / "authorized_keys").string() << "\n"
         << "UsePAM yes\n"
         << "PasswordAuthentication " << yesNo(options.password) << "\n"
         << "KbdInteractiveAuthentication " << yesNo(options.keyboardInteractive) << "\n"
         << "PubkeyAuthentication " << yesNo(options.publicKey) << "\n"
         << "PermitRootLogin no\n"
         << "AllowUsers " << kUser << "\n"
         << "PrintMotd no\n"
         << "LogLevel " << options.logLevel << "\n";
    // The plus sign adds ssh-rsa to sshd's default list; without it the line would replace the
    // list and shut out the other key types.
    if (options.acceptSshRsa)
        conf << "PubkeyAcceptedAlgorithms +ssh-rsa\n";
    if (!options.rekeyLimit.empty())
        conf << "RekeyLimit " << options.rekeyLimit << "\n";
    if (!options.stderrNoise.empty() || !options.stdoutNoise.empty()) {
        // sshd hands the wrapper the client's command in SSH_ORIGINAL_COMMAND; the account's
        // shell then reads it exactly as it would without the wrapper.
        const fs::path wrapper = root / "noisy_command";
        std::string script = "#!/bin/sh\n";
        struct Noise {
            const std::string& text;
            const char* file;
            const char* redirect;
        };
        // The entries refer to the strings in `options` without copying them. Noise for standard
        // error is printed before noise for standard output.
        const Noise noises[]
            = { { options.stderrNoise, "stderr_noise", " >&2" }, { options.stdoutNoise, "stdout_noise", "" } };
        for (const Noise& noise : noises) {
            if (noise.text.empty())
                continue;
            const fs::path path = root / noise.file;
            // The wrapper runs as the test account, hence the read permission for others. Printing
            // from a file also spares the text any shell quoting, so quotes and dollar signs
            // arrive unchanged.
            writeTextFile(path, noise.text, fs::perms(0644));
            script += "cat '" + path.string() + "'" + noise.redirect + "\n";
        }
        // The quotes keep the client's command one argument for bash. exec puts bash in the
        // wrapper's place, so sshd sees the exit status of the command itself.
        script += "exec /bin/bash -c \"$SSH_ORIGINAL_COMMAND\"\n";
        writeTextFile(wrapper, script, fs::perms(0755));
        conf << "ForceCommand " << wrapper.string() << "\n";
    }
    writeTextFile(root / "sshd_config", conf.str(), fs::perms(0600));
}

ServerLaunch SshServer::launch() const
{
    const fs::path root(rootPath);
    ServerLaunch settings;
    settings.name = "sshd";
    // The port is in the configuration file, written anew for each attempt.
    settings.command = [this, root](int port) {
        writeConfiguration(port);
        // -D keeps sshd in the foreground, so the process ServerProcess started remains the
        // listener that connectionProcesses() looks for. -e sends the log to standard error, which
        // ends up in sshd.log.
        std::vector<std::string> command { kProgram, "-D", "-e", "-f", (root / "sshd_config").string() };
        if (options.verificationCode.empty())
            return command;
        // The stack replaces /etc/pam.d/sshd for this server only: the bind mount lives in the
        // private mount namespace that unshare makes, and ends with it.
        const fs::path pam = root / "pam_sshd";
        // Both auth lines are "required" and run in this order: the password question first, then
        // the module that checks the code. KESTRUNE_TEST_PAM_MODULE is a string literal, joined to
        // its neighbours at compile time.
        writeTextFile(pam,
            "auth required pam_unix.so\n"
            "auth required " KESTRUNE_TEST_PAM_MODULE " code="
                + options.verificationCode
                + "\n"
                  "account required pam_unix.so\n"
                  "session required pam_permit.so\n"
                  "password required pam_deny.so\n",
            fs::perms(0644));
        // The shell gets the path of the PAM stack as $0 and the sshd command line as "$@".
        // unshare and the shell each replace themselves by exec, so the process id still belongs
        // to sshd in the end.
        command.insert(command.begin(),
            { "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind \"$0\" /etc/pam.d/sshd && exec \"$@\"", pam.string() });
        return command;
    };
    settings.outputPath = (root / "sshd.log").string();
    settings.greeting = "SSH-2.0-";
    settings.diagnostics = [this] { return logText(); };
    settings.stopGrace = std::chrono::milliseconds(500);
    return settings;
}

// May be called at any stage, also after a failed start: without a running server the list is
// empty and process.stop() does nothing. Once the listener is gone its children get another
// parent, and the walk could no longer find them.
void SshServer::stop()
{
    // The connection processes first, while they are still recognisable as the listener's.
    for (pid_t connection : connectionProcesses())
        ::kill(connection, SIGKILL);
    process.stop();
}

AccountFolder::AccountFolder()
{
    prepareAccount();
    const passwd& owner = account();
    std::string pattern = std::string(owner.pw_dir) + "/kestrune-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp in the test account's home: " + std::string(std::strerror(errno)));
    folder = pattern;
    fs::permissions(folder, fs::perms(0755));
    // mkdtemp ran as root, so the new folder belongs to root until it is handed over.
    handOver();
}

AccountFolder::~AccountFolder()
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void AccountFolder::handOver() const
{
    const passwd& owner = account();
    // lchown changes a symbolic link itself and not what it points to, and the iterator does not
    // enter linked folders, so nothing outside the folder changes owner.
    const uid_t uid = owner.pw_uid;
    const gid_t gid = owner.pw_gid;
    ::lchown(folder.c_str(), uid, gid);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        ::lchown(entry.path().c_str(), uid, gid);
}

std::string fingerprintOfPublicKey(const std::string& path)
{
    // "256 SHA256:... comment (ED25519)"
    const std::string command = std::string(kKeygen) + " -l -E sha256 -f '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string text = read ? line : "";
    const size_t start = text.find(' ');
    const size_t end = text.find(' ', start + 1);
    const size_t open = text.rfind('(');
    const size_t close = text.rfind(')');
    // Any piece not found means ssh-keygen printed something else, so its text is returned and
    // shows up in the failing comparison.
    if (start == std::string::npos || end == std::string::npos || open == std::string::npos || close < open)
        return "ssh-keygen -l failed: " + text;
    // "256 SHA256:abc host (ED25519)" has its first blanks at 3 and 14, which gives "ED25519 key
    // SHA256:abc". Searching for the parentheses from the end lets the key's comment contain some
    // too.
    return text.substr(open + 1, close - open - 1) + " key " + text.substr(start + 1, end - start - 1);
}

std::string sha1FingerprintOfPublicKey(const std::string& path)
{
    // The second field of the line is the key blob in base64; the hash is taken over the decoded
    // bytes.
    const std::string command = "cut -d' ' -f2 '" + path + "' | base64 -d | sha1sum";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    char hex[41] = {};
    // sha1sum prints 40 hex digits and then a file name, which is not read. The buffer's last byte
    // stays zero.
    const size_t count = std::fread(hex, 1, 40, pipe);
    ::pclose(pipe);
    if (count != 40)
        return "sha1sum failed";
    std::string fingerprint;
    // Two digits per round with a colon before all but the first pair: "ab12..." becomes
    // "AB:12:...", 20 pairs and 59 characters in all.
    for (int i = 0; i < 40; i += 2) {
        if (i > 0)
            fingerprint += ':';
        fingerprint += static_cast<char>(std::toupper(hex[i]));
        fingerprint += static_cast<char>(std::toupper(hex[i + 1]));
    }
    return fingerprint;
}

// Searches the whole log every 20 ms for up to 5 seconds, so text left by an earlier log-in to the
// same server counts as well. The search comes before the deadline check and so happens at least
// once.
bool logShows(const SshServer& server, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.logText().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace kestrune::test
