// The rsync protocol byte stream over a non-blocking transport.
//
// Gives exact-length reads and writes, the little-endian integer codecs of protocols 29 and 30
// (fixed, legacy long, varint, varlong, file-index codes), demultiplexing of the server's framed
// input (data interleaved with error, info and deletion messages), buffered and optionally framed
// output, an upload rate limit, the stall time-out and the user's cancel flag.
//
// The transport is read in pieces of up to kReceiveChunk bytes, so that small fields do not cost
// a system call each; reset() drops what was received but not yet taken, which belongs to the
// previous exchange. With auto-flush on, pending output is sent before a read waits for input.
//
// One engine thread uses a stream at a time. The transport and the cancel flag are not owned and
// must outlive the stream; the cancel flag is written by another thread and only read here.
//
// Every failure is a FATAL report (which throws in the application): peer error and warning
// messages, unknown message tags, a stall of more than two minutes, a cancel request, an
// out-of-range variable-length integer, a write or flush during a half-done tryFlush, and a
// transport that returns -1 ("RSYNC_SOCKET"). A peer that ends the connection is explained in its
// own words where it has sent any (see rememberServerWords). All but the peer's messages end the
// operation with rsync::Exception even where the log receiver returns (a stand-alone use of the
// engine).
#pragma once

#include "rsync/clock.h"
#include "rsync/io.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace rsync {

class Stream {
public:
    static constexpr int kInitialBufferSize = 64000;
    static constexpr int kStallFlushSeconds = 60;
    static constexpr int kStallTimeoutSeconds = 120;
    static constexpr int kWaitStepMillis = 100;
    static constexpr uint32_t kNoMessage = 0xFFFFFFFF;
    static constexpr int kFrameHeaderSize = 4;
    static constexpr int kMaxReadAhead = 512 * 1024 * 1024;
    // Bytes asked of the transport at a time.
    static constexpr int kReceiveChunk = 65536;

    Stream(IO* io, std::atomic<int>* cancelFlag);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // Tests inject a fake clock; the default is Clock::system(). Not owned.
    void setClock(Clock* clock) { this->clock = clock; }

    // Back to plain, unbuffered, unmultiplexed mode; called at the start of every exchange.
    void reset();
    void startMultiplexing();
    // Whether the server sends first once multiplexing has started (its file list, for a download
    // or a listing): a daemon that ends the session before sending anything then refused it.
    void expectServerFirst(bool value) { serverFirst = value; }
    void startOutputFraming();
    void setUploadLimit(int kilobytesPerSecond) { uploadLimit = kilobytesPerSecond; }
    std::vector<std::string>& getDeletedNames() { return deletedNames; }
    // The I/O-error bits the server reported with its I/O-error messages since construction: the
    // server's list left something out, so nothing may be deleted on its strength.
    int remoteIoError() const { return ioErrorBits; }
    // Sends pending output, then one message frame of `code` with a 32-bit payload (only while
    // framing output; otherwise nothing is sent).
    void writeMessageInt(uint32_t code, int32_t value);
    static constexpr uint32_t kMessageIoError = 22;
    // While set, the server's error and warning messages are reported as WARNINGs and kept, and
    // the operation goes on: a sender that could not read some of its files still sends the rest.
    // Otherwise each ends the operation.
    void setKeepServerErrors(bool keep) { keepServerErrors = keep; }
    // Kept errors and the server's I/O-error notice are recorded at DEBUG instead: for a look
    // whose failure the operation expects and explains itself.
    void setServerErrorsQuiet(bool quiet) { serverErrorsQuiet = quiet; }
    // The texts kept so far (the first few), and how many there were.
    const std::vector<std::string>& serverErrors() const { return keptErrors; }
    int serverErrorCount() const { return keptErrorCount; }
    // Keeps `text` (the server's words: an error message it sent, a line of plain text before
    // the protocol) as the explanation of an end of the connection that follows. The latest one
    // counts; it is escaped for the record and cut to kServerWordsLimit bytes.
    void rememberServerWords(const std::string& text);
    // Words that no longer explain anything (the exchange they came before went well).
    void forgetServerWords() { lastServerWords.clear(); }
    static constexpr size_t kServerWordsLimit = 1024;
    // The transport underneath; the daemon greeting takes the log-in data from it.
    IO* transport() const { return io; }

