#include "profiles/profile.h"

#include "platform/keychain.h"
#include "profiles/backup_schedule.h"
#include "profiles/settings_store.h"
#include "profiles/util.h"
#include "rsync/clock.h"

#include <QList>
#include <QtDebug>
#include <climits>

namespace {

const QString profilesKey = QStringLiteral("Profiles");
const QString keychainService = QStringLiteral("Kestrune");

KRProfile::PageFactory pageFactory;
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

QString privateKeyAccount(const QString& username, const QString& server)
{
    return QStringLiteral("PrivateKey[%1@%2]").arg(username, server);
}

// The integer at the start of `text` after white space and an optional sign, as typed numbers
// are read: "22" and "22 KB/s" give 22, "" and "x" give 0. Saturates at the int range.
int intValue(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+')))
        negative = text.at(i++) == QLatin1Char('-');
    long long value = 0;
    for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); ++i) {
        value = value * 10 + (text.at(i).unicode() - '0');
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

// A stored boolean: what QSettings writes ("true", "false") or a number, true when non-zero.
bool boolValue(const QVariant& value)
{
    const QString text = value.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    return intValue(text) != 0;
}

QString allocateIdentifier(KRSettingsStore& store)
{
    const QString list = store.string(profilesKey).value_or(QString());
    QList<int> used;
    for (const QString& piece : list.split(QLatin1Char(' ')))
        used.append(intValue(piece));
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

std::unique_ptr<KRProfile> KRProfile::initWithID(const QString& identifier)
{
    auto profile = std::make_unique<KRProfile>(identifier);
    if (identifier.isEmpty()) {
        KRSettingsStore store;
        profile->m_id = allocateIdentifier(store);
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
    if (const std::optional<QVariantMap> stored = KRSettingsStore().dictionary(dictionaryKey(m_id))) {
        const auto readString = [&](const char* key, QString& property) {
            if (const auto value = stored->constFind(QLatin1String(key)); value != stored->constEnd())
                property = value->toString();
        };
        const auto readInt = [&](const char* key, int& property) {
            if (const auto value = stored->constFind(QLatin1String(key)); value != stored->constEnd())
                property = intValue(value->toString());
        };
        const auto readBool = [&](const char* key, bool& property) {
            if (const auto value = stored->constFind(QLatin1String(key)); value != stored->constEnd())
                property = boolValue(*value);
        };
        readString("Server", m_server);
        readString("Username", m_username);
        readString("RemoteDir", m_remoteDir);
        readString("LocalDir", m_localDir);
        readString("Module", m_module);
        readInt("Mode", m_mode);
        readInt("Port", m_port);
        readBool("UsingSSH", m_usingSSH);
        readBool("PrivateKey", m_privateKey);
        readBool("PropagateDeletion", m_propagateDeletion);
        // "SnapShot" with a capital S inside: the key that stored profiles have; keep it.
        readBool("SnapShot", m_snapshot);
        readBool("Monitoring", m_monitoring);
        readBool("AutoStart", m_autoStart);
        readString("ExcludePatterns", m_excludePatterns);
        readString("IncludePatterns", m_includePatterns);
        readInt("DownloadLimit", m_downloadLimit);
        readInt("UploadLimit", m_uploadLimit);
        readInt("BackupSecond", m_backupSecond);
        readInt("BackupFlag", m_backupFlag);
    }
    if (m_mode < Backup || m_mode > Download)
        m_mode = Backup;
    m_server = m_server.trimmed();
    m_username = m_username.trimmed();

    QString error;
    m_password = KRKeychain::instance().getPassword(passwordAccount(m_id), keychainService, &error).value_or(QString());
}

void KRProfile::saveToDefaults()
{
    KRSettingsStore().setDictionary(dictionaryKey(m_id),
        {
            { QStringLiteral("Server"), m_server },
            { QStringLiteral("Username"), m_username },
            { QStringLiteral("RemoteDir"), m_remoteDir },
            { QStringLiteral("LocalDir"), m_localDir },
            { QStringLiteral("Module"), m_module },
            { QStringLiteral("Mode"), m_mode },
            { QStringLiteral("Port"), m_port },
            { QStringLiteral("UsingSSH"), m_usingSSH },
            { QStringLiteral("PrivateKey"), m_privateKey },
            { QStringLiteral("PropagateDeletion"), m_propagateDeletion },
            { QStringLiteral("SnapShot"), m_snapshot }, // as stored profiles spell it; keep it
            { QStringLiteral("Monitoring"), m_monitoring },
            { QStringLiteral("AutoStart"), m_autoStart },
            { QStringLiteral("ExcludePatterns"), m_excludePatterns },
            { QStringLiteral("IncludePatterns"), m_includePatterns },
            { QStringLiteral("DownloadLimit"), m_downloadLimit },
            { QStringLiteral("UploadLimit"), m_uploadLimit },
            { QStringLiteral("BackupSecond"), m_backupSecond },
            { QStringLiteral("BackupFlag"), m_backupFlag },
        });
    QString error;
    if (!KRKeychain::instance().storePassword(passwordAccount(m_id), m_password, keychainService, &error))
        qWarning("The password of profile %s was not stored: %s", qUtf8Printable(m_id), qUtf8Printable(error));
}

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
}

KRProfilePage* KRProfile::createView()
{
    if (!pageFactory)
        return nullptr;
    page = pageFactory(*this);
    if (!page)
        return nullptr;
    KRProfilePageValues values;
    values.server = m_server;
    values.username = m_username;
    values.password = m_password;
    values.remoteDir = m_remoteDir;
    values.localDir = m_localDir;
    values.modeRow = m_mode == Backup ? 1 : 0;
    values.modeColumn = m_mode == Upload ? 1 : 0;
    values.port = QString::number(m_port);
    values.downloadLimit = QString::number(m_downloadLimit);
    values.uploadLimit = QString::number(m_uploadLimit);
    values.usingSSH = m_usingSSH;
    values.privateKey = m_usingSSH && m_privateKey;
    values.privateKeyEnabled = m_usingSSH;
    values.propagateDeletion = m_propagateDeletion;
    values.excludePatterns = m_excludePatterns;
    values.includePatterns = m_includePatterns;
    page->setValues(values);
    return page.get();
}

bool KRProfile::retrieveValues()
{
    if (!page)
        return false;
    const KRProfilePageValues values = page->values();
    m_server = values.server.trimmed();
    m_username = values.username.trimmed();
    m_password = values.password;
    m_remoteDir = normalizedFolder(values.remoteDir);
    m_localDir = normalizedFolder(values.localDir);
    if (values.modeRow == 1)
        m_mode = Backup;
    else
        m_mode = values.modeColumn != 0 ? Upload : Download;
    m_port = intValue(values.port);
    m_usingSSH = values.usingSSH;
    if (values.usingSSH)
        m_privateKey = values.privateKey;
    m_propagateDeletion = values.propagateDeletion;
    m_excludePatterns = values.excludePatterns;
    m_includePatterns = values.includePatterns;
    m_downloadLimit = intValue(values.downloadLimit);
    m_uploadLimit = intValue(values.uploadLimit);
    return true;
}

void KRProfile::closeView()
{
    page.reset();
}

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
    if (page)
        page->setEnabled(false);
    if (!m_usingSSH)
        m_module = moduleOf(m_remoteDir);
    if (m_mode == Backup) {
        m_nextBackupTime = 0;
        calculateNextBackupTime(clock);
    }
}

void KRProfile::start()
{
    start(rsync::Clock::system());
}

void KRProfile::stop()
{
    if (!m_isRunning)
        return;
    KRUtil::stopAccessingUDir(m_localDirURL);
    m_isRunning = false;
    if (page)
        page->setEnabled(true);
}

void KRProfile::calculateNextBackupTime(rsync::Clock& clock)
{
    m_nextBackupTime
        = KRBackupSchedule::nextBackupTime(m_backupFlag, m_backupSecond, m_nextBackupTime, clock.nowSeconds());
}

void KRProfile::calculateNextBackupTime()
{
    calculateNextBackupTime(rsync::Clock::system());
}

void KRProfile::setPageFactory(PageFactory factory)
{
    pageFactory = std::move(factory);
}

void KRProfile::setFileMonitorFactory(FileMonitorFactory factory)
{
    fileMonitorFactory = std::move(factory);
}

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

QString KRProfile::pathInModule(const QString& remoteDir)
{
    QStringList parts = remoteDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        parts.removeFirst();
    return parts.isEmpty() ? QStringLiteral(".") : parts.join(QLatin1Char('/'));
}
