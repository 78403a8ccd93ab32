/*
 * Reads and writes the user's settings through one QSettings object, as plain string keys or as
 * groups that serve as dictionaries. Each beginGroup needs its endGroup, because an open group
 * would prefix the keys of later calls.
 */
#include "profiles/settings_store.h"

KRSettingsStore::KRSettingsStore()
    : settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kestrune"), QStringLiteral("Kestrune"))
{
}

bool KRSettingsStore::contains(const QString& key) const
{
    return settings.contains(key);
}

std::optional<QString> KRSettingsStore::string(const QString& key) const
{
    // Tells a missing key from one stored as an empty string.
    if (!settings.contains(key))
        return std::nullopt;
    return settings.value(key).toString();
}

void KRSettingsStore::setString(const QString& key, const QString& value)
{
    // A null string would be written as an invalid value rather than as "".
    settings.setValue(key, value.isNull() ? QStringLiteral("") : value);
}

std::optional<QVariantMap> KRSettingsStore::dictionary(const QString& key) const
{
    settings.beginGroup(key);
    QVariantMap entries;
    const QStringList keys = settings.childKeys();
    for (const QString& entry : keys)
        entries.insert(entry, settings.value(entry));
    settings.endGroup();
    if (entries.isEmpty())
        return std::nullopt;
    return entries;
}

void KRSettingsStore::setDictionary(const QString& key, const QList<QPair<QString, QVariant>>& entries)
{
    // Clears the old entries first, so that a key absent from the new list does not survive. After
    // an empty list, dictionary() returns none.
    settings.remove(key);
    settings.beginGroup(key);
    for (const auto& [entry, value] : entries)
        settings.setValue(entry, value);
    settings.endGroup();
}

void KRSettingsStore::remove(const QString& key)
{
    settings.remove(key);
}

QString KRSettingsStore::fileName() const
{
    return settings.fileName();
}
