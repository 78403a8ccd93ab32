#include "rsync/file_entry.h"
#include "rsync/file_system.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "support/log_capture.h"
#include "support/scripted_io.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestrune::test::FakeClock;
using kestrune::test::frame;
using kestrune::test::LogCapture;
using kestrune::test::ScriptedIO;
using kestrune::test::toHex;
using rsync::Client;
using rsync::FileEntry;

// The scripted transport, also recording the command each session starts and answering as an
// SSH channel when asked to (versions then travel as plain integers instead of a daemon greeting).
class SessionIO : public ScriptedIO {
public:
    explicit SessionIO(FakeClock* clock, bool ssh = false)
        : ScriptedIO(clock)
        , ssh(ssh)
    {
    }

    void start(const char* command) override
    {
        commands.emplace_back(command);
        ScriptedIO::start(command);
    }
    bool isSSH() const override { return ssh; }

    std::vector<std::string> commands;
    bool ssh;
};

// A client over scripted input in plain stream mode: the codec runs without a session. Running
// out of input ends in the stream's stall time-out, in no time on the fake clock.
struct Wire {
    explicit Wire(int protocol, const std::string& input = {}, bool ssh = false)
        : io(&clock, ssh)
        , client(&io, "rsync", protocol, nullptr)
    {
        io.feed(input);
        client.getStream().setClock(&clock);
    }

    FakeClock clock;
    SessionIO io;
    Client client;
};

// Little byte-string builders for scripted input and expected output.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

std::string int32(int32_t v)
{
    auto u = static_cast<uint32_t>(v);
    return bytes({ int(u & 0xFF), int((u >> 8) & 0xFF), int((u >> 16) & 0xFF), int(u >> 24) });
}

// Splits a stream of data frames (protocol 30 output) back into its payload.
std::string unframe(const std::string& wire)
{
    std::string payload;
    size_t at = 0;
    while (at + 4 <= wire.size()) {
        uint32_t header = static_cast<unsigned char>(wire[at]) | static_cast<unsigned char>(wire[at + 1]) << 8
            | static_cast<unsigned char>(wire[at + 2]) << 16 | static_cast<uint32_t>(wire[at + 3] & 0xFF) << 24;
        EXPECT_EQ(header >> 24, 7u) << "only data frames are expected";
        size_t length = header & 0xFFFFFF;
        payload += wire.substr(at + 4, length);
        at += 4 + length;
    }
    EXPECT_EQ(at, wire.size()) << "output ends inside a frame";
    return payload;
}

FileEntry entry(std::string name, uint32_t mode, int64_t mtime, uint64_t size = 0, const char* target = nullptr)
{
    FileEntry e(std::move(name), false, size, mtime, mode);
    if (target)
        e.setLinkTarget(target);
    return e;
}

// What receiveFileEntry hands out for one entry.
struct Received {
    std::string name;
    bool isDir = false;
    int64_t size = 0;
    int64_t mtime = 0;
    uint32_t mode = 0;
    std::string linkTarget;
};

bool receive(Client& client, Received& r)
{
    return client.receiveFileEntry(r.name, r.isDir, r.size, r.mtime, r.mode, r.linkTarget);
}

// Writes entries with one client and returns the bytes it produced (plain stream, no session).
std::string sendAll(int protocol, const std::vector<FileEntry>& entries, bool firstIsTop = false)
{
    Wire wire(protocol);
    for (size_t i = 0; i < entries.size(); ++i)
        wire.client.sendFileEntry(entries[i], firstIsTop && i == 0);
    wire.client.sendEndOfList();
    return wire.io.written;
}

// Reads a whole list the way a list reader does.
std::vector<Received> receiveAll(int protocol, const std::string& wire)
{
    Wire in(protocol, wire);
    std::vector<Received> list;
    Received r;
    while (receive(in.client, r)) {
        list.push_back(r);
        r = Received();
    }
    in.client.readEndOfListExtra();
    EXPECT_TRUE(in.io.inputExhausted());
    return list;
}

