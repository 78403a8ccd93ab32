// Getting files back from the server: what a restore of a remote folder or file into a local
// place would do to each path, and the options of Client::restore.
//
// A restore is a download that fetches what differs (size or time, as rsync does), never the
// mirror's "only newer" rule, and that deletes nothing: a local file it replaces is first moved
// aside, so that the restore can be undone.
#pragma once

#include <cstdint>
#include <string>

namespace rsync {

// What a restore does to one local path.
enum class RestoreKind {
    New, // nothing is there: the file is created
    ReplacesNewer, // the local file differs and is newer than the one restored
    ReplacesOlder, // the local file differs and is older (or as old)
    Identical, // same size and time: skipped
};

// One path of a restore's plan: a file or symbolic link, by its name relative to the restored
// place; size and time are the server's.
struct RestoreItem {
    std::string path;
    RestoreKind kind = RestoreKind::New;
    bool isLink = false;
    int64_t size = 0;
    int64_t mtime = 0;
};

// How a local entry compares with the server's copy. `localExists` false: New. Times within one
// second count as equal.
RestoreKind classifyRestore(
    bool localExists, int64_t localSize, int64_t localMtime, int64_t remoteSize, int64_t remoteMtime);

// Counts and bytes of a plan, by kind.
struct RestoreSummary {
    int64_t count[4] {};
    int64_t bytes[4] {};
    void add(const RestoreItem& item);
    int64_t changed() const; // everything but Identical
};

// The name a restored version takes beside the current file: "report.pdf" and "2024-12-09 18.00"
// give "report (2024-12-09 18.00).pdf"; a name without an extension (or a dot file) gets the stamp
// at its end.
std::string besideName(const std::string& fileName, const std::string& stamp);

struct RestoreOptions {
    // Decide and report the plan only: nothing is requested from the server, nothing local
    // changes.
    bool dryRun = false;
    // Where a local file (or link, or folder that stands where a file goes) is moved, under its
    // relative path, just before the restored one takes its place. Absolute; made on first use.
    // Empty: a restore that would replace something refuses to (an error before any change).
    std::string asideDir;
};

using RestoreItemSignature = void(const RestoreItem& item);

} // namespace rsync
