// The user's settings store: QSettings in INI format under organisation and application
// "Kestrune" ($XDG_CONFIG_HOME/Kestrune/Kestrune.ini), so a user can read and edit it.
//
// Plain keys hold strings ("Profiles", "Server_%@"); a dictionary ("Profile_%@", "Bookmark[%@]")
// is a group whose keys are the dictionary's keys and is always replaced whole. The INI file keeps
// no types: numbers and booleans come back as text, and dictionary keys are written sorted.
//
// Each instance belongs to one thread; instances on different threads share the file safely and
// see each other's writes at once.
#pragma once

#include <QList>
#include <QPair>
#include <QSettings>
#include <QVariantMap>
#include <optional>

class KRSettingsStore {
public:
    KRSettingsStore();

    bool contains(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    void setString(const QString& key, const QString& value);

    // None when no key of the dictionary is stored.
    std::optional<QVariantMap> dictionary(const QString& key) const;
    void setDictionary(const QString& key, const QList<QPair<QString, QVariant>>& entries);

    // Removes a key or a whole dictionary.
    void remove(const QString& key);

    QString fileName() const;

private:
    // QSettings reads through const functions but is not const-correct about it.
    mutable QSettings settings;
};