// ---------------------------------------------------------------------------------------------
// FileEntry and the two orders

TEST(FileEntryTest, DirectoryConstructionAndNameRule)
{
    FileEntry dir("photos", true, 4096, 7, 0755);
    EXPECT_EQ(dir.size, 0u);
    EXPECT_EQ(dir.mode, 040755u);
    EXPECT_TRUE(dir.isDirectory());
    EXPECT_FALSE(dir.linkTarget);

    const struct {
        const char* name;
        uint32_t mode;
        const char* after;
    } cases[] = {
        { ".", 040755, "./" }, { "photos", 040700, "photos/" }, { "photos/", 040700, "photos/" },
        { "notes.txt", 0100644, "notes.txt" },
        { "link", 0120777, "link" }, // symlink bits include 0x8000: not a directory
    };
    for (const auto& c : cases) {
        FileEntry e(c.name, false, 1, 0, c.mode);
        e.applyDirectoryNameRule();
        EXPECT_EQ(e.name, c.after) << c.name;
    }
}

std::vector<std::string> sortedNames(
    std::vector<std::string> names, bool (*less)(const FileEntry*, const FileEntry*), size_t from = 0)
{
    std::vector<std::unique_ptr<FileEntry>> list;
    for (const auto& n : names) {
        bool isDir = !n.empty() && n.back() == '/';
        list.push_back(std::make_unique<FileEntry>(n, isDir, 0, 0, isDir ? 0755 : 0100644));
    }
    std::sort(list.begin() + static_cast<long>(from), list.end(),
        [less](const auto& a, const auto& b) { return less(a.get(), b.get()); });
    std::vector<std::string> result;
    for (const auto& e : list)
        result.push_back(e->name);
    return result;
}

TEST(FileEntryTest, TransferOrderPutsFilesBeforeSubdirectoriesAndContentsAfterTheirDirectory)
{
    EXPECT_EQ(sortedNames(
                  { "./", "b.txt", "a/", "a/z.txt", "a/sub/", "a/sub/x", "c/", "a.txt" }, rsync::transferOrderLess, 1),
        (std::vector<std::string> { "./", "a.txt", "b.txt", "a/", "a/z.txt", "a/sub/", "a/sub/x", "c/" }));

    const struct {
        const char* a;
        const char* b;
        bool less;
    } pairs[] = {
        { "a", "a", false }, { "a", "ab", true }, // the end of a name counts as byte 0
        { "a/", "a/b", true }, // a directory precedes what it contains
        { "a/", "a/0/", true }, { "z", "a/", true }, // plain entries before subdirectories
        { "z", "a/b", true }, { "a.b/", "a/", true }, // both deep: byte order decides ('.' < '/')
        { "a/x", "a.b/y", false }, { "z", "\xC3\xA9", true }, // bytes compare unsigned
    };
    for (const auto& p : pairs) {
        FileEntry a(p.a, false, 0, 0, 0100644);
        FileEntry b(p.b, false, 0, 0, 0100644);
        EXPECT_EQ(rsync::transferOrderLess(&a, &b), p.less) << p.a << " < " << p.b;
    }
}

TEST(FileEntryTest, ListingOrderPutsNonDirectoriesFirstThenBytewise)
{
    EXPECT_EQ(sortedNames({ "z/", "b", "c/", "a.txt", "ab", "a", "\xC3\xA9", "Z" }, rsync::listingOrderLess),
        (std::vector<std::string> { "Z", "a", "a.txt", "ab", "b", "\xC3\xA9", "c/", "z/" }));
}

