// Thinning out old snapshot folders after a full snapshot backup: everything of the last day
// stays, then about one a day, and beyond 30 days about one a week.
#include "rsync/clock.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "sync/sync_manager.h"

#include <QDateTime>

namespace {

constexpr int64_t day = 86400;
constexpr int64_t week = 604800;
constexpr int64_t month = 2592000;

// The local time a snapshot name stands for; none for a name that is no valid date.
std::optional<int64_t> snapshotTime(const QString& name)
{
    const QDateTime time = QDateTime::fromString(name, QStringLiteral("yyyy-MMdd-HH"));
    if (!time.isValid())
        return std::nullopt;
    return time.toSecsSinceEpoch();
}

} // namespace

void KRSyncManager::cleanBackups(const QStringList& names, const KRRunSettings& settings, rsync::IO* io)
{
    const int64_t now = m_clock->nowSeconds();
    std::optional<int64_t> reference;
    for (const QString& name : names) {
        const std::optional<int64_t> time = snapshotTime(name);
        if (!time) {
            // Cannot be placed in time, so it is never removed on a guess.
            RSYNC_LOG(rsync::LOG_INFO, "SYNC_REMOVE")
                << "Kept remote backup '" << name.toStdString() << "': its name is not a valid date";
            continue;
        }
        // The first datable folder stays and is the first reference.
        if (!reference) {
            reference = time;
            continue;
        }
        const int64_t age = now - *time;
        const int64_t spacing = age > month ? week : age > day ? day : 0;
        if (spacing == 0)
            continue;
        if (*time - *reference < spacing)
            removeRemoteDir(io, settings, name);
        else
            reference = time;
    }
}

void KRSyncManager::removeRemoteDir(rsync::IO* io, const KRRunSettings& settings, const QString& name)
{
    postMessage(QStringLiteral("Deleting old snapshot %1").arg(name));
    const std::string path = settings.remoteDir + "/" + name.toStdString();
    try {
        rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, &m_cancelFlag);
        client.deleteRemoteDirectory(path.c_str());
        RSYNC_LOG(rsync::LOG_INFO, "SYNC_REMOVE") << "Removed remote backup '" << name.toStdString() << "'";
    } catch (const rsync::Exception&) {
        RSYNC_LOG(rsync::LOG_INFO, "SYNC_REMOVE") << "Failed to remove remote backup '" << name.toStdString() << "'";
    }
}
