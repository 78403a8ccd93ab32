/*
 * Decides whether a connection may go on with the host key a server offers. The store gives a
 * verdict on the key, and approve turns it into silent acceptance, acceptance with a warning, or
 * an error. Refusals go through rsync::raise, not through a false return, so a caller learns of
 * them from the error alone.
 */
#include "tools/host_keys.h"

#include "rsync/log.h"

namespace kestrune::cli {

// The store is held by reference and has to outlive this object.
HostKeyApproval::HostKeyApproval(rsync::KnownHostsStore& store, bool acceptChanged)
    : store(store)
    , acceptChanged(acceptChanged)
{
}

void HostKeyApproval::remember(const rsync::HostKeyOffer& offer, const std::string& name)
{
    // An empty string means the key was stored; other text is the reason it was not.
    const std::string error = store.trust(offer);
    if (!error.empty())
        rsync::raise("HOST_KEYS", rsync::LOG_FATAL, "Cannot remember the host key of " + name + ": " + error);
}

bool HostKeyApproval::approve(const rsync::HostKeyOffer& offer)
{
    using rsync::HostKeyStatus;
    const std::string name = rsync::knownHostsName(offer.server, offer.port);
    const std::string offered = rsync::describeHostKey(offer.key);
    // Reported before the verdict is looked up, so the warning appears even when the key is then
    // refused.
    if (!store.userFileProblem().empty()) {
        RSYNC_LOG(rsync::LOG_WARNING, "HOST_KEYS")
            << "Going on without OpenSSH's known hosts: " << store.userFileProblem();
    }
    const rsync::HostKeyVerdict verdict = store.check(offer);
    switch (verdict.status) {
    case HostKeyStatus::Trusted:
        // An old fingerprint line becomes a proper one now that the key is at hand.
        if (verdict.oldEntry)
            remember(offer, name);
        return true;
    // Handled without looking at acceptChanged, so that option cannot let a revoked key through.
    case HostKeyStatus::Revoked:
        rsync::raise("SSH_HOSTKEY", rsync::LOG_FATAL,
            "The host key of " + name + " (" + offered + ") is revoked in " + verdict.where);
    case HostKeyStatus::Changed:
        if (!acceptChanged) {
            rsync::raise("SSH_HOSTKEY", rsync::LOG_FATAL,
                "The host key of " + name + " has changed: known " + verdict.known + " (" + verdict.where
                    + "), offered " + offered
                    + ". Someone may be intercepting the connection. If the server's key was replaced on purpose, "
                      "run again with --accept-new-host-key to accept the new key (kept in "
                    + store.ownFile() + ")");
        }
        // Stored before the warning is logged, so the log does not claim a key was remembered when
        // saving it failed.
        remember(offer, name);
        RSYNC_LOG(rsync::LOG_WARNING, "SSH_HOSTKEY")
            << "The host key of " << name << " has changed from " << verdict.known << " to " << offered
            << "; remembering the new one, as --accept-new-host-key asks";
        return true;
    case HostKeyStatus::Unknown:
        break;
    }
    remember(offer, name);
    RSYNC_LOG(rsync::LOG_WARNING, "SSH_HOSTKEY") << "Remembering the host key of " << name << ": " << offered;
    return true;
}

} // namespace kestrune::cli
