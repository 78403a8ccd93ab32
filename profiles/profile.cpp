/*
 * Keeps a profile's settings, password, run record and started state in step with the settings
 * store and the keychain. loadProfiles() walks the identifier list and hands each entry to
 * initWithID(), which loads a stored profile or reserves a number for a new one, then attaches a
 * folder monitor. Settings, password, armed mark and run record are found by names built from
 * m_id, so changing the identifier points the profile at other stored items. start() and stop()
 * emit their signal last, when the properties and the armed mark already agree.
 */
#include "profiles/profile.h"

#include "platform/keychain.h"
#include "profiles/backup_schedule.h"
#include "profiles/profile_form.h"
#include "profiles/settings_store.h"
#include "profiles/util.h"
#include "rsync/clock.h"

#include <QList>
#include <QtDebug>
#include <climits>

namespace {

const QString profilesKey = QStringLiteral("Profiles");
const QString keychainService = QStringLiteral("Kestrune");

// Empty until setFileMonitorFactory() is called; initWithID() then leaves d_fileMonitor null.
KRProfile::FileMonitorFactory fileMonitorFactory;

QString dictionaryKey(const QString& id)
{
    return QStringLiteral("Profile_%1").arg(id);
}

// No underscore, unlike dictionaryKey(): the keychain holds the passwords of existing profiles
// under this account name; keep it.
QString passwordAccount(const QString& id)
{
    return QStringLiteral("Profile%1").arg(id);
}

// Present while the profile's schedule is armed, so that the next start of the program arms it
// again; a key of its own, outside the stored dictionary, which the profile's saves replace.
QString armedKey(const QString& id)
{
    return QStringLiteral("Armed_%1").arg(id);
}

// Kept apart from the settings dictionary, so a run can be recorded without writing out settings,
// and saveToDefaults() does not erase the record.
QString runHistoryKey(const QString& id)
{
    return QStringLiteral("LastRuns_%1").arg(id);
}

QString privateKeyAccount(const QString& username, const QString& server)
{
    return QStringLiteral("PrivateKey[%1@%2]").arg(username, server);
}

// Takes the lowest free number but appends it, so the list is in order of creation: ' 1 2 5' gives
// 3 and becomes ' 1 2 5 3'. The leading blank splits off an empty piece that reads as 0, which is
// harmless because the search begins at 1.
QString allocateIdentifier(KRSettingsStore& store)
{
    const QString list = store.string(profilesKey).value_or(QString());
    QList<int> used;
    for (const QString& piece : list.split(QLatin1Char(' ')))
        used.append(KRProfileForm::intValue(piece));
    int n = 1;
    while (used.contains(n))
        ++n;
    const QString id = QString::number(n);
    store.setString(profilesKey, list + QLatin1Char(' ') + id);
    return id;
}

} // namespace

std::vector<std::unique_ptr<KRProfile>> KRProfile::loadProfiles()
{
    std::vector<std::unique_ptr<KRProfile>> profiles;
    const std::optional<QString> list = KRSettingsStore().string(profilesKey);
    // Only a missing list creates a first profile; a list that is present but empty gives no
    // profiles.
    if (!list) {
        profiles.push_back(initWithID(QString()));
        return profiles;
    }
    for (const QString& piece : list->split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        profiles.push_back(initWithID(piece));
        profiles.back()->setD_id(piece);
    }
    return profiles;
}

// For a new profile only the identifier is stored here; its settings reach the store with
// saveToDefaults(). The monitor factory runs last, so it is handed a profile whose identifier and
// settings are already in place.
std::unique_ptr<KRProfile> KRProfile::initWithID(const QString& identifier)
{
    auto profile = std::make_unique<KRProfile>(identifier);
    if (identifier.isEmpty()) {
        KRSettingsStore store;
        profile->m_id = allocateIdentifier(store);
        // A new profile starts without a record, whatever a removed one of the same identifier left.
        store.remove(runHistoryKey(profile->m_id));
    } else {
        profile->loadFromDefaults();
    }
    if (fileMonitorFactory)
        profile->m_fileMonitor = fileMonitorFactory(*profile);
    return profile;
}

