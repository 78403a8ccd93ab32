/*
 * Gathers snapshot names and the target of "latest" from a remote listing, entry by entry, so that
 * linkBases() can choose from them once the listing has ended.
 */
#include "sync/snapshot_listing.h"

#include "rsync/snapshot_versions.h"

bool KRSnapshotListing::isSnapshotName(const QString& name)
{
    return rsync::isSnapshotName(name.toStdString());
}

void KRSnapshotListing::onEntry(const char* name, bool isDir, long long, long long, const char* linkTarget)
{
    QString entry = QString::fromUtf8(name);
    // Links leave here, so one named like a snapshot is not taken for a folder.
    if (linkTarget != nullptr && *linkTarget != '\0') {
        if (entry == QLatin1String("latest"))
            m_latest = QString::fromUtf8(linkTarget);
        return;
    }
    if (!isDir || entry.startsWith(QLatin1Char('.')) || entry.contains(QLatin1Char('$'))
        || entry.contains(QLatin1Char('"')))
        return;
    if (entry.endsWith(QLatin1Char('/')))
        entry.chop(1);
    if (isSnapshotName(entry))
        m_names.append(entry);
}

std::vector<std::string> KRSnapshotListing::linkBases(const QString& name) const
{
    const qsizetype count = m_names.size();
    qsizetype first = m_latest ? m_names.lastIndexOf(*m_latest) : -1;
    if (first < 0)
        first = 0;
    // With 15 names and "latest" at index 2, 2 + 10 < 15 moves the start to 5, leaving indexes 5
    // to 14.
    if (first + 10 < count)
        first = count - 10;
    std::vector<std::string> bases;
    for (qsizetype i = first; i < count && m_names[i] != name; ++i)
        bases.push_back("../" + m_names[i].toStdString());
    return bases;
}
