// The receiving end of task requests: the sync manager implements it; the folder monitor asks it
// for uploads. Kept apart so the monitor can be exercised with a recording requester.
#pragma once
#include "sync/restore_request.h"

#include <memory>
#include <set>
#include <string>

class KRProfile;

// Paths relative to a profile's local folder, UTF-8, in byte order, without a leading "/".
using KRFileSet = std::set<std::string>;

// What a request asks for. Backup is an upload that also puts the profile on the backup schedule
// (and starts its folder monitor when it watches its folder); Stop ends the profile's running task
// and drops its waiting ones. Restore brings paths of a folder on the server back into a local one
// (sync/restore_request.h); it is queued and reported like a download, and never tried again on
// its own.
enum class KROrder { Download, Upload, Backup, Stop, Restore };

// One request for work, as every caller spells it out.
struct KRTaskRequest {
    // Asked for by the user (a button, the self test): a run that reports what it did.
    static KRTaskRequest byUser(KROrder order, KRProfile* profile)
    {
        return { order, profile, nullptr, true, 0, nullptr };
    }
    // Asked for by the schedule or the folder monitor; `files` restricts the run to those paths.
    static KRTaskRequest automatic(KROrder order, KRProfile* profile, std::unique_ptr<KRFileSet> files = nullptr)
    {
        return { order, profile, std::move(files), false, 0, nullptr };
    }
    // Asked for by the user: bring `request` back from the server of `profile`.
    static KRTaskRequest restoring(KRProfile* profile, KRRestoreRequest request)
    {
        return { KROrder::Restore, profile, nullptr, true, 0,
            std::make_shared<const KRRestoreRequest>(std::move(request)) };
    }

    KROrder order = KROrder::Stop;
    KRProfile* profile = nullptr;
    // Restricts the run to those paths (none: the whole folder); the task that is created takes it
    // over.
    std::unique_ptr<KRFileSet> files;
    // Asked for by the user, not by the schedule or the folder monitor.
    bool isManual = false;
    // Seconds from now until the task is due.
    int delay = 0;
    // What a Restore brings back; none for the other orders.
    std::shared_ptr<const KRRestoreRequest> restore;
};

class KRTaskRequester {
public:
    virtual ~KRTaskRequester() = default;
    // Main thread only.
    virtual void perform(KRTaskRequest request) = 0;
};
