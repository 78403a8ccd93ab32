/*
 * Remembers, in one process-wide set guarded by a mutex, each pair of category and reason that has
 * already been asked about.
 */
#include "sync/once_per_run.h"

#include <QSet>
#include <mutex>

bool KROncePerRun::first(const char* category, const QString& reason)
{
    static std::mutex lock;
    static QSet<QString> seen;
    const QString key = QLatin1String(category) + QLatin1Char('\n') + reason;
    std::lock_guard<std::mutex> guard(lock);
    if (seen.contains(key))
        return false;
    seen.insert(key);
    return true;
}
