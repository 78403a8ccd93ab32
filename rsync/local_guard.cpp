/*
 * Turns names relative to a root folder into full paths and performs file operations on them after
 * looking at the folders on the way. Calls that take a relative name go through path(), which runs
 * checkParents; that uses lstat on each parent not yet in trustedFolders and remembers the real
 * folders it finds. Operations that remove or replace an entry call forget(), so that a remembered
 * folder does not outlive what was on disk. Names from the server are judged separately, by their
 * text alone, in checkReceivedName, and escapeName prepares names for messages.
 */
#include "rsync/local_guard.h"

#include "rsync/file_system.h"
#include "rsync/log.h"
#include "rsync/work_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rsync {

namespace {

// Writes `digits` hex digits, highest first and zeros included: 0x85 with 4 digits takes the
// shifts 12, 8, 4, 0 and gives 0085.
void appendHex(std::string& out, const char* prefix, unsigned value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += hex[(value >> shift) & 0xF];
}

// Length of the well-formed UTF-8 sequence of two or more bytes starting at `at`, or 0.
size_t multibyteLength(const std::string& s, size_t at)
{
    // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by
    // the end of the name is rejected.
    auto byte = [&s](size_t i) -> unsigned { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    auto continuation = [&byte](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    unsigned lead = byte(at);
    unsigned second = byte(at + 1);
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // No overlong forms (E0 below A0) and no surrogates (ED above 9F).
        bool valid = continuation(at + 1) && continuation(at + 2) && !(lead == 0xE0 && second < 0xA0)
            && !(lead == 0xED && second > 0x9F);
        return valid ? 3 : 0;
    }
    // F0 with a second byte below 90 would be overlong, and F4 with one above 8F would pass
    // U+10FFFF, the last code point.
    if (lead >= 0xF0 && lead <= 0xF4) {
        bool valid = continuation(at + 1) && continuation(at + 2) && continuation(at + 3)
            && !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
        return valid ? 4 : 0;
    }
    return 0;
}

std::string withoutTrailingSlash(const std::string& rel)
{
    if (!rel.empty() && rel.back() == '/')
        return rel.substr(0, rel.size() - 1);
    return rel;
}

} // namespace

std::string quotePaths(const std::vector<std::string>& paths)
{
    constexpr size_t kNamed = 5;
    std::string text;
    for (size_t i = 0; i < paths.size() && i < kNamed; ++i)
        text += (i ? ", '" : "'") + escapeName(paths[i]) + "'";
    if (paths.size() > kNamed)
        text += " and " + std::to_string(paths.size() - kNamed) + " more";
    return text;
}

std::string escapeName(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            size_t length = multibyteLength(name, i);
            if (length == 0) {
                // Only this byte is consumed, so the next one is judged afresh: E2 28 becomes \xE2
                // followed by "(".
                appendHex(out, "\\x", c, 2);
                ++i;
                continue;
            }
            unsigned second = static_cast<unsigned char>(name[i + 1]);
            if (c == 0xC2 && second < 0xA0)
                appendHex(out, "\\u", second, 4); // C1 control character
            else
                out.append(name, i, length);
            i += length;
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F)
            appendHex(out, "\\x", c, 2);
        else
            out += static_cast<char>(c);
        ++i;
    }
    return out;
}

const char* unsafeNameReason(const std::string& name, bool mayBeRoot)
{
    if (name.empty())
        return "it is empty";
    if (name.find('\0') != std::string::npos)
        return "it contains a NUL byte";
    if (name[0] == '/')
        return "it is absolute";
    // Decided before the loop, which would refuse the "." component in either spelling.
    if (name == "." || name == "./")
        return mayBeRoot ? nullptr : "it names the transfer root again";
    size_t start = 0;
    for (;;) {
        // Each round takes the text up to the next slash. A doubled or final slash leaves an empty
        // component, so "a//b" and "a/" are both refused.
        size_t slash = name.find('/', start);
        std::string component = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty())
            return "it has an empty component";
        if (component == "..")
            return "it has a \"..\" component";
        if (component == ".")
            return "it has a \".\" component";
        // Only the first component can be the work folder at the top of the tree; "x/.kestrune"
        // passes this test.
        if (start == 0 && component == kWorkFolderName)
            return "it lies in the work folder .kestrune";
        if (slash == std::string::npos)
            return nullptr;
        start = slash + 1;
    }
}

