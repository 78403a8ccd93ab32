/*
 * Parses known_hosts lines into entries, judges the key a server offers against them, and rewrites
 * the writable file when a key is accepted. A file passes through readLines(), splitFields() and
 * classify() on its way into the entries that check() and knownTypes() search. load() has to run
 * before those two, because the constructor reads nothing and an unfilled store knows no host.
 * trust() works from a fresh copy of the file under a lock and ends in load(), so the entries then
 * match the disk. Functions that return an error as text use an empty string for success.
 */
#include "rsync/known_hosts.h"

#include "rsync/file_system.h"
#include "rsync/unique_fd.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rsync {

namespace {

// Far more than any number of servers one user reaches; a larger file is not a known_hosts file.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

std::string errorText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

std::string lowerCase(std::string text)
{
    // tolower() is undefined for negative values, which a plain char above 127 can be, hence the
    // cast through unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string base64Encode(const unsigned char* data, size_t length)
{
    // EVP_EncodeBlock writes four characters per started group of three bytes, plus a terminating
    // NUL that needs room too. A 32-byte digest takes 4 * 11 + 1 = 45 bytes here, and the resize
    // below cuts the text to the 44 written.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(length));
    text.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return text;
}

// Decodes padded base64; false for anything else.
bool base64Decode(const std::string& text, std::string& out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::string bytes(text.size() / 4 * 3, '\0');
    // EVP_DecodeBlock counts three bytes for each group of four characters, padding included, so
    // the zero bytes that stand for '=' have to be cut off afterwards. "QUI=" decodes to a length
    // of 3 with one padding character, which leaves the two bytes "AB".
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return false;
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    // No valid base64 ends in more than two '='. The limit also keeps the subtraction below from
    // wrapping: "====" would take 4 from a length of 3.
    if (padding > 2)
        return false;
    bytes.resize(static_cast<size_t>(length) - padding);
    out = std::move(bytes);
    return true;
}

// Runs of separators count as one, so no field is ever empty and classify() may look at a field's
// first character unchecked. Treating '\r' as a separator lets lines with CRLF endings parse like
// others.
std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = line.find_first_not_of(" \t\r");
    while (start != std::string::npos) {
        size_t end = line.find_first_of(" \t\r", start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : line.find_first_not_of(" \t\r", end);
    }
    return fields;
}

// Twenty hex pairs and nineteen colons make 20 * 2 + 19 = 59 characters, with a colon at each
// index that leaves 2 when divided by 3 (2, 5, 8 and so on). Lower-case digits pass as well, which
// is why fingerprints are compared through sameOldFingerprint().
bool isOldFingerprint(const std::string& text)
{
    if (text.size() != 59)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

bool sameOldFingerprint(const std::string& a, const std::string& b)
{
    return lowerCase(a) == lowerCase(b);
}

// The name as the old "HOST:PORT" lines had it: lower case, an IPv6 address in brackets.
std::string oldHostName(const std::string& host, int port)
{
    // The port is written even when it is 22, unlike in knownHostsName(): "::1" with port 22 gives
    // "[::1]:22" here.
    std::string name = lowerCase(host);
    if (name.find(':') != std::string::npos)
        name = "[" + name + "]";
    return name + ":" + std::to_string(port);
}

// A shell-style pattern with "*" and "?", compared without regard to case.
bool matchesPattern(const char* pattern, const char* name)
{
    for (;; ++pattern, ++name) {
        if (*pattern == '\0')
            return *name == '\0';
        // A star is tried against each remaining tail of the name, the empty one included, by
        // recursion on the rest of the pattern. For "a*c" and "abc" the rest "c" fails against
        // "bc" and then matches "c". The end of the name is tested only after the attempt, so "a*"
        // also matches "a".
        if (*pattern == '*') {
            for (const char* rest = name;; ++rest) {
                if (matchesPattern(pattern + 1, rest))
                    return true;
                if (*rest == '\0')
                    return false;
            }
        }
        // This comes before the "?" case, so "?" needs a character to stand for and cannot match
        // the end of the name.
        if (*name == '\0')
            return false;
        if (*pattern != '?'
            && std::tolower(static_cast<unsigned char>(*pattern)) != std::tolower(static_cast<unsigned char>(*name)))
            return false;
    }
}

// "|1|salt|hash": the HMAC-SHA1 of the name keyed with the salt.
bool matchesHashed(const std::string& field, const std::string& name)
{
    // The search starts behind the leading "|1|", so the bar it finds is the one between salt and
    // hash.
    const size_t bar = field.find('|', 3);
    if (field.compare(0, 3, "|1|") != 0 || bar == std::string::npos)
        return false;
    std::string salt;
    std::string hash;
    if (!base64Decode(field.substr(3, bar - 3), salt) || !base64Decode(field.substr(bar + 1), hash)
        || hash.size() != SHA_DIGEST_LENGTH)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A hash cannot be compared without regard to case, so `name` must already have the exact
    // lower-case form that knownHostsName() builds.
    if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length)
        == nullptr)
        return false;
    return length == hash.size() && std::memcmp(digest, hash.data(), length) == 0;
}

// Whether the hosts field of a line names `name`: one pattern matching it, none negated.
bool hostsMatch(const std::string& hosts, const std::string& name)
{
    // A hashed field holds one name and is not a comma-separated list, so it is compared whole.
    if (hosts.compare(0, 1, "|") == 0)
        return matchesHashed(hosts, name);
    bool matched = false;
    size_t start = 0;
    while (start <= hosts.size()) {
        size_t end = hosts.find(',', start);
        if (end == std::string::npos)
            end = hosts.size();
        const std::string pattern = hosts.substr(start, end - start);
        // A negated match decides at once, wherever it stands in the list: "*.lan,!db.lan" first
        // matches "db.lan" and is then refused by the second pattern. A list of negated patterns
        // alone matches nothing, since they never set `matched`.
        if (!pattern.empty() && pattern[0] == '!') {
            if (matchesPattern(pattern.c_str() + 1, name.c_str()))
                return false;
        } else if (!pattern.empty() && matchesPattern(pattern.c_str(), name.c_str())) {
            matched = true;
        }
        start = end + 1;
    }
    return matched;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare file name gives ".", so the result can always be
// opened as a folder path.
std::string parentFolder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates the missing folders of `path`, each private to the user.
std::string makeFolders(const std::string& path)
{
    // Starting at index 1 skips the slash of an absolute path. "/a/b" creates "/a" first and then,
    // once no slash is left, the whole path. EEXIST is no failure, as the folder may be old or
    // just made by another process.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return errorText("cannot create the folder '" + folder + "'", errno);
        if (end == std::string::npos)
            break;
    }
    // mkdir() reports EEXIST for a plain file of that name too, so only this check shows that the
    // path really is a folder.
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "'" + path + "' is not a folder";
    return {};
}

std::string writeAll(int fd, const std::string& text)
{
    return writeFully(fd, text) ? std::string() : errorText("cannot write the known hosts file", errno);
}

// The lines of a file; a missing file has none.
std::string readLines(const std::string& path, std::vector<std::string>& into)
{
    into.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() == -1) {
        // ENOTDIR means that a part of the path is not a folder, so the file cannot exist there
        // either and counts as missing.
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return errorText("cannot open the known hosts file '" + path + "'", errno);
    }
    struct stat status { };
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return "the known hosts file '" + path + "' is not a regular file";
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errorText("cannot read the known hosts file '" + path + "'", errno);
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
        // Checked after each block, so a huge file is given up at most one buffer past the limit
        // instead of being read whole into memory.
        if (content.size() > kMaxFileBytes)
            return "the known hosts file '" + path + "' is too large";
    }
    // Blank lines are kept, because readEntries() derives line numbers from the position in `into`
    // and trust() writes the lines back. A last line without a newline counts as well, while a
    // final newline adds no empty line.
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        into.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return {};
}

