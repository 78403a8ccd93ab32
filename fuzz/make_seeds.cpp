// Writes the seed corpora of the fuzz targets: well-formed server input in each target's layout,
// built with the engine's own writers, so that the fuzzers start from what a real server sends
// (valid block sums and digests included) and mutate from there.
//
//     build-fuzz/fuzz/make_seeds fuzz/corpus
#include "fuzz_support.h"
#include "rsync/delta.h"
#include "rsync/rsync_client.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using namespace kestrune::fuzz;
using kestrune::test::frame;

namespace fs = std::filesystem;

// The engine's writers pointed at memory: what a client (or stream) writes is what the seed
// holds. With `framed`, output leaves as tag-7 frames, the form of the server's multiplexed data.
// With `negotiated`, the client first runs the start of a daemon session that agreed on checksum
// negotiation (negotiatedGreeting()), so its lists carry varint flags; its output is then framed.
class Writer {
public:
    Writer(int protocol, bool framed, bool negotiated = false)
        : client(&io, "rsync", protocol, nullptr)
    {
        if (negotiated) {
            io.connectModule = "files";
            io.feed(negotiatedGreeting());
            client.startSession("dir/", true, true, false);
            client.getStream().flush();
            io.written.clear();
        } else if (framed) {
            client.getStream().startMultiplexing();
            client.getStream().startOutputFraming();
        }
    }

    rsync::Stream& stream() { return client.getStream(); }
    rsync::Client& session() { return client; }

    // Everything written so far, pending output included; the next bytes start afresh.
    std::string take()
    {
        client.getStream().flush();
        std::string bytes = std::move(io.written);
        io.written.clear();
        return bytes;
    }

private:
    ScriptedIO io;
    rsync::Client client;
};

class Corpus {
public:
    explicit Corpus(fs::path root)
        : root(std::move(root))
    {
    }

    void add(const std::string& target, const std::string& name, uint8_t options, const std::string& bytes)
    {
        const fs::path folder = root / target;
        fs::create_directories(folder);
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out << static_cast<char>(options) << bytes;
        ++written;
    }

    int written = 0;

private:
    fs::path root;
};

uint8_t protocolBit(int protocol)
{
    return protocol >= 30 ? kProtocol30 : 0;
}

// ---- stream_fuzz ----

