// Operations that use the protocol for something other than moving file data: listing one
// remote directory, deleting a remote directory tree and creating a remote symbolic link.
#include "rsync/clock.h"
#include "rsync/file_system.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"

#include <algorithm>

namespace rsync {

namespace {

constexpr uint32_t kBareDirectoryMode = 040000;
constexpr uint32_t kSymlinkMode = 0120644;
// A listing's closing: the server's sender phases, and how long it waits for each echo.
constexpr int kSenderPhases = 3;
constexpr int kEchoWaitMillis = 5000;

// Sets a flag for the life of the scope and puts the old value back, also on an exception.
class FlagOverride {
public:
    FlagOverride(bool& flag, bool value)
        : flag(flag)
        , saved(flag)
    {
        flag = value;
    }
    FlagOverride(const FlagOverride&) = delete;
    FlagOverride& operator=(const FlagOverride&) = delete;
    ~FlagOverride() { flag = saved; }

private:
    bool& flag;
    bool saved;
};

} // namespace

bool Client::listRemoteDirectory(const char* remotePath)
{
    startSession(remotePath, true, false, false);

    // Names are kept as received: "." for the directory itself, no trailing "/" on directories.
    FileList entries;
    std::string name;
    std::string linkTarget;
    bool isDir = false;
    int64_t size = 0;
    int64_t mtime = 0;
    uint32_t mode = 0;
    while (receiveFileEntry(name, isDir, size, mtime, mode, linkTarget)) {
        auto entry = std::make_unique<FileEntry>(name, isDir, static_cast<uint64_t>(size), mtime, mode);
        if (entry->isSymlink())
            entry->setLinkTarget(linkTarget);
        entries.push_back(std::move(entry));
    }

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

    if (readEndOfListExtra() != 0 || stream->remoteIoError() != 0) {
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

} // namespace rsync
