/*
 * Works out how to reach an SSH server from the user's client configuration. parseInto flattens
 * the file and its includes into entries in reading order, each carrying the Host patterns that
 * guard it. resolveSshHost walks those entries for one host and keeps the first usable value of a
 * single-valued setting. planSshRoute resolves the target that way and then, round by round, its
 * jump hosts. planUserSshRoute supplies the home folder and login name of the running user, and
 * nothing parsed is kept between calls.
 */
#include "rsync/ssh_config.h"

#include "rsync/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <glob.h>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace rsync {

namespace {

// Ends the recursion when a file includes itself: text parsed at depth 16 has its Include lines
// skipped.
constexpr int kIncludeDepth = 16;
// Bounds the rounds of lookups in planSshRoute, not the number of hops, since one round can add
// several hops from a comma-separated list.
constexpr int kJumpDepth = 8;

std::string lower(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 have to
    // arrive as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Splits at blanks; double quotes group a value with blanks.
std::vector<std::string> splitArguments(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string piece;
    bool quoted = false;
    // Tells an empty quoted value from no value at all: a pair of quotes with nothing inside gives
    // one empty argument, while a run of blanks gives none.
    bool any = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any)
                pieces.push_back(piece);
            piece.clear();
            any = false;
        } else {
            piece += c;
            any = true;
        }
    }
    if (any)
        pieces.push_back(piece);
    return pieces;
}

bool wildcardMatch(const char* pattern, const char* text)
{
    for (;;) {
        if (*pattern == '\0')
            return *text == '\0';
        if (*pattern == '*') {
            while (*pattern == '*')
                ++pattern;
            if (*pattern == '\0')
                return true;
            // Tries the rest of the pattern at each remaining position. For "a*c" against "abc",
            // "c" fails at "bc" and matches at "c". The empty tail needs no try, because what
            // follows the stars starts with a character that must consume something.
            for (; *text != '\0'; ++text) {
                if (wildcardMatch(pattern, text))
                    return true;
            }
            return false;
        }
        if (*text == '\0')
            return false;
        if (*pattern != '?' && *pattern != *text)
            return false;
        ++pattern;
        ++text;
    }
}

std::string expandTilde(const std::string& path, const std::string& home)
{
    if (path == "~")
        return home;
    if (path.starts_with("~/"))
        return home + path.substr(1);
    return path;
}

std::string readFile(const std::string& path, bool& found)
{
    std::ifstream in(path);
    // Lets the caller tell a file that cannot be opened from an empty one; both give empty text.
    found = static_cast<bool>(in);
    std::ostringstream text;
    if (found)
        text << in.rdbuf();
    return text.str();
}

// Appends to config.entries in place, so the settings of an included file land where its Include
// line stands. That order matters because resolveSshHost prefers earlier entries. outerGuards
// holds the pattern lists in force at that Include line.
void parseInto(SshConfig& config, const std::string& text, const std::string& home, int depth,
    const std::vector<std::string>& outerGuards)
{
    std::vector<std::string> guards = outerGuards;
    bool inMatch = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        // "Keyword value", "Keyword=value" or "Keyword = value".
        size_t end = line.find_first_of(" \t=", start);
        const std::string keyword = lower(line.substr(start, end == std::string::npos ? end : end - start));
        std::string rest = end == std::string::npos ? "" : line.substr(end);
        const size_t valueStart = rest.find_first_not_of(" \t");
        // For "Port = 22" the rest is " = 22" and becomes " 22". Only the first equals sign is
        // dropped, so a value may contain others.
        if (valueStart != std::string::npos && rest[valueStart] == '=')
            rest = rest.substr(valueStart + 1);
        std::vector<std::string> arguments = splitArguments(rest);

        if (keyword == "host") {
            std::string patterns;
            for (const std::string& argument : arguments)
                patterns += (patterns.empty() ? "" : " ") + argument;
            // Replaces this file's previous Host block but keeps the guards of the including file.
            // With an Include under "Host *.lan", a "Host db*" inside the included file needs both
            // to match: db1.lan qualifies, db1.com does not. A Host line without patterns adds an
            // empty guard, which matches no host.
            guards = outerGuards;
            guards.push_back(patterns);
            inMatch = false;
            continue;
        }
        if (keyword == "match") {
            ++config.matchBlocks;
            // Settings and Include lines are dropped from here to the next Host line. The flag
            // belongs to this call, so a Match block left open in an included file does not
            // silence the file that included it.
            inMatch = true;
            continue;
        }
        // Keeps the rule that a stored entry has at least one argument; resolveSshHost takes the
        // front one unchecked.
        if (inMatch || arguments.empty())
            continue;
        if (keyword == "include") {
            if (depth >= kIncludeDepth)
                continue;
            for (const std::string& name : arguments) {
                std::string pattern = expandTilde(name, home);
                // A relative name is looked up under the user's .ssh folder, even when the Include
                // line stands in a file somewhere else.
                if (!pattern.starts_with("/"))
                    pattern = home + "/.ssh/" + pattern;
                glob_t found {};
                // Without GLOB_NOSORT the matches come sorted by name, which settles whose value
                // wins among several files. A pattern that matches nothing returns non-zero, and
                // the Include then has no effect.
                if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
                    for (size_t i = 0; i < found.gl_pathc; ++i) {
                        bool exists = false;
                        const std::string included = readFile(found.gl_pathv[i], exists);
                        if (exists)
                            parseInto(config, included, home, depth + 1, guards);
                    }
                }
                ::globfree(&found);
            }
            continue;
        }
        config.entries.push_back({ keyword, std::move(arguments), guards });
    }
}