TEST(RemotePaths, ParentAndBaseName)
{
    const struct {
        const char* path;
        const char* parent;
        const char* base;
    } cases[] = {
        { "backups/2014-0102-10", "backups", "2014-0102-10" },
        { "a/b/c", "a/b", "c" },
        { "latest", "", "latest" },
        { "/top", "", "top" },
        { "dir/", "dir", "dir" },
        { "a/b/", "a/b", "b" },
        { "/", "", "" },
        { "", "", "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rsync::parentPath(c.path), c.parent) << c.path;
        EXPECT_EQ(rsync::baseName(c.path), c.base) << c.path;
    }
}

// ---------------------------------------------------------------------------------------------
// The entry codec

class FileListCodec : public ::testing::TestWithParam<int> { };

INSTANTIATE_TEST_SUITE_P(Protocols, FileListCodec, ::testing::Values(29, 30),
    [](const auto& info) { return "Protocol" + std::to_string(info.param); });

TEST_P(FileListCodec, RoundTrip)
{
    const int protocol = GetParam();
    const std::string deep(280, 'd');
    std::vector<FileEntry> sent;
    sent.emplace_back("./", true, 0, 1400000000, 0755);
    sent.push_back(entry("alpha.txt", 0100644, 1400000000, 12));
    sent.push_back(entry("alpha.txt.bak", 0100644, 1400000000, 13)); // shared prefix, same mode and time
    sent.push_back(entry(std::string(255, 'n'), 0100600, 1400000001, 0));
    sent.push_back(entry(std::string(256, 'n'), 0100600, 1400000001, 0)); // suffix of 1 after a 255 prefix
    sent.push_back(entry(std::string(300, 'q'), 0100600, 1400000001, 0)); // 300-byte suffix, no prefix
    sent.emplace_back(deep + "/", true, 0, 1400000002, 0700);
    sent.push_back(entry(deep + "/x", 0100644, 1400000002, 1)); // shares more than 255 bytes
    sent.push_back(entry(deep + "/link", 0120777, 1400000002, 5, "../alpha.txt"));
    sent.push_back(entry(deep + "/empty-link", 0120777, 1400000002, 0)); // symlink without a target
    sent.push_back(entry("big.iso", 0100644, 1400000003, 5000000000ull));
    sent.push_back(entry("zero", 0, 0, 0)); // mode and time 0 again
    if (protocol >= 30) {
        sent.push_back(entry("ancient", 0100644, -86400, 1));
        sent.push_back(entry("future", 0100644, 4102444800ll, 1ull << 40));
    }

    std::vector<Received> got = receiveAll(protocol, sendAll(protocol, sent, true));
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].name);
        EXPECT_EQ(got[i].name, sent[i].name);
        EXPECT_EQ(got[i].isDir, sent[i].isDirectory());
        EXPECT_EQ(got[i].size, static_cast<int64_t>(sent[i].size));
        EXPECT_EQ(got[i].mtime, sent[i].mtime);
        EXPECT_EQ(got[i].mode, sent[i].mode);
        EXPECT_EQ(got[i].linkTarget, sent[i].linkTarget ? *sent[i].linkTarget : "");
    }
}

// The head of the wire form of a first entry whose mode and time are both 0 (so both are
// omitted): flags, then the suffix length.
TEST(FileListBytes, SuffixLengthWidth)
{
    const struct {
        int protocol;
        size_t length;
        std::string head;
    } cases[] = {
        { 29, 255, bytes({ 0x9A, 0xFF }) },
        { 30, 255, bytes({ 0x9A, 0xFF }) },
        { 29, 256, bytes({ 0xDA, 0x00, 0x01, 0x00, 0x00 }) },
        { 30, 256, bytes({ 0xDA, 0x81, 0x00 }) },
        { 29, 300, bytes({ 0xDA, 0x2C, 0x01, 0x00, 0x00 }) },
        { 30, 300, bytes({ 0xDA, 0x81, 0x2C }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol) + ", " + std::to_string(c.length) + " bytes");
        std::vector<FileEntry> one;
        one.push_back(entry(std::string(c.length, 'x'), 0, 0));
        std::string wire = sendAll(c.protocol, one);
        EXPECT_EQ(toHex(wire.substr(0, c.head.size())), toHex(c.head));
        EXPECT_EQ(wire.substr(c.head.size(), c.length), std::string(c.length, 'x'));
    }
}

