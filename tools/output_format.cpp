/*
 * Builds the text the command line tool prints and returns it as strings, without writing anything
 * itself. List entries pass their names through rsync::escapeName, while log text, which may
 * already hold escaped names, goes through escapeControls. A null name, category or text turns
 * into an empty one and a time that cannot be converted into zeros, so such an entry still yields
 * a line. The functions keep no state between calls and need no order.
 */
#include "tools/output_format.h"

#include "rsync/local_guard.h"
#include "rsync/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace kestrune::cli {

std::string escapeControls(const std::string& text)
{
    // A backslash cannot occur inside a UTF-8 sequence, so escaping the pieces between
    // backslashes one by one escapes exactly what rsync::escapeName would, backslashes aside.
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('\\', start);
        // On the last piece slash is npos, and substr cuts the huge count at the end of the text.
        // A text ending in a backslash leaves start equal to its size, which substr accepts and
        // answers with an empty piece.
        out += rsync::escapeName(text.substr(start, slash - start));
        if (slash == std::string::npos)
            return out;
        out += '\\';
        start = slash + 1;
    }
}

std::string formatListEntry(const char* name, bool isDir, long long size, long long mtime, const char* linkTarget)
{
    const char type = isDir ? 'd' : linkTarget != nullptr ? 'l' : 'f';
    // Stays as it is when localtime_r fails, so the name still begins in the usual column.
    char when[32] = "0000-00-00 00:00:00";
    time_t seconds = static_cast<time_t>(mtime);
    struct tm local { };
    if (localtime_r(&seconds, &local) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    char head[64];
    std::snprintf(head, sizeof head, "%c %12lld %s ", type, size, when);
    std::string line = head + rsync::escapeName(name != nullptr ? name : "");
    if (linkTarget != nullptr)
        line += " -> " + rsync::escapeName(linkTarget);
    return line;
}

std::vector<std::string> formatSnapshotLines(const rsync::SnapshotList& snapshots)
{
    if (snapshots.names.empty())
        return { "No snapshots here: the folder holds no folder named like a snapshot (yyyy-MMdd-HH)" };
    std::vector<std::string> lines;
    // Each name must have at least 10 characters, since substr throws std::out_of_range when it
    // starts past the end.
    for (const std::string& name : snapshots.names) {
        // "2024-1209-18" is 2024-12-09 18:00.
        std::string line = name.substr(0, 5) + name.substr(5, 2) + "-" + name.substr(7, 2) + " " + name.substr(10, 2)
            + ":00  " + name;
        if (snapshots.latest == name)
            line += "  (latest)";
        // The binary search relies on pinned being in ascending order; otherwise a pinned name
        // could go unmarked.
        if (std::binary_search(snapshots.pinned.begin(), snapshots.pinned.end(), name))
            line += "  (kept forever)";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string formatVersionLine(const rsync::FileVersion& version, bool isLocal)
{
    char when[32] = "0000-00-00 00:00";
    time_t seconds = static_cast<time_t>(version.mtime);
    struct tm local { };
    if (localtime_r(&seconds, &local) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    char head[64];
    std::snprintf(head, sizeof head, "%s %12lld  ", when, static_cast<long long>(version.size));
    std::string line = head + version.newest;
    if (version.copies > 1)
        line += " \u2026 " + version.oldest + ", " + std::to_string(version.copies) + " snapshots";
    else
        line += ", 1 snapshot";
    if (isLocal)
        line += "  (the local file)";
    return line;
}

std::string formatStatsLine(
    long long files, long long deleted, long long total, long long physical, long long logical, long long skipped)
{
    return "files=" + std::to_string(files) + " deleted=" + std::to_string(deleted) + " total=" + std::to_string(total)
        + " physical=" + std::to_string(physical) + " logical=" + std::to_string(logical)
        + " skipped=" + std::to_string(skipped);
}

std::string formatLogRecord(const char* category, int level, const char* text)
{
    return std::string(rsync::logLevelName(level)) + " " + (category != nullptr ? category : "") + " "
        + escapeControls(text != nullptr ? text : "");
}

std::string formatBytes(int64_t bytes)
{
    static const char* const units[] = { "KB", "MB", "GB", "TB", "PB" };
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // Stopping at unit 4 keeps the index inside units, so huge counts stay in PB. 1536 skips the
    // loop and gives "1.5 KB"; 1048576 goes round once and gives "1.0 MB".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

} // namespace kestrune::cli
