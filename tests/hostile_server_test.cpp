// A scripted server on loopback feeds the client what a real server never would. Each case must
// end the operation with a clear engine error, never a crash, a hang or a silent success.
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/tree.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using kestrune::test::FakeServer;
using kestrune::test::intBytes;
using kestrune::test::LogCapture;
using kestrune::test::Peer;
using kestrune::test::TempDir;
using kestrune::test::varintBytes;

// Protocol-30 entry with every field present (flags 0x18 only name the unused owner bits).
std::string entry(const std::string& name, uint16_t size, uint32_t mode)
{
    // The flag byte leads, then comes the name length in one byte, which limits the names built
    // here to 255 characters.
    std::string out = "\x18";
    out += static_cast<char>(name.size());
    out += name;
    // The size takes three bytes: the high byte, here zero, then the low two with the lowest
    // first. A size of 5 becomes 00 05 00.
    out += std::string(1, '\0') + static_cast<char>(size & 0xFF) + static_cast<char>(size >> 8);
    // The length is given because the literal holds a zero byte that would otherwise end it. The
    // modification time has its highest byte first and the other three from the lowest up: 65 00
    // F1 53 is 0x6553F100, or 1700000000.
    out += std::string("\x65\x00\xF1\x53", 4);
    out += intBytes(static_cast<int32_t>(mode));
    return out;
}

struct Outcome {
    bool threw = false;
    std::string category;
    std::string message;
    std::vector<std::string> listed;
};

// Receives the client's entry reports. The names go through a pointer into the caller's Outcome,
// which must therefore outlive the listing.
struct Lister {
    void onEntry(const char* name, bool, long long, long long, const char*) { names->push_back(name); }
    std::vector<std::string>* names;
};

// Runs one listing against the scripted server and turns an engine exception into plain values, so
// that tests can compare category and message after the socket is closed. An exception of another
// type is not caught here and fails the test.
Outcome listAgainst(FakeServer& server, int protocol = 30)
{
    Outcome outcome;
    LogCapture log;
    rsync::SocketIO io;
    io.setConnectInfo("127.0.0.1", server.port(), "", "", "files");
    rsync::Client client(&io, "rsync", protocol, nullptr);
    Lister lister { &outcome.listed };
    client.entryOutport.connect(&lister, &Lister::onEntry);
    try {
        client.listRemoteDirectory("dir/");
    } catch (const rsync::Exception& e) {
        outcome.threw = true;
        outcome.category = e.category;
        outcome.message = e.message;
    }
    // Reached after success and failure alike; closing lets a script that waits in readUntilClosed
    // finish.
    io.close();
    return outcome;
}

// One scripted server whose listing input must end the operation with `category` and a message
// starting with `message`, having reported nothing.
struct ListingCase {
    const char* name;
    std::function<void(Peer&)> script;
    const char* category;
    std::string message;
};

void expectEveryListingEnds(const std::vector<ListingCase>& cases)
{
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](Peer& peer) {
            c.script(peer);
            // The connection stays open after the script, so an error comes from what was sent and
            // not from a cut connection. The scripts that test a cut close the peer themselves.
            peer.readUntilClosed();
        });
        Outcome outcome = listAgainst(server);
        EXPECT_TRUE(outcome.threw);
        EXPECT_EQ(outcome.category, c.category);
        EXPECT_EQ(outcome.message.substr(0, c.message.size()), c.message);
        EXPECT_TRUE(outcome.listed.empty()) << "nothing is reported from a list that failed";
        // A script that itself went wrong shows up here, so it is not taken for a client that
        // refused the input.
        EXPECT_EQ(server.join(), "");
    }
}

// The server side up to the point where the file list starts.
void openListing(Peer& peer)
{
    // The order has to match the protocol: the greeting, the session start, then the client's
    // filter rules, which are read off before the list is sent.
    peer.acceptGreeting(30);
    peer.sendSessionStart(30, 7);
    peer.readFilterList(30);
}

