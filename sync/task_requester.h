// The receiving end of task requests: the sync manager implements it; the folder monitor asks it
// for uploads. Kept apart so the monitor can be exercised with a recording requester.
#pragma once
#include <QString>
#include <memory>
#include <set>
#include <string>

class KRProfile;

// Paths relative to a profile's local folder, UTF-8, in byte order, without a leading "/".
using KRFileSet = std::set<std::string>;

class KRTaskRequester {
public:
    virtual ~KRTaskRequester() = default;
    // `action` is "DOWNLOAD", "UPLOAD", "BACKUP" or "STOP". `files` restricts the run to those
    // paths (none: the whole folder); the task that is created takes it over. Main thread only.
    virtual void perform(
        const QString& action, KRProfile* profile, std::unique_ptr<KRFileSet> files, bool isManual, int delay)
        = 0;
};
