#include "rsync/rsync_client.h"

#include "rsync/daemon_greeting.h"
#include "rsync/file_system.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/wildcard.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace rsync {

namespace {

constexpr int kHashTableSize = 65536;
constexpr int kInitialSumCapacity = 256;
constexpr int kInitialDataCapacity = 65536;

// The daemon splits the command line at blanks and takes a double-quoted word whole, so a path
// with a blank (or "(", ")", "&") travels in double quotes there; an empty path must still be one
// argument.
std::string quotePath(const std::string& path)
{
    if (path.empty())
        return "\"\"";
    if (path.find_first_of(" ()&") != std::string::npos)
        return "\"" + path + "\"";
    return path;
}

bool isShellSafe(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
        || (c != '\0' && std::strchr("_./=,+:@%-", c) != nullptr);
}

// One argument as a POSIX shell reads it back unchanged: bare when it is made of safe characters
// only, otherwise in single quotes, with an embedded "'" written as '\''. A leading "~" or "~/"
// stays outside the quotes, so the shell still puts the account's home there as it does for a
// path typed without quotes; "~name" is an ordinary name.
std::string quoteForShell(const std::string& word)
{
    if (word == "~" || word == "~/")
        return word;
    if (word.starts_with("~/"))
        return "~/" + quoteForShell(word.substr(2));
    if (!word.empty() && std::all_of(word.begin(), word.end(), isShellSafe))
        return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// How much of unexpected start-up text an error quotes, and how long it waits for the rest of
// the line (in steps).
constexpr size_t kQuotedLength = 200;
constexpr int kQuoteWaitMillis = 1000;
constexpr int kQuoteWaitStepMillis = 50;

constexpr int32_t kCompatIncrementalRecursion = 0x01;
constexpr int32_t kCompatVarintFlags = 0x80;

// The longest checksum list accepted from the server; real ones are a few dozen bytes.
constexpr int kMaxNegotiationList = 1024;

} // namespace

Client::Client(IO* io, const char* rsyncPath, int protocol, std::atomic<int>* cancelFlag)
    : isSSH(io->isSSH())
    , io(io)
    , cancelFlag(cancelFlag)
    , stream(std::make_unique<Stream>(io, cancelFlag))
    , rsyncPath(rsyncPath)
    , protocol(protocol)
    , sumCapacity(kInitialSumCapacity)
    , hashTable(new int32_t[kHashTableSize])
    , sums(new BlockSum[kInitialSumCapacity])
    , data(new char[kInitialDataCapacity])
    , dataCapacity(kInitialDataCapacity)
{
}

Client::~Client() = default;

void Client::setIncludePatterns(const std::string& text)
{
    includes = splitWords(text, kPatternSeparators);
}

void Client::setIncludedFiles(const std::vector<std::string>& files)
{
    includes.clear();
    for (const std::string& file : files)
        includes.push_back(toListedName(file));
}

void Client::setExcludePatterns(const std::string& text)
{
    excludes = splitWords(text, kPatternSeparators);
}

void Client::setStatistics(std::atomic<int64_t>* total, std::atomic<int64_t>* physical, std::atomic<int64_t>* logical,
    std::atomic<int64_t>* skipped)
{
    totalBytes = total ? total : &scratchCounter;
    physicalBytes = physical ? physical : &scratchCounter;
    logicalBytes = logical ? logical : &scratchCounter;
    skippedBytes = skipped ? skipped : &scratchCounter;
}

void Client::setBandwidthLimits(int downloadKBps, int uploadKBps)
{
    downloadLimit = downloadKBps;
    stream->setUploadLimit(uploadKBps);
}

void Client::ensureBuffer(int size)
{
    if (dataCapacity >= size)
        return;
    data.reset(new char[size]);
    dataCapacity = size;
}

std::string Client::buildCommandLine(const char* remotePath, bool remoteSends, bool recursive, bool deleteDuring) const
{
    // The line has the shape rsync's own client gives it, which restricted accounts (a forced
    // command that checks the line against a list of allowed options) expect: "--server", then
    // "--sender" when the server sends, then the single-letter options in one word with the
    // capability letters after "e." at its end, then long options, "." and the path. Only what
    // the server acts on in its role is sent.
    //
    // Over SSH the remote shell reads the line: every argument is quoted for it, so that no name
    // is expanded, split or run there. The daemon splits the line at blanks itself.
    std::string line;
    auto add = [this, &line](const std::string& word) {
        line += isSSH ? quoteForShell(word) : word;
        line += ' ';
    };
    if (isSSH) {
        // The program the user chose, with its own options: each word reaches the remote side
        // as it is, without shell syntax.
        for (const auto& word : splitWords(rsyncPath, " \t"))
            add(word);
    } else {
        add(rsyncPath);
    }
    add("--server");
    if (remoteSends)
        add("--sender");

    std::string letters = "-";
    // A receiver that deletes reports each deletion only when it is verbose.
    if (deleteDuring && !remoteSends)
        letters += 'v';
    // A dry run: the server's receiver reports each item it would change and changes nothing.
    if (previewing && !remoteSends)
        letters += 'n';
    letters += copyLinks ? 'L' : 'l';
    if (recursive)
        letters += 'r';
    if (sendTimes)
        letters += 't';
    // "e." ends the word: the letters after it tell the server what this client can do; "v"
    // offers varint file-list flags and negotiated checksum names, "i" incremental recursion.
    letters += "ude.";
    if (offersIncremental && protocol >= 30)
        letters += 'i';
    if (offersNegotiation())
        letters += 'v';
    add(letters);

    if (remoteSends) {
        if (downloadLimit > 0)
            add("--bwlimit=" + std::to_string(downloadLimit));
    } else {
        if (deleteDuring)
            add("--delete-during");
        if (partial)
            add("--partial");
        if (!partialDir.empty()) {
            add("--partial-dir");
            add(partialDir);
        }
        // Times within two seconds count as equal when the server compares its files with the
        // list (file systems that store times in two-second steps).
        if (sendTimes)
            add("--modify-window=2");
        if (inplace)
            add("--inplace");
        for (const auto& dir : linkDests)
            add("--link-dest=" + dir);
    }
    add(".");
    // The server reads a word that begins with "-" as an option wherever it stands; "./" keeps
    // such a folder a path.
    std::string path = remotePath ? remotePath : "";
    if (path.starts_with('-'))
        path.insert(0, "./");
    // The empty path is the folder the server starts in (an account's home, a restricted
    // account's folder), which "." names as well; a forced command may refuse an empty word.
    if (path.empty() && isSSH)
        path = ".";
    line += isSSH ? quoteForShell(path) : quotePath(path);
    return line;
}

std::vector<std::string> Client::buildFilterRules() const
{
    if (filterRulesOverride)
        return *filterRulesOverride;
    std::set<std::string> collected;
    for (const auto& p : excludes) {
        collected.insert("- " + p);
        if (p[0] == '/')
            collected.insert("- " + p + "/***");
    }
    bool includeHasSlash = false;
    for (const auto& p : includes) {
        collected.insert("+ " + p);
        collected.insert("+ " + p + "/");
        if (p.find('/') == std::string::npos)
            continue;
        includeHasSlash = true;
        collected.insert("- /*");
        // Every folder on the way down to the pattern must be admitted, and its other contents
        // shut out, or the server would never descend to what the pattern names.
        for (size_t i = 1; i + 1 < p.size(); ++i) {
            if (p[i] != '/')
                continue;
            std::string q = p.substr(0, i);
            collected.insert("+ " + q);
            if (q + "/*" != p)
                collected.insert("- " + q + "/*");
        }
    }

    std::vector<std::string> rules { "- /.kestrune/" };
    if (!restoreTopName.empty())
        rules.push_back("- /" + restoreTopName + "/.kestrune/");
    rules.insert(rules.end(), collected.begin(), collected.end());
    if (!includes.empty() && !includeHasSlash) {
        rules.push_back("+ */");
        rules.push_back("- *");
    }
    return rules;
}

void Client::sendRule(const std::string& rule)
{
    RSYNC_LOG(LOG_DEBUG, "RSYNC_PATTERN") << "Add pattern: " << escapeName(rule);
    stream->writeInt(static_cast<int32_t>(rule.size()));
    stream->write(rule.data(), static_cast<int>(rule.size()));
}

void Client::sendFilterList()
{
    for (const auto& rule : buildFilterRules())
        sendRule(rule);
    stream->writeInt(0);
    stream->flush();
}

void Client::startSession(const char* remotePath, bool remoteSends, bool recursive, bool deleteDuring)
{
    stream->reset();
    std::string command = buildCommandLine(remotePath, remoteSends, recursive, deleteDuring);
    io->start(command.c_str());
    RSYNC_LOG(LOG_DEBUG, "RSYNC_COMMAND") << "rsync command: " << command;

    if (isSSH) {
        const int offered = protocol;
        stream->writeInt(offered);
        int remote = readRemoteVersion();
        protocol = remote < offered ? remote : offered;
        if (protocol != 29 && protocol != 30)
            raise("RSYNC_VER", LOG_FATAL,
                "Server only supports protocol " + std::to_string(protocol)
                    + ": this client needs protocol 29 or later, which rsync 2.6.4 and later speak; install a newer "
                      "rsync on the server, or set the remote program to one");
    } else {
        daemonGreeting(*stream, command.c_str(), &protocol, nullptr);
    }

    checksum = defaultChecksum(protocol);
    varintFlags = false;
    incremental = false;
    endOfListError = 0;
    const bool offered = offersNegotiation();
    if (protocol == 30) {
        // The flags are a varint for a server that knows negotiation; one that does not sends a
        // single byte below 0x80, which reads the same.
        const int32_t compatibility = offered ? stream->readVarint() : stream->readByte();
        if (compatibility & kCompatIncrementalRecursion) {
            if (!offersIncremental || protocol < 30)
                raise("RSYNC_COMPAT", LOG_FATAL, "Server demands incremental directory recursion");
            incremental = true;
        }
        if (compatibility & kCompatVarintFlags) {
            if (!offered)
                raise("RSYNC_COMPAT", LOG_FATAL, "Server uses varint file-list flags, which were not offered");
            varintFlags = true;
            negotiateChecksum();
        }
    }
    if (!varintFlags && checksumChoice && *checksumChoice != checksum && *checksumChoice != Checksum::Md5Protocol30)
        raise("RSYNC_NEGOTIATE", LOG_ERROR,
            std::string("The server can't agree on the checksum ") + checksumName(*checksumChoice)
                + " (it needs rsync 3.2 or later on the server); choose the checksum \"auto\" or \"md5\"");
    RSYNC_LOG(LOG_DEBUG, "RSYNC_NEGOTIATE")
        << "Checksum: " << checksumName(checksum) << (varintFlags ? " (negotiated)" : " (the protocol's own)");
    if (offersIncremental) {
        RSYNC_LOG(LOG_DEBUG, "RSYNC_NEGOTIATE") << "Incremental recursion: " << (incremental ? "on" : "off");
    }
    checksumSeed = stream->readInt();

    stream->startMultiplexing();
    stream->expectServerFirst(remoteSends);
    if (protocol == 30)
        stream->startOutputFraming();

    lastName.clear();
    lastMode = 0;
    lastMtime = 0;

    if (remoteSends || deleteMode)
        sendFilterList();
}

int Client::readRemoteVersion()
{
    // The remote rsync answers with its version as a 32-bit integer, a small number. Anything else
    // was written by something that ran before it: mostly a start-up file of the account's shell
    // that prints for non-interactive log-ins too.
    unsigned char first[4] = {};
    stream->readAll(reinterpret_cast<char*>(first), 4);
    if (first[0] != 0 && first[1] == 0 && first[2] == 0 && first[3] == 0)
        return first[0];

    // The rest of the line, as far as it comes at once, for the report.
    std::string received(reinterpret_cast<const char*>(first), 4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuoteWaitMillis);
    while (received.find('\n') == std::string::npos && received.size() < kQuotedLength
        && std::chrono::steady_clock::now() < deadline) {
        char piece[kQuotedLength];
        const int count = stream->readAvailable(piece, static_cast<int>(kQuotedLength - received.size()));
        if (count > 0)
            received.append(piece, static_cast<size_t>(count));
        else
            io->waitForRead(kQuoteWaitStepMillis);
    }
    received = received.substr(0, std::min(received.find('\n'), kQuotedLength));
    if (!received.empty() && received.back() == '\r')
        received.pop_back();
    const std::string quoted = "'" + escapeName(received) + "'";

    const auto lead = static_cast<unsigned char>(received.empty() ? '\0' : received.front());
    const bool text = (lead >= 0x20 && lead != 0x7F) || lead == '\t' || lead == '\x1B';
    if (text)
        raise("SSH_SHELL_OUTPUT", LOG_FATAL,
            "The shell on the server printed text before rsync started: " + quoted
                + "; remove that output from the account's start-up files for non-interactive log-ins (such as "
                  "~/.bashrc), or print it only for interactive shells");
    raise("RSYNC_VER", LOG_FATAL,
        "The server sent " + quoted
            + " where the remote rsync's protocol version belongs; check that the remote program is rsync and that "
              "nothing on the server writes to the connection before it");
}

bool Client::offersNegotiation() const
{
    return protocol >= 30 && checksumChoice != Checksum::Md5Protocol30;
}

// Both sides send their list of names before reading the other's, so neither waits. The server
// takes the first name of its own list that the client offered, so the client chooses the same way:
// by the server's order, which differs from the client's only where the server's list was set by
// hand (RSYNC_CHECKSUM_LIST).
void Client::negotiateChecksum()
{
    const std::string ours = checksumChoice ? checksumName(*checksumChoice) : kChecksumPreference;
    stream->writeVstring(ours);
    stream->flush();

    const std::string theirs = stream->readVstring(kMaxNegotiationList);
    const std::vector<std::string> offered = splitWords(ours, " ");
    for (const std::string& name : splitWords(theirs, " ")) {
        if (std::find(offered.begin(), offered.end(), name) == offered.end())
            continue;
        checksum = *checksumNamed(name);
        return;
    }
    raise("RSYNC_NEGOTIATE", LOG_ERROR,
        "The server offers no checksum this client can use (the server offers '" + escapeName(theirs)
            + "', this client '" + ours + "')");
}

void Client::listModules()
{
    stream->reset();
    std::string command = rsyncPath + " --server --sender -tude. . /";
    io->start(command.c_str());
    RSYNC_LOG(LOG_DEBUG, "RSYNC_COMMAND") << "rsync command: " << command;

    std::vector<std::string> lines;
    daemonGreeting(*stream, command.c_str(), &protocol, &lines);
    for (const auto& line : lines) {
        std::string name = line.substr(0, line.find_first_of(" \t\r\n"));
        entryOutport(name.c_str(), true, 0, 0, nullptr);
    }
}

} // namespace rsync
