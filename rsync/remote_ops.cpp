// Operations that use the protocol for something other than moving file data: listing one
// remote directory, listing a backup's snapshots and one file's copies in them, deleting a remote
// directory tree and creating a remote symbolic link.
#include "rsync/clock.h"
#include "rsync/file_system.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

namespace rsync {

namespace {

constexpr uint32_t kBareDirectoryMode = 040000;
constexpr uint32_t kSymlinkMode = 0120644;
// A listing's closing: the server's sender phases, and how long it waits for each echo.
constexpr int kSenderPhases = 3;
constexpr int kEchoWaitMillis = 5000;
// The shape of a snapshot folder's name (isSnapshotName) as a filter pattern.
constexpr const char* kSnapshotPattern = "[0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]-[0-9][0-9]";

// Sets a member for the life of the scope and puts the old value back, also on an exception.
template <typename T> class ValueOverride {
public:
    ValueOverride(T& value, T replacement)
        : value(value)
        , saved(std::move(value))
    {
        value = std::move(replacement);
    }
    ValueOverride(const ValueOverride&) = delete;
    ValueOverride& operator=(const ValueOverride&) = delete;
    ~ValueOverride() { value = std::move(saved); }

private:
    T& value;
    T saved;
};
using FlagOverride = ValueOverride<bool>;

// A folder as the server's sender takes it to list its contents: "/"-ended, "./" for the top.
std::string folderForListing(const char* path)
{
    std::string folder = path ? path : "";
    if (folder.empty())
        return "./";
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

// `name` for a filter pattern that holds wildcards: every character the server's matcher would
// take as one is escaped, so that the name matches only itself.
std::string escapedForPattern(const std::string& name)
{
    std::string escaped;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The rules that admit "<snapshot>/<relativePath>" and the folders on the way, and nothing else.
std::vector<std::string> versionRules(const std::string& relativePath)
{
    const std::string top = std::string("/") + kSnapshotPattern;
    std::vector<std::string> rules { "+ " + top + "/" };
    const std::string escaped = escapedForPattern(relativePath);
    for (size_t slash = escaped.find('/'); slash != std::string::npos; slash = escaped.find('/', slash + 1))
        rules.push_back("+ " + top + "/" + escaped.substr(0, slash) + "/");
    rules.push_back("+ " + top + "/" + escaped);
    rules.push_back("- *");
    return rules;
}

// Where a "latest" link with `target` points among `names`: the target's last component when it
// names one of them (the program writes the bare name; other tools may write a path).
std::optional<std::string> latestAmong(const std::vector<std::string>& names, std::string target)
{
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    std::string name = baseName(target);
    if (std::find(names.begin(), names.end(), name) == names.end())
        return std::nullopt;
    return name;
}

} // namespace

bool Client::listRemoteDirectory(const char* remotePath)
{
    startSession(remotePath, true, false, false);

    // Names are reported as received: "." for the directory itself, no trailing "/" on
    // directories. Nothing is written locally from this list, so names are not checked here.
    FileList entries;
    const ReceivedList list = readFileList(
        [&entries](FileEntry& entry) {
            if (entry.isDirectory() && entry.name.size() > 1)
                entry.name.pop_back();
            entries.push_back(std::make_unique<FileEntry>(std::move(entry)));
        },
        false);
    std::sort(entries.begin(), entries.end(),
        [](const auto& a, const auto& b) { return listingOrderLess(a.get(), b.get()); });

    auto report = [this](const FileEntry& entry) {
        entryOutport(entry.name.c_str(), entry.isDirectory(), static_cast<long long>(entry.size),
            static_cast<long long>(entry.mtime), entry.linkTarget ? entry.linkTarget->c_str() : nullptr);
    };
    for (const auto& entry : entries)
        if (entry->isDirectory())
            report(*entry);
    for (const auto& entry : entries)
        if (!entry->isDirectory())
            report(*entry);

    if (list.ioError != 0 || stream->remoteIoError() != 0) {
        RSYNC_LOG(LOG_WARNING, "RSYNC_IOERROR")
            << "The server could not read everything in '" << escapeName(remotePath ? remotePath : "")
            << "'; the listing may be incomplete";
    }

    // The server's sender ends three phases, echoing the end of each, and then reads a goodbye.
    // Stopping earlier makes it fail its exit, and that would hide a real failure behind it (a
    // folder it could not enter), which finish() reports with the server's own words.
    for (int i = 0; i < kSenderPhases; ++i)
        writeIndex(-1);
    stream->flush();
    for (int i = 0; i < kSenderPhases && stream->waitForData(kEchoWaitMillis); ++i)
        readIndex();
    writeIndex(-1);
    stream->flush();
    io->finish();
    return true;
}

SnapshotList Client::listSnapshots(const char* backupRoot)
{
    startSession(folderForListing(backupRoot).c_str(), true, false, false);
    SnapshotList snapshots;
    std::optional<std::string> latestTarget;
    readFileList([&](FileEntry& entry) {
        if (entry.isSymlink() && entry.linkTarget) {
            if (entry.name == "latest")
                latestTarget = *entry.linkTarget;
            else if (std::optional<std::string> pinned = pinnedSnapshot(entry.name, *entry.linkTarget))
                snapshots.pinned.push_back(std::move(*pinned));
        }
        if (!entry.isDirectory())
            return;
        entry.name.pop_back();
        if (isSnapshotName(entry.name))
            snapshots.names.push_back(std::move(entry.name));
    });
    closeSenderSession(0);
    io->finish();

    // Snapshot names sort in time order.
    std::sort(snapshots.names.begin(), snapshots.names.end(), std::greater<>());
    std::sort(snapshots.pinned.begin(), snapshots.pinned.end());
    if (latestTarget)
        snapshots.latest = latestAmong(snapshots.names, *latestTarget);
    return snapshots;
}

std::vector<SnapshotCopy> Client::listVersions(const char* backupRoot, const std::string& relativePath)
{
    if (const char* reason = unsafeNameReason(relativePath, false))
        raise("RSYNC_PATH", LOG_ERROR,
            "Can't look for versions of '" + escapeName(relativePath) + "': " + reason
                + "; give the path relative to the backed-up folder, such as docs/a.txt");

    // The server walks only the folders the rules admit, so one listing covers every snapshot at
    // the cost of the path's depth in each.
    {
        ValueOverride<std::optional<std::vector<std::string>>> onlyThePath(
            filterRulesOverride, versionRules(relativePath));
        startSession(folderForListing(backupRoot).c_str(), true, true, false);
    }

    // Only what was asked for is reported, whatever else the server lists.
    std::vector<SnapshotCopy> copies;
    std::set<std::string> seen;
    readFileList([&](FileEntry& entry) {
        const size_t slash = entry.name.find('/');
        if (!entry.isRegular() || slash == std::string::npos
            || entry.name.compare(slash + 1, std::string::npos, relativePath) != 0)
            return;
        std::string snapshot = entry.name.substr(0, slash);
        if (isSnapshotName(snapshot) && seen.insert(snapshot).second)
            copies.push_back({ std::move(snapshot), static_cast<int64_t>(entry.size), entry.mtime });
    });
    closeSenderSession(0);
    io->finish();
    return copies;
}

void Client::deleteRemoteDirectory(const char* remoteDir)
{
    std::string path = remoteDir;
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    std::string parent = parentPath(path);
    std::string name = baseName(path);

    // The server, deleting as receiver, expects exactly the filter list below; the session must
    // not send the client's own first.
    {
        FlagOverride noFilterList(deleteMode, false);
        startSession(parent.c_str(), false, false, true);
    }

    // Only the doomed directory and what lies below it are open to deletion.
    sendRule("+ /" + name);
    sendRule("+ /" + name + "/");
    sendRule("+ /" + name + "/**");
    sendRule("- *");
    stream->writeInt(0);
    stream->flush();

    // An empty transfer of the parent: the server deletes what the rules admit.
    FileEntry root("./", true, 0, Clock::system().nowSeconds(), kBareDirectoryMode);
    sendFileEntry(root, true);
    sendEndOfList();

    for (int round = 0; round < 4; ++round) {
        int index = readIndex();
        writeIndex(index);
        if (index != -1)
            stream->writeShort(stream->readShort());
        stream->flush();
    }
}

void Client::createRemoteSymlink(const char* linkPath, const char* target)
{
    std::string path = linkPath;
    std::string parent = parentPath(path);
    std::string name = baseName(path);

    {
        FlagOverride noFilterList(deleteMode, false);
        startSession(parent.c_str(), false, false, false);
    }

    FileEntry link(name, false, 0, Clock::system().nowSeconds(), kSymlinkMode);
    link.setLinkTarget(target);
    sendFileEntry(link, false);
    sendEndOfList();

    io->flushInput();

    // The server creates the link itself and asks for no data; each round is ended at once.
    for (int round = 0; round < 4; ++round) {
        readIndex();
        writeIndex(-1);
        stream->flush();
    }
}

void Client::setSnapshotPinned(const char* backupRoot, const std::string& snapshot, bool pinned)
{
    // Only a snapshot's own name reaches the server's filter rules and link names.
    if (!isSnapshotName(snapshot))
        raise("RSYNC_PATH", LOG_ERROR,
            "'" + escapeName(snapshot) + "' is not a snapshot folder's name; snapshots are named like 2024-1209-18");
    // The top of a daemon's module is "./": the link's parent must be a folder the server can name.
    std::string root = backupRoot != nullptr && *backupRoot != '\0' ? backupRoot : "./";
    if (root.back() != '/')
        root += '/';
    const std::string link = root + pinLinkName(snapshot);
    if (pinned)
        createRemoteSymlink(link.c_str(), snapshot.c_str());
    else
        deleteRemoteDirectory(link.c_str());
}

} // namespace rsync
