// The remote browser's connection: one thread of its own that connects to the server, makes the
// first listing and then lists one folder after another on request, over one transport that only
// this thread ever touches (it creates and destroys it).
//
// Results come back on the main thread through the callbacks given, posted without waiting. Once
// the connection object is destroyed (Cancel, a choice, the dialog closing) no callback runs
// again: destruction sets the cancel flag, wakes a waiting host-key question, and returns at once;
// the thread ends on its own (a listing stops within 100 ms, a connect in progress at its time-out)
// and is joined on the main thread when it has ended, or at the latest when the application object
// is destroyed.
#pragma once

#include "ui/browser/list_entry.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct KRBrowserConnectionInfo {
    QString server;
    int port = 22;
    QString username;
    QString password;
    bool usingSSH = true;
    // Over SSH: the private key text, or "" for password log-in. Unused against a daemon.
    QString privateKey;
    // Where the tree starts: a folder path ("/", "/home/user/", "" for the login folder), or ""
    // against a daemon for its module list.
    QString top;
};

struct KRListing {
    // Every entry received, in the order received (including those a failure cut short).
    std::vector<KRListedItem> items;
    // The engine's message when the listing (or the connection before it) failed.
    std::optional<QString> error;
};

class KRBrowserConnection {
public:
    using Done = std::function<void(KRListing)>;

    // Starts the thread: connect, then list `info.top` (over SSH) or the modules (daemon).
    // `connected` runs on the main thread with the first listing or the connection's failure.
    KRBrowserConnection(const KRBrowserConnectionInfo& info, Done connected);
    KRBrowserConnection(const KRBrowserConnection&) = delete;
    KRBrowserConnection& operator=(const KRBrowserConnection&) = delete;
    ~KRBrowserConnection();

    // Queues a listing of the folder `path` (a path as KRListEntry::d_path gives it) in daemon
    // module `module` (ignored over SSH). Listings run one at a time, in the order asked.
    void list(const QString& path, const std::optional<QString>& module, Done done);

    // The folder a daemon is asked for, inside its module: "photos/2014/" is "2014/", the module's
    // own top is ".".
    static QString pathInModule(const QString& path);

    // Threads of released connections that have not ended yet (for tests).
    static int runningThreads();

private:
    struct State;
    std::shared_ptr<State> m_state;
};