void checkReceivedName(const std::string& name, bool mayBeRoot)
{
    if (const char* reason = unsafeNameReason(name, mayBeRoot))
        raise("RSYNC_UNSAFE_NAME", LOG_FATAL,
            "Refusing the name '" + escapeName(name) + "' sent by the server: " + reason);
}

LocalGuard::LocalGuard(std::string root)
    : rootPath(std::move(root))
{
}

// Walks the parents from the top down: for "a/b/c" it looks at "a", then "a/b", and leaves "a/b/c"
// itself unexamined. The order matters, since lstat follows links in all but the last component;
// by the time "a/b" is examined, "a" is known to be a real folder.
void LocalGuard::checkParents(const std::string& rel) const
{
    const std::string trimmed = withoutTrailingSlash(rel);
    for (size_t slash = trimmed.find('/'); slash != std::string::npos; slash = trimmed.find('/', slash + 1)) {
        std::string parent = trimmed.substr(0, slash);
        if (trustedFolders.count(parent) != 0)
            continue;
        struct stat st;
        // A missing folder leads nowhere; the operation itself will fail and say so.
        if (::lstat(joinPath(rootPath, parent).c_str(), &st) != 0)
            return;
        if (S_ISLNK(st.st_mode))
            raise("RSYNC_UNSAFE_PATH", LOG_FATAL,
                "Refusing to reach '" + escapeName(rel) + "' through the symbolic link '" + escapeName(parent) + "'");
        if (!S_ISDIR(st.st_mode))
            raise("RSYNC_UNSAFE_PATH", LOG_FATAL,
                "Refusing to reach '" + escapeName(rel) + "' as '" + escapeName(parent) + "' is not a folder");
        // Reached only by real folders. A missing one returned above without being stored, so it
        // is looked at again once it may have been created.
        trustedFolders.insert(std::move(parent));
    }
}

void LocalGuard::forget(const std::string& rel) const
{
    const std::string trimmed = withoutTrailingSlash(rel);
    // The entry needs its own erase because it need not lie next to its contents. With "a", "a-b",
    // "a/b" and "a0" stored, forgetting "a" drops "a" here and "a/b" through the range below, and
    // keeps the other two.
    trustedFolders.erase(trimmed);
    // Everything below sorts right after "trimmed/" and before "trimmed0" ('0' follows '/').
    const std::string below = trimmed + '/';
    auto first = trustedFolders.lower_bound(below);
    auto last = first;
    while (last != trustedFolders.end() && last->compare(0, below.size(), below) == 0)
        ++last;
    trustedFolders.erase(first, last);
}

std::string LocalGuard::path(const std::string& rel) const
{
    checkParents(rel);
    return rel.empty() ? rootPath : joinPath(rootPath, rel);
}

std::string LocalGuard::fullPath(const std::string& path) const
{
    // The slash test keeps siblings out: with the root "/data/x", the path "/data/xy/f" starts
    // with the same text but has a "y" at that place.
    if (path.size() > rootPath.size() + 1 && path.compare(0, rootPath.size(), rootPath) == 0
        && path[rootPath.size()] == '/')
        checkParents(path.substr(rootPath.size() + 1));
    return path;
}

bool LocalGuard::makeDirectory(const std::string& rel) const
{
    return rsync::makeDirectory(withoutTrailingSlash(path(rel)));
}