    // Exactly n bytes of stream data (demultiplexed when multiplexing is on).
    int read(char* buffer, int n);
    // Exactly n raw bytes from the transport.
    int readAll(char* buffer, int n);
    // Plain mode only: up to n raw bytes that are here now, 0 when none are; never waits.
    int readAvailable(char* buffer, int n);
    // Returns n. During a half-done tryFlush the write is refused: the operation ends with
    // rsync::Exception, as it does for flush().
    int write(const char* data, int n);
    // Exactly n raw bytes to the transport, rate-limited. While the transport accepts nothing,
    // multiplexed input is drained into the read-ahead so that the server never blocks on us.
    int writeAll(const char* data, int n);
    // Sends all pending output followed by `extra`, in one frame when framing.
    void flush(const char* extra = nullptr, int extraLength = 0);
    // One non-blocking step of sending pending output; true when nothing is pending.
    bool tryFlush();
    // Flushes what is pending; from then on output grows the buffer instead of flushing.
    void disableAutoFlush();
    // One step of input handling; true if it made progress.
    bool processInput();
    bool isDataAvailable();
    // Waits up to `ms` milliseconds for multiplexed stream data (handling messages meanwhile);
    // whether some has arrived.
    bool waitForData(int ms);
    void checkTimeout(bool reading, const char* operation);
    void checkCancel();

    std::string readLine();
    void writeLine(std::string line, bool newline);

    uint8_t readByte();
    uint16_t readShort();
    int32_t readInt();
    int64_t readLong();
    int32_t readVarint();
    // minBytes is 1..8, the value the writer used.
    int64_t readVarlong(int minBytes);
    int32_t readIndex();
    // A string with a one-byte length below 0x80, else two bytes (high byte | 0x80, low byte); a
    // length above `maxLength` ends the operation.
    std::string readVstring(int maxLength);

    void writeByte(uint8_t value);
    void writeShort(uint16_t value);
    void writeInt(int32_t value);
    void writeLong(int64_t value);
    void writeVarint(int32_t value);
    // minBytes is 1..8 (the protocol uses 3 for sizes and 4 for times).
    void writeVarlong(int64_t value, int minBytes);
    void writeIndex(int32_t value);
    // At most 0x7FFF bytes.
    void writeVstring(const std::string& text);

    // Inspection for tests and diagnostics.
    int pendingOutput() const { return outLength; }
    int inputCapacity() const { return inCapacity; }
    int outputCapacity() const { return outCapacity; }
    int bufferedInput() const { return inEnd - inPosition; }
    // True when received bytes wait in the stream's buffers, so the next read needs no transport.
    bool hasReadyInput() const { return inEnd > inPosition || rawPosition < rawEnd; }
    bool isAutoFlush() const { return autoFlush; }

private:
    std::string stateText() const;
    char* pendingBytes() { return outBuffer.get() + kFrameHeaderSize; }
    void writeFrameHeaderTo(char header[4], int length) const;
    void handleMessage();
    void applyRateLimit(int n);
    void reserveInput(int more);
    // Up to `size` bytes of the transport's byte stream, through the receive buffer.
    int receive(char* buffer, int size, const char* operation);
    int receiveFromTransport(char* buffer, int size, const char* operation);
    // Explains the peer's end of the connection (IO::kEnded) and ends the operation.
    [[noreturn]] void reportEnd();
    void waitForInput(const char* operation);
    int send(const char* data, int size, const char* operation);

    IO* io;
    std::atomic<int>* cancelFlag;
    Clock* clock;

    bool multiplexIn = false;
    bool buffering = false;
    bool framing = false;
    int remaining = 0;

    // kFrameHeaderSize bytes of room for a frame header, then outCapacity bytes of pending output.
    std::unique_ptr<char[]> outBuffer;
    int outCapacity = kInitialBufferSize;
    int outLength = 0;
    std::unique_ptr<char[]> inBuffer;
    int inCapacity = kInitialBufferSize;
    int inPosition = 0;
    int inEnd = 0;
    int flushed = 0;
    bool autoFlush = true;
    // Transport bytes received but not taken yet: [rawPosition, rawEnd) of rawBuffer.
    std::unique_ptr<char[]> rawBuffer;
    int rawPosition = 0;
    int rawEnd = 0;

    int readPrevPositive = -1;
    int readPrevNegative = 1;
    int writePrevPositive = -1;
    int writePrevNegative = 1;

    time_t blockedSince = 0;

    int uploadLimit = 0;
    std::vector<int> rateBuckets;
    int64_t windowStart = 0;

    std::string lastServerWords;
    // Bytes received since startMultiplexing; 0 means the server has sent nothing of the session.
    int64_t multiplexedBytes = 0;
    bool serverFirst = false;

    std::vector<std::string> deletedNames;
    int ioErrorBits = 0;
    bool keepServerErrors = false;
    bool serverErrorsQuiet = false;
    std::vector<std::string> keptErrors;
    int keptErrorCount = 0;

    uint32_t messageCode = kNoMessage;
    std::string messagePayload;
    int messageLength = 0;
    int messageCollected = 0;
};

} // namespace rsync
