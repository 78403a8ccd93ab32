// An owned POSIX file descriptor through which the engine reads and writes file data.
#pragma once

#include <cstdint>
#include <string>

namespace rsync {

class LocalFile {
public:
    LocalFile() = default;
    // Stores the path and opens it (see open).
    LocalFile(const std::string& path, bool forWrite, bool logErrors = true);
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    LocalFile(LocalFile&& other) noexcept;
    LocalFile& operator=(LocalFile&& other) noexcept;
    ~LocalFile();

    // Closes whatever is open, stores the path and opens it: write-only, created or truncated,
    // permission 0600, never through a symbolic link when `forWrite`; read-only otherwise. On
    // failure and only when `logErrors` the operation ends ("RSYNC_OPEN"). Returns whether a
    // descriptor is open.
    bool open(const std::string& path, bool forWrite, bool logErrors = true);
    // One read; the byte count, 0 at end of file or when not open. A read error ends the operation
    // ("RSYNC_FILE").
    int read(char* buffer, int size);
    // Writes all `length` bytes; a failed or empty write ends the operation ("RSYNC_FILE"). 0 when
    // not open or `length` <= 0.
    int write(const char* data, int length);
    // The lseek result; -1 when not open.
    int64_t seek(int64_t offset, int whence);
    void close();

    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }
    const std::string& path() const { return filePath; }

private:
    int fd = -1;
    std::string filePath;
};

} // namespace rsync