void LocalGuard::removePath(const std::string& rel) const
{
    forget(rel);
    // Without the trailing "/", remove() acts on a link itself instead of the folder it names.
    std::remove(withoutTrailingSlash(path(rel)).c_str());
}

char LocalGuard::kindOf(const std::string& rel) const
{
    struct stat st;
    if (::lstat(withoutTrailingSlash(path(rel)).c_str(), &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode))
        return 'd';
    if (S_ISLNK(st.st_mode))
        return 'l';
    if (S_ISREG(st.st_mode))
        return 'f';
    return '?';
}

bool LocalGuard::removeIfKind(const std::string& rel, bool isFolder) const
{
    char kind = kindOf(rel);
    // A link to a folder has kind 'l' and so counts as not a folder: it is unlinked, and its
    // target is left alone.
    if (kind == 0 || (kind == 'd') != isFolder)
        return false;
    forget(rel);
    std::string target = withoutTrailingSlash(path(rel));
    if (isFolder)
        ::rmdir(target.c_str());
    else
        ::unlink(target.c_str());
    return true;
}

bool LocalGuard::createSymlink(const std::string& rel, const std::string& target) const
{
    forget(rel);
    std::string link = withoutTrailingSlash(path(rel));
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool LocalGuard::setMode(const std::string& rel, uint32_t mode) const
{
    std::string target = withoutTrailingSlash(path(rel));
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return true;
    // Only the permission, setuid, setgid and sticky bits are passed on: 0100644 becomes 0644.
    if (::chmod(target.c_str(), static_cast<mode_t>(mode & 07777)) == 0)
        return true;
    // FAT and exFAT drives refuse every chmod; what the file or folder holds is in place all the
    // same.
    int error = errno;
    RSYNC_LOG(LOG_WARNING, "RSYNC_CHMOD") << "Can't chmod '" << escapeName(target) << "': " << std::strerror(error);
    return false;
}

bool LocalGuard::setModifiedTime(const std::string& rel, int64_t time) const
{
    std::string target = withoutTrailingSlash(path(rel));
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(time);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    int error = errno;
    RSYNC_LOG(LOG_WARNING, "RSYNC_CHANGETIME")
        << "Can't change modified time for '" << escapeName(target) << "': " << std::strerror(error);
    return false;
}

bool LocalGuard::replaceFile(const std::string& from, const std::string& rel) const
{
    // Called for its check alone: when `from` lies below the root, its parents are examined too.
    fullPath(from);
    forget(rel);
    std::string target = withoutTrailingSlash(path(rel));
    // rename replaces a file or link by itself; only an empty folder has to go first.
    if (std::rename(from.c_str(), target.c_str()) == 0)
        return true;
    // Nothing in the way: the rename's own reason stands (a name the file system refuses).
    const int renameError = errno;
    struct stat st;
    // lstat sets errno itself when it fails, so the saved value is put back for the caller.
    if (::lstat(target.c_str(), &st) != 0) {
        errno = renameError;
        return false;
    }
    if (std::remove(target.c_str()) != 0)
        return false;
    return std::rename(from.c_str(), target.c_str()) == 0;
}

bool openRegularFile(const std::string& path, LocalFile& file, uint64_t& size)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (!file.open(path, false, false))
        return false;
    // The path could have come to name something else between lstat and open, so the type and size
    // are taken from the open descriptor. `size` is set only on success.
    if (::fstat(file.descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.close();
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool LocalGuard::moveOut(const std::string& rel, const std::string& to) const
{
    const std::string from = withoutTrailingSlash(path(rel));
    forget(rel);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These two codes can mean that the flag or the call is not supported; others, such as EEXIST
    // or EXDEV, are final answers.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace flag: the check and the move are two steps, which is
    // as close as it allows.
    struct stat st;
    // A link whose target is missing counts as present too, as lstat looks at the link itself. A
    // successful call reports no error, so errno is set by hand.
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace rsync