void streamSeeds(Corpus& corpus)
{
    enum Op : uint8_t {
        kByte = 0,
        kShort = 1,
        kInt = 2,
        kLong = 3,
        kVarint = 4,
        kVarlong = 5,
        kIndex = 6,
        kRead = 7,
        kAvailable = 8,
        kProcess = 9,
        kLine = 10,
        kWriteFlush = 11,
        kTryFlush = 12,
        kRoundTrip = 13,
    };
    auto varlong = [](int minBytes) { return static_cast<uint8_t>(kVarlong | (minBytes - 1) << 4); };

    // One of each integer form, written by the engine in the order the program reads them.
    auto values = [&](bool framed) {
        Writer w(30, framed);
        rsync::Stream& s = w.stream();
        s.writeByte(0xAB);
        s.writeShort(0x8000);
        s.writeInt(-5);
        s.writeLong(42);
        s.writeLong(0x123456789LL);
        s.writeVarint(127);
        s.writeVarint(0x4000);
        s.writeVarint(-1);
        s.writeVarlong(1700000000, 4);
        s.writeVarlong(5LL << 40, 3);
        for (int index : { 0, 1, 2, 300, -1, -2, 100000 })
            s.writeIndex(index);
        s.write("x", 1);
        return w.take();
    };
    const std::string program { kByte, kShort, kInt, kLong, kLong, kVarint, kVarint, kVarint, varlong(4), varlong(3),
        kIndex, kIndex, kIndex, kIndex, kIndex, kIndex, kIndex, kRead };
    auto seed = [&](const std::string& prog, const std::string& server) {
        return std::string(1, static_cast<char>(prog.size())) + prog + server;
    };

    corpus.add("stream", "plain-integers", 0, seed(program, values(false)));

    // The same data in frames, with every kind of message between them.
    const std::string framed = values(true);
    const std::string messages = frame(9, "an informational line\n") + frame(108, "gone.txt") + frame(49, "")
        + frame(107, "") + frame(109, "") + frame(108, std::string("folder\0", 7));
    corpus.add("stream", "framed-with-messages", kMultiplexed,
        seed(program, framed.substr(0, 10) + messages + framed.substr(10)));
    corpus.add("stream", "framed-split-reads", kMultiplexed | kSplitReads, seed(program, messages + framed));
    corpus.add("stream", "error-message", kMultiplexed,
        seed(std::string { kProcess, kProcess, kInt },
            frame(7, "ab") + frame(8, "rsync error: some files could not be transferred (code 23)\n")));
    corpus.add("stream", "warning-message", kMultiplexed,
        seed(std::string { kAvailable, kInt }, frame(11, "rsync: file has vanished\n")));

    // Output that is refused at first while the server keeps sending: the read-ahead fills.
    std::string bulk;
    for (int i = 0; i < 6; ++i)
        bulk += frame(7, std::string(3000, static_cast<char>('a' + i)));
    corpus.add("stream", "read-ahead-while-stuck", kMultiplexed | kProtocol30 | 0x10,
        seed(std::string { static_cast<uint8_t>(kWriteFlush | 2 << 4), kTryFlush, static_cast<uint8_t>(kRead | 3 << 4),
                 kInt, kAvailable },
            bulk));

    corpus.add("stream", "lines", 0,
        seed(std::string { kLine, kLine, kLine, kByte }, std::string("@RSYNCD: 30.0\nmotd line\r\n\0x", 27)));

    std::string trips;
    for (uint8_t kind = 0; kind < 6; ++kind) {
        trips += static_cast<char>(kRoundTrip | kind << 4);
        trips += std::string("\x80\x00\x00\x01\x00\x00\x40\x00", 8);
    }
    corpus.add("stream", "round-trips", 0, seed(trips, ""));

    corpus.add("stream", "stall-inside-an-integer", kSilentEnd, seed(std::string { kInt }, "\x01\x02"));
}

// ---- file_list_fuzz ----

std::string fileList(int protocol, bool framed, bool negotiated = false)
{
    Writer w(protocol, framed, negotiated);
    auto send = [&](rsync::FileEntry entry, bool top = false) { w.session().sendFileEntry(entry, top); };
    send(rsync::FileEntry(".", true, 0, 1700000000, 040755), true);
    send(rsync::FileEntry("a.txt", false, 1234, 1700000100, 0100644));
    send(rsync::FileEntry("a.txt.bak", false, 5LL << 32, 1700000100, 0100644));
    rsync::FileEntry link("docs/latest", false, 7, 1600000000, 0120777);
    link.setLinkTarget("2024/report.txt");
    send(rsync::FileEntry("docs", true, 0, 1700000200, 040700));
    send(std::move(link));
    send(rsync::FileEntry("docs/" + std::string(300, 'n'), false, 0, 1700000200, 0100600));
    send(rsync::FileEntry("docs/2024", true, 0, -5, 040755));
    w.session().sendEndOfList();
    return w.take();
}

