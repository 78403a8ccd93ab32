/*
 * Turns the text of a remote location into a RemoteLocation and back into text for messages and
 * folder paths. parseRemote picks the form and hands over to parseDaemonRemote or parseSshRemote,
 * which reset the location, fill it piece by piece and stop at the first problem. An empty return
 * value means success; after an error the location may be half filled and must not be used. The
 * error texts are fixed and never repeat the input. describeRemote and remoteFolderPath rely on
 * the normalised paths that parsing leaves behind.
 */
#include "tools/remote_address.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace kestrune::cli {

namespace {

constexpr const char* kDaemonScheme = "rsync://";
constexpr const char* kRemoteForm = "REMOTE must be rsync://[USER@]HOST[:PORT]/MODULE[/PATH] or [USER@]HOST:PATH";

bool isDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Splits a path at "/" and drops empty and "." components.
std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> components;
    size_t start = 0;
    // Running up to and including size() handles an empty path and a trailing "/" as one more
    // empty component, which is dropped. "a//./b/" gives "a" and "b"; ".." is kept like an
    // ordinary name.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string component = path.substr(start, end - start);
        if (!component.empty() && component != ".")
            components.push_back(component);
        start = end + 1;
    }
    return components;
}

bool hasControlCharacter(const std::string& text)
{
    // The unsigned type matters: where char is signed, UTF-8 bytes would be negative and count as
    // below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Host and optional port of an authority without its user part. IPv6 literals come in brackets.
std::string parseHostPort(const std::string& text, std::string& host, int& port)
{
    std::string portText;
    // "[::1]:8730" splits into host "::1" and port text "8730". The brackets are needed because
    // the address itself is full of colons.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return "the IPv6 address in REMOTE lacks its closing ']'";
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return "unexpected text after the IPv6 address in REMOTE";
            portText = rest.substr(1);
            if (portText.empty())
                return "the port in REMOTE is empty";
        }
        if (host.find(':') == std::string::npos)
            return "brackets in REMOTE are for IPv6 addresses only";
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            // A second colon shows an address without brackets: "::1" splits at its first colon
            // and leaves ":1" here.
            portText = text.substr(colon + 1);
            if (portText.find(':') != std::string::npos)
                return "an IPv6 address in REMOTE must be written in brackets, as in rsync://[::1]/MODULE";
            if (portText.empty())
                return "the port in REMOTE is empty";
        }
    }
    if (host.empty())
        return "REMOTE names no host";
    if (hasControlCharacter(host) || host.find_first_of(" \t/@[]") != std::string::npos)
        return "the host in REMOTE contains characters a host name cannot have";
    // Without port text, port keeps the value the caller put in, which is how the default of 873
    // survives.
    if (!portText.empty() && !parseInteger(portText, 1, 65535, port))
        return "the port in REMOTE must be a number from 1 to 65535";
    return {};
}

std::string parseDaemonRemote(const std::string& rest, RemoteLocation& location)
{
    // Clears what an earlier parse left in a reused location, so fields missing from this text are
    // empty.
    location = RemoteLocation {};
    location.kind = TransportKind::Daemon;
    location.port = kDaemonPort;

    // The first "/" ends the authority. "u@h:8730/m/a//b/" gives user "u", host "h", port 8730,
    // module "m" and path "a/b".
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    // Splitting at the last "@" puts everything before the host into the user part. For "u:p@x@h"
    // that is "u:p@x", so the colon check below still sees the password.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        location.user = authority.substr(0, at);
        // Checked before anything else: a password in the URL must not reach any message.
        if (location.user.find(':') != std::string::npos)
            return "a password in REMOTE is not accepted; use --password-file FILE or KESTRUNE_PASSWORD";
        if (location.user.empty())
            return "the user name before '@' in REMOTE is empty";
        if (hasControlCharacter(location.user) || location.user.find_first_of(" \t") != std::string::npos)
            return "the user name in REMOTE contains blanks or control characters";
        authority = authority.substr(at + 1);
    }
    std::string error = parseHostPort(authority, location.host, location.port);
    if (!error.empty())
        return error;

    // With no components the module and the path both stay empty, which stands for a module
    // listing.
    std::vector<std::string> components = pathComponents(path);
    if (!components.empty()) {
        location.module = components.front();
        for (size_t i = 1; i < components.size(); ++i) {
            if (i > 1)
                location.path += '/';
            location.path += components[i];
        }
    }
    if (hasControlCharacter(location.module))
        return "the module name in REMOTE contains control characters";
    return {};
}

// "[USER@]HOST:PATH"; the ":" comes before any "/", which tells it from a local path.
bool looksLikeSshRemote(const std::string& text)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    size_t slash = text.find('/');
    // "host:a/b" passes, while "./a:b" has its "/" first and counts as local. "[::1]:backups"
    // passes as well, through the colon inside the brackets.
    return slash == std::string::npos || colon < slash;
}

// An SSH path without empty and "." components or a trailing "/"; a leading "~" component (the
// home, which a relative path starts from anyway) is dropped, "/" stays "/".
std::string normaliseSshPath(const std::string& path)
{
    std::vector<std::string> components = pathComponents(path);
    const bool absolute = path.starts_with('/');
    // Only a component that is exactly "~" is dropped: "~/a//b/" becomes "a/b" and "~" becomes "",
    // but "~bob/x" and "/~/a" keep theirs.
    if (!absolute && !components.empty() && components.front() == "~")
        components.erase(components.begin());
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            result += '/';
        result += components[i];
    }
    return result;
}

