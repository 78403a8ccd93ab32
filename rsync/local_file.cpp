/*
 * Owns one POSIX descriptor at a time and ties it to the lifetime of the object, with -1 meaning
 * that nothing is open. Reads and writes retry calls that a signal interrupted and hand other
 * failures to raise, using the stored path to name the file. A seek just returns the lseek result.
 */
#include "rsync/local_file.h"

#include "rsync/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace rsync {

LocalFile::LocalFile(const std::string& path, bool forWrite, bool logErrors)
{
    open(path, forWrite, logErrors);
}

// The source is left at -1, so its destructor does not close the descriptor now owned here.
LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd(std::exchange(other.fd, -1))
    , filePath(std::move(other.filePath))
{
}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept
{
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, -1);
        filePath = std::move(other.filePath);
    }
    return *this;
}

LocalFile::~LocalFile()
{
    close();
}

bool LocalFile::open(const std::string& path, bool forWrite, bool logErrors)
{
    close();
    filePath = path;
    if (forWrite)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    else
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && logErrors) {
        // Copied first, as building the message may change errno.
        int error = errno;
        raise("RSYNC_OPEN", LOG_ERROR, "Failed to open '" + path + "': " + std::strerror(error));
    }
    return fd >= 0;
}

int LocalFile::read(char* buffer, int size)
{
    if (fd < 0)
        return 0;
    ssize_t n;
    do {
        // A negative size becomes 0; cast directly, it would turn into a huge count.
        n = ::read(fd, buffer, static_cast<size_t>(size > 0 ? size : 0));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int error = errno;
        raise("RSYNC_FILE", LOG_ERROR, "Error reading from '" + filePath + "': " + std::strerror(error));
    }
    return static_cast<int>(n);
}

int LocalFile::write(const char* data, int length)
{
    if (fd < 0 || length <= 0)
        return 0;
    int written = 0;
    // One call may take fewer bytes than asked: with 10 to write and 6 taken, the next call gets 4
    // bytes from data + 6.
    while (written < length) {
        ssize_t n = ::write(fd, data + written, static_cast<size_t>(length - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            raise("RSYNC_FILE", LOG_ERROR, "Error writing '" + filePath + "': " + std::strerror(error));
        }
        if (n == 0)
            raise("RSYNC_FILE", LOG_ERROR, "Failed to write to '" + filePath + "'");
        written += static_cast<int>(n);
    }
    return written;
}

int64_t LocalFile::seek(int64_t offset, int whence)
{
    if (fd < 0)
        return -1;
    return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), whence));
}

void LocalFile::close()
{
    if (fd >= 0) {
        ::close(fd);
        // A second close then does nothing, instead of closing a number the system may have given
        // to another file.
        fd = -1;
    }
}

} // namespace rsync