// A download's lists in incremental recursion: the top folder ("." is folder 0, "docs/" folder
// 1), the list of "docs/" with a file, a link and "docs/2024/" (folder 2), the empty list of
// that folder and the end of the lists; then the answer for "docs/x.bin" (index 6: the top list
// takes 1 to 3, the next starts after the index of "docs/" itself) and the echoes of the client's
// ends of lists and phases.
std::string incrementalLists()
{
    Writer w(30, true, true);
    auto send = [&](rsync::FileEntry entry, bool top = false) { w.session().sendFileEntry(entry, top); };
    send(rsync::FileEntry(".", true, 0, 1700000000, 040755), true);
    rsync::FileEntry top("a.lnk", false, 5, 1700000000, 0120777);
    top.setLinkTarget("docs/");
    send(std::move(top));
    send(rsync::FileEntry("docs", true, 0, 1700000200, 040700));
    w.session().sendEndOfList();
    w.session().writeIndex(-101 - 1);
    rsync::FileEntry link("docs/latest", false, 7, 1600000000, 0120777);
    link.setLinkTarget("2024/report.txt");
    send(std::move(link));
    send(rsync::FileEntry("docs/x.bin", false, 4, 1700000100, 0100644));
    send(rsync::FileEntry("docs/2024", true, 0, -5, 040755));
    w.session().sendEndOfList();
    w.session().writeIndex(-101 - 2);
    w.session().sendEndOfList();
    w.session().writeIndex(-2);
    // The answer: item flags, an empty block-sum header, one literal, the end and the digest.
    rsync::Stream& s = w.stream();
    w.session().writeIndex(6);
    s.writeShort(rsync::kItemTransfer);
    for (int32_t field : { 0, 0, 16, 0 })
        s.writeInt(field);
    s.writeInt(4);
    s.write("data", 4);
    s.writeInt(0);
    rsync::FileDigest digest(w.session().getChecksum(), w.session().getChecksumSeed());
    digest.update("data", 4);
    unsigned char sum[rsync::kMaxDigestLength];
    digest.final(sum);
    s.write(reinterpret_cast<const char*>(sum), rsync::checksumLength(w.session().getChecksum()));
    for (int echo = 0; echo < 5; ++echo)
        w.session().writeIndex(-1);
    return w.take();
}

void fileListSeeds(Corpus& corpus)
{
    for (int protocol : { 29, 30 }) {
        const std::string p = "p" + std::to_string(protocol);
        corpus.add("file_list", p + "-plain", protocolBit(protocol), fileList(protocol, false));
        corpus.add("file_list", p + "-framed", protocolBit(protocol) | kMultiplexed, fileList(protocol, true));
    }
    // A session that agreed on negotiation first: varint flags, and the I/O-error value at the end.
    corpus.add("file_list", "p30-negotiated", kProtocol30 | kMultiplexed | 0x10, fileList(30, true, true));
    // The flag word with the error marker, then the error code.
    corpus.add("file_list", "p30-error-marker", kProtocol30, std::string("\x04\x10\x17\x00\x00\x00", 6));
    corpus.add("file_list", "p30-incremental", kProtocol30 | kMultiplexed | 0x20, incrementalLists());
}

// ---- greeting_fuzz ----

void greetingSeeds(Corpus& corpus)
{
    const uint8_t listModules = 0x10;
    const uint8_t logIn = 0x20;
    const std::string seed = littleEndian32(kChecksumSeed);
    const std::string ok30 = "@RSYNCD: 30.0\n@RSYNCD: OK\n" + std::string(1, '\0') + seed;
    corpus.add("greeting", "p30-session", kProtocol30, ok30);
    corpus.add("greeting", "p29-motd", 0, "@RSYNCD: 29.0\nWelcome to the archive\n\n@RSYNCD: OK\n" + seed);
    corpus.add("greeting", "p31-daemon", kProtocol30,
        "@RSYNCD: 31.0 sha512 sha256 sha1 md5 md4\n@RSYNCD: OK\n" + std::string(1, '\0') + seed);
    corpus.add("greeting", "log-in", kProtocol30 | logIn,
        "@RSYNCD: 30.0\n@RSYNCD: AUTHREQD Vv1x4ZmRr0Vb2X9yQ3kE6A\n@RSYNCD: OK\n" + std::string(1, '\0') + seed);
    corpus.add("greeting", "error", kProtocol30, "@RSYNCD: 30.0\n@ERROR: Unknown module 'files'\n");
    corpus.add("greeting", "p30-negotiated", kProtocol30, negotiatedGreeting());
    corpus.add("greeting", "p30-negotiated-long-list", kProtocol30,
        "@RSYNCD: 30.0\n@RSYNCD: OK\n\x80\x80" + std::string("\x80\x85", 2) + std::string(120, ' ') + "md4 xxh3 none"
            + seed);
    corpus.add("greeting", "incremental-recursion", kProtocol30,
        "@RSYNCD: 30.0\n@RSYNCD: OK\n" + std::string(1, '\x01') + seed);
    corpus.add("greeting", "module-listing", kProtocol30 | listModules,
        "@RSYNCD: 30.0\nfiles          \tThe files\nphotos\r\n@RSYNCD: EXIT\n");
    corpus.add("greeting", "module-listing-split", kSplitReads | listModules,
        "@RSYNCD: 29.0\nmotd\n\nbackup\tnightly\n@RSYNCD: EXIT\n");
}

