// The daemon greeting from the client's side: the version line, message-of-the-day lines, the
// log-in challenge, "@ERROR" and "@RSYNCD: EXIT", a module listing, and in a session the
// compatibility byte and checksum seed that follow the greeting.
//
// Input: the option byte (fuzz_support.h; kListModules runs a module listing instead of the
// start of a download, kLogIn gives the transport a user and password), then the daemon's bytes.
#include "fuzz_support.h"
#include "rsync/daemon_greeting.h"
#include "rsync/rsync_client.h"

namespace {

using namespace kestrune::fuzz;

constexpr uint8_t kListModules = 0x10;
constexpr uint8_t kLogIn = 0x20;

struct Modules {
    void onEntry(const char* name, bool, long long, long long, const char*) { names.emplace_back(name); }
    std::vector<std::string> names;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    installQuietLog();
    const Input input = splitInput(data, size);

    FakeClock clock;
    ScriptedIO io(&clock);
    io.connectModule = "files";
    if (input.has(kLogIn)) {
        io.connectUser = "alice";
        io.connectPassword = "secret";
    }
    feedWire(io, input, input.wire);
    rsync::Client client(&io, "rsync", input.protocol(), nullptr);
    client.getStream().setClock(&clock);
    Modules modules;
    client.entryOutport.connect(&modules, &Modules::onEntry);
    try {
        if (input.has(kListModules))
            client.listModules();
        else
            client.startSession("dir with blank/", true, true, false);
        noteEnd(("greeting complete, modules listed: " + std::to_string(modules.names.size())).c_str());
    } catch (const rsync::Exception& e) {
        noteEnd(e);
    }
    // The splitter sees only the client's own command lines, but it must cope with any text.
    rsync::splitCommandLine(std::string(input.wire));
    return 0;
}