TEST(HostileServer, ListingInputThatMustEndTheOperation)
{
    const std::string root = entry(".", 0, 040755);
    // Each script starts where the file list does.
    auto listing = [](std::function<void(Peer&)> script) {
        // script is captured by value because the returned function is called after listing has
        // returned.
        return [script](Peer& peer) {
            openListing(peer);
            script(peer);
        };
    };
    // In the first case 0x58 is the 0x18 of entry() plus 0x40, the flag for a name length written
    // as a varint; the length alone must cause the refusal. An unknown tag is reported less the
    // base of 7, so 50 becomes 43. The good "." entry in front of several inputs shows that even
    // complete entries are held back when the list fails.
    expectEveryListingEnds({
        { "absurd name length",
            listing([&](Peer& p) { p.sendFrame(7, root + "\x58" + varintBytes(100000) + std::string(64, 'a')); }),
            "RSYNC_FILELIST", "Invalid file name suffix length in the file list: 100000" },
        { "negative link target length", listing([&](Peer& p) {
             // Mode 0120777 marks a symlink, so the client reads a target length right after the
             // mode, and -1 is put there.
             std::string link = entry("evil", 4, 0120777);
             p.sendFrame(7, root + link + varintBytes(-1));
         }),
            "RSYNC_FILELIST", "Invalid link target length in the file list: -1" },
        { "error marker in the flag word", listing([&](Peer& p) { p.sendFrame(7, root + "\x1C\x10" + intBytes(23)); }),
            "RSYNC_ENDLIST", "remote rsync encountered a file list error: 23" },
        { "unknown message tag", listing([&](Peer& p) { p.sendFrame(50, "x"); }), "RSYNC_FLAG",
            "Unexpected flag: 43 (43:1:" },
        { "server error message", listing([&](Peer& p) {
             p.sendFrame(8, "rsync: change_dir \"/dir\" failed: No such file or directory (2)\n");
         }),
            "RSYNC_ERROR", "rsync: change_dir \"/dir\" failed: No such file or directory (2)" },
        { "connection cut inside an entry", listing([&](Peer& p) {
             // The five bytes are the flags, the length 4 and "hal". The frame itself is complete,
             // so the client has to wait for more data in the middle of the name.
             p.sendFrame(7, root + entry("half", 10, 0100644).substr(0, 5));
             p.close();
         }),
            "RSYNC_SOCKET", "Socket was closed unexpectedly" },
        { "frame cut short", listing([&](Peer& p) {
             // Written raw and not through sendFrame, so that the header can lie: it has tag 7 in
             // the top byte and announces 0x100, or 256, bytes, of which 16 follow.
             p.write(intBytes(0x07000100) + "only a few bytes");
             p.close();
         }),
            "RSYNC_SOCKET", "Socket was closed unexpectedly" },
    });
}

TEST(HostileServer, GreetingInputThatMustEndTheOperation)
{
    struct Case {
        const char* name;
        std::string daemonSays;
        const char* category;
        std::string message;
    };
    // The 70000 characters come after a valid greeting, so the limit on the line length is tested
    // on a later line.
    const Case cases[] = {
        { "no greeting", "HTTP/1.1 400 Bad Request\n", "RSYNCD_GREETING", "Greeting not received from the daemon" },
        { "endless line", "@RSYNCD: 30.0\n" + std::string(70000, 'x') + "\n", "RSYNCD_GREETING",
            "The daemon sent a line longer than" },
        { "too old", "@RSYNCD: 26.0\n", "RSYNCD_PROTOCOL", "Incompatible protocol 26" },
        { "refusal", "@RSYNCD: 30.0\n@ERROR: access denied to files from localhost (127.0.0.1)\n", "RSYNCD_ERROR",
            "Failed to establish the connection: access denied to files from localhost (127.0.0.1)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](Peer& peer) {
            // Both lines are read before anything is answered, so the client must send its
            // greeting and the module name without waiting for the daemon. Otherwise the two sides
            // would wait for each other.
            peer.readLine();
            peer.readLine();
            peer.write(c.daemonSays);
            peer.readUntilClosed();
        });
        Outcome outcome = listAgainst(server);
        EXPECT_TRUE(outcome.threw);
        EXPECT_EQ(outcome.category, c.category);
        EXPECT_EQ(outcome.message.substr(0, c.message.size()), c.message);
    }
}

