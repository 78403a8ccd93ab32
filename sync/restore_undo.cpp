/*
 * Writes the list of what a restore did, finds the newest such list and reverses it. write()
 * stores the entries under a stamp, last() picks the latest stamp and parses its lines, and undo()
 * works through them one by one, checking each path on disk before acting on it. An entry that
 * fails in a way worth retrying is collected, and the list is then rewritten with just those under
 * the same stamp, so the next last() finds them again. With nothing left over, the list and the
 * emptied folders go.
 */
#include "sync/restore_undo.h"

#include "rsync/work_folder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString stampFormat = QStringLiteral("yyyy-MM-dd HH.mm.ss");
const QString listSuffix = QStringLiteral(".list");

std::string native(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A path the record may name: relative, every component a plain name, outside the work folder.
bool isPlainRelative(const QString& path)
{
    // A NUL character would cut the path short in the C strings given to the system calls, so the
    // path checked would not be the path touched.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    // Only the first component is compared, because the work folder stands directly under the
    // destination; a deeper folder of the same name is accepted.
    if (parts.first() == QLatin1String(rsync::kWorkFolderName))
        return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

// Whether each folder between `root` and `root/relative` is a real folder or missing: a symbolic
// link (or a file) in between refuses. `root` itself is the user's choice and may be a link.
bool parentsAreFolders(const QString& root, const QString& relative)
{
    struct stat status { };
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString path = root;
    // The last component is left out: for "a/b/c" this looks at "a" and "a/b" but not at "c",
    // which may be a link or missing.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        path += QLatin1Char('/') + parts[i];
        // Once one folder is missing, nothing can exist below it, so the rest needs no look. Any
        // other error, such as denied access, refuses the path.
        if (::lstat(native(path).c_str(), &status) != 0)
            return errno == ENOENT;
        if (!S_ISDIR(status.st_mode))
            return false;
    }
    return true;
}

// Makes the missing parent folders of `root/relative`, which parentsAreFolders() has checked.
bool makeParents(const QString& root, const QString& relative)
{
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 || QDir(root).mkpath(relative.left(slash));
}

// Removes the folders below and including `folder` that are empty once their empty subfolders
// are gone; anything else stays.
void removeEmptyFolders(const QString& folder)
{
    // Links are left out so that the descent stays inside the folder. The rmdir at the end fails
    // on a folder that still holds something, and that failure is what keeps it.
    const QStringList subfolders
        = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& name : subfolders)
        removeEmptyFolders(folder + QLatin1Char('/') + name);
    ::rmdir(native(folder).c_str());
}

QString listLine(const KRRestoreUndo::Entry& entry)
{
    QString line = (entry.replaced ? QStringLiteral("replaced\t") : QStringLiteral("created\t")) + entry.path;
    // Size and time are written as a pair or not at all, since parseLine() accepts two or four
    // fields but not three.
    if (entry.size >= 0 && entry.mtime >= 0)
        line += QStringLiteral("\t%1\t%2").arg(entry.size).arg(entry.mtime);
    return line;
}

std::optional<KRRestoreUndo::Entry> parseLine(const QString& line)
{
    const QStringList fields = line.split(QLatin1Char('\t'));
    // The newline that ends the list makes the split yield one empty last line; it has a single
    // field and is dropped here.
    if (fields.size() != 2 && fields.size() != 4)
        return std::nullopt;
    KRRestoreUndo::Entry entry;
    if (fields[0] == QLatin1String("replaced"))
        entry.replaced = true;
    else if (fields[0] != QLatin1String("created"))
        return std::nullopt;
    entry.path = fields[1];
    if (fields.size() == 4) {
        bool sizeRead = false;
        bool timeRead = false;
        entry.size = fields[2].toLongLong(&sizeRead);
        entry.mtime = fields[3].toLongLong(&timeRead);
        // A negative size is rejected because undo() reads one as "not recorded" and would fall
        // back to comparing times.
        if (!sizeRead || !timeRead || entry.size < 0)
            return std::nullopt;
    }
    return entry;
}

} // namespace

QString KRRestoreUndo::stampOf(const QDateTime& when)
{
    return when.toLocalTime().toString(stampFormat);
}

QString KRRestoreUndo::recordFolder(const QString& destination)
{
    QString folder = destination;
    // "/data//" becomes "/data", while a lone "/" is kept rather than cut down to nothing.
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder + QLatin1Char('/') + QLatin1String(rsync::kWorkFolderName) + QStringLiteral("/restored-over");
}

bool KRRestoreUndo::write(
    const QString& destination, const QString& stamp, const std::vector<Entry>& entries, QString* error)
{
    const QString folder = recordFolder(destination);
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("The folder '%1' cannot be made").arg(folder);
        return false;
    }
    // QSaveFile replaces the list only at commit(), so a write that fails halfway leaves the
    // earlier list whole. That matters when undo() rewrites a list it still needs.
    QSaveFile file(folder + QLatin1Char('/') + stamp + listSuffix);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    for (const Entry& entry : entries)
        file.write((listLine(entry) + QLatin1Char('\n')).toUtf8());
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

