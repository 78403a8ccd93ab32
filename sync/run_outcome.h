// What one run of a task came to: made by the run on the worker thread, handed to completion on
// the main thread with the call that ends the run.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

struct KRRunOutcome {
    // "DONE", "RSYNC_CANCEL", or the failure's category.
    QString messageID = QStringLiteral("DONE");
    // The failure's message; empty after "DONE".
    QString message;
    // The last components of the files the transfer changed and deleted.
    QStringList updatedFiles;
    QStringList deletedFiles;
    // A restore: how many of the updated files took the place of a local one, which was moved
    // under the destination's .kestrune/restored-over first.
    qsizetype replacedFiles = 0;
    // The snapshot folder "latest" now points to; none when the run failed or made none.
    std::optional<QString> snapshot;
    // After a run that ended well: whether the local folder is a mount point.
    std::optional<bool> localMountPoint;
};
