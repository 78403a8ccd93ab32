// Opening the transport for one connection, the same way for a profile's run and for
// kestrune-sync's command line: an rsync daemon over TCP, or the remote rsync program over SSH.
#pragma once

#include "rsync/io.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_config.h"
#include "rsync/ssh_io.h"

#include <memory>

namespace kestrune {

// Where and as whom to connect. The texts are borrowed for the call only (a daemon transport
// copies what it keeps), so that log-in data the caller wipes is not left in a copy; none may be
// null.
struct TransportTarget {
    bool usingSSH = false;
    // SSH: one or more servers, tried in turn (rsync::SSHIO::connect), or a host alias of the
    // user's ~/.ssh/config.
    const char* server = "";
    // SSH: 0 takes the port from ~/.ssh/config, else 22.
    int port = 0;
    // SSH: empty takes the user from ~/.ssh/config, else the login name.
    const char* username = "";
    // The daemon or SSH account password, or the private key's passphrase.
    const char* password = "";
    // Daemon only: the module the client starts in; empty for the module listing.
    const char* module = "";
    // SSH only: the key's text; empty for password or keyboard-interactive log-in.
    const char* privateKey = "";
};

// The transport for `target`. A daemon transport only keeps its log-in data: the client connects
// when it starts. An SSH transport is connected and logged in here, once `(hostKeys->*approve)`
// has accepted the server's host key (and each jump host's); `hostKeys` must outlive the
// transport. Over SSH the user's ~/.ssh/config shapes the connection (rsync::planUserSshRoute):
// host aliases, port, user, identity files and jump hosts; what the target gives wins. Failures end with
// rsync::Exception. The SSH library must be initialised (rsync::initSshLibrary) before an SSH
// transport is opened.
template <class Receiver>
std::unique_ptr<rsync::IO> openTransport(
    const TransportTarget& target, Receiver* hostKeys, bool (Receiver::*approve)(const char*, const char*))
{
    if (!target.usingSSH) {
        auto socket = std::make_unique<rsync::SocketIO>();
        socket->setConnectInfo(target.server, target.port, target.username, target.password, target.module);
        return socket;
    }
    const rsync::SshRoute route = rsync::planUserSshRoute(target.server, target.port, target.username);
    rsync::SshLogin login;
    login.user = route.user;
    login.password = target.password;
    login.privateKey = target.privateKey;
    login.identityFiles = route.identityFiles;
    login.identitiesOnly = route.identitiesOnly;
    auto ssh = std::make_unique<rsync::SSHIO>();
    ssh->hostKeyOutport.connect(hostKeys, approve);
    ssh->setConnectTimeout(route.connectTimeout);
    ssh->connect(route.server.c_str(), route.port, login, route.jumps);
    return ssh;
}

} // namespace kestrune
