// Where a run writes: the remote folder itself, the last snapshot for the folder monitor's
// changes, or a new dated snapshot folder. A pure function of the run's settings and the time.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

struct KRRunTarget {
    // The folder the transfer writes into, ending in "/".
    std::string folder;
    // The snapshot folder this run creates ("yyyy-MMdd-HH" of the local time); none when it makes
    // none. Its earlier siblings are listed for link bases and retention before the transfer.
    std::optional<QString> newSnapshot;

    // `remoteDir` as the server reads it; `makesSnapshots` for a Backup profile with snapshots;
    // `incremental` for a run restricted to the folder monitor's changes, which goes into
    // `lastSnapshot`; `now` in seconds since 1970. An incremental snapshot run without a completed
    // snapshot ends with SYNC_MANAGER (FATAL).
    static KRRunTarget choose(const std::string& remoteDir, bool makesSnapshots, bool incremental,
        const std::optional<std::string>& lastSnapshot, int64_t now);
};
