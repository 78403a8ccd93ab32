// Public-key log-in beyond a key held in memory: the identities of the user's SSH agent
// (SSH_AUTH_SOCK) and private key files on disk, as the OpenSSH client offers them. Used by
// SSHIO's authentication; each call works on a session that is blocking and past its handshake.
#pragma once

#include <string>
#include <vector>

struct _LIBSSH2_SESSION;

namespace rsync {

// What one way of logging in came to.
struct LoginAttempt {
    bool loggedIn = false;
    // Whether it was tried at all (an agent that cannot be reached, or no usable key file, is not).
    bool tried = false;
    // For the failure text: "agent (2 keys)", "key file /home/a/.ssh/id_ed25519".
    std::vector<std::string> described;
};

// Offers the identities of the agent that SSH_AUTH_SOCK names, in the agent's order. With
// `onlyMatching` non-empty only identities whose public key blob is one of them are offered
// (OpenSSH's IdentitiesOnly). No agent, a locked or an empty agent is not a failure: nothing is
// tried then, and an INFO record says why when an agent was named.
LoginAttempt logInWithAgent(
    _LIBSSH2_SESSION* session, const std::string& user, bool onlyListed, const std::vector<std::string>& onlyMatching);

// Offers each private key file in turn (OpenSSH or PEM format). A key protected by a passphrase
// is skipped with an INFO record, as is a file that cannot be read.
LoginAttempt logInWithKeyFiles(
    _LIBSSH2_SESSION* session, const std::string& user, const std::vector<std::string>& files);

// The public key blobs of `files`, read from FILE.pub next to each (files without one are left
// out): what IdentitiesOnly lets the agent offer.
std::vector<std::string> publicKeyBlobs(const std::vector<std::string>& files);

// Whether the private key text is protected by a passphrase (an encrypted PEM key, or an OpenSSH
// key whose cipher is not "none").
bool keyNeedsPassphrase(const std::string& keyText);

} // namespace rsync