// Expects text that looksLikeSshRemote accepted, so a colon is certain to exist. Without one, the
// search for the end of the host would give npos, and colon + 1 would wrap to 0 and take the whole
// text as the path.
std::string parseSshRemote(const std::string& text, RemoteLocation& location)
{
    location = RemoteLocation {};
    location.kind = TransportKind::Ssh;
    location.port = kSshPort;

    size_t hostStart = 0;
    size_t at = text.find('@');
    size_t firstColon = text.find(':');
    // An "@" marks a user only before the first ":" or "["; later it belongs to the path.
    // "host:a@b" therefore has no user and the path "a@b", and "u@host:a@b:c" is accepted because
    // its first "@" comes early enough.
    if (at != std::string::npos && at < text.find_first_of(":[")) {
        location.user = text.substr(0, at);
        if (location.user.empty())
            return "the user name before '@' in REMOTE is empty";
        if (hasControlCharacter(location.user) || location.user.find_first_of(" \t") != std::string::npos)
            return "the user name in REMOTE contains blanks or control characters";
        hostStart = at + 1;
    } else if (at != std::string::npos && at > firstColon && text.find(':', at) != std::string::npos) {
        // "USER:PASSWORD@HOST:PATH" would log in to the host USER and show the password as part
        // of the path in messages; refused without echoing anything.
        return "REMOTE looks like USER:PASSWORD@HOST:PATH; a password in REMOTE is not accepted, use "
               "--password-file FILE or KESTRUNE_PASSWORD (for a PATH holding '@' and ':', write USER@HOST:PATH)";
    }
    size_t colon;
    if (text.compare(hostStart, 1, "[") == 0) {
        size_t close = text.find(']', hostStart);
        if (close == std::string::npos)
            return "the IPv6 address in REMOTE lacks its closing ']'";
        // The colon after the bracket is the one that starts the path. In "[::1]:backups" close is
        // 4, the host is "::1" and colon becomes 5.
        if (close + 1 >= text.size() || text[close + 1] != ':')
            return "the IPv6 address in REMOTE must be followed by ':PATH', as in [::1]:backups";
        location.host = text.substr(hostStart + 1, close - hostStart - 1);
        if (location.host.find(':') == std::string::npos)
            return "brackets in REMOTE are for IPv6 addresses only";
        colon = close + 1;
    } else {
        colon = text.find(':', hostStart);
        location.host = text.substr(hostStart, colon - hostStart);
    }
    if (location.host.empty())
        return "REMOTE names no host";
    // The transport splits its server text at these, and none belongs in a host name.
    if (hasControlCharacter(location.host) || location.host.find_first_of(" \t/@[];,") != std::string::npos)
        return "the host in REMOTE contains characters a host name cannot have";

    const std::string path = text.substr(colon + 1);
    // Catches "host::module", whose path would start with the second colon, and also an address
    // without brackets such as "fe80::1:x".
    if (path.starts_with(':'))
        return "HOST::MODULE is written rsync://HOST/MODULE here, and an IPv6 address goes in brackets, as in "
               "[::1]:PATH";
    // Any other character is fine: the engine quotes the path for the remote shell.
    if (hasControlCharacter(path))
        return "the PATH of an SSH REMOTE contains control characters";
    location.path = normaliseSshPath(path);
    return {};
}

// ---- Command line ----

} // namespace

// A decimal integer in [low, high], digits only.
bool parseInteger(const std::string& text, int low, int high, int& value)
{
    // from_chars alone would accept a leading minus sign; this check leaves digits only and
    // refuses an empty text.
    if (!isDigits(text))
        return false;
    long long parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The range is tested on the long long, before the cast to int could cut anything off. Numbers
    // too big even for long long arrive as an error, and value stays untouched on every failure.
    if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

std::string parseRemote(const std::string& text, RemoteLocation& location)
{
    if (text.starts_with(kDaemonScheme))
        return parseDaemonRemote(text.substr(std::strlen(kDaemonScheme)), location);
    if (text.find("://") != std::string::npos)
        return "REMOTE must use the rsync:// scheme";
    if (looksLikeSshRemote(text))
        return parseSshRemote(text, location);
    return kRemoteForm;
}

std::string describeRemote(const RemoteLocation& location)
{
    // A colon in the host can only come from an IPv6 address, as parsing refuses it elsewhere, so
    // the brackets are put back here.
    std::string host = location.host.find(':') != std::string::npos ? "[" + location.host + "]" : location.host;
    std::string user = location.user.empty() ? std::string() : location.user + "@";
    if (location.kind == TransportKind::Ssh)
        return user + host + ":" + location.path
            + (location.port != kSshPort ? " (port " + std::to_string(location.port) + ")" : std::string());
    std::string text = std::string(kDaemonScheme) + user + host;
    if (location.port != kDaemonPort)
        text += ":" + std::to_string(location.port);
    text += "/" + location.module;
    if (!location.path.empty())
        text += "/" + location.path;
    return text;
}

std::string remoteFolderPath(const RemoteLocation& location)
{
    if (location.path.empty())
        return "./";
    // Parsed paths have no trailing "/" except the root itself, which would otherwise turn into
    // "//". "a/b" becomes "a/b/".
    return location.path == "/" ? location.path : location.path + "/";
}

} // namespace kestrune::cli
