// The upload's reader of the server's requests: file indices in both phases, item flags, the
// block-sum header and the block sums, the delta search over the local file that they drive,
// the closing rounds and the deletion messages.
//
// The server's greeting, compatibility byte and checksum seed (kChecksumSeed) come from the
// harness; the input is the option byte (fuzz_support.h; kDeleteMode uploads with deletion,
// kIncremental agrees to incremental recursion at protocol 30: requests into the lists the
// client sends folder by folder, and the server's ends of those lists), then the server's
// multiplexed bytes after the start-up exchange. The local folder is the fixture of
// fuzz_support.h.
#include "fuzz_support.h"
#include "rsync/rsync_client.h"

#include <filesystem>

namespace {

using namespace kestrune::fuzz;

constexpr uint8_t kDeleteMode = 0x10;
constexpr uint8_t kIncremental = 0x20;

const std::string& localFolder()
{
    static const std::string folder = [] {
        const std::string root = scratchFolder() + "/local";
        writeFixture(root + "/a.bin", fixtureBytes(kFileASize, kFileASeed));
        writeFixture(root + "/b.txt", fixtureBytes(kFileBSize, kFileBSeed));
        writeFixture(root + "/c/d.bin", fixtureBytes(kFileDSize, kFileDSeed));
        std::filesystem::create_symlink("a.bin", root + "/l");
        return root;
    }();
    return folder;
}

std::string sessionStart(int protocol, bool incremental)
{
    std::string bytes = "@RSYNCD: " + std::to_string(protocol) + ".0\n@RSYNCD: OK\n";
    if (protocol >= 30)
        bytes += incremental ? '\x01' : '\0';
    return bytes + littleEndian32(kChecksumSeed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    installQuietLog();
    const Input input = splitInput(data, size);

    FakeClock clock;
    ScriptedIO io(&clock);
    io.connectModule = "files";
    io.feed(sessionStart(input.protocol(), input.has(kIncremental)));
    feedWire(io, input, input.wire);
    rsync::Client client(&io, "rsync", input.protocol(), nullptr);
    client.getStream().setClock(&clock);
    client.setDeleteMode(input.has(kDeleteMode));
    try {
        const int files = client.upload((localFolder() + "/").c_str(), "dest/", nullptr);
        noteEnd(("upload finished, files sent: " + std::to_string(files)).c_str());
    } catch (const rsync::Exception& e) {
        noteEnd(e);
    }
    return 0;
}
