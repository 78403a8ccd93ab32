// One row of the remote folder browser: a file, folder or link on the server, and (once its
// folder has been listed) the rows below it. The tree is owned from its root down and lives on the
// main thread only; the listing thread hands over plain KRListedItem values.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <vector>

// What the listing thread reports for one remote entry, before it becomes a row.
struct KRListedItem {
    QString name;
    bool isDir = false;
    long long size = 0;
    long long time = 0;
};

class KRListEntry {
public:
    // `dir` is the parent's path; the entry's own path is `dir` + `name` + "/". `module` is the
    // daemon module the entry lives in ("SSH" over SSH; none for the daemon's module list).
    KRListEntry(const QString& name, const QString& dir, bool isDir, long long size, long long time,
        std::optional<QString> module, KRListEntry* parent = nullptr);

    // Whether the listing shows this name at all: hidden names (leading "."), and names with "$"
    // or a double quote, which the server command line cannot carry safely, are left out.
    static bool isShown(const QString& name);
    // Whether this folder's listing shows `name`: as isShown(), or with hidden names too once
    // setShowsHidden() was called (the restore window, where a backup's dot files are wanted).
    bool shows(const QString& name) const;
    // Shows hidden names below this entry (its children inherit it as they are appended).
    void setShowsHidden(bool value) { m_showsHidden = value; }

    const QString& d_name() const { return m_name; }
    const QString& d_path() const { return m_path; }
    // Folders and symbolic links (shown as folders: a link may lead to one).
    bool d_isDir() const { return m_isDir; }
    long long d_size() const { return m_size; }
    long long d_time() const { return m_time; }
    const std::optional<QString>& d_module() const { return m_module; }

    // No children list until the folder has been listed (or is being listed).
    bool isListed() const { return m_children.has_value(); }
    const std::vector<std::unique_ptr<KRListEntry>>& children() const;
    // Starts the children list (empty); the listing's entries are appended to it.
    void beginListing();
    // Appends a listed item below this entry, unless isShown() rejects its name; the child's module
    // is this entry's module, or its own name below the module list. Returns the new child or null.
    KRListEntry* append(const KRListedItem& item);

    KRListEntry* parent() const { return m_parent; }
    int row() const;

    // A listing of this folder is running on the connection's thread.
    bool isLoading() const { return m_loading; }
    void setLoading(bool value) { m_loading = value; }

private:
    QString m_name;
    QString m_path;
    bool m_isDir;
    long long m_size;
    long long m_time;
    std::optional<QString> m_module;
    std::optional<std::vector<std::unique_ptr<KRListEntry>>> m_children;
    KRListEntry* m_parent;
    bool m_loading = false;
    bool m_showsHidden = false;
};
