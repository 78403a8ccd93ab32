/*
 * Picks the run's destination from its arguments alone; the snapshot setting is tested first, so
 * without it `incremental` and `lastSnapshot` have no effect.
 */
#include "sync/run_target.h"

#include "rsync/log.h"
#include "rsync/work_folder.h"

#include <QDateTime>

KRRunTarget KRRunTarget::choose(const std::string& remoteDir, bool makesSnapshots, bool incremental,
    const std::optional<std::string>& lastSnapshot, int64_t now)
{
    const std::string remote = rsync::withSlash(remoteDir);
    if (!makesSnapshots)
        return { remote, std::nullopt };
    // Changes picked up by the folder monitor go into the last completed snapshot.
    if (incremental) {
        if (!lastSnapshot)
            rsync::raise(
                "SYNC_MANAGER", rsync::LOG_FATAL, "Incremental backup is performed without a completed full backup");
        return { remote + *lastSnapshot + "/", std::nullopt };
    }
    // The name stops at the hour: starts at 14:05 and 14:55 on 9 March both end in "0309-14".
    const QString name = QDateTime::fromSecsSinceEpoch(now).toString(QStringLiteral("yyyy-MMdd-HH"));
    return { remote + name.toStdString() + "/", name };
}
