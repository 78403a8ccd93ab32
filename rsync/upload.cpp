// The sending side of a transfer: the file list of a local folder (or of changed paths inside
// it), then one answer per request of the server's generator: literal data and references to the
// blocks the server already has, found with the rolling checksum, and the whole-file digest.
#include "rsync/clock.h"
#include "rsync/delta.h"
#include "rsync/file_system.h"
#include "rsync/incremental_lists.h"
#include "rsync/local_file.h"
#include "rsync/local_guard.h"
#include "rsync/local_tree.h"
#include "rsync/log.h"
#include "rsync/mount_point.h"
#include "rsync/rsync_client.h"
#include "rsync/sent_file_lists.h"
#include "rsync/sum_header.h"
#include "rsync/wildcard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <sys/stat.h>

namespace rsync {

namespace {

constexpr uint32_t kDirectoryType = 040000;
// A folder made on the server for an upload: the server's umask narrows it, as for mkdir.
constexpr uint32_t kNewFolderMode = 040777;
constexpr int kHashHeads = 65536;

// Limits on the block-sum header a request carries. The server picks its block length from the
// size of its own copy: under protocol 30 never more than 128 KiB, under protocol 29 the square
// root of the size, which reaches 1 MiB only for a copy of a tebibyte. The count follows from the
// same sizes: 2^24 blocks of 128 KiB describe a copy of two tebibytes. Anything beyond is not a
// real server, and nothing is allocated or read on the strength of such values.
constexpr SumHeaderLimits kRequestLimits { .maxCount = 1 << 24, .maxBlockLength = 1 << 20 };

// Bytes read from the file at a time during the delta search, beyond the two-block window, so
// that small blocks do not cost one read call each.
constexpr int kReadAhead = 256 * 1024;
// The tokens of a file are sent at the latest once they stand for this many bytes of it.
constexpr int64_t kFlushRepresented = 4 * 1024 * 1024;
// While the list is sent, pending output is sent once a folder leaves at least this much.
constexpr int kListFlushBytes = 8192;

// With incremental recursion, the lists sent ahead of the server's requests, in entries (and one
// for each list): at least the first number, so that the server always has work; while it has
// nothing for us, more, up to the second.
constexpr size_t kListsAhead = 1000;
constexpr size_t kMostListsAhead = 10000;

// The start of a request of the server's generator after its index: the item flags and the
// optional basis-type byte.
struct Request {
    uint16_t flags = 0;
    uint8_t basisType = 0;

    bool wantsData() const { return flags & kItemTransfer; }
    bool hasBasisType() const { return flags & kItemBasisType; }
};

// Reads the item flags and the basis-type byte. An alternate name cannot be parsed, so it ends
// the operation whether or not data is wanted; otherwise the stream would fall out of step.
Request readItemFlags(Stream& stream)
{
    Request request;
    request.flags = stream.readShort();
    // The category carries its quotes on purpose: it is shown and matched as it stands.
    if (request.flags & kItemAlternateName)
        raise("\"RSYNC_BUG\"", LOG_FATAL, "ITEM_XNAME_FOLLOWS flag not handled");
    if (request.hasBasisType())
        request.basisType = stream.readByte();
    return request;
}

// The index, the flags and the basis-type byte, as the server sent them.
void echoRequest(Client& client, Stream& stream, int index, const Request& request)
{
    client.writeIndex(index);
    stream.writeShort(request.flags);
    if (request.hasBasisType())
        stream.writeByte(request.basisType);
}

// Where the bytes of one file come from: the local file, or the client's read outport.
class DataSource {
public:
    explicit DataSource(LocalFile& file)
        : file(&file)
    {
    }
    DataSource(const Outport<ReadSignature>& port, int index)
        : port(&port)
        , index(index)
    {
    }

    // Up to `size` bytes; fewer only at the end of the data.
    int fill(char* buffer, int size)
    {
        int done = 0;
        while (done < size && !ended) {
            int n = file ? file->read(buffer + done, size - done) : (*port)(index, buffer + done, size - done);
            if (n <= 0) {
                ended = true;
                break;
            }
            done += std::min(n, size - done);
        }
        return done;
    }

    bool atEnd() const { return ended; }

private:
    LocalFile* file = nullptr;
    const Outport<ReadSignature>* port = nullptr;
    int index = 0;
    bool ended = false;
};

// Writes the tokens of one file and keeps the caller's counters current while it does, so that
// progress shows during a long file.
class TokenWriter {
public:
    TokenWriter(Stream& stream, std::atomic<int64_t>* physical, std::atomic<int64_t>* logical)
        : stream(stream)
        , physical(physical)
        , logical(logical)
    {
    }

    void literal(const char* bytes, int length)
    {
        if (length <= 0)
            return;
        stream.writeInt(length);
        stream.write(bytes, length);
        count(length + 4, length);
    }

    void blockReference(int block, int length)
    {
        stream.writeInt(-(block + 1));
        count(4, length);
    }

    void finish(const unsigned char digest[kMaxDigestLength], int length)
    {
        stream.writeInt(0);
        stream.write(reinterpret_cast<const char*>(digest), length);
        physical->fetch_add(length, std::memory_order_relaxed);
        // No flush: the answers of many small files share a frame, and the stream sends what is
        // pending before it waits for the server's next request.
    }

    int64_t fileLogical = 0;
    int64_t fileTokenBytes = 0;

private:
    void count(int64_t wire, int64_t represented)
    {
        physical->fetch_add(wire, std::memory_order_relaxed);
        logical->fetch_add(represented, std::memory_order_relaxed);
        fileTokenBytes += wire;
        fileLogical += represented;
        // Block references are 4 bytes for up to 128 KiB each: a buffer full of them stands for
        // hundreds of megabytes the server has to copy. Sending them once they stand for
        // kFlushRepresented lets the server rebuild the file while the search goes on, instead of
        // after it.
        unflushed += represented;
        if (unflushed >= kFlushRepresented) {
            stream.flush();
            unflushed = 0;
        }
    }

