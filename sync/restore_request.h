// What the user asked a restore to bring back: paths of one folder on the server (a dated
// snapshot, "latest", or the server's copy itself) into a local folder.
#pragma once

#include <QString>
#include <QStringList>

struct KRRestoreRequest {
    // The folder on the server, relative to the profile's remote folder: "2024-1209-18/",
    // "latest/", or "" for the profile's remote folder itself (an Upload profile, a Backup
    // without snapshots).
    QString remoteFolder;
    // Paths relative to remoteFolder; a folder ends in "/". Each lands under `destination` at
    // the same relative path.
    QStringList paths;
    // The local folder: the profile's folder (the original place) or another one.
    QString destination;
    // Non-empty for one file restored beside its current copy: it is written under
    // rsync::besideName(name, besideStamp) in the same folder ("2024-12-09 18.00").
    QString besideStamp;
};
