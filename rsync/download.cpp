// Download: the client plays both receiving roles of the protocol at once. As generator it
// decides what to fetch and sends the block sums of each local copy; as receiver it rebuilds
// each file from the server's delta, checks the whole-file digest and moves the result into
// place. Directories and links are made locally, vanished entries deleted when asked.
//
// With incremental recursion (protocol 30, when the server agrees) the server's list comes folder
// by folder: the top folder's list first, then each folder's own list announced between the
// answers. Each list is decided against its local folder, read then, and its files are requested
// at once; a list whose files have all arrived is ended and released. Deletions are collected
// folder by folder and carried out at the end, once the deletion limit has seen them all. A
// digest that fails is asked for again whole at once rather than in a later phase, since its list
// must stay alive until then. Everything else takes the whole list first, as protocol 29 does.
//
// Every name comes from the server. Names are checked as the list arrives (local_guard.h), every
// local operation goes through a LocalGuard, and every number in the delta stream is checked
// before it is used.
#include "rsync/delta.h"
#include "rsync/file_system.h"
#include "rsync/incremental_lists.h"
#include "rsync/local_file.h"
#include "rsync/local_guard.h"
#include "rsync/local_tree.h"
#include "rsync/log.h"
#include "rsync/restore.h"
#include "rsync/rsync_client.h"
#include "rsync/sum_header.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace rsync {

