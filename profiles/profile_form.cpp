/*
 * Converts a profile between its three forms: the stored dictionary, the KRProfile properties and
 * the texts and choices of the page. The stored side is driven by one table, keys, which fixes the
 * names, their order, their types and which belong to the connection; toStored() and fromStored()
 * both walk it, so an added row is written and read alike. The page side is written out field by
 * field in toPage() and fromPage(). The page has four modes where the store has three and a
 * monitoring flag; modeOf() and storedModeOf() translate between them. Numbers typed or stored as
 * text go through intValue(), which yields a number for whatever it is given.
 */
#include "profiles/profile_form.h"

#include "profiles/profile.h"

#include <algorithm>
#include <climits>

namespace {

// A stored boolean: what QSettings writes ("true", "false") or a number, true when non-zero.
bool boolValue(const QVariant& value)
{
    // Text that is neither word goes through intValue(): "2" is true, while "0", "yes" and an
    // empty text are false.
    const QString text = value.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    return KRProfileForm::intValue(text) != 0;
}

// One stored key: its name, whether it is part of the connection, and the property behind it.
struct Key {
    const char* name;
    // Selects the rows that connectionKeys() lists.
    bool connection;
    // Plain function pointers, so the lambdas that fill them must not capture anything.
    QVariant (*get)(const KRProfile&);
    void (*set)(KRProfile&, const QVariant&);
};

// The getter and setter are template arguments, not parameters, so the lambdas can use them
// without a capture and still convert to the function pointers in Key.
template <auto Get, auto Set> Key stringKey(const char* name, bool connection = false)
{
    return { name, connection, [](const KRProfile& p) { return QVariant((p.*Get)()); },
        [](KRProfile& p, const QVariant& v) { (p.*Set)(v.toString()); } };
}

// Reads by way of text, so a stored number 22 and a stored string "22" both give 22.
template <auto Get, auto Set> Key intKey(const char* name, bool connection = false)
{
    return { name, connection, [](const KRProfile& p) { return QVariant((p.*Get)()); },
        [](KRProfile& p, const QVariant& v) { (p.*Set)(KRProfileForm::intValue(v.toString())); } };
}

template <auto Get, auto Set> Key boolKey(const char* name, bool connection = false)
{
    return { name, connection, [](const KRProfile& p) { return QVariant((p.*Get)()); },
        [](KRProfile& p, const QVariant& v) { (p.*Set)(boolValue(v)); } };
}

using P = KRProfile;

// Every key of "Profile_<id>" in the order written. "SnapShot" with a capital S inside is the key
// that stored profiles have; keep it.
const Key keys[] = {
    stringKey<&P::d_server, &P::setD_server>("Server", true),
    stringKey<&P::d_username, &P::setD_username>("Username", true),
    stringKey<&P::d_remoteDir, &P::setD_remoteDir>("RemoteDir"),
    stringKey<&P::d_localDir, &P::setD_localDir>("LocalDir"),
    stringKey<&P::d_module, &P::setD_module>("Module"),
    intKey<&P::d_mode, &P::setD_mode>("Mode"),
    intKey<&P::d_port, &P::setD_port>("Port", true),
    boolKey<&P::d_usingSSH, &P::setD_usingSSH>("UsingSSH", true),
    boolKey<&P::d_privateKey, &P::setD_privateKey>("PrivateKey", true),
    boolKey<&P::d_propagateDeletion, &P::setD_propagateDeletion>("PropagateDeletion"),
    boolKey<&P::d_snapshot, &P::setD_snapshot>("SnapShot"),
    boolKey<&P::d_monitoring, &P::setD_monitoring>("Monitoring"),
    boolKey<&P::d_autoStart, &P::setD_autoStart>("AutoStart"),
    stringKey<&P::d_excludePatterns, &P::setD_excludePatterns>("ExcludePatterns"),
    stringKey<&P::d_includePatterns, &P::setD_includePatterns>("IncludePatterns"),
    intKey<&P::d_downloadLimit, &P::setD_downloadLimit>("DownloadLimit"),
    intKey<&P::d_uploadLimit, &P::setD_uploadLimit>("UploadLimit"),
    intKey<&P::d_backupSecond, &P::setD_backupSecond>("BackupSecond"),
    intKey<&P::d_backupFlag, &P::setD_backupFlag>("BackupFlag"),
    intKey<&P::d_maxDelete, &P::setD_maxDelete>("MaxDelete"),
    boolKey<&P::d_localMountPoint, &P::setD_localMountPoint>("LocalMountPoint"),
};

// Keeps the order of the table, which storeLocalMountPoint() relies on when it rewrites a
// dictionary.
QStringList namesOf(bool connectionOnly)
{
    QStringList names;
    for (const Key& key : keys) {
        if (!connectionOnly || key.connection)
            names.append(QLatin1String(key.name));
    }
    return names;
}

} // namespace

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid.
const QStringList& KRProfileForm::storedKeys()
{
    static const QStringList names = namesOf(false);
    return names;
}