    int64_t unflushed = 0;

    Stream& stream;
    std::atomic<int64_t>* physical;
    std::atomic<int64_t>* logical;
};

// The chunk buffer of the delta search: a window of `length` bytes at `begin()` inside a larger
// read-ahead buffer. Discarding bytes from its front moves the window, not the bytes; the
// unread rest moves to the front of the buffer only when the file is read again. Every byte is
// read from the source once and fed to the whole-file digest as it arrives.
class Chunk {
public:
    Chunk(char* buffer, int capacity, DataSource& source, FileDigest& digest, Stream& stream)
        : buffer(buffer)
        , capacity(capacity)
        , source(source)
        , digest(digest)
        , stream(stream)
    {
    }

    char* begin() { return buffer + base; }

    // Lets the window grow by up to `more` bytes; returns the new length.
    int extend(int more)
    {
        if (end - base - length < more && !source.atEnd()) {
            stream.checkCancel();
            std::memmove(buffer, buffer + base, static_cast<size_t>(end - base));
            end -= base;
            base = 0;
            int n = source.fill(buffer + end, capacity - end);
            digest.update(buffer + end, static_cast<size_t>(n));
            end += n;
        }
        length += std::min(more, end - base - length);
        return length;
    }

    // Drops the first `n` bytes of the window.
    void discard(int n)
    {
        base += n;
        length -= n;
    }

    int length = 0;

private:
    char* buffer;
    int capacity;
    int base = 0;
    int end = 0;
    DataSource& source;
    FileDigest& digest;
    Stream& stream;
};

inline uint32_t signedByte(char c)
{
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

// Grows the sum table so that it holds at least `needed` blocks, keeping the `used` ones. It
// grows as the sums arrive, never ahead of them, so a count that promises more than is sent
// costs nothing.
void growSums(std::unique_ptr<BlockSum[]>& sums, int& capacity, int needed, int used, int limit)
{
    if (needed <= capacity)
        return;
    int grown = std::min(limit, std::max(needed, capacity * 2));
    std::unique_ptr<BlockSum[]> table(new BlockSum[static_cast<size_t>(grown)]);
    std::copy(sums.get(), sums.get() + used, table.get());
    sums = std::move(table);
    capacity = grown;
}

// Opens a file to send. Links are followed, since a changed path may name one on purpose, but
// only to a regular file: a FIFO would hold up the transfer and a device has no end.
bool openForSending(const std::string& path, LocalFile& file)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !file.open(path, false, false))
        return false;
    if (::fstat(file.descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.close();
        return false;
    }
    return true;
}

// The names of a listing.
struct NameSet {
    void receive(const char* name, bool, long long, long long, const char*) { names.insert(name); }
    std::set<std::string> names;
};

uint64_t nameHash(std::string_view name)
{
    return std::hash<std::string_view>()(name);
}

// The I/O-error value that tells the server the list left something out.
constexpr int kIoErrorGeneral = 1;
// The message that tells the server a file it asked for will not be sent.
constexpr uint32_t kMessageNoSend = 102;

// The end of a run that could not read everything it meant to send.
std::string describeReadFailures(const std::vector<std::string>& paths, bool nothingDeleted)
{
    std::string text = std::to_string(paths.size()) + (paths.size() == 1 ? " local path" : " local paths")
        + " could not be read and " + (paths.size() == 1 ? "was" : "were") + " not uploaded: " + quotePaths(paths);
    if (nothingDeleted)
        text += "; nothing was deleted on the server";
    return text + ". Check the permissions and run again";
}

// Reads and drops the block sums of a request that is not answered.
void discardBlockSums(Stream& stream, const SumHeader& header)
{
    char strong[kMaxDigestLength];
    for (int32_t i = 0; i < header.count; ++i) {
        stream.readInt();
        stream.read(strong, header.strongLength);
    }
}

// Reads the block sums of a request into the sum table and links each block at the head of
// its hash chain, so that a chain lists higher block numbers first.
void readBlockSums(
    Stream& stream, const SumHeader& header, std::unique_ptr<BlockSum[]>& sums, int& sumCapacity, int32_t* heads)
{
    std::fill(heads, heads + kHashHeads, -1);
    for (int32_t i = 0; i < header.count; ++i) {
        growSums(sums, sumCapacity, i + 1, i, header.count);
        BlockSum& sum = sums[i];
        sum.rolling = static_cast<uint32_t>(stream.readInt());
        stream.read(reinterpret_cast<char*>(sum.strong), header.strongLength);
        uint32_t tag = hashTag(sum.rolling);
        sum.next = heads[tag];
        heads[tag] = i;
    }
}

// The search for the server's blocks in the file. The window of one block length slides over
// the chunk one byte at a time with the rolling sum; only where the rolling sum of some block in
// the window's hash chain agrees is the strong sum taken, once per window position. Bytes that
// match nothing go out as literal data, cut at most one block length at a time; the tail after
// the last window may match the server's shorter last block.
class DeltaSearch {
public:
    void run()
    {
        const int b = header.blockLength;
        const int chunkSize = 2 * b;
        if (chunk.extend(chunkSize) < b) {
            // Shorter than one block: never matched.
            tokens.literal(chunk.begin(), chunk.length);
            return;
        }
        uint32_t s1;
        uint32_t s2;
        rollingParts(chunk.begin(), b, s1, s2);
        int u = b; // end of the window in the chunk
        for (;;) {
            char* d = chunk.begin();
            int block = heads[(s1 + s2) & 0xFFFF] < 0 ? -1 : findBlock(d + u - b, rollingValue(s1, s2));
            if (block >= 0) {
                tokens.literal(d, u - b);
                tokens.blockReference(block, b);
                chunk.discard(u);
                u = 0;
                if (chunk.length < b && chunk.extend(chunkSize - chunk.length) < b)
                    break;
                rollingParts(chunk.begin(), b, s1, s2);
                u = b;
                continue;
            }
            if (u >= chunkSize) {
                // The chunk is full: the byte before the window can match nothing any more.
                tokens.literal(d, u - b);
                chunk.discard(u - b);
                u = b;
            }
            if (u >= chunk.length && chunk.extend(chunkSize - chunk.length) <= u)
                break;
            d = chunk.begin();
            const uint32_t out = signedByte(d[u - b]);
            s1 += signedByte(d[u]) - out;
            s2 += s1 - static_cast<uint32_t>(b) * out;
            ++u;
        }
        sendTail();
    }