std::optional<KRRestoreUndo> KRRestoreUndo::last(const QString& destination)
{
    // The wildcard below also lets through names such as "notes.list", which would sort after
    // every stamp and be taken for the newest.
    static const QRegularExpression listName(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\\.list$"));
    const QString folder = recordFolder(destination);
    QStringList names = QDir(folder).entryList({ QStringLiteral("*.list") }, QDir::Files | QDir::Hidden);
    names = names.filter(listName);
    if (names.isEmpty())
        return std::nullopt;
    // The stamps sort as their times do.
    names.sort();
    QFile file(folder + QLatin1Char('/') + names.last());
    // When the newest list cannot be opened there is no record at all; an older one is not tried.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;

    KRRestoreUndo record;
    record.m_destination = QDir::cleanPath(destination);
    record.m_stamp = names.last().chopped(listSuffix.size());
    // The pattern admits digits that form no date, such as month 13. The time is then invalid, and
    // undo() keeps created files that have no recorded size.
    record.m_when = QDateTime::fromString(record.m_stamp, stampFormat);
    for (const QByteArray& bytes : file.readAll().split('\n')) {
        const std::optional<Entry> entry = parseLine(QString::fromUtf8(bytes));
        if (!entry)
            continue;
        (entry->replaced ? record.m_replaced : record.m_created).append(entry->path);
        record.m_entries.push_back(*entry);
    }
    return record;
}

QString KRRestoreUndo::undo() const
{
    const QString folder = recordFolder(m_destination);
    const QString aside = folder + QLatin1Char('/') + m_stamp;
    QStringList problems;
    std::vector<Entry> left;
    // Relative to the destination, as parentsAreFolders() wants it. That check skips the last
    // component, so the "/x" added after the loop is a dummy that brings the stamp's own folder
    // into it.
    const QString asideRelative = QLatin1String(rsync::kWorkFolderName) + QStringLiteral("/restored-over/") + m_stamp;
    for (const Entry& entry : m_entries) {
        // The earlier copy is reached through the work folder, which may not be a link elsewhere
        // either.
        if (!isPlainRelative(entry.path) || !parentsAreFolders(m_destination, entry.path)
            || (entry.replaced && !parentsAreFolders(m_destination, asideRelative + QLatin1Char('/') + entry.path))) {
            problems.append(QStringLiteral("'%1': refused, the path leads outside '%2' or through a symbolic link")
                                .arg(entry.path, m_destination));
            continue;
        }
        const QString target = m_destination + QLatin1Char('/') + entry.path;
        struct stat current { };
        // lstat() describes a link standing at the target itself, not the file it points to.
        const bool exists = ::lstat(native(target).c_str(), &current) == 0;
        if (!entry.replaced) {
            if (!exists)
                continue;
            // With 1204 bytes and time 1733763600 recorded, a file of 1210 bytes, or one with
            // another time, is kept. Without a record, a time equal to the restore's second
            // already counts as changed. A folder is never removed here.
            const bool unchanged = !S_ISDIR(current.st_mode)
                && (entry.size >= 0 ? current.st_size == entry.size && current.st_mtime == entry.mtime
                                    : m_when.isValid() && current.st_mtime < m_when.toSecsSinceEpoch());
            if (!unchanged) {
                // Not added to the entries left over, so a changed file drops out of the record
                // and later undos don't ask about it again.
                problems.append(QStringLiteral("'%1': kept, it has changed since the restore").arg(entry.path));
                continue;
            }
            if (::unlink(native(target).c_str()) != 0) {
                problems.append(QStringLiteral("'%1': cannot be removed: %2").arg(entry.path, errnoText(errno)));
                left.push_back(entry);
            }
            continue;
        }

        const QString kept = aside + QLatin1Char('/') + entry.path;
        struct stat earlier { };
        // A missing earlier copy cannot come back by trying again, so the entry is reported and
        // dropped, and the restored file stays in place.
        if (::lstat(native(kept).c_str(), &earlier) != 0) {
            problems.append(QStringLiteral("'%1': its earlier copy is no longer in '%2'").arg(entry.path, aside));
            continue;
        }
        // A folder cannot be renamed over a file nor a file over a folder: the restored entry goes
        // first (a folder only when empty).
        if (exists && S_ISDIR(current.st_mode) != S_ISDIR(earlier.st_mode)) {
            const int removed
                = S_ISDIR(current.st_mode) ? ::rmdir(native(target).c_str()) : ::unlink(native(target).c_str());
            if (removed != 0) {
                problems.append(QStringLiteral("'%1': cannot be put back: %2").arg(entry.path, errnoText(errno)));
                left.push_back(entry);
                continue;
            }
        }
        // The parents are made again in case they were deleted since the restore. Renaming over a
        // file replaces it in one step, so the target is never absent in between.
        if (!makeParents(m_destination, entry.path) || ::rename(native(kept).c_str(), native(target).c_str()) != 0) {
            problems.append(QStringLiteral("'%1': cannot be put back: %2").arg(entry.path, errnoText(errno)));
            left.push_back(entry);
        }
    }

    const QString list = folder + QLatin1Char('/') + m_stamp + listSuffix;
    // Only a work folder of real folders is tidied: through a link, the removals would land
    // elsewhere.
    if (!parentsAreFolders(m_destination, asideRelative + QStringLiteral("/x"))) {
        // This return also skips rewriting the list, so it still names the entries already dealt
        // with.
        problems.append(QStringLiteral("'%1' was left as it is: a symbolic link stands in its path").arg(folder));
        return problems.join(QLatin1Char('\n'));
    }
    if (left.empty()) {
        // Copies that are still in the aside folder survive the tidying, because only empty
        // folders go. The folder of all records likewise goes only when no other restore has left
        // something in it.
        QFile::remove(list);
        removeEmptyFolders(aside);
        ::rmdir(native(folder).c_str());
    } else {
        QString error;
        if (!write(m_destination, m_stamp, left, &error))
            problems.append(QStringLiteral("The record '%1' cannot be rewritten: %2").arg(list, error));
    }
    return problems.join(QLatin1Char('\n'));
}
