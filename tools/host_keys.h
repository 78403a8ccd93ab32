// kestrune-sync's approval of SSH host keys: trust on first use, with the keys kept in
// Kestrune's known_hosts file and the user's ~/.ssh/known_hosts trusted as well (see
// rsync/known_hosts.h).
#pragma once

#include "rsync/known_hosts.h"

#include <string>

namespace kestrune::cli {

// The receiver of rsync::SSHIO::hostKeyOutport for one run.
//
// A key either file lists for the server passes silently; a key matching an old fingerprint line
// passes too and is written as a proper line. An unknown server's key is remembered (a WARNING
// record says so). A different key ends the connection before the log-in with "SSH_HOSTKEY"
// naming both keys and where the known one is listed, unless `acceptChanged` is set: then the new
// key is remembered (a WARNING record says so). A revoked key ends the connection whatever the
// options. A key that cannot be remembered ends the connection with "HOST_KEYS"; a
// ~/.ssh/known_hosts that cannot be read is left out with a WARNING "HOST_KEYS".
class HostKeyApproval {
public:
    HostKeyApproval(rsync::KnownHostsStore& store, bool acceptChanged);

    bool approve(const rsync::HostKeyOffer& offer);

private:
    void remember(const rsync::HostKeyOffer& offer, const std::string& name);

    rsync::KnownHostsStore& store;
    bool acceptChanged;
};

} // namespace kestrune::cli