// ---- download_fuzz ----

// One answer of the server's sender: index, item flags, the echoed header, the tokens and the
// whole-file digest of what the tokens rebuild from `basis`.
struct Token {
    int block; // -1 for literal data
    std::string literal;
};

void answer(Writer& w, int index, uint16_t flags, const rsync::BlockGeometry& header, const std::string& basis,
    const std::vector<Token>& tokens, bool spoilDigest = false)
{
    rsync::Stream& s = w.stream();
    w.session().writeIndex(index);
    s.writeShort(flags);
    if (flags & rsync::kItemBasisType)
        s.writeByte(0);
    s.writeInt(header.count);
    s.writeInt(header.blockLength);
    s.writeInt(rsync::kMaxDigestLength);
    s.writeInt(header.remainder);
    rsync::FileDigest digest(rsync::defaultChecksum(w.session().getProtocol()), 0);
    for (const Token& token : tokens) {
        if (token.block < 0) {
            s.writeInt(static_cast<int32_t>(token.literal.size()));
            s.write(token.literal.data(), static_cast<int>(token.literal.size()));
            digest.update(token.literal.data(), token.literal.size());
        } else {
            s.writeInt(-(token.block + 1));
            const size_t from = static_cast<size_t>(token.block) * static_cast<size_t>(header.blockLength);
            const std::string bytes = basis.substr(from, static_cast<size_t>(header.blockLength));
            digest.update(bytes.data(), bytes.size());
        }
    }
    s.writeInt(0);
    unsigned char sum[16];
    digest.final(sum);
    if (spoilDigest)
        sum[0] ^= 1;
    s.write(reinterpret_cast<const char*>(sum), 16);
}

void downloadSeeds(Corpus& corpus)
{
    const uint8_t withBasis = 0x10;
    const std::string basis = fixtureBytes(kBasisSize, kBasisSeed);
    const rsync::BlockGeometry none { 0, 0, 0 };
    const rsync::BlockGeometry blocks = rsync::blockGeometryFor(kBasisSize);
    const uint16_t transfer = rsync::kItemTransfer;
    for (int protocol : { 29, 30 }) {
        for (bool framed : { false, true }) {
            const std::string name = "p" + std::to_string(protocol) + (framed ? "-framed" : "-plain");
            const uint8_t options = protocolBit(protocol) | (framed ? kMultiplexed : 0);

            Writer whole(protocol, framed);
            answer(whole, 1, transfer, none, basis, { { -1, std::string(100, 'x') }, { -1, "tail" } });
            answer(whole, 2, transfer, none, basis, {});
            whole.session().writeIndex(-1);
            corpus.add("download", name + "-whole-files", options, whole.take());

            Writer delta(protocol, framed);
            answer(delta, 3, transfer, blocks, basis,
                { { 0, "" }, { -1, "inserted" }, { 3, "" }, { 4, "" }, { blocks.count - 1, "" } });
            answer(delta, 5, transfer | rsync::kItemBasisType, blocks, basis, { { 1, "" } });
            answer(delta, 6, transfer, blocks, basis, { { 2, "" } }, true);
            delta.session().writeIndex(-1);
            corpus.add("download", name + "-delta", options | withBasis, delta.take());
        }
    }
}

// ---- upload_fuzz ----