KRProfile::KRProfile(const QString& identifier)
    : m_id(identifier)
{
}

KRProfile::~KRProfile() = default;

void KRProfile::loadFromDefaults()
{
    KRSettingsStore store;
    // Without a stored dictionary an empty map is passed, which leaves the initial values of the
    // properties standing.
    KRProfileForm::fromStored(store.dictionary(dictionaryKey(m_id)).value_or(QVariantMap()), *this);
    m_runHistory = KRRunHistory::fromStored(store.dictionary(runHistoryKey(m_id)).value_or(QVariantMap()));
    QString error;
    m_password = KRKeychain::instance().getPassword(passwordAccount(m_id), keychainService, &error).value_or(QString());
}

void KRProfile::saveToDefaults()
{
    KRSettingsStore().setDictionary(dictionaryKey(m_id), KRProfileForm::toStored(*this));
    QString error;
    if (!KRKeychain::instance().storePassword(passwordAccount(m_id), m_password, keychainService, &error))
        qWarning("The password of profile %s was not stored: %s", qUtf8Printable(m_id), qUtf8Printable(error));
}

// Rebuilds the dictionary from the stored values, not from the properties, so changes made in
// memory but not yet saved do not slip into the store. A profile that was never saved gets the
// value in memory only.
void KRProfile::storeLocalMountPoint(bool value)
{
    m_localMountPoint = value;
    KRSettingsStore store;
    const std::optional<QVariantMap> stored = store.dictionary(dictionaryKey(m_id));
    if (!stored)
        return;
    const QString name = QStringLiteral("LocalMountPoint");
    QList<QPair<QString, QVariant>> entries;
    // Goes through storedKeys() to keep the written order. The mount point entry is written even
    // when the stored dictionary lacks it; another absent key stays absent.
    for (const QString& key : KRProfileForm::storedKeys()) {
        if (key == name)
            entries.append({ key, QVariant(value) });
        else if (const auto it = stored->constFind(key); it != stored->constEnd())
            entries.append({ key, *it });
    }
    store.setDictionary(dictionaryKey(m_id), entries);
}

// The identifier becomes free for the next new profile: removing 2 from ' 1 2 5' leaves ' 1 5',
// and allocateIdentifier() then hands out 2 again. The dictionary, armed mark and run record
// therefore go with it.
void KRProfile::remove()
{
    KRSettingsStore store;
    QString list;
    const QString stored = store.string(profilesKey).value_or(QString());
    for (const QString& piece : stored.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (piece != m_id)
            list += QLatin1Char(' ') + piece;
    }
    store.setString(profilesKey, list);
    store.remove(dictionaryKey(m_id));
    store.remove(armedKey(m_id));
    store.remove(runHistoryKey(m_id));
    // The object may outlive its stored data, and a run still ending would write the record back;
    // saveRunHistory() checks this flag.
    m_removed = true;
}

// Leaves the time and text of the last failure in place; lastRunFailed tells which of the two
// outcomes is the newer.
void KRProfile::recordSuccess(int64_t time, int files)
{
    m_runHistory.lastSuccess = time;
    m_runHistory.lastSuccessFiles = files;
    m_runHistory.lastRunFailed = false;
    saveRunHistory();
}

void KRProfile::recordFailure(int64_t time, const QString& reason)
{
    m_runHistory.lastFailure = time;
    m_runHistory.lastFailureText = reason;
    m_runHistory.lastRunFailed = true;
    saveRunHistory();
}

void KRProfile::recordOverdueNotice(int64_t time)
{
    m_runHistory.overdueNotified = time;
    saveRunHistory();
}

void KRProfile::saveRunHistory()
{
    // A run that ends after its profile was removed is recorded in memory only.
    if (!m_removed)
        KRSettingsStore().setDictionary(runHistoryKey(m_id), m_runHistory.toStored());
    emit runHistoryChanged();
}

// "/home/photos/" gives "photos"; a folder of slashes alone has no parts and gives "/".
QString KRProfile::getDisplayName() const
{
    if (m_localDir.isEmpty())
        return QStringLiteral("new");
    const QStringList parts = m_localDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QStringLiteral("/") : parts.last();
}