TEST(HostileServer, WellFormedListingIsReported)
{
    // The same script machinery with honest input, so the cases above fail for their reason.
    FakeServer server([&](Peer& peer) {
        openListing(peer);
        // A single zero byte where the next flag byte belongs ends the list. Nothing follows it,
        // so the listing has to finish without further data from the server.
        peer.sendFrame(7, entry(".", 0, 040755) + entry("b", 3, 0100644) + std::string(1, '\0'));
        peer.readUntilClosed();
    });
    Outcome outcome = listAgainst(server);
    EXPECT_FALSE(outcome.threw) << outcome.category << ": " << outcome.message;
    EXPECT_EQ(outcome.listed, (std::vector<std::string> { ".", "b" }));
    EXPECT_EQ(server.join(), "");
}

// The copies of one file across snapshots: a server that lists more than the filter rules admit
// (or names that are no snapshot's copy) gets none of it reported, and a name that climbs out of
// the folder ends the listing.
TEST(HostileServer, VersionListingReportsOnlyTheAskedFileInSnapshots)
{
    const std::string asked = entry("2024-1201-00/docs/a.txt", 5, 0100644);
    // The files have different sizes, so a wrong one that gets through can be told from its
    // number: 11 would be "latest", which is no snapshot date. The last entry repeats the asked
    // name with size 15, and only the first copy, size 5, may be reported.
    const std::string outside = entry("2024-1201-00/docs/other.txt", 7, 0100644)
        + entry("unrelated/docs/a.txt", 9, 0100644) + entry("latest/docs/a.txt", 11, 0100644)
        + entry("2024-1205-12/docs/a.txt", 0, 040755) + entry("2024-1205-12/docs/a.txt/a.txt", 12, 0100644)
        + entry("2024-1209-1x/docs/a.txt", 13, 0100644) + entry("docs/a.txt", 14, 0100644)
        + entry("2024-1201-00/docs/a.txt", 15, 0100644);
    const struct {
        const char* name;
        std::string list;
        std::vector<int64_t> sizes; // of the copies reported
        const char* category; // of the failure, or empty
    } cases[] = {
        { "unasked names", entry(".", 0, 040755) + asked + outside, { 5 }, "" },
        { "a name that climbs out", entry(".", 0, 040755) + entry("2024-1201-00/../../docs/a.txt", 5, 0100644), {},
            "RSYNC_UNSAFE_NAME" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> rules;
        FakeServer server([&](Peer& peer) {
            peer.acceptGreeting(30);
            peer.sendSessionStart(30, 7);
            rules = peer.readFilterList(30);
            // The list, its end, and the echoes of the client's three phase ends.
            peer.sendFrame(7, c.list + std::string(4, '\0'));
            peer.readUntilClosed();
        });
        LogCapture log;
        std::vector<rsync::SnapshotCopy> copies;
        std::string category;
        {
            rsync::SocketIO io;
            io.setConnectInfo("127.0.0.1", server.port(), "", "", "files");
            rsync::Client client(&io, "rsync", 30, nullptr);
            client.setChecksumChoice(rsync::Checksum::Md5Protocol30);
            try {
                copies = client.listVersions("backup", "docs/a.txt");
            } catch (const rsync::Exception& e) {
                category = e.category;
            }
            io.close();
        }
        EXPECT_EQ(category, c.category);
        std::vector<int64_t> sizes;
        for (const auto& copy : copies)
            sizes.push_back(copy.size);
        EXPECT_EQ(sizes, c.sizes);
        // rsync goes by the first rule that matches, so this last one excludes whatever the rules
        // before it did not admit.
        EXPECT_EQ(rules.back(), "- *") << "the rules admit only the asked path";
        EXPECT_EQ(server.join(), "");
    }
}

// ---- Checksum negotiation and varint file-list flags ----

// After the greeting: the flags that agree on negotiation (0x80 as a varint), the server's checksum
// names, the client's names read off, the seed and the filter list. Returns the client's names.
std::string openNegotiatedListing(Peer& peer, const std::string& serverNames)
{
    peer.acceptGreeting(30);
    // The first byte of the varint 80 80 announces one more byte, which holds the value 0x80. The
    // names follow with their length in one byte, so they must be shorter than 128 characters: a
    // set high bit would mean a two-byte length.
    peer.write(std::string("\x80\x80", 2) + static_cast<char>(serverNames.size()) + serverNames);
    const std::string clientNames = peer.readExactly(static_cast<uint8_t>(peer.readExactly(1)[0]));
    peer.writeInt(1234);
    peer.readFilterList(30);
    return clientNames;
}

TEST(HostileServer, NegotiationInputThatMustEndTheOperation)
{
    const std::string root = entry(".", 0, 040755);
    expectEveryListingEnds({
        { "checksum list longer than any real one",
            [](Peer& p) {
                p.acceptGreeting(30);
                // FF FF is a two-byte length: 0x7F * 256 + 0xFF = 32767. Only 300 bytes are sent,
                // so the client must refuse on the length without waiting for the rest.
                p.write(std::string("\x80\x80\xFF\xFF", 4) + std::string(300, 'x'));
            },
            "STREAM_VSTRING", "Received a string of 32767 bytes, more than 1024" },
        { "no checksum the client knows",
            [](Peer& p) {
                p.acceptGreeting(30);
                p.write(std::string("\x80\x80\x09", 3) + "sha1 none");
            },
            "RSYNC_NEGOTIATE",
            "The server offers no checksum this client can use (the server offers 'sha1 none', this client "
            "'xxh128 xxh3 xxh64 md5 md4')" },
        { "flags that overflow 32 bits",
            [](Peer& p) {
                p.acceptGreeting(30);
                // The first byte F8 announces five more bytes, and a 32-bit value has room for
                // four at most.
                p.write(std::string("\xF8\xFF\xFF\xFF\xFF\xFF", 6));
            },
            "STREAM_INT32", "32 bit interger overflow" },
        { "incremental recursion demanded in varint flags",
            [](Peer& p) {
                p.acceptGreeting(30);
                // The value is 0x81: the negotiation flag 0x80 plus 1, the flag for incremental
                // recursion, which the client must refuse in this listing.
                p.write(std::string("\x80\x81", 2));
            },
            "RSYNC_COMPAT", "Server demands incremental directory recursion" },
        { "entry flags that overflow 32 bits",
            [&](Peer& p) {
                openNegotiatedListing(p, "xxh128");
                // Once 0x80 is agreed, the entry flags are varints too. The flags 0x18 of root are
                // below 0x80 and read the same either way, so the failure comes from the second
                // entry.
                p.sendFrame(7, root + std::string("\xF8\xFF\xFF\xFF\xFF\xFF", 6));
            },
            "STREAM_INT32", "32 bit interger overflow" },
        { "absurd name length after varint flags",
            [&](Peer& p) {
                openNegotiatedListing(p, "xxh128");
                p.sendFrame(7, root + "\x58" + varintBytes(100000) + std::string(64, 'a'));
            },
            "RSYNC_FILELIST", "Invalid file name suffix length in the file list: 100000" },
    });
}

TEST(HostileServer, VarintFlagsTheClientNeverOfferedEndTheOperation)
{
    FakeServer server([&](Peer& peer) {
        peer.acceptGreeting(30);
        // Read as a varint, 80 would announce a second byte that does not come, and the client
        // would wait for it. Having made no offer, it has to read a plain byte.
        peer.write(std::string("\x80", 1)); // one byte, as a server that ignores the offer writes them
        peer.readUntilClosed();
    });
    Outcome outcome;
    {
        LogCapture log;
        rsync::SocketIO io;
        io.setConnectInfo("127.0.0.1", server.port(), "", "", "files");
        rsync::Client client(&io, "rsync", 30, nullptr);
        // A fixed checksum leaves nothing to negotiate, so the client does not offer the varint
        // flags.
        client.setChecksumChoice(rsync::Checksum::Md5Protocol30);
        try {
            client.listRemoteDirectory("dir/");
        } catch (const rsync::Exception& e) {
            outcome.category = e.category;
            outcome.message = e.message;
        }
        io.close();
    }
    EXPECT_EQ(outcome.category, "RSYNC_COMPAT");
    EXPECT_EQ(outcome.message, "Server uses varint file-list flags, which were not offered");
    EXPECT_EQ(server.join(), "");
}

TEST(HostileServer, WellFormedNegotiatedListingIsReported)
{
    // Flags of 0x80 and above take two bytes as a varint (here the same-time bit); the list ends
    // with a zero varint and the I/O-error value.
    std::string clientNames;
    FakeServer server([&](Peer& peer) {
        clientNames = openNegotiatedListing(peer, "md5 xxh3 xxh128");
        // 80 98 is 0x98, the same-time bit 0x80 with the 0x18 of entry(), so no time is sent for
        // this entry. "c" is a literal of its own because it is a hex digit and would become part
        // of the \x01 escape. The three bytes after it give size 2.
        const std::string sameTime
            = std::string("\x80\x98\x01", 3) + "c" + std::string("\x00\x02\x00", 3) + intBytes(0100644);
        peer.sendFrame(7, entry(".", 0, 040755) + entry("b", 3, 0100644) + sameTime + std::string(2, '\0'));
        peer.readUntilClosed();
    });
    Outcome outcome = listAgainst(server);
    EXPECT_FALSE(outcome.threw) << outcome.category << ": " << outcome.message;
    EXPECT_EQ(outcome.listed, (std::vector<std::string> { ".", "b", "c" }));
    EXPECT_EQ(clientNames, "xxh128 xxh3 xxh64 md5 md4");
    EXPECT_EQ(server.join(), "");
}

// ---- Incremental recursion ----

// A file index in the protocol 30 form that names its value whole, whatever came before.
std::string indexBytes(int32_t value)
{
    // -1 has its own one-byte form, a zero. The same byte ends a file list, and where it stands
    // decides which is meant.
    if (value == -1)
        return std::string(1, '\0');
    // Widened to 64 bits before negating, since the negation of the lowest int32_t does not fit in
    // 32.
    const auto magnitude = static_cast<uint32_t>(value < 0 ? -static_cast<int64_t>(value) : value);
    std::string out = value < 0 ? "\xFF\xFE" : "\xFE";
    // The high bit marks the four-byte form, so the highest byte comes first and the other three
    // follow from the lowest up: 4 is FE 80 04 00 00 and -2 is FF FE 80 02 00 00.
    out += static_cast<char>(magnitude >> 24 | 0x80);
    out += static_cast<char>(magnitude & 0xFF);
    out += static_cast<char>(magnitude >> 8 & 0xFF);
    out += static_cast<char>(magnitude >> 16 & 0xFF);
    return out;
}

// The announcement of the list of folder `folder`, and the end of all lists.
std::string folderListBytes(int32_t folder)
{
    // Folder 0 is -101 and folder 1 is -102, clear of -1 and -2, which have meanings of their own.
    return indexBytes(-101 - folder);
}
const std::string kEndOfLists = indexBytes(-2);
const std::string kEndOfList(1, '\0');

struct Download {
    Outcome outcome;
    // What the folder around the local one holds afterwards, and the local folder.
    std::set<std::string> around;
    std::set<std::string> inside;
    std::string arguments;
};

// A download from a server that agrees to incremental recursion and then sends `afterStart`
// (the lists, indices and echoes, in one data frame).
Download downloadIncrementally(const std::string& afterStart)
{
    FakeServer server([&](Peer& peer) {
        const std::vector<std::string> arguments = peer.acceptGreeting(30);
        // One plain byte with the incremental recursion flag and without 0x80, so no checksum
        // names are exchanged and the entry flags stay single bytes.
        peer.write(std::string(1, '\x01'));
        peer.writeInt(7);
        peer.readFilterList(30);
        peer.sendFrame(7, afterStart);
        peer.readUntilClosed();
        std::string joined;
        for (const std::string& argument : arguments)
            joined += argument + " ";
        // The trailing space makes the match end where an argument ends. The check comes after the
        // lists are sent and the client has closed, so it cannot disturb the download, and its
        // exception shows up through join below.
        if (joined.find("e.iv ") == std::string::npos)
            throw std::runtime_error("incremental recursion was not offered: " + joined);
    });
    Download result;
    TempDir work;
    const std::string local = work.path() + "/local";
    // The pending file is to be placed in .kestrune, which is made here and so turns up in both
    // sets of a run.
    std::filesystem::create_directories(local + "/.kestrune");
    {
        LogCapture log;
        rsync::SocketIO io;
        io.setConnectInfo("127.0.0.1", server.port(), "", "", "files");
        rsync::Client client(&io, "rsync", 30, nullptr);
        try {
            client.download((local + "/").c_str(), "./", (local + "/.kestrune/part").c_str(), nullptr);
        } catch (const rsync::Exception& e) {
            result.outcome.threw = true;
            result.outcome.category = e.category;
            result.outcome.message = e.message;
        }
        io.close();
    }
    EXPECT_EQ(server.join(), "");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path()))
        result.around.insert(std::filesystem::relative(entry.path(), work.path()).string());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(local))
        result.inside.insert(std::filesystem::relative(entry.path(), local).string());
    return result;
}

