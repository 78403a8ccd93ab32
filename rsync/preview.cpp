#include "rsync/preview.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"

namespace rsync {

void PreviewSummary::add(const PreviewItem& item)
{
    const int action = static_cast<int>(item.action);
    ++count[action];
    if (!item.isDir)
        bytes[action] += item.size;
}

int Client::previewDownload(const char*, const char*)
{
    raise("RSYNC_PREVIEW", LOG_FATAL, "Preview is not available yet");
}

int Client::previewUpload(const char*, const char*)
{
    raise("RSYNC_PREVIEW", LOG_FATAL, "Preview is not available yet");
}

} // namespace rsync
