// Opening the transport for one connection, the same way for a profile's run and for
// kestrune-sync's command line: an rsync daemon over TCP, or the remote rsync program over SSH.
#pragma once

#include "rsync/io.h"
#include "rsync/known_hosts.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_config.h"
#include "rsync/ssh_io.h"

#include <memory>
#include <string>
#include <vector>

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

// The host key types the current user's known_hosts files list for a server (see
// rsync::KnownHostsStore), for rsync::SSHIO::hostKeyTypesOutport. Keeps no state.
struct KnownHostKeyTypes {
    std::vector<std::string> lookup(const char* server, int port)
    {
        std::string error;
        rsync::KnownHostsStore store = rsync::KnownHostsStore::forCurrentUser(error);
        if (!error.empty() || !store.load().empty())
            return {};
        return store.knownTypes(server, port);
    }
};

// The transport for `target`. A daemon transport only keeps its log-in data: the client connects
// when it starts. An SSH transport is connected and logged in here, once `(hostKeys->*approve)`
// has accepted the server's host key (and each jump host's, each under its own host and port);
// the handshake asks first for the key types the user's known_hosts files list for the server. A
// receiver with a member
// `bool answerQuestion(const rsync::KeyboardQuestion&, std::vector<std::string>&)` also answers the
// further questions of a keyboard-interactive log-in (rsync::SSHIO::keyboardQuestionOutport).
// `hostKeys` must outlive the transport. Over SSH the user's ~/.ssh/config shapes the connection
// (rsync::planUserSshRoute): host aliases, port, user, identity files and jump hosts; what the
// target gives wins, and host keys are checked under the name and port the alias resolves to.
// Failures end with rsync::Exception. The SSH library must be initialised (rsync::initSshLibrary)
// before an SSH transport is opened.
template <class Receiver>
std::unique_ptr<rsync::IO> openTransport(
    const TransportTarget& target, Receiver* hostKeys, bool (Receiver::*approve)(const rsync::HostKeyOffer&))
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
    if constexpr (requires(Receiver & receiver, const rsync::KeyboardQuestion& question,
                      std::vector<std::string>& answers) { receiver.answerQuestion(question, answers); }) {
        ssh->keyboardQuestionOutport.connect(hostKeys, &Receiver::answerQuestion);
    }
    static KnownHostKeyTypes knownTypes;
    ssh->hostKeyTypesOutport.connect(&knownTypes, &KnownHostKeyTypes::lookup);
    ssh->setConnectTimeout(route.connectTimeout);
    ssh->connect(route.server.c_str(), route.port, login, route.jumps);
    return ssh;
}

} // namespace kestrune
