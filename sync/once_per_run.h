// Records that would say the same thing on every run are written once per program run: the
// first time a reason comes up it is logged, later runs that fail for the same reason say nothing
// more (a different reason is logged again). For example, without logind on the system bus every
// run would otherwise log "Failed to prevent sleep".
//
// Process-wide; any thread.
#pragma once

#include <QString>

class KROncePerRun {
public:
    // True the first time this process asks about `category` with `reason`, false afterwards.
    static bool first(const char* category, const QString& reason);
};