// A HOME that is unset or relative falls back to the account's entry in the password database.
// Trailing slashes are removed, and a home of "/" is returned as empty, which the callers take for
// no home.
std::string homeFolder()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* account = ::getpwuid(::getuid());
        home = account != nullptr ? account->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        return {};
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder == "/" ? std::string() : folder;
}

// A proper line's name, type and key, or an old line's name and fingerprint, as fields.
enum class LineKind { Other, Key, Revoked, Old };

// Sets `first` to the index of the hosts field, so that type and key follow at first + 1 and first
// + 2: 0 for a plain line, 1 behind "@revoked".
LineKind classify(const std::vector<std::string>& fields, size_t& first)
{
    first = 0;
    if (fields.empty() || fields[0][0] == '#')
        return LineKind::Other;
    LineKind kind = LineKind::Key;
    if (fields[0][0] == '@') {
        if (fields[0] != "@revoked")
            return LineKind::Other;
        kind = LineKind::Revoked;
        first = 1;
    }
    // Only a line of exactly two fields can be an old one. A proper line needs three from `first`
    // on, which the next check ensures before callers index them.
    if (kind == LineKind::Key && fields.size() == 2 && isOldFingerprint(fields[1]))
        return LineKind::Old;
    if (fields.size() < first + 3)
        return LineKind::Other;
    return kind;
}

} // namespace

