/*
 * Tallies preview items per action; folders raise the count but add no bytes.
 */
#include "rsync/preview.h"

namespace rsync {

void PreviewSummary::add(const PreviewItem& item)
{
    const int action = static_cast<int>(item.action);
    ++count[action];
    if (!item.isDir)
        bytes[action] += item.size;
}

} // namespace rsync