const QStringList& KRProfileForm::connectionKeys()
{
    static const QStringList names = namesOf(true);
    return names;
}

// A list of pairs rather than a QVariantMap, which would sort the entries by name and lose the
// order of the table.
QList<QPair<QString, QVariant>> KRProfileForm::toStored(const KRProfile& profile)
{
    QList<QPair<QString, QVariant>> entries;
    for (const Key& key : keys)
        entries.append({ QLatin1String(key.name), key.get(profile) });
    return entries;
}

void KRProfileForm::fromStored(const QVariantMap& stored, KRProfile& profile)
{
    fromStored(stored, storedKeys(), profile);
}

// Sets only the properties whose key is both in names and in stored; the others keep the value
// they had. With connectionKeys() as names, the folders, filters and schedule of the profile stay
// untouched.
void KRProfileForm::fromStored(const QVariantMap& stored, const QStringList& names, KRProfile& profile)
{
    for (const Key& key : keys) {
        const QString name = QLatin1String(key.name);
        if (!names.contains(name))
            continue;
        if (const auto value = stored.constFind(name); value != stored.constEnd())
            key.set(profile, *value);
    }
    // Runs whichever names were asked for, so the profile leaves here with a valid mode: a stored
    // 0 or 7 becomes Backup, where the schedule applies.
    if (profile.d_mode() < KRProfile::Backup || profile.d_mode() > KRProfile::Download)
        profile.setD_mode(KRProfile::Backup);
    profile.setD_server(profile.d_server().trimmed());
    profile.setD_username(profile.d_username().trimmed());
}

// Monitoring matters only for Backup: stored mode 1 is AutoUpload with it and Backup without. A
// number that is no known mode is treated like 1.
KRSyncMode KRProfileForm::modeOf(int storedMode, bool monitoring)
{
    switch (storedMode) {
    case KRProfile::Download:
        return KRSyncMode::Download;
    case KRProfile::Upload:
        return KRSyncMode::Upload;
    default:
        return monitoring ? KRSyncMode::AutoUpload : KRSyncMode::Backup;
    }
}

// The reverse of modeOf(). Download and Upload have no use for the monitoring flag and hand back
// the previous one, so passing through them does not alter it; the two Backup kinds set it, as it
// is all that tells them apart.
KRProfileForm::StoredMode KRProfileForm::storedModeOf(KRSyncMode mode, bool previousMonitoring)
{
    switch (mode) {
    case KRSyncMode::Download:
        return { KRProfile::Download, previousMonitoring };
    case KRSyncMode::Upload:
        return { KRProfile::Upload, previousMonitoring };
    case KRSyncMode::Backup:
        return { KRProfile::Backup, false };
    // Leaves the switch for the return below it, which also covers a value outside the
    // enumeration.
    case KRSyncMode::AutoUpload:
        break;
    }
    return { KRProfile::Backup, true };
}

QString KRProfileForm::modeTitle(KRSyncMode mode)
{
    switch (mode) {
    case KRSyncMode::Download:
        return QStringLiteral("Download");
    case KRSyncMode::Upload:
        return QStringLiteral("Upload");
    case KRSyncMode::Backup:
        return QStringLiteral("Backup");
    case KRSyncMode::AutoUpload:
        break;
    }
    return QStringLiteral("Auto Upload");
}

