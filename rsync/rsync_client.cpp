#include "rsync/rsync_client.h"

#include "rsync/daemon_greeting.h"
#include "rsync/log.h"

#include <cstring>
#include <set>

namespace rsync {

namespace {

constexpr int kHashTableSize = 65536;
constexpr int kInitialSumCapacity = 256;
constexpr int kInitialDataCapacity = 65536;

void splitPatterns(const std::string& text, std::vector<std::string>& into)
{
    into.clear();
    std::string piece;
    for (char c : text) {
        if (c == ';' || c == ',' || c == ' ' || c == '\t') {
            if (!piece.empty())
                into.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty())
        into.push_back(std::move(piece));
}

// The daemon and the remote shell both split the command line at blanks, so a path with a blank
// (or a character a shell would act on) travels in double quotes; an empty path must still be
// one argument.
std::string quotePath(const std::string& path)
{
    if (path.empty())
        return "\"\"";
    if (path.find_first_of(" ()&") != std::string::npos)
        return "\"" + path + "\"";
    return path;
}

} // namespace

Client::Client(IO* io, const char* rsyncPath, int protocol, int* cancelFlag)
    : isSSH(io->isSSH())
    , io(io)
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
    splitPatterns(text, includes);
}

void Client::setExcludePatterns(const std::string& text)
{
    splitPatterns(text, excludes);
}

void Client::setStatistics(int64_t* total, int64_t* physical, int64_t* logical, int64_t* skipped)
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
    std::string line;
    auto add = [&line](const std::string& word) {
        line += word;
        line += ' ';
    };
    add(rsyncPath);
    add("--server");
    add("--modify-window=2");
    if (remoteSends) {
        add("--sender");
        if (downloadLimit > 0)
            add("--bwlimit=" + std::to_string(downloadLimit));
    }
    add("--out-format=%n");
    if (partial)
        add("--partial");
    if (!partialDir.empty())
        add("--partial-dir " + partialDir);
    add(copyLinks ? "--copy-links" : "--links");
    if (recursive)
        add("--recursive");
    if (deleteDuring)
        add("--delete-during");
    if (inplace && !remoteSends)
        add("--inplace");
    for (const auto& dir : linkDests)
        add("--link-dest=" + dir);
    add("-tude.");
    add(".");
    line += quotePath(remotePath ? remotePath : "");
    return line;
}

std::vector<std::string> Client::buildFilterRules() const
{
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
    rules.insert(rules.end(), collected.begin(), collected.end());
    if (!includes.empty() && !includeHasSlash) {
        rules.push_back("+ */");
        rules.push_back("- *");
    }
    return rules;
}

void Client::sendRule(const std::string& rule)
{
    RSYNC_LOG(LOG_DEBUG, "RSYNC_PATTERN") << "Add pattern: " << rule;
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
        int remote = stream->readInt();
        protocol = remote < offered ? remote : offered;
        if (protocol != 29 && protocol != 30)
            raise("RSYNC_VER", LOG_FATAL, "Server only supports protocol " + std::to_string(protocol));
    } else {
        daemonGreeting(*stream, command.c_str(), &protocol, nullptr);
    }

    if (protocol == 30) {
        uint8_t compatibility = stream->readByte();
        if (compatibility & 0x01)
            raise("RSYNC_COMPAT", LOG_FATAL, "Server demands incremental directory recursion");
    }
    checksumSeed = stream->readInt();

    stream->startMultiplexing();
    if (protocol == 30)
        stream->startOutputFraming();

    lastName.clear();
    lastMode = 0;
    lastMtime = 0;

    if (remoteSends || deleteMode)
        sendFilterList();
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