TEST(FileListBytes, ExactEntries)
{
    std::vector<FileEntry> list;
    list.emplace_back("./", true, 0, 0x5F5E1000, 0755);
    list.push_back(entry("a.txt", 0100644, 0x5F5E1000, 300));
    list.push_back(entry("a.txz", 0100644, 0x5F5E1000, 0));
    list.push_back(entry("l", 0120777, 0x5F5E1000, 0, "a.txt"));

    std::string v30 = bytes({ 0x19, 0x02, '.', '/', 0x00, 0x00, 0x00, 0x5F, 0x00, 0x10, 0x5E, 0xED, 0x41, 0x00, 0x00 })
        + bytes({ 0x98, 0x05, 'a', '.', 't', 'x', 't', 0x00, 0x2C, 0x01, 0xA4, 0x81, 0x00, 0x00 })
        + bytes({ 0xBA, 0x04, 0x01, 'z', 0x00, 0x00, 0x00 })
        + bytes({ 0x98, 0x01, 'l', 0x00, 0x00, 0x00, 0xFF, 0xA1, 0x00, 0x00, 0x05, 'a', '.', 't', 'x', 't' })
        + bytes({ 0x00 });
    std::string v29 = bytes({ 0x19, 0x02, '.', '/', 0, 0, 0, 0, 0x00, 0x10, 0x5E, 0x5F, 0xED, 0x41, 0x00, 0x00 })
        + bytes({ 0x98, 0x05, 'a', '.', 't', 'x', 't', 0x2C, 0x01, 0x00, 0x00, 0xA4, 0x81, 0x00, 0x00 })
        + bytes({ 0xBA, 0x04, 0x01, 'z', 0, 0, 0, 0 })
        + bytes({ 0x98, 0x01, 'l', 0, 0, 0, 0, 0xFF, 0xA1, 0x00, 0x00, 0x05, 0, 0, 0, 'a', '.', 't', 'x', 't' })
        + bytes({ 0x00, 0, 0, 0, 0 });

    EXPECT_EQ(toHex(sendAll(30, list, true)), toHex(v30));
    EXPECT_EQ(toHex(sendAll(29, list, true)), toHex(v29));
}

TEST(FileListBytes, EmptyListAndItsReader)
{
    EXPECT_EQ(toHex(sendAll(30, {})), "00");
    EXPECT_EQ(toHex(sendAll(29, {})), "00 00 00 00 00");

    for (int protocol : { 29, 30 }) {
        SCOPED_TRACE(protocol);
        Wire in(protocol, bytes({ 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A }));
        Received r { "untouched", true, 1, 2, 3, "kept" };
        EXPECT_FALSE(receive(in.client, r));
        EXPECT_EQ(r.name, "untouched");
        EXPECT_EQ(r.linkTarget, "kept");
        in.client.readEndOfListExtra();
        EXPECT_EQ(in.client.getStream().readByte(), protocol == 29 ? 0x2A : 0x00)
            << "only protocol 29 has the I/O-error word";
    }
}

// Entries a server may send that our own writer never produces.
TEST(FileListBytes, ReceiverOnlyForms)
{
    // A prefix longer than the previous name takes all of it; a directory keeps its bare name
    // (the list producer adds the "/"); a non-symlink leaves the target output alone.
    std::string wire = bytes({ 0x18, 0x02, 'a', 'b', 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA4, 0x81, 0x00, 0x00 })
        + bytes({ 0xBA, 0xC8, 0x01, 'c', 0x00, 0x00, 0x00 })
        + bytes({ 0x18, 0x01, '.', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xED, 0x41, 0x00, 0x00 })
        + bytes({ 0x04, 0x00, 0x01, 'x', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xA4, 0x81, 0x00, 0x00 })
        + bytes({ 0 });
    Wire in(30, wire);
    Client& client = in.client;
    Received r;
    r.linkTarget = "untouched";
    ASSERT_TRUE(receive(client, r));
    EXPECT_EQ(r.name, "ab");
    EXPECT_EQ(r.mtime, 0x01000000);
    ASSERT_TRUE(receive(client, r));
    EXPECT_EQ(r.name, "abc");
    EXPECT_EQ(r.mtime, 0x01000000) << "time taken from the previous entry";
    EXPECT_EQ(r.mode, 0100644u) << "mode taken from the previous entry";
    ASSERT_TRUE(receive(client, r));
    EXPECT_EQ(r.name, ".");
    EXPECT_TRUE(r.isDir);
    EXPECT_EQ(r.linkTarget, "untouched");
    ASSERT_TRUE(receive(client, r)) << "a second flag byte of 0 carries no meaning";
    EXPECT_EQ(r.name, "x");
    EXPECT_FALSE(receive(client, r));
}

