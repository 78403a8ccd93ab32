// Path helpers and file-system operations of the engine. Paths are UTF-8 strings with "/".
#pragma once

#include "rsync/file_entry.h"

#include <cstdint>
#include <memory>
#include <string>

namespace rsync {

// Everything before the last "/"; empty when there is none or it is the first byte.
std::string parentPath(const std::string& path);
// The last component; for a path ending in "/", the component before it; "" for "/".
std::string baseName(const std::string& path);

// `dir` + "/" + `name`; no "/" is added when `dir` is empty or already ends in "/" or "\\".
std::string joinPath(const std::string& dir, const std::string& name);

// stat (following symbolic links) succeeds.
bool pathExists(const std::string& path);
// stat succeeds and the file type is exactly directory.
bool isDirectory(const std::string& path);
// mkdir with permission 0777 (the umask applies, as for mkdir(1)), one level only.
bool makeDirectory(const std::string& path);
// Unlinks a file or symbolic link, or removes an empty directory. Failures are ignored.
bool removePath(const std::string& path);
// The stat size, or 0 when stat fails.
uint64_t fileSize(const std::string& path);
// Removes `to` if it exists, then renames `from` to `to`. Failures are ignored.
bool replaceFile(const std::string& from, const std::string& to);
// Writes all of `text` to `fd`, going on after interruptions; false with errno set when a write
// fails.
bool writeFully(int fd, const std::string& text);
// Sets access and modification time to `time` (seconds since 1970); false and WARNING
// "RSYNC_CHANGETIME" on failure.
bool setModifiedTime(const std::string& path, int64_t time);
// Creates the link `path` pointing at `target`; a failure ends the operation ("RSYNC_SYMLINK").
bool createSymlink(const std::string& path, const std::string& target);
// chmod; false and WARNING "RSYNC_CHMOD" on failure.
bool setMode(const std::string& path, uint32_t mode);
// A new entry named `name` from stat (following symbolic links) of joinPath(root, name), or null
// when stat fails. The directory-name rule is left to the caller.
std::unique_ptr<FileEntry> statEntry(const std::string& root, const std::string& name);
// Composes decomposed UTF-8 (as macOS stores names) to NFC. Invalid input ends the operation
// ("ICONV_FAILURE"); an incomplete sequence at the very end is dropped silently.
std::string toPrecomposedUtf8(const std::string& name);
// True when `text` is well-formed UTF-8: no stray or overlong bytes, no surrogates, nothing cut off.
bool isValidUtf8(const std::string& text);
// The name under which a local entry is listed: valid UTF-8 composed to NFC, anything else byte
// for byte as stored. A Linux name need not be UTF-8 ("caf\xE9" in Latin-1); the server keeps
// whatever bytes it is sent, so such a name is neither reported nor changed.
std::string toListedName(const std::string& stored);

} // namespace rsync
