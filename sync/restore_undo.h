// The record a restore leaves in its destination and undoing the last one.
//
// A restore moves each local file it replaces to
// "<destination>/.kestrune/restored-over/<yyyy-MM-dd HH.mm.ss>/<relative path>" just before the
// restored file takes its place, and lists what it created and replaced in
// "<destination>/.kestrune/restored-over/<yyyy-MM-dd HH.mm.ss>.list".
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

class KRRestoreUndo {
public:
    // The newest restore recorded in `destination`, if any.
    static std::optional<KRRestoreUndo> last(const QString& destination);

    QDateTime when() const { return m_when; }
    const QStringList& created() const { return m_created; }
    const QStringList& replaced() const { return m_replaced; }

    // Puts every replaced file back in its place (the restored copy goes) and removes the
    // files the restore created unless they changed since; then drops the record. Returns what
    // could not be done, one line per path ("" when all went well).
    QString undo() const;

private:
    QString m_destination;
    QString m_stamp;
    QDateTime m_when;
    QStringList m_created;
    QStringList m_replaced;
};
