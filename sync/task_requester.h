// The receiving end of task requests: the sync manager implements it; the folder monitor asks it
// for uploads. Kept apart so the monitor can be exercised with a recording requester.
#pragma once
#include <memory>
#include <set>
#include <string>

class KRProfile;

// Paths relative to a profile's local folder, UTF-8, in byte order, without a leading "/".
using KRFileSet = std::set<std::string>;

// What a request asks for. Backup is an upload that also puts the profile on the backup schedule
// (and starts its folder monitor when it watches its folder); Stop ends the profile's running task
// and drops its waiting ones.
enum class KROrder { Download, Upload, Backup, Stop };

// One request for work, as every caller spells it out.
struct KRTaskRequest {
    // Asked for by the user (a button, the self test): a run that reports what it did.
    static KRTaskRequest byUser(KROrder order, KRProfile* profile) { return { order, profile, nullptr, true, 0 }; }
    // Asked for by the schedule or the folder monitor; `files` restricts the run to those paths.
    static KRTaskRequest automatic(KROrder order, KRProfile* profile, std::unique_ptr<KRFileSet> files = nullptr)
    {
        return { order, profile, std::move(files), false, 0 };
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
};

class KRTaskRequester {
public:
    virtual ~KRTaskRequester() = default;
    // Main thread only.
    virtual void perform(KRTaskRequest request) = 0;
};
