// Text that kestrune-sync prints: listing lines, the statistics line, log records and the byte
// counts of the progress line. Its rate and time left come from sync/transfer_text.h, shared with
// the desktop program's status line.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::cli {

// For texts that may already hold names escaped by the engine (log records, error messages):
// every control character escaped as rsync::escapeName does, backslashes left as they are, so
// nothing is escaped twice and no text can forge or garble a line. Names straight from the server
// or the disk go through rsync::escapeName itself.
std::string escapeControls(const std::string& text);

// One `list` line: "d|l|f SIZE YYYY-MM-DD HH:MM:SS NAME[ -> TARGET]", SIZE right-aligned in 12
// columns, the time in the local time zone. linkTarget null for anything but a link.
std::string formatListEntry(const char* name, bool isDir, long long size, long long mtime, const char* linkTarget);

std::string formatStatsLine(
    long long files, long long deleted, long long total, long long physical, long long logical, long long skipped);

// "LEVEL CATEGORY TEXT" with the text escaped.
std::string formatLogRecord(const char* category, int level, const char* text);

// "999 B", "1.5 KB", "12.3 MB", "4.0 GB" (units of 1024).
std::string formatBytes(int64_t bytes);

} // namespace kestrune::cli
