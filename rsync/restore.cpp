#include "rsync/restore.h"

namespace rsync {

RestoreKind classifyRestore(
    bool localExists, int64_t localSize, int64_t localMtime, int64_t remoteSize, int64_t remoteMtime)
{
    if (!localExists)
        return RestoreKind::New;
    // File systems that keep times to two seconds (FAT) or round them differ by one second at
    // most; such a file is the same one.
    const int64_t later = localMtime - remoteMtime;
    if (localSize == remoteSize && later >= -1 && later <= 1)
        return RestoreKind::Identical;
    return later > 1 ? RestoreKind::ReplacesNewer : RestoreKind::ReplacesOlder;
}

void RestoreSummary::add(const RestoreItem& item)
{
    const auto kind = static_cast<size_t>(item.kind);
    ++count[kind];
    bytes[kind] += item.size;
}

int64_t RestoreSummary::changed() const
{
    int64_t total = 0;
    for (size_t kind = 0; kind < 4; ++kind)
        if (kind != static_cast<size_t>(RestoreKind::Identical))
            total += count[kind];
    return total;
}

std::string besideName(const std::string& fileName, const std::string& stamp)
{
    // The extension is what follows the last dot, when something comes before that dot and
    // after it: ".bashrc" and "notes." have none, "archive.tar.gz" keeps ".gz".
    const size_t dot = fileName.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < fileName.size();
    if (!hasExtension)
        return fileName + " (" + stamp + ")";
    return fileName.substr(0, dot) + " (" + stamp + ")" + fileName.substr(dot);
}

} // namespace rsync
