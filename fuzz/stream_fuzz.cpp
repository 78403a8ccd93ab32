// The stream's demultiplexer, read-ahead and integer decoders on the server's bytes, plus a
// round-trip check of every integer code.
//
// Input: the option byte (fuzz_support.h; kProtocol30 turns on output framing, kStuckOutput
// makes the transport refuse the first writes), a program length P, P program bytes, then the
// server's bytes. Each program byte is one operation: the low four bits choose it, the high four
// give its parameter. A round-trip operation takes the next eight program bytes as its value.
#include "fuzz_support.h"
#include "rsync/stream.h"

#include <climits>
#include <cstdio>
#include <vector>

namespace {

using namespace kestrune::fuzz;

constexpr uint8_t kStuckOutput = 0x10;
constexpr int kReadPiece = 997;

// Writes one value with a writer stream and reads it back with a reader stream; both keep their
// index states between calls, as the two ends of a connection do.
class RoundTrip {
public:
    RoundTrip()
    {
        writer.setClock(&clock);
        reader.setClock(&clock);
    }

    // A value that does not come back, bytes left over, or a reader that fails on what the writer
    // wrote ends the process: the two codes disagree.
    void check(int kind, uint64_t raw)
    {
        try {
            checkOnce(kind, raw);
        } catch (const rsync::Exception& e) {
            std::fprintf(stderr, "round trip of kind %d failed: %s\n", kind % 6, e.message.c_str());
            std::abort();
        }
    }

private:
    void checkOnce(int kind, uint64_t raw)
    {
        const auto value = static_cast<int64_t>(raw);
        const auto value32 = static_cast<int32_t>(raw);
        int64_t back = 0;
        int64_t expected = 0;
        switch (kind % 6) {
        case 0:
            writer.writeVarint(value32);
            back = transfer([&] { return reader.readVarint(); });
            expected = value32;
            break;
        case 1:
        case 2: {
            const int minBytes = kind % 6 == 1 ? 3 : 4;
            writer.writeVarlong(value, minBytes);
            back = transfer([&] { return reader.readVarlong(minBytes); });
            expected = value;
            break;
        }
        case 3:
            writer.writeLong(value);
            back = transfer([&] { return reader.readLong(); });
            expected = value;
            break;
        case 4:
            // The index code carries 31 bits of magnitude, so INT_MIN has no form.
            if (value32 == INT_MIN)
                return;
            writer.writeIndex(value32);
            back = transfer([&] { return reader.readIndex(); });
            expected = value32;
            break;
        default:
            writer.writeInt(value32);
            back = transfer([&] { return reader.readInt(); });
            expected = value32;
            break;
        }
        if (back != expected) {
            std::fprintf(stderr, "round trip of kind %d: wrote %lld, read %lld\n", kind % 6,
                static_cast<long long>(expected), static_cast<long long>(back));
            std::abort();
        }
        if (!readerIO.inputExhausted()) {
            std::fprintf(stderr, "round trip of kind %d: bytes left over\n", kind % 6);
            std::abort();
        }
    }

    template <class Read> int64_t transfer(Read read)
    {
        readerIO.feed(writerIO.written);
        writerIO.written.clear();
        return read();
    }

    FakeClock clock;
    ScriptedIO writerIO { &clock };
    ScriptedIO readerIO { &clock };
    rsync::Stream writer { &writerIO, nullptr };
    rsync::Stream reader { &readerIO, nullptr };
};

void run(rsync::Stream& stream, std::string_view program)
{
    static char buffer[16 * kReadPiece];
    static const std::string outgoing(16 * 4000, 'w');
    RoundTrip roundTrip;
    for (size_t pc = 0; pc < program.size();) {
        const auto op = static_cast<uint8_t>(program[pc++]);
        const int param = op >> 4;
        switch (op & 0x0F) {
        case 0:
            stream.readByte();
            break;
        case 1:
            stream.readShort();
            break;
        case 2:
            stream.readInt();
            break;
        case 3:
            stream.readLong();
            break;
        case 4:
            stream.readVarint();
            break;
        case 5:
            stream.readVarlong(param % 8 + 1);
            break;
        case 6:
            stream.readIndex();
            break;
        case 7:
            stream.read(buffer, param * kReadPiece + 1);
            break;
        case 8:
            stream.isDataAvailable();
            break;
        case 9:
            stream.processInput();
            break;
        case 10:
            stream.readLine();
            break;
        case 11:
            stream.write(outgoing.data(), param * 4000 + 1);
            stream.flush();
            break;
        case 12:
            stream.tryFlush();
            break;
        case 13: {
            uint64_t raw = 0;
            for (int i = 0; i < 8; ++i, ++pc)
                raw = raw << 8 | (pc < program.size() ? static_cast<uint8_t>(program[pc]) : 0);
            roundTrip.check(param, raw);
            break;
        }
        case 14:
            stream.disableAutoFlush();
            break;
        default:
            stream.writeVarint(param * 1000003);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    installQuietLog();
    const Input input = splitInput(data, size);
    if (input.wire.empty())
        return 0;
    const size_t programLength = std::min<size_t>(static_cast<uint8_t>(input.wire[0]), input.wire.size() - 1);
    const std::string_view program = input.wire.substr(1, programLength);
    const std::string_view server = input.wire.substr(1 + programLength);

    FakeClock clock;
    ScriptedIO io(&clock);
    feedWire(io, input, server);
    if (input.has(kStuckOutput))
        io.allowWrites({ 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 100, 0 });
    std::atomic<int> cancelFlag { 0 };
    rsync::Stream stream(&io, &cancelFlag);
    stream.setClock(&clock);
    if (input.has(kMultiplexed))
        stream.startMultiplexing();
    if (input.has(kProtocol30))
        stream.startOutputFraming();
    try {
        run(stream, program);
        noteEnd("program complete");
    } catch (const rsync::Exception& e) {
        noteEnd(e);
    }
    return 0;
}
