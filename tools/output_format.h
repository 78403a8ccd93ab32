// Text that kestrune-sync prints: listing lines, the statistics line, log records and the byte
// counts of the progress line. Its rate and time left come from sync/transfer_text.h, shared with
// the desktop program's status line.
#pragma once

#include "rsync/snapshot_versions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::cli {

// For texts that may already hold names escaped by the engine (log records, error messages):
// every control character escaped as rsync::escapeName does, backslashes left as they are, so
// nothing is escaped twice and no text can forge or garble a line. Names straight from the server
// or the disk go through rsync::escapeName itself.
std::string escapeControls(const std::string& text);

// One `list` line: "d|l|f SIZE YYYY-MM-DD HH:MM:SS NAME[ -> TARGET]", SIZE right-aligned in 12
// columns, the time in the local time zone. linkTarget null for anything but a link.
std::string formatListEntry(const char* name, bool isDir, long long size, long long mtime, const char* linkTarget);

// The `snapshots` lines, one per snapshot in the order given (newest first): "YYYY-MM-DD HH:00" as
// the name tells it, the name, "(latest)" on the one "latest" points to and "(kept forever)" on
// each pinned one (`pinned` sorted). An empty list gives
// one line that says so.
std::vector<std::string> formatSnapshotLines(const rsync::SnapshotList& snapshots);

// One `versions` line: the file's modification time ("YYYY-MM-DD HH:MM", local), its size in bytes
// right-aligned in 12 columns, and the snapshots that hold it ("2024-1209-18 … 2024-1201-00, 6
// snapshots"), with "(the local file)" when `isLocal`.
std::string formatVersionLine(const rsync::FileVersion& version, bool isLocal);

std::string formatStatsLine(
    long long files, long long deleted, long long total, long long physical, long long logical, long long skipped);

// "LEVEL CATEGORY TEXT" with the text escaped.
std::string formatLogRecord(const char* category, int level, const char* text);

// "999 B", "1.5 KB", "12.3 MB", "4.0 GB" (units of 1024).
std::string formatBytes(int64_t bytes);

} // namespace kestrune::cli