std::string expandTokens(const std::string& text, const std::string& home, const std::string& host,
    const std::string& localUser, const std::string& remoteUser)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign at the very end has no letter to go with it and is kept as it is. An
        // unknown token is also kept whole, so "%x" stays "%x".
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case '%':
            out += '%';
            break;
        case 'd':
            out += home;
            break;
        case 'h':
            out += host;
            break;
        case 'u':
            out += localUser;
            break;
        case 'r':
            out += remoteUser;
            break;
        default:
            out += '%';
            out += text[i];
        }
    }
    return out;
}

bool parsePort(const std::string& text, int& port)
{
    // At most five digits reach std::stoi, so it can neither throw nor overflow; 99999 is then
    // turned down by the range check. `port` is written only on success.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(text);
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

std::string homeFolder()
{
    // HOME goes before the account database, so a process started with a different HOME reads the
    // configuration there.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

std::string loginName()
{
    // The reverse order of homeFolder: the account database decides, and USER counts only when it
    // has no entry.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    if (const char* user = std::getenv("USER"))
        return user;
    return {};
}

} // namespace

SshConfig parseSshConfig(const std::string& text, const std::string& home, int depth)
{
    SshConfig config;
    // The top level starts without guards, so settings ahead of the first Host line apply to every
    // host.
    parseInto(config, text, home, depth, {});
    return config;
}

SshConfig loadSshConfig(const std::string& home)
{
    bool exists = false;
    const std::string text = readFile(home + "/.ssh/config", exists);
    return exists ? parseSshConfig(text, home) : SshConfig {};
}

bool hostPatternsMatch(const std::string& patterns, const std::string& host)
{
    const std::string name = lower(host);
    bool matched = false;
    for (const std::string& piece : splitArguments(patterns)) {
        for (size_t start = 0; start <= piece.size();) {
            size_t comma = piece.find(',', start);
            if (comma == std::string::npos)
                comma = piece.size();
            std::string pattern = lower(piece.substr(start, comma - start));
            start = comma + 1;
            if (pattern.empty())
                continue;
            const bool negated = pattern[0] == '!';
            if (negated)
                pattern.erase(0, 1);
            if (wildcardMatch(pattern.c_str(), name.c_str())) {
                // A negated match is final, whatever matched before it: "*.lan !db.lan" refuses
                // db.lan in either order. Negated patterns alone never produce a match, because
                // only a positive one sets `matched`.
                if (negated)
                    return false;
                matched = true;
            }
        }
    }
    return matched;
}

// `host` is the name as the caller gave it, and the guards are tested against that name, not
// against a HostName found on the way. The flags record which settings are taken; identity files
// have none because they add up.
SshHostSettings resolveSshHost(const SshConfig& config, const std::string& host, const std::string& home,
    const std::string& localUser, const std::string& remoteUser)
{
    SshHostSettings settings;
    bool hostNameSet = false;
    bool portSet = false;
    bool identitiesOnlySet = false;
    bool proxyJumpSet = false;
    bool timeoutSet = false;
    std::vector<std::string> rawIdentityFiles;
    for (const SshConfigEntry& entry : config.entries) {
        const bool applies = std::all_of(entry.guards.begin(), entry.guards.end(),
            [&](const std::string& patterns) { return hostPatternsMatch(patterns, host); });
        if (!applies)
            continue;
        const std::string& value = entry.arguments.front();
        if (entry.keyword == "hostname" && !hostNameSet) {
            settings.hostName = expandTokens(value, home, host, localUser, remoteUser);
            hostNameSet = true;
        } else if (entry.keyword == "port" && !portSet) {
            // A value that is no valid port leaves the flag false, so a later entry can still
            // supply one.
            portSet = parsePort(value, settings.port);
        } else if (entry.keyword == "user" && settings.user.empty()) {
            settings.user = value;
        } else if (entry.keyword == "identityfile") {
            rawIdentityFiles.push_back(value);
        } else if (entry.keyword == "identitiesonly" && !identitiesOnlySet) {
            // Anything but "yes" counts as no, and it still shuts out later entries.
            settings.identitiesOnly = lower(value) == "yes";
            identitiesOnlySet = true;
        } else if (entry.keyword == "proxyjump" && !proxyJumpSet) {
            // Set before looking at the value, so "none" leaves the list empty and also blocks a
            // later ProxyJump, such as one under "Host *".
            proxyJumpSet = true;
            if (lower(value) != "none") {
                for (size_t start = 0; start <= value.size();) {
                    size_t comma = value.find(',', start);
                    if (comma == std::string::npos)
                        comma = value.size();
                    // Drops empty pieces: "a,,b" gives the hops a and b.
                    if (comma > start)
                        settings.proxyJump.push_back(value.substr(start, comma - start));
                    start = comma + 1;
                }
            }
        } else if (entry.keyword == "connecttimeout" && !timeoutSet) {
            int seconds = 0;
            // The port parser serves for seconds as well, so 1 to 65535 is accepted. Zero or a
            // word is passed over and leaves the setting open to later entries.
            if (parsePort(value, seconds)) {
                settings.connectTimeout = seconds;
                timeoutSet = true;
            }
        }
    }
    if (!hostNameSet)
        settings.hostName = host;
    // Identity files wait until the whole list has been read because a User line may come after
    // them. With "IdentityFile ~/.ssh/%r" followed by "User backup", the path ends in
    // "/.ssh/backup".
    const std::string user = !remoteUser.empty() ? remoteUser : !settings.user.empty() ? settings.user : localUser;
    for (const std::string& file : rawIdentityFiles) {
        if (lower(file) == "none")
            continue;
        settings.identityFiles.push_back(expandTilde(expandTokens(file, home, host, localUser, user), home));
    }
    return settings;
}

// Splits "[USER@]HOST[:PORT]". A port of 0 on success means none was given, and the caller fills
// it in. After a failure the outputs may be partly written.
bool parseJumpHop(const std::string& text, std::string& user, std::string& host, int& port)
{
    std::string rest = text;
    user.clear();
    port = 0;
    // The last @ separates user from host, so a user name may itself contain one.
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        user = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    if (rest.starts_with("[")) {
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:2222" gives host
        // "::1" and port 2222.
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !parsePort(rest.substr(1), port)))
            return false;
    } else if (const size_t colon = rest.find(':'); colon != std::string::npos) {
        // An IPv6 address without brackets is refused here: "fe80::1" leaves ":1" as the port
        // text, which parsePort rejects.
        host = rest.substr(0, colon);
        if (!parsePort(rest.substr(colon + 1), port))
            return false;
    } else {
        host = rest;
    }
    return !host.empty();
}