    const SumHeader& header;
    const BlockSum* sums;
    const int32_t* heads;
    Checksum checksum;
    int32_t seed;
    Chunk& chunk;
    TokenWriter& tokens;

private:
    // The block whose sums equal the window's, or -1.
    int findBlock(const char* window, uint32_t rolling)
    {
        unsigned char strong[kMaxDigestLength];
        bool haveStrong = false;
        int32_t visited = 0;
        for (int32_t i = heads[hashTag(rolling)]; i >= 0; i = sums[i].next) {
            if (++visited > header.count)
                raise("RSYNC_SENDFILE", LOG_FATAL, "Checksum cycle encountered");
            if (sums[i].rolling != rolling)
                continue;
            if (!haveStrong) {
                blockDigest(checksum, window, header.blockLength, seed, strong);
                haveStrong = true;
            }
            if (std::memcmp(strong, sums[i].strong, static_cast<size_t>(header.strongLength)) == 0)
                return i;
        }
        return -1;
    }

    // What is left in the chunk after the last window: the server's last block when it is
    // exactly that, else literal data.
    void sendTail()
    {
        const int length = chunk.length;
        if (length == 0)
            return;
        const char* d = chunk.begin();
        if (length == header.remainder) {
            const BlockSum& lastBlock = sums[header.count - 1];
            if (rollingSum(d, length) == lastBlock.rolling) {
                unsigned char strong[kMaxDigestLength];
                blockDigest(checksum, d, length, seed, strong);
                if (std::memcmp(strong, lastBlock.strong, static_cast<size_t>(header.strongLength)) == 0) {
                    tokens.blockReference(header.count - 1, length);
                    return;
                }
            }
        }
        tokens.literal(d, length);
    }
};

} // namespace

int Client::uploadOnce(const char* localPath, const char* remotePath, const std::set<std::string>* changedFiles)
{
    const std::string local = localPath;
    std::string root = local;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    if (statusOutport.target)
        statusOutport(("Indexing local directory " + local).c_str());

    // A folder that is not there (an unmounted drive) or cannot be read is no empty folder: an
    // upload from it would report success, or with deletion empty the server's copy.
    readFailures.clear();
    struct stat rootStat;
    if (::stat(root.empty() ? "/" : root.c_str(), &rootStat) != 0) {
        const int error = errno;
        raise("RSYNC_LOCALDIR", LOG_ERROR,
            "The local folder '" + escapeName(local) + "' can't be found (" + std::strerror(error)
                + "); check that it exists and its drive is mounted");
    }

    EntryList list;
    if (!S_ISDIR(rootStat.st_mode)) {
        std::unique_ptr<FileEntry> entry = statEntry(parentPath(local), baseName(local));
        if (!entry)
            return 0;
        list.add(*entry);
        return uploadList(parentPath(local), remotePath, list);
    }

    if (DIR* folder = ::opendir(root.empty() ? "/" : root.c_str()))
        ::closedir(folder);
    else {
        const int error = errno;
        raise("RSYNC_LOCALDIR", LOG_ERROR,
            "The local folder '" + escapeName(local) + "' can't be read (" + std::strerror(error) + ")");
    }
    requireMountedFolder(root.empty() ? "/" : root);

    // The root carries the local folder's own permissions, as every folder below it does: a server
    // that creates it gives it those, masked by its umask.
    list.add(FileEntry("./", true, 0, Clock::system().nowSeconds(), kDirectoryType | (rootStat.st_mode & 07777)));
    if (changedFiles) {
        FileList changed;
        std::set<std::string> names;
        for (const std::string& changed : *changedFiles) {
            std::string path = changed;
            if (!path.empty() && path[0] == '/')
                path.erase(0, 1);
            names.insert(path);
            for (size_t i = 0; i + 1 < path.size(); ++i) {
                if (path[i] == '/')
                    names.insert(path.substr(0, i));
            }
        }
        for (const std::string& name : names) {
            // The root is the first entry already; an empty name would stand for it again.
            if (name.empty())
                continue;
            std::unique_ptr<FileEntry> entry = statEntry(root, name);
            if (!entry)
                continue;
            // Named as the walk names it, so that a change and a full upload reach the same file.
            if (std::string listed = toListedName(name); listed != name) {
                entry->setDiskName(name);
                entry->name = std::move(listed);
            }
            entry->applyDirectoryNameRule();
            changed.push_back(std::move(entry));
        }
        std::sort(changed.begin(), changed.end(),
            [](const std::unique_ptr<FileEntry>& a, const std::unique_ptr<FileEntry>& b) {
                return transferOrderLess(a.get(), b.get());
            });
        // "docs" and "docs/" both name the folder; the server would not index a name twice.
        changed.erase(std::unique(changed.begin(), changed.end(),
                          [](const std::unique_ptr<FileEntry>& a, const std::unique_ptr<FileEntry>& b) {
                              return a->name == b->name;
                          }),
            changed.end());
        for (const auto& entry : changed)
            list.add(*entry);
        return uploadList(root, remotePath, list);
    }

    // The root folder is read before the session starts: an empty one with deletion on goes no
    // further. uploadList walks the rest of the tree while it sends the list, so the server reads
    // it as the walk goes on.
    // Names are composed in either protocol: the server's copy must not depend on the version.
    TreeScan scan(root, includes, excludes, true, list);
    scan.next();
    if (list.size() == 1 && !scan.hasMore() && deleteMode) {
        // The text (its grammar and "direcotry" included) is what users see and search for; keep it.
        raise("EMPTY_UPLOAD", LOG_ERROR,
            "The local directory is empty while the Propagate Deletions option is turned on.  This could "
            "potentially deletes all files under the remote direcotry");
    }
    // With deletion on, the server's receiver deletes, directory by directory while it reads the
    // list (--delete-during), whatever the list lacks; it reports each deletion only after it is
    // made. So the count comes first, from the server's own listing of the folder with the same
    // filter rules: what a full list lacks of it is exactly what the server would delete, as
    // excluded entries are neither listed nor deleted. A list with unreadable paths goes out
    // marked incomplete, and then the server deletes nothing anyway. The count walks the tree on
    // its own and drops what it held once counted; the upload's walk goes on from the root as
    // it sends.
    //
    // Only this transfer, the walk of a whole folder, offers incremental recursion: the server
    // then gets a list per folder as the walk goes, and otherwise one list, sent as it grows.
    bool offerIncremental = incrementalRecursion && !previewing;
    if (deleteMode && deletionLimit.maxDeletions != DeletionLimit::kUnlimited) {
        std::optional<std::pair<int64_t, int64_t>> counted;
        // The names the upload will send, as sorted hashes: the walk's own list is dropped before
        // the server's listing is read, name by name, against them.
        std::optional<std::vector<uint64_t>> sentNames;
        {
            EntryList whole;
            whole.add(list.at(0));
            TreeScan countScan(root, includes, excludes, true, whole);
            while (countScan.next())
                stream->checkCancel();
            if (countScan.failures().empty())
                sentNames = nameHashes(whole);
        }
        if (sentNames)
            counted = countRemoteDeletions(remotePath, *sentNames);
        // A tree that cannot be read whole must delete nothing anywhere; sent a list per
        // folder, the server would delete in the folders listed before the failure.
        else
            offerIncremental = false;
        if (counted) {
            const auto [deletions, entries] = *counted;
            if (deletionLimit.refuses(deletions, entries)) {
                // The new and changed files still go; the delete option is never sent.
                deleteMode = false;
                try {
                    offersIncremental = offerIncremental;
                    uploadList(root, remotePath, list, &scan);
                } catch (...) {
                    deleteMode = true;
                    throw;
                }
                deleteMode = true;
                raise(kDeleteLimitCategory, LOG_ERROR,
                    describeRefusedDeletion(deletions, entries, deletionLimit, "on the server"));
            }
        }
    }
    offersIncremental = offerIncremental;
    return uploadList(root, remotePath, list, &scan);
}

void Client::shareListingSettings(Client& probe) const
{
    probe.checksumChoice = checksumChoice;
    probe.includes = includes;
    probe.excludes = excludes;
    probe.copyLinks = copyLinks;
    probe.setQuiet(true);
}

std::vector<uint64_t> Client::nameHashes(const EntryList& list)
{
    std::vector<uint64_t> hashes;
    hashes.reserve(list.size());
    for (size_t i = 1; i < list.size(); ++i)
        hashes.push_back(nameHash(list.name(i)));
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

std::pair<int64_t, int64_t> Client::countRemoteDeletions(const char* remotePath, const std::vector<uint64_t>& sentNames)
{
    // A name the server lists that the upload does not send is a deletion. The names are compared
    // by 64-bit hash: two different names of one tree that hash alike would make the count one
    // lower, a chance far below one in a billion for a million names.
    int64_t deletions = 0;
    int64_t listed = 0;
    {
        Client probe(io, rsyncPath.c_str(), protocol, cancelFlag);
        shareListingSettings(probe);
        try {
            probe.listRemoteEntries(remotePath, [&](FileEntry& entry) {
                ++listed;
                if (!std::binary_search(sentNames.begin(), sentNames.end(), nameHash(entry.name)))
                    ++deletions;
            });
        } catch (const Exception& failure) {
            // A server that lets this account write but not read (a write-only module) cannot
            // be counted on; the upload goes on as before the limit existed.
            if (isCancelled())
                throw;
            RSYNC_LOG(LOG_WARNING, "RSYNC_DELETE") << "Can't list '" << escapeName(remotePath ? remotePath : "")
                                                   << "' to count what the upload would delete there ("
                                                   << failure.message << "); the deletion limit is not applied";
            return { 0, 0 };
        }
    }
    return { deletions, listed };
}

void Client::requireMountedFolder(const std::string& folder) const
{
    const std::string reason = unmountedMountPoint(folder, localWasMountPoint);
    if (!reason.empty())
        raise("RSYNC_LOCALDIR", LOG_ERROR,
            "The local folder '" + escapeName(folder) + "' is taken for a drive that is not mounted (" + reason
                + "); mount it and try again");
}

int Client::upload(const char* localPath, const char* remotePath, const std::set<std::string>* changedFiles)
{
    // A folder whose parent is missing on the server cannot be made by the server's receiver,
    // which creates only the last folder of the path. The missing ones are made then, and the
    // upload runs again; an upload to folders that exist costs no session more.
    try {
        return uploadOnce(localPath, remotePath, changedFiles);
    } catch (const Exception& failure) {
        if (!isMissingParentFailure(failure.message) || !createRemoteFolders(remotePath ? remotePath : ""))
            throw;
    }
    return uploadOnce(localPath, remotePath, changedFiles);
}

int Client::previewUpload(const char* localPath, const char* remotePath)
{
    // The deletion limit is the run's business: the preview shows every deletion.
    const DeletionLimit limit = deletionLimit;
    deletionLimit = DeletionLimit { .maxDeletions = DeletionLimit::kUnlimited };
    previewing = true;
    previewed = 0;
    previewDeletions.clear();
    try {
        uploadOnce(localPath, remotePath, nullptr);
    } catch (...) {
        previewing = false;
        deletionLimit = limit;
        throw;
    }
    previewing = false;
    deletionLimit = limit;
    if (!previewDeletions.empty())
        addDeletedSizes(remotePath, previewDeletions);
    for (const PreviewItem& item : previewDeletions) {
        ++previewed;
        if (previewItemOutport.target)
            previewItemOutport(item);
    }
    previewDeletions.clear();
    return previewed;
}

void Client::addDeletedSizes(const char* remotePath, std::vector<PreviewItem>& deletions)
{
    std::map<std::string, PreviewItem*> byPath;
    for (PreviewItem& item : deletions)
        if (!item.isDir)
            byPath.emplace(item.path, &item);
    Client probe(io, rsyncPath.c_str(), protocol, cancelFlag);
    shareListingSettings(probe);
    try {
        probe.listRemoteEntries(remotePath, [&byPath](FileEntry& entry) {
            auto it = byPath.find(entry.name);
            if (it == byPath.end() || entry.isDirectory())
                return;
            it->second->size = static_cast<int64_t>(entry.size);
            it->second->mtime = entry.mtime;
        });
    } catch (const Exception& failure) {
        // A server that lets this account write but not read (a write-only module) tells the
        // names only.
        if (isCancelled())
            throw;
        RSYNC_LOG(LOG_DEBUG, "RSYNC_PREVIEW")
            << "Can't list '" << escapeName(remotePath ? remotePath : "")
            << "' for the sizes of what the upload would delete there (" << failure.message << ")";
    }
}

bool Client::isMissingParentFailure(const std::string& message)
{
    return message.find("mkdir ") != std::string::npos
        && message.find("No such file or directory") != std::string::npos;
}

bool Client::createRemoteFolders(const std::string& remotePath)
{
    // The path as a fixed start that always exists ("/", "~/" or nothing: the server's own
    // folder) and the folders below it.
    std::string start;
    std::string rest = remotePath;
    if (rest.starts_with("~/"))
        start = "~/";
    else if (rest == "~")
        return false;
    else if (rest.starts_with('/'))
        start = "/";
    rest.erase(0, start.size());
    std::vector<std::string> folders;
    for (const std::string& name : splitWords(rest, "/")) {
        if (name == ".")
            continue;
        if (name == "..")
            return false;
        folders.push_back(folders.empty() ? name : folders.back() + "/" + name);
    }
    if (folders.empty())
        return false;

    // Top-down, each folder's listing tells whether the next one is there; the first one that is
    // not is the first missing one. Only folders that exist are listed, so the server reports no
    // error on the way. A server that refuses to list (a write-only account) leaves the upload's
    // own failure standing.
    size_t missing = 0;
    for (; missing < folders.size(); ++missing) {
        NameSet names;
        Client probe(io, rsyncPath.c_str(), protocol, cancelFlag);
        probe.checksumChoice = checksumChoice;
        probe.entryOutport.connect(&names, &NameSet::receive);
        try {
            probe.listRemoteDirectory(missing == 0 ? start.c_str() : (start + folders[missing - 1] + "/").c_str());
        } catch (const Exception&) {
            if (isCancelled())
                throw;
            return false;
        }
        if (names.names.count(baseName(folders[missing])) == 0)
            break;
    }
    if (missing == folders.size())
        return false;

    // The missing folders are sent as a list of folders only, to the deepest one that exists.
    // Without times the server leaves that folder as it is; new folders get rwxr-xr-x within
    // the server's umask.
    const std::string parent = missing == 0 ? start : start + folders[missing - 1];
    const size_t skip = missing == 0 ? 0 : folders[missing - 1].size() + 1;
    const int64_t now = Clock::system().nowSeconds();
    EntryList list;
    list.add(FileEntry("./", true, 0, now, kNewFolderMode));
    for (size_t i = missing; i < folders.size(); ++i) {
        FileEntry folder(folders[i].substr(skip), true, 0, now, kNewFolderMode);
        folder.applyDirectoryNameRule();
        list.add(folder);
    }
    Client maker(io, rsyncPath.c_str(), protocol, cancelFlag);
    maker.checksumChoice = checksumChoice;
    maker.sendTimes = false;
    maker.quiet = true;
    try {
        maker.uploadList(std::string(), parent.c_str(), list);
    } catch (const Exception& failure) {
        if (isCancelled())
            throw;
        // The folder the server names, else the first one it had to make.
        std::string named = folders[missing];
        for (size_t i = missing; i < folders.size(); ++i)
            if (failure.message.find(folders[i]) != std::string::npos)
                named = folders[i];
        raise("RSYNC_MKDIR", LOG_ERROR,
            "The remote folder '" + escapeName(start + named) + "' can't be created: " + failure.message);
    }
    for (size_t i = missing; i < folders.size(); ++i)
        RSYNC_LOG(LOG_INFO, "RSYNC_MKDIR") << "Created the remote folder '" << escapeName(start + folders[i]) << "'";
    return true;
}

// One call of uploadList: sending the list (while the walk goes on), answering the server's
// requests in both phases, the closing rounds, and collecting what the server deleted.
class Client::UploadRun {
public:
    UploadRun(Client& client, const std::string& localRoot, EntryList& list)
        : client(client)
        , localRoot(localRoot)
        , list(list)
    {
    }
    UploadRun(const UploadRun&) = delete;
    UploadRun& operator=(const UploadRun&) = delete;

    int run(const char* remotePath, TreeScan* walk);

private:
    void resetCounters();
    void sendList(TreeScan* walk);
    void sendNewEntries();
    // With incremental recursion: the root's list, the further lists as the walk goes and the
    // server's requests in between, until the server has finished with the last list.
    void sendFirstList(TreeScan& walk);
    void sendListsAhead(TreeScan& walk);
    void sendNextList(TreeScan& walk);
    void answerFirstPhase(TreeScan& walk);
    void finishOldestList();
    // The next index from the server: a request for an entry it holds, or -1.
    int readRequestIndex();
    FileEntry entryAt(int index) const;
    int ioErrorOf(const TreeScan& walk) const { return walk.failures().empty() ? 0 : kIoErrorGeneral; }
    void answerRequests(int phase);
    void answerRequest(int index, int phase);
    void skip(int from, int to);
    void closeSession();
    void collectDeletions();
    void logTotals() const;
    // A dry run's request: the server's item flags describe what it would do, and no data follows.
    void previewRequest(int index);
    // A deletion the server's dry run reported (it tells the name only).
    void noteDeletion(const std::string& name);

    Client& client;
    const std::string& localRoot;
    EntryList& list;
    // With incremental recursion: the lists the server has not finished with.
    SentFileLists lists;
    bool allListsSent = false;
    size_t sent = 0; // entries of `list` on the wire
    int listSize = 0; // once the list is complete
    int count = 0; // files sent
    int last = -1; // the highest index answered in this phase
};

int Client::UploadRun::run(const char* remotePath, TreeScan* walk)
{
    resetCounters();
    // The offer holds for this session only.
    try {
        client.startSession(remotePath, false, true, client.deleteMode);
    } catch (...) {
        client.offersIncremental = false;
        throw;
    }
    client.offersIncremental = false;
    if (client.incremental) {
        sendFirstList(*walk);
        answerFirstPhase(*walk);
        answerRequests(1);
    } else {
        sendList(walk);
        for (int phase = 0; phase < 2; ++phase)
            answerRequests(phase);
    }
    closeSession();
    if (client.deleteMode)
        collectDeletions();
    logTotals();
    if (!client.readFailures.empty())
        raise("RSYNC_PARTIAL", LOG_ERROR,
            describeReadFailures(client.readFailures, client.deleteMode && client.deletedFiles.empty()));
    client.io->finish();
    return count;
}

void Client::UploadRun::resetCounters()
{
    client.totalBytes->store(0, std::memory_order_relaxed);
    client.physicalBytes->store(0, std::memory_order_relaxed);
    client.logicalBytes->store(0, std::memory_order_relaxed);
    client.skippedBytes->store(0, std::memory_order_relaxed);
}

void Client::UploadRun::sendNewEntries()
{
    for (; sent < list.size(); ++sent) {
        client.sendFileEntry(list.at(sent), sent == 0);
        client.totalBytes->fetch_add(static_cast<int64_t>(list.fileSize(sent)), std::memory_order_relaxed);
    }
}

void Client::UploadRun::sendList(TreeScan* walk)
{
    Stream& stream = *client.stream;
    sendNewEntries();
    while (walk && walk->next()) {
        stream.checkCancel();
        sendNewEntries();
        // The server reads the list as it comes; a few folders' worth at a time keeps it busy
        // without a frame per folder.
        if (stream.pendingOutput() >= kListFlushBytes)
            stream.flush();
    }
    if (client.statusOutport.target)
        client.statusOutport("Upload starting...");
    if (walk)
        client.readFailures.insert(client.readFailures.end(), walk->failures().begin(), walk->failures().end());
    client.sendEndOfList(client.readFailures.empty() ? 0 : kIoErrorGeneral);
    listSize = static_cast<int>(list.size());
}

void Client::UploadRun::sendFirstList(TreeScan& walk)
{
    // `list` holds the root and its files; its folders complete it.
    walk.addRootFolders();
    sendNewEntries();
    client.sendEndOfList(ioErrorOf(walk));
    const FileEntry root = list.at(0);
    auto folder = std::make_unique<FileEntry>(root.name, true, 0, root.mtime, root.mode);
    lists.add(std::move(folder), std::move(list));
    if (client.statusOutport.target)
        client.statusOutport("Upload starting...");
}

// The server may need further lists before it asks for anything (a folder of folders), so lists
// go out before every wait for its next index: enough to keep it busy, and more while it has
// sent nothing, within a bound that keeps memory flat when the server falls behind.
void Client::UploadRun::sendListsAhead(TreeScan& walk)
{
    Stream& stream = *client.stream;
    while (!allListsSent) {
        if (lists.weight() >= kListsAhead) {
            if (lists.weight() >= kMostListsAhead || stream.waitForData(0))
                return;
            // The server may be waiting for answers still pending here.
            if (stream.pendingOutput() > 0)
                stream.flush();
        }
        sendNextList(walk);
    }
}

void Client::UploadRun::sendNextList(TreeScan& walk)
{
    client.stream->checkCancel();
    EntryList entries;
    int number = 0;
    std::unique_ptr<FileEntry> folder = walk.nextFolder(entries, number);
    if (!folder) {
        client.writeIndex(kEndOfLists);
        allListsSent = true;
        client.readFailures.insert(client.readFailures.end(), walk.failures().begin(), walk.failures().end());
        return;
    }
    client.writeIndex(kFolderListBase - number);
    for (size_t i = 0; i < entries.size(); ++i) {
        client.sendFileEntry(entries.at(i), false);
        client.totalBytes->fetch_add(static_cast<int64_t>(entries.fileSize(i)), std::memory_order_relaxed);
    }
    // A folder that could not be read whole is reported before its list ends: the server
    // deletes in a folder once it has its list, and must not in this one or any after it.
    client.sendEndOfList(ioErrorOf(walk));
    lists.add(std::move(folder), std::move(entries));
}

// The server finishes the lists in order, each with -1, and answers it with -1; the one that
// finishes the last list also ends the phase.
void Client::UploadRun::answerFirstPhase(TreeScan& walk)
{
    for (;;) {
        sendListsAhead(walk);
        const int index = readRequestIndex();
        if (index != -1) {
            answerRequest(index, 0);
            continue;
        }
        if (lists.count() == 1 && !allListsSent)
            raise("RSYNC_INDEX", LOG_FATAL,
                "The server finished the file list of a folder before it had the lists that follow; it does not "
                "speak the protocol as agreed");
        finishOldestList();
        if (lists.empty())
            break;
        client.writeIndex(-1);
    }
    client.writeIndex(-1);
    client.stream->flush();
}

void Client::UploadRun::finishOldestList()
{
    const SentFileLists::List& oldest = lists.oldest();
    skip(std::max(last + 1, oldest.first - 1), oldest.end());
    last = std::max(last, oldest.end() - 1);
    lists.releaseOldest();
}

int Client::UploadRun::readRequestIndex()
{
    if (!client.incremental)
        return client.readValidIndex(listSize);
    const int index = client.readIndex();
    if (index == -1 || lists.find(index))
        return index;
    if (lists.isReleased(index))
        raise("RSYNC_INDEX", LOG_FATAL,
            "Received the index " + std::to_string(index) + " of a file list the server had already finished");
    raise("RSYNC_INDEX", LOG_FATAL, "Received an index outside the file lists in use: " + std::to_string(index));
}

FileEntry Client::UploadRun::entryAt(int index) const
{
    if (!client.incremental)
        return list.at(static_cast<size_t>(index));
    return SentFileLists::entryAt(*lists.find(index), index);
}

// Sizes of entries [from, to) go to skipped: the ones the server passed over.
void Client::UploadRun::skip(int from, int to)
{
    for (int i = std::max(from, 0); i < to; ++i) {
        if (!client.incremental) {
            client.skippedBytes->fetch_add(
                static_cast<int64_t>(list.fileSize(static_cast<size_t>(i))), std::memory_order_relaxed);
        } else if (const SentFileLists::List* holder = lists.find(i); holder && i >= holder->first) {
            client.skippedBytes->fetch_add(
                static_cast<int64_t>(holder->entries.fileSize(static_cast<size_t>(i - holder->first))),
                std::memory_order_relaxed);
        }
    }
}

void Client::UploadRun::answerRequests(int phase)
{
    for (;;) {
        int index = readRequestIndex();
        if (index == -1)
            break;
        answerRequest(index, phase);
    }
    client.writeIndex(-1);
    client.stream->flush();
    skip(last + 1, listSize);
    last = listSize;
}

void Client::UploadRun::answerRequest(int index, int phase)
{
    Stream& stream = *client.stream;
    const FileEntry entry = entryAt(index);
    if (client.previewing) {
        previewRequest(index);
        return;
    }
    if (phase == 1) {
        RSYNC_LOG(LOG_INFO, "RSYNC_RETRY") << "Attempting to upload '" << escapeName(entry.name) << "' again";
        client.logicalBytes->fetch_sub(static_cast<int64_t>(entry.size), std::memory_order_relaxed);
    }
    skip(last + 1, index);
    stream.checkCancel();
    // The mode tests look at single bits, and a link passes the one for regular files.
    if (entry.isRegular() && !entry.isSymlink()) {
        std::string path = joinPath(localRoot, entry.localName());
        if (client.sendFile(index, entry.name, path)) {
            ++count;
            client.updatedFiles.push_back(std::move(path));
        }
    } else {
        // Only regular files have data to send; reading a link or a device would hand the
        // server whatever lies behind it, outside the folder.
        Request request = readItemFlags(stream);
        if (request.wantsData())
            raise("RSYNC_SENDFILE", LOG_FATAL,
                "The server asked for the data of '" + escapeName(entry.name) + "', which is not a regular file");
        echoRequest(client, stream, index, request);
    }
    last = std::max(last, index);
}

// Two closing rounds, each echoed, except the final -1: that is the server's goodbye, and a
// server at protocol 29 or 30 exits without reading an answer. An answer left unread there
// makes its kernel reset the connection, and the server can fail its own exit over it.
void Client::UploadRun::closeSession()
{
    Stream& stream = *client.stream;
    for (int round = 0; round < 2; ++round) {
        int index = readRequestIndex();
        if (round == 1 && index == -1)
            break;
        client.writeIndex(index);
        if (index != -1)
            stream.writeShort(stream.readShort());
        stream.flush();
    }
}

void Client::UploadRun::previewRequest(int index)
{
    Stream& stream = *client.stream;
    const Request request = readItemFlags(stream);
    echoRequest(client, stream, index, request);
    last = std::max(last, index);
    const FileEntry entry = entryAt(index);
    // The root is the synced folder itself (an upload of one file has none); a folder or link
    // that is there already and differs only in its time or permissions is no change a user
    // looks for.
    const bool isNew = request.flags & kItemIsNew;
    if (entry.name == "./" || !(request.wantsData() || isNew || (entry.isSymlink() && (request.flags & kItemChanged))))
        return;
    PreviewItem item;
    item.path = entry.name;
    item.action = PreviewAction::Upload;
    item.isDir = entry.isDirectory();
    item.replaces = !isNew;
    item.size = item.isDir ? 0 : static_cast<int64_t>(entry.size);
    item.mtime = entry.mtime;
    ++client.previewed;
    if (client.previewItemOutport.target)
        client.previewItemOutport(item);
}

void Client::UploadRun::noteDeletion(const std::string& name)
{
    PreviewItem item;
    item.path = name;
    item.action = PreviewAction::Delete;
    item.isDir = !name.empty() && name.back() == '/';
    client.previewDeletions.push_back(std::move(item));
}

void Client::UploadRun::collectDeletions()
{
    for (std::string name : client.stream->getDeletedNames()) {
        // The server marks a deleted folder with a NUL after its name; the engine's names of
        // folders end with "/".
        if (!name.empty() && name.back() == '\0') {
            while (!name.empty() && name.back() == '\0')
                name.pop_back();
            name += '/';
        }
        if (client.previewing) {
            noteDeletion(name);
            continue;
        }
        // "RSYN_DELETE" (sic): the category users filter the log by; do not correct it.
        RSYNC_LOG(LOG_INFO, "RSYN_DELETE") << "Deleted " << escapeName(name) << " remotely";
        client.deletedFiles.push_back(std::move(name));
    }
}

void Client::UploadRun::logTotals() const
{
    constexpr auto relaxed = std::memory_order_relaxed;
    RSYNC_LOG(LOG_DEBUG, "RSYNC_UPLOAD") << "Uploaded " << count << " files; "
                                         << "total " << client.totalBytes->load(relaxed) << " bytes, skipped "
                                         << client.skippedBytes->load(relaxed) << " bytes, sent "
                                         << client.logicalBytes->load(relaxed) << "/"
                                         << client.physicalBytes->load(relaxed) << " bytes";
}

int Client::uploadList(const std::string& localRoot, const char* remotePath, EntryList& list, TreeScan* walk)
{
    return UploadRun(*this, localRoot, list).run(remotePath, walk);
}

bool Client::sendFile(int index, const std::string& name, const std::string& localPath)
{
    if (!quiet) {
        RSYNC_LOG(LOG_DEBUG, "RSYNC_UPLOAD") << "Uploading " << escapeName(name);
    }

    Request request = readItemFlags(*stream);
    if (!request.wantsData()) {
        echoRequest(*this, *stream, index, request);
        return false;
    }
    const SumHeader header = readSumHeader(*stream, name, kRequestLimits, checksumLength(checksum));
    FileDigest digest(checksum, checksumSeed);

    LocalFile file;
    const bool fromOutport = readOutport.target != nullptr;
    errno = 0;
    if (!fromOutport && !openForSending(localPath, file)) {
        const int error = errno;
        discardBlockSums(*stream, header);
        // The server counts the file as on its way until it is told otherwise; with lists per
        // folder it would wait for it before it finishes the folder's list.
        stream->writeMessageInt(kMessageNoSend, index);
        if (error == 0 || error == ENOENT) {
            // Gone or no longer a file since it was listed: nothing to send, nothing lost.
            RSYNC_LOG(LOG_INFO, "RSYNC_UPLOAD") << "Ignore '" << escapeName(name) << "' due to open error";
            return false;
        }
        // The server keeps its copy (the name was listed), and the run ends as incomplete.
        RSYNC_LOG(LOG_WARNING, "RSYNC_UPLOAD")
            << "Can't read '" << escapeName(localPath) << "' (" << std::strerror(error) << "); not uploaded";
        readFailures.push_back(localPath);
        return false;
    }
    DataSource source = fromOutport ? DataSource(readOutport, index) : DataSource(file);

    echoRequest(*this, *stream, index, request);
    stream->writeInt(header.count);
    stream->writeInt(header.blockLength);
    stream->writeInt(header.strongLength);
    stream->writeInt(header.remainder);

    TokenWriter tokens(*stream, physicalBytes, logicalBytes);
    if (header.count == 0) {
        for (;;) {
            stream->checkCancel();
            int n = source.fill(data.get(), dataCapacity);
            if (n <= 0)
                break;
            digest.update(data.get(), static_cast<size_t>(n));
            tokens.literal(data.get(), n);
        }
    } else {
        const int chunkSize = 2 * header.blockLength;
        ensureBuffer(chunkSize + std::max(chunkSize, kReadAhead));
        readBlockSums(*stream, header, sums, sumCapacity, hashTable.get());
        Chunk chunk(data.get(), dataCapacity, source, digest, *stream);
        DeltaSearch search { header, sums.get(), hashTable.get(), checksum, checksumSeed, chunk, tokens };
        search.run();
    }

    unsigned char fileDigest[kMaxDigestLength];
    digest.final(fileDigest);
    const int digestLength = checksumLength(checksum);
    tokens.finish(fileDigest, digestLength);
    if (!quiet) {
        RSYNC_LOG(LOG_INFO, "RSYNC_UPLOAD") << "Uploaded " << escapeName(name) << " (" << tokens.fileLogical << "/"
                                            << (tokens.fileTokenBytes + digestLength) << ")";
    }
    return true;
}

} // namespace rsync