// ---------------------------------------------------------------------------------------------
// Hostile lists: each ends the operation before anything is sized from the bad value.

// Feeds a valid entry "good" and then `wire`; returns the exception the second entry ended
// with.
rsync::Exception hostileFailure(int protocol, const std::string& wire)
{
    std::string sizeAndTime(protocol == 30 ? 7 : 8, '\0');
    Wire in(protocol, bytes({ 0x18, 0x04, 'g', 'o', 'o', 'd' }) + sizeAndTime + int32(0100644) + wire);
    Received r;
    EXPECT_TRUE(receive(in.client, r));
    try {
        receive(in.client, r);
        ADD_FAILURE() << "the bad entry was accepted as " << r.name;
    } catch (const rsync::Exception& e) {
        // A reader that sized a buffer from the bad value would go on reading and end in the
        // stream's time-out instead.
        EXPECT_TRUE(in.io.inputExhausted());
        EXPECT_EQ(r.name, "good") << "the outputs keep the previous entry";
        return e;
    }
    return rsync::Exception("NONE", -1, "");
}

TEST(FileListHostile, AbsurdLengthsEndTheOperation)
{
    LogCapture log; // throws the bare text, as the application's bridge does
    const struct {
        const char* what;
        int protocol;
        std::string wire;
        const char* message;
    } cases[] = {
        { "suffix over the limit", 30, bytes({ 0x58, 0x93, 0x89 }) /* varint 5001 */,
            "Invalid file name suffix length in the file list: 5001" },
        { "suffix of 2 GB", 29, bytes({ 0x58 }) + int32(0x7FFFFFFF),
            "Invalid file name suffix length in the file list: 2147483647" },
        { "negative suffix", 29, bytes({ 0x58 }) + int32(-1), "Invalid file name suffix length in the file list: -1" },
        { "negative link target", 30,
            bytes({ 0x98, 0x01, 'l', 0x00, 0x00, 0x00, 0xFF, 0xA1, 0x00, 0x00, 0xF0, 0xFE, 0xFF, 0xFF, 0xFF }),
            "Invalid link target length in the file list: -2" },
        { "link target over the limit", 29,
            bytes({ 0x98, 0x01, 'l', 0, 0, 0, 0, 0xFF, 0xA1, 0x00, 0x00 }) + int32(4097),
            "Invalid link target length in the file list: 4097" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rsync::Exception e = hostileFailure(c.protocol, c.wire);
        EXPECT_STREQ(e.category, "RSYNC_FILELIST");
        EXPECT_EQ(e.level, rsync::LOG_FATAL);
        EXPECT_EQ(e.message, c.message);
    }
}

TEST(FileListHostile, ErrorMarkerIsNeverSuccess)
{
    std::string marker = bytes({ 0x1C, 0x10 }) + int32(23);

    // No receiver: an ERROR record alone would print and return.
    rsync::Exception plain = hostileFailure(30, marker);
    EXPECT_STREQ(plain.category, "RSYNC_ENDLIST");
    EXPECT_EQ(plain.message, "remote rsync encountered a file list error: 23");

    // A receiver that does not throw sees the record once, and the entry is still abandoned.
    LogCapture capture(rsync::LOG_INFO, rsync::LOG_ASSERT + 1);
    rsync::Exception received = hostileFailure(29, marker);
    EXPECT_STREQ(received.category, "RSYNC_ENDLIST");
    EXPECT_EQ(capture.records,
        (std::vector<kestrune::test::LogRecord> {
            { "RSYNC_ENDLIST", rsync::LOG_ERROR, "remote rsync encountered a file list error: 23" } }));
}

// ---------------------------------------------------------------------------------------------
// Indices

TEST(FileListIndex, WireFormPerProtocol)
{
    const struct {
        int protocol;
        std::string wire;
    } cases[] = {
        { 29, int32(0) + int32(300) + int32(-1) },
        { 30, bytes({ 0x01, 0xFE, 0x01, 0x2C, 0x00 }) }, // the stream's index codes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        Wire out(c.protocol);
        for (int index : { 0, 300, -1 })
            out.client.writeIndex(index);
        EXPECT_EQ(toHex(out.io.written), toHex(c.wire));

        Wire in(c.protocol, c.wire);
        for (int index : { 0, 300, -1 })
            EXPECT_EQ(in.client.readIndex(), index);
    }
}

TEST(FileListIndex, ValidationAgainstTheListSize)
{
    LogCapture log;
    const struct {
        int32_t index;
        bool valid;
    } cases[] = { { -1, true }, { 0, true }, { 2, true }, { 3, false }, { -2, false }, { 0x7FFFFFFF, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        Wire in(29, int32(c.index));
        Client& client = in.client;
        if (c.valid) {
            EXPECT_EQ(client.readValidIndex(3), c.index);
            continue;
        }
        try {
            client.readValidIndex(3);
            ADD_FAILURE() << "accepted";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, "RSYNC_INDEX");
            EXPECT_EQ(e.level, rsync::LOG_FATAL);
            EXPECT_EQ(e.message, "Received an out-of-bound index: " + std::to_string(c.index));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Remote operations over a scripted SSH session (version exchange, seed, then the data)

// What the server sends before the operation's own data: its version, for protocol 30 the
// compatibility flags, and the checksum seed.
std::string sessionStart(int protocol)
{
    return int32(protocol) + (protocol == 30 ? bytes({ 0 }) : "") + int32(1234);
}

struct ListingRecorder {
    void entry(const char* name, bool isDir, long long size, long long mtime, const char* target)
    {
        std::string line
            = std::string(name) + (isDir ? " dir " : " file ") + std::to_string(size) + " " + std::to_string(mtime);
        if (target)
            line += std::string(" -> ") + target;
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

TEST(RemoteOps, ListingReportsDirectoriesThenOthers)
{
    for (int protocol : { 29, 30 }) {
        SCOPED_TRACE(protocol);
        std::vector<FileEntry> list;
        list.emplace_back(".", true, 0, 100, 0755);
        list.push_back(entry("b", 0100644, 101, 10));
        list.emplace_back("z", true, 0, 102, 0755);
        list.push_back(entry("a.txt", 0100644, 103, 11));
        list.emplace_back("c", true, 0, 104, 0755);
        list.push_back(entry("latest", 0120777, 105, 4, "c"));
        std::string listBytes = sendAll(protocol, list); // end of list and, for 29, the I/O-error word

        Wire session(protocol, sessionStart(protocol) + frame(7, listBytes), true);
        SessionIO& io = session.io;
        Client& client = session.client;
        ListingRecorder recorder;
        client.entryOutport.connect(&recorder, &ListingRecorder::entry);
        EXPECT_TRUE(client.listRemoteDirectory("backups/"));

        EXPECT_EQ(recorder.lines,
            (std::vector<std::string> { ". dir 0 100", "c dir 0 104", "z dir 0 102", "a.txt file 11 103",
                "b file 10 101", "latest file 4 105 -> c" }));
        ASSERT_EQ(io.commands.size(), 1u);
        EXPECT_EQ(io.commands[0],
            std::string("rsync --server --sender ") + (protocol == 30 ? "-ltude.v" : "-ltude.") + " . backups/");
        EXPECT_TRUE(io.inputExhausted());

        // After the version word: the filter list (one rule, terminator), then the closing: three
        // end-of-phase indices and, with no echo from this server, the goodbye.
        std::string sent = io.written.substr(4);
        if (protocol == 30)
            sent = unframe(sent);
        std::string rule = "- /.kestrune/";
        std::string indices = protocol == 30 ? bytes({ 0, 0, 0, 0 }) : int32(-1) + int32(-1) + int32(-1) + int32(-1);
        EXPECT_EQ(toHex(sent), toHex(int32(static_cast<int32_t>(rule.size())) + rule + int32(0) + indices));
    }
}

int32_t int32At(const std::string& s, size_t at)
{
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i)
        u = u << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return static_cast<int32_t>(u);
}

TEST(RemoteOps, DeleteSendsRulesRootEntryAndEchoesTheRounds)
{
    // The server's side of the rounds: a request for index 0 with item flags, then three ends
    // of phase.
    std::string rounds = int32(0) + bytes({ 0x02, 0x80 }) + int32(-1) + int32(-1) + int32(-1);
    Wire session(29, sessionStart(29) + frame(7, rounds), true);
    SessionIO& io = session.io;
    Client& client = session.client;
    client.setDeleteMode(true); // the client's own filter list must not precede the one below
    client.deleteRemoteDirectory("backups/2014-0102-10/");

    ASSERT_EQ(io.commands.size(), 1u);
    EXPECT_EQ(io.commands[0], "rsync --server -vltude. --delete-during --modify-window=2 . backups");
    EXPECT_TRUE(io.inputExhausted());

    std::string expected;
    for (std::string rule : { "+ /2014-0102-10", "+ /2014-0102-10/", "+ /2014-0102-10/**", "- *" })
        expected += int32(static_cast<int32_t>(rule.size())) + rule;
    expected += int32(0);
    size_t timeAt = 4 + expected.size() + 8;
    ASSERT_GT(io.written.size(), timeAt + 4);
    int32_t sentTime = int32At(io.written, timeAt);
    EXPECT_LE(std::abs(static_cast<long long>(time(nullptr)) - sentTime), 5) << "the entry carries the current time";

    // Root entry: top-directory flag, "./", size 0, the time, bare directory mode; end of list.
    expected += bytes({ 0x19, 0x02, '.', '/' }) + int32(0) + int32(sentTime) + int32(040000) + bytes({ 0 }) + int32(0);
    expected += int32(0) + bytes({ 0x02, 0x80 }) + int32(-1) + int32(-1) + int32(-1);
    EXPECT_EQ(toHex(io.written.substr(4)), toHex(expected));
}

TEST(RemoteOps, SymlinkWithoutParentUsesTheDefaultDirectory)
{
    Wire session(29, sessionStart(29) + frame(7, int32(-1) + int32(-1) + int32(-1) + int32(-1)), true);
    SessionIO& io = session.io;
    Client& client = session.client;
    client.createRemoteSymlink("latest", "2014-0102-10");

    ASSERT_EQ(io.commands.size(), 1u);
    // Over SSH the empty path is the folder the server starts in, ".".
    EXPECT_EQ(io.commands[0], "rsync --server -ltude. --modify-window=2 . .");
    EXPECT_EQ(io.flushInputCalls, 1);

    std::string target = "2014-0102-10";
    ASSERT_GT(io.written.size(), 4u + 18u);
    int32_t sentTime = int32At(io.written, 4 + 12);
    std::string expected = bytes({ 0x18, 0x06 }) + "latest" + int32(0) + int32(sentTime) + int32(0120644)
        + int32(static_cast<int32_t>(target.size())) + target + bytes({ 0 }) + int32(0);
    for (int round = 0; round < 4; ++round)
        expected += int32(-1);
    EXPECT_EQ(toHex(io.written.substr(4)), toHex(expected));
}

} // namespace
