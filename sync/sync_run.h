// One run of a task, on the worker thread: the transport and clients from the run's settings, the
// snapshot folder and its link bases, the transfer, the "latest" link and retention; or a restore
// of paths from the server into a local folder, with its record for undoing it. The run ends
// with an outcome value; it never throws.
//
// A run lives on the worker for the length of run(). What it shares with the main thread is lent
// by the sync manager and outlives the run: the cancel flag and the transfer counters (relaxed
// atomics; the main thread sets the flag and reads the counters), the host-key and log-in
// questions (which a stop cancels), and `postMessage`, which hands a status text to the main thread without waiting.
#pragma once

#include "sync/restore_undo.h"
#include "sync/run_outcome.h"
#include "sync/run_settings.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class KRMainThreadQuestion;
class KRSnapshotListing;
class KRTask;
struct KRRunTarget;

namespace rsync {
class Client;
class Clock;
class IO;
struct HostKeyOffer;
struct KeyboardQuestion;
} // namespace rsync

// The engine's statistics of the running transfer, and whether it is transferring now.
struct KRTransferCounters {
    std::atomic<int64_t> total { 0 };
    std::atomic<int64_t> physical { 0 };
    std::atomic<int64_t> logical { 0 };
    std::atomic<int64_t> skipped { 0 };
    std::atomic<bool> isSyncing { false };

    void reset();
};

class KRSyncRun {
public:
    struct Shared {
        std::atomic<int>* cancelFlag = nullptr;
        KRTransferCounters* counters = nullptr;
        KRMainThreadQuestion* hostKeyQuestion = nullptr;
        KRMainThreadQuestion* logInQuestion = nullptr;
        rsync::Clock* clock = nullptr;
        std::function<void(const QString&)> postMessage;
    };

    // `task` must stay alive and unchanged until run() returns.
    KRSyncRun(const KRTask& task, KRRunSettings settings, Shared shared);

    // Connects, transfers and reports: "DONE", "RSYNC_CANCEL" (a stop, also one that cut a
    // host-key question short), or the failure's category and message.
    KRRunOutcome run();

    // For the transport, on the worker.
    // The transport's host-key check: asked on the main thread, "reject" when cancelled.
    bool approveHostKey(const rsync::HostKeyOffer& offer);
    // The further questions of a keyboard-interactive log-in (a one-time code): asked on the main
    // thread, no answer when cancelled.
    bool answerQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers);

    // An upload of a folder that is not there (an unmounted drive) must not pass for an upload of
    // an empty one: it fails (SYNC_LOCAL_DIR) before anything is connected, naming the folder.
    static void requireReadableFolder(const std::string& path);

private:
    // Everything after the connection: the target folder, the transfer, the "latest" link of a new
    // snapshot, retention, and the names of the changed files.
    void runOver(rsync::IO* io, KRRunOutcome& outcome);
    // The link bases of a new snapshot, from a listing of the remote folder into `listing`.
    std::vector<std::string> listSnapshots(rsync::IO* io, const KRRunTarget& target, KRSnapshotListing& listing);
    void configureClient(rsync::Client& client, const std::vector<std::string>& linkBases);
    // The download from, or the upload into `target`.
    void transfer(rsync::Client& client, const std::string& target);
    // A Restore: each requested path into the destination, each local file it replaces moved
    // aside first, and the record of what it did (also after a failure or a stop part way).
    void restore(rsync::IO* io, KRRunOutcome& outcome);
    // Whether the server lists `remotePath` (named without a trailing "/") as a folder: a dry
    // run, which changes nothing.
    bool listsAsFolder(
        rsync::IO* io, const std::string& remotePath, const std::string& localPath, const std::string& temp);
    // The files a restore brought back and how many local ones it kept aside, into `outcome`.
    static void tellRestored(const std::vector<KRRestoreUndo::Entry>& done, KRRunOutcome& outcome);
    static void writeRestoreRecord(
        const QString& destination, const QString& stamp, const std::vector<KRRestoreUndo::Entry>& done);
    // Thins out the snapshot folders `names` (oldest first) by age.
    void cleanBackups(rsync::IO* io, const KRSnapshotListing& listing);
    void removeRemoteDir(rsync::IO* io, const QString& name);
    bool cancelled() const;

    const KRTask& m_task;
    const KRRunSettings m_settings;
    Shared m_shared;
};
