// What the restore window and its dialogs share: the profile, the window's connection to the
// server, where the profile's backup lies there, and how a restore is queued.
#pragma once

#include "sync/restore_request.h"

#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class KRBrowserConnection;
class KRProfile;

struct KRRestoreContext {
    QPointer<KRProfile> profile;
    // Owned by the window; it outlives the dialogs that use it.
    KRBrowserConnection* connection = nullptr;
    // The profile's remote folder as the connection takes paths (against a daemon starting with
    // the module's name), ending in "/".
    QString backupRoot;
    std::optional<QString> module;
    // The profile makes dated snapshots (otherwise the server holds one copy).
    bool snapshots = false;
    // Queues the restore run for the profile.
    std::function<void(KRProfile*, KRRestoreRequest)> queue;
};
