// The file-list codec of protocols 29 and 30 (with one-byte or varint flags), the end-of-list
// marker and file indices.
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"

#include <algorithm>

namespace rsync {

namespace {

constexpr uint32_t kTopDir = 0x01;
constexpr uint32_t kSameMode = 0x02;
constexpr uint32_t kExtendedFlags = 0x04;
constexpr uint32_t kSameOwner = 0x08;
constexpr uint32_t kSameGroup = 0x10;
constexpr uint32_t kSamePrefix = 0x20;
constexpr uint32_t kLongName = 0x40;
constexpr uint32_t kSameTime = 0x80;
constexpr uint32_t kErrorMarker = 0x1000;

// Longest name suffix and link target accepted from the server (Linux PATH_MAX). The
// one-byte prefix adds at most 255 more bytes to a name.
constexpr int kMaxSuffixLength = 4096;
constexpr int kMaxLinkTargetLength = 4096;

// Reads `length` bytes into `out`, at most `piece` bytes per stream read.
void readInPieces(Stream& stream, std::string& out, int length, int piece)
{
    out.resize(static_cast<size_t>(length));
    for (int done = 0; done < length;) {
        int n = std::min(piece, length - done);
        stream.read(out.data() + done, n);
        done += n;
    }
}

} // namespace

int Client::readLength(const char* what, int limit)
{
    int32_t length = protocol >= 30 ? stream->readVarint() : stream->readInt();
    if (length < 0 || length > limit)
        raise("RSYNC_FILELIST", LOG_FATAL,
            std::string("Invalid ") + what + " length in the file list: " + std::to_string(length));
    return length;
}

bool Client::receiveFileEntry(
    std::string& name, bool& isDir, int64_t& size, int64_t& mtime, uint32_t& mode, std::string& linkTarget)
{
    uint32_t flags;
    if (varintFlags) {
        // All flags in one varint; 0 ends the list, followed by the sender's I/O-error value.
        flags = static_cast<uint32_t>(stream->readVarint());
        if (flags == 0) {
            endOfListError = stream->readVarint();
            return false;
        }
    } else {
        flags = stream->readByte();
        if (flags == 0)
            return false;
    }

    if (!varintFlags && (flags & kExtendedFlags)) {
        flags |= static_cast<uint32_t>(stream->readByte()) << 8;
        if (flags & kErrorMarker) {
            int32_t code = stream->readInt();
            // The rest of the entry cannot be trusted, so the list ends here whatever the log
            // receiver does with the report.
            raise("RSYNC_ENDLIST", LOG_ERROR, "remote rsync encountered a file list error: " + std::to_string(code));
        }
    }

    size_t prefixLength = (flags & kSamePrefix) ? stream->readByte() : 0;
    int suffixLength = (flags & kLongName) ? readLength("file name suffix", kMaxSuffixLength) : stream->readByte();

    std::string fullName = lastName.substr(0, std::min(prefixLength, lastName.size()));
    std::string suffix;
    readInPieces(*stream, suffix, suffixLength, 256);
    fullName += suffix;

    int64_t fileSize = protocol >= 30 ? stream->readVarlong(3) : stream->readLong();
    int64_t fileTime = lastMtime;
    if (!(flags & kSameTime))
        fileTime = protocol >= 30 ? stream->readVarlong(4) : static_cast<int64_t>(stream->readInt());
    uint32_t fileMode = (flags & kSameMode) ? lastMode : static_cast<uint32_t>(stream->readInt());

    if (isSymlinkMode(fileMode)) {
        int targetLength = readLength("link target", kMaxLinkTargetLength);
        readInPieces(*stream, linkTarget, targetLength, 1024);
    }

    name = fullName;
    isDir = isDirectoryMode(fileMode);
    size = fileSize;
    mtime = fileTime;
    mode = fileMode;

    lastName = std::move(fullName);
    lastMode = fileMode;
    lastMtime = fileTime;
    return true;
}

void Client::sendFileEntry(const FileEntry& entry, bool topDir)
{
    uint32_t flags = kSameOwner | kSameGroup;
    if (entry.mtime == lastMtime)
        flags |= kSameTime;
    if (entry.mode == lastMode)
        flags |= kSameMode;
    if (topDir)
        flags |= kTopDir;

    const std::string& name = entry.name;
    size_t limit = std::min<size_t>({ 255, lastName.size(), name.size() });
    size_t prefix = 0;
    while (prefix < limit && name[prefix] == lastName[prefix])
        ++prefix;
    size_t suffix = name.size() - prefix;

    if (prefix > 0)
        flags |= kSamePrefix;
    if (suffix > 255)
        flags |= kLongName;

    if (varintFlags) {
        stream->writeVarint(static_cast<int32_t>(flags));
    } else if (flags & 0xFF00) {
        flags |= kExtendedFlags;
        stream->writeShort(static_cast<uint16_t>(flags));
    } else {
        stream->writeByte(static_cast<uint8_t>(flags));
    }

    if (flags & kSamePrefix)
        stream->writeByte(static_cast<uint8_t>(prefix));
    if (!(flags & kLongName))
        stream->writeByte(static_cast<uint8_t>(suffix));
    else if (protocol >= 30)
        stream->writeVarint(static_cast<int32_t>(suffix));
    else
        stream->writeInt(static_cast<int32_t>(suffix));
    stream->write(name.data() + prefix, static_cast<int>(suffix));

    if (protocol >= 30)
        stream->writeVarlong(static_cast<int64_t>(entry.size), 3);
    else
        stream->writeLong(static_cast<int64_t>(entry.size));

    if (!(flags & kSameTime)) {
        if (protocol >= 30)
            stream->writeVarlong(entry.mtime, 4);
        else
            // A protocol 29 peer reads the time as one 32-bit integer; the wider long form
            // would take it out of step for times before 1970 or after 2038.
            stream->writeInt(static_cast<int32_t>(entry.mtime));
    }

    if (!(flags & kSameMode))
        stream->writeInt(static_cast<int32_t>(entry.mode));

    if (entry.isSymlink()) {
        int length = entry.linkTarget ? static_cast<int>(entry.linkTarget->size()) : 0;
        if (protocol >= 30)
            stream->writeVarint(length);
        else
            stream->writeInt(length);
        if (length > 0)
            stream->write(entry.linkTarget->data(), length);
    }

    lastName = name;
    lastMode = entry.mode;
    lastMtime = entry.mtime;
}

void Client::sendEndOfList(int ioError)
{
    // A list that left something out must keep the server from deleting on its strength: protocol
    // 29 says so in the word after the list, protocol 30 with an I/O-error message, which must
    // come before the end of the list: the server decides on deletion as soon as it has the list.
    // With varint flags the end marker carries the value itself as well.
    if (ioError != 0 && protocol >= 30)
        stream->writeMessageInt(Stream::kMessageIoError, ioError);
    if (varintFlags) {
        stream->writeVarint(0);
        stream->writeVarint(ioError);
    } else {
        stream->writeByte(0);
    }
    if (protocol < 30)
        stream->writeInt(ioError);
    stream->flush();
}

int Client::readEndOfListExtra()
{
    if (varintFlags)
        return endOfListError;
    return protocol < 30 ? stream->readInt() : 0;
}

Client::ReceivedList Client::readFileList(
    const std::function<void(FileEntry&)>& take, bool checkNames, bool firstMayBeRoot)
{
    ReceivedList list;
    std::string name;
    std::string linkTarget;
    bool isDir = false;
    int64_t size = 0;
    int64_t mtime = 0;
    uint32_t mode = 0;
    while (receiveFileEntry(name, isDir, size, mtime, mode, linkTarget)) {
        if (checkNames)
            checkReceivedName(name, firstMayBeRoot && list.entries == 0);
        ++list.entries;
        FileEntry entry(name, isDir, static_cast<uint64_t>(size), mtime, mode);
        if (entry.isSymlink())
            entry.setLinkTarget(linkTarget);
        entry.applyDirectoryNameRule();
        take(entry);
    }
    list.ioError = readEndOfListExtra();
    return list;
}

int Client::readIndex()
{
    return protocol >= 30 ? stream->readIndex() : stream->readInt();
}

void Client::writeIndex(int index)
{
    if (protocol >= 30)
        stream->writeIndex(index);
    else
        stream->writeInt(index);
}

int Client::readValidIndex(int listSize)
{
    int index = readIndex();
    if (index != -1 && (index < 0 || index >= listSize))
        raise("RSYNC_INDEX", LOG_FATAL, "Received an out-of-bound index: " + std::to_string(index));
    return index;
}

} // namespace rsync
