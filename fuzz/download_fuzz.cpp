// The download's reader of the server's answers: file index, item flags, the echoed block-sum
// header, the tokens (literal data and block references into the local basis) and the
// whole-file digest, for several files in a row as the transfer loop reads them.
//
// Input: the option byte (fuzz_support.h; kWithBasis gives every file a local basis of
// kBasisSize bytes), then the server's bytes from the first file index on. The session's checksum
// seed is 0, as no start-up exchange runs.
#include "fuzz_support.h"
#include "rsync/rsync_client.h"

namespace {

using namespace kestrune::fuzz;

constexpr uint8_t kWithBasis = 0x10;
constexpr int kListSize = 16;
constexpr int kMaxFiles = 8;

struct Paths {
    std::string basis;
    std::string temp;
};

const Paths& paths()
{
    static const Paths made = [] {
        Paths p { scratchFolder() + "/basis", scratchFolder() + "/pending" };
        writeFixture(p.basis, fixtureBytes(kBasisSize, kBasisSeed));
        return p;
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    installQuietLog();
    const Input input = splitInput(data, size);

    FakeClock clock;
    ScriptedIO io(&clock);
    feedWire(io, input, input.wire);
    rsync::Client client(&io, "rsync", input.protocol(), nullptr);
    client.getStream().setClock(&clock);
    if (input.has(kMultiplexed))
        client.getStream().startMultiplexing();

    const char* basis = input.has(kWithBasis) ? paths().basis.c_str() : nullptr;
    try {
        for (int i = 0; i < kMaxFiles; ++i) {
            if (client.readValidIndex(kListSize) == -1)
                break;
            int64_t written = 0;
            const bool good = client.receiveFile("file", paths().temp.c_str(), basis, written);
            noteEnd(good ? "file received" : "file received with a digest mismatch");
        }
    } catch (const rsync::Exception& e) {
        noteEnd(e);
    }
    return 0;
}
