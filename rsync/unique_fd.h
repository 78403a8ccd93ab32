// Owns one file descriptor and closes it when it goes: a socket being set up, a file being read,
// an inotify instance. Move-only; -1 means none.
#pragma once
#include <unistd.h>
#include <utility>

namespace rsync {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1)
        : fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Hands the descriptor over to the caller, who closes it from now on.
    int release() { return std::exchange(fd, -1); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

} // namespace rsync