namespace {

constexpr uint32_t kOwnerRead = 0x100;
constexpr uint32_t kDirectoryMode = 0x4000;
// rsync's sender cuts literal data into tokens of at most 32 KiB. Literal bytes are read in
// pieces of the transfer buffer, so this bound allocates nothing; it marks a token that no sane
// sender produces (and that a stream out of step yields easily) as the corruption it is.
constexpr int32_t kMaxLiteralLength = 16 * 1024 * 1024;
// A failed file that took longer than this keeps its partial data as the next run's basis.
constexpr int64_t kKeepPartialAfterSeconds = 10;
// Carry the server's sender through its remaining phases and its final goodbye.
constexpr int kClosingMarkers = 4;
// The server's sender ends three phases (and echoes each end) before it reads the goodbye.
constexpr int kServerPhases = 3;
// How long the closing waits for each echo of the server.
constexpr int kEchoWaitMillis = 5000;
// While the server reads none of the pending requests, sending is tried once per this many answers.
constexpr int kSendRetryInterval = 32;
// Requests are gathered until this much output is pending, then sent.
constexpr int kRequestBatchBytes = 16384;

// Matched blocks are copied from the basis up to this many bytes at a time.
constexpr int kBlockRunBytes = 256 * 1024;

// Fills `buffer` with up to `size` bytes; fewer only at the end of the file.
int readFully(LocalFile& file, char* buffer, int size)
{
    int done = 0;
    while (done < size) {
        int n = file.read(buffer + done, size - done);
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

// The echoed header must describe blocks we could have sent (readSumHeader checks that); when we
// know what we sent for this file, it must be exactly that.
constexpr SumHeaderLimits kEchoLimits { .maxBlockLength = kMaxBlockLength };

void checkEchoedHeader(const SumHeader& h, const std::string& name, const int32_t* sentCount, const int32_t* sentLength)
{
    if (sentCount && (h.count != *sentCount || h.blockLength != *sentLength))
        raise("RSYNC_SUMHEAD", LOG_FATAL,
            "Received a block-sum header for '" + escapeName(name) + "' that does not match the request: count "
                + std::to_string(h.count) + " instead of " + std::to_string(*sentCount) + ", block length "
                + std::to_string(h.blockLength) + " instead of " + std::to_string(*sentLength));
}

// The file system's reason why `path` could not be created. FAT and exFAT drives refuse names
// with "?", ":" and a few more characters that Linux allows: the kernel says "Invalid argument",
// exFAT through FUSE says the path does not exist while its folder does.
std::string createFailureReason(int error, const std::string& path)
{
    std::string reason = std::strerror(error);
    if (error == EINVAL || (error == ENOENT && isDirectory(parentPath(path))))
        reason += " (the file system does not accept this name)";
    return reason;
}

// Finishes one received file on every path, an exception included: the result moves into place
// with the server's time and mode, or the temporary file goes away (see finish()).
class PendingFile {
public:
    PendingFile(const LocalGuard& guard, std::string tempPath, std::string finalName, uint32_t mode)
        : guard(guard)
        , tempPath(std::move(tempPath))
        , finalName(std::move(finalName))
        , mode(mode)
        , started(std::time(nullptr))
    {
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    ~PendingFile()
    {
        if (finished)
            return;
        // Only reached while an exception unwinds; a second one would end the process.
        try {
            finish();
        } catch (...) {
        }
    }

    void succeed(int64_t remoteTime)
    {
        succeeded = true;
        mtime = remoteTime;
    }

    // A restore keeps no partial data, and moves what stands under the final name out of the
    // way just before the received file takes its place: `clearPlace` does that, and says why
    // it could not.
    void restoreMode(std::function<bool(std::string& failure)> clearPlace)
    {
        keepsPartial = false;
        beforeReplace = std::move(clearPlace);
    }

    // A failure within the first seconds leaves nothing behind. A longer one keeps the partial
    // data under the final name, dated 1969, so that the next run fetches the file again with
    // it as the basis. True when a received file is in place under its final name.
    bool finish()
    {
        finished = true;
        if (!succeeded && (!keepsPartial || std::time(nullptr) - started <= kKeepPartialAfterSeconds)) {
            ::unlink(tempPath.c_str());
            return false;
        }
        // Time and mode go onto the temporary file, which is ours and never a link, so that the
        // final path is touched once, by the move.
        setModifiedTime(tempPath, succeeded ? mtime : -1);
        setMode(tempPath, mode & 07777);
        if (beforeReplace) {
            bool cleared = false;
            try {
                cleared = beforeReplace(failure);
            } catch (...) {
                ::unlink(tempPath.c_str());
                throw;
            }
            if (!cleared) {
                ::unlink(tempPath.c_str());
                return false;
            }
        }
        if (!guard.replaceFile(tempPath, finalName)) {
            // A folder that still holds entries is in the way, the folder cannot be written, or
            // the file system refuses the name (FAT and exFAT refuse "?", ":" and a few more).
            const int error = errno;
            ::unlink(tempPath.c_str());
            const std::string finalPath = guard.path(finalName);
            failure = createFailureReason(error, finalPath);
            RSYNC_LOG(LOG_WARNING, "RSYNC_REPLACE")
                << "Can't move the received file to '" << escapeName(finalPath) << "': " << failure;
            return false;
        }
        return succeeded;
    }

    // Why finish() could not put the file in place.
    const std::string& placeFailure() const { return failure; }

private:
    const LocalGuard& guard;
    std::string tempPath;
    std::string finalName;
    uint32_t mode;
    int64_t mtime = -1;
    time_t started;
    bool succeeded = false;
    bool finished = false;
    bool keepsPartial = true;
    std::function<bool(std::string&)> beforeReplace;
    std::string failure;
};

// A local path the run could not create or fill, with the file system's reason.
struct LocalFailure {
    std::string path;
    std::string reason;
};

// "'a' (reason), 'b' (reason) and 3 more" for a record.
std::string describeFailures(const std::vector<LocalFailure>& failures)
{
    constexpr size_t kNamed = 5;
    std::string text;
    for (size_t i = 0; i < failures.size() && i < kNamed; ++i)
        text += (i ? ", '" : "'") + escapeName(failures[i].path) + "' (" + failures[i].reason + ")";
    if (failures.size() > kNamed)
        text += " and " + std::to_string(failures.size() - kNamed) + " more";
    return text;
}

// Whether a local entry is a link to the same target as the server's link.
bool isSameLink(const FileEntry& local, const FileEntry& remote)
{
    return local.isSymlink() && local.linkTarget && remote.linkTarget && *local.linkTarget == *remote.linkTarget;
}

} // namespace

// One call of download: the two lists, the decisions, the phases and the local work afterwards.
class Client::DownloadRun {
public:
    DownloadRun(Client& client, const char* localDir, const char* remotePath, const char* tempPath);
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;
    ~DownloadRun() { client.activeDownload = nullptr; }

    int run(const std::set<std::string>* changedFiles);
    // Makes this run a restore (Client::restore): `options` must outlive it.
    void restoreWith(const RestoreOptions& options) { restoring = &options; }
    // Makes this run a preview (Client::previewDownload): the download's decisions, reported
    // instead of carried out.
    void previewOnly() { previewing = true; }
    // Everything after the session start: both lists, the decisions, the phases, the local work.
    int transferAll(const std::set<std::string>* changedFiles);

    // What requestFile described for an index of this run's list.
    void noteRequest(int index, int32_t count, int32_t blockLength);
    // The request receiveFile is reading the answer to, or null.
    const int32_t* expectedCount() const { return current >= 0 ? &currentRequest.count : nullptr; }
    const int32_t* expectedLength() const { return current >= 0 ? &currentRequest.blockLength : nullptr; }
    const LocalGuard& localGuard() const { return guard; }

private:
    struct Request {
        int32_t count = 0;
        int32_t blockLength = 0;
    };

    void status(const std::string& text);
    bool readRemoteList();
    void readLocalList(const std::set<std::string>* changedFiles);
    void decide();
    // The entries of `from` stored otherwise than listed, by stored name, for decideRange; the
    // folders among them go to storedFolders as well.
    void collectStoredNames(const EntryList& from, std::map<std::string, size_t>& names);
    // Decides the entries of `list` from `start` on (file index `firstIndex` at position 0),
    // against the local entries `against` from position `j` on; both are in transfer order.
    // Marks the local entries met in `matched` when given.
    void decideRange(const EntryList& list, size_t start, int firstIndex, const EntryList& against, size_t j,
        const std::map<std::string, size_t>& stored, std::vector<bool>* matched);
    void decideEntry(int index, const FileEntry* local);
    // The server's entry and its name for an index of the run (of a live list in incremental mode).
    FileEntry remoteEntry(int index);
    std::string remoteName(int index);
    // The phases and the local work once the transfers are done.
    int finishTransfers();
    // Incremental recursion: the first list is read; the others arrive while files move.
    int transferIncremental();
    // Decides a list against the local folder it describes (listed name, "" for the top).
    void decideList(IncrementalLists::List& list, const std::string& folder);
    // The local entries of one folder, in transfer order; nothing when it is no real folder.
    void scanLocalFolder(const std::string& folder, EntryList& entries);
    // Keeps a local entry the server no longer has, with everything below it, for deletion.
    void keepVanished(const FileEntry& entry);
    // How many local entries the run saw (the deletion limit's measure).
    int64_t localEntryCount() const;
    void receiveLists();
    void pumpRequests();
    void sendQueued(int index);
    void finishLists();
    void receiveListed(int index);
    void readFolderList(int32_t announcement);
    // Ends the operation unless `name` lies directly in `folder` ("" for the top folder).
    static void checkInFolder(const std::string& name, const std::string& folder);
    // Hands a finished list's entries to entryOutport (folders wait for their sizes).
    void reportListed(const EntryList& entries);
    void reportListedFolders();
    void queue(int index);
    // Reports a folder or link the file system would not create; what lies below it is left out.
    void refuse(const std::string& rel, const char* what, int error);
    bool belowRefusedFolder(const std::string& remoteName) const;
    void applyFolderModes();
    void makeFolder(const std::string& rel, uint32_t mode);
    void makeLink(const std::string& rel, const std::string& target);
    std::string mappedLocalName(const std::string& remoteName) const;
    std::string localNameOf(int index)
    {
        auto it = movedNames.find(index);
        return it == movedNames.end() ? remoteName(index) : it->second;
    }
    void transfer(int phase, const std::vector<int>& list, std::vector<int>& redo);
    void sendWhilePossible(int phase, const std::vector<int>& list, size_t& next, bool& endWritten);
    // The loop under both: `request` is called whenever the output has drained, adds requests up
    // to a batch and says whether nothing is left to send.
    void pump(const std::function<bool()>& request);
    // False when nothing was requested (a file the server's owner cannot read).
    bool requestEntry(int index, int phase);
    void receiveEntry(int index, int phase, std::vector<int>& redo);
    void drainOutput();
    void closeSession();
    // Deletes the entries `vanished` of `from`, in that order, unless there are more than the
    // deletion limit allows.
    void deleteVanished(const EntryList& from, const std::vector<size_t>& vanished);
    // The local entries (indices of `local`, contents before their folder) the server no longer
    // has.
    std::vector<size_t> vanishedEntries();
    void reportEntries();
    // The steps of a preview.
    void previewEntry(int index, const FileEntry* local);
    void report(PreviewAction action, const std::string& path, bool isDir, bool replaces, int64_t size, int64_t mtime);
    int finishPreview();

    // The steps of a restore.
    void takeListedFolder();
    void readRestoreLocal();
    void planEntry(int index, const FileEntry* local);
    bool startRestore();
    void applyRestorePlan();
    std::optional<FileEntry> lstatLocal(const std::string& rel) const;
    bool belowPlannedFolder(const std::string& rel) const;
    // Where the local counterpart of an index lives below the root ("" for one file).
    std::string restoreRel(int index) { return directoryForm ? localNameOf(index) : std::string(); }
    // Moves what stands at `rel` into the aside folder; false with the reason in `failure`.
    bool moveAside(const std::string& rel, std::string& failure);
    // Makes options.asideDir; false with errno set.
    bool makeAsideFolder();
    // Makes way for a received file at `rel`: true when nothing is there or it was moved aside.
    bool clearPlace(const std::string& rel, std::string& failure);

    Client& client;
    Stream& stream;
    std::string localDir;
    std::string remotePath;
    std::string tempPath;
    bool directoryForm;
    LocalGuard guard;
    // Set for a restore; null for a download.
    const RestoreOptions* restoring = nullptr;
    // A preview: nothing is requested, nothing local changes.
    bool previewing = false;
    int previewed = 0;
    // The folders and links a restore makes (files go to `transfers`), in list order.
    std::vector<int> restoreSteps;
    // Folders a restore makes, without a trailing "/": nothing below them is there locally.
    std::set<std::string> plannedFolders;
    // The plan moves some local entry aside.
    bool planReplaces = false;
    // The local root was missing when the restore began.
    bool restoreRootMissing = false;
    // Below options.asideDir, made on the first move.
    std::optional<LocalGuard> asideGuard;

    EntryList remote;
    EntryList local;
    // The path below the root where a remote entry lives locally, for the few indices where that
    // is not its listed name (see localNameOf).
    std::unordered_map<int, std::string> movedNames;
    // Local folders whose stored name differs from their listed name, by listed name.
    std::map<std::string, std::string> storedFolders;
    // Requests sent and not answered yet, one bit per index of the list; the block geometry of
    // those that described blocks (most describe none) is kept beside, until the answer.
    std::vector<bool> awaited;
    std::unordered_map<int, Request> describedBlocks;
    // The request of the answer being read.
    Request currentRequest;
    int current = -1;
    // Phases whose end marker the transfer has sent and whose echo it has read.
    int phasesEnded = 0;
    std::vector<int> transfers;
    int received = 0;
    // Listed entries with no local file when the whole local folder was scanned: their requests
    // go out without looking for a basis.
    std::vector<bool> withoutBasis;
    // While the server is not reading, sending is tried again only after this many answers (or
    // when there is nothing to read), not after each: every try would be a failed system call.
    int sendRetriesSkipped = 0;
    bool localComplete = false;
    // The server's list is incomplete: it reported an I/O error, with the word after the list or
    // with a message.
    bool remoteIncomplete = false;
    // Received files that could not be put in place, and folders and links that could not be
    // made.
    std::vector<LocalFailure> writeFailures;
    std::vector<LocalFailure> createFailures;
    // Folders that could not be made, with a trailing "/": nothing below them is attempted.
    std::vector<std::string> refusedFolders;
    // Permissions of the server's folders, applied once everything inside them is written, so
    // that a folder the server keeps read-only still takes its files first.
    std::vector<std::pair<std::string, uint32_t>> folderModes;
    // Files whose digest did not match in the redo phase either.
    std::vector<std::string> checksumFailures;
    // The server listed something (the top folder at least).
    bool remoteListed = false;

    // Incremental recursion: the server's lists in use, the requests decided and not sent yet
    // (of any live list, in order), the ends of lists sent whose echo has not come back, and
    // whether the end of the phase is written. `remote` holds no entry then.
    bool incremental = false;
    IncrementalLists lists;
    std::deque<int> queued;
    int echoesDue = 0;
    bool phaseEndWritten = false;
    // The local entries the server no longer has, folder by folder as the lists arrive, and how
    // many local entries there were.
    EntryList vanishedLocal;
    int64_t localEntries = 0;
    // Folders reported once every list is in, with the sizes of the files below them so far.
    std::map<std::string, FileEntry> reportedFolders;
    std::string rootName;
    // Local entries the server no longer has, which the deletion limit kept: the run ends with
    // DELETE_LIMIT once everything else is done.
    int64_t refusedDeletions = 0;

    void reportIncomplete();
};

namespace {

std::string withoutSlash(std::string rel)
{
    while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
    return rel;
}

std::string rootOf(const std::string& localDir)
{
    std::string root = localDir;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

Client::DownloadRun::DownloadRun(Client& client, const char* localDir, const char* remotePath, const char* tempPath)
    : client(client)
    , stream(*client.stream)
    , localDir(localDir ? localDir : "")
    , remotePath(remotePath ? remotePath : "")
    , tempPath(tempPath ? tempPath : "")
    , directoryForm(!this->remotePath.empty() && this->remotePath.back() == '/')
    , guard(rootOf(this->localDir))
{
    client.activeDownload = this;
}

void Client::DownloadRun::status(const std::string& text)
{
    if (client.statusOutport.target)
        client.statusOutport(text.c_str());
}

int Client::DownloadRun::run(const std::set<std::string>* changedFiles)
{
    client.totalBytes->store(0, std::memory_order_relaxed);
    client.physicalBytes->store(0, std::memory_order_relaxed);
    client.logicalBytes->store(0, std::memory_order_relaxed);
    client.skippedBytes->store(0, std::memory_order_relaxed);

    const std::string& root = guard.root();
    // A restore makes its folder once the plan is known, and a dry run or a preview never does.
    const bool rootMissing = directoryForm && !pathExists(root);
    if (restoring == nullptr && rootMissing && !previewing)
        makeDirectory(root);
    else if (restoring == nullptr && directoryForm && !rootMissing)
        client.requireMountedFolder(root);

    client.restoreTopName = restoring != nullptr && !directoryForm ? baseName(remotePath) : std::string();
    // Local deletion is the client's own work, never the server's. Only a download of a whole
    // folder takes the server's list folder by folder.
    client.offersIncremental = client.incrementalRecursion && restoring == nullptr && !previewing && directoryForm
        && changedFiles == nullptr;
    try {
        client.startSession(remotePath.c_str(), true, true, false);
    } catch (...) {
        client.offersIncremental = false;
        throw;
    }
    client.offersIncremental = false;
    incremental = client.incremental;

    // A sender that cannot read some of its files says so and sends the rest: those messages do
    // not end the download, they make it incomplete. A server that gives up after its message
    // ends the run with that message, which says more than the closed connection.
    stream.setKeepServerErrors(true);
    try {
        return transferAll(changedFiles);
    } catch (const Exception& e) {
        const bool explained = std::strcmp(e.category, "RSYNC_CANCEL") == 0
            || std::strcmp(e.category, "RSYNC_PARTIAL") == 0 || std::strcmp(e.category, "RSYNC_ERROR") == 0;
        if (explained || stream.serverErrors().empty())
            throw;
        raise("RSYNC_ERROR", LOG_FATAL, stream.serverErrors().front());
    }
}

int Client::DownloadRun::transferAll(const std::set<std::string>* changedFiles)
{
    // The server builds its list as soon as the session starts; the local folder is scanned
    // meanwhile, so the two walks overlap. Its list waits in the connection until then.
    status("Indexing remote directory " + remotePath);
    status("Indexing local directory " + localDir);
    // A restore reads the server's list first: whether a path without a trailing "/" is a
    // folder decides what the local side is.
    // In incremental recursion each local folder is read as its list arrives.
    if (restoring == nullptr && !incremental)
        readLocalList(changedFiles);
    if (!readRemoteList()) {
        // An empty list with a failed exit is a folder the server could not enter; over SSH its
        // words come on standard error, and finishing reports them.
        client.io->finish();
        reportIncomplete();
        return 0;
    }
    remote.sortFrom(1);
    if (incremental)
        return transferIncremental();
    if (restoring != nullptr) {
        takeListedFolder();
        client.restoreFolderForm = directoryForm;
        readRestoreLocal();
    }
    status("Download starting...");

    decide();
    if (previewing)
        return finishPreview();
    if (restoring != nullptr && !startRestore()) {
        closeSession();
        client.io->finish();
        return 0;
    }

    stream.disableAutoFlush();
    awaited.assign(remote.size(), false);
    std::vector<int> redo;
    if (!transfers.empty()) {
        transfer(0, transfers, redo);
        ++phasesEnded;
    }
    if (!redo.empty()) {
        std::vector<int> last;
        transfer(1, redo, last);
        ++phasesEnded;
    }
    closeSession();
    return finishTransfers();
}

int Client::DownloadRun::finishTransfers()
{
    // Whatever the server left out of an incomplete list would look vanished here.
    remoteIncomplete = remoteIncomplete || stream.remoteIoError() != 0 || stream.serverErrorCount() > 0;
    const bool anyLocal = incremental ? !vanishedLocal.empty() : local.size() > 1;
    if (client.deleteMode && restoring == nullptr && anyLocal) {
        if (remoteIncomplete) {
            RSYNC_LOG(LOG_WARNING, "RSYNC_DELETE") << "The server's list is incomplete, so no local file is deleted";
        } else if (incremental) {
            // Sorted as one list, walked backwards: a folder's contents go before the folder.
            vanishedLocal.sortFrom(0);
            std::vector<size_t> order;
            for (size_t i = vanishedLocal.size(); i-- > 0;)
                order.push_back(i);
            deleteVanished(vanishedLocal, order);
        } else {
            deleteVanished(local, vanishedEntries());
        }
    }
    applyFolderModes();
    if (incremental)
        reportListedFolders();
    else if (restoring == nullptr)
        reportEntries();

    constexpr auto relaxed = std::memory_order_relaxed;
    RSYNC_LOG(LOG_DEBUG, "RSYNC_DOWNLOAD")
        << "Downloaded " << received << " files; total " << client.totalBytes->load(relaxed) << " bytes, skipped "
        << client.skippedBytes->load(relaxed) << " bytes, received " << client.logicalBytes->load(relaxed) << "/"
        << client.physicalBytes->load(relaxed) << " bytes";
    reportIncomplete();
    client.io->finish();
    if (refusedDeletions > 0) {
        const int64_t entries = localEntryCount();
        raise(kDeleteLimitCategory, LOG_ERROR,
            describeRefusedDeletion(
                refusedDeletions, entries, client.deletionLimit, "in the local folder '" + escapeName(localDir) + "'"));
    }
    return received;
}

void Client::DownloadRun::reportIncomplete()
{
    const std::vector<std::string>& serverErrors = stream.serverErrors();
    remoteIncomplete = remoteIncomplete || stream.remoteIoError() != 0 || !serverErrors.empty();
    if (!remoteIncomplete && writeFailures.empty() && createFailures.empty() && checksumFailures.empty())
        return;
    // Nothing arrived: the server's own words are the whole story (a folder that is not there).
    if (!remoteListed && !serverErrors.empty())
        raise("RSYNC_ERROR", LOG_ERROR, serverErrors.front());
    std::string text;
    if (remoteIncomplete) {
        text = "The server could not send all of '" + escapeName(remotePath) + "'";
        if (serverErrors.empty())
            text += " (it reported an I/O error)";
        else {
            text += " (" + serverErrors.front();
            if (stream.serverErrorCount() > 1)
                text += ", and " + std::to_string(stream.serverErrorCount() - 1) + " more";
            text += ")";
        }
        if (client.deleteMode)
            text += "; nothing was deleted locally";
    }
    auto append = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (!createFailures.empty()) {
        append(std::to_string(createFailures.size())
            + (createFailures.size() == 1 ? " local folder or link could not be created: "
                                          : " local folders or links could not be created: ")
            + describeFailures(createFailures)
            + (refusedFolders.empty() ? "" : " (nothing inside a folder that could not be created was downloaded)"));
    }
    if (!writeFailures.empty()) {
        append(std::to_string(writeFailures.size())
            + (writeFailures.size() == 1 ? " received file could not be put in place: "
                                         : " received files could not be put in place: ")
            + describeFailures(writeFailures));
    }
    if (!checksumFailures.empty()) {
        append(std::to_string(checksumFailures.size())
            + (checksumFailures.size() == 1 ? " file failed its checksum twice and was not downloaded: "
                                            : " files failed their checksum twice and were not downloaded: ")
            + quotePaths(checksumFailures));
    }
    raise("RSYNC_PARTIAL", LOG_ERROR, text);
}

bool Client::DownloadRun::readRemoteList()
{
    // Names are refused before anything is written: the list is read whole before any decision.
    const ReceivedList list = client.readFileList([this](FileEntry& entry) {
        if (directoryForm && remote.empty() && entry.name != "." && entry.name != "./")
            remote.add(FileEntry("./", true, 0, 0, kDirectoryMode));
        // The first of the lists holds the top folder and what lies directly in it.
        if (incremental && !remote.empty())
            checkInFolder(entry.name, std::string());
        if (!entry.isSymlink())
            client.totalBytes->fetch_add(static_cast<int64_t>(entry.size), std::memory_order_relaxed);
        remote.add(entry);
    });
    remoteIncomplete = list.ioError != 0;
    remoteListed = !remote.empty();
    return remoteListed;
}

void Client::DownloadRun::readLocalList(const std::set<std::string>* changedFiles)
{
    const std::string& root = guard.root();
    if (directoryForm)
        local.add(FileEntry("./", true, 0, 0, kDirectoryMode));
    if (changedFiles) {
        for (const std::string& name : *changedFiles) {
            std::unique_ptr<FileEntry> entry = statEntry(root, name);
            if (!entry)
                continue;
            entry->applyDirectoryNameRule();
            local.add(*entry);
        }
        local.sortFrom(1);
        return;
    }
    // A preview of a download into a folder that is not there yet: everything is new.
    if (previewing && !pathExists(root)) {
        localComplete = true;
        return;
    }
    // Composed in either protocol, as the upload lists them.
    TreeScan scan(root, client.includes, client.excludes, true, local);
    while (scan.next())
        stream.checkCancel();
    localComplete = true;
}

void Client::DownloadRun::collectStoredNames(const EntryList& from, std::map<std::string, size_t>& names)
{
    // A local name listed composed but stored decomposed matches a remote entry under either
    // form: the composed one through the walk, the stored one (a server that keeps names as
    // they are) through this map.
    for (size_t k = 0; k < from.size(); ++k) {
        const std::string* stored = from.diskName(k);
        if (!stored)
            continue;
        names.emplace(*stored, k);
        if (from.isDirectory(k))
            storedFolders.emplace(from.name(k), *stored);
    }
}

void Client::DownloadRun::decide()
{
    std::map<std::string, size_t> storedNames;
    collectStoredNames(local, storedNames);
    if (localComplete)
        withoutBasis.assign(remote.size(), false);
    const size_t start = directoryForm ? 1 : 0;
    decideRange(remote, start, 0, local, start, storedNames, nullptr);
}

void Client::DownloadRun::decideRange(const EntryList& list, size_t start, int firstIndex, const EntryList& against,
    size_t j, const std::map<std::string, size_t>& storedNames, std::vector<bool>* matched)
{
    // The name of against[j], built once for each j the walk reaches.
    std::string localName;
    size_t named = against.size();
    auto localNameAt = [&](size_t k) -> const std::string& {
        if (named != k) {
            localName = against.name(k);
            named = k;
        }
        return localName;
    };

    for (size_t i = start; i < list.size(); ++i) {
        const int index = firstIndex + static_cast<int>(i);
        const std::string listedName = list.name(i);
        while (j < against.size() && transferOrderLess(localNameAt(j), listedName))
            ++j;
        std::optional<FileEntry> counterpart;
        size_t found = against.size();
        if (j < against.size() && !transferOrderLess(listedName, localNameAt(j))) {
            found = j;
        } else if (auto it = storedNames.find(listedName); it != storedNames.end()) {
            found = it->second;
        }
        if (found < against.size()) {
            counterpart.emplace(against.at(found));
            if (matched)
                (*matched)[found] = true;
        }
        if (!counterpart && localComplete) {
            if (incremental)
                lists.holding(index).state(index) |= IncrementalLists::kNoBasis;
            else
                withoutBasis[static_cast<size_t>(index)] = true;
        }
        std::string storedAs = counterpart ? counterpart->localName() : mappedLocalName(listedName);
        if (!refusedFolders.empty() && belowRefusedFolder(storedAs))
            continue;
        if (storedAs != listedName)
            movedNames.emplace(index, std::move(storedAs));
        if (restoring != nullptr)
            planEntry(index, counterpart ? &*counterpart : nullptr);
        else if (previewing)
            previewEntry(index, counterpart ? &*counterpart : nullptr);
        else
            decideEntry(index, counterpart ? &*counterpart : nullptr);
    }
}

FileEntry Client::DownloadRun::remoteEntry(int index)
{
    if (!incremental)
        return remote.at(static_cast<size_t>(index));
    IncrementalLists::List& list = lists.holding(index);
    return list.entries.at(static_cast<size_t>(index - list.first));
}

std::string Client::DownloadRun::remoteName(int index)
{
    if (!incremental)
        return remote.name(static_cast<size_t>(index));
    IncrementalLists::List& list = lists.holding(index);
    return list.entries.name(static_cast<size_t>(index - list.first));
}

// The remote name with its innermost folder that is stored under another name replaced by the
// stored one, so that a new file lands beside its siblings instead of in a composed twin folder.
std::string Client::DownloadRun::mappedLocalName(const std::string& remoteName) const
{
    if (storedFolders.empty())
        return remoteName;
    std::string trimmed = remoteName;
    if (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    for (size_t slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0;
         slash = trimmed.rfind('/', slash - 1)) {
        auto it = storedFolders.find(trimmed.substr(0, slash + 1));
        if (it != storedFolders.end())
            return it->second + remoteName.substr(slash + 1);
    }
    return remoteName;
}

void Client::DownloadRun::queue(int index)
{
    if (!incremental) {
        transfers.push_back(index);
        return;
    }
    ++lists.holding(index).outstanding;
    queued.push_back(index);
}

void Client::DownloadRun::refuse(const std::string& rel, const char* what, int error)
{
    std::string path = guard.path(rel);
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string reason = createFailureReason(error, path);
    RSYNC_LOG(LOG_WARNING, "RSYNC_CREATE")
        << "Can't create the " << what << " '" << escapeName(path) << "': " << reason;
    createFailures.push_back({ std::move(path), std::move(reason) });
    if (std::strcmp(what, "folder") == 0)
        refusedFolders.push_back(rel.back() == '/' ? rel : rel + "/");
}

bool Client::DownloadRun::belowRefusedFolder(const std::string& remoteName) const
{
    return std::any_of(refusedFolders.begin(), refusedFolders.end(),
        [&](const std::string& folder) { return remoteName.compare(0, folder.size(), folder) == 0; });
}

void Client::DownloadRun::makeFolder(const std::string& rel, uint32_t mode)
{
    if (guard.makeDirectory(rel)) {
        folderModes.emplace_back(rel, mode);
        return;
    }
    const int error = errno;
    // A folder the scan did not list (an excluded one) is used as it is.
    if (error == EEXIST && guard.kindOf(rel) == 'd')
        folderModes.emplace_back(rel, mode);
    else
        refuse(rel, "folder", error);
}

void Client::DownloadRun::makeLink(const std::string& rel, const std::string& target)
{
    if (!guard.createSymlink(rel, target))
        refuse(rel, "symbolic link", errno);
}

void Client::DownloadRun::applyFolderModes()
{
    // Innermost first: a folder that loses its write or search permission is set after
    // everything inside it.
    for (auto it = folderModes.rbegin(); it != folderModes.rend(); ++it)
        guard.setMode(it->first, it->second);
}

void Client::DownloadRun::decideEntry(int index, const FileEntry* local)
{
    const FileEntry r = remoteEntry(index);
    const std::string rel = localNameOf(index);

    if (!local) {
        if (r.isDirectory()) {
            // A file or link where the folder goes would send everything below it astray.
            char kind = guard.kindOf(rel);
            if (kind != 0 && kind != 'd')
                guard.removePath(rel);
            makeFolder(rel, r.mode);
        } else if (r.isSymlink()) {
            if (guard.kindOf(rel) != 0)
                guard.removePath(rel);
            makeLink(rel, *r.linkTarget);
        } else if (!r.isRegular()) {
            if (!client.quiet) {
                RSYNC_LOG(LOG_INFO, "RSYNC_SKIP") << "Skip non-regular file '" << escapeName(r.name) << "'";
            }
        } else {
            queue(index);
        }
        return;
    }

    if (r.isSymlink()) {
        // The same link stays as it is.
        if (isSameLink(*local, r))
            return;
        guard.removePath(rel);
        makeLink(rel, *r.linkTarget);
        return;
    }
    if (r.isDirectory()) {
        if (!local->isDirectory()) {
            guard.removePath(rel);
            makeFolder(rel, r.mode);
        } else if (r.mode != local->mode) {
            folderModes.emplace_back(rel, r.mode);
        }
        return;
    }
    if (local->isDirectory()) {
        // Succeeds only for an empty folder.
        guard.removePath(rel);
        if (r.isRegular())
            queue(index);
        return;
    }
    if (!r.isRegular())
        return;
    if (needsDownload(*local, r)) {
        queue(index);
        return;
    }
    client.skippedBytes->fetch_add(static_cast<int64_t>(r.size), std::memory_order_relaxed);
    if (r.mode != local->mode)
        guard.setMode(rel, r.mode);
}

void Client::DownloadRun::transfer(int phase, const std::vector<int>& list, std::vector<int>& redo)
{
    size_t next = 0;
    bool endWritten = false;
    for (;;) {
        sendWhilePossible(phase, list, next, endWritten);
        int index = client.readValidIndex(static_cast<int>(remote.size()));
        if (index == -1)
            return;
        if (!awaited[index])
            raise("RSYNC_INDEX", LOG_FATAL, "Received an index that was not requested: " + std::to_string(index));
        awaited[index] = false;
        currentRequest = Request();
        if (auto it = describedBlocks.find(index); it != describedBlocks.end()) {
            currentRequest = it->second;
            describedBlocks.erase(it);
        }
        receiveEntry(index, phase, redo);
        stream.checkCancel();
    }
}

int Client::DownloadRun::transferIncremental()
{
    status("Download starting...");
    localComplete = true;
    rootName = remote.name(0);
    decideList(lists.add(std::move(remote)), std::string());
    remote.clear();

    stream.disableAutoFlush();
    receiveLists();
    ++phasesEnded;
    closeSession();
    if (lists.unlistedFolders() > 0) {
        // Their local contents would look vanished.
        RSYNC_LOG(LOG_WARNING, "RSYNC_FILELIST")
            << "The server ended its lists before listing " << lists.unlistedFolders() << " of its folders";
        remoteIncomplete = true;
    }
    return finishTransfers();
}

void Client::DownloadRun::decideList(IncrementalLists::List& list, const std::string& folder)
{
    EntryList here;
    scanLocalFolder(folder, here);
    localEntries += static_cast<int64_t>(here.size());
    std::map<std::string, size_t> storedNames;
    collectStoredNames(here, storedNames);
    std::vector<bool> matched(here.size(), false);
    // The first list begins with the top folder, which is there already.
    const size_t start = list.first == 1 ? 1 : 0;
    decideRange(list.entries, start, list.first, here, 0, storedNames, &matched);
    list.decided = true;
    for (size_t k = 0; k < here.size(); ++k) {
        if (!matched[k])
            keepVanished(here.at(k));
    }
}

void Client::DownloadRun::scanLocalFolder(const std::string& folder, EntryList& entries)
{
    auto stored = storedFolders.find(folder);
    const std::string* diskDir = stored == storedFolders.end() ? nullptr : &stored->second;
    // Only a real folder is read: a link, or a folder that could not be made (or one below it),
    // holds nothing of this tree.
    if (!folder.empty()
        && ((!refusedFolders.empty() && belowRefusedFolder(folder))
            || guard.kindOf(diskDir ? *diskDir : folder) != 'd'))
        return;
    FileList files;
    FileList folders;
    scanDirectory(guard.root(), folder, files, folders, client.includes, client.excludes, true, diskDir);
    for (const auto& entry : files)
        entries.add(*entry);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        entries.add(**it);
    entries.sortFrom(0);
}

void Client::DownloadRun::keepVanished(const FileEntry& entry)
{
    vanishedLocal.add(entry);
    if (!entry.isDirectory())
        return;
    // Its contents are listed as a whole scan would list them, filters included.
    FileList pending;
    pending.push_back(std::make_unique<FileEntry>(entry.name, true, 0, 0, entry.mode));
    if (entry.hasDiskName())
        pending.back()->setDiskName(entry.diskName());
    while (!pending.empty()) {
        std::unique_ptr<FileEntry> dir = std::move(pending.back());
        pending.pop_back();
        FileList files;
        FileList folders;
        scanDirectory(
            guard.root(), dir->name, files, folders, client.includes, client.excludes, true, &dir->diskName());
        localEntries += static_cast<int64_t>(files.size() + folders.size());
        for (const auto& file : files)
            vanishedLocal.add(*file);
        for (auto& folder : folders) {
            vanishedLocal.add(*folder);
            pending.push_back(std::move(folder));
        }
        stream.checkCancel();
    }
}

int64_t Client::DownloadRun::localEntryCount() const
{
    return incremental ? localEntries : static_cast<int64_t>(local.size()) - 1;
}

void Client::DownloadRun::receiveLists()
{
    for (;;) {
        pumpRequests();
        const int32_t index = client.readIndex();
        if (index >= 0) {
            receiveListed(index);
        } else if (index == -1) {
            if (echoesDue > 0)
                --echoesDue;
            else if (phaseEndWritten)
                return;
            else
                raise("RSYNC_INDEX", LOG_FATAL, "The server ended a list before the client finished it");
        } else if (index == kEndOfLists) {
            lists.endOfLists();
        } else if (IncrementalLists::isAnnouncement(index)) {
            readFolderList(index);
        } else {
            raise("RSYNC_INDEX", LOG_FATAL, "Received an invalid index: " + std::to_string(index));
        }
        stream.checkCancel();
    }
}

// As sendWhilePossible, for the lists of incremental recursion: the queued requests, and the end
// of each list whose files have all arrived.
void Client::DownloadRun::pumpRequests()
{
    pump([this] {
        while (!queued.empty() && stream.pendingOutput() < kRequestBatchBytes) {
            const int index = queued.front();
            queued.pop_front();
            sendQueued(index);
        }
        finishLists();
        return queued.empty();
    });
}

void Client::DownloadRun::sendQueued(int index)
{
    IncrementalLists::List& list = lists.holding(index);
    const bool again = (list.state(index) & IncrementalLists::kRetried) != 0;
    if (!requestEntry(index, again ? 1 : 0))
        --list.outstanding;
}

void Client::DownloadRun::finishLists()
{
    // Lists end in the order they came. The server keeps the last one until the end of the
    // phase, which also ends that list; no list ends while the server may still send another
    // after it.
    while (!lists.empty()) {
        IncrementalLists::List& oldest = lists.oldest();
        if (!oldest.decided || oldest.outstanding > 0)
            return;
        if (lists.size() == 1 && (!lists.ended() || phaseEndWritten))
            return;
        client.writeIndex(-1);
        if (lists.size() == 1)
            phaseEndWritten = true;
        else
            ++echoesDue;
        reportListed(oldest.entries);
        if (!movedNames.empty()) {
            for (size_t i = 0; i < oldest.entries.size(); ++i)
                movedNames.erase(oldest.first + static_cast<int>(i));
        }
        lists.releaseOldest();
    }
}

void Client::DownloadRun::receiveListed(int index)
{
    IncrementalLists::List& list = lists.holding(index);
    if (!(list.state(index) & IncrementalLists::kAwaited))
        raise("RSYNC_INDEX", LOG_FATAL, "Received an index that was not requested: " + std::to_string(index));
    list.state(index) &= static_cast<uint8_t>(~IncrementalLists::kAwaited);
    currentRequest = Request();
    if (auto it = describedBlocks.find(index); it != describedBlocks.end()) {
        currentRequest = it->second;
        describedBlocks.erase(it);
    }
    // A failed digest is asked for again at once, with the basis at full-length sums; a second
    // failure is reported at the end.
    const bool again = (list.state(index) & IncrementalLists::kRetried) != 0;
    std::vector<int> redo;
    receiveEntry(index, again ? 1 : 0, redo);
    if (redo.empty()) {
        --list.outstanding;
        return;
    }
    list.state(index) |= IncrementalLists::kRetried;
    queued.push_back(index);
}

void Client::DownloadRun::readFolderList(int32_t announcement)
{
    const std::string folder = lists.claimFolder(announcement);
    EntryList entries;
    const ReceivedList received = client.readFileList(
        [&](FileEntry& entry) {
            checkInFolder(entry.name, folder);
            if (!entry.isSymlink())
                client.totalBytes->fetch_add(static_cast<int64_t>(entry.size), std::memory_order_relaxed);
            entries.add(entry);
        },
        true, false);
    remoteIncomplete = remoteIncomplete || received.ioError != 0;
    entries.sortFrom(0);
    decideList(lists.add(std::move(entries)), folder);
}

void Client::DownloadRun::checkInFolder(const std::string& name, const std::string& folder)
{
    const std::string path = withoutSlash(name);
    const std::string parent = parentPath(path);
    if ((parent.empty() ? std::string() : parent + "/") == folder && !path.empty() && path[0] != '/')
        return;
    raise("RSYNC_UNSAFE_NAME", LOG_FATAL,
        "Received '" + escapeName(name) + "' in the list of the folder '"
            + escapeName(folder.empty() ? std::string("./") : folder) + "', where it does not belong");
}

void Client::DownloadRun::reportListed(const EntryList& entries)
{
    if (!client.entryOutport.target)
        return;
    for (size_t i = 0; i < entries.size(); ++i) {
        FileEntry entry = entries.at(i);
        if (entry.isDirectory()) {
            std::string name = entry.name;
            reportedFolders.emplace(std::move(name), std::move(entry));
            continue;
        }
        // Each folder's size becomes the sum of the files below it.
        std::string above = entry.name;
        do {
            above = parentPath(above);
            auto it = reportedFolders.find(above.empty() ? rootName : above + "/");
            if (it != reportedFolders.end())
                it->second.size += entry.size;
        } while (!above.empty());
        client.entryOutport(entry.name.c_str(), false, static_cast<long long>(entry.size),
            static_cast<long long>(entry.mtime), entry.linkTarget ? entry.linkTarget->c_str() : nullptr);
    }
}

void Client::DownloadRun::reportListedFolders()
{
    for (const auto& [name, entry] : reportedFolders)
        client.entryOutport(
            name.c_str(), true, static_cast<long long>(entry.size), static_cast<long long>(entry.mtime), nullptr);
}

void Client::DownloadRun::sendWhilePossible(int phase, const std::vector<int>& list, size_t& next, bool& endWritten)
{
    pump([&] {
        if (endWritten)
            return true;
        // Small requests travel together: one send, and one wake-up of the server, for many.
        while (next < list.size() && stream.pendingOutput() < kRequestBatchBytes)
            requestEntry(list[next++], phase);
        if (next == list.size()) {
            client.writeIndex(-1);
            endWritten = true;
        }
        return endWritten;
    });
}

// Issues requests while the output drains at once, and returns as soon as the server's answers
// arrive or nothing is left to send, so that neither side waits on a full pipe.
void Client::DownloadRun::pump(const std::function<bool()>& request)
{
    for (;;) {
        if (stream.hasReadyInput() && stream.pendingOutput() > 0 && sendRetriesSkipped > 0
            && sendRetriesSkipped < kSendRetryInterval) {
            ++sendRetriesSkipped;
            return;
        }
        bool drained = stream.tryFlush();
        sendRetriesSkipped = drained ? 0 : 1;
        bool nothingLeft = false;
        if (drained) {
            nothingLeft = request();
            drained = stream.tryFlush();
        }
        if (stream.bufferedInput() > 0 || stream.isDataAvailable())
            return;
        if (drained && nothingLeft)
            return;
        if (!drained)
            stream.checkTimeout(false, "tryFlush");
    }
}

bool Client::DownloadRun::requestEntry(int index, int phase)
{
    const FileEntry r = remoteEntry(index);
    if (!(r.mode & kOwnerRead)) {
        RSYNC_LOG(LOG_INFO, "RSYNC_SKIP") << "Skip unreadable file '" << escapeName(r.name) << "'";
        return false;
    }
    // requestFile sends an empty request when the basis cannot be opened as a regular file.
    // The guard checks the path in every case; a file the scan did not find is not looked for.
    // The redo pass uses the same basis with full-length sums: a file whose digest failed after
    // a match of shortened sums is rebuilt from the blocks that truly match.
    const std::string basis = guard.path(directoryForm ? localNameOf(index)
            : restoring != nullptr                     ? std::string()
                                                       : r.name);
    const bool knownAbsent = incremental ? (lists.holding(index).state(index) & IncrementalLists::kNoBasis) != 0
                                         : static_cast<size_t>(index) < withoutBasis.size() && withoutBasis[index];
    client.requestFile(index, basis.empty() || knownAbsent ? nullptr : basis.c_str(), r.size, phase == 1);
    return true;
}

void Client::DownloadRun::noteRequest(int index, int32_t count, int32_t blockLength)
{
    if (incremental)
        lists.holding(index).state(index) |= IncrementalLists::kAwaited;
    else if (index < 0 || static_cast<size_t>(index) >= awaited.size())
        return;
    else
        awaited[index] = true;
    if (count != 0 || blockLength != 0)
        describedBlocks[index] = Request { count, blockLength };
    else
        describedBlocks.erase(index);
}

void Client::DownloadRun::receiveEntry(int index, int phase, std::vector<int>& redo)
{
    const FileEntry r = remoteEntry(index);
    if (phase == 1) {
        RSYNC_LOG(LOG_INFO, "RSYNC_RETRY") << "Attempting to download '" << escapeName(r.name) << "' again";
    }

    const std::string finalName = directoryForm ? localNameOf(index) : std::string();
    const std::string finalPath = guard.path(finalName);
    const std::string basis = directoryForm || restoring != nullptr ? finalPath : guard.path(r.name);
    PendingFile pending(guard, tempPath, finalName, r.mode);
    if (restoring != nullptr)
        pending.restoreMode([this, &finalName](std::string& failure) { return clearPlace(finalName, failure); });
    const int64_t logicalBefore = client.logicalBytes->load(std::memory_order_relaxed);

    int64_t written = 0;
    current = index;
    bool ok = client.receiveFile(r.name, tempPath.c_str(), basis.c_str(), written);
    current = -1;
    if (!ok) {
        client.logicalBytes->store(logicalBefore, std::memory_order_relaxed);
        if (phase == 0)
            redo.push_back(index);
        else
            checksumFailures.push_back(finalPath);
        pending.finish();
        return;
    }
    pending.succeed(r.mtime);
    // Only a file that is in place counts as downloaded.
    if (!pending.finish()) {
        writeFailures.push_back({ finalPath, pending.placeFailure() });
        return;
    }
    ++received;
    client.updatedFiles.push_back(finalPath);
    if (!client.quiet) {
        RSYNC_LOG(LOG_INFO, "RSYNC_DOWNLOAD")
            << "Downloaded " << escapeName(r.name) << " (" << written << "/" << client.lastWireBytes << ")";
    }
}

void Client::DownloadRun::drainOutput()
{
    while (!stream.tryFlush())
        stream.checkTimeout(false, "tryFlush");
}

void Client::DownloadRun::closeSession()
{
    drainOutput();
    client.closeSenderSession(phasesEnded);
}

void Client::closeSenderSession(int phasesEnded)
{
    // The server's sender echoes the end of each of its phases and then ends its output with one
    // more -1; only after that does it read the goodbye. A goodbye that arrives before is lost
    // on it: it waits for another, finds the connection closed and takes its error exit, which
    // rsync delays by a tenth of a second (and an SSH channel closes only after that). So the
    // markers that end its phases go first, then the echoes are read, then the rest follows. A
    // server that does not echo is waited for kEchoWaitMillis at most.
    const int phaseMarkers = std::max(0, kServerPhases - phasesEnded);
    for (int i = 0; i < phaseMarkers; ++i)
        writeIndex(-1);
    stream->flush();
    for (int i = 0; i < phaseMarkers && stream->waitForData(kEchoWaitMillis); ++i)
        readIndex();
    for (int i = phaseMarkers; i < kClosingMarkers; ++i)
        writeIndex(-1);
    stream->flush();
    io->flushInput();
}

bool Client::listRemoteTree(const char* remotePath, std::vector<std::string>& names)
{
    return listRemoteEntries(remotePath, [&names](FileEntry& entry) { names.push_back(std::move(entry.name)); });
}

bool Client::listRemoteEntries(const char* remotePath, const std::function<void(FileEntry&)>& take)
{
    // The server's sender lists the folder as a download would see it, with the same filter
    // rules; no file is requested.
    startSession(remotePath, true, true, false);
    // A folder that is not there yet is what the caller expects of a first upload.
    stream->setKeepServerErrors(true);
    stream->setServerErrorsQuiet(true);
    const ReceivedList list = readFileList([&take](FileEntry& entry) {
        if (entry.name != "." && entry.name != "./")
            take(entry);
    });
    if (list.entries == 0) {
        // Nothing listed: a folder that is not there (yet).
        io->finish();
        return false;
    }
    closeSenderSession(0);
    io->finish();
    return true;
}

std::vector<size_t> Client::DownloadRun::vanishedEntries()
{

    // Names the server holds, for local entries whose stored name differs from the listed one.
    std::set<std::string> remoteNames;
    bool remoteNamesBuilt = false;
    auto existsRemotely = [&](const std::string& storedName) {
        if (!remoteNamesBuilt) {
            for (size_t k = 0; k < remote.size(); ++k)
                remoteNames.insert(remote.name(k));
            remoteNamesBuilt = true;
        }
        return remoteNames.count(storedName) > 0;
    };

    // Backwards: the contents of a folder go before the folder.
    std::vector<size_t> vanished;
    size_t r = remote.size() - 1;
    std::string remoteName = remote.name(r);
    for (size_t i = local.size() - 1; i >= 1; --i) {
        const std::string name = local.name(i);
        while (r > 0 && transferOrderLess(name, remoteName))
            remoteName = remote.name(--r);
        bool exists = r > 0 && remoteName == name;
        if (!exists) {
            if (const std::string* stored = local.diskName(i))
                exists = existsRemotely(*stored);
        }
        if (!exists)
            vanished.push_back(i);
    }
    return vanished;
}

void Client::DownloadRun::deleteVanished(const EntryList& from, const std::vector<size_t>& vanished)
{
    // The whole set is known before the first deletion, so that a run above the limit deletes
    // nothing.
    const int64_t entries = localEntryCount();
    // A download of named paths counts against those alone, which says nothing of the folder.
    if (localComplete && client.deletionLimit.refuses(static_cast<int64_t>(vanished.size()), entries)) {
        refusedDeletions = static_cast<int64_t>(vanished.size());
        return;
    }
    for (size_t i : vanished) {
        const FileEntry l = from.at(i);
        // "RSYN_DELETE" (sic): the category users filter the log by; do not correct it.
        RSYNC_LOG(LOG_INFO, "RSYN_DELETE") << "Deleted " << escapeName(l.name);
        // What the transfer put in this place since the scan (a folder where a file was, or the
        // reverse) is the server's and stays.
        guard.removeIfKind(l.localName(), l.isDirectory());
        client.deletedFiles.push_back(l.name);
    }
}

void Client::DownloadRun::report(
    PreviewAction action, const std::string& path, bool isDir, bool replaces, int64_t size, int64_t mtime)
{
    ++previewed;
    if (!client.previewItemOutport.target)
        return;
    PreviewItem item;
    item.path = path;
    item.action = action;
    item.isDir = isDir;
    item.replaces = replaces;
    item.size = isDir ? 0 : size;
    item.mtime = mtime;
    client.previewItemOutport(item);
}

// decideEntry's choices, reported: whatever it would make, replace or fetch is an item; what it
// leaves as it is (an equal or newer local file, a folder that is there, the same link) is none.
void Client::DownloadRun::previewEntry(int index, const FileEntry* local)
{
    const FileEntry r = remote.at(static_cast<size_t>(index));
    const std::string rel = localNameOf(index);
    auto download = [&](bool replaces) {
        report(PreviewAction::Download, r.name, r.isDirectory(), replaces, static_cast<int64_t>(r.size), r.mtime);
    };

    if (!local) {
        const char kind = guard.kindOf(rel);
        if (r.isDirectory()) {
            // A folder the scan did not list (an excluded one) is used as it is.
            if (kind != 'd')
                download(kind != 0);
        } else if (r.isSymlink() || r.isRegular()) {
            download(kind != 0);
        }
        return;
    }
    if (r.isSymlink()) {
        if (!isSameLink(*local, r))
            download(true);
        return;
    }
    if (r.isDirectory()) {
        if (!local->isDirectory())
            download(true);
        return;
    }
    if (!r.isRegular())
        return;
    if (local->isDirectory() || needsDownload(*local, r))
        download(true);
}

// The list is decided: the session closes without a request, and the deletions a download would
// make follow the files, in list order.
int Client::DownloadRun::finishPreview()
{
    closeSession();
    remoteIncomplete = remoteIncomplete || stream.remoteIoError() != 0 || stream.serverErrorCount() > 0;
    if (client.deleteMode && local.size() > 1) {
        if (remoteIncomplete) {
            RSYNC_LOG(LOG_WARNING, "RSYNC_DELETE") << "The server's list of '" << escapeName(remotePath)
                                                   << "' is incomplete, so a download would delete no local file";
        } else {
            const std::vector<size_t> vanished = vanishedEntries();
            for (auto it = vanished.rbegin(); it != vanished.rend(); ++it) {
                const FileEntry l = local.at(*it);
                report(PreviewAction::Delete, l.name, l.isDirectory(), false, static_cast<int64_t>(l.size), l.mtime);
            }
        }
    }
    client.io->finish();
    return previewed;
}

void Client::DownloadRun::reportEntries()
{
    // Each folder's size becomes the sum of the files below it: the folders that hold the
    // current entry are on the stack, with their names.
    std::vector<std::pair<size_t, std::string>> stack { { 0, remote.name(0) } };
    for (size_t i = 1; i < remote.size(); ++i) {
        std::string name = remote.name(i);
        while (stack.size() > 1 && name.compare(0, stack.back().second.size(), stack.back().second) != 0)
            stack.pop_back();
        if (remote.isDirectory(i)) {
            stack.emplace_back(i, std::move(name));
            continue;
        }
        for (const auto& folder : stack)
            remote.addToFileSize(folder.first, remote.fileSize(i));
    }
    for (size_t i = 0; i < remote.size(); ++i) {
        const std::string* target = remote.linkTarget(i);
        client.entryOutport(remote.name(i).c_str(), remote.isDirectory(i), static_cast<long long>(remote.fileSize(i)),
            static_cast<long long>(remote.mtime(i)), target ? target->c_str() : nullptr);
    }
}

namespace {

// Makes `path` and the folders above it that are missing. The path is the caller's choice, not
// the server's.
// False with errno set when one cannot be made.
bool makeMissingFolders(const std::string& path)
{
    if (path.empty() || isDirectory(path))
        return true;
    if (!makeMissingFolders(parentPath(path)))
        return false;
    if (makeDirectory(path))
        return true;
    const int error = errno;
    if (isDirectory(path))
        return true;
    errno = error;
    return false;
}

// What a restore does to a local entry that stands where the server's one goes: only a regular
// file can equal a file, and only a link to the same target a link.
RestoreKind replacementKind(const FileEntry& local, const FileEntry& remote)
{
    const RestoreKind kind = classifyRestore(
        true, static_cast<int64_t>(local.size), local.mtime, static_cast<int64_t>(remote.size), remote.mtime);
    if (kind != RestoreKind::Identical)
        return kind;
    const bool same = remote.isSymlink()
        ? local.isSymlink() && local.linkTarget && remote.linkTarget && *local.linkTarget == *remote.linkTarget
        : local.isRegular();
    return same ? RestoreKind::Identical : RestoreKind::ReplacesOlder;
}

} // namespace

void Client::DownloadRun::takeListedFolder()
{
    // A path without a trailing "/" names either a file or a folder; the server lists a folder
    // as its name followed by everything below it. Restored as a folder, the entries lose that
    // first component; their order, and so the server's indices, stay as they are.
    if (directoryForm || remote.empty())
        return;
    if (!remote.isDirectory(0)) {
        if (remote.size() != 1)
            raise("RSYNC_UNSAFE_NAME", LOG_FATAL,
                "Received " + std::to_string(remote.size()) + " entries for the one file '" + escapeName(remotePath)
                    + "'");
        return;
    }
    const std::string top = remote.name(0);
    EntryList folder;
    folder.add(FileEntry("./", true, 0, remote.mtime(0), remote.mode(0)));
    for (size_t i = 1; i < remote.size(); ++i) {
        FileEntry entry = remote.at(i);
        if (entry.name.compare(0, top.size(), top) != 0 || entry.name.size() == top.size())
            raise("RSYNC_UNSAFE_NAME", LOG_FATAL,
                "Received '" + escapeName(entry.name) + "' outside the folder '" + escapeName(top) + "' it listed");
        entry.name.erase(0, top.size());
        // Checked again as a name below the restored folder: "docs/.kestrune/x" was harmless
        // below "docs", ".kestrune/x" is not.
        checkReceivedName(withoutSlash(entry.name), false);
        folder.add(entry);
    }
    remote = std::move(folder);
    directoryForm = true;
}

void Client::DownloadRun::readRestoreLocal()
{
    const std::string& root = guard.root();
    struct stat st;
    const bool exists = ::lstat(root.c_str(), &st) == 0;
    if (directoryForm) {
        if (!exists) {
            local.add(FileEntry("./", true, 0, 0, kDirectoryMode));
            restoreRootMissing = true;
            localComplete = true;
            return;
        }
        if (!isDirectory(root))
            raise("RESTORE_LOCAL", LOG_ERROR,
                "'" + escapeName(root) + "' is not a folder; restore into another folder, or move it away first");
        client.requireMountedFolder(root);
        readLocalList(nullptr);
        return;
    }
    localComplete = true;
    if (!exists)
        return;
    std::optional<FileEntry> entry = lstatLocal("");
    if (entry) {
        // Named as the server lists the file, so that the two meet in decide().
        entry->name = remote.name(0);
        local.add(*entry);
    }
}

std::optional<FileEntry> Client::DownloadRun::lstatLocal(const std::string& rel) const
{
    const std::string path = withoutSlash(guard.path(rel));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    FileEntry entry(withoutSlash(rel), S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtime,
        static_cast<uint32_t>(st.st_mode));
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        entry.setLinkTarget(std::string(target, length > 0 ? static_cast<size_t>(length) : 0));
    }
    return entry;
}

bool Client::DownloadRun::belowPlannedFolder(const std::string& rel) const
{
    if (restoreRootMissing)
        return true;
    if (plannedFolders.empty())
        return false;
    for (std::string above = parentPath(withoutSlash(rel)); !above.empty(); above = parentPath(above))
        if (plannedFolders.count(above) > 0)
            return true;
    return false;
}

void Client::DownloadRun::planEntry(int index, const FileEntry* scanned)
{
    const FileEntry r = remote.at(static_cast<size_t>(index));
    const std::string rel = restoreRel(index);
    // The scan lists a folder as "name/" and a file as "name", so a folder where a file goes (or
    // the reverse) is no counterpart there; what stands in the place is looked up.
    std::optional<FileEntry> found;
    const FileEntry* local = scanned;
    if (!local && !belowPlannedFolder(rel)) {
        found = lstatLocal(rel);
        if (found)
            local = &*found;
    }

    if (r.isDirectory()) {
        if (local && local->isDirectory())
            return;
        planReplaces = planReplaces || local != nullptr;
        plannedFolders.insert(withoutSlash(rel));
        restoreSteps.push_back(index);
        return;
    }
    if (!r.isRegular() && !r.isSymlink()) {
        if (!client.quiet) {
            RSYNC_LOG(LOG_INFO, "RSYNC_SKIP") << "Skip non-regular file '" << escapeName(r.name) << "'";
        }
        return;
    }

    RestoreItem item;
    item.path = directoryForm ? withoutSlash(rel) : baseName(guard.root());
    item.kind = local ? replacementKind(*local, r) : RestoreKind::New;
    item.isLink = r.isSymlink();
    item.size = static_cast<int64_t>(r.size);
    item.mtime = r.mtime;
    if (client.restoreItemOutport.target)
        client.restoreItemOutport(item);

    if (item.kind == RestoreKind::Identical) {
        if (r.isRegular())
            client.skippedBytes->fetch_add(static_cast<int64_t>(r.size), std::memory_order_relaxed);
        return;
    }
    planReplaces = planReplaces || local != nullptr;
    if (r.isSymlink())
        restoreSteps.push_back(index);
    else
        queue(index);
}

bool Client::DownloadRun::startRestore()
{
    if (restoring->dryRun)
        return false;
    if (planReplaces && restoring->asideDir.empty()) {
        closeSession();
        client.io->finish();
        raise("RESTORE_ASIDE", LOG_ERROR,
            "Restoring '" + escapeName(remotePath) + "' would replace local files, and no folder was given to keep "
                + "them in; nothing was changed");
    }
    applyRestorePlan();
    return true;
}

void Client::DownloadRun::applyRestorePlan()
{
    const std::string& root = guard.root();
    const std::string folder = directoryForm ? root : parentPath(root);
    if (!makeMissingFolders(folder))
        raise("RESTORE_LOCAL", LOG_ERROR,
            "Can't create the local folder '" + escapeName(folder) + "': " + std::strerror(errno));
    for (int index : restoreSteps) {
        const FileEntry r = remote.at(static_cast<size_t>(index));
        const std::string rel = restoreRel(index);
        if (!refusedFolders.empty() && belowRefusedFolder(rel))
            continue;
        std::string failure;
        const char kind = guard.kindOf(rel);
        if (kind != 0 && !(r.isDirectory() && kind == 'd') && !moveAside(rel, failure)) {
            const std::string path = withoutSlash(guard.path(rel));
            RSYNC_LOG(LOG_WARNING, "RESTORE_ASIDE") << "Can't restore '" << escapeName(path) << "': " << failure;
            createFailures.push_back({ path, failure });
            if (r.isDirectory())
                refusedFolders.push_back(withoutSlash(rel) + "/");
            continue;
        }
        if (r.isDirectory())
            makeFolder(rel, r.mode);
        else
            makeLink(rel, *r.linkTarget);
    }
    if (!refusedFolders.empty()) {
        std::erase_if(transfers, [this](int index) { return belowRefusedFolder(restoreRel(index)); });
    }
}

bool Client::DownloadRun::moveAside(const std::string& rel, std::string& failure)
{
    const std::string& asideDir = restoring->asideDir;
    if (asideDir.empty()) {
        failure = "something is in its place, and no folder was given to keep it in";
        return false;
    }
    if (!asideGuard) {
        if (!makeAsideFolder()) {
            failure = "can't create the folder '" + escapeName(asideDir)
                + "' to keep the local copy in: " + std::strerror(errno);
            return false;
        }
        asideGuard.emplace(rootOf(asideDir));
    }
    const std::string target = directoryForm ? withoutSlash(rel) : baseName(guard.root());
    // The folders above it, as they are above the restored one.
    size_t slash = 0;
    while ((slash = target.find('/', slash)) != std::string::npos) {
        const std::string folder = target.substr(0, slash++);
        if (!asideGuard->makeDirectory(folder) && !(errno == EEXIST && asideGuard->kindOf(folder) == 'd')) {
            failure = "can't create '" + escapeName(asideGuard->path(folder))
                + "' to keep the local copy in: " + std::strerror(errno);
            return false;
        }
    }
    const std::string to = asideGuard->path(target);
    if (!guard.moveOut(rel, to)) {
        failure = "can't move the local copy to '" + escapeName(to) + "': " + std::strerror(errno);
        return false;
    }
    RSYNC_LOG(LOG_INFO, "RESTORE_ASIDE") << "Moved " << escapeName(withoutSlash(guard.path(rel))) << " to "
                                         << escapeName(to);
    return true;
}

bool Client::DownloadRun::makeAsideFolder()
{
    // Inside the restored folder (its work folder, normally) every folder is made through the
    // guard, as anything else there; elsewhere the path is the caller's choice.
    const std::string dir = rootOf(restoring->asideDir);
    const std::string& root = guard.root();
    if (!directoryForm || dir.size() <= root.size() + 1 || dir.compare(0, root.size() + 1, root + "/") != 0)
        return makeMissingFolders(dir);
    const std::string rel = dir.substr(root.size() + 1) + "/";
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        const std::string folder = rel.substr(0, slash);
        if (guard.makeDirectory(folder))
            continue;
        const int error = errno;
        if (error != EEXIST || guard.kindOf(folder) != 'd') {
            errno = error == EEXIST ? ENOTDIR : error;
            return false;
        }
    }
    return true;
}

bool Client::DownloadRun::clearPlace(const std::string& rel, std::string& failure)
{
    if (guard.kindOf(rel) == 0)
        return true;
    return moveAside(rel, failure);
}

int Client::restore(const char* localPath, const char* remotePath, const char* tempPath, const RestoreOptions& options)
{
    DownloadRun run(*this, localPath, remotePath, tempPath);
    run.restoreWith(options);
    return run.run(nullptr);
}

int Client::previewDownload(const char* localDir, const char* remotePath)
{
    DownloadRun run(*this, localDir, remotePath, nullptr);
    run.previewOnly();
    return run.run(nullptr);
}

int Client::download(
    const char* localDir, const char* remotePath, const char* tempPath, const std::set<std::string>* changedFiles)
{
    DownloadRun run(*this, localDir, remotePath, tempPath);
    return run.run(changedFiles);
}

void Client::requestFile(int index, const char* basisPath, uint64_t fileSize, bool fullSums)
{
    writeIndex(index);
    stream->writeShort(kItemTransfer);

    LocalFile basis;
    uint64_t size = 0;
    if (!basisPath || !openRegularFile(basisPath, basis, size)) {
        for (int i = 0; i < 4; ++i)
            stream->writeInt(0);
        if (activeDownload)
            activeDownload->noteRequest(index, 0, 0);
        return;
    }

    const BlockGeometry geometry = blockGeometryFor(size);
    stream->writeInt(geometry.count);
    stream->writeInt(geometry.blockLength);
    const int strongLength = fullSums ? checksumLength(checksum) : strongSumLength(checksum, fileSize, geometry.count);
    stream->writeInt(strongLength);
    stream->writeInt(geometry.remainder);
    if (activeDownload)
        activeDownload->noteRequest(index, geometry.count, geometry.blockLength);

    BasisSums sums(basis.descriptor(), basis.path(), geometry, checksum, checksumSeed, strongLength);
    const char* piece = nullptr;
    int length = 0;
    while (sums.next(piece, length)) {
        stream->checkCancel();
        stream->write(piece, length);
    }
}

SumHeader Client::readAnswerHeader(const std::string& name)
{
    const uint16_t flags = stream->readShort();
    if (!(flags & kItemTransfer))
        raise("RSYNC_IFLAGS", LOG_FATAL,
            "File '" + escapeName(name) + "' not transmitted as iflags is " + std::to_string(flags));
    // The format of an alternate name is not known here; reading on would leave the stream out
    // of step. This client never asks for one.
    if (flags & kItemAlternateName)
        raise("RSYNC_IFLAGS", LOG_FATAL,
            "File '" + escapeName(name) + "' arrived with an alternate name, which was never requested");
    if (flags & kItemBasisType)
        stream->readByte();
    if (!quiet) {
        RSYNC_LOG(LOG_DEBUG, "RSYNC_DOWNLOAD") << "Downloading " << escapeName(name);
    }

    const SumHeader header = readSumHeader(*stream, name, kEchoLimits, checksumLength(checksum));
    checkEchoedHeader(header, name, activeDownload ? activeDownload->expectedCount() : nullptr,
        activeDownload ? activeDownload->expectedLength() : nullptr);
    return header;
}

int64_t Client::receiveTokens(const std::string& name, const char* tempPath, const SumHeader& header, LocalFile& temp,
    LocalFile& basis, FileDigest& digest, int64_t& written)
{
    // A short write (a full disk) ends the transfer whatever the log receiver makes of the write
    // error: the digest covers what arrived, not what was stored, so a truncated file would pass
    // and be moved into place.
    auto store = [&](const char* bytes, int n) {
        if (temp.write(bytes, n) != n)
            raise("RSYNC_FILE", LOG_FATAL,
                "Failed to store the data of '" + escapeName(name) + "' in '" + escapeName(tempPath) + "'");
    };

    int64_t wire = 0;
    written = 0;
    int64_t nextBlock = -1;
    char* buffer = data.get();
    // References to consecutive blocks (most of a delta) are copied as one run: one read of the
    // basis and one write for up to a buffer full, not one of each per block.
    const int64_t runLimit = std::max(1, dataCapacity / std::max(header.blockLength, 1));
    int64_t runStart = 0;
    int64_t runBlocks = 0;
    auto copyRun = [&] {
        if (runBlocks == 0)
            return;
        if (runStart != nextBlock)
            basis.seek(runStart * header.blockLength, SEEK_SET);
        const int n = readFully(basis, buffer, static_cast<int>(runBlocks * header.blockLength));
        store(buffer, n);
        digest.update(buffer, static_cast<size_t>(n));
        logicalBytes->fetch_add(n, std::memory_order_relaxed);
        written += n;
        nextBlock = runStart + runBlocks;
        runBlocks = 0;
    };
    for (;;) {
        stream->checkCancel();
        const int32_t token = stream->readInt();
        if (token == 0) {
            copyRun();
            return wire;
        }
        if (token > 0) {
            copyRun();
            if (token > kMaxLiteralLength)
                raise("RSYNC_TOKEN", LOG_FATAL,
                    "Received a literal of " + std::to_string(token) + " bytes for '" + escapeName(name)
                        + "', more than the largest sane chunk");
            for (int32_t left = token; left > 0;) {
                int n = std::min(left, dataCapacity);
                stream->read(buffer, n);
                store(buffer, n);
                digest.update(buffer, static_cast<size_t>(n));
                left -= n;
            }
            wire += token + 4;
            physicalBytes->fetch_add(token + 4, std::memory_order_relaxed);
            logicalBytes->fetch_add(token, std::memory_order_relaxed);
            written += token;
            continue;
        }
        const int64_t block = -(static_cast<int64_t>(token) + 1);
        if (block >= header.count)
            raise("RSYNC_TOKEN", LOG_FATAL,
                "Received a reference to block " + std::to_string(block) + " of '" + escapeName(name) + "', but "
                    + std::to_string(header.count) + " blocks were described");
        if (runBlocks > 0 && (block != runStart + runBlocks || runBlocks == runLimit))
            copyRun();
        if (runBlocks == 0)
            runStart = block;
        ++runBlocks;
        wire += 4;
        physicalBytes->fetch_add(4, std::memory_order_relaxed);
    }
}

bool Client::receiveFile(const std::string& name, const char* tempPath, const char* basisPath, int64_t& written)
{
    const SumHeader header = readAnswerHeader(name);
    ensureBuffer(header.count > 0 ? std::max(header.blockLength, kBlockRunBytes) : header.blockLength);

    if (activeDownload)
        activeDownload->localGuard().fullPath(tempPath);
    // A pending file that cannot be opened ends the operation there ("RSYNC_OPEN", with the path).
    LocalFile temp;
    temp.open(tempPath, true, true);

    LocalFile basis;
    if (header.count != 0) {
        uint64_t ignored = 0;
        if (!basisPath || !openRegularFile(basisPath, basis, ignored))
            raise("RSYNC_BASE", LOG_FATAL, "Local file disappeared when transferring '" + escapeName(name) + "'");
    }

    FileDigest digest(checksum, checksumSeed);
    const int64_t tokenBytes = receiveTokens(name, tempPath, header, temp, basis, digest, written);

    const int digestLength = checksumLength(checksum);
    unsigned char sent[kMaxDigestLength];
    unsigned char computed[kMaxDigestLength];
    stream->read(reinterpret_cast<char*>(sent), digestLength);
    physicalBytes->fetch_add(digestLength, std::memory_order_relaxed);
    digest.final(computed);
    if (std::memcmp(sent, computed, static_cast<size_t>(digestLength)) != 0) {
        // Not an error that ends the run: the download asks for the file again, whole, in its
        // redo phase, and reports a second failure when the run ends.
        RSYNC_LOG(LOG_WARNING, "RSYNC_CHECKSUM")
            << "Failed to download '" << escapeName(name) << "': checksum mismatch";
        return false;
    }
    // The download reports the file once it is in place. The wire count takes in the header
    // (16 bytes) and the digest.
    lastWireBytes = 16 + tokenBytes + digestLength;
    return true;
}

bool Client::needsDownload(const FileEntry& local, const FileEntry& remote)
{
    return local.mtime + 1 < remote.mtime;
}

} // namespace rsync
