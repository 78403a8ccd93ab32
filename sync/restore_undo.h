// The record a restore leaves in its destination and undoing the last one.
//
// A restore moves each local file it replaces to
// "<destination>/.kestrune/restored-over/<yyyy-MM-dd HH.mm.ss>/<relative path>" just before the
// restored file takes its place, and lists what it created and replaced in
// "<destination>/.kestrune/restored-over/<yyyy-MM-dd HH.mm.ss>.list".
//
// The list holds one line per path, UTF-8, its fields separated by tabs, the path relative to the
// destination:
//     created<TAB>docs/new.txt<TAB>1204<TAB>1733763600
//     replaced<TAB>docs/report.pdf<TAB>88211<TAB>1733760000
// The last two fields are the restored copy's size and time (seconds since 1970) just after the
// restore; they may be left out ("created<TAB>docs/new.txt", as kestrune-sync writes it). Lines of
// any other form are ignored. The list is a file that a user or another program may edit: undo()
// checks every path before it touches anything.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

class KRRestoreUndo {
public:
    // One line of the list.
    struct Entry {
        // Replaced a local entry (now kept in the aside folder); otherwise created.
        bool replaced = false;
        QString path;
        // The restored copy's size and time; -1 when not recorded.
        int64_t size = -1;
        int64_t mtime = -1;
    };

    // The newest restore recorded in `destination`, if any.
    static std::optional<KRRestoreUndo> last(const QString& destination);

    // "yyyy-MM-dd HH.mm.ss" of `when` in local time: the name of a restore's aside folder and list.
    static QString stampOf(const QDateTime& when);
    // "<destination>/.kestrune/restored-over".
    static QString recordFolder(const QString& destination);
    // Writes the list of the restore `stamp` into `destination` (the folder is made when missing);
    // false and a reason in `error` when it cannot.
    static bool write(
        const QString& destination, const QString& stamp, const std::vector<Entry>& entries, QString* error);

    QDateTime when() const { return m_when; }
    const QStringList& created() const { return m_created; }
    const QStringList& replaced() const { return m_replaced; }

    // Puts every replaced file back in its place (the restored copy goes) and removes the
    // files the restore created unless they changed since; then drops the record. Returns what
    // could not be done, one line per path ("" when all went well).
    //
    // A created file counts as unchanged when its size and time are those recorded; without them,
    // when its time is earlier than the restore (a restored copy keeps the time it had in the
    // backup, an edit after the restore gives a later one). A path that is absolute, has an empty,
    // "." or ".." component, lies in the work folder, or passes through a symbolic link is refused
    // and nothing is done for it. Lines that could not be done stay in the list for another try;
    // refused ones are dropped. Folders the restore made stay. Main thread; local and quick.
    QString undo() const;

private:
    QString m_destination;
    QString m_stamp;
    QDateTime m_when;
    QStringList m_created;
    QStringList m_replaced;
    std::vector<Entry> m_entries;
};
