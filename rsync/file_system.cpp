/*
 * Wraps the POSIX calls for files, links, times and modes, and turns stored names into the names a
 * list carries. Most wrappers report through their return value; a refused time or mode is also
 * logged as a warning, while a failed link or a malformed name goes to raise(). Name conversion
 * runs in two steps: toListedName() first checks the whole name, and only a well-formed one
 * reaches the composing step. The functions share no state of their own.
 */
#include "rsync/file_system.h"

#include "rsync/local_guard.h"
#include "rsync/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

namespace rsync {

std::string parentPath(const std::string& path)
{
    // A closing slash counts as the last one, so "photos/2014/" gives "photos/2014" and not
    // "photos".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return std::string();
    return path.substr(0, slash);
}

std::string baseName(const std::string& path)
{
    size_t end = path.size();
    if (end > 0 && path[end - 1] == '/')
        --end;
    // Only "" and "/" get here; without this return, end - 1 below would wrap around.
    if (end == 0)
        return std::string();
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos)
        return path.substr(0, end);
    // For "photos/2014/" end is 11 and slash is 6, so 4 bytes from position 7 are taken: "2014".
    return path.substr(slash + 1, end - slash - 1);
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    // An empty directory must not add a slash, or a relative name would turn into one at the
    // file-system root.
    if (dir.empty() || dir.back() == '/' || dir.back() == '\\')
        return dir + name;
    return dir + "/" + name;
}

bool pathExists(const std::string& path)
{
    struct stat st;
    // Since stat follows links, a link whose target is gone counts as not existing.
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeDirectory(const std::string& path)
{
    // mkdir also fails when the path is already there, so false does not by itself mean that the
    // directory is lacking.
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool removePath(const std::string& path)
{
    std::remove(path.c_str());
    return true;
}

uint64_t fileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool replaceFile(const std::string& from, const std::string& to)
{
    struct stat st;
    if (::stat(to.c_str(), &st) == 0)
        std::remove(to.c_str());
    std::rename(from.c_str(), to.c_str());
    return true;
}

bool writeFully(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so each round starts after the bytes already
        // written.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A write of 0 bytes sets no errno and could repeat forever, so it is turned into an error
        // that the caller can report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool setModifiedTime(const std::string& path, int64_t time)
{
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(time);
    times[0].tv_nsec = 0;
    // Element 0 is the access time and element 1 the modification time; both get the same whole
    // second.
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0)
        return true;
    // The file's data is in place; a file system that keeps no such time (or refuses it) costs
    // the run nothing else.
    int error = errno;
    RSYNC_LOG(LOG_WARNING, "RSYNC_CHANGETIME")
        << "Can't change modified time for '" << escapeName(path) << "': " << std::strerror(error);
    return false;
}

bool createSymlink(const std::string& path, const std::string& target)
{
    // symlink never replaces anything: a path that exists makes it fail, so the caller has to
    // clear the place first. The target is stored as given and need not exist.
    if (::symlink(target.c_str(), path.c_str()) == 0)
        return true;
    // Saved at once, because building the message may change errno.
    int error = errno;
    // "symbol link" as users know the record from the log; keep the wording.
    raise("RSYNC_SYMLINK", LOG_ERROR, "Can't create symbol link '" + escapeName(path) + "': " + std::strerror(error));
}

bool setMode(const std::string& path, uint32_t mode)
{
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0)
        return true;
    // FAT and exFAT drives refuse every chmod; the data is in place all the same.
    int error = errno;
    RSYNC_LOG(LOG_WARNING, "RSYNC_CHMOD") << "Can't chmod '" << escapeName(path) << "': " << std::strerror(error);
    return false;
}

std::unique_ptr<FileEntry> statEntry(const std::string& root, const std::string& name)
{
    struct stat st;
    if (::stat(joinPath(root, name).c_str(), &st) != 0)
        return nullptr;
    // The entry keeps the relative name, not the joined path. The mode is that of a link's target,
    // and the constructor sets a directory's size to 0.
    return std::make_unique<FileEntry>(name, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size),
        static_cast<int64_t>(st.st_mtime), static_cast<uint32_t>(st.st_mode));
}

namespace {

// True when `bytes` (at least one) is the start of a multibyte sequence cut off by the end
// of the input: a lead byte announcing more bytes than remain, followed only by
// continuation bytes.
bool isTruncatedSequence(const unsigned char* bytes, size_t count)
{
    unsigned char lead = bytes[0];
    size_t expected = lead >= 0xC2 && lead <= 0xDF ? 2
        : lead >= 0xE0 && lead <= 0xEF             ? 3
        : lead >= 0xF0 && lead <= 0xF4             ? 4
                                                   : 0;
    // With E2 82 at the end, 3 bytes are announced and 2 remain, so the sequence is cut off; with
    // E2 41 the second byte is no continuation, so it is malformed.
    if (expected == 0 || count >= expected)
        return false;
    for (size_t i = 1; i < count; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return false;
    }
    return true;
}

} // namespace

std::string toPrecomposedUtf8(const std::string& name)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    size_t length = name.size();
    // Plain ASCII composes to itself; most names are, and they skip the conversion.
    if (std::all_of(bytes, bytes + length, [](unsigned char c) { return c < 0x80; }))
        return name;

    // Only the valid prefix is composed, the way a streaming converter stops at the first bad byte.
    size_t valid = 0;
    bool invalid = false;
    while (valid < length) {
        utf8proc_int32_t codepoint;
        utf8proc_ssize_t used
            = utf8proc_iterate(bytes + valid, static_cast<utf8proc_ssize_t>(length - valid), &codepoint);
        if (used <= 0) {
            // A cut-off tail leaves `invalid` false and is simply not counted in `valid`. Anything
            // else malformed is reported, but only after the prefix has been composed.
            invalid = !isTruncatedSequence(bytes + valid, length - valid);
            break;
        }
        valid += static_cast<size_t>(used);
    }

    std::string result;
    if (valid > 0) {
        utf8proc_uint8_t* composed = nullptr;
        // The length is passed explicitly, so the input needs no terminator. An "e" followed by
        // the combining acute accent (65 CC 81) comes out as the single character C3 A9.
        utf8proc_ssize_t produced = utf8proc_map(bytes, static_cast<utf8proc_ssize_t>(valid), &composed,
            static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
        // A negative result is an error code, not a length; the valid prefix is then kept
        // uncomposed.
        if (produced >= 0)
            result.assign(reinterpret_cast<const char*>(composed), static_cast<size_t>(produced));
        else
            result.assign(name, 0, valid);
        // utf8proc_map allocates the buffer and leaves it to the caller to free; after a failure
        // the pointer is null, which free accepts.
        std::free(composed);
    }
    if (invalid) {
        raise("ICONV_FAILURE", LOG_ERROR, "Failed to convert from UTF8-MAC to UTF8: invalid multibyte sequence");
    }
    return result;
}

bool isValidUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t at = 0; at < text.size();) {
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        utf8proc_int32_t codepoint;
        utf8proc_ssize_t used
            = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codepoint);
        // Stopping at 0 as well as at negative codes ensures that each further round moves `at`
        // forward.
        if (used <= 0)
            return false;
        at += static_cast<size_t>(used);
    }
    return true;
}

std::string toListedName(const std::string& stored)
{
    // The check must come first: toPrecomposedUtf8() would take the last byte of "caf\xE9" for the
    // start of a cut-off sequence and return "caf", a name that is not on the disk.
    return isValidUtf8(stored) ? toPrecomposedUtf8(stored) : stored;
}

} // namespace rsync