TEST(HostileServer, IncrementalListsThatMustEndTheDownload)
{
    // The top folder's list: "." (folder 0), the file "f" and the folder "a" (folder 1).
    const std::string top = entry(".", 0, 040755) + entry("f", 0, 0100600) + entry("a", 0, 040755) + kEndOfList;
    const std::string listOfA = folderListBytes(1) + entry("a/x", 0, 0100600) + kEndOfList;
    struct Case {
        const char* name;
        std::string afterStart;
        const char* category;
        std::string message;
    };
    // Entry indices start at 1 and leave one number free between lists: "." is 1, "f" 2, "a" 3,
    // and "a/x" is 5. So 0 and 4 belong to no list, while 1 is known but was not asked for. Folder
    // numbers count folders only, so 2 names none. Where the message is empty, just the category
    // is checked, as an empty prefix fits any text.
    const Case cases[] = {
        { "a folder index that names no folder", top + folderListBytes(7) + kEndOfList, "RSYNC_INDEX",
            "The server announced the list of folder 7, which it never listed" },
        { "the index of a file where a folder's belongs", top + folderListBytes(2) + kEndOfList, "RSYNC_INDEX",
            "The server announced the list of folder 2, which it never listed" },
        { "the top folder listed again", top + folderListBytes(0) + kEndOfList, "RSYNC_INDEX",
            "The server announced the list of folder 0 a second time" },
        { "a folder listed twice", top + listOfA + listOfA, "RSYNC_INDEX",
            "The server announced the list of folder 1 a second time" },
        { "a list after the end of the lists", top + kEndOfLists + listOfA, "RSYNC_INDEX",
            "The server announced the list of folder 1 after its last list" },
        { "the end of the lists twice", top + kEndOfLists + kEndOfLists, "RSYNC_INDEX",
            "The server ended its lists a second time" },
        { "an index before the first list", top + indexBytes(0), "RSYNC_INDEX",
            "Received an index outside every list in use: 0" },
        { "an index beyond every list", top + indexBytes(4), "RSYNC_INDEX",
            "Received an index outside every list in use: 4" },
        { "an index between two lists", top + listOfA + indexBytes(4), "RSYNC_INDEX",
            "Received an index outside every list in use: 4" },
        { "an entry that was not requested", top + indexBytes(1), "RSYNC_INDEX",
            "Received an index that was not requested: 1" },
        { "a list ended out of turn", top + indexBytes(-1), "RSYNC_INDEX",
            "The server ended a list before the client finished it" },
        { "a negative index that means nothing", top + indexBytes(-50), "RSYNC_INDEX",
            "Received an invalid index: -50" },
        { "a name in another folder", top + folderListBytes(1) + entry("b/x", 0, 0100600) + kEndOfList,
            "RSYNC_UNSAFE_NAME", "Received 'b/x' in the list of the folder 'a/', where it does not belong" },
        { "a name deeper than the folder", top + folderListBytes(1) + entry("a/b/x", 0, 0100600) + kEndOfList,
            "RSYNC_UNSAFE_NAME", "Received 'a/b/x' in the list of the folder 'a/', where it does not belong" },
        { "the folder itself in its list", top + folderListBytes(1) + entry("a", 0, 040755) + kEndOfList,
            "RSYNC_UNSAFE_NAME", "Received 'a/' in the list of the folder 'a/', where it does not belong" },
        { "a name that climbs out", top + folderListBytes(1) + entry("a/../../x", 0, 0100600) + kEndOfList,
            "RSYNC_UNSAFE_NAME", "" },
        { "an absolute name", top + folderListBytes(1) + entry("/tmp/x", 0, 0100600) + kEndOfList, "RSYNC_UNSAFE_NAME",
            "" },
        { "the root in a folder's list", top + folderListBytes(1) + entry(".", 0, 040755) + kEndOfList,
            "RSYNC_UNSAFE_NAME", "" },
        { "a folder twice in one list",
            top + folderListBytes(1) + entry("a/b", 0, 040755) + entry("a/b", 0, 040755) + kEndOfList, "RSYNC_FILELIST",
            "The server listed 'a/b/' twice" },
        { "a deeper name in the top folder's list",
            entry(".", 0, 040755) + entry("a", 0, 040755) + entry("a/x", 0, 0100600) + kEndOfList, "RSYNC_UNSAFE_NAME",
            "Received 'a/x' in the list of the folder './', where it does not belong" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Download run = downloadIncrementally(c.afterStart);
        EXPECT_TRUE(run.outcome.threw);
        EXPECT_EQ(run.outcome.category, c.category);
        EXPECT_EQ(run.outcome.message.substr(0, c.message.size()), c.message);
        // Nothing but the listed folder is made, and nothing outside the local folder.
        const std::set<std::string> allowed { "local", "local/.kestrune", "local/a" };
        // "f" and the pending file are not in the allowed set, so a file left behind by the failed
        // download is caught here as well.
        for (const std::string& path : run.around)
            EXPECT_EQ(allowed.count(path), 1u) << path;
    }
}

TEST(HostileServer, WellFormedIncrementalListsAreMirrored)
{
    // The machinery of the cases above with honest input: the top folder's list, the list of
    // "a" with an empty folder, that folder's empty list, the end of the lists, and the echoes
    // of the ends of the first two lists, of the phase and of the two phases after it.
    const std::string lists = entry(".", 0, 040755) + entry("a", 0, 040755) + kEndOfList + folderListBytes(1)
        + entry("a/e", 0, 040700) + kEndOfList + folderListBytes(2) + kEndOfList + kEndOfLists + std::string(5, '\0');
    // Folder numbers run on across the lists: "." is 0, "a" is 1 and "a/e", first named in the
    // second list, is 2. Its list is announced and ended even though it is empty.
    const Download run = downloadIncrementally(lists);
    EXPECT_FALSE(run.outcome.threw) << run.outcome.category << ": " << run.outcome.message;
    // Only the two listed folders are new; .kestrune was made before the download.
    EXPECT_EQ(run.inside, (std::set<std::string> { ".kestrune", "a", "a/e" }));
}

} // namespace
