#include "sync/retention.h"

#include <QDateTime>
#include <optional>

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

std::vector<KRRetention::Step> KRRetention::plan(const QStringList& names, int64_t now, const QSet<QString>& pinned)
{
    std::vector<Step> steps;
    if (names.size() < threshold)
        return steps;
    std::optional<int64_t> reference;
    for (const QString& name : names) {
        const std::optional<int64_t> time = snapshotTime(name);
        if (!time) {
            steps.push_back({ name, Step::KeepUndated });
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
        if (*time - *reference < spacing) {
            if (!pinned.contains(name))
                steps.push_back({ name, Step::Remove });
        } else
            reference = time;
    }
    return steps;
}
