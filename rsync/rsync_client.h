// One rsync session from the client side.
//
// A client holds the transfer options, its protocol stream over a transport it does not own, and
// the working buffers of the transfer algorithms. The application makes one client per engine
// operation: construct, set options, connect receivers, run one operation (each begins with
// startSession or listModules), destroy. Several clients may use one SSH transport one after
// another; the transport must outlive them. Failures end an operation with rsync::Exception.
#pragma once

#include "block/outport.h"
#include "rsync/deletion_limit.h"
#include "rsync/digest.h"
#include "rsync/entry_list.h"
#include "rsync/file_entry.h"
#include "rsync/io.h"
#include "rsync/path_list.h"
#include "rsync/preview.h"
#include "rsync/restore.h"
#include "rsync/snapshot_versions.h"
#include "rsync/stream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rsync {

class FileDigest;
class LocalFile;
class TreeScan;
struct SumHeader;

using FileList = std::vector<std::unique_ptr<FileEntry>>;

using EntrySignature = void(const char* name, bool isDir, long long size, long long mtime, const char* linkTarget);
using StatusSignature = void(const char* text);
using ReadSignature = int(int fileIndex, char* buffer, int length);

// One block's sums: rolling sum, next block in the same hash chain (-1 = end), strong sum.
struct BlockSum {
    uint32_t rolling;
    int32_t next;
    unsigned char strong[16];
};

class Client {
public:
    static constexpr int kDefaultProtocol = 30;

    // `io` is not owned and must outlive the client; `cancelFlag` may be null.
    Client(IO* io, const char* rsyncPath, int protocol, std::atomic<int>* cancelFlag);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    void setPartial(bool value) { partial = value; }
    void setPartialDir(const char* dir) { partialDir = dir; }
    void setCopyLinks(bool value) { copyLinks = value; }
    void setDeleteMode(bool value) { deleteMode = value; }
    // How many entries a download or a full upload may delete; beyond it the run deletes nothing
    // and ends with DELETE_LIMIT. Unlimited unless set: the program and the tool set the limit
    // their users chose (DeletionLimit's default rule unless they chose one).
    void setDeletionLimit(DeletionLimit limit) { deletionLimit = limit; }
    // Whether the local folder was a mount point at the caller's last successful run. An empty
    // local folder with no drive mounted on it then ends the run (as does one that /etc/fstab
    // mounts a drive on): see mount_point.h.
    void setLocalWasMountPoint(bool value) { localWasMountPoint = value; }
    void setInplace(bool value) { inplace = value; }
    void addLinkDest(const char* dir) { linkDests.emplace_back(dir); }
    // Splits at every ";", ",", blank or tab and keeps the non-empty pieces.
    void setIncludePatterns(const std::string& text);
    // One include pattern per path as stored on disk ("/docs/a.txt"), named as the upload lists
    // that path (composed), so that the server's filter and the list agree.
    void setIncludedFiles(const std::vector<std::string>& files);
    void setExcludePatterns(const std::string& text);
    // The counters are written by the engine's thread while others may read them to show
    // progress; every access is relaxed. A null one is not kept.
    void setStatistics(std::atomic<int64_t>* total, std::atomic<int64_t>* physical, std::atomic<int64_t>* logical,
        std::atomic<int64_t>* skipped);
    void setQuiet(bool value) { quiet = value; }
    void setBandwidthLimits(int downloadKBps, int uploadKBps);
    // The checksum to ask the server for. Unset (the default) negotiates with a server that can
    // (rsync 3.2 and later), offering kChecksumPreference, and otherwise uses the protocol's own;
    // Md5Protocol30 asks for no negotiation at all (the protocol's own); any other one is the only one
    // offered, and a server that cannot agree on it ends the session (RSYNC_NEGOTIATE).
    void setChecksumChoice(std::optional<Checksum> choice) { checksumChoice = choice; }
    static constexpr const char* kChecksumPreference = "xxh128 xxh3 xxh64 md5 md4";
    // Whether the transfers that can take the server's list folder by folder (protocol 30's
    // incremental recursion) offer it; on unless set. Every other session keeps the whole list.
    void setIncrementalRecursion(bool value) { incrementalRecursion = value; }
    // Whether the running session agreed to incremental recursion (after startSession).
    bool isIncremental() const { return incremental; }

    // The start-up exchange every operation begins with: command line, transport start or
    // daemon greeting, protocol agreement, compatibility flags, checksum seed, multiplexing and
    // the filter list.
    void startSession(const char* remotePath, bool remoteSends, bool recursive, bool deleteDuring);
    // The server command line startSession uses (also what the SSH transport executes).
    std::string buildCommandLine(const char* remotePath, bool remoteSends, bool recursive, bool deleteDuring) const;
    // The filter rules startSession sends, in order, without the terminator.
    std::vector<std::string> buildFilterRules() const;