QString KRProfile::getDisplayIconName() const
{
    QString name;
    if (m_mode == Backup)
        name = QStringLiteral("continuous_upload");
    else if (m_mode == Upload)
        name = QStringLiteral("manual_upload");
    else
        name = QStringLiteral("manual_download");
    return m_isRunning ? name : name + QStringLiteral("_inactive");
}

// Looks the key up by the current user and server, so after either property changes a different
// keychain item is read.
QString KRProfile::getPrivateKey() const
{
    QString error;
    return KRKeychain::instance()
        .getPassword(privateKeyAccount(m_username, m_server), keychainService, &error)
        .value_or(QString());
}

bool KRProfile::setPrivateKey(const QString& key, QString* error)
{
    return KRKeychain::instance().storePassword(privateKeyAccount(m_username, m_server), key, keychainService, error);
}

void KRProfile::start(rsync::Clock& clock)
{
    if (m_isRunning)
        return;
    m_isRunning = true;
    // Over SSH the module is left as it was.
    if (!m_usingSSH)
        m_module = moduleOf(m_remoteDir);
    if (m_mode == Backup) {
        // The schedule counts on from the previous time, so one left from an earlier start is
        // cleared first; 0 stands for none.
        m_nextBackupTime = 0;
        calculateNextBackupTime(clock);
        KRSettingsStore().setString(armedKey(m_id), QStringLiteral("true"));
    }
    emit runningChanged(true);
}

void KRProfile::start()
{
    start(rsync::Clock::system());
}

// Safe to call twice: the second call returns before the folder access is given back again.
void KRProfile::stop()
{
    if (!m_isRunning)
        return;
    KRUtil::stopAccessingUDir(m_localDirURL);
    m_isRunning = false;
    KRSettingsStore store;
    // Only a Backup start writes this mark, so for the other modes there is usually nothing to
    // remove.
    if (store.contains(armedKey(m_id)))
        store.remove(armedKey(m_id));
    emit runningChanged(false);
}

bool KRProfile::wasArmed() const
{
    return KRSettingsStore().string(armedKey(m_id)).value_or(QString()) == QLatin1String("true");
}

// Feeds the previous result back in, so each call moves the schedule on from the last computed
// time.
void KRProfile::calculateNextBackupTime(rsync::Clock& clock)
{
    m_nextBackupTime
        = KRBackupSchedule::nextBackupTime(m_backupFlag, m_backupSecond, m_nextBackupTime, clock.nowSeconds());
}

void KRProfile::calculateNextBackupTime()
{
    calculateNextBackupTime(rsync::Clock::system());
}

// Affects only profiles made by initWithID() afterwards, so it has to be installed before
// loadProfiles() if the loaded profiles are to have monitors.
void KRProfile::setFileMonitorFactory(FileMonitorFactory factory)
{
    fileMonitorFactory = std::move(factory);
}

// Composing the characters makes a letter typed as base plus accent equal to the single accented
// one. The loop turns "photos//" into "photos" and "//" into "/", where it stops; an empty text
// stays empty.
QString KRProfile::normalizedFolder(const QString& typed)
{
    QString folder = typed.normalized(QString::NormalizationForm_C);
    while (folder.endsWith(QLatin1Char('/')) && folder != QLatin1String("/"))
        folder.chop(1);
    return folder;
}

QString KRProfile::moduleOf(const QString& remoteDir)
{
    if (remoteDir.isEmpty())
        return QString();
    const QStringList parts = remoteDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QStringLiteral("/") : parts.first();
}

// "/photos/2014/may" splits into three parts, drops "photos" and gives "2014/may". Empty parts are
// skipped, so doubled slashes vanish; "", "/" and "photos" all give ".".
QString KRProfile::pathInModule(const QString& remoteDir)
{
    QStringList parts = remoteDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        parts.removeFirst();
    return parts.isEmpty() ? QStringLiteral(".") : parts.join(QLatin1Char('/'));
}