SshRoute planSshRoute(const SshConfig& config, const std::string& server, int port, const std::string& user,
    const std::string& home, const std::string& localUser)
{
    SshRoute route;
    route.server = server;
    // These values stand when the function returns early for several servers; such a route gets no
    // HostName, identity files or jumps from the configuration.
    route.port = port > 0 ? port : 22;
    route.user = !user.empty() ? user : localUser;
    if (server.find_first_of(";, \t") != std::string::npos)
        return route; // several servers: tried as they are
    const SshHostSettings settings = resolveSshHost(config, server, home, localUser, user);
    route.server = settings.hostName;
    // The caller's port wins over the file's, and 22 is the last resort. Each hop follows the same
    // order.
    route.port = port > 0 ? port : settings.port > 0 ? settings.port : 22;
    route.user = !user.empty() ? user : !settings.user.empty() ? settings.user : localUser;
    route.identityFiles = settings.identityFiles;
    route.identitiesOnly = settings.identitiesOnly;
    route.connectTimeout = settings.connectTimeout;

    // The hops, each looked up in the file as well; a first hop with a ProxyJump of its own is
    // reached through that one.
    // A hop named before (a "Host *" block naming the jump host for every host, the jump host
    // included) ends the chain.
    std::vector<std::string> hops = settings.proxyJump;
    // Holds names as written, before HostName replaces them, since the ProxyJump lists are
    // compared in that form.
    std::vector<std::string> named { server };
    for (int depth = 0; !hops.empty() && depth < kJumpDepth; ++depth) {
        std::vector<SshHop> resolved;
        std::vector<std::string> before;
        for (size_t i = 0; i < hops.size(); ++i) {
            std::string hopUser;
            std::string hopHost;
            int hopPort = 0;
            if (!parseJumpHop(hops[i], hopUser, hopHost, hopPort))
                raise("SSH_CONFIG", LOG_FATAL, "The ProxyJump hop '" + hops[i] + "' is not [USER@]HOST[:PORT]");
            named.push_back(hopHost);
            const SshHostSettings hop = resolveSshHost(config, hopHost, home, localUser, hopUser);
            SshHop entry;
            entry.host = hop.hostName;
            entry.port = hopPort > 0 ? hopPort : hop.port > 0 ? hop.port : 22;
            entry.login.user = !hopUser.empty() ? hopUser : !hop.user.empty() ? hop.user : localUser;
            entry.login.identityFiles = hop.identityFiles;
            entry.login.identitiesOnly = hop.identitiesOnly;
            entry.login.passwordAllowed = false;
            resolved.push_back(std::move(entry));
            // Only the first hop of a list is reached from outside it; the later ones are reached
            // through the hop before, so their own ProxyJump settings are ignored.
            if (i == 0)
                before = hop.proxyJump;
        }
        for (const std::string& earlier : before) {
            std::string earlierUser;
            std::string earlierHost;
            int earlierPort = 0;
            if (parseJumpHop(earlier, earlierUser, earlierHost, earlierPort)
                && std::find(named.begin(), named.end(), earlierHost) != named.end()) {
                // One known name drops the whole list, not just that hop. A hop that does not
                // parse stays in, so the next round reports it.
                before.clear();
                break;
            }
        }
        // Each round finds hops that come earlier on the way, so they go in front. If the target
        // names "a,b" and a names "c", the jumps grow from a, b to c, a, b, in the order of
        // connecting.
        route.jumps.insert(route.jumps.begin(), resolved.begin(), resolved.end());
        hops = before;
    }
    return route;
}

