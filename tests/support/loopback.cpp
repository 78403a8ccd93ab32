#include "support/loopback.h"

#include "rsync/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::test {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

int pickFreeLoopbackPort()
{
    rsync::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 leaves the choice to the kernel; getsockname() then overwrites the address with the
    // port chosen.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (socket.get() == -1 || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("No free loopback port: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

bool loopbackServerGreets(int port, const std::string& greeting)
{
    rsync::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() == -1)
        return false;
    timeval timeout {};
    // Bounds each read, so a server that accepts but stays silent makes the probe return false.
    timeout.tv_sec = 2;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    std::string received;
    char buffer[64];
    // The greeting may arrive in pieces: after "@RSY", 4 of the 9 bytes of "@RSYNCD: ", the loop
    // reads on.
    while (received.size() < greeting.size()) {
        const ssize_t count = ::read(socket.get(), buffer, sizeof(buffer));
        if (count <= 0)
            return false;
        received.append(buffer, static_cast<size_t>(count));
    }
    return received.starts_with(greeting);
}

std::string readTextFile(const std::filesystem::path& path)
{
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeTextFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms permissions)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("Cannot write " + path.string());
    }
    // Applied once the block above has closed the file; it also replaces the mode of an existing
    // file.
    std::filesystem::permissions(path, permissions);
}

} // namespace kestrune::test