// These are the two modes stored as KRProfile::Backup, for which KRProfile::start() computes a
// next backup time.
bool KRProfileForm::isScheduled(KRSyncMode mode)
{
    return mode == KRSyncMode::Backup || mode == KRSyncMode::AutoUpload;
}

KRProfilePageValues KRProfileForm::toPage(const KRProfile& profile)
{
    KRProfilePageValues values;
    values.server = profile.d_server();
    values.username = profile.d_username();
    values.password = profile.d_password();
    values.remoteDir = profile.d_remoteDir();
    values.localDir = profile.d_localDir();
    values.mode = modeOf(profile.d_mode(), profile.d_monitoring());
    values.port = QString::number(profile.d_port());
    values.downloadLimit = QString::number(profile.d_downloadLimit());
    values.uploadLimit = QString::number(profile.d_uploadLimit());
    // Any negative limit, the default rule, is shown as a blank field, which fromPage() turns back
    // into -1; a limit of 0 is shown as "0" and stays 0.
    values.maxDelete = profile.d_maxDelete() < 0 ? QString() : QString::number(profile.d_maxDelete());
    values.usingSSH = profile.d_usingSSH();
    // Without SSH the box shows unchecked and disabled, even when the profile's own flag is set.
    values.privateKey = profile.d_usingSSH() && profile.d_privateKey();
    values.privateKeyEnabled = profile.d_usingSSH();
    values.propagateDeletion = profile.d_propagateDeletion();
    values.excludePatterns = profile.d_excludePatterns();
    values.includePatterns = profile.d_includePatterns();
    return values;
}

// Changes only what the page shows; properties such as the snapshot choice, the backup time and
// the retries keep their values. Server and user name are trimmed, but the password is taken
// exactly as typed, since a blank can be part of it.
void KRProfileForm::fromPage(const KRProfilePageValues& values, KRProfile& profile)
{
    profile.setD_server(values.server.trimmed());
    profile.setD_username(values.username.trimmed());
    profile.setD_password(values.password);
    profile.setD_remoteDir(KRProfile::normalizedFolder(values.remoteDir));
    profile.setD_localDir(KRProfile::normalizedFolder(values.localDir));
    // Reads the monitoring flag before it is set below, because Upload and Download carry the old
    // one over.
    const StoredMode stored = storedModeOf(values.mode, profile.d_monitoring());
    profile.setD_mode(stored.mode);
    profile.setD_monitoring(stored.monitoring);
    profile.setD_port(intValue(values.port));
    profile.setD_usingSSH(values.usingSSH);
    // Without SSH, toPage() reports the key choice as off; writing that back would lose the
    // profile's own choice, which should return when SSH is switched on again.
    if (values.usingSSH)
        profile.setD_privateKey(values.privateKey);
    profile.setD_propagateDeletion(values.propagateDeletion);
    profile.setD_excludePatterns(values.excludePatterns);
    profile.setD_includePatterns(values.includePatterns);
    profile.setD_downloadLimit(intValue(values.downloadLimit));
    profile.setD_uploadLimit(intValue(values.uploadLimit));
    // Blank is the default rule; a number is a limit of its own, 0 included (no deletion at all).
    profile.setD_maxDelete(values.maxDelete.trimmed().isEmpty() ? -1 : std::max(0, intValue(values.maxDelete)));
}

// Reads leading white space, one optional sign and then digits up to the first other character: "
// 12abc" gives 12, "-5" gives -5, "abc" and an empty text give 0. Larger numbers are held at the
// limits of int, so "3000000000" gives INT_MAX.
int KRProfileForm::intValue(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    // The increment steps past the sign whether it is a minus or a plus.
    if (i < text.size() && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+')))
        negative = text.at(i++) == QLatin1Char('-');
    long long value = 0;
    for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); ++i) {
        value = value * 10 + (text.at(i).unicode() - '0');
        // Checked after each digit, so value is at most INT_MAX before the next multiplication and
        // cannot overflow long long, however many digits follow. "-2147483648" also leaves here,
        // with INT_MIN as its exact value.
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}
