#include "tools/host_keys.h"

#include "rsync/log.h"
#include "rsync/unique_fd.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::cli {

namespace {

constexpr const char* kFolder = "kestrune";
constexpr const char* kFileName = "known_hosts";
// Far more than any number of servers one user reaches; a larger file is not ours.
constexpr size_t kMaxFileBytes = 1024 * 1024;

std::string errorText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// The name and fingerprint of an entry line; false for blank lines, comments and anything else.
bool parseLine(const std::string& line, std::string& name, std::string& fingerprint)
{
    const char* blanks = " \t\r";
    size_t start = line.find_first_not_of(blanks);
    if (start == std::string::npos || line[start] == '#')
        return false;
    size_t nameEnd = line.find_first_of(blanks, start);
    if (nameEnd == std::string::npos)
        return false;
    size_t keyStart = line.find_first_not_of(blanks, nameEnd);
    if (keyStart == std::string::npos)
        return false;
    size_t keyEnd = line.find_first_of(blanks, keyStart);
    name = line.substr(start, nameEnd - start);
    fingerprint = line.substr(keyStart, keyEnd == std::string::npos ? std::string::npos : keyEnd - keyStart);
    return true;
}

bool sameFingerprint(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string parentFolder(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates the missing folders of `path`, each private to the user.
std::string makeFolders(const std::string& path)
{
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return errorText("cannot create the folder '" + folder + "'", errno);
        if (end == std::string::npos)
            break;
    }
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "'" + path + "' is not a folder";
    return {};
}

std::string writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return errorText("cannot write the known hosts file", errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

} // namespace

std::string hostKeyName(const std::string& host, int port)
{
    std::string name;
    for (char c : host)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find(':') != std::string::npos)
        name = "[" + name + "]";
    return name + ":" + std::to_string(port);
}

std::string knownHostsPath(std::string& error)
{
    std::string base;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') {
        base = configHome;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const passwd* account = ::getpwuid(::getuid());
            home = account != nullptr ? account->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') {
            error = "cannot find the home folder for the known hosts file; set HOME or XDG_CONFIG_HOME";
            return {};
        }
        base = std::string(home) + "/.config";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + (base == "/" ? "" : "/") + kFolder + "/" + kFileName;
}

KnownHosts::KnownHosts(std::string path)
    : file(std::move(path))
{
}

std::string KnownHosts::read(std::vector<std::string>& into) const
{
    into.clear();
    rsync::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() == -1) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return errorText("cannot open the known hosts file '" + file + "'", errno);
    }
    struct stat status { };
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return "the known hosts file '" + file + "' is not a regular file";
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errorText("cannot read the known hosts file '" + file + "'", errno);
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > kMaxFileBytes)
            return "the known hosts file '" + file + "' is too large";
    }
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        into.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return {};
}

std::string KnownHosts::load()
{
    return read(lines);
}

std::string KnownHosts::find(const std::string& name) const
{
    std::string entryName;
    std::string fingerprint;
    for (const std::string& line : lines)
        if (parseLine(line, entryName, fingerprint) && entryName == name)
            return fingerprint;
    return {};
}

std::string KnownHosts::remember(const std::string& name, const std::string& fingerprint)
{
    const std::string folder = parentFolder(file);
    std::string error = makeFolders(folder);
    if (!error.empty())
        return error;

    // Runs side by side take turns here, each reading what the one before it wrote.
    rsync::UniqueFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.get() == -1)
        return errorText("cannot open the folder '" + folder + "'", errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return errorText("cannot lock the folder '" + folder + "'", errno);
    }

    std::vector<std::string> current;
    error = read(current);
    if (!error.empty())
        return error;
    const std::string entry = name + " " + fingerprint;
    std::vector<std::string> updated;
    bool stored = false;
    std::string entryName;
    std::string entryKey;
    for (const std::string& line : current) {
        if (parseLine(line, entryName, entryKey) && entryName == name) {
            if (!stored)
                updated.push_back(entry);
            stored = true;
        } else {
            updated.push_back(line);
        }
    }
    if (!stored)
        updated.push_back(entry);
    std::string text;
    for (const std::string& line : updated)
        text += line + "\n";

    std::string temporary = file + ".XXXXXX";
    rsync::UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() == -1)
        return errorText("cannot create a file in '" + folder + "'", errno);
    error = writeAll(out.get(), text);
    if (error.empty() && ::fchmod(out.get(), 0600) != 0)
        error = errorText("cannot protect the known hosts file", errno);
    if (error.empty() && ::fsync(out.get()) != 0)
        error = errorText("cannot write the known hosts file", errno);
    if (error.empty() && ::rename(temporary.c_str(), file.c_str()) != 0)
        error = errorText("cannot replace the known hosts file '" + file + "'", errno);
    if (!error.empty()) {
        ::unlink(temporary.c_str());
        return error;
    }
    ::fsync(lock.get());
    lines = std::move(updated);
    return {};
}

HostKeyApproval::HostKeyApproval(KnownHosts& store, int port, bool acceptChanged)
    : store(store)
    , port(port)
    , acceptChanged(acceptChanged)
{
}

bool HostKeyApproval::approve(const char* server, const char* fingerprint)
{
    const std::string name = hostKeyName(server, port);
    const std::string stored = store.find(name);
    if (!stored.empty() && sameFingerprint(stored, fingerprint))
        return true;
    if (!stored.empty() && !acceptChanged)
        rsync::raise("SSH_HOSTKEY", rsync::LOG_FATAL,
            "The host key of " + name + " has changed: remembered " + stored + ", offered " + fingerprint
                + ". Someone may be intercepting the connection. If the server's key was replaced on purpose, run "
                  "again with --accept-new-host-key to accept the new key (the keys are kept in "
                + store.path() + ")");

    std::string error = store.remember(name, fingerprint);
    if (!error.empty())
        rsync::raise("HOST_KEYS", rsync::LOG_FATAL, "Cannot remember the host key of " + name + ": " + error);
    if (stored.empty())
        RSYNC_LOG(rsync::LOG_WARNING, "SSH_HOSTKEY") << "Remembering the host key of " << name << ": " << fingerprint;
    else
        RSYNC_LOG(rsync::LOG_WARNING, "SSH_HOSTKEY")
            << "The host key of " << name << " has changed from " << stored << " to " << fingerprint
            << "; remembering the new one, as --accept-new-host-key asks";
    return true;
}

} // namespace kestrune::cli