std::string hostKeyType(const std::string& key)
{
    if (key.size() < 4)
        return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    // The blob begins with a big-endian 32-bit length and then the type name: 00 00 00 0B
    // announces the 11 characters of "ssh-ed25519". Widening to size_t before the shift keeps a
    // high first byte from overflowing an int.
    const size_t length
        = (size_t { bytes[0] } << 24) | (size_t { bytes[1] } << 16) | (size_t { bytes[2] } << 8) | bytes[3];
    // The size was checked to be at least 4 above, so the subtraction cannot wrap and substr()
    // stays within the blob.
    if (length == 0 || length > 64 || length > key.size() - 4)
        return {};
    return key.substr(4, length);
}

std::string hostKeyFingerprint(const std::string& key)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string text = base64Encode(digest, sizeof digest);
    // The 32-byte digest encodes to 44 characters ending in one '=', which leaves 43.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

std::string describeHostKey(const std::string& key)
{
    const std::string type = hostKeyType(key);
    std::string label;
    if (type == "ssh-ed25519")
        label = "ED25519";
    else if (type.compare(0, 6, "ecdsa-") == 0)
        label = "ECDSA";
    else if (type == "ssh-rsa")
        label = "RSA";
    else if (type == "ssh-dss")
        label = "DSA";
    else
        label = type.empty() ? std::string("unknown") : type;
    return label + " key " + hostKeyFingerprint(key);
}