    // Reports each module of a daemon through entryOutport as a directory.
    void listModules();

    int readIndex();
    void writeIndex(int index);
    // Reads an index and checks 0 <= index < listSize or -1; anything else ends the operation.
    int readValidIndex(int listSize);
    void ensureBuffer(int size);

    // One file-list entry. receiveFileEntry returns false at the end-of-list marker (outputs
    // untouched then).
    bool receiveFileEntry(
        std::string& name, bool& isDir, int64_t& size, int64_t& mtime, uint32_t& mode, std::string& linkTarget);
    void sendFileEntry(const FileEntry& entry, bool topDir);
    // The end-of-list marker (with the protocol 29 I/O-error word), then a flush. A non-zero
    // `ioError` tells the server that the list is incomplete, so that it deletes nothing.
    void sendEndOfList(int ioError = 0);
    // The I/O-error value after a received list (non-zero: the server's list is incomplete): the
    // protocol 29 word, or the value that ends a list with varint flags; otherwise 0 (a protocol 30
    // server reports that with a message instead).
    int readEndOfListExtra();

    // Appends the names of every entry below remotePath (a folder, ending in "/") as a download
    // would list them, with the client's filter rules, to `names`. False when the server listed
    // nothing (a folder that is not there).
    bool listRemoteTree(const char* remotePath, std::vector<std::string>& names);
    // Lists the immediate contents of a remote directory through entryOutport.
    bool listRemoteDirectory(const char* remotePath);
    // The snapshot folders in backupRoot (a folder, "/"-ended or not), where "latest" points and
    // which snapshots are pinned, from one listing of that folder alone (not recursive).
    SnapshotList listSnapshots(const char* backupRoot);
    // Every snapshot's copy of the regular file relativePath ("docs/a.txt", no leading "/"), from
    // ONE recursive listing of backupRoot whose filter rules admit only "<snapshot>/<path>" and
    // the folders on the way (names escaped for the rules: a name with "*", "?", "[" or "\\" is
    // matched literally). "latest" is not followed. Snapshots without the file give no copy.
    std::vector<SnapshotCopy> listVersions(const char* backupRoot, const std::string& relativePath);
    // Deletes a remote directory and everything below it.
    void deleteRemoteDirectory(const char* remoteDir);
    // Creates or replaces one symbolic link on the server.
    void createRemoteSymlink(const char* linkPath, const char* target);
    // Pins (or unpins) the snapshot folder `snapshot` in backupRoot: creates (or removes) its pin
    // link (pinLinkName). A name that is not a snapshot's is refused before anything is sent.
    void setSnapshotPinned(const char* backupRoot, const std::string& snapshot, bool pinned);

    // Mirrors a remote folder (remotePath ending in "/") into localDir; tempPath is the one
    // pending-file path every received file is written to first (its folder must exist).
    // changedFiles, when given, restricts the local side to those relative names. Returns the
    // number of files received.
    int download(
        const char* localDir, const char* remotePath, const char* tempPath, const std::set<std::string>* changedFiles);
    // Asks for the file at `index` of the server's list, `fileSize` bytes long there, with the
    // block sums of the local file at basisPath (or none: without a basis, or one that cannot be
    // opened as a regular file). The strong sums are shortened to what the sizes call for
    // (strongSumLength) unless `fullSums`, as in the redo pass, where a file whose digest failed is
    // asked for again.
    void requestFile(int index, const char* basisPath, uint64_t fileSize, bool fullSums);
    // One answer: item flags and echoed header, the tokens into the pending file at tempPath, and
    // the whole-file digest. False (and a WARNING record) when the digest does not match.
    bool receiveFile(const std::string& name, const char* tempPath, const char* basisPath, int64_t& written);
    static bool needsDownload(const FileEntry& local, const FileEntry& remote);

