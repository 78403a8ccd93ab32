/*
 * Works out how many deletions a mirror may make and words the error for a refused one, which
 * quotes that same allowance.
 */
#include "rsync/deletion_limit.h"

#include <algorithm>

namespace rsync {

int64_t DeletionLimit::allowedOf(int64_t entries) const
{
    // Zero counts as an explicit limit too: it refuses even one deletion.
    if (maxDeletions >= 0)
        return maxDeletions;
    // "More than half" is refused: 2 of 4 may go, 2 of 3 may not.
    return std::min(std::max<int64_t>(entries, 0) / 2, kDefaultCeiling);
}

std::string describeRefusedDeletion(
    int64_t deletions, int64_t entries, const DeletionLimit& limit, const std::string& side)
{
    std::string advice = limit.advice;
    // Only the first "{n}" is filled in; advice without one goes out unchanged.
    if (size_t at = advice.find("{n}"); at != std::string::npos)
        advice.replace(at, 3, std::to_string(deletions));
    return "The mirror would delete " + std::to_string(deletions) + " of " + std::to_string(entries) + " entries "
        + side + ", more than the " + std::to_string(limit.allowedOf(entries))
        + " allowed; nothing was deleted (what was new was copied). Check that the source folder is complete and in "
          "place; "
        + advice;
}

} // namespace rsync