// A request of the server's generator for the file `content`, as if it held `serverCopy`, in
// blocks of `blockLength` bytes (0: the length the engine would pick).
void request(Writer& w, int index, const std::string& serverCopy, int strongLength, int blockLength = 0)
{
    rsync::Stream& s = w.stream();
    const int protocol = w.session().getProtocol();
    w.session().writeIndex(index);
    s.writeShort(rsync::kItemTransfer);
    if (serverCopy.empty()) {
        for (int i = 0; i < 4; ++i)
            s.writeInt(0);
        return;
    }
    rsync::BlockGeometry g = rsync::blockGeometryFor(serverCopy.size());
    if (blockLength > 0) {
        const auto size = static_cast<int32_t>(serverCopy.size());
        g = { (size + blockLength - 1) / blockLength, blockLength, size % blockLength };
    }
    s.writeInt(g.count);
    s.writeInt(g.blockLength);
    s.writeInt(strongLength);
    s.writeInt(g.remainder);
    for (int32_t b = 0; b < g.count; ++b) {
        const std::string block = serverCopy.substr(
            static_cast<size_t>(b) * static_cast<size_t>(g.blockLength), static_cast<size_t>(g.blockLength));
        const int length = static_cast<int>(block.size());
        s.writeInt(static_cast<int32_t>(rsync::rollingSum(block.data(), length)));
        unsigned char strong[16];
        rsync::blockDigest(rsync::defaultChecksum(protocol), block.data(), length, kChecksumSeed, strong);
        s.write(reinterpret_cast<const char*>(strong), strongLength);
    }
}

void uploadSeeds(Corpus& corpus)
{
    const uint8_t deleteMode = 0x10;
    const std::string a = fixtureBytes(kFileASize, kFileASeed);
    std::string d = fixtureBytes(kFileDSize, kFileDSeed);
    d.replace(1000, 10, "0123456789");
    for (int protocol : { 29, 30 }) {
        const std::string p = "p" + std::to_string(protocol);
        Writer w(protocol, true);
        request(w, 1, a, 16);
        request(w, 2, "", 16);
        w.session().writeIndex(3);
        w.stream().writeShort(0);
        request(w, 5, d, 2);
        w.session().writeIndex(-1);
        // The redo phase asks for one file again, with full-length sums.
        request(w, 5, d, 16);
        w.session().writeIndex(-1);
        w.session().writeIndex(-1);
        w.session().writeIndex(-1);
        const std::string requests = w.take();
        corpus.add("upload", p + "-requests", protocolBit(protocol), requests);
        corpus.add("upload", p + "-with-deletions", protocolBit(protocol) | deleteMode,
            frame(108, "old.txt") + frame(108, std::string("old-folder\0", 11)) + requests + frame(107, ""));
    }
    // More blocks than the sum table holds at first, in short blocks with short strong sums.
    Writer small(30, true);
    request(small, 1, a, 2, 64);
    for (int i = 0; i < 4; ++i)
        small.session().writeIndex(-1);
    corpus.add("upload", "p30-many-short-blocks", kProtocol30, small.take());

    Writer w(30, true);
    request(w, 1, a.substr(0, 9000) + a.substr(9100), 16);
    w.session().writeIndex(-1);
    w.session().writeIndex(-1);
    w.session().writeIndex(-1);
    w.session().writeIndex(-1);
    corpus.add("upload", "p30-moved-blocks", kProtocol30 | kSplitReads, w.take());

    // Incremental recursion: the root's list holds "./" (1), "a.bin", "b.txt", "l", "c/" (5), with
    // 0 naming the root; the list of "c/" follows from 7, with 6 naming the folder. Each list is
    // finished in turn; the second end also ends the first phase.
    const uint8_t incremental = 0x20;
    Writer lists(30, true);
    request(lists, 2, a, 16);
    request(lists, 3, "", 16);
    lists.session().writeIndex(4);
    lists.stream().writeShort(0);
    lists.session().writeIndex(-1);
    request(lists, 7, d, 2);
    for (int i = 0; i < 4; ++i)
        lists.session().writeIndex(-1);
    const std::string listRequests = lists.take();
    corpus.add("upload", "p30-incremental", kProtocol30 | incremental, listRequests);
    corpus.add("upload", "p30-incremental-with-deletions", kProtocol30 | incremental | deleteMode,
        frame(108, "c/old.txt") + listRequests + frame(107, ""));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    Corpus corpus(argv[1]);
    streamSeeds(corpus);
    fileListSeeds(corpus);
    greetingSeeds(corpus);
    downloadSeeds(corpus);
    uploadSeeds(corpus);
    std::printf("%d seeds written to %s\n", corpus.written, argv[1]);
    return 0;
}