    // Restores remotePath from the server into localPath: a folder (remotePath ending in "/",
    // localPath the local folder, made when missing) or one file (localPath the file's local
    // path, which may be another name: a version restored beside the current file). A remotePath
    // without the trailing "/" that the server lists as a folder is restored as that folder into
    // localPath. Fetches each file whose size or time differs from the local one (rsync's usual
    // rule, not the mirror's "only newer"), deletes nothing, and moves every local entry it
    // replaces to options.asideDir + "/" + its path relative to localPath (for one file: + its
    // local file name) just before the restored one takes its place. Each file and link of the
    // plan goes to restoreItemOutport as it is decided (dry runs too); a single file's item is
    // named by its local file name. A dry run requests nothing and changes nothing locally (no
    // folder made, no mode set). A failed or cancelled file leaves nothing under its final name
    // (no kept partial data). Folders the restore makes get the server's permissions; folders
    // that are there keep theirs. A plan that would replace something while asideDir is empty
    // ends with RESTORE_ASIDE before any change (a dry run only reports the plan). Returns the
    // number of files received.
    int restore(const char* localPath, const char* remotePath, const char* tempPath, const RestoreOptions& options);
    // Whether the last restore took remotePath as a folder, known once the server's list has
    // arrived (a dry run tells it too): item paths are then relative to localPath, otherwise the
    // one item is named by localPath's file name.
    bool restoredFolder() const { return restoreFolderForm; }

    // Mirrors a local folder (or the changed paths inside it) into remotePath. Returns the number
    // of files sent.
    // Folders of remotePath that are missing on the server are made first (and each logged at
    // INFO); one that cannot be made ends the upload with an error naming it.
    int upload(const char* localPath, const char* remotePath, const std::set<std::string>* changedFiles);

    // What download(localDir, remotePath, tempPath, nullptr) would do with this client's settings
    // (filters, delete mode; the deletion limit is not applied), reported to previewItemOutport;
    // nothing is requested and nothing local changes. Returns the number of items.
    int previewDownload(const char* localDir, const char* remotePath);
    // What upload(localPath, remotePath, nullptr) would do: the files sent and, in delete mode,
    // the entries the server would delete; nothing on the server changes. Returns the number of
    // items.
    int previewUpload(const char* localPath, const char* remotePath);
    // Sends `list` and answers the server's requests. With `walk`, the list grows folder by
    // folder while it is sent, until the walk is done. Where the session agrees to incremental
    // recursion (offered for the walk of a whole folder only), `list` holds the root and its
    // files, becomes the first of the lists sent folder by folder and is moved from; each list is
    // released once the server has finished with it.
    int uploadList(const std::string& localRoot, const char* remotePath, EntryList& list, TreeScan* walk = nullptr);
    bool sendFile(int index, const std::string& name, const std::string& localPath);

    std::vector<std::string> getDeletedFiles() const { return deletedFiles.toVector(); }
    std::vector<std::string> getUpdatedFiles() const { return updatedFiles.toVector(); }

    int getProtocol() const { return protocol; }
    int getChecksumSeed() const { return checksumSeed; }
    // The checksum of the running session (after startSession) and whether it was negotiated.
    Checksum getChecksum() const { return checksum; }
    bool isChecksumNegotiated() const { return varintFlags; }
    Stream& getStream() { return *stream; }

    Outport<EntrySignature> entryOutport;
    Outport<StatusSignature> statusOutport;
    Outport<ReadSignature> readOutport;
    Outport<RestoreItemSignature> restoreItemOutport;
    Outport<PreviewItemSignature> previewItemOutport;

private:
    // What readFileList read: how many entries, and the I/O-error value after them
    // (readEndOfListExtra).
    struct ReceivedList {
        int64_t entries = 0;
        int ioError = 0;
    };
    // Reads a whole received file list. Each entry becomes a FileEntry (link target set, directory
    // name rule applied) handed to `take`. With `checkNames`, every name must be usable below the
    // local folder (checkReceivedName: only the first entry may be the root), and one that is not
    // ends the operation before `take` sees it; a listing that only reports names may do without.
    // Without `firstMayBeRoot` (a folder's list in incremental recursion) no entry may be the root.
    ReceivedList readFileList(
        const std::function<void(FileEntry&)>& take, bool checkNames = true, bool firstMayBeRoot = true);
    int uploadOnce(const char* localPath, const char* remotePath, const std::set<std::string>* changedFiles);
    // Whether an upload failed because the server could not make its target folder, whose
    // parent is missing.
    static bool isMissingParentFailure(const std::string& message);
    // Makes the missing folders of remotePath, from the first missing one down to remotePath
    // itself; false when none is missing (or the path names none to make).
    bool createRemoteFolders(const std::string& remotePath);
    // listRemoteTree's listing: each entry below remotePath (not the folder itself) goes to `take`.
    bool listRemoteEntries(const char* remotePath, const std::function<void(FileEntry&)>& take);
    // The server's size and time of each path a preview of an upload would delete, from its
    // listing; left 0 where it cannot list (a write-only account).
    void addDeletedSizes(const char* remotePath, std::vector<PreviewItem>& deletions);
    // Ends a session in which the server sends, after `phasesEnded` of its phases.
    void closeSenderSession(int phasesEnded);
    // How many entries on the server a full upload of `list` with deletion on would delete, and
    // how many entries the server holds there.
    // (deletions, entries listed) of an upload sending the names whose hashes nameHashes gave.
    std::pair<int64_t, int64_t> countRemoteDeletions(const char* remotePath, const std::vector<uint64_t>& sentNames);
    // The sorted hashes of the names of `list` but its first entry (the root).
    static std::vector<uint64_t> nameHashes(const EntryList& list);
    // Gives a second client on the same transport the filters and link handling of this one, so
    // that its listing of the server sees what this upload would; it reports quietly.
    void shareListingSettings(Client& probe) const;
    // Ends the operation when `folder` is a mount point without its drive.
    void requireMountedFolder(const std::string& folder) const;
    bool isCancelled() const { return cancelFlag != nullptr && cancelFlag->load(std::memory_order_relaxed) != 0; }
    void sendFilterList();
    void sendRule(const std::string& rule);
    int readLength(const char* what, int limit);
    bool offersNegotiation() const;
    // The steps of receiveFile.
    SumHeader readAnswerHeader(const std::string& name);
    int64_t receiveTokens(const std::string& name, const char* tempPath, const SumHeader& header, LocalFile& temp,
        LocalFile& basis, FileDigest& digest, int64_t& written);
    void negotiateChecksum();
    // The remote rsync's protocol version over SSH; text or other bytes in its place end the
    // operation with what was received, quoted.
    int readRemoteVersion();

