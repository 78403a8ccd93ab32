// Which snapshot folders a full snapshot backup thins out: everything of the last day stays, then
// about one a day, and beyond 30 days about one a week. A pure function of the listed names and
// the time; the run removes what it says.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

class KRRetention {
public:
    KRRetention() = delete;

    struct Step {
        enum Action { Remove, KeepUndated };
        QString name;
        Action action;
    };

    // Thinning starts at this many snapshot folders.
    static constexpr qsizetype threshold = 11;

    // The steps for `names` (snapshot folders, oldest first) at local time `now` (seconds since
    // 1970), in the order of `names`: each folder to remove, and each folder whose name is no valid
    // date (never removed on a guess). Nothing below the threshold. A `pinned` folder is never
    // removed; the others are thinned as if it were not pinned, so that pinning one snapshot
    // changes the fate of no other.
    static std::vector<Step> plan(const QStringList& names, int64_t now, const QSet<QString>& pinned = {});
};
