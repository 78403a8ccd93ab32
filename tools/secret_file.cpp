#include "tools/secret_file.h"

#include "rsync/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::cli {

namespace {

// Longest password file we read; a password is one line, anything this long is not one.
constexpr size_t kMaxPasswordFileBytes = 64 * 1024;
// Longest key file we read; an OpenSSH private key of 16384-bit RSA takes about 13 KB.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// The whole content of a private file: a regular file that no other user may access, at most
// `limit` bytes. "" on success, otherwise the reason, naming the file as `what`.
std::string readPrivateFile(const std::string& path, const char* what, size_t limit, std::string& content)
{
    rsync::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::string("cannot open the ") + what + ": " + std::strerror(errno);
    struct stat status { };
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::string("the ") + what + " is not a regular file";
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return std::string("the ") + what + " must not be accessible to other users (chmod 600)";
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            wipe(content);
            return std::string("cannot read the ") + what + ": " + std::strerror(error);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > limit) {
            wipe(content);
            return std::string("the ") + what + " is too large";
        }
    }
    ::explicit_bzero(buffer, sizeof buffer);
    return {};
}

} // namespace

void wipe(std::string& secret)
{
    if (!secret.empty())
        ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

std::string readPasswordFile(const std::string& path, std::string& password)
{
    std::string content;
    content.reserve(kMaxPasswordFileBytes + 4096);
    std::string error = readPrivateFile(path, "password file", kMaxPasswordFileBytes, content);
    if (!error.empty())
        return error;
    size_t end = content.find('\n');
    if (end != std::string::npos)
        content.resize(end);
    if (!content.empty() && content.back() == '\r')
        content.pop_back();
    wipe(password);
    password = content;
    wipe(content);
    return {};
}

std::string readKeyFile(const std::string& path, std::string& key)
{
    std::string content;
    content.reserve(kMaxKeyFileBytes + 4096);
    std::string error = readPrivateFile(path, "key file", kMaxKeyFileBytes, content);
    if (!error.empty())
        return error;
    if (content.find("-----BEGIN ") == std::string::npos || content.find("PRIVATE KEY-----") == std::string::npos) {
        wipe(content);
        return "the key file holds no private key in OpenSSH or PEM format";
    }
    wipe(key);
    key = content;
    wipe(content);
    return {};
}

} // namespace kestrune::cli
