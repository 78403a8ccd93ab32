#include "rsync/stream.h"

#include "rsync/local_guard.h"
#include "rsync/log.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace rsync {

namespace {

constexpr int kHeaderSize = Stream::kFrameHeaderSize;
constexpr uint32_t kDataTag = 7;
constexpr uint32_t kMaxFrameLength = 0xFFFFFF;
constexpr int kPayloadPiece = 1024;
constexpr int kRateWindowSeconds = 5;
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int kMaxRateSleepMillis = 1000;

// Message codes (tag - 7) the server interleaves with data.
enum : uint32_t {
    kMsgData = 0,
    kMsgErrorXfer = 1,
    kMsgInfo = 2,
    kMsgError = 3,
    kMsgWarning = 4,
    kMsgIoError = 22,
    kMsgNoop = 42,
    kMsgSuccess = 100,
    kMsgDeleted = 101,
    kMsgNoSend = 102,
};

bool isKnownMessage(uint32_t code)
{
    switch (code) {
    case kMsgErrorXfer:
    case kMsgInfo:
    case kMsgError:
    case kMsgWarning:
    case kMsgIoError:
    case kMsgNoop:
    case kMsgSuccess:
    case kMsgDeleted:
    case kMsgNoSend:
        return true;
    default:
        return false;
    }
}

uint64_t decodeLittleEndian(const unsigned char* bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

void encodeLittleEndian(uint64_t value, unsigned char* bytes, int count)
{
    for (int i = 0; i < count; ++i, value >>= 8)
        bytes[i] = static_cast<unsigned char>(value);
}

std::string hexBytes(const unsigned char* bytes, int count)
{
    std::string text;
    char digits[3];
    for (int i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

// The variable-length form shared by varints (minBytes 1) and varlongs: at least `minBytes` bytes
// of the value after a first byte whose leading one bits count the bytes beyond them. Returns the
// length written to `out`.
int encodeVarBytes(uint64_t value, int minBytes, unsigned char out[9])
{
    // bytes[1..8] are the value's bytes, so the indices match the wire description.
    unsigned char bytes[9];
    encodeLittleEndian(value, bytes + 1, 8);
    int count = 8;
    while (count > minBytes && bytes[count] == 0)
        --count;
    unsigned bit = 1u << (7 - count + minBytes);

    if (bytes[count] >= bit) {
        // The top byte does not fit beside the length bits: it goes out as a byte of its own.
        out[0] = static_cast<unsigned char>(~(bit - 1));
        std::memcpy(out + 1, bytes + 1, count);
        return count + 1;
    }
    // The top byte shares the first byte with the length bits; for one byte that is the value
    // alone.
    out[0] = static_cast<unsigned char>(bytes[count] | ~(2 * bit - 1));
    std::memcpy(out + 1, bytes + 1, count - 1);
    return count;
}

// The first byte of a varint/varlong announces the extra bytes by its leading one bits. As on the
// wire, at most 6 count: the top 6 bits of the byte select the length.
int extraByteCount(unsigned char first)
{
    return std::min(std::countl_one(first), 6);
}

} // namespace

Stream::Stream(IO* io, std::atomic<int>* cancelFlag)
    : io(io)
    , cancelFlag(cancelFlag)
    , clock(&Clock::system())
    , outBuffer(new char[kHeaderSize + kInitialBufferSize])
    , inBuffer(new char[kInitialBufferSize])
    , rawBuffer(new char[kReceiveChunk])
{
}

Stream::~Stream() = default;

void Stream::reset()
{
    lastServerWords.clear();
    serverFirst = false;
    rawPosition = 0;
    rawEnd = 0;
    multiplexIn = false;
    buffering = false;
    framing = false;
    remaining = 0;
    outLength = 0;
    inPosition = 0;
    inEnd = 0;
    flushed = 0;
    autoFlush = true;
    readPrevPositive = -1;
    readPrevNegative = 1;
    writePrevPositive = -1;
    writePrevNegative = 1;
}

void Stream::startMultiplexing()
{
    multiplexIn = true;
    multiplexedBytes = 0;
    buffering = true;
}

void Stream::startOutputFraming()
{
    framing = true;
}

// ---- Transport access ----

int Stream::receive(char* buffer, int size, const char* operation)
{
    int done = std::min(size, rawEnd - rawPosition);
    if (done > 0) {
        std::memcpy(buffer, rawBuffer.get() + rawPosition, done);
        rawPosition += done;
        if (done == size)
            return done;
    }
    rawPosition = rawEnd = 0;
    // The transport is read in large pieces, so that the many small fields of the protocol do
    // not cost one system call (or one pass through libssh2) each. A rest at least as large as
    // the receive buffer goes straight to the caller.
    const int rest = size - done;
    if (rest >= kReceiveChunk)
        return done + receiveFromTransport(buffer + done, rest, operation);
    int count = receiveFromTransport(rawBuffer.get(), kReceiveChunk, operation);
    rawEnd = count;
    rawPosition = std::min(rest, count);
    std::memcpy(buffer + done, rawBuffer.get(), rawPosition);
    return done + rawPosition;
}

int Stream::receiveFromTransport(char* buffer, int size, const char* operation)
{
    int count = io->read(buffer, size);
    if (count >= 0) {
        if (multiplexIn)
            multiplexedBytes += count;
        return count;
    }
    if (count == IO::kEnded)
        reportEnd();
    // The transport has reported its failure already, but in a stand-alone use that report does
    // not throw; a broken connection must end the operation all the same.
    raise("RSYNC_SOCKET", LOG_FATAL, std::string("The connection failed while reading (") + operation + ")");
}

void Stream::reportEnd()
{
    // What the server said last is why it ended: an error it sent while errors were kept, or
    // plain text in place of the protocol.
    if (!lastServerWords.empty())
        raise("RSYNC_ERROR", LOG_FATAL, "The server ended the connection after reporting: " + lastServerWords);
    // A daemon that accepts the request and then ends the session before sending a single frame
    // has refused it without a word to the client (its log has one). A download or listing from
    // a module with "write only = yes" ends like this.
    if (multiplexIn && serverFirst && multiplexedBytes == 0 && !io->isSSH())
        raise("RSYNCD_CLOSED", LOG_FATAL,
            "The daemon ended the session right after accepting it, without giving the reason; a module with "
            "\"write only = yes\" refuses downloads and listings like this: check the module's settings or the "
            "daemon's log");
    if (io->isSSH())
        raise("SSH_CLOSED", LOG_FATAL, "The ssh channel has been unexpectedly closed");
    raise("RSYNC_SOCKET", LOG_ERROR, "Socket was closed unexpectedly");
}

void Stream::rememberServerWords(const std::string& text)
{
    std::string words = text;
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r'))
        words.pop_back();
    if (words.empty())
        return;
    words = escapeName(words.substr(0, kServerWordsLimit));
    lastServerWords = std::move(words);
}

int Stream::readAvailable(char* buffer, int n)
{
    return n > 0 ? receive(buffer, n, "readAvailable") : 0;
}

int Stream::send(const char* data, int size, const char* operation)
{
    int count = io->write(data, size);
    if (count >= 0)
        return count;
    raise("RSYNC_SOCKET", LOG_FATAL, std::string("The connection failed while writing (") + operation + ")");
}

// ---- Input ----

int Stream::read(char* buffer, int n)
{
    if (!multiplexIn)
        return readAll(buffer, n);

    blockedSince = 0;
    int done = 0;
    while (done < n) {
        // Data drained into the read-ahead while our output was stuck comes first; the rest of
        // its frame, if any, follows on the transport.
        if (inPosition < inEnd) {
            int k = std::min(n - done, inEnd - inPosition);
            std::memcpy(buffer + done, inBuffer.get() + inPosition, k);
            inPosition += k;
            if (inPosition == inEnd)
                inPosition = inEnd = 0;
            done += k;
            continue;
        }
        if (remaining > 0) {
            int count = receive(buffer + done, std::min(n - done, remaining), "readAll");
            if (count > 0) {
                remaining -= count;
                done += count;
                blockedSince = 0;
            } else {
                waitForInput("readAll");
            }
            continue;
        }
        if (processInput())
            blockedSince = 0;
        else
            waitForInput("read");
    }
    return n;
}

void Stream::waitForInput(const char* operation)
{
    // Before waiting for the server, send what it may be waiting for. The flush can move input
    // into the read-ahead (while the transport takes nothing), so the caller looks there again.
    if (buffering && autoFlush && outLength > 0 && flushed == 0) {
        flush();
        return;
    }
    checkTimeout(true, operation);
}

int Stream::readAll(char* buffer, int n)
{
    blockedSince = 0;
    int done = 0;
    while (done < n) {
        int count = receive(buffer + done, n - done, "readAll");
        if (count > 0) {
            done += count;
            blockedSince = 0;
        } else {
            checkTimeout(true, "readAll");
        }
    }
    return n;
}

void Stream::reserveInput(int more)
{
    if (inEnd + more <= inCapacity)
        return;
    int unread = inEnd - inPosition;
    // Read-ahead only grows while our own output is stuck; a peer that keeps sending far beyond
    // anything the protocol needs would otherwise exhaust memory (and the int sizes).
    if (int64_t(inEnd) + more > kMaxReadAhead)
        raise("STREAM_OVERFLOW", LOG_FATAL,
            "The server sent more than " + std::to_string(kMaxReadAhead) + " bytes while the client could not write");
    if (unread + more < inCapacity / 2) {
        std::memmove(inBuffer.get(), inBuffer.get() + inPosition, unread);
        inEnd = unread;
        inPosition = 0;
        return;
    }
    int capacity = std::max(2 * inCapacity, 2 * (inEnd + more));
    std::unique_ptr<char[]> grown(new char[capacity]);
    std::memcpy(grown.get(), inBuffer.get(), inEnd);
    inBuffer = std::move(grown);
    inCapacity = capacity;
}

bool Stream::processInput()
{
    if (remaining > 0) {
        reserveInput(remaining);
        int count = receive(inBuffer.get() + inEnd, remaining, "processInput");
        inEnd += count;
        remaining -= count;
        return count != 0;
    }

    if (messageCollected < kHeaderSize) {
        // The header bytes are gathered in messageCode itself, in wire order.
        char* raw = reinterpret_cast<char*>(&messageCode);
        messageCollected += receive(raw + messageCollected, kHeaderSize - messageCollected, "processInput");
        if (messageCollected < kHeaderSize)
            return false;
        unsigned char bytes[kHeaderSize];
        std::memcpy(bytes, raw, kHeaderSize);
        uint32_t header = static_cast<uint32_t>(decodeLittleEndian(bytes, kHeaderSize));
        messageLength = static_cast<int>(header & kMaxFrameLength);
        // Unsigned on purpose: tags below 7 become huge codes, which the unknown-tag report shows.
        messageCode = (header >> 24) - kDataTag;
    }

    if (messageCode == kMsgData) {
        remaining = messageLength;
        messageCollected = 0;
        return true;
    }

    if (!isKnownMessage(messageCode)) {
        // The rest of the input cannot be framed once a header is not understood.
        raise("RSYNC_FLAG", LOG_FATAL,
            "Unexpected flag: " + std::to_string(messageCode) + " (" + std::to_string(messageCode) + ":"
                + std::to_string(messageLength) + ":" + stateText() + ")");
    }

    size_t before = messagePayload.size();
    char piece[kPayloadPiece];
    while (static_cast<int>(messagePayload.size()) < messageLength) {
        int wanted = std::min(kPayloadPiece, messageLength - static_cast<int>(messagePayload.size()));
        int count = receive(piece, wanted, "processInput");
        if (count == 0)
            break;
        messagePayload.append(piece, count);
        messageCollected += count;
    }
    if (static_cast<int>(messagePayload.size()) < messageLength)
        return messagePayload.size() != before;

    handleMessage();
    return true;
}

void Stream::handleMessage()
{
    // Back to idle before reporting: a FATAL report throws, and the stream should not be left
    // holding a half-handled message.
    uint32_t code = messageCode;
    std::string payload = std::move(messagePayload);
    messagePayload.clear();
    messageCode = kNoMessage;
    messageLength = 0;
    messageCollected = 0;

    switch (code) {
    case kMsgErrorXfer:
    case kMsgError:
    case kMsgWarning:
        // The line end belongs to the server's terminal output, not to the text.
        while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r'))
            payload.pop_back();
        if (keepServerErrors) {
            constexpr size_t kKeptTexts = 8;
            RSYNC_LOG(
                serverErrorsQuiet ? LOG_DEBUG : LOG_WARNING, code == kMsgWarning ? "RSYNC_WARNING" : "RSYNC_ERROR")
                << payload;
            if (keptErrors.size() < kKeptTexts)
                keptErrors.push_back(payload);
            ++keptErrorCount;
            if (code != kMsgWarning)
                rememberServerWords(payload);
        } else {
            raise(code == kMsgWarning ? "RSYNC_WARNING" : "RSYNC_ERROR", LOG_FATAL, payload);
        }
        break;
    case kMsgInfo:
        RSYNC_LOG(LOG_DEBUG, "RSYNC_INFO") << "INFO: " << payload;
        break;
    case kMsgIoError:
        // The server could not read everything it meant to list. The transfer goes on with what
        // it sent; the operation decides what that means (a download deletes nothing then).
        if (payload.size() == 4)
            ioErrorBits
                |= static_cast<int>(decodeLittleEndian(reinterpret_cast<const unsigned char*>(payload.data()), 4));
        else
            ioErrorBits |= 1;
        RSYNC_LOG(serverErrorsQuiet ? LOG_DEBUG : LOG_WARNING, "RSYNC_IOERROR") << "Remote I/O error";
        break;
    case kMsgSuccess:
        // "RSYNC_SUCESS" and the text are spelled as users and their log filters know them.
        RSYNC_LOG(LOG_INFO, "RSYNC_SUCESS") << "Remote operator successful";
        break;
    case kMsgDeleted:
        deletedNames.push_back(payload);
        RSYNC_LOG(LOG_DEBUG, "RSYNC_DELETE") << payload << " has been deleted";
        break;
    case kMsgNoSend:
        RSYNC_LOG(LOG_INFO, "RSYNC_NOSEND") << "Remote no_send message received";
        break;
    default: // kMsgNoop
        break;
    }
}

bool Stream::isDataAvailable()
{
    if (remaining > 0)
        return true;
    processInput();
    return remaining > 0;
}

bool Stream::waitForData(int ms)
{
    const int64_t deadline = clock->nowMicros() + int64_t(ms) * 1000;
    for (;;) {
        checkCancel();
        if (bufferedInput() > 0 || (multiplexIn ? isDataAvailable() : rawPosition < rawEnd))
            return true;
        const int64_t left = (deadline - clock->nowMicros()) / 1000;
        if (left <= 0)
            return false;
        io->waitForRead(static_cast<int>(std::min<int64_t>(left, kWaitStepMillis)));
    }
}

// ---- Output ----

void Stream::writeFrameHeaderTo(char header[4], int length) const
{
    uint32_t value = (static_cast<uint32_t>(length) & kMaxFrameLength) | kDataTag << 24;
    encodeLittleEndian(value, reinterpret_cast<unsigned char*>(header), kHeaderSize);
}

int Stream::write(const char* data, int n)
{
    if (!buffering)
        return writeAll(data, n);
    // Bytes added now would change the length in the header that is partly on the wire.
    if (flushed != 0)
        raise("RSYNC_WRITE", LOG_FATAL, "Attempt to write while a previous flush operation is incomplete");
    int space = outCapacity - outLength;
    if (autoFlush) {
        // Sending the pending bytes and the new ones as one frame saves a copy for large writes.
        if (space <= n) {
            flush(data, n);
            return n;
        }
    } else if (space < n) {
        int capacity = outLength + n > 2 * outCapacity ? 2 * (outLength + n) : 2 * outCapacity;
        std::unique_ptr<char[]> grown(new char[kHeaderSize + capacity]);
        std::memcpy(grown.get() + kHeaderSize, pendingBytes(), outLength);
        outBuffer = std::move(grown);
        outCapacity = capacity;
    }
    std::memcpy(pendingBytes() + outLength, data, n);
    outLength += n;
    return n;
}

void Stream::flush(const char* extra, int extraLength)
{
    if (!buffering || (outLength == 0 && extraLength == 0))
        return;
    // Part of a block is on the wire already; a new header now would corrupt the stream.
    if (flushed > 0)
        raise("RSYNC_WRITE", LOG_FATAL, "Attempt to flush while a previous flush operation is incomplete");
    // The header goes into the room kept in front of the pending bytes, so that a frame leaves
    // in one write: a peer that hangs up right after its last message must not see half a frame
    // followed by a failed second write.
    const int headerSize = framing ? kHeaderSize : 0;
    if (framing)
        writeFrameHeaderTo(outBuffer.get(), outLength + extraLength);
    if (headerSize + outLength > 0)
        writeAll(outBuffer.get() + kHeaderSize - headerSize, headerSize + outLength);
    if (extraLength > 0)
        writeAll(extra, extraLength);
    outLength = 0;
    flushed = 0;
}

bool Stream::tryFlush()
{
    if (outLength == 0)
        return true;
    const int headerSize = framing ? kHeaderSize : 0;
    // outLength cannot change until the block is out (write refuses), so the header written on
    // the first step stays valid for the later ones.
    if (framing && flushed == 0)
        writeFrameHeaderTo(outBuffer.get(), outLength);
    const char* block = outBuffer.get() + kHeaderSize - headerSize;
    int count = send(block + flushed, headerSize + outLength - flushed, "tryFlush");
    flushed += count;
    if (flushed < headerSize + outLength)
        return false;
    outLength = 0;
    flushed = 0;
    return true;
}

void Stream::writeMessageInt(uint32_t code, int32_t value)
{
    if (!framing)
        return;
    flush(nullptr, 0);
    unsigned char frame[kHeaderSize + 4];
    const uint32_t header = 4u | (code + kDataTag) << 24;
    encodeLittleEndian(header, frame, kHeaderSize);
    encodeLittleEndian(static_cast<uint32_t>(value), frame + kHeaderSize, 4);
    writeAll(reinterpret_cast<const char*>(frame), sizeof frame);
}

void Stream::disableAutoFlush()
{
    if (outLength > 0)
        flush(nullptr, 0);
    autoFlush = false;
}

int Stream::writeAll(const char* data, int n)
{
    blockedSince = 0;
    if (uploadLimit > 0)
        applyRateLimit(n);
    int done = 0;
    while (done < n) {
        int count = send(data + done, n - done, "writeAll");
        if (count > 0) {
            done += count;
            blockedSince = 0;
        } else {
            checkTimeout(false, "writeAll");
            // The server may be blocked writing to us; draining its frames into the read-ahead
            // lets it go on and read our output. Before multiplexing there is no read-ahead (a
            // plain read never looks at it), so the input is left alone then.
            if (multiplexIn)
                processInput();
        }
    }
    return n;
}

void Stream::applyRateLimit(int n)
{
    int64_t now = clock->nowMicros();
    if (windowStart == 0) {
        windowStart = now;
        rateBuckets.assign(1, 0);
    } else {
        while (now - windowStart > kRateWindowSeconds * kMicrosPerSecond - 1) {
            rateBuckets.erase(rateBuckets.begin());
            rateBuckets.push_back(0);
            windowStart += kMicrosPerSecond;
        }
        while (now - windowStart >= static_cast<int64_t>(rateBuckets.size()) * kMicrosPerSecond)
            rateBuckets.push_back(0);
    }

    int kilobytes = n / 1024;
    double total = static_cast<double>(kilobytes) + std::accumulate(rateBuckets.begin(), rateBuckets.end(), 0.0);
    if (total / static_cast<double>(rateBuckets.size()) > uploadLimit) {
        // Sleep until the window's average would be back at the limit, but never more than a
        // second per write, so cancel and the stall clock stay responsive.
        double seconds = total / uploadLimit - static_cast<double>(now - windowStart) / kMicrosPerSecond;
        auto wait = static_cast<int64_t>(seconds * 1000);
        if (wait > 0)
            clock->sleepMillis(static_cast<int>(std::min<int64_t>(wait, kMaxRateSleepMillis)));
    }
    rateBuckets.back() += kilobytes;
}

// ---- Waiting ----

std::string Stream::stateText() const
{
    auto flag = [](bool value) { return value ? "1" : "0"; };
    return std::string(flag(multiplexIn)) + ":" + flag(buffering) + ":" + flag(framing) + ":"
        + std::to_string(remaining) + ":" + std::to_string(outCapacity) + ":" + std::to_string(outLength) + ":"
        + std::to_string(inCapacity) + ":" + std::to_string(inPosition) + ":" + std::to_string(inEnd) + ":"
        + std::to_string(flushed) + ":" + flag(autoFlush);
}

void Stream::checkTimeout(bool reading, const char* operation)
{
    checkCancel();
    bool ready = reading ? io->waitForRead(kWaitStepMillis) : io->waitForWrite(kWaitStepMillis);
    if (ready) {
        blockedSince = 0;
        return;
    }
    time_t now = static_cast<time_t>(clock->nowSeconds());
    if (blockedSince == 0) {
        blockedSince = now;
        return;
    }
    if (now - blockedSince > kStallFlushSeconds) {
        io->flushInput();
        // A closed peer explains itself through the transport; only a silent one is a time-out.
        if (now - blockedSince > kStallTimeoutSeconds && !io->checkClosed()) {
            raise("STREAM_TIMEOUT", LOG_FATAL,
                "The rsync channel has been blocked for more than " + std::to_string(kStallTimeoutSeconds)
                    + " seconds (" + operation + ":" + std::to_string(messageCode) + ":"
                    + std::to_string(messageCollected) + ":" + std::to_string(messageLength) + ":" + stateText() + ")");
        }
    }
}

void Stream::checkCancel()
{
    // Another thread sets the flag; nothing else is ordered by it, so the load is relaxed.
    if (cancelFlag != nullptr && cancelFlag->load(std::memory_order_relaxed) != 0)
        raise("RSYNC_CANCEL", LOG_FATAL, "The operation was cancelled by user");
}

// ---- Lines ----

std::string Stream::readLine()
{
    std::string line;
    char c;
    for (;;) {
        readAll(&c, 1);
        if (c == '\n' || c == '\0')
            return line;
        if (c != '\r')
            line += c;
    }
}

void Stream::writeLine(std::string line, bool newline)
{
    if (!newline)
        line += '\0';
    else if (line.empty() || line.back() != '\n')
        line += '\n';
    writeAll(line.data(), static_cast<int>(line.size()));
}

// ---- Integers ----

uint8_t Stream::readByte()
{
    unsigned char byte = 0;
    read(reinterpret_cast<char*>(&byte), 1);
    return byte;
}

uint16_t Stream::readShort()
{
    unsigned char bytes[2] = {};
    read(reinterpret_cast<char*>(bytes), 2);
    return static_cast<uint16_t>(decodeLittleEndian(bytes, 2));
}

int32_t Stream::readInt()
{
    unsigned char bytes[4] = {};
    read(reinterpret_cast<char*>(bytes), 4);
    return static_cast<int32_t>(decodeLittleEndian(bytes, 4));
}

int64_t Stream::readLong()
{
    int32_t value = readInt();
    if (value != -1)
        return value;
    unsigned char bytes[8] = {};
    read(reinterpret_cast<char*>(bytes), 8);
    return static_cast<int64_t>(decodeLittleEndian(bytes, 8));
}

int32_t Stream::readVarint()
{
    unsigned char first = readByte();
    int extra = extraByteCount(first);
    if (extra == 0)
        return first;
    // "interger" (sic) here and below: the text is what users see; keep it.
    if (extra >= 5)
        raise("STREAM_INT32", LOG_FATAL, "32 bit interger overflow: " + hexBytes(&first, 1));
    unsigned char bytes[4] = {};
    read(reinterpret_cast<char*>(bytes), extra);
    if (extra <= 3)
        bytes[extra] = first & ((1 << (8 - extra)) - 1);
    return static_cast<int32_t>(decodeLittleEndian(bytes, 4));
}

std::string Stream::readVstring(int maxLength)
{
    int length = readByte();
    if (length & 0x80)
        length = (length & 0x7F) << 8 | readByte();
    if (length > maxLength)
        raise("STREAM_VSTRING", LOG_FATAL,
            "Received a string of " + std::to_string(length) + " bytes, more than " + std::to_string(maxLength));
    std::string text(static_cast<size_t>(length), '\0');
    read(text.data(), length);
    return text;
}

void Stream::writeVstring(const std::string& text)
{
    const auto length = static_cast<int>(std::min<size_t>(text.size(), 0x7FFF));
    if (length >= 0x80)
        writeByte(static_cast<uint8_t>(length >> 8 | 0x80));
    writeByte(static_cast<uint8_t>(length & 0xFF));
    write(text.data(), length);
}

int64_t Stream::readVarlong(int minBytes)
{
    unsigned char head[8] = {};
    read(reinterpret_cast<char*>(head), minBytes);
    unsigned char first = head[0];
    int extra = extraByteCount(first);
    if (minBytes + extra > 9)
        raise("STREAM_INT64", LOG_FATAL, "64 bit interger overflow: " + hexBytes(head, minBytes));
    unsigned char bytes[8] = {};
    std::memcpy(bytes, head + 1, minBytes - 1);
    read(reinterpret_cast<char*>(bytes + minBytes - 1), extra);
    if (minBytes + extra <= 8)
        bytes[minBytes - 1 + extra] = first & ((1 << (8 - extra)) - 1);
    return static_cast<int64_t>(decodeLittleEndian(bytes, 8));
}

int32_t Stream::readIndex()
{
    unsigned char first = readByte();
    if (first == 0)
        return -1;
    bool negative = first == 0xFF;
    if (negative)
        first = readByte();
    int& previous = negative ? readPrevNegative : readPrevPositive;

    // Unsigned sums: a hostile delta must wrap, not overflow.
    uint32_t value;
    if (first == 0xFE) {
        unsigned char bytes[2] = {};
        read(reinterpret_cast<char*>(bytes), 2);
        if (bytes[0] & 0x80) {
            unsigned char high[2] = {};
            read(reinterpret_cast<char*>(high), 2);
            value = static_cast<uint32_t>(bytes[0] & 0x7F) << 24 | bytes[1] | high[0] << 8 | high[1] << 16;
        } else {
            value = static_cast<uint32_t>(previous) + (bytes[0] << 8 | bytes[1]);
        }
    } else {
        value = static_cast<uint32_t>(previous) + first;
    }
    previous = static_cast<int32_t>(value);
    return negative ? static_cast<int32_t>(0u - value) : static_cast<int32_t>(value);
}

void Stream::writeByte(uint8_t value)
{
    write(reinterpret_cast<const char*>(&value), 1);
}

void Stream::writeShort(uint16_t value)
{
    unsigned char bytes[2];
    encodeLittleEndian(value, bytes, 2);
    write(reinterpret_cast<const char*>(bytes), 2);
}

void Stream::writeInt(int32_t value)
{
    unsigned char bytes[4];
    encodeLittleEndian(static_cast<uint32_t>(value), bytes, 4);
    write(reinterpret_cast<const char*>(bytes), 4);
}

void Stream::writeLong(int64_t value)
{
    if (value >= 0 && value <= 0x7FFFFFFF) {
        writeInt(static_cast<int32_t>(value));
        return;
    }
    // -1 as a marker, then the low and the high half.
    unsigned char bytes[12];
    encodeLittleEndian(0xFFFFFFFF, bytes, 4);
    encodeLittleEndian(static_cast<uint64_t>(value), bytes + 4, 8);
    write(reinterpret_cast<const char*>(bytes), 12);
}

void Stream::writeVarint(int32_t value)
{
    // The value's 32 bits as they are: a negative value takes all four bytes, never eight.
    unsigned char out[9];
    write(reinterpret_cast<const char*>(out), encodeVarBytes(static_cast<uint32_t>(value), 1, out));
}

void Stream::writeVarlong(int64_t value, int minBytes)
{
    unsigned char out[9];
    write(reinterpret_cast<const char*>(out), encodeVarBytes(static_cast<uint64_t>(value), minBytes, out));
}

void Stream::writeIndex(int32_t value)
{
    unsigned char out[6];
    int length = 0;
    if (value == -1) {
        out[length++] = 0;
        write(reinterpret_cast<const char*>(out), length);
        return;
    }

    uint32_t magnitude;
    int64_t diff;
    if (value >= 0) {
        magnitude = static_cast<uint32_t>(value);
        diff = int64_t(value) - writePrevPositive;
        writePrevPositive = value;
    } else {
        out[length++] = 0xFF;
        magnitude = 0u - static_cast<uint32_t>(value);
        diff = int64_t(magnitude) - writePrevNegative;
        writePrevNegative = static_cast<int32_t>(magnitude);
    }

    // 0, 0xFE and 0xFF lead the other forms, so a one-byte delta stops at 253.
    if (diff >= 1 && diff <= 253) {
        out[length++] = static_cast<unsigned char>(diff);
    } else if (diff >= 0 && diff < 0x8000) {
        out[length++] = 0xFE;
        out[length++] = static_cast<unsigned char>(diff >> 8);
        out[length++] = static_cast<unsigned char>(diff);
    } else {
        out[length++] = 0xFE;
        out[length++] = static_cast<unsigned char>(magnitude >> 24 | 0x80);
        out[length++] = static_cast<unsigned char>(magnitude);
        out[length++] = static_cast<unsigned char>(magnitude >> 8);
        out[length++] = static_cast<unsigned char>(magnitude >> 16);
    }
    write(reinterpret_cast<const char*>(out), length);
}

} // namespace rsync
