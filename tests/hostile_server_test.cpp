// A scripted server on loopback feeds the client what a real server never would. Each case must
// end the operation with a clear engine error, never a crash, a hang or a silent success.
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "support/fake_server.h"
#include "support/log_capture.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kestrune::test::FakeServer;
using kestrune::test::intBytes;
using kestrune::test::LogCapture;
using kestrune::test::Peer;
using kestrune::test::varintBytes;

// Protocol-30 entry with every field present (flags 0x18 only name the unused owner bits).
std::string entry(const std::string& name, uint16_t size, uint32_t mode)
{
    std::string out = "\x18";
    out += static_cast<char>(name.size());
    out += name;
    out += std::string(1, '\0') + static_cast<char>(size & 0xFF) + static_cast<char>(size >> 8);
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

struct Lister {
    void onEntry(const char* name, bool, long long, long long, const char*) { names->push_back(name); }
    std::vector<std::string>* names;
};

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
    io.close();
    return outcome;
}

// The server side up to the point where the file list starts.
void openListing(Peer& peer)
{
    peer.acceptGreeting(30);
    peer.sendSessionStart(30, 7);
    peer.readFilterList(30);
}

TEST(HostileServer, ListingInputThatMustEndTheOperation)
{
    struct Case {
        const char* name;
        std::function<void(Peer&)> script;
        const char* category;
        std::string message;
    };
    const std::string root = entry(".", 0, 040755);
    const Case cases[] = {
        { "absurd name length",
            [&](Peer& p) { p.sendFrame(7, root + "\x58" + varintBytes(100000) + std::string(64, 'a')); },
            "RSYNC_FILELIST", "Invalid file name suffix length in the file list: 100000" },
        { "negative link target length",
            [&](Peer& p) {
                std::string link = entry("evil", 4, 0120777);
                p.sendFrame(7, root + link + varintBytes(-1));
            },
            "RSYNC_FILELIST", "Invalid link target length in the file list: -1" },
        { "error marker in the flag word", [&](Peer& p) { p.sendFrame(7, root + "\x1C\x10" + intBytes(23)); },
            "RSYNC_ENDLIST", "remote rsync encountered a file list error: 23" },
        { "unknown message tag", [&](Peer& p) { p.sendFrame(50, "x"); }, "RSYNC_FLAG", "Unexpected flag: 43 (43:1:" },
        { "server error message",
            [&](Peer& p) { p.sendFrame(8, "rsync: change_dir \"/dir\" failed: No such file or directory (2)\n"); },
            "RSYNC_ERROR", "rsync: change_dir \"/dir\" failed: No such file or directory (2)\n" },
        { "connection cut inside an entry",
            [&](Peer& p) {
                p.sendFrame(7, root + entry("half", 10, 0100644).substr(0, 5));
                p.close();
            },
            "RSYNC_SOCKET", "Socket was closed unexpectedly" },
        { "frame cut short",
            [&](Peer& p) {
                p.write(intBytes(0x07000100) + "only a few bytes");
                p.close();
            },
            "RSYNC_SOCKET", "Socket was closed unexpectedly" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](Peer& peer) {
            openListing(peer);
            c.script(peer);
            peer.readUntilClosed();
        });
        Outcome outcome = listAgainst(server);
        EXPECT_TRUE(outcome.threw);
        EXPECT_EQ(outcome.category, c.category);
        EXPECT_EQ(outcome.message.substr(0, c.message.size()), c.message);
        EXPECT_TRUE(outcome.listed.empty()) << "nothing is reported from a list that failed";
        EXPECT_EQ(server.join(), "");
    }
}

TEST(HostileServer, GreetingInputThatMustEndTheOperation)
{
    struct Case {
        const char* name;
        std::string daemonSays;
        const char* category;
        std::string message;
    };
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
        peer.sendFrame(7, entry(".", 0, 040755) + entry("b", 3, 0100644) + std::string(1, '\0'));
        peer.readUntilClosed();
    });
    Outcome outcome = listAgainst(server);
    EXPECT_FALSE(outcome.threw) << outcome.category << ": " << outcome.message;
    EXPECT_EQ(outcome.listed, (std::vector<std::string> { ".", "b" }));
    EXPECT_EQ(server.join(), "");
}

} // namespace
