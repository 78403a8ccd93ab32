// The file-list entry reader of protocols 29 and 30, with what the download does to each entry
// as it arrives (the name check, the entry itself) and the two sorts of the finished list, whose
// comparators must stay consistent on any names.
//
// Input: the option byte (fuzz_support.h; kNegotiated starts a daemon session that agreed on
// checksum negotiation first, so the list has varint flags and arrives multiplexed), then the
// server's bytes from the first entry on.
//
// With kIncremental the session also agreed on incremental recursion, and a whole download into
// a scratch folder reads the input: the top folder's list, then the lists announced by file
// indices between the answers, the end of the lists and the echoes, as the download meets them.
#include "fuzz_support.h"
#include "rsync/file_entry.h"
#include "rsync/local_guard.h"
#include "rsync/rsync_client.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace kestrune::fuzz;

constexpr uint8_t kNegotiated = 0x10;
constexpr uint8_t kIncremental = 0x20;

// The pairwise order check is quadratic; longer lists are only sorted.
constexpr size_t kMaxCheckedEntries = 300;

// The download walks its sorted remote and local lists side by side; an order that is not
// consistent (a < b and b < a, or a sorted list with a later entry less than an earlier one)
// would pair the wrong entries, and a local file could be taken for vanished.
void checkSorted(const std::vector<const rsync::FileEntry*>& order)
{
    if (order.size() > kMaxCheckedEntries)
        return;
    for (size_t i = 0; i < order.size(); ++i) {
        for (size_t j = i + 1; j < order.size(); ++j) {
            if (rsync::transferOrderLess(order[j], order[i])) {
                std::fprintf(stderr, "transfer order: '%s' sorted before '%s'\n", order[i]->name.c_str(),
                    order[j]->name.c_str());
                std::abort();
            }
        }
    }
}

// More entries than any input of the fuzzer's length can hold; the list ends before.
constexpr int kMaxEntries = 100000;

void readList(rsync::Client& client, std::vector<std::unique_ptr<rsync::FileEntry>>& entries)
{
    std::string name;
    std::string linkTarget;
    bool isDir = false;
    int64_t size = 0;
    int64_t mtime = 0;
    uint32_t mode = 0;
    for (int i = 0; i < kMaxEntries && client.receiveFileEntry(name, isDir, size, mtime, mode, linkTarget); ++i) {
        // The download refuses an unsafe name as the list arrives and ends there.
        rsync::checkReceivedName(name, i == 0);
        rsync::escapeName(name);
        auto entry = std::make_unique<rsync::FileEntry>(name, isDir, static_cast<uint64_t>(size), mtime, mode);
        if (entry->isSymlink())
            entry->setLinkTarget(linkTarget);
        entry->applyDirectoryNameRule();
        entries.push_back(std::move(entry));
    }
    client.readEndOfListExtra();
}

void downloadIncrementally(const Input& input)
{
    static const std::string local = scratchFolder() + "/incremental";
    std::error_code ignored;
    std::filesystem::remove_all(local, ignored);
    std::filesystem::create_directories(local + "/.kestrune");

    FakeClock clock;
    ScriptedIO io(&clock);
    io.connectModule = "files";
    feedWire(io, input, incrementalGreeting() + std::string(input.wire));
    rsync::Client client(&io, "rsync", 30, nullptr);
    client.getStream().setClock(&clock);
    client.setDeleteMode(true);
    try {
        const int files = client.download((local + "/").c_str(), "./", (local + "/.kestrune/part").c_str(), nullptr);
        noteEnd(("download complete, files: " + std::to_string(files)).c_str());
    } catch (const rsync::Exception& e) {
        noteEnd(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    installQuietLog();
    const Input input = splitInput(data, size);
    if (input.has(kIncremental)) {
        downloadIncrementally(input);
        return 0;
    }

    FakeClock clock;
    ScriptedIO io(&clock);
    const bool negotiated = input.has(kNegotiated);
    io.connectModule = "files";
    const std::string wire = (negotiated ? negotiatedGreeting() : std::string()) + std::string(input.wire);
    feedWire(io, input, wire);
    rsync::Client client(&io, "rsync", negotiated ? 30 : input.protocol(), nullptr);
    client.getStream().setClock(&clock);
    if (input.has(kMultiplexed) && !negotiated)
        client.getStream().startMultiplexing();

    std::vector<std::unique_ptr<rsync::FileEntry>> entries;
    try {
        if (negotiated)
            client.startSession("dir/", true, true, false);
        readList(client, entries);
        noteEnd(("list complete, entries: " + std::to_string(entries.size())).c_str());
    } catch (const rsync::Exception& e) {
        noteEnd(e);
    }

    // Whatever arrived before the end is sorted as the download and the listing sort it.
    std::vector<const rsync::FileEntry*> order;
    for (const auto& entry : entries)
        order.push_back(entry.get());
    std::stable_sort(order.begin(), order.end(),
        [](const rsync::FileEntry* a, const rsync::FileEntry* b) { return rsync::transferOrderLess(a, b); });
    checkSorted(order);
    std::sort(order.begin(), order.end(),
        [](const rsync::FileEntry* a, const rsync::FileEntry* b) { return rsync::listingOrderLess(a, b); });
    return 0;
}
