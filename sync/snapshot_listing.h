// What a listing of a backup's remote folder says about its snapshots: the folders named like
// "2014-0302-14" (in listing order, which is their time order), where "latest" points and which
// snapshots are pinned.
#pragma once
#include <QSet>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

class KRSnapshotListing {
public:
    // Whether `name` has the form of a snapshot folder's name: "yyyy-MMdd-HH" in digits.
    static bool isSnapshotName(const QString& name);

    // The listing client's entry receiver.
    void onEntry(const char* name, bool isDir, long long size, long long mtime, const char* linkTarget);

    const QStringList& names() const { return m_names; }
    const std::optional<QString>& latest() const { return m_latest; }
    // Snapshots pinned by a "Keep forever" link (sync/snapshot_pins.h), listed or not.
    const QSet<QString>& pinned() const { return m_pinned; }

    // The folders a new snapshot `name` may hard-link unchanged files to, as "../<folder>": from
    // the one "latest" points to (or the oldest) up to the newest, at most the ten newest, and
    // never `name` itself or anything listed after it.
    std::vector<std::string> linkBases(const QString& name) const;

private:
    QStringList m_names;
    std::optional<QString> m_latest;
    QSet<QString> m_pinned;
};
