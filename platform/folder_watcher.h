// Watching a folder tree for changes: the paths of changed entries are handed on as they are
// noticed, batched so that a busy folder costs at most one batch a second.
#pragma once

#include <functional>
#include <string>

class KRFolderWatcher {
public:
    // Called with the absolute path of a changed entry, or with "" when changes were lost and the
    // whole tree must be looked at again.
    using Deliver = std::function<void(const std::string& path)>;

    virtual ~KRFolderWatcher() = default;

    // Starts watching. False (with a warning logged) when watching is not available or the root
    // folder cannot be watched.
    virtual bool start() = 0;
};
