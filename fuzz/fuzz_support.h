// What the fuzz targets and the seed generator share: the log receiver, the transport, the input
// layout and the local fixture files.
//
// Every target reads its first input byte as option bits and hands the rest to the engine as
// the bytes the server sent. Whatever the input, the engine must either accept it or end with
// rsync::Exception; anything else (a crash, a sanitizer report, another exception, a hang, an
// allocation beyond the limits fuzz/run sets) is a finding.
#pragma once

#include "rsync/log.h"
#include "support/scripted_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kestrune::fuzz {

using kestrune::test::FakeClock;
using kestrune::test::ScriptedIO;

// Stands in for the application's log bridge: ERROR and above throw rsync::Exception, nothing is
// printed or kept. The threshold is DEBUG so that every record is built, formatting included.
class QuietLog {
public:
    QuietLog()
    {
        rsync::setLogLevel(rsync::LOG_DEBUG);
        rsync::logOutport.connect(this, &QuietLog::receive);
    }

    void receive(const char* category, int level, const char* text)
    {
        if (level >= rsync::LOG_ERROR)
            throw rsync::Exception(category, level, text);
    }
};

inline void installQuietLog()
{
    static QuietLog log;
}

// How an input ended, printed when KESTRUNE_FUZZ_VERBOSE is set: for checking that a seed gets
// as far as it should, and for reading a finding.
inline void noteEnd(const char* what)
{
    static const bool verbose = std::getenv("KESTRUNE_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "input ended: %s\n", what);
}

inline void noteEnd(const rsync::Exception& e)
{
    noteEnd((std::string(e.category) + ": " + e.message).c_str());
}

// Bits of the first input byte that every target reads the same way.
enum Option : uint8_t {
    kProtocol30 = 0x01, // otherwise protocol 29
    kMultiplexed = 0x02, // the server's bytes arrive in multiplexed frames
    kSplitReads = 0x04, // every transport read returns at most 3 bytes
    kSilentEnd = 0x08, // after the input the peer goes quiet (the stall rules end it), else the
                       // connection fails
};

struct Input {
    uint8_t options = 0;
    std::string_view wire;

    bool has(uint8_t option) const { return (options & option) != 0; }
    int protocol() const { return has(kProtocol30) ? 30 : 29; }
};

inline Input splitInput(const uint8_t* data, size_t size)
{
    Input input;
    if (size == 0)
        return input;
    input.options = data[0];
    input.wire = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    return input;
}

// Scripts `wire` into the transport the way the options say, ending in a failed read or a
// silent peer. With a silent peer the stream waits out its two minutes on the fake clock.
inline void feedWire(ScriptedIO& io, const Input& input, std::string_view wire)
{
    if (input.has(kSplitReads))
        io.feedInChunks(wire, 3);
    else
        io.feed(wire);
    if (!input.has(kSilentEnd))
        io.feedFailure();
}

inline std::string littleEndian32(int32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
    return bytes;
}

// Deterministic bytes (xorshift32) for the local fixture files; the seed generator builds its
// block sums from the same bytes.
inline std::string fixtureBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// The local folder an upload target sends from. Transfer order, which is also the index the
// server uses: 0 "./", 1 "a.bin", 2 "b.txt", 3 "l" (a link to a.bin), 4 "c/", 5 "c/d.bin".
constexpr size_t kFileASize = 20000;
constexpr uint32_t kFileASeed = 1;
constexpr size_t kFileBSize = 700;
constexpr uint32_t kFileBSeed = 2;
constexpr size_t kFileDSize = 3000;
constexpr uint32_t kFileDSeed = 3;
constexpr size_t kBasisSize = 10000;
constexpr uint32_t kBasisSeed = 4;
// The checksum seed every session-level target's server announces.
constexpr int32_t kChecksumSeed = 0x5EED;

// A daemon's greeting for a protocol 30 session that agrees on negotiation (flags 0x80 as a
// varint) and on xxh128, then the checksum seed: after it, file lists carry varint flags.
inline std::string negotiatedGreeting()
{
    return std::string("@RSYNCD: 30.0\n@RSYNCD: OK\n") + "\x80\x80" + "\x06" + "xxh128" + littleEndian32(kChecksumSeed);
}

// The same for a session that also agrees on incremental recursion (flags 0x81): the server's
// lists then come folder by folder, announced by file indices, between its answers.
inline std::string incrementalGreeting()
{
    return std::string("@RSYNCD: 30.0\n@RSYNCD: OK\n") + "\x80\x81" + "\x06" + "xxh128" + littleEndian32(kChecksumSeed);
}

// A private temporary folder for this process, made once and removed at exit.
inline const std::string& scratchFolder()
{
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }();
    static const struct Remover {
        ~Remover()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remover;
    return path;
}

inline void writeFixture(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace kestrune::fuzz