    bool isSSH;
    IO* io;
    std::atomic<int>* cancelFlag;
    std::unique_ptr<Stream> stream;
    std::string rsyncPath;
    bool partial = false;
    std::string partialDir;
    int downloadLimit = 0;
    bool deleteMode = false;
    DeletionLimit deletionLimit { .maxDeletions = DeletionLimit::kUnlimited };
    bool localWasMountPoint = false;
    bool inplace = false;
    bool copyLinks = false;
    // Whether the server keeps the times of the list's entries (and compares files by them).
    bool sendTimes = true;
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    std::vector<std::string> linkDests;
    // When set, the filter rules a session sends instead of those the patterns make.
    std::optional<std::vector<std::string>> filterRulesOverride;
    int protocol;
    int checksumSeed = 0;
    std::optional<Checksum> checksumChoice;
    Checksum checksum = Checksum::Md5Protocol30;
    // The server agreed to varint file-list flags and negotiated checksum names.
    bool varintFlags = false;
    bool incrementalRecursion = true;
    // Set by a transfer that handles incremental recursion, for its startSession only.
    bool offersIncremental = false;
    // The server agreed to incremental recursion in this session.
    bool incremental = false;
    // The I/O-error value that ends a list with varint flags (readEndOfListExtra reports it).
    int32_t endOfListError = 0;
    int64_t lastMtime = 0;
    uint32_t lastMode = 0;
    std::string lastName;

    int sumCapacity = 256;
    std::unique_ptr<int32_t[]> hashTable;
    std::unique_ptr<BlockSum[]> sums;
    std::unique_ptr<char[]> data;
    int dataCapacity = 65536;

    std::atomic<int64_t> scratchCounter { 0 };
    std::atomic<int64_t>* totalBytes = &scratchCounter;
    std::atomic<int64_t>* physicalBytes = &scratchCounter;
    std::atomic<int64_t>* logicalBytes = &scratchCounter;
    std::atomic<int64_t>* skippedBytes = &scratchCounter;

    PathList deletedFiles;
    PathList updatedFiles;
    // Local paths an upload could not read: its list was incomplete, so the server was told not
    // to delete, and the upload ends with an error after sending the rest.
    std::vector<std::string> readFailures;
    // Bytes on the wire for the last file receiveFile stored.
    int64_t lastWireBytes = 0;
    bool quiet = false;
    // An upload preview runs: the server is asked for a dry run (it changes nothing and reports
    // what it would do), and each item it reports goes to previewItemOutport.
    bool previewing = false;
    int previewed = 0;
    // The deletions the server's dry run reported, until their sizes are known.
    std::vector<PreviewItem> previewDeletions;
    bool restoreFolderForm = false;
    // A restore of a path without a trailing "/": its last component, which becomes the top of
    // the restored folder if it is one, so that the work folder there is left out as well.
    std::string restoreTopName;

    // The state of a running download (download.cpp); requestFile and receiveFile consult it.
    class DownloadRun;
    DownloadRun* activeDownload = nullptr;
    // One call of uploadList (upload.cpp).
    class UploadRun;
};

} // namespace rsync