std::string oldHostKeyFingerprint(const std::string& key)
{
    static const char digits[] = "0123456789ABCDEF";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string text;
    for (unsigned char byte : digest) {
        // The colon goes before each pair except the first, which yields the 59 characters that
        // isOldFingerprint() expects.
        if (!text.empty())
            text += ':';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// "Host" becomes "host" for port 22 and "[host]:2222" for port 2222. Both trust() and the lookups
// build the name here, so a written line is found again.
std::string knownHostsName(const std::string& host, int port)
{
    const std::string name = lowerCase(host);
    return port == 22 ? name : "[" + name + "]:" + std::to_string(port);
}

std::string ownKnownHostsPath(std::string& error)
{
    std::string base;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as a file found through it would depend on the
    // working directory.
    if (configHome != nullptr && configHome[0] == '/') {
        base = configHome;
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        if (base == "/")
            base.clear();
    } else {
        const std::string home = homeFolder();
        if (home.empty()) {
            error = "cannot find the home folder for the known hosts file; set HOME or XDG_CONFIG_HOME";
            return {};
        }
        base = home + "/.config";
    }
    return base + "/kestrune/known_hosts";
}

std::string userKnownHostsPath()
{
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.ssh/known_hosts";
}

KnownHostsStore::KnownHostsStore(std::string ownFile, std::string userFile)
    : own(std::move(ownFile))
    , user(std::move(userFile))
{
}

// Without a home the store is still built, with an empty own path: load() then skips that file and
// trust() refuses to write. `error` is set only in that case and not cleared otherwise.
KnownHostsStore KnownHostsStore::forCurrentUser(std::string& error)
{
    std::string ownFile = ownKnownHostsPath(error);
    return KnownHostsStore(std::move(ownFile), userKnownHostsPath());
}

std::string KnownHostsStore::readEntries(const std::string& path, bool withOldLines, std::vector<Entry>& into)
{
    std::vector<std::string> lines;
    const std::string error = readLines(path, lines);
    if (!error.empty())
        return error;
    for (size_t number = 0; number < lines.size(); ++number) {
        const std::vector<std::string> fields = splitFields(lines[number]);
        size_t first = 0;
        const LineKind kind = classify(fields, first);
        Entry entry;
        // Skipped lines are counted too, so the number is the one an editor shows.
        entry.where = path + ":" + std::to_string(number + 1);
        if (kind == LineKind::Old) {
            if (!withOldLines)
                continue;
            entry.old = true;
            // Lowered here because check() compares old names with a plain ==. The hosts of proper
            // lines stay as written: matchesPattern() ignores case itself, and the base64 of a
            // hashed name would change its meaning.
            entry.hosts = lowerCase(fields[0]);
            entry.oldFingerprint = fields[1];
        } else if (kind == LineKind::Key || kind == LineKind::Revoked) {
            // Lines whose key does not decode are skipped, as OpenSSH does.
            if (!base64Decode(fields[first + 2], entry.key) || hostKeyType(entry.key) != fields[first + 1])
                continue;
            entry.revoked = kind == LineKind::Revoked;
            entry.hosts = fields[first];
        } else {
            continue;
        }
        into.push_back(std::move(entry));
    }
    return {};
}

std::string KnownHostsStore::load()
{
    // readEntries() adds nothing when it fails, so an unreadable own file leaves the store empty
    // and the user's file unread.
    entries.clear();
    userProblem.clear();
    if (!own.empty()) {
        const std::string error = readEntries(own, true, entries);
        if (!error.empty())
            return error;
    }
    // These entries go behind those of the own file, so where lines of both files would do,
    // check() reports the own one.
    if (!user.empty()) {
        std::vector<Entry> userEntries;
        userProblem = readEntries(user, false, userEntries);
        if (userProblem.empty())
            entries.insert(entries.end(), userEntries.begin(), userEntries.end());
    }
    return {};
}

HostKeyVerdict KnownHostsStore::check(const HostKeyOffer& offer, const std::string& oldFingerprint) const
{
    const std::string name = knownHostsName(offer.server, offer.port);
    const std::string oldName = oldHostName(offer.server, offer.port);
    const std::string type = hostKeyType(offer.key);
    const Entry* trusted = nullptr;
    const Entry* sameType = nullptr;
    const Entry* otherType = nullptr;
    const Entry* oldEntry = nullptr;
    for (const Entry& entry : entries) {
        if (entry.old) {
            if (oldEntry == nullptr && entry.hosts == oldName)
                oldEntry = &entry;
            continue;
        }
        if (!hostsMatch(entry.hosts, name))
            continue;
        // A revoked line counts only for the very key it lists. It returns from inside the loop,
        // and a trusted match merely gets remembered, so a revocation further down still wins over
        // an earlier line that lists the key.
        if (entry.revoked) {
            if (entry.key == offer.key)
                return { HostKeyStatus::Revoked, describeHostKey(entry.key), entry.where, false };
            continue;
        }
        if (entry.key == offer.key) {
            if (trusted == nullptr)
                trusted = &entry;
        } else if (hostKeyType(entry.key) == type) {
            if (sameType == nullptr)
                sameType = &entry;
        } else if (otherType == nullptr) {
            otherType = &entry;
        }
    }
    if (trusted != nullptr)
        return { HostKeyStatus::Trusted, {}, trusted->where, false };
    // A host listed only with an RSA key that now offers an ED25519 key ends up here as Changed,
    // not Unknown, with the RSA key described.
    if (const Entry* listed = sameType != nullptr ? sameType : otherType)
        return { HostKeyStatus::Changed, describeHostKey(listed->key), listed->where, false };

    // Reached only when no unrevoked proper line names the host. An old line in the file takes
    // precedence over the fingerprint handed in by the caller.
    const std::string offered = oldHostKeyFingerprint(offer.key);
    if (oldEntry != nullptr) {
        if (sameOldFingerprint(oldEntry->oldFingerprint, offered))
            return { HostKeyStatus::Trusted, {}, oldEntry->where, true };
        return { HostKeyStatus::Changed, "SHA-1 fingerprint " + oldEntry->oldFingerprint, oldEntry->where, true };
    }
    if (!oldFingerprint.empty()) {
        if (sameOldFingerprint(oldFingerprint, offered))
            return { HostKeyStatus::Trusted, {}, {}, true };
        return { HostKeyStatus::Changed, "SHA-1 fingerprint " + oldFingerprint, {}, true };
    }
    return {};
}

std::vector<std::string> KnownHostsStore::knownTypes(const std::string& host, int port) const
{
    const std::string name = knownHostsName(host, port);
    std::vector<std::string> types;
    for (const Entry& entry : entries) {
        if (entry.old || entry.revoked || !hostsMatch(entry.hosts, name))
            continue;
        std::string type = hostKeyType(entry.key);
        bool seen = false;
        for (const std::string& known : types)
            seen = seen || known == type;
        if (!seen)
            types.push_back(std::move(type));
    }
    return types;
}

std::string KnownHostsStore::trust(const HostKeyOffer& offer)
{
    if (own.empty())
        return "no known hosts file to write to";
    const std::string type = hostKeyType(offer.key);
    if (type.empty())
        return "the server's host key is malformed";
    // The folder must exist before it can be locked, so it is created first.
    const std::string folder = parentFolder(own);
    std::string error = makeFolders(folder);
    if (!error.empty())
        return error;

    // Runs side by side take turns here, each reading what the one before it wrote.
    UniqueFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.get() == -1)
        return errorText("cannot open the folder '" + folder + "'", errno);
    // A signal can interrupt the wait, which is then resumed. The lock belongs to the open
    // descriptor and must be held until the rename is done, or another run could replace the file
    // in between.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return errorText("cannot lock the folder '" + folder + "'", errno);
    }

    // Read again under the lock instead of taken from `entries`, which may be outdated, mixes both
    // files and lacks comments and unparsed lines that have to survive the rewrite.
    std::vector<std::string> lines;
    error = readLines(own, lines);
    if (!error.empty())
        return error;
    const std::string name = knownHostsName(offer.server, offer.port);
    const std::string oldName = oldHostName(offer.server, offer.port);
    std::string text;
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = splitFields(line);
        size_t first = 0;
        const LineKind kind = classify(fields, first);
        if (kind == LineKind::Old && lowerCase(fields[0]) == oldName)
            continue;
        // Only a plain name equal to this one is dropped. Lines with a list, pattern or hash stay,
        // and check() prefers the exact key over them. "@revoked" lines are of another kind and
        // stay too, so trusting a key does not lift its revocation.
        if (kind == LineKind::Key && lowerCase(fields[0]) == name && fields[1] == type)
            continue;
        text += line + "\n";
    }
    text += name + " " + type + " "
        + base64Encode(reinterpret_cast<const unsigned char*>(offer.key.data()), offer.key.size()) + "\n";

    // The temporary file lies beside the target because rename() replaces a file atomically only
    // within one file system. mkostemp() fills in the X's in place, so `temporary` afterwards
    // holds the real name for the rename or unlink.
    std::string temporary = own + ".XXXXXX";
    UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() == -1)
        return errorText("cannot create a file in '" + folder + "'", errno);
    error = writeAll(out.get(), text);
    if (error.empty() && ::fchmod(out.get(), 0600) != 0)
        error = errorText("cannot protect the known hosts file", errno);
    // The data must reach the disk before the rename, or a crash could leave the known name on an
    // incomplete file. Each step runs only while `error` is empty, so a failure before the rename
    // leaves the old file untouched.
    if (error.empty() && ::fsync(out.get()) != 0)
        error = errorText("cannot write the known hosts file", errno);
    if (error.empty() && ::rename(temporary.c_str(), own.c_str()) != 0)
        error = errorText("cannot replace the known hosts file '" + own + "'", errno);
    if (!error.empty()) {
        ::unlink(temporary.c_str());
        return error;
    }
    ::fsync(lock.get());
    // An error from here means that the file was replaced but could not be read back.
    return load();
}

} // namespace rsync
