/*
 * Builds the tree of remote rows from the plain items a listing returns. beginListing() marks a
 * folder as listed, then append() filters each item's name and hands the path, module and
 * hidden-name setting down to the new child.
 */
#include "ui/browser/list_entry.h"

// An empty name is for the root, whose path is `dir` unchanged. Otherwise "/home/" and "joe" give
// "/home/joe/", for files too.
KRListEntry::KRListEntry(const QString& name, const QString& dir, bool isDir, long long size, long long time,
    std::optional<QString> module, KRListEntry* parent)
    : m_name(name)
    , m_path(name.isEmpty() ? dir : dir + name + QLatin1Char('/'))
    , m_isDir(isDir)
    , m_size(size)
    , m_time(time)
    , m_module(std::move(module))
    , m_parent(parent)
{
}

bool KRListEntry::isShown(const QString& name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('$'))
        && !name.contains(QLatin1Char('"'));
}

bool KRListEntry::shows(const QString& name) const
{
    // Only the leading dot is forgiven: ".a$b" is still rejected by its "$".
    if (m_showsHidden && name.startsWith(QLatin1Char('.')))
        return name != QLatin1String(".") && name != QLatin1String("..") && isShown(name.mid(1));
    return isShown(name);
}

const std::vector<std::unique_ptr<KRListEntry>>& KRListEntry::children() const
{
    static const std::vector<std::unique_ptr<KRListEntry>> none;
    return m_children ? *m_children : none;
}

void KRListEntry::beginListing()
{
    m_children.emplace();
}

KRListEntry* KRListEntry::append(const KRListedItem& item)
{
    if (!shows(item.name))
        return nullptr;
    if (!m_children)
        m_children.emplace();
    const std::optional<QString> module = m_module ? m_module : std::optional<QString>(item.name);
    m_children->push_back(
        std::make_unique<KRListEntry>(item.name, m_path, item.isDir, item.size, item.time, module, this));
    // Set before the child is listed, as its own append() calls consult it.
    m_children->back()->m_showsHidden = m_showsHidden;
    return m_children->back().get();
}

int KRListEntry::row() const
{
    if (m_parent == nullptr)
        return 0;
    const auto& siblings = m_parent->children();
    for (size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i].get() == this)
            return static_cast<int>(i);
    return 0;
}