SshRoute planUserSshRoute(const std::string& server, int port, const std::string& user, bool noteSkipped)
{
    const std::string home = homeFolder();
    // With no home folder known, the route is planned from an empty configuration, leaving the
    // caller's values and the defaults.
    const SshConfig config = home.empty() ? SshConfig {} : loadSshConfig(home);
    if (noteSkipped && config.matchBlocks > 0) {
        RSYNC_LOG(LOG_INFO, "SSH_CONFIG")
            << "Skipping " << config.matchBlocks << (config.matchBlocks == 1 ? " Match block" : " Match blocks")
            << " of the SSH configuration in '" << home << "/.ssh': only Host blocks are read";
    }
    return planSshRoute(config, server, port, user, home, loginName());
}

std::string describeSshRoute(const SshRoute& route)
{
    auto address = [](const std::string& user, const std::string& host, int port) {
        // A colon in the host means an IPv6 address, which needs brackets to stay distinct from
        // the port. A route with two jumps reads "root@nas:22 via me@gate:22, me@[::1]:2222".
        const bool bracket = host.find(':') != std::string::npos;
        return user + "@" + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
    };
    std::string text = address(route.user, route.server, route.port);
    for (size_t i = 0; i < route.jumps.size(); ++i) {
        text
            += (i == 0 ? " via " : ", ") + address(route.jumps[i].login.user, route.jumps[i].host, route.jumps[i].port);
    }
    return text;
}

} // namespace rsync
