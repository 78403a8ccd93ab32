// The one place that lists what a profile stores and how its three forms convert into each other:
// the stored dictionary "Profile_<id>" (21 keys), the profile's properties, and the values the
// profile page shows (KRProfilePageValues). The settings, the page, the self test and the demo all
// go through these functions; none of them touches the settings store or a widget. How the runs
// went is no form value: it is stored beside, in "LastRuns_<id>" (run_health.h).
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class KRProfile;

// The four modes the page offers side by side. Stored as "Mode" and "Monitoring": Download is mode
// 3, Upload mode 2, and mode 1 is Backup (the schedule alone) or Auto Upload (the schedule and the
// folder watched) after "Monitoring".
enum class KRSyncMode { Download = 0, Upload = 1, Backup = 2, AutoUpload = 3 };

// The page's controls in the page's own terms.
struct KRProfilePageValues {
    QString server;
    QString username;
    QString password;
    QString remoteDir;
    QString localDir;
    KRSyncMode mode = KRSyncMode::Download;
    QString port;
    bool usingSSH = true;
    bool privateKey = false;
    // The private-key check box can be used only while SSH is chosen.
    bool privateKeyEnabled = true;
    bool propagateDeletion = false;
    QString excludePatterns;
    QString includePatterns;
    QString downloadLimit;
    QString uploadLimit;
    // The most entries a run may delete on the other side; empty for the default rule (half of
    // the entries, at most 1000).
    QString maxDelete;
};

namespace KRProfileForm {

// The keys of "Profile_<id>", in the order they are written.
const QStringList& storedKeys();
// The keys that say how to reach the server (a copy of a profile's connection takes these).
const QStringList& connectionKeys();

// The stored dictionary of `profile`: every key of storedKeys() with its property.
QList<QPair<QString, QVariant>> toStored(const KRProfile& profile);
// Copies the keys present in `stored` into `profile` (strings as they are, numbers by their leading
// integer, booleans from "true"/"false" or a number), then cleans what loading always cleans: a
// mode outside 1..3 becomes 1, server and user name lose surrounding white space.
void fromStored(const QVariantMap& stored, KRProfile& profile);
// The same for the keys of `keys` only.
void fromStored(const QVariantMap& stored, const QStringList& keys, KRProfile& profile);

// The mode the page shows for a stored "Mode" and "Monitoring" (a mode outside 1..3 reads as 1).
KRSyncMode modeOf(int storedMode, bool monitoring);
// The stored "Mode" and "Monitoring" for a mode the page chose. Download and Upload leave
// "Monitoring" as it was, so a profile that goes back to a scheduled mode finds its choice.
struct StoredMode {
    int mode;
    bool monitoring;
    bool operator==(const StoredMode&) const = default;
};
StoredMode storedModeOf(KRSyncMode mode, bool previousMonitoring);
// "Download", "Upload", "Backup", "Auto Upload".
QString modeTitle(KRSyncMode mode);
// A scheduled mode: Backup or Auto Upload (stored mode 1).
bool isScheduled(KRSyncMode mode);

// What the page shows for `profile`.
KRProfilePageValues toPage(const KRProfile& profile);
// Copies the page into `profile`: names trimmed, folders precomposed and without trailing slashes,
// numbers by their leading integer, the key box read only while SSH is on.
void fromPage(const KRProfilePageValues& values, KRProfile& profile);

// The integer at the start of `text` after white space and an optional sign, as typed and stored
// numbers are read: "22" and "22 KB/s" give 22, "" and "x" give 0. Saturates at the int range.
int intValue(const QString& text);

} // namespace KRProfileForm
